#pragma once

#include "platform/task.h"

#include <QLatin1StringView>
#include <QtGlobal>

namespace notification {
struct Context;
}

// List synchronisation: SYN sends the user's four contact lists in full with a new version.
namespace notification::list_sync {

inline constexpr QLatin1StringView SynWord("SYN");

// List versions run from 0 to MaxVersion, the largest a 32-bit signed field holds, so that no
// client reads one as negative. A SYN outside the range is refused; a version at the top stays
// there.
inline constexpr qint64 MaxVersion = 2147483647;

// The version after a change to a list at version: one more, but never past MaxVersion.
constexpr qint64 nextVersion(qint64 version)
{
    return version < MaxVersion ? version + 1 : MaxVersion;
}

platform::Task<> syn(Context &ctx);

} // namespace notification::list_sync
