// The server's store: writes made on its own thread, several to a transaction, reads from memory
// that must answer as the file does.

#include "store/sqlite/database.h"
#include "store/sqlite/sqlitestore.h"
#include "awaittask.h"
#include "storeanswers.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <memory>
#include <vector>

using namespace Qt::StringLiterals;

namespace {

using store::sqlite::Database;

// A database.mdb with a few users and entries, and the store opened on it.
class Fixture
{
public:
    Fixture()
    {
        Database::initDatabase(m_dir.path());
        {
            const auto db = Database::openExisting(m_dir.path());
            for (const char *name : {"a", "b", "c", "d"})
                db->addUser(QString::fromLatin1(name) + u"@x"_s, u"pw"_s,
                    QString::fromLatin1(name).toUpper());
            db->addtolist(u"a@x"_s, u"fl"_s, u"b@x"_s);
            db->addtolist(u"b@x"_s, u"al"_s, u"a@x"_s);
        }
        store = store::SqliteStore::open(m_dir.path());
    }

    QString dir() const { return m_dir.path(); }

    std::optional<QString> await(platform::Task<> task) { return awaitTask(std::move(task)); }

    // Everything a store answers, for comparison with the file read afresh.
    template<typename Reads>
    static QStringList answers(Reads &s)
    {
        return storeAnswers(s, {u"a@x"_s, u"B@X"_s, u"c@x"_s, u"d@x"_s, u"e@x"_s});
    }
    QStringList fresh() const { return answers(*Database::openExisting(m_dir.path())); }

    // Runs a statement on the file through a connection of its own, as the sqlite3 tool would.
    bool sql(const QString &statement)
    {
        const QString name = u"observer"_s;
        bool ok;
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(u"QSQLITE"_s, name);
            db.setDatabaseName(m_dir.filePath(u"database.mdb"_s));
            ok = db.open();
            QSqlQuery query(db);
            ok = ok && query.exec(statement);
            if (!ok)
                qWarning() << query.lastError().text();
        }
        QSqlDatabase::removeDatabase(name);
        return ok;
    }

    std::unique_ptr<store::SqliteStore> store;

private:
    QTemporaryDir m_dir;
};

} // namespace

class tst_SqliteStore : public QObject
{
    Q_OBJECT
private slots:
    void writesShowAsTheFileHasThem_data();
    void writesShowAsTheFileHasThem();
    void writesStartedTogetherAllCommitOneFailureAlone();
    void multiStepWriteIsAllOrNothing();
    void changeByAnotherProgramSeenAfterRefresh_data();
    void changeByAnotherProgramSeenAfterRefresh();
    void lockedFileFailsTheWritesAndChangesNothing();
    void ownWritesNeedNoRefresh();
};

void tst_SqliteStore::writesShowAsTheFileHasThem_data()
{
    using Write = std::function<platform::Task<>(store::Store &)>;
    QTest::addColumn<QString>("byHand");
    QTest::addColumn<Write>("write");
    QTest::newRow("entry added") << QString()
        << Write([](store::Store &s) { return s.addtolist({{u"c@x"_s, u"FL"_s, u"a@x"_s}}); });
    QTest::newRow("entry added twice is stored once") << QString() << Write([](store::Store &s) {
        return s.addtolist({{u"a@x"_s, u"Fl"_s, u"B@x"_s}});
    });
    QTest::newRow("entry removed") << QString()
        << Write([](store::Store &s) { return s.removefromlist({u"a@x"_s, u"FL"_s, u"b@x"_s}); });
    // An old or hand-made file may hold an entry twice: removing it must take both rows, or the
    // removal is answered while the entry stays listed.
    QTest::newRow("entry stored twice removed whole")
        << u"INSERT INTO contact (fid, tid, type) VALUES (1, 2, 'FL')"_s
        << Write([](store::Store &s) { return s.removefromlist({u"A@x"_s, u"fL"_s, u"b@x"_s}); });
    QTest::newRow("renamed") << QString()
        << Write([](store::Store &s) { return s.setfriendlyname(u"B@x"_s, u"Bobby"_s); });
    QTest::newRow("password") << QString()
        << Write([](store::Store &s) { return s.setpassword(u"c@x"_s, u"new"_s); });
    QTest::newRow("user removed, entries naming it stay") << QString()
        << Write([](store::Store &s) { return s.removeUser(u"b@x"_s); });
    QTest::newRow("user added") << QString()
        << Write([](store::Store &s) { return s.addUser(u"E@x"_s, u"pe"_s, u"Newbie"_s); });
    QTest::newRow("second user of an address") << QString()
        << Write([](store::Store &s) { return s.addUser(u"A@X"_s, u"p2"_s, u"Second"_s); });
}

void tst_SqliteStore::writesShowAsTheFileHasThem()
{
    using Write = std::function<platform::Task<>(store::Store &)>;
    QFETCH(QString, byHand);
    QFETCH(Write, write);
    Fixture f;
    // A change made to the file by hand first, read by the store before the write.
    if (!byHand.isEmpty()) {
        QVERIFY(f.sql(byHand));
        QCOMPARE(f.await(store::current(*f.store)), std::optional<QString>());
        QCOMPARE(Fixture::answers(*f.store), f.fresh());
    }
    const QStringList before = Fixture::answers(*f.store);
    QCOMPARE(f.await(write(*f.store)), std::optional<QString>());
    // Committed: a store opened afresh on the file answers the same.
    const QStringList after = f.fresh();
    QCOMPARE(Fixture::answers(*f.store), after);
    if (QByteArray(QTest::currentDataTag()) != "entry added twice is stored once")
        QVERIFY(after != before);
}

void tst_SqliteStore::writesStartedTogetherAllCommitOneFailureAlone()
{
    Fixture f;
    std::vector<platform::Task<>> writes;
    for (int i = 0; i < 50; ++i)
        writes.push_back(f.store->addUser(u"u%1@x"_s.arg(i), u"p"_s, u"U"_s));
    // Started among them: its owner has no record.
    platform::Task<> failing = f.store->addtolist({{u"nobody@x"_s, u"fl"_s, u"a@x"_s}});
    writes.push_back(f.store->addtolist({{u"c@x"_s, u"al"_s, u"d@x"_s}}));
    QVERIFY(f.await(std::move(failing)).has_value());
    for (platform::Task<> &write : writes)
        QCOMPARE(f.await(std::move(write)), std::optional<QString>());
    QCOMPARE(f.store->pending(), 0);
    QCOMPARE(f.store->userAddresses().size(), 54);
    QCOMPARE(f.store->getlist(u"al"_s, u"c@x"_s).keys(), QStringList {u"d@x"_s});
    QCOMPARE(Fixture::answers(*f.store), f.fresh());
}

void tst_SqliteStore::multiStepWriteIsAllOrNothing()
{
    Fixture f;
    QVERIFY(f.sql(u"CREATE TRIGGER refuse BEFORE INSERT ON contact WHEN NEW.type = 'al' "
                  "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END"_s));
    QVERIFY(f.await(f.store->refresh()) == std::nullopt);
    const QStringList before = Fixture::answers(*f.store);
    // The forward entry alone would go in; the allow entry of the same write is refused.
    const std::optional<QString> failure
        = f.await(f.store->addtolist({{u"c@x"_s, u"fl"_s, u"d@x"_s}, {u"d@x"_s, u"al"_s, u"c@x"_s}}));
    QVERIFY(failure && failure->contains(u"refused by the test"_s));
    QCOMPARE(Fixture::answers(*f.store), before);
    QCOMPARE(f.fresh(), before);
}

void tst_SqliteStore::changeByAnotherProgramSeenAfterRefresh_data()
{
    QTest::addColumn<QString>("statement");
    QTest::newRow("password changed") << u"UPDATE users SET Password = 'x' WHERE ID = 1"_s;
    QTest::newRow("user added") << u"INSERT INTO users (\"Email Address\", Password, "
                                   "Friendlyname) VALUES ('e@x', 'pe', 'E')"_s;
    QTest::newRow("user removed") << u"DELETE FROM users WHERE ID = 2"_s;
    QTest::newRow("entry added") << u"INSERT INTO contact (fid, tid, type) VALUES (3, 1, 'BL')"_s;
    QTest::newRow("entry removed") << u"DELETE FROM contact WHERE type = 'fl'"_s;
}

void tst_SqliteStore::changeByAnotherProgramSeenAfterRefresh()
{
    QFETCH(QString, statement);
    Fixture f;
    QVERIFY(f.store->isCurrent());
    const QStringList before = Fixture::answers(*f.store);
    QVERIFY(f.sql(statement));
    QVERIFY(!f.store->isCurrent());
    QCOMPARE(f.await(store::current(*f.store)), std::optional<QString>());
    QVERIFY(f.store->isCurrent());
    QVERIFY(Fixture::answers(*f.store) != before);
    QCOMPARE(Fixture::answers(*f.store), f.fresh());
}

void tst_SqliteStore::lockedFileFailsTheWritesAndChangesNothing()
{
    Fixture f;
    const QStringList before = Fixture::answers(*f.store);
    QSqlDatabase db = QSqlDatabase::addDatabase(u"QSQLITE"_s, u"locker"_s);
    db.setDatabaseName(f.dir() + u"/database.mdb"_s);
    QVERIFY(db.open());
    {
        QSqlQuery lock(db);
        QVERIFY(lock.exec(u"BEGIN EXCLUSIVE"_s));
        // Reads go on from memory meanwhile.
        QVERIFY(f.store->hasUser(u"a@x"_s));
        QVERIFY(f.await(f.store->setfriendlyname(u"a@x"_s, u"Ann"_s)).has_value());
        QVERIFY(f.await(f.store->addtolist({{u"c@x"_s, u"fl"_s, u"a@x"_s}})).has_value());
        QVERIFY(lock.exec(u"ROLLBACK"_s));
    }
    db.close();
    db = QSqlDatabase();
    QSqlDatabase::removeDatabase(u"locker"_s);
    QCOMPARE(Fixture::answers(*f.store), before);
    QCOMPARE(f.fresh(), before);
    // And once the lock is gone, writes go in again.
    QCOMPARE(f.await(f.store->setfriendlyname(u"a@x"_s, u"Ann"_s)), std::optional<QString>());
    QCOMPARE(f.store->getfriendlyname(u"A@x"_s), u"Ann"_s);
}

void tst_SqliteStore::ownWritesNeedNoRefresh()
{
    // A command's reads must not wait on the store thread for what the server itself wrote.
    Fixture f;
    for (int i = 0; i < 20; ++i) {
        QCOMPARE(f.await(f.store->addtolist({{u"c@x"_s, u"fl"_s, u"d@x"_s}})), std::nullopt);
        QCOMPARE(f.await(f.store->removefromlist({u"c@x"_s, u"fl"_s, u"d@x"_s})), std::nullopt);
        QVERIFY(f.store->isCurrent());
    }
}

QTEST_GUILESS_MAIN(tst_SqliteStore)
#include "tst_sqlitestore.moc"
