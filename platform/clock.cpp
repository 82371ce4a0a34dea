#include "platform/clock.h"

namespace platform {

double SystemClock::timeOfDay() const
{
    return now().time().msecsSinceStartOfDay() / 1000.0;
}

QDateTime SystemClock::now() const
{
    return QDateTime::currentDateTime();
}

} // namespace platform
