// Connection slots, log panes and paced sends to a user's connections.

#include "notification/form1.h"
#include "testserver.h"

#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

using namespace Qt::StringLiterals;

class tst_Connections : public QObject
{
    Q_OBJECT
private slots:
    void slotsAreReusedLowestFirst();
    void panesStandInAGridOfThree();
    void sendmsgtousrReaches_data();
    void sendmsgtousrReaches();
    void sendmsgtousrServesEveryConnectionOfTheUser();
    void logoffClosesAfterTheLine();
    void sendToHiddenPaneShowsItAgain();
    void completionThatNeverComesEndsTheWait();
};

void tst_Connections::slotsAreReusedLowestFirst()
{
    TestServer ts;
    auto a = ts.connect();
    auto b = ts.connect();
    auto c = ts.connect();
    QCOMPARE(ts.slotOf(*a), 1);
    QCOMPARE(ts.slotOf(*b), 2);
    QCOMPARE(ts.slotOf(*c), 3);

    b->send(u"FOO 1"_s);
    QCOMPARE(b->expectLine(), u"200 1"_s);
    b.reset();
    QTRY_VERIFY(!ts.server->isConnected(2));

    auto d = ts.connect();
    QCOMPARE(ts.slotOf(*d), 2);
    const QStringList log = ts.server->slot(2).Log.lines;
    QCOMPARE(log.size(), 1);
    QCOMPARE(log.first(), u"127.0.0.1:"_s + QString::number(d->localPort()));
    QVERIFY(ts.server->slot(2).Tag.isEmpty());
}

void tst_Connections::panesStandInAGridOfThree()
{
    TestServer ts;
    notification::Form1 window(*ts.server, u"Test"_s);
    QCOMPARE(window.size(), QSize(530, 341));
    std::vector<std::unique_ptr<LoopbackClient>> clients;
    for (int i = 0; i < 4; ++i)
        clients.push_back(ts.connect());
    QCOMPARE(window.Log(1)->geometry(), QRect(0, 0, 153, 214));
    QCOMPARE(window.Log(3)->geometry(), QRect(306, 0, 153, 214));
    QCOMPARE(window.Log(4)->geometry(), QRect(0, 214, 153, 214));
    QVERIFY(window.Log(4)->toPlainText().startsWith(u"127.0.0.1:"_s));
    QCOMPARE(window.showadmin()->text(), u"Admin"_s);
}

void tst_Connections::sendmsgtousrReaches_data()
{
    QTest::addColumn<QString>("tag");
    QTest::addColumn<QString>("usrname");
    QTest::addColumn<bool>("reached");

    QTest::newRow("exact name") << u"alice@x.org"_s << u"alice@x.org"_s << true;
    QTest::newRow("other letter case") << u"Alice@x.org"_s << u"alice@x.org"_s << false;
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
    QVERIFY(finish(ts.server->sendmsgtousr(usrname, u"NOTE 1"_s, false)));
    if (reached) {
        QCOMPARE(client->expectLine(), u"NOTE 1"_s);
        QCOMPARE(ts.server->slot(slot).Log.lines.last(), u"S: NOTE 1"_s);
    } else {
        QVERIFY(client->expectSilence());
        QCOMPARE(ts.server->slot(slot).Log.lines.size(), 1);
    }
}

void tst_Connections::sendmsgtousrServesEveryConnectionOfTheUser()
{
    TestServer ts;
    auto first = ts.connect();
    auto other = ts.connect();
    auto second = ts.connect();
    ts.server->setTag(ts.slotOf(*first), u"alice@x.org"_s);
    ts.server->setTag(ts.slotOf(*other), u"bob@x.org"_s);
    ts.server->setTag(ts.slotOf(*second), u"alice@x.org"_s);
    QVERIFY(finish(ts.server->sendmsgtousr(u"alice@x.org"_s, u"NLN NLN bob@x.org Bob"_s, false)));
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
    QVERIFY(finish(ts.server->sendmsgtousr(u"alice@x.org"_s, u"OUT OTH"_s, true)));
    QCOMPARE(ts.server->slot(slot).Tag, u"LOGOFF"_s);
    QCOMPARE(client->expectLine(), u"OUT OTH"_s);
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
    ts.server->slot(slot).Log.visible = false;
    window.Log(slot)->hide();
    QVERIFY(finish(ts.server->sendmsgtousr(u"alice@x.org"_s, u"NOTE"_s, false)));
    QVERIFY(ts.server->slot(slot).Log.visible);
    QVERIFY(window.Log(slot)->isVisible());
}

void tst_Connections::completionThatNeverComesEndsTheWait()
{
    TestServer ts;
    auto *stalled = new FakeSocket;
    const int slot = ts.server->acceptSocket(stalled);
    ts.server->setTag(slot, u"alice@x.org"_s);
    auto live = ts.connect();
    ts.server->setTag(ts.slotOf(*live), u"alice@x.org"_s);

    QVERIFY(finish(ts.server->sendmsgtousr(u"alice@x.org"_s, u"NOTE 2"_s, false)));
    // The stalled connection got the line and was given up on; the next one was served.
    QCOMPARE(stalled->sent, "NOTE 2\r\n"_ba);
    QCOMPARE(ts.server->slot(slot).Log.lines.last(), u"S: NOTE 2"_s);
    QCOMPARE(live->expectLine(), u"NOTE 2"_s);
}

QTEST_MAIN(tst_Connections)
#include "tst_connections.moc"
