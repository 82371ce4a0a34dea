#pragma once

// Small helpers the benchmark programs share: loopback addresses, a free port, and what
// /proc tells about a process and the machine.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <system_error>

namespace bench {

inline sockaddr_in loopback(std::uint16_t port)
{
    sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return to;
}

// A loopback port nobody listens on now; `who` names the program in the error.
inline std::uint16_t freePort(const char *who)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at = loopback(0);
    socklen_t length = sizeof at;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&at), sizeof at) != 0
        || getsockname(fd, reinterpret_cast<sockaddr *>(&at), &length) != 0) {
        std::fprintf(stderr, "%s: no free port\n", who);
        std::exit(1);
    }
    close(fd);
    return ntohs(at.sin_port);
}

inline std::string slurp(const std::string &path)
{
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A numeric "Key: value" line of /proc/<pid>/status (memory in kB); -1 when absent.
inline long status(pid_t pid, const char *key)
{
    std::istringstream in(slurp("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    const std::string wanted = std::string(key) + ':';
    while (std::getline(in, line)) {
        if (line.rfind(wanted, 0) == 0)
            return std::strtol(line.c_str() + wanted.size(), nullptr, 10);
    }
    return -1;
}

// utime + stime of the process from /proc/<pid>/stat, in clock ticks.
inline unsigned long long cpuTicks(pid_t pid)
{
    const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    // Fields after the command name, which is in parentheses and may hold spaces.
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    unsigned long long ticks = 0;
    for (int f = 3; f <= 15 && rest >> field; ++f) {
        if (f == 14 || f == 15)
            ticks += std::stoull(field);
    }
    return ticks;
}

// CPU time of the process's threads, in nanoseconds, from /proc/<pid>/task/*/schedstat: finer
// than cpuTicks, but it misses threads that have ended.
inline long long cpuNs(pid_t pid)
{
    long long ns = 0;
    std::error_code error;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto &task : std::filesystem::directory_iterator(tasks, error)) {
        std::istringstream in(slurp(task.path().string() + "/schedstat"));
        long long running = 0;
        if (in >> running)
            ns += running;
    }
    return ns;
}

// The one- and five-minute load averages.
inline std::string loadAverage()
{
    std::istringstream in(slurp("/proc/loadavg"));
    std::string one, five;
    in >> one >> five;
    return one + " " + five;
}

} // namespace bench
