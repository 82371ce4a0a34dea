#include "platform/clock.h"

#include <chrono>

#include <ctime>

namespace platform {

qint64 monotonicMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

double SystemClock::timeOfDay() const
{
    // Read on every message a chat session receives. localtime_r keeps the time zone it
    // loaded first; QDateTime::currentDateTime() looks at /etc/localtime on every call.
    timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    tm local {};
    localtime_r(&now.tv_sec, &local);
    return local.tm_hour * 3600.0 + local.tm_min * 60.0 + local.tm_sec + now.tv_nsec / 1e9;
}

QDateTime SystemClock::now() const
{
    return QDateTime::currentDateTime();
}

} // namespace platform
