#include "notification/referral.h"

#include "notification/connections.h"
#include "notification/dispatch.h"
#include "platform/clock.h"
#include "platform/events.h"
#include "platform/settings.h"
#include "platform/socket.h"
#include "store/store.h"
#include "switchboard/cookies.h"
#include "switchboard/sb.h"

#include <algorithm>
#include <memory>
#include <utility>

using namespace Qt::StringLiterals;

namespace notification::referral {

namespace {

// "XFR trid SB ip:port CKI cookie"
constexpr auto Reply = "XFR "_L1;
// "714 trid": the user has SessionsPerUser sessions open already; no session is made.
constexpr auto TooManySessions = "714 "_L1;
constexpr auto Switchboard = " SB "_L1;
constexpr auto CookieMark = " CKI "_L1;

} // namespace

platform::Task<> handle(Context &ctx)
{
    NotificationServer &ns = ctx.ns;
    const QString address = ns.services().settings.announcedAddress(*ns.slot(ctx.slot).ws);

    const int limit = ns.services().settings.sessionsPerUser;
    if (limit > 0 && ns.sessionsOf(ctx.user) >= limit) {
        platform::events::log(platform::events::Priority::Notice,
            u"refused a chat session to %1: SessionsPerUser (%2) are open"_s.arg(ctx.user).arg(
                limit));
        ctx.reply.append(TooManySessions + ctx.trid);
        co_return;
    }
    // Word 2 ("SB") is not examined: every XFR makes a new session.
    auto session = std::make_unique<switchboard::sb>(ns.sessionServices());
    session->creator = ctx.user;
    const int port = session->setup(); // throws when no port can be had: no session then
    const QString cookie = ns.services().cookies.newcookie(ctx.user, session.get());

    // Listening and in `switchboards` before the client reads the reply.
    ns.addSession(session.release());

    ctx.reply.append(Reply + ctx.trid + Switchboard + address + u':' + QString::number(port)
                     + CookieMark + cookie);
    co_return;
}

} // namespace notification::referral

namespace notification {

bool NotificationServer::mayRing(const QString &caller, const QString &invitee)
{
    const qint64 interval = m_services.settings.ringPace;
    if (interval <= 0 || !m_services.store.hasUser(invitee))
        return true;
    RingPace &pace = m_ringPaces[{caller, invitee}];
    const qint64 now = platform::monotonicMs();
    pace.due = std::max(pace.due, now);
    if (pace.due - (RingBurst - 1) * interval > now) {
        // Once per run of refusals: a flood of CALs must not become a flood of log lines.
        if (!std::exchange(pace.refusalLogged, true))
            platform::events::log(platform::events::Priority::Notice,
                u"refused a ring of %1 by %2: the rings come faster than RingPace (%3 ms) allows"_s
                    .arg(platform::events::clipped(invitee), caller)
                    .arg(interval));
        return false;
    }
    pace.due += interval;
    pace.refusalLogged = false;
    return true;
}

platform::Task<> NotificationServer::ring(QString caller, QString invitee,
                                          switchboard::RingLine line, QString sessionAddress)
{
    // The rules of presence notices: a hidden user, and one who blocks the caller, hears
    // nothing of the caller.
    if (!m_presence.hearsFrom(invitee, caller))
        co_return;
    // Each connection is told the address it reached this server on: an IPv4 client is never
    // sent an IPv6 literal it cannot use, nor an IPv6 one an IPv4 address.
    for (int i = nextSlotTagged(invitee, 0); i > 0; i = nextSlotTagged(invitee, i)) {
        if (isConnected(i))
            sendLine(i, line(m_services.settings.announcedAddress(*slot(i).ws)));
    }
    m_presence.forward(invitee, line(sessionAddress));
}

} // namespace notification
