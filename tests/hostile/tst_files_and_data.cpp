// Data that reached the files, the wire or the operator's terminal in a form it must not have:
// secrets readable by others, text the protocol cannot carry, failed writes reported as done,
// list versions out of range, a client's bytes let loose on the terminal.

#include "chat.h"
#include "hostile.h"
#include "platform/terminal.h"
#include "store/sqlite/database.h"

#include <sys/stat.h>

using namespace Qt::StringLiterals;
using namespace hostile;

namespace {

const QStringList storedUsers = {u"alice@x.org|a|Alice"_s, u"bob@x.org|b|Bob"_s};

// Permission bits of the file, as ls shows them in octal.
int mode(const QString &path)
{
    struct stat st
    {
    };
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    return int(st.st_mode & 0777);
}

// Another process's exclusive transaction on the server's database, for as long as it lives.
class Lock
{
public:
    explicit Lock(const QString &dir)
        : m_file(dir)
    {
        QVERIFY(m_file.exec(u"BEGIN EXCLUSIVE"_s));
    }
    ~Lock() { m_file.exec(u"ROLLBACK"_s); }

private:
    Observer m_file;
};

// The client is answered line by line after the database is locked; then it is released and
// the rows are compared.
void lockedWrite(const QList<FixtureContact> &contacts, const QString &line, const QString &reply)
{
    TestServer ts(users, contacts);
    auto alice = ts.login(u"alice@x.org"_s, u"a"_s);
    const QStringList before = Observer(ts.dir()).contacts();
    {
        Lock lock(ts.dir());
        alice->send(line);
        QCOMPARE(alice->expectLine(), reply);
    }
    QCOMPARE(Observer(ts.dir()).contacts(), before);
    QCOMPARE(Observer(ts.dir()).users(), storedUsers);
}

} // namespace

class tst_FilesAndData : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void filesAndData_data();
    void filesAndData();
};

void tst_FilesAndData::initTestCase()
{
    // As on most machines: a file is readable by everyone unless its maker says otherwise.
    ::umask(022);
}

void tst_FilesAndData::filesAndData_data()
{
    QTest::addColumn<Reproduction>("reproduce");

    // Text the protocol cannot carry.
    QTest::newRow("--set-password with a Cyrillic password stores nothing") << Reproduction([] {
        refusedCommand({u"--set-password"_s, u"alice@x.org"_s}, "\xd0\xbf\xd0\xb0\xd1\x80\n");
    });
    QTest::newRow("--set-password with a control character stores nothing") << Reproduction([] {
        refusedCommand({u"--set-password"_s, u"alice@x.org"_s}, "pass\x1bword\n");
    });
    QTest::newRow("--add-user with a line end in the address adds nobody") << Reproduction([] {
        refusedCommand({u"--add-user"_s, u"eve@x.org\r\nOUT"_s});
    });
    QTest::newRow("--add-user with a space in the address adds nobody") << Reproduction([] {
        refusedCommand({u"--add-user"_s, u"eve@x.org 1"_s});
    });
    QTest::newRow("--set-friendlyname outside Latin-1 stores nothing") << Reproduction([] {
        refusedCommand(
            {u"--set-friendlyname"_s, u"alice@x.org"_s, u"\u0410\u043b\u0438\u0441\u0430"_s});
    });
    QTest::newRow("--set-friendlyname with a space stores nothing") << Reproduction([] {
        refusedCommand({u"--set-friendlyname"_s, u"alice@x.org"_s, u"Alice A"_s});
    });
    QTest::newRow("the window refuses a Cyrillic password") << Reproduction([] {
        Window w;
        w.type(w.window->pw, u"\u043f\u0430\u0440"_s);
        w.refused(storedUsers);
    });
    QTest::newRow("the window refuses a screenname with a NUL") << Reproduction([] {
        Window w;
        w.type(w.window->scname, u"Al\0ice"_s);
        w.refused(storedUsers);
    });
    QTest::newRow("the window adds nobody with a space in the address") << Reproduction([] {
        Window w;
        QTest::mouseClick(w.window->Command1, Qt::LeftButton);
        QVERIFY(w.window->addPrompt());
        w.window->addPrompt()->setTextValue(u"eve@x.org 1"_s);
        w.window->addPrompt()->accept();
        w.refused(storedUsers);
    });

    // Files others could read.
    QTest::newRow("start-up compaction leaves database.mdb private") << Reproduction([] {
        QTemporaryDir dir;
        makeDatabase(dir.path(), users);
        QCOMPARE(mode(dir.filePath(u"database.mdb"_s)), 0644);
        const auto store = store::sqlite::Database::opendatabase(dir.path());
        QCOMPARE(mode(dir.filePath(u"database.mdb"_s)), 0600);
    });
    QTest::newRow("a transcript is private") << Reproduction([] {
        Chat chat;
        QTemporaryDir dir;
        chat.ts.settings.transcriptDirectory = dir.path();
        const QPointer<switchboard::sb> session = chat.session();
        QVERIFY(session);
        // The file is made with the first line.
        auto alice = chat.enter(session, u"alice@x.org"_s);
        auto bob = chat.enter(session, u"bob@x.org"_s);
        const QByteArray payload = "MIME-Version: 1.0\r\n\r\nhi\r\n";
        alice->sendRaw("MSG 1 N " + QByteArray::number(payload.size()) + "\r\n" + payload);
        QCOMPARE(alice->expectLine(), u"ACK 1"_s);
        QCOMPARE(mode(session->transcriptpath), 0600);
    });

    // Writes that did not happen, reported as done.
    QTest::newRow("REM on a locked database answers 500 and keeps the entry") << Reproduction([] {
        lockedWrite(
            {{u"alice@x.org"_s, u"bob@x.org"_s, u"fl"_s}}, u"REM 1 FL bob@x.org"_s, u"500 1"_s);
    });
    QTest::newRow("ADD of an existing user on a locked database answers 500, not 205")
        << Reproduction([] { lockedWrite({}, u"ADD 2 FL bob@x.org"_s, u"500 2"_s); });
    // Naming another user changes nothing: the name as it stands is answered, from memory.
    QTest::newRow("REA naming an existing user on a locked database answers the name, not 205")
        << Reproduction(
               [] { lockedWrite({}, u"REA 3 bob@x.org Bobby"_s, u"REA 3 OK bob@x.org Bob"_s); });
    // A client that is answered empty lists forgets its contacts.
    QTest::newRow("SYN on a database changed and locked by another program answers the lists")
        << Reproduction([] {
               TestServer ts(users, {{u"alice@x.org"_s, u"bob@x.org"_s, u"fl"_s}});
               auto alice = ts.login(u"alice@x.org"_s, u"a"_s);
               Observer other(ts.dir());
               QVERIFY(other.exec(u"UPDATE users SET Friendlyname = 'Bobby' WHERE ID = 2"_s));
               Lock lock(ts.dir());
               alice->send(u"SYN 1 0"_s);
               const QStringList reply = alice->expectLines(7);
               QCOMPARE(reply.value(3).section(u' ', 0, 6), u"LST 1 FL 1 1 1 bob@x.org"_s);
               QCOMPARE(reply.value(6), u"LST 1 RL 1 0 0"_s);
           });

    // List versions out of range.
    QTest::newRow("SYN with a version past the largest is refused") << Reproduction([] {
        TestServer ts(users);
        auto alice = ts.login(u"alice@x.org"_s, u"a"_s);
        alice->send(u"SYN 1 9223372036854775806"_s);
        QCOMPARE(alice->expectLine(), u"201 1"_s);
        QVERIFY(!ts.server->presence().versions().contains(u"alice@x.org"_s));
    });
    QTest::newRow("SYN with a negative version is refused") << Reproduction([] {
        TestServer ts(users);
        auto alice = ts.login(u"alice@x.org"_s, u"a"_s);
        alice->send(u"SYN 1 -5"_s);
        QCOMPARE(alice->expectLine(), u"201 1"_s);
    });
    QTest::newRow("ADD at the largest version leaves it there") << Reproduction([] {
        TestServer ts(users);
        auto alice = ts.login(u"alice@x.org"_s, u"a"_s);
        alice->send(u"SYN 1 2147483646"_s);
        QCOMPARE(alice->expectLine(), u"SYN 1 2147483647"_s);
        alice->send(u"ADD 2 FL bob@x.org"_s);
        QVERIFY(!lineStarting(*alice, u"ADD 2 "_s).isEmpty());
        auto bob = ts.login(u"bob@x.org"_s, u"b"_s);
        bob->send(u"ADD 3 FL alice@x.org"_s);
        QCOMPARE(lineStarting(*alice, u"ADD 0 RL "_s), u"ADD 0 RL 2147483647 bob@x.org Bob"_s);
    });

    // A client's bytes on the operator's terminal.
    QTest::newRow("a terminal escape from a client reaches headless output escaped")
        << Reproduction([] {
               QTemporaryDir dir;
               makeDatabase(dir.path(), users);
               QProcess server;
               QByteArray out;
               const quint16 port
                   = startHeadless(server, QStringLiteral(MSNPD_BINARY), dir.path(), out);
               QVERIFY2(port != 0, out.constData());
               LoopbackClient client(port);
               client.sendRaw("FOO 7 \x1b]0;owned\x07\r\n");
               QCOMPARE(client.expectLine(), u"200 7"_s);
               QTRY_VERIFY_WITH_TIMEOUT(
                   (out += server.readAllStandardOutput()).contains("[1] S: 200 7\n"), 5000);
               server.terminate();
               server.waitForFinished(10000);
               QVERIFY2(out.contains("[1] C: FOO 7 \\x1b]0;owned\\x07\n"), out.constData());
               QVERIFY(!out.contains('\x1b'));
           });
    QTest::newRow("control bytes in a log line are escaped for the terminal") << Reproduction([] {
        const QString line
            = u"[1] C: MSG \x1b]0;owned\x07 \u009b2J \x7f tab\there \\x41 caf\u00e9 \u263a"_s;
        QCOMPARE(platform::terminalSafe(line),
            QByteArray(
                "[1] C: MSG \\x1b]0;owned\\x07 \\x9b2J \\x7f tab\\x09here \\x5cx41 caf\xe9 ?"));
    });
}

void tst_FilesAndData::filesAndData()
{
    QFETCH(Reproduction, reproduce);
    reproduce();
}

QTEST_MAIN(tst_FilesAndData)
#include "tst_files_and_data.moc"
