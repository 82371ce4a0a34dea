// Connection slots, log panes and paced sends to a user's connections.

#include "notification/form1.h"
#include "notification/status.h"
#include "testserver.h"

#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScreen>
#include <QScrollBar>
#include <QTest>

using namespace Qt::StringLiterals;

// Checks how the notification server hands out connection slots, how the window shows them, and
// how a line reaches a user's connections. Loopback clients take slots over real sockets, and the
// tests then set tags directly instead of logging in, because sendmsgtousr() finds its targets by
// tag. Form1 is attached to the same server and is expected to follow it. Work done through the
// event loop is awaited with QTRY checks or the client's expect calls, while slot fields are read
// straight away.
class tst_Connections : public QObject
{
    Q_OBJECT
private slots:
    void slotsAreReusedLowestFirst();
    void panesStandInAGridOfThree();
    void rowsBeyondTheWindowScrollIntoView();
    void statusCounts_data();
    void statusCounts();
    void statusText_data();
    void statusText();
    void statusLineFollowsTheServer();
    void sendmsgtousrReaches_data();
    void sendmsgtousrReaches();
    void sendmsgtousrServesEveryConnectionOfTheUser();
    void logoffClosesAfterTheLine();
    void sendToHiddenPaneShowsItAgain();
    void stalledConnectionHoldsUpNoOne();
};

// Fills slots 1 to 3, frees the middle one and expects the next client in slot 2, not 4, with
// nothing left over from its last occupant.
void tst_Connections::slotsAreReusedLowestFirst()
{
    TestServer ts;
    auto a = ts.connect();
    auto b = ts.connect();
    auto c = ts.connect();
    QCOMPARE(ts.slotOf(*a), 1);
    QCOMPARE(ts.slotOf(*b), 2);
    QCOMPARE(ts.slotOf(*c), 3);

    // Puts an exchange in slot 2's log, so that a log not cleared on reuse would show below.
    b->send(u"FOO 1"_s);
    QCOMPARE(b->expectLine(), u"200 1"_s);
    b.reset();
    // The server learns of the close through its event loop. Connecting before that would find
    // slot 2 still taken.
    QTRY_VERIFY(!ts.server->isConnected(2));

    auto d = ts.connect();
    QCOMPARE(ts.slotOf(*d), 2);
    // One line only, the new peer's address and port: the earlier FOO exchange is gone. Other
    // tests here count on the same single line for a fresh connection.
    const QStringList log = ts.server->slot(2).Log.lines;
    QCOMPARE(log.size(), 1);
    QCOMPARE(log.first(), u"127.0.0.1:"_s + QString::number(d->localPort()));
    QVERIFY(ts.server->slot(2).Tag.isEmpty());
}

// Checks the window's opening size, the place of each pane, and whose name a pane's title bears
// while its slot is tagged, logged off and reused.
void tst_Connections::panesStandInAGridOfThree()
{
    TestServer ts;
    notification::Form1 window(*ts.server, u"Test"_s);
    window.show();
    // Geometry is dependable only once the window is on screen and its layout has run.
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // Opens at the size its layout asks for, and may be resized and maximised.
    QCOMPARE(window.size(), window.sizeHint().boundedTo(window.screen()->availableSize()));
    QVERIFY(window.windowFlags() & Qt::WindowMaximizeButtonHint);
    QVERIFY(window.minimumSize().width() < window.maximumSize().width());
    QVERIFY(window.minimumSize().height() < window.maximumSize().height());

    // The vector owns the clients and keeps them connected; resetting an element closes that
    // connection, which is used below to free slot 2.
    std::vector<std::unique_ptr<LoopbackClient>> clients;
    for (int i = 0; i < 4; ++i)
        clients.push_back(ts.connect());
    // Slot i in column (i - 1) mod 3, row (i - 1) div 3; the columns share the width.
    const QRect first = window.pane(1)->geometry();
    QCOMPARE(first.topLeft(), QPoint(0, 0));
    // QRect::right() is left + width - 1, so the next column begins at right() + 1. The same + 1
    // makes the third pane end at the full content width.
    QCOMPARE(window.pane(2)->geometry().left(), first.right() + 1);
    QCOMPARE(window.pane(3)->geometry().right() + 1, window.paneArea()->widget()->width());
    // Slot 4 gives column (4 - 1) mod 3 = 0 and row (4 - 1) div 3 = 1: the left edge, one pane
    // height down.
    QCOMPARE(window.pane(4)->geometry().topLeft(), QPoint(0, first.height()));
    QVERIFY(window.Log(4)->toPlainText().startsWith(u"127.0.0.1:"_s));
    // Sized for a line of a few dozen characters, not a third of a 530-pixel window.
    QVERIFY2(first.width() > 250, qPrintable(QString::number(first.width())));
    QCOMPARE(window.showadmin()->text(), u"Admin"_s);
    QCOMPARE(window.showadmin()->size(), QSize(100, 25));

    // Each pane says whose it is: the slot, then the user once logged in, until it is reused.
    QCOMPARE(window.paneTitle(2), u"Connection 2"_s);
    ts.server->setTag(2, u"alice@x.org"_s);
    QCOMPARE(window.paneTitle(2), u"Connection 2 \u00b7 alice@x.org"_s);
    // LOGOFF is a marker and not a user, so the title keeps the last real address and the log can
    // still be told apart by its user.
    ts.server->setTag(2, u"LOGOFF"_s);
    QCOMPARE(window.paneTitle(2), u"Connection 2 \u00b7 alice@x.org"_s);
    clients.at(1).reset();
    QTRY_VERIFY(!ts.server->isConnected(2));
    // The new client must land in slot 2 again, or the title check after it would look at the
    // wrong pane.
    clients.at(1) = ts.connect();
    QCOMPARE(ts.slotOf(*clients.at(1)), 2);
    QCOMPARE(window.paneTitle(2), u"Connection 2"_s);
    // An address too long for the pane is cut short with an ellipsis; its tooltip has it all.
    const QString longAddress = QString(200, u'a') + u"@x.org"_s;
    // At 206 characters the address cannot fit, so the label has to shorten it while the tooltip
    // keeps it whole.
    ts.server->setTag(2, longAddress);
    auto *title = window.pane(2)->findChild<QLabel *>();
    QVERIFY(title->text().endsWith(u'\u2026'));
    QVERIFY(title->toolTip().endsWith(longAddress));
}

// Twelve connections make four rows of three, of which two fit at the opening size. The test
// scrolls, then enlarges the window, then hides a row, and checks the panes after each step.
void tst_Connections::rowsBeyondTheWindowScrollIntoView()
{
    TestServer ts;
    notification::Form1 window(*ts.server, u"Test"_s);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    std::vector<std::unique_ptr<LoopbackClient>> clients;
    for (int i = 0; i < 12; ++i)
        clients.push_back(ts.connect());
    // The window opens with two rows in view; the other two scroll within it.
    const int rowHeight = window.pane(1)->height();
    QCOMPARE(window.paneArea()->widget()->height(), 4 * rowHeight);
    QScrollBar *bar = window.paneArea()->verticalScrollBar();
    QCOMPARE(bar->value(), 0);
    // visibleRegion() is empty for a widget clipped away by the scroll area, even though
    // isVisible() would still be true for it.
    QVERIFY(window.Log(12)->visibleRegion().isEmpty());

    bar->setValue(bar->maximum());
    QVERIFY(!window.Log(12)->visibleRegion().isEmpty());
    QVERIFY(window.Log(1)->visibleRegion().isEmpty());
    // The Admin button and the status line stay where they were, never scrolled over.
    QVERIFY(!window.showadmin()->visibleRegion().isEmpty());
    QVERIFY(!window.paneArea()->geometry().intersects(window.showadmin()->geometry()));
    QVERIFY(!window.paneArea()->geometry().intersects(window.statusLine()->geometry()));

    // Made larger, the window shows every row, its panes growing wider with it.
    const int width = window.pane(1)->width();
    // 300 pixels over three columns is 100 for each pane, as checked below. The height grows by
    // the two hidden rows plus 40 to spare, so the scroll bar is no longer needed.
    window.resize(window.width() + 300, window.height() + 2 * rowHeight + 40);
    QTRY_VERIFY(!bar->isVisible());
    for (int slot = 1; slot <= 12; ++slot)
        QVERIFY2(!window.Log(slot)->visibleRegion().isEmpty(), qPrintable(QString::number(slot)));
    QVERIFY(window.pane(1)->width() >= width + 100);
    // Extra height must not stretch the rows; only the width is shared out.
    QCOMPARE(window.pane(12)->height(), rowHeight);
    // A pane hidden by the sweep keeps its place: the rows below do not move up.
    const QRect last = window.pane(12)->geometry();
    // Slots 7 to 9 are the whole third row. Hiding just one pane would prove little, since its
    // neighbours would hold the row open.
    for (int slot = 7; slot <= 9; ++slot)
        window.pane(slot)->hide();
    QCOMPARE(window.pane(12)->geometry(), last);
}

void tst_Connections::statusCounts_data()
{
    // A Tag per connection; "drop" marks a connection its client has closed.
    QTest::addColumn<QStringList>("tags");
    QTest::addColumn<int>("connections");
    QTest::addColumn<int>("users");

    QTest::newRow("none") << QStringList() << 0 << 0;
    QTest::newRow("not logged in") << QStringList {QString(), QString()} << 2 << 0;
    QTest::newRow("logged in") << QStringList {u"alice@x.org"_s, QString(), u"bob@x.org"_s} << 3
                               << 2;
    // Users are counted by distinct address, connections by slot: two connections, one user.
    QTest::newRow("one user on two connections")
        << QStringList {u"alice@x.org"_s, u"alice@x.org"_s} << 2 << 1;
    // LOGOFF and CLOSED stand in the Tag where an address would be. Their sockets are still
    // connected and count as connections, but the markers must not count as users.
    QTest::newRow("logging off is not online")
        << QStringList {u"LOGOFF"_s, u"CLOSED"_s, u"bob@x.org"_s} << 3 << 1;
    QTest::newRow("closed by the client, not yet swept")
        << QStringList {u"alice@x.org"_s, u"drop"_s} << 1 << 1;
}

void tst_Connections::statusCounts()
{
    QFETCH(QStringList, tags);
    QFETCH(int, connections);
    QFETCH(int, users);
    TestServer ts;
    std::vector<std::unique_ptr<LoopbackClient>> clients;
    for (const QString &tag : std::as_const(tags)) {
        clients.push_back(ts.connect());
        const int slot = ts.slotOf(*clients.back());
        if (tag == "drop"_L1) {
            // The dropped connection keeps a user's address in its Tag. If the count went by tags
            // alone, carol would make it two users instead of one.
            ts.server->slot(slot).Tag = u"carol@x.org"_s;
            clients.back().reset();
            // The socket has to be seen as closed before the status is taken, or the dropped
            // client would still count.
            QTRY_VERIFY(!ts.server->isConnected(slot));
        } else {
            ts.server->slot(slot).Tag = tag;
        }
    }
    const notification::Status status = notification::Status::of(*ts.server);
    QCOMPARE(status.connections, connections);
    QCOMPARE(status.usersOnline, users);
    // No row starts a session, so this stays 0 whatever the tags are.
    QCOMPARE(status.chatSessions, 0);
}

void tst_Connections::statusText_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<QString>("text");
    QTest::newRow("none") << 0 << u"0 connections \u00b7 0 users online \u00b7 0 chat sessions"_s;
    QTest::newRow("one") << 1 << u"1 connection \u00b7 1 user online \u00b7 1 chat session"_s;
    QTest::newRow("several") << 3
                             << u"3 connections \u00b7 3 users online \u00b7 3 chat sessions"_s;
}

// One number fills all three fields, so each row checks the singular or plural of every part at
// once; 0 takes the plural.
void tst_Connections::statusText()
{
    QFETCH(int, count);
    QFETCH(QString, text);
    // The extra parentheses keep the commas inside the braces from being read as separators of the
    // macro's arguments.
    QCOMPARE((notification::Status {count, count, count}.text()), text);
}

void tst_Connections::statusLineFollowsTheServer()
{
    TestServer ts;
    notification::Form1 window(*ts.server, u"Test"_s);
    QVERIFY(window.statusLine()->text().startsWith(u"0 connections"_s));
    auto client = ts.connect();
    // The line is updated after the connect returns, hence the wait. The dot after "connection"
    // also rules out the plural form.
    QTRY_VERIFY2(window.statusLine()->text().startsWith(u"1 connection \u00b7"_s),
        qPrintable(window.statusLine()->text()));
}

void tst_Connections::sendmsgtousrReaches_data()
{
    QTest::addColumn<QString>("tag");
    QTest::addColumn<QString>("usrname");
    QTest::addColumn<bool>("reached");

    QTest::newRow("exact name") << u"alice@x.org"_s << u"alice@x.org"_s << true;
    // Names are matched exactly, so a tag has to be spelled as the sender will spell it.
    QTest::newRow("other letter case") << u"Alice@x.org"_s << u"alice@x.org"_s << false;
    // A connection that has not logged in has an empty Tag. An empty name must not match it, or
    // such a message would go to strangers.
    QTest::newRow("empty name, not logged in") << QString() << QString() << false;
    QTest::newRow("no such user") << u"alice@x.org"_s << u"bob@x.org"_s << false;
}

void tst_Connections::sendmsgtousrReaches()
{
    QFETCH(QString, tag);
    QFETCH(QString, usrname);
    QFETCH(bool, reached);
    TestServer ts;
    auto client = ts.connect();
    const int slot = ts.slotOf(*client);
    ts.server->setTag(slot, tag);
    // The last argument says whether to log the connection off after the line; false leaves it
    // open.
    ts.server->presence().sendmsgtousr(usrname, u"NOTE 1"_s, false);
    if (reached) {
        QCOMPARE(client->expectLine(), u"NOTE 1"_s);
        QCOMPARE(ts.server->slot(slot).Log.lines.last(), u"S: NOTE 1"_s);
    } else {
        QVERIFY(client->expectSilence());
        // Only the address line from the connect is there: a line that was not sent must not be
        // logged either.
        QCOMPARE(ts.server->slot(slot).Log.lines.size(), 1);
    }
}

void tst_Connections::sendmsgtousrServesEveryConnectionOfTheUser()
{
    TestServer ts;
    auto first = ts.connect();
    auto other = ts.connect();
    auto second = ts.connect();
    // bob's connection stands between alice's two, so a send that stopped at the first match, or
    // at the first connection that does not match, would miss her second one.
    ts.server->setTag(ts.slotOf(*first), u"alice@x.org"_s);
    ts.server->setTag(ts.slotOf(*other), u"bob@x.org"_s);
    ts.server->setTag(ts.slotOf(*second), u"alice@x.org"_s);
    ts.server->presence().sendmsgtousr(u"alice@x.org"_s, u"NLN NLN bob@x.org Bob"_s, false);
    QCOMPARE(first->expectLine(), u"NLN NLN bob@x.org Bob"_s);
    QCOMPARE(second->expectLine(), u"NLN NLN bob@x.org Bob"_s);
    QVERIFY(other->expectSilence());
    QCOMPARE(ts.server->slot(ts.slotOf(*second)).Log.lines.last(), u"S: NLN NLN bob@x.org Bob"_s);
}

void tst_Connections::logoffClosesAfterTheLine()
{
    TestServer ts;
    auto client = ts.connect();
    const int slot = ts.slotOf(*client);
    ts.server->setTag(slot, u"alice@x.org"_s);
    // With true, the Tag changes to LOGOFF within the call, before the client has read anything.
    // Since names are matched exactly, later sends to alice no longer find this slot.
    ts.server->presence().sendmsgtousr(u"alice@x.org"_s, u"OUT OTH"_s, true);
    QCOMPARE(ts.server->slot(slot).Tag, u"LOGOFF"_s);
    QCOMPARE(client->expectLine(), u"OUT OTH"_s);
    // The line is read first and the close comes after it, so closing must not discard output
    // still on its way.
    QVERIFY(client->waitClosed());
    QCOMPARE(ts.server->slot(slot).Log.lines.last(), u"S: OUT OTH"_s);
}

void tst_Connections::sendToHiddenPaneShowsItAgain()
{
    TestServer ts;
    notification::Form1 window(*ts.server, u"Test"_s);
    window.show();
    auto client = ts.connect();
    const int slot = ts.slotOf(*client);
    ts.server->setTag(slot, u"alice@x.org"_s);
    // The flag on the slot and the pane in the window are two separate states. Both are hidden by
    // hand here, and one send has to bring both back.
    ts.server->slot(slot).Log.visible = false;
    window.pane(slot)->hide();
    ts.server->presence().sendmsgtousr(u"alice@x.org"_s, u"NOTE"_s, false);
    QVERIFY(ts.server->slot(slot).Log.visible);
    QVERIFY(window.pane(slot)->isVisible());
}

void tst_Connections::stalledConnectionHoldsUpNoOne()
{
    TestServer ts;
    // The fake socket records what is written to it in sent, so the test can see the output
    // without a peer that reads.
    auto *stalled = new FakeSocket;
    // Accepted before the live client, so it takes the lower slot; a send that waited on it would
    // hold up the one behind.
    const int slot = ts.server->acceptSocket(stalled);
    ts.server->setTag(slot, u"alice@x.org"_s);
    auto live = ts.connect();
    ts.server->setTag(ts.slotOf(*live), u"alice@x.org"_s);

    ts.server->presence().sendmsgtousr(u"alice@x.org"_s, u"NOTE 2"_s, false);
    // The stalled connection has the line queued; the next one was served at once.
    QCOMPARE(stalled->sent, "NOTE 2\r\n"_ba);
    QCOMPARE(ts.server->slot(slot).Log.lines.last(), u"S: NOTE 2"_s);
    QCOMPARE(live->expectLine(), u"NOTE 2"_s);
}

// Form1 is a widget and needs an application object, which QTEST_MAIN creates before it runs the
// tests.
QTEST_MAIN(tst_Connections)
#include "tst_connections.moc"
