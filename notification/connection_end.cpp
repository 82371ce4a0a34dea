// NotificationServer at the end of connections: peer close and socket errors (their users'
// departures, told by Presence), the sweep every 2 s, and shutdown.

#include "notification/connections.h"

#include "platform/clock.h"
#include "platform/events.h"
#include "platform/settings.h"
#include "platform/socket.h"
#include "store/store.h"

#include <QSet>

#include <vector>

using namespace Qt::StringLiterals;

namespace notification {

namespace {

// To every user with a presence state when the server shuts down; closes the connection.
constexpr auto ServerShutdown = "OUT SSD"_L1;
constexpr auto Closed = "CLOSED"_L1;

} // namespace

void NotificationServer::onPeerClosed(int i)
{
    logEnd(i, u"closed by the client"_s);
    slot(i).ws->close();
    m_presence.departed(slot(i).Tag);
    slot(i).departureTold = true;
}

void NotificationServer::onSocketError(int i)
{
    logEnd(i, u"network error"_s, true);
    slot(i).ws->close();
    m_presence.departed(slot(i).Tag);
    slot(i).departureTold = true;
}

void NotificationServer::sweep()
{
    if (m_shuttingDown)
        return;

    for (int i = 0; i < slotCount(); ++i) {
        const QString tag = slot(i).Tag;
        if (tag.isEmpty() || tag == Closed || isConnected(i))
            continue;
        if (platform::Socket *const socket = slot(i).ws)
            socket->close();
        // Told once per ended connection: at its end, or here for one that ended otherwise.
        if (!slot(i).departureTold)
            m_presence.departed(tag);
        slot(i).departureTold = true;
        setTag(i, Closed);
        if (slot(i).Log.visible) {
            slot(i).Log.visible = false;
            emit paneVisibilityChanged(i, false);
        }
    }

    closeLateLogins();

    if (!m_listener->isListening()) {
        m_listener->close();
        m_listener->listen(m_port);
    }

    QSet<QString> online;
    for (int i = 1; i < slotCount(); ++i) {
        if (isConnected(i))
            online.insert(slot(i).Tag);
    }
    m_presence.sweep(online);
    const qint64 now = platform::monotonicMs();
    guesses.prune(now);
    m_ringPaces.removeIf([now](const auto &entry) { return entry.value().due <= now; });
}

void NotificationServer::closeLateLogins()
{
    const int limit = m_services.settings.loginTimeout;
    if (limit <= 0)
        return;
    const qint64 now = platform::monotonicMs();
    for (int i = 1; i < slotCount(); ++i) {
        if (slot(i).Tag.isEmpty() && isConnected(i) && now - slot(i).acceptedAt > limit * 1000LL) {
            addtolog(i, u"Not logged in after %1 s: connection closed"_s.arg(limit));
            logEnd(i, u"not logged in after %1 s (LoginTimeout)"_s.arg(limit), true);
            slot(i).ws->close();
        }
    }
}

void NotificationServer::shutdown()
{
    if (m_shuttingDown)
        return;
    m_shuttingDown = true;
    Timer1.stop();
    // Every user with a state is told, in the map's order; the lines leave as the process ends
    // (what a client has not taken by then is lost with its connection). Only this server's
    // connections: in a cluster, the others' users stay.
    int told = 0;
    const platform::OrderedMap<QString, QString> &states = m_presence.states();
    for (const QString &user : states.keys())
        told += deliverHere(user, ServerShutdown, true) > 0;
    platform::events::log(platform::events::Priority::Info,
        u"shutting down: %1 users told OUT SSD"_s.arg(told));
    // After this pass, whose output is written first.
    QMetaObject::invokeMethod(this, &NotificationServer::shutdownComplete, Qt::QueuedConnection);
}

} // namespace notification
