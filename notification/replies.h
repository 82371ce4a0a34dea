#pragma once

#include <QStringList>

namespace platform {
class Socket;
}

namespace notification {

class NotificationServer;

// Sends a handler's reply lines to the connection that asked, without waiting, and logs
// them. `socket` is the connection the line came in on: if the slot has since been taken
// by another connection, the reply is dropped. A reply that is exactly "OUT" marks the
// connection to be closed once the send completes.
void sendReply(NotificationServer &ns, int slot, platform::Socket *socket,
               const QStringList &reply);

} // namespace notification
