// The end of connections: peer close, socket errors, the sweep and shutdown.

#include "notification/connections.h"
#include "testserver.h"

#include <QSignalSpy>
#include <QTest>

#include <sys/socket.h>

using namespace Qt::StringLiterals;

namespace {

const QList<FixtureUser> users = {
    { u"alice@x.org"_s, u"a"_s, u"Alice"_s },
    { u"bob@x.org"_s, u"b"_s, u"Bob"_s },
    { u"carol@x.org"_s, u"c"_s, u"Carol"_s },
    { u"dave@x.org"_s, u"d"_s, u"Dave"_s },
};

// bob has alice on his forward list (bob is on alice's reverse list);
// carol is on alice's allow list.
const QList<FixtureContact> contacts = {
    { u"bob@x.org"_s, u"alice@x.org"_s, u"fl"_s },
    { u"alice@x.org"_s, u"carol@x.org"_s, u"al"_s },
};

} // namespace

class tst_ConnectionEnd : public QObject
{
    Q_OBJECT
private slots:
    void vanishedClientIsAnnouncedOnce();
    void everyoneWhoHeardTheUserOnlineHearsTheDeparture_data();
    void everyoneWhoHeardTheUserOnlineHearsTheDeparture();
    void departedUserIsNotShownOnlineAgain();
    void blockedWatcherIsNotToldOfADeparture();
    void loggingInAsAnotherAccountLogsTheFirstOut();
    void socketErrorIsADeparture();
    void userLoggedInTwiceLosingOne();
    void connectionThatNeverLoggedIn();
    void sweepRearmsTheListener();
    void shutdownLogsOffUsersWithAState();
};

// At once, and not again at the sweep: a watcher's last word about alice is one FLN.
void tst_ConnectionEnd::vanishedClientIsAnnouncedOnce()
{
    TestServer ts(users, contacts);
    auto bob = ts.login(u"bob@x.org"_s, u"b"_s);
    auto carol = ts.login(u"carol@x.org"_s, u"c"_s);
    auto alice = ts.login(u"alice@x.org"_s, u"a"_s);
    alice->send(u"CHG 1 NLN"_s);
    QCOMPARE(alice->expectLine(), u"CHG 1 NLN"_s);
    QCOMPARE(carol->expectLine(), u"NLN NLN alice@x.org Alice"_s);
    const int slot = ts.slotOf(*alice);

    alice.reset();
    QCOMPARE(bob->expectLine(), u"FLN alice@x.org"_s);
    QCOMPARE(carol->expectLine(), u"FLN alice@x.org"_s);
    QVERIFY(carol->expectSilence(100));

    ts.server->sweep();
    QVERIFY(bob->expectSilence(100));
    QCOMPARE(ts.server->slot(slot).Tag, u"CLOSED"_s);
    QVERIFY(!ts.server->slot(slot).Log.visible);
    QCOMPARE(ts.server->presence().states().value(u"alice@x.org"_s, u"unset"_s), QString());

    ts.server->sweep();
    QVERIFY(bob->expectSilence(100));
    QVERIFY(carol->expectSilence(100));
}

void tst_ConnectionEnd::everyoneWhoHeardTheUserOnlineHearsTheDeparture_data()
{
    QTest::addColumn<QString>("way");
    QTest::newRow("OUT") << u"OUT"_s;
    QTest::newRow("closing") << u"close"_s;
    QTest::newRow("a reset") << u"reset"_s;
    QTest::newRow("logging in as another account") << u"relogin"_s;
}

// carol is on alice's allow list and not on her reverse list: she hears alice online, so she
// hears her go, whichever way alice leaves, once.
void tst_ConnectionEnd::everyoneWhoHeardTheUserOnlineHearsTheDeparture()
{
    QFETCH(QString, way);
    TestServer ts(users, contacts);
    auto carol = ts.login(u"carol@x.org"_s, u"c"_s);
    auto alice = ts.login(u"alice@x.org"_s, u"a"_s);
    alice->send(u"CHG 1 NLN"_s);
    QCOMPARE(alice->expectLine(), u"CHG 1 NLN"_s);
    QCOMPARE(carol->expectLine(), u"NLN NLN alice@x.org Alice"_s);

    if (way == u"OUT"_s) {
        alice->send(u"OUT 2"_s);
    } else if (way == u"close"_s) {
        alice.reset();
    } else if (way == u"reset"_s) {
        const linger abortive { 1, 0 }; // close() sends a reset
        QCOMPARE(setsockopt(int(alice->socket().socketDescriptor()), SOL_SOCKET, SO_LINGER,
                            &abortive, sizeof abortive), 0);
        alice->socket().abort();
    } else {
        alice->send(u"USR 2 MD5 I dave@x.org"_s);
        const QString challenge = alice->expectLine().section(u' ', 4, 4);
        alice->send(u"USR 3 MD5 S "_s + md5Hex(challenge + u"d"_s));
        QCOMPARE(alice->expectLine(), u"USR 3 OK dave@x.org Dave"_s);
    }
    QCOMPARE(carol->expectLine(), u"FLN alice@x.org"_s);
    ts.server->sweep();
    QVERIFY(carol->expectSilence(100));
}

// alice's client vanishes; before the sweep, carol adds alice, which announces alice's state
// again: her watcher bob must not hear her online after her FLN.
void tst_ConnectionEnd::departedUserIsNotShownOnlineAgain()
{
    TestServer ts(users, contacts);
    auto bob = ts.login(u"bob@x.org"_s, u"b"_s);
    auto carol = ts.login(u"carol@x.org"_s, u"c"_s);
    auto alice = ts.login(u"alice@x.org"_s, u"a"_s);
    alice->send(u"CHG 1 NLN"_s);
    QCOMPARE(alice->expectLine(), u"CHG 1 NLN"_s);
    carol->expectLine(); // alice's online notice
    alice.reset();
    QCOMPARE(bob->expectLine(), u"FLN alice@x.org"_s);
    QCOMPARE(ts.server->presence().states().value(u"alice@x.org"_s), QString());

    carol->send(u"ADD 2 FL alice@x.org alice@x.org"_s);
    QString line;
    while (!(line = carol->expectLine()).isNull() && !line.startsWith(u"ADD 2 FL "_s))
        QVERIFY2(!line.startsWith(u"NLN"_s), qPrintable(line));
    QVERIFY(!line.isNull());
    while (!(line = bob->expectLine(300)).isNull())
        QVERIFY2(!line.startsWith(u"NLN"_s), qPrintable(line));
}

void tst_ConnectionEnd::blockedWatcherIsNotToldOfADeparture()
{
    // bob has alice on his forward list, and alice blocks him.
    TestServer ts(users, { { u"bob@x.org"_s, u"alice@x.org"_s, u"fl"_s },
                           { u"alice@x.org"_s, u"bob@x.org"_s, u"bl"_s } });
    auto bob = ts.login(u"bob@x.org"_s, u"b"_s);
    auto alice = ts.login(u"alice@x.org"_s, u"a"_s);
    alice.reset();
    QTRY_COMPARE(ts.server->slot(ts.server->slotCount() - 1).ws->isConnected(), false);
    ts.server->sweep();
    QVERIFY(bob->expectSilence(200));
}

// The connection logged in as alice logs in as carol: alice's watchers hear that she went.
void tst_ConnectionEnd::loggingInAsAnotherAccountLogsTheFirstOut()
{
    TestServer ts(users, contacts);
    auto bob = ts.login(u"bob@x.org"_s, u"b"_s);
    auto alice = ts.login(u"alice@x.org"_s, u"a"_s);
    alice->send(u"CHG 1 NLN"_s);
    QCOMPARE(alice->expectLine(), u"CHG 1 NLN"_s);
    alice->send(u"USR 2 MD5 I carol@x.org"_s);
    const QString challenge = alice->expectLine().section(u' ', 4, 4);
    alice->send(u"USR 3 MD5 S "_s + md5Hex(challenge + u"c"_s));
    QCOMPARE(alice->expectLine(), u"USR 3 OK carol@x.org Carol"_s);
    QCOMPARE(bob->expectLine(), u"FLN alice@x.org"_s);
    QCOMPARE(ts.server->presence().states().value(u"alice@x.org"_s), QString());
}

// A reset is a departure like any other: told to the allow list and the reverse list.
void tst_ConnectionEnd::socketErrorIsADeparture()
{
    TestServer ts(users, contacts);
    auto bob = ts.login(u"bob@x.org"_s, u"b"_s);
    auto carol = ts.login(u"carol@x.org"_s, u"c"_s);
    auto *failing = new FakeSocket;
    const int slot = ts.server->acceptSocket(failing);
    ts.server->setTag(slot, u"alice@x.org"_s);
    failing->fail();
    QCOMPARE(carol->expectLine(), u"FLN alice@x.org"_s);
    QCOMPARE(bob->expectLine(), u"FLN alice@x.org"_s);
    QCOMPARE(ts.server->slot(slot).Tag, u"alice@x.org"_s);
    ts.server->sweep();
    QVERIFY(carol->expectSilence(100));
    QVERIFY(bob->expectSilence(100));
}

void tst_ConnectionEnd::userLoggedInTwiceLosingOne()
{
    TestServer ts(users, contacts);
    auto bob = ts.login(u"bob@x.org"_s, u"b"_s);
    auto *lost = new FakeSocket;
    const int lostSlot = ts.server->acceptSocket(lost);
    ts.server->setTag(lostSlot, u"alice@x.org"_s);
    auto alice = ts.connect();
    ts.server->setTag(ts.slotOf(*alice), u"alice@x.org"_s);
    ts.server->presence().setState(u"alice@x.org"_s, u"NLN"_s);

    // Still connected elsewhere: she has not gone, and her state stays.
    lost->hangUp();
    ts.server->sweep();
    QVERIFY(bob->expectSilence(100));
    QCOMPARE(ts.server->presence().states().value(u"alice@x.org"_s), u"NLN"_s);
}

void tst_ConnectionEnd::connectionThatNeverLoggedIn()
{
    TestServer ts(users, contacts);
    auto bob = ts.login(u"bob@x.org"_s, u"b"_s);
    auto c = ts.connect();
    const int slot = ts.slotOf(*c);
    c.reset();
    QTRY_VERIFY(!ts.server->isConnected(slot));
    ts.server->sweep();
    QVERIFY(bob->expectSilence(100));
    QVERIFY(ts.server->slot(slot).Tag.isEmpty());
    QVERIFY(ts.server->slot(slot).Log.visible);
}

void tst_ConnectionEnd::sweepRearmsTheListener()
{
    TestServer ts(users);
    const quint16 port = ts.port();
    ts.server->listener().close();
    QVERIFY(!ts.server->listener().isListening());
    ts.server->sweep();
    QVERIFY(ts.server->listener().isListening());
    QCOMPARE(ts.server->listener().port(), port);
    auto c = ts.connect();
    QVERIFY(ts.slotOf(*c) > 0);
}

void tst_ConnectionEnd::shutdownLogsOffUsersWithAState()
{
    TestServer ts(users, contacts);
    auto alice = ts.login(u"alice@x.org"_s, u"a"_s);
    auto bob = ts.login(u"bob@x.org"_s, u"b"_s);
    auto carol = ts.login(u"carol@x.org"_s, u"c"_s);
    alice->send(u"CHG 1 NLN"_s);
    QCOMPARE(alice->expectLine(), u"CHG 1 NLN"_s);
    carol->expectLine(); // alice's online notice
    bob->send(u"SYN 1 0"_s);
    QCOMPARE(bob->expectLines(7).size(), 7);
    // In the presence map with no connection left: nobody to tell.
    auto dave = ts.login(u"dave@x.org"_s, u"d"_s);
    dave->send(u"SYN 1 0"_s);
    QCOMPARE(dave->expectLines(7).size(), 7);
    dave->send(u"OUT 2"_s);
    QVERIFY(dave->waitClosed());

    EventLines events;
    QSignalSpy done(ts.server.get(), &notification::NotificationServer::shutdownComplete);
    ts.server->shutdown();
    QVERIFY2(events.contains(u"shutting down: 2 users told OUT SSD"_s), qPrintable(events.lines.join(u'\n')));
    QTRY_COMPARE(done.size(), 1);
    QCOMPARE(alice->expectLine(), u"OUT SSD"_s);
    QCOMPARE(bob->expectLine(), u"OUT SSD"_s);
    QVERIFY(alice->waitClosed());
    QVERIFY(bob->waitClosed());
    QVERIFY(carol->expectSilence(100)); // logged in, but never in the presence map
}

QTEST_MAIN(tst_ConnectionEnd)
#include "tst_connection_end.moc"
