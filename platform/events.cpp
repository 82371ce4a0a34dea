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
    QByteArray line;
    if (toJournal())
        line += '<' + QByteArray::number(int(priority)) + '>';
    line += "msnpd: " + terminalSafe(text) + '\n';
    std::fwrite(line.constData(), 1, std::size_t(line.size()), stdout);
    std::fflush(stdout);
}

void setSink(Sink installed)
{
    sink() = std::move(installed);
}

QString clipped(const QString &text)
{
    constexpr qsizetype Longest = 254;
    return text.size() <= Longest ? text : text.left(Longest) + u"...(%1 more)"_s.arg(text.size() - Longest);
}

} // namespace platform::events
