#pragma once

#include "platform/task.h"
#include "store/store.h"

#include <QString>
#include <QTest>

#include <memory>
#include <optional>

// Runs the event loop until the task has finished; the store failure it threw, if any
// ("never finished" after `ms`).
inline std::optional<QString> awaitTask(platform::Task<> task, int ms = 10000)
{
    auto outcome = std::make_shared<std::optional<std::optional<QString>>>();
    auto watch = [](platform::Task<> task, decltype(outcome) outcome) -> platform::Task<> {
        try {
            co_await task;
            *outcome = std::optional<QString>();
        } catch (const store::Failure &failure) {
            *outcome = QString::fromUtf8(failure.what());
        }
    };
    const platform::Task<> watching = watch(std::move(task), outcome);
    if (!QTest::qWaitFor([&outcome] { return outcome->has_value(); }, ms))
        return QStringLiteral("never finished");
    return **outcome;
}
