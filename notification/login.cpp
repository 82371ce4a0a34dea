#include "notification/login.h"

#include "notification/connections.h"
#include "notification/dispatch.h"
#include "notification/names.h"
#include "platform/clock.h"
#include "platform/events.h"
#include "platform/socket.h"
#include "platform/task.h"
#include "platform/settings.h"
#include "store/fields.h"
#include "store/store.h"

#include <QCryptographicHash>
#include <QRandomGenerator>

using namespace Qt::StringLiterals;

namespace notification::login {

namespace {

constexpr auto ProtocolVersion = "MSNP4"_L1;
constexpr auto AuthMethod = "MD5"_L1;
constexpr auto FirstStage = "i"_L1;
// "VER trid MSNP4"
constexpr auto VerReply = "VER "_L1;
// "INF trid MD5"
constexpr auto InfReply = "INF "_L1;
// "USR trid MD5 S challenge": the challenge, random decimal digits.
constexpr auto ChallengeReply = " MD5 S "_L1;
// "USR trid OK address friendlyname": logged in.
constexpr auto OkReply = " OK "_L1;
// "911" alone: no such user; "911 trid": wrong response or no challenge pending.
constexpr auto AuthFailed = "911"_L1;
// "CVR trid 4.5.0127 4.5.0127 1.0.0863 download-url info-url"
constexpr auto CvrReply = "CVR "_L1;
constexpr auto CvrVersions = " 4.5.0127 4.5.0127 1.0.0863 "_L1;
// "OUT": the reply to logout.
constexpr auto OutReply = "OUT"_L1;
// To the user's older connections when a new login succeeds.
constexpr auto OrderedOff = "OUT OTH"_L1;

// A fresh challenge for one connection's login: up to 20 decimal digits from the system's
// secure source. (A challenge that repeats, such as one that is the same for every connection
// within an hour, would let a digest seen once be replayed.)
QString newChallenge()
{
    return QString::number(QRandomGenerator::system()->generate64());
}

QString md5Hex(const QString &text)
{
    return QString::fromLatin1(
            QCryptographicHash::hash(text.toLatin1(), QCryptographicHash::Md5).toHex());
}

// "login failed: <address> from <remote> (connection n): <why>"
void logFailure(Context &ctx, const QString &address, const QString &why)
{
    platform::events::log(platform::events::Priority::Notice,
        u"login failed: %1 from %2 (connection %3): %4"_s.arg(platform::events::clipped(address),
            ctx.ns.slot(ctx.slot).from, QString::number(ctx.slot), why));
}

platform::Task<> secondStage(Context &ctx)
{
    store::Store &store = ctx.ns.services().store;
    const QString pendingusr = ctx.ns.slot(ctx.slot).pendingusr;
    const QString challenge = ctx.ns.slot(ctx.slot).challenge;
    if (pendingusr.isEmpty() || challenge.isEmpty()) {
        logFailure(ctx, pendingusr, u"an answer without a challenge"_s);
        ctx.reply.append(AuthFailed + u' ' + ctx.trid);
        co_return;
    }
    // Guessing is slowed down: per connection after a few wrong answers, and per address.
    const QString from = ctx.ns.slot(ctx.slot).ws->remoteAddress();
    const QString account = store::lowerCase(pendingusr);
    const auto hold = ctx.ns.guesses.admit(
            from, account, ctx.ns.slot(ctx.slot).failures, platform::monotonicMs());
    if (hold.count() > 0) {
        co_await platform::Sleep(&ctx.ns, hold);
        if (!ctx.stillHere())
            co_return;
    }
    // A user removed since the first stage, or one without a password, is not let in: an
    // empty password would accept the digest of the challenge alone.
    const QString password = store.getpassword(pendingusr);
    if (password.isEmpty() || !store.hasUser(pendingusr)) {
        logFailure(ctx, pendingusr,
            password.isEmpty() ? u"the user has no password, or was removed"_s
                               : u"the user was removed"_s);
        ctx.reply.append(AuthFailed + u' ' + ctx.trid);
        co_return;
    }
    const QString expected = md5Hex(challenge + password);
    if (ctx.word(4).toLower() != expected) {
        logFailure(ctx, pendingusr, u"wrong password"_s);
        ++ctx.ns.slot(ctx.slot).failures;
        ctx.reply.append(AuthFailed + u' ' + ctx.trid);
        co_return;
    }
    ctx.ns.guesses.succeeded(from, account);
    // Used up: the same digest never logs in again.
    ctx.ns.slot(ctx.slot).challenge.clear();
    ctx.ns.slot(ctx.slot).failures = 0;

    // One identity per account: the connection is the user as stored, whatever letter case
    // the client typed, so every line and notice carries one spelling and a second login in
    // any spelling orders the first off.
    const QString user = store.storedAddress(pendingusr);
    if (user.isEmpty()) {
        ctx.reply.append(AuthFailed + u' ' + ctx.trid);
        co_return;
    }
    // Another account logged in on this connection is logged out first, as if by OUT.
    const QString previous = ctx.ns.slot(ctx.slot).Tag;
    if (previous != user)
        ctx.ns.presence().departed(previous, ctx.slot);
    ctx.ns.setTag(ctx.slot, QString());
    ctx.ns.presence().sendmsgtousr(user, OrderedOff, true);
    ctx.ns.setTag(ctx.slot, user);
    ctx.ns.presence().claimed(user);
    platform::events::log(platform::events::Priority::Info,
        u"login: %1 from %2 (connection %3)"_s.arg(
            user, ctx.ns.slot(ctx.slot).from, QString::number(ctx.slot)));
    ctx.reply.append(UsrWord + u' ' + ctx.trid + OkReply + user + u' '
                     + friendlyNameOf(ctx.ns, user));
}

} // namespace

platform::Task<> ver(Context &ctx)
{
    ctx.reply.append(VerReply + ctx.trid + u' ' + ProtocolVersion);
    co_return;
}

platform::Task<> inf(Context &ctx)
{
    ctx.reply.append(InfReply + ctx.trid + u' ' + AuthMethod);
    co_return;
}

platform::Task<> usr(Context &ctx)
{
    if (ctx.word(3).toLower() != FirstStage) {
        co_await secondStage(ctx);
        co_return;
    }
    const QString address = ctx.word(4);
    // No user has an address longer than any real one.
    if (address.size() > store::MaxAddress || !ctx.ns.services().store.hasUser(address)) {
        logFailure(ctx, address, u"no such user"_s);
        ctx.reply.append(AuthFailed);
        co_return;
    }
    Slot &slot = ctx.ns.slot(ctx.slot);
    slot.pendingusr = address;
    slot.challenge = newChallenge();
    ctx.reply.append(UsrWord + u' ' + ctx.trid + ChallengeReply + slot.challenge);
}

platform::Task<> cvr(Context &ctx)
{
    const platform::Settings &settings = ctx.ns.services().settings;
    ctx.reply.append(CvrReply + ctx.trid + CvrVersions + settings.downloadUrl + u' '
                     + settings.infoUrl);
    co_return;
}

platform::Task<> out(Context &ctx)
{
    ctx.reply.append(OutReply);
    ctx.ns.logEnd(ctx.slot, u"logged out (OUT)"_s);
    // The watchers hear "FLN address" (Presence::departed), unless the user is still connected
    // elsewhere.
    ctx.ns.presence().departed(ctx.user, ctx.slot);
    ctx.ns.setTag(ctx.slot, u"LOGOFF"_s);
    co_return;
}

} // namespace notification::login
