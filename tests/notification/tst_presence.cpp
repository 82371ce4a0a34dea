// Presence and list synchronisation: CHG with its echo, initial presence and notices to
// watchers, and SYN with its lines, versions and state reset.

#include "notification/connections.h"
#include "testserver.h"

#include <QTest>

using namespace Qt::StringLiterals;

namespace {

const QList<FixtureUser> users = {
    { u"alice@x.org"_s, u"a"_s, u"Alice"_s },
    { u"bob@x.org"_s, u"b"_s, u"Bob"_s },
    { u"carol@x.org"_s, u"c"_s, u"Carol"_s },
    { u"dave@x.org"_s, u"d"_s, u"Dave"_s },
};

// alice's watchers are bob and carol (allow list), but carol is also blocked.
// alice's forward list: bob, carol, dave. dave blocks alice.
const QList<FixtureContact> contacts = {
    { u"alice@x.org"_s, u"bob@x.org"_s, u"al"_s },
    { u"alice@x.org"_s, u"carol@x.org"_s, u"al"_s },
    { u"alice@x.org"_s, u"carol@x.org"_s, u"bl"_s },
    { u"alice@x.org"_s, u"bob@x.org"_s, u"fl"_s },
    { u"alice@x.org"_s, u"carol@x.org"_s, u"fl"_s },
    { u"alice@x.org"_s, u"dave@x.org"_s, u"fl"_s },
    { u"dave@x.org"_s, u"alice@x.org"_s, u"bl"_s },
};

} // namespace

// Tests read each expected line before checking for silence, because a notice still waiting would
// fail that check. As each test and row has its own TestServer, states and versions start empty.
class tst_Presence : public QObject
{
    Q_OBJECT
private slots:
    void changes_data();
    void changes();
    void initialPresenceLeavesOutHiddenEmptyAndBlocking();
    void watcherWithoutConnection();
    void missingState();
    void stateNoClientShowsIsRefused_data();
    void stateNoClientShowsIsRefused();
    void syncOfEmptyLists();
    void syncNumbersEntriesAndSetsVersion();
    void syncResetsStateSoNextChangeSendsInitialPresence();
    void syncVersionNotANumber();
    void changesComeAtThePace_data();
    void changesComeAtThePace();
};

// A notice to a watcher is "NLN", the new state, the address and the name, or "FLN" and the
// address when alice appears offline.
void tst_Presence::changes_data()
{
    QTest::addColumn<QStringList>("states");   // alice's CHG words, in order
    QTest::addColumn<QStringList>("bobSees");  // every line bob gets
    QTest::addColumn<QString>("stored");      // alice's state afterwards

    QTest::newRow("online") << QStringList { u"NLN"_s }
                            << QStringList { u"NLN NLN alice@x.org Alice"_s } << u"NLN"_s;
    QTest::newRow("online then busy")
            << QStringList { u"NLN"_s, u"BSY"_s }
            << QStringList { u"NLN NLN alice@x.org Alice"_s, u"NLN BSY alice@x.org Alice"_s }
            << u"BSY"_s;
    // Watchers get the same line as for a logout, yet HDN is kept as the state. The notice is sent
    // even though bob never saw her online.
    QTest::newRow("hidden is offline to watchers")
            << QStringList { u"HDN"_s } << QStringList { u"FLN alice@x.org"_s } << u"HDN"_s;
    // The echo still says FLN; only the stored value is empty.
    QTest::newRow("FLN from the client is stored empty")
            << QStringList { u"NLN"_s, u"FLN"_s }
            << QStringList { u"NLN NLN alice@x.org Alice"_s, u"FLN alice@x.org"_s } << QString();
}

void tst_Presence::changes()
{
    QFETCH(QStringList, states);
    QFETCH(QStringList, bobSees);
    QFETCH(QString, stored);
    TestServer ts(users, contacts);
    // The watchers log in before alice changes state, as notices go only to those connected at
    // that moment.
    auto bob = ts.login(u"bob@x.org"_s, u"b"_s);
    auto carol = ts.login(u"carol@x.org"_s, u"c"_s);
    auto alice = ts.login(u"alice@x.org"_s, u"a"_s);
    int trid = 10;
    for (const QString &state : states) {
        alice->send(u"CHG %1 %2"_s.arg(trid).arg(state));
        // With two states the numbers are 10 and 11, and each echo must carry its own.
        QCOMPARE(alice->expectLine(), u"CHG %1 %2"_s.arg(trid).arg(state));
        ++trid;
    }
    // No row has more than two changes, few enough for bob to get each one separately; longer runs
    // are tested in changesComeAtThePace.
    QCOMPARE(bob->expectLines(int(bobSees.size())), bobSees);
    QVERIFY(bob->expectSilence(100));
    QVERIFY(carol->expectSilence(100)); // on the allow list, but blocked
    // alice gets no ILN lines: bob and carol are connected but have set no state, and dave is not
    // logged in.
    QVERIFY(alice->expectSilence(100));
    // value() gives an empty string for a missing entry too, so the last row accepts either an
    // empty state or none.
    QCOMPARE(ts.server->presence().states().value(u"alice@x.org"_s), stored);
}

void tst_Presence::initialPresenceLeavesOutHiddenEmptyAndBlocking()
{
    TestServer ts(users, contacts);
    auto bob = ts.login(u"bob@x.org"_s, u"b"_s);
    auto carol = ts.login(u"carol@x.org"_s, u"c"_s);
    auto dave = ts.login(u"dave@x.org"_s, u"d"_s);
    // Each echo is read before alice logs in, which makes sure the three states are stored by the
    // time she asks.
    bob->send(u"CHG 1 AWY"_s);
    QCOMPARE(bob->expectLine(), u"CHG 1 AWY"_s);
    carol->send(u"CHG 1 HDN"_s);
    QCOMPARE(carol->expectLine(), u"CHG 1 HDN"_s);
    dave->send(u"CHG 1 NLN"_s); // online, but blocks alice
    QCOMPARE(dave->expectLine(), u"CHG 1 NLN"_s);

    auto alice = ts.login(u"alice@x.org"_s, u"a"_s);
    alice->send(u"CHG 2 NLN"_s);
    // Of three contacts only bob is reported: carol is hidden and dave blocks alice. The ILN line
    // repeats the number of the CHG that caused it, here 2.
    QCOMPARE(alice->expectLines(2), (QStringList { u"CHG 2 NLN"_s, u"ILN 2 AWY bob@x.org Bob"_s }));
    QVERIFY(alice->expectSilence());
    // Later changes carry no initial presence.
    alice->send(u"CHG 3 BSY"_s);
    QCOMPARE(alice->expectLine(), u"CHG 3 BSY"_s);
    QVERIFY(alice->expectSilence());
}

void tst_Presence::watcherWithoutConnection()
{
    TestServer ts(users, contacts);
    auto alice = ts.login(u"alice@x.org"_s, u"a"_s);
    alice->send(u"CHG 1 NLN"_s);
    QCOMPARE(alice->expectLine(), u"CHG 1 NLN"_s);
    // bob and carol are on the allow list but not connected. An answer to a second change shows
    // that the first, with nobody to notify, left the server and the connection working.
    alice->send(u"CHG 2 BSY"_s);
    QCOMPARE(alice->expectLine(), u"CHG 2 BSY"_s);
}

// Only the states a client can show are stored and relayed; any other word is refused.
void tst_Presence::stateNoClientShowsIsRefused_data()
{
    QTest::addColumn<QString>("state");
    // States are matched in exact letter case, unlike command words.
    QTest::newRow("lower-case hdn") << u"hdn"_s;
    QTest::newRow("unknown word") << u"XYZ"_s;
    // Starting with a valid state is not enough; the whole word has to match.
    QTest::newRow("a state and more") << u"NLNX"_s;
    // A word of 3000 letters gets the same 201 as a short one, and the connection stays up to
    // receive it.
    QTest::newRow("long word") << QString(3000, u'N');
}

void tst_Presence::stateNoClientShowsIsRefused()
{
    QFETCH(QString, state);
    TestServer ts(users, contacts);
    auto bob = ts.login(u"bob@x.org"_s, u"b"_s);
    auto alice = ts.login(u"alice@x.org"_s, u"a"_s);
    alice->send(u"CHG 10 NLN"_s);
    QCOMPARE(alice->expectLine(), u"CHG 10 NLN"_s);
    // Reading this notice first means that the later silence is about the refused word alone. The
    // valid NLN also gives a state that the refusal must leave unchanged.
    QCOMPARE(bob->expectLine(), u"NLN NLN alice@x.org Alice"_s);
    alice->send(u"CHG 11 "_s + state);
    QCOMPARE(alice->expectLine(), u"201 11"_s);
    QVERIFY(bob->expectSilence(100));
    QCOMPARE(ts.server->presence().states().value(u"alice@x.org"_s), u"NLN"_s);
}

void tst_Presence::missingState()
{
    TestServer ts(users, contacts);
    auto bob = ts.login(u"bob@x.org"_s, u"b"_s);
    auto alice = ts.login(u"alice@x.org"_s, u"a"_s);
    alice->send(u"CHG 4"_s);
    QCOMPARE(alice->expectLine(), u"300 4"_s);
    QVERIFY(bob->expectSilence());
    // contains() is used because there must be no entry at all, not merely an empty one.
    QVERIFY(!ts.server->presence().states().contains(u"alice@x.org"_s));
}

void tst_Presence::syncOfEmptyLists()
{
    TestServer ts(users);
    auto bob = ts.login(u"bob@x.org"_s, u"b"_s);
    bob->send(u"SYN 7 0"_s);
    // Each of the four empty lists still gives one line ending "0 0", so the reply is three header
    // lines and four list lines.
    QCOMPARE(bob->expectLines(7),
             (QStringList { u"SYN 7 1"_s, u"GTC 7 1 A"_s, u"BLP 7 1 AL"_s, u"LST 7 FL 1 0 0"_s,
                            u"LST 7 AL 1 0 0"_s, u"LST 7 BL 1 0 0"_s, u"LST 7 RL 1 0 0"_s }));
    QVERIFY(bob->expectSilence());
}

void tst_Presence::syncNumbersEntriesAndSetsVersion()
{
    TestServer ts(users, contacts);
    auto alice = ts.login(u"alice@x.org"_s, u"a"_s);
    alice->send(u"SYN 8 9"_s);
    // The new version is the client's plus one: 9 gives 10, repeated on each line. Positions
    // restart for each list, so carol is 2 of 3 on FL, 2 of 2 on AL and 1 of 1 on BL. RL is empty
    // because dave has alice only on his block list, which does not count.
    QCOMPARE(alice->expectLines(10),
             (QStringList { u"SYN 8 10"_s, u"GTC 8 10 A"_s, u"BLP 8 10 AL"_s,
                            u"LST 8 FL 10 1 3 bob@x.org Bob"_s,
                            u"LST 8 FL 10 2 3 carol@x.org Carol"_s,
                            u"LST 8 FL 10 3 3 dave@x.org Dave"_s,
                            u"LST 8 AL 10 1 2 bob@x.org Bob"_s,
                            u"LST 8 AL 10 2 2 carol@x.org Carol"_s,
                            u"LST 8 BL 10 1 1 carol@x.org Carol"_s, u"LST 8 RL 10 0 0"_s }));
    QCOMPARE(ts.server->presence().versions().value(u"alice@x.org"_s), 10);
}

void tst_Presence::syncResetsStateSoNextChangeSendsInitialPresence()
{
    TestServer ts(users, contacts);
    auto bob = ts.login(u"bob@x.org"_s, u"b"_s);
    bob->send(u"CHG 1 NLN"_s);
    bob->expectLine();
    auto alice = ts.login(u"alice@x.org"_s, u"a"_s);
    alice->send(u"CHG 2 NLN"_s);
    QCOMPARE(alice->expectLines(2), (QStringList { u"CHG 2 NLN"_s, u"ILN 2 NLN bob@x.org Bob"_s }));
    // bob's notice is taken here so that the silence check after SYN sees only what the reset
    // causes.
    QCOMPARE(bob->expectLine(), u"NLN NLN alice@x.org Alice"_s);

    alice->send(u"SYN 3 0"_s);
    // Only the number of lines matters here; syncNumbersEntriesAndSetsVersion checks the same
    // lists in detail.
    QCOMPARE(alice->expectLines(10).size(), 10);
    QCOMPARE(ts.server->presence().states().value(u"alice@x.org"_s), QString());
    QVERIFY(bob->expectSilence()); // no notice for the reset
    alice->send(u"CHG 4 NLN"_s);
    // With the state empty again, this CHG counts as a first one and brings bob's state a second
    // time, now under number 4.
    QCOMPARE(alice->expectLines(2), (QStringList { u"CHG 4 NLN"_s, u"ILN 4 NLN bob@x.org Bob"_s }));
}

void tst_Presence::syncVersionNotANumber()
{
    TestServer ts(users);
    auto bob = ts.login(u"bob@x.org"_s, u"b"_s);
    bob->send(u"SYN 5 abc"_s);
    // A version that is not a number gives 201 and a missing one 300. Neither stores a version or
    // closes the connection.
    QCOMPARE(bob->expectLine(), u"201 5"_s);
    bob->send(u"SYN 6"_s);
    QCOMPARE(bob->expectLine(), u"300 6"_s);
    QVERIFY(!ts.server->presence().versions().contains(u"bob@x.org"_s));
    QVERIFY(bob->isConnected());
}

// alice changes state many times in a row: her replies all come at once, bob hears the first
// few at once and then the latest state at the pace, not every change.
void tst_Presence::changesComeAtThePace_data()
{
    QTest::addColumn<int>("pace");      // PresencePace, ms
    QTest::addColumn<int>("changes");   // CHGs in a row, alternating NLN and BSY, ending NLN
    QTest::addColumn<QString>("then");  // what alice does next: "" nothing, "OUT" log out,
                                        // "again" log out, in again, and the same changes
    QTest::addColumn<int>("heard");     // NLN lines bob gets

    // Taken from the class, so the expected counts follow the constant. It has to be odd, because
    // the rows that send exactly this many changes must end on NLN.
    const int burst = int(notification::Presence::PresenceBurst);
    // Of 301 changes bob hears the burst at once and then one line with the last state; those
    // between are dropped.
    QTest::newRow("300 changes: the burst, then the latest") << 200 << 301 << QString() << burst + 1;
    QTest::newRow("as many as the burst: each heard") << 200 << burst << QString() << burst;
    QTest::newRow("no pace: each heard") << 0 << 41 << QString() << 41;
    // 41 changes are more than the burst, so a round is still due when alice logs out. It must not
    // be sent, which leaves only the burst.
    QTest::newRow("logging out cancels the round due") << 200 << 41 << u"OUT"_s << burst;
    // The first session uses up the burst. The same changes after the new login add a single line,
    // since the allowance is not renewed by logging in.
    QTest::newRow("logging in again starts no new burst") << 1000 << burst << u"again"_s
                                                           << burst + 1;
}

void tst_Presence::changesComeAtThePace()
{
    QFETCH(int, pace);
    QFETCH(int, changes);
    QFETCH(QString, then);
    QFETCH(int, heard);
    TestServer ts(users, contacts);
    // Set before anyone logs in, so that the pace applies from the first change.
    ts.settings.presencePace = pace;
    auto bob = ts.login(u"bob@x.org"_s, u"b"_s);
    auto alice = ts.login(u"alice@x.org"_s, u"a"_s);
    QByteArray burst;
    // Odd numbers send NLN and even ones BSY, so an odd count ends on NLN. All lines go out in one
    // write, with their own line ends, so that they reach the server close together.
    for (int k = 1; k <= changes; ++k)
        burst += "CHG " + QByteArray::number(k) + (k % 2 ? " NLN\r\n" : " BSY\r\n");
    alice->sendRaw(burst);
    // Her own replies are not held back (the first change also brings her contacts' states).
    const QStringList replies = alice->expectLines(changes, 2000);
    QCOMPARE(replies.size(), changes);
    // The first and the last change must both be echoed, so her own replies are neither merged nor
    // cut short.
    QVERIFY(replies.contains(u"CHG 1 NLN"_s) && replies.contains(u"CHG %1 NLN"_s.arg(changes)));
    // Both "OUT" and "again" log out here; "again" then goes on to log in below.
    if (!then.isEmpty()) {
        alice->send(u"OUT 9"_s);
        QCOMPARE(alice->expectLine(), u"OUT"_s);
    }
    if (then == u"again"_s) {
        alice = ts.login(u"alice@x.org"_s, u"a"_s);
        alice->sendRaw(burst);
        QCOMPARE(alice->expectLines(changes, 2000).size(), changes);
    }
    QStringList got;
    // Reads until a null line, meaning that nothing came within the wait. The wait is longer than
    // a round, 900 ms at a pace of 200 and 3300 ms at 1000, so a delayed notice is still
    // collected.
    for (QString line = bob->expectLine(3 * pace + 300); !line.isNull();
         line = bob->expectLine(3 * pace + 300))
        got.append(line);
    const QStringList notices = got.filter(u"NLN "_s);
    QCOMPARE(notices.size(), heard);
    // The latest state; after a logout, no round still due shows alice online again.
    const bool online = then != u"OUT"_s;
    if (online)
        QCOMPARE(notices.last(), u"NLN NLN alice@x.org Alice"_s);
    // Logging out clears the state, while after "again" the second session's last change, NLN,
    // must be stored.
    QCOMPARE(ts.server->presence().states().value(u"alice@x.org"_s), online ? u"NLN"_s : QString());
}

QTEST_MAIN(tst_Presence)
#include "tst_presence.moc"
