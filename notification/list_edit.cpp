#include "notification/list_edit.h"

#include "notification/connections.h"
#include "notification/dispatch.h"
#include "notification/list_sync.h"
#include "notification/names.h"
#include "notification/presence.h"
#include "store/fields.h"
#include "store/store.h"

using namespace Qt::StringLiterals;

namespace notification::list_edit {

namespace {

constexpr auto Forward = "fl"_L1;
constexpr auto Allow = "al"_L1;
constexpr auto Block = "bl"_L1;
// "ADD trid code 1 address friendlyname": the version field is always 1.
constexpr auto AddReply = "ADD "_L1;
constexpr auto FixedVersion = " 1 "_L1;
// "205" alone: ADD names an address with no user record.
constexpr auto NoSuchUser = "205"_L1;
// "ADD 0 RL version user friendlyname": to the contact someone put on a forward list.
constexpr auto AddedYou = "ADD 0 RL "_L1;
// "FLN user": to the contact someone blocked, at once.
constexpr auto Blocked = "FLN "_L1;
// "REM trid code 1 address"
constexpr auto RemReply = "REM "_L1;
// The contact someone unblocked, and the reverse list on a rename, are told the user's state
// ("NLN state user friendlyname") by Presence, at the user's pace.
// "REA trid OK address friendlyname"
constexpr auto ReaReply = "REA "_L1;
constexpr auto Ok = " OK "_L1;
// "209 trid": the new friendly name is empty, longer than clients allow, or holds a control
// character; nothing is stored.
constexpr auto InvalidFriendlyname = "209 "_L1;
// "201 trid": the list code names no list a client edits, or the address is longer than any
// user's; nothing is stored.
constexpr auto InvalidParameter = "201 "_L1;

// Forward, allow and block lists, in any letter case: the lists a client edits. (The reverse
// list is the server's: the other users' forward lists.)
bool isEditableList(const QString &code)
{
    const QString lower = store::lowerCase(code);
    return lower == Forward || lower == Allow || lower == Block;
}

} // namespace

platform::Task<> add(Context &ctx)
{
    NotificationServer &ns = ctx.ns;
    store::Store &store = ns.services().store;
    const QString code = ctx.word(2);
    const QString contact = ctx.word(3);
    if (!isEditableList(code) || contact.size() > store::MaxAddress) {
        ctx.reply.append(InvalidParameter + ctx.trid);
        co_return;
    }
    if (!store.hasUser(contact)) {
        ctx.reply.append(NoSuchUser);
        co_return;
    }
    // Putting someone on the forward list puts the user on that contact's allow list too, in
    // the same transaction: both are stored or neither (a failure answers 500).
    const bool forward = code.toLower() == Forward;
    QList<store::ListEntry> entries { { ctx.user, code, contact } };
    if (forward)
        entries.append({ contact, Allow, ctx.user });
    co_await store.addtolist(entries);
    // Notices and presence go to the contact as stored, the spelling its connections carry.
    const QString stored = store.storedAddress(contact);
    const QString contactUser = stored.isEmpty() ? contact : stored;

    if (forward) {
        // A contact who blocks the user is not told (the entry is stored all the same and
        // shows in the contact's next SYN). One that has not synchronised since the server
        // started has version 0.
        if (!store.getlist(Block, contactUser).contains(ctx.user)) {
            const qint64 contactVersion = ns.presence().listVersionOf(contactUser);
            ns.presence().sendmsgtousr(contactUser,
                            AddedYou + QString::number(contactVersion) + u' ' + ctx.user + u' '
                                    + friendlyNameOf(ns, ctx.user),
                            false);
        }
        ns.presence().setListVersion(
                ctx.user, list_sync::nextVersion(ns.presence().listVersionOf(ctx.user)));
    }

    ctx.reply.append(AddReply + ctx.trid + u' ' + code + FixedVersion + contact + u' '
                     + friendlyNameOf(ns, contact));

    if (code.toLower() == Block)
        ns.presence().sendmsgtousr(contactUser, Blocked + ctx.user, false);

    // Announce both current states again: the user's new watcher learns the user's state,
    // the user learns the contact's, and a blocked contact is no longer told. Each state is
    // read when its round goes, after the waits before it: the one its owner last chose. The
    // rounds keep each one's pace, so that ADDs in bulk do not flood the watchers; the user
    // who made the edit learns the contact's state at once all the same.
    Presence &presence = ns.presence();
    presence.reannounce(ctx.user, {.watchers = true});
    presence.reannounce(contactUser, {.watchers = true}, ctx.user);
}

platform::Task<> rem(Context &ctx)
{
    NotificationServer &ns = ctx.ns;
    const QString code = ctx.word(2);
    const QString contact = ctx.word(3);
    if (!isEditableList(code) || contact.size() > store::MaxAddress) {
        ctx.reply.append(InvalidParameter + ctx.trid);
        co_return;
    }
    co_await ns.services().store.removefromlist({ ctx.user, code, contact });
    ctx.reply.append(RemReply + ctx.trid + u' ' + code + FixedVersion + contact);

    // The contact unblocked sees the user again, at the user's pace; one with no user record
    // has no connection to tell.
    const QString state = ns.presence().stateOf(ctx.user);
    if (code.toLower() == Block && presence::isVisible(state)) {
        const QString stored = ns.services().store.storedAddress(contact);
        if (!stored.isEmpty())
            ns.presence().reannounce(ctx.user, {.contacts = {stored}});
    }
}

platform::Task<> rea(Context &ctx)
{
    NotificationServer &ns = ctx.ns;
    store::Store &store = ns.services().store;
    const QString address = ctx.word(2);
    const QString name = ctx.word(3);

    if (address.size() > store::MaxAddress) {
        ctx.reply.append(InvalidParameter + ctx.trid);
        co_return;
    }
    if (address.toLower() != ctx.user.toLower()) {
        // Another user's name is not ours to change: answer with it as it stands.
        if (store.hasUser(address))
            ctx.reply.append(ReaReply + ctx.trid + Ok + address + u' '
                             + store.getfriendlyname(address));
        else
            ctx.reply.append(NoSuchUser + u' ' + ctx.trid);
        co_return;
    }
    // As the operator's tools judge a name: not empty, not too long, no control character.
    if (name.isEmpty() || !store::fieldProblem(store::Field::Friendlyname, name).isEmpty()) {
        ctx.reply.append(InvalidFriendlyname + ctx.trid);
        co_return;
    }

    co_await store.setfriendlyname(ctx.user, name);
    ctx.reply.append(ReaReply + ctx.trid + Ok + ctx.user + u' ' + name);

    // The reverse list, less the block list, hears the new name at the user's pace: renames in
    // bulk reach it as the latest name.
    if (presence::isVisible(ns.presence().stateOf(ctx.user)))
        ns.presence().reannounce(ctx.user, {.reverse = true});
}

} // namespace notification::list_edit
