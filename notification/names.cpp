/*
 * Hands the server's store to the name lookup, so callers need only the server.
 */
#include "notification/names.h"

#include "notification/connections.h"
#include "store/store.h"

namespace notification {

QString friendlyNameOf(NotificationServer &ns, const QString &address)
{
    return store::friendlyNameOrAddress(ns.services().store, address);
}

} // namespace notification
