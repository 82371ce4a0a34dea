// The store of a cluster: the same answers as the SQLite store for the same writes, changes
// made by one server seen by another, and a database that goes away and comes back.

#include "store/postgres/pgstore.h"
#include "store/sqlite/database.h"
#include "store/sqlite/sqlitestore.h"
#include "awaittask.h"
#include "storeanswers.h"
#include "temppostgres.h"

#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

#include <functional>
#include <memory>

using namespace Qt::StringLiterals;

namespace {

using store::postgres::PgStore;
using Write = std::function<platform::Task<>(store::Store &)>;

const QStringList asked = {u"a@x"_s, u"B@X"_s, u"c@x"_s, u"d@x"_s, u"e@x"_s, u"\u00c9ve@x"_s};

std::unique_ptr<PgStore> openPg(const QByteArray &conninfo)
{
    auto outcome = std::make_shared<std::unique_ptr<PgStore>>();
    auto failed = std::make_shared<QString>();
    auto opening = [](QByteArray conninfo, decltype(outcome) outcome,
                      decltype(failed) failed) -> platform::Task<> {
        try {
            *outcome = co_await PgStore::open(conninfo);
        } catch (const store::StartupError &error) {
            *failed = QString::fromUtf8(error.what());
        }
    };
    const platform::Task<> task = opening(conninfo, outcome, failed);
    if (!QTest::qWaitFor([&] { return *outcome || !failed->isEmpty(); }, 10000))
        qWarning("the store did not open in time");
    if (!failed->isEmpty())
        qWarning("%s", qPrintable(*failed));
    return std::move(*outcome);
}

// The same few users and entries, in both stores.
platform::Task<> seed(store::Store &s)
{
    for (const char *name : {"a", "b", "c", "d"})
        co_await s.addUser(QString::fromLatin1(name) + u"@x"_s, u"pw"_s,
                           QString::fromLatin1(name).toUpper());
    co_await s.addtolist({{u"a@x"_s, u"fl"_s, u"b@x"_s}, {u"b@x"_s, u"al"_s, u"a@x"_s}});
}

} // namespace

class tst_PgStore : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void answersAsTheSqliteStore_data();
    void answersAsTheSqliteStore();
    void oneServersChangeSeenByAnother();
    void databaseGoneAndBack();
    void importCopiesAWholeDatabase();
    void entryImportedTwiceRemovedWhole();
    void nothingWaitsOnAHungDatabase_data();
    void nothingWaitsOnAHungDatabase();

private:
    std::unique_ptr<TempPostgres> m_server;
};

void tst_PgStore::initTestCase()
{
    m_server = std::make_unique<TempPostgres>();
    if (!m_server->isRunning())
        QSKIP(qPrintable(m_server->why()));
}

void tst_PgStore::nothingWaitsOnAHungDatabase_data()
{
    QTest::addColumn<QString>("hangs");
    QTest::newRow("the first host takes the connection and never answers") << u"host"_s;
    QTest::newRow("the database stops answering a statement") << u"statement"_s;
    QTest::newRow("another server, cut off, sits in a transaction holding a lock")
            << u"transaction"_s;
}

// A hung host or database costs a deadline, never the server: the request fails, the
// connection is dropped, and the next one reaches a host that answers.
void tst_PgStore::nothingWaitsOnAHungDatabase()
{
    QFETCH(QString, hangs);
    using store::postgres::Connection;
    constexpr int Deadline = 400;
    const QByteArray database = m_server->conninfo(u"postgres"_s);
    // Accepts connections and says nothing, as a stopped server's machine does.
    QTcpServer silent;
    QVERIFY(silent.listen(QHostAddress::LocalHost));
    const QByteArray conninfo = hangs == u"host"_s
            ? database + " host=127.0.0.1,127.0.0.1 port=" + QByteArray::number(silent.serverPort())
                    + ',' + QByteArray::number(m_server->port())
            : database;
    Connection db(conninfo);
    db.setDeadline(Deadline);
    QSignalSpy lost(&db, &Connection::lost);

    if (hangs == u"transaction"_s) {
        // The cut server took the lock every writer takes and went silent in its transaction.
        QCOMPARE(awaitTask(db.open(), 5000), std::optional<QString>());
        QVERIFY(awaitTask([&db]() -> platform::Task<> {
                    co_await db.exec("BEGIN");
                    co_await db.exec("SELECT pg_advisory_xact_lock(1836281458, 0)");
                }()) == std::nullopt);
        Connection other(conninfo);
        other.setDeadline(4000);
        QCOMPARE(awaitTask(other.open(), 5000), std::optional<QString>());
        const std::optional<QString> locked = awaitTask([&other]() -> platform::Task<> {
            co_await other.exec("BEGIN");
            co_await other.exec("SELECT pg_advisory_xact_lock(1836281458, 0)");
            co_await other.exec("COMMIT");
        }(), 6000);
        QVERIFY2(!locked, qPrintable(locked.value_or(QString())));
        return;
    }
    if (hangs == u"host"_s) {
        const std::optional<QString> first = awaitTask(db.open(), 5000);
        QVERIFY(first && first->contains(u"did not answer within 400 ms"_s));
        QCOMPARE(awaitTask(db.open(), 5000), std::optional<QString>());
        QVERIFY(awaitTask([&db]() -> platform::Task<> { co_await db.exec("SELECT 1"); }()) == std::nullopt);
        return;
    }

    QCOMPARE(awaitTask(db.open(), 5000), std::optional<QString>());
    const pid_t backend = db.serverProcess();
    QVERIFY(backend > 0);
    QCOMPARE(::kill(backend, SIGSTOP), 0);
    const std::optional<QString> hung
            = awaitTask([&db]() -> platform::Task<> { co_await db.exec("SELECT 1"); }(), 5000);
    ::kill(backend, SIGCONT);
    QVERIFY2(hung && hung->contains(u"did not answer within 400 ms"_s),
             qPrintable(hung.value_or(u"answered"_s)));
    QCOMPARE(lost.size(), 1);
    QVERIFY(!db.isOpen());
    // Made again, it answers.
    QCOMPARE(awaitTask(db.open(), 5000), std::optional<QString>());
    QVERIFY(awaitTask([&db]() -> platform::Task<> { co_await db.exec("SELECT 1"); }()) == std::nullopt);
}

void tst_PgStore::answersAsTheSqliteStore_data()
{
    QTest::addColumn<Write>("write");
    QTest::newRow("entry added, code as given")
        << Write([](store::Store &s) { return s.addtolist({{u"c@x"_s, u"FL"_s, u"a@x"_s}}); });
    QTest::newRow("entry there already, in another letter case") << Write([](store::Store &s) {
        return s.addtolist({{u"a@x"_s, u"Fl"_s, u"B@x"_s}});
    });
    QTest::newRow("same entry twice in one batch") << Write([](store::Store &s) {
        return s.addtolist({{u"c@x"_s, u"bl"_s, u"d@x"_s}, {u"C@x"_s, u"BL"_s, u"d@x"_s}});
    });
    QTest::newRow("batch with an unknown entry stores none") << Write([](store::Store &s) {
        return s.addtolist({{u"c@x"_s, u"al"_s, u"d@x"_s}, {u"c@x"_s, u"al"_s, u"zz@x"_s}});
    });
    QTest::newRow("entry removed, code in any case")
        << Write([](store::Store &s) { return s.removefromlist({u"a@x"_s, u"FL"_s, u"b@x"_s}); });
    QTest::newRow("entry that is not there")
        << Write([](store::Store &s) { return s.removefromlist({u"c@x"_s, u"fl"_s, u"b@x"_s}); });
    QTest::newRow("renamed by another letter case")
        << Write([](store::Store &s) { return s.setfriendlyname(u"B@x"_s, u"Bobby"_s); });
    QTest::newRow("password of no user")
        << Write([](store::Store &s) { return s.setpassword(u"e@x"_s, u"new"_s); });
    QTest::newRow("user removed, entries naming it stay")
        << Write([](store::Store &s) { return s.removeUser(u"b@x"_s); });
    QTest::newRow("second user with an address: the first answers")
        << Write([](store::Store &s) { return s.addUser(u"A@X"_s, u"p2"_s, u"Second"_s); });
    QTest::newRow("Latin-1 capitals match their small letters") << Write(
        [](store::Store &s) -> platform::Task<> {
            co_await s.addUser(u"\u00e9ve@x"_s, u"\u00ff\u00e0"_s, u"\u00c9"_s);
            co_await s.addtolist({{u"\u00c9VE@x"_s, u"fl"_s, u"a@x"_s}});
        });
}

void tst_PgStore::answersAsTheSqliteStore()
{
    QFETCH(Write, write);
    QTemporaryDir dir;
    store::sqlite::Database::initDatabase(dir.path());
    auto sqlite = store::SqliteStore::open(dir.path());
    const QByteArray conninfo = m_server->newDatabase();
    auto pg = openPg(conninfo);
    QVERIFY(pg);
    QCOMPARE(awaitTask(seed(*sqlite)), std::optional<QString>());
    QCOMPARE(awaitTask(seed(*pg)), std::optional<QString>());
    QCOMPARE(storeAnswers(*pg, asked), storeAnswers(*sqlite, asked));

    // The same outcome (failed or not) and the same answers after it, in memory and read again.
    const std::optional<QString> sqliteOutcome = awaitTask(write(*sqlite));
    const std::optional<QString> pgOutcome = awaitTask(write(*pg));
    QCOMPARE(pgOutcome.has_value(), sqliteOutcome.has_value());
    QCOMPARE(storeAnswers(*pg, asked), storeAnswers(*sqlite, asked));
    const auto again = openPg(conninfo);
    QCOMPARE(storeAnswers(*again, asked), storeAnswers(*sqlite, asked));
}

void tst_PgStore::oneServersChangeSeenByAnother()
{
    const QByteArray conninfo = m_server->newDatabase();
    auto one = openPg(conninfo);
    auto other = openPg(conninfo);
    QVERIFY(one && other);
    QCOMPARE(awaitTask(seed(*one)), std::optional<QString>());
    // Told by NOTIFY, the other catches up by itself; until then it says it is behind.
    QTRY_VERIFY(other->hasUser(u"d@x"_s));
    QTRY_VERIFY(other->isCurrent());
    QCOMPARE(storeAnswers(*other, asked), storeAnswers(*one, asked));

    // Each change made on one, in every kind, shows on the other; rows removed too.
    QCOMPARE(awaitTask(one->removeUser(u"c@x"_s)), std::optional<QString>());
    QCOMPARE(awaitTask(one->removefromlist({u"b@x"_s, u"al"_s, u"a@x"_s})),
             std::optional<QString>());
    QCOMPARE(awaitTask(one->setfriendlyname(u"a@x"_s, u"Ann"_s)), std::optional<QString>());
    QTRY_COMPARE(other->getfriendlyname(u"a@x"_s), u"Ann"_s);
    QCOMPARE(storeAnswers(*other, asked), storeAnswers(*one, asked));

    // A write decides by the rows as they are in the database, not as this server last saw
    // them: the entry the other just added is not added twice.
    QCOMPARE(awaitTask(other->addtolist({{u"d@x"_s, u"fl"_s, u"a@x"_s}})),
             std::optional<QString>());
    QCOMPARE(awaitTask(one->addtolist({{u"d@x"_s, u"FL"_s, u"a@x"_s}})),
             std::optional<QString>());
    QCOMPARE(one->getlist(u"fl"_s, u"d@x"_s).size(), 1);
    QTRY_COMPARE(storeAnswers(*other, asked), storeAnswers(*one, asked));

    // Text that PostgreSQL cannot hold is refused, and nothing is written.
    QVERIFY(awaitTask(one->setfriendlyname(u"a@x"_s, u"A\u0000nn"_s)).has_value());
    QCOMPARE(one->getfriendlyname(u"a@x"_s), u"Ann"_s);
}

void tst_PgStore::databaseGoneAndBack()
{
    const QByteArray conninfo = m_server->newDatabase();
    auto one = openPg(conninfo);
    QVERIFY(one);
    QCOMPARE(awaitTask(seed(*one)), std::optional<QString>());
    const QStringList before = storeAnswers(*one, asked);

    QVERIFY(m_server->stop());
    // Writes fail while it is gone; reads answer from memory.
    QTRY_VERIFY(!one->isConnected());
    QVERIFY(awaitTask(one->setpassword(u"a@x"_s, u"new"_s)).has_value());
    QCOMPARE(storeAnswers(*one, asked), before);

    QVERIFY(m_server->start());
    QTRY_VERIFY_WITH_TIMEOUT(one->isConnected(), 10000);
    // A change made by another server while this one was cut off is seen once it is back.
    auto other = openPg(conninfo);
    QVERIFY(other);
    QCOMPARE(awaitTask(other->setpassword(u"b@x"_s, u"changed"_s)), std::optional<QString>());
    QTRY_COMPARE(one->getpassword(u"b@x"_s), u"changed"_s);
    QCOMPARE(awaitTask(one->setpassword(u"a@x"_s, u"new"_s)), std::optional<QString>());
    QTRY_COMPARE(other->getpassword(u"a@x"_s), u"new"_s);
}

void tst_PgStore::importCopiesAWholeDatabase()
{
    QTemporaryDir dir;
    store::sqlite::Database::initDatabase(dir.path());
    {
        auto sqlite = store::SqliteStore::open(dir.path());
        QCOMPARE(awaitTask(seed(*sqlite)), std::optional<QString>());
        QCOMPARE(awaitTask(sqlite->removeUser(u"d@x"_s)), std::optional<QString>());
    }
    const auto file = store::sqlite::Database::openExisting(dir.path());
    const QByteArray conninfo = m_server->newDatabase();
    auto pg = openPg(conninfo);
    QVERIFY(pg);
    QCOMPARE(awaitTask(pg->importAll(file->snapshot(), 5)), std::optional<QString>());
    QTRY_COMPARE(storeAnswers(*pg, asked), storeAnswers(*file, asked));
    // The IDs come along: the next user gets the ID the file would have given (d@x had 4).
    QCOMPARE(awaitTask(pg->addUser(u"e@x"_s, u"pw"_s, u"E"_s)), std::optional<QString>());
    QCOMPARE(awaitTask(pg->addtolist({{u"a@x"_s, u"fl"_s, u"e@x"_s}})), std::optional<QString>());
    file->addUser(u"e@x"_s, u"pw"_s, u"E"_s);
    file->addtolist(u"a@x"_s, u"fl"_s, u"e@x"_s);
    QCOMPARE(storeAnswers(*pg, asked), storeAnswers(*file, asked));
    // Only into an empty database.
    QVERIFY(awaitTask(pg->importAll(file->snapshot(), 6)).has_value());
}

// An old database.mdb copied into the cluster may hold an entry twice. Removing it must take
// both rows, or the removal is answered while the entry stays listed: on the server that
// removed it, on another that catches up, and in the database read afresh.
void tst_PgStore::entryImportedTwiceRemovedWhole()
{
    store::Snapshot file;
    file.users = {{1, 1, false, u"a@x"_s, u"pw"_s, u"A"_s},
        {2, 2, false, u"b@x"_s, u"pw"_s, u"B"_s}, {3, 3, false, u"c@x"_s, u"pw"_s, u"C"_s}};
    file.contacts
        = {{1, 1, 2, u"fl"_s}, {2, 1, 3, u"fl"_s}, {3, 2, 1, u"al"_s}, {4, 1, 2, u"FL"_s}};
    const QByteArray conninfo = m_server->newDatabase();
    auto one = openPg(conninfo);
    auto other = openPg(conninfo);
    QVERIFY(one && other);
    QCOMPARE(awaitTask(one->importAll(file, 4)), std::optional<QString>());
    QCOMPARE(awaitTask(other->refresh()), std::optional<QString>());
    QCOMPARE(other->getlist(u"fl"_s, u"a@x"_s).keys(), (QStringList {u"b@x"_s, u"c@x"_s}));

    QCOMPARE(
        awaitTask(one->removefromlist({u"A@x"_s, u"Fl"_s, u"b@x"_s})), std::optional<QString>());
    QCOMPARE(awaitTask(other->refresh()), std::optional<QString>());
    const auto again = openPg(conninfo);
    QVERIFY(again);
    for (PgStore *s : {one.get(), other.get(), again.get()}) {
        QCOMPARE(s->getlist(u"fl"_s, u"a@x"_s).keys(), QStringList {u"c@x"_s});
        QVERIFY(s->getlist(u"rl"_s, u"b@x"_s).isEmpty());
        QCOMPARE(s->getlist(u"al"_s, u"b@x"_s).keys(), QStringList {u"a@x"_s});
    }
}

QTEST_GUILESS_MAIN(tst_PgStore)
#include "tst_pgstore.moc"
