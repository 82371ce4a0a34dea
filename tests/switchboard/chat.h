#pragma once

// Chat sessions reached the way clients reach them: a notification connection asks with XFR,
// participants connect to the session's port and present cookies.

#include "notification/referral.h"
#include "switchboard/sb.h"
#include "testserver.h"

#include <QDeadlineTimer>
#include <QPointer>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>

#include <functional>

inline const QList<FixtureUser> chatUsers = {
    {QStringLiteral("alice@x.org"), QStringLiteral("a"), QStringLiteral("Alice")},
    {QStringLiteral("bob@x.org"), QStringLiteral("b"), QStringLiteral("Bob")},
    {QStringLiteral("carol@x.org"), QStringLiteral("c"), QStringLiteral("Carol")},
};

// A session as XFR made it, and what the reply said.
struct Referral
{
    QString reply;
    QPointer<switchboard::sb> session;
    QString cookie;
};

class Chat
{
public:
    Chat()
        : ts(chatUsers)
    {
        // Session ports and numbers: varied, so that sessions of one test do not collide.
        for (int i = 0; i < 400; ++i)
            ts.random.script.append(QRandomGenerator::global()->generateDouble());
    }

    // A notification connection on which `address` is logged in.
    std::unique_ptr<LoopbackClient> online(const QString &address)
    {
        auto client = ts.connect();
        ts.server->setTag(ts.slotOf(*client), address);
        return client;
    }

    // Asks for a session on the notification connection. The session's own timer is stopped:
    // tests run its sweep themselves.
    Referral xfr(LoopbackClient &ns, const QString &line = QStringLiteral("XFR 1 SB"))
    {
        Referral r;
        ns.send(line);
        r.reply = ns.expectLine();
        r.cookie = r.reply.section(QLatin1Char(' '), 5);
        if (!ts.server->switchboards.isEmpty()) {
            r.session = ts.server->switchboards.last();
            r.session->Timer1.stop();
        }
        return r;
    }

    // A session with no notification connection behind it.
    QPointer<switchboard::sb> session()
    {
        auto ns = online(QStringLiteral("alice@x.org"));
        return xfr(*ns).session;
    }

    // Connects to the session without presenting anything.
    std::unique_ptr<LoopbackClient> knock(switchboard::sb *session)
    {
        const int before = connectedCount(session);
        auto client = std::make_unique<LoopbackClient>(session->port());
        QDeadlineTimer deadline(5000);
        while (connectedCount(session) == before && !deadline.hasExpired())
            QTest::qWait(5);
        return client;
    }

    // Connects and is admitted with USR; the admission line is read.
    std::unique_ptr<LoopbackClient> enter(switchboard::sb *session, const QString &address)
    {
        auto client = knock(session);
        client->send(QStringLiteral("USR 1 ") + address + QLatin1Char(' ')
            + ts.cookies.newcookie(address, session));
        const QString line = client->expectLine();
        if (!line.startsWith(QStringLiteral("USR 1 OK ") + address + QLatin1Char(' ')))
            qWarning("not admitted: %s", qPrintable(line));
        return client;
    }

    static int connectedCount(switchboard::sb *session)
    {
        int n = 0;
        for (int i = 1; i < session->slotCount(); ++i)
            n += session->isConnected(i) ? 1 : 0;
        return n;
    }

    TestServer ts;
};

