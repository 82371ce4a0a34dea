/*
 * Forwards lines ending in CR LF among the members of numbered groups, from one epoll thread
 * listening on the loopback address. In each pass, what the ready sockets hold is read into one
 * shared buffer, and each complete line is queued for the sender's group as pointers into that
 * buffer, so fan-out copies nothing. The queued pieces are then written together. Only what the
 * kernel refuses is copied, to wait for EPOLLOUT. The constructor starts the thread and the
 * destructor stops it; connections and groups belong to run() alone, so they need no lock.
 */
#include "rawrelay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

// Most one read takes from one socket.
constexpr std::size_t ReadSize = 1 << 16;
// The reads of one pass; a pass that would overrun it writes what it has gathered first.
constexpr std::size_t PassSize = 1 << 20;
// Longest line a connection may send; past that it is dropped.
constexpr std::size_t LineLimit = 1 << 16;

// One slot per descriptor number, put back to this initial state when its connection is closed so
// that the next client with that number starts clean.
struct Connection
{
    bool open = false;
    // The other members of the group and this one; null before JOIN.
    std::vector<int> *group = nullptr;
    // The start of a line whose end has not come yet.
    std::string partial;
    // Bytes the kernel did not take yet; while there are any, EPOLLOUT is watched.
    std::string out;
    // What this pass has for this connection: into the pass buffer or constant strings.
    std::vector<iovec> pending;
};

} // namespace

// Port 0 lets the kernel choose, and getsockname() tells which port it chose. If any of the three
// calls fails, no thread is started.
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
    // Started last, because run() uses the epoll and wake descriptors at once.
    m_thread = std::thread([this] { run(); });
    pthread_getcpuclockid(m_thread.native_handle(), &m_cpuClock);
}

RawRelay::~RawRelay()
{
    // Set before the wake-up, so that the thread finds it true when epoll_wait returns; without
    // the eventfd an idle relay would sleep on.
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
    static const char Ok[] = "OK\r\n";
    static const char Ack[] = "ACK\r\n";

    std::vector<Connection> connections; // by descriptor
    // Connections keep pointers to these vectors. Growing an unordered_map does not move its
    // values, and groups are never erased, even when empty.
    std::unordered_map<int, std::vector<int>> groups;
    std::vector<char> pass(PassSize);
    std::size_t used = 0; // bytes of `pass` that pending output points into
    std::vector<int> touched; // connections with pending output, each once
    std::vector<int> closing; // closed at the end of the pass, so no descriptor is reused in it

    auto watch = [this](int fd, bool writable) {
        epoll_event ev {};
        ev.events = EPOLLIN | (writable ? EPOLLOUT : 0u);
        ev.data.fd = fd;
        epoll_ctl(m_epoll, EPOLL_CTL_MOD, fd, &ev);
    };
    // A piece that starts where the last one ended is merged into it: lines at bytes 0-39 and
    // 40-89 of the pass become one iovec of 90 bytes.
    auto queue = [&](int fd, const char *bytes, std::size_t size) {
        std::vector<iovec> &pending = connections[std::size_t(fd)].pending;
        if (pending.empty())
            touched.push_back(fd);
        else if (static_cast<const char *>(pending.back().iov_base) + pending.back().iov_len
            == bytes) {
            pending.back().iov_len += size;
            return;
        }
        pending.push_back({const_cast<char *>(bytes), size});
    };
    // One sendmsg per connection (more only past IOV_MAX pieces); the rest waits in `out`.
    auto writePass = [&] {
        for (int fd : touched) {
            Connection &c = connections[std::size_t(fd)];
            std::vector<iovec> &pending = c.pending;
            std::size_t next = 0;
            // With older bytes still in `out` nothing is sent directly, or new lines would
            // overtake them.
            while (c.open && c.out.empty() && next < pending.size()) {
                const std::size_t end = std::min(pending.size(), next + IOV_MAX);
                msghdr message {};
                message.msg_iov = pending.data() + next;
                message.msg_iovlen = end - next;
                const ssize_t sent = sendmsg(fd, &message, MSG_NOSIGNAL);
                // A failed send counts as nothing sent. With pieces of 100, 50 and 30 bytes and
                // 120 sent, the first is skipped, the second is cut to its last 30, and the loop
                // stops there.
                std::size_t left = sent > 0 ? std::size_t(sent) : 0;
                for (; next < end && left >= pending[next].iov_len; ++next)
                    left -= pending[next].iov_len;
                if (next < end) {
                    pending[next].iov_base = static_cast<char *>(pending[next].iov_base) + left;
                    pending[next].iov_len -= left;
                    break;
                }
            }
            // The remainder must be copied before the pass buffer is used again.
            if (c.open && next < pending.size()) {
                const bool waiting = !c.out.empty();
                for (; next < pending.size(); ++next)
                    c.out.append(
                        static_cast<const char *>(pending[next].iov_base), pending[next].iov_len);
                if (!waiting)
                    watch(fd, true);
            }
            pending.clear();
        }
        touched.clear();
        used = 0;
    };
    // Whatever is still refused stays in `out` with EPOLLOUT watched, for a later pass.
    auto flush = [&](int fd, Connection &c) {
        const ssize_t sent = ::send(fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
        if (sent > 0)
            c.out.erase(0, std::size_t(sent));
        if (c.out.empty())
            watch(fd, false);
    };
    // Leaving the group at once keeps later lines of this pass from being queued here; output
    // already pending is discarded by writePass.
    auto drop = [&](int fd, Connection &c) {
        if (!c.open)
            return;
        c.open = false;
        if (c.group)
            c.group->erase(std::remove(c.group->begin(), c.group->end(), fd), c.group->end());
        closing.push_back(fd);
    };
    // Before a JOIN, other lines are ignored without a reply; after it, even another JOIN is
    // relayed as an ordinary line. In "JOIN 7" atoi stops at the CR. The ACK means that the copies
    // are queued, not that they have arrived.
    auto relay = [&](int fd, const char *line, std::size_t size) {
        Connection &c = connections[std::size_t(fd)];
        if (!c.group) {
            if (size > 5 && std::memcmp(line, "JOIN ", 5) == 0) {
                c.group = &groups[std::atoi(line + 5)];
                c.group->push_back(fd);
                queue(fd, Ok, sizeof Ok - 1);
            }
            return;
        }
        for (int member : *c.group) {
            if (member != fd)
                queue(member, line, size);
        }
        queue(fd, Ack, sizeof Ack - 1);
    };
    auto receive = [&](int fd) {
        Connection &c = connections[std::size_t(fd)];
        // Writing resets `used` to 0. With 950000 bytes used, 98576 are left: enough for a read
        // alone, but not with a partial line of 40000 before it.
        if (PassSize - used < c.partial.size() + ReadSize)
            writePass();
        char *const at = pass.data() + used;
        // Putting the saved start in front makes the line contiguous, and also finds a CR LF split
        // between two reads.
        std::memcpy(at, c.partial.data(), c.partial.size());
        const ssize_t got = ::read(fd, at + c.partial.size(), ReadSize);
        if (got <= 0) {
            if (got == 0 || (errno != EAGAIN && errno != EINTR))
                drop(fd, c);
            return;
        }
        const std::size_t size = c.partial.size() + std::size_t(got);
        std::size_t start = 0;
        while (const void *end = memmem(at + start, size - start, "\r\n", 2)) {
            const std::size_t next = std::size_t(static_cast<const char *>(end) - at) + 2;
            relay(fd, at + start, next - start);
            start = next;
        }
        // `connections` did not grow meanwhile: only accepting adds to it.
        if (size - start > LineLimit)
            drop(fd, c);
        else
            c.partial.assign(at + start, size - start);
        // Only complete lines keep their space. Of 150 bytes whose last line end is at 120, the
        // other 30 are in `partial`, and the next read may overwrite them here.
        used += start;
    };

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
                    // Resizing can move every Connection, so no reference to one may be held
                    // across an accept.
                    if (connections.size() <= std::size_t(client))
                        connections.resize(std::size_t(client) + 1);
                    connections[std::size_t(client)].open = true;
                    epoll_event ev {};
                    ev.events = EPOLLIN;
                    ev.data.fd = client;
                    epoll_ctl(m_epoll, EPOLL_CTL_ADD, client, &ev);
                }
                continue;
            }
            Connection &c = connections[std::size_t(fd)];
            if (!c.open)
                continue;
            if ((events[e].events & EPOLLOUT) && !c.out.empty())
                flush(fd, c);
            if (events[e].events & (EPOLLIN | EPOLLHUP | EPOLLERR))
                receive(fd);
        }
        // Must come before the slots are reset, while `touched` may still name connections that
        // are closing.
        writePass();
        for (int fd : closing) {
            close(fd);
            connections[std::size_t(fd)] = Connection();
        }
        closing.clear();
    }
    // Slots closed in the last pass are no longer open, so no descriptor is closed twice; unsent
    // output is discarded.
    for (std::size_t fd = 0; fd < connections.size(); ++fd) {
        if (connections[fd].open)
            close(int(fd));
    }
}
