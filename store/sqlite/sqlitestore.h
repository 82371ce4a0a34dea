#pragma once

#include "store/store.h"
#include "store/view.h"

#include <QLockFile>
#include <QObject>

#include <deque>
#include <functional>
#include <memory>

namespace store {

namespace sqlite {
class Database;
}

// The default store: database.mdb, read into memory at start, written on a thread of its own.
//
// Reads answer from the View in memory. Writes queue for the store thread, which owns the only
// SQLite connection of the server. Writes that arrive while a commit is flushing go together
// into the next transaction (group commit), each in a savepoint of its own, so that one write's
// failure costs the others nothing, unless the engine rolls the whole transaction back for it
// (the disk full, an I/O error, out of memory): then every write of the round fails, and none is
// stored. A write's task finishes when its commit is on the disk and the View shows it.
//
// Changes made by other programs are noticed by the file's commit stamp (the header of the
// WAL index, or of the file itself in rollback mode), read without a lock on every isCurrent();
// refresh() then has the store thread read both tables again.
class SqliteStore final : public QObject, public ViewedStore
{
    Q_OBJECT
public:
    // Server start-up: holds the folder (see sqlite::Database::holdFolder; `hold` when the
    // caller took it already), compacts database.mdb (see sqlite::Database::opendatabase),
    // opens it on the store thread in WAL mode and reads it into memory. Throws StartupError.
    static std::unique_ptr<SqliteStore> open(
        const QString &directory, std::unique_ptr<QLockFile> hold = nullptr);
    // Every write started is made (or fails) before the file is closed.
    ~SqliteStore() override;

    bool isCurrent() override;
    platform::Task<> refresh() override;

    platform::Task<> addtolist(QList<ListEntry> entries) override;
    platform::Task<> removefromlist(ListEntry entry) override;
    platform::Task<> setfriendlyname(QString address, QString name) override;
    platform::Task<> setpassword(QString address, QString password) override;
    platform::Task<> removeUser(QString address) override;
    platform::Task<> addUser(QString address, QString password, QString friendlyname) override;
    platform::Task<> addNewUser(QString address, QString password,
                                QString friendlyname) override;

    // Requests started whose task has not finished yet.
    qsizetype pending() const { return m_pending; }
    // Whether the file is in WAL mode (it is, unless another program kept it from switching).
    bool writeAheadLog() const;

private:
    struct Shared;
    struct Waiter;
    struct Request;
    struct Delivery;
    class Awaiter;

    // A write, run on the store thread against the file; it returns what it changed. A
    // refresh has none.
    using Step = std::function<Change(sqlite::Database &)>;

    SqliteStore();
    platform::Task<> submit(Step step);
    // On the store thread: the loop that serves requests until the store goes.
    // `version` is data_version when the View was last read whole (data_version moves only
    // when another connection commits).
    void serve(std::unique_ptr<sqlite::Database> database, qint64 version);
    // On the event loop's thread: what a round of the store thread has done.
    void deliver(Delivery delivery);
    // Resumes the handlers whose requests have ended, for a share of the pass at most.
    void resumeReady();

    // The folder's database is this server's (see sqlite::Database::holdFolder) until the
    // store thread has ended.
    std::unique_ptr<QLockFile> m_hold;
    std::shared_ptr<Shared> m_shared;
    qsizetype m_pending = 0;
    // Handlers whose requests have ended, to be resumed in order.
    std::deque<std::shared_ptr<Waiter>> m_ready;
    // resumeReady() is resuming, or will go on in a later pass.
    bool m_resuming = false;
};

} // namespace store
