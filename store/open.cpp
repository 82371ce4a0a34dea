/*
 * Picks the SQLite file or the PostgreSQL cluster by whether the cluster setting is empty, and
 * copies the first into the second. Opening the cluster is asynchronous and waited for on a nested
 * event loop, so do not call these functions from inside a handler. Built without MSNPD_CLUSTER,
 * the cluster path ends in a StartupError.
 */
#include "store/open.h"

#include "platform/settings.h"
#include "store/sqlite/database.h"
#include "store/sqlite/directstore.h"
#include "store/sqlite/sqlitestore.h"

#ifdef MSNPD_CLUSTER
#include "store/postgres/pgstore.h"
#endif

namespace store {

namespace {

std::unique_ptr<Store> openCluster(const platform::Settings &settings)
{
#ifdef MSNPD_CLUSTER
    // Before the event loop runs: waited for here, on a loop of its own.
    return platform::waitHere(
            postgres::PgStore::open(settings.cluster.toUtf8(), settings.clusterTimeout));
#else
    Q_UNUSED(settings);
    throw StartupError("Cluster is set, but this msnpd was built without cluster mode (it needs "
                       "libpq: apt-get install libpq-dev, then build again)");
#endif
}

} // namespace

std::unique_ptr<Store> openForServer(const platform::Settings &settings, const QString &directory,
                                     std::unique_ptr<QLockFile> &hold)
{
    // Only this path hands `hold` over; with a cluster it stays with the caller.
    if (settings.cluster.isEmpty())
        return SqliteStore::open(directory, std::move(hold));
    return openCluster(settings);
}

std::unique_ptr<Store> openForCommand(const platform::Settings &settings, const QString &directory)
{
    if (settings.cluster.isEmpty())
        return std::make_unique<sqlite::DirectStore>(sqlite::Database::openExisting(directory));
    return openCluster(settings);
}

Exported exportToCluster(const platform::Settings &settings, const QString &directory)
{
    const auto file = sqlite::Database::openExisting(directory);
    Snapshot snapshot = file->snapshot();
    // Counted now, because importAll() takes the snapshot by move.
    const Exported counts {qsizetype(snapshot.users.size()), qsizetype(snapshot.contacts.size())};
#ifdef MSNPD_CLUSTER
    const qint64 nextId = file->nextUserId();
    const auto cluster = platform::waitHere(
            postgres::PgStore::open(settings.cluster.toUtf8(), settings.clusterTimeout));
    platform::waitHere(cluster->importAll(std::move(snapshot), nextId));
    return counts;
#else
    // This throws in such a build, so the return after it is not reached.
    openCluster(settings); // says what is missing
    return counts;
#endif
}

} // namespace store
