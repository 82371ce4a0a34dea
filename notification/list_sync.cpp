#include "notification/list_sync.h"

#include "notification/connections.h"
#include "notification/dispatch.h"
#include "store/store.h"

using namespace Qt::StringLiterals;

namespace notification::list_sync {

namespace {

// "SYN trid version"
constexpr auto SynReply = "SYN "_L1;
// "GTC trid version A": the prompt setting, always A.
constexpr auto GtcReply = "GTC "_L1;
constexpr auto GtcValue = " A"_L1;
// "BLP trid version AL": the privacy setting, always AL.
constexpr auto BlpReply = "BLP "_L1;
constexpr auto BlpValue = " AL"_L1;
// "LST trid code version k n address friendlyname", or "LST trid code version 0 0".
constexpr auto ListLine = "LST "_L1;
constexpr auto EmptyList = "0 0"_L1;
// "201 trid": the version is not a whole number from 0 to MaxVersion.
constexpr auto InvalidParameter = "201 "_L1;

struct ListCode
{
    QLatin1StringView store; // as the store takes it
    QLatin1StringView wire;  // as the line carries it
};
constexpr ListCode Lists[] = {
    { "fl"_L1, "FL"_L1 },
    { "al"_L1, "AL"_L1 },
    { "bl"_L1, "BL"_L1 },
    { "rl"_L1, "RL"_L1 },
};

} // namespace

platform::Task<> syn(Context &ctx)
{
    bool ok = false;
    const qint64 held = ctx.word(2).toLongLong(&ok);
    if (!ok || held < 0 || held > MaxVersion) {
        ctx.reply.append(InvalidParameter + ctx.trid);
        co_return;
    }
    ctx.ns.presence().setState(ctx.user, QString());
    const QString version = QString::number(nextVersion(held));

    // A user's lists may be long: each line goes as it is made.
    ctx.sendNow(SynReply + ctx.trid + u' ' + version);
    ctx.sendNow(GtcReply + ctx.trid + u' ' + version + GtcValue);
    ctx.sendNow(BlpReply + ctx.trid + u' ' + version + BlpValue);
    store::Store &store = ctx.ns.services().store;
    for (const ListCode &list : Lists) {
        const QString head = ListLine + ctx.trid + u' ' + list.wire + u' ' + version + u' ';
        const store::EntryMap entries = store.getlist(list.store, ctx.user);
        if (entries.isEmpty()) {
            ctx.sendNow(head + EmptyList);
            continue;
        }
        const QString count = QString::number(entries.size());
        qsizetype k = 0;
        for (const auto &[address, name] : entries)
            ctx.sendNow(head + QString::number(++k) + u' ' + count + u' ' + address + u' ' + name);
    }
    ctx.ns.presence().setListVersion(ctx.user, nextVersion(held));
    co_return;
}

} // namespace notification::list_sync
