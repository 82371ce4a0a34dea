// bench_logins: how long it takes N clients to log in, synchronise their lists and go online
// against one msnpd, and how much memory the server needs for it.
//
// The server is the built msnpd, started headless as a child process in a temporary folder
// holding a database of N users with a few contacts each (standard output to /dev/null). The
// clients start once it answers a VER, its start-up compaction done. The clients are driven
// from this single thread: non-blocking POSIX sockets, epoll, one state machine per client, one
// command in flight per client, as a real client talks.
//
// Per client: VER, INF, USR I (challenge), USR S (MD5 response), SYN 0 (lists), CHG NLN.
// A client is online when the echo "CHG 5 NLN" arrives. Notices about contacts (ILN, NLN, FLN)
// that arrive meanwhile are counted and otherwise ignored.
//
// With --idle K, K more clients log in the same way first and then stay connected and silent
// while the N measured clients log in; the server CPU per login counts only the measured ones.
// The idle users have the same few contacts, among the idle users only, so the measured
// clients' lists and notices are the same as without them. Comparing CPU per login at --idle 0
// and at a large K shows what the connected crowd costs each login. Their resident memory per
// connection is the server's VmRSS with them online less the VmRSS of the fresh server.
// Loopback connections are exempt from msnpd's connections-per-address limit (settings), so
// all of them may come from here.

#include "store/sqlite/database.h"

#include "common/args.h"
#include "common/proc.h"
#include "common/server.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace Qt::StringLiterals;
using Clock = std::chrono::steady_clock;

namespace {

using namespace bench;

// utime + stime of the process, in seconds.
double cpuSeconds(pid_t pid)
{
    return double(cpuTicks(pid)) / double(sysconf(_SC_CLK_TCK));
}

// Longest one run may take, from the first connect to the last client online: the larger of
// RunLimit and PerLoginLimit per client.
constexpr auto RunLimit = std::chrono::seconds(120);
constexpr auto PerLoginLimit = std::chrono::milliseconds(30);

struct Options
{
    int clients = 1000;
    int contacts = 3;
    // Clients between connect and online at one time.
    int parallel = 1000;
    int runs = 3;
    // Seconds to stay connected once all are online, measuring the server's CPU use.
    int hold = 0;
    // Clients logged in and silent before the measured ones start.
    int idle = 0;
    std::string server = MSNPD_SERVER;
};

[[noreturn]] void usage(int code)
{
    std::fprintf(code ? stderr : stdout,
        "usage: bench_logins [--clients N] [--contacts K] [--parallel P] [--runs R]\n"
        "                    [--hold S] [--idle K] [--server PATH]\n"
        "  --clients N   users in the database and clients that log in (1000)\n"
        "  --contacts K  users on each user's forward and allow lists (3)\n"
        "  --parallel P  clients logging in at one time; the rest wait their turn (N)\n"
        "  --runs R      runs, each against a freshly started server (3)\n"
        "  --hold S      after all are online, measure the server's CPU for S s (0)\n"
        "  --idle K      K more users log in fully first and stay connected and silent while\n"
        "                the N log in; each has --contacts contacts like the N, but among\n"
        "                these K only, so the N's lists and notices stay as without them (0)\n"
        "  --server PATH the msnpd binary (%s)\n",
        MSNPD_SERVER);
    std::exit(code);
}

Options parse(int argc, char **argv)
{
    Options o;
    Arguments args(argc, argv, usage);
    while (const char *flag = args.flag()) {
        if (args.is(flag, "--clients"))
            o.clients = args.number(1, 20000);
        else if (args.is(flag, "--contacts"))
            o.contacts = args.number(0, 100);
        else if (args.is(flag, "--parallel"))
            o.parallel = args.number(1, 20000);
        else if (args.is(flag, "--runs"))
            o.runs = args.number(1, 50);
        else if (args.is(flag, "--idle"))
            o.idle = args.number(0, 100000);
        else if (args.is(flag, "--hold"))
            o.hold = args.number(0, 600);
        else if (args.is(flag, "--server"))
            o.server = args.text();
        else if (args.is(flag, "--help") || args.is(flag, "-h"))
            usage(0);
        else
            usage(2);
    }
    o.parallel = std::min(o.parallel, o.clients);
    o.contacts = std::min(o.contacts, o.clients - 1);
    return o;
}

QString address(int user)
{
    return u"user%1@example.com"_s.arg(user, 5, 10, QChar(u'0'));
}

QString password(int user)
{
    return u"pass%1"_s.arg(user);
}

// Users first..first+count-1 in a ring: each has the next K (at most count-1) on its forward
// and allow lists, and appears on their reverse lists, so every login both receives and
// causes presence notices.
void addRing(store::sqlite::Database &db, int first, int count, int contacts)
{
    for (int u = first; u < first + count; ++u)
        db.addUser(address(u), password(u), u"User%20"_s + QString::number(u));
    for (int u = 0; u < count; ++u) {
        for (int k = 1; k <= std::min(contacts, count - 1); ++k) {
            const int c = first + (u + k) % count;
            db.addtolist(address(first + u), u"fl"_s, address(c));
            db.addtolist(address(first + u), u"al"_s, address(c));
            db.addtolist(address(c), u"rl"_s, address(first + u));
        }
    }
}

// The N measured users in one ring, the idle ones after them in another.
bool makeDatabase(const QString &dir, const Options &o)
{
    try {
        store::sqlite::Database::initDatabase(dir);
        const std::unique_ptr<store::sqlite::Database> db = store::sqlite::Database::openExisting(dir);
        addRing(*db, 0, o.clients, o.contacts);
        addRing(*db, o.clients, o.idle, o.contacts);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "bench_logins: database: %s\n", e.what());
        return false;
    }
    return true;
}

// ---- the server process ----

// A TcpExt counter of /proc/net/netstat (this network namespace), or -1.
long tcpCounter(const std::string &name)
{
    std::ifstream in("/proc/net/netstat");
    std::string names, values;
    while (std::getline(in, names) && std::getline(in, values)) {
        if (names.rfind("TcpExt:", 0) != 0)
            continue;
        std::istringstream n(names), v(values);
        std::string key, value;
        while (n >> key && v >> value) {
            if (key == name)
                return std::strtol(value.c_str(), nullptr, 10);
        }
    }
    return -1;
}

// ---- the clients ----

enum class Step {
    Waiting,
    Connecting,
    Version,
    Policy,
    Challenge,
    Accepted,
    Lists,
    Presence,
    Online,
    Failed
};

struct Client
{
    // Index in the load's clients, the epoll data.
    int index = 0;
    int user = 0;
    int fd = -1;
    Step step = Step::Waiting;
    std::string in;
    std::string out;
    int listsDone = 0;
    Clock::time_point started;
    Clock::time_point online;
};

struct Totals
{
    int online = 0;
    int failed = 0;
    long notices = 0;
    long entries = 0;
    std::string firstFailure;
};

class Load
{
public:
    // Users first..first+count-1.
    Load(const Options &o, quint16 port, int first, int count)
        : m_options(o)
        , m_port(port)
        , m_count(count)
        , m_clients(std::size_t(count))
    {
        m_epoll = epoll_create1(EPOLL_CLOEXEC);
        for (int i = 0; i < count; ++i) {
            m_clients[std::size_t(i)].index = i;
            m_clients[std::size_t(i)].user = first + i;
        }
    }

    ~Load()
    {
        for (Client &c : m_clients) {
            if (c.fd >= 0)
                close(c.fd);
        }
        close(m_epoll);
    }

    // Runs until every client is online or has failed, or the time limit. Returns seconds
    // from the first connect to the last client online.
    double run();
    const Totals &totals() const { return m_totals; }
    std::vector<double> latencies() const;

private:
    void start(Client &c);
    void onEvent(Client &c, std::uint32_t events);
    void onLine(Client &c, const std::string &line);
    void send(Client &c, const std::string &line);
    void flush(Client &c);
    void fail(Client &c, const std::string &why);
    void watch(Client &c);

    const Options m_options;
    const quint16 m_port;
    const int m_count;
    std::vector<Client> m_clients;
    int m_epoll = -1;
    int m_next = 0;
    int m_inFlight = 0;
    Totals m_totals;
};

double Load::run()
{
    const auto first = Clock::now();
    while (m_next < m_count && m_inFlight < m_options.parallel)
        start(m_clients[std::size_t(m_next++)]);

    auto last = first;
    epoll_event events[256];
    const auto limit = std::max<Clock::duration>(RunLimit, m_count * PerLoginLimit);
    while (m_totals.online + m_totals.failed < m_count) {
        if (Clock::now() - first > limit) {
            std::fprintf(stderr, "bench_logins: time limit: %d online, %d failed of %d\n",
                m_totals.online, m_totals.failed, m_count);
            break;
        }
        const int n = epoll_wait(m_epoll, events, 256, 100);
        for (int e = 0; e < n; ++e)
            onEvent(m_clients[events[e].data.u32], events[e].events);
        while (m_next < m_count && m_inFlight < m_options.parallel)
            start(m_clients[std::size_t(m_next++)]);
    }
    for (const Client &c : m_clients) {
        if (c.step == Step::Online)
            last = std::max(last, c.online);
    }
    return std::chrono::duration<double>(last - first).count();
}

std::vector<double> Load::latencies() const
{
    std::vector<double> ms;
    for (const Client &c : m_clients) {
        if (c.step == Step::Online)
            ms.push_back(std::chrono::duration<double, std::milli>(c.online - c.started).count());
    }
    std::sort(ms.begin(), ms.end());
    return ms;
}

void Load::start(Client &c)
{
    ++m_inFlight;
    c.started = Clock::now();
    c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c.fd < 0) {
        fail(c, std::string("socket: ") + std::strerror(errno));
        return;
    }
    const int one = 1;
    setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const sockaddr_in to = loopback(m_port);
    c.step = Step::Connecting;
    epoll_event ev {};
    ev.events = EPOLLIN | EPOLLOUT;
    ev.data.u32 = std::uint32_t(c.index);
    epoll_ctl(m_epoll, EPOLL_CTL_ADD, c.fd, &ev);
    if (connect(c.fd, reinterpret_cast<const sockaddr *>(&to), sizeof to) != 0
        && errno != EINPROGRESS)
        fail(c, std::string("connect: ") + std::strerror(errno));
}

void Load::watch(Client &c)
{
    epoll_event ev {};
    ev.events = c.out.empty() ? std::uint32_t(EPOLLIN) : std::uint32_t(EPOLLIN | EPOLLOUT);
    ev.data.u32 = std::uint32_t(c.index);
    epoll_ctl(m_epoll, EPOLL_CTL_MOD, c.fd, &ev);
}

void Load::onEvent(Client &c, std::uint32_t events)
{
    if (c.step == Step::Failed || c.fd < 0)
        return;
    if (c.step == Step::Connecting) {
        if (!(events & (EPOLLOUT | EPOLLERR | EPOLLHUP)))
            return;
        int error = 0;
        socklen_t length = sizeof error;
        getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &length);
        if (error) {
            fail(c, std::string("connect: ") + std::strerror(error));
            return;
        }
        c.step = Step::Version;
        send(c, "VER 0 MSNP7 MSNP6 MSNP5 MSNP4 CVR0");
        return;
    }
    if (events & EPOLLOUT)
        flush(c);
    if (!(events & (EPOLLIN | EPOLLHUP | EPOLLERR)))
        return;
    char buffer[16384];
    for (;;) {
        const ssize_t got = read(c.fd, buffer, sizeof buffer);
        if (got == 0) {
            if (c.step != Step::Online)
                fail(c, "closed by the server");
            return;
        }
        if (got < 0) {
            if (errno != EAGAIN && errno != EINTR)
                fail(c, std::string("read: ") + std::strerror(errno));
            break;
        }
        c.in.append(buffer, std::size_t(got));
    }
    std::size_t from = 0;
    for (std::size_t end; (end = c.in.find("\r\n", from)) != std::string::npos; from = end + 2) {
        onLine(c, c.in.substr(from, end - from));
        if (c.step == Step::Failed)
            return;
    }
    c.in.erase(0, from);
}

void Load::onLine(Client &c, const std::string &line)
{
    auto startsWith = [&](const char *prefix) { return line.rfind(prefix, 0) == 0; };
    if (startsWith("NLN ") || startsWith("ILN ") || startsWith("FLN ")) {
        ++m_totals.notices;
        return;
    }
    switch (c.step) {
    case Step::Version:
        if (line != "VER 0 MSNP4")
            break;
        c.step = Step::Policy;
        send(c, "INF 1");
        return;
    case Step::Policy:
        if (line != "INF 1 MD5")
            break;
        c.step = Step::Challenge;
        send(c, "USR 2 MD5 I " + address(c.user).toStdString());
        return;
    case Step::Challenge: {
        if (!startsWith("USR 2 MD5 S "))
            break;
        const QByteArray response = QCryptographicHash::hash(
            QByteArray::fromStdString(line.substr(12)) + password(c.user).toLatin1(),
            QCryptographicHash::Md5);
        c.step = Step::Accepted;
        send(c, "USR 3 MD5 S " + response.toHex().toStdString());
        return;
    }
    case Step::Accepted:
        if (!startsWith("USR 3 OK "))
            break;
        c.step = Step::Lists;
        send(c, "SYN 4 0");
        return;
    case Step::Lists: {
        if (startsWith("SYN 4 ") || startsWith("GTC 4 ") || startsWith("BLP 4 "))
            return;
        if (!startsWith("LST 4 "))
            break;
        // LST trid list version k n [address name]: the list is complete when k == n.
        std::istringstream words(line);
        std::string w[6];
        for (std::string &word : w)
            words >> word;
        if (w[4] != "0")
            ++m_totals.entries;
        if (w[4] == w[5] && ++c.listsDone == 4) {
            c.step = Step::Presence;
            send(c, "CHG 5 NLN");
        }
        return;
    }
    case Step::Presence:
        if (line != "CHG 5 NLN")
            break;
        c.step = Step::Online;
        c.online = Clock::now();
        ++m_totals.online;
        --m_inFlight;
        return;
    default:
        break;
    }
    fail(c, "unexpected line: " + line);
}

void Load::send(Client &c, const std::string &line)
{
    c.out += line;
    c.out += "\r\n";
    flush(c);
}

void Load::flush(Client &c)
{
    while (!c.out.empty()) {
        const ssize_t put = write(c.fd, c.out.data(), c.out.size());
        if (put < 0) {
            if (errno == EAGAIN || errno == EINTR)
                break;
            fail(c, std::string("write: ") + std::strerror(errno));
            return;
        }
        c.out.erase(0, std::size_t(put));
    }
    watch(c);
}

void Load::fail(Client &c, const std::string &why)
{
    if (c.step == Step::Failed)
        return;
    if (m_totals.firstFailure.empty())
        m_totals.firstFailure = address(c.user).toStdString() + ": " + why;
    c.step = Step::Failed;
    ++m_totals.failed;
    --m_inFlight;
    if (c.fd >= 0) {
        epoll_ctl(m_epoll, EPOLL_CTL_DEL, c.fd, nullptr);
        close(c.fd);
        c.fd = -1;
    }
}

double percentile(const std::vector<double> &sorted, double p)
{
    if (sorted.empty())
        return 0;
    return sorted[std::min(sorted.size() - 1, std::size_t(p * double(sorted.size())))];
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty()   ? 0
        : v.size() % 2 ? v[v.size() / 2]
                       : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Waits, up to a few seconds, until the server has finished what it was doing: less than
// 1% of a CPU over 100 ms.
void settle(pid_t pid)
{
    const auto until = Clock::now() + std::chrono::seconds(5);
    for (long long before = cpuNs(pid); Clock::now() < until;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const long long now = cpuNs(pid);
        if (now - before < 1000000)
            return;
        before = now;
    }
}

double ownCpuSeconds()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

} // namespace

int main(int argc, char **argv)
{
    const Options o = parse(argc, argv);
    signal(SIGPIPE, SIG_IGN);

    // Both ends need a descriptor per client; the server inherits this limit.
    rlimit files {};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur < rlim_t(o.clients) + rlim_t(o.idle) + 64) {
        std::fprintf(stderr, "bench_logins: open-file limit %lu is too low for %d clients\n",
            static_cast<unsigned long>(files.rlim_cur), o.clients + o.idle);
        return 1;
    }

    // On tmpfs where there is one: each list entry is its own committed transaction, and on
    // a disk ten thousand of them take minutes of fsync.
    const QString base = QFileInfo(u"/dev/shm"_s).isWritable() ? u"/dev/shm"_s : QDir::tempPath();
    QTemporaryDir dir(base + u"/bench_logins-XXXXXX"_s);
    const auto made = Clock::now();
    if (!dir.isValid() || !makeDatabase(dir.path(), o))
        return 1;
    std::printf("bench_logins: %d users, %d contact(s) each on the forward and allow lists; "
                "database made in %.1f s\n"
                "server %s, %d client(s) logging in at a time\n",
        o.clients, o.contacts, std::chrono::duration<double>(Clock::now() - made).count(),
        o.server.c_str(), o.parallel);
    if (o.idle > 0)
        std::printf("%d more users log in first and stay connected and silent\n", o.idle);

    std::vector<double> times, peaks, cpuPerLogin, p99s, kbPerConnection;
    for (int r = 0; r < o.runs; ++r) {
        const quint16 port = freePort("bench_logins");
        const pid_t pid = startServer("bench_logins", o.server, dir.path(), port);
        if (pid < 0)
            return 1;
        const long startRss = status(pid, "VmRSS");

        // The idle crowd, online before the measured logins start.
        std::unique_ptr<Load> idle;
        long idleRss = -1;
        if (o.idle > 0) {
            idle = std::make_unique<Load>(o, port, o.clients, o.idle);
            const double seconds = idle->run();
            settle(pid);
            idleRss = status(pid, "VmRSS");
            const Totals &t = idle->totals();
            std::printf("run %d: %d/%d idle clients online first in %.2f s; server VmRSS %ld kB "
                        "with them\n",
                r + 1, t.online, o.idle, seconds, idleRss);
            if (t.failed > 0)
                std::printf("       %d failed; first: %s\n", t.failed, t.firstFailure.c_str());
        }

        const long long serverNs0 = cpuNs(pid);
        const double ownCpu0 = ownCpuSeconds();

        const long overflows0 = tcpCounter("ListenOverflows");
        const std::string load0 = loadAverage();

        Load load(o, port, 0, o.clients);
        const double seconds = load.run();
        const long overflows = tcpCounter("ListenOverflows") - overflows0;
        const double serverCpu = double(cpuNs(pid) - serverNs0) / 1e9;
        const double loginMs = 1000 * serverCpu / o.clients;
        const double ownCpu = ownCpuSeconds() - ownCpu0;
        const long peak = status(pid, "VmHWM");
        const long rss = status(pid, "VmRSS");
        const Totals &t = load.totals();
        const std::vector<double> ms = load.latencies();
        // Those connected and logged in: the idle crowd, or else the measured clients, still
        // connected now.
        const int crowd = o.idle > 0 ? o.idle : o.clients;
        const double kb = double((o.idle > 0 ? idleRss : rss) - startRss) / crowd;

        std::printf("run %d: %d/%d online in %.2f s; server CPU %.2f s (%.3f ms per login), "
                    "load program CPU %.2f s\n"
                    "       per client ms: median %.1f, p90 %.1f, p99 %.1f, max %.1f; "
                    "%ld list entries, %ld presence notices\n"
                    "       server memory: VmRSS %ld kB at start, %ld kB now, peak VmHWM %ld kB; "
                    "%.1f KB per idle logged-in connection\n"
                    "       connects dropped on a full listen queue: %ld; load average %s\n",
            r + 1, t.online, o.clients, seconds, serverCpu, loginMs, ownCpu, percentile(ms, 0.5),
            percentile(ms, 0.9), percentile(ms, 0.99), ms.empty() ? 0.0 : ms.back(), t.entries,
            t.notices, startRss, rss, peak, kb, overflows, load0.c_str());
        if (t.failed > 0)
            std::printf("       %d failed; first: %s\n", t.failed, t.firstFailure.c_str());

        if (o.hold > 0 && t.online > 0) {
            const double cpu0 = cpuSeconds(pid);
            const auto from = Clock::now();
            std::this_thread::sleep_for(std::chrono::seconds(o.hold));
            const double wall = std::chrono::duration<double>(Clock::now() - from).count();
            const double cpu = cpuSeconds(pid) - cpu0;
            std::printf("       %d online and idle for %.1f s: server CPU %.2f s (%.2f%%), "
                        "VmRSS %ld kB\n",
                t.online, wall, cpu, 100 * cpu / wall, status(pid, "VmRSS"));
        }

        const double stopped = stopServer("bench_logins", pid);
        std::printf("       server ended %.2f s after SIGTERM\n", stopped);
        std::fflush(stdout);
        if (t.online == o.clients && (!idle || idle->totals().online == o.idle)) {
            times.push_back(seconds);
            peaks.push_back(double(peak));
            cpuPerLogin.push_back(loginMs);
            p99s.push_back(percentile(ms, 0.99));
            kbPerConnection.push_back(kb);
        }
    }
    if (!times.empty())
        std::printf("median of %zu complete run(s): all %d online in %.2f s, peak VmHWM %.0f kB "
                    "(%.1f MB); server CPU per login %.3f ms, per client p99 %.1f ms, "
                    "%d idle connected; %.1f KB per idle logged-in connection\n",
            times.size(), o.clients, median(times), median(peaks), median(peaks) / 1024,
            median(cpuPerLogin), median(p99s), o.idle, median(kbPerConnection));
    return times.size() == std::size_t(o.runs) ? 0 : 1;
}
