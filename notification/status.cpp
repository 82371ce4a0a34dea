#include "notification/status.h"

#include "notification/connections.h"

#include <QSet>

using namespace Qt::StringLiterals;

namespace notification {

Status Status::of(NotificationServer &server)
{
    Status s;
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
    return s;
}

QString Status::text() const
{
    auto count = [](int n, QLatin1StringView one, QLatin1StringView many) {
        return QString::number(n) + u' ' + (n == 1 ? one : many);
    };
    return count(connections, "connection"_L1, "connections"_L1) + u" \u00b7 "_s
        + count(usersOnline, "user online"_L1, "users online"_L1) + u" \u00b7 "_s
        + count(chatSessions, "chat session"_L1, "chat sessions"_L1);
}

} // namespace notification
