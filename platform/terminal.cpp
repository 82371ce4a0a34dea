#include "platform/terminal.h"

#include <cstdio>
#include <utility>

namespace platform {

namespace {

// Appends terminalSafe(line) to out.
void appendTerminalSafe(QByteArray &out, QStringView line)
{
    static constexpr char Hex[] = "0123456789abcdef";
    // Mostly nothing needs escaping: room for that first, more only when it does.
    qsizetype at = out.size();
    out.resize(at + line.size());
    for (const QChar ch : line) {
        // As toLatin1() makes it: a character beyond Latin-1 is '?'.
        const char16_t u = ch.unicode();
        const auto b = static_cast<unsigned char>(u < 0x100 ? u : u'?');
        if (b < 0x20 || b == 0x7f || (b >= 0x80 && b <= 0x9f) || b == '\\') {
            out.resize(out.size() + 3);
            char *escape = out.data() + at;
            escape[0] = '\\';
            escape[1] = 'x';
            escape[2] = Hex[b >> 4];
            escape[3] = Hex[b & 0xf];
            at += 4;
        } else {
            out.data()[at++] = char(b);
        }
    }
}

} // namespace

QByteArray terminalSafe(const QString &line)
{
    QByteArray out;
    appendTerminalSafe(out, line);
    return out;
}

} // namespace platform

namespace platform {

LogOutput::LogOutput(Poller &poller)
    : m_poller(poller)
{
    // Written at the end of each pass, not at each line end, wherever standard output goes.
    static char buffer[1 << 16];
    std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
}

LogOutput::~LogOutput()
{
    if (m_flushAsked)
        m_poller.cancelFlush(this);
    std::fflush(stdout);
}

void LogOutput::line(int slot, const QString &text)
{
    m_line.resize(0);
    m_line += '[';
    m_line += QByteArray::number(slot);
    m_line += "] ";
    appendTerminalSafe(m_line, text);
    m_line += '\n';
    raw(m_line);
}

void LogOutput::raw(const QByteArray &bytes)
{
    std::fwrite(bytes.constData(), 1, std::size_t(bytes.size()), stdout);
    if (!std::exchange(m_flushAsked, true))
        m_poller.flushSoon(this);
}

void LogOutput::flush()
{
    m_flushAsked = false;
    std::fflush(stdout);
}

} // namespace platform
