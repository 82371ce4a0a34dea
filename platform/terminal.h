#pragma once

#include "platform/poller.h"

#include <QByteArray>
#include <QString>

namespace platform {

// A log line as it may go to a terminal: its Latin-1 bytes, with every control byte (below
// 0x20, 0x7F, and 0x80 to 0x9F, which some terminals also obey) and the backslash written as
// \xNN. A client's bytes can then neither retitle, clear nor reprogram the operator's terminal,
// and a \x in the output always stands for such a byte.
QByteArray terminalSafe(const QString &line);

// Log lines for standard output, gathered over a pass of the event loop and written in one go
// after it, not one write each.
class LogOutput final : private Pollable
{
public:
    explicit LogOutput(Poller &poller);
    ~LogOutput() override;
    LogOutput(const LogOutput &) = delete;
    LogOutput &operator=(const LogOutput &) = delete;

    // "[slot] line", made terminal-safe.
    void line(int slot, const QString &text);
    // A line as it is, line end included (an event-log line).
    void raw(const QByteArray &bytes);

private:
    void flush() override;

    Poller &m_poller;
    bool m_flushAsked = false;
    // The line being written, kept for its capacity.
    QByteArray m_line;
};

} // namespace platform
