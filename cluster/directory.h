#pragma once

#include "platform/task.h"

#include <QString>
#include <QStringList>

// What the notification server and the other servers of a cluster say to each other. A server
// alone has no cluster: its own maps (`userstates`, `listversions`) and its connection slots
// are then the whole truth, and nothing here is called. In a cluster, those maps hold the
// whole cluster's users as this server last heard of them; who is told of a change is decided
// where it always was, and only the last step (a line for a user held by another server)
// crosses to another server.
namespace cluster {

// Who is online where, with which state: what this server tells the cluster.
class Directory
{
public:
    virtual ~Directory() = default;
    // The user has logged in here: this server holds the user from now on (the others order
    // their connections of the user off).
    virtual void claimed(const QString &user) = 0;
    // The user has no connection here any more.
    virtual void released(const QString &user) = 0;
    // Changes of a user held here.
    virtual void stateChanged(const QString &user, const QString &state) = 0;
    virtual void listVersionChanged(const QString &user, qint64 version) = 0;
    // Whether another server holds the user; how many users the others hold.
    virtual bool heldElsewhere(const QString &user) const = 0;
    virtual qsizetype usersElsewhere() const = 0;
    // Finishes once what has been said so far is in the database, and what the others had
    // said before it is known here (a user who has just logged in is then told the states of
    // contacts on other servers).
    virtual platform::Task<> settled() = 0;
};

// Delivery of a line to a user's connections wherever they are: the part on other servers.
class Router
{
public:
    virtual ~Router() = default;
    // The line goes to the user's connections on the server that holds the user, if that is
    // another; `logoff` closes them after it.
    virtual void forward(const QString &user, const QString &line, bool logoff) = 0;
};

// What the cluster asks of the notification server here, with news of the others.
class Here
{
public:
    virtual ~Here() = default;
    // A line for the user's connections on this server, from another.
    virtual void deliverHere(const QString &user, const QString &line, bool logoff) = 0;
    // Another server's user: its state and list version, as that server has set them.
    virtual void heardState(const QString &user, const QString &state) = 0;
    virtual void heardListVersion(const QString &user, qint64 version) = 0;
    // Another server's user has gone with that server: the watchers here are told.
    virtual void goneElsewhere(const QString &user) = 0;
    // Another server's user is back with that server (which the others had counted gone, or
    // which lost the database for a while): its state, told to the watchers here.
    virtual void heardBack(const QString &user, const QString &state) = 0;
    // The users logged in here, with their state and list version: claimed again after this
    // server joined the cluster afresh.
    virtual QStringList usersHere() const = 0;
    virtual bool holdsHere(const QString &user) const = 0;
    // The addresses on the user's forward list: whose states a login here needs.
    virtual QStringList contactsOf(const QString &user) const = 0;
    virtual QString stateOf(const QString &user) const = 0;
    virtual qint64 listVersionOf(const QString &user) const = 0;
};

} // namespace cluster
