#pragma once

#include <QHash>
#include <QMultiHash>
#include <QPointer>
#include <QString>

namespace platform {
class Clock;
class Random;
} // namespace platform

namespace switchboard {

class sb;

// Cookies: one-time tickets that admit one user to one chat session, once. The notification
// server makes them for XFR; sessions make them for the users they ring and check every
// cookie a client presents. A session's cookies go when it ends.
class CKI
{
public:
    struct Cookie
    {
        // "a.b", each a decimal number from 0 to 99,999,999 without leading zeros.
        QString cookie;
        // The address it admits, as stored; a client may present it in any letter case.
        QString user;
        // The session it admits to; null once that session is gone, and then it admits nobody.
        QPointer<sb> session;
    };

    CKI(platform::Clock &clock, platform::Random &random);

    // Most cookies a session keeps outstanding; past that its oldest goes.
    static constexpr qsizetype MaxPerSession = 64;

    // Makes, records and returns a cookie that admits u to x. A cookie already outstanding
    // for u (in any letter case) and x goes: one ring or referral admits once, the newest.
    QString newcookie(const QString &u, sb *x);
    // The cookie's user, as stored, when t is outstanding for u (in any letter case) and x;
    // the cookie is then used up. Empty when it admits nobody.
    QString checkcookie(const QString &t, const QString &u, sb *x);
    // Every cookie of the session goes: it has ended.
    void forget(const sb *x);

    // Outstanding cookies by their text.
    QMultiHash<QString, Cookie> cookies;

private:
    // The cookies under `text` become these.
    void replace(const QString &text, const QList<Cookie> &newestFirst);
    // Takes the session's cookie `text` out; `user` empty: whichever user it admits.
    void drop(const QString &text, const sb *x, const QString &user = QString());

    platform::Clock &m_clock;
    platform::Random &m_random;
    // The texts of each session's outstanding cookies.
    QHash<const sb *, QList<QString>> m_bySession;
};

} // namespace switchboard
