// NotificationServer, the server itself: its slot table, accepting and serving connections
// (framing, one command at a time), delivering lines to a user's connections here, the log
// panes and the chat sessions. Presence lives in presence.cpp, rings in referral.cpp, the ends
// of connections, the sweep and shutdown in connection_end.cpp.

#include "notification/connections.h"

#include "notification/dispatch.h"
#include "notification/framing.h"
#include "notification/logmask.h"
#include "notification/presence.h"
#include "platform/clock.h"
#include "platform/events.h"
#include "platform/poller.h"
#include "platform/settings.h"
#include "platform/socket.h"
#include "store/store.h"
#include "switchboard/sb.h"

#include <QHostAddress>

#include <chrono>
#include <exception>

using namespace Qt::StringLiterals;

namespace notification {

NotificationServer::NotificationServer(Services services,
                                       std::unique_ptr<platform::Listener> listener,
                                       QObject *parent)
    : QObject(parent)
    , m_services(services)
    , m_listener(std::move(listener))
    , m_port(m_listener->port())
    // Room for the longest line kept and its line end: more without one is dropped by framing.
    , m_slots(this, MaxLineBytes + 2,
              platform::SlotEvents {
                      [this](int i) { onDataArrival(i); },
                      [this](int i) { onPeerClosed(i); },
                      [this](int i) { onSocketError(i); },
                      [this](int i) { onSendQueueOverflow(i); },
                      [this](int i) { onSendStalled(i); },
                      [this](int i) { onOutputShed(i); },
              })
    , m_presence(*this)
{
    // Every connection of the process, sessions' included, is written through this poller.
    m_services.poller.output().setLimit(m_services.settings.outputLimit);
    connect(m_listener.get(), &platform::Listener::connectionRequest, this,
            &NotificationServer::onConnectionRequest);
    Timer1.setInterval(SweepIntervalMs);
    connect(&Timer1, &QTimer::timeout, this, [this] { sweep(); });
    Timer1.start();
}

NotificationServer::~NotificationServer() = default;

switchboard::Services NotificationServer::sessionServices()
{
    return { m_services.clock, m_services.random, m_services.settings, m_services.store,
             m_services.poller, m_services.cookies, *this, *this };
}

bool NotificationServer::isLoggedIn(const QString &tag)
{
    return !tag.isEmpty() && tag != "LOGOFF"_L1 && tag != "CLOSED"_L1;
}

void NotificationServer::onConnectionRequest()
{
    while (platform::Socket *socket = m_listener->accept()) {
        if (acceptSocket(socket) > 0)
            socket->readWaiting();
    }
}

bool NotificationServer::addressLimited(const QString &from) const
{
    return m_services.settings.connectionsPerAddress > 0
           && (m_services.settings.limitLoopback || !QHostAddress(from).isLoopback());
}

bool NotificationServer::sessionAddressFull(const QString &from) const
{
    if (!addressLimited(from))
        return false;
    int open = 0;
    for (const switchboard::sb *session : switchboards)
        open += session->connectionsFrom(from);
    return open >= m_services.settings.connectionsPerAddress;
}

int NotificationServer::sessionsOf(const QString &user) const
{
    int open = 0;
    for (const switchboard::sb *session : switchboards)
        open += !session->hasEnded() && session->creator == user;
    return open;
}

bool NotificationServer::overAddressLimit(const QString &from) const
{
    const int limit = m_services.settings.connectionsPerAddress;
    if (!addressLimited(from))
        return false;
    // A connection closing with output still going out holds a descriptor too.
    int open = 0;
    for (int i : m_slotsFrom.value(from))
        open += m_slots[i].ws && m_slots[i].ws->isOpen();
    return open >= limit;
}

int NotificationServer::acceptSocket(platform::Socket *socket)
{
    const QString from = socket->remoteAddress();
    if (overAddressLimit(from)) {
        // No slot and no pane: an address that opens connection after connection must not
        // fill the window.
        platform::events::log(platform::events::Priority::Notice,
            u"refused a connection from %1: it holds ConnectionsPerAddress (%2) already"_s.arg(
                from).arg(m_services.settings.connectionsPerAddress));
        socket->close();
        platform::retire(socket);
        return -1;
    }
    bool made = false;
    const int i = m_slots.take(socket, &made);
    socket->setSendLimit(m_services.settings.sendQueueLimit);
    socket->setStallLimit(m_services.settings.stallLimitMs());
    // The user of a connection that ended unannounced (dropped in the pass its slot is taken
    // again) is told gone now: the slot forgets it below.
    if (!slot(i).departureTold)
        m_presence.departed(slot(i).Tag);
    slot(i).departureTold = false;
    slot(i).endLogged = false;
    refile(m_slotsFrom, slot(i).from, from, i);
    slot(i).from = from;
    slot(i).acceptedAt = platform::monotonicMs();
    if (made)
        emit paneMade(i);
    Slot &s = slot(i);
    s.Log.lines.clear();
    emit paneCleared(i);
    setTag(i, QString());
    s.pendingusr.clear();
    s.challenge.clear();
    s.failures = 0;
    s.discarding = false;
    addtolog(i, socket->remoteAddress() + u':' + QString::number(socket->remotePort()));
    return i;
}

void NotificationServer::onDataArrival(int i)
{
    // A command under way looks at the unread bytes again when it has finished.
    if (!slot(i).busy)
        serve(i);
}

platform::Task<> NotificationServer::serve(int i)
{
    const quint64 serial = slot(i).serial;
    slot(i).busy = true;
    try {
        co_await serveLines(i, serial);
    } catch (const std::exception &e) {
        // Dispatch answers a handler's failure itself; this is framing or logging failing.
        if (holds(i, serial))
            addtolog(i, "Error: "_L1 + QString::fromLatin1(e.what()));
    }
    if (holds(i, serial))
        slot(i).busy = false;
}

platform::Task<> NotificationServer::serveLines(int i, quint64 serial)
{
    using Steady = std::chrono::steady_clock;
    // This connection's share of the pass under way: a command that waited (on the store,
    // say) goes on in a later pass, with a share of its own.
    auto passStart = Steady::now();
    std::uint64_t pass = m_services.poller.passes();
    for (;;) {
        platform::Socket &socket = *slot(i).ws;
        const framing::Taken taken = framing::takeLines(socket, slot(i).discarding, MaxLineBytes);
        if (taken.dropped > 0 && slot(i).discarding)
            addtolog(i, u"Line longer than %1 bytes: dropped up to its end"_s.arg(MaxLineBytes));
        if (taken.lines.isEmpty())
            break;
        // In the order they were sent, however the stream was cut into reads.
        for (const QByteArray &line : taken.lines) {
            const QByteArray bytes = framing::stripLineEnds(line);
            if (!bytes.isEmpty())
                co_await dispatchLine(*this, i, QString::fromLatin1(bytes));
            // The slot went to another connection (which starts idle) while a handler waited.
            if (!holds(i, serial))
                co_return;
            if (m_services.poller.passes() != pass) {
                pass = m_services.poller.passes();
                passStart = Steady::now();
            }
            // A client that sends a long burst does not hold up everyone else.
            if (Steady::now() - passStart > platform::PassShare) {
                co_await platform::NextPass(this);
                if (!holds(i, serial))
                    co_return;
                pass = m_services.poller.passes();
                passStart = Steady::now();
            }
        }
    }
}

void NotificationServer::refile(QHash<QString, QList<int>> &index, const QString &from,
                                const QString &to, int i)
{
    if (from == to)
        return;
    if (const auto old = index.find(from); old != index.end()) {
        old->removeOne(i);
        if (old->isEmpty())
            index.erase(old);
    }
    if (!to.isEmpty()) {
        QList<int> &filed = index[to];
        filed.insert(std::lower_bound(filed.begin(), filed.end(), i), i);
    }
}

void NotificationServer::setTag(int i, const QString &tag)
{
    refile(m_slotsTagged, slot(i).Tag, tag, i);
    slot(i).Tag = tag;
    emit tagChanged(i);
}

int NotificationServer::nextSlotTagged(const QString &tag, int after) const
{
    const QList<int> tagged = m_slotsTagged.value(tag);
    const auto next = std::upper_bound(tagged.cbegin(), tagged.cend(), after);
    return next == tagged.cend() ? -1 : *next;
}

int NotificationServer::deliverHere(const QString &usrname, const QString &msg, bool logoff)
{
    if (usrname.isEmpty())
        return 0;
    int reached = 0;
    // Slots in ascending order; a log-off takes the slot out of the user's list as it goes.
    for (int i = nextSlotTagged(usrname, 0); i > 0; i = nextSlotTagged(usrname, i)) {
        if (!isConnected(i))
            continue;
        sendLine(i, msg);
        ++reached;
        if (logoff) {
            logEnd(i, msg == "OUT OTH"_L1 ? u"ordered off: the user logged in again (OUT OTH)"_s
                                          : u"ordered off (%1)"_s.arg(msg));
            setTag(i, u"LOGOFF"_s);
            slot(i).ws->close();
        }
    }
    return reached;
}

void NotificationServer::sendLine(int i, const QString &line)
{
    slot(i).ws->send((line + "\r\n"_L1).toLatin1());
    addtolog(i, "S: "_L1 + line);
}

bool NotificationServer::connectedOnAnotherSlot(const QString &user, int leaving) const
{
    for (int i = nextSlotTagged(user, 0); i > 0; i = nextSlotTagged(user, i)) {
        if (i != leaving && isConnected(i))
            return true;
    }
    return false;
}

QStringList NotificationServer::usersHere() const
{
    QStringList users;
    for (int i = 1; i < slotCount(); ++i) {
        const QString &tag = m_slots[i].Tag;
        if (isConnected(i) && isLoggedIn(tag) && !users.contains(tag))
            users.append(tag);
    }
    return users;
}

QString NotificationServer::describe(int i) const
{
    const Slot &s = m_slots[i];
    return u"connection %1 from %2%3"_s.arg(i).arg(s.from).arg(
        isLoggedIn(s.Tag) ? u" ("_s + s.Tag + u')' : QString());
}

void NotificationServer::logEnd(int i, const QString &why, bool notice)
{
    if (std::exchange(slot(i).endLogged, true))
        return;
    platform::events::log(
        notice ? platform::events::Priority::Notice : platform::events::Priority::Info,
        describe(i) + u" ended: "_s + why);
}

void NotificationServer::dropped(int i, const QString &why, const QString &paneLine)
{
    logEnd(i, u"dropped: "_s + why, true);
    addtolog(i, paneLine + u": connection dropped"_s);
    onPeerClosed(i);
}

void NotificationServer::onSendQueueOverflow(int i)
{
    const qint64 limit = m_services.settings.sendQueueLimit;
    dropped(i, u"more than %1 bytes waited to be sent (SendQueueLimit)"_s.arg(limit),
        u"More than %1 bytes waited to be sent"_s.arg(limit));
}

void NotificationServer::onOutputShed(int i)
{
    const qint64 limit = m_services.settings.outputLimit;
    dropped(i,
        u"the server's output passed OutputLimit (%1 bytes), this connection held the most"_s.arg(
            limit),
        u"The server held more than %1 bytes of output, this connection the most"_s.arg(limit));
}

void NotificationServer::onSendStalled(int i)
{
    const int limit = m_services.settings.stallTimeout;
    dropped(i, u"it took nothing sent for %1 s (StallTimeout)"_s.arg(limit),
        u"Nothing sent was taken for %1 s"_s.arg(limit));
}

void NotificationServer::addtolog(int n, const QString &t)
{
    LogPane &pane = slot(n).Log;
    // A line may be 64 KiB: a pane shows its start, so that updating it costs little.
    const QString line = maskedForLog(t);
    const QString shown = line.size() <= MaxPaneLine
            ? line
            : line.left(MaxPaneLine) + u" [... %1 more]"_s.arg(line.size() - MaxPaneLine);
    if (!pane.visible) {
        pane.visible = true;
        emit paneVisibilityChanged(n, true);
    }
    // Without panes to show them (headless) no lines are kept.
    const int limit = m_services.settings.logPaneLines;
    if (limit > 0) {
        pane.lines.append(shown);
        if (pane.lines.size() > limit)
            pane.lines.remove(0, pane.lines.size() - limit);
    }
    emit logAppended(n, shown);
}

void NotificationServer::addSession(switchboard::sb *session)
{
    session->setParent(this);
    switchboards.append(session);
    platform::events::log(platform::events::Priority::Info,
        u"chat session on port %1 made for %2 (XFR)"_s.arg(session->port()).arg(session->creator));
    connect(session, &switchboard::sb::ended, this, [this, session] {
        platform::events::log(platform::events::Priority::Info,
            u"chat session on port %1 ended"_s.arg(session->port()));
        switchboards.removeOne(session);
        emit switchboardsChanged();
    });
    emit switchboardsChanged();
}

} // namespace notification
