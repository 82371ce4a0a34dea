// Editing contact lists and renaming: ADD, REM and REA, what the user is answered, who else
// is told, and what stays in the database.

#include "store/sqlite/database.h"
#include "testserver.h"

#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTest>

using namespace Qt::StringLiterals;

namespace {

const QList<FixtureUser> users = {
    { u"alice@x.org"_s, u"a"_s, u"Alice"_s },
    { u"bob@x.org"_s, u"b"_s, u"Bob"_s },
    { u"Carol@x.org"_s, u"c"_s, u"Carol"_s },
    { u"dave@x.org"_s, u"d"_s, u"Dave"_s },
};

// The rows of table contact as "owner>listed:type", in stored order.
QStringList contactRows(const QString &dir)
{
    QStringList rows;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(u"QSQLITE"_s, u"check"_s);
        db.setDatabaseName(dir + u"/database.mdb"_s);
        db.open();
        QSqlQuery q(db);
        q.exec(u"SELECT o.\"Email Address\", l.\"Email Address\", c.type FROM contact c "
               "JOIN users o ON o.ID = c.fid JOIN users l ON l.ID = c.tid ORDER BY c.rowid"_s);
        while (q.next())
            rows.append(q.value(0).toString() + u'>' + q.value(1).toString() + u':'
                        + q.value(2).toString());
    }
    QSqlDatabase::removeDatabase(u"check"_s);
    return rows;
}

QString friendlyName(const QString &dir, const QString &address)
{
    auto store = store::sqlite::Database::openExisting(dir);
    return store->getfriendlyname(address);
}

} // namespace

class tst_ListEdit : public QObject
{
    Q_OBJECT
private slots:
    void addToForwardList();
    void addCodes_data();
    void addCodes();
    void addUnknownAddress();
    void addToBlockList();
    void removeFromBlockList_data();
    void removeFromBlockList();
    void removeFromForwardListKeepsAllowEntry();
    void removeEntryStoredTwice();
    void renameOwnName_data();
    void renameOwnName();
    void renameOtherName();
    void missingWords_data();
    void missingWords();
    void userRemovedWhileOnline();
    void blockingContactIsNotToldOfAnAdd();
    void refusedEdits_data();
    void refusedEdits();
    void editsAnnounceAtThePace_data();
    void editsAnnounceAtThePace();
};

void tst_ListEdit::addToForwardList()
{
    TestServer ts(users, { { u"bob@x.org"_s, u"alice@x.org"_s, u"al"_s } });
    auto bob = ts.login(u"bob@x.org"_s, u"b"_s);
    bob->send(u"SYN 1 41"_s);
    bob->expectLines(7);
    bob->send(u"CHG 2 NLN"_s);
    bob->expectLine();
    auto alice = ts.login(u"alice@x.org"_s, u"a"_s);
    alice->send(u"SYN 3 6"_s);
    alice->expectLines(7);

    alice->send(u"ADD 4 FL bob@x.org Whatever"_s);
    // bob is told with his own list version; alice's rises by one.
    QCOMPARE(bob->expectLine(), u"ADD 0 RL 42 alice@x.org Alice"_s);
    // alice learns bob's state (she is on his allow list now), then gets the reply.
    QCOMPARE(alice->expectLines(2),
             (QStringList { u"NLN NLN bob@x.org Bob"_s, u"ADD 4 FL 1 bob@x.org Bob"_s }));
    QCOMPARE(ts.server->presence().versions().value(u"alice@x.org"_s), 8);
    QCOMPARE(ts.server->presence().versions().value(u"bob@x.org"_s), 42);
    // alice was on bob's allow list already: that entry is not stored twice.
    QCOMPARE(contactRows(ts.dir()),
        (QStringList {u"bob@x.org>alice@x.org:al"_s, u"alice@x.org>bob@x.org:FL"_s}));
}

void tst_ListEdit::addCodes_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("reply");
    QTest::addColumn<QStringList>("rows");

    // bob's state is empty: as his new watcher alice hears "FLN" before the reply.
    QTest::newRow("lower-case fl is a forward-list add, echoed as sent")
            << u"ADD 5 fl bob@x.org"_s << u"FLN bob@x.org|ADD 5 fl 1 bob@x.org Bob"_s
            << QStringList { u"alice@x.org>bob@x.org:fl"_s, u"bob@x.org>alice@x.org:al"_s };
    QTest::newRow("contact in other letter case: the stored name, the address as sent")
            << u"ADD 6 AL carol@X.ORG"_s << u"ADD 6 AL 1 carol@X.ORG Carol"_s
            << QStringList { u"alice@x.org>Carol@x.org:AL"_s };
    QTest::newRow("allow list") << u"ADD 7 AL bob@x.org"_s << u"ADD 7 AL 1 bob@x.org Bob"_s
                                << QStringList { u"alice@x.org>bob@x.org:AL"_s };
}

void tst_ListEdit::addCodes()
{
    QFETCH(QString, line);
    QFETCH(QString, reply);
    QFETCH(QStringList, rows);
    TestServer ts(users);
    auto alice = ts.login(u"alice@x.org"_s, u"a"_s);
    alice->send(line);
    const QStringList lines = reply.split(u'|');
    QCOMPARE(alice->expectLines(int(lines.size())), lines);
    QVERIFY(alice->expectSilence(100));
    QCOMPARE(contactRows(ts.dir()), rows);
}

void tst_ListEdit::addUnknownAddress()
{
    TestServer ts(users);
    auto alice = ts.login(u"alice@x.org"_s, u"a"_s);
    alice->send(u"ADD 8 FL nobody@x.org nobody"_s);
    QCOMPARE(alice->expectLine(), u"205"_s);
    QVERIFY(alice->expectSilence());
    QVERIFY(contactRows(ts.dir()).isEmpty());
    QVERIFY(!ts.server->presence().versions().contains(u"alice@x.org"_s));
}

void tst_ListEdit::addToBlockList()
{
    TestServer ts(users, { { u"alice@x.org"_s, u"bob@x.org"_s, u"al"_s } });
    auto bob = ts.login(u"bob@x.org"_s, u"b"_s);
    auto alice = ts.login(u"alice@x.org"_s, u"a"_s);
    alice->send(u"CHG 1 NLN"_s);
    alice->expectLine();
    QCOMPARE(bob->expectLine(), u"NLN NLN alice@x.org Alice"_s);

    alice->send(u"ADD 2 BL bob@x.org bob"_s);
    QCOMPARE(bob->expectLine(), u"FLN alice@x.org"_s);
    QCOMPARE(alice->expectLine(), u"ADD 2 BL 1 bob@x.org Bob"_s);
    // Blocked: the state announced again does not reach bob.
    QVERIFY(bob->expectSilence());
    alice->send(u"CHG 3 BSY"_s);
    alice->expectLine();
    QVERIFY(bob->expectSilence());
}

void tst_ListEdit::removeFromBlockList_data()
{
    QTest::addColumn<QString>("state");
    QTest::addColumn<QStringList>("bobSees");

    QTest::newRow("visible: unblocked contact sees the state")
            << u"AWY"_s << QStringList { u"NLN AWY alice@x.org Alice"_s };
    QTest::newRow("hidden: nothing") << u"HDN"_s << QStringList {};
}

void tst_ListEdit::removeFromBlockList()
{
    QFETCH(QString, state);
    QFETCH(QStringList, bobSees);
    TestServer ts(users, { { u"alice@x.org"_s, u"bob@x.org"_s, u"bl"_s } });
    auto bob = ts.login(u"bob@x.org"_s, u"b"_s);
    auto alice = ts.login(u"alice@x.org"_s, u"a"_s);
    alice->send(u"CHG 1 "_s + state);
    alice->expectLine();
    alice->send(u"REM 2 bl bob@x.org"_s);
    QCOMPARE(bob->expectLines(int(bobSees.size())), bobSees);
    QCOMPARE(alice->expectLine(), u"REM 2 bl 1 bob@x.org"_s);
    QVERIFY(bob->expectSilence(100));
    QVERIFY(contactRows(ts.dir()).isEmpty());
}

void tst_ListEdit::removeFromForwardListKeepsAllowEntry()
{
    TestServer ts(users);
    auto bob = ts.login(u"bob@x.org"_s, u"b"_s);
    auto alice = ts.login(u"alice@x.org"_s, u"a"_s);
    alice->send(u"ADD 1 FL bob@x.org"_s);
    bob->expectLine(); // added-you notice
    QCOMPARE(alice->expectLines(2),
             (QStringList { u"FLN bob@x.org"_s, u"ADD 1 FL 1 bob@x.org Bob"_s }));
    alice->send(u"REM 2 FL bob@x.org"_s);
    QCOMPARE(alice->expectLine(), u"REM 2 FL 1 bob@x.org"_s);
    QVERIFY(bob->expectSilence());
    QCOMPARE(contactRows(ts.dir()), QStringList { u"bob@x.org>alice@x.org:al"_s });
}

// An old or hand-made database.mdb holding an entry twice: the REM that is answered takes the
// entry off the list, so the next SYN no longer lists it.
void tst_ListEdit::removeEntryStoredTwice()
{
    TestServer ts(users,
        {{u"alice@x.org"_s, u"bob@x.org"_s, u"fl"_s}, {u"alice@x.org"_s, u"Carol@x.org"_s, u"fl"_s},
            {u"alice@x.org"_s, u"bob@x.org"_s, u"FL"_s}});
    auto alice = ts.login(u"alice@x.org"_s, u"a"_s);
    alice->send(u"REM 1 FL bob@x.org"_s);
    QCOMPARE(alice->expectLine(), u"REM 1 FL 1 bob@x.org"_s);
    alice->send(u"SYN 2 0"_s);
    QCOMPARE(alice->expectLines(7),
        (QStringList {u"SYN 2 1"_s, u"GTC 2 1 A"_s, u"BLP 2 1 AL"_s,
            u"LST 2 FL 1 1 1 Carol@x.org Carol"_s, u"LST 2 AL 1 0 0"_s, u"LST 2 BL 1 0 0"_s,
            u"LST 2 RL 1 0 0"_s}));
    QCOMPARE(contactRows(ts.dir()), QStringList {u"alice@x.org>Carol@x.org:fl"_s});
}

void tst_ListEdit::renameOwnName_data()
{
    QTest::addColumn<QString>("state");
    QTest::addColumn<QString>("address");
    QTest::addColumn<QStringList>("bobSees");

    QTest::newRow("visible: the reverse list hears the new name")
            << u"NLN"_s << u"alice@x.org"_s << QStringList { u"NLN NLN alice@x.org Ally%20A"_s };
    QTest::newRow("own address in other letter case")
            << u"NLN"_s << u"ALICE@x.org"_s << QStringList { u"NLN NLN alice@x.org Ally%20A"_s };
    QTest::newRow("hidden: no one is told") << u"HDN"_s << u"alice@x.org"_s << QStringList {};
}

void tst_ListEdit::renameOwnName()
{
    QFETCH(QString, state);
    QFETCH(QString, address);
    QFETCH(QStringList, bobSees);
    // bob and carol have alice on their forward lists; alice blocks carol.
    TestServer ts(users, { { u"bob@x.org"_s, u"alice@x.org"_s, u"fl"_s },
                           { u"Carol@x.org"_s, u"alice@x.org"_s, u"fl"_s },
                           { u"alice@x.org"_s, u"Carol@x.org"_s, u"bl"_s } });
    auto bob = ts.login(u"bob@x.org"_s, u"b"_s);
    auto carol = ts.login(u"Carol@x.org"_s, u"c"_s);
    auto alice = ts.login(u"alice@x.org"_s, u"a"_s);
    alice->send(u"CHG 1 "_s + state);
    alice->expectLine();
    alice->send(u"REA 2 "_s + address + u" Ally%20A"_s);
    QCOMPARE(bob->expectLines(int(bobSees.size())), bobSees);
    QCOMPARE(alice->expectLine(), u"REA 2 OK alice@x.org Ally%20A"_s);
    QVERIFY(carol->expectSilence(100));
    QCOMPARE(friendlyName(ts.dir(), u"alice@x.org"_s), u"Ally%20A"_s);
}

void tst_ListEdit::renameOtherName()
{
    TestServer ts(users);
    auto alice = ts.login(u"alice@x.org"_s, u"a"_s);
    alice->send(u"REA 3 CAROL@x.org Hacked"_s);
    QCOMPARE(alice->expectLine(), u"REA 3 OK CAROL@x.org Carol"_s);
    alice->send(u"REA 4 nobody@x.org Hacked"_s);
    QCOMPARE(alice->expectLine(), u"205 4"_s);
    QCOMPARE(friendlyName(ts.dir(), u"Carol@x.org"_s), u"Carol"_s);
}

void tst_ListEdit::missingWords_data()
{
    QTest::addColumn<QString>("line");
    QTest::newRow("ADD without an address") << u"ADD 9 FL"_s;
    QTest::newRow("REM without an address") << u"REM 9 FL"_s;
    QTest::newRow("REA without a name") << u"REA 9 alice@x.org"_s;
}

void tst_ListEdit::missingWords()
{
    QFETCH(QString, line);
    TestServer ts(users);
    auto alice = ts.login(u"alice@x.org"_s, u"a"_s);
    alice->send(line);
    QCOMPARE(alice->expectLine(), u"300 9"_s);
    alice->send(u"VER 10 MSNP4"_s);
    QCOMPARE(alice->expectLine(), u"VER 10 MSNP4"_s);
    QVERIFY(contactRows(ts.dir()).isEmpty());
}

void tst_ListEdit::userRemovedWhileOnline()
{
    TestServer ts(users, { { u"alice@x.org"_s, u"bob@x.org"_s, u"al"_s } });
    auto bob = ts.login(u"bob@x.org"_s, u"b"_s);
    auto alice = ts.login(u"alice@x.org"_s, u"a"_s);
    {
        auto admin = store::sqlite::Database::openExisting(ts.dir());
        admin->finduser(u"alice@x.org"_s);
        admin->deleteCurrentRow();
    }
    // The store refuses the rename: a clear answer, and the connection goes on.
    alice->send(u"REA 1 alice@x.org Ghost"_s);
    QCOMPARE(alice->expectLine(), u"500 1"_s);
    alice->send(u"ADD 2 FL bob@x.org"_s);
    QCOMPARE(alice->expectLine(), u"500 2"_s);
    // Her allow list is gone with her record; nobody is told, nothing breaks.
    alice->send(u"CHG 3 NLN"_s);
    QCOMPARE(alice->expectLine(), u"CHG 3 NLN"_s);
    QVERIFY(bob->expectSilence(100));
    bob->send(u"CHG 4 NLN"_s);
    QCOMPARE(bob->expectLine(), u"CHG 4 NLN"_s);
}

// bob blocks alice: her ADD of bob to her forward list is stored, and bob is not told.
void tst_ListEdit::blockingContactIsNotToldOfAnAdd()
{
    TestServer ts(users, { { u"bob@x.org"_s, u"alice@x.org"_s, u"bl"_s } });
    auto bob = ts.login(u"bob@x.org"_s, u"b"_s);
    auto alice = ts.login(u"alice@x.org"_s, u"a"_s);
    alice->send(u"ADD 4 FL bob@x.org bob"_s);
    QString line;
    while (!(line = alice->expectLine()).isNull() && !line.startsWith(u"ADD 4 "_s)) { }
    QCOMPARE(line, u"ADD 4 FL 1 bob@x.org Bob"_s);
    for (QString heard; !(heard = bob->expectLine(200)).isNull();)
        QVERIFY2(!heard.startsWith(u"ADD 0 RL"_s), qPrintable(heard));
    QVERIFY(contactRows(ts.dir()).contains(u"alice@x.org>bob@x.org:FL"_s));
}

// Edits that name no list a client edits, and names the operator's tools would refuse: an
// error reply, and nothing stored.
void tst_ListEdit::refusedEdits_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("reply");
    QTest::newRow("ADD to a code that is no list") << u"ADD 3 XX bob@x.org bob"_s << u"201 3"_s;
    QTest::newRow("ADD to the reverse list") << u"ADD 3 RL bob@x.org bob"_s << u"201 3"_s;
    QTest::newRow("ADD to a code with a control byte")
            << u"ADD 3 F\u0001L bob@x.org bob"_s << u"201 3"_s;
    QTest::newRow("ADD to a long code") << u"ADD 3 "_s + QString(2000, u'F') + u" bob@x.org b"_s
                                        << u"201 3"_s;
    QTest::newRow("REM from a code that is no list") << u"REM 3 XX bob@x.org"_s << u"201 3"_s;
    QTest::newRow("REA with a control character")
            << u"REA 3 alice@x.org Al\u0007ice"_s << u"209 3"_s;
    QTest::newRow("REA with an empty name") << u"REA 3 alice@x.org "_s << u"209 3"_s;
}

void tst_ListEdit::refusedEdits()
{
    QFETCH(QString, line);
    QFETCH(QString, reply);
    TestServer ts(users, { { u"alice@x.org"_s, u"bob@x.org"_s, u"XX"_s } });
    auto alice = ts.login(u"alice@x.org"_s, u"a"_s);
    alice->send(line);
    QCOMPARE(alice->expectLine(), reply);
    QVERIFY(alice->expectSilence(100));
    QCOMPARE(contactRows(ts.dir()), QStringList { u"alice@x.org>bob@x.org:XX"_s });
    QCOMPARE(friendlyName(ts.dir(), u"alice@x.org"_s), u"Alice"_s);
}

// Edits that tell contacts a user's state or name again, sent many times in a row (300 ADDs of
// a contact already listed once sent 30,100 notices to its 100 watchers): each user's notices
// keep the user's PresencePace, a burst at once and then the latest state or name at the pace,
// while the user who edits gets every reply, and the contact's state at once.
void tst_ListEdit::editsAnnounceAtThePace_data()
{
    QTest::addColumn<QString>("edit");     // sent 40 times, %1 the transaction number
    QTest::addColumn<QString>("listener"); // who counts the notices
    QTest::addColumn<QString>("notice");   // the notices counted start with this
    QTest::addColumn<QString>("last");     // the last one heard

    // bob is watched by alice, carol and dave; alice by dave; carol has alice on her forward
    // list (alice's reverse list).
    QTest::newRow("ADD of a contact listed already: the contact's watchers")
        << u"ADD %1 FL bob@x.org"_s << u"carol@x.org"_s << u"NLN NLN bob@x.org "_s
        << u"NLN NLN bob@x.org Bob"_s;
    QTest::newRow("ADD of a contact listed already: the user's own watchers")
        << u"ADD %1 FL bob@x.org"_s << u"dave@x.org"_s << u"NLN NLN alice@x.org "_s
        << u"NLN NLN alice@x.org Alice"_s;
    QTest::newRow("REM of a block: the contact unblocked")
        << u"REM %1 BL Carol@x.org"_s << u"Carol@x.org"_s << u"NLN NLN alice@x.org "_s
        << u"NLN NLN alice@x.org Alice"_s;
    QTest::newRow("REA: the reverse list hears the latest name")
        << u"REA %1 alice@x.org Alice%1"_s << u"Carol@x.org"_s << u"NLN NLN alice@x.org "_s
        << u"NLN NLN alice@x.org Alice40"_s;
}

void tst_ListEdit::editsAnnounceAtThePace()
{
    QFETCH(QString, edit);
    QFETCH(QString, listener);
    QFETCH(QString, notice);
    QFETCH(QString, last);
    constexpr int Edits = 40;
    constexpr int Pace = 2000;
    TestServer ts(users,
        {{u"bob@x.org"_s, u"alice@x.org"_s, u"al"_s}, {u"bob@x.org"_s, u"Carol@x.org"_s, u"al"_s},
            {u"bob@x.org"_s, u"dave@x.org"_s, u"al"_s}, {u"alice@x.org"_s, u"bob@x.org"_s, u"fl"_s},
            {u"alice@x.org"_s, u"dave@x.org"_s, u"al"_s},
            {u"Carol@x.org"_s, u"alice@x.org"_s, u"fl"_s}});
    ts.settings.presencePace = Pace;
    auto bob = ts.login(u"bob@x.org"_s, u"b"_s);
    auto carol = ts.login(u"Carol@x.org"_s, u"c"_s);
    auto dave = ts.login(u"dave@x.org"_s, u"d"_s);
    bob->send(u"CHG 1 NLN"_s);
    QCOMPARE(bob->expectLine(), u"CHG 1 NLN"_s);
    auto alice = ts.login(u"alice@x.org"_s, u"a"_s);
    alice->send(u"CHG 1 NLN"_s);
    QCOMPARE(alice->expectLines(2), (QStringList {u"CHG 1 NLN"_s, u"ILN 1 NLN bob@x.org Bob"_s}));
    LoopbackClient *const clients[] = {carol.get(), dave.get()};
    const QString names[] = {u"Carol@x.org"_s, u"dave@x.org"_s};
    LoopbackClient &hears = *clients[listener == names[0] ? 0 : 1];
    // What each heard so far (alice's and bob's state) is not counted.
    for (LoopbackClient *client : clients) {
        while (!client->expectLine(300).isNull()) { }
    }

    QByteArray edits;
    for (int trid = 1; trid <= Edits; ++trid)
        edits += edit.arg(trid).toLatin1() + "\r\n";
    alice->sendRaw(edits);
    // The user's replies are not held back, and in an ADD she learns the contact's state with
    // each.
    const QStringList replies = alice->expectLines(edit.startsWith(u"ADD"_s) ? 2 * Edits : Edits);
    QCOMPARE(replies.filter(QRegularExpression(u"^(ADD|REM|REA) "_s)).size(), Edits);
    if (edit.startsWith(u"ADD"_s))
        QCOMPARE(replies.filter(u"NLN NLN bob@x.org Bob"_s).size(), Edits);

    QStringList heard;
    for (QString line; !(line = hears.expectLine(Pace + 500)).isNull();)
        heard.append(line);
    const QStringList notices = heard.filter(QRegularExpression(u"^"_s + QRegularExpression::escape(notice)));
    QVERIFY2(!notices.isEmpty(), qPrintable(heard.join(u'\n')));
    QVERIFY2(notices.size() <= notification::Presence::PresenceBurst + 1,
        qPrintable(QString::number(notices.size())));
    QCOMPARE(notices.last(), last);
}

QTEST_MAIN(tst_ListEdit)
#include "tst_list_edit.moc"
