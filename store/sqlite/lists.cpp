// Contact lists: one contact row per entry (owner fid, listed user tid, code type).

#include "store/fields.h"
#include "store/sqlite/sql.h"
#include "store/sqlite/database.h"

#include <QScopeGuard>

using namespace Qt::StringLiterals;

namespace store::sqlite {

namespace {

// The lists of the user whose ID is :owner, in the contact table's stored order. A row whose
// listed user has been removed is left out: there is no address to list it under. The code is
// compared without regard to case, so a row written as "FL" counts as "fl".
constexpr sql::Statement FWlist {"FWlist"_L1,
    "SELECT u.\"Email Address\" AS ToAddr, u.Friendlyname AS ToNam "
    "FROM contact AS c JOIN users AS u ON u.ID = c.tid "
    "WHERE c.fid = :owner AND c.type = 'fl' COLLATE NOCASE ORDER BY c.rowid"_L1};
constexpr sql::Statement ALlist {"ALlist"_L1,
    "SELECT u.\"Email Address\" AS ToAddr, u.Friendlyname AS ToNam "
    "FROM contact AS c JOIN users AS u ON u.ID = c.tid "
    "WHERE c.fid = :owner AND c.type = 'al' COLLATE NOCASE ORDER BY c.rowid"_L1};
constexpr sql::Statement BLlist {"BLlist"_L1,
    "SELECT u.\"Email Address\" AS ToAddr, u.Friendlyname AS ToNam "
    "FROM contact AS c JOIN users AS u ON u.ID = c.tid "
    "WHERE c.fid = :owner AND c.type = 'bl' COLLATE NOCASE ORDER BY c.rowid"_L1};
// The reverse list is not stored: it is every user that has :owner on its forward list.
constexpr sql::Statement RLlist {"RLlist"_L1,
    "SELECT u.\"Email Address\" AS ToAddr, u.Friendlyname AS ToNam "
    "FROM contact AS c JOIN users AS u ON u.ID = c.fid "
    "WHERE c.tid = :owner AND c.type = 'fl' COLLATE NOCASE ORDER BY c.rowid"_L1};

constexpr sql::Statement AddEntry {
    "AddEntry"_L1, "INSERT INTO contact (fid, tid, type) VALUES (:owner, :entry, :type)"_L1};
constexpr sql::Statement EntryRows {"EntryRows"_L1,
    "SELECT rowid, type FROM contact WHERE fid = :owner AND tid = :entry ORDER BY rowid"_L1};
constexpr sql::Statement RemoveEntry {
    "RemoveEntry"_L1, "DELETE FROM contact WHERE rowid = :row"_L1};

// The query for a code, compared exactly: "FL" chooses none.
const sql::Statement *listQuery(const QString &listcode)
{
    if (listcode == "al"_L1)
        return &ALlist;
    if (listcode == "bl"_L1)
        return &BLlist;
    if (listcode == "rl"_L1)
        return &RLlist;
    if (listcode == "fl"_L1)
        return &FWlist;
    return nullptr;
}

} // namespace

EntryMap Database::getlist(const QString &listcode, const QString &user)
{
    EntryMap entries;
    const sql::Statement *query = listQuery(listcode);
    if (!query)
        return entries;
    try {
        // The owner is the user finduser would find, though userscursor does not move.
        const std::optional<UserRow> owner = findRow(user);
        if (!owner)
            return entries;
        sql::Rows rows = m_connection->run(*query, {{":owner"_L1, owner->id}});
        // An address listed twice keeps its first place and takes the name of its last row.
        while (rows.next())
            entries.insert(rows.text(0), rows.text(1));
    } catch (const Failure &failure) {
        // What was read so far is the answer.
        sql::logFailure(failure);
    }
    return entries;
}

std::optional<ContactRecord> Database::addtolist(
    const QString &owner, const QString &listcode, const QString &entry)
{
    const auto forget = qScopeGuard([this] { forgetLookups(); });
    sql::Transaction transaction(*m_connection);
    const std::optional<UserRow> from = lookup(owner);
    if (!from)
        throw Failure("addtolist: no user record for the owner");
    const std::optional<UserRow> to = lookup(entry);
    if (!to)
        throw Failure("addtolist: no user record for the entry");
    // An entry stored twice would be sent twice in every list and every presence round.
    if (!findEntries(from->id, to->id, listcode).empty())
        return std::nullopt;
    const qint64 row = m_connection
                           ->run(AddEntry,
                               {{":owner"_L1, from->id}, {":entry"_L1, to->id},
                                   {":type"_L1, listcode}})
                           .lastInsertId();
    transaction.commit();
    return ContactRecord {row, from->id, to->id, listcode};
}

std::vector<qint64> Database::findEntries(qint64 owner, qint64 entry, const QString &listcode)
{
    const QString code = lowerCase(listcode);
    std::vector<qint64> matches;
    sql::Rows rows = m_connection->run(EntryRows, {{":owner"_L1, owner}, {":entry"_L1, entry}});
    while (rows.next()) {
        if (lowerCase(rows.text(1)) == code)
            matches.push_back(rows.value(0).toLongLong());
    }
    return matches;
}

std::vector<qint64> Database::removefromlist(
    const QString &owner, const QString &listcode, const QString &entry)
{
    const auto forget = qScopeGuard([this] {
        forgetLookups();
        requeryall();
    });
    sql::Transaction transaction(*m_connection);
    const std::optional<UserRow> from = lookup(owner);
    const std::optional<UserRow> to = from ? lookup(entry) : std::nullopt;
    if (!to)
        return {};
    // Every copy goes: an old or hand-made file may hold the entry more than once, and a copy
    // left behind would keep the entry listed after its removal was acknowledged.
    const std::vector<qint64> matches = findEntries(from->id, to->id, listcode);
    for (const qint64 row : matches)
        m_connection->run(RemoveEntry, {{":row"_L1, row}});
    if (!matches.empty())
        transaction.commit();
    return matches;
}

void Database::requeryall()
{
    m_connection->resetAll();
}

} // namespace store::sqlite
