#pragma once

#include "fakes.h"
#include "loopbackclient.h"
#include "notification/connections.h"
#include "platform/events.h"
#include "platform/poller.h"
#include "platform/settings.h"
#include "platform/task.h"
#include "store/sqlite/sqlitestore.h"
#include "switchboard/cookies.h"

#include <QTemporaryDir>

class QProcess;

#include <algorithm>
#include <memory>

// The event log's lines while this lives, instead of standard output.
class EventLines
{
public:
    EventLines()
    {
        platform::events::setSink(
            [this](platform::events::Priority, const QString &line) { lines.append(line); });
    }
    ~EventLines() { platform::events::setSink({}); }
    EventLines(const EventLines &) = delete;
    EventLines &operator=(const EventLines &) = delete;

    // Whether a line holds the text.
    bool contains(const QString &text) const
    {
        return std::any_of(lines.begin(), lines.end(),
            [&text](const QString &line) { return line.contains(text); });
    }

    QStringList lines;
};

// A user row of a fixture database.
struct FixtureUser
{
    QString address;
    QString password;
    QString friendlyname;
};

// A contact row: `listed` is on `owner`'s list `type`.
struct FixtureContact
{
    QString owner;
    QString listed;
    QString type;
};

// Writes database.mdb into dir with the two tables, as an operator would make it.
void makeDatabase(const QString &dir, const QList<FixtureUser> &users,
                  const QList<FixtureContact> &contacts = {});

// A notification server on a free loopback port over a fixture database in a temporary
// folder, with a clock and random source the test controls.
class TestServer
{
public:
    explicit TestServer(const QList<FixtureUser> &users = {},
                        const QList<FixtureContact> &contacts = {});
    ~TestServer();

    quint16 port() const;
    QString dir() const { return m_dir.path(); }

    // A client connected to the server (at `host`) and given its slot.
    std::unique_ptr<LoopbackClient> connect(const QString &host = QStringLiteral("127.0.0.1"));
    // The slot that serves this client, or -1.
    int slotOf(const LoopbackClient &client) const;
    // Connects, logs in with the MD5 challenge and returns the client.
    std::unique_ptr<LoopbackClient> login(const QString &address, const QString &password);

    FakeClock clock;
    ScriptedRandom random;
    platform::Settings settings;
    // Chat sessions listen on ports the system picks: the port the fake random source draws
    // may be held by another program on the machine.
    void anySessionPort() { settings.sessionPortFirst = settings.sessionPortLast = 0; }
    platform::Poller poller;
    switchboard::CKI cookies { clock, random };
    std::unique_ptr<store::SqliteStore> store;
    std::unique_ptr<notification::NotificationServer> server;

private:
    QTemporaryDir m_dir;
};

// A program run to its end: exit status (-1 when it crashed or hung) and what it printed.
struct ProgramRun
{
    int code;
    QString output; // standard output and error
};

// Runs program in dir with the arguments, input on its standard input, for 30 s at most.
ProgramRun runProgram(const QString &program, const QString &dir, const QStringList &arguments,
    const QByteArray &input = {});

// A loopback port nobody listened on a moment ago.
quint16 freePort();

// Starts program --headless on a free port in dir, with any further arguments, and waits until
// it listens; what it printed meanwhile goes to out. The port, or 0 when it did not come up
// within 10 s.
quint16 startHeadless(QProcess &server, const QString &program, const QString &dir,
    QByteArray &out, const QStringList &arguments = {});

// MD5 hex digest in capitals of the Latin-1 bytes of text.
QString md5Hex(const QString &text);
