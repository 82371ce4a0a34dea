#pragma once

#include "store/store.h"

#include <QString>

namespace admin {

// What the engine said, for the operator: a store failure reads "statement: engine text".
inline QString reason(const store::Failure &failure)
{
    const QString text = QString::fromStdString(failure.what());
    const qsizetype colon = text.indexOf(QLatin1StringView(": "));
    return colon < 0 ? text : text.mid(colon + 2);
}

} // namespace admin
