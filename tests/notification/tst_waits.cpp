// Handlers and the users they tell: state read before a wait must not be used after it, a
// connection's unread bytes stay bounded while its handler waits, and a recipient that stops
// reading holds up nobody: its lines are queued, and the command that made them goes on.

#include "notification/connections.h"
#include "testserver.h"

#include <QEventLoop>
#include <QTest>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

using namespace Qt::StringLiterals;

namespace {

const QList<FixtureUser> users = {
    { u"alice@x.org"_s, u"a"_s, u"Alice"_s },
    { u"bob@x.org"_s, u"b"_s, u"Bob"_s },
    { u"carol@x.org"_s, u"c"_s, u"Carol"_s },
    { u"dave@x.org"_s, u"d"_s, u"Dave"_s },
};

// A plain blocking loopback client, for a thread of its own: unlike a LoopbackClient it does
// not run in the server's event loop, so it never wakes it.
class BlockingClient
{
public:
    explicit BlockingClient(quint16 port)
        : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in to {};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(m_fd, reinterpret_cast<sockaddr *>(&to), sizeof to);
    }
    ~BlockingClient() { ::close(m_fd); }
    BlockingClient(const BlockingClient &) = delete;
    BlockingClient &operator=(const BlockingClient &) = delete;

    void send(const QByteArray &line)
    {
        const QByteArray bytes = line + "\r\n";
        [[maybe_unused]] const ssize_t put = ::send(m_fd, bytes.constData(), bytes.size(), MSG_NOSIGNAL);
    }
    // The next line, or "(none)" when none comes within a second.
    QString line()
    {
        for (;;) {
            if (const qsizetype end = m_in.indexOf("\r\n"); end >= 0) {
                const QString taken = QString::fromLatin1(m_in.left(end));
                m_in.remove(0, end + 2);
                return taken;
            }
            pollfd p { m_fd, POLLIN, 0 };
            char buffer[4096];
            const ssize_t got = ::poll(&p, 1, 1000) == 1 ? ::recv(m_fd, buffer, sizeof buffer, 0) : 0;
            if (got <= 0)
                return u"(none)"_s;
            m_in.append(buffer, got);
        }
    }

private:
    int m_fd;
    QByteArray m_in;
};

// A connection of the server that records what it is sent, logged in as `user`.
FakeSocket *fakeLogin(TestServer &ts, const QString &user)
{
    auto *socket = new FakeSocket;
    ts.server->setTag(ts.server->acceptSocket(socket), user);
    return socket;
}

} // namespace

class tst_Waits : public QObject
{
    Q_OBJECT
private slots:
    void shutdownSurvivesUsersAddedDuringItsNotices();
    void offlineNoticesNameTheDepartedUser();
    void hidingDuringAnAddStaysHidden();
    void unreadBytesStayBoundedWhileTheHandlerWaits();
    void burstLongerThanTheBoundIsServedWhole();
    void thousandsOfNoticesToOneStalledRecipient();
    void stalledRecipientHoldsUpNobody_data();
    void stalledRecipientHoldsUpNobody();
    void watcherThatTakesNothingIsDropped();
    void linesOfAReplyLeaveWithNothingElseGoingOn();
};

void tst_Waits::shutdownSurvivesUsersAddedDuringItsNotices()
{
    TestServer ts(users);
    auto *alice = fakeLogin(ts, u"alice@x.org"_s);
    auto *bob = fakeLogin(ts, u"bob@x.org"_s);
    ts.server->presence().setState(u"alice@x.org"_s, u"NLN"_s);
    ts.server->presence().setState(u"bob@x.org"_s, u"NLN"_s);
    // As alice's notice goes out, synchronisations of many users grow the presence map.
    alice->onSend = [&ts] {
        for (int i = 0; i < 200; ++i)
            ts.server->presence().setState(u"user%1@x.org"_s.arg(i), QString());
    };
    ts.server->shutdown();
    QCOMPARE(alice->sent, "OUT SSD\r\n"_ba);
    QCOMPARE(bob->sent, "OUT SSD\r\n"_ba);
}

void tst_Waits::offlineNoticesNameTheDepartedUser()
{
    // bob and carol have alice on their forward lists: both are on alice's reverse list.
    TestServer ts(users,
                  { { u"bob@x.org"_s, u"alice@x.org"_s, u"fl"_s },
                    { u"carol@x.org"_s, u"alice@x.org"_s, u"fl"_s } });
    auto *alice = fakeLogin(ts, u"alice@x.org"_s);
    const int aliceSlot = ts.server->slotCount() - 1;
    auto *bob = fakeLogin(ts, u"bob@x.org"_s);
    auto *carol = fakeLogin(ts, u"carol@x.org"_s);
    // As bob's notice goes out, a new connection takes alice's slot and logs in as dave.
    bob->onSend = [&ts, aliceSlot] {
        QCOMPARE(ts.server->acceptSocket(new FakeSocket), aliceSlot);
        ts.server->setTag(aliceSlot, u"dave@x.org"_s);
    };
    alice->hangUp();
    QTRY_COMPARE(carol->sent, "FLN alice@x.org\r\n"_ba);
    QCOMPARE(bob->sent, "FLN alice@x.org\r\n"_ba);
}

void tst_Waits::hidingDuringAnAddStaysHidden()
{
    TestServer ts(users);
    auto *alice = fakeLogin(ts, u"alice@x.org"_s);
    auto *bob = fakeLogin(ts, u"bob@x.org"_s);
    ts.server->presence().setState(u"bob@x.org"_s, u"NLN"_s);
    // alice adds bob; as bob's online notice reaches alice, bob chooses to hide.
    bool hid = false;
    alice->onSend = [alice, bob, &hid] {
        if (!hid && alice->sent.contains("NLN NLN bob@x.org Bob\r\n")) {
            hid = true;
            bob->deliver("CHG 9 HDN\r\n");
        }
    };
    alice->deliver("ADD 1 FL bob@x.org bob@x.org\r\n");
    QTRY_VERIFY(alice->sent.contains("ADD 1 FL 1 bob@x.org Bob\r\n"));
    QVERIFY(hid);
    QTRY_VERIFY(bob->sent.contains("CHG 9 HDN\r\n"));
    QCOMPARE(ts.server->presence().states().value(u"bob@x.org"_s), u"HDN"_s);
    // The last that alice heard of bob is that he went: hidden shows as offline.
    const QList<QByteArray> heard = alice->sent.split('\n');
    QByteArray last;
    for (const QByteArray &line : heard) {
        if (line.contains("bob@x.org") && (line.startsWith("NLN") || line.startsWith("FLN")))
            last = line;
    }
    QCOMPARE(last, "FLN bob@x.org\r"_ba);
}

void tst_Waits::unreadBytesStayBoundedWhileTheHandlerWaits()
{
    // Wrong answers past the first few are answered later and later: the sixth waits a second.
    TestServer ts(users);
    auto alice = ts.connect();
    const int aliceSlot = ts.slotOf(*alice);
    const auto wrongAnswer = [&alice](int trid) {
        alice->send(u"USR %1 MD5 I alice@x.org"_s.arg(trid));
        alice->expectLine();
        alice->send(u"USR %1 MD5 S 00000000000000000000000000000000"_s.arg(trid));
    };
    for (int trid = 1; trid <= 5; ++trid) {
        wrongAnswer(trid);
        QCOMPARE(alice->expectLine(10000), u"911 %1"_s.arg(trid));
    }
    wrongAnswer(6);
    // While that answer waits, alice sends 2 MiB without a line end.
    QTest::qWait(100);
    alice->sendRaw(QByteArray(2 << 20, 'x'));
    QTest::qWait(300);
    QVERIFY(ts.server->slot(aliceSlot).busy);
    QVERIFY2(ts.server->slot(aliceSlot).ws->bytesAvailable()
                     <= notification::NotificationServer::MaxLineBytes + 2,
             QByteArray::number(ts.server->slot(aliceSlot).ws->bytesAvailable()).constData());

    // When the wait ends, the long line is dropped and the next command is served.
    QCOMPARE(alice->expectLine(10000), u"911 6"_s);
    alice->sendRaw("\r\nVER 7 MSNP4\r\n");
    QCOMPARE(alice->expectLine(10000), u"VER 7 MSNP4"_s);
}

void tst_Waits::burstLongerThanTheBoundIsServedWhole()
{
    // More complete lines at once than the unread bytes may hold: the connection is read on
    // as the lines are taken, to the last.
    TestServer ts(users);
    auto client = ts.connect();
    constexpr int Lines = 12000;
    QByteArray burst;
    for (int i = 0; i < Lines; ++i)
        burst += "VER " + QByteArray::number(i) + " MSNP4\r\n";
    QVERIFY(burst.size() > 2 * notification::NotificationServer::MaxLineBytes);
    client->sendRaw(burst);
    QCOMPARE(client->expectLines(Lines, 20000).size(), Lines);
}

void tst_Waits::thousandsOfNoticesToOneStalledRecipient()
{
    // bob is on alice's reverse list; his connection has stopped reading.
    TestServer ts(users, { { u"bob@x.org"_s, u"alice@x.org"_s, u"fl"_s } });
    FakeSocket *bob = fakeLogin(ts, u"bob@x.org"_s);
    constexpr int Logouts = 3000;
    QList<FakeSocket *> logouts;
    for (int i = 0; i < Logouts; ++i)
        logouts.append(fakeLogin(ts, u"alice@x.org"_s));
    // Each OUT tells bob that alice has gone, and is answered at once.
    for (FakeSocket *socket : std::as_const(logouts)) {
        socket->deliver("OUT 1\r\n");
        QCOMPARE(socket->sent, "OUT\r\n"_ba);
    }
    QCOMPARE(bob->sent.count("FLN alice@x.org\r\n"), 1); // alice is gone once, with the last
    auto newcomer = ts.connect();
    newcomer->send(u"VER 1 MSNP4"_s);
    QCOMPARE(newcomer->expectLine(), u"VER 1 MSNP4"_s);
}

// Someone who stops reading: every other user's command is answered at once, and the
// stalled connection gets its lines in order when it reads again.
void tst_Waits::stalledRecipientHoldsUpNobody_data()
{
    QTest::addColumn<QString>("who"); // the stalled ones' part
    QTest::addColumn<int>("stalled");  // their connections
    QTest::newRow("two watchers of a user who changes state") << u"watcher"_s << 2;
    QTest::newRow("twenty watchers of a user who changes state") << u"watcher"_s << 20;
    QTest::newRow("watcher of a user who logs out") << u"departure"_s << 1;
    QTest::newRow("user told of shutdown") << u"shutdown"_s << 1;
}

void tst_Waits::stalledRecipientHoldsUpNobody()
{
    QFETCH(QString, who);
    QFETCH(int, stalled);
    // bob watches alice (he is on her allow and reverse lists) and never takes a line, on
    // each of his connections.
    TestServer ts(users, { { u"bob@x.org"_s, u"alice@x.org"_s, u"fl"_s },
                           { u"alice@x.org"_s, u"bob@x.org"_s, u"al"_s } });
    QList<FakeSocket *> bobs;
    for (int k = 0; k < stalled; ++k)
        bobs.append(fakeLogin(ts, u"bob@x.org"_s));
    FakeSocket *bob = bobs.first();
    auto alice = ts.login(u"alice@x.org"_s, u"a"_s);
    ts.server->presence().setState(u"bob@x.org"_s, u"NLN"_s);
    if (who == u"watcher"_s) {
        for (int k = 1; k <= 3; ++k) {
            alice->send(u"CHG %1 %2"_s.arg(k).arg(k % 2 ? u"NLN"_s : u"BSY"_s));
            QCOMPARE(alice->expectLine(1000).section(u' ', 0, 1), u"CHG %1"_s.arg(k));
        }
        alice->send(u"XFR 4 SB"_s);
        // The first session of the process makes its window's fonts: slow on a busy machine.
        const QString referral = alice->expectLine(10000);
        QVERIFY2(referral.startsWith(u"XFR 4 SB "_s), qPrintable(referral));
        for (const FakeSocket *each : std::as_const(bobs)) {
            QCOMPARE(each->sent, "NLN NLN alice@x.org Alice\r\nNLN BSY alice@x.org Alice\r\n"
                                 "NLN NLN alice@x.org Alice\r\n"_ba);
        }
    } else if (who == u"departure"_s) {
        alice->send(u"OUT 1"_s);
        QCOMPARE(alice->expectLine(1000), u"OUT"_s);
        QVERIFY(alice->waitClosed(1000));
        QCOMPARE(bob->sent, "FLN alice@x.org\r\n"_ba);
    } else {
        ts.server->presence().setState(u"alice@x.org"_s, u"NLN"_s);
        ts.server->shutdown();
        QCOMPARE(alice->expectLine(1000), u"OUT SSD"_s);
        QVERIFY(alice->waitClosed(1000));
    }
    // Meanwhile a newcomer is served as usual.
    auto newcomer = ts.connect();
    newcomer->send(u"VER 9 MSNP4"_s);
    QCOMPARE(newcomer->expectLine(1000), u"VER 9 MSNP4"_s);
}

// bob's client stops reading while alice changes state again and again: once his connection
// has taken nothing for StallTimeout, it is dropped, its pane says why, and alice goes on.
void tst_Waits::watcherThatTakesNothingIsDropped()
{
    TestServer ts(users, { { u"bob@x.org"_s, u"alice@x.org"_s, u"fl"_s },
                           { u"alice@x.org"_s, u"bob@x.org"_s, u"al"_s } });
    ts.settings.stallTimeout = 1;
    ts.settings.sendQueueLimit = 256 << 20; // not this bound: the stall one
    ts.settings.presencePace = 0; // every change a notice, to fill bob's connection
    auto bob = ts.login(u"bob@x.org"_s, u"b"_s);
    const int bobSlot = ts.slotOf(*bob);
    bob->socket().setReadBufferSize(1); // takes a byte, then nothing more
    auto alice = ts.login(u"alice@x.org"_s, u"a"_s);
    const QString name = QString(300, u'n');
    alice->send(u"REA 1 alice@x.org "_s + name);
    QCOMPARE(alice->expectLine(), u"REA 1 OK alice@x.org "_s + name);
    int trid = 2;
    while (ts.server->isConnected(bobSlot) && trid < 100000) {
        for (int k = 0; k < 200; ++k, ++trid)
            alice->send(u"CHG %1 %2"_s.arg(trid).arg(trid % 2 ? u"NLN"_s : u"BSY"_s));
        QCOMPARE(alice->expectLines(200, 10000).size(), 200);
    }
    QTRY_VERIFY_WITH_TIMEOUT(!ts.server->isConnected(bobSlot), 10000);
    QCOMPARE(ts.server->slot(bobSlot).Log.lines.last(),
             u"Nothing sent was taken for 1 s: connection dropped"_s);
    alice->send(u"VER %1 MSNP4"_s.arg(trid));
    QCOMPARE(alice->expectLine(), u"VER %1 MSNP4"_s.arg(trid));
}

void tst_Waits::linesOfAReplyLeaveWithNothingElseGoingOn()
{
    // Each line of a reply is sent when the one before has left. The client runs on a thread
    // of its own with blocking reads, so nothing but the server itself wakes the server's
    // event loop: a line sent only at the next wake-up would wait for the sweep (every 2 s)
    // or the send deadline (5 s), far longer than a read here waits.
    TestServer ts(users);
    QEventLoop loop; // not QTRY_VERIFY: its steps would wake the loop every few milliseconds
    QTimer::singleShot(20000, &loop, &QEventLoop::quit);
    QStringList got;
    std::thread client([&] {
        BlockingClient c(ts.port());
        c.send("USR 1 MD5 I alice@x.org");
        const QString challenge = c.line().section(u' ', 4, 4);
        c.send("USR 2 MD5 S " + md5Hex(challenge + u"a"_s).toLatin1());
        got.append(c.line());
        c.send("SYN 3 0");
        // SYN, GTC, BLP and one line for each of the four empty lists.
        for (int k = 0; k < 7; ++k)
            got.append(c.line());
        QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    loop.exec();
    client.join();
    QCOMPARE(got.size(), 8);
    QVERIFY2(got.first().startsWith(u"USR 2 OK "_s), qPrintable(got.first()));
    QVERIFY2(got.last().startsWith(u"LST 3 "_s), qPrintable(got.join(u" | "_s)));
}

QTEST_MAIN(tst_Waits)
#include "tst_waits.moc"
