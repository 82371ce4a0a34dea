#include "notification/guesses.h"

#include <algorithm>

namespace notification {

LoginGuesses::Ms LoginGuesses::admit(const QString &address, int failures, qint64 now)
{
    qint64 hold = 0;
    if (failures >= FreeFailures) {
        const int doublings = std::min(failures - FreeFailures, 10);
        hold = std::min<qint64>(FirstHold.count() << doublings, LongestHold.count());
    }
    // A pace with an allowance of Burst answers: this one may go at `paced - allowance`.
    qint64 &paced = m_paced[address];
    const qint64 allowance = Burst * Interval.count();
    paced = std::max(paced, now) + Interval.count();
    hold = std::max(hold, paced - allowance - now);
    return Ms(std::max<qint64>(hold, 0));
}

void LoginGuesses::succeeded(const QString &address)
{
    const auto it = m_paced.find(address);
    if (it != m_paced.end())
        *it -= Interval.count();
}

void LoginGuesses::prune(qint64 now)
{
    m_paced.removeIf([now](const auto &entry) { return entry.value() <= now; });
}

} // namespace notification
