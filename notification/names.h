#pragma once

#include <QString>

namespace notification {

class NotificationServer;

// The user's friendly name as the store holds it now. A user whose record has gone (the
// operator removed it while the user was online) is named by the address instead, so the
// line still has its words.
QString friendlyNameOf(NotificationServer &ns, const QString &address);

} // namespace notification
