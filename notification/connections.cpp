#include "notification/connections.h"

#include "notification/dispatch.h"
#include "notification/framing.h"
#include "platform/eventwait.h"
#include "platform/settings.h"
#include "platform/socket.h"

using namespace Qt::StringLiterals;

namespace notification {

NotificationServer::NotificationServer(Services services,
                                       std::unique_ptr<platform::Listener> listener,
                                       QObject *parent)
    : QObject(parent)
    , m_services(services)
    , m_listener(std::move(listener))
    , m_port(m_listener->port())
{
    m_slots.emplace_back(); // slot 0: the listener
    connect(m_listener.get(), &platform::Listener::connectionRequest, this,
            &NotificationServer::onConnectionRequest);
    Timer1.setInterval(SweepIntervalMs);
    connect(&Timer1, &QTimer::timeout, this, &NotificationServer::sweep);
    Timer1.start();
}

NotificationServer::~NotificationServer()
{
    for (Slot &s : m_slots)
        delete s.ws;
}

bool NotificationServer::isConnected(int i) const
{
    const platform::Socket *socket = m_slots.at(std::size_t(i)).ws;
    return socket && socket->isConnected();
}

bool NotificationServer::isLoggedIn(const QString &tag)
{
    return !tag.isEmpty() && tag != "LOGOFF"_L1 && tag != "CLOSED"_L1;
}

void NotificationServer::onConnectionRequest()
{
    while (platform::Socket *socket = m_listener->accept())
        acceptSocket(socket);
}

int NotificationServer::acceptSocket(platform::Socket *socket)
{
    int i = 1;
    while (i < slotCount() && isConnected(i))
        ++i;
    if (i == slotCount()) {
        m_slots.emplace_back();
        emit paneMade(i);
    }

    Slot &s = slot(i);
    s.Log.lines.clear();
    emit paneCleared(i);
    if (s.ws) {
        s.ws->close();
        platform::retire(s.ws);
    }
    s.ws = socket;
    s.Tag.clear();
    s.pendingusr.clear();
    s.discarding = false;

    socket->setParent(this);
    connect(socket, &platform::Socket::dataArrival, this,
            [this, i, socket] { onDataArrival(i, socket); });
    connect(socket, &platform::Socket::sendComplete, this,
            [this, i, socket] { onSendComplete(i, socket); });
    connect(socket, &platform::Socket::peerClosed, this,
            [this, i, socket] { onPeerClosed(i, socket); });
    connect(socket, &platform::Socket::errorOccurred, this,
            [this, i, socket] { onSocketError(i, socket); });

    addtolog(i, socket->remoteAddress() + u':' + QString::number(socket->remotePort()));
    // Bytes may have come with the connection, before anyone listened for them.
    if (socket->bytesAvailable() > 0)
        QMetaObject::invokeMethod(
                socket, [this, i, socket] { onDataArrival(i, socket); }, Qt::QueuedConnection);
    return i;
}

void NotificationServer::onDataArrival(int i, platform::Socket *socket)
{
    // Qt does not announce bytes that arrive while this handler is on the stack, so after
    // the lines in hand are handled, look at the unread bytes again.
    for (;;) {
        if (slot(i).ws != socket)
            return;
        const framing::Taken taken = framing::takeLines(*socket, slot(i).discarding, MaxLineBytes);
        if (taken.dropped > 0 && slot(i).discarding)
            addtolog(i, QString("Line longer than %1 bytes: dropped up to its end"_L1).arg(MaxLineBytes));
        if (taken.lines.isEmpty())
            return;
        // The last complete line of a burst is handled first, the first line last.
        for (auto line = taken.lines.crbegin(); line != taken.lines.crend(); ++line) {
            if (slot(i).ws != socket)
                return; // the slot went to another connection while a handler waited
            const QByteArray bytes = framing::stripLineEnds(*line);
            if (!bytes.isEmpty())
                dispatchLine(*this, i, QString::fromLatin1(bytes));
        }
    }
}

void NotificationServer::sendmsgtousr(const QString &usrname, const QString &msg, bool logoff)
{
    if (usrname.isEmpty())
        return;
    const QByteArray bytes = (msg + "\r\n"_L1).toLatin1();
    // Slots are read afresh at each turn: the waits let other handlers change them.
    for (int i = 1; i < slotCount(); ++i) {
        Slot &s = slot(i);
        if (s.Tag != usrname || !isConnected(i))
            continue;
        if (logoff)
            s.Tag = u"LOGOFF"_s;
        platform::Socket *const socket = s.ws;
        socket->send(bytes);
        waitforsend(i);
        if (slot(i).ws == socket)
            addtolog(i, "S: "_L1 + msg);
    }
}

void NotificationServer::waitforsend(int I)
{
    senddone.insert(I, false);
    platform::eventwait::until([this, I] { return senddone.value(I); }, SendWaitMs);
}

void NotificationServer::onSendComplete(int i, platform::Socket *socket)
{
    if (slot(i).ws != socket)
        return;
    if (slot(i).Tag == "LOGOFF"_L1)
        socket->close();
    senddone.insert(i, true);
    platform::eventwait::poke();
}

void NotificationServer::addtolog(int n, const QString &t)
{
    LogPane &pane = slot(n).Log;
    if (!pane.visible) {
        pane.visible = true;
        emit paneVisibilityChanged(n, true);
    }
    pane.lines.append(t);
    const int limit = m_services.settings.logPaneLines;
    if (pane.lines.size() > limit)
        pane.lines.remove(0, pane.lines.size() - limit);
    emit logAppended(n, t);
}

} // namespace notification
