#include "platform/random.h"

#include <bit>
#include <cstdint>

namespace platform {

ProcessRandom::ProcessRandom()
    : m_engine(std::random_device {}())
{
}

double ProcessRandom::fraction()
{
    // 53 random bits give every representable fraction in [0, 1) with equal spacing.
    return static_cast<double>(m_engine() >> 11) * 0x1.0p-53;
}

void ProcessRandom::reseed(double timeOfDay)
{
    m_engine.seed(std::bit_cast<std::uint64_t>(timeOfDay));
}

} // namespace platform
