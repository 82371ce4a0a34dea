#pragma once

#include <QByteArray>
#include <QList>

namespace platform {
class Socket;
}

namespace notification::framing {

struct Taken
{
    // Complete lines with their line ends, in the order they arrived.
    QList<QByteArray> lines;
    // Bytes dropped because an unfinished line grew past the limit.
    qint64 dropped = 0;
};

// Takes every complete line out of the socket's unread bytes and leaves an unfinished one.
//
// Where the unread bytes hold a CR LF, a line ends at the first CR LF; where they hold none
// and end with LF, a line ends at the first LF. So "A\nB\r\n" is one line, "A\nB\n" two.
//
// An unfinished line longer than maxLine bytes is dropped, and `discarding` stays set until
// the next LF ends it, so a client that never ends its line cannot fill the memory.
Taken takeLines(platform::Socket &socket, bool &discarding, qint64 maxLine);

// The line with every CR and LF taken out, wherever they stand.
QByteArray stripLineEnds(QByteArray line);

} // namespace notification::framing
