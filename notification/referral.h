#pragma once

#include "switchboard/sb.h"

#include <QLatin1StringView>
#include <QList>
#include <QPointer>
#include <QString>

namespace notification {

struct Context;

// XFR: a logged-in user asks for a chat session and is sent to a new one with a cookie.
namespace referral {

inline constexpr QLatin1StringView Word("XFR");

void handle(Context &ctx);

} // namespace referral

// Cookies: one-time tickets that admit one user to one chat session, once.
namespace CKI {

struct Cookie
{
    // "a.b", each a decimal number from 0 to 99,999,999 without leading zeros.
    QString cookie;
    // The address it admits, compared exactly.
    QString user;
    // The session it admits to; null once that session is gone, and then it admits nobody.
    QPointer<switchboard::sb> session;
};

// Outstanding cookies, oldest first. Used ones are removed; others stay for the process's life.
extern QList<Cookie> cookies;

// Makes, records and returns a cookie that admits u to x.
QString newcookie(const QString &u, switchboard::sb *x);
// True, and the cookie is used up, when t is outstanding for exactly u and x.
bool checkcookie(const QString &t, const QString &u, switchboard::sb *x);

} // namespace CKI

} // namespace notification
