// bench_edits: contact-list edits per second from many clients at once against msnpd with its
// database on disk, and how long a newcomer waits for its first answer meanwhile.
//
// The server is msnpd --headless as a child process in a folder on disk: an edit is on disk
// before its reply, so on tmpfs this would measure nothing the users of a real server wait
// for. The database holds N editors and N more users, who stay offline and are the editors'
// contacts (editor i has the K users from N+i on, wrapping round). Each editor logs in (USR
// with the MD5 challenge, CHG NLN), then until the time is up keeps one command in flight, as
// a client does: ADD a contact to its forward list, REM it, then the next contact. Lines that
// answer no command of its own (presence notices, ADD 0 RL) are skipped; a numeric reply, 500
// when the store failed, is a failed edit. Every 50 ms a newcomer connects, sends VER and is
// timed to its answer, then hangs up: what one thread busy committing costs everyone else.
// The newcomers have a thread of their own, which waits on nothing but the answer: the
// editors' traffic through this program's own loop would otherwise be timed as the server's.
//
// With --baseline, runs against the two binaries alternate (A B, then B A), each on a fresh
// copy of the same database, and the medians of the rounds are set side by side.

#include "store/sqlite/database.h"

#include "common/args.h"
#include "common/proc.h"
#include "common/server.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <linux/magic.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/vfs.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

using namespace Qt::StringLiterals;
using Clock = std::chrono::steady_clock;

namespace {

using namespace bench;

constexpr const char *Who = "bench_edits";
constexpr auto ProbeEvery = std::chrono::milliseconds(50);
constexpr auto LoginLimit = std::chrono::seconds(60);
// How long the last newcomers get to be answered once the edits stop.
constexpr auto ProbeGrace = std::chrono::seconds(2);

struct Options
{
    int clients = 200;
    int contacts = 4;
    int seconds = 30;
    int rounds = 1;
    std::string dir = ".";
    std::string server = MSNPD_SERVER;
    std::string baseline;
};

[[noreturn]] void usage(int code)
{
    std::fprintf(code ? stderr : stdout,
        "usage: bench_edits [--clients N] [--contacts K] [--seconds S] [--rounds R]\n"
        "                   [--dir DIR] [--server PATH] [--baseline PATH]\n"
        "  --clients N     clients editing their lists at once (200)\n"
        "  --contacts K    contacts each one adds and removes in turn (4)\n"
        "  --seconds S     length of each run's edits (30)\n"
        "  --rounds R      runs per binary (1)\n"
        "  --dir DIR       where the database folder goes; keep it off tmpfs (.)\n"
        "  --server PATH   the msnpd binary measured (%s)\n"
        "  --baseline PATH a second msnpd to run alternately and compare against\n",
        MSNPD_SERVER);
    std::exit(code);
}

Options parse(int argc, char **argv)
{
    Options o;
    Arguments args(argc, argv, usage);
    while (const char *flag = args.flag()) {
        if (args.is(flag, "--clients"))
            o.clients = args.number(1, 10000);
        else if (args.is(flag, "--contacts"))
            o.contacts = args.number(1, 100);
        else if (args.is(flag, "--seconds"))
            o.seconds = args.number(1, 3600);
        else if (args.is(flag, "--rounds"))
            o.rounds = args.number(1, 50);
        else if (args.is(flag, "--dir"))
            o.dir = args.text();
        else if (args.is(flag, "--server"))
            o.server = args.text();
        else if (args.is(flag, "--baseline"))
            o.baseline = args.text();
        else if (args.is(flag, "--help") || args.is(flag, "-h"))
            usage(0);
        else
            usage(2);
    }
    return o;
}

QString address(int user)
{
    return u"user%1@example.com"_s.arg(user);
}

bool makeDatabase(const QString &dir, int users)
{
    try {
        store::sqlite::Database::initDatabase(dir);
        const std::unique_ptr<store::sqlite::Database> db = store::sqlite::Database::openExisting(dir);
        for (int u = 0; u < users; ++u)
            db->addUser(address(u), u"pw"_s, u"User"_s);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s: database: %s\n", Who, e.what());
        return false;
    }
    return true;
}

double quantile(const std::vector<double> &sorted, double q)
{
    if (sorted.empty())
        return -1;
    return sorted[std::min(sorted.size() - 1, std::size_t(q * double(sorted.size())))];
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n == 0 ? -1 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Result
{
    double editsPerSecond = 0;
    long failed = 0;
    double cpuPercent = 0;
    std::vector<double> probeMs; // sorted
    int unanswered = 0;
    std::string trouble;         // the first failure, if any
    bool complete = false;       // every editor logged in and stayed
};

// One per editor; the epoll data is the index.
struct Conn
{
    int fd = -1;
    int user = -1;
    std::string in;
    int trid = 0;  // the transaction awaited
    std::string command; // its word, which the reply repeats
    enum { Challenge, Accepted, Presence, Editing } step = Challenge;
    int edits = 0; // sent: even ones ADD, odd ones REM
    Clock::time_point sent;
};

// Every ProbeEvery from `start` to `end`, on a thread of its own: a newcomer connects, sends
// VER and is timed to its answer (ProbeGrace at most), then hangs up.
class Newcomers
{
public:
    Newcomers(unsigned short port, Clock::time_point start, Clock::time_point end)
        : m_thread([this, port, start, end] { run(port, start, end); })
    {
    }
    ~Newcomers() { finish(); }
    void finish()
    {
        if (m_thread.joinable())
            m_thread.join();
    }

    // Read once finish() has returned.
    std::vector<double> answeredMs;
    int unanswered = 0;
    std::string trouble;

private:
    void run(unsigned short port, Clock::time_point start, Clock::time_point end)
    {
        int probes = 0;
        for (auto at = start; at < end; at += ProbeEvery) {
            std::this_thread::sleep_until(at);
            const std::optional<double> ms = probe(port, ++probes);
            if (ms)
                answeredMs.push_back(*ms);
            else
                ++unanswered;
        }
    }

    std::optional<double> probe(unsigned short port, int trid)
    {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in to = loopback(port);
        if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to) != 0) {
            if (trouble.empty())
                trouble = std::string("newcomer: connect: ") + std::strerror(errno);
            if (fd >= 0)
                close(fd);
            return std::nullopt;
        }
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        const std::string ver = "VER " + std::to_string(trid) + " MSNP4\r\n";
        const auto sent = Clock::now();
        std::optional<double> answered;
        if (write(fd, ver.data(), ver.size()) == ssize_t(ver.size())) {
            const auto deadline = sent + ProbeGrace;
            std::string in;
            while (!answered && in.find("\r\n") == std::string::npos) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
                pollfd p {fd, POLLIN, 0};
                if (left.count() <= 0 || poll(&p, 1, int(left.count())) != 1)
                    break;
                char buffer[512];
                const ssize_t got = read(fd, buffer, sizeof buffer);
                if (got <= 0)
                    break;
                in.append(buffer, std::size_t(got));
                if (in.find("\r\n") != std::string::npos && in.rfind("VER ", 0) == 0)
                    answered = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
            }
        }
        close(fd);
        return answered;
    }

    std::thread m_thread;
};

class Run
{
public:
    Run(const Options &o, unsigned short port) : m_o(o), m_port(port)
    {
        m_epoll = epoll_create1(EPOLL_CLOEXEC);
    }
    ~Run()
    {
        for (const Conn &c : m_conns) {
            if (c.fd >= 0)
                close(c.fd);
        }
        close(m_epoll);
    }
    Result go(pid_t server);

private:
    int open(int user);
    void send(Conn &c, const std::string &line);
    void pump(std::chrono::milliseconds wait);
    void onLine(std::size_t index, const std::string &line);
    void edit(Conn &c);
    void trouble(const std::string &what)
    {
        if (m_result.trouble.empty())
            m_result.trouble = what;
    }

    const Options &m_o;
    const unsigned short m_port;
    int m_epoll = -1;
    std::vector<Conn> m_conns;
    Result m_result;
    int m_online = 0;
    int m_dropped = 0;
    long m_acknowledged = 0;
    bool m_editing = false;
};

int Run::open(int user)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in to = loopback(m_port);
    if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to) != 0) {
        trouble(std::string("connect: ") + std::strerror(errno));
        if (fd >= 0)
            close(fd);
        return -1;
    }
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    epoll_event ev {};
    ev.events = EPOLLIN;
    ev.data.u32 = std::uint32_t(m_conns.size());
    epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &ev);
    m_conns.push_back({ .fd = fd, .user = user });
    return int(m_conns.size() - 1);
}

// Lines are a few dozen bytes and one is in flight: the socket buffer always takes it.
void Run::send(Conn &c, const std::string &line)
{
    const std::string bytes = line + "\r\n";
    c.command = line.substr(0, line.find(' '));
    if (write(c.fd, bytes.data(), bytes.size()) != ssize_t(bytes.size()))
        trouble("short write to " + address(c.user).toStdString());
    c.sent = Clock::now();
}

void Run::edit(Conn &c)
{
    const int k = (c.edits / 2) % m_o.contacts;
    const std::string contact =
        address(m_o.clients + (c.user + k) % m_o.clients).toStdString();
    c.trid++;
    send(c, c.edits++ % 2 == 0
             ? "ADD " + std::to_string(c.trid) + " FL " + contact + " " + contact
             : "REM " + std::to_string(c.trid) + " FL " + contact);
}

void Run::pump(std::chrono::milliseconds wait)
{
    epoll_event events[256];
    const int n = epoll_wait(m_epoll, events, 256, int(wait.count()));
    for (int e = 0; e < n; ++e) {
        const std::size_t index = events[e].data.u32;
        char buffer[16384];
        ssize_t got;
        while ((got = read(m_conns[index].fd, buffer, sizeof buffer)) > 0)
            m_conns[index].in.append(buffer, std::size_t(got));
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
            Conn &c = m_conns[index];
            ++m_dropped;
            trouble(address(c.user).toStdString() + ": connection closed by the server");
            epoll_ctl(m_epoll, EPOLL_CTL_DEL, c.fd, nullptr);
            close(c.fd);
            c.fd = -1;
            continue;
        }
        std::size_t from = 0;
        for (std::size_t end; m_conns[index].fd >= 0
             && (end = m_conns[index].in.find("\r\n", from)) != std::string::npos;
             from = end + 2)
            onLine(index, m_conns[index].in.substr(from, end - from));
        m_conns[index].in.erase(0, from);
    }
}

void Run::onLine(std::size_t index, const std::string &line)
{
    Conn &c = m_conns[index];
    std::istringstream words(line);
    std::string word, trid;
    words >> word >> trid;
    const bool numeric =
        !word.empty() && word.find_first_not_of("0123456789") == std::string::npos;
    // "205" alone (no such user) names no transaction but answers the one in flight.
    if (numeric ? !trid.empty() && trid != std::to_string(c.trid)
                : word != c.command || trid != std::to_string(c.trid))
        return;
    if (numeric) {
        trouble(address(c.user).toStdString() + ": " + line);
        if (c.step != Conn::Editing) {
            epoll_ctl(m_epoll, EPOLL_CTL_DEL, c.fd, nullptr);
            close(c.fd);
            c.fd = -1;
            ++m_dropped;
            return;
        }
        ++m_result.failed;
        if (m_editing)
            edit(c);
        return;
    }
    switch (c.step) {
    case Conn::Challenge: {
        // USR trid MD5 S challenge
        const QByteArray response = QCryptographicHash::hash(
            QByteArray::fromStdString(line.substr(line.rfind(' ') + 1)) + "pw",
            QCryptographicHash::Md5);
        send(c, "USR " + std::to_string(++c.trid) + " MD5 S " + response.toHex().toStdString());
        c.step = Conn::Accepted;
        return;
    }
    case Conn::Accepted:
        send(c, "CHG " + std::to_string(++c.trid) + " NLN");
        c.step = Conn::Presence;
        return;
    case Conn::Presence:
        c.step = Conn::Editing;
        ++m_online;
        return;
    case Conn::Editing:
        if (m_editing) {
            ++m_acknowledged;
            edit(c);
        }
        return;
    }
}

Result Run::go(pid_t server)
{
    m_conns.reserve(std::size_t(m_o.clients));
    for (int u = 0; u < m_o.clients; ++u) {
        const int index = open(u);
        if (index < 0)
            return m_result;
        Conn &c = m_conns[std::size_t(index)];
        c.trid = 1;
        send(c, "USR 1 MD5 I " + address(u).toStdString());
        // Logins are answered as they come, so the listen queue never overflows.
        pump(std::chrono::milliseconds(0));
    }
    const auto loginLimit = Clock::now() + LoginLimit;
    while (m_online + m_dropped < m_o.clients && Clock::now() < loginLimit)
        pump(std::chrono::milliseconds(20));
    if (m_online < m_o.clients) {
        trouble(std::to_string(m_o.clients - m_online) + " client(s) not logged in");
        return m_result;
    }

    m_editing = true;
    const auto start = Clock::now();
    const auto end = start + std::chrono::seconds(m_o.seconds);
    const unsigned long long cpu0 = cpuTicks(server);
    for (Conn &c : m_conns)
        edit(c);
    Newcomers newcomers(m_port, start, end);
    while (Clock::now() < end) {
        const auto wait = end - Clock::now();
        pump(std::clamp(std::chrono::ceil<std::chrono::milliseconds>(wait),
                        std::chrono::milliseconds(0), std::chrono::milliseconds(20)));
    }
    m_editing = false;
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = double(cpuTicks(server) - cpu0) / double(sysconf(_SC_CLK_TCK));
    m_result.cpuPercent = 100 * cpu / wall;
    m_result.editsPerSecond = double(m_acknowledged) / wall;

    newcomers.finish();
    m_result.probeMs = std::move(newcomers.answeredMs);
    m_result.unanswered = newcomers.unanswered;
    if (!newcomers.trouble.empty())
        trouble(newcomers.trouble);
    std::sort(m_result.probeMs.begin(), m_result.probeMs.end());
    m_result.complete = m_dropped == 0;
    return m_result;
}

// One run against `binary`, on a fresh copy of the database in `pristine`.
Result runOnce(const Options &o, const std::string &binary, const QString &pristine,
               const QString &base)
{
    QTemporaryDir dir(base + u"/run-XXXXXX"_s);
    if (!dir.isValid()
        || !QFile::copy(pristine + u"/database.mdb"_s, dir.path() + u"/database.mdb"_s)) {
        std::fprintf(stderr, "%s: cannot copy the database under %s\n", Who, qPrintable(base));
        return {};
    }
    const unsigned short port = freePort(Who);
    const pid_t pid = startServer(Who, binary, dir.path(), port);
    if (pid < 0)
        return {};
    Result r = Run(o, port).go(pid);
    stopServer(Who, pid);
    return r;
}

} // namespace

int main(int argc, char **argv)
{
    const Options o = parse(argc, argv);
    signal(SIGPIPE, SIG_IGN);
    rlimit files {};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);

    QTemporaryDir dir(QString::fromStdString(o.dir) + u"/bench_edits-XXXXXX"_s);
    const QString pristine = dir.path() + u"/database"_s;
    const auto made = Clock::now();
    if (!dir.isValid() || !QDir().mkpath(pristine) || !makeDatabase(pristine, 2 * o.clients)) {
        std::fprintf(stderr, "%s: cannot make the database under %s\n", Who, o.dir.c_str());
        return 1;
    }
    struct statfs fs {};
    const bool tmpfs = statfs(qPrintable(dir.path()), &fs) == 0 && fs.f_type == TMPFS_MAGIC;
    std::printf("%s: %d clients editing (ADD/REM FL over %d contacts each), %d s per run, a "
                "newcomer's VER every %lld ms\ndatabase of %d users in %s%s, made in %.1f s\n",
        Who, o.clients, o.contacts, o.seconds, static_cast<long long>(ProbeEvery.count()),
        2 * o.clients, qPrintable(dir.path()), tmpfs ? " (tmpfs: commits cost nothing here)" : "",
        std::chrono::duration<double>(Clock::now() - made).count());

    struct Series
    {
        const char *name;
        std::string binary;
        std::vector<double> rate, failed, p50, p99, max, cpu;
        int unanswered = 0;
        bool ok = true;
    };
    std::vector<Series> series { { .name = "new", .binary = o.server } };
    if (!o.baseline.empty())
        series.push_back({ .name = "baseline", .binary = o.baseline });
    for (const Series &s : series)
        std::printf("%-8s %s\n", s.name, s.binary.c_str());

    for (int r = 0; r < o.rounds; ++r) {
        for (std::size_t k = 0; k < series.size(); ++k) {
            Series &s = series[r % 2 ? series.size() - 1 - k : k];
            const Result x = runOnce(o, s.binary, pristine, dir.path());
            std::printf("round %d %-8s %.1f edits/s, %ld failed; newcomer VER ms median %.1f, "
                        "p99 %.1f, max %.1f (%zu answered, %d not); server CPU %.0f%%\n",
                r + 1, s.name, x.editsPerSecond, x.failed, quantile(x.probeMs, 0.5),
                quantile(x.probeMs, 0.99), quantile(x.probeMs, 1), x.probeMs.size(),
                x.unanswered, x.cpuPercent);
            if (!x.trouble.empty())
                std::printf("        first trouble: %s\n", x.trouble.c_str());
            std::fflush(stdout);
            s.ok = s.ok && x.complete;
            s.rate.push_back(x.editsPerSecond);
            s.failed.push_back(double(x.failed));
            s.p50.push_back(quantile(x.probeMs, 0.5));
            s.p99.push_back(quantile(x.probeMs, 0.99));
            s.max.push_back(quantile(x.probeMs, 1));
            s.cpu.push_back(x.cpuPercent);
            s.unanswered += x.unanswered;
        }
    }

    std::printf("\nmedians of %d round(s); newcomers unanswered in all\n", o.rounds);
    std::printf("%-10s %9s %7s %10s %9s %9s %7s %11s\n", "", "edits/s", "failed", "VER p50 ms",
                "p99 ms", "max ms", "CPU", "unanswered");
    for (const Series &s : series)
        std::printf("%-10s %9.1f %7.0f %10.1f %9.1f %9.1f %6.0f%% %11d\n", s.name,
                    median(s.rate), median(s.failed), median(s.p50), median(s.p99),
                    median(s.max), median(s.cpu), s.unanswered);
    if (series.size() == 2) {
        const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
        std::printf("new/baseline: edits/s %.2f, newcomer VER p99 %.2f\n",
                    ratio(median(series[0].rate), median(series[1].rate)),
                    ratio(median(series[0].p99), median(series[1].p99)));
    }
    bool ok = true;
    for (const Series &s : series)
        ok = ok && s.ok && s.unanswered == 0;
    return ok ? 0 : 1;
}
