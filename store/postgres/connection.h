#pragma once

// One connection to PostgreSQL, served from the event loop: libpq in non-blocking mode behind
// socket notifiers, each statement awaited. Only files in store/ and cluster/ include this.

#include "platform/task.h"
#include "store/store.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <coroutine>
#include <deque>
#include <memory>
#include <optional>

struct pg_conn;
struct pg_result;
class QSocketNotifier;

namespace store::postgres {

// A statement's value as sent: text, or NULL.
using Value = std::optional<QByteArray>;

Value text(const QString &value);
Value integer(qint64 value);
Value integer(std::optional<qint64> value);

// The rows a statement gave.
class Result
{
public:
    Result() = default;
    explicit Result(pg_result *result);

    int rows() const;
    bool isNull(int row, int column) const;
    QString text(int row, int column) const;
    qint64 integer(int row, int column) const;
    std::optional<qint64> optionalInteger(int row, int column) const;
    // Rows an INSERT, UPDATE or DELETE touched.
    qint64 affected() const;

private:
    std::shared_ptr<pg_result> m_result;
};

// A connection string that libpq understands; several hosts may be named, and libpq takes the
// first that answers (target_session_attrs=read-write finds the primary after a failover).
//
// Nothing waits on the database for ever: connecting, and each statement, has a deadline;
// past it the connection is dropped (its statements fail, lost() is emitted) and its owner
// makes it again, starting with the host after the one that hung, so that a hung primary is
// left for a promoted standby. TCP keepalives and a user timeout of the same length are asked
// for unless the connection string names them.
class Connection final : public QObject
{
    Q_OBJECT
public:
    static constexpr int DefaultDeadlineMs = 5000;

    explicit Connection(QByteArray conninfo, QObject *parent = nullptr);
    ~Connection() override;

    // How long connecting, or one statement, may take (milliseconds); from the next request on.
    void setDeadline(int ms) { m_deadlineMs = ms; }
    int deadline() const { return m_deadlineMs; }

    // Connects, without blocking the event loop; throws Failure with libpq's reason. A connection
    // that was open is closed first.
    platform::Task<> open();
    bool isOpen() const;
    void close();

    // Runs one statement with its values bound ($1, $2, ...). Statements are sent in the order
    // they are asked for, one at a time. Throws Failure with the server's message, or when the
    // connection is lost (lost() is emitted too).
    platform::Task<Result> exec(QByteArray statement, QList<Value> values = {});

    // Waits until no one else holds the connection, then holds it until the returned object
    // goes: the way to run a transaction (BEGIN ... COMMIT) without another caller's
    // statements in between.
    class Hold;
    platform::Task<Hold> hold();

    // The server's process for this connection (what NOTIFY reports as the sender).
    int serverProcess() const;

signals:
    // A NOTIFY for a channel this connection LISTENs on.
    void notified(const QString &channel, const QString &payload, int serverProcess);
    // The connection broke; statements waiting on it have failed.
    void lost(const QString &why);

private:
    struct Request;
    class RequestAwaiter;
    class ConnectAwaiter;
    class HoldAwaiter;

    void watch();
    void unwatch();
    void onReadable();
    void onWritable();
    void startNext();
    void flushOutput();
    void collect();
    void fail(const QString &why);
    void finishConnect(std::optional<QString> error);
    void pollConnect();
    void awaitConnect(bool writing);
    // The deadline of what is under way (connecting, or the statement sent) has passed.
    void onDeadline();
    // The next connection starts with the host after the one this connection reached.
    void passOverHost();
    // The holder is done: the next waiting one goes on.
    void release();
    friend class Hold;

    QByteArray m_conninfo;
    int m_deadlineMs = DefaultDeadlineMs;
    // Runs while connecting and while a statement is awaited.
    QTimer m_deadline;
    // Of the hosts the connection string names, the one the next connection starts with.
    int m_firstHost = 0;
    pg_conn *m_conn = nullptr;
    bool m_connecting = false;
    std::coroutine_handle<> m_connectWaiter;
    std::optional<QString> m_connectError;
    QSocketNotifier *m_read = nullptr;
    QSocketNotifier *m_write = nullptr;
    int m_socket = -1;
    std::deque<std::shared_ptr<Request>> m_queue;
    // The request sent and not yet answered.
    std::shared_ptr<Request> m_current;
    bool m_held = false;
    std::deque<std::coroutine_handle<>> m_holdWaiters;
};

class Connection::Hold
{
public:
    Hold() = default;
    explicit Hold(Connection *connection)
        : m_connection(connection)
    { }
    Hold(Hold &&other) noexcept
        : m_connection(std::exchange(other.m_connection, nullptr))
    { }
    Hold &operator=(Hold &&other) noexcept
    {
        if (this != &other) {
            reset();
            m_connection = std::exchange(other.m_connection, nullptr);
        }
        return *this;
    }
    ~Hold() { reset(); }
    void reset()
    {
        if (m_connection)
            m_connection->release();
        m_connection = nullptr;
    }

private:
    QPointer<Connection> m_connection;
};

} // namespace store::postgres
