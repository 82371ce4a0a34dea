/*
 * Gives tests two ways to reach a server: inside this process, where TestServer joins a fixture
 * database, a store and a listening NotificationServer, or as a separate program, run to its end
 * by runProgram() or left running by startHeadless(). In the first way makeDatabase() writes the
 * file before the store opens it, and a setup error ends the test through qFatal. Clients come in
 * through connect(), which waits for the server to give them a slot, and login() adds the MD5
 * exchange on top.
 */
#include "testserver.h"

#include "platform/fdsocket.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTcpServer>
#include <QTest>

#include <memory>

using namespace Qt::StringLiterals;

void makeDatabase(const QString &dir, const QList<FixtureUser> &users,
                  const QList<FixtureContact> &contacts)
{
    // Qt keeps connections in one table per process, so the folder is part of the name to keep
    // fixtures apart.
    const QString name = u"fixture-"_s + dir;
    {
        // The inner block destroys the query and the handle before removeDatabase(), which
        // requires that nothing still uses the connection.
        QSqlDatabase db = QSqlDatabase::addDatabase(u"QSQLITE"_s, name);
        db.setDatabaseName(QDir(dir).filePath(u"database.mdb"_s));
        if (!db.open())
            qFatal("fixture database: %s", qPrintable(db.lastError().text()));
        QSqlQuery q(db);
        auto run = [&q](const QString &sql) {
            if (!q.exec(sql))
                qFatal("fixture: %s", qPrintable(q.lastError().text()));
        };
        run(u"CREATE TABLE users (ID INTEGER PRIMARY KEY AUTOINCREMENT, \"Email Address\" TEXT, "
            "Friendlyname TEXT, Password TEXT)"_s);
        run(u"CREATE TABLE contact (fid INTEGER, tid INTEGER, type TEXT)"_s);
        for (const FixtureUser &u : users) {
            q.prepare(u"INSERT INTO users (\"Email Address\", Friendlyname, Password) "
                      "VALUES (:a, :f, :p)"_s);
            q.bindValue(u":a"_s, u.address);
            q.bindValue(u":f"_s, u.friendlyname);
            q.bindValue(u":p"_s, u.password);
            if (!q.exec())
                qFatal("fixture user: %s", qPrintable(q.lastError().text()));
        }
        for (const FixtureContact &c : contacts) {
            // Contacts name people by address, and the subqueries turn these into IDs, so the
            // users must be inserted first. A repeated address resolves to its lowest ID; an
            // unknown one gives NULL, not an error.
            q.prepare(u"INSERT INTO contact (fid, tid, type) VALUES ("
                      "(SELECT ID FROM users WHERE \"Email Address\" = :o ORDER BY ID LIMIT 1), "
                      "(SELECT ID FROM users WHERE \"Email Address\" = :l ORDER BY ID LIMIT 1), "
                      ":t)"_s);
            q.bindValue(u":o"_s, c.owner);
            q.bindValue(u":l"_s, c.listed);
            q.bindValue(u":t"_s, c.type);
            if (!q.exec())
                qFatal("fixture contact: %s", qPrintable(q.lastError().text()));
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
}

TestServer::TestServer(const QList<FixtureUser> &users, const QList<FixtureContact> &contacts)
{
    makeDatabase(m_dir.path(), users, contacts);
    store = store::SqliteStore::open(m_dir.path());
    settings.transcriptDirectory = m_dir.path();
    // The fake connections of a test all come from one address; a test of the limit sets one.
    settings.connectionsPerAddress = 0;
    auto listener = std::make_unique<platform::FdListener>(poller);
    if (!listener->listen(0))
        qFatal("cannot listen: %s", qPrintable(listener->errorString()));
    server = std::make_unique<notification::NotificationServer>(
            notification::Services { clock, random, settings, *store, cookies, poller }, std::move(listener));
}

TestServer::~TestServer()
{
    // The server was handed a reference to *store, so it has to go first.
    server.reset();
    store.reset();
}

quint16 TestServer::port() const
{
    return server->listener().port();
}

std::unique_ptr<LoopbackClient> TestServer::connect(const QString &host)
{
    auto client = std::make_unique<LoopbackClient>(port(), host);
    QDeadlineTimer deadline(5000);
    // The TCP handshake can finish before the server has accepted the connection, so the client
    // alone cannot tell when it has a slot. qWait() runs the event loop that lets the server
    // accept. After five seconds the client is returned even without a slot.
    while (slotOf(*client) <= 0 && !deadline.hasExpired())
        QTest::qWait(5);
    return client;
}

int TestServer::slotOf(const LoopbackClient &client) const
{
    // Slot 0 is passed over, so a match is at least 1 and connect() can treat anything up to 0 as
    // not found.
    for (int i = 1; i < server->slotCount(); ++i) {
        const platform::Socket *ws = server->slot(i).ws;
        // The two ends of one connection share this number: a client with local port 50123 is the
        // socket whose remote port is 50123.
        if (ws && ws->isConnected() && ws->remotePort() == client.localPort())
            return i;
    }
    return -1;
}

std::unique_ptr<LoopbackClient> TestServer::login(const QString &address, const QString &password)
{
    auto client = connect();
    client->send(u"USR 1 MD5 I "_s + address);
    const QString challenge = client->expectLine();
    // Fields count from 0, so this is the fifth: "USR 1 MD5 S 123" yields "123", and with password
    // "pw" the text hashed is "123pw".
    const QString hours = challenge.section(u' ', 4, 4);
    client->send(u"USR 2 MD5 S "_s + md5Hex(hours + password));
    // Takes the server's answer off the buffer without checking it, so the caller's next
    // expectLine() reads what follows.
    client->expectLine();
    return client;
}

ProgramRun runProgram(const QString &program, const QString &dir, const QStringList &arguments,
    const QByteArray &input)
{
    QProcess p;
    p.setWorkingDirectory(dir);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, arguments);
    p.waitForStarted();
    p.write(input);
    // Closing the channel gives the program an end of input, without which one that reads to the
    // end would keep waiting.
    p.closeWriteChannel();
    p.waitForFinished(30000);
    // An exit code means something only after a normal exit, so a crash is reported as -1.
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1,
        QString::fromLocal8Bit(p.readAll())};
}

quint16 freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

quint16 startHeadless(QProcess &server, const QString &program, const QString &dir,
    QByteArray &out, const QStringList &arguments)
{
    const quint16 port = freePort();
    server.setWorkingDirectory(dir);
    server.start(program,
                 QStringList {u"--headless"_s, u"--port"_s, QString::number(port)} + arguments);
    if (!server.waitForStarted())
        return 0;
    QDeadlineTimer deadline(10000);
    // Output is added to `out` before each search, so a word split over two reads, "liste" and
    // "ning", is still found.
    while (!(out += server.readAllStandardOutput()).contains("listening")) {
        if (deadline.hasExpired() || server.state() == QProcess::NotRunning)
            return 0;
        // Short waits let the loop notice soon that the program has ended or the deadline has
        // passed.
        server.waitForReadyRead(100);
    }
    return port;
}

QString md5Hex(const QString &text)
{
    // Hashes the Latin-1 bytes, the same encoding LoopbackClient::send() puts on the wire, and
    // gives 32 upper-case hex digits.
    return QString::fromLatin1(
            QCryptographicHash::hash(text.toLatin1(), QCryptographicHash::Md5).toHex().toUpper());
}
