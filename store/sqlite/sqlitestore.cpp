#include "store/sqlite/sqlitestore.h"

#include "store/sqlite/database.h"
#include "store/sqlite/sql.h"

#include "platform/passwatch.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QMetaObject>

#include <chrono>
#include <condition_variable>
#include <coroutine>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace store {

namespace {

// Which committed state the file is in, read without a lock by one pread. In WAL mode commits
// leave the file itself alone and move the header of the WAL index (database.mdb-shm, the first
// of its two copies, 48 bytes: the change counter, the last valid frame, the salts and
// checksums); in rollback mode they move the file header's change counter (bytes 24..39). A
// stamp read while a commit publishes itself may be torn: it then differs, and costs a refresh
// that finds nothing new.
class CommitStamp
{
public:
    // `writeAheadLog`: the store's connection holds the file in WAL mode, which nobody can
    // leave while it is open, so the index header alone tells.
    CommitStamp(const QString &path, bool writeAheadLog)
        : m_file(::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC))
        , m_index(writeAheadLog
                  ? ::open(QFile::encodeName(path + "-shm"_L1).constData(), O_RDONLY | O_CLOEXEC)
                  : -1)
    {
    }
    // Closing any descriptor of a file drops every POSIX lock this process holds on it,
    // SQLite's included: this goes only after the store thread has closed its connection.
    ~CommitStamp()
    {
        for (const int fd : {m_file, m_index}) {
            if (fd >= 0)
                ::close(fd);
        }
    }
    CommitStamp(const CommitStamp &) = delete;
    CommitStamp &operator=(const CommitStamp &) = delete;

    bool usable() const { return m_file >= 0; }

    // Empty when it cannot be read.
    QByteArray read() const
    {
        if (m_index >= 0) {
            char index[48];
            if (::pread(m_index, index, sizeof index, 0) != ssize_t(sizeof index))
                return {};
            return QByteArray(index, sizeof index);
        }
        char header[40];
        if (m_file < 0 || ::pread(m_file, header, sizeof header, 0) != ssize_t(sizeof header))
            return {};
        // Bytes 18 and 19, the write and read versions: 1 for a rollback journal.
        if (header[18] != 1 || header[19] != 1)
            return {};
        return QByteArray(header + 24, 16);
    }

private:
    int m_file;
    int m_index;
};

} // namespace

// A request's way back: the suspended handler, and how its request ended.
struct SqliteStore::Waiter
{
    std::coroutine_handle<> handle;
    bool done = false;
    std::optional<std::string> failure;
};

// A write is a step run on the store thread against the file; it returns what it changed.
// A refresh has no step.
struct SqliteStore::Request
{
    Step step;
    std::shared_ptr<Waiter> waiter;
};

// What one round of the store thread did, for the event loop's thread.
struct SqliteStore::Delivery
{
    // Both tables read afresh, when another program had changed the file: the View is replaced.
    std::optional<Snapshot> snapshot;
    // The changes of the round's writes, in order; failed ones have none.
    std::vector<Change> changes;
    std::vector<std::shared_ptr<Waiter>> waiters;
    std::vector<std::optional<std::string>> failures;
    // The commit stamp the View answers for once this is delivered, with its sequence number.
    QByteArray stamp;
    quint64 stampSequence = 0;
};

// What the event loop's thread and the store thread share.
struct SqliteStore::Shared
{
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Request> queue;
    bool stopping = false;
    // The stamp of the state the View shows (or will show once what is posted is delivered),
    // and its sequence number: an older one never replaces a newer.
    QByteArray knownStamp;
    quint64 knownSequence = 0;
    quint64 sequence = 0;
    // The store thread holds the write lock and the stamp was the known one when it took it:
    // any change of the stamp meanwhile is this process's own round, whose writers have not
    // been answered yet.
    bool writing = false;
    std::unique_ptr<CommitStamp> stamp;
    bool writeAheadLog = false;
    std::thread thread;

    void know(const QByteArray &stamp, quint64 sequence)
    {
        const std::lock_guard lock(mutex);
        if (sequence > knownSequence) {
            knownStamp = stamp;
            knownSequence = sequence;
        }
    }
};

class SqliteStore::Awaiter
{
public:
    explicit Awaiter(std::shared_ptr<Waiter> waiter)
        : m_waiter(std::move(waiter))
    {
    }
    bool await_ready() const noexcept { return m_waiter->done; }
    void await_suspend(std::coroutine_handle<> handle) { m_waiter->handle = handle; }
    void await_resume() const
    {
        if (m_waiter->failure)
            throw Failure(*m_waiter->failure);
    }

private:
    std::shared_ptr<Waiter> m_waiter;
};

SqliteStore::SqliteStore()
    : m_shared(std::make_shared<Shared>())
{
}

std::unique_ptr<SqliteStore> SqliteStore::open(
    const QString &directory, std::unique_ptr<QLockFile> hold)
{
    if (!hold)
        hold = sqlite::Database::holdFolder(directory);
    sqlite::Database::compact(directory);
    std::unique_ptr<SqliteStore> store(new SqliteStore());
    store->m_hold = std::move(hold);
    // The store thread opens the file (a SQLite connection belongs to the thread that made it)
    // and reads it; start-up waits for that.
    std::promise<Snapshot> opened;
    std::future<Snapshot> first = opened.get_future();
    SqliteStore *const self = store.get();
    store->m_shared->thread = std::thread([self, directory, &opened] {
        std::unique_ptr<sqlite::Database> database;
        qint64 version = 0;
        try {
            database = sqlite::Database::openExisting(directory);
            self->m_shared->writeAheadLog = database->useWriteAheadLog();
            // data_version before the first read: another program's commit between the two is
            // then seen as a change (and read again), never missed.
            version = database->dataVersion();
            Snapshot snapshot = database->snapshot();
            // After the first read: in WAL mode that made the index file.
            const QString path = QDir(directory).absoluteFilePath("database.mdb"_L1);
            self->m_shared->stamp
                = std::make_unique<CommitStamp>(path, self->m_shared->writeAheadLog);
            const QByteArray stamp = self->m_shared->stamp->read();
            // The stamp stands for the snapshot only if nobody committed since the version was
            // read; otherwise none is known, and the first isCurrent() asks for a refresh.
            if (database->dataVersion() == version)
                self->m_shared->know(stamp, ++self->m_shared->sequence);
            opened.set_value(std::move(snapshot));
        } catch (const Failure &failure) {
            opened.set_exception(std::make_exception_ptr(StartupError(failure.what())));
            return;
        } catch (...) {
            opened.set_exception(std::current_exception());
            return;
        }
        self->serve(std::move(database), version);
    });
    try {
        store->m_view.load(first.get());
    } catch (...) {
        store->m_shared->thread.join();
        throw;
    }
    return store;
}

SqliteStore::~SqliteStore()
{
    {
        const std::lock_guard lock(m_shared->mutex);
        m_shared->stopping = true;
    }
    m_shared->wake.notify_one();
    if (m_shared->thread.joinable())
        m_shared->thread.join();
    // What the thread posted and this object has not delivered goes with it: nobody is left to
    // resume.
}

bool SqliteStore::writeAheadLog() const
{
    return m_shared->writeAheadLog;
}

void SqliteStore::serve(std::unique_ptr<sqlite::Database> database, qint64 version)
{
    Shared &shared = *m_shared;
    for (;;) {
        std::vector<Request> round;
        {
            std::unique_lock lock(shared.mutex);
            shared.wake.wait(lock, [&shared] { return shared.stopping || !shared.queue.empty(); });
            if (shared.queue.empty())
                break; // stopping, and every request served
            round.assign(std::make_move_iterator(shared.queue.begin()),
                std::make_move_iterator(shared.queue.end()));
            shared.queue.clear();
        }

        Delivery delivery;
        delivery.changes.resize(round.size());
        delivery.failures.resize(round.size());
        // data_version as this round found it, when another program has committed since the
        // View was last read whole.
        std::optional<qint64> changedElsewhere;
        // data_version has been read under the round's write lock.
        bool looked = false;
        bool anyWrite = false;
        for (const Request &request : round)
            anyWrite = anyWrite || bool(request.step);
        try {
            if (anyWrite) {
                sql::Transaction batch(database->connection());
                // Nobody else can commit while this transaction holds the write lock.
                const qint64 now = database->dataVersion();
                looked = true;
                if (now != version)
                    changedElsewhere = now;
                // Until this round's stamp is known, the stamp moves only by its own commit
                // (or by the WAL restarting for it): commands need not wait for the round to
                // see that. Not when the file still holds a change the View lacks.
                if (!changedElsewhere) {
                    const QByteArray before = shared.stamp->read();
                    const std::lock_guard lock(shared.mutex);
                    shared.writing = !before.isNull() && before == shared.knownStamp;
                }
                for (std::size_t i = 0; i < round.size(); ++i) {
                    if (!round[i].step)
                        continue;
                    try {
                        sql::Transaction step(database->connection());
                        delivery.changes[i] = round[i].step(*database);
                        step.commit();
                    } catch (const std::exception &e) {
                        delivery.changes[i] = Change();
                        delivery.failures[i] = e.what();
                    }
                }
                batch.commit();
            }
        } catch (const std::exception &e) {
            // The transaction as a whole did not commit: none of its writes is stored.
            for (std::size_t i = 0; i < round.size(); ++i) {
                if (round[i].step && !delivery.failures[i]) {
                    delivery.changes[i] = Change();
                    delivery.failures[i] = e.what();
                }
            }
        }
        try {
            // Reading takes no write lock: another program's commit is looked for even when
            // the round's writes could not start, the file locked by that program, say.
            if (!looked) {
                const qint64 now = database->dataVersion();
                if (now != version)
                    changedElsewhere = now;
            }
            if (changedElsewhere) {
                delivery.snapshot = database->snapshot();
                // Only now does the View hold that change: a read that failed leaves `version`
                // as it was, and the next round reads again.
                version = *changedElsewhere;
            }
            // The stamp stands for what the View will show only if nobody committed since the
            // last look at data_version; otherwise the next isCurrent() asks again.
            const QByteArray stamp = shared.stamp->read();
            if (database->dataVersion() == version) {
                const std::lock_guard lock(shared.mutex);
                delivery.stamp = stamp;
                delivery.stampSequence = ++shared.sequence;
            }
        } catch (const std::exception &e) {
            sql::logFailure(Failure(e.what()));
            delivery.snapshot.reset();
        }
        // Own commits alone: the View lacks only changes whose writers have not been answered
        // yet, so it answers for the new stamp at once and no command waits on a refresh.
        if (!delivery.snapshot && !delivery.stamp.isNull())
            shared.know(delivery.stamp, delivery.stampSequence);
        {
            const std::lock_guard lock(shared.mutex);
            shared.writing = false;
        }
        for (Request &request : round)
            delivery.waiters.push_back(std::move(request.waiter));
        QMetaObject::invokeMethod(
            this,
            [this, delivery = std::move(delivery)]() mutable { deliver(std::move(delivery)); },
            Qt::QueuedConnection);
    }
    database.reset();
}

void SqliteStore::deliver(Delivery delivery)
{
    {
        platform::PassWatch::Section section(platform::PassWatch::Kind::StoreDeliveries);
        if (delivery.snapshot) {
            m_view.load(std::move(*delivery.snapshot));
        } else {
            for (const Change &change : delivery.changes)
                m_view.apply(change);
        }
    }
    if (!delivery.stamp.isNull())
        m_shared->know(delivery.stamp, delivery.stampSequence);
    for (std::size_t i = 0; i < delivery.waiters.size(); ++i) {
        delivery.waiters[i]->done = true;
        delivery.waiters[i]->failure = delivery.failures[i];
        m_ready.push_back(std::move(delivery.waiters[i]));
    }
    if (!m_resuming)
        resumeReady();
}

void SqliteStore::resumeReady()
{
    // Handlers go on in the order their requests were made, a share of a pass at a time: a
    // round of hundreds of writes must not keep every other connection waiting for its end.
    m_resuming = true;
    platform::PassWatch::Section section(platform::PassWatch::Kind::StoreDeliveries);
    const auto until = std::chrono::steady_clock::now() + platform::PassShare;
    while (!m_ready.empty()) {
        const std::shared_ptr<Waiter> waiter = std::move(m_ready.front());
        m_ready.pop_front();
        --m_pending;
        if (waiter->handle) {
            section.add(1);
            std::exchange(waiter->handle, nullptr).resume();
        }
        if (!m_ready.empty() && std::chrono::steady_clock::now() >= until) {
            QMetaObject::invokeMethod(this, &SqliteStore::resumeReady, Qt::QueuedConnection);
            return;
        }
    }
    m_resuming = false;
}

platform::Task<> SqliteStore::submit(Step step)
{
    auto waiter = std::make_shared<Waiter>();
    {
        const std::lock_guard lock(m_shared->mutex);
        m_shared->queue.push_back(Request {std::move(step), waiter});
    }
    m_shared->wake.notify_one();
    ++m_pending;
    co_await Awaiter(waiter);
}

bool SqliteStore::isCurrent()
{
    const CommitStamp *stamp = m_shared->stamp.get();
    if (!stamp || !stamp->usable())
        return true; // nothing to tell by: only the server's own changes are seen
    // One pread, from the page cache; a mutex nobody holds for long.
    const QByteArray now = stamp->read();
    const std::lock_guard lock(m_shared->mutex);
    return !now.isNull() && (now == m_shared->knownStamp || m_shared->writing);
}

platform::Task<> SqliteStore::refresh()
{
    return submit(nullptr);
}

platform::Task<> SqliteStore::addtolist(QList<ListEntry> entries)
{
    return submit([entries](sqlite::Database &database) {
        Change change;
        for (const ListEntry &entry : entries) {
            if (std::optional<ContactRecord> row
                = database.addtolist(entry.owner, entry.listcode, entry.entry))
                change.putContacts.push_back(std::move(*row));
        }
        return change;
    });
}

platform::Task<> SqliteStore::removefromlist(ListEntry entry)
{
    return submit([entry](sqlite::Database &database) {
        Change change;
        change.removedContacts = database.removefromlist(entry.owner, entry.listcode, entry.entry);
        return change;
    });
}

platform::Task<> SqliteStore::setfriendlyname(QString address, QString name)
{
    return submit([address, name](sqlite::Database &database) {
        return Change {{database.setfriendlyname(address, name)}, {}, {}, {}};
    });
}

platform::Task<> SqliteStore::setpassword(QString address, QString password)
{
    return submit([address, password](sqlite::Database &database) {
        return Change {{database.setpassword(address, password)}, {}, {}, {}};
    });
}

platform::Task<> SqliteStore::removeUser(QString address)
{
    return submit([address](sqlite::Database &database) {
        return Change {{}, {database.removeUser(address)}, {}, {}};
    });
}

platform::Task<> SqliteStore::addUser(QString address, QString password, QString friendlyname)
{
    return submit([address, password, friendlyname](sqlite::Database &database) {
        return Change {{database.addUser(address, password, friendlyname)}, {}, {}, {}};
    });
}

platform::Task<> SqliteStore::addNewUser(QString address, QString password, QString friendlyname)
{
    return submit([address, password, friendlyname](sqlite::Database &database) {
        return Change {{database.addUser(address, password, friendlyname, true)}, {}, {}, {}};
    });
}

} // namespace store
