#pragma once

#include <QHash>
#include <QString>

#include <chrono>

namespace notification {

// How long a login's second stage is held before it is checked, so that nobody can try
// passwords quickly: on one connection the first few wrong answers cost nothing and each
// further one doubles the wait; from one remote address, however many connections it
// opens, wrong answers beyond a small allowance come no faster than one per Interval.
// A right answer gives back what it was charged. Times are on a monotonic clock, in ms.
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

    // An answer from `address` on a connection that has failed `failures` times: how long to
    // hold it before it is checked. Its place in the address's pace is taken at once.
    Ms admit(const QString &address, int failures, qint64 now);
    // The answer was right: the address is given back the place it took.
    void succeeded(const QString &address);
    // Forgets addresses whose pace has long run out (the sweep calls it).
    void prune(qint64 now);

private:
    // Per address: when the pace would let the next answer through with no allowance left.
    QHash<QString, qint64> m_paced;
};

} // namespace notification
