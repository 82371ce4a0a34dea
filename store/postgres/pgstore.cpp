/*
 * Serves users and list entries from an in-memory View and keeps it in step with a PostgreSQL
 * database that several servers write to. A write takes a database-wide lock, catches the View up,
 * lets a plan work out the change from it, stamps the rows with a new change number and announces
 * that number by NOTIFY. Other servers hear the number and read the rows stamped later than what
 * they have. m_version is the change the View has reached, m_announced the highest one heard of.
 * Transactions share one connection, so each runs while its caller holds it. When the connection
 * is lost, a timer repeats the connecting steps until they succeed.
 */
#include "store/postgres/pgstore.h"

#include "store/fields.h"
#include "store/postgres/connection.h"

#include <QPointer>

#include <algorithm>
#include <exception>

using namespace Qt::StringLiterals;

namespace store::postgres {

namespace {

// The tables; made when the database has none. Text is UTF-8; the store's characters are
// Latin-1, so every one of them has its own code point.
constexpr const char *Schema[] = {
    "CREATE TABLE IF NOT EXISTS users (rowid bigint PRIMARY KEY, id bigint, "
    "\"Email Address\" text, password text, friendlyname text, version bigint NOT NULL)",
    "CREATE TABLE IF NOT EXISTS contact (rowid bigint PRIMARY KEY, fid bigint, tid bigint, "
    "type text, version bigint NOT NULL)",
    "CREATE TABLE IF NOT EXISTS removed (tbl text NOT NULL, rowid bigint NOT NULL, "
    "version bigint NOT NULL)",
    "CREATE INDEX IF NOT EXISTS users_version ON users (version)",
    "CREATE INDEX IF NOT EXISTS contact_version ON contact (version)",
    "CREATE INDEX IF NOT EXISTS removed_version ON removed (version)",
    "CREATE SEQUENCE IF NOT EXISTS changes",
    "CREATE SEQUENCE IF NOT EXISTS users_rowid",
    "CREATE SEQUENCE IF NOT EXISTS contact_rowid",
    // The last change made, and the changes up to which `removed` has been emptied.
    "CREATE TABLE IF NOT EXISTS store_state (version bigint NOT NULL, pruned bigint NOT NULL)",
    "INSERT INTO store_state SELECT 0, 0 WHERE NOT EXISTS (SELECT 1 FROM store_state)",
};

// Writers (and the one that makes the tables) take this lock for their transaction.
constexpr const char *LockWrites = "SELECT pg_advisory_xact_lock(1836281456, 1)";
// Writers use the server's default level, normally READ COMMITTED, where a statement sees what was
// committed before it began. Under REPEATABLE READ the snapshot would date from the lock
// statement, before the wait for the lock, and miss the change of the writer waited for.
constexpr const char *Begin = "BEGIN";
// One snapshot for all the reads of a catch-up: without it a commit between two SELECTs could give
// rows that do not match the version read first.
constexpr const char *BeginSnapshot = "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY";
constexpr const char *Commit = "COMMIT";
constexpr const char *Rollback = "ROLLBACK";
constexpr const char *Listen = "LISTEN msnpd_store";
// The same name stands inside Listen and Notify; the three must change together.
constexpr const char *Channel = "msnpd_store";

constexpr const char *State = "SELECT version, pruned FROM store_state";
constexpr const char *AllUsers
        = "SELECT rowid, id, \"Email Address\", password, friendlyname FROM users ORDER BY rowid";
constexpr const char *AllContacts = "SELECT rowid, fid, tid, type FROM contact ORDER BY rowid";
// Strictly greater: a View at change 41 gets the rows stamped 42 and later.
constexpr const char *UsersSince = "SELECT rowid, id, \"Email Address\", password, friendlyname "
                                   "FROM users WHERE version > $1 ORDER BY rowid";
constexpr const char *ContactsSince
        = "SELECT rowid, fid, tid, type FROM contact WHERE version > $1 ORDER BY rowid";
constexpr const char *RemovedSince = "SELECT tbl, rowid FROM removed WHERE version > $1";

// A sequence does not go back on ROLLBACK, so change numbers may have gaps; readers rely on their
// order alone.
constexpr const char *NextChange = "SELECT nextval('changes')";
constexpr const char *NextUser = "SELECT nextval('users_rowid')";
constexpr const char *NextContact = "SELECT nextval('contact_rowid')";
// Serves new and changed rows alike, the rowid deciding which. All columns are written, so the
// caller must supply the whole record.
constexpr const char *PutUser
        = "INSERT INTO users (rowid, id, \"Email Address\", password, friendlyname, version) "
          "VALUES ($1, $2, $3, $4, $5, $6) ON CONFLICT (rowid) DO UPDATE SET id = $2, "
          "\"Email Address\" = $3, password = $4, friendlyname = $5, version = $6";
constexpr const char *PutContact
        = "INSERT INTO contact (rowid, fid, tid, type, version) VALUES ($1, $2, $3, $4, $5) "
          "ON CONFLICT (rowid) DO UPDATE SET fid = $2, tid = $3, type = $4, version = $5";
constexpr const char *DeleteUser = "DELETE FROM users WHERE rowid = $1";
constexpr const char *DeleteContact = "DELETE FROM contact WHERE rowid = $1";
// A deleted row can carry no version, so its removal is recorded here for the other Views to find.
constexpr const char *NoteRemoved = "INSERT INTO removed (tbl, rowid, version) VALUES ($1, $2, $3)";
constexpr const char *SetVersion = "UPDATE store_state SET version = $1";
constexpr const char *Prune = "DELETE FROM removed WHERE version <= $1";
constexpr const char *SetPruned = "UPDATE store_state SET pruned = $1";
// PostgreSQL delivers the notification when the transaction commits, and drops it on ROLLBACK.
constexpr const char *Notify = "SELECT pg_notify('msnpd_store', $1)";

constexpr const char *AnyRow
        = "SELECT EXISTS (SELECT 1 FROM users) OR EXISTS (SELECT 1 FROM contact)";
// After setval to 57 the next nextval gives 58.
constexpr const char *SetUserSequence = "SELECT setval('users_rowid', $1)";
constexpr const char *SetContactSequence = "SELECT setval('contact_rowid', $1)";

// Reads columns by position, so AllUsers and UsersSince must keep the same column order.
UserRecord userRow(const Result &rows, int row)
{
    UserRecord user;
    user.rowid = rows.integer(row, 0);
    // A NULL id is kept apart from a stored 0 by noId, so that putUser() can write NULL back.
    user.noId = rows.isNull(row, 1);
    user.id = user.noId ? 0 : rows.integer(row, 1);
    user.address = rows.text(row, 2);
    user.password = rows.text(row, 3);
    user.friendlyname = rows.text(row, 4);
    return user;
}

// Positions follow AllContacts and ContactsSince; fid and tid may be NULL and stay so.
ContactRecord contactRow(const Result &rows, int row)
{
    return ContactRecord {rows.integer(row, 0), rows.optionalInteger(row, 1),
                          rows.optionalInteger(row, 2), rows.text(row, 3)};
}

bool isEmpty(const Change &change)
{
    return change.putUsers.empty() && change.removedUsers.empty() && change.putContacts.empty()
           && change.removedContacts.empty();
}

// For plans that cannot go on without the user: the Failure leaves through transaction(), which
// rolls back, so nothing of the change is stored.
const UserRecord &existing(const View &view, const QString &address, const char *what)
{
    const UserRecord *user = view.find(address);
    if (!user)
        throw Failure(what);
    return *user;
}

} // namespace

// Only sets things up; connect() does the first network work. m_connection is built from
// m_conninfo, so the class must declare m_conninfo first.
PgStore::PgStore(QByteArray conninfo, int deadlineMs)
    : m_conninfo(std::move(conninfo))
    , m_connection(std::make_unique<Connection>(m_conninfo))
{
    m_connection->setDeadline(deadlineMs);
    m_reconnect.setSingleShot(true);
    m_reconnect.setInterval(ReconnectMs);
    QObject::connect(&m_reconnect, &QTimer::timeout, this, [this] { reconnect(); });
    QObject::connect(m_connection.get(), &Connection::lost, this, &PgStore::onLost);
    QObject::connect(m_connection.get(), &Connection::notified, this,
                     [this](const QString &channel, const QString &payload, int from) {
                         // Our own writes are in the View when their commit returns.
                         if (from != m_connection->serverProcess())
                             onNotified(channel, payload);
                     });
}

PgStore::~PgStore() = default;

// A Failure while connecting comes out as a StartupError, and the store made so far is destroyed
// on the way.
platform::Task<std::unique_ptr<PgStore>> PgStore::open(QByteArray conninfo, int deadlineMs)
{
    std::unique_ptr<PgStore> store(new PgStore(std::move(conninfo), deadlineMs));
    try {
        co_await store->connect();
    } catch (const Failure &failure) {
        throw StartupError(std::string("cluster database: ") + failure.what());
    }
    co_return store;
}

// Used at startup and again after a loss. m_version survives a loss, so a reconnection normally
// reads just what changed meanwhile.
platform::Task<> PgStore::connect()
{
    Connection &db = *m_connection;
    co_await db.open();
    auto hold = co_await db.hold();
    try {
        co_await transaction(Begin, [&]() -> platform::Task<> {
            // Two servers starting together could both find a table absent, and CREATE ... IF NOT
            // EXISTS can then fail in one of them; the lock makes them take turns.
            co_await db.exec(LockWrites);
            for (const char *statement : Schema)
                co_await db.exec(statement);
        });
        // Must come before the catch-up: a change committed between the two is then either read or
        // notified. The other way round it could be missed until a later one.
        co_await db.exec(Listen);
        co_await transaction(BeginSnapshot, [this]() -> platform::Task<> { co_await catchUp(); });
    } catch (const Failure &) {
        // An open connection that does not listen or has not caught up would pass for a working
        // one in isConnected().
        db.close();
        throw;
    }
}

bool PgStore::isConnected() const
{
    return m_connection->isOpen();
}

// Asks nothing of the database: with the View at 41 and 42 announced, this is false until
// catchUp() brings m_version to 42.
bool PgStore::isCurrent()
{
    return m_version >= m_announced;
}

// Whether the connection is open is asked once it is held, as it may have been lost during the
// wait.
platform::Task<> PgStore::refresh()
{
    Connection &db = *m_connection;
    auto hold = co_await db.hold();
    if (!db.isOpen())
        co_return; // reads answer from memory meanwhile; the reconnection catches up
    co_await transaction(BeginSnapshot, [this]() -> platform::Task<> { co_await catchUp(); });
}

// The caller must hold the connection, or another caller's statements could land inside the
// transaction. The body is kept in this coroutine's frame, so what its lambda captured lives until
// its task ends.
platform::Task<> PgStore::transaction(const char *begin, std::function<platform::Task<>()> body)
{
    Connection &db = *m_connection;
    std::exception_ptr failure;
    try {
        co_await db.exec(begin);
        co_await body();
        co_await db.exec(Commit);
    } catch (...) {
        // co_await is not allowed inside a catch handler, so the exception is kept and the
        // ROLLBACK is sent after it.
        failure = std::current_exception();
    }
    if (!failure)
        co_return;
    // On a lost connection there is nothing to send; the server ends the open transaction itself.
    // A failing ROLLBACK is swallowed so that the caller gets the first error.
    if (db.isOpen()) {
        try {
            co_await db.exec(Rollback);
        } catch (const Failure &) {
        }
    }
    std::rethrow_exception(failure);
}

// Must run inside a transaction, under either the snapshot or the write lock, so that the version
// and the rows belong together. It reads committed changes only, so the View stays right even if
// the surrounding write is rolled back afterwards.
platform::Task<> PgStore::catchUp()
{
    Connection &db = *m_connection;
    const Result state = co_await db.exec(State);
    if (state.rows() != 1)
        throw Failure("the cluster database's store_state table should hold one row");
    const qint64 version = state.integer(0, 0);
    const qint64 pruned = state.integer(0, 1);
    if (version == m_version)
        co_return;
    // With the View at 2500 and pruned at 3000, the notes of removals 2501 to 3000 are gone and
    // deleted rows would stay in the View. With pruned at 2500 or less the differences suffice. A
    // version below ours means the database went back, so differences say nothing.
    if (m_version < 0 || pruned > m_version || version < m_version) {
        // The first read, or removals this View has not seen are gone: everything again.
        const Result users = co_await db.exec(AllUsers);
        const Result contacts = co_await db.exec(AllContacts);
        Snapshot snapshot;
        snapshot.users.reserve(size_t(users.rows()));
        for (int row = 0; row < users.rows(); ++row)
            snapshot.users.push_back(userRow(users, row));
        snapshot.contacts.reserve(size_t(contacts.rows()));
        for (int row = 0; row < contacts.rows(); ++row)
            snapshot.contacts.push_back(contactRow(contacts, row));
        m_view.load(std::move(snapshot));
    } else {
        const QList<Value> since {integer(m_version)};
        const Result users = co_await db.exec(UsersSince, since);
        const Result contacts = co_await db.exec(ContactsSince, since);
        const Result removed = co_await db.exec(RemovedSince, since);
        Change change;
        for (int row = 0; row < users.rows(); ++row)
            change.putUsers.push_back(userRow(users, row));
        for (int row = 0; row < contacts.rows(); ++row)
            change.putContacts.push_back(contactRow(contacts, row));
        // A row both added and removed since the last read shows up here alone, so the View may be
        // told to remove a rowid it never had.
        for (int row = 0; row < removed.rows(); ++row) {
            const qint64 rowid = removed.integer(row, 1);
            // A row written again since it was removed is not removed: rowids are never reused.
            if (removed.text(row, 0) == "u"_L1)
                change.removedUsers.push_back(rowid);
            else
                change.removedContacts.push_back(rowid);
        }
        m_view.apply(change);
    }
    // Set after the View has changed: if a query above throws, the next catch-up starts again from
    // the same point.
    m_version = version;
    // The read may run ahead of the notification for the same change.
    m_announced = std::max(m_announced, version);
}

// The plan sees the latest committed state, and the lock keeps other writers out until the commit,
// so what it decides still holds when stored. The plan may throw to refuse the change.
platform::Task<> PgStore::write(Plan plan)
{
    Connection &db = *m_connection;
    auto hold = co_await db.hold();
    if (!db.isOpen())
        throw Failure("the cluster database is not reachable");
    Change change;
    qint64 version = 0;
    co_await transaction(Begin, [&]() -> platform::Task<> {
        co_await db.exec(LockWrites);
        co_await catchUp();
        change = plan(m_view);
        // Nothing to do: the transaction commits empty, version stays 0, and no number is used or
        // announced.
        if (isEmpty(change))
            co_return;
        // Taken under the lock, so numbers become visible in order. If 43 could commit before 42,
        // a View that had read 43 would ask for rows above 43 and never see 42.
        version = (co_await db.exec(NextChange)).integer(0, 0);
        const Value stamp = integer(version);
        for (UserRecord &user : change.putUsers) {
            // Rowid 0 marks a new user. If the sequence gives 58, rowid and id both become 58;
            // they are set in the change itself, so the View later gets them too.
            if (user.rowid == 0) {
                user.rowid = (co_await db.exec(NextUser)).integer(0, 0);
                user.id = user.rowid;
            }
            co_await putUser(user, stamp);
        }
        for (const qint64 rowid : change.removedUsers) {
            // The deletion and its note share the transaction, so no reader finds one without the
            // other.
            co_await db.exec(DeleteUser, {integer(rowid)});
            co_await db.exec(NoteRemoved, {text(u"u"_s), integer(rowid), stamp});
        }
        for (ContactRecord &contact : change.putContacts) {
            if (contact.rowid == 0)
                contact.rowid = (co_await db.exec(NextContact)).integer(0, 0);
            co_await putContact(contact, stamp);
        }
        for (const qint64 rowid : change.removedContacts) {
            co_await db.exec(DeleteContact, {integer(rowid)});
            co_await db.exec(NoteRemoved, {text(u"c"_s), integer(rowid), stamp});
        }
        // Keeps the removed table short. Were RemovedKept 5000, change 12000 would drop the notes
        // up to 7000 and record 7000 as pruned, which makes Views older than that reload in full.
        // If a multiple of 1000 falls in a gap, a later one does the work.
        if (version % 1000 == 0 && version > RemovedKept) {
            co_await db.exec(Prune, {integer(version - RemovedKept)});
            co_await db.exec(SetPruned, {integer(version - RemovedKept)});
        }
        co_await announce(stamp);
    });
    if (version == 0)
        co_return;
    // Reached after the commit has returned, so a failed write leaves the View without the change.
    // Our own notification is ignored, which makes this the place where the View learns of it.
    m_view.apply(change);
    m_version = version;
    m_announced = std::max(m_announced, version);
}

// The values follow the order of $1 to $6 in PutUser; a user without an id gets NULL, not 0.
platform::Task<> PgStore::putUser(const UserRecord &user, const Value &stamp)
{
    co_await m_connection->exec(PutUser, {integer(user.rowid), user.noId ? Value() : integer(user.id),
                                          text(user.address), text(user.password),
                                          text(user.friendlyname), stamp});
}

platform::Task<> PgStore::putContact(const ContactRecord &contact, const Value &stamp)
{
    co_await m_connection->exec(PutContact, {integer(contact.rowid), integer(contact.fid),
                                             integer(contact.tid), text(contact.type), stamp});
}

// Both happen in the writer's transaction, so whoever is notified of a number finds store_state at
// that number or beyond.
platform::Task<> PgStore::announce(const Value &stamp)
{
    co_await m_connection->exec(SetVersion, {stamp});
    co_await m_connection->exec(Notify, {stamp});
}

// The batch is one change: if one entry names an unknown user, none is stored.
platform::Task<> PgStore::addtolist(QList<ListEntry> entries)
{
    return write([entries](const View &view) {
        Change change;
        for (const ListEntry &entry : entries) {
            const UserRecord &from
                    = existing(view, entry.owner, "addtolist: no user record for the owner");
            const UserRecord &to
                    = existing(view, entry.entry, "addtolist: no user record for the entry");
            // An entry stored twice would be sent twice in every list and every presence round;
            // nor twice in one batch.
            if (!view.findEntries(from.id, to.id, entry.listcode).empty())
                continue;
            // Codes are compared in lower case but stored as given: "ab" and then "AB" for the
            // same two users in one batch store one row, spelled "ab".
            const QString code = lowerCase(entry.listcode);
            const bool inBatch = std::any_of(
                    change.putContacts.cbegin(), change.putContacts.cend(),
                    [&](const ContactRecord &added) {
                        return added.fid == from.id && added.tid == to.id
                               && lowerCase(added.type) == code;
                    });
            // Rowid 0 has write() draw a number from the contact sequence.
            if (!inBatch)
                change.putContacts.push_back(ContactRecord {0, from.id, to.id, entry.listcode});
        }
        return change;
    });
}

// An unknown owner or entry is no error: the change stays empty and write() ends without using a
// number.
platform::Task<> PgStore::removefromlist(ListEntry entry)
{
    return write([entry](const View &view) {
        Change change;
        const UserRecord *from = view.find(entry.owner);
        const UserRecord *to = from ? view.find(entry.entry) : nullptr;
        // Every copy of the entry goes, as one change; a copy left would keep it listed.
        if (to)
            change.removedContacts = view.findEntries(from->id, to->id, entry.listcode);
        return change;
    });
}

platform::Task<> PgStore::setfriendlyname(QString address, QString name)
{
    return write([address, name](const View &view) {
        // A copy of the whole record, as PutUser writes all columns. The View was caught up under
        // the lock, so the other columns go back with their latest values.
        UserRecord user = existing(view, address, "SetFriendlyname: no user record for the address");
        user.friendlyname = name;
        return Change {{user}, {}, {}, {}};
    });
}

platform::Task<> PgStore::setpassword(QString address, QString password)
{
    return write([address, password](const View &view) {
        UserRecord user = existing(view, address, "SetPassword: no user record for the address");
        user.password = password;
        return Change {{user}, {}, {}, {}};
    });
}

// The plan removes the user's own row; contact rows that name its id are not part of the change.
platform::Task<> PgStore::removeUser(QString address)
{
    return write([address](const View &view) {
        const UserRecord &user
                = existing(view, address, "DeleteUser: no user record for the address");
        return Change {{}, {user.rowid}, {}, {}};
    });
}

// Adds without looking the address up; addNewUser() is the one that refuses an address already
// present.
platform::Task<> PgStore::addUser(QString address, QString password, QString friendlyname)
{
    return write([address, password, friendlyname](const View &) {
        return Change {{UserRecord {0, 0, false, address, password, friendlyname}}, {}, {}, {}};
    });
}

platform::Task<> PgStore::addNewUser(QString address, QString password, QString friendlyname)
{
    // Decided under the write lock, by the database's rows: another server or command may have
    // added the address since the caller looked.
    return write([address, password, friendlyname](const View &view) {
        // The throw comes before a change number is taken, and the rollback releases the lock.
        if (view.find(address))
            throw Failure((address + u" is already a user"_s).toStdString());
        return Change {{UserRecord {0, 0, false, address, password, friendlyname}}, {}, {}, {}};
    });
}

// Keeps the rowids and ids of the snapshot rather than drawing new ones, so both sequences must be
// moved past them before the next write().
platform::Task<> PgStore::importAll(Snapshot snapshot, qint64 nextId)
{
    Connection &db = *m_connection;
    auto hold = co_await db.hold();
    co_await transaction(Begin, [&]() -> platform::Task<> {
        co_await db.exec(LockWrites);
        // PostgreSQL sends a boolean as the text "t" or "f". Asked under the lock, so no other
        // writer can add a row between the check and the copy.
        if ((co_await db.exec(AnyRow)).text(0, 0) == "t"_L1)
            throw Failure("the cluster database holds users or list entries already; the copy "
                          "goes only into an empty one");
        const Value stamp = integer((co_await db.exec(NextChange)).integer(0, 0));
        // With nextId 58 and a highest rowid of 40, the sequence is set to 57 and the next new
        // user gets 58; a rowid of 70 would make that 71.
        qint64 lastUser = nextId - 1;
        for (const UserRecord &user : snapshot.users) {
            co_await putUser(user, stamp);
            lastUser = std::max(lastUser, user.rowid);
        }
        qint64 lastContact = 0;
        for (const ContactRecord &contact : snapshot.contacts) {
            co_await putContact(contact, stamp);
            lastContact = std::max(lastContact, contact.rowid);
        }
        // setval refuses a value below the sequence's minimum, 1 here, so an import without rows
        // leaves the sequence as it is.
        if (lastUser > 0)
            co_await db.exec(SetUserSequence, {integer(lastUser)});
        if (lastContact > 0)
            co_await db.exec(SetContactSequence, {integer(lastContact)});
        co_await announce(stamp);
    });
    // Others learn of it by NOTIFY; this store reads it now.
    co_await transaction(BeginSnapshot, [this]() -> platform::Task<> { co_await catchUp(); });
}

void PgStore::onNotified(const QString &channel, const QString &payload)
{
    if (channel != QLatin1StringView(Channel))
        return;
    bool ok = false;
    const qint64 version = payload.toLongLong(&ok);
    // A number the View has reached already, or a payload that is no number, calls for no read.
    if (!ok || version <= m_version)
        return;
    m_announced = std::max(m_announced, version);
    // Caught up at once, so that a command rarely finds the View behind.
    if (m_catchUpScheduled)
        return;
    // A burst of notifications shares one refresh. One that arrives while it runs just raises
    // m_announced; if the snapshot was taken before that change, isCurrent() stays false and a
    // later refresh() brings it in.
    m_catchUpScheduled = true;
    // The store is passed as a parameter because a coroutine copies its parameters into its frame;
    // a capture would live in the temporary lambda, gone once this statement ends.
    [](PgStore *store) -> platform::Task<> {
        // The store may be destroyed while the refresh waits; the flag is then left alone.
        QPointer<PgStore> self(store);
        try {
            co_await store->refresh();
        } catch (const Failure &) {
            // The next command's refresh tries again.
        }
        if (self)
            self->m_catchUpScheduled = false;
    }(this);
}

void PgStore::onLost(const QString &why)
{
    Q_UNUSED(why);
    // Until the connection is back, nothing tells of other servers' changes: the View counts
    // as behind, and commands read what it has.
    emit connectionChanged(false);
    // An attempt under way restarts the timer itself when it fails, so a loss during it must not
    // start a second one.
    if (!m_reconnect.isActive() && !m_reconnecting)
        m_reconnect.start();
}

platform::Task<> PgStore::reconnect()
{
    m_reconnecting = true;
    QPointer<PgStore> self(this);
    bool connected = false;
    try {
        co_await connect();
        connected = true;
    } catch (const Failure &) {
    }
    // The store was destroyed during the wait, so no member may be touched any more.
    if (!self)
        co_return;
    m_reconnecting = false;
    // Sent once connect() is through, when the View has caught up and notifications arrive again.
    // Otherwise the single-shot timer is started for another attempt.
    if (connected)
        emit connectionChanged(true);
    else
        m_reconnect.start();
}

} // namespace store::postgres
