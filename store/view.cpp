/*
 * Holds user and contact rows in memory and answers lookups by address, list queries and searches
 * for single entries from them. Two ordered maps own the records; four hashes lead from an address
 * or ID to sorted lists of rowids in those maps. Loading and applying changes both go through the
 * same put and remove steps, which alter a record and its index entries together. The queries rely
 * on that: they take rowids from an index and fetch the records with at(), which throws for a
 * missing one. The store class at the end adds its own answers for unknown users.
 */
#include "store/view.h"

#include "store/fields.h"

#include <algorithm>

using namespace Qt::StringLiterals;

namespace store {

namespace {

// Keeps the list ascending and free of duplicates: 5 put into [3, 7] finds the place of 7 and
// gives [3, 5, 7], and a second 5 changes nothing.
void insertSorted(QList<qint64> &ids, qint64 id)
{
    // Rows mostly come in ascending order: appending is the common case.
    if (ids.isEmpty() || ids.last() < id) {
        ids.append(id);
        return;
    }
    const auto at = std::lower_bound(ids.begin(), ids.end(), id);
    if (at == ids.end() || *at != id)
        ids.insert(at, id);
}

template<typename Key>
void eraseSorted(QHash<Key, QList<qint64>> &index, const Key &key, qint64 id)
{
    const auto found = index.find(key);
    if (found == index.end())
        return;
    QList<qint64> &ids = *found;
    const auto at = std::lower_bound(ids.begin(), ids.end(), id);
    if (at != ids.end() && *at == id)
        ids.erase(at);
    // The key goes with its last rowid, so addresses and IDs no longer in use don't pile up in the
    // index.
    if (ids.isEmpty())
        index.erase(found);
}

// SQLite's NOCASE: only ASCII letters fold.
bool equalsAsciiNoCase(const QString &text, QLatin1StringView code)
{
    if (text.size() != code.size())
        return false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text.at(i).unicode();
        // Only `text` is folded, so `code` must come in lower case. 'F' is 70 and becomes 102,
        // 'f'; a letter outside A to Z stays as it is.
        const char16_t folded = c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c;
        if (folded != char16_t(code.at(i).unicode()))
            return false;
    }
    return true;
}

} // namespace

void View::load(Snapshot snapshot)
{
    m_users.clear();
    m_contacts.clear();
    m_byAddress.clear();
    m_byId.clear();
    m_byOwner.clear();
    m_byListed.clear();
    for (const UserRecord &user : snapshot.users)
        putUser(user);
    for (const ContactRecord &contact : snapshot.contacts)
        putContact(contact);
}

// Removals run before puts in each table, so a rowid in both lists ends up present with its new
// record. Users and contacts may change independently, as getlist matches them by ID only when
// asked.
void View::apply(const Change &change)
{
    for (const qint64 rowid : change.removedUsers)
        removeUser(rowid);
    for (const UserRecord &user : change.putUsers)
        putUser(user);
    for (const qint64 rowid : change.removedContacts)
        removeContact(rowid);
    for (const ContactRecord &contact : change.putContacts)
        putContact(contact);
}

void View::putUser(const UserRecord &user)
{
    // emplace leaves an existing key untouched, so the old record must go first; that also takes
    // the rowid out from under its former address and ID.
    removeUser(user.rowid);
    m_users.emplace(user.rowid, user);
    insertSorted(m_byAddress[lowerCase(user.address)], user.rowid);
    if (!user.noId)
        insertSorted(m_byId[user.id], user.rowid);
}

void View::removeUser(qint64 rowid)
{
    const auto found = m_users.find(rowid);
    if (found == m_users.end())
        return;
    // The index keys come from the stored record, so the record itself is erased last.
    eraseSorted(m_byAddress, lowerCase(found->second.address), rowid);
    if (!found->second.noId)
        eraseSorted(m_byId, found->second.id, rowid);
    m_users.erase(found);
}

void View::putContact(const ContactRecord &contact)
{
    removeContact(contact.rowid);
    m_contacts.emplace(contact.rowid, contact);
    if (contact.fid)
        insertSorted(m_byOwner[*contact.fid], contact.rowid);
    if (contact.tid)
        insertSorted(m_byListed[*contact.tid], contact.rowid);
}

void View::removeContact(qint64 rowid)
{
    const auto found = m_contacts.find(rowid);
    if (found == m_contacts.end())
        return;
    // Mirrors putContact: a NULL fid or tid was never indexed, so there is nothing to take out.
    if (found->second.fid)
        eraseSorted(m_byOwner, *found->second.fid, rowid);
    if (found->second.tid)
        eraseSorted(m_byListed, *found->second.tid, rowid);
    m_contacts.erase(found);
}

// The pointer leads into m_users and holds until that row is removed or replaced, or the view is
// loaded again.
const UserRecord *View::find(const QString &address) const
{
    const auto found = m_byAddress.constFind(lowerCase(address));
    if (found == m_byAddress.cend() || found->isEmpty())
        return nullptr;
    return &m_users.at(found->first());
}

// With one contact row of fid 1, tid 2 and type "fl", "fl" asked for user 1 gives user 2, and "rl"
// asked for user 2 gives user 1: the reverse list reads the same rows through the tid index and
// names the fid side.
EntryMap View::getlist(const QString &listcode, const QString &user) const
{
    EntryMap entries;
    // The code compared exactly: "FL" lists nothing.
    const bool reverse = listcode == "rl"_L1;
    QLatin1StringView code;
    for (const QLatin1StringView stored : {"fl"_L1, "al"_L1, "bl"_L1}) {
        if (listcode == stored)
            code = stored;
    }
    if (reverse)
        code = "fl"_L1;
    // Still empty for a code other than the four known ones.
    if (code.isEmpty())
        return entries;
    const UserRecord *owner = find(user);
    if (!owner)
        return entries;
    // The reverse list is not stored: it is every user that has the owner on its forward list.
    const QList<qint64> rows = (reverse ? m_byListed : m_byOwner).value(owner->id);
    for (const qint64 rowid : rows) {
        const ContactRecord &contact = m_contacts.at(rowid);
        if (!equalsAsciiNoCase(contact.type, code))
            continue;
        const std::optional<qint64> listed = reverse ? contact.fid : contact.tid;
        // A row with a NULL ID names nobody, as in SQL, where NULL equals no ID.
        if (!listed)
            continue;
        // An address listed twice keeps its first place and takes the name of its last row.
        for (const qint64 userRow : m_byId.value(*listed)) {
            const UserRecord &entry = m_users.at(userRow);
            entries.insert(entry.address, entry.friendlyname);
        }
    }
    return entries;
}

QStringList View::addresses() const
{
    QStringList all;
    all.reserve(qsizetype(m_users.size()));
    // The map iterates by rowid, so this is stored order; an address held by two rows appears
    // twice.
    for (const auto &[rowid, user] : m_users)
        all.append(user.address);
    return all;
}

std::vector<qint64> View::findEntries(qint64 fid, qint64 tid, const QString &listcode) const
{
    const QString code = lowerCase(listcode);
    std::vector<qint64> matches;
    for (const qint64 rowid : m_byOwner.value(fid)) {
        const ContactRecord &contact = m_contacts.at(rowid);
        // A NULL tid equals no number, so such a row never matches. Both codes are lowered, so
        // "FL" finds rows here, though getlist answers it with nothing.
        if (contact.tid == tid && lowerCase(contact.type) == code)
            matches.push_back(rowid);
    }
    return matches;
}

bool ViewedStore::hasUser(const QString &address) const
{
    const UserRecord *user = m_view.find(address);
    // A record with a NULL, 0 or negative ID is no user here, though the other reads still answer
    // from it.
    return user && user->id > 0;
}

QString ViewedStore::getpassword(const QString &address) const
{
    const UserRecord *user = m_view.find(address);
    // An unknown address and an empty stored password both give an empty string.
    return user ? user->password : QString();
}

QString ViewedStore::getfriendlyname(const QString &address) const
{
    const UserRecord *user = m_view.find(address);
    if (!user)
        throw Failure("getfriendlyname: no user record for the address");
    return user->friendlyname;
}

QString ViewedStore::storedAddress(const QString &address) const
{
    const UserRecord *user = m_view.find(address);
    // Gives the spelling of the first matching row; an empty result tells the caller that no user
    // matched.
    return user ? user->address : QString();
}

EntryMap ViewedStore::getlist(const QString &listcode, const QString &user) const
{
    return m_view.getlist(listcode, user);
}

QStringList ViewedStore::userAddresses() const
{
    return m_view.addresses();
}

} // namespace store
