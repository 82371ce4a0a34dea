#pragma once

#include "store/store.h"

#include <QLockFile>
#include <QString>

#include <memory>

namespace platform {
struct Settings;
}

namespace store {

// The server's store as the settings choose: with Cluster set, the cluster's PostgreSQL
// database; otherwise database.mdb in `directory`, which `hold` (see
// sqlite::Database::holdFolder) passes to the store. Throws StartupError with one line.
std::unique_ptr<Store> openForServer(const platform::Settings &settings, const QString &directory,
                                     std::unique_ptr<QLockFile> &hold);

// The store for an operator command: the cluster's with Cluster set, otherwise database.mdb in
// `directory` read and written directly (a server may be running on it). Throws StartupError.
std::unique_ptr<Store> openForCommand(const platform::Settings &settings, const QString &directory);

// Copies database.mdb in `directory` (users and lists, their IDs and order) into the empty
// database that Cluster names. Throws StartupError (either cannot be opened) or Failure.
struct Exported
{
    qsizetype users = 0;
    qsizetype entries = 0;
};
Exported exportToCluster(const platform::Settings &settings, const QString &directory);

} // namespace store
