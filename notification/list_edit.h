#pragma once

#include "platform/task.h"

#include <QLatin1StringView>

namespace notification {
struct Context;
}

// List editing: ADD and REM put addresses on and take them off the user's lists, REA renames
// the user; the users concerned are told.
namespace notification::list_edit {

inline constexpr QLatin1StringView AddWord("ADD");
inline constexpr QLatin1StringView RemWord("REM");
inline constexpr QLatin1StringView ReaWord("REA");

platform::Task<> add(Context &ctx);
platform::Task<> rem(Context &ctx);
platform::Task<> rea(Context &ctx);

} // namespace notification::list_edit
