#pragma once

#include "platform/retire.h"
#include "platform/socket.h"

#include <QMetaObject>

#include <deque>
#include <functional>
#include <queue>
#include <vector>

namespace platform {

// What every connection slot holds, whichever server keeps it.
struct ConnectionSlot
{
    // The connection; replaced (the old one retired) when the slot takes a new one.
    Socket *ws = nullptr;
    // Which of the slot's connections this is: a handler that waited compares it to learn
    // whether the connection it serves still holds the slot.
    quint64 serial = 0;
    // A command of this connection is under way, perhaps suspended at a wait: the next one
    // starts when it has finished, and the connection's bytes stay unread meanwhile.
    bool busy = false;
};

// What a server does on the events of slot i's connection.
struct SlotEvents
{
    std::function<void(int)> dataArrival;
    std::function<void(int)> peerClosed;
    std::function<void(int)> errorOccurred;
    // The connection was dropped for not reading what it was sent: more was queued than
    // the limit, or nothing was taken for the stall limit.
    std::function<void(int)> sendQueueOverflow;
    std::function<void(int)> sendStalled;
    // Dropped for holding the most of the process's output when that passed its limit.
    std::function<void(int)> outputShed;
};

// The slot table of a server: slot 0 stands for the listening socket and never carries a
// client; slots 1 and up carry connections. Slots are made on demand and never destroyed.
// `Slot` derives from ConnectionSlot and adds what its server keeps per connection.
template<typename Slot>
class ConnectionSlots
{
public:
    // Events are delivered for the slot's current connection only. At most readLimit unread
    // bytes are held for a connection; past that it is not read until its handler takes some.
    ConnectionSlots(QObject *owner, qint64 readLimit, SlotEvents events)
        : m_owner(owner)
        , m_readLimit(readLimit)
        , m_events(std::move(events))
    {
        m_slots.emplace_back(); // slot 0: the listener
    }
    ~ConnectionSlots()
    {
        for (Slot &s : m_slots)
            delete s.ws;
    }
    ConnectionSlots(const ConnectionSlots &) = delete;
    ConnectionSlots &operator=(const ConnectionSlots &) = delete;

    int size() const { return int(m_slots.size()); }
    // A reference stays good for the table's life (slots are never removed), but what it
    // holds may change whenever the handler holding it waits.
    Slot &operator[](int i) { return m_slots.at(std::size_t(i)); }
    const Slot &operator[](int i) const { return m_slots.at(std::size_t(i)); }

    bool isConnected(int i) const
    {
        const Socket *socket = m_slots.at(std::size_t(i)).ws;
        return socket && socket->isConnected();
    }
    // True while the connection numbered `serial` still holds slot i.
    bool holds(int i, quint64 serial) const { return m_slots.at(std::size_t(i)).serial == serial; }

    // Gives the connection the lowest slot from 1 whose socket is not connected, or a new slot
    // when all are; the slot's old socket is closed and retired. The caller resets its own
    // fields of the slot. `made` tells whether the slot is new.
    int take(Socket *socket, bool *made = nullptr)
    {
        // Every slot whose connection ended is in m_free (perhaps taken again since): the
        // lowest that is still free is the lowest free slot, found without a walk of them all.
        int i = size();
        while (!m_free.empty()) {
            const int candidate = m_free.top();
            m_free.pop();
            if (!isConnected(candidate)) {
                i = candidate;
                break;
            }
        }
        if (made)
            *made = i == size();
        if (i == size())
            m_slots.emplace_back();

        Slot &s = m_slots.at(std::size_t(i));
        letGo(s);
        s.ws = socket;
        ++s.serial;
        s.busy = false;

        socket->setParent(m_owner);
        socket->setReadBufferSize(m_readLimit);
        QObject::connect(socket, &Socket::disconnected, m_owner, [this, i] { m_free.push(i); });
        QObject::connect(socket, &Socket::dataArrival, m_owner, [this, i] { m_events.dataArrival(i); });
        QObject::connect(socket, &Socket::peerClosed, m_owner, [this, i] { m_events.peerClosed(i); });
        QObject::connect(socket, &Socket::errorOccurred, m_owner,
                         [this, i] { m_events.errorOccurred(i); });
        // Both come after the connection has gone, the overflow from a later pass: by then the
        // slot may hold another connection, which is not the one dropped.
        QObject::connect(socket, &Socket::sendQueueOverflow, m_owner, [this, i, socket] {
            if (m_slots.at(std::size_t(i)).ws == socket)
                m_events.sendQueueOverflow(i);
        });
        QObject::connect(socket, &Socket::sendStalled, m_owner, [this, i, socket] {
            if (m_slots.at(std::size_t(i)).ws == socket && m_events.sendStalled)
                m_events.sendStalled(i);
        });
        QObject::connect(socket, &Socket::outputShed, m_owner, [this, i, socket] {
            if (m_slots.at(std::size_t(i)).ws == socket && m_events.outputShed)
                m_events.outputShed(i);
        });
        if (!socket->isConnected())
            m_free.push(i); // ended already: it will not say so
        // Bytes may have come with the connection, before anyone listened for them.
        if (socket->bytesAvailable() > 0) {
            const quint64 serial = s.serial;
            QMetaObject::invokeMethod(
                    m_owner,
                    [this, i, serial] {
                        if (holds(i, serial))
                            m_events.dataArrival(i);
                    },
                    Qt::QueuedConnection);
        }
        return i;
    }

    // Closes and retires every connection. For a server that ends.
    void closeAll()
    {
        for (int i = 1; i < size(); ++i) {
            Slot &s = m_slots.at(std::size_t(i));
            letGo(s);
            s.ws = nullptr;
            ++s.serial;
            m_free.push(i);
        }
    }

private:
    void letGo(Slot &s)
    {
        if (!s.ws)
            return;
        s.ws->close();
        retire(s.ws);
    }

    QObject *m_owner;
    qint64 m_readLimit;
    SlotEvents m_events;
    // deque: slots added while handlers are suspended must not move the ones they hold.
    std::deque<Slot> m_slots;
    // Slots whose connection has ended, lowest first; some may have been taken again since.
    std::priority_queue<int, std::vector<int>, std::greater<int>> m_free;
};

} // namespace platform
