#pragma once

#include "store/store.h"
#include "store/view.h"

#include <QLockFile>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

namespace store {

namespace sql {
class Connection;
struct Statement;
} // namespace sql

namespace sqlite {

// database.mdb (SQLite) in one directory, read and written at once by the calling thread: the
// store thread of a server (SqliteStore) and the operator commands use it. One thread only per
// Database, the one that opened it.
//
// Text and matching are as store::Store says. A change made by another Database or another
// process is seen by the next call: lookups by address are kept only while the file is as they
// found it, and everything else reads the file each time.

class Database
{
public:
    // Server start-up: compacts database.mdb (in `directory`) through database2.mdb, replaces
    // database.mdb with the compacted copy in one rename, and opens it. Throws StartupError when
    // database.mdb is missing, locked, corrupt or has no users table, or when database2.mdb is
    // already there; database.mdb is then as it was. Only for a server's start: a process that
    // still has the old file open would go on using it.
    static std::unique_ptr<Database> opendatabase(const QString &directory);
    // The compaction of opendatabase alone: database.mdb is replaced, nothing stays open.
    static void compact(const QString &directory);
    // A server's hold on the folder's database, taken before the compaction and kept until the
    // server ends: a second server on the same folder would replace the file under the first.
    // Throws StartupError naming the server that holds it. A holder that died without letting
    // go is noticed and its hold taken over. Operator commands take no hold. Throws too when
    // database.mdb or its journal belongs to another user than the one running, saying what to
    // run: a server started as root on a service's folder would make the file root's.
    static std::unique_ptr<QLockFile> holdFolder(const QString &directory);
    // Opens database.mdb as it is, beside a running server (operator commands, tools).
    // Throws StartupError like opendatabase.
    static std::unique_ptr<Database> openExisting(const QString &directory);
    // Creates a new, empty database.mdb with the two tables. Throws StartupError when the file
    // already exists (nothing is changed) or cannot be made.
    static void initDatabase(const QString &directory);

    ~Database();
    Database(const Database &) = delete;
    Database &operator=(const Database &) = delete;

    // User records. Each moves userscursor to the first user matching the address, or to none.

    // Throws Failure when table users is empty; otherwise never, with or without a match.
    void finduser(const QString &address);
    // Whether a user has the address. Throws Failure when the users cannot be read (the file
    // locked by another process, say): a failed read is not taken for a missing user.
    bool hasUser(const QString &address);
    QString getpassword(const QString &address); // "" when none
    QString getfriendlyname(const QString &address); // throws Failure if no user
    // The user's address as stored, whatever the letter case of `address`; empty when no
    // user has it or it cannot be read.
    QString storedAddress(const QString &address); // never throws
    // Throw Failure if no user; the row as it now stands.
    UserRecord setfriendlyname(const QString &address, const QString &name);
    UserRecord setpassword(const QString &address, const QString &password);
    // Deletes the first user with the address, and only that row; its rowid. Throws Failure if
    // there is no such user.
    qint64 removeUser(const QString &address);

    // Contact lists. Codes "fl", "al", "bl", "rl" exactly; any other code lists nothing.
    EntryMap getlist(const QString &listcode, const QString &user); // never throws
    // Stores listcode exactly as given, unless an equal entry is there already (same owner,
    // same listed user, the code equal in lower case): then nothing is stored. Throws Failure,
    // and stores nothing, when owner or entry has no record or the write fails. The row stored.
    std::optional<ContactRecord> addtolist(
        const QString &owner, const QString &listcode, const QString &entry);
    // Removes every row of the entry (same owner, same listed user, the code equal to listcode
    // in lower case), all in one transaction; none when there is no such entry. Throws Failure
    // when the database cannot be read or written; nothing is removed then.
    // The rowids removed, in stored order; empty when none.
    std::vector<qint64> removefromlist(
        const QString &owner, const QString &listcode, const QString &entry);
    // Makes sure no statement still holds a view of the file from an earlier call. Never throws.
    void requeryall();

    // The user-database window's access to users, through userscursor.

    // Whether userscursor stands on a row (after finduser found someone).
    bool hasCurrentRow() const { return userscursor.has_value(); }
    // Every "Email Address" in stored order; ends quietly at the first engine failure.
    // Leaves userscursor on no row.
    QStringList userAddresses();
    // Adds a user row; userscursor does not move. Throws Failure. The row as stored.
    // `onlyNew`: refused (Failure) when a user has the address, in any letter case, as the file
    // stands under the write lock.
    UserRecord addUser(const QString &address, const QString &password,
                       const QString &friendlyname, bool onlyNew = false);
    // Write the current row's column. Throw Failure with no current row (or when another
    // connection has deleted it meanwhile); nothing is written then.
    void setCurrentPassword(const QString &password);
    void setCurrentFriendlyname(const QString &name);
    // Deletes the current row, and only it: the user's list entries stay. Leaves no current
    // row. Throws Failure with no current row.
    void deleteCurrentRow();

    // For a server, whose event loop calls this at the start of every pass and before it
    // sleeps. From the first call on, the file's header is read at most once between two
    // calls to tell whether kept lookups still hold, and the reads between two calls share one
    // read lock (a write ends it first). A change another process commits is seen from the
    // next pass on; such a commit waits for the end of the pass.
    void newPass();

    // For a store thread.

    // Both tables, read in one read transaction. Throws Failure.
    Snapshot snapshot();
    // The ID the next user added gets: above every ID given so far, removed users' too.
    qint64 nextUserId();
    // A number that changes whenever another connection commits (PRAGMA data_version). Throws.
    qint64 dataVersion();
    // Puts the file in WAL mode with a flush of the log at every commit, so that a commit costs
    // one flush and readers never wait for writers. False (and the file as it was) when the
    // file cannot be switched, another process holding it say.
    bool useWriteAheadLog();
    // The connection, for transactions that span several calls.
    sql::Connection &connection() { return *m_connection; }

private:
    Database(std::unique_ptr<sql::Connection> connection, const QString &path);

    // What a lookup reads of the user it finds.
    using UserRow = UserRecord;
    // The first user in stored order whose address matches; userscursor does not move.
    std::optional<UserRow> findRow(const QString &address);
    // findRow's query, for an address already in lower case.
    std::optional<UserRow> readRow(const QString &wanted);
    // Drops every kept lookup; each write through this Store calls it.
    void forgetLookups();
    // findRow, moving userscursor to the user found or to none.
    std::optional<UserRow> lookup(const QString &address);
    void writeCurrentRow(const sql::Statement &update, const QString &value);
    // Looks the address up and writes one column of the row found, under one write lock.
    UserRecord writeUser(const QString &address, const sql::Statement &update, const QString &value);
    // The rowids of the contact rows of owner's list listcode (compared in lower case) naming
    // entry, by user IDs, in stored order; empty when there is none.
    std::vector<qint64> findEntries(qint64 owner, qint64 entry, const QString &listcode);

    // The lookups findRow keeps (users.cpp). Declared before m_connection, so that it goes
    // after it: its file descriptor must not be closed while the connection may hold a lock.
    struct Lookups;
    std::unique_ptr<Lookups> m_lookups;
    std::unique_ptr<sql::Connection> m_connection;
    // rowid of the users row the last lookup landed on; none after a miss. Nobody may rely on
    // it across events: another client's lookup moves it.
    std::optional<qint64> userscursor;
};

} // namespace sqlite
} // namespace store
