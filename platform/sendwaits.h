#pragma once

#include <QHash>
#include <QObject>
#include <QTimer>
#include <QVarLengthArray>

#include <coroutine>

namespace platform {

class Socket;

// The waits of paced sends. A sender writes a line and then co_awaits forSend(connection):
// its handler is suspended, and the event loop goes on, until the connection's next send
// completion, until the connection is let go (release()), or until limitMs after the wait
// began, whichever comes first. A completion ends every wait on its connection, whoever sent:
// a completion does not say which send it belongs to.
//
// Every wait has the same length, so the waits in the order they began are in the order of
// their deadlines too: one timer, armed for the oldest, serves them all, and a wait costs no
// allocation (its bookkeeping lives in the suspended handler's frame).
class SendWaits : public QObject
{
public:
    static constexpr int LimitMs = 5000;

    struct Node
    {
        const Socket *connection = nullptr;
        std::coroutine_handle<> handle;
        qint64 deadline = 0; // on the monotonic clock, in ms
        bool completed = false;
        // All waits, oldest first.
        Node *older = nullptr;
        Node *newer = nullptr;
        // The waits on the same connection.
        Node *prevSame = nullptr;
        Node *nextSame = nullptr;
    };

    // What `co_await forSend(connection)` suspends on; true when the send completed.
    class Wait
    {
    public:
        Wait(SendWaits &waits, const Socket *connection);
        // Movable only before it is awaited: once suspended, the lists point into it.
        Wait(Wait &&other) noexcept
            : m_waits(other.m_waits)
            , m_node(other.m_node)
        {
        }
        Wait(const Wait &) = delete;
        Wait &operator=(const Wait &) = delete;

        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> handle);
        bool await_resume() const noexcept { return m_node.completed; }

    private:
        SendWaits &m_waits;
        Node m_node;
    };

    explicit SendWaits(int limitMs = LimitMs, QObject *parent = nullptr);
    ~SendWaits() override;

    [[nodiscard]] Wait forSend(const Socket *connection) { return Wait(*this, connection); }
    // The connection completed a send: its waits go on at once.
    void completed(const Socket *connection);
    // The connection has gone or is no longer the one its waits were for: they go on from the
    // next pass of the event loop, as if their deadline had come.
    void release(const Socket *connection);
    // Waits under way.
    qsizetype pending() const { return m_count; }
    int limitMs() const { return m_limitMs; }

private:
    void add(Node *node);
    void unlink(Node *node);
    // A connection rarely has more than a few waits at once: no allocation for those.
    using Taken = QVarLengthArray<Node *, 8>;
    // Takes every wait on the connection out of the lists; returns them, oldest first.
    Taken takeConnection(const Socket *connection);
    void onTimer();
    void arm(qint64 now);
    static qint64 nowMs();

    int m_limitMs;
    Node *m_oldest = nullptr;
    Node *m_newest = nullptr;
    // The most recent wait on each connection that has one.
    QHash<const Socket *, Node *> m_byConnection;
    qsizetype m_count = 0;
    QTimer m_timer;
};

} // namespace platform
