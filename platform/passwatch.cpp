#include "platform/passwatch.h"

#include <QCoreApplication>
#include <QEvent>
#include <QThread>

using namespace Qt::StringLiterals;

namespace platform {

namespace {

thread_local PassWatch *watch = nullptr;

double milliseconds(PassWatch::Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

} // namespace

// Qt's loop serves the descriptors and timers that woke it after "about to block" and before
// it says "awake" again: without this, a pass that followed a sleep, the usual kind on a server
// that keeps up, went untimed however long it took.
class PassWatch::Wakeup final : public QObject
{
public:
    explicit Wakeup(PassWatch &watch)
        : m_watch(watch)
    { }

    bool eventFilter(QObject *, QEvent *event) override
    {
        // Only these come after the poll; anything else sent meanwhile (by a handler of
        // "about to block", say) would begin a pass that counts the sleep.
        if (!m_watch.m_inPass
            && (event->type() == QEvent::SockAct || event->type() == QEvent::Timer))
            m_watch.passBegins();
        return false;
    }

private:
    PassWatch &m_watch;
};

PassWatch::PassWatch(std::function<void(const QString &)> report)
    : m_report(std::move(report))
{
    watch = this;
    // The application's filters see the events of its thread's objects only.
    QCoreApplication *const app = QCoreApplication::instance();
    if (app && app->thread() == QThread::currentThread()) {
        m_wakeup = std::make_unique<Wakeup>(*this);
        app->installEventFilter(m_wakeup.get());
    }
}

PassWatch::~PassWatch()
{
    if (watch == this)
        watch = nullptr;
}

PassWatch *PassWatch::current()
{
    return watch;
}

PassWatch::Section::~Section()
{
    if (!m_watch || m_watch != watch || !m_watch->m_inPass)
        return;
    Tally &t = m_watch->m_tally[int(m_kind)];
    t.time += Clock::now() - m_start;
    t.items += m_items;
}

void PassWatch::clear()
{
    for (Tally &t : m_tally)
        t = Tally {};
}

void PassWatch::passBegins()
{
    // Awake after an end with no sleep between is also the start of the next pass; awake after
    // a pass that began at a wake-up ends that one first (Poller calls passEnds()).
    m_passStart = Clock::now();
    m_inPass = true;
    clear();
}

void PassWatch::passEnds()
{
    if (!m_inPass)
        return;
    m_inPass = false;
    const Clock::time_point now = Clock::now();
    const Clock::duration total = now - m_passStart;
    if (total <= Limit)
        return;
    ++m_slowUnreported;
    if (m_lastReport != Clock::time_point() && now - m_lastReport < ReportEvery)
        return;
    m_lastReport = now;
    const QString line = describe(total, m_tally, m_slowUnreported);
    m_slowUnreported = 0;
    if (m_report)
        m_report(line);
}

QString PassWatch::describe(Clock::duration total, const Tally (&tally)[int(Kind::Count)],
                            int slowPasses)
{
    static const char *const names[int(Kind::Count)] = {
        "connection events", "output flushes", "store deliveries (handlers resumed)"};
    QString line = u"event loop: a pass took %1 ms:"_s.arg(milliseconds(total), 0, 'f', 1);
    Clock::duration accounted {};
    for (int k = 0; k < int(Kind::Count); ++k) {
        if (tally[k].time == Clock::duration() && tally[k].items == 0)
            continue;
        accounted += tally[k].time;
        line += u" %1 %2 ms (%3),"_s.arg(QLatin1StringView(names[k]))
                        .arg(milliseconds(tally[k].time), 0, 'f', 1)
                        .arg(tally[k].items);
    }
    const Clock::duration rest = total > accounted ? total - accounted : Clock::duration();
    line += u" the rest (timers, other events) %1 ms"_s.arg(milliseconds(rest), 0, 'f', 1);
    if (slowPasses > 1)
        line += u"; %1 passes over %2 ms since the last report"_s.arg(slowPasses)
                        .arg(Limit.count());
    return line;
}

} // namespace platform
