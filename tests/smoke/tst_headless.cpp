// The program as an operator runs it: start-up, a client served headless, and the ways
// start-up can fail.

#include "testserver.h"

#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

struct Run
{
    int code;
    QString output;
};

Run runOnce(const QString &dir, const QStringList &arguments)
{
    QProcess p;
    p.setWorkingDirectory(dir);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral(MSNPD_BINARY), arguments);
    p.closeWriteChannel(); // nothing on standard input
    p.waitForFinished(30000);
    return { p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1,
             QString::fromLocal8Bit(p.readAll()) };
}

// --add-user in dir, the password on standard input.
bool addUser(const QString &dir, const char *address, const QByteArray &password)
{
    QProcess add;
    add.setWorkingDirectory(dir);
    add.start(QStringLiteral(MSNPD_BINARY), {u"--add-user"_s, QString::fromLatin1(address)});
    add.write(password + '\n');
    add.closeWriteChannel();
    return add.waitForFinished(30000) && add.exitStatus() == QProcess::NormalExit
        && add.exitCode() == 0;
}

} // namespace

class tst_Headless : public QObject
{
    Q_OBJECT
private slots:
    void initDatabaseOnceOnly_data();
    void initDatabaseOnceOnly();
    void servesAClientAndStopsOnSigterm();
    void rereadsItsSettingsOnSighup_data();
    void rereadsItsSettingsOnSighup();
    void eventLogSaysWhoAndWhy();
    void statusFromTheCommandLine();
    void desktopStartupFailureWaitsOnAMessageBox();
    void startupFailures_data();
    void startupFailures();
};

void tst_Headless::initDatabaseOnceOnly_data()
{
    QTest::addColumn<bool>("directory");
    QTest::newRow("working directory") << false;
    QTest::newRow("--directory, run from elsewhere") << true;
}

void tst_Headless::initDatabaseOnceOnly()
{
    QFETCH(bool, directory);
    QTemporaryDir dir;
    QTemporaryDir elsewhere;
    const QString from = directory ? elsewhere.path() : dir.path();
    const QStringList arguments = directory
        ? QStringList {u"--directory"_s, dir.path(), u"--init-database"_s}
        : QStringList {u"--init-database"_s};
    const Run first = runOnce(from, arguments);
    QCOMPARE(first.code, 0);
    QVERIFY(QFile::exists(dir.filePath(u"database.mdb"_s)));
    QVERIFY(QDir(elsewhere.path()).isEmpty());
    const Run second = runOnce(from, arguments);
    QVERIFY(second.code != 0);
    QVERIFY2(second.output.contains(u"database.mdb"_s), qPrintable(second.output));
}

void tst_Headless::servesAClientAndStopsOnSigterm()
{
    QTemporaryDir dir;
    QCOMPARE(runOnce(dir.path(), {u"--init-database"_s}).code, 0);
    QProcess server;
    QByteArray out;
    const quint16 port = startHeadless(server, QStringLiteral(MSNPD_BINARY), dir.path(), out);
    QVERIFY2(port != 0, out.constData());

    LoopbackClient client(port);
    QVERIFY(client.isConnected());
    client.send(u"FOO 7"_s);
    QCOMPARE(client.expectLine(), u"200 7"_s);
    client.send(u"FOO"_s);
    QCOMPARE(client.expectLine(), u"200 "_s);
    QTRY_VERIFY_WITH_TIMEOUT((out += server.readAllStandardOutput()).contains("[1] S: 200 \n"),
                             5000);
    QVERIFY(out.contains("[1] C: FOO 7\n"));

    // The operator asks for the counts, then stops the server; the counts come again.
    const QByteArray counts
        = "msnpd: 1 connection \u00b7 0 users online \u00b7 0 chat sessions\n"_ba;
    ::kill(pid_t(server.processId()), SIGUSR1);
    QTRY_VERIFY_WITH_TIMEOUT((out += server.readAllStandardOutput()).contains(counts), 5000);
    out.clear();

    ::kill(pid_t(server.processId()), SIGTERM);
    QVERIFY(server.waitForFinished(10000));
    QCOMPARE(server.exitStatus(), QProcess::NormalExit);
    QCOMPARE(server.exitCode(), 0);
    out += server.readAllStandardOutput();
    QVERIFY2(out.contains(counts), out.constData());
}

void tst_Headless::rereadsItsSettingsOnSighup_data()
{
    // Where the settings come from: msnpd.ini in the server's folder, or the file --config
    // names, the server being started from another folder with --directory.
    QTest::addColumn<QString>("where");
    // Whether the server's folder holds an msnpd.ini besides the file read, which is then to
    // be ignored, with one warning.
    QTest::addColumn<bool>("decoy");
    // What takes the file's place at the end: nothing, or the file goes ("removed"), or a
    // folder of its name stands there ("folder"). Either way the server keeps its settings.
    QTest::addColumn<QString>("gone");
    QTest::newRow("msnpd.ini in the folder") << u"folder"_s << false << QString();
    QTest::newRow("--config, relative to where it was run, beside the folder's msnpd.ini")
        << u"relative"_s << true << u"removed"_s;
    QTest::newRow("--config naming the folder's own msnpd.ini")
        << u"folder's own"_s << false << u"removed"_s;
    QTest::newRow("msnpd.ini in the folder, then a folder in its place")
        << u"folder"_s << false << u"folder"_s;
    QTest::newRow("--config, then a folder in its place") << u"relative"_s << false << u"folder"_s;
}

// SIGHUP does not end the server: the settings file is read again, one line names it and
// says what changed, and the new values hold from then on.
void tst_Headless::rereadsItsSettingsOnSighup()
{
    QFETCH(QString, where);
    QFETCH(bool, decoy);
    QFETCH(QString, gone);
    QTemporaryDir dir;
    QTemporaryDir elsewhere;
    QCOMPARE(runOnce(dir.path(), {u"--init-database"_s}).code, 0);
    const QString folder = QFileInfo(dir.path()).canonicalFilePath();
    const QString from
        = where == "folder"_L1 ? folder : QFileInfo(elsewhere.path()).canonicalFilePath();
    QStringList arguments;
    QString file = folder + u"/msnpd.ini"_s;
    if (where == "relative"_L1) {
        QVERIFY(QDir(from).mkdir(u"settings"_s));
        arguments = QStringList {u"--directory"_s, folder, u"--config"_s, u"settings/office.ini"_s};
        file = from + u"/settings/office.ini"_s;
    } else if (where == "folder's own"_L1) {
        arguments = QStringList {u"--directory"_s, folder, u"--config"_s, file};
    }
    auto writeIni = [](const QString &path, const QByteArray &text) {
        QFile ini(path);
        QVERIFY(ini.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ini.write("[General]\n" + text);
    };
    writeIni(file, "LoginTimeout=600\nDisplayName=Before\n");
    // Read at start or at the reload, it would add PresencePace to the keys that changed.
    if (decoy)
        writeIni(folder + u"/msnpd.ini"_s, "DisplayName=Decoy\nPresencePace=5\n");
    QProcess server;
    QByteArray out;
    const quint16 port
        = startHeadless(server, QStringLiteral(MSNPD_BINARY), from, out, arguments);
    QVERIFY2(port != 0, out.constData());

    LoopbackClient idle(port);
    QVERIFY(idle.isConnected());
    writeIni(file, "LoginTimeout=1\nDisplayName=After\n");
    ::kill(pid_t(server.processId()), SIGHUP);
    QTRY_VERIFY_WITH_TIMEOUT((out += server.readAllStandardOutput()).contains("settings reloaded"),
                             5000);
    const QString reloaded = u"msnpd: settings reloaded from "_s + file
        + u": DisplayName, LoginTimeout changed; DisplayName takes effect at the next start\n"_s;
    QVERIFY2(out.contains(reloaded.toLocal8Bit()), out.constData());
    // The new login timeout holds: the connection that never logs in is closed by a sweep.
    QVERIFY(idle.waitClosed(10000));
    QCOMPARE(server.state(), QProcess::Running);

    // Nothing changed: said so.
    ::kill(pid_t(server.processId()), SIGHUP);
    QTRY_VERIFY_WITH_TIMEOUT((out += server.readAllStandardOutput()).contains("nothing changed"),
                             5000);
    if (!gone.isEmpty()) {
        // The named file gone, or any file replaced by a folder, the server keeps the settings
        // it has rather than every default.
        QVERIFY(QFile::remove(file));
        if (gone == "folder"_L1)
            QVERIFY(QDir().mkdir(file));
        const QByteArray refusal = gone == "folder"_L1
            ? "settings not reloaded: " + file.toLocal8Bit() + " is a folder"
            : "settings not reloaded: no such file"_ba;
        ::kill(pid_t(server.processId()), SIGHUP);
        QTRY_VERIFY_WITH_TIMEOUT(
            (out += server.readAllStandardOutput()).contains(refusal), 5000);
        LoopbackClient later(port);
        QVERIFY(later.isConnected());
        QVERIFY(later.waitClosed(10000)); // LoginTimeout is still 1, not the default 60
    }
    ::kill(pid_t(server.processId()), SIGTERM);
    QVERIFY(server.waitForFinished(10000));
    QCOMPARE(server.exitCode(), 0);
    out += server.readAllStandardOutput();
    QCOMPARE(out.count("msnpd.ini is ignored: the settings come from "), decoy ? 1 : 0);
}

// Under systemd (JOURNAL_STREAM set) each event line carries its priority; with ProtocolTrace
// off, the panes' lines stay out of the output.
void tst_Headless::eventLogSaysWhoAndWhy()
{
    QTemporaryDir dir;
    QCOMPARE(runOnce(dir.path(), {u"--init-database"_s}).code, 0);
    {
        QVERIFY(addUser(dir.path(), "alice@x.org", "a"));
        QFile ini(dir.filePath(u"msnpd.ini"_s));
        QVERIFY(ini.open(QIODevice::WriteOnly));
        ini.write("[General]\nProtocolTrace=false\n");
    }
    QProcess server;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(u"JOURNAL_STREAM"_s, u"8:12345"_s);
    server.setProcessEnvironment(environment);
    QByteArray out;
    const quint16 port = startHeadless(server, QStringLiteral(MSNPD_BINARY), dir.path(), out);
    QVERIFY2(port != 0, out.constData());

    LoopbackClient c(port);
    QVERIFY(c.isConnected());
    c.send(u"USR 1 MD5 I nobody@x.org"_s);
    QCOMPARE(c.expectLine(), u"911"_s);
    c.send(u"USR 2 MD5 I alice@x.org"_s);
    const QString challenge = c.expectLine().section(u' ', 4);
    c.send(u"USR 3 MD5 S 00000000000000000000000000000000"_s);
    QCOMPARE(c.expectLine(), u"911 3"_s);
    c.send(u"USR 4 MD5 S "_s + md5Hex(challenge + u"a"_s));
    QCOMPARE(c.expectLine(), u"USR 4 OK alice@x.org Newbie"_s);
    c.send(u"OUT 5"_s);
    QCOMPARE(c.expectLine(), u"OUT"_s);
    const QByteArray from = "from 127.0.0.1 (connection 1)";
    const QByteArray expected[] = {
        "<5>msnpd: login failed: nobody@x.org " + from + ": no such user\n",
        "<5>msnpd: login failed: alice@x.org " + from + ": wrong password\n",
        "<6>msnpd: login: alice@x.org " + from + "\n",
        "<6>msnpd: connection 1 from 127.0.0.1 (alice@x.org) ended: logged out (OUT)\n",
    };
    QTRY_VERIFY_WITH_TIMEOUT(
        (out += server.readAllStandardOutput()).contains(expected[std::size(expected) - 1]), 5000);
    qsizetype at = 0;
    for (const QByteArray &line : expected) {
        const qsizetype found = out.indexOf(line, at);
        QVERIFY2(found >= 0, (line + "not in order in:\n" + out).constData());
        at = found + line.size();
    }
    QVERIFY2(!out.contains("] C: ") && !out.contains("] S: "), out.constData());
    ::kill(pid_t(server.processId()), SIGTERM);
    QVERIFY(server.waitForFinished(10000));
    out += server.readAllStandardOutput();
    QVERIFY2(out.contains("<6>msnpd: shutting down: 0 users told OUT SSD\n"), out.constData());
}

// msnpd --status beside a running server: its counts and who is online, through a socket only
// the server's user can open; without a server, one line and status 1.
void tst_Headless::statusFromTheCommandLine()
{
    QTemporaryDir dir;
    QCOMPARE(runOnce(dir.path(), {u"--init-database"_s}).code, 0);
    const Run none = runOnce(dir.path(), {u"--status"_s});
    QCOMPARE(none.code, 1);
    QVERIFY2(none.output.contains(u"no server answers in "_s), qPrintable(none.output));
    QCOMPARE(none.output.trimmed().count(u'\n'), 0);
    // In the operator's words, not the toolkit's.
    QVERIFY2(!none.output.contains(u"QLocalSocket"_s), qPrintable(none.output));

    QVERIFY(addUser(dir.path(), "alice@x.org", "a"));
    QProcess server;
    QByteArray out;
    const quint16 port = startHeadless(server, QStringLiteral(MSNPD_BINARY), dir.path(), out);
    QVERIFY2(port != 0, out.constData());
    const QString socket = dir.filePath(u"msnpd.status"_s);
    QVERIFY(QFileInfo::exists(socket));
    QCOMPARE(QFileInfo(socket).permissions()
                 & (QFile::ReadGroup | QFile::WriteGroup | QFile::ReadOther | QFile::WriteOther),
             QFile::Permissions());

    LoopbackClient alice(port);
    alice.send(u"USR 1 MD5 I alice@x.org"_s);
    const QString challenge = alice.expectLine().section(u' ', 4);
    alice.send(u"USR 2 MD5 S "_s + md5Hex(challenge + u"a"_s));
    QCOMPARE(alice.expectLine(), u"USR 2 OK alice@x.org Newbie"_s);
    alice.send(u"CHG 3 BSY"_s);
    QCOMPARE(alice.expectLine(), u"CHG 3 BSY"_s);
    LoopbackClient idle(port);
    QVERIFY(idle.isConnected());

    const Run status = runOnce(dir.path(), {u"--status"_s});
    QCOMPARE(status.code, 0);
    const QStringList lines = status.output.trimmed().split(u'\n');
    QCOMPARE(lines.size(), 2);
    QCOMPARE(lines.at(0), u"2 connections \u00b7 1 user online \u00b7 0 chat sessions"_s);
    QVERIFY2(QRegularExpression(u"^alice@x.org BSY since \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d "
                                "from 127.0.0.1 \\(connection 1\\)$"_s)
                 .match(lines.at(1))
                 .hasMatch(),
             qPrintable(lines.at(1)));

    ::kill(pid_t(server.processId()), SIGTERM);
    QVERIFY(server.waitForFinished(10000));
    QVERIFY(!QFileInfo::exists(socket)); // gone with the server
}

// Started from a menu, nobody sees standard error: the desktop program shows why it could not
// start in a message box and ends when it is closed. (The screenshot script pictures it.)
void tst_Headless::desktopStartupFailureWaitsOnAMessageBox()
{
    QTemporaryDir dir; // no database.mdb
    QProcess desktop;
    desktop.setWorkingDirectory(dir.path());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(u"QT_QPA_PLATFORM"_s, u"offscreen"_s);
    desktop.setProcessEnvironment(environment);
    desktop.start(QStringLiteral(MSNPD_BINARY), {u"--port"_s, QString::number(freePort())});
    QVERIFY(desktop.waitForStarted());
    QByteArray said;
    QTRY_VERIFY_WITH_TIMEOUT((said += desktop.readAllStandardError()).contains("no such file"),
                             10000);
    // Still there: the message box waits for the operator.
    QVERIFY(!desktop.waitForFinished(1000));
    desktop.kill();
    desktop.waitForFinished(5000);
    // Headless, the same failure ends the process at once.
    const Run headless = runOnce(dir.path(), {u"--headless"_s, u"--port"_s, QString::number(freePort())});
    QCOMPARE(headless.code, 1);
    QVERIFY2(headless.output.contains(u"no such file"_s), qPrintable(headless.output));
}

void tst_Headless::startupFailures_data()
{
    QTest::addColumn<QString>("situation");
    QTest::addColumn<QString>("message");

    QTest::newRow("no database") << u"missing"_s << u"database.mdb"_s;
    QTest::newRow("leftover compaction file") << u"leftover"_s << u"database2.mdb"_s;
    QTest::newRow("port taken") << u"port"_s << u"port"_s;
    // Another port, the same folder: the second would compact the file under the first.
    QTest::newRow("a server already serves the folder") << u"running"_s << u"process "_s;
    // Run as another user than the files' owner (root on a service's folder, say), a server
    // would make database.mdb its own.
    QTest::newRow("database.mdb belongs to another user") << u"owner"_s << u"belongs to"_s;
    // Unlike msnpd.ini in the folder, a settings file named on the command line must be there.
    QTest::newRow("--config names no file") << u"no config"_s << u"--config: no such file: "_s;
    QTest::newRow("--config names a folder") << u"config folder"_s << u" is a folder"_s;
    // A missing msnpd.ini means every default; a folder in its place is a mistake to correct.
    QTest::newRow("msnpd.ini is a folder") << u"ini folder"_s << u"msnpd.ini is a folder"_s;
}

void tst_Headless::startupFailures()
{
    QFETCH(QString, situation);
    QFETCH(QString, message);
    QTemporaryDir dir;
    QTcpServer holder;
    quint16 port = freePort();
    if (situation != "missing"_L1)
        QCOMPARE(runOnce(dir.path(), { u"--init-database"_s }).code, 0);
    if (situation == "leftover"_L1) {
        QFile leftover(dir.filePath(u"database2.mdb"_s));
        QVERIFY(leftover.open(QIODevice::WriteOnly));
    }
    if (situation == "owner"_L1) {
        const uid_t other = ::geteuid() == 0 ? 65534 : ::geteuid() + 1;
        if (::chown(QFile::encodeName(dir.filePath(u"database.mdb"_s)).constData(), other, gid_t(-1))
            != 0)
            QSKIP("cannot give a file to another user here (not root)");
        message = u"chown "_s;
    }
    if (situation == "port"_L1) {
        QVERIFY(holder.listen(QHostAddress::Any, 0));
        port = holder.serverPort();
    }
    QProcess first;
    QByteArray firstOutput;
    quint16 firstPort = 0;
    if (situation == "running"_L1) {
        firstPort = startHeadless(first, QStringLiteral(MSNPD_BINARY), dir.path(), firstOutput);
        QVERIFY2(firstPort != 0, firstOutput.constData());
        message += QString::number(first.processId());
    }
    QByteArray before;
    if (QFile db(dir.filePath(u"database.mdb"_s)); db.open(QIODevice::ReadOnly))
        before = db.readAll();

    QStringList arguments { u"--headless"_s, u"--port"_s, QString::number(port) };
    if (situation == "no config"_L1)
        arguments << u"--config"_s << u"nowhere.ini"_s;
    if (situation == "config folder"_L1)
        arguments << u"--config"_s << dir.path();
    if (situation == "ini folder"_L1)
        QVERIFY(QDir(dir.path()).mkdir(u"msnpd.ini"_s));
    const Run run = runOnce(dir.path(), arguments);
    QVERIFY(run.code > 0);
    QVERIFY2(run.output.contains(message), qPrintable(run.output));
    QCOMPARE(run.output.trimmed().count(u'\n'), 0); // one clear line

    if (firstPort != 0) {
        // The first server still serves and writes; operator commands work beside it.
        const Run added = runOnce(dir.path(), { u"--add-user"_s, u"new@x"_s });
        QVERIFY2(added.code == 0, qPrintable(added.output));
        LoopbackClient client(firstPort);
        QVERIFY(client.isConnected());
        client.send(u"VER 1 MSNP4"_s);
        QCOMPARE(client.expectLine(), u"VER 1 MSNP4"_s);
        client.send(u"INF 2"_s);
        QCOMPARE(client.expectLine(), u"INF 2 MD5"_s);
        client.send(u"USR 3 MD5 I new@x"_s);
        QVERIFY2(client.expectLine().startsWith(u"USR 3 MD5 S "_s), "the new user is not found");
        ::kill(pid_t(first.processId()), SIGTERM);
        QVERIFY(first.waitForFinished(10000));
        QCOMPARE(first.exitCode(), 0);
        // The hold goes with the server: a new start serves the folder again.
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList { u"database.mdb"_s });
        return;
    }

    QByteArray after;
    if (QFile db(dir.filePath(u"database.mdb"_s)); db.open(QIODevice::ReadOnly))
        after = db.readAll();
    QCOMPARE(after, before);
}

QTEST_MAIN(tst_Headless)
#include "tst_headless.moc"
