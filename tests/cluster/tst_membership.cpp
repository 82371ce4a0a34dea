// Servers of a cluster: who is there, who has gone (killed, stopped, left), and a database
// that restarts under them.

#include "cluster/membership.h"
#include "store/postgres/connection.h"
#include "temppostgres.h"
#include "testserver.h"

#include <QSignalSpy>
#include <QTest>

#include <memory>

using namespace Qt::StringLiterals;

namespace {

using cluster::Membership;

constexpr int LeaseMs = 1500;
constexpr int SweepMs = 200;

std::unique_ptr<Membership> joined(const QByteArray &conninfo, const QString &name)
{
    auto member = std::make_unique<Membership>(
            Membership::Settings {conninfo, name, LeaseMs, SweepMs});
    platform::waitHere(member->join());
    return member;
}

// The users the database holds for a server, read on a connection of the test's own.
qint64 usersOf(const QByteArray &conninfo, qint64 epoch)
{
    store::postgres::Connection db(conninfo);
    platform::waitHere(db.open());
    return platform::waitHere(db.exec("SELECT count(*) FROM online WHERE node = $1",
                                      {store::postgres::integer(epoch)}))
            .integer(0, 0);
}

void addUser(const QByteArray &conninfo, const QString &address, qint64 epoch)
{
    store::postgres::Connection db(conninfo);
    platform::waitHere(db.open());
    platform::waitHere(db.exec("INSERT INTO online (address, node, login) VALUES ($1, $2, 1)",
                               {store::postgres::text(address), store::postgres::integer(epoch)}));
}

} // namespace

class tst_Membership : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void goneServersAreSweptWithTheirUsers_data();
    void goneServersAreSweptWithTheirUsers();
    void stoppedServerComesBack();
    void messagesReachTheServerNamed();
    void databaseRestartReapsNobody();

private:
    std::unique_ptr<TempPostgres> m_server;
};

void tst_Membership::initTestCase()
{
    m_server = std::make_unique<TempPostgres>();
    if (!m_server->isRunning())
        QSKIP(qPrintable(m_server->why()));
}

void tst_Membership::goneServersAreSweptWithTheirUsers_data()
{
    QTest::addColumn<QString>("how");
    // Its process killed: the connection, and the lock with it, go at once.
    QTest::newRow("killed") << u"killed"_s;
    // Stopped: the connection stays, the lease runs out.
    QTest::newRow("stopped") << u"stopped"_s;
    // Stopped cleanly: it says so itself.
    QTest::newRow("left") << u"left"_s;
    // Killed while a lock of the same number is held in another database of the same
    // PostgreSQL (another cluster's server): only this database's locks count. Its lease,
    // lengthened as a reload does, has not run out.
    QTest::newRow("killed, its number locked in another database") << u"locked elsewhere"_s;
}

void tst_Membership::goneServersAreSweptWithTheirUsers()
{
    QFETCH(QString, how);
    const QByteArray conninfo = m_server->newDatabase();
    auto a = joined(conninfo, u"a"_s);
    auto b = joined(conninfo, u"b"_s);
    QVERIFY(a->epoch() != b->epoch());
    addUser(conninfo, u"alice@x.org"_s, a->epoch());
    addUser(conninfo, u"bob@x.org"_s, b->epoch());
    QSignalSpy gone(b.get(), &Membership::serverGone);
    // The sweeper waits a lease after joining; nobody is swept meanwhile, nor after.
    QTest::qWait(LeaseMs + 3 * SweepMs);
    QCOMPARE(gone.size(), 0);

    const qint64 epoch = a->epoch();
    store::postgres::Connection other(m_server->newDatabase());
    if (how == "locked elsewhere"_L1) {
        a->follow(60000, SweepMs);
        platform::waitHere(other.open());
        platform::waitHere(other.exec("SELECT pg_advisory_lock(1836281457, $1::int)",
                                      {store::postgres::integer(epoch)}));
        QTest::qWait(3 * SweepMs); // the renewal with the longer lease is in
    }
    if (how == "killed"_L1 || how == "locked elsewhere"_L1)
        a.reset();
    else if (how == "stopped"_L1)
        a->pauseLease(true);
    else
        platform::waitHere(a->leave());
    QTRY_COMPARE_WITH_TIMEOUT(gone.size(), 1, 5000);
    QCOMPARE(gone.first().at(0).toLongLong(), epoch);
    QCOMPARE(gone.first().at(1).toString(), u"a"_s);
    QCOMPARE(usersOf(conninfo, epoch), 0);
    QCOMPARE(usersOf(conninfo, b->epoch()), 1);
}

void tst_Membership::stoppedServerComesBack()
{
    const QByteArray conninfo = m_server->newDatabase();
    auto a = joined(conninfo, u"a"_s);
    auto b = joined(conninfo, u"b"_s);
    QSignalSpy gone(b.get(), &Membership::serverGone);
    QSignalSpy back(a.get(), &Membership::rejoined);
    QTest::qWait(LeaseMs);
    const qint64 old = a->epoch();
    a->pauseLease(true);
    QTRY_COMPARE_WITH_TIMEOUT(gone.size(), 1, 5000);
    a->pauseLease(false);
    QTRY_COMPARE_WITH_TIMEOUT(back.size(), 1, 5000);
    // Under the same epoch: the others route to it as before.
    QCOMPARE(a->epoch(), old);
    // Back, it is not swept again.
    QTest::qWait(LeaseMs + 3 * SweepMs);
    QCOMPARE(gone.size(), 1);
}

void tst_Membership::messagesReachTheServerNamed()
{
    const QByteArray conninfo = m_server->newDatabase();
    auto a = joined(conninfo, u"a"_s);
    auto b = joined(conninfo, u"b"_s);
    QSignalSpy toA(a.get(), &Membership::received);
    QSignalSpy toB(b.get(), &Membership::received);
    platform::waitHere(b->send(a->epoch(), u"OUT OTH alice@x.org"_s));
    QTRY_COMPARE(toA.size(), 1);
    QCOMPARE(toA.first().at(0).toString(), u"OUT OTH alice@x.org"_s);
    QCOMPARE(toB.size(), 0);
}

void tst_Membership::databaseRestartReapsNobody()
{
    const QByteArray conninfo = m_server->newDatabase();
    auto a = joined(conninfo, u"a"_s);
    auto b = joined(conninfo, u"b"_s);
    QSignalSpy goneA(a.get(), &Membership::serverGone);
    QSignalSpy goneB(b.get(), &Membership::serverGone);
    QSignalSpy backA(a.get(), &Membership::connectionChanged);
    QSignalSpy backB(b.get(), &Membership::connectionChanged);
    QTest::qWait(LeaseMs);

    EventLines events;
    QVERIFY(m_server->stop());
    QTRY_VERIFY(!a->isConnected() && !b->isConnected());
    QVERIFY(m_server->start());
    QTRY_VERIFY_WITH_TIMEOUT(a->isConnected() && b->isConnected(), 10000);
    // The operator reads both in the event log, once each per server.
    QCOMPARE(events.lines.filter(u"cluster: lost the database"_s).size(), 2);
    QTRY_COMPARE(events.lines.filter(u"cluster: the database is back"_s).size(), 2);
    // Each has joined again; neither takes the other for gone, though their locks went with
    // the database's restart and came back one after the other.
    QTest::qWait(2 * LeaseMs + 3 * SweepMs);
    QCOMPARE(goneA.size(), 0);
    QCOMPARE(goneB.size(), 0);
}

QTEST_GUILESS_MAIN(tst_Membership)
#include "tst_membership.moc"
