#include "notification/dispatch.h"

#include "notification/connections.h"
#include "notification/list_edit.h"
#include "notification/list_sync.h"
#include "notification/login.h"
#include "notification/presence.h"
#include "notification/referral.h"
#include "notification/replies.h"
#include "store/store.h"

#include <array>
#include <exception>

using namespace Qt::StringLiterals;

namespace notification {

namespace {

// Unrecognised command word: "200" and the transaction number (with its space even when
// the number is empty).
constexpr auto UnknownCommand = "200 "_L1;
// A command without a word its handler reads.
constexpr auto MissingParameter = "300 "_L1;
// A handler failed in a way it did not answer itself (a store failure, say).
constexpr auto InternalError = "500 "_L1;
// A transaction number longer than any client's: "200" and the number, and the command is
// not run. Every line of a reply carries the number, so a long one would multiply.
constexpr auto MalformedCommand = "200 "_L1;

// Tested in this order; the first match decides.
const std::array routes {
    Route { login::VerWord, &login::ver, false, 1 },               // login.cpp
    Route { login::InfWord, &login::inf, false, 1 },               // login.cpp
    Route { login::UsrWord, &login::usr, false, 5 },               // login.cpp
    Route { list_sync::SynWord, &list_sync::syn, true, 3 },        // list_sync.cpp
    Route { presence::ChgWord, &presence::chg, true, 3 },          // presence.cpp
    Route { login::CvrWord, &login::cvr, false, 1 },               // login.cpp
    Route { login::OutWord, &login::out, false, 1 },               // login.cpp
    Route { list_edit::AddWord, &list_edit::add, true, 4 },        // list_edit.cpp
    Route { list_edit::RemWord, &list_edit::rem, true, 4 },        // list_edit.cpp
    Route { list_edit::ReaWord, &list_edit::rea, true, 4 },        // list_edit.cpp
    Route { referral::Word, &referral::handle, true, 1 },          // referral.cpp
};

const Route *findRoute(const QString &word)
{
    for (const Route &route : routes) {
        if (word == route.word)
            return &route;
    }
    return nullptr;
}

} // namespace

bool Context::stillHere() const
{
    return ns.holds(slot, serial);
}

void Context::sendNow(const QString &line)
{
    sendReplyLine(ns, slot, serial, line);
}

platform::Task<> dispatchLine(NotificationServer &ns, int slot, QString line)
{
    // A change an operator command made is seen by the next command. What the connection is
    // (its user, whether it is still there) is read after this wait.
    if (!ns.services().store.isCurrent()) {
        const quint64 serial = ns.slot(slot).serial;
        co_await ns.services().store.refresh();
        if (!ns.holds(slot, serial))
            co_return;
    }
    Context ctx { ns, slot, ns.slot(slot).serial, line.split(u' '), {}, {}, {} };
    ctx.trid = ctx.word(1);
    ctx.user = ns.slot(slot).Tag;

    ns.addtolog(slot, "C: "_L1 + line);

    const Route *route = findRoute(ctx.words.first().toUpper());
    if (ctx.trid.size() > MaxTransactionId) {
        ctx.reply.append(MalformedCommand + ctx.trid);
    } else if (!route) {
        ctx.reply.append(UnknownCommand + ctx.trid);
    } else if (route->needsLogin && !NotificationServer::isLoggedIn(ctx.user)) {
        // Commands for logged-in users are silent on any other connection.
    } else if (ctx.words.size() < route->minWords) {
        ctx.reply.append(MissingParameter + ctx.trid);
    } else {
        try {
            co_await route->handle(ctx);
        } catch (const std::exception &e) {
            if (ctx.stillHere())
                ns.addtolog(slot, "Error: "_L1 + QString::fromLatin1(e.what()));
            ctx.reply = QStringList { InternalError + ctx.trid };
        }
    }
    sendReply(ns, slot, ctx.serial, ctx.reply);
}

} // namespace notification
