#include "notification/referral.h"

#include "notification/connections.h"
#include "notification/dispatch.h"
#include "platform/clock.h"
#include "platform/random.h"
#include "platform/settings.h"
#include "platform/socket.h"

#include <QRandomGenerator>

#include <cmath>
#include <memory>

using namespace Qt::StringLiterals;

namespace notification {

namespace {

// "XFR trid SB ip:port CKI cookie"
constexpr auto Reply = "XFR "_L1;
constexpr auto Switchboard = " SB "_L1;
constexpr auto CookieMark = " CKI "_L1;

} // namespace

namespace referral {

void handle(Context &ctx)
{
    NotificationServer &ns = ctx.ns;
    // The address this client reached; a listener bound to every interface would say 0.0.0.0.
    // Behind NAT the operator names the public one.
    const QString &configured = ns.services().settings.publicAddress;
    const QString address
        = configured.isEmpty() ? ns.slot(ctx.slot).ws->localAddress() : configured;

    // Word 2 ("SB") is not examined: every XFR makes a new session.
    auto session = std::make_unique<switchboard::sb>(ns);
    const int port = session->setup(); // throws when no port can be had: no session then
    const QString cookie = CKI::newcookie(ctx.user, session.get());

    // Listening and in `switchboards` before the client reads the reply.
    session->setParent(&ns);
    ns.switchboards.append(session.release());
    emit ns.switchboardsChanged();

    ctx.reply.append(Reply + ctx.trid + Switchboard + address + u':' + QString::number(port)
        + CookieMark + cookie);
}

} // namespace referral

namespace CKI {

QList<Cookie> cookies;

QString newcookie(const QString &u, switchboard::sb *x)
{
    // The process generator is re-seeded from the time of day for every cookie, as it always
    // was; it now only gives session ports and numbers. A cookie is all that admits to a
    // conversation, so its two numbers come from the system's secure source instead: a
    // generator seeded from the clock can be replayed by anyone who can guess the time.
    const Services &services = x->server().services();
    services.random.reseed(services.clock.timeOfDay());
    QRandomGenerator *const secure = QRandomGenerator::system();
    const auto a = qint64(std::floor(secure->generateDouble() * 100000000.0));
    const auto b = qint64(std::floor(secure->generateDouble() * 100000000.0));
    const QString cookie = QString::number(a) + u'.' + QString::number(b);
    cookies.append(Cookie {cookie, u, x});
    return cookie;
}

bool checkcookie(const QString &t, const QString &u, switchboard::sb *x)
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

} // namespace CKI

} // namespace notification
