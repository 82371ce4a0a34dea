#pragma once

#include <random>

namespace platform {

// The process-wide generator of uniform fractions in [0, 1). Tests swap in a scripted one.
class Random
{
public:
    virtual ~Random() = default;
    virtual double fraction() = 0;
    // Starts the sequence again from a seed taken from the time of day (seconds since midnight).
    virtual void reseed(double timeOfDay) = 0;
};

class ProcessRandom final : public Random
{
public:
    ProcessRandom();
    double fraction() override;
    void reseed(double timeOfDay) override;

private:
    std::mt19937_64 m_engine;
};

} // namespace platform
