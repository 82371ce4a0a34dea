/*
 * Writes a handler's reply to its connection as CRLF-ended Latin-1 lines. The slot and serial are
 * checked before the slot is touched, and a line is logged even if its socket is no longer
 * connected.
 */
#include "notification/replies.h"

#include "notification/connections.h"
#include "platform/socket.h"

using namespace Qt::StringLiterals;

namespace notification {

void sendReply(NotificationServer &ns, int slot, quint64 serial, const QStringList &reply)
{
    if (!ns.holds(slot, serial))
        return;
    platform::Socket *const socket = ns.slot(slot).ws;
    const QString text = reply.join("\r\n"_L1);
    // Joined and split again, so an entry may itself hold several lines and empty ones vanish:
    // {"A\r\nB", "", "C"} goes out as A, B and C.
    for (const QString &piece : text.split("\r\n"_L1, Qt::SkipEmptyParts)) {
        ns.addtolog(slot, "S: "_L1 + piece);
        if (socket->isConnected())
            socket->send((piece + "\r\n"_L1).toLatin1());
    }
    // Logged off: the connection closes once the line has gone out (or after a few seconds).
    if (text == "OUT"_L1) {
        ns.setTag(slot, u"LOGOFF"_s);
        socket->close();
    }
}

void sendReplyLine(NotificationServer &ns, int slot, quint64 serial, const QString &line)
{
    if (!ns.holds(slot, serial))
        return;
    ns.addtolog(slot, "S: "_L1 + line);
    platform::Socket *const socket = ns.slot(slot).ws;
    if (socket->isConnected())
        socket->send(QByteArray(line.toLatin1()).append("\r\n"));
}

} // namespace notification
