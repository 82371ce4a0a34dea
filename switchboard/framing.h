#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>

namespace switchboard::framing {

// One command as a participant sent it: places in the bytes it was read with, which it shares
// (a message's bytes are copied once, into its relayed copy).
struct Command
{
    // The command line without its line end.
    QByteArrayView line() const { return QByteArrayView(bytes).sliced(lineStart, lineLength); }
    // MSG: the payload that followed the line, exactly as many bytes as the line's last word
    // announced.
    QByteArrayView payload() const
    {
        return QByteArrayView(bytes).sliced(payloadStart, payloadLength);
    }

    QByteArray bytes;
    qsizetype lineStart = 0;
    qsizetype lineLength = 0;
    qsizetype payloadStart = 0;
    qsizetype payloadLength = 0;
    // MSG whose last word is not a length: no payload was taken, and the command is ignored.
    bool malformed = false;
};

struct Taken
{
    // Complete commands, in the order they came.
    QList<Command> commands;
    // Bytes of the input the commands used up; the rest is an unfinished command.
    qsizetype consumed = 0;
    // A command line longer than the limit, or a MSG announcing a longer payload: the
    // connection is to be closed. Commands before it are in `commands`.
    bool overLimit = false;
};

// Cuts the unread bytes of a connection into commands, which share `unread`. A line ends at LF, with a CR before it
// taken off too. A line whose first word is MSG (in any letter case) is followed by a payload
// of the length its last word gives, in bytes; the command is complete when the payload is.
// A line or an announced payload may be `limit` bytes at most.
Taken takeCommands(const QByteArray &unread, qsizetype limit);

// A MSG line's first word, in any letter case.
bool isMsg(QByteArrayView line);

} // namespace switchboard::framing
