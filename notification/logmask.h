#pragma once

#include <QString>

namespace notification {

// A log line as the panes and the journal keep it: the secrets a line carries are written as
// asterisks, everything else stays. A login's challenge and the client's answer to it would let
// whoever reads the log try passwords offline; a session cookie admits its holder to a chat.
//
// `line` is a log line as NotificationServer::addtolog takes it: "C: " and a received command,
// "S: " and a sent one, or any other text (kept as it is).
QString maskedForLog(const QString &line);

} // namespace notification
