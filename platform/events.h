#pragma once

#include <QString>

#include <functional>

// The event log: one line for each thing an operator looks for afterwards (a login and from
// where, a failed one and why, a connection's end and why, a chat session made and ended, a
// setting reloaded, a limit that refused something). Apart from the protocol trace of the log
// panes, which says everything a client and the server said and nothing of why.
namespace platform::events {

// As syslog numbers them; the journal reads "<N>" before a line as its priority.
enum class Priority { Error = 3, Warning = 4, Notice = 5, Info = 6 };

// Writes line() on standard output, at once unless a sink takes it.
void log(Priority priority, const QString &text);
// "msnpd: " and the text, made safe for a terminal, after "<N>" when standard output is the
// journal (JOURNAL_STREAM is set), with its line end.
QByteArray line(Priority priority, const QString &text);

// The headless server writes them with the rest of a pass's output; tests take them instead.
// An empty sink restores standard output.
using Sink = std::function<void(Priority, const QString &)>;
void setSink(Sink sink);

// An address or other text a client chose, cut to a length fit for one log line.
QString clipped(const QString &text);

} // namespace platform::events
