#include "switchboard/cookies.h"

#include "platform/clock.h"
#include "platform/random.h"
#include "switchboard/sb.h"

#include <QRandomGenerator>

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
    cookies.append(Cookie { cookie, u, x });
    return cookie;
}

bool CKI::checkcookie(const QString &t, const QString &u, sb *x)
{
    if (!x)
        return false;
    for (qsizetype i = 0; i < cookies.size(); ++i) {
        const Cookie &entry = cookies.at(i);
        if (entry.cookie == t && entry.user == u && entry.session == x) {
            cookies.removeAt(i);
            return true;
        }
    }
    return false;
}

} // namespace switchboard
