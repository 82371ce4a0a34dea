#pragma once

// Starting and stopping msnpd as a child process, for the benchmarks that drive a real server.

#include "common/proc.h"

#include <QString>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace bench {

// Longest the server may take to answer after it starts, and to end after SIGTERM.
inline constexpr auto ServerStartLimit = std::chrono::seconds(15);
inline constexpr auto ServerStopLimit = std::chrono::seconds(15);

// Whether the server on `port` answers a VER within `limit`. Connecting alone proves little: the
// listener is armed before the start-up compaction, so the kernel takes connections that the
// server serves only once the compaction is done (10 to 15 ms for 1,000 users). Clients started
// on a bare connect spent that time waiting, and the first of them looked slow.
inline bool answersVersion(unsigned short port, std::chrono::milliseconds limit)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    timeval wait {};
    wait.tv_sec = limit.count() / 1000;
    wait.tv_usec = (limit.count() % 1000) * 1000;
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    const sockaddr_in to = loopback(port);
    static constexpr char Version[] = "VER 0 MSNP4\r\n";
    std::string answer;
    if (connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to) == 0
        && send(fd, Version, sizeof Version - 1, MSG_NOSIGNAL) == ssize_t(sizeof Version - 1)) {
        char buffer[256];
        ssize_t got;
        while (answer.find("\r\n") == std::string::npos
               && (got = recv(fd, buffer, sizeof buffer, 0)) > 0)
            answer.append(buffer, std::size_t(got));
    }
    close(fd);
    return answer.rfind("VER 0 ", 0) == 0;
}

// msnpd --headless in `dir`, standard output to /dev/null; returns its pid once it answers, or
// -1. `who` names the program in errors.
inline pid_t startServer(const char *who, const std::string &binary, const QString &dir,
                         unsigned short port)
{
    using Clock = std::chrono::steady_clock;
    const std::string cwd = dir.toStdString();
    const std::string portText = std::to_string(port);
    const pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        if (null < 0 || dup2(null, STDOUT_FILENO) < 0 || chdir(cwd.c_str()) != 0)
            _exit(127);
        execl(binary.c_str(), binary.c_str(), "--headless", "--port", portText.c_str(),
              static_cast<char *>(nullptr));
        _exit(127);
    }

    const auto deadline = Clock::now() + ServerStartLimit;
    while (Clock::now() < deadline) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            std::fprintf(stderr, "%s: %s ended at start-up (status %d)\n", who, binary.c_str(),
                         status);
            return -1;
        }
        if (answersVersion(port, std::chrono::milliseconds(1000)))
            return pid;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    std::fprintf(stderr, "%s: the server did not start answering\n", who);
    return -1;
}

// SIGTERM (the server logs everyone off), SIGKILL if it does not end in time. Returns how
// long it took to end, or -1 when it had to be killed.
inline double stopServer(const char *who, pid_t pid)
{
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    kill(pid, SIGTERM);
    while (Clock::now() - start < ServerStopLimit) {
        if (waitpid(pid, nullptr, WNOHANG) == pid)
            return std::chrono::duration<double>(Clock::now() - start).count();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::fprintf(stderr, "%s: the server ignored SIGTERM; killed\n", who);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

} // namespace bench
