#pragma once

// Starting and stopping msnpd as a child process, for the benchmarks that drive a real server.

#include "common/proc.h"

#include <QString>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace bench {

// Longest the server may take to start listening, and to end after SIGTERM.
inline constexpr auto ServerStartLimit = std::chrono::seconds(15);
inline constexpr auto ServerStopLimit = std::chrono::seconds(15);

// msnpd --headless in `dir`, standard output to /dev/null; returns its pid once it accepts
// connections, or -1. `who` names the program in errors.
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
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in to = loopback(port);
        const bool up = connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to) == 0;
        close(fd);
        if (up)
            return pid;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    std::fprintf(stderr, "%s: the server did not start listening\n", who);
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
