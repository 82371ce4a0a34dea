/*
 * Keeps this server's row in `nodes` alive by a lease and a session lock, removes the rows of
 * servers that have lost either, and turns database notifications into signals. join() opens the
 * connection, makes the tables, registers and starts the renew and sweep timers; reconnect() goes
 * through it again after a loss, while renew() registers afresh by itself when the row has
 * vanished. All statements share one connection, and each hold on it ends before a method that
 * takes its own is awaited.
 */
#include "cluster/membership.h"

#include "platform/clock.h"
#include "platform/events.h"
#include "store/postgres/connection.h"

#include <QPointer>

using namespace Qt::StringLiterals;

namespace cluster {

namespace {

using store::postgres::Connection;
using store::postgres::integer;
using store::postgres::text;

// Made by the first server that joins; UNLOGGED: rebuilt from the live servers and connections
// whenever the database starts afresh.
constexpr const char *Schema[] = {
    "CREATE UNLOGGED TABLE IF NOT EXISTS nodes (epoch bigint PRIMARY KEY, name text NOT NULL, "
    "lease_until timestamptz NOT NULL)",
    // Who is logged in where: one row per user, held by one server's login at a time.
    "CREATE UNLOGGED TABLE IF NOT EXISTS online (address text PRIMARY KEY, node bigint NOT NULL, "
    "login bigint NOT NULL, state text NOT NULL DEFAULT '', version bigint NOT NULL DEFAULT 0)",
    "CREATE INDEX IF NOT EXISTS online_node ON online (node)",
    "CREATE SEQUENCE IF NOT EXISTS node_epochs",
};
// The same lock as the store's writers: the tables are made once.
constexpr const char *LockSchema = "SELECT pg_advisory_xact_lock(1836281456, 1)";
constexpr const char *Begin = "BEGIN";
constexpr const char *Commit = "COMMIT";
constexpr const char *Rollback = "ROLLBACK";

// A sequence starts at 1 and does not hand a number out again after a rollback, so 0 is free to
// mean "no epoch yet".
constexpr const char *NextEpoch = "SELECT nextval('node_epochs')";
// Held by this server's connection for as long as it lives: the database lets it go the moment
// the connection does.
constexpr const char *TakeLock = "SELECT pg_advisory_lock(1836281457, $1::int)";
// Again under the same epoch after the connection's return, or after being swept.
constexpr const char *Register
        = "INSERT INTO nodes (epoch, name, lease_until) "
          "VALUES ($1, $2, now() + $3 * interval '1 millisecond') "
          "ON CONFLICT (epoch) DO UPDATE SET lease_until = now() + $3 * interval '1 millisecond'";
constexpr const char *Renew
        = "UPDATE nodes SET lease_until = now() + $2 * interval '1 millisecond' WHERE epoch = $1";
// A row stays only while its lease runs and its lock is held: the lease catches a server that
// hangs with its connection open, the lock one whose connection ended before the lease did. A lock
// taken with two keys shows in pg_locks with the first as classid, the second as objid, and
// objsubid 2.
constexpr const char *Sweep
        = "DELETE FROM nodes n WHERE n.epoch <> $1 AND (n.lease_until < now() OR NOT EXISTS ("
          "SELECT 1 FROM pg_locks l WHERE l.locktype = 'advisory' AND l.classid = 1836281457 "
          "AND l.objid::bigint = n.epoch AND l.objsubid = 2 AND l.granted AND l.database = "
          "(SELECT oid FROM pg_database WHERE datname = current_database()))) "
          "RETURNING epoch, name";
constexpr const char *Deregister = "DELETE FROM nodes WHERE epoch = $1 RETURNING epoch, name";
// No foreign key ties `online` to `nodes`, so whoever deletes a server's row must run this in the
// same transaction.
constexpr const char *DropUsers = "DELETE FROM online WHERE node = $1";
constexpr const char *Notify = "SELECT pg_notify($1, $2)";

// The same name is spelled out in broadcastChannel() and in the LISTEN of join(); the three must
// change together.
constexpr auto Broadcast = "msnpd_cluster"_L1;
// Link's notices open with "n" and a tab, so none of them can be taken for this prefix.
constexpr auto Gone = "gone "_L1;

} // namespace

// Epoch 7 gives msnpd_node_7. The name must stay lower case: an unquoted LISTEN folds its channel
// to lower case, while pg_notify takes the text as it is.
QString Membership::channelOf(qint64 epoch)
{
    return u"msnpd_node_"_s + QString::number(epoch);
}

const char *Membership::broadcastChannel()
{
    return "msnpd_cluster";
}

Membership::Membership(Settings settings, QObject *parent)
    : QObject(parent)
    , m_settings(std::move(settings))
    , m_connection(std::make_unique<Connection>(m_settings.conninfo))
{
    m_connection->setDeadline(m_settings.deadlineMs);
    // A lease of 9000 ms is renewed every 3000, so a single failed renewal does not let it lapse;
    // below 300 ms the floor of 100 applies.
    m_renewTimer.setInterval(std::max(100, m_settings.leaseMs / 3));
    m_sweepTimer.setInterval(m_settings.sweepMs);
    // Single shot, as reconnect() starts it again itself after a failed attempt: the second's wait
    // counts from the end of that attempt.
    m_reconnectTimer.setSingleShot(true);
    m_reconnectTimer.setInterval(1000);
    connect(&m_renewTimer, &QTimer::timeout, this, [this] { renew(); });
    connect(&m_sweepTimer, &QTimer::timeout, this, [this] { sweep(); });
    connect(&m_reconnectTimer, &QTimer::timeout, this, [this] { reconnect(); });
    connect(m_connection.get(), &Connection::notified, this, &Membership::onNotified);
    connect(m_connection.get(), &Connection::lost, this, &Membership::onLost);
}

Membership::~Membership() = default;

bool Membership::isConnected() const
{
    return m_connection->isOpen();
}

platform::Task<> Membership::join()
{
    Connection &db = *m_connection;
    co_await db.open();
    {
        auto hold = co_await db.hold();
        co_await db.exec(Begin);
        try {
            // Without the lock, two sessions creating the same table at once can fail even with IF
            // NOT EXISTS. It is let go at the commit.
            co_await db.exec(LockSchema);
            for (const char *statement : Schema)
                co_await db.exec(statement);
        } catch (const store::Failure &) {
            // Closing ends the open transaction, so no ROLLBACK is needed; the caller gets the
            // failure.
            db.close();
            throw;
        }
        co_await db.exec(Commit);
        // LISTEN lasts as long as the session, so each new connection has to say it again.
        co_await db.exec("LISTEN msnpd_cluster");
    }
    co_await registerHere();
    m_joinedAt = platform::monotonicMs();
    m_renewTimer.start();
    m_sweepTimer.start();
}

platform::Task<> Membership::registerHere()
{
    Connection &db = *m_connection;
    auto hold = co_await db.hold();
    // One epoch for the life of the process: the others route to it, and know it, across a
    // restart of the database or a sweep.
    if (m_epoch == 0)
        m_epoch = (co_await db.exec(NextEpoch)).integer(0, 0);
    // The lock comes before the row: a sweep that saw the row without its lock would delete it. On
    // a new connection this waits until the old session has let go; on the same one it is granted
    // again at once.
    co_await db.exec(TakeLock, {integer(m_epoch)});
    co_await db.exec(Register,
                     {integer(m_epoch), text(m_settings.name), integer(m_settings.leaseMs)});
    // An identifier, made of a number: nothing of the outside in it.
    co_await db.exec("LISTEN " + channelOf(m_epoch).toLatin1());
}

platform::Task<> Membership::renew()
{
    if (m_busy || m_paused || m_leaving || !m_connection->isOpen())
        co_return;
    m_busy = true;
    QPointer<Membership> self(this);
    try {
        Connection &db = *m_connection;
        // The inner coroutine confines the hold to this one statement, so that registerHere() can
        // take its own below.
        const store::postgres::Result renewed = co_await [&]() -> platform::Task<store::postgres::Result> {
            auto hold = co_await db.hold();
            co_return co_await db.exec(Renew, {integer(m_epoch), integer(m_settings.leaseMs)});
        }();
        if (!self)
            co_return;
        if (renewed.affected() == 0) {
            // Swept while this server could not renew (it was stopped): back under the same
            // epoch; its users are claimed again.
            co_await registerHere();
            m_joinedAt = platform::monotonicMs();
            // Link answers by reading the others afresh and claiming its users again, so the row
            // must be back first.
            emit rejoined();
        }
    } catch (const store::Failure &) {
        // The connection's loss is handled where it is reported.
    }
    // Reached after a failure too: left set, the flag would stop every later renewal.
    if (self)
        m_busy = false;
}

platform::Task<> Membership::sweep()
{
    // For one lease after joining nothing is swept: after an outage of the database the other
    // servers' leases may have run out as well, and this gives them time to return.
    if (m_leaving || !m_connection->isOpen()
        || platform::monotonicMs() - m_joinedAt < m_settings.leaseMs)
        co_return;
    Connection &db = *m_connection;
    try {
        auto hold = co_await db.hold();
        co_await db.exec(Begin);
        bool failed = false;
        try {
            // When two servers sweep at once, the second waits for the first's row locks and then
            // finds the rows gone, so a departure is announced once.
            const store::postgres::Result swept = co_await db.exec(Sweep, {integer(m_epoch)});
            for (int row = 0; row < swept.rows(); ++row) {
                const qint64 epoch = swept.integer(row, 0);
                co_await db.exec(DropUsers, {integer(epoch)});
                // Delivered only at the commit, and to this session too: the sweeper learns of the
                // departure through onNotified() like the others.
                co_await db.exec(Notify, {text(Broadcast), text(Gone + QString::number(epoch)
                                                                  + u' ' + swept.text(row, 1))});
            }
            co_await db.exec(Commit);
        } catch (const store::Failure &) {
            failed = true;
        }
        // A catch block cannot co_await, hence the flag. Without the rollback the shared
        // connection would stay in a failed transaction and refuse what follows.
        if (failed && db.isOpen())
            co_await db.exec(Rollback);
    } catch (const store::Failure &) {
        // Tried again at the next sweep.
    }
}

platform::Task<> Membership::leave()
{
    // Set before the first wait and not cleared again, so that closing the connection below does
    // not start a reconnect.
    m_leaving = true;
    m_renewTimer.stop();
    m_sweepTimer.stop();
    Connection &db = *m_connection;
    if (!db.isOpen() || m_epoch == 0)
        co_return;
    auto hold = co_await db.hold();
    co_await db.exec(Begin);
    co_await db.exec(Deregister, {integer(m_epoch)});
    co_await db.exec(DropUsers, {integer(m_epoch)});
    co_await db.exec(Notify, {text(Broadcast), text(Gone + QString::number(m_epoch) + u' '
                                                   + m_settings.name)});
    co_await db.exec(Commit);
    db.close();
}

// Outside a transaction block, so the notice leaves as soon as the statement is done. With nobody
// listening on the channel it is dropped without an error.
platform::Task<> Membership::send(qint64 epoch, const QString &payload)
{
    Connection &db = *m_connection;
    auto hold = co_await db.hold();
    co_await db.exec(Notify, {text(channelOf(epoch)), text(payload)});
}

void Membership::follow(int leaseMs, int sweepMs)
{
    // Compared before the settings are overwritten, which in turn comes before renew(), since that
    // reads the lease from them.
    const bool changed = leaseMs != m_settings.leaseMs;
    m_settings.leaseMs = leaseMs;
    m_settings.sweepMs = sweepMs;
    // The others see the new lease at once.
    if (changed)
        renew();
    // setInterval restarts a running timer: only when the interval changes.
    if (const int renewMs = std::max(100, leaseMs / 3); m_renewTimer.interval() != renewMs)
        m_renewTimer.setInterval(renewMs);
    if (m_sweepTimer.interval() != sweepMs)
        m_sweepTimer.setInterval(sweepMs);
}

// Stops the renewals alone: connection and lock stay, so the lease runs out as if the server hung.
// If it was swept meanwhile, the first renewal after the pause finds no row and registers again.
void Membership::pauseLease(bool paused)
{
    m_paused = paused;
}

void Membership::onNotified(const QString &channel, const QString &payload)
{
    if (channel == Broadcast && payload.startsWith(Gone)) {
        // "gone 7 alpha" leaves "7 alpha": epoch 7, name "alpha". Only the first space splits, so
        // a name may hold spaces; with none, left(-1) returns the whole text and the name is
        // empty.
        const QString rest = payload.mid(Gone.size());
        const qsizetype space = rest.indexOf(u' ');
        const qint64 epoch = rest.left(space).toLongLong();
        if (epoch != m_epoch)
            emit serverGone(epoch, space < 0 ? QString() : rest.mid(space + 1));
    } else if (channel == Broadcast) {
        // The sender's session hears its own broadcasts as well; Link passes over those with its
        // own epoch.
        emit broadcast(payload);
    } else if (channel == channelOf(m_epoch)) {
        emit received(payload);
    }
}

void Membership::onLost(const QString &why)
{
    // The flag keeps it to one warning per outage, however many attempts fail; reconnect() clears
    // it once joined.
    if (!m_leaving && !std::exchange(m_lostLogged, true))
        platform::events::log(platform::events::Priority::Warning,
            u"cluster: lost the database (%1); presence does not cross between servers, and list "
            "edits are answered 500, until it is back"_s.arg(
                platform::events::clipped(why)));
    emit connectionChanged(false);
    if (!m_leaving && !m_reconnectTimer.isActive())
        m_reconnectTimer.start();
}

platform::Task<> Membership::reconnect()
{
    QPointer<Membership> self(this);
    bool joined = false;
    try {
        // Neither timer may fire on a connection that is only half set up; join() starts both as
        // its last step.
        m_renewTimer.stop();
        m_sweepTimer.stop();
        co_await join();
        joined = true;
    } catch (const store::Failure &) {
    }
    if (!self)
        co_return;
    if (joined) {
        if (std::exchange(m_lostLogged, false))
            platform::events::log(platform::events::Priority::Notice,
                u"cluster: the database is back; this server has joined again"_s);
        // Sent once the epoch is registered and its channel listened to, as Link starts claiming
        // its users again on this signal.
        emit connectionChanged(true);
    } else {
        m_reconnectTimer.start();
    }
}

} // namespace cluster
