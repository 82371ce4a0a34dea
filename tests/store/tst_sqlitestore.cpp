// The server's store: writes made on its own thread, several to a transaction, reads from memory
// that must answer as the file does.

#include "store/sqlite/database.h"
#include "store/sqlite/sqlitestore.h"
#include "awaittask.h"
#include "storeanswers.h"

#include <QFileInfo>
#include <QScopeGuard>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <csignal>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <sqlite3.h>
#include <sys/resource.h>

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

// Another program in the middle of a write: it holds the file's write lock until release().
class OtherWriter
{
public:
    explicit OtherWriter(const QString &dir)
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(u"QSQLITE"_s, Name);
        db.setDatabaseName(dir + u"/database.mdb"_s);
        QVERIFY(db.open());
        QSqlQuery begin(db);
        QVERIFY(begin.exec(u"BEGIN IMMEDIATE"_s));
        m_holding = true;
    }
    ~OtherWriter()
    {
        release();
        QSqlDatabase::database(Name, false).close();
        QSqlDatabase::removeDatabase(Name);
    }
    OtherWriter(const OtherWriter &) = delete;
    OtherWriter &operator=(const OtherWriter &) = delete;

    void release()
    {
        if (std::exchange(m_holding, false))
            QSqlQuery(QSqlDatabase::database(Name, false)).exec(u"ROLLBACK"_s);
    }

private:
    static constexpr QLatin1StringView Name = "other-writer"_L1;
    bool m_holding = false;
};

// A disk that fails reads: while one of these lives, every read of a database file or of its
// write-ahead log fails as an I/O error, but a read of the file's first bytes. Page 1 still
// reads, so a store can tell that another program has committed, and then cannot read what it
// committed. install() puts it under every SQLite connection of the process, before any opens.
class FailingReads
{
public:
    FailingReads() { s_failing = true; }
    ~FailingReads() { s_failing = false; }
    FailingReads(const FailingReads &) = delete;
    FailingReads &operator=(const FailingReads &) = delete;

    static void install()
    {
        s_real = sqlite3_vfs_find(nullptr);
        s_vfs = *s_real;
        s_vfs.zName = "msnpd-test-failing-reads";
        s_vfs.pNext = nullptr;
        s_vfs.xOpen = open;
        QCOMPARE(sqlite3_vfs_register(&s_vfs, 1), SQLITE_OK);
    }

private:
    // The file is the real file system's; only its reads go through read().
    static int open(sqlite3_vfs *, const char *name, sqlite3_file *file, int flags, int *outFlags)
    {
        const int rc = s_real->xOpen(s_real, name, file, flags, outFlags);
        if (rc != SQLITE_OK || !file->pMethods
            || !(flags & (SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_WAL)))
            return rc;
        const std::lock_guard lock(s_mutex);
        if (!s_realMethods) {
            s_realMethods = file->pMethods;
            s_methods = *file->pMethods;
            s_methods.xRead = read;
        }
        if (file->pMethods == s_realMethods)
            file->pMethods = &s_methods;
        return rc;
    }
    static int read(sqlite3_file *file, void *buffer, int amount, sqlite3_int64 offset)
    {
        if (s_failing && offset > 0)
            return SQLITE_IOERR_READ;
        return s_realMethods->xRead(file, buffer, amount, offset);
    }

    static inline std::atomic<bool> s_failing = false;
    static inline sqlite3_vfs *s_real = nullptr;
    static inline sqlite3_vfs s_vfs {};
    static inline std::mutex s_mutex;
    static inline const sqlite3_io_methods *s_realMethods = nullptr;
    static inline sqlite3_io_methods s_methods {};
};

// A disk that fills up: while one of these lives, no file of the process grows past `room`
// bytes beyond the largest of the database's files.
class DiskFull
{
public:
    DiskFull(const QString &dir, qint64 room)
    {
        qint64 largest = 0;
        for (const QString &suffix : {QString(), u"-wal"_s, u"-shm"_s})
            largest = std::max(largest, QFileInfo(dir + u"/database.mdb"_s + suffix).size());
        QCOMPARE(::getrlimit(RLIMIT_FSIZE, &m_saved), 0);
        rlimit limited = m_saved;
        limited.rlim_cur = rlim_t(largest + room);
        std::signal(SIGXFSZ, SIG_IGN);
        QCOMPARE(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    }
    ~DiskFull()
    {
        ::setrlimit(RLIMIT_FSIZE, &m_saved);
        std::signal(SIGXFSZ, SIG_DFL);
    }
    DiskFull(const DiskFull &) = delete;
    DiskFull &operator=(const DiskFull &) = delete;

private:
    rlimit m_saved {};
};

} // namespace

class tst_SqliteStore : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void writesShowAsTheFileHasThem_data();
    void writesShowAsTheFileHasThem();
    void writesStartedTogether_data();
    void writesStartedTogether();
    void multiStepWriteIsAllOrNothing();
    void changeByAnotherProgramSeenAfterRefresh_data();
    void changeByAnotherProgramSeenAfterRefresh();
    void lockedFileFailsTheWritesAndChangesNothing();
    void ownWritesNeedNoRefresh();
};

void tst_SqliteStore::initTestCase()
{
    FailingReads::install();
}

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

void tst_SqliteStore::writesStartedTogether_data()
{
    using Write = std::function<platform::Task<>(store::Store &)>;
    // Made by hand before the writes start.
    QTest::addColumn<QString>("byHand");
    // How far the files may grow while the writes run; none when negative.
    QTest::addColumn<qint64>("room");
    QTest::addColumn<Write>("failing");
    // Whether every other write goes in: otherwise those of the failing one's group fail too.
    QTest::addColumn<bool>("failsAlone");
    QTest::newRow("owner without record fails alone") << QString() << qint64(-1)
        << Write([](store::Store &s) { return s.addtolist({{u"nobody@x"_s, u"fl"_s, u"a@x"_s}}); })
        << true;
    // Made beforehand, so that the failing write starts as quickly as the others.
    const QString big(4 << 20, u'x');
    // SQLite rolls the whole transaction back when a write fails for want of room (or on an I/O
    // error, or out of memory): a write of the group after it must not begin a transaction of
    // its own, go in, and be answered as failed with the rest.
    QTest::newRow("disk full in one write: its whole group fails")
        << QString() << qint64(1 << 20)
        << Write([big](store::Store &s) { return s.addUser(u"big@x"_s, u"p"_s, big); }) << false;
    QTest::newRow("trigger rolls the transaction back: its whole group fails")
        << u"CREATE TRIGGER refuse BEFORE INSERT ON contact WHEN NEW.type = 'bl' "
           "BEGIN SELECT RAISE(ROLLBACK, 'refused by the test'); END"_s
        << qint64(-1)
        << Write([](store::Store &s) { return s.addtolist({{u"c@x"_s, u"bl"_s, u"a@x"_s}}); })
        << false;
}

void tst_SqliteStore::writesStartedTogether()
{
    using Write = std::function<platform::Task<>(store::Store &)>;
    QFETCH(QString, byHand);
    QFETCH(qint64, room);
    QFETCH(Write, failing);
    QFETCH(bool, failsAlone);
    Fixture f;
    if (!byHand.isEmpty()) {
        QVERIFY(f.sql(byHand));
        QCOMPARE(f.await(f.store->refresh()), std::optional<QString>());
    }
    std::optional<DiskFull> full;
    if (room >= 0)
        full.emplace(f.dir(), room);

    std::vector<platform::Task<>> writes;
    for (int i = 0; i < 25; ++i)
        writes.push_back(f.store->addUser(u"u%1@x"_s.arg(i), u"p"_s, u"U"_s));
    // Started among them.
    platform::Task<> failed = failing(*f.store);
    for (int i = 25; i < 50; ++i)
        writes.push_back(f.store->addUser(u"u%1@x"_s.arg(i), u"p"_s, u"U"_s));
    writes.push_back(f.store->addtolist({{u"c@x"_s, u"al"_s, u"d@x"_s}}));
    QVERIFY(f.await(std::move(failed)).has_value());
    QList<bool> answeredStored;
    for (platform::Task<> &write : writes)
        answeredStored.push_back(!f.await(std::move(write)).has_value());
    full.reset();
    QCOMPARE(f.store->pending(), 0);

    if (failsAlone) {
        QCOMPARE(answeredStored, QList<bool>(answeredStored.size(), true));
        QCOMPARE(f.store->userAddresses().size(), 54);
        QCOMPARE(f.store->getlist(u"al"_s, u"c@x"_s).keys(), QStringList {u"d@x"_s});
    }
    // Whatever was answered as stored is in the file, and nothing answered as failed is.
    const std::unique_ptr<Database> file = Database::openExisting(f.dir());
    for (int i = 0; i < 50; ++i)
        QCOMPARE(file->hasUser(u"u%1@x"_s.arg(i)), answeredStored.at(i));
    QCOMPARE(file->getlist(u"al"_s, u"c@x"_s).contains(u"d@x"_s), answeredStored.last());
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
    // Brings the store up to date after the change.
    using Refresh = std::function<void(Fixture &)>;
    QTest::addColumn<QString>("statement");
    QTest::addColumn<Refresh>("refresh");
    const Refresh current = [](Fixture &f) {
        QCOMPARE(f.await(store::current(*f.store)), std::optional<QString>());
    };
    const QString password = u"UPDATE users SET Password = 'x' WHERE ID = 1"_s;
    QTest::newRow("password changed") << password << current;
    QTest::newRow("user added") << u"INSERT INTO users (\"Email Address\", Password, "
                                   "Friendlyname) VALUES ('e@x', 'pe', 'E')"_s
                                << current;
    QTest::newRow("user removed") << u"DELETE FROM users WHERE ID = 2"_s << current;
    QTest::newRow("entry added")
        << u"INSERT INTO contact (fid, tid, type) VALUES (3, 1, 'BL')"_s << current;
    QTest::newRow("entry removed") << u"DELETE FROM contact WHERE type = 'fl'"_s << current;
    // An old or hand-made file may name nobody in a row: such a row lists no one, on any list
    // of anyone.
    QTest::newRow("entries with a NULL user ID beside a new one")
        << u"INSERT INTO contact (fid, tid, type) VALUES (1, NULL, 'fl'), (NULL, 2, 'fl'), "
           "(2, NULL, 'al'), (3, NULL, 'bl'), (NULL, 3, 'FL'), (NULL, NULL, 'fl'), "
           "(4, 1, 'bl')"_s
        << current;
    // Reading needs no write lock: writes that wait for it in vain must not keep the store
    // from reading what the other program committed.
    QTest::newRow("password changed, refreshed while another program holds the write lock")
        << password << Refresh([](Fixture &f) {
               OtherWriter other(f.dir());
               platform::Task<> first = f.store->setfriendlyname(u"d@x"_s, u"Dee"_s);
               platform::Task<> second = f.store->setfriendlyname(u"c@x"_s, u"Cee"_s);
               QCOMPARE(f.await(store::current(*f.store)), std::optional<QString>());
               QVERIFY(f.store->isCurrent());
               QVERIFY(f.await(std::move(first)).has_value());
               QVERIFY(f.await(std::move(second)).has_value());
           });
    // A refresh that cannot read the change must try again next time, not take it as read.
    QTest::newRow("password changed, first read of it fails") << password << Refresh([](Fixture &f) {
        {
            const FailingReads failing;
            f.await(store::current(*f.store));
            QVERIFY(!f.store->isCurrent());
        }
        QCOMPARE(f.await(store::current(*f.store)), std::optional<QString>());
    });
}

void tst_SqliteStore::changeByAnotherProgramSeenAfterRefresh()
{
    using Refresh = std::function<void(Fixture &)>;
    QFETCH(QString, statement);
    QFETCH(Refresh, refresh);
    Fixture f;
    QVERIFY(f.store->isCurrent());
    const QStringList before = Fixture::answers(*f.store);
    QVERIFY(f.sql(statement));
    QVERIFY(!f.store->isCurrent());
    refresh(f);
    if (QTest::currentTestFailed())
        return;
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
