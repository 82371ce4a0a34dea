#pragma once

// The yardstick for the chat relay: the least a single thread can do to relay lines within
// groups over TCP. Plain Linux sockets and epoll, no Qt.
//
// A connection's first line is "JOIN <group>", answered "OK". Every later line is written
// to the other members of its group and answered "ACK" to its sender: three writes per
// message, as the chat session does (two copies and an acknowledgement).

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

private:
    void run();

    int m_listener = -1;
    int m_epoll = -1;
    int m_wake = -1;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stop = false;
    std::thread m_thread;
};
