#pragma once

#include <QLatin1StringView>
#include <QString>

namespace notification {
struct Context;
}

// Presence: the state a client chooses with CHG, who is told about it, and what a user
// coming online learns of the contacts.
namespace notification::presence {

inline constexpr QLatin1StringView ChgWord("CHG");

void chg(Context &ctx);

// Neither empty (offline, or not yet online) nor hidden.
bool isVisible(const QString &state);

} // namespace notification::presence
