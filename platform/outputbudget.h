#pragma once

#include <QtGlobal>

#include <unordered_map>

namespace platform {

class FdSocket;

// Output queued over every connection of the process, against one limit (OutputLimit): each
// connection's own limit (SendQueueLimit) times many connections that do not read would
// otherwise be more memory than the machine has. When a pass of the event loop ends with more
// queued than the limit, the connections holding the most are dropped until the rest is under
// it; those that read what they are sent hold little and are not touched.
class OutputBudget
{
public:
    // 0: no limit.
    void setLimit(qint64 bytes) { m_limit = bytes; }
    qint64 limit() const { return m_limit; }
    qint64 queued() const { return m_queued; }

    // The socket now holds `bytes` queued (0 when it goes).
    void holds(FdSocket *socket, qint64 bytes);
    // At the end of a pass: drops the largest holders while over the limit.
    void trim();

private:
    qint64 m_limit = 0;
    qint64 m_queued = 0;
    std::unordered_map<FdSocket *, qint64> m_holders;
};

} // namespace platform
