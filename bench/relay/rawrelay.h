#pragma once

// The yardstick for the chat relay: the least a single thread can do to relay lines within
// groups over TCP. Plain Linux sockets and epoll, no Qt.
//
// A connection's first line is "JOIN <group>", answered "OK". Every later line is written
// to the other members of its group and answered "ACK" to its sender: three writes per
// message, as the chat session does (two copies and an acknowledgement).
//
// It does what a lean production relay does per epoll pass: one read per ready socket into
// a buffer shared by the pass, lines parsed in place (only a trailing partial line is kept
// per connection), the output gathered per destination and written with one sendmsg per
// connection at the end of the pass; an output buffer and EPOLLOUT only for what the kernel
// did not take.

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <thread>

class RawRelay
{
public:
    RawRelay();
    ~RawRelay();
    RawRelay(const RawRelay &) = delete;
    RawRelay &operator=(const RawRelay &) = delete;

    // Listening on loopback, or 0 when that failed.
    std::uint16_t port() const { return m_port; }
    // The CPU clock of the relay's thread alone; any thread may read it.
    clockid_t cpuClock() const { return m_cpuClock; }

private:
    void run();

    int m_listener = -1;
    int m_epoll = -1;
    int m_wake = -1;
    std::uint16_t m_port = 0;
    clockid_t m_cpuClock = CLOCK_THREAD_CPUTIME_ID;
    std::atomic<bool> m_stop = false;
    std::thread m_thread;
};
