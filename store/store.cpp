/*
 * Helpers using only Store's public calls: a refresh when stale, and a name lookup with a
 * fallback.
 */
#include "store/store.h"

namespace store {

platform::Task<> current(Store &store)
{
    if (!store.isCurrent())
        co_await store.refresh();
}

QString friendlyNameOrAddress(const Store &store, const QString &address)
{
    try {
        return store.getfriendlyname(address);
    } catch (const Failure &) {
        // Reached on any Failure, not just a missing record.
        return address;
    }
}

} // namespace store
