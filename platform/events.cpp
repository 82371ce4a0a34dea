/*
 * Sends each event to one process-wide destination. An installed sink gets the bare priority and
 * text; without one, the event is formatted as a line, written to standard output and flushed.
 */
#include "platform/events.h"

#include "platform/terminal.h"

#include <cstdio>
#include <cstdlib>

using namespace Qt::StringLiterals;

namespace platform::events {

namespace {

Sink &sink()
{
    static Sink installed;
    return installed;
}

bool toJournal()
{
    static const bool journal = std::getenv("JOURNAL_STREAM") != nullptr;
    return journal;
}

} // namespace

void log(Priority priority, const QString &text)
{
    if (sink()) {
        sink()(priority, text);
        return;
    }
    const QByteArray bytes = line(priority, text);
    std::fwrite(bytes.constData(), 1, std::size_t(bytes.size()), stdout);
    std::fflush(stdout);
}

QByteArray line(Priority priority, const QString &text)
{
    QByteArray bytes;
    if (toJournal())
        bytes += '<' + QByteArray::number(int(priority)) + '>';
    bytes += "msnpd: " + terminalSafe(text) + '\n';
    return bytes;
}

void setSink(Sink installed)
{
    sink() = std::move(installed);
}

QString clipped(const QString &text)
{
    constexpr qsizetype Longest = 254;
    // The suffix comes on top of the limit: a text of 300 gives its first 254 and "...(46 more)".
    return text.size() <= Longest ? text : text.left(Longest) + u"...(%1 more)"_s.arg(text.size() - Longest);
}

} // namespace platform::events
