#include "rawrelay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

struct Connection
{
    int group = -1;
    std::string in;
    // Bytes the kernel did not take yet.
    std::string out;
};

} // namespace

RawRelay::RawRelay()
{
    m_listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in at {};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof at;
    if (bind(m_listener, reinterpret_cast<sockaddr *>(&at), sizeof at) != 0
        || listen(m_listener, 1024) != 0
        || getsockname(m_listener, reinterpret_cast<sockaddr *>(&at), &length) != 0)
        return;
    m_port = ntohs(at.sin_port);
    m_epoll = epoll_create1(EPOLL_CLOEXEC);
    m_wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event ev {};
    ev.events = EPOLLIN;
    ev.data.fd = m_listener;
    epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_listener, &ev);
    ev.data.fd = m_wake;
    epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wake, &ev);
    m_thread = std::thread([this] { run(); });
}

RawRelay::~RawRelay()
{
    m_stop = true;
    if (m_thread.joinable()) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t w = write(m_wake, &one, sizeof one);
        m_thread.join();
    }
    for (int fd : {m_listener, m_epoll, m_wake}) {
        if (fd >= 0)
            close(fd);
    }
}

void RawRelay::run()
{
    std::unordered_map<int, Connection> connections;
    std::unordered_map<int, std::vector<int>> groups;

    auto watch = [this](int fd, bool writable) {
        epoll_event ev {};
        ev.events = EPOLLIN | (writable ? EPOLLOUT : 0u);
        ev.data.fd = fd;
        epoll_ctl(m_epoll, EPOLL_CTL_MOD, fd, &ev);
    };
    auto flush = [&](int fd, Connection &c) {
        while (!c.out.empty()) {
            const ssize_t put = ::send(fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
            if (put <= 0)
                break;
            c.out.erase(0, std::size_t(put));
        }
        watch(fd, !c.out.empty());
    };
    auto put = [&](int fd, const char *bytes, std::size_t size) {
        Connection &c = connections[fd];
        if (c.out.empty()) {
            const ssize_t sent = ::send(fd, bytes, size, MSG_NOSIGNAL);
            if (sent == ssize_t(size))
                return;
            const std::size_t done = sent > 0 ? std::size_t(sent) : 0;
            c.out.append(bytes + done, size - done);
            watch(fd, true);
        } else {
            c.out.append(bytes, size);
        }
    };
    auto drop = [&](int fd) {
        const auto it = connections.find(fd);
        if (it != connections.end() && it->second.group >= 0) {
            std::vector<int> &members = groups[it->second.group];
            members.erase(std::remove(members.begin(), members.end(), fd), members.end());
        }
        connections.erase(fd);
        close(fd);
    };

    std::vector<char> buffer(1 << 16);
    epoll_event events[256];
    while (!m_stop) {
        const int n = epoll_wait(m_epoll, events, 256, -1);
        for (int e = 0; e < n; ++e) {
            const int fd = events[e].data.fd;
            if (fd == m_wake)
                continue;
            if (fd == m_listener) {
                for (;;) {
                    const int client
                        = accept4(m_listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                    if (client < 0)
                        break;
                    const int one = 1;
                    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                    connections[client];
                    epoll_event ev {};
                    ev.events = EPOLLIN;
                    ev.data.fd = client;
                    epoll_ctl(m_epoll, EPOLL_CTL_ADD, client, &ev);
                }
                continue;
            }
            if (events[e].events & EPOLLOUT)
                flush(fd, connections[fd]);
            if (!(events[e].events & (EPOLLIN | EPOLLHUP | EPOLLERR)))
                continue;
            bool closed = false;
            for (;;) {
                const ssize_t got = ::read(fd, buffer.data(), buffer.size());
                if (got > 0) {
                    connections[fd].in.append(buffer.data(), std::size_t(got));
                    continue;
                }
                closed = got == 0 || (errno != EAGAIN && errno != EINTR);
                break;
            }
            std::string &in = connections[fd].in;
            std::size_t start = 0;
            for (std::size_t end; (end = in.find("\r\n", start)) != std::string::npos;
                 start = end + 2) {
                Connection &c = connections[fd];
                if (c.group < 0) {
                    if (in.compare(start, 5, "JOIN ") == 0) {
                        c.group = std::atoi(in.c_str() + start + 5);
                        groups[c.group].push_back(fd);
                        put(fd, "OK\r\n", 4);
                    }
                    continue;
                }
                const std::size_t size = end + 2 - start;
                for (int member : groups[c.group]) {
                    if (member != fd)
                        put(member, in.data() + start, size);
                }
                put(fd, "ACK\r\n", 5);
            }
            in.erase(0, start);
            if (closed)
                drop(fd);
        }
    }
    for (auto &[fd, c] : connections)
        close(fd);
}
