// User records: the lookup by address and what is read and written on the row it finds.

#include "store/fields.h"
#include "store/sqlite/sql.h"
#include "store/sqlite/database.h"

#include <QHash>
#include <QScopeGuard>

using namespace Qt::StringLiterals;

namespace store::sqlite {

namespace {

// The users whose address has the key :key, in stored order: a lookup's candidates.
constexpr sql::Statement FindUser {"FindUser"_L1,
    "SELECT rowid, ID, \"Email Address\", Password, Friendlyname FROM users "
    "WHERE " MSNPD_ADDRESS_KEY " = :key COLLATE NOCASE ORDER BY rowid"_L1};
constexpr sql::Statement AnyUser {"AnyUser"_L1, "SELECT 1 FROM users LIMIT 1"_L1};
constexpr sql::Statement SetFriendlyname {
    "SetFriendlyname"_L1, "UPDATE users SET Friendlyname = :value WHERE rowid = :row"_L1};
constexpr sql::Statement SetPassword {
    "SetPassword"_L1, "UPDATE users SET Password = :value WHERE rowid = :row"_L1};
constexpr sql::Statement UserAddresses {
    "UserAddresses"_L1, "SELECT \"Email Address\" FROM users ORDER BY rowid"_L1};
constexpr sql::Statement AddUser {"AddUser"_L1,
    "INSERT INTO users (\"Email Address\", Password, Friendlyname) "
    "VALUES (:address, :password, :friendlyname)"_L1};
constexpr sql::Statement DeleteUser {"DeleteUser"_L1, "DELETE FROM users WHERE rowid = :row"_L1};
constexpr sql::Statement UserByRow {"UserByRow"_L1,
    "SELECT rowid, ID, \"Email Address\", Password, Friendlyname FROM users WHERE rowid = :row"_L1};
constexpr sql::Statement AllUsers {"AllUsers"_L1,
    "SELECT rowid, ID, \"Email Address\", Password, Friendlyname FROM users ORDER BY rowid"_L1};
constexpr sql::Statement AllContacts {
    "AllContacts"_L1, "SELECT rowid, fid, tid, type FROM contact ORDER BY rowid"_L1};
constexpr sql::Statement HighestId {
    "HighestId"_L1, "SELECT coalesce(max(ID), 0) FROM users"_L1};
// Only in a file whose users table has AUTOINCREMENT, as database.mdb's has.
constexpr sql::Statement HighestGiven {"HighestGiven"_L1,
    "SELECT coalesce(max(seq), 0) FROM sqlite_sequence WHERE name = 'users'"_L1};
constexpr sql::Statement DataVersion {"DataVersion"_L1, "PRAGMA data_version"_L1};
constexpr sql::Statement JournalWal {"JournalWal"_L1, "PRAGMA journal_mode = WAL"_L1};
// In WAL mode FULL flushes the log at every commit: a commit acknowledged is on the disk.
constexpr sql::Statement SynchronousFull {"SynchronousFull"_L1, "PRAGMA synchronous = FULL"_L1};

UserRecord userRecord(const sql::Rows &rows)
{
    return UserRecord {rows.value(0).toLongLong(), rows.value(1).toLongLong(),
        rows.value(1).isNull(), rows.text(2), rows.text(3), rows.text(4)};
}

std::optional<qint64> rowId(const QVariant &value)
{
    if (value.isNull())
        return std::nullopt;
    return value.toLongLong();
}

} // namespace

// A chat message costs a lookup, and a query costs some eight system calls (taking and dropping
// the read lock, looking for a journal, reading the header) where one pread of the header tells
// whether the file can have changed. So lookups are kept, by lower-case address, with the stamp
// (sql::FileVersion) of the file they were read from, and used again while the file's stamp is
// the same.
//
// Why an unchanged stamp means unchanged users, with the stamp read without a lock:
// - In rollback-journal mode every commit that changes the file writes a new change counter into
//   page 1 before it ends, so a call that starts after another connection's commit returned reads
//   a new stamp. (SQLite trusts these same bytes to keep its page cache between transactions.)
//   A connection in exclusive locking mode moves the counter only once while it holds its lock,
//   but nobody else can read in that time.
// - A commit still under way may have written some pages and not others. If the old stamp is
//   read, the kept lookups are the state before that commit, which a call running alongside it
//   may well see. If the new counter is read, the lookups are dropped and a real query runs: it
//   has to take the read lock, so it waits for the commit to end, or, if the writer died, rolls
//   the hot journal back to the old state; either way what it reads is consistent.
// - A stamp is kept only as read under the read lock of the query it belongs to, inside one read
//   transaction: no writer can be committing then, so the stamp and the rows are one state. (A
//   stamp read before the query could belong to a commit the query's rollback of a hot journal
//   then undid, and a later commit could bring the counter back to that value.)
// - In WAL mode commits go to the -wal file and leave the main file as it is: header bytes 18 and
//   19 are 2 then, and nothing is kept or used while they are. Leaving WAL mode takes a commit in
//   rollback mode, which moves the counter on again.
// - Within a write transaction of ours the file is about to change: lookups there always query.
//   Every write through this Store drops what is kept, and so does any failed query.
// - The descriptor is the file the connection opened, as SQLite's own is: a file renamed over
//   database.mdb later is seen by neither (start-up's rename comes before the Store opens).
struct Database::Lookups
{
    static qsizetype bytesOf(const QString &wanted, const std::optional<UserRow> &row)
    {
        qsizetype characters = wanted.size();
        if (row)
            characters += row->address.size() + row->password.size() + row->friendlyname.size();
        return characters * qsizetype(sizeof(QChar)) + qsizetype(sizeof(UserRow));
    }

    explicit Lookups(const QString &path)
        : file(path)
    { }

    // Lookups of addresses nobody has are kept too; a client can ask for any number of them,
    // of any length the line allows. What is kept is bounded in entries and in bytes.
    static constexpr qsizetype MaxKept = 1 << 15;
    static constexpr qsizetype MaxKeptBytes = 4 << 20;

    void forget()
    {
        stamp.reset();
        rows.clear();
        keptBytes = 0;
        current.reset();
    }
    // The stamp in the file now, or as read earlier in this pass.
    std::optional<sql::FileVersion::Stamp> now()
    {
        if (current)
            return *current;
        std::optional<sql::FileVersion::Stamp> read = file.read();
        if (perPass)
            current = read;
        return read;
    }
    void keep(const std::optional<sql::FileVersion::Stamp> &seen, const QString &wanted,
        const std::optional<UserRow> &row)
    {
        const qsizetype bytes = bytesOf(wanted, row);
        if (!seen || seen != stamp || rows.size() >= MaxKept || keptBytes + bytes > MaxKeptBytes)
            forget();
        if (!seen || bytes > MaxKeptBytes)
            return;
        stamp = seen;
        rows.insert(wanted, row);
        keptBytes += bytes;
    }

    const sql::FileVersion file;
    // The state of the file the kept lookups were read in; none while nothing is kept.
    std::optional<sql::FileVersion::Stamp> stamp;
    // newPass() has been called: the stamp read is reused until the next call.
    bool perPass = false;
    // The stamp read in this pass, once it has been read.
    std::optional<std::optional<sql::FileVersion::Stamp>> current;
    // By lower-case address: the first user in stored order with it, or none.
    QHash<QString, std::optional<UserRow>> rows;
    // The text rows holds, roughly in bytes.
    qsizetype keptBytes = 0;
};

Database::Database(std::unique_ptr<sql::Connection> connection, const QString &path)
    : m_lookups(std::make_unique<Lookups>(path))
    , m_connection(std::move(connection))
{ }

Database::~Database() = default;

void Database::forgetLookups()
{
    m_lookups->forget();
}

void Database::newPass()
{
    m_lookups->perPass = true;
    m_lookups->current.reset();
    m_connection->shareReadsUntilNextCall();
}

std::optional<Database::UserRow> Database::findRow(const QString &address)
{
    const QString wanted = lowerCase(address);
    if (m_connection->inTransaction())
        return readRow(wanted);
    Lookups &lookups = *m_lookups;
    const std::optional<sql::FileVersion::Stamp> now = lookups.now();
    if (now && now == lookups.stamp) {
        const auto kept = lookups.rows.constFind(wanted);
        if (kept != lookups.rows.cend())
            return *kept;
    } else {
        lookups.forget();
    }
    try {
        if (!now)
            return readRow(wanted);
        sql::Transaction read(*m_connection, sql::Transaction::Kind::Read);
        std::optional<UserRow> row = readRow(wanted);
        const std::optional<sql::FileVersion::Stamp> seen = lookups.file.read();
        read.commit();
        lookups.keep(seen, wanted, row);
        return row;
    } catch (const Failure &) {
        lookups.forget();
        throw;
    }
}

std::optional<Database::UserRow> Database::readRow(const QString &wanted)
{
    sql::Rows rows = m_connection->run(FindUser, {{":key"_L1, sql::addressKey(wanted)}});
    while (rows.next()) {
        if (lowerCase(rows.text(2)) == wanted)
            return userRecord(rows);
    }
    return std::nullopt;
}

std::optional<Database::UserRow> Database::lookup(const QString &address)
{
    userscursor.reset();
    std::optional<UserRow> row = findRow(address);
    if (row)
        userscursor = row->rowid;
    return row;
}

void Database::finduser(const QString &address)
{
    if (lookup(address))
        return;
    sql::Rows any = m_connection->run(AnyUser);
    if (!any.next())
        throw Failure("finduser: table users is empty");
}

bool Database::hasUser(const QString &address)
{
    const std::optional<UserRow> row = lookup(address);
    return row && row->id > 0;
}

QString Database::getpassword(const QString &address)
{
    // An empty password and a failed read look the same to the caller.
    try {
        const std::optional<UserRow> row = lookup(address);
        return row ? row->password : QString();
    } catch (const Failure &failure) {
        sql::logFailure(failure);
        return QString();
    }
}

QString Database::storedAddress(const QString &address)
{
    try {
        const std::optional<UserRow> row = lookup(address);
        return row ? row->address : QString();
    } catch (const Failure &failure) {
        sql::logFailure(failure);
        return QString();
    }
}

QString Database::getfriendlyname(const QString &address)
{
    const std::optional<UserRow> row = lookup(address);
    if (!row)
        throw Failure("getfriendlyname: no user record for the address");
    return row->friendlyname;
}

UserRecord Database::setfriendlyname(const QString &address, const QString &name)
{
    return writeUser(address, SetFriendlyname, name);
}

UserRecord Database::setpassword(const QString &address, const QString &password)
{
    return writeUser(address, SetPassword, password);
}

UserRecord Database::writeUser(
    const QString &address, const sql::Statement &update, const QString &value)
{
    const auto forget = qScopeGuard([this] { forgetLookups(); });
    // The lookup and the write under one write lock: nobody removes the row in between.
    sql::Transaction transaction(*m_connection);
    std::optional<UserRow> row = lookup(address);
    if (!row)
        throw Failure(QString(update.name + ": no user record for the address"_L1).toStdString());
    writeCurrentRow(update, value);
    transaction.commit();
    (update.name == SetPassword.name ? row->password : row->friendlyname) = value;
    return *row;
}

qint64 Database::removeUser(const QString &address)
{
    const auto forget = qScopeGuard([this] { forgetLookups(); });
    sql::Transaction transaction(*m_connection);
    if (!lookup(address))
        throw Failure("DeleteUser: no user record for the address");
    const qint64 row = *userscursor;
    deleteCurrentRow();
    transaction.commit();
    return row;
}

void Database::writeCurrentRow(const sql::Statement &update, const QString &value)
{
    const auto forget = qScopeGuard([this] { forgetLookups(); });
    if (!userscursor)
        throw Failure(QString(update.name + ": no current row"_L1).toStdString());
    const sql::Rows rows
        = m_connection->run(update, {{":value"_L1, value}, {":row"_L1, *userscursor}});
    if (rows.rowsAffected() == 0) {
        // Another connection removed the row since the lookup.
        userscursor.reset();
        throw Failure(QString(update.name + ": no current row"_L1).toStdString());
    }
}

QStringList Database::userAddresses()
{
    userscursor.reset();
    QStringList addresses;
    try {
        sql::Rows rows = m_connection->run(UserAddresses);
        while (rows.next())
            addresses.append(rows.text(0));
    } catch (const Failure &failure) {
        sql::logFailure(failure);
    }
    return addresses;
}

UserRecord Database::addUser(const QString &address, const QString &password,
                             const QString &friendlyname, bool onlyNew)
{
    const auto forget = qScopeGuard([this] { forgetLookups(); });
    sql::Transaction transaction(*m_connection);
    // Decided under the write lock: another program may have added the address since the
    // caller looked (in any letter case, it is the same account).
    if (onlyNew && readRow(lowerCase(address)))
        throw Failure((address + u" is already a user"_s).toStdString());
    const qint64 row = m_connection
                           ->run(AddUser,
                               {{":address"_L1, address}, {":password"_L1, password},
                                   {":friendlyname"_L1, friendlyname}})
                           .lastInsertId();
    // Read back: the ID is whatever the table gives a new row.
    sql::Rows added = m_connection->run(UserByRow, {{":row"_L1, row}});
    if (!added.next())
        throw Failure("AddUser: the new row is not there");
    const UserRecord record = userRecord(added);
    transaction.commit();
    return record;
}

Snapshot Database::snapshot()
{
    Snapshot snapshot;
    sql::Transaction read(*m_connection, sql::Transaction::Kind::Read);
    sql::Rows users = m_connection->run(AllUsers);
    while (users.next())
        snapshot.users.push_back(userRecord(users));
    sql::Rows contacts = m_connection->run(AllContacts);
    while (contacts.next())
        snapshot.contacts.push_back(ContactRecord {contacts.value(0).toLongLong(),
            rowId(contacts.value(1)), rowId(contacts.value(2)), contacts.text(3)});
    read.commit();
    return snapshot;
}

qint64 Database::nextUserId()
{
    sql::Rows highest = m_connection->run(HighestId);
    qint64 id = highest.next() ? highest.value(0).toLongLong() : 0;
    try {
        sql::Rows given = m_connection->run(HighestGiven);
        if (given.next())
            id = std::max(id, given.value(0).toLongLong());
    } catch (const Failure &) {
        // No sqlite_sequence: IDs are given from the highest one there.
    }
    return id + 1;
}

qint64 Database::dataVersion()
{
    sql::Rows rows = m_connection->run(DataVersion);
    return rows.next() ? rows.value(0).toLongLong() : -1;
}

bool Database::useWriteAheadLog()
{
    try {
        sql::Rows mode = m_connection->run(JournalWal);
        const bool wal = mode.next() && mode.text(0).compare("wal"_L1, Qt::CaseInsensitive) == 0;
        m_connection->run(SynchronousFull);
        return wal;
    } catch (const Failure &failure) {
        sql::logFailure(failure);
        return false;
    }
}

void Database::setCurrentPassword(const QString &password)
{
    writeCurrentRow(SetPassword, password);
}

void Database::setCurrentFriendlyname(const QString &name)
{
    writeCurrentRow(SetFriendlyname, name);
}

void Database::deleteCurrentRow()
{
    const auto forget = qScopeGuard([this] { forgetLookups(); });
    if (!userscursor)
        throw Failure("deleteCurrentRow: no current row");
    const qint64 row = *userscursor;
    userscursor.reset();
    const sql::Rows rows = m_connection->run(DeleteUser, {{":row"_L1, row}});
    if (rows.rowsAffected() == 0)
        throw Failure("deleteCurrentRow: no current row");
}

} // namespace store::sqlite
