#include "switchboard/cookies.h"

#include "platform/clock.h"
#include "platform/random.h"
#include "switchboard/sb.h"

#include <QRandomGenerator>

#include <algorithm>
#include <cmath>

namespace switchboard {

CKI::CKI(platform::Clock &clock, platform::Random &random)
    : m_clock(clock)
    , m_random(random)
{
}

QString CKI::newcookie(const QString &u, sb *x)
{
    // The process generator is re-seeded from the time of day for every cookie, as it always
    // was; it now only gives session ports and numbers. A cookie is all that admits to a
    // conversation, so its two numbers come from the system's secure source instead: a
    // generator seeded from the clock can be replayed by anyone who can guess the time.
    m_random.reseed(m_clock.timeOfDay());
    QRandomGenerator *const secure = QRandomGenerator::system();
    const auto a = qint64(std::floor(secure->generateDouble() * 100000000.0));
    const auto b = qint64(std::floor(secure->generateDouble() * 100000000.0));
    const QString cookie = QString::number(a) + u'.' + QString::number(b);

    // Each CAL of the same invitee would otherwise keep one more for the session's life.
    QList<QString> &outstanding = m_bySession[x];
    for (qsizetype k = 0; k < outstanding.size();) {
        const QList<Cookie> same = cookies.values(outstanding.at(k));
        const bool forU = std::any_of(same.cbegin(), same.cend(), [&u, x](const Cookie &c) {
            return c.session == x && c.user.compare(u, Qt::CaseInsensitive) == 0;
        });
        if (forU) {
            drop(outstanding.at(k), x, u);
            outstanding.removeAt(k);
        } else {
            ++k;
        }
    }
    if (outstanding.size() >= MaxPerSession)
        drop(outstanding.takeFirst(), x);

    cookies.insert(cookie, Cookie { cookie, u, x });
    outstanding.append(cookie);
    return cookie;
}

void CKI::drop(const QString &text, const sb *x, const QString &user)
{
    QList<Cookie> same = cookies.values(text);
    same.removeIf([x, &user](const Cookie &c) {
        return c.session == x && (user.isEmpty() || c.user.compare(user, Qt::CaseInsensitive) == 0);
    });
    replace(text, same);
}

QString CKI::checkcookie(const QString &t, const QString &u, sb *x)
{
    if (!x)
        return QString();
    // Newest first; of two equal texts (a one in 10^16 draw) the older is used first.
    QList<Cookie> same = cookies.values(t);
    qsizetype match = -1;
    for (qsizetype k = 0; k < same.size(); ++k) {
        if (same.at(k).session == x && same.at(k).user.compare(u, Qt::CaseInsensitive) == 0)
            match = k;
    }
    if (match < 0)
        return QString();
    const QString user = same.takeAt(match).user;
    replace(t, same);
    auto session = m_bySession.find(x);
    if (session != m_bySession.end()) {
        session->removeOne(t);
        if (session->isEmpty())
            m_bySession.erase(session);
    }
    return user;
}

void CKI::forget(const sb *x)
{
    for (const QString &text : m_bySession.take(x)) {
        QList<Cookie> same = cookies.values(text);
        same.removeIf([x](const Cookie &c) { return c.session == x || c.session.isNull(); });
        replace(text, same);
    }
}

void CKI::replace(const QString &text, const QList<Cookie> &newestFirst)
{
    cookies.remove(text);
    for (auto it = newestFirst.crbegin(); it != newestFirst.crend(); ++it)
        cookies.insert(text, *it);
}

} // namespace switchboard
