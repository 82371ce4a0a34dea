/*
 * Keeps a running total of the output that sockets report as queued and, once over the limit,
 * sheds the largest holders first.
 */
#include "platform/outputbudget.h"

#include "platform/fdsocket.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace platform {

void OutputBudget::holds(FdSocket *socket, qint64 bytes)
{
    if (bytes > 0) {
        // A new socket starts at 0, so only the change is added: going from 100 to 250 adds 150.
        qint64 &held = m_holders[socket];
        m_queued += bytes - held;
        held = bytes;
    } else if (const auto it = m_holders.find(socket); it != m_holders.end()) {
        m_queued -= it->second;
        m_holders.erase(it);
    }
}

void OutputBudget::trim()
{
    if (m_limit <= 0 || m_queued <= m_limit)
        return;
    // A copy, because each shed() erases from m_holders, which would invalidate a walk over the
    // map itself.
    std::vector<std::pair<qint64, FdSocket *>> largest;
    largest.reserve(m_holders.size());
    for (const auto &[socket, held] : m_holders)
        largest.emplace_back(held, socket);
    std::sort(largest.begin(), largest.end(), [](const auto &a, const auto &b) {
        return a.first > b.first;
    });
    for (const auto &[held, socket] : largest) {
        if (m_queued <= m_limit)
            break;
        socket->shed(); // leaves m_holders through holds(socket, 0)
    }
}

} // namespace platform
