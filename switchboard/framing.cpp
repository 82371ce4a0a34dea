#include "switchboard/framing.h"

namespace switchboard::framing {

namespace {

constexpr QByteArrayView MsgWord = "MSG";

// The announced payload length: the line's last word, decimal digits only. -1 when it is not
// a length; past `limit`, limit + 1.
qsizetype announcedLength(QByteArrayView line, qsizetype limit)
{
    const qsizetype space = line.lastIndexOf(' ');
    if (space < 0)
        return -1; // the command word alone
    const QByteArrayView word = line.sliced(space + 1);
    if (word.isEmpty())
        return -1;
    qsizetype length = 0;
    for (const char c : word) {
        if (c < '0' || c > '9')
            return -1;
        if (length <= limit)
            length = length * 10 + (c - '0');
    }
    return length <= limit ? length : limit + 1;
}

} // namespace

bool isMsg(QByteArrayView line)
{
    const qsizetype space = line.indexOf(' ');
    const QByteArrayView word = space < 0 ? line : line.first(space);
    return word.compare(MsgWord, Qt::CaseInsensitive) == 0;
}

Taken takeCommands(const QByteArray &unread, qsizetype limit)
{
    Taken taken;
    qsizetype at = 0;
    while (at < unread.size()) {
        const QByteArrayView rest = QByteArrayView(unread).sliced(at);
        const qsizetype lf = rest.indexOf('\n');
        if (lf < 0) {
            // Unfinished: too long already if, even with a CR last, it exceeds the limit.
            const qsizetype length = rest.endsWith('\r') ? rest.size() - 1 : rest.size();
            taken.overLimit = length > limit;
            break;
        }
        QByteArrayView line = rest.first(lf);
        if (line.endsWith('\r'))
            line.chop(1);
        if (line.size() > limit) {
            taken.overLimit = true;
            break;
        }
        Command command;
        command.bytes = unread;
        command.lineStart = at;
        command.lineLength = line.size();
        qsizetype used = lf + 1;
        if (isMsg(line)) {
            const qsizetype length = announcedLength(line, limit);
            if (length > limit) {
                taken.overLimit = true;
                break;
            }
            if (length < 0) {
                command.malformed = true;
            } else {
                if (rest.size() - used < length)
                    break; // the payload is still on its way
                command.payloadStart = at + used;
                command.payloadLength = length;
                used += length;
            }
        }
        taken.commands.append(std::move(command));
        at += used;
    }
    taken.consumed = at;
    return taken;
}

} // namespace switchboard::framing
