#include "store/sqlite/sql.h"

#include <QAtomicInteger>
#include <QFile>
#include <QLoggingCategory>
#include <QSqlError>

#include <cstring>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace store::sql {

Q_LOGGING_CATEGORY(lcStore, "msnpd.store")

namespace {

constexpr Statement BeginWrite {"BeginWrite"_L1, "BEGIN IMMEDIATE"_L1};
constexpr Statement BeginRead {"BeginRead"_L1, "BEGIN DEFERRED"_L1};
constexpr Statement Commit {"Commit"_L1, "COMMIT"_L1};
constexpr Statement Rollback {"Rollback"_L1, "ROLLBACK"_L1};
constexpr Statement Savepoint {"Savepoint"_L1, "SAVEPOINT step"_L1};
constexpr Statement Release {"Release"_L1, "RELEASE step"_L1};
constexpr Statement RollbackStep {"RollbackStep"_L1, "ROLLBACK TO step"_L1};

// Why a savepoint or commit is refused after the engine rolled the transaction back.
constexpr QLatin1StringView TransactionLost
    = "the transaction was rolled back by an earlier failure in it"_L1;

// How long a call waits for a lock another connection holds before it fails. Long enough for
// an operator command's or the sqlite3 tool's single write, which takes milliseconds; short,
// because the whole server, every client, waits meanwhile. A lock held longer fails the call.
constexpr int BusyTimeoutMs = 150;

QString engineText(const QSqlError &error)
{
    const QString text = error.databaseText();
    return text.isEmpty() ? error.text() : text;
}

Failure failure(QLatin1StringView name, const QSqlError &error)
{
    return Failure(QString(name + ": "_L1 + engineText(error)).toStdString());
}

} // namespace

QString addressKey(const QString &address)
{
    qsizetype end = 0;
    while (end < address.size()
        && (address.at(end).unicode() < 0xc0 || address.at(end).unicode() > 0xff))
        ++end;
    return address.left(end);
}

void logFailure(const Failure &failure)
{
    qCWarning(lcStore, "%s", failure.what());
}

Rows::Rows(QSqlQuery &query, QLatin1StringView name)
    : m_query(query)
    , m_name(name)
{ }

Rows::~Rows()
{
    m_query.finish();
}

bool Rows::next()
{
    if (m_query.next())
        return true;
    if (m_query.lastError().isValid())
        throw failure(m_name, m_query.lastError());
    return false;
}

Connection::Connection(const QString &path)
{
    static QAtomicInteger<quint64> opened;
    m_name = "msnpd-store-"_L1 + QString::number(++opened);
    m_database = QSqlDatabase::addDatabase("QSQLITE"_L1, m_name);
    m_database.setDatabaseName(path);
    m_database.setConnectOptions("QSQLITE_BUSY_TIMEOUT="_L1 + QString::number(BusyTimeoutMs));
    if (!m_database.open()) {
        const Failure opening = failure("open"_L1, m_database.lastError());
        m_database = QSqlDatabase();
        QSqlDatabase::removeDatabase(m_name);
        throw opening;
    }
}

Connection::~Connection()
{
    endSharedRead();
    m_statements.clear();
    m_database.close();
    m_database = QSqlDatabase();
    QSqlDatabase::removeDatabase(m_name);
}

QSqlQuery &Connection::prepared(const Statement &statement)
{
    const auto found = m_statements.find(&statement);
    if (found != m_statements.end())
        return found->second;
    QSqlQuery query(m_database);
    query.setForwardOnly(true);
    if (!query.prepare(QString(statement.text)))
        throw failure(statement.name, query.lastError());
    return m_statements.emplace(&statement, std::move(query)).first->second;
}

Rows Connection::run(const Statement &statement, std::initializer_list<Binding> values)
{
    if (m_shareReads && !m_inTransaction) {
        if (statement.text.startsWith("SELECT "_L1)) {
            if (!m_sharedRead) {
                QSqlQuery &begin = prepared(BeginRead);
                m_sharedRead = begin.exec();
                begin.finish();
            }
        } else {
            endSharedRead();
        }
    }
    QSqlQuery &query = prepared(statement);
    for (const Binding &value : values) {
        const bool nullText
            = value.second.typeId() == QMetaType::QString && value.second.toString().isNull();
        query.bindValue(QString(value.first), nullText ? QVariant(QString(""_L1)) : value.second);
    }
    if (!query.exec()) {
        const QSqlError error = query.lastError();
        query.finish();
        throw failure(statement.name, error);
    }
    return Rows(query, statement.name);
}

void Connection::resetAll()
{
    for (auto &[statement, query] : m_statements)
        query.finish();
}

void Connection::shareReadsUntilNextCall()
{
    m_shareReads = true;
    endSharedRead();
}

void Connection::endSharedRead()
{
    if (!std::exchange(m_sharedRead, false))
        return;
    resetAll();
    QSqlQuery &commit = prepared(Commit);
    if (!commit.exec()) {
        logFailure(failure(Commit.name, commit.lastError()));
        prepared(Rollback).exec();
    }
    commit.finish();
}

Transaction::Transaction(Connection &connection, Kind kind)
    : m_connection(connection)
{
    // A read inside the shared read transaction is that transaction: the file cannot change
    // under it either.
    if (kind == Kind::Read && m_connection.m_shareReads && !m_connection.m_inTransaction) {
        m_joined = true;
        return;
    }
    if (m_connection.m_inTransaction) {
        // Outside a transaction a savepoint begins one, which its release would commit.
        if (m_connection.m_transactionLost)
            throw Failure(QString(Savepoint.name + ": "_L1 + TransactionLost).toStdString());
        m_connection.run(Savepoint);
        m_nested = true;
        return;
    }
    m_connection.run(kind == Kind::Write ? BeginWrite : BeginRead);
    m_connection.m_inTransaction = true;
}

Transaction::~Transaction()
{
    if (m_joined)
        return;
    if (!m_open)
        return;
    if (m_nested) {
        if (m_connection.m_transactionLost)
            return;
        try {
            m_connection.run(RollbackStep);
            m_connection.run(Release);
        } catch (const Failure &rollbackFailure) {
            // The savepoint is gone, and with it the transaction: the engine rolled it back
            // (or cannot say what it holds, which the outer rollback settles).
            logFailure(rollbackFailure);
            m_connection.m_transactionLost = true;
        }
        return;
    }
    m_connection.m_inTransaction = false;
    const bool lost = std::exchange(m_connection.m_transactionLost, false);
    try {
        m_connection.run(Rollback);
    } catch (const Failure &rollbackFailure) {
        // A transaction the engine rolled back leaves nothing to roll back.
        if (!lost)
            logFailure(rollbackFailure);
    }
}

void Transaction::commit()
{
    if (m_joined)
        return;
    if (m_connection.m_transactionLost)
        throw Failure(
            QString((m_nested ? Release : Commit).name + ": "_L1 + TransactionLost).toStdString());
    if (m_nested) {
        m_connection.run(Release);
        m_open = false;
        return;
    }
    m_connection.run(Commit);
    m_open = false;
    m_connection.m_inTransaction = false;
}

FileVersion::FileVersion(const QString &path)
    : m_fd(::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC))
{ }

FileVersion::~FileVersion()
{
    // Closing any descriptor of a file drops every POSIX lock this process holds on it, SQLite's
    // included. The Store closes this one only after its own connection, and between calls no
    // other connection of the process holds a lock: each call ends its statements.
    if (m_fd >= 0)
        ::close(m_fd);
}

std::optional<FileVersion::Stamp> FileVersion::read() const
{
    static constexpr char Magic[] = "SQLite format 3"; // with its NUL: 16 bytes
    char header[40];
    if (m_fd < 0 || ::pread(m_fd, header, sizeof header, 0) != ssize_t(sizeof header))
        return std::nullopt;
    if (std::memcmp(header, Magic, sizeof Magic) != 0)
        return std::nullopt;
    // Bytes 18 and 19, the write and read versions: 1 for a rollback journal, 2 for WAL.
    if (header[18] != 1 || header[19] != 1)
        return std::nullopt;
    Stamp stamp;
    std::memcpy(stamp.data(), header + 24, stamp.size());
    return stamp;
}

} // namespace store::sql
