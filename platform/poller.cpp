#include "platform/poller.h"

#include "platform/passwatch.h"
#include "platform/task.h"

#include <QAbstractEventDispatcher>
#include <QElapsedTimer>
#include <QSocketNotifier>

#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

namespace platform {

namespace {

// Events taken from the set per pass of the event loop: the rest wait for the next pass,
// so timers and posted events are not held up by a crowd of ready connections.
constexpr int EventsPerPass = 256;
constexpr std::size_t ReadBufferSize = 64 * 1024;

} // namespace

Poller::Poller(QObject *parent)
    : QObject(parent)
    , m_readBuffer(ReadBufferSize)
{
    m_epoll = epoll_create1(EPOLL_CLOEXEC);
    if (m_epoll < 0)
        throw std::runtime_error(std::string("cannot make an epoll set: ") + std::strerror(errno));
    m_notifier = new QSocketNotifier(m_epoll, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &Poller::dispatch);
    // A pass of the loop ends when the next begins (awake), or when the loop is about to
    // sleep: what the pass gathered is written then. Both come without a system call, where a
    // posted event would wake the loop through its wake-up descriptor.
    if (QAbstractEventDispatcher *const loop = QAbstractEventDispatcher::instance(thread())) {
        connect(loop, &QAbstractEventDispatcher::awake, this, [this] {
            endPass();
            if (PassWatch *const watch = PassWatch::current())
                watch->passBegins();
        });
        connect(loop, &QAbstractEventDispatcher::aboutToBlock, this, &Poller::endPass);
    }
}

void Poller::endPass()
{
    flushAll();
    // What the peers refused stays queued: past the limit, the largest holders go.
    m_output.trim();
    ++m_passes;
    emit passEnded();
    if (PassWatch *const watch = PassWatch::current())
        watch->passEnds();
}

Poller::~Poller()
{
    delete m_notifier;
    ::close(m_epoll);
}

std::uint64_t Poller::add(int fd, Pollable *owner, std::uint32_t events)
{
    const std::uint64_t token = m_nextToken++;
    epoll_event ev {};
    ev.events = events;
    ev.data.u64 = token;
    if (epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &ev) != 0)
        qWarning("poller: cannot watch descriptor %d: %s", fd, std::strerror(errno));
    m_registered.emplace(token, owner);
    return token;
}

void Poller::modify(int fd, std::uint64_t token, std::uint32_t events)
{
    epoll_event ev {};
    ev.events = events;
    ev.data.u64 = token;
    if (epoll_ctl(m_epoll, EPOLL_CTL_MOD, fd, &ev) != 0)
        qWarning("poller: cannot change what descriptor %d is watched for: %s", fd,
                 std::strerror(errno));
}

void Poller::remove(int fd, std::uint64_t token)
{
    epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, nullptr);
    m_registered.erase(token);
}

void Poller::dispatch()
{
    epoll_event events[EventsPerPass];
    PassWatch::Section section(PassWatch::Kind::ConnectionEvents);
    const int n = epoll_wait(m_epoll, events, EventsPerPass, 0);
    section.add(std::max(n, 0));
    for (int e = 0; e < n; ++e) {
        // Copied out: the kernel's event structure is packed, its fields unaligned.
        const std::uint64_t token = events[e].data.u64;
        const std::uint32_t flags = events[e].events;
        // An owner that an earlier event of this batch made go is gone from the map.
        const auto it = m_registered.find(token);
        if (it != m_registered.end())
            it->second->pollEvents(flags);
    }
}

void Poller::flushSoon(Pollable *owner)
{
    m_toFlush.push_back(owner);
}

void Poller::cancelFlush(Pollable *owner)
{
    for (std::vector<Pollable *> *list : {&m_toFlush, m_flushing}) {
        if (list)
            std::replace(list->begin(), list->end(), owner, static_cast<Pollable *>(nullptr));
    }
}

void Poller::flushAll()
{
    if (m_toFlush.empty() || m_flushing)
        return;
    // A flush can make more output (a connection found gone tells its watchers): that is
    // flushed in another round, until nothing is left or the share of the pass is used up.
    PassWatch::Section section(PassWatch::Kind::Output);
    QElapsedTimer share;
    share.start();
    std::vector<Pollable *> due;
    while (!m_toFlush.empty()
           && share.nsecsElapsed() < std::chrono::nanoseconds(PassShare).count()) {
        // Taken over first; owners that go meanwhile are nulled in it through m_flushing.
        due.swap(m_toFlush);
        m_flushing = &due;
        for (Pollable *&owner : due) {
            if (Pollable *const o = std::exchange(owner, nullptr))
                o->flush();
        }
        m_flushing = nullptr;
        due.clear();
    }
    // The loop must not go to sleep on output still gathered: it comes back at once.
    if (!m_toFlush.empty()) {
        if (QAbstractEventDispatcher *const loop = QAbstractEventDispatcher::instance(thread()))
            loop->wakeUp();
    }
}

} // namespace platform
