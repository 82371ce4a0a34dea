// Logging in and out: version, method, the MD5 challenge in two stages, client version and
// logout, over real loopback connections.

#include "store/sqlite/database.h"
#include "testserver.h"

#include <QRegularExpression>
#include <QTest>

using namespace Qt::StringLiterals;

namespace {

// Nobody's password is a null QString: the first stage still gives this user a challenge, but
// refusedWithoutUsableRecord expects each answer to it to be refused.
const QList<FixtureUser> users = {
    { u"alice@x.org"_s, u"secret"_s, u"Alice"_s },
    { u"bob@x.org"_s, u"hunter2"_s, u"Bob"_s },
    { u"carol@x.org"_s, u"pw"_s, u"Carol"_s },
    { u"nopass@x.org"_s, QString(), u"Nobody"_s },
};

// bob and carol have alice on their forward lists: they are on alice's reverse list.
const QList<FixtureContact> contacts = {
    { u"bob@x.org"_s, u"alice@x.org"_s, u"fl"_s },
    { u"carol@x.org"_s, u"alice@x.org"_s, u"FL"_s },
};

// The challenge of a first-stage reply that starts with `head`: up to 20 decimal digits, or
// empty when the reply is not one.
QString challengeOf(const QString &reply, const QString &head)
{
    // The head is escaped and the pattern anchored at both ends, so the whole reply has to fit.
    // "USR 2 MD5 S 12345" with head "USR 2" gives "12345"; a reply such as "911" does not match,
    // and captured(1) is then empty.
    const QRegularExpression form(u"^"_s + QRegularExpression::escape(head) + u" MD5 S ([0-9]{1,20})$"_s);
    return form.match(reply).captured(1);
}

} // namespace

// Each test, and each row of a _data table, builds its own TestServer, so logins, stored state and
// removed users do not carry over. Replies are read strictly in order: a line left unread would be
// taken for the answer to the next command.
class tst_Login : public QObject
{
    Q_OBJECT
private slots:
    void periodClientSession();
    void fixedReplies_data();
    void fixedReplies();
    void stages_data();
    void stages();
    void refusedWithoutUsableRecord_data();
    void refusedWithoutUsableRecord();
    void secondLoginOrdersTheFirstOff();
    void logoutTellsTheReverseListFirst();
    void logoutBeforeLogin();
    void firstStageAloneIsNotALogin();
};

void tst_Login::periodClientSession()
{
    TestServer ts(users, contacts);
    auto c = ts.connect();
    c->send(u"VER 0 MSNP7 MSNP6 MSNP5 MSNP4 CVR0"_s);
    // The answer is MSNP4 although the client lists three higher versions before it.
    QCOMPARE(c->expectLine(), u"VER 0 MSNP4"_s);
    c->send(u"INF 1"_s);
    QCOMPARE(c->expectLine(), u"INF 1 MD5"_s);
    c->send(u"USR 2 MD5 I alice@x.org"_s);
    const QString challenge = challengeOf(c->expectLine(), u"USR 2"_s);
    QVERIFY(!challenge.isEmpty());
    // The digest covers the challenge followed by the password, in that order and with nothing
    // between them.
    c->send(u"USR 3 MD5 S "_s + md5Hex(challenge + u"secret"_s));
    QCOMPARE(c->expectLine(), u"USR 3 OK alice@x.org Alice"_s);
    c->send(u"SYN 4 0"_s);
    // SYN with version 0 is answered with version 1. The three empty lists give one line each,
    // ending "0 0"; an entry line carries version, position and total, so "1 1 2" is version 1,
    // entry 1 of 2. The eighth line, carol's, is read on its own below.
    QCOMPARE(c->expectLines(7),
             (QStringList { u"SYN 4 1"_s, u"GTC 4 1 A"_s, u"BLP 4 1 AL"_s, u"LST 4 FL 1 0 0"_s,
                            u"LST 4 AL 1 0 0"_s, u"LST 4 BL 1 0 0"_s,
                            u"LST 4 RL 1 1 2 bob@x.org Bob"_s }));
    QCOMPARE(c->expectLine(), u"LST 4 RL 1 2 2 carol@x.org Carol"_s);
    c->send(u"CHG 5 NLN"_s);
    // Only the echo comes back, with no ILN lines, because alice's own forward list is empty.
    QCOMPARE(c->expectLine(), u"CHG 5 NLN"_s);
    c->send(u"CVR 6 0x0409 win 4.10 i386 MSMSGS 4.5.0127 MSMSGS"_s);
    // The addresses are taken from the settings of the running fixture, so the test holds whatever
    // they are set to.
    QCOMPARE(c->expectLine(),
             u"CVR 6 4.5.0127 4.5.0127 1.0.0863 "_s + ts.settings.downloadUrl + u' '
                     + ts.settings.infoUrl);
    QVERIFY(c->expectSilence());
    // Tag is the address the connection is logged in as; it is empty until the second stage
    // succeeds.
    QCOMPARE(ts.server->slot(ts.slotOf(*c)).Tag, u"alice@x.org"_s);
}

void tst_Login::fixedReplies_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("reply");

    // The command word is matched in any letter case and the offered versions do not affect the
    // answer, not even the unknown FOO.
    QTest::newRow("VER in lower case, any versions") << u"ver 9 MSNP2 FOO"_s << u"VER 9 MSNP4"_s;
    // The missing number becomes an empty field, which leaves two spaces in the reply.
    QTest::newRow("VER without a transaction number") << u"VER"_s << u"VER  MSNP4"_s;
    QTest::newRow("INF") << u"INF 3"_s << u"INF 3 MD5"_s;
    // A missing parameter is answered with 300 and the number of the command.
    QTest::newRow("USR without its address") << u"USR 4 MD5 I"_s << u"300 4"_s;
    QTest::newRow("USR with the number only") << u"USR 5"_s << u"300 5"_s;
}

void tst_Login::fixedReplies()
{
    QFETCH(QString, line);
    QFETCH(QString, reply);
    TestServer ts(users);
    auto c = ts.connect();
    c->send(line);
    QCOMPARE(c->expectLine(), reply);
    // Neither a good reply nor a 300 ends the connection.
    QVERIFY(c->expectSilence(100));
    QVERIFY(c->isConnected());
}

void tst_Login::stages_data()
{
    QTest::addColumn<QString>("stage1");  // stage word of the first line
    QTest::addColumn<QString>("address"); // as the client types it
    QTest::addColumn<QString>("stage2");  // stage word of the second line
    QTest::addColumn<QString>("response"); // "good", "GOOD" (capitals) or a literal
    QTest::addColumn<QString>("reply");

    QTest::newRow("capital I, lower-case digest")
            << u"I"_s << u"alice@x.org"_s << u"S"_s << u"good"_s << u"USR 2 OK alice@x.org Alice"_s;
    QTest::newRow("lower-case i, digest in capitals")
            << u"i"_s << u"alice@x.org"_s << u"S"_s << u"GOOD"_s << u"USR 2 OK alice@x.org Alice"_s;
    QTest::newRow("any other stage word is the second stage")
            << u"I"_s << u"alice@x.org"_s << u"x"_s << u"good"_s << u"USR 2 OK alice@x.org Alice"_s;
    QTest::newRow("address in other letter case logs in as the user is stored")
            << u"I"_s << u"ALICE@X.org"_s << u"s"_s << u"good"_s << u"USR 2 OK alice@x.org Alice"_s;
    QTest::newRow("wrong response") << u"I"_s << u"alice@x.org"_s << u"S"_s
                                    << u"0123456789abcdef0123456789abcdef"_s << u"911 2"_s;
    // This is the right password hashed alone; it must fail because the challenge is not part of
    // it.
    QTest::newRow("response without the challenge")
            << u"I"_s << u"alice@x.org"_s << u"S"_s << md5Hex(u"secret"_s) << u"911 2"_s;
}

void tst_Login::stages()
{
    QFETCH(QString, stage1);
    QFETCH(QString, address);
    QFETCH(QString, stage2);
    QFETCH(QString, response);
    QFETCH(QString, reply);
    TestServer ts(users);
    auto c = ts.connect();
    c->send(u"USR 1 MD5 "_s + stage1 + u' ' + address);
    const QString challenge = challengeOf(c->expectLine(), u"USR 1"_s);
    QVERIFY(!challenge.isEmpty());
    const QString good = md5Hex(challenge + u"secret"_s);
    // The challenge is known only at run time, so the table holds placeholder words. The "GOOD"
    // row sends the output of md5Hex as it is, the "good" row forces it to lower case.
    if (response == "good"_L1)
        response = good.toLower();
    else if (response == "GOOD"_L1)
        response = good;
    c->send(u"USR 2 MD5 "_s + stage2 + u' ' + response);
    QCOMPARE(c->expectLine(), reply);
    const int slot = ts.slotOf(*c);
    QCOMPARE(ts.server->slot(slot).Tag, reply.startsWith(u"USR"_s) ? reply.section(u' ', 3, 3) : QString());
    if (!reply.startsWith(u"USR"_s)) {
        // Still pending: the client may answer again.
        c->send(u"USR 3 MD5 S "_s + good);
        // The challenge survives a wrong answer, so the digest made from it still logs in.
        // Comparing with the typed address works because the failing rows use the stored spelling.
        QCOMPARE(c->expectLine(), u"USR 3 OK "_s + address + u" Alice"_s);
    }
}

void tst_Login::refusedWithoutUsableRecord_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("removeBetweenStages");
    QTest::addColumn<QString>("secondStageReply");

    QTest::newRow("unknown address: bare 911, no pending challenge")
            << u"nobody@x.org"_s << false << u"911 2"_s;
    QTest::newRow("empty stored password is never accepted")
            << u"nopass@x.org"_s << false << u"911 2"_s;
    QTest::newRow("user removed between the stages")
            << u"alice@x.org"_s << true << u"911 2"_s;
}

void tst_Login::refusedWithoutUsableRecord()
{
    QFETCH(QString, address);
    QFETCH(bool, removeBetweenStages);
    QFETCH(QString, secondStageReply);
    TestServer ts(users);
    auto c = ts.connect();
    c->send(u"USR 1 MD5 I "_s + address);
    const QString first = c->expectLine();
    QString challenge;
    // The unknown address gets 911 without a transaction number, and the challenge stays empty for
    // the digests below. The other rows must get a real challenge first.
    if (address == "nobody@x.org"_L1) {
        QCOMPARE(first, u"911"_s);
    } else {
        challenge = challengeOf(first, u"USR 1"_s);
        QVERIFY(!challenge.isEmpty());
    }
    if (removeBetweenStages) {
        // The row is removed through a second handle on the same database while the server runs.
        // finduser has to come first, as it picks the row that deleteCurrentRow removes. The
        // second stage must then notice that the record is gone, although its challenge was
        // already given out.
        auto admin = store::sqlite::Database::openExisting(ts.dir());
        admin->finduser(address);
        admin->deleteCurrentRow();
    }
    // The digest an attacker can make without knowing any password.
    c->send(u"USR 2 MD5 S "_s + md5Hex(challenge));
    // For nopass, the digest of the challenge alone is exactly what challenge plus an empty
    // password gives, so a plain comparison would match; the empty password itself has to be
    // refused.
    QCOMPARE(c->expectLine(), secondStageReply);
    // For the removed alice this is the digest that would have logged her in before the removal.
    c->send(u"USR 3 MD5 S "_s + md5Hex(challenge + u"secret"_s));
    QCOMPARE(c->expectLine(), u"911 3"_s);
    QVERIFY(ts.server->slot(ts.slotOf(*c)).Tag.isEmpty());
}

void tst_Login::secondLoginOrdersTheFirstOff()
{
    TestServer ts(users);
    auto first = ts.login(u"alice@x.org"_s, u"secret"_s);
    auto second = ts.connect();
    second->send(u"USR 5 MD5 I alice@x.org"_s);
    const QString challenge = challengeOf(second->expectLine(), u"USR 5"_s);
    second->send(u"USR 6 MD5 S "_s + md5Hex(challenge + u"secret"_s));
    // The older connection is told OUT OTH and closed, while the newer one gets the normal OK.
    QCOMPARE(first->expectLine(), u"OUT OTH"_s);
    QVERIFY(first->waitClosed());
    QCOMPARE(second->expectLine(), u"USR 6 OK alice@x.org Alice"_s);
}

void tst_Login::logoutTellsTheReverseListFirst()
{
    TestServer ts(users, contacts);
    auto bob = ts.login(u"bob@x.org"_s, u"hunter2"_s);
    auto carol = ts.login(u"carol@x.org"_s, u"pw"_s);
    auto alice = ts.login(u"alice@x.org"_s, u"secret"_s);
    alice->send(u"OUT 9"_s);
    // Nobody has sent CHG, so the notice does not depend on a state having been shown. carol's
    // entry is stored as "FL" and bob's as "fl"; both count.
    QCOMPARE(bob->expectLine(), u"FLN alice@x.org"_s);
    QCOMPARE(carol->expectLine(), u"FLN alice@x.org"_s);
    // The 9 sent with OUT is not echoed.
    QCOMPARE(alice->expectLine(), u"OUT"_s);
    QVERIFY(alice->waitClosed());
}

void tst_Login::logoutBeforeLogin()
{
    TestServer ts(users, contacts);
    auto bob = ts.login(u"bob@x.org"_s, u"hunter2"_s);
    auto c = ts.connect();
    c->send(u"OUT"_s);
    QCOMPARE(c->expectLine(), u"OUT"_s);
    QVERIFY(c->waitClosed());
    // This connection never had an address, so there is nobody to report as offline.
    QVERIFY(bob->expectSilence());
}

void tst_Login::firstStageAloneIsNotALogin()
{
    TestServer ts(users);
    auto c = ts.connect();
    c->send(u"USR 1 MD5 I alice@x.org"_s);
    // The challenge is read and dropped so that the silence check below starts with nothing
    // waiting.
    c->expectLine();
    for (const QString &line : { u"SYN 2 0"_s, u"CHG 3 NLN"_s, u"XFR 4 SB"_s, u"ADD 5 FL bob@x.org bob"_s,
                                 u"REM 6 FL bob@x.org"_s, u"REA 7 alice@x.org New"_s })
        c->send(line);
    // The commands get no reply at all, not even an error. The wait also gives the server time to
    // handle all six before its state is inspected.
    QVERIFY(c->expectSilence());
    QVERIFY(ts.server->presence().states().isEmpty());
    QVERIFY(ts.server->presence().versions().isEmpty());
    QVERIFY(ts.server->switchboards.isEmpty());
}

// The class is defined in a .cpp file, so its moc output has to be included here, after the class.
QTEST_MAIN(tst_Login)
#include "tst_login.moc"
