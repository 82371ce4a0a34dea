#pragma once

#include <QDateTime>

namespace platform {

// The wall clock the servers read. Tests swap in a clock they set by hand.
class Clock
{
public:
    virtual ~Clock() = default;
    // Seconds since local midnight, with their fraction.
    virtual double timeOfDay() const = 0;
    // Local date and time.
    virtual QDateTime now() const = 0;
};

// Milliseconds on the monotonic clock, for deadlines and paces that the wall clock must not
// move.
qint64 monotonicMs();

class SystemClock final : public Clock
{
public:
    double timeOfDay() const override;
    QDateTime now() const override;
};

} // namespace platform
