#pragma once

#include <QHash>
#include <QString>

#include <chrono>

namespace notification {

// How long a login's second stage is held before it is checked, so that nobody can try
// passwords quickly: on one connection the first few wrong answers cost nothing and each
// further one doubles the wait; from one remote address, however many connections it
// opens, answers beyond a small allowance come no faster than one per Interval; and for one
// account, from however many addresses, no faster than one per AccountInterval. The account's
// pace does not apply at the address its last right answer came from: an attacker elsewhere
// slows down guessing, never the user where the user usually is. Nothing is ever refused
// unchecked, only held. A right answer gives back what it was charged. Times are on a
// monotonic clock, in ms.
class LoginGuesses
{
public:
    using Ms = std::chrono::milliseconds;
    // Wrong answers a connection may give before it is held up, and the first hold.
    static constexpr int FreeFailures = 3;
    static constexpr Ms FirstHold { 250 };
    static constexpr Ms LongestHold { 8000 };
    // Per remote address: one answer per Interval, with Burst of them at once.
    static constexpr Ms Interval { 500 };
    static constexpr int Burst = 5;
    // Per account, from anywhere but its usual address: one answer per AccountInterval, with
    // AccountBurst of them at once.
    static constexpr Ms AccountInterval { 500 };
    static constexpr int AccountBurst = 5;

    // An answer from `address` for `account` (as stored) on a connection that has failed
    // `failures` times: how long to hold it before it is checked. Its places in the address's
    // and the account's paces are taken at once.
    Ms admit(const QString &address, const QString &account, int failures, qint64 now);
    // The answer was right: the places it took are given back, and `address` becomes the
    // account's usual one.
    void succeeded(const QString &address, const QString &account);
    // Forgets paces that have long run out (the sweep calls it).
    void prune(qint64 now);

private:
    // When a pace would let the next answer through with no allowance left: per address, and
    // per account.
    QHash<QString, qint64> m_paced;
    QHash<QString, qint64> m_accountPaced;
    // Per account: the address its last right answer came from.
    QHash<QString, QString> m_usual;
};

} // namespace notification
