#include "platform/epolldispatcher.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimerEvent>

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace platform {

namespace {

// epoll data of the wake-up eventfd; socket fds carry generation << 32 | fd.
constexpr std::uint64_t WakeUpTag = ~std::uint64_t(0);
// Ready fds taken per pass; more wait for the next pass (the set is level-triggered).
constexpr int MaxEvents = 256;

qint64 steadyNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::uint32_t eventsFor(const QSocketNotifier *const notifiers[3])
{
    std::uint32_t events = 0;
    if (notifiers[QSocketNotifier::Read])
        events |= EPOLLIN;
    if (notifiers[QSocketNotifier::Write])
        events |= EPOLLOUT;
    if (notifiers[QSocketNotifier::Exception])
        events |= EPOLLPRI;
    return events;
}

// A very coarse timer counts whole seconds, as Qt's own dispatchers do.
qint64 effectiveInterval(qint64 interval, Qt::TimerType type)
{
    if (type != Qt::VeryCoarseTimer)
        return interval;
    return ((interval + 500) / 1000) * 1000;
}

} // namespace

EpollDispatcher::EpollDispatcher(QObject *parent)
    : QAbstractEventDispatcher(parent)
{
    m_epoll = epoll_create1(EPOLL_CLOEXEC);
    m_wakeOnly = epoll_create1(EPOLL_CLOEXEC);
    m_wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_epoll < 0 || m_wakeOnly < 0 || m_wakeFd < 0)
        qFatal("EpollDispatcher: cannot create the epoll set: %s", strerror(errno));
    epoll_event ev {};
    ev.events = EPOLLIN;
    ev.data.u64 = WakeUpTag;
    epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wakeFd, &ev);
    epoll_ctl(m_wakeOnly, EPOLL_CTL_ADD, m_wakeFd, &ev);
}

EpollDispatcher::~EpollDispatcher()
{
    close(m_wakeFd);
    close(m_wakeOnly);
    close(m_epoll);
}

bool EpollDispatcher::processEvents(QEventLoop::ProcessEventsFlags flags)
{
    m_interrupted.store(false, std::memory_order_relaxed);
    QCoreApplication::sendPostedEvents();
    // A quit() from a posted event ends the pass here: a paced send's wait then costs one
    // posted event, not a poll.
    if (m_interrupted.load(std::memory_order_relaxed))
        return false;

    const bool withTimers = !(flags & QEventLoop::X11ExcludeTimers);
    const bool withNotifiers = !(flags & QEventLoop::ExcludeSocketNotifiers);

    const bool mayWait = flags & QEventLoop::WaitForMoreEvents;
    int timeout = 0;
    if (mayWait)
        timeout = withTimers ? timerWait(steadyNs()) : -1;
    if (withNotifiers)
        applyChanges();

    // Each pass has its own results: a nested pass must not overwrite an outer one's.
    epoll_event events[MaxEvents];
    if (mayWait)
        emit aboutToBlock();
    int count = epoll_wait(withNotifiers ? m_epoll : m_wakeOnly, events, MaxEvents, timeout);
    if (mayWait)
        emit awake();
    if (count < 0) {
        if (errno != EINTR)
            qErrnoWarning("EpollDispatcher: epoll_wait");
        count = 0;
    }

    int handled = 0;
    for (int i = 0; i < count; ++i) {
        if (events[i].data.u64 == WakeUpTag) {
            drainWakeUp();
            ++handled;
        }
    }
    if (withNotifiers)
        handled += activateNotifiers(events, count);
    if (withTimers)
        handled += activateTimers(steadyNs());
    return handled > 0;
}

void EpollDispatcher::drainWakeUp()
{
    // Cleared before reading, so a wakeUp() racing with us writes again.
    m_wakeUpPending.store(false, std::memory_order_release);
    eventfd_t value;
    [[maybe_unused]] const int got = eventfd_read(m_wakeFd, &value);
}

int EpollDispatcher::activateNotifiers(const epoll_event *events, int count)
{
    int activated = 0;
    QEvent event(QEvent::SockAct);
    for (int i = 0; i < count; ++i) {
        const std::uint64_t data = events[i].data.u64;
        if (data == WakeUpTag)
            continue;
        const int fd = int(data & 0xffffffffu);
        const std::uint32_t generation = std::uint32_t(data >> 32);
        const std::uint32_t ready = events[i].events;
        // As Qt's UNIX dispatcher: an error wakes readers and writers, a hang-up readers.
        const bool wants[3] = {bool(ready & (EPOLLIN | EPOLLHUP | EPOLLRDHUP | EPOLLERR)),
            bool(ready & (EPOLLOUT | EPOLLERR)), bool(ready & EPOLLPRI)};
        for (int type = 0; type < 3; ++type) {
            if (!wants[type])
                continue;
            // Looked up again for each delivery: the one before may have removed this
            // notifier, or closed the fd and opened another under its number.
            const auto it = m_watches.find(fd);
            if (it == m_watches.end() || it->second.generation != generation)
                break;
            QSocketNotifier *notifier = it->second.notifiers[type];
            if (!notifier)
                continue;
            QCoreApplication::sendEvent(notifier, &event);
            ++activated;
        }
    }
    return activated;
}

int EpollDispatcher::activateTimers(qint64 now)
{
    if (m_queue.empty() || m_queue.begin()->first > now)
        return 0;
    // Those due now, each at most once in this pass, soonest first; timers started by their
    // events wait for the next pass.
    std::vector<int> due;
    for (auto it = m_queue.begin(); it != m_queue.end() && it->first <= now; ++it)
        due.push_back(it->second);

    int fired = 0;
    for (const int id : due) {
        auto it = m_timers.find(id);
        if (it == m_timers.end() || it->second.deadline > now)
            continue; // stopped, or started again, by an earlier event
        Timer &timer = it->second;
        m_queue.erase({timer.deadline, id});
        timer.deadline += timer.interval * 1000000;
        if (timer.deadline < now)
            timer.deadline = now + timer.interval * 1000000;
        m_queue.insert({timer.deadline, id});
        if (timer.delivering)
            continue; // a nested pass inside this timer's own event
        timer.delivering = true;
        const quint64 serial = timer.serial;
        QTimerEvent event(id);
        QCoreApplication::sendEvent(timer.object, &event);
        ++fired;
        it = m_timers.find(id);
        if (it != m_timers.end() && it->second.serial == serial)
            it->second.delivering = false;
    }
    return fired;
}

int EpollDispatcher::timerWait(qint64 now) const
{
    for (const auto &[deadline, id] : m_queue) {
        if (m_timers.at(id).delivering)
            continue;
        if (deadline <= now)
            return 0;
        // Rounded up: waking before the deadline would only cost another pass.
        const qint64 ms = (deadline - now + 999999) / 1000000;
        return int(std::min<qint64>(ms, 1 << 30));
    }
    return -1;
}

void EpollDispatcher::markDirty(int fd, Watch &watch)
{
    if (!watch.dirty) {
        watch.dirty = true;
        m_dirty.push_back(fd);
    }
}

void EpollDispatcher::applyChanges()
{
    const std::vector<int> dirty = std::exchange(m_dirty, {});
    for (const int fd : dirty) {
        const auto it = m_watches.find(fd);
        if (it == m_watches.end())
            continue;
        Watch &watch = it->second;
        watch.dirty = false;
        const std::uint32_t wanted = eventsFor(watch.notifiers);
        if (wanted == 0) {
            // Fails harmlessly when the fd was closed first: the kernel dropped it then.
            if (watch.applied)
                epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, nullptr);
            m_watches.erase(it);
            continue;
        }
        if (wanted == watch.applied && watch.generation == watch.appliedGeneration)
            continue;
        epoll_event ev {};
        ev.events = wanted;
        ev.data.u64 = (std::uint64_t(watch.generation) << 32) | std::uint32_t(fd);
        // The kernel forgets a closed fd on its own, so what we last told it may be gone
        // (a new socket under the same number), or present when we think it is not.
        int done;
        if (watch.applied) {
            done = epoll_ctl(m_epoll, EPOLL_CTL_MOD, fd, &ev);
            if (done < 0 && errno == ENOENT)
                done = epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &ev);
        } else {
            done = epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &ev);
            if (done < 0 && errno == EEXIST)
                done = epoll_ctl(m_epoll, EPOLL_CTL_MOD, fd, &ev);
        }
        if (done < 0) {
            qWarning("EpollDispatcher: cannot watch socket %d: %s", fd, strerror(errno));
            watch.applied = 0;
            continue;
        }
        watch.applied = wanted;
        watch.appliedGeneration = watch.generation;
    }
}

void EpollDispatcher::registerSocketNotifier(QSocketNotifier *notifier)
{
    const int fd = int(notifier->socket());
    const int type = int(notifier->type());
    if (fd < 0 || type < 0 || type > 2)
        return;
    auto [it, created] = m_watches.try_emplace(fd);
    Watch &watch = it->second;
    if (created || eventsFor(watch.notifiers) == 0)
        watch.generation = m_nextGeneration++;
    if (watch.notifiers[type] && watch.notifiers[type] != notifier)
        qWarning("EpollDispatcher: a second notifier of the same type for socket %d", fd);
    watch.notifiers[type] = notifier;
    markDirty(fd, watch);
}

void EpollDispatcher::unregisterSocketNotifier(QSocketNotifier *notifier)
{
    const int fd = int(notifier->socket());
    const int type = int(notifier->type());
    const auto it = m_watches.find(fd);
    if (it == m_watches.end() || type < 0 || type > 2 || it->second.notifiers[type] != notifier)
        return;
    Watch &watch = it->second;
    watch.notifiers[type] = nullptr;
    if (eventsFor(watch.notifiers) == 0)
        watch.generation = m_nextGeneration++;
    markDirty(fd, watch);
}

void EpollDispatcher::registerTimer(
    int timerId, qint64 interval, Qt::TimerType timerType, QObject *object)
{
    if (timerId < 1 || interval < 0 || !object)
        return;
    unregisterTimer(timerId);
    interval = effectiveInterval(interval, timerType);
    const qint64 deadline = steadyNs() + interval * 1000000;
    m_timers.emplace(timerId, Timer {interval, timerType, object, deadline, m_nextSerial++});
    m_queue.insert({deadline, timerId});
}

bool EpollDispatcher::unregisterTimer(int timerId)
{
    const auto it = m_timers.find(timerId);
    if (it == m_timers.end())
        return false;
    m_queue.erase({it->second.deadline, timerId});
    m_timers.erase(it);
    return true;
}

bool EpollDispatcher::unregisterTimers(QObject *object)
{
    bool any = false;
    for (auto it = m_timers.begin(); it != m_timers.end();) {
        if (it->second.object == object) {
            m_queue.erase({it->second.deadline, it->first});
            it = m_timers.erase(it);
            any = true;
        } else {
            ++it;
        }
    }
    return any;
}

QList<QAbstractEventDispatcher::TimerInfo> EpollDispatcher::registeredTimers(QObject *object) const
{
    QList<TimerInfo> infos;
    for (const auto &[id, timer] : m_timers) {
        if (timer.object == object)
            infos.append(TimerInfo(id, int(timer.interval), timer.type));
    }
    return infos;
}

int EpollDispatcher::remainingTime(int timerId)
{
    const auto it = m_timers.find(timerId);
    if (it == m_timers.end())
        return -1;
    const qint64 left = it->second.deadline - steadyNs();
    return left <= 0 ? 0 : int((left + 999999) / 1000000);
}

void EpollDispatcher::wakeUp()
{
    if (!m_wakeUpPending.exchange(true, std::memory_order_acq_rel))
        eventfd_write(m_wakeFd, 1);
}

void EpollDispatcher::interrupt()
{
    m_interrupted.store(true, std::memory_order_relaxed);
    wakeUp();
}

} // namespace platform
