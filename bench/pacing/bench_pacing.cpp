// bench_pacing: how many lines per second sendmsgtousr delivers, against the same lines
// written to the same sockets without waiting for each send.
//
// The server runs in this process on the main thread, as it does in msnpd, with Qt's UNIX
// event dispatcher. The receiving clients are plain non-blocking POSIX sockets read by a
// second thread with epoll, so the server's event loop pays nothing for them. A run ends when
// the reader has counted every line; its rate is lines over the time from the first send to
// the last line read. Paced and unpaced runs alternate (ABBA) and medians are printed.

#include "notification/connections.h"
#include "platform/clock.h"
#include "platform/fdsocket.h"
#include "platform/random.h"
#include "platform/sendwaits.h"
#include "platform/settings.h"
#include "switchboard/cookies.h"
#include "platform/socket.h"
#include "store/sqlite/database.h"
#include "store/sqlite/sqlitestore.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

using namespace Qt::StringLiterals;
using Clock = std::chrono::steady_clock;

namespace {

// Longest a single run may take before it is reported as incomplete.
constexpr int RunLimitMs = 60000;
// Longest the set-up of a phase (connects, accepts, closes) may take.
constexpr int SetupLimitMs = 10000;

// A presence notice, the commonest line a server fans out.
const QString Line = u"NLN NLN sender@example.com Bench%20Sender"_s;

// Reads and counts lines on n client connections in a thread of its own.
class Reader
{
public:
    // `arrived` runs on the reader thread once the expected count is reached.
    Reader(quint16 port, int n, std::function<void()> arrived)
        : m_port(port)
        , m_count(n)
        , m_arrived(std::move(arrived))
    {
        m_thread = std::thread([this] { run(); });
    }

    ~Reader()
    {
        m_stop = true;
        m_thread.join();
    }

    // True once every connection is made (the server may not have accepted them yet).
    bool connected() const { return m_connected; }
    bool failed() const { return m_failed; }

    // Starts counting from zero towards `target` lines. Only call when nothing is in flight.
    void expect(long target)
    {
        m_reached = false;
        m_lines = 0;
        m_target = target;
    }
    long lines() const { return m_lines; }
    bool reached() const { return m_reached; }
    // When the target was reached; valid once reached().
    Clock::time_point reachedAt() const { return Clock::time_point(Clock::duration(m_reachedAt)); }

private:
    void run()
    {
        const int ep = epoll_create1(EPOLL_CLOEXEC);
        std::vector<int> fds;
        for (int i = 0; i < m_count && !m_stop; ++i) {
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in to {};
            to.sin_family = AF_INET;
            to.sin_port = htons(m_port);
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
                std::perror("bench_pacing: connect");
                if (fd >= 0)
                    close(fd);
                m_failed = true;
                break;
            }
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
            epoll_event ev {};
            ev.events = EPOLLIN;
            ev.data.fd = fd;
            epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
            fds.push_back(fd);
        }
        m_connected = !m_failed;

        std::vector<char> buffer(1 << 16);
        epoll_event events[64];
        while (!m_stop) {
            const int n = epoll_wait(ep, events, 64, 50);
            for (int e = 0; e < n; ++e) {
                const int fd = events[e].data.fd;
                for (;;) {
                    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
                    if (got <= 0) {
                        if (got == 0 || (errno != EAGAIN && errno != EINTR))
                            epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr); // closed by the server
                        break;
                    }
                    const long lines = std::count(buffer.data(), buffer.data() + got, '\n');
                    const long total = m_lines.fetch_add(lines) + lines;
                    if (m_target > 0 && total >= m_target && !m_reached) {
                        m_reachedAt = Clock::now().time_since_epoch().count();
                        m_reached = true;
                        m_arrived();
                    }
                }
            }
        }
        for (int fd : fds)
            close(fd);
        close(ep);
    }

    const quint16 m_port;
    const int m_count;
    const std::function<void()> m_arrived;
    std::thread m_thread;
    std::atomic<bool> m_stop = false;
    std::atomic<bool> m_connected = false;
    std::atomic<bool> m_failed = false;
    std::atomic<long> m_lines = 0;
    std::atomic<long> m_target = 0;
    std::atomic<bool> m_reached = false;
    std::atomic<Clock::rep> m_reachedAt = 0;
};

// Runs the event loop until done() holds or limitMs pass; for set-up, not for measuring.
bool runUntil(const std::function<bool()> &done, int limitMs)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(limitMs);
    while (!done()) {
        if (Clock::now() >= deadline)
            return false;
        QEventLoop loop;
        QTimer::singleShot(5, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

int connectedSlots(notification::NotificationServer &server)
{
    int n = 0;
    for (int i = 1; i < server.slotCount(); ++i)
        n += server.isConnected(i) ? 1 : 0;
    return n;
}

double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const std::size_t m = values.size() / 2;
    return values.size() % 2 ? values[m] : (values[m - 1] + values[m]) / 2;
}

struct Phase
{
    const char *title;
    int connections;
    // One user name for all connections, or one user per connection.
    bool oneUser;
};

struct Options
{
    long lines = 20000;
    int rounds = 7;
    int connections = 100;
};

[[noreturn]] void usage(int code)
{
    std::fprintf(code ? stderr : stdout,
        "usage: bench_pacing [--lines N] [--rounds R] [--connections C]\n"
        "  --lines N        lines delivered per run, over all connections (20000)\n"
        "  --rounds R       paced/unpaced pairs per phase (7)\n"
        "  --connections C  connections of the fan-out phases (100)\n");
    std::exit(code);
}

Options parse(int argc, char **argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        auto value = [&]() -> long {
            if (i + 1 >= argc)
                usage(2);
            char *end = nullptr;
            const long v = std::strtol(argv[++i], &end, 10);
            if (*end || v <= 0)
                usage(2);
            return v;
        };
        if (!std::strcmp(arg, "--lines"))
            o.lines = std::min(value(), 10'000'000L);
        else if (!std::strcmp(arg, "--rounds"))
            o.rounds = int(std::min(value(), 101L));
        else if (!std::strcmp(arg, "--connections"))
            o.connections = int(std::min(value(), 5000L));
        else if (!std::strcmp(arg, "--help") || !std::strcmp(arg, "-h"))
            usage(0);
        else
            usage(2);
    }
    return o;
}

class Bench
{
public:
    Bench(notification::NotificationServer &server, const Options &options)
        : m_server(server)
        , m_options(options)
    { }

    bool runPhase(const Phase &phase);

private:
    // One run: `paced` through sendmsgtousr, else plain sends. Returns lines per second.
    double run(Reader &reader, bool paced);

    notification::NotificationServer &m_server;
    const Options m_options;
    // The user names of the phase, each once, and the slots of each.
    QStringList m_users;
    std::vector<std::vector<int>> m_slotsOf;
    long m_linesPerConnection = 0;
    // The loop of the run now waiting for the reader, if any.
    QEventLoop *m_waiting = nullptr;
    // Posts the reader's news to the main thread.
    QObject m_relay;
};

bool Bench::runPhase(const Phase &phase)
{
    const int n = phase.connections;
    m_linesPerConnection = std::max(1L, m_options.lines / n);
    const long total = m_linesPerConnection * n;
    std::printf("\n%s: %d connection(s), %s, %ld line(s) each, %ld per run\n", phase.title, n,
        phase.oneUser ? "one user name" : "one user name per connection", m_linesPerConnection,
        total);

    Reader reader(m_server.listener().port(), n, [this] {
        QMetaObject::invokeMethod(
            &m_relay,
            [this] {
                if (m_waiting)
                    m_waiting->quit();
            },
            Qt::QueuedConnection);
    });
    if (!runUntil([&] { return reader.failed() || connectedSlots(m_server) == n; }, SetupLimitMs)
        || reader.failed()) {
        std::fprintf(stderr, "bench_pacing: the server did not accept %d connections\n", n);
        return false;
    }

    m_users.clear();
    m_slotsOf.clear();
    for (int i = 1; i < m_server.slotCount(); ++i) {
        if (!m_server.isConnected(i))
            continue;
        const QString user = phase.oneUser ? u"receiver@example.com"_s
                                           : u"receiver%1@example.com"_s.arg(m_slotsOf.size() + 1);
        m_server.setTag(i, user);
        if (m_users.isEmpty() || m_users.last() != user) {
            m_users.append(user);
            m_slotsOf.emplace_back();
        }
        m_slotsOf.back().push_back(i);
    }

    std::vector<double> paced, unpaced, ratios;
    for (int r = 0; r < m_options.rounds; ++r) {
        // ABBA: alternate which mode goes first, so drift on the machine cancels out.
        const bool pacedFirst = r % 2 == 0;
        double p = 0, u = 0;
        if (pacedFirst) {
            p = run(reader, true);
            u = run(reader, false);
        } else {
            u = run(reader, false);
            p = run(reader, true);
        }
        paced.push_back(p);
        unpaced.push_back(u);
        ratios.push_back(u > 0 ? p / u : 0);
        std::printf("  round %2d: paced %9.0f lines/s   unpaced %9.0f lines/s   ratio %.2f\n",
            r + 1, p, u, ratios.back());
        std::fflush(stdout);
    }
    const double mp = median(paced), mu = median(unpaced);
    std::printf("  median:   paced %9.0f lines/s   unpaced %9.0f lines/s   ratio %.2f"
                " (median of round ratios %.2f)\n",
        mp, mu, mu > 0 ? mp / mu : 0, median(ratios));

    // Closing: untag first, so the server's peer-close handling has no one to tell.
    for (int i = 1; i < m_server.slotCount(); ++i)
        m_server.setTag(i, QString());
    return true;
}

double Bench::run(Reader &reader, bool paced)
{
    long expected = 0;
    for (const auto &group : m_slotsOf)
        expected += long(group.size()) * m_linesPerConnection;
    reader.expect(expected);

    const auto start = Clock::now();
    for (long l = 0; l < m_linesPerConnection; ++l) {
        for (qsizetype u = 0; u < m_users.size(); ++u) {
            if (paced) {
                m_server.sendmsgtousr(m_users.at(u), Line, false);
                continue;
            }
            // What sendmsgtousr does per user, less the wait and the log line.
            const QByteArray bytes = (Line + "\r\n"_L1).toLatin1();
            for (int i : m_slotsOf[std::size_t(u)])
                m_server.slot(i).ws->send(bytes);
        }
    }

    // Let the event loop push out what is still queued, until the reader has every line.
    QEventLoop loop;
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
    limit.start(RunLimitMs);
    m_waiting = &loop;
    if (!reader.reached())
        loop.exec();
    m_waiting = nullptr;

    if (!reader.reached()) {
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        std::printf("  %s run incomplete: %ld of %ld lines in %.1f s\n",
            paced ? "paced" : "unpaced", reader.lines(), expected, seconds);
        return reader.lines() / seconds;
    }
    const double seconds = std::chrono::duration<double>(reader.reachedAt() - start).count();
    // Let the completions the unpaced sends posted go by before the next run.
    runUntil([] { return false; }, 20);
    return expected / seconds;
}

} // namespace

int main(int argc, char **argv)
{
    const Options options = parse(argc, argv);

    // The dispatcher msnpd runs on: paced sends wait in nested loops, and this one ends a
    // wait after one posted event.
    qputenv("QT_NO_GLIB", "1");
    QCoreApplication app(argc, argv);

    QTemporaryDir dir;
    std::unique_ptr<store::SqliteStore> store;
    try {
        store::sqlite::Database::initDatabase(dir.path());
        store = store::SqliteStore::open(dir.path());
    } catch (const store::StartupError &e) {
        std::fprintf(stderr, "bench_pacing: %s\n", e.what());
        return 1;
    }

    platform::Settings settings;
    platform::SystemClock clock;
    platform::ProcessRandom random;
    platform::Poller poller;
    auto listener = std::make_unique<platform::FdListener>(poller);
    if (!listener->listen(0)) {
        std::fprintf(
            stderr, "bench_pacing: cannot listen: %s\n", qPrintable(listener->errorString()));
        return 1;
    }
    platform::SendWaits waits;
    switchboard::CKI cookies(clock, random);
    notification::NotificationServer server(
        {clock, random, settings, *store, waits, cookies, poller}, std::move(listener));

    std::printf("bench_pacing: paced = sendmsgtousr (send, wait for completion, log line);\n"
                "unpaced = the same bytes through Socket::send, no wait, no log line.\n"
                "Rates are lines delivered to the reader per second; ratio = paced / unpaced.\n");

    const Phase phases[] = {
        {"One connection", 1, true},
        {"Fan-out to one user", options.connections, true},
        {"Fan-out to many users", options.connections, false},
    };
    for (const Phase &phase : phases) {
        if (!Bench(server, options).runPhase(phase))
            return 1;
        // The reader has closed its connections; let the server see them go.
        if (!runUntil([&] { return connectedSlots(server) == 0; }, SetupLimitMs)) {
            std::fprintf(stderr, "bench_pacing: connections did not close\n");
            return 1;
        }
    }
    return 0;
}
