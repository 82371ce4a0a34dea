#pragma once

#include <QStringList>

namespace platform {
class Socket;
}

namespace notification {

class NotificationServer;

// Sends a handler's reply lines to the connection that asked, without waiting, and logs
// them. `serial` is the connection the line came in on: if the slot has since been taken
// by another connection, the reply is dropped. A reply that is exactly "OUT" marks the
// connection to be closed once the send completes.
void sendReply(NotificationServer &ns, int slot, quint64 serial,
               const QStringList &reply);
// One reply line, at once, for a handler whose reply is long: it is not kept whole.
void sendReplyLine(NotificationServer &ns, int slot, quint64 serial, const QString &line);

} // namespace notification
