#pragma once

#include <QCoreApplication>
#include <QEventLoop>
#include <QMetaObject>
#include <QObject>
#include <QTimer>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <exception>
#include <optional>

namespace platform {

// A handler that may wait: a coroutine that starts at once and suspends at its first wait,
// handing control back to the one event loop. A caller that co_awaits it goes on when it has
// finished; a caller that drops it lets it run to its end by itself.
template<typename T = void>
using Task = QCoro::Task<T>;

// `co_await NextPass(context)` suspends the handler until the next pass of the event loop, so
// that a long run of work lets other connections' events in between. Should `context` be
// destroyed first, the handler is never resumed.
class NextPass
{
public:
    explicit NextPass(QObject *context)
        : m_context(context)
    {
    }
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle)
    {
        QMetaObject::invokeMethod(m_context, [handle] { handle.resume(); }, Qt::QueuedConnection);
    }
    void await_resume() const noexcept { }

private:
    QObject *m_context;
};

// `co_await Sleep(context, duration)` suspends the handler for that long; the event loop goes
// on meanwhile. Should `context` be destroyed first, the handler is never resumed.
class Sleep
{
public:
    Sleep(QObject *context, std::chrono::milliseconds duration)
        : m_context(context)
        , m_duration(duration)
    {
    }
    bool await_ready() const noexcept { return m_duration.count() <= 0; }
    void await_suspend(std::coroutine_handle<> handle)
    {
        QTimer::singleShot(m_duration, Qt::PreciseTimer, m_context, [handle] { handle.resume(); });
    }
    void await_resume() const noexcept { }

private:
    QObject *m_context;
    std::chrono::milliseconds m_duration;
};

// Runs an event loop of its own until the task has finished and gives its result (or throws
// what it threw): for start-up and operator commands, which wait before or without the main
// loop. Never from inside a handler: every other event would be served in the middle of it.
template<typename T>
T waitHere(Task<T> task)
{
    std::optional<T> result;
    std::exception_ptr failure;
    bool done = false;
    QEventLoop loop;
    auto run = [&]() -> Task<> {
        try {
            result.emplace(co_await std::move(task));
        } catch (...) {
            failure = std::current_exception();
        }
        done = true;
        loop.quit();
    };
    const Task<> running = run();
    if (!done)
        loop.exec();
    if (failure)
        std::rethrow_exception(failure);
    return std::move(*result);
}

inline void waitHere(Task<> task)
{
    auto done = [](Task<> task) -> Task<bool> {
        co_await std::move(task);
        co_return true;
    };
    waitHere(done(std::move(task)));
}

// How long one connection's commands may run on in one pass of the event loop before it
// lets the others in.
inline constexpr std::chrono::microseconds PassShare { 2000 };

} // namespace platform
