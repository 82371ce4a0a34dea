// NotificationServer at the end of connections: peer close and socket errors, the offline
// notices they send (tellListGone), the sweep every 2 s, and shutdown.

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

// "FLN address": a user has gone.
constexpr auto Offline = "FLN "_L1;
// To every user with a presence state when the server shuts down; closes the connection.
constexpr auto ServerShutdown = "OUT SSD"_L1;
constexpr auto Closed = "CLOSED"_L1;

} // namespace

void NotificationServer::tellListGone(const QString &listcode, const QString &tag, int leaving)
{
    if (!isLoggedIn(tag))
        return; // no user's address, no list
    // A user still connected elsewhere has not gone.
    for (int i = nextSlotTagged(tag, 0); i > 0; i = nextSlotTagged(tag, i)) {
        if (i != leaving && isConnected(i))
            return;
    }
    // Gone from now on, not from the next sweep: a notice that announces the user's state
    // (another user's ADD, say) must not show the user online after this FLN, and neither
    // must a paced round still due.
    if (!userstates.value(tag).isEmpty())
        setState(tag, QString());
    presencePaces.remove(tag);
    tellGone(listcode, tag, true);
    if (m_directory)
        m_directory->released(tag);
}

void NotificationServer::tellGone(const QString &listcode, const QString &user, bool everywhere)
{
    // As presence notices: a watcher the user blocks is told nothing.
    const store::EntryMap entries = m_services.store.getlist(listcode, user);
    const store::EntryMap block = m_services.store.getlist(u"bl"_s, user);
    for (const auto &[entry, name] : entries) {
        if (block.contains(entry))
            continue;
        if (everywhere)
            sendmsgtousr(entry, Offline + user, false);
        else
            deliverHere(entry, Offline + user, false);
    }
}

void NotificationServer::heardBack(const QString &user, const QString &state)
{
    userstates.insert(user, state);
    if (!state.isEmpty())
        tellState(user, state, false);
}

void NotificationServer::goneElsewhere(const QString &user)
{
    // Its server has gone: every server tells its own watchers.
    userstates.insert(user, QString());
    presencePaces.remove(user);
    tellGone(u"rl"_s, user, false);
}

void NotificationServer::onPeerClosed(int i)
{
    logEnd(i, u"closed by the client"_s);
    slot(i).ws->close();
    tellListGone(u"rl"_s, slot(i).Tag);
    slot(i).departureTold = true;
}

void NotificationServer::onSocketError(int i)
{
    logEnd(i, u"network error"_s, true);
    slot(i).ws->close();
    tellListGone(u"al"_s, slot(i).Tag);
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
            tellListGone(u"rl"_s, tag);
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
    for (qsizetype u = 0; u < userstates.size(); ++u) {
        const QString user = userstates.at(u).first;
        if (online.contains(user) || userstates.at(u).second.isEmpty())
            continue;
        // Another server's user: that server keeps its state.
        if (m_directory && m_directory->heldElsewhere(user))
            continue;
        setState(user, QString());
        if (m_directory)
            m_directory->released(user);
    }

    const qint64 now = platform::monotonicMs();
    guesses.prune(now);
    // Paces that have run out are as if the user had not changed state lately.
    presencePaces.removeIf(
        [now](const auto &entry) { return !entry.value().pending && entry.value().due <= now; });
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
    // Every user is told in the map's order; the lines leave as the process ends (what a
    // client has not taken by then is lost with its connection).
    QList<QString> users = userstates.keys();
    if (m_directory)
        users.removeIf([this](const QString &user) { return m_directory->heldElsewhere(user); });
    platform::events::log(platform::events::Priority::Info,
        u"shutting down: %1 users told OUT SSD"_s.arg(users.size()));
    // Only this server's connections: in a cluster, the others' users stay.
    for (const QString &user : users)
        deliverHere(user, ServerShutdown, true);
    // After this pass, whose output is written first.
    QMetaObject::invokeMethod(this, &NotificationServer::shutdownComplete, Qt::QueuedConnection);
}

} // namespace notification
