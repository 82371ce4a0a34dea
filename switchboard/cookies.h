#pragma once

#include <QList>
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
// cookie a client presents.
class CKI
{
public:
    struct Cookie
    {
        // "a.b", each a decimal number from 0 to 99,999,999 without leading zeros.
        QString cookie;
        // The address it admits, compared exactly.
        QString user;
        // The session it admits to; null once that session is gone, and then it admits nobody.
        QPointer<sb> session;
    };

    CKI(platform::Clock &clock, platform::Random &random);

    // Makes, records and returns a cookie that admits u to x.
    QString newcookie(const QString &u, sb *x);
    // True, and the cookie is used up, when t is outstanding for exactly u and x.
    bool checkcookie(const QString &t, const QString &u, sb *x);

    // Outstanding cookies, oldest first. Used ones are removed.
    QList<Cookie> cookies;

private:
    platform::Clock &m_clock;
    platform::Random &m_random;
};

} // namespace switchboard
