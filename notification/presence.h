#pragma once

#include "platform/task.h"

#include <QLatin1StringView>
#include <QString>

namespace notification {
struct Context;
}

// Presence: the state a client chooses with CHG, who is told about it, and what a user
// coming online learns of the contacts.
namespace notification::presence {

inline constexpr QLatin1StringView ChgWord("CHG");
// The state of a user who is online but shows as offline.
inline constexpr QLatin1StringView Hidden("HDN");

platform::Task<> chg(Context &ctx);

// Neither empty (offline, or not yet online) nor hidden.
bool isVisible(const QString &state);

} // namespace notification::presence
