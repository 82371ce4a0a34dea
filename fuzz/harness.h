#pragma once

// What the fuzz targets share: one application object for the process, a way to let the
// event loop finish what an input started, and a reader of the input's bytes.

#include "testserver.h"

#include <QCoreApplication>

#include <cstddef>
#include <cstdint>

namespace fuzz {

// The process's application object, made on first use.
inline void application()
{
    static int argc = 1;
    static char name[] = "fuzz";
    static char *argv[] = { name, nullptr };
    static QCoreApplication app(argc, argv);
}

// Runs the event loop until the server has nothing under way: the store's writes made,
// retired objects freed. Bounded, so that an input can never hang the target.
inline void settle(TestServer &ts)
{
    for (int pass = 0; pass < 200; ++pass) {
        // The store's thread answers through a posted event: wait for it rather than spin.
        QCoreApplication::processEvents(ts.store->pending() > 0 ? QEventLoop::WaitForMoreEvents
                                                                 : QEventLoop::AllEvents);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        if (pass >= 2 && ts.store->pending() == 0)
            return;
    }
}


// The input, read a byte or a run of bytes at a time; past its end it gives zeros.
class Input
{
public:
    Input(const std::uint8_t *data, std::size_t size)
        : m_data(data)
        , m_size(size)
    {
    }
    bool done() const { return m_at >= m_size; }
    std::uint8_t byte() { return done() ? 0 : m_data[m_at++]; }
    QByteArray bytes(std::size_t n)
    {
        n = std::min(n, m_size - std::min(m_at, m_size));
        const QByteArray taken(reinterpret_cast<const char *>(m_data + m_at), qsizetype(n));
        m_at += n;
        return taken;
    }

private:
    const std::uint8_t *m_data;
    std::size_t m_size;
    std::size_t m_at = 0;
};

} // namespace fuzz
