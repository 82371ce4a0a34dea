#pragma once

#include "platform/orderedmap.h"

#include <QObject>
#include <QStringList>
#include <QTimer>

#include <deque>
#include <memory>

namespace platform {
class Clock;
class Listener;
class Random;
class Socket;
struct Settings;
} // namespace platform

namespace store {
class Store;
}

namespace switchboard {
class sb;
}

namespace notification {

// What the server needs from the rest of the process; all outlive the server.
struct Services
{
    platform::Clock &clock;
    platform::Random &random;
    const platform::Settings &settings;
    store::Store &store;
};

// The text kept for a connection in its log pane: the newest lines, and whether it shows.
struct LogPane
{
    QStringList lines;
    bool visible = true;
};

// One connection slot. Slots are made on demand and never destroyed; slot 0 stands for the
// listening socket and never carries a client.
struct Slot
{
    // The connection; replaced (and the old one retired) when the slot takes a new one.
    platform::Socket *ws = nullptr;
    // Empty before login, the user's address after it, "LOGOFF" while closing, "CLOSED"
    // once the sweep has finished with an ended connection.
    QString Tag;
    // The address of the first login stage while the second is awaited.
    QString pendingusr;
    LogPane Log;
    // Dropping an over-long unfinished line up to its end.
    bool discarding = false;
};

// The notification server: connection slots, their log panes, the per-user state in memory,
// and the events of the sockets. The command handlers live in one file per family.
class NotificationServer : public QObject
{
    Q_OBJECT
public:
    static constexpr int SendWaitMs = 5000;
    static constexpr int SweepIntervalMs = 2000;
    // Longest unfinished line kept unread; more without a line end is dropped.
    static constexpr qint64 MaxLineBytes = 65536;

    // `listener` is already listening (start-up arms it before the store is opened).
    NotificationServer(Services services, std::unique_ptr<platform::Listener> listener,
                       QObject *parent = nullptr);
    ~NotificationServer() override;

    Services &services() { return m_services; }
    platform::Listener &listener() { return *m_listener; }

    // Slots 0..slotCount()-1. A reference is good only until the event loop next runs.
    int slotCount() const { return int(m_slots.size()); }
    Slot &slot(int i) { return m_slots.at(std::size_t(i)); }
    // True while the slot's socket is connected.
    bool isConnected(int i) const;
    // A Tag that names a user who has logged in and not logged out.
    static bool isLoggedIn(const QString &tag);

    // Gives the connection the lowest free slot (Timer1's owner accepts through this too).
    int acceptSocket(platform::Socket *socket);

    // Sends one line to every live connection of the user, waiting for each send.
    void sendmsgtousr(const QString &usrname, const QString &msg, bool logoff);
    // Returns when slot I has completed a send, or after 5 seconds.
    void waitforsend(int I);
    // Appends a line to slot n's log pane and shows the pane.
    void addtolog(int n, const QString &t);
    // Stores the user's new presence state and tells the user's watchers.
    void changestate(const QString &usr, const QString &newstate);

    // Frames and handles what arrived on slot i.
    void onDataArrival(int i, platform::Socket *socket);

    // Dead slots, the listener and the presence of users with no connection; every 2 s.
    void sweep();
    // Logs every user off and ends the process.
    void shutdown();

    // Per slot: false while a wait for a send on it is under way.
    platform::OrderedMap<int, bool> senddone;
    // Presence state per user name; absent means the empty state.
    platform::OrderedMap<QString, QString> userstates;
    // List version per user name, fixed by the last list synchronisation.
    platform::OrderedMap<QString, qint64> listversions;
    // Live chat sessions, oldest first; the only lasting reference to each.
    QList<switchboard::sb *> switchboards;

signals:
    void paneMade(int slot);
    void paneCleared(int slot);
    void paneVisibilityChanged(int slot, bool visible);
    void logAppended(int slot, const QString &line);
    // Shutdown has told everyone; the process should end now.
    void shutdownComplete();
    // A chat session was added to or left `switchboards`: the session windows move.
    void switchboardsChanged();

private:
    void onConnectionRequest();
    void onSendComplete(int i, platform::Socket *socket);
    void onPeerClosed(int i, platform::Socket *socket);
    void onSocketError(int i, platform::Socket *socket);
    // Tells every entry of the user's list (by code) that the user has gone.
    void tellListGone(const QString &listcode, const QString &tag);

    Services m_services;
    std::unique_ptr<platform::Listener> m_listener;
    // The port the listener is re-armed on.
    quint16 m_port = 0;
    // deque: slots added during a wait must not move the ones a handler holds.
    std::deque<Slot> m_slots;
    QTimer Timer1;
    // A sweep is waiting on its notices.
    bool m_sweeping = false;
    // Shutdown has begun; it runs once.
    bool m_shuttingDown = false;
};

} // namespace notification
