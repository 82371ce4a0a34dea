#pragma once

#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace platform {

// Times each pass of this thread's event loop and reports one that takes longer than a limit,
// with what ran in it: a server that answers late shows the operator where its time went.
//
// A pass begins when the loop wakes: after a sleep, with the first descriptor or timer it
// serves (Qt's loop says "about to block" before it polls, and "awake" only when it comes round
// again, after serving them); without a sleep, when it says "awake". It ends when the next
// begins or the loop is about to sleep.
//
// Work that matters marks itself with a Section; time a pass spent outside every section
// (timers, other posted events, Qt's own work) is reported as the rest. At most one report
// goes out every ReportEvery; the passes over the limit meanwhile are counted in the next.
class PassWatch
{
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds Limit { 20 };
    static constexpr std::chrono::seconds ReportEvery { 10 };

    // What a section is, in a report.
    enum class Kind : std::uint8_t { ConnectionEvents, Output, StoreDeliveries, Count };

    // `report` gets each report line. The watch is this thread's until it goes.
    explicit PassWatch(std::function<void(const QString &)> report);
    ~PassWatch();
    PassWatch(const PassWatch &) = delete;
    PassWatch &operator=(const PassWatch &) = delete;

    // The loop came round again (a pass begins) or is about to sleep (it ended).
    void passBegins();
    void passEnds();

    // The thread's watch, or null.
    static PassWatch *current();

    // Adds its time, and `items` things done, to the pass under way on this thread.
    class Section
    {
    public:
        explicit Section(Kind kind)
            : m_watch(current())
            , m_kind(kind)
            , m_start(m_watch ? Clock::now() : Clock::time_point())
        {
        }
        ~Section();
        Section(const Section &) = delete;
        Section &operator=(const Section &) = delete;
        void add(int items) { m_items += items; }

    private:
        PassWatch *m_watch;
        Kind m_kind;
        int m_items = 0;
        Clock::time_point m_start;
    };

private:
    // Begins a pass at the first descriptor or timer event delivered while none is under way.
    class Wakeup;

    // What the sections of a kind added up to in the pass under way.
    struct Tally
    {
        Clock::duration time {};
        long items = 0;
    };
    // The report line for a pass of `total` with these sections.
    static QString describe(Clock::duration total, const Tally (&tally)[int(Kind::Count)],
                            int slowPassesSinceLastReport);
    void clear();

    std::function<void(const QString &)> m_report;
    Clock::time_point m_passStart;
    bool m_inPass = false;
    Tally m_tally[int(Kind::Count)] {};
    int m_slowUnreported = 0;
    Clock::time_point m_lastReport;
    // Installed on the application while this watch lives (none without an application).
    std::unique_ptr<Wakeup> m_wakeup;
};

} // namespace platform
