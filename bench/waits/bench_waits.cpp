// bench_waits: N connections whose commands all tell one recipient that never reads.
//
// The server is the built msnpd, headless, as a child process over a database of N users and
// one more, "stall", who is on every user's allow list. stall logs in and then sends CVR
// after CVR without ever reading, until the server's sends to it back up. Then each of the N
// users, logged in on a connection of its own, sends CHG NLN: the server tells stall. A
// server that waits for each notice's send (up to a 5 s deadline) answers each CHG seconds
// late, and one stalled client holds up everyone it watches; one that queues the notice
// answers at once. Meanwhile a newcomer connects every 100 ms and sends VER.
//
// Reported: how long each CHG took to be answered, how long each newcomer's VER took, whether
// every command was answered, and whether the server was still alive and ended cleanly on
// SIGTERM.

#include "store/sqlite/database.h"

#include "common/proc.h"
#include "common/server.h"

#include <QCryptographicHash>
#include <QTemporaryDir>

#include <netinet/in.h>
#include <linux/sockios.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/epoll.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <vector>

using namespace Qt::StringLiterals;
using Clock = std::chrono::steady_clock;

namespace {

using namespace bench;

constexpr const char *Who = "bench_waits";
// The server's send wait, and what it may add to it before a command counts as late.
constexpr double DeadlineMs = 5000;
constexpr double AllowanceMs = 2000;

struct Options
{
    int clients = 10000;
    std::string server = MSNPD_SERVER;
};

[[noreturn]] void usage(int code)
{
    std::fprintf(code ? stderr : stdout,
                 "usage: bench_waits [--clients N] [--server PATH]\n"
                 "  --clients N   connections whose commands wait on the stalled one (10000)\n"
                 "  --server PATH the msnpd binary (%s)\n",
                 MSNPD_SERVER);
    std::exit(code);
}

Options parse(int argc, char **argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--clients" && i + 1 < argc)
            o.clients = std::clamp(std::atoi(argv[++i]), 1, 30000);
        else if (arg == "--server" && i + 1 < argc)
            o.server = argv[++i];
        else if (arg == "--help" || arg == "-h")
            usage(0);
        else
            usage(2);
    }
    return o;
}

QString address(int user)
{
    return user < 0 ? u"stall@example.com"_s : u"user%1@example.com"_s.arg(user);
}

bool makeDatabase(const QString &dir, int clients)
{
    try {
        store::sqlite::Database::initDatabase(dir);
        const std::unique_ptr<store::sqlite::Database> db = store::sqlite::Database::openExisting(dir);
        db->addUser(address(-1), u"pw"_s, u"Stall"_s);
        for (int u = 0; u < clients; ++u) {
            db->addUser(address(u), u"pw"_s, u"User"_s);
            db->addtolist(address(u), u"al"_s, address(-1));
        }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s: database: %s\n", Who, e.what());
        return false;
    }
    return true;
}

double ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

// A blocking loopback connection, made non-blocking once connected.
int dial(unsigned short port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in to = loopback(port);
    if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to) != 0) {
        std::fprintf(stderr, "%s: connect: %s\n", Who, std::strerror(errno));
        std::exit(1);
    }
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

void sendAll(int fd, const std::string &bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0)
            done += std::size_t(n);
        else if (n < 0 && errno != EAGAIN)
            return;
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

struct Conn
{
    int fd = -1;
    int user = 0;
    std::string in;
    // What the next complete line must start with; empty once done.
    std::string awaiting;
    Clock::time_point sent;
    Clock::time_point answered;
    std::string challenge;
};

// Reads what is there; returns the complete lines.
std::vector<std::string> lines(Conn &c)
{
    char buffer[8192];
    for (;;) {
        const ssize_t n = read(c.fd, buffer, sizeof buffer);
        if (n <= 0)
            break;
        c.in.append(buffer, std::size_t(n));
    }
    std::vector<std::string> out;
    std::size_t end;
    while ((end = c.in.find("\r\n")) != std::string::npos) {
        out.push_back(c.in.substr(0, end));
        c.in.erase(0, end + 2);
    }
    return out;
}

std::string md5(const std::string &text)
{
    return QCryptographicHash::hash(QByteArray::fromStdString(text), QCryptographicHash::Md5)
            .toHex()
            .toStdString();
}

// Drives every connection until each has seen a line starting with its `awaiting`, or the
// limit; the login exchange is answered on the way. Returns how many are still waiting.
// `other` is told of events on descriptors that are none of `conns`.
int drive(int epoll, std::map<int, Conn *> &byFd, std::vector<Conn> &conns,
          std::chrono::seconds limit, const std::function<void()> &tick = {},
          const std::function<void(int)> &other = {})
{
    const auto until = Clock::now() + limit;
    int waiting = 0;
    for (const Conn &c : conns)
        waiting += !c.awaiting.empty();
    epoll_event events[512];
    while (waiting > 0 && Clock::now() < until) {
        const int n = epoll_wait(epoll, events, 512, 20);
        for (int e = 0; e < n; ++e) {
            const auto found = byFd.find(events[e].data.fd);
            if (found == byFd.end()) {
                if (other)
                    other(events[e].data.fd);
                continue;
            }
            Conn &c = *found->second;
            for (const std::string &line : lines(c)) {
                if (c.awaiting.empty() || line.rfind(c.awaiting, 0) != 0)
                    continue;
                if (c.awaiting == "USR 1 MD5 S ") {
                    const std::string hours = line.substr(c.awaiting.size());
                    c.awaiting = "USR 2 OK ";
                    sendAll(c.fd, "USR 2 MD5 S " + md5(hours + "pw") + "\r\n");
                    continue;
                }
                c.awaiting.clear();
                c.answered = Clock::now();
                --waiting;
            }
        }
        if (tick)
            tick();
    }
    return waiting;
}

void add(int epoll, std::map<int, Conn *> &byFd, Conn &c)
{
    epoll_event ev {};
    ev.events = EPOLLIN;
    ev.data.fd = c.fd;
    epoll_ctl(epoll, EPOLL_CTL_ADD, c.fd, &ev);
    byFd[c.fd] = &c;
}

} // namespace

int main(int argc, char **argv)
{
    const Options o = parse(argc, argv);
    rlimit files {};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, rlim_t(o.clients) * 2 + 1000);
    setrlimit(RLIMIT_NOFILE, &files);

    QTemporaryDir dir;
    if (!makeDatabase(dir.path(), o.clients))
        return 1;
    const unsigned short port = freePort(Who);
    const pid_t pid = startServer(Who, o.server, dir.path(), port);
    if (pid < 0)
        return 1;
    const int epoll = epoll_create1(EPOLL_CLOEXEC);
    std::map<int, Conn *> byFd;

    // Everyone logs in; stall too.
    std::vector<Conn> conns(std::size_t(o.clients) + 1);
    for (int u = -1; u < o.clients; ++u) {
        Conn &c = conns[std::size_t(u + 1)];
        c.user = u;
        c.fd = dial(port);
        add(epoll, byFd, c);
        c.awaiting = "USR 1 MD5 S ";
        sendAll(c.fd, "USR 1 MD5 I " + address(u).toStdString() + "\r\n");
        // Do not let the accept queue overflow: answer logins as they come.
        if (u % 500 == 0)
            drive(epoll, byFd, conns, std::chrono::seconds(0));
    }
    if (const int left = drive(epoll, byFd, conns, std::chrono::seconds(120))) {
        std::fprintf(stderr, "%s: %d logins unanswered\n", Who, left);
        return 1;
    }
    std::printf("%s: %d clients and stall logged in\n", Who, o.clients);

    // stall stops reading and fills the server's buffers towards it.
    Conn &stall = conns.front();
    epoll_ctl(epoll, EPOLL_CTL_DEL, stall.fd, nullptr);
    std::string flood;
    for (int i = 0; i < 2000; ++i)
        flood += "CVR " + std::to_string(i) + " 0x0409 win 4.10 i386 MSMSGS 4.5.0127 MSMSGS\r\n";
    for (int round = 0; round < 40; ++round)
        sendAll(stall.fd, flood);
    // Until the server has read it all: its replies have filled every buffer towards stall.
    const auto floodLimit = Clock::now() + std::chrono::seconds(60);
    int queued = 1;
    while (queued > 0 && Clock::now() < floodLimit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (ioctl(stall.fd, SIOCOUTQ, &queued) != 0)
            break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    // Every user's CHG now waits on stall; newcomers come every 100 ms meanwhile.
    const auto start = Clock::now();
    for (std::size_t k = 1; k < conns.size(); ++k) {
        Conn &c = conns[k];
        c.awaiting = "CHG 3 NLN";
        c.sent = Clock::now();
        sendAll(c.fd, "CHG 3 NLN\r\n");
    }
    const double sendingMs = ms(Clock::now() - start);

    // Newcomers by when they came: while the server was still reading the burst of CHG
    // (the first 1.5 s), while every CHG waited (to 5 s), and while the deadlines ran out.
    struct Newcomer
    {
        Conn conn;
        int phase = 0;
    };
    static constexpr const char *Phases[] = { "during the burst", "while all wait",
                                              "as deadlines run out" };
    std::vector<Newcomer> newcomers;
    newcomers.reserve(200);
    std::vector<double> verMs[3];
    auto last = Clock::now() - std::chrono::seconds(1);
    // A newcomer's answer, timed as it arrives.
    const auto answer = [&](int fd) {
        for (Newcomer &n : newcomers) {
            if (n.conn.fd != fd)
                continue;
            for (const std::string &line : lines(n.conn)) {
                if (line.rfind("VER 1", 0) == 0) {
                    verMs[n.phase].push_back(ms(Clock::now() - n.conn.sent));
                    epoll_ctl(epoll, EPOLL_CTL_DEL, n.conn.fd, nullptr);
                    close(n.conn.fd);
                    n.conn.fd = -1;
                    break;
                }
            }
        }
    };
    bool newcomersCome = true;
    const auto tick = [&] {
        if (!newcomersCome || Clock::now() - last < std::chrono::milliseconds(100)
            || newcomers.size() >= 200)
            return;
        last = Clock::now();
        const double since = ms(last - start);
        Newcomer n;
        n.phase = since < 1500 ? 0 : since < DeadlineMs ? 1 : 2;
        n.conn.sent = Clock::now();
        n.conn.fd = dial(port);
        epoll_event ev {};
        ev.events = EPOLLIN;
        ev.data.fd = n.conn.fd;
        epoll_ctl(epoll, EPOLL_CTL_ADD, n.conn.fd, &ev);
        sendAll(n.conn.fd, "VER 1 MSNP4\r\n");
        newcomers.push_back(n);
    };
    const int unanswered = drive(epoll, byFd, conns, std::chrono::seconds(60), tick, answer);
    // The last newcomers' answers.
    newcomersCome = false;
    std::vector<Conn> none;
    const auto limit = Clock::now() + std::chrono::seconds(2);
    while (Clock::now() < limit) {
        drive(epoll, byFd, none, std::chrono::seconds(0), {}, answer);
        epoll_event events[64];
        const int n = epoll_wait(epoll, events, 64, 20);
        for (int e = 0; e < n; ++e)
            answer(events[e].data.fd);
    }
    int newcomersUnanswered = 0;
    for (const Newcomer &n : newcomers)
        newcomersUnanswered += n.conn.fd >= 0;

    std::vector<double> chg;
    for (std::size_t k = 1; k < conns.size(); ++k) {
        if (conns[k].awaiting.empty())
            chg.push_back(ms(conns[k].answered - conns[k].sent));
    }
    std::sort(chg.begin(), chg.end());
    for (std::vector<double> &v : verMs)
        std::sort(v.begin(), v.end());
    auto pct = [](const std::vector<double> &v, double p) {
        return v.empty() ? -1.0 : v[std::min(v.size() - 1, std::size_t(p * double(v.size())))];
    };
    const bool alive = waitpid(pid, nullptr, WNOHANG) == 0;
    const long rss = status(pid, "VmHWM");

    std::printf("%s: CHG sent to all in %.0f ms; answered %zu of %d, %d unanswered\n", Who,
                sendingMs, chg.size(), o.clients, unanswered);
    std::printf("%s: CHG answer ms: min %.0f  median %.0f  p99 %.0f  max %.0f (deadline %.0f)\n",
                Who, pct(chg, 0), pct(chg, 0.5), pct(chg, 0.99), chg.empty() ? -1.0 : chg.back(),
                DeadlineMs);
    for (int phase = 0; phase < 3; ++phase) {
        const std::vector<double> &v = verMs[phase];
        std::printf("%s: newcomers' VER ms %s (%zu): median %.1f  max %.1f\n", Who,
                    Phases[phase], v.size(), pct(v, 0.5), v.empty() ? -1.0 : v.back());
    }
    std::printf("%s: newcomers unanswered: %d\n", Who, newcomersUnanswered);
    std::printf("%s: server %s, peak VmHWM %ld kB\n", Who, alive ? "alive" : "DEAD", rss);
    const double stopped = alive ? stopServer(Who, pid) : -1;
    std::printf("%s: SIGTERM to exit %.2f s\n", Who, stopped);

    const bool late = !chg.empty() && chg.back() > DeadlineMs + AllowanceMs;
    // The burst of CHG is the clients' load, not the waits: newcomers then queue behind it.
    const bool slowNewcomer = (!verMs[1].empty() && verMs[1].back() > 100)
            || (!verMs[2].empty() && verMs[2].back() > 100);
    for (const Conn &c : conns)
        close(c.fd);
    return (unanswered || newcomersUnanswered || !alive || late || slowNewcomer) ? 1 : 0;
}
