// User records: the lookup by address and what is read and written on the row it finds.

#include "store/sql.h"
#include "store/store.h"

using namespace Qt::StringLiterals;

namespace store {

namespace {

// The users whose address has the key :key, in stored order: a lookup's candidates.
constexpr sql::Statement FindUser {"FindUser"_L1,
    "SELECT rowid, ID, \"Email Address\", Password, Friendlyname FROM users "
    "WHERE " MSNPD_ADDRESS_KEY " = :key COLLATE NOCASE ORDER BY rowid"_L1};
// Read only by finduser, to tell an unknown address from an empty table; one row is enough, so it
// stops at the first.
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

} // namespace

// The key only narrows the candidates; the full lower-case comparison below decides, so a row that
// shares the key but not the address is passed over. Candidates come in rowid order, so of two
// rows with equal addresses the lower rowid wins.
std::optional<Store::UserRow> Store::findRow(const QString &address)
{
    const QString wanted = sql::lowerCase(address);
    sql::Rows rows = m_connection->run(FindUser, {{":key"_L1, sql::addressKey(wanted)}});
    while (rows.next()) {
        if (sql::lowerCase(rows.text(2)) == wanted)
            return UserRow {
                // Columns in the order FindUser selects them, the address (2) being left out. A
                // NULL ID reads as 0, which userexists takes for no user.
                rows.value(0).toLongLong(), rows.value(1).toLongLong(), rows.text(3), rows.text(4)};
    }
    return std::nullopt;
}

std::optional<Store::UserRow> Store::lookup(const QString &address)
{
    // Emptied before the search: if it throws or finds nothing, a following setCurrentPassword or
    // deleteCurrentRow fails instead of touching the previous user's row.
    userscursor.reset();
    std::optional<UserRow> row = findRow(address);
    if (row)
        userscursor = row->rowid;
    return row;
}

// An unknown address is no error here: it returns normally with the cursor empty. Only a table
// without a single row throws.
void Store::finduser(const QString &address)
{
    if (lookup(address))
        return;
    sql::Rows any = m_connection->run(AnyUser);
    if (!any.next())
        throw Failure("finduser: table users is empty");
}

bool Store::userexists(const QString &address)
{
    try {
        const std::optional<UserRow> row = lookup(address);
        // A row whose ID is 0 or negative counts as no user, yet the cursor stays on it.
        return row && row->id > 0;
    } catch (const Failure &failure) {
        sql::logFailure(failure);
        return false;
    }
}

QString Store::getpassword(const QString &address)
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

// Unlike getpassword, passes failures on to the caller, a missing record included.
QString Store::getfriendlyname(const QString &address)
{
    const std::optional<UserRow> row = lookup(address);
    if (!row)
        throw Failure("getfriendlyname: no user record for the address");
    return row->friendlyname;
}

void Store::setfriendlyname(const QString &address, const QString &name)
{
    // The lookup and the write under one write lock: nobody removes the row in between.
    sql::Transaction transaction(*m_connection);
    if (!lookup(address))
        throw Failure("setfriendlyname: no user record for the address");
    writeCurrentRow(SetFriendlyname, name);
    transaction.commit();
}

// Works on the row the last successful lookup left in the cursor. The statement must bind both
// :value and :row.
void Store::writeCurrentRow(const sql::Statement &update, const QString &value)
{
    if (!userscursor)
        throw Failure(QString(update.name + ": no current row"_L1).toStdString());
    const sql::Rows rows
        = m_connection->run(update, {{":value"_L1, value}, {":row"_L1, *userscursor}});
    // SQLite counts the rows an UPDATE matches, so writing the value already there still counts 1;
    // 0 means the row is gone.
    if (rows.rowsAffected() == 0) {
        // Another connection removed the row since the lookup.
        userscursor.reset();
        throw Failure(QString(update.name + ": no current row"_L1).toStdString());
    }
}

QStringList Store::userAddresses()
{
    userscursor.reset();
    QStringList addresses;
    try {
        sql::Rows rows = m_connection->run(UserAddresses);
        while (rows.next())
            addresses.append(rows.text(0));
    } catch (const Failure &failure) {
        // The addresses read before the failure are still returned.
        sql::logFailure(failure);
    }
    return addresses;
}

// Leaves the cursor alone: the new row needs a lookup of its own before the setCurrent methods can
// reach it.
void Store::addUser(const QString &address, const QString &password, const QString &friendlyname)
{
    m_connection->run(AddUser,
        {{":address"_L1, address}, {":password"_L1, password}, {":friendlyname"_L1, friendlyname}});
}

void Store::setCurrentPassword(const QString &password)
{
    writeCurrentRow(SetPassword, password);
}

void Store::setCurrentFriendlyname(const QString &name)
{
    writeCurrentRow(SetFriendlyname, name);
}

void Store::deleteCurrentRow()
{
    if (!userscursor)
        throw Failure("deleteCurrentRow: no current row");
    const qint64 row = *userscursor;
    // Emptied before the delete, so even a failing one leaves no cursor behind. SQLite may give a
    // freed rowid to a later row, which a stale cursor would then hit.
    userscursor.reset();
    const sql::Rows rows = m_connection->run(DeleteUser, {{":row"_L1, row}});
    if (rows.rowsAffected() == 0)
        throw Failure("deleteCurrentRow: no current row");
}

} // namespace store
