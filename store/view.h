#pragma once

#include "store/store.h"

#include <QHash>
#include <QList>
#include <QString>

#include <map>
#include <optional>
#include <vector>

namespace store {

// A users row as a store holds it. A NULL ID reads as 0; NULL text as the empty text.
struct UserRecord
{
    qint64 rowid = 0;
    qint64 id = 0;
    // ID was NULL: no list entry can name the user.
    bool noId = false;
    QString address;
    QString password;
    QString friendlyname;
};

// A contact row: `tid` on `fid`'s list `type`. A NULL fid or tid names nobody.
struct ContactRecord
{
    qint64 rowid = 0;
    std::optional<qint64> fid;
    std::optional<qint64> tid;
    QString type;
};

// Both tables as they stand at one moment, each in stored (rowid) order.
struct Snapshot
{
    std::vector<UserRecord> users;
    std::vector<ContactRecord> contacts;
};

// What one committed write changed, row by row, to be applied to a View.
struct Change
{
    std::vector<UserRecord> putUsers; // added, or replacing the row with their rowid
    std::vector<qint64> removedUsers;
    std::vector<ContactRecord> putContacts;
    std::vector<qint64> removedContacts;
};

// The users and contact tables in memory, answering the store's reads exactly as the SQL of the
// SQLite store answers them (stored order, lower-case matching of addresses, list codes matched
// regardless of ASCII letter case, entries whose listed user has no record left out).
class View
{
public:
    void load(Snapshot snapshot);
    void apply(const Change &change);

    // The first user in stored order whose address equals `address` in lower case.
    const UserRecord *find(const QString &address) const;
    EntryMap getlist(const QString &listcode, const QString &user) const;
    QStringList addresses() const;
    // The rows that list `tid` on `fid`'s list `listcode`, the codes compared in lower case, in
    // stored order; empty when there is no such row.
    std::vector<qint64> findEntries(qint64 fid, qint64 tid, const QString &listcode) const;

private:
    void putUser(const UserRecord &user);
    void removeUser(qint64 rowid);
    void putContact(const ContactRecord &contact);
    void removeContact(qint64 rowid);

    // Rows by rowid, so in stored order.
    std::map<qint64, UserRecord> m_users;
    std::map<qint64, ContactRecord> m_contacts;
    // Row ids in ascending order: users by lower-case address and by ID, contacts by owner (fid)
    // and by listed user (tid).
    QHash<QString, QList<qint64>> m_byAddress;
    QHash<qint64, QList<qint64>> m_byId;
    QHash<qint64, QList<qint64>> m_byOwner;
    QHash<qint64, QList<qint64>> m_byListed;
};

// A store whose reads answer from a View in memory; its implementation keeps the View up to date.
class ViewedStore : public Store
{
public:
    bool hasUser(const QString &address) const override;
    QString getpassword(const QString &address) const override;
    QString getfriendlyname(const QString &address) const override;
    QString storedAddress(const QString &address) const override;
    EntryMap getlist(const QString &listcode, const QString &user) const override;
    QStringList userAddresses() const override;

protected:
    View m_view;
};

} // namespace store
