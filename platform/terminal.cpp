#include "platform/terminal.h"

#include <cstdio>
#include <utility>

namespace platform {

QByteArray terminalSafe(const QString &line)
{
    static constexpr char Hex[] = "0123456789abcdef";
    const QByteArray bytes = line.toLatin1();
    QByteArray out;
    out.reserve(bytes.size());
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7f || (b >= 0x80 && b <= 0x9f) || b == '\\') {
            out += "\\x";
            out += Hex[b >> 4];
            out += Hex[b & 0xf];
        } else {
            out += c;
        }
    }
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
    QByteArray out = '[' + QByteArray::number(slot) + "] ";
    out += terminalSafe(text);
    out += '\n';
    std::fwrite(out.constData(), 1, std::size_t(out.size()), stdout);
    if (!std::exchange(m_flushAsked, true))
        m_poller.flushSoon(this);
}

void LogOutput::flush()
{
    m_flushAsked = false;
    std::fflush(stdout);
}

} // namespace platform
