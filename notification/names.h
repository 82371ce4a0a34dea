#pragma once

#include <QString>

namespace notification {

class NotificationServer;

// The user's friendly name as the store holds it now, or the address of a user whose record
// has gone (store::friendlyNameOrAddress).
QString friendlyNameOf(NotificationServer &ns, const QString &address);

} // namespace notification
