#pragma once

// The store's SQL plumbing: one connection per Store object, statements prepared once and
// reused, write transactions. Only files in store/ include this header.

#include "store/sqlite/database.h"

#include <QLatin1StringView>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QVariant>

#include <array>
#include <initializer_list>
#include <optional>
#include <unordered_map>
#include <utility>

namespace store::sql {

// A statement of the store: the name it is logged by, and its text with :name placeholders.
struct Statement
{
    QLatin1StringView name;
    QLatin1StringView text;
};

using Binding = std::pair<QLatin1StringView, QVariant>;

// An address is found by comparing lower-case forms: A-Z and the Latin-1 capitals À-Ö, Ø-Þ
// become small letters, nothing else changes. SQL cannot spell that fold in an index (the
// parser's stack gives out long before 56 nested replace() calls, and lower() changes with the
// ICU extension), so users is indexed on a coarser key that two addresses equal in lower case
// always share: the address up to its first character from À to ÿ (in UTF-8 the lead byte C3),
// compared with NOCASE. Lookups read the rows with the key of the address asked for and compare
// each in C++. Only built-in functions: the sqlite3 tool can still write to users.
#define MSNPD_ADDRESS_KEY                                                                          \
    "CAST(substr(CAST(\"Email Address\" AS BLOB), 1, "                                             \
    "coalesce(nullif(instr(CAST(\"Email Address\" AS BLOB), x'C3'), 0), "                          \
    "length(CAST(\"Email Address\" AS BLOB)) + 1) - 1) AS TEXT)"

// The key of MSNPD_ADDRESS_KEY for an address.
QString addressKey(const QString &address);

// The rows of one run of a statement. The statement is reset when this goes, so no statement
// keeps the file's read lock (and with it an old view of the file) between two calls.
class Rows
{
public:
    Rows(QSqlQuery &query, QLatin1StringView name);
    ~Rows();
    Rows(const Rows &) = delete;
    Rows &operator=(const Rows &) = delete;

    // Moves to the next row; false past the last one. Throws Failure on an engine error.
    bool next();
    QVariant value(int column) const { return m_query.value(column); }
    QString text(int column) const { return m_query.value(column).toString(); }
    int rowsAffected() const { return m_query.numRowsAffected(); }
    qint64 lastInsertId() const { return m_query.lastInsertId().toLongLong(); }

private:
    QSqlQuery &m_query;
    QLatin1StringView m_name;
};

// One QSqlDatabase connection, under a name no other Store uses.
class Connection
{
public:
    // Opens the file at path, which must exist. Throws Failure with the engine's reason.
    explicit Connection(const QString &path);
    ~Connection();
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    // Runs statement with values bound. Throws Failure naming the statement on an engine error.
    // Text is bound as given; a null QString is bound as the empty text, never as NULL.
    Rows run(const Statement &statement, std::initializer_list<Binding> values = {});
    // Resets every prepared statement, releasing any read lock one might still hold.
    void resetAll();
    // Whether a Transaction is open on this connection.
    bool inTransaction() const { return m_inTransaction; }

    // From the first call on, reads outside a Transaction share one read transaction until the
    // next call: the read lock is taken, and the file checked, once rather than for every
    // statement. Anything else that runs (a write, a Transaction of writes) ends the shared
    // read first, so writes commit when they always did. For a server, whose event loop calls
    // this at every pass and before it sleeps: another connection's commit waits at most a pass.
    void shareReadsUntilNextCall();

private:
    friend class Transaction;

    QSqlQuery &prepared(const Statement &statement);
    // Ends the shared read transaction, if one is open.
    void endSharedRead();

    bool m_inTransaction = false;
    // The engine has rolled back the open transaction by itself, savepoints and all: it does
    // so when a statement fails for want of room, on an I/O error, out of memory, or by a
    // trigger's RAISE(ROLLBACK). Nothing more runs in the transaction until it ends.
    bool m_transactionLost = false;
    // shareReadsUntilNextCall() has been called: reads join a shared read transaction.
    bool m_shareReads = false;
    // The shared read transaction is open.
    bool m_sharedRead = false;
    QString m_name;
    QSqlDatabase m_database;
    // Prepared statements by statement, prepared on first use.
    std::unordered_map<const Statement *, QSqlQuery> m_statements;
};

// A transaction that rolls back unless committed.
//  - Write: takes the write lock at its start (waiting out a brief lock held by another
//    connection). Inside another transaction it is a savepoint of that one: its rollback undoes
//    its own statements only, and its commit waits for the outer one. Should the engine have
//    rolled back the whole outer transaction meanwhile (its savepoint is then gone), every
//    later savepoint and the outer commit throw Failure: none may start a transaction of its
//    own and commit it alone.
//  - Read: the read lock is taken by the first statement and held to the end, so the file
//    stays as that statement found it: no other connection can commit meanwhile.
class Transaction
{
public:
    enum class Kind { Read, Write };

    explicit Transaction(Connection &connection, Kind kind = Kind::Write);
    ~Transaction();
    Transaction(const Transaction &) = delete;
    Transaction &operator=(const Transaction &) = delete;

    // Commits, which for a read transaction releases the read lock.
    void commit();

private:
    Connection &m_connection;
    bool m_open = true;
    // A savepoint inside a transaction already open.
    bool m_nested = false;
    // A read transaction that is the connection's shared read: nothing to begin or commit.
    bool m_joined = false;
};

// Which committed state the database file is in, told from its header alone: one pread, no
// lock. SQLite keeps its own page cache between transactions on the same bytes; see users.cpp
// for why they are enough, and when they are not.
class FileVersion
{
public:
    // Header bytes 24..39: the file change counter, the size in pages, the first freelist page
    // and the number of freelist pages.
    using Stamp = std::array<char, 16>;

    // Opens the file read-only; when it cannot, every read() gives none.
    explicit FileVersion(const QString &path);
    ~FileVersion();
    FileVersion(const FileVersion &) = delete;
    FileVersion &operator=(const FileVersion &) = delete;

    // The stamp in the file now. None when the file is in WAL mode (commits then leave the
    // main file as it is), when the header is not a database header, or on a read error.
    std::optional<Stamp> read() const;

private:
    int m_fd = -1;
};

// Logs an engine failure by statement name; the bound values never reach the log.
void logFailure(const Failure &failure);

} // namespace store::sql
