#include "notification/connections.h"

#include "platform/socket.h"
#include "store/store.h"

#include <QSet>

using namespace Qt::StringLiterals;

namespace notification {

namespace {

// "FLN address": a user has gone.
constexpr auto Offline = "FLN "_L1;
// To every user with a presence state when the server shuts down; closes the connection.
constexpr auto ServerShutdown = "OUT SSD"_L1;
constexpr auto Closed = "CLOSED"_L1;

} // namespace

void NotificationServer::tellListGone(const QString &listcode, const QString &tag)
{
    if (!isLoggedIn(tag))
        return; // no user's address, no list
    const store::EntryMap entries = m_services.store.getlist(listcode, tag);
    for (const auto &[entry, name] : entries)
        sendmsgtousr(entry, Offline + tag, false);
}

void NotificationServer::onPeerClosed(int i, platform::Socket *socket)
{
    if (slot(i).ws != socket)
        return;
    socket->close();
    tellListGone(u"rl"_s, slot(i).Tag);
}

void NotificationServer::onSocketError(int i, platform::Socket *socket)
{
    if (slot(i).ws != socket)
        return;
    socket->close();
    tellListGone(u"al"_s, slot(i).Tag);
}

void NotificationServer::sweep()
{
    // A tick that comes while an earlier sweep waits on its notices is skipped: that sweep
    // has not marked its slots yet and would tell the same watchers twice.
    if (m_sweeping)
        return;
    m_sweeping = true;

    for (int i = 0; i < slotCount(); ++i) {
        const QString tag = slot(i).Tag;
        if (tag.isEmpty() || tag == Closed || isConnected(i))
            continue;
        platform::Socket *const socket = slot(i).ws;
        if (socket)
            socket->close();
        tellListGone(u"rl"_s, tag);
        // The slot may have taken a new connection meanwhile; that one is not ours to mark.
        if (slot(i).ws != socket)
            continue;
        slot(i).Tag = Closed;
        if (slot(i).Log.visible) {
            slot(i).Log.visible = false;
            emit paneVisibilityChanged(i, false);
        }
    }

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
        if (!online.contains(user))
            userstates.insert(user, QString());
    }

    m_sweeping = false;
}

void NotificationServer::shutdown()
{
    if (m_shuttingDown)
        return;
    m_shuttingDown = true;
    Timer1.stop();
    for (qsizetype u = 0; u < userstates.size(); ++u)
        sendmsgtousr(userstates.at(u).first, ServerShutdown, true);
    emit shutdownComplete();
}

} // namespace notification
