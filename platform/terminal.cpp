#include "platform/terminal.h"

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
