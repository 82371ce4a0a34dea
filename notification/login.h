#pragma once

#include "platform/task.h"

#include <QDateTime>
#include <QLatin1StringView>

namespace notification {
struct Context;
}

// Opening and closing a stay: version, authentication method, the two login stages with the
// MD5 challenge, client version information, and logout.
namespace notification::login {

inline constexpr QLatin1StringView VerWord("VER");
inline constexpr QLatin1StringView InfWord("INF");
inline constexpr QLatin1StringView UsrWord("USR");
inline constexpr QLatin1StringView CvrWord("CVR");
inline constexpr QLatin1StringView OutWord("OUT");

platform::Task<> ver(Context &ctx);
platform::Task<> inf(Context &ctx);
platform::Task<> usr(Context &ctx);
platform::Task<> cvr(Context &ctx);
platform::Task<> out(Context &ctx);

} // namespace notification::login
