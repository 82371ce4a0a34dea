// Chat sessions: ringing and joining, relayed messages however TCP cuts or joins them,
// departures, the end of a session, transcripts, sessions ending under a waiting handler, and
// the session windows.

#include "chat.h"
#include "notification/form1.h"
#include "store/store.h"

#include <QDir>
#include <QFile>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextLayout>

#include <limits>

using namespace Qt::StringLiterals;

namespace {

// What the others receive for a message: the line and the payload, byte for byte.
QByteArray relayed(const QByteArray &from, const QByteArray &payload)
{
    return "MSG " + from + ' ' + QByteArray::number(payload.size()) + "\r\n" + payload;
}

// A message as a client sends it: the line announces the payload's length.
QByteArray msg(int trid, const QByteArray &payload, QByteArrayView ack = "N")
{
    return "MSG " + QByteArray::number(trid) + ' ' + ack.toByteArray() + ' '
            + QByteArray::number(payload.size()) + "\r\n" + payload;
}

// What the client receives up to and including `end`, or all that came in time.
QByteArray readThrough(LoopbackClient &client, const QByteArray &end)
{
    QByteArray got;
    for (QByteArray more; !got.endsWith(end) && !(more = client.expectBytes(1)).isEmpty();)
        got += more;
    return got;
}

QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<no file>");
}

// The server's store, except that while `held` it says a change awaits it, and its refresh
// finishes only once the test lets go: a handler waits there as long as the test likes.
class HeldStore final : public store::Store
{
public:
    explicit HeldStore(store::Store &reads)
        : m_reads(reads)
    { }

    bool held = false;
    // Refreshes begun, and those finished.
    int refreshes = 0;
    int refreshed = 0;

    bool hasUser(const QString &address) const override { return m_reads.hasUser(address); }
    QString getpassword(const QString &address) const override
    {
        return m_reads.getpassword(address);
    }
    QString getfriendlyname(const QString &address) const override
    {
        return m_reads.getfriendlyname(address);
    }
    QString storedAddress(const QString &address) const override
    {
        return m_reads.storedAddress(address);
    }
    store::EntryMap getlist(const QString &listcode, const QString &user) const override
    {
        return m_reads.getlist(listcode, user);
    }
    QStringList userAddresses() const override { return m_reads.userAddresses(); }
    bool isCurrent() override { return !held; }
    platform::Task<> refresh() override
    {
        ++refreshes;
        while (held)
            co_await platform::Sleep(&m_context, std::chrono::milliseconds(1));
        ++refreshed;
    }
    platform::Task<> addtolist(QList<store::ListEntry> entries) override
    {
        return m_reads.addtolist(std::move(entries));
    }
    platform::Task<> removefromlist(store::ListEntry entry) override
    {
        return m_reads.removefromlist(std::move(entry));
    }
    platform::Task<> setfriendlyname(QString address, QString name) override
    {
        return m_reads.setfriendlyname(std::move(address), std::move(name));
    }
    platform::Task<> setpassword(QString address, QString password) override
    {
        return m_reads.setpassword(std::move(address), std::move(password));
    }
    platform::Task<> removeUser(QString address) override
    {
        return m_reads.removeUser(std::move(address));
    }
    platform::Task<> addUser(QString address, QString password, QString friendlyname) override
    {
        return m_reads.addUser(std::move(address), std::move(password), std::move(friendlyname));
    }
    platform::Task<> addNewUser(QString address, QString password, QString friendlyname) override
    {
        return m_reads.addNewUser(std::move(address), std::move(password),
                                  std::move(friendlyname));
    }

private:
    store::Store &m_reads;
    QObject m_context;
};

// A session made as XFR makes one, on the server's services but the store or ringer given.
QPointer<switchboard::sb> sessionWith(Chat &chat, store::Store *store, switchboard::Ringer *ringer)
{
    const switchboard::Services our = chat.ts.server->sessionServices();
    auto *made
        = new switchboard::sb({our.clock, our.random, our.settings, store ? *store : our.store,
            our.poller, our.cookies, ringer ? *ringer : our.ringer, our.admission});
    made->setup();
    chat.ts.server->addSession(made);
    made->Timer1.stop();
    return made;
}

} // namespace

class tst_Switchboard : public QObject
{
    Q_OBJECT
private slots:
    void ringAndJoin();
    void relay_data();
    void relay();
    void cutsAndJoins_data();
    void cutsAndJoins();
    void messageCutAnywhere();
    void usrAndCalTogether();
    void overLimit_data();
    void overLimit();
    void ignoredCommands_data();
    void ignoredCommands();
    void byeAfterLeaving_data();
    void byeAfterLeaving();
    void sessionEnds_data();
    void sessionEnds();
    void sessionNobodyComesToEndsByItself();
    void transcriptNames_data();
    void transcriptNames();
    void transcriptThatCannotBeMade();
    void transcriptBounds_data();
    void transcriptBounds();
    void participantLeavesDuringFanOut();
    void stalledParticipantHoldsUpNobody();
    void ringingFollowsBlockAndHiding_data();
    void ringingFollowsBlockAndHiding();
    void ringsComeAtThePace_data();
    void ringsComeAtThePace();
    void sessionEndsDuringCal();
    void sessionChangesWhileStoreRefreshes_data();
    void sessionChangesWhileStoreRefreshes();
    void windowPlacement_data();
    void windowPlacement();
    void windowsFollowMinimise();
};

void tst_Switchboard::ringAndJoin()
{
    Chat chat;
    auto aliceNs = chat.online(u"alice@x.org"_s);
    auto bobNs = chat.online(u"bob@x.org"_s);
    auto bobNs2 = chat.online(u"bob@x.org"_s);
    const Referral r = chat.xfr(*aliceNs);
    const QString id = QString::number(r.session->sessionid);
    const QString where = u"127.0.0.1:"_s + QString::number(r.session->port());
    auto alice = chat.knock(r.session);
    alice->send(u"USR 1 alice@x.org "_s + r.cookie);
    QCOMPARE(alice->expectLine(), u"USR 1 OK alice@x.org Alice"_s);

    // Every notification connection of the invitee is rung; then the caller hears RINGING.
    alice->send(u"CAL 2 bob@x.org"_s);
    const QString ring = bobNs->expectLine();
    QVERIFY2(QRegularExpression(
                 u"^RNG "_s + id + u' ' + where + u" CKI [0-9]+\\.[0-9]+ alice@x.org Alice$"_s)
                 .match(ring)
                 .hasMatch(),
        qPrintable(ring));
    QCOMPARE(bobNs2->expectLine(), ring);
    // The pane shows the ring, its cookie masked.
    QCOMPARE(chat.ts.server->slot(chat.ts.slotOf(*bobNs)).Log.lines.last(),
        u"S: "_s + ring.section(u' ', 0, 3) + u" ******** alice@x.org Alice"_s);
    QCOMPARE(alice->expectLine(), u"CAL 2 RINGING "_s + id);

    auto bob = chat.knock(r.session);
    bob->send(u"ANS 5 bob@x.org "_s + ring.section(u' ', 4, 4) + u' ' + id);
    QCOMPARE(bob->expectLines(4),
        QStringList({u"IRO 5 1 2 alice@x.org Alice"_s, u"IRO 5 2 2 bob@x.org Bob"_s, u"ANS 5 OK"_s,
            u"JOI bob@x.org Bob"_s}));
    QCOMPARE(alice->expectLine(), u"JOI bob@x.org Bob"_s);

    // An invitee who is not online is not rung, and the caller is told all the same.
    alice->send(u"CAL 3 carol@x.org"_s);
    QCOMPARE(alice->expectLine(), u"CAL 3 RINGING "_s + id);
    QVERIFY(bobNs->expectSilence(100));

    // Behind NAT the ringing line names the configured address.
    chat.ts.settings.publicAddress = u"203.0.113.7"_s;
    auto carolNs = chat.online(u"carol@x.org"_s);
    bob->send(u"CAL 4 carol@x.org"_s);
    const QString carolRing = carolNs->expectLine();
    QVERIFY2(carolRing.startsWith(u"RNG "_s + id + u" 203.0.113.7:"_s
                 + QString::number(r.session->port()) + u" CKI "_s),
        qPrintable(carolRing));
    QVERIFY(carolRing.endsWith(u" bob@x.org Bob"_s));
    QCOMPARE(bob->expectLine(), u"CAL 4 RINGING "_s + id);
    QVERIFY(alice->expectSilence(100));

    auto carol = chat.knock(r.session);
    carol->send(u"ANS 6 carol@x.org "_s + carolRing.section(u' ', 4, 4) + u' ' + id);
    QCOMPARE(carol->expectLines(5),
        QStringList({u"IRO 6 1 3 alice@x.org Alice"_s, u"IRO 6 2 3 bob@x.org Bob"_s,
            u"IRO 6 3 3 carol@x.org Carol"_s, u"ANS 6 OK"_s, u"JOI carol@x.org Carol"_s}));
    QCOMPARE(alice->expectLine(), u"JOI carol@x.org Carol"_s);
    QCOMPARE(bob->expectLine(), u"JOI carol@x.org Carol"_s);
}

void tst_Switchboard::relay_data()
{
    QTest::addColumn<QByteArray>("sent");
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QByteArray>("transcript");

    const QByteArray headers
        = "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8\r\n\r\n";
    const auto row = [](const char *name, const QByteArray &sent, const QByteArray &transcript) {
        QTest::newRow(name) << sent << sent.sliced(sent.indexOf('\n') + 1) << transcript;
    };
    row("text message", msg(7, headers + "Hello"), "alice: Hello\r\n");
    row("final line end is relayed, not recorded", msg(7, headers + "Hello\r\n"),
        "alice: Hello\r\n");
    row("two-line body is one transcript line", msg(7, headers + "Hello\r\nWorld\r\n"),
        "alice: Hello<nl>World\r\n");
    row("body that is only a line end", msg(7, headers + "\r\n\r\n"), "alice: <nl>\r\n");
    row("bytes above 127 are one character each", msg(7, headers + "caf\xe9 \xff\x80"),
        "alice: caf\xe9 \xff\x80\r\n");
    const QByteArray typing = "MIME-Version: 1.0\r\nContent-Type: text/x-msmsgscontrol\r\n"
                              "TypingUser: alice@x.org\r\n\r\n\r\n";
    row("control message leaves no transcript line", msg(7, typing, "U"), {});
    row("payload without blank line is all headers", msg(7, "Hello"), {});
    row("empty payload", msg(7, {}), {});
    row("bare LF ends the line", "MSG 7 N 2\nHi", {});
    row("a lone LF in the body is a line end in the transcript", msg(7, headers + "a\nb"),
        "alice: a<nl>b\r\n");
    row("a lone CR too", msg(7, headers + "a\rb"), "alice: a<nl>b\r\n");
    row("command word in any letter case", "mSg 7 N " + QByteArray::number(headers.size() + 2)
            + "\r\n" + headers + "Hi", "alice: Hi\r\n");
}

void tst_Switchboard::relay()
{
    QFETCH(QByteArray, sent);
    QFETCH(QByteArray, payload);
    QFETCH(QByteArray, transcript);
    Chat chat;
    const QPointer<switchboard::sb> session = chat.session();
    auto alice = chat.enter(session, u"alice@x.org"_s);
    auto bob = chat.enter(session, u"bob@x.org"_s);
    auto carol = chat.enter(session, u"carol@x.org"_s);
    // alice on a second connection: admitted there too, so she hears her admission twice.
    auto alice2 = chat.enter(session, u"alice@x.org"_s);
    QCOMPARE(alice->expectLine(), u"USR 1 OK alice@x.org Alice"_s);

    alice->sendRaw(sent);
    const QByteArray copy = relayed("alice@x.org Alice", payload);
    QCOMPARE(bob->expectBytes(copy.size()), copy);
    QCOMPARE(carol->expectBytes(copy.size()), copy);
    // The acknowledgement reaches every connection of the sender, and nothing else does.
    QCOMPARE(alice->expectLine(), u"ACK 7"_s);
    QCOMPARE(alice2->expectLine(), u"ACK 7"_s);
    QVERIFY(alice->expectSilence(100));
    QVERIFY(alice2->expectSilence(0));
    QVERIFY(bob->expectSilence(0));

    // A session whose messages leave no line makes no file.
    QCOMPARE(fileBytes(session->transcriptpath), transcript.isEmpty() ? "<no file>"_ba : transcript);
    QCOMPARE(session->Text1->toPlainText(), QString::fromLatin1(transcript).remove(u"\r\n"_s));
}

// The session reads a stream: however the client's writes cut or join its commands, each
// message is relayed once, whole, and acknowledged once, in the order sent.
void tst_Switchboard::cutsAndJoins_data()
{
    QTest::addColumn<QList<QByteArray>>("writes");
    QTest::addColumn<QList<QByteArray>>("payloads");
    QTest::addColumn<QStringList>("acks");

    const QByteArray text = "MIME-Version: 1.0\r\nContent-Type: text/plain\r\n\r\nHello";
    const QByteArray typing = "MIME-Version: 1.0\r\nContent-Type: text/x-msmsgscontrol\r\n"
                              "TypingUser: alice@x.org\r\n\r\n\r\n";
    QTest::newRow("line and payload in two writes")
        << QList<QByteArray>{"MSG 1 N " + QByteArray::number(text.size()) + "\r\n", text}
        << QList<QByteArray>{text} << QStringList{u"ACK 1"_s};
    QTest::newRow("payload in three writes")
        << QList<QByteArray>{msg(1, text).chopped(20), text.right(20).left(10), text.right(10)}
        << QList<QByteArray>{text} << QStringList{u"ACK 1"_s};
    QTest::newRow("typing notice and text in one write")
        << QList<QByteArray>{msg(1, typing, "U") + msg(2, text)} << QList<QByteArray>{typing, text}
        << QStringList{u"ACK 1"_s, u"ACK 2"_s};
    const QByteArray three = msg(1, "one") + msg(2, "two") + msg(3, "three");
    QTest::newRow("three in one write") << QList<QByteArray>{three}
                                        << QList<QByteArray>{"one", "two", "three"}
                                        << QStringList{u"ACK 1"_s, u"ACK 2"_s, u"ACK 3"_s};
    QTest::newRow("three, the last cut in its line")
        << QList<QByteArray>{three.chopped(9), three.right(9)}
        << QList<QByteArray>{"one", "two", "three"}
        << QStringList{u"ACK 1"_s, u"ACK 2"_s, u"ACK 3"_s};
    QTest::newRow("payload with line ends inside")
        << QList<QByteArray>{msg(1, "a\r\nMSG 9 N 1\r\n\r\nb\r\n")}
        << QList<QByteArray>{"a\r\nMSG 9 N 1\r\n\r\nb\r\n"} << QStringList{u"ACK 1"_s};
    // Too short a length: the rest is a line of its own (ignored), then the next command.
    QTest::newRow("length that lies short")
        << QList<QByteArray>{"MSG 1 N 3\r\nHello\r\n" + msg(2, "ok")}
        << QList<QByteArray>{"Hel", "ok"} << QStringList{u"ACK 1"_s, u"ACK 2"_s};
    // Too long a length: the next command's bytes are payload until the length is made up.
    QTest::newRow("length that lies long")
        << QList<QByteArray>{"MSG 1 N 10\r\nHello", msg(2, "ok") + "\r\n" + msg(3, "ok")}
        << QList<QByteArray>{"HelloMSG 2", "ok"} << QStringList{u"ACK 1"_s, u"ACK 3"_s};
    QTest::newRow("a line without a length is skipped")
        << QList<QByteArray>{"MSG 1 N\r\n" + msg(2, "Hi")} << QList<QByteArray>{"Hi"}
        << QStringList{u"ACK 2"_s};
}

void tst_Switchboard::cutsAndJoins()
{
    QFETCH(QList<QByteArray>, writes);
    QFETCH(QList<QByteArray>, payloads);
    QFETCH(QStringList, acks);
    Chat chat;
    const QPointer<switchboard::sb> session = chat.session();
    auto alice = chat.enter(session, u"alice@x.org"_s);
    auto bob = chat.enter(session, u"bob@x.org"_s);

    for (const QByteArray &write : writes) {
        alice->sendRaw(write);
        QTest::qWait(20); // so that the server reads each write on its own

    }
    QByteArray expected;
    for (const QByteArray &payload : payloads)
        expected += relayed("alice@x.org Alice", payload);
    QCOMPARE(bob->expectBytes(expected.size()), expected);
    QCOMPARE(alice->expectLines(int(acks.size())), acks);
    QVERIFY(alice->expectSilence(100));
    QVERIFY(bob->expectSilence(0));
    QVERIFY(alice->isConnected());
}

// A small message cut at every byte: nothing goes out until the last byte is in, then the
// message goes out once, whole.
void tst_Switchboard::messageCutAnywhere()
{
    Chat chat;
    const QPointer<switchboard::sb> session = chat.session();
    auto alice = chat.enter(session, u"alice@x.org"_s);
    auto bob = chat.enter(session, u"bob@x.org"_s);
    const QByteArray payload = "MIME-Version: 1.0\r\n\r\nHi\r\n";
    for (int trid = 1; trid < 30; ++trid) {
        const QByteArray whole = msg(trid, payload);
        if (trid >= whole.size())
            break;
        alice->sendRaw(whole.first(trid));
        QVERIFY2(bob->expectSilence(15), qPrintable(u"cut after byte %1"_s.arg(trid)));
        alice->sendRaw(whole.sliced(trid));
        const QByteArray copy = relayed("alice@x.org Alice", payload);
        QCOMPARE(bob->expectBytes(copy.size()), copy);
        QCOMPARE(alice->expectLine(), u"ACK %1"_s.arg(trid));
    }
    QVERIFY(bob->expectSilence(50));
    QCOMPARE(fileBytes(session->transcriptpath).count("alice: Hi\r\n"), 29);
}

void tst_Switchboard::usrAndCalTogether()
{
    Chat chat;
    auto bobNs = chat.online(u"bob@x.org"_s);
    const QPointer<switchboard::sb> session = chat.session();
    auto alice = chat.knock(session);
    alice->sendRaw("USR 1 alice@x.org " + chat.ts.cookies.newcookie(u"alice@x.org"_s, session).toLatin1()
                   + "\r\nCAL 2 bob@x.org\r\n");
    QCOMPARE(alice->expectLines(2),
             QStringList({u"USR 1 OK alice@x.org Alice"_s,
                          u"CAL 2 RINGING "_s + QString::number(session->sessionid)}));
    QVERIFY(bobNs->expectLine().startsWith(u"RNG "_s));
}

// More than the limit closes the sender's connection; the others chat on.
void tst_Switchboard::overLimit_data()
{
    QTest::addColumn<QByteArray>("sent");
    QTest::addColumn<bool>("closed");
    constexpr int Limit = 1024;
    QTest::newRow("message at the limit") << msg(1, QByteArray(Limit, 'x')) << false;
    QTest::newRow("message past the limit") << "MSG 1 N 1025\r\n"_ba << true;
    QTest::newRow("length of many digits") << "MSG 1 N 99999999999999999999999\r\n"_ba << true;
    QTest::newRow("line at the limit") << QByteArray(Limit, 'x') + "\r\n" << false;
    QTest::newRow("line past the limit") << QByteArray(Limit + 1, 'x') + "\r\n" << true;
    QTest::newRow("unfinished line past the limit") << QByteArray(Limit + 2, 'x') << true;
}

void tst_Switchboard::overLimit()
{
    QFETCH(QByteArray, sent);
    QFETCH(bool, closed);
    Chat chat;
    chat.ts.settings.chatMessageLimit = 1024;
    const QPointer<switchboard::sb> session = chat.session();
    auto alice = chat.enter(session, u"alice@x.org"_s);
    auto bob = chat.enter(session, u"bob@x.org"_s);
    auto carol = chat.enter(session, u"carol@x.org"_s);
    const EventLines events;

    alice->sendRaw(sent);
    if (closed) {
        QVERIFY(alice->waitClosed());
        QVERIFY2(events.contains(u"longer than 1024 bytes (ChatMessageLimit)"_s),
                 qPrintable(events.lines.join(u'\n')));
        QVERIFY(bob->expectSilence(50));
    } else {
        QVERIFY(!alice->waitClosed(100));
        alice->sendRaw(msg(2, "ok"));
        QVERIFY(readThrough(*alice, "ACK 2\r\n").endsWith("ACK 2\r\n"));
    }
    bob->sendRaw(msg(3, "still here"));
    const QByteArray copy = relayed("bob@x.org Bob", "still here");
    QVERIFY(readThrough(*carol, copy).endsWith(copy));
    QVERIFY(readThrough(*bob, "ACK 3\r\n").endsWith("ACK 3\r\n"));
}

void tst_Switchboard::ignoredCommands_data()
{
    QTest::addColumn<bool>("admitted");
    QTest::addColumn<QByteArray>("sent");
    QTest::newRow("MSG before admission") << false << msg(2, "MIME-Version: 1.0\r\n\r\nHello");
    QTest::newRow("MSG without a length") << true << "MSG 2 N\r\n"_ba;
    QTest::newRow("MSG alone") << true << "MSG\r\n"_ba;
    QTest::newRow("CAL before admission") << false << "CAL 3 bob@x.org\r\n"_ba;
    QTest::newRow("unknown command") << true << "FOO 4\r\n"_ba;
    QTest::newRow("bare line end") << true << "\r\n"_ba;
    QTest::newRow("CAL without an address") << true << "CAL 5\r\n"_ba;
}

void tst_Switchboard::ignoredCommands()
{
    QFETCH(bool, admitted);
    QFETCH(QByteArray, sent);
    Chat chat;
    auto bobNs = chat.online(u"bob@x.org"_s);
    const QPointer<switchboard::sb> session = chat.session();
    auto alice = chat.enter(session, u"alice@x.org"_s);
    auto sender = admitted ? chat.enter(session, u"carol@x.org"_s) : chat.knock(session);
    const qsizetype cookies = chat.ts.cookies.cookies.size();

    chat.ts.clock.advance(50);
    sender->sendRaw(sent);
    QTRY_COMPARE(session->lastmsg, 12 * 3600 + 50); // every receive counts as activity
    QVERIFY(sender->expectSilence(100));
    QVERIFY(alice->expectSilence(0));
    QVERIFY(bobNs->expectSilence(0));
    QCOMPARE(chat.ts.cookies.cookies.size(), cookies);
}

void tst_Switchboard::byeAfterLeaving_data()
{
    QTest::addColumn<bool>("saysOut");
    // A newcomer connects before the sweep and is given the slot bob left.
    QTest::addColumn<bool>("slotTakenAgain");
    QTest::newRow("OUT") << true << false;
    QTest::newRow("connection dropped") << false << false;
    QTest::newRow("OUT, the slot taken again before the sweep") << true << true;
    QTest::newRow("connection dropped, the slot taken again before the sweep") << false << true;
}

void tst_Switchboard::byeAfterLeaving()
{
    QFETCH(bool, saysOut);
    QFETCH(bool, slotTakenAgain);
    Chat chat;
    const QPointer<switchboard::sb> session = chat.session();
    auto alice = chat.enter(session, u"alice@x.org"_s);
    auto bob = chat.enter(session, u"bob@x.org"_s);
    auto carol = chat.enter(session, u"carol@x.org"_s);

    if (saysOut) {
        bob->send(u"OUT"_s);
        QVERIFY(bob->waitClosed());
        QVERIFY(bob->pending().isEmpty()); // no reply
    } else {
        bob.reset();
    }
    QTRY_VERIFY(!session->isConnected(2));
    std::unique_ptr<LoopbackClient> newcomer;
    if (slotTakenAgain) {
        newcomer = chat.knock(session);
        QVERIFY(session->isConnected(2));
    } else {
        QVERIFY(alice->expectSilence(100)); // not before the sweep
    }

    session->sweep();
    QCOMPARE(alice->expectLine(), u"BYE bob@x.org"_s);
    QCOMPARE(carol->expectLine(), u"BYE bob@x.org"_s);
    if (slotTakenAgain) {
        QCOMPARE(session->caption(), u"chat: 3 participants"_s);
        QCOMPARE(session->slot(2).tag, u"NEWBIE"_s);
    } else {
        QCOMPARE(session->caption(), u"chat: 2 participants"_s);
        QVERIFY(session->slot(2).tag.isEmpty());
    }

    session->sweep(); // once only
    QVERIFY(alice->expectSilence(100));
    QVERIFY(carol->expectSilence(0));
    if (newcomer)
        QVERIFY(newcomer->expectSilence(0)); // not admitted: told nothing
}

void tst_Switchboard::sessionEnds_data()
{
    QTest::addColumn<QTime>("start");
    QTest::addColumn<int>("connected");
    QTest::addColumn<bool>("dataCame");
    // Seconds from the last data (or from the session's making, when none came) to the sweep.
    QTest::addColumn<int>("idle");
    QTest::addColumn<bool>("ends");
    QTest::addColumn<QString>("caption");
    // The session was made longer ago than AdmissionGraceMs (on the monotonic clock).
    QTest::addColumn<bool>("graceOver");

    const QTime noon(12, 0);
    QTest::newRow("nobody connected yet, in the grace")
        << noon << 0 << false << 0 << false << u"chat:  participants"_s << false;
    QTest::newRow("nobody connected, the grace over")
        << noon << 0 << false << 0 << true << u"chat:  participants"_s << true;
    QTest::newRow("one connected, no data yet")
        << noon << 1 << false << 0 << false << u"chat: 1 participants"_s << false;
    QTest::newRow("one connected, no data 100 s after the making")
        << noon << 1 << false << 100 << false << u"chat: 1 participants"_s << false;
    QTest::newRow("one connected, no data 101 s after the making")
        << noon << 1 << false << 101 << true << u"chat: 1 participants"_s << false;
    QTest::newRow("one connected, no data 101 s after a making before midnight")
        << QTime(23, 59, 30) << 1 << false << 101 << true << u"chat: 1 participants"_s << false;
    QTest::newRow("one, 100 s idle")
        << noon << 1 << true << 100 << false << u"chat: 1 participants"_s << false;
    QTest::newRow("one, 101 s idle")
        << noon << 1 << true << 101 << true << u"chat: 1 participants"_s << false;
    QTest::newRow("two, 300 s idle")
        << noon << 2 << true << 300 << false << u"chat: 2 participants"_s << false;
    QTest::newRow("two, 301 s idle")
        << noon << 2 << true << 301 << true << u"chat: 2 participants"_s << false;
    QTest::newRow("three never idle")
        << noon << 3 << true << 40000 << false << u"chat: 3 participants"_s << false;
    QTest::newRow("one, idle across midnight")
        << QTime(23, 59, 30) << 1 << true << 101 << true << u"chat: 1 participants"_s << false;
    QTest::newRow("one, clock set back an hour")
        << noon << 1 << true << -3600 << false << u"chat: 1 participants"_s << false;
}

void tst_Switchboard::sessionEnds()
{
    QFETCH(QTime, start);
    QFETCH(int, connected);
    QFETCH(bool, dataCame);
    QFETCH(int, idle);
    QFETCH(bool, ends);
    QFETCH(QString, caption);
    QFETCH(bool, graceOver);
    Chat chat;
    chat.ts.clock.current.setTime(start);
    const QPointer<switchboard::sb> session = chat.session();
    const quint16 port = session->port();
    if (graceOver)
        session->madeAt -= switchboard::sb::AdmissionGraceMs + 1;
    std::vector<std::unique_ptr<LoopbackClient>> clients;
    for (int i = 0; i < connected; ++i) {
        clients.push_back(chat.knock(session));
        if (dataCame)
            clients.back()->send(u"PNG"_s);
    }
    if (dataCame)
        QTRY_COMPARE(session->lastmsg, start.msecsSinceStartOfDay() / 1000);

    chat.ts.clock.advance(idle);
    const EventLines events;
    session->sweep();
    QCOMPARE(session->caption(), caption);
    QCOMPARE(session->hasEnded(), ends);
    // The session still names its port once it has ended, and the log says which one ended.
    QCOMPARE(session->port(), port);
    QCOMPARE(events.contains(u"chat session on port %1 ended"_s.arg(port)), ends);
    QCOMPARE(chat.ts.server->switchboards.contains(session.data()), !ends);
    for (auto &client : clients)
        QCOMPARE(client->waitClosed(ends ? 5000 : 100), ends);
    if (ends)
        QTRY_VERIFY(session.isNull()); // freed once no handler can be using it
}

void tst_Switchboard::sessionNobodyComesToEndsByItself()
{
    Chat chat;
    auto ns = chat.online(u"alice@x.org"_s);
    ns->send(u"XFR 1 SB"_s);
    QVERIFY(ns->expectLine().startsWith(u"XFR 1 SB "_s));
    const QPointer<switchboard::sb> session = chat.ts.server->switchboards.value(0);
    QVERIFY(session);
    // Its first participant had AdmissionGraceMs to come; its own timer ends it after that.
    session->madeAt -= switchboard::sb::AdmissionGraceMs + 1;
    QTRY_VERIFY_WITH_TIMEOUT(session.isNull(), 5000);
    QVERIFY(chat.ts.server->switchboards.isEmpty());
}

void tst_Switchboard::transcriptNames_data()
{
    QTest::addColumn<QTime>("time");
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("second");

    QTest::newRow("noon") << QTime(12, 0) << u"0.5.txt"_s << u"0.5-2.txt"_s;
    QTest::newRow("midnight") << QTime(0, 0) << u"0.txt"_s << u"0-2.txt"_s;
    QTest::newRow("whole seconds count") << QTime(6, 0, 0, 700) << u"0.25.txt"_s << u"0.25-2.txt"_s;
    QTest::newRow("fifteen digits")
        << QTime(8, 0) << u"0.333333333333333.txt"_s << u"0.333333333333333-2.txt"_s;
}

void tst_Switchboard::transcriptNames()
{
    QFETCH(QTime, time);
    QFETCH(QString, first);
    QFETCH(QString, second);
    Chat chat;
    chat.ts.clock.current.setTime(time);
    const QPointer<switchboard::sb> one = chat.session();
    QCOMPARE(one->transcriptpath, QDir(chat.ts.dir()).filePath(first));
    auto alice = chat.enter(one, u"alice@x.org"_s);
    auto bob = chat.enter(one, u"bob@x.org"_s);
    alice->sendRaw(msg(1, "MIME-Version: 1.0\r\n\r\nfirst\r\n"));
    QCOMPARE(alice->expectLine(), u"ACK 1"_s);

    // A second session in the same second must not empty the first one's file.
    const QPointer<switchboard::sb> two = chat.session();
    QCOMPARE(two->transcriptpath, QDir(chat.ts.dir()).filePath(second));
    QCOMPARE(fileBytes(one->transcriptpath), "alice: first\r\n"_ba);
    // Nobody has spoken in the second session yet: it has made no file.
    QVERIFY(!two->transcript.isOpen());
    QVERIFY(!QFile::exists(two->transcriptpath));
}

void tst_Switchboard::transcriptThatCannotBeMade()
{
    Chat chat;
    chat.ts.settings.transcriptDirectory = chat.ts.dir() + u"/missing/folder"_s;
    const EventLines events;
    const QPointer<switchboard::sb> session = chat.session();
    QVERIFY(!session->transcript.isOpen());
    auto alice = chat.enter(session, u"alice@x.org"_s);
    auto bob = chat.enter(session, u"bob@x.org"_s);
    alice->sendRaw(msg(1, "MIME-Version: 1.0\r\n\r\nstill here\r\n"));
    const QByteArray copy = relayed("alice@x.org Alice", "MIME-Version: 1.0\r\n\r\nstill here\r\n");
    QCOMPARE(bob->expectBytes(copy.size()), copy);
    QCOMPARE(alice->expectLine(), u"ACK 1"_s);
    QCOMPARE(session->Text1->toPlainText(), u"alice: still here"_s);
    QVERIFY2(events.contains(u"cannot create a transcript file"_s),
             qPrintable(events.lines.join(u'\n')));
}

void tst_Switchboard::participantLeavesDuringFanOut()
{
    Chat chat;
    const QPointer<switchboard::sb> session = chat.session();
    auto alice = chat.enter(session, u"alice@x.org"_s);
    auto *bob = new FakeSocket;
    QCOMPARE(session->acceptSocket(bob), 2);
    bob->deliver("USR 1 bob@x.org " + chat.ts.cookies.newcookie(u"bob@x.org"_s, session).toLatin1()
                 + "\r\n");
    QCOMPARE(bob->sent, "USR 1 OK bob@x.org Bob\r\n"_ba);
    auto carol = chat.enter(session, u"carol@x.org"_s);

    // bob drops as his copy reaches him.
    const QPointer<FakeSocket> held(bob);
    bob->onSend = [held] {
        if (held)
            held->hangUp();
    };
    alice->sendRaw(msg(3, "MIME-Version: 1.0\r\n\r\nhi\r\n"));
    const QByteArray copy = relayed("alice@x.org Alice", "MIME-Version: 1.0\r\n\r\nhi\r\n");
    QCOMPARE(carol->expectBytes(copy.size()), copy);
    QCOMPARE(alice->expectLine(), u"ACK 3"_s);
    QVERIFY(bob->sent.endsWith(copy));

    session->sweep();
    QCOMPARE(alice->expectLine(), u"BYE bob@x.org"_s);
    QCOMPARE(carol->expectLine(), u"BYE bob@x.org"_s);
}

// bob stops reading: alice's messages are acknowledged at once and carol gets them, while
// bob's copies wait on his connection.
void tst_Switchboard::stalledParticipantHoldsUpNobody()
{
    Chat chat;
    const QPointer<switchboard::sb> session = chat.session();
    auto alice = chat.enter(session, u"alice@x.org"_s);
    auto *bob = new FakeSocket; // what it is sent piles up: nobody reads it
    const int bobSlot = session->acceptSocket(bob);
    bob->deliver("USR 1 bob@x.org " + chat.ts.cookies.newcookie(u"bob@x.org"_s, session).toLatin1()
                 + "\r\n");
    QCOMPARE(session->slot(bobSlot).tag, u"bob@x.org"_s);
    auto carol = chat.enter(session, u"carol@x.org"_s);
    for (int trid = 1; trid <= 3; ++trid) {
        alice->sendRaw(msg(trid, "hi"));
        const QByteArray copy = relayed("alice@x.org Alice", "hi");
        QCOMPARE(carol->expectBytes(copy.size(), 1000), copy);
        QCOMPARE(alice->expectLine(1000), u"ACK %1"_s.arg(trid));
    }
    QCOMPARE(bob->sent.count("MSG alice@x.org Alice 2\r\nhi"), 3);
}

// An invitee who blocks the caller, or hides, is not rung; the caller is told RINGING all the
// same, as for an invitee who is offline.
void tst_Switchboard::ringingFollowsBlockAndHiding_data()
{
    QTest::addColumn<QString>("bobSays");
    QTest::newRow("bob blocks alice") << u"ADD 9 BL alice@x.org alice"_s;
    QTest::newRow("bob hides") << u"CHG 9 HDN"_s;
}

void tst_Switchboard::ringingFollowsBlockAndHiding()
{
    QFETCH(QString, bobSays);
    Chat chat;
    auto bobNs = chat.online(u"bob@x.org"_s);
    bobNs->send(bobSays);
    QVERIFY(bobNs->expectLine().startsWith(bobSays.left(5)));
    const QPointer<switchboard::sb> session = chat.session();
    auto alice = chat.enter(session, u"alice@x.org"_s);
    alice->send(u"CAL 2 bob@x.org"_s);
    QCOMPARE(alice->expectLine(), u"CAL 2 RINGING "_s + QString::number(session->sessionid));
    QVERIFY(bobNs->expectSilence(200));
}

// A caller who rings one invitee again and again (512 KB of CAL lines knocked the invitee's
// client off for SendQueueLimit): the first RingBurst rings go at once, then one per RingPace;
// a CAL past the pace is answered 200 and rings nobody. A hidden invitee meets the caller with
// the same pace, so the refusals tell no more than RINGING does; and a refused CAL leaves the
// cookie the last ring carried as the one that admits.
void tst_Switchboard::ringsComeAtThePace_data()
{
    QTest::addColumn<int>("pace");       // RingPace, ms
    QTest::addColumn<QString>("bobSays"); // before the CALs, on his notification connection
    QTest::addColumn<QString>("then");    // after them: "carol" is called; "later" bob, after the pace
    QTest::addColumn<int>("rung");        // rings bob hears of the CALs in a row

    const int burst = int(notification::NotificationServer::RingBurst);
    QTest::newRow("a flood of CALs: the burst rings, the rest are refused")
        << 60000 << QString() << QString() << burst;
    QTest::newRow("no pace: every CAL rings") << 0 << QString() << QString() << 40;
    QTest::newRow("a hidden invitee: rung never, refused at the same pace")
        << 60000 << u"CHG 9 HDN"_s << QString() << 0;
    QTest::newRow("another invitee has a pace of its own")
        << 60000 << QString() << u"carol"_s << burst;
    QTest::newRow("once the pace has run, the next CAL rings")
        << 300 << QString() << u"later"_s << burst;
}

void tst_Switchboard::ringsComeAtThePace()
{
    QFETCH(int, pace);
    QFETCH(QString, bobSays);
    QFETCH(QString, then);
    QFETCH(int, rung);
    constexpr int Calls = 40;
    Chat chat;
    chat.ts.settings.ringPace = pace;
    auto bobNs = chat.online(u"bob@x.org"_s);
    auto carolNs = chat.online(u"carol@x.org"_s);
    if (!bobSays.isEmpty()) {
        bobNs->send(bobSays);
        QVERIFY(bobNs->expectLine().startsWith(bobSays.left(5)));
    }
    const QPointer<switchboard::sb> session = chat.session();
    const QString id = QString::number(session->sessionid);
    auto alice = chat.enter(session, u"alice@x.org"_s);

    QByteArray flood;
    for (int trid = 1; trid <= Calls; ++trid)
        flood += "CAL " + QByteArray::number(trid) + " bob@x.org\r\n";
    alice->sendRaw(flood);
    const QStringList answers = alice->expectLines(Calls);
    QCOMPARE(answers.size(), Calls);
    const int allowed = pace > 0 ? int(notification::NotificationServer::RingBurst) : Calls;
    for (int trid = 1; trid <= Calls; ++trid) {
        QCOMPARE(answers.at(trid - 1),
            trid <= allowed ? u"CAL %1 RINGING %2"_s.arg(trid).arg(id) : u"200 %1"_s.arg(trid));
    }
    QStringList rings;
    for (QString line; !(line = bobNs->expectLine(200)).isNull();)
        rings.append(line);
    QCOMPARE(rings.filter(u"RNG "_s).size(), rung);
    QCOMPARE(rings.size(), rung);
    QVERIFY(bobNs->isConnected());

    if (then == u"carol"_s) {
        alice->send(u"CAL 50 carol@x.org"_s);
        QCOMPARE(alice->expectLine(), u"CAL 50 RINGING "_s + id);
        QVERIFY(carolNs->expectLine().startsWith(u"RNG "_s + id));
    } else if (then == u"later"_s) {
        QTest::qWait(2 * pace);
        alice->send(u"CAL 50 bob@x.org"_s);
        QCOMPARE(alice->expectLine(), u"CAL 50 RINGING "_s + id);
        rings.append(bobNs->expectLine());
        QVERIFY(rings.last().startsWith(u"RNG "_s + id));
    }
    if (rings.isEmpty())
        return;
    // The newest ring bob heard admits him.
    auto bob = chat.knock(session);
    bob->send(u"ANS 60 bob@x.org "_s + rings.last().section(u' ', 4, 4) + u' ' + id);
    QCOMPARE(bob->expectLine(), u"IRO 60 1 2 alice@x.org Alice"_s);
}

void tst_Switchboard::sessionEndsDuringCal()
{
    Chat chat;
    // Ringing that answers later, as it does across a network: meanwhile the session falls
    // idle and its sweep ends it under the waiting CAL.
    struct LateRinger : switchboard::Ringer
    {
        QStringList rung;
        QObject context;
        bool mayRing(const QString &, const QString &) override { return true; }
        platform::Task<> ring(QString, QString, switchboard::RingLine line,
                              QString sessionAddress) override
        {
            rung << line(sessionAddress);
            co_await platform::Sleep(&context, std::chrono::milliseconds(200));
        }
    } ringer;
    const QPointer<switchboard::sb> session = sessionWith(chat, nullptr, &ringer);
    auto alice = chat.enter(session, u"alice@x.org"_s);

    alice->send(u"CAL 2 bob@x.org"_s);
    QTRY_COMPARE(ringer.rung.size(), 1);
    chat.ts.clock.advance(500);
    session->sweep();
    QVERIFY(alice->waitClosed());
    QVERIFY(ringer.rung.first().startsWith(u"RNG "_s));
    QTest::qWait(300); // the ring is over: the CAL finds its session gone
    QVERIFY2(alice->pending().isEmpty(), alice->pending().constData()); // no RINGING
    QVERIFY(chat.ts.server->switchboards.isEmpty());
    QTRY_VERIFY(session.isNull());
}

// USR and ANS wait for the store to read a change made behind its back. Meanwhile the session
// may end, or the participant hang up and a newcomer take the slot: neither may be admitted
// on the cookie of the connection that sent it.
enum class Meanwhile { Nothing, SessionEnds, SlotTakenAgain };

void tst_Switchboard::sessionChangesWhileStoreRefreshes_data()
{
    QTest::addColumn<QByteArray>("verb");
    QTest::addColumn<Meanwhile>("meanwhile");
    // What the connection that sent the command receives, and alice, admitted before.
    QTest::addColumn<QByteArray>("toSender");
    QTest::addColumn<QByteArray>("toAlice");

    QTest::newRow("USR admitted after the refresh")
        << "USR"_ba << Meanwhile::Nothing << "USR 1 OK bob@x.org Bob\r\n"_ba << QByteArray();
    QTest::newRow("ANS joins after the refresh")
        << "ANS"_ba << Meanwhile::Nothing
        << "IRO 1 1 2 alice@x.org Alice\r\nIRO 1 2 2 bob@x.org Bob\r\nANS 1 OK\r\n"
           "JOI bob@x.org Bob\r\n"_ba
        << "JOI bob@x.org Bob\r\n"_ba;
    QTest::newRow("session ends during the refresh of a USR")
        << "USR"_ba << Meanwhile::SessionEnds << QByteArray() << QByteArray();
    QTest::newRow("session ends during the refresh of an ANS")
        << "ANS"_ba << Meanwhile::SessionEnds << QByteArray() << QByteArray();
    QTest::newRow("newcomer takes the slot during the refresh of a USR")
        << "USR"_ba << Meanwhile::SlotTakenAgain << QByteArray() << QByteArray();
    QTest::newRow("newcomer takes the slot during the refresh of an ANS")
        << "ANS"_ba << Meanwhile::SlotTakenAgain << QByteArray() << QByteArray();
}

void tst_Switchboard::sessionChangesWhileStoreRefreshes()
{
    QFETCH(QByteArray, verb);
    QFETCH(Meanwhile, meanwhile);
    QFETCH(QByteArray, toSender);
    QFETCH(QByteArray, toAlice);
    Chat chat;
    HeldStore held(*chat.ts.store);
    const QPointer<switchboard::sb> session = sessionWith(chat, &held, nullptr);
    const QPointer<FakeSocket> alice(new FakeSocket);
    session->acceptSocket(alice);
    alice->deliver("USR 1 alice@x.org "
        + chat.ts.cookies.newcookie(u"alice@x.org"_s, session).toLatin1() + "\r\n");
    QCOMPARE(alice->sent, "USR 1 OK alice@x.org Alice\r\n"_ba);
    alice->sent.clear();

    held.held = true;
    const QPointer<FakeSocket> bob(new FakeSocket);
    const int bobSlot = session->acceptSocket(bob);
    bob->deliver(verb + " 1 bob@x.org "
        + chat.ts.cookies.newcookie(u"bob@x.org"_s, session).toLatin1() + ' '
        + QByteArray::number(session->sessionid) + "\r\n");
    QCOMPARE(held.refreshes, 1);

    QPointer<FakeSocket> newcomer;
    if (meanwhile == Meanwhile::SessionEnds) {
        chat.ts.clock.advance(301); // idle, for two
        session->sweep();
        QTRY_VERIFY(session.isNull());
    } else if (meanwhile == Meanwhile::SlotTakenAgain) {
        bob->hangUp();
        newcomer = new FakeSocket;
        QCOMPARE(session->acceptSocket(newcomer), bobSlot);
    }
    held.held = false;
    QTRY_COMPARE(held.refreshed, 1);
    QTest::qWait(0); // anything the handler went on to do

    if (meanwhile == Meanwhile::SessionEnds) {
        QVERIFY(chat.ts.server->switchboards.isEmpty());
        return;
    }
    QCOMPARE(alice->sent, toAlice);
    if (meanwhile == Meanwhile::Nothing) {
        QCOMPARE(bob->sent, toSender);
        QCOMPARE(session->slot(bobSlot).tag, u"bob@x.org"_s);
    } else {
        QCOMPARE(newcomer->sent, QByteArray());
        QCOMPARE(session->slot(bobSlot).tag, u"NEWBIE"_s);
        QVERIFY(!session->isAdmitted(bobSlot));
    }
}

void tst_Switchboard::windowPlacement_data()
{
    QTest::addColumn<int>("sessions");
    QTest::addColumn<int>("ending"); // index of a session that ends, or -1
    // Column and row of each remaining session's window, in the order of `switchboards`.
    QTest::addColumn<QList<QPoint>>("cells");

    QTest::newRow("first row of three, fourth under the first")
        << 4 << -1 << QList<QPoint> {{0, 0}, {1, 0}, {2, 0}, {0, 1}};
    QTest::newRow("sixth in the second row, third column")
        << 6 << -1 << QList<QPoint> {{0, 0}, {1, 0}, {2, 0}, {0, 1}, {1, 1}, {2, 1}};
    QTest::newRow("the later ones close up when one ends")
        << 5 << 1 << QList<QPoint> {{0, 0}, {1, 0}, {2, 0}, {0, 1}};
}

void tst_Switchboard::windowPlacement()
{
    QFETCH(int, sessions);
    QFETCH(int, ending);
    QFETCH(QList<QPoint>, cells);
    Chat chat;
    notification::Form1 main(*chat.ts.server, u"Test"_s);
    main.move(100, 50);
    main.show();
    QVERIFY(QTest::qWaitForWindowExposed(&main));

    auto ns = chat.online(u"alice@x.org"_s);
    QList<QPointer<switchboard::sb>> made;
    for (int i = 0; i < sessions; ++i)
        made.append(chat.xfr(*ns).session);
    if (ending >= 0) {
        made.at(ending)->madeAt -= switchboard::sb::AdmissionGraceMs + 1;
        made.at(ending)->sweep(); // nobody came
        QVERIFY(made.at(ending)->window()->isHidden());
        made.removeAt(ending);
    }

    // Outer sizes, frames included: the platform may draw a frame.
    const QRect outer = main.frameGeometry();
    QCOMPARE(made.size(), cells.size());
    for (qsizetype k = 0; k < made.size(); ++k) {
        QWidget *window = made.at(k)->window();
        // Sized to be read, never below the period's 181 by 112 pixels, and resizable.
        QCOMPARE(window->size(), made.at(k)->openingSize());
        QVERIFY(window->width() > 181 && window->height() > 112);
        QCOMPARE(window->minimumSize(), QSize(181, 112));
        QVERIFY(window->maximumSize().width() > window->width());
        const QSize step = window->frameGeometry().size();
        const QPoint expected(outer.left() + cells.at(k).x() * step.width(),
            outer.bottom() + 1 + cells.at(k).y() * step.height());
        QCOMPARE(window->pos(), expected);
        QVERIFY(window->isVisible());
        QCOMPARE(window->windowTitle(), u"Switchboard Server/Chat Session"_s);
    }

    // The operator makes the first window larger: the others keep their places.
    QList<QPoint> places;
    for (const auto &session : made)
        places.append(session->window()->pos());
    made.first()->window()->resize(400, 300);
    main.refreshchatlocations();
    for (qsizetype k = 0; k < made.size(); ++k)
        QCOMPARE(made.at(k)->window()->pos(), places.at(k));

    // A long message wraps under its speaker instead of scrolling the name out of view.
    switchboard::sb &first = *made.first();
    auto alice = chat.enter(&first, u"alice@x.org"_s);
    alice->sendRaw(msg(2, "Content-Type: text/plain\r\n\r\n" + QByteArray(300, 'w')));
    QTRY_VERIFY(!first.Text1->document()->isEmpty());
    const QTextBlock entry = first.Text1->document()->firstBlock();
    QVERIFY2(entry.text().startsWith(u"alice: "_s), qPrintable(entry.text()));
    QTRY_VERIFY(entry.layout()->lineCount() > 1);
    QCOMPARE(first.Text1->horizontalScrollBar()->value(), 0);
    QVERIFY(!first.Text1->horizontalScrollBar()->isVisible());
}

void tst_Switchboard::windowsFollowMinimise()
{
    Chat chat;
    notification::Form1 main(*chat.ts.server, u"Test"_s);
    main.show();
    QVERIFY(QTest::qWaitForWindowExposed(&main));
    auto ns = chat.online(u"alice@x.org"_s);
    QList<QPointer<switchboard::sb>> made;
    for (int i = 0; i < 4; ++i)
        made.append(chat.xfr(*ns).session);

    main.showMinimized();
    QTRY_VERIFY(main.isMinimized());
    for (const auto &session : made)
        QVERIFY(session->window()->isHidden());
    // A session made while the main window is minimised starts hidden.
    made.append(chat.xfr(*ns).session);
    QVERIFY(made.last()->window()->isHidden());

    main.showNormal();
    QTRY_VERIFY(!main.isMinimized());
    for (const auto &session : made)
        QVERIFY(session->window()->isVisible());
}

// A transcript stops at its size limit, or when the disk's free space falls to the reserve,
// with a last line saying so; the conversation goes on.
void tst_Switchboard::transcriptBounds_data()
{
    QTest::addColumn<qint64>("limit");
    QTest::addColumn<qint64>("reserve");
    QTest::addColumn<int>("recorded"); // messages in the file before its last line
    QTest::addColumn<QByteArray>("why");
    // Each line is "alice: message nn" and CR LF: 19 bytes.
    QTest::newRow("size limit: three lines fit") << qint64(3 * 19) << qint64(0) << 3
                                                 << "it reached its limit of 57 bytes"_ba;
    QTest::newRow("size limit: not even one") << qint64(10) << qint64(0) << 0
                                              << "it reached its limit of 10 bytes"_ba;
    QTest::newRow("disk reserve above the free space") << qint64(0)
                                                       << std::numeric_limits<qint64>::max() << 0
                                                       << "bytes are free on its disk"_ba;
    QTest::newRow("no limits") << qint64(0) << qint64(0) << 10 << QByteArray();
}

void tst_Switchboard::transcriptBounds()
{
    QFETCH(qint64, limit);
    QFETCH(qint64, reserve);
    QFETCH(int, recorded);
    QFETCH(QByteArray, why);
    Chat chat;
    chat.ts.settings.transcriptLimit = limit;
    chat.ts.settings.transcriptDiskReserve = reserve;
    const QPointer<switchboard::sb> session = chat.session();
    auto alice = chat.enter(session, u"alice@x.org"_s);
    auto bob = chat.enter(session, u"bob@x.org"_s);
    QByteArray expected;
    for (int k = 10; k < 20; ++k) {
        const QByteArray payload = "MIME-Version: 1.0\r\n\r\nmessage " + QByteArray::number(k);
        alice->sendRaw(msg(k, payload));
        QCOMPARE(bob->expectBytes(relayed("alice@x.org Alice", payload).size()),
                 relayed("alice@x.org Alice", payload));
        QCOMPARE(alice->expectLine(), u"ACK %1"_s.arg(k));
        if (k - 10 < recorded)
            expected += "alice: message " + QByteArray::number(k) + "\r\n";
    }
    const QByteArray file = fileBytes(session->transcriptpath);
    QVERIFY2(file.startsWith(expected), file.constData());
    const QByteArray rest = file.sliced(expected.size());
    if (why.isEmpty()) {
        QVERIFY2(rest.isEmpty(), file.constData());
    } else {
        QVERIFY2(rest.startsWith("Transcript stopped: ") && rest.contains(why)
                         && rest.endsWith("goes on unrecorded.\r\n") && rest.count('\n') == 1,
                 file.constData());
    }
}

QTEST_MAIN(tst_Switchboard)
#include "tst_switchboard.moc"
