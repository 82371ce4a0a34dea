#include "platform/sendwaits.h"

#include <chrono>

namespace platform {

SendWaits::Wait::Wait(SendWaits &waits, const Socket *connection)
    : m_waits(waits)
{
    m_node.connection = connection;
}

void SendWaits::Wait::await_suspend(std::coroutine_handle<> handle)
{
    m_node.handle = handle;
    m_waits.add(&m_node);
}

SendWaits::SendWaits(int limitMs, QObject *parent)
    : QObject(parent)
    , m_limitMs(limitMs)
{
    m_timer.setSingleShot(true);
    m_timer.setTimerType(Qt::PreciseTimer);
    connect(&m_timer, &QTimer::timeout, this, &SendWaits::onTimer);
}

SendWaits::~SendWaits() = default; // suspended handlers that are left never go on

qint64 SendWaits::nowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void SendWaits::add(Node *node)
{
    const qint64 now = nowMs();
    node->deadline = now + m_limitMs;
    node->older = m_newest;
    node->newer = nullptr;
    if (m_newest)
        m_newest->newer = node;
    else
        m_oldest = node;
    m_newest = node;

    Node *&latest = m_byConnection[node->connection];
    node->prevSame = latest;
    node->nextSame = nullptr;
    if (latest)
        latest->nextSame = node;
    latest = node;
    ++m_count;

    // A timer already running is due no later than this deadline.
    if (!m_timer.isActive())
        arm(now);
}

void SendWaits::unlink(Node *node)
{
    (node->older ? node->older->newer : m_oldest) = node->newer;
    (node->newer ? node->newer->older : m_newest) = node->older;
    if (node->prevSame)
        node->prevSame->nextSame = node->nextSame;
    if (node->nextSame) {
        node->nextSame->prevSame = node->prevSame;
    } else {
        // The connection's latest wait.
        if (node->prevSame)
            m_byConnection.insert(node->connection, node->prevSame);
        else
            m_byConnection.remove(node->connection);
    }
    node->older = node->newer = node->prevSame = node->nextSame = nullptr;
    --m_count;
}

SendWaits::Taken SendWaits::takeConnection(const Socket *connection)
{
    Taken taken;
    Node *node = m_byConnection.value(connection);
    if (!node)
        return taken;
    while (node->prevSame)
        node = node->prevSame;
    while (node) {
        Node *const next = node->nextSame;
        unlink(node);
        taken.append(node);
        node = next;
    }
    return taken;
}

void SendWaits::completed(const Socket *connection)
{
    const Taken taken = takeConnection(connection);
    // Each is resumed from here: a handler that goes on may start waits of its own, which go
    // into the lists afresh and are not among these.
    for (Node *node : taken)
        node->completed = true;
    for (Node *node : taken)
        node->handle.resume();
}

void SendWaits::release(const Socket *connection)
{
    QList<std::coroutine_handle<>> handles;
    for (Node *node : takeConnection(connection))
        handles.append(node->handle);
    if (handles.isEmpty())
        return;
    // Not from inside whatever let the connection go: that code is still on the stack.
    QMetaObject::invokeMethod(
            this,
            [handles] {
                for (std::coroutine_handle<> handle : handles)
                    handle.resume();
            },
            Qt::QueuedConnection);
}

void SendWaits::onTimer()
{
    const qint64 now = nowMs();
    QList<std::coroutine_handle<>> due;
    while (m_oldest && m_oldest->deadline <= now) {
        Node *const node = m_oldest;
        unlink(node);
        due.append(node->handle);
    }
    arm(now);
    for (std::coroutine_handle<> handle : due)
        handle.resume();
}

void SendWaits::arm(qint64 now)
{
    if (!m_oldest) {
        m_timer.stop();
        return;
    }
    // The oldest wait may have ended early; the timer then fires for nothing once and is
    // armed again for the oldest that is left. That costs less than re-arming at every
    // completion.
    m_timer.start(int(std::max<qint64>(m_oldest->deadline - now, 0)));
}

} // namespace platform
