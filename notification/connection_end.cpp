#include "notification/connections.h"

#include "platform/socket.h"

using namespace Qt::StringLiterals;

namespace notification {

void NotificationServer::onPeerClosed(int i, platform::Socket *socket)
{
    if (slot(i).ws != socket)
        return;
    socket->close();
}

void NotificationServer::onSocketError(int i, platform::Socket *socket)
{
    if (slot(i).ws != socket)
        return;
    socket->close();
}

void NotificationServer::sweep()
{
    if (!m_listener->isListening()) {
        m_listener->close();
        m_listener->listen(m_port);
    }
}

void NotificationServer::shutdown()
{
    emit shutdownComplete();
}

} // namespace notification
