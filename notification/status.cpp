/*
 * Takes a snapshot of the server's slots, chat sessions and presence, and serves it as text over a
 * local socket. The counts are computed afresh on each call, and the report puts them above one
 * line per logged-in connection. The listening side writes a report to each connection and closes
 * it; the asking side reads until that close, which is the only mark of the report's end.
 */
#include "notification/status.h"

#include "notification/connections.h"

#include "platform/clock.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QSet>

using namespace Qt::StringLiterals;

namespace notification {

Status Status::of(NotificationServer &server)
{
    Status s;
    // A set, because a user may be connected on several slots: two connections of one user and one
    // not yet logged in give 3 connections and 1 user online.
    QSet<QString> users;
    // Slot 0 is the listener.
    for (int i = 1; i < server.slotCount(); ++i) {
        if (!server.isConnected(i))
            continue;
        ++s.connections;
        const QString &tag = server.slot(i).Tag;
        if (NotificationServer::isLoggedIn(tag))
            users.insert(tag);
    }
    s.usersOnline = int(users.size());
    s.chatSessions = int(server.switchboards.size());
    s.usersElsewhere = int(server.presence().usersElsewhere());
    return s;
}

QString Status::report(NotificationServer &server)
{
    QString text = of(server).text() + u'\n';
    const qint64 nowMono = platform::monotonicMs();
    const QDateTime now = QDateTime::currentDateTime();
    for (int i = 1; i < server.slotCount(); ++i) {
        const Slot &slot = server.slot(i);
        if (!server.isConnected(i) || !NotificationServer::isLoggedIn(slot.Tag))
            continue;
        const QString state = server.presence().stateOf(slot.Tag);
        // acceptedAt is a monotonic reading, not a date, so the connection's age is taken off the
        // wall clock: accepted at 30000 with nowMono at 90000 gives now less 60 seconds.
        const QDateTime since = now.addMSecs(slot.acceptedAt - nowMono);
        text += slot.Tag + u' ' + (state.isEmpty() ? u"(no state yet)"_s : state)
                + u" since "_s + since.toString(u"yyyy-MM-dd hh:mm:ss"_s) + u" from "_s
                + slot.from + u" (connection "_s + QString::number(i) + u")\n"_s;
    }
    return text;
}

QString StatusPort::path(const QString &directory)
{
    return QDir(directory).absoluteFilePath(u"msnpd.status"_s);
}

StatusPort::StatusPort(NotificationServer &server, const QString &directory, QObject *parent)
    : QObject(parent)
    , m_server(server)
    , m_local(new QLocalServer(this))
{
    // The server's user alone may ask; a socket left by a server that died goes first (one
    // server per folder: the folder's hold says this is it).
    m_local->setSocketOptions(QLocalServer::UserAccessOption);
    QLocalServer::removeServer(path(directory));
    // A failure is not reported from here: the caller learns of it through isListening() and
    // errorString().
    m_local->listen(path(directory));
    connect(m_local, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket *asker = m_local->nextPendingConnection()) {
            connect(asker, &QLocalSocket::disconnected, asker, &QObject::deleteLater);
            // Queued by Qt's socket: a client that does not read holds up nobody.
            asker->write(Status::report(m_server).toLocal8Bit());
            // Closes only once the pending bytes are written, so the report is not cut short.
            asker->disconnectFromServer();
        }
    });
}

bool StatusPort::isListening() const
{
    return m_local->isListening();
}

void StatusPort::close()
{
    m_local->close();
}

QString StatusPort::errorString() const
{
    return m_local->errorString();
}

StatusPort::Answer StatusPort::ask(const QString &directory)
{
    // A running server keeps its socket in the folder: without one, there is nobody to ask.
    if (!QFileInfo::exists(path(directory)))
        return {false, u"no server answers in %1 (no server is running there: %2 is missing)"_s.arg(
                           directory, path(directory))};
    QLocalSocket socket;
    socket.connectToServer(path(directory));
    if (!socket.waitForConnected(5000))
        return {false, u"no server answers in %1 (%2 is left from a server that has gone)"_s.arg(
                           directory, path(directory))};
    QByteArray text;
    while (socket.state() != QLocalSocket::UnconnectedState) {
        // The wait also fails when the server closes, which is the normal end; only a failure
        // while still connected is a timeout. The 5 seconds apply to each wait, not to the whole
        // answer.
        if (!socket.waitForReadyRead(5000) && socket.state() == QLocalSocket::ConnectedState)
            return {false, u"the server in %1 did not answer"_s.arg(directory)};
        text += socket.readAll();
    }
    // Takes what was still buffered when the loop saw the socket closed.
    text += socket.readAll();
    return {true, QString::fromLocal8Bit(text)};
}

QString Status::text() const
{
    auto count = [](int n, QLatin1StringView one, QLatin1StringView many) {
        // Only exactly 1 takes the singular, so zero reads "0 connections".
        return QString::number(n) + u' ' + (n == 1 ? one : many);
    };
    return count(connections, "connection"_L1, "connections"_L1) + u" \u00b7 "_s
        + count(usersOnline, "user online"_L1, "users online"_L1) + u" \u00b7 "_s
        + count(chatSessions, "chat session"_L1, "chat sessions"_L1)
        + (usersElsewhere < 0 ? QString()
                              : u" \u00b7 "_s
                                      + count(usersElsewhere, "user online on other servers"_L1,
                                              "users online on other servers"_L1));
}

} // namespace notification
