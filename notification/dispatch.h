#pragma once

#include "platform/task.h"

#include <QLatin1StringView>
#include <QString>
#include <QStringList>

namespace platform {
class Socket;
}

namespace notification {

class NotificationServer;

// What a handler gets for one received line, and the reply it leaves.
struct Context
{
    NotificationServer &ns;
    int slot;
    // Which of the slot's connections the line came in on; the slot may go to another one
    // while a handler waits.
    quint64 serial;
    // The line split at every single space; word 0 is the command word.
    QStringList words;
    // Word 1, or empty.
    QString trid;
    // The connection's Tag when the line was dispatched; a handler that changes the Tag
    // does not change this.
    QString user;
    // Reply lines, sent in order after the handler returns.
    QStringList reply;

    QString word(qsizetype i) const { return words.value(i); }
    // Sends one reply line at once, ahead of `reply`: for replies too long to keep whole.
    void sendNow(const QString &line);
    // False once the slot has been given to another connection.
    bool stillHere() const;
};

// The longest transaction number a command may carry (clients count in decimal).
inline constexpr qsizetype MaxTransactionId = 32;

using Handler = platform::Task<> (*)(Context &);

struct Route
{
    QLatin1StringView word;
    Handler handle;
    // Served only on a connection that has logged in; silent on any other.
    bool needsLogin;
    // Words the handler reads, the command word and transaction number included.
    qsizetype minWords;
};

// Logs, splits, dispatches and answers one received line of slot `slot`.
platform::Task<> dispatchLine(NotificationServer &ns, int slot, QString line);

} // namespace notification
