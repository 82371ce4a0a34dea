// bench_idle: what msnpd costs while nothing happens. Starts the built msnpd headless in a
// temporary folder with an empty database, measures its CPU time over a span with no client,
// then again with C connections open (each has had one VER exchange, so the server has
// accepted and served it, and then stays silent). Prints CPU time, CPU share, the number of
// times the server woke up (context switches) and its resident memory.

#include "common/args.h"
#include "common/proc.h"

#include <QTemporaryDir>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using Clock = std::chrono::steady_clock;

namespace {

using namespace bench;

constexpr auto StartLimit = std::chrono::seconds(15);
constexpr auto StopLimit = std::chrono::seconds(15);
// Longest the connections may take to be accepted and answered.
constexpr auto ConnectLimit = std::chrono::seconds(15);
// Quiet time after a change, before measuring, so start-up and accepts are not counted.
constexpr auto Settle = std::chrono::seconds(1);

struct Options
{
    int connections = 100;
    int seconds = 10;
    std::string server = MSNPD_SERVER;
};

[[noreturn]] void usage(int code)
{
    std::fprintf(code ? stderr : stdout,
        "usage: bench_idle [--connections C] [--seconds S] [--server PATH]\n"
        "  --connections C  idle connections in the second span (100)\n"
        "  --seconds S      length of each measured span (10)\n"
        "  --server PATH    the msnpd binary (%s)\n",
        MSNPD_SERVER);
    std::exit(code);
}

Options parse(int argc, char **argv)
{
    Options o;
    Arguments args(argc, argv, usage);
    while (const char *flag = args.flag()) {
        if (args.is(flag, "--connections"))
            o.connections = args.number(0, 900);
        else if (args.is(flag, "--seconds"))
            o.seconds = args.number(1, 600);
        else if (args.is(flag, "--server"))
            o.server = args.text();
        else if (args.is(flag, "--help") || args.is(flag, "-h"))
            usage(0);
        else
            usage(2);
    }
    return o;
}

// Runs the server binary with `arguments` in `dir`, standard output to /dev/null.
pid_t spawn(
    const std::string &binary, const std::string &dir, const std::vector<std::string> &arguments)
{
    const pid_t pid = fork();
    if (pid != 0)
        return pid;
    const int null = open("/dev/null", O_WRONLY);
    if (null < 0 || dup2(null, STDOUT_FILENO) < 0 || chdir(dir.c_str()) != 0)
        _exit(127);
    std::vector<char *> argv {const_cast<char *>(binary.c_str())};
    for (const std::string &a : arguments)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(binary.c_str(), argv.data());
    _exit(127);
}

int connectTo(quint16 port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in to = loopback(port);
    if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to) == 0) {
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return fd;
    }
    if (fd >= 0)
        close(fd);
    return -1;
}

// Starts msnpd --headless and returns its pid once it accepts connections, or -1.
pid_t startServer(const std::string &binary, const std::string &dir, quint16 port)
{
    const pid_t pid = spawn(binary, dir, {"--headless", "--port", std::to_string(port)});
    if (pid < 0)
        return -1;
    const auto deadline = Clock::now() + StartLimit;
    while (Clock::now() < deadline) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            std::fprintf(
                stderr, "bench_idle: %s ended at start-up (status %d)\n", binary.c_str(), status);
            return -1;
        }
        const int fd = connectTo(port);
        if (fd >= 0) {
            close(fd);
            return pid;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    std::fprintf(stderr, "bench_idle: the server did not start listening\n");
    return -1;
}

void stopServer(pid_t pid)
{
    const auto start = Clock::now();
    kill(pid, SIGTERM);
    while (Clock::now() - start < StopLimit) {
        if (waitpid(pid, nullptr, WNOHANG) == pid)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::fprintf(stderr, "bench_idle: the server ignored SIGTERM; killed\n");
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// What the server has used so far.
struct Usage
{
    Clock::time_point at;
    // utime + stime from /proc/<pid>/stat, in clock ticks.
    unsigned long long ticks = 0;
    // Time on a CPU from /proc/<pid>/schedstat, in ns (0 when the kernel does not keep it).
    unsigned long long runNs = 0;
    // Voluntary and involuntary context switches of all its threads: how often it woke.
    long switches = 0;
};

Usage sample(pid_t pid)
{
    Usage u;
    u.at = Clock::now();
    const std::string proc = "/proc/" + std::to_string(pid);
    const std::string stat = slurp(proc + "/stat");
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    for (int f = 3; f <= 15 && rest >> field; ++f) {
        if (f == 14 || f == 15)
            u.ticks += std::stoull(field);
    }
    std::istringstream(slurp(proc + "/schedstat")) >> u.runNs;
    u.switches = status(pid, "voluntary_ctxt_switches") + status(pid, "nonvoluntary_ctxt_switches");
    return u;
}

void measure(pid_t pid, const char *what, int seconds)
{
    std::this_thread::sleep_for(Settle);
    const std::string load = loadAverage();
    const Usage a = sample(pid);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const Usage b = sample(pid);
    const double wall = std::chrono::duration<double>(b.at - a.at).count();
    const double statMs = 1000.0 * double(b.ticks - a.ticks) / double(sysconf(_SC_CLK_TCK));
    const double runMs = double(b.runNs - a.runNs) / 1e6;
    std::printf("%s, %.1f s: CPU %.0f ms by stat (%.3f%%), %.2f ms by schedstat (%.4f%%); "
                "%ld wake-ups; VmRSS %ld kB, VmHWM %ld kB; load average %s\n",
        what, wall, statMs, statMs / 10 / wall, runMs, runMs / 10 / wall, b.switches - a.switches,
        status(pid, "VmRSS"), status(pid, "VmHWM"), load.c_str());
    std::fflush(stdout);
}

// Sends one VER on each connection and waits for every answer. Returns how many answered.
int greetAll(const std::vector<int> &fds, int trid)
{
    const std::string line = "VER " + std::to_string(trid) + " MSNP4 CVR0\r\n";
    const std::string answer = "VER " + std::to_string(trid) + " MSNP4\r\n";
    std::vector<pollfd> waiting;
    for (int fd : fds) {
        if (write(fd, line.data(), line.size()) == ssize_t(line.size()))
            waiting.push_back({fd, POLLIN, 0});
    }
    // What each waiting connection has received so far.
    std::vector<std::string> got(waiting.size());
    int answered = 0;
    const auto deadline = Clock::now() + ConnectLimit;
    while (!waiting.empty() && Clock::now() < deadline) {
        if (poll(waiting.data(), waiting.size(), 100) <= 0)
            continue;
        for (std::size_t w = 0; w < waiting.size();) {
            bool done = false;
            if (waiting[w].revents) {
                char buffer[512];
                const ssize_t n = read(waiting[w].fd, buffer, sizeof buffer);
                std::string &text = got[w];
                if (n > 0)
                    text.append(buffer, std::size_t(n));
                if (text.find(answer) != std::string::npos) {
                    ++answered;
                    done = true;
                } else if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                    done = true;
                }
            }
            if (done) {
                waiting.erase(waiting.begin() + std::ptrdiff_t(w));
                got.erase(got.begin() + std::ptrdiff_t(w));
            } else {
                ++w;
            }
        }
    }
    return answered;
}

} // namespace

int main(int argc, char **argv)
{
    const Options o = parse(argc, argv);
    signal(SIGPIPE, SIG_IGN);

    QTemporaryDir temporary;
    const std::string dir = temporary.path().toStdString();
    {
        const pid_t init = spawn(o.server, dir, {"--init-database"});
        int code = -1;
        if (init < 0 || waitpid(init, &code, 0) != init || !WIFEXITED(code)
            || WEXITSTATUS(code) != 0) {
            std::fprintf(stderr, "bench_idle: %s --init-database failed\n", o.server.c_str());
            return 1;
        }
    }

    const quint16 port = freePort("bench_idle");
    const pid_t pid = startServer(o.server, dir, port);
    if (pid < 0)
        return 1;
    std::printf(
        "bench_idle: %s --headless, empty database, %d s spans\n", o.server.c_str(), o.seconds);
    std::printf("at start: VmRSS %ld kB\n", status(pid, "VmRSS"));

    measure(pid, "no connection", o.seconds);

    std::vector<int> fds;
    for (int c = 0; c < o.connections; ++c) {
        const int fd = connectTo(port);
        if (fd < 0) {
            std::perror("bench_idle: connect");
            break;
        }
        fds.push_back(fd);
    }
    const int served = greetAll(fds, 0);
    if (served != o.connections) {
        std::fprintf(
            stderr, "bench_idle: %d of %d connections were served\n", served, o.connections);
        for (int fd : fds)
            close(fd);
        stopServer(pid);
        return 1;
    }
    const std::string label = std::to_string(o.connections) + " idle connections";
    measure(pid, label.c_str(), o.seconds);

    // The connections are still being served after the quiet span.
    const int still = greetAll(fds, 1);
    std::printf("after the span: %d of %d connections answered a VER\n", still, o.connections);

    for (int fd : fds)
        close(fd);
    stopServer(pid);
    return still == o.connections ? 0 : 1;
}
