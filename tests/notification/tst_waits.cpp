// Handlers that wait for their sends: state read before a wait must not be used after it,
// a connection's unread bytes stay bounded while its handler waits, and thousands of waits
// at once leave the server serving everyone else.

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
    void thousandsOfWaitsOnOneStalledRecipient();
    void waitsOnAConnectionThatGoesEndAtOnce_data();
    void waitsOnAConnectionThatGoesEndAtOnce();
    void linesOfAReplyLeaveWithNothingElseGoingOn();
};

void tst_Waits::shutdownSurvivesUsersAddedDuringItsNotices()
{
    TestServer ts(users);
    auto *alice = fakeLogin(ts, u"alice@x.org"_s);
    auto *bob = fakeLogin(ts, u"bob@x.org"_s);
    bob->completeSends();
    ts.server->setState(u"alice@x.org"_s, u"NLN"_s);
    ts.server->setState(u"bob@x.org"_s, u"NLN"_s);
    // While alice's notice waits, synchronisations of many users grow the presence map.
    alice->onSend = [&ts, alice] {
        for (int i = 0; i < 200; ++i)
            ts.server->setState(u"user%1@x.org"_s.arg(i), QString());
        alice->complete();
    };
    QVERIFY(finish(ts.server->shutdown()));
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
    carol->completeSends();
    // While bob's notice waits, a new connection takes alice's slot and logs in as dave.
    bob->onSend = [&ts, aliceSlot, bob] {
        QCOMPARE(ts.server->acceptSocket(new FakeSocket), aliceSlot);
        ts.server->setTag(aliceSlot, u"dave@x.org"_s);
        bob->complete();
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
    bob->completeSends();
    ts.server->setState(u"bob@x.org"_s, u"NLN"_s);
    // alice adds bob; while bob's online notice to alice waits, bob chooses to hide.
    bool hid = false;
    alice->onSend = [alice, bob, &hid] {
        if (!hid && alice->sent.endsWith("NLN NLN bob@x.org Bob\r\n")) {
            hid = true;
            bob->deliver("CHG 9 HDN\r\n");
        }
        alice->complete();
    };
    alice->deliver("ADD 1 FL bob@x.org bob@x.org\r\n");
    QTRY_VERIFY(alice->sent.contains("ADD 1 FL 1 bob@x.org Bob\r\n"));
    QVERIFY(hid);
    QTRY_VERIFY(bob->sent.contains("CHG 9 HDN\r\n"));
    QTRY_COMPARE(ts.waits.pending(), qsizetype(0)); // the add and the change have finished
    QCOMPARE(ts.server->userstates.value(u"bob@x.org"_s), u"HDN"_s);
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
    TestServer ts(users, { { u"alice@x.org"_s, u"bob@x.org"_s, u"al"_s } });
    auto *bob = fakeLogin(ts, u"bob@x.org"_s); // never completes a send
    auto alice = ts.login(u"alice@x.org"_s, u"a"_s);
    const int aliceSlot = ts.slotOf(*alice);
    // alice's CHG waits on bob; meanwhile she sends 2 MiB without a line end.
    alice->send(u"CHG 1 NLN"_s);
    QTRY_VERIFY(bob->sent.startsWith("NLN NLN alice@x.org Alice"));
    alice->sendRaw(QByteArray(2 << 20, 'x'));
    QTest::qWait(300);
    QVERIFY(ts.server->slot(aliceSlot).busy);
    QVERIFY2(ts.server->slot(aliceSlot).ws->bytesAvailable()
                     <= notification::NotificationServer::MaxLineBytes + 2,
             QByteArray::number(ts.server->slot(aliceSlot).ws->bytesAvailable()).constData());

    // When the wait ends, the long line is dropped and the next command is served.
    bob->complete();
    QCOMPARE(alice->expectLine(), u"CHG 1 NLN"_s);
    alice->sendRaw("\r\nVER 2 MSNP4\r\n");
    QCOMPARE(alice->expectLine(10000), u"VER 2 MSNP4"_s);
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

void tst_Waits::thousandsOfWaitsOnOneStalledRecipient()
{
    // bob is on alice's reverse list; his connection has stopped reading.
    TestServer ts(users, { { u"bob@x.org"_s, u"alice@x.org"_s, u"fl"_s } });
    fakeLogin(ts, u"bob@x.org"_s);
    constexpr int Waiting = 3000;
    QList<FakeSocket *> logouts;
    for (int i = 0; i < Waiting; ++i)
        logouts.append(fakeLogin(ts, u"alice@x.org"_s));
    // Each OUT tells bob that alice has gone, and waits on him.
    for (FakeSocket *socket : std::as_const(logouts))
        socket->deliver("OUT 1\r\n");
    QCOMPARE(ts.waits.pending(), qsizetype(Waiting));

    // A newcomer is served while they all wait.
    auto newcomer = ts.connect();
    newcomer->send(u"VER 1 MSNP4"_s);
    QCOMPARE(newcomer->expectLine(), u"VER 1 MSNP4"_s);
    QVERIFY(ts.waits.pending() > 0);

    // Every one is answered once its wait has run out.
    const auto allAnswered = [&logouts] {
        for (const FakeSocket *socket : std::as_const(logouts)) {
            if (!socket->sent.endsWith("OUT\r\n"))
                return false;
        }
        return true;
    };
    QTRY_VERIFY_WITH_TIMEOUT(allAnswered(), 20000);
    QCOMPARE(ts.waits.pending(), qsizetype(0));
}

void tst_Waits::waitsOnAConnectionThatGoesEndAtOnce_data()
{
    QTest::addColumn<bool>("hangsUp"); // or fails
    QTest::newRow("peer hangs up") << true;
    QTest::newRow("connection fails") << false;
}

void tst_Waits::waitsOnAConnectionThatGoesEndAtOnce()
{
    // A connection can go between a send to it and that send's completion (its hang-up read
    // in the same pass, before the pass's output is flushed): the completion never comes, and
    // the sender must not sit out the whole send deadline for it.
    QFETCH(bool, hangsUp);
    TestServer ts(users, { { u"bob@x.org"_s, u"alice@x.org"_s, u"fl"_s } });
    auto *bob = fakeLogin(ts, u"bob@x.org"_s); // never completes a send
    auto *alice = fakeLogin(ts, u"alice@x.org"_s);
    alice->completeSends();
    // alice's OUT tells bob that she has gone, and waits on him.
    alice->deliver("OUT 1\r\n");
    QCOMPARE(bob->sent, "FLN alice@x.org\r\n"_ba);
    QCOMPARE(ts.waits.pending(), qsizetype(1));
    if (hangsUp)
        bob->hangUp();
    else
        bob->fail();
    QCOMPARE(ts.waits.pending(), qsizetype(0));
    QTRY_VERIFY(alice->sent.endsWith("OUT\r\n"));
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
