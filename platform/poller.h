#pragma once

#include "platform/outputbudget.h"

#include <QObject>

#include <cstdint>
#include <unordered_map>
#include <vector>

class QSocketNotifier;

namespace platform {

// What the poller serves: a descriptor's readiness, and output gathered over one pass.
class Pollable
{
public:
    virtual ~Pollable() = default;
    // The descriptor added for this owner is ready: `events` as epoll reports them (EPOLLIN,
    // EPOLLOUT, ...).
    virtual void pollEvents(std::uint32_t events) { Q_UNUSED(events); }
    // The pass of the event loop that asked for it is over: write what it gathered.
    virtual void flush() { }
};

// Every connection's descriptor in one epoll set, which the event loop watches as a single
// descriptor. Qt's loop polls each descriptor it watches on every pass; with this it polls
// one, whatever the number of connections. Output is gathered over a pass of the loop and
// written once per connection after it (flush()).
class Poller final : public QObject
{
    Q_OBJECT
public:
    explicit Poller(QObject *parent = nullptr);
    ~Poller() override;
    Poller(const Poller &) = delete;
    Poller &operator=(const Poller &) = delete;

    // Watches fd for `events` (epoll flags) on behalf of `owner`; the token names this
    // registration in the calls below. Events for a removed registration are never delivered.
    std::uint64_t add(int fd, Pollable *owner, std::uint32_t events);
    void modify(int fd, std::uint64_t token, std::uint32_t events);
    void remove(int fd, std::uint64_t token);

    // owner->flush() at the end of the current pass of the event loop. The owner asks once a
    // pass (it keeps a flag); flush() is its answer.
    void flushSoon(Pollable *owner);
    // Withdraws a request of flushSoon(), for an owner that goes.
    void cancelFlush(Pollable *owner);
    // Flushes now what waits for the end of the pass: for a process about to end.
    void flushPending() { flushAll(); }
    // Passes of the event loop ended so far: a handler that finds it moved has waited.
    std::uint64_t passes() const { return m_passes; }

    // The output queued over every connection of this poller, and its limit.
    OutputBudget &output() { return m_output; }

    // One buffer for every read of this thread: bytes are copied out of it at once.
    char *readBuffer() { return m_readBuffer.data(); }
    std::size_t readBufferSize() const { return m_readBuffer.size(); }

signals:
    // A pass of the event loop has ended (the next begins, or the loop is about to sleep),
    // after what it gathered was flushed.
    void passEnded();

private:
    void endPass();
    void dispatch();
    void flushAll();

    int m_epoll = -1;
    QSocketNotifier *m_notifier = nullptr;
    std::uint64_t m_nextToken = 1;
    std::uint64_t m_passes = 0;
    std::unordered_map<std::uint64_t, Pollable *> m_registered;
    // Owners to flush after this pass; entries of owners that went are null.
    std::vector<Pollable *> m_toFlush;
    // The list being flushed right now (owners that go meanwhile are nulled there too).
    std::vector<Pollable *> *m_flushing = nullptr;
    std::vector<char> m_readBuffer;
    OutputBudget m_output;
};

} // namespace platform
