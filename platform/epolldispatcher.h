#pragma once

#include <QAbstractEventDispatcher>

#include <atomic>
#include <cstdint>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

struct epoll_event;

namespace platform {

// An event dispatcher over one epoll set, for a headless main thread.
//
// Qt's UNIX dispatcher rebuilds and polls the whole list of socket notifiers on every pass,
// and a paced send runs passes in nested loops, so each send costs time in proportion to the
// number of open connections, idle ones included. Here the kernel keeps the set: a pass costs
// the ready sockets only, and notifier changes are handed to the kernel in one batch just
// before the wait (a write notifier switched on and off again within a pass costs nothing).
//
// Install it before the application object: QCoreApplication::setEventDispatcher(new
// EpollDispatcher). Only under QCoreApplication: a GUI application needs its platform's own
// dispatcher for window-system events.
//
// processEvents() is re-entered from nested loops while an outer pass is delivering events:
// every pass keeps its own epoll results and looks each notifier and timer up again before
// delivering to it, so one removed or deleted meanwhile is never touched.
class EpollDispatcher : public QAbstractEventDispatcher
{
    Q_OBJECT

public:
    explicit EpollDispatcher(QObject *parent = nullptr);
    ~EpollDispatcher() override;

    bool processEvents(QEventLoop::ProcessEventsFlags flags) override;

    void registerSocketNotifier(QSocketNotifier *notifier) override;
    void unregisterSocketNotifier(QSocketNotifier *notifier) override;

    void registerTimer(
        int timerId, qint64 interval, Qt::TimerType timerType, QObject *object) override;
    bool unregisterTimer(int timerId) override;
    bool unregisterTimers(QObject *object) override;
    QList<TimerInfo> registeredTimers(QObject *object) const override;
    int remainingTime(int timerId) override;

    void wakeUp() override;
    void interrupt() override;

private:
    struct Watch
    {
        // Indexed by QSocketNotifier::Type: Read, Write, Exception.
        QSocketNotifier *notifiers[3] = {nullptr, nullptr, nullptr};
        // The events and generation the kernel has for this fd; applied == 0: not in the set.
        std::uint32_t applied = 0;
        std::uint32_t appliedGeneration = 0;
        // Changes when the fd's last notifier goes, so results for a closed fd whose number
        // comes back are not delivered to the new socket's notifiers.
        std::uint32_t generation = 0;
        bool dirty = false;
    };

    struct Timer
    {
        qint64 interval; // ms
        Qt::TimerType type;
        QObject *object;
        qint64 deadline; // ns, steady clock
        // Tells this registration from a later one that reuses the id.
        quint64 serial;
        // Its event is being delivered: a nested pass neither fires it nor waits for it.
        bool delivering = false;
    };

    void markDirty(int fd, Watch &watch);
    void applyChanges();
    int activateNotifiers(const ::epoll_event *events, int count);
    int activateTimers(qint64 now);
    // ms to wait for the next timer, -1 for none.
    int timerWait(qint64 now) const;
    void drainWakeUp();

    int m_epoll = -1;
    // An epoll set holding only the wake-up, for passes that exclude socket notifiers.
    int m_wakeOnly = -1;
    int m_wakeFd = -1;
    std::atomic<bool> m_wakeUpPending = false;
    std::atomic<bool> m_interrupted = false;

    std::unordered_map<int, Watch> m_watches;
    // fds whose kernel registration differs from their notifiers.
    std::vector<int> m_dirty;
    std::uint32_t m_nextGeneration = 1;

    std::unordered_map<int, Timer> m_timers;
    // (deadline, id), soonest first.
    std::set<std::pair<qint64, int>> m_queue;
    quint64 m_nextSerial = 1;
};

} // namespace platform
