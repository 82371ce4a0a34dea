#pragma once

#include "platform/task.h"

#include <QLatin1StringView>

namespace notification {

struct Context;

// XFR: a logged-in user asks for a chat session and is sent to a new one with a cookie.
namespace referral {

inline constexpr QLatin1StringView Word("XFR");

platform::Task<> handle(Context &ctx);

} // namespace referral

} // namespace notification
