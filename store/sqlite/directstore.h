#pragma once

#include "store/store.h"

#include <memory>

namespace store::sqlite {

class Database;

// The store interface straight on a Database, for the operator commands: every read goes to
// the file, every write is made and committed before its task returns, nothing is held in
// memory, and the folder is not held (a server may run on it meanwhile).
class DirectStore final : public Store
{
public:
    explicit DirectStore(std::unique_ptr<Database> database);
    ~DirectStore() override;

    Database &database() { return *m_database; }

    bool hasUser(const QString &address) const override;
    QString getpassword(const QString &address) const override;
    QString getfriendlyname(const QString &address) const override;
    QString storedAddress(const QString &address) const override;
    EntryMap getlist(const QString &listcode, const QString &user) const override;
    QStringList userAddresses() const override;

    bool isCurrent() override { return true; }
    platform::Task<> refresh() override { co_return; }

    platform::Task<> addtolist(QList<ListEntry> entries) override;
    platform::Task<> removefromlist(ListEntry entry) override;
    platform::Task<> setfriendlyname(QString address, QString name) override;
    platform::Task<> setpassword(QString address, QString password) override;
    platform::Task<> removeUser(QString address) override;
    platform::Task<> addUser(QString address, QString password, QString friendlyname) override;
    platform::Task<> addNewUser(QString address, QString password,
                                QString friendlyname) override;

private:
    // Reads move the Database's cursor: const to callers, not to it.
    const std::unique_ptr<Database> m_database;
};

} // namespace store::sqlite
