#pragma once

// Reading a benchmark's options, flag by flag: a flag's value, or a whole number within its
// bounds. Anything amiss (a value missing, not a number, out of bounds) calls usage(2).

#include <cstdlib>
#include <cstring>

namespace bench {

class Arguments
{
public:
    using Usage = void (*)(int code);

    Arguments(int argc, char **argv, Usage usage)
        : m_argc(argc)
        , m_argv(argv)
        , m_usage(usage)
    {
    }

    // The next flag, or null after the last.
    const char *flag() { return m_at < m_argc ? m_argv[m_at++] : nullptr; }
    bool is(const char *flag, const char *name) const { return std::strcmp(flag, name) == 0; }
    // The value after the flag just read.
    const char *text()
    {
        if (m_at >= m_argc)
            fail();
        return m_argv[m_at++];
    }
    int number(long low, long high)
    {
        char *end = nullptr;
        const long v = std::strtol(text(), &end, 10);
        if (*end || v < low || v > high)
            fail();
        return int(v);
    }

private:
    [[noreturn]] void fail()
    {
        m_usage(2);
        std::exit(2);
    }

    int m_argc;
    char **m_argv;
    Usage m_usage;
    int m_at = 1;
};

} // namespace bench
