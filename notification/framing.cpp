#include "notification/framing.h"

#include "platform/socket.h"

namespace notification::framing {

namespace {

// Where the line that starts at `from` ends (one past its end marker), or -1.
// `crlf` caches the first CR LF at or after `from` (-1: none left).
qsizetype lineEnd(const QByteArray &bytes, qsizetype from, qsizetype &crlf)
{
    if (crlf >= 0 && crlf < from)
        crlf = bytes.indexOf("\r\n", from);
    if (crlf >= 0)
        return crlf + 2;
    if (bytes.endsWith('\n'))
        return bytes.indexOf('\n', from) + 1;
    return -1;
}

} // namespace

Taken takeLines(platform::Socket &socket, bool &discarding, qint64 maxLine)
{
    Taken taken;
    QByteArray bytes = socket.peek();
    qsizetype from = 0;

    if (discarding) {
        const qsizetype lf = bytes.indexOf('\n');
        if (lf < 0) {
            socket.read(bytes.size());
            taken.dropped = bytes.size();
            return taken;
        }
        from = lf + 1;
        taken.dropped = from;
        discarding = false;
    }

    qsizetype crlf = bytes.indexOf("\r\n", from);
    for (;;) {
        const qsizetype end = lineEnd(bytes, from, crlf);
        if (end <= 0)
            break;
        taken.lines.append(bytes.mid(from, end - from));
        from = end;
    }

    if (bytes.size() - from > maxLine) {
        taken.dropped += bytes.size() - from;
        from = bytes.size();
        discarding = true;
    }
    socket.read(from);
    return taken;
}

QByteArray stripLineEnds(QByteArray line)
{
    line.replace('\r', QByteArray());
    line.replace('\n', QByteArray());
    return line;
}

} // namespace notification::framing
