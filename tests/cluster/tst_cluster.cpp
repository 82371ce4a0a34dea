// Two servers on one PostgreSQL database, as an operator runs them: each user sees the others'
// presence whichever server they are on, a login on one orders off the other's, and a server
// that goes is noticed by the other.

#include "loopbackclient.h"
#include "temppostgres.h"
#include "testserver.h"

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <memory>

using namespace Qt::StringLiterals;

namespace {

const QList<FixtureUser> users = {
    {u"alice@x.org"_s, u"apple"_s, u"Alice"_s},
    {u"bob@x.org"_s, u"banana"_s, u"Bob"_s},
};
// Each on the other's forward and allow lists.
const QList<FixtureContact> contacts = {
    {u"alice@x.org"_s, u"bob@x.org"_s, u"fl"_s},
    {u"alice@x.org"_s, u"bob@x.org"_s, u"al"_s},
    {u"bob@x.org"_s, u"alice@x.org"_s, u"fl"_s},
    {u"bob@x.org"_s, u"alice@x.org"_s, u"al"_s},
};

// One server of the cluster, headless, in a folder of its own.
struct Server
{
    QTemporaryDir dir;
    QProcess process;
    QByteArray out;
    quint16 port = 0;
};

std::unique_ptr<Server> start(const QByteArray &conninfo, const QString &name)
{
    auto server = std::make_unique<Server>();
    QFile ini(QDir(server->dir.path()).filePath(u"msnpd.ini"_s));
    if (!ini.open(QIODevice::WriteOnly))
        return server;
    ini.write("Cluster=" + conninfo + "\nNodeName=" + name.toLatin1()
              + "\nClusterLease=1000\nClusterSweep=200\nPresencePace=0\n");
    ini.close();
    makeDatabase(server->dir.path(), {});
    server->port = startHeadless(server->process, QStringLiteral(MSNPD_BINARY),
                                 server->dir.path(), server->out);
    return server;
}

// Logged in, lists synchronised, and online.
std::unique_ptr<LoopbackClient> online(const Server &server, const FixtureUser &user)
{
    auto client = std::make_unique<LoopbackClient>(server.port);
    client->send(u"USR 1 MD5 I "_s + user.address);
    const QString challenge = client->expectLine().section(u' ', 4);
    client->send(u"USR 2 MD5 S "_s + md5Hex(challenge + user.password));
    if (!client->expectLine().startsWith(u"USR 2 OK"_s))
        return client;
    client->send(u"SYN 3 0"_s);
    while (!client->expectLine().startsWith(u"LST 3 RL"_s)) {
    }
    client->send(u"CHG 4 NLN"_s);
    while (true) {
        const QString line = client->expectLine();
        if (line.isNull() || line.startsWith(u"CHG 4"_s))
            break;
    }
    return client;
}

// Reads lines until one starts with `start`; that line, or a null string.
QString until(LoopbackClient &client, const QString &start, int timeoutMs = 5000)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        const QString line = client.expectLine(int(deadline.remainingTime()));
        if (line.isNull() || line.startsWith(start))
            return line;
    }
    return QString();
}

} // namespace

class tst_Cluster : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void presenceCrossesServers();
    void secondLoginOnTheOtherServer();
    void ringOnTheOtherServer();
    void aLongNameDoesNotHoldUpThePass();
    void aServerThatGoesIsNoticed_data();
    void aServerThatGoesIsNoticed();

private:
    std::unique_ptr<TempPostgres> m_postgres;
    std::unique_ptr<Server> m_a;
    std::unique_ptr<Server> m_b;
};

void tst_Cluster::initTestCase()
{
    m_postgres = std::make_unique<TempPostgres>();
    if (!m_postgres->isRunning())
        QSKIP(qPrintable(m_postgres->why()));
}

void tst_Cluster::init()
{
    // The users and lists, from a database.mdb copied into the cluster's database.
    const QByteArray conninfo = m_postgres->newDatabase();
    QTemporaryDir seed;
    makeDatabase(seed.path(), users, contacts);
    QFile ini(QDir(seed.path()).filePath(u"msnpd.ini"_s));
    QVERIFY(ini.open(QIODevice::WriteOnly));
    ini.write("Cluster=" + conninfo + "\n");
    ini.close();
    QCOMPARE(runProgram(QStringLiteral(MSNPD_BINARY), seed.path(), {u"--export-to-cluster"_s}).code,
             0);
    m_a = start(conninfo, u"a"_s);
    m_b = start(conninfo, u"b"_s);
    QVERIFY2(m_a->port && m_b->port, (m_a->out + m_b->out).constData());
}

void tst_Cluster::cleanup()
{
    for (Server *server : {m_a.get(), m_b.get()}) {
        if (server && server->process.state() != QProcess::NotRunning) {
            ::kill(pid_t(server->process.processId()), SIGCONT);
            server->process.kill();
            server->process.waitForFinished(5000);
        }
    }
    m_a.reset();
    m_b.reset();
}

void tst_Cluster::presenceCrossesServers()
{
    auto alice = online(*m_a, users.at(0));
    auto bob = online(*m_b, users.at(1));
    // Bob, online on b, was told of Alice on a as he came (ILN), and she of him (NLN).
    QVERIFY(!until(*alice, u"NLN NLN bob@x.org"_s).isNull());
    // Each server counts its own users and the others'.
    ::kill(pid_t(m_b->process.processId()), SIGUSR1);
    QTRY_VERIFY_WITH_TIMEOUT((m_b->out += m_b->process.readAllStandardOutput())
                                     .contains("1 user online \xc2\xb7 0 chat sessions \xc2\xb7 "
                                               "1 user online on other servers"),
                             5000);
    bob->send(u"CHG 5 BSY"_s);
    QCOMPARE(until(*alice, u"NLN "_s), u"NLN BSY bob@x.org Bob"_s);
    alice->send(u"CHG 5 AWY"_s);
    QCOMPARE(until(*bob, u"NLN "_s), u"NLN AWY alice@x.org Alice"_s);
    // Logging out on b: Alice on a hears FLN.
    bob->send(u"OUT"_s);
    QCOMPARE(until(*alice, u"FLN "_s), u"FLN bob@x.org"_s);
}

void tst_Cluster::secondLoginOnTheOtherServer()
{
    auto alice = online(*m_a, users.at(0));
    auto bob = online(*m_b, users.at(1));
    QVERIFY(!until(*alice, u"NLN NLN bob@x.org"_s).isNull());
    auto again = online(*m_a, users.at(1));
    QCOMPARE(until(*bob, u"OUT"_s), u"OUT OTH"_s);
    QVERIFY(bob->waitClosed());
    // Never offline in between, to his watchers: they hear his new state and nothing else.
    again->send(u"CHG 9 PHN"_s);
    QStringList heard;
    while (!heard.contains(u"NLN PHN bob@x.org Bob"_s)) {
        const QString line = alice->expectLine();
        QVERIFY2(!line.isNull(), qPrintable(heard.join(u" | "_s)));
        heard.append(line);
    }
    for (const QString &line : std::as_const(heard))
        QVERIFY2(line.startsWith(u"NLN "_s), qPrintable(line));
}

// Alice's name of 387 Latin-1 letters takes twice as many bytes in the cluster's notices: a
// burst of her changes, whose notices to Bob cross in one pass, must cross whole, and so must
// everything after it.
void tst_Cluster::aLongNameDoesNotHoldUpThePass()
{
    auto alice = online(*m_a, users.at(0));
    auto bob = online(*m_b, users.at(1));
    QVERIFY(!until(*alice, u"NLN NLN bob@x.org"_s).isNull());
    const QString name(387, QChar(0xff));
    alice->send(u"REA 5 alice@x.org "_s + name);
    QVERIFY(!until(*alice, u"REA 5 OK"_s).isNull());
    QByteArray burst;
    for (int k = 0; k < 20; ++k)
        burst += "CHG " + QByteArray::number(10 + k) + (k % 2 ? " BSY\r\n" : " AWY\r\n");
    alice->sendRaw(burst);
    int heard = 0;
    QString last;
    for (QString line = bob->expectLine(); !line.isNull(); line = bob->expectLine(1000)) {
        if (line.startsWith(u"NLN "_s) && line.contains(u"alice@x.org"_s)) {
            ++heard;
            last = line;
        }
    }
    QCOMPARE(last, u"NLN BSY alice@x.org "_s + name);
    QCOMPARE(heard, 21); // the rename's, and one per change
    bob->send(u"CHG 6 PHN"_s);
    QCOMPARE(until(*alice, u"NLN "_s), u"NLN PHN bob@x.org Bob"_s);
}

// A chat session stays on the server that made it; only the ring crosses.
void tst_Cluster::ringOnTheOtherServer()
{
    auto alice = online(*m_a, users.at(0));
    auto bob = online(*m_b, users.at(1));
    QVERIFY(!until(*alice, u"NLN NLN bob@x.org"_s).isNull());
    alice->send(u"XFR 8 SB"_s);
    const QStringList xfr = until(*alice, u"XFR 8"_s).split(u' ');
    QCOMPARE(xfr.size(), 6);
    const QString address = xfr.at(3);
    LoopbackClient caller(quint16(address.section(u':', 1).toUInt()));
    caller.send(u"USR 1 alice@x.org "_s + xfr.at(5));
    QVERIFY(caller.expectLine().startsWith(u"USR 1 OK"_s));
    caller.send(u"CAL 2 bob@x.org"_s);
    const QStringList ring = until(*bob, u"RNG "_s).split(u' ');
    QCOMPARE(ring.size(), 7);
    QCOMPARE(ring.at(2), address);
    QCOMPARE(ring.at(5), u"alice@x.org"_s);
    LoopbackClient callee(quint16(address.section(u':', 1).toUInt()));
    callee.send(u"ANS 1 bob@x.org "_s + ring.at(4) + u' ' + ring.at(1));
    QVERIFY(!until(callee, u"ANS 1 OK"_s).isNull());
    QVERIFY(!until(caller, u"JOI bob@x.org"_s).isNull());
}

void tst_Cluster::aServerThatGoesIsNoticed_data()
{
    QTest::addColumn<int>("signal");
    QTest::newRow("killed") << int(SIGKILL);
    QTest::newRow("stopped") << int(SIGSTOP);
    QTest::newRow("stopped cleanly") << int(SIGTERM);
}

void tst_Cluster::aServerThatGoesIsNoticed()
{
    QFETCH(int, signal);
    auto alice = online(*m_a, users.at(0));
    auto bob = online(*m_b, users.at(1));
    QVERIFY(!until(*bob, u"ILN "_s).isNull() || !until(*alice, u"NLN"_s).isNull());
    ::kill(pid_t(m_a->process.processId()), signal);
    // Within the lease (1 s) and a sweep, at most.
    QCOMPARE(until(*bob, u"FLN "_s, 3000), u"FLN alice@x.org"_s);
    if (signal != SIGSTOP)
        return;
    // Going on, a comes back: Alice, still connected to it, is online again for Bob.
    ::kill(pid_t(m_a->process.processId()), SIGCONT);
    QCOMPARE(until(*bob, u"NLN "_s, 5000), u"NLN NLN alice@x.org Alice"_s);
    alice->send(u"CHG 7 BRB"_s);
    QCOMPARE(until(*bob, u"NLN "_s, 5000), u"NLN BRB alice@x.org Alice"_s);
}

QTEST_GUILESS_MAIN(tst_Cluster)
#include "tst_cluster.moc"
