// Presence: CHG, and the Presence part of the notification server: states, list versions,
// paces, the notices that tell a user's watchers, departures, and the cluster's news.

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
#include <utility>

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
// "FLN address": to each watcher, when the user hides, goes offline or leaves.
constexpr auto OfflineNotice = "FLN "_L1;
// "201 trid": a state no client can show; nothing changes.
constexpr auto InvalidState = "201 "_L1;

constexpr auto Allow = "al"_L1;
constexpr auto Block = "bl"_L1;
constexpr auto Reverse = "rl"_L1;
constexpr auto Forward = "fl"_L1;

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
    Presence &presence = ctx.ns.presence();
    const QString state = ctx.word(2);
    if (!isState(state)) {
        ctx.reply.append(InvalidState + ctx.trid);
        co_return;
    }
    ctx.reply.append(ChgReply + ctx.trid + u' ' + state);

    if (presence.stateOf(ctx.user).isEmpty()) {
        // In a cluster, the states of contacts on other servers are known here once this
        // login is in the cluster's database.
        co_await presence.settled();
        if (!ctx.stillHere() || ctx.ns.slot(ctx.slot).Tag != ctx.user)
            co_return; // gone while the cluster was asked
        const store::EntryMap forward = store.getlist(Forward, ctx.user);
        for (const auto &[contact, name] : forward) {
            const QString contactState = presence.stateOf(contact);
            if (!isVisible(contactState))
                continue;
            if (store.getlist(Block, contact).contains(ctx.user))
                continue;
            ctx.reply.append(InitialPresence + ctx.trid + u' ' + contactState + u' ' + contact
                             + u' ' + friendlyNameOf(ctx.ns, contact));
        }
    }

    // The reply and the initial states above go at once; the watchers hear at the user's pace.
    presence.changestatePaced(ctx.user, state == GoingOffline ? QString() : state);
    co_return;
}

Presence::Presence(NotificationServer &server)
    : m_server(server)
{
}

void Presence::joinCluster(cluster::Directory &directory, cluster::Router &router)
{
    m_directory = &directory;
    m_router = &router;
}

QString Presence::friendlyName(const QString &user) const
{
    return friendlyNameOf(m_server, user);
}

void Presence::setState(const QString &usr, const QString &state)
{
    userstates.insert(usr, state);
    m_directory->stateChanged(usr, state);
}

void Presence::setListVersion(const QString &usr, qint64 version)
{
    listversions.insert(usr, version);
    m_directory->listVersionChanged(usr, version);
}

void Presence::claimed(const QString &user)
{
    m_directory->claimed(user);
}

void Presence::Audience::add(const Audience &other)
{
    watchers = watchers || other.watchers;
    reverse = reverse || other.reverse;
    for (const QString &contact : other.contacts) {
        if (!contacts.contains(contact))
            contacts.append(contact);
    }
}

void Presence::changestatePaced(const QString &usr, const QString &newstate)
{
    setState(usr, newstate);
    announce(usr, Audience {.watchers = true});
}

void Presence::reannounce(const QString &usr, const Audience &audience, const QString &atOnce)
{
    if (!announce(usr, audience) && !atOnce.isEmpty())
        tellRound(usr, audience, atOnce);
}

bool Presence::announce(const QString &usr, const Audience &audience)
{
    const qint64 interval = m_server.services().settings.presencePace;
    if (interval <= 0) {
        tellRound(usr, audience);
        return true;
    }
    PresencePace &pace = presencePaces[usr];
    // A round already due tells whatever the state is by then (the latest), to everyone either
    // round would have told.
    if (pace.pending) {
        pace.audience.add(audience);
        return false;
    }
    const qint64 now = platform::monotonicMs();
    pace.due = std::max(pace.due, now);
    const qint64 wait = pace.due - (PresenceBurst - 1) * interval - now;
    if (wait <= 0) {
        pace.due += interval;
        tellRound(usr, audience);
        return true;
    }
    pace.pending = true;
    pace.audience = audience;
    const quint64 round = ++pace.round;
    QTimer::singleShot(std::chrono::milliseconds(wait), this, [this, usr, round] {
        const auto due = presencePaces.find(usr);
        if (due == presencePaces.end() || !due->pending || due->round != round)
            return; // cancelled: the user has gone
        // Logged in on another server since: its changes are newer than this round.
        if (heldElsewhere(usr)) {
            presencePaces.erase(due);
            return;
        }
        due->pending = false;
        due->due = std::max(due->due, platform::monotonicMs())
                + m_server.services().settings.presencePace;
        const Audience audience = std::exchange(due->audience, Audience());
        tellRound(usr, audience);
    });
    return false;
}

void Presence::tell(const QString &user, const QString &line, bool everywhere)
{
    if (everywhere)
        sendmsgtousr(user, line, false);
    else
        deliverHere(user, line, false);
}

void Presence::tellRound(const QString &usr, const Audience &audience, const QString &only,
                         bool everywhere)
{
    store::Store &store = m_server.services().store;
    const QString state = userstates.value(usr);
    const bool visible = presence::isVisible(state);
    const store::EntryMap block = store.getlist(Block, usr);
    QString line;
    QSet<QString> told;
    // Once each, unless blocked or left out by `only`.
    auto tellOnce = [&](const QString &contact) {
        if (block.contains(contact) || (!only.isEmpty() && contact != only)
            || told.contains(contact))
            return;
        if (line.isNull()) {
            line = visible ? OnlineNotice + state + u' ' + usr + u' ' + friendlyName(usr)
                           : OfflineNotice + usr;
        }
        told.insert(contact);
        tell(contact, line, everywhere);
    };
    if (audience.watchers) {
        for (const auto &[watcher, name] : store.getlist(Allow, usr))
            tellOnce(watcher);
    }
    // The others learn nothing from a state they could not see before either.
    if (!visible)
        return;
    if (audience.reverse) {
        for (const auto &[entry, name] : store.getlist(Reverse, usr))
            tellOnce(entry);
    }
    for (const QString &contact : audience.contacts)
        tellOnce(contact);
}

void Presence::tellGone(const QString &user, bool everywhere)
{
    store::Store &store = m_server.services().store;
    const store::EntryMap reverse = store.getlist(Reverse, user);
    const store::EntryMap allow = store.getlist(Allow, user);
    const store::EntryMap block = store.getlist(Block, user);
    const QString line = OfflineNotice + user;
    // The reverse list first, then whoever else could have heard the user online; a watcher
    // the user blocks is told nothing, as by presence notices.
    for (const auto &[entry, name] : reverse) {
        if (!block.contains(entry))
            tell(entry, line, everywhere);
    }
    for (const auto &[entry, name] : allow) {
        if (!block.contains(entry) && !reverse.contains(entry))
            tell(entry, line, everywhere);
    }
}

void Presence::departed(const QString &user, int leaving)
{
    if (!NotificationServer::isLoggedIn(user))
        return; // no user's address, no list
    // A user still connected elsewhere has not gone.
    if (m_server.connectedOnAnotherSlot(user, leaving))
        return;
    // Gone from now on, not from the next sweep: a notice that announces the user's state
    // (another user's ADD, say) must not show the user online after this FLN, and neither
    // must a paced round still due.
    if (!userstates.value(user).isEmpty())
        setState(user, QString());
    cancelRound(user);
    tellGone(user, true);
    m_directory->released(user);
}

void Presence::sendmsgtousr(const QString &usrname, const QString &msg, bool logoff)
{
    m_server.deliverHere(usrname, msg, logoff);
    m_router->forward(usrname, msg, logoff);
}

bool Presence::hearsFrom(const QString &user, const QString &from) const
{
    return userstates.value(user) != presence::Hidden
           && !m_server.services().store.getlist(Block, user).contains(from);
}

void Presence::sweep(const QSet<QString> &connected)
{
    for (qsizetype u = 0; u < userstates.size(); ++u) {
        const QString user = userstates.at(u).first;
        if (connected.contains(user) || userstates.at(u).second.isEmpty())
            continue;
        // Another server's user: that server keeps its state.
        if (heldElsewhere(user))
            continue;
        setState(user, QString());
        m_directory->released(user);
    }
    const qint64 now = platform::monotonicMs();
    presencePaces.removeIf(
        [now](const auto &entry) { return !entry.value().pending && entry.value().due <= now; });
}

void Presence::deliverHere(const QString &user, const QString &line, bool logoff)
{
    m_server.deliverHere(user, line, logoff);
}

void Presence::heardState(const QString &user, const QString &state)
{
    userstates.insert(user, state);
}

void Presence::heardListVersion(const QString &user, qint64 version)
{
    listversions.insert(user, version);
}

void Presence::heardBack(const QString &user, const QString &state)
{
    userstates.insert(user, state);
    // Its own server told the watchers there; each server tells its own.
    if (!state.isEmpty())
        tellRound(user, Audience {.watchers = true}, {}, false);
}

void Presence::goneElsewhere(const QString &user)
{
    // Its server has gone: every server tells its own watchers.
    userstates.insert(user, QString());
    cancelRound(user);
    tellGone(user, false);
}

void Presence::cancelRound(const QString &user)
{
    if (const auto pace = presencePaces.find(user); pace != presencePaces.end()) {
        pace->pending = false;
        pace->audience = Audience();
    }
}

QStringList Presence::usersHere() const
{
    return m_server.usersHere();
}

bool Presence::holdsHere(const QString &user) const
{
    return m_server.connectedOnAnotherSlot(user, -1);
}

QStringList Presence::contactsOf(const QString &user) const
{
    return m_server.services().store.getlist(Forward, user).keys();
}

} // namespace notification
