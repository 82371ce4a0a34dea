// Resources a client or an operator could make the server spend without bound: rows stored
// again and again, names that every list line and presence notice carries.

#include "chat.h"
#include "hostile.h"
#include "notification/dispatch.h"
#include "store/fields.h"

using namespace Qt::StringLiterals;
using namespace hostile;

namespace {

// Rows read address, password, friendly name. Tests compare the whole list with what Observer
// reads back, so a changed name fails as surely as an added or lost row.
const QStringList storedUsers = {u"alice@x.org|a|Alice"_s, u"bob@x.org|b|Bob"_s};

// One character longer than a friendly name may be.
const QString tooLong(store::MaxFriendlyname + 1, u'n');
// One character longer than any real address; and one of 60 KB.
const QString longAddress = QString(store::MaxAddress + 1 - 6, u'a') + u"@x.org"_s;
// The 6 taken off longAddress is the length of @x.org, so that address is exactly MaxAddress + 1
// characters: a limit that is off by one lets it through. This one is 60006 characters.
const QString hugeAddress = QString(60000, u'a') + u"@x.org"_s;

} // namespace

// Runs a table of independent scenarios through one test function. Each row of resources_data()
// stores a callable that sets up its own fixture, drives it past a limit and checks the refusal;
// resources() fetches the callable and runs it. A refusal is checked twice where it can be: by the
// reply on the wire, and by what is left behind in the store, the cookie table or the session
// list.
class tst_Resources : public QObject
{
    Q_OBJECT
private slots:
    // Qt Test pairs this with resources() by the _data suffix, so the two names must change
    // together.
    void resources_data();
    void resources();
};

// The callables are only stored here and run later, one per call of resources(). They capture
// nothing, so no row can lean on what another has set up.
void tst_Resources::resources_data()
{
    QTest::addColumn<Reproduction>("reproduce");

    QTest::newRow("ADD of an entry already listed stores no second row") << Reproduction([] {
        TestServer ts(users);
        auto alice = ts.login(u"alice@x.org"_s, u"a"_s);
        // The second round differs only in its transaction number. It must be answered like the
        // first, with the number after FL still 1, so a repeat neither fails nor moves that number
        // on.
        for (const QString &trid : {u"1"_s, u"2"_s}) {
            alice->send(u"ADD "_s + trid + u" FL bob@x.org"_s);
            QCOMPARE(
                lineStarting(*alice, u"ADD "_s + trid), u"ADD %1 FL 1 bob@x.org Bob"_s.arg(trid));
        }
        // One FL add leaves two rows: alice's own fl row, and an al row in bob's name for alice. A
        // repeat that inserted again would lengthen this list.
        QCOMPARE(Observer(ts.dir()).contacts(),
            (QStringList {u"alice@x.org>bob@x.org:FL"_s, u"bob@x.org>alice@x.org:al"_s}));
    });
    QTest::newRow("ADD with the list code in other letter case stores no second row")
        << Reproduction([] {
               // The row is stored in lower case while the command below uses BL and BOB, so a
               // lookup that minds letter case in either would miss it and insert a second row.
               TestServer ts(users, {{u"alice@x.org"_s, u"bob@x.org"_s, u"bl"_s}});
               auto alice = ts.login(u"alice@x.org"_s, u"a"_s);
               alice->send(u"ADD 1 BL BOB@x.org"_s);
               QCOMPARE(lineStarting(*alice, u"ADD 1"_s), u"ADD 1 BL 1 BOB@x.org Bob"_s);
               QCOMPARE(Observer(ts.dir()).contacts(), QStringList {u"alice@x.org>bob@x.org:bl"_s});
           });
    QTest::newRow("REA with a name longer than clients allow is refused with 209")
        << Reproduction([] {
               // bob has alice on his forward list, which makes him the one to watch for a rename
               // notice.
               TestServer ts(users, {{u"bob@x.org"_s, u"alice@x.org"_s, u"fl"_s}});
               auto bob = ts.login(u"bob@x.org"_s, u"b"_s);
               auto alice = ts.login(u"alice@x.org"_s, u"a"_s);
               alice->send(u"CHG 1 NLN"_s);
               QCOMPARE(alice->expectLine(), u"CHG 1 NLN"_s);
               alice->send(u"REA 2 alice@x.org "_s + tooLong);
               QCOMPARE(alice->expectLine(), u"209 2"_s);
               QVERIFY(bob->expectSilence(100)); // no rename announced
               // The error reply alone would not show that the name was kept out of the store;
               // alice must still be called Alice there.
               QCOMPARE(Observer(ts.dir()).users(), storedUsers);
           });
    QTest::newRow("--set-friendlyname longer than clients allow is refused") << Reproduction([] {
        refusedCommand({u"--set-friendlyname"_s, u"alice@x.org"_s, tooLong});
    });
    // REA, the command line and this window are three ways to set a name. All are tried with the
    // same tooLong, so the limit cannot hold in one place and be missed in another.
    QTest::newRow("the window refuses a screenname longer than clients allow") << Reproduction([] {
        Window w;
        w.type(w.window->scname, tooLong);
        w.refused(storedUsers);
    });
    QTest::newRow("addresses longer than any real one are refused, nothing kept")
        << Reproduction([] {
               TestServer ts(users);
               // Both lengths matter: the first finds a limit that is off by one, the second shows
               // that a far larger line still gets the ordinary reply.
               for (const QString &address : {longAddress, hugeAddress}) {
                   auto c = ts.connect();
                   c->send(u"USR 1 MD5 I "_s + address);
                   QCOMPARE(c->expectLine(), u"911"_s);
                   // The address of a log-in's first step is held on the slot until the second
                   // step. A refused one must not stay there for as long as the connection lasts.
                   QVERIFY(ts.server->slot(ts.slotOf(*c)).pendingusr.isEmpty());
                   auto alice = ts.login(u"alice@x.org"_s, u"a"_s);
                   // Each command has its own transaction number, so a reply that belongs to
                   // another command cannot pass for the expected one.
                   const struct
                   {
                       QString command;
                       QString reply;
                   } refused[] = {
                       {u"ADD 2 FL "_s + address, u"201 2"_s},
                       {u"ADD 3 BL "_s + address, u"201 3"_s},
                       {u"REM 4 AL "_s + address, u"201 4"_s},
                       {u"REA 5 "_s + address + u" Name"_s, u"201 5"_s},
                   };
                   // The reply is read before the next command goes out, so alice must still be
                   // connected and served after each refusal.
                   for (const auto &[command, reply] : refused) {
                       alice->send(command);
                       QCOMPARE(alice->expectLine(), reply);
                   }
               }
               // The server started without contacts, so any row here would have come from the
               // refused commands.
               QCOMPARE(Observer(ts.dir()).contacts(), QStringList());
               QCOMPARE(Observer(ts.dir()).users(), storedUsers);
           });
    QTest::newRow("CAL of an address longer than any real one keeps no cookie")
        << Reproduction([] {
               Chat chat;
               auto ns = chat.online(u"alice@x.org"_s);
               const Referral r = chat.xfr(*ns);
               // Checked first because knock() and the cookie below are of use only if the
               // referral produced a session.
               QVERIFY(r.session);
               auto alice = chat.knock(r.session);
               alice->send(u"USR 1 alice@x.org "_s + r.cookie);
               QVERIFY(alice->expectLine().startsWith(u"USR 1 OK"_s));
               for (const QString &address : {longAddress, hugeAddress}) {
                   alice->send(u"CAL 2 "_s + address);
                   QCOMPARE(alice->expectLine(), u"200 2"_s);
               }
               // Zero also requires that alice's own cookie is gone once USR has admitted her.
               // With that one spent, anything left would come from the two CAL commands.
               QCOMPARE(chat.ts.cookies.cookies.size(), 0);
           });
    QTest::newRow("--add-user with an address longer than any real one is refused")
        << Reproduction([] { refusedCommand({u"--add-user"_s, longAddress}); });
    QTest::newRow("a transaction number longer than any client's is refused, not multiplied")
        << Reproduction([] {
               // One fl and one al entry give the lists something to carry, so a SYN that was
               // served would repeat its transaction number over several lines.
               TestServer ts(users, {{u"alice@x.org"_s, u"bob@x.org"_s, u"fl"_s},
                                        {u"alice@x.org"_s, u"bob@x.org"_s, u"al"_s}});
               auto alice = ts.login(u"alice@x.org"_s, u"a"_s);
               // The pair sits on either side of the limit: exactly MaxTransactionId digits, then
               // one more.
               const QString longest(notification::MaxTransactionId, u'7');
               const QString longer = longest + u'7';
               alice->send(u"SYN "_s + longer + u" 0"_s);
               // The refusal repeats the long number once; the silence after it shows that no list
               // lines follow.
               QCOMPARE(alice->expectLine(), u"200 "_s + longer);
               QVERIFY(alice->expectSilence(100));
               // value() gives 0 for a missing entry too, so this holds if the refused SYN left no
               // version for alice at all.
               QCOMPARE(ts.server->presence().versions().value(u"alice@x.org"_s), qint64(0));
               // The longest allowed is served as any other.
               alice->send(u"SYN "_s + longest + u" 0"_s);
               QCOMPARE(alice->expectLine(), u"SYN "_s + longest + u" 1"_s);
               // Six lines follow the SYN reply. The last is the reverse list, which is empty
               // because nobody has listed alice, and it too carries the full-length number.
               const QStringList rest = alice->expectLines(2 + 4);
               QCOMPARE(rest.last(), u"LST "_s + longest + u" RL 1 0 0"_s);
           });

    // Descriptors: session ports admit as the notification port does.
    QTest::newRow("a session connection that presents no cookie is closed after LoginTimeout")
        << Reproduction([] {
               Chat chat;
               // Set before the session is made and anyone connects, so both connections below
               // come under the one-second limit.
               chat.ts.settings.loginTimeout = 1;
               const QPointer<switchboard::sb> session = chat.session();
               auto alice = chat.enter(session, u"alice@x.org"_s);
               auto stranger = chat.knock(session);
               // 1100 ms is just past the one-second limit. The sweep is then called directly, so
               // the test does not depend on when a timer would run it.
               QTest::qWait(1100);
               session->sweep();
               QVERIFY(stranger->waitClosed());
               // The QPointer turns null if the session object is deleted, so it is tested before
               // it is used. alice was admitted, and closing the stranger must not take her or the
               // session along.
               QVERIFY(session && !session->hasEnded());
               QVERIFY(alice->isConnected());
           });
    QTest::newRow("connections to session ports from one address are limited")
        << Reproduction([] {
               Chat chat;
               chat.ts.settings.connectionsPerAddress = 3;
               // The test clients all connect from the loopback address, so the limit has to apply
               // there for this row to reach it.
               chat.ts.settings.limitLoopback = true;
               auto ns = chat.online(u"alice@x.org"_s);
               const QPointer<switchboard::sb> first = chat.xfr(*ns).session;
               const QPointer<switchboard::sb> second = chat.xfr(*ns, u"XFR 2 SB"_s).session;
               // Two distinct sessions mean two ports, which lets the row tell a limit per address
               // from a limit per port.
               QVERIFY(first && second && first != second);
               auto a = chat.knock(first);
               auto b = chat.knock(first);
               auto c = chat.knock(second);
               // Two connections on the first port and one on the second already make 3. This
               // fourth is only the second on its own port, so a count kept per port would let it
               // in. alice's notification connection is open as well, yet c was admitted, so that
               // one does not count here.
               LoopbackClient over(second->port());
               QVERIFY(over.waitClosed());
               QCOMPARE(Chat::connectedCount(second), 1);
               QVERIFY(a->isConnected() && b->isConnected() && c->isConnected());
           });
    QTest::newRow("only admitted participants keep a session alive") << Reproduction([] {
        Chat chat;
        const QPointer<switchboard::sb> session = chat.session();
        auto stranger = chat.knock(session);
        stranger->send(u"CAL 1 bob@x.org"_s); // data, but no admission
        // Waits until the session has noted the data. Otherwise the sweep could run before the CAL
        // arrives and the row would prove nothing about unadmitted traffic.
        QTRY_VERIFY(session->lastmsg != 0);
        session->sweep(); // in its grace, the newcomer may still present its cookie
        QVERIFY(session && !session->hasEnded());
        // Moving the accept times back by the grace plus 1 ms makes the connections overdue
        // without a real wait. The loop starts at 1, the first slot in use.
        for (int i = 1; i < session->slotCount(); ++i)
            session->slot(i).acceptedAt -= switchboard::sb::AdmissionGraceMs + 1;
        session->sweep();
        // Either outcome counts as ended: the object is already deleted, or it still exists and
        // reports its end.
        QVERIFY(!session || session->hasEnded());
        QVERIFY(stranger->waitClosed());
    });
    QTest::newRow("XFR past SessionsPerUser is answered 714 and makes no session")
        << Reproduction([] {
               Chat chat;
               chat.ts.settings.sessionsPerUser = 2;
               auto alice = chat.online(u"alice@x.org"_s);
               auto bob = chat.online(u"bob@x.org"_s);
               const Referral one = chat.xfr(*alice, u"XFR 1 SB"_s);
               const Referral two = chat.xfr(*alice, u"XFR 2 SB"_s);
               QVERIFY(one.session && two.session);
               alice->send(u"XFR 3 SB"_s);
               QCOMPARE(alice->expectLine(), u"714 3"_s);
               // The refused XFR must not leave a session behind, so the count stays at the limit
               // of 2.
               QCOMPARE(chat.ts.server->switchboards.size(), 2);
               // Another user is not held to alice's count, and an ended session frees a place.
               QVERIFY(chat.xfr(*bob, u"XFR 4 SB"_s).reply.startsWith(u"XFR 4 SB "_s));
               // Backdating the creation past the grace lets the sweep end this unvisited session
               // at once. alice then holds one of her two places, and XFR 5 succeeds.
               one.session->madeAt -= switchboard::sb::AdmissionGraceMs + 1; // nobody came
               one.session->sweep();
               QVERIFY(chat.xfr(*alice, u"XFR 5 SB"_s).reply.startsWith(u"XFR 5 SB "_s));
           });
}

void tst_Resources::resources()
{
    QFETCH(Reproduction, reproduce);
    // A failed QCOMPARE or QVERIFY returns only from the callable, not from this function. Nothing
    // may follow the call that relies on the row having passed.
    reproduce();
}

// The Q_OBJECT class is declared in a .cpp file, so its moc output has to be included after it.
QTEST_MAIN(tst_Resources)
#include "tst_resources.moc"
