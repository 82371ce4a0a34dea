#pragma once

#include "notification/guesses.h"
#include "notification/presence.h"
#include "platform/connectionslots.h"
#include "platform/orderedmap.h"
#include "platform/task.h"
#include "switchboard/services.h"

#include <QHash>
#include <QObject>
#include <QStringList>
#include <QTimer>

#include <memory>
#include <utility>

namespace platform {
class Clock;
class Listener;
class Poller;
class Random;
class Socket;
struct Settings;
} // namespace platform

namespace store {
class Store;
}

namespace switchboard {
class CKI;
class sb;
} // namespace switchboard

namespace notification {

// What the server needs from the rest of the process; all outlive the server.
struct Services
{
    platform::Clock &clock;
    platform::Random &random;
    const platform::Settings &settings;
    store::Store &store;
    switchboard::CKI &cookies;
    // The connections' descriptors: the listener's, and the chat sessions' listeners'.
    platform::Poller &poller;
};

// The text kept for a connection in its log pane: the newest lines, and whether it shows.
struct LogPane
{
    QStringList lines;
    bool visible = true;
};

// One connection slot. Slot 0 stands for the listening socket and never carries a client.
struct Slot : platform::ConnectionSlot
{
    // Empty before login, the user's address after it, "LOGOFF" while closing, "CLOSED"
    // once the sweep has finished with an ended connection. Written only through
    // NotificationServer::setTag, which keeps the slots of each user at hand.
    QString Tag;
    // The address of the first login stage while the second is awaited.
    QString pendingusr;
    // The challenge that stage issued: random, for this connection only, used up by a login.
    QString challenge;
    // Wrong answers to challenges on this connection.
    int failures = 0;
    // The remote address, and when the connection came (monotonic ms): a connection that has
    // not logged in in time is closed.
    QString from;
    qint64 acceptedAt = 0;
    // The event log has said how this connection ended.
    bool endLogged = false;
    LogPane Log;
    // Dropping an over-long unfinished line up to its end.
    bool discarding = false;
    // The user's watchers have been told this connection ended: once is enough.
    bool departureTold = false;
};

// The notification server: connection slots, their log panes, the events of the sockets and
// the chat sessions it made; presence is a part of its own (presence.h). The command handlers
// live in one file per family.
//
// Handlers are coroutines that wait on the store only: lines to other users go into each
// recipient connection's own output and the handler goes on, so nobody waits on another
// user's client. A connection's commands run one at a time; different connections' handlers
// interleave at their waits, so a handler copies what it needs before a wait and looks slots
// and presence up again after it.
class NotificationServer : public QObject,
                           public switchboard::Ringer,
                           public switchboard::AdmissionGate
{
    Q_OBJECT
public:
    static constexpr int SweepIntervalMs = 2000;
    // Longest unfinished line kept unread; more without a line end is dropped.
    static constexpr qint64 MaxLineBytes = 65536;
    // Characters of a line that its log pane shows.
    static constexpr qsizetype MaxPaneLine = 512;
    // A caller's first rings of one invitee in a row go at once, then one per RingPace.
    static constexpr qint64 RingBurst = 5;

    // `listener` is already listening (start-up arms it before the store is opened).
    NotificationServer(Services services, std::unique_ptr<platform::Listener> listener,
                       QObject *parent = nullptr);
    ~NotificationServer() override;

    Services &services() { return m_services; }
    platform::Listener &listener() { return *m_listener; }
    // What the chat sessions this server makes are given.
    switchboard::Services sessionServices();

    // An event-log line naming slot i's connection: "connection 3 from 10.0.0.5 (alice@x.org)".
    QString describe(int i) const;
    // The event-log line for the end of slot i's connection, once per connection.
    void logEnd(int i, const QString &why, bool notice = false);

    // Slots 0..slotCount()-1. A reference stays good, but what the slot holds may change
    // whenever the handler holding it waits.
    int slotCount() const { return m_slots.size(); }
    Slot &slot(int i) { return m_slots[i]; }
    // True while the slot's socket is connected.
    bool isConnected(int i) const { return m_slots.isConnected(i); }
    // True while the connection numbered `serial` still holds slot i.
    bool holds(int i, quint64 serial) const { return m_slots.holds(i, serial); }
    // A Tag that names a user who has logged in and not logged out.
    static bool isLoggedIn(const QString &tag);

    // Gives the connection the lowest free slot (Timer1's owner accepts through this too), or
    // closes it and returns -1 when its address holds as many connections as it may.
    int acceptSocket(platform::Socket *socket);
    // Sets slot i's Tag and files the slot under it.
    void setTag(int i, const QString &tag);
    // The lowest slot above `after` whose Tag is exactly `tag`, or -1.
    int nextSlotTagged(const QString &tag, int after) const;

    // Queues one line on this server's live connections of the user, in slot order, and
    // logs it; `logoff` closes each connection once the line has gone out. Returns how many
    // connections it reached. (Presence::sendmsgtousr reaches the user wherever connected.)
    int deliverHere(const QString &usrname, const QString &msg, bool logoff);
    // Whether the user is connected here on a slot other than `leaving`.
    bool connectedOnAnotherSlot(const QString &user, int leaving) const;
    // The users logged in on a connected slot, each once.
    QStringList usersHere() const;

    // States, list versions, paces and who is told of what; the cluster's seam.
    Presence &presence() { return m_presence; }
    const Presence &presence() const { return m_presence; }
    // Appends a line to slot n's log pane and shows the pane.
    void addtolog(int n, const QString &t);

    // switchboard::Ringer: a caller's first RingBurst rings of one invitee in a row, then one
    // per RingPace, whether the invitee is online, hides or blocks the caller (a refusal must
    // tell the caller no more than RINGING does). Invitees without a user record are rung by
    // nobody and not paced.
    bool mayRing(const QString &caller, const QString &invitee) override;
    // switchboard::Ringer: a session rings an invitee through the invitee's connections.
    platform::Task<> ring(QString caller, QString invitee, switchboard::RingLine line,
                          QString sessionAddress) override;
    // switchboard::AdmissionGate: ConnectionsPerAddress over every session's connections.
    bool sessionAddressFull(const QString &from) const override;
    // The sessions `user` asked for with XFR that have not ended.
    int sessionsOf(const QString &user) const;

    // Dead slots, late logins, the listener, the presence of users with no connection and
    // paces run out; every 2 s.
    void sweep();
    // Logs every user off, then says shutdownComplete() after the pass; the process then ends.
    void shutdown();

    // The pace of login answers per remote address and per account.
    LoginGuesses guesses;

    // Live chat sessions, oldest first; the only lasting reference to each.
    QList<switchboard::sb *> switchboards;

    // Takes a new session into `switchboards`; it leaves when it ends.
    void addSession(switchboard::sb *session);

signals:
    void paneMade(int slot);
    void paneCleared(int slot);
    void paneVisibilityChanged(int slot, bool visible);
    // Slot `slot`'s Tag changed (a login, a log-off, the sweep, a new connection).
    void tagChanged(int slot);
    void logAppended(int slot, const QString &line);
    // Shutdown has told everyone; the process should end now.
    void shutdownComplete();
    // A chat session was added to or left `switchboards`: the session windows move.
    void switchboardsChanged();

private:
    void onConnectionRequest();
    void onDataArrival(int i);
    // Frames and handles slot i's lines, one command at a time, until none is left.
    platform::Task<> serve(int i);
    platform::Task<> serveLines(int i, quint64 serial);
    void onSendQueueOverflow(int i);
    void onSendStalled(int i);
    void onOutputShed(int i);
    // Slot i's connection was dropped: the event log says why, its pane the line given.
    void dropped(int i, const QString &why, const QString &paneLine);
    bool overAddressLimit(const QString &from) const;
    // Whether ConnectionsPerAddress applies to connections from `from`.
    bool addressLimited(const QString &from) const;
    // Moves slot i in an index of slots by text from the key `from` to `to` (empty: none);
    // each key's slots stay in ascending order.
    static void refile(QHash<QString, QList<int>> &index, const QString &from, const QString &to,
                       int i);
    // Queues one line on slot i's connection and logs it.
    void sendLine(int i, const QString &line);
    // Closes connections that have not logged in within the time allowed (the sweep).
    void closeLateLogins();
    void onPeerClosed(int i);
    void onSocketError(int i);

    Services m_services;
    std::unique_ptr<platform::Listener> m_listener;
    // The port the listener is re-armed on.
    quint16 m_port = 0;
    platform::ConnectionSlots<Slot> m_slots;
    // The slots of each Tag, ascending: notices to a user need not look at every slot.
    QHash<QString, QList<int>> m_slotsTagged;
    // The slots of each remote address (connected or not).
    QHash<QString, QList<int>> m_slotsFrom;
    QTimer Timer1;
    // Shutdown has begun; it runs once.
    bool m_shuttingDown = false;
    Presence m_presence;
    // The pace of rings per caller and invitee who rang lately: when the pace lets the next
    // ring go with no allowance left (monotonic ms), and whether a refusal since the last ring
    // was logged. The sweep forgets those whose allowance is whole again.
    struct RingPace
    {
        qint64 due = 0;
        bool refusalLogged = false;
    };
    QHash<std::pair<QString, QString>, RingPace> m_ringPaces;
};

} // namespace notification
