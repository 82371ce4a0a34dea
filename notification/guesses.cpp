/*
 * Works out how long a login answer waits: the longest of a doubling hold per connection and the
 * paces per address and account. admit charges the paces before the answer is checked; succeeded
 * refunds them, given the same address and account.
 */
#include "notification/guesses.h"

#include <algorithm>

namespace notification {

namespace {

// Takes the next place in a pace of one answer per `interval` with an allowance of `burst`:
// how long this answer waits for it.
qint64 takePlace(qint64 &paced, qint64 now, qint64 interval, int burst)
{
    // With interval 500 and burst 5, a fresh key's first five answers at one moment give -2000 up
    // to 0, the sixth 500.
    paced = std::max(paced, now) + interval;
    return paced - burst * interval - now;
}

void givePlaceBack(QHash<QString, qint64> &paces, const QString &key, qint64 interval)
{
    const auto it = paces.find(key);
    if (it != paces.end())
        *it -= interval;
}

} // namespace

LoginGuesses::Ms LoginGuesses::admit(
    const QString &address, const QString &account, int failures, qint64 now)
{
    qint64 hold = 0;
    if (failures >= FreeFailures) {
        // 3 failures hold 250 ms, 4 hold 500, 8 or more 8000.
        const int doublings = std::min(failures - FreeFailures, 10);
        hold = std::min<qint64>(FirstHold.count() << doublings, LongestHold.count());
    }
    hold = std::max(hold, takePlace(m_paced[address], now, Interval.count(), Burst));
    if (m_usual.value(account) != address) {
        hold = std::max(hold,
            takePlace(m_accountPaced[account], now, AccountInterval.count(), AccountBurst));
    }
    return Ms(std::max<qint64>(hold, 0));
}

void LoginGuesses::succeeded(const QString &address, const QString &account)
{
    givePlaceBack(m_paced, address, Interval.count());
    // Compared before the insert below, which would hide the account's charge.
    if (m_usual.value(account) != address)
        givePlaceBack(m_accountPaced, account, AccountInterval.count());
    m_usual.insert(account, address);
}

void LoginGuesses::prune(qint64 now)
{
    // Such an entry equals a missing one: takePlace starts from now either way.
    m_paced.removeIf([now](const auto &entry) { return entry.value() <= now; });
    m_accountPaced.removeIf([now](const auto &entry) { return entry.value() <= now; });
}

} // namespace notification
