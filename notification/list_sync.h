#pragma once

#include "platform/task.h"

#include <QLatin1StringView>

namespace notification {
struct Context;
}

// List synchronisation: SYN sends the user's four contact lists in full with a new version.
namespace notification::list_sync {

inline constexpr QLatin1StringView SynWord("SYN");

platform::Task<> syn(Context &ctx);

} // namespace notification::list_sync
