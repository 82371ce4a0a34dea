#include "notification/connections.h"

#include "platform/clock.h"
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

platform::Task<> NotificationServer::tellListGone(QString listcode, QString tag)
{
    // `tag` is the departed connection's user as it was when the connection ended: the slot
    // may take another connection, or be marked, while the notices wait.
    if (!isLoggedIn(tag))
        co_return; // no user's address, no list
    const store::EntryMap entries = m_services.store.getlist(listcode, tag);
    for (const auto &[entry, name] : entries)
        co_await sendmsgtousr(entry, Offline + tag, false);
}

void NotificationServer::onPeerClosed(int i)
{
    slot(i).ws->close();
    tellListGone(u"rl"_s, slot(i).Tag);
}

void NotificationServer::onSocketError(int i)
{
    slot(i).ws->close();
    tellListGone(u"al"_s, slot(i).Tag);
}

platform::Task<> NotificationServer::sweep()
{
    // A tick that comes while an earlier sweep waits on its notices is skipped: that sweep
    // has not marked its slots yet and would tell the same watchers twice.
    if (m_sweeping || m_shuttingDown)
        co_return;
    m_sweeping = true;

    for (int i = 0; i < slotCount(); ++i) {
        const QString tag = slot(i).Tag;
        if (tag.isEmpty() || tag == Closed || isConnected(i))
            continue;
        const quint64 serial = slot(i).serial;
        if (platform::Socket *const socket = slot(i).ws)
            socket->close();
        co_await tellListGone(u"rl"_s, tag);
        // The slot may have taken a new connection meanwhile; that one is not ours to mark.
        if (!holds(i, serial))
            continue;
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
        if (!online.contains(user) && !userstates.at(u).second.isEmpty())
            setState(user, QString());
    }

    guesses.prune(platform::monotonicMs());
    m_sweeping = false;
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
            slot(i).ws->close();
        }
    }
}

platform::Task<> NotificationServer::shutdown()
{
    if (m_shuttingDown)
        co_return;
    m_shuttingDown = true;
    Timer1.stop();
    // The names are copied first: commands handled while the notices wait may add users.
    // Every user's notice starts at once, in the map's order; one user's stalled connection
    // holds up nobody else's.
    const QList<QString> users = userstates.keys();
    std::vector<platform::Task<>> notices;
    notices.reserve(users.size());
    for (const QString &user : users)
        notices.push_back(sendmsgtousr(user, ServerShutdown, true));
    for (platform::Task<> &notice : notices)
        co_await notice;
    emit shutdownComplete();
}

} // namespace notification
