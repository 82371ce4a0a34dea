#pragma once

#include <QByteArray>
#include <QString>

namespace platform {

// A log line as it may go to a terminal: its Latin-1 bytes, with every control byte (below
// 0x20, 0x7F, and 0x80 to 0x9F, which some terminals also obey) and the backslash written as
// \xNN. A client's bytes can then neither retitle, clear nor reprogram the operator's terminal,
// and a \x in the output always stands for such a byte.
QByteArray terminalSafe(const QString &line);

} // namespace platform
