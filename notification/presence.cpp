// Presence: CHG, and NotificationServer's presence state (setState, changestate) with the
// notices that tell a user's watchers.

#include "notification/presence.h"

#include "notification/connections.h"
#include "notification/dispatch.h"
#include "notification/names.h"
#include "platform/clock.h"
#include "platform/settings.h"
#include "store/store.h"

#include <QTimer>

#include <algorithm>
#include <iterator>

using namespace Qt::StringLiterals;

namespace notification {

namespace {

// A client's way of going offline; stored as the empty state.
constexpr auto GoingOffline = "FLN"_L1;
// "CHG trid state": the echo.
constexpr auto ChgReply = "CHG "_L1;
// "ILN trid state address friendlyname": a contact's state, when the user comes online.
constexpr auto InitialPresence = "ILN "_L1;
// "NLN state address friendlyname": to each watcher.
constexpr auto OnlineNotice = "NLN "_L1;
// "FLN address": to each watcher.
constexpr auto OfflineNotice = "FLN "_L1;
// "201 trid": a state no client can show; nothing changes.
constexpr auto InvalidState = "201 "_L1;

// The states a client can show (online, busy, idle, be right back, away, on the phone, out to
// lunch, hidden) and its way of going offline. Any other word would be stored and relayed to
// every watcher as it came, whatever its length.
bool isState(const QString &word)
{
    static const QLatin1StringView states[] = { "NLN"_L1, "BSY"_L1, "IDL"_L1,
                                                "BRB"_L1, "AWY"_L1, "PHN"_L1,
                                                "LUN"_L1, presence::Hidden, GoingOffline };
    return std::find(std::begin(states), std::end(states), word) != std::end(states);
}

} // namespace

bool presence::isVisible(const QString &state)
{
    return !state.isEmpty() && state != Hidden;
}

platform::Task<> presence::chg(Context &ctx)
{
    store::Store &store = ctx.ns.services().store;
    const QString state = ctx.word(2);
    if (!isState(state)) {
        ctx.reply.append(InvalidState + ctx.trid);
        co_return;
    }
    ctx.reply.append(ChgReply + ctx.trid + u' ' + state);

    if (ctx.ns.userstates.value(ctx.user).isEmpty()) {
        // In a cluster, the states of contacts on other servers are known here once this
        // login is in the cluster's database.
        co_await ctx.ns.settled();
        if (!ctx.ns.holdsHere(ctx.user))
            co_return; // gone while the cluster was asked
        const store::EntryMap forward = store.getlist(u"fl"_s, ctx.user);
        for (const auto &[contact, name] : forward) {
            const QString contactState = ctx.ns.userstates.value(contact);
            if (!isVisible(contactState))
                continue;
            if (store.getlist(u"bl"_s, contact).contains(ctx.user))
                continue;
            ctx.reply.append(InitialPresence + ctx.trid + u' ' + contactState + u' ' + contact
                             + u' ' + friendlyNameOf(ctx.ns, contact));
        }
    }

    // The reply and the initial states above go at once; the watchers hear at the user's pace.
    ctx.ns.changestatePaced(ctx.user, state == GoingOffline ? QString() : state);
    co_return;
}

void NotificationServer::setState(const QString &usr, const QString &state)
{
    userstates.insert(usr, state);
    if (m_directory)
        m_directory->stateChanged(usr, state);
}

void NotificationServer::setListVersion(const QString &usr, qint64 version)
{
    listversions.insert(usr, version);
    if (m_directory)
        m_directory->listVersionChanged(usr, version);
}

void NotificationServer::heardState(const QString &usr, const QString &state)
{
    userstates.insert(usr, state);
}

void NotificationServer::heardListVersion(const QString &usr, qint64 version)
{
    listversions.insert(usr, version);
}

void NotificationServer::changestate(const QString &usr, const QString &newstate)
{
    setState(usr, newstate);
    // What a round still due would tell is told now.
    if (const auto pace = presencePaces.find(usr); pace != presencePaces.end())
        pace->pending = false;
    tellState(usr, newstate);
}

void NotificationServer::changestatePaced(const QString &usr, const QString &newstate)
{
    setState(usr, newstate);
    const qint64 interval = m_services.settings.presencePace;
    if (interval <= 0) {
        tellState(usr, newstate);
        return;
    }
    PresencePace &pace = presencePaces[usr];
    // A round already due tells whatever the state is by then: the latest.
    if (pace.pending)
        return;
    const qint64 now = platform::monotonicMs();
    pace.due = std::max(pace.due, now);
    const qint64 wait = pace.due - (PresenceBurst - 1) * interval - now;
    if (wait <= 0) {
        pace.due += interval;
        tellState(usr, newstate);
        return;
    }
    pace.pending = true;
    const quint64 round = ++pace.round;
    QTimer::singleShot(std::chrono::milliseconds(wait), this, [this, usr, round] {
        const auto due = presencePaces.find(usr);
        if (due == presencePaces.end() || !due->pending || due->round != round)
            return; // told already, or the user has gone
        // Logged in on another server since: its changes are newer than this round.
        if (m_directory && m_directory->heldElsewhere(usr)) {
            presencePaces.erase(due);
            return;
        }
        due->pending = false;
        due->due = std::max(due->due, platform::monotonicMs()) + m_services.settings.presencePace;
        tellState(usr, userstates.value(usr));
    });
}

void NotificationServer::tellState(const QString &usr, const QString &newstate, bool everywhere)
{
    store::Store &store = m_services.store;
    const store::EntryMap allow = store.getlist(u"al"_s, usr);
    const store::EntryMap block = store.getlist(u"bl"_s, usr);
    const bool offline = newstate == GoingOffline || !presence::isVisible(newstate);
    QString line;
    for (const auto &[watcher, name] : allow) {
        if (block.contains(watcher))
            continue;
        if (line.isNull()) {
            line = offline
                    ? OfflineNotice + usr
                    : OnlineNotice + newstate + u' ' + usr + u' ' + friendlyNameOf(*this, usr);
        }
        if (everywhere)
            sendmsgtousr(watcher, line, false);
        else
            deliverHere(watcher, line, false);
    }
}

} // namespace notification
