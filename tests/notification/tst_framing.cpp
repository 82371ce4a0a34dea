// Framing and dispatch of the notification server, over real loopback connections.
// Command words no handler knows are answered "200" and the transaction number, which makes
// the order and content of dispatched lines visible from the client.

#include "testserver.h"

#include <QTest>

using namespace Qt::StringLiterals;

// Sends raw bytes to a fresh test server over loopback and checks how the stream is cut into
// lines, how those lines are split into words, and in which order they take effect. The
// table-driven tests get their input and expected replies from a matching data function, while the
// rest build their own. Most checks compare what the client reads back; others look into the
// server's presence state, contact store, slot log or socket buffer.
class tst_Framing : public QObject
{
    Q_OBJECT
private slots:
    // Qt Test pairs a slot with the one of the same name plus _data by name alone, and calls the
    // test once per row, so renaming one means renaming both.
    void lines_data();
    void lines();
    void lineInTwoPieces_data();
    void lineInTwoPieces();
    void burstsTakeEffectInTheOrderSent_data();
    void burstsTakeEffectInTheOrderSent();
    void everyByteValueRoundTrips();
    void receivedLinesAreLogged();
    void endlessLineIsDroppedAndOthersAreServed();
};

void tst_Framing::lines_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QStringList>("replies");

    QTest::newRow("unknown word answered with its number") << "FOO 7\r\n"_ba << QStringList { u"200 7"_s };
    QTest::newRow("no number keeps the trailing space") << "FOO\r\n"_ba << QStringList { u"200 "_s };
    // However the stream was cut into reads, lines are served in the order they were sent.
    QTest::newRow("two lines: answered in the order sent")
            << "AAA 1\r\nBBB 2\r\n"_ba << QStringList { u"200 1"_s, u"200 2"_s };
    QTest::newRow("three lines: in order")
            << "A 1\r\nB 2\r\nC 3\r\n"_ba << QStringList { u"200 1"_s, u"200 2"_s, u"200 3"_s };
    // With no CR LF in the data, LF ends a line. The next row has the same text but ends in CR LF,
    // and there the LF is dropped: "A 1B 2" has 1B as its second word.
    QTest::newRow("LF-only lines, no CR LF anywhere")
            << "A 1\nB 2\n"_ba << QStringList { u"200 1"_s, u"200 2"_s };
    QTest::newRow("LF inside a CR LF line is removed, not a line end")
            << "A 1\nB 2\r\n"_ba << QStringList { u"200 1B"_s };
    QTest::newRow("empty lines and CR-only lines are ignored")
            << "\r\n\n\r\r\r\nFOO 4\r\n"_ba << QStringList { u"200 4"_s };
    // Each space separates, so "FOO  9" splits into FOO, an empty word and 9, and the empty second
    // word is echoed.
    QTest::newRow("two spaces: empty transaction number") << "FOO  9\r\n"_ba << QStringList { u"200 "_s };
    QTest::newRow("leading space: empty command word") << " FOO 5\r\n"_ba << QStringList { u"200 FOO"_s };
    QTest::newRow("unfinished tail stays unread")
            << "A 1\r\nB 2"_ba << QStringList { u"200 1"_s };
}

void tst_Framing::lines()
{
    QFETCH(QByteArray, input);
    QFETCH(QStringList, replies);
    TestServer ts;
    auto client = ts.connect();
    client->sendRaw(input);
    QCOMPARE(client->expectLines(int(replies.size())), replies);
    // Catches surplus replies, such as one for an empty line or for the unfinished "B 2".
    QVERIFY(client->expectSilence());
}

void tst_Framing::burstsTakeEffectInTheOrderSent_data()
{
    QTest::addColumn<QByteArray>("burst");     // alice's commands, in one write
    QTest::addColumn<QStringList>("replies");  // her replies, in order
    QTest::addColumn<QString>("state");        // her state afterwards
    QTest::addColumn<bool>("listed");          // bob on her forward list afterwards

    QTest::newRow("online, then hidden: hidden")
            << "CHG 5 NLN\r\nCHG 6 HDN\r\n"_ba
            << QStringList { u"CHG 5 NLN"_s, u"CHG 6 HDN"_s } << u"HDN"_s << false;
    QTest::newRow("added, then removed: not listed")
            << "ADD 7 FL bob@x.org bob@x.org\r\nREM 8 FL bob@x.org\r\n"_ba
            << QStringList { u"ADD 7 FL 1 bob@x.org Bob"_s, u"REM 8 FL 1 bob@x.org"_s }
            << QString() << false;
    // Bob is not on the list at first, yet the REM is still answered. Taken in the other order,
    // the burst would leave him unlisted.
    QTest::newRow("removed, then added: listed")
            << "REM 7 FL bob@x.org\r\nADD 8 FL bob@x.org bob@x.org\r\n"_ba
            << QStringList { u"REM 7 FL 1 bob@x.org"_s, u"ADD 8 FL 1 bob@x.org Bob"_s }
            << QString() << true;
}

// Commands that arrive together take effect as they were sent: what a client is left with
// never depends on how TCP cut its stream.
void tst_Framing::burstsTakeEffectInTheOrderSent()
{
    QFETCH(QByteArray, burst);
    QFETCH(QStringList, replies);
    QFETCH(QString, state);
    QFETCH(bool, listed);
    TestServer ts({ { u"alice@x.org"_s, u"a"_s, u"Alice"_s }, { u"bob@x.org"_s, u"b"_s, u"Bob"_s } });
    auto alice = ts.login(u"alice@x.org"_s, u"a"_s);
    alice->sendRaw(burst);
    // Her replies, leaving out the notices about bob an edit brings.
    QStringList got;
    // The size is tested first, so no read waits once all replies are in. A null line ends the
    // loop, and a missing reply then fails the comparison below.
    for (QString line; got.size() < replies.size() && !(line = alice->expectLine()).isNull();) {
        if (!line.startsWith(u"FLN "_s) && !line.startsWith(u"NLN "_s))
            got.append(line);
    }
    QCOMPARE(got, replies);
    QCOMPARE(ts.server->presence().stateOf(u"alice@x.org"_s), state);
    // The entry was added as FL and is looked up as fl, so the last row also needs the list code
    // matched without regard to letter case.
    QCOMPARE(ts.store->getlist(u"fl"_s, u"alice@x.org"_s).contains(u"bob@x.org"_s), listed);
}

void tst_Framing::lineInTwoPieces_data()
{
    QTest::addColumn<QByteArray>("first");
    QTest::addColumn<QByteArray>("second");
    QTest::addColumn<QStringList>("replies");

    QTest::newRow("split in the word") << "FO"_ba << "O 3\r\n"_ba << QStringList { u"200 3"_s };
    QTest::newRow("split between CR and LF") << "FOO 3\r"_ba << "\n"_ba << QStringList { u"200 3"_s };
    // After "A 1\nB" the server cannot yet tell whether the LF ends a line or is to be removed, so
    // it must not answer "200 1" early.
    QTest::newRow("LF then more text waits for the CR LF")
            << "A 1\nB"_ba << "\r\n"_ba << QStringList { u"200 1B"_s };
}

void tst_Framing::lineInTwoPieces()
{
    QFETCH(QByteArray, first);
    QFETCH(QByteArray, second);
    QFETCH(QStringList, replies);
    TestServer ts;
    auto client = ts.connect();
    client->sendRaw(first);
    // Besides proving that nothing is answered yet, the pause gives the first piece time to be
    // read alone; sent back to back, the two could arrive as one.
    QVERIFY(client->expectSilence(200));
    client->sendRaw(second);
    QCOMPARE(client->expectLines(int(replies.size())), replies);
    QVERIFY(client->expectSilence());
}

void tst_Framing::everyByteValueRoundTrips()
{
    TestServer ts;
    auto client = ts.connect();
    QByteArray number;
    for (int b = 0; b < 256; ++b) {
        // CR and LF belong to the framing and a space would end the number, which leaves 253
        // values, zero and those above 127 included.
        if (b != '\r' && b != '\n' && b != ' ')
            number += char(b);
    }
    client->sendRaw("FOO " + number + "\r\n");
    // Compared as raw bytes, 4 + 253 + 2 = 259 of them, so no text decoding in the client can hide
    // a changed value.
    QCOMPARE(client->expectBytes(4 + number.size() + 2), "200 " + number + "\r\n");
}

void tst_Framing::receivedLinesAreLogged()
{
    TestServer ts;
    auto client = ts.connect();
    const int slot = ts.slotOf(*client);
    client->sendRaw("\r\nfoo 12 x\r\n");
    QCOMPARE(client->expectLine(), u"200 12"_s);
    const QStringList log = ts.server->slot(slot).Log.lines;
    // One entry for the connection, one for the command and one for the reply: the empty line sent
    // first leaves none.
    QCOMPARE(log.size(), 3);
    QVERIFY(log.at(0).startsWith(u"127.0.0.1:"_s));
    QCOMPARE(log.at(1), u"C: foo 12 x"_s);
    QCOMPARE(log.at(2), u"S: 200 12"_s);
}

void tst_Framing::endlessLineIsDroppedAndOthersAreServed()
{
    TestServer ts;
    auto flood = ts.connect();
    auto other = ts.connect();
    const int floodSlot = ts.slotOf(*flood);
    const QByteArray chunk(64 * 1024, 'x');
    for (int i = 0; i < 160; ++i) { // 10 MB without a line end
        flood->sendRaw(chunk);
        // Once per 16 chunks, or 1 MiB, the other client must get its own number back while the
        // flood is still going on.
        if (i % 16 == 0) {
            other->send(u"FOO "_s + QString::number(i));
            QCOMPARE(other->expectLine(), u"200 "_s + QString::number(i));
        }
    }
    // The server has to keep reading and discarding: at most 128 KiB of the 10 MB may be left
    // waiting in its socket.
    QTRY_VERIFY(ts.server->slot(floodSlot).ws->bytesAvailable() < 2 * 64 * 1024);
    // The endless line ends; what follows it is served as usual.
    flood->sendRaw("\r\nFOO 8\r\n");
    // Had the tail of the endless line been handled as a command, its "200 " reply would come
    // before this one.
    QCOMPARE(flood->expectLine(), u"200 8"_s);
    QVERIFY(ts.server->slot(floodSlot).Log.lines.join(u'\n').contains(u"dropped"_s));
}

QTEST_MAIN(tst_Framing)
#include "tst_framing.moc"
