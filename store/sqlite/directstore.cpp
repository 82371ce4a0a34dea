/*
 * Passes each store call straight to the one Database it owns; the writes are coroutines that
 * await nothing and drop the rows or rowids the Database hands back.
 */
#include "store/sqlite/directstore.h"

#include "store/sqlite/database.h"

namespace store::sqlite {

DirectStore::DirectStore(std::unique_ptr<Database> database)
    : m_database(std::move(database))
{ }

// Defaulted here because the header only forward-declares Database, and unique_ptr needs the
// complete type to delete it.
DirectStore::~DirectStore() = default;

bool DirectStore::hasUser(const QString &address) const
{
    return m_database->hasUser(address);
}

QString DirectStore::getpassword(const QString &address) const
{
    return m_database->getpassword(address);
}

QString DirectStore::getfriendlyname(const QString &address) const
{
    return m_database->getfriendlyname(address);
}

QString DirectStore::storedAddress(const QString &address) const
{
    return m_database->storedAddress(address);
}

EntryMap DirectStore::getlist(const QString &listcode, const QString &user) const
{
    return m_database->getlist(listcode, user);
}

QStringList DirectStore::userAddresses() const
{
    return m_database->userAddresses();
}

platform::Task<> DirectStore::addtolist(QList<ListEntry> entries)
{
    // Each entry is a transaction of its own: when the third of three throws Failure, the first
    // two stay stored. An entry already on the list is passed over without an error.
    for (const ListEntry &entry : entries)
        m_database->addtolist(entry.owner, entry.listcode, entry.entry);
    co_return;
}

platform::Task<> DirectStore::removefromlist(ListEntry entry)
{
    // An unknown owner or entry removes nothing and raises no error.
    m_database->removefromlist(entry.owner, entry.listcode, entry.entry);
    co_return;
}

platform::Task<> DirectStore::setfriendlyname(QString address, QString name)
{
    m_database->setfriendlyname(address, name);
    co_return;
}

platform::Task<> DirectStore::setpassword(QString address, QString password)
{
    m_database->setpassword(address, password);
    co_return;
}

platform::Task<> DirectStore::removeUser(QString address)
{
    m_database->removeUser(address);
    co_return;
}

platform::Task<> DirectStore::addUser(QString address, QString password, QString friendlyname)
{
    m_database->addUser(address, password, friendlyname);
    co_return;
}

platform::Task<> DirectStore::addNewUser(QString address, QString password, QString friendlyname)
{
    // With true, an address already taken in any letter case is refused with Failure, checked
    // under the write lock.
    m_database->addUser(address, password, friendlyname, true);
    co_return;
}

} // namespace store::sqlite
