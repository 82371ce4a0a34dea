// What a hostile client could do and no longer can: replay or guess credentials, hold one
// account under many spellings, or make the server hold resources without bound.

#include "notification/connections.h"
#include "switchboard/sb.h"
#include "testserver.h"

#include <QDir>
#include <QRegularExpression>
#include <QTest>

using namespace Qt::StringLiterals;

namespace {

const QList<FixtureUser> users = {
    { u"alice@x.org"_s, u"a"_s, u"Alice"_s },
    { u"bob@x.org"_s, u"b"_s, u"Bob"_s },
};

// First login stage; returns the challenge.
QString challenge(LoopbackClient &c, const QString &trid, const QString &address)
{
    c.send(u"USR "_s + trid + u" MD5 I "_s + address);
    return QRegularExpression(u"^USR \\S+ MD5 S ([0-9]{1,20})$"_s).match(c.expectLine()).captured(1);
}

} // namespace

class tst_Hostile : public QObject
{
    Q_OBJECT
private slots:
    void credentials_data();
    void credentials();
    void guessingIsPaced();
    void guessingIsPacedPerAccount_data();
    void guessingIsPacedPerAccount();
    void resources_data();
    void resources();
};

void tst_Hostile::credentials_data()
{
    QTest::addColumn<QString>("fault");
    QTest::newRow("digest replayed on another connection") << u"replay elsewhere"_s;
    QTest::newRow("digest replayed after its login") << u"replay after login"_s;
    QTest::newRow("login in other letter case orders the first off") << u"spelling"_s;
    QTest::newRow("notices reach a login typed in other letter case") << u"notices"_s;
    QTest::newRow("fourth wrong answer on a connection is held") << u"held"_s;
    QTest::newRow("the log shows no challenge, answer or cookie") << u"log"_s;
}

void tst_Hostile::credentials()
{
    QFETCH(QString, fault);
    TestServer ts(users, { { u"alice@x.org"_s, u"bob@x.org"_s, u"al"_s } });

    if (fault == "replay elsewhere"_L1 || fault == "replay after login"_L1) {
        auto first = ts.connect();
        const QString digest = md5Hex(challenge(*first, u"1"_s, u"alice@x.org"_s) + u"a"_s);
        first->send(u"USR 2 MD5 S "_s + digest);
        QCOMPARE(first->expectLine(), u"USR 2 OK alice@x.org Alice"_s);
        auto again = fault == "replay elsewhere"_L1 ? ts.connect() : std::move(first);
        QVERIFY(!challenge(*again, u"3"_s, u"alice@x.org"_s).isEmpty());
        again->send(u"USR 4 MD5 S "_s + digest);
        QCOMPARE(again->expectLine(), u"911 4"_s);
    } else if (fault == "spelling"_L1) {
        auto first = ts.login(u"alice@x.org"_s, u"a"_s);
        auto second = ts.connect();
        const QString digest = md5Hex(challenge(*second, u"1"_s, u"ALICE@X.ORG"_s) + u"a"_s);
        second->send(u"USR 2 MD5 S "_s + digest);
        QCOMPARE(first->expectLine(), u"OUT OTH"_s);
        QVERIFY(first->waitClosed());
        QCOMPARE(second->expectLine(), u"USR 2 OK alice@x.org Alice"_s);
        QCOMPARE(ts.server->slot(ts.slotOf(*second)).Tag, u"alice@x.org"_s);
    } else if (fault == "notices"_L1) {
        auto bob = ts.login(u"BOB@X.Org"_s, u"b"_s);
        auto alice = ts.login(u"alice@x.org"_s, u"a"_s);
        alice->send(u"CHG 1 NLN"_s);
        QCOMPARE(alice->expectLine(), u"CHG 1 NLN"_s);
        QCOMPARE(bob->expectLine(), u"NLN NLN alice@x.org Alice"_s);
    } else if (fault == "log"_L1) {
        auto c = ts.connect();
        const QString challenged = challenge(*c, u"1"_s, u"alice@x.org"_s);
        const QString digest = md5Hex(challenged + u"a"_s);
        c->send(u"USR 2 md5 s "_s + digest);
        QCOMPARE(c->expectLine(), u"USR 2 OK alice@x.org Alice"_s);
        c->send(u"XFR 3 SB"_s);
        const QString referral = c->expectLine(10000);
        const QString cookie = referral.section(u' ', 5);
        QVERIFY2(cookie.contains(u'.'), qPrintable(referral));
        auto bob = ts.login(u"bob@x.org"_s, u"b"_s);
        auto session = ts.server->switchboards.last();
        const QString ring = ts.cookies.newcookie(u"bob@x.org"_s, session);
        ts.server->presence().sendmsgtousr(
            u"bob@x.org"_s, u"RNG 1 127.0.0.1:1 CKI "_s + ring + u" alice@x.org Alice"_s, false);
        QCOMPARE(bob->expectLine(), u"RNG 1 127.0.0.1:1 CKI "_s + ring + u" alice@x.org Alice"_s);

        const QStringList logged = ts.server->slot(ts.slotOf(*c)).Log.lines
                                   + ts.server->slot(ts.slotOf(*bob)).Log.lines;
        const QString log = logged.join(u'\n');
        for (const QString &secret : {challenged, digest, cookie, ring})
            QVERIFY2(!log.contains(secret), qPrintable(log));
        // What else the lines say stays.
        for (const QString &kept :
             {u"C: USR 1 MD5 I alice@x.org"_s, u"S: USR 1 MD5 S ********"_s,
              u"C: USR 2 md5 s ********"_s, u"S: USR 2 OK alice@x.org Alice"_s,
              u"S: RNG 1 127.0.0.1:1 CKI ******** alice@x.org Alice"_s}) {
            QVERIFY2(logged.contains(kept), qPrintable(kept + u" not in:\n"_s + log));
        }
        QVERIFY2(log.contains(u"S: XFR 3 SB "_s) && log.contains(u" CKI ********"_s),
                 qPrintable(log));
    } else if (fault == "held"_L1) {
        auto c = ts.connect();
        QVERIFY(!challenge(*c, u"1"_s, u"alice@x.org"_s).isEmpty());
        for (int wrong = 0; wrong < notification::LoginGuesses::FreeFailures; ++wrong) {
            c->send(u"USR 2 MD5 S 00000000000000000000000000000000"_s);
            QCOMPARE(c->expectLine(), u"911 2"_s);
        }
        c->send(u"USR 3 MD5 S 00000000000000000000000000000000"_s);
        QVERIFY(c->expectSilence(100)); // held at least 250 ms
        QCOMPARE(c->expectLine(), u"911 3"_s);
    }
}

void tst_Hostile::guessingIsPaced()
{
    using Ms = notification::LoginGuesses::Ms;
    notification::LoginGuesses guesses;
    const qint64 now = 1000000;
    // Each answer here is for an account of its own: the account's pace is looked at below.
    int accounts = 0;
    auto admit = [&](const QString &address, int failures, qint64 at) {
        return guesses.admit(address, u"user%1@x.org"_s.arg(++accounts), failures, at);
    };
    // A rightful user who mistyped once is not held up.
    QCOMPARE(admit(u"10.0.0.1"_s, 0, now), Ms(0));
    QCOMPARE(admit(u"10.0.0.1"_s, 1, now), Ms(0));
    // One connection: after the free failures, each hold doubles, up to the longest.
    QCOMPARE(admit(u"10.0.0.2"_s, 3, now), Ms(250));
    QCOMPARE(admit(u"10.0.0.3"_s, 4, now), Ms(500));
    QCOMPARE(admit(u"10.0.0.4"_s, 40, now), notification::LoginGuesses::LongestHold);
    // One address, many connections with no failures of their own: past the allowance,
    // answers are spaced by the interval, so no more than two a second get through.
    Ms last(0);
    for (int k = 0; k < 20; ++k)
        last = admit(u"10.0.0.5"_s, 0, now);
    QCOMPARE(last, Ms(15 * 500));
    // Another address is not held up by it, and a right answer gives its place back.
    QCOMPARE(admit(u"10.0.0.6"_s, 0, now), Ms(0));
    guesses.succeeded(u"10.0.0.5"_s, u"user3@x.org"_s);
    QCOMPARE(admit(u"10.0.0.5"_s, 0, now), Ms(15 * 500));
    guesses.prune(now + 60000);
    QCOMPARE(admit(u"10.0.0.5"_s, 0, now + 60000), Ms(0));
}

// Many addresses guessing one account's password: the account's own pace holds them, and the
// user at the usual address is not held up by it.
void tst_Hostile::guessingIsPacedPerAccount_data()
{
    QTest::addColumn<QString>("from");     // where the answer after the attack comes from
    QTest::addColumn<QString>("account");  // for which account
    QTest::addColumn<qint64>("hold");      // how long it is held, in ms

    // 40 answers for alice from 40 addresses at once: 5 go at once, then one per 500 ms.
    const qint64 behindTheAttack = (40 - 5 + 1) * 500;
    QTest::newRow("alice's usual address") << u"10.9.9.9"_s << u"alice@x.org"_s << qint64(0);
    QTest::newRow("a new address for alice")
        << u"10.8.8.8"_s << u"alice@x.org"_s << behindTheAttack;
    QTest::newRow("one of the attacking addresses")
        << u"10.0.1.7"_s << u"alice@x.org"_s << behindTheAttack;
    QTest::newRow("another account") << u"10.8.8.8"_s << u"bob@x.org"_s << qint64(0);
}

void tst_Hostile::guessingIsPacedPerAccount()
{
    QFETCH(QString, from);
    QFETCH(QString, account);
    QFETCH(qint64, hold);
    using Ms = notification::LoginGuesses::Ms;
    notification::LoginGuesses guesses;
    const qint64 now = 1000000;
    // alice logged in from 10.9.9.9 earlier.
    QCOMPARE(guesses.admit(u"10.9.9.9"_s, u"alice@x.org"_s, 0, now - 10000), Ms(0));
    guesses.succeeded(u"10.9.9.9"_s, u"alice@x.org"_s);
    Ms last(0);
    for (int k = 0; k < 40; ++k)
        last = guesses.admit(u"10.0.1.%1"_s.arg(k), u"alice@x.org"_s, 0, now);
    QCOMPARE(last, Ms((40 - 5) * 500));
    QCOMPARE(guesses.admit(from, account, 0, now), Ms(hold));
    // Once the attack has stopped, its pace runs out.
    guesses.prune(now + 60000);
    QCOMPARE(guesses.admit(u"10.8.8.7"_s, u"alice@x.org"_s, 0, now + 60000), Ms(0));
}

void tst_Hostile::resources_data()
{
    QTest::addColumn<QString>("fault");
    QTest::newRow("a long line is shown cut in its pane") << u"pane"_s;
    QTest::newRow("XFR leaves no transcript file") << u"transcript"_s;
    QTest::newRow("a connection that never logs in is closed") << u"login timeout"_s;
    QTest::newRow("connections from one address are limited") << u"per address"_s;
    QTest::newRow("an ended session's cookies go") << u"cookies"_s;
    QTest::newRow("a client that never reads is dropped") << u"send queue"_s;
    QTest::newRow("past the server's output limit the largest holder is dropped")
        << u"output limit"_s;
}

void tst_Hostile::resources()
{
    QFETCH(QString, fault);
    TestServer ts(users);
    // Each refusal or drop says why in the event log.
    const EventLines events;
    const QHash<QString, QString> said {
        {u"login timeout"_s, u"not logged in after 1 s (LoginTimeout)"_s},
        {u"per address"_s, u"it holds ConnectionsPerAddress (2) already"_s},
        {u"send queue"_s, u"bytes waited to be sent (SendQueueLimit)"_s},
        {u"output limit"_s, u"passed OutputLimit (2097152 bytes), this connection held the most"_s},
    };
    const auto saysWhy = qScopeGuard([&] {
        if (said.contains(fault) && !QTest::currentTestFailed())
            QVERIFY2(events.contains(said.value(fault)), qPrintable(events.lines.join(u'\n')));
    });

    if (fault == "pane"_L1) {
        auto c = ts.connect();
        c->send(u"FOO 1 "_s + QString(60000, u'x'));
        QCOMPARE(c->expectLine(), u"200 1"_s);
        const QStringList &lines = ts.server->slot(ts.slotOf(*c)).Log.lines;
        QCOMPARE(lines.size(), 3);
        QVERIFY(lines.at(1).startsWith(u"C: FOO 1 xxx"_s));
        QVERIFY(lines.at(1).size() < 600);
        QVERIFY(lines.at(1).endsWith(u"more]"_s));
    } else if (fault == "transcript"_L1) {
        auto alice = ts.login(u"alice@x.org"_s, u"a"_s);
        ts.anySessionPort();
        ts.random.script = { 0.1, 0.5, 0.2, 0.5, 0.3, 0.5 }; // a port and a number each
        for (int k = 0; k < 3; ++k) {
            alice->send(u"XFR %1 SB"_s.arg(k));
            QVERIFY(alice->expectLine().startsWith(u"XFR "_s));
        }
        QCOMPARE(QDir(ts.dir()).entryList({ u"*.txt"_s }, QDir::Files), QStringList());
    } else if (fault == "login timeout"_L1) {
        ts.settings.loginTimeout = 1;
        auto idle = ts.connect();
        auto alice = ts.login(u"alice@x.org"_s, u"a"_s);
        QTest::qWait(1100);
        ts.server->sweep();
        QVERIFY(idle->waitClosed());
        QVERIFY(ts.server->slot(ts.slotOf(*alice)).Log.visible);
        QVERIFY(alice->isConnected());
    } else if (fault == "per address"_L1) {
        ts.settings.connectionsPerAddress = 2;
        ts.settings.limitLoopback = true;
        auto one = ts.connect();
        auto two = ts.connect();
        LoopbackClient three(ts.port());
        QVERIFY(three.waitClosed());
        one->send(u"VER 1 MSNP4"_s);
        QCOMPARE(one->expectLine(), u"VER 1 MSNP4"_s);
        QVERIFY(two->isConnected());
    } else if (fault == "cookies"_L1) {
        ts.anySessionPort();
        auto alice = ts.login(u"alice@x.org"_s, u"a"_s);
        alice->send(u"XFR 1 SB"_s);
        QVERIFY(alice->expectLine().startsWith(u"XFR 1 SB "_s));
        const QPointer<switchboard::sb> session = ts.server->switchboards.value(0);
        session->Timer1.stop();
        ts.cookies.newcookie(u"bob@x.org"_s, session);
        QCOMPARE(ts.cookies.cookies.size(), 2);
        session->madeAt -= switchboard::sb::AdmissionGraceMs + 1;
        session->sweep(); // nobody came: it ends
        QCOMPARE(ts.cookies.cookies.size(), 0);
    } else if (fault == "send queue"_L1) {
        // The server reads commands and queues their replies for a client that reads nothing.
        auto c = ts.connect();
        const int slot = ts.slotOf(*c);
        QStringList logged;
        QObject::connect(ts.server.get(), &notification::NotificationServer::logAppended,
                         [&logged, slot](int i, const QString &line) {
                             if (i == slot && line.startsWith(u"More than"_s))
                                 logged.append(line);
                         });
        c->socket().setReadBufferSize(1);
        QByteArray burst;
        for (int k = 0; k < 60000; ++k)
            burst += "CVR " + QByteArray::number(k) + "\r\n";
        c->sendRaw(burst);
        QTRY_VERIFY_WITH_TIMEOUT(!ts.server->isConnected(slot), 20000);
        // The drop is reported from the event loop, after the send that found the queue full.
        QTRY_COMPARE(logged.size(), 1);
        // The lines it had sent are still handled, in shares of passes.
        QTRY_VERIFY_WITH_TIMEOUT(!ts.server->slot(slot).busy, 20000);
    } else if (fault == "output limit"_L1) {
        // Each connection is well within its own limit; together they pass the server's.
        ts.settings.sendQueueLimit = qint64(64) << 20;
        ts.settings.outputLimit = qint64(2) << 20;
        ts.server->services().poller.output().setLimit(ts.settings.outputLimit);
        auto large = ts.connect();
        auto small = ts.connect();
        const int largeSlot = ts.slotOf(*large);
        QStringList logged;
        QObject::connect(ts.server.get(), &notification::NotificationServer::logAppended,
                         [&logged](int i, const QString &line) {
                             if (line.startsWith(u"The server held more than"_s))
                                 logged.append(QString::number(i));
                         });
        for (LoopbackClient *c : {large.get(), small.get()})
            c->socket().setReadBufferSize(1);
        auto burst = [](int lines) {
            QByteArray cvr;
            for (int k = 0; k < lines; ++k)
                cvr += "CVR " + QByteArray::number(k) + "\r\n";
            return cvr;
        };
        small->sendRaw(burst(2000));
        large->sendRaw(burst(80000));
        QTRY_VERIFY_WITH_TIMEOUT(!ts.server->isConnected(largeSlot), 20000);
        QTRY_COMPARE(logged, QStringList {QString::number(largeSlot)});
        QVERIFY(ts.server->isConnected(ts.slotOf(*small)));
        QVERIFY(ts.server->services().poller.output().queued() <= ts.settings.outputLimit);
        // The one that held little reads all its replies.
        small->socket().setReadBufferSize(0);
        QCOMPARE(small->expectLines(2000, 20000).size(), 2000);
        // The lines the dropped one had sent are still handled, in shares of passes.
        QTRY_VERIFY_WITH_TIMEOUT(!ts.server->slot(largeSlot).busy, 20000);
    }
}

QTEST_MAIN(tst_Hostile)
#include "tst_hostile.moc"
