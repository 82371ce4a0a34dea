#pragma once

#include "platform/orderedmap.h"
#include "platform/task.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <stdexcept>

namespace store {

// The engine's failure (SQL error, no current row, no such user where the operation fails).
// Operations that the design lets fail throw it; callers catch it. Never returned as a value.
class Failure : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// A start-up that cannot open the store; what() is one clear line naming the file and the cause.
class StartupError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// A user's list: listed address -> that user's friendly name, in the order addresses first came.
using EntryMap = platform::OrderedMap<QString, QString>;

// One list entry: `entry` on `owner`'s list `listcode`.
struct ListEntry
{
    QString owner;
    QString listcode;
    QString entry;
};

// The users and their contact lists, as the servers and the user-database window see them.
//
// Text goes in and out exactly as given: addresses, names, passwords and list codes are the
// characters received from the wire, one per byte. A user is found by comparing lower-case forms
// of the addresses (A-Z and the Latin-1 capitals À-Þ but ×; nothing trimmed); of several matches
// the first in stored order wins.
//
// Reads answer from memory at once and never wait. Writes are awaited: a write's task finishes
// once the change is durable (it survives a crash of the process or of the machine) and the reads
// show it, or throws Failure and nothing of it is stored. Writes of one caller are made in the
// order they were started. A change made behind the store's back (an operator command, the
// sqlite3 tool) shows in the reads once refresh() has run; isCurrent() tells whether one is due.
class Store
{
public:
    virtual ~Store() = default;

    // Whether a user has the address.
    virtual bool hasUser(const QString &address) const = 0;
    // The user's password; "" when there is no such user (or the password is empty).
    virtual QString getpassword(const QString &address) const = 0;
    // The user's friendly name; throws Failure when there is no such user.
    virtual QString getfriendlyname(const QString &address) const = 0;
    // The user's address as stored, whatever the letter case of `address`; empty when no user
    // has it.
    virtual QString storedAddress(const QString &address) const = 0;
    // Codes "fl", "al", "bl", "rl" exactly; any other code lists nothing, and so does a user
    // without a record. A listed user without a record is left out.
    virtual EntryMap getlist(const QString &listcode, const QString &user) const = 0;
    // Every "Email Address" in stored order.
    virtual QStringList userAddresses() const = 0;

    // False when the file may hold a change the reads do not show yet. Cheap; no wait.
    virtual bool isCurrent() = 0;
    // Brings the reads up to every change committed before it was called.
    virtual platform::Task<> refresh() = 0;

    // Adds each entry, unless an equal one is there (same owner, same listed user, the code equal
    // in lower case); the code is stored as given. All of them or none: throws Failure when an
    // owner or entry has no record or the write fails.
    virtual platform::Task<> addtolist(QList<ListEntry> entries) = 0;
    // Removes the entry: every stored copy of it (same owner, same listed user, the code equal
    // in lower case), as one change; none when there is no such entry (or no such user).
    // Throws Failure when the write fails.
    virtual platform::Task<> removefromlist(ListEntry entry) = 0;
    // Each acts on the first user with the address; throws Failure when there is none.
    virtual platform::Task<> setfriendlyname(QString address, QString name) = 0;
    virtual platform::Task<> setpassword(QString address, QString password) = 0;
    // Deletes the user's record, and only it: list entries naming the user stay.
    virtual platform::Task<> removeUser(QString address) = 0;
    // Adds a user record, even when a user has the address already.
    virtual platform::Task<> addUser(QString address, QString password, QString friendlyname) = 0;
    // Adds a user record unless a user has the address already (in any letter case) as the
    // database stands when the write is made: then Failure, and nothing is stored. Two operator
    // commands adding one address at once store it once.
    virtual platform::Task<> addNewUser(QString address, QString password, QString friendlyname)
            = 0;
};

// Reads the store may need to refresh first: `co_await current(store)` before a command reads.
platform::Task<> current(Store &store);

// The user's friendly name for a protocol line. A user whose record has gone (the operator
// removed it while the user was online or in a chat) is named by the address instead, so the
// line still has its words.
QString friendlyNameOrAddress(const Store &store, const QString &address);

} // namespace store
