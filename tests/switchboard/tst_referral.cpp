// XFR and cookies: the referral to a new session, and who a cookie admits.

#include "chat.h"

#include <QTcpServer>

using namespace Qt::StringLiterals;

class tst_Referral : public QObject
{
    Q_OBJECT
private slots:
    void xfrRefersToANewSession_data();
    void xfrRefersToANewSession();
    void xfrNeedsALogin();
    void eachClientIsGivenAnAddressItCanReach_data();
    void eachClientIsGivenAnAddressItCanReach();
    void cookiesHaveTheirFormat();
    void cookiesDoNotComeFromTheProcessGenerator();
    void takenPortMakesAnotherDraw();
    void sessionPortsComeFromTheConfiguredRange_data();
    void sessionPortsComeFromTheConfiguredRange();
    void rangeWithNoFreePortIsRefused();
    void admission_data();
    void admission();
    void cookieAdmitsOnce();
    void ringingAgainReplacesTheCookie();
    void sessionKeepsABoundedNumberOfCookies();
};

void tst_Referral::xfrRefersToANewSession_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("publicAddress");
    QTest::addColumn<QString>("reportedAddress");

    QTest::newRow("SB") << u"XFR 9 SB"_s << QString() << u"127.0.0.1"_s;
    QTest::newRow("other word 2") << u"XFR 9 NS"_s << QString() << u"127.0.0.1"_s;
    QTest::newRow("no word 2") << u"XFR 9"_s << QString() << u"127.0.0.1"_s;
    QTest::newRow("no transaction number") << u"XFR"_s << QString() << u"127.0.0.1"_s;
    QTest::newRow("public address set") << u"XFR 9 SB"_s << u"203.0.113.7"_s << u"203.0.113.7"_s;
}

void tst_Referral::xfrRefersToANewSession()
{
    QFETCH(QString, line);
    QFETCH(QString, publicAddress);
    QFETCH(QString, reportedAddress);
    Chat chat;
    chat.ts.settings.publicAddress = publicAddress;
    chat.ts.random.script = {0.25, 0.123456789};
    auto ns = chat.online(u"alice@x.org"_s);

    const Referral r = chat.xfr(*ns, line);
    QVERIFY(r.session);
    QCOMPARE(chat.ts.server->switchboards, QList<switchboard::sb *> {r.session.data()});
    // 32768 + floor(0.25 * 32768), unless that port was taken on this machine.
    QCOMPARE(r.reply,
        u"XFR "_s + line.section(u' ', 1, 1) + u" SB "_s + reportedAddress + u':' + QString::number(r.session->port()) + u" CKI "_s
            + r.cookie);
    if (r.session->port() == 40960) // else the port was taken on this machine
        QCOMPARE(r.session->sessionid, 12345678);

    // The referral's cookie admits its user to that session.
    auto alice = chat.knock(r.session);
    alice->send(u"USR 1 alice@x.org "_s + r.cookie);
    QCOMPARE(alice->expectLine(), u"USR 1 OK alice@x.org Alice"_s);
}

void tst_Referral::xfrNeedsALogin()
{
    Chat chat;
    auto ns = chat.ts.connect();
    ns->send(u"XFR 1 SB"_s);
    QVERIFY(ns->expectSilence());
    QVERIFY(chat.ts.server->switchboards.isEmpty());
}

void tst_Referral::eachClientIsGivenAnAddressItCanReach_data()
{
    QTest::addColumn<QString>("callerHost");    // where the caller reached the server
    QTest::addColumn<QString>("inviteeHost");   // and the invitee
    QTest::addColumn<QString>("publicAddress");
    QTest::addColumn<QString>("callerIsSent");  // in XFR
    QTest::addColumn<QString>("inviteeIsSent"); // in RNG

    QTest::newRow("IPv6 caller, IPv4 invitee")
            << u"::1"_s << u"127.0.0.1"_s << QString() << u"[::1]"_s << u"127.0.0.1"_s;
    QTest::newRow("IPv4 caller, IPv6 invitee")
            << u"127.0.0.1"_s << u"::1"_s << QString() << u"127.0.0.1"_s << u"[::1]"_s;
    QTest::newRow("public address, to both")
            << u"::1"_s << u"127.0.0.1"_s << u"203.0.113.7"_s << u"203.0.113.7"_s
            << u"203.0.113.7"_s;
}

// XFR and RNG carry "address:port" that the client receiving it can parse and reach: the
// address that client reached the server on, an IPv6 one in brackets, or PublicAddress.
void tst_Referral::eachClientIsGivenAnAddressItCanReach()
{
    QFETCH(QString, callerHost);
    QFETCH(QString, inviteeHost);
    QFETCH(QString, publicAddress);
    QFETCH(QString, callerIsSent);
    QFETCH(QString, inviteeIsSent);
    {
        QTcpServer probe;
        if (!probe.listen(QHostAddress::LocalHostIPv6))
            QSKIP("no IPv6 loopback here");
    }
    Chat chat;
    chat.ts.anySessionPort();
    chat.ts.settings.publicAddress = publicAddress;
    auto ns = chat.ts.connect(callerHost);
    QVERIFY(chat.ts.slotOf(*ns) > 0);
    chat.ts.server->setTag(chat.ts.slotOf(*ns), u"alice@x.org"_s);
    auto invitee = chat.ts.connect(inviteeHost);
    QVERIFY(chat.ts.slotOf(*invitee) > 0);
    chat.ts.server->setTag(chat.ts.slotOf(*invitee), u"bob@x.org"_s);

    const Referral r = chat.xfr(*ns);
    QVERIFY(r.session);
    const QString port = u':' + QString::number(r.session->port());
    QCOMPARE(r.reply.section(u' ', 3, 3), callerIsSent + port);

    LoopbackClient caller(r.session->port(), callerHost);
    caller.send(u"USR 1 alice@x.org "_s + r.cookie);
    QCOMPARE(caller.expectLine(), u"USR 1 OK alice@x.org Alice"_s);
    caller.send(u"CAL 2 bob@x.org"_s);
    const QString ring = invitee->expectLine();
    QCOMPARE(ring.section(u' ', 2, 2), inviteeIsSent + port);
    if (!publicAddress.isEmpty())
        return;
    // The invitee reaches the session where it was told to.
    LoopbackClient joining(r.session->port(), inviteeHost);
    joining.send(u"ANS 3 bob@x.org "_s + ring.section(u' ', 4, 4));
    QCOMPARE(joining.expectLine(), u"IRO 3 1 2 alice@x.org Alice"_s);
}

void tst_Referral::cookiesHaveTheirFormat()
{
    Chat chat;
    const QPointer<switchboard::sb> session = chat.session();
    // Two numbers from 0 to 99,999,999, no leading zeros.
    static const QRegularExpression format(u"^(0|[1-9][0-9]{0,7})\\.(0|[1-9][0-9]{0,7})$"_s);
    for (int i = 0; i < 2000; ++i) {
        const QString cookie = chat.ts.cookies.newcookie(u"bob@x.org"_s, session);
        QVERIFY2(format.match(cookie).hasMatch(), qPrintable(cookie));
    }
}

void tst_Referral::cookiesDoNotComeFromTheProcessGenerator()
{
    // The process generator repeats itself here (and anyone who knows the time can replay a
    // generator seeded from it); cookies must differ all the same.
    Chat chat;
    chat.ts.anySessionPort(); // no draw spent on a port another program holds
    chat.ts.random.script = {0.1, 0.5, 0.6, 0.5};
    auto ns = chat.online(u"alice@x.org"_s);
    const Referral first = chat.xfr(*ns);
    const Referral second = chat.xfr(*ns, u"XFR 2 SB"_s);
    QVERIFY(!first.cookie.isEmpty());
    QVERIFY(first.cookie != second.cookie);
    QCOMPARE(first.session->sessionid, second.session->sessionid);
}

void tst_Referral::takenPortMakesAnotherDraw()
{
    Chat chat;
    QTcpServer holder;
    quint16 taken = 0;
    for (double r : {0.3, 0.31, 0.32, 0.33}) {
        taken = quint16(32768 + int(r * 32768));
        if (holder.listen(QHostAddress::AnyIPv4, taken))
            break;
    }
    QVERIFY(holder.isListening());
    chat.ts.random.script = {(taken - 32768 + 0.5) / 32768, 0.7, 0.0};
    auto ns = chat.online(u"alice@x.org"_s);
    const Referral r = chat.xfr(*ns);
    QVERIFY(r.session);
    QVERIFY(r.session->port() != taken);
    QCOMPARE(r.session->sessionid, 0); // the number was drawn after the second port
    QVERIFY(r.reply.contains(u':' + QString::number(r.session->port()) + u' '));
}

void tst_Referral::sessionPortsComeFromTheConfiguredRange_data()
{
    // The range is placed around a port that is free on this machine, so that the drawn one
    // can be listened on.
    QTest::addColumn<int>("below");
    QTest::addColumn<int>("above");
    QTest::addColumn<double>("draw");

    QTest::newRow("lowest draw, first port") << 0 << 9 << 0.0;
    QTest::newRow("highest draw, last port") << 9 << 0 << 0.9999;
    QTest::newRow("middle draw, middle port") << 5 << 4 << 0.5;
    QTest::newRow("range of one port") << 0 << 0 << 0.7;
}

void tst_Referral::sessionPortsComeFromTheConfiguredRange()
{
    QFETCH(int, below);
    QFETCH(int, above);
    QFETCH(double, draw);
    quint16 free = 0;
    {
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::AnyIPv4, 0));
        free = probe.serverPort();
    }
    Chat chat;
    chat.ts.settings.sessionPortFirst = free - below;
    chat.ts.settings.sessionPortLast = free + above;
    chat.ts.random.script = {draw, 0.0};
    auto ns = chat.online(u"alice@x.org"_s);
    const Referral r = chat.xfr(*ns);
    QVERIFY2(r.session, qPrintable(r.reply));
    QCOMPARE(r.session->port(), free);
}

void tst_Referral::rangeWithNoFreePortIsRefused()
{
    QTcpServer holder;
    QVERIFY(holder.listen(QHostAddress::AnyIPv4, 0));
    Chat chat;
    chat.ts.settings.sessionPortFirst = holder.serverPort();
    chat.ts.settings.sessionPortLast = holder.serverPort();
    auto ns = chat.online(u"alice@x.org"_s);
    QCOMPARE(chat.xfr(*ns, u"XFR 4 SB"_s).reply, u"500 4"_s);
    QVERIFY(chat.ts.server->switchboards.isEmpty());
}

void tst_Referral::admission_data()
{
    QTest::addColumn<QString>(
        "line"); // <here>: alice's cookie here, <elsewhere>: at another session
    QTest::addColumn<QStringList>("replies");

    const QStringList refused {u"200 1"_s};
    QTest::newRow("USR with a good cookie")
        << u"USR 1 alice@x.org <here>"_s << QStringList {u"USR 1 OK alice@x.org Alice"_s};
    QTest::newRow("command word in lower case")
        << u"usr 1 alice@x.org <here>"_s << QStringList {u"USR 1 OK alice@x.org Alice"_s};
    QTest::newRow("ANS with a good cookie") << u"ANS 1 alice@x.org <here> 999"_s
                                            << QStringList {u"IRO 1 1 1 alice@x.org Alice"_s,
                                                   u"ANS 1 OK"_s, u"JOI alice@x.org Alice"_s};
    QTest::newRow("another user's address") << u"USR 1 bob@x.org <here>"_s << refused;
    // One identity per account: the cookie's user in any letter case, admitted as stored.
    QTest::newRow("address in other letter case")
            << u"USR 1 Alice@x.org <here>"_s << QStringList { u"USR 1 OK alice@x.org Alice"_s };
    QTest::newRow("cookie of another session") << u"USR 1 alice@x.org <elsewhere>"_s << refused;
    QTest::newRow("ANS with another user's address") << u"ANS 1 bob@x.org <here> 999"_s << refused;
    QTest::newRow("no cookie") << u"USR 1 alice@x.org"_s << refused;
    QTest::newRow("ANS without a cookie") << u"ANS 1 alice@x.org"_s << refused;
    // Both served, in turn: the second presents the cookie again, which admits once only.
    QTest::newRow("two commands in one write")
        << u"USR 1 alice@x.org <here>\r\nUSR 2 alice@x.org <here>"_s
        << QStringList {u"USR 1 OK alice@x.org Alice"_s, u"200 2"_s};
}

void tst_Referral::admission()
{
    QFETCH(QString, line);
    QFETCH(QStringList, replies);
    Chat chat;
    const QPointer<switchboard::sb> here = chat.session();
    const QPointer<switchboard::sb> elsewhere = chat.session();
    const QString cookie = chat.ts.cookies.newcookie(u"alice@x.org"_s, here);
    const QString otherCookie = chat.ts.cookies.newcookie(u"alice@x.org"_s, elsewhere);

    auto client = chat.knock(here);
    client->send(line.replace(u"<here>"_s, cookie).replace(u"<elsewhere>"_s, otherCookie));
    QCOMPARE(client->expectLines(int(replies.size())), replies);
    QVERIFY(client->expectSilence(100));

    if (replies == QStringList {u"200 1"_s}) {
        // Refused: the slot waits as it was, and the cookie still admits its own user here.
        QCOMPARE(here->slot(1).tag, u"NEWBIE"_s);
        client->send(u"USR 2 alice@x.org "_s + cookie);
        QCOMPARE(client->expectLine(), u"USR 2 OK alice@x.org Alice"_s);
    }
    QCOMPARE(here->slot(1).tag, u"alice@x.org"_s);
}

void tst_Referral::cookieAdmitsOnce()
{
    Chat chat;
    const QPointer<switchboard::sb> session = chat.session();
    const QString cookie = chat.ts.cookies.newcookie(u"alice@x.org"_s, session);
    auto first = chat.knock(session);
    first->send(u"USR 1 alice@x.org "_s + cookie);
    QCOMPARE(first->expectLine(), u"USR 1 OK alice@x.org Alice"_s);

    auto again = chat.knock(session);
    again->send(u"USR 1 alice@x.org "_s + cookie);
    QCOMPARE(again->expectLine(), u"200 1"_s);
    QVERIFY(first->expectSilence(100));
}

// A second CAL of the same invitee: the newest cookie admits, the earlier one no longer does.
void tst_Referral::ringingAgainReplacesTheCookie()
{
    Chat chat;
    auto bobNs = chat.online(u"bob@x.org"_s);
    const QPointer<switchboard::sb> session = chat.session();
    auto alice = chat.enter(session, u"alice@x.org"_s);
    QStringList cookies;
    for (int trid = 2; trid <= 3; ++trid) {
        alice->send(u"CAL %1 BOB@x.org"_s.arg(trid));
        cookies << bobNs->expectLine().section(u' ', 4, 4);
        QVERIFY(alice->expectLine().startsWith(u"CAL %1 RINGING "_s.arg(trid)));
    }
    auto early = chat.knock(session);
    early->send(u"ANS 1 bob@x.org "_s + cookies.first() + u" 1"_s);
    QCOMPARE(early->expectLine(), u"200 1"_s);
    auto late = chat.knock(session);
    late->send(u"ANS 1 bob@x.org "_s + cookies.last() + u" 1"_s);
    QCOMPARE(late->expectLine(), u"IRO 1 1 2 alice@x.org Alice"_s);
}

// However many different addresses a session rings, it keeps MaxPerSession cookies, the
// newest.
void tst_Referral::sessionKeepsABoundedNumberOfCookies()
{
    Chat chat;
    const QPointer<switchboard::sb> session = chat.session();
    const qsizetype before = chat.ts.cookies.cookies.size();
    const int rung = 3 * int(switchboard::CKI::MaxPerSession);
    QString last;
    for (int k = 0; k < rung; ++k)
        last = chat.ts.cookies.newcookie(u"user%1@x.org"_s.arg(k), session);
    QVERIFY(chat.ts.cookies.cookies.size() - before <= switchboard::CKI::MaxPerSession);
    const QString newest = u"user%1@x.org"_s.arg(rung - 1);
    QCOMPARE(chat.ts.cookies.checkcookie(last, newest, session), newest);
}

QTEST_MAIN(tst_Referral)
#include "tst_referral.moc"
