// The database file: its schema, the start-up compaction, opening it.

#include "store/sqlite/sql.h"
#include "store/sqlite/database.h"
#include "store/sqlite/startup.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QThread>
#include <QTemporaryFile>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace store::sqlite {

namespace {

constexpr auto DatabaseFile = "database.mdb"_L1;
// The compacted copy; only ever made by opendatabase, which removes it again.
constexpr auto CompactedFile = "database2.mdb"_L1;
// What SQLite appends to the file's name for its write-ahead log.
constexpr auto WriteAheadLog = "-wal"_L1;

// The schema an operator can also type into the sqlite3 tool. AUTOINCREMENT keeps a removed
// user's ID from being given again, so list entries left behind by a removed user never
// attach themselves to a new one.
constexpr sql::Statement CreateUsers {"CreateUsers"_L1,
    "CREATE TABLE users (ID INTEGER PRIMARY KEY AUTOINCREMENT, \"Email Address\" TEXT, "
    "Friendlyname TEXT, Password TEXT)"_L1};
constexpr sql::Statement CreateContact {
    "CreateContact"_L1, "CREATE TABLE contact (fid INTEGER, tid INTEGER, type TEXT)"_L1};

// Fails unless both tables exist with every column the store reads or writes.
constexpr sql::Statement TableCount {"TableCount"_L1,
    "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = :table COLLATE NOCASE"_L1};
constexpr sql::Statement UsersColumns {"UsersColumns"_L1,
    "SELECT ID, \"Email Address\", Friendlyname, Password FROM users LIMIT 0"_L1};
constexpr sql::Statement ContactColumns {
    "ContactColumns"_L1, "SELECT fid, tid, type FROM contact LIMIT 0"_L1};

// Lookups rely on text being stored as UTF-8 (see MSNPD_ADDRESS_KEY).
constexpr sql::Statement TextEncoding {"TextEncoding"_L1, "PRAGMA encoding"_L1};

// The path is our own fixed file name in the start-up directory, never text from a client.
constexpr sql::Statement CompactInto {"CompactInto"_L1, "VACUUM INTO :path"_L1};

// Lookups by address and list reads by owner or listed user must not walk the tables. The users
// index is on the very expression and collation that FindUser compares, or SQLite would not use it.
constexpr sql::Statement IndexUsers {"IndexUsers"_L1,
    "CREATE INDEX IF NOT EXISTS users_address_key ON users (" MSNPD_ADDRESS_KEY
    " COLLATE NOCASE)"_L1};
// The contact indexes hold all three columns, so a list read takes its rows from the index
// alone: a user's entries lie scattered over contact, in the order they were added.
constexpr sql::Statement IndexContactOwner {"IndexContactOwner"_L1,
    "CREATE INDEX IF NOT EXISTS contact_owner ON contact (fid, tid, type)"_L1};
constexpr sql::Statement IndexContactListed {"IndexContactListed"_L1,
    "CREATE INDEX IF NOT EXISTS contact_listed ON contact (tid, fid, type)"_L1};

// The database holds every password: only its owner may read it, whatever the umask.
constexpr QFileDevice::Permissions OwnerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

StartupError startupError(const QString &path, const QString &cause)
{
    return StartupError(QString(QDir::toNativeSeparators(path) + ": "_L1 + cause).toStdString());
}

QString cause(const Failure &failure)
{
    // Failure texts are "statement: engine text"; the engine's part is what the operator needs.
    const QString text = QString::fromStdString(failure.what());
    const qsizetype colon = text.indexOf(": "_L1);
    return colon < 0 ? text : text.mid(colon + 2);
}

void checkTables(sql::Connection &connection, const QString &path)
{
    try {
        for (const QLatin1StringView table : {"users"_L1, "contact"_L1}) {
            sql::Rows rows = connection.run(TableCount, {{":table"_L1, QString(table)}});
            if (!rows.next() || rows.value(0).toInt() == 0)
                throw startupError(path, "it has no "_L1 + table + " table"_L1);
        }
    } catch (const Failure &failure) {
        throw startupError(path, cause(failure));
    }
    try {
        sql::Rows rows = connection.run(TextEncoding);
        if (rows.next() && rows.text(0) != "UTF-8"_L1)
            throw startupError(path, "it stores text as "_L1 + rows.text(0) + ", not UTF-8"_L1);
    } catch (const Failure &failure) {
        throw startupError(path, cause(failure));
    }
    try {
        connection.run(UsersColumns);
        connection.run(ContactColumns);
    } catch (const Failure &failure) {
        throw startupError(path, "a table lacks a column ("_L1 + cause(failure) + ")"_L1);
    }
}

void createIndexes(sql::Connection &connection)
{
    connection.run(IndexUsers);
    connection.run(IndexContactOwner);
    connection.run(IndexContactListed);
}

// Throws the failure of a copy being written, and drops the copy.
[[noreturn]] void copyFailed(QSaveFile &target, const QString &path, const QString &why)
{
    target.cancelWriting();
    throw startupError(path, "cannot replace it with the compacted copy: "_L1 + why);
}

// The name of a user, or its number when it has none.
QString userName(uid_t uid)
{
    if (const passwd *entry = ::getpwuid(uid))
        return QString::fromLocal8Bit(entry->pw_name);
    return QString::number(uid);
}

// A server must run as the owner of the database's files: one run as another user (root, say)
// would replace database.mdb with a file of its own, which the owner's server then cannot open.
void checkOwner(const QString &path)
{
    const uid_t me = ::geteuid();
    for (const QLatin1StringView suffix : {""_L1, "-wal"_L1, "-shm"_L1}) {
        const QString file = path + suffix;
        struct stat st {};
        if (::stat(QFile::encodeName(file).constData(), &st) != 0 || st.st_uid == me)
            continue;
        const QString owner = userName(st.st_uid);
        const QString runner = userName(me);
        throw startupError(file,
            u"it belongs to %1, and this server runs as %2. Run the server as %1 (sudo -u %1 "
            "msnpd ...), or, if %2 is to serve this folder from now on, give it the files: "
            "chown %2 %3*"_s.arg(owner, runner, QDir::toNativeSeparators(path)));
    }
}

} // namespace

// QSaveFile writes beside the target and renames over it only on commit(), so a crash leaves
// either the old file or the new one. It does not see every failure itself: a write the disk
// cuts short is no error to it, and it ignores a failed flush to the disk. Each is checked
// here before the commit.
void replaceWithCopy(const QString &source, const QString &target)
{
    QFile from(source);
    if (!from.open(QIODevice::ReadOnly))
        throw startupError(source, from.errorString());
    const qint64 size = from.size();
    QSaveFile to(target);
    if (!to.open(QIODevice::WriteOnly))
        throw startupError(target, "cannot write it: "_L1 + to.errorString());
    // QSaveFile gives the new file the old one's mode; a database once readable by others
    // becomes private here.
    if (!to.setPermissions(OwnerOnly))
        copyFailed(to, target, "cannot make the copy private: "_L1 + to.errorString());
    qint64 copied = 0;
    while (copied < size) {
        const QByteArray chunk = from.read(1 << 20);
        if (chunk.isEmpty())
            throw startupError(source,
                from.error() != QFileDevice::NoError ? from.errorString()
                                                     : "it ended before its size"_L1);
        const qint64 written = to.write(chunk);
        if (written != chunk.size()) {
            const QString why = to.error() != QFileDevice::NoError ? to.errorString()
                                                                   : u"is the disk full?"_s;
            copyFailed(to, target,
                u"the copy was cut short at %1 of %2 bytes (%3)"_s
                    .arg(copied + std::max<qint64>(written, 0))
                    .arg(size)
                    .arg(why));
        }
        copied += written;
    }
    if (!to.flush())
        copyFailed(to, target, "cannot write the copy: "_L1 + to.errorString());
    if (::fsync(to.handle()) != 0)
        copyFailed(to, target,
            "cannot flush the copy to the disk: "_L1 + QString::fromLocal8Bit(std::strerror(errno)));
    if (!to.commit())
        throw startupError(target, "cannot replace it with the compacted copy: "_L1 + to.errorString());
}

namespace {

// Removes database2.mdb when this start-up made it and did not get to the end.
class CompactedCopy
{
public:
    explicit CompactedCopy(QString path)
        : m_path(std::move(path))
    { }
    ~CompactedCopy()
    {
        if (m_made)
            QFile::remove(m_path);
    }
    CompactedCopy(const CompactedCopy &) = delete;
    CompactedCopy &operator=(const CompactedCopy &) = delete;

    const QString &path() const { return m_path; }
    void made() { m_made = true; }

private:
    QString m_path;
    bool m_made = false;
};

} // namespace

namespace {
// Time a lock file may say nothing of its holder before it counts as left by a killed one.
constexpr unsigned long UnwrittenLockMs = 200;
} // namespace

std::unique_ptr<QLockFile> Database::holdFolder(const QString &directory)
{
    const QString path = QDir(directory).absoluteFilePath(DatabaseFile);
    checkOwner(path);
    auto hold = std::make_unique<QLockFile>(path + ".lock"_L1);
    // A server holds it for as long as it runs: only a holder that is gone makes it stale.
    hold->setStaleLockTime(0);
    if (hold->tryLock(0))
        return hold;
    // A holder writes its process into the file right after making it; a file that still
    // says nothing a moment later was left by a server killed in between, which holds nothing.
    qint64 pid = 0;
    QString host;
    QString program;
    if (hold->error() == QLockFile::LockFailedError && !hold->getLockInfo(&pid, &host, &program)) {
        QThread::msleep(UnwrittenLockMs);
        if (!hold->getLockInfo(&pid, &host, &program) && hold->removeStaleLockFile()
            && hold->tryLock(0))
            return hold;
    }
    if (hold->error() != QLockFile::LockFailedError)
        throw startupError(path + ".lock"_L1,
            hold->error() == QLockFile::PermissionError ? "cannot create it: permission denied"_L1
                                                        : "cannot create it"_L1);
    QString holder = u"another server"_s;
    if (hold->getLockInfo(&pid, &host, &program))
        holder = u"%1 (process %2%3)"_s.arg(program.isEmpty() ? u"another server"_s : program)
                     .arg(pid)
                     .arg(host.isEmpty() ? QString() : " on "_L1 + host);
    throw startupError(path, "in use by "_L1 + holder + ", which serves this folder; stop it "
                             "first (operator commands work beside it)"_L1);
}

std::unique_ptr<Database> Database::opendatabase(const QString &directory)
{
    compact(directory);
    return openExisting(directory);
}

void Database::compact(const QString &directory)
{
    const QDir dir(directory);
    const QString path = dir.absoluteFilePath(DatabaseFile);
    CompactedCopy compacted(dir.absoluteFilePath(CompactedFile));

    if (!QFileInfo::exists(path))
        throw startupError(path, "no such file (msnpd --init-database makes a new one)"_L1);
    // VACUUM INTO would write over an empty file; an earlier start-up may have stopped half way.
    if (QFileInfo::exists(compacted.path()))
        throw startupError(compacted.path(),
            "already exists, left by an interrupted start-up; remove it once "
            "database.mdb is known to be good"_L1);

    {
        std::unique_ptr<sql::Connection> source;
        try {
            source = std::make_unique<sql::Connection>(path);
        } catch (const Failure &failure) {
            throw startupError(path, cause(failure));
        }
        checkTables(*source, path);
        // Made empty and private first: VACUUM INTO fills an empty file and keeps its mode, so
        // the copy is never readable by others, not even for a moment.
        QFile copy(compacted.path());
        if (!copy.open(QIODevice::WriteOnly | QIODevice::NewOnly, OwnerOnly))
            throw startupError(compacted.path(), "cannot create it: "_L1 + copy.errorString());
        compacted.made();
        copy.close();
        try {
            source->run(CompactInto, {{":path"_L1, compacted.path()}});
        } catch (const Failure &failure) {
            throw startupError(path, "cannot compact it: "_L1 + cause(failure));
        }
    }
    // Closing the last connection of a file in WAL mode writes the log back into the file and
    // removes it. A log still there belongs to another program that has the file open: a log
    // left beside the compacted copy would be read into it, page numbers of the old file and all.
    if (QFileInfo::exists(path + WriteAheadLog))
        throw startupError(path,
            "another program has it open (its "_L1 + DatabaseFile + WriteAheadLog
                + " is there); stop that program and start again"_L1);
    // The indexes go into the copy, so that database.mdb changes only in the one rename.
    try {
        sql::Connection copy(compacted.path());
        createIndexes(copy);
    } catch (const Failure &failure) {
        throw startupError(compacted.path(), "cannot index it: "_L1 + cause(failure));
    }
    replaceWithCopy(compacted.path(), path);
    if (!QFile::remove(compacted.path()))
        throw startupError(compacted.path(), "cannot remove it"_L1);
}

std::unique_ptr<Database> Database::openExisting(const QString &directory)
{
    const QString path = QDir(directory).absoluteFilePath(DatabaseFile);
    // Opening would make a new, empty file.
    if (!QFileInfo::exists(path))
        throw startupError(path, "no such file (msnpd --init-database makes a new one)"_L1);
    std::unique_ptr<sql::Connection> connection;
    try {
        connection = std::make_unique<sql::Connection>(path);
    } catch (const Failure &failure) {
        throw startupError(path, cause(failure));
    }
    checkTables(*connection, path);
    try {
        createIndexes(*connection);
    } catch (const Failure &failure) {
        throw startupError(path, "cannot index it: "_L1 + cause(failure));
    }
    return std::unique_ptr<Database>(new Database(std::move(connection), path));
}

void Database::initDatabase(const QString &directory)
{
    const QDir dir(directory);
    const QString path = dir.absoluteFilePath(DatabaseFile);
    if (QFileInfo::exists(path))
        throw startupError(path, "already exists; nothing changed"_L1);

    // Made under a name of its own and renamed into place, so that no half-made database.mdb
    // is ever seen and a file that appears meanwhile is not written over.
    QTemporaryFile fresh(dir.absoluteFilePath("database.mdb.XXXXXX"_L1));
    if (!fresh.open())
        throw startupError(path, "cannot create a file beside it: "_L1 + fresh.errorString());
    fresh.close();
    if (!fresh.setPermissions(OwnerOnly))
        throw startupError(path, "cannot make it private: "_L1 + fresh.errorString());
    try {
        sql::Connection connection(fresh.fileName());
        sql::Transaction transaction(connection);
        connection.run(CreateUsers);
        connection.run(CreateContact);
        transaction.commit();
    } catch (const Failure &failure) {
        throw startupError(path, "cannot create the tables: "_L1 + cause(failure));
    }
    if (!fresh.rename(path))
        throw startupError(path, "cannot create it: "_L1 + fresh.errorString());
    fresh.setAutoRemove(false);
}

} // namespace store::sqlite
