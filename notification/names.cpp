#include "notification/names.h"

#include "notification/connections.h"
#include "store/store.h"

namespace notification {

QString friendlyNameOf(NotificationServer &ns, const QString &address)
{
    try {
        return ns.services().store.getfriendlyname(address);
    } catch (const store::Failure &) {
        return address;
    }
}

} // namespace notification
