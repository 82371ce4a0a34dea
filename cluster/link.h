#pragma once

#include "cluster/directory.h"
#include "platform/task.h"

#include <QHash>
#include <QObject>
#include <QString>

#include <coroutine>
#include <memory>
#include <vector>

namespace cluster {

class Membership;

// This server's Directory and Router in a cluster, on the `online` table and NOTIFY.
//
// What the notification server says in one pass of the event loop (claims, states, list
// versions, lines for users held elsewhere, releases) goes to the database in one transaction,
// in the order it was said, with one NOTIFY per channel: the broadcast channel for changes every
// server keeps (who holds whom, states, list versions), and each server's own channel for the
// lines it is to deliver. So no server hears of a state that did not commit, and a user's
// changes reach every server in the order they were made. A server writes only the rows of the
// users it holds: one that lost a user to a newer login cannot undo the other's claim.
//
// Every server keeps the whole cluster's users in the notification server's maps, from the
// broadcasts; `where` says which server holds each. When a server goes (Membership), each
// server tells its own watchers of that server's users. When this server joins again (after the
// database's restart, or after being swept while stopped) it claims its users again, says their
// states, and reads everyone else's afresh; a user claimed elsewhere meanwhile is ordered off
// here.
class Link final : public QObject, public Directory, public Router
{
    Q_OBJECT
public:
    Link(Membership &membership, Here &here, QObject *parent = nullptr);
    ~Link() override;

    // Reads who is online elsewhere; after Membership::join(). What the server says before it
    // has finished waits for it.
    platform::Task<> start();

    void claimed(const QString &user) override;
    void released(const QString &user) override;
    void stateChanged(const QString &user, const QString &state) override;
    void listVersionChanged(const QString &user, qint64 version) override;
    bool heldElsewhere(const QString &user) const override;
    void forward(const QString &user, const QString &line, bool logoff) override;
    platform::Task<> settled() override;

    qsizetype usersElsewhere() const override { return m_where.size(); }

private:
    struct Step;

    void queue(Step step);
    platform::Task<> flush();
    platform::Task<> rejoin();
    void onBroadcast(const QString &payload);
    void onReceived(const QString &payload);
    void onServerGone(qint64 epoch);

    Membership &m_membership;
    Here &m_here;
    // Users held by other servers, by the epoch of the server that holds each.
    QHash<QString, qint64> m_where;
    std::vector<Step> m_steps;
    bool m_started = false;
    bool m_flushScheduled = false;
    bool m_flushing = false;
    // The last pass failed with the database there: it goes again a moment later.
    bool m_retry = false;
    int m_failures = 0;
    // Notices sent: each carries its number, so that no two of a transaction are the same.
    quint64 m_notices = 0;
    qint64 m_logins = 0;
    // Flushes begun and ended; settled() waits for the one that takes what was said so far.
    quint64 m_flushesBegun = 0;
    quint64 m_flushesEnded = 0;
    std::vector<std::pair<quint64, std::coroutine_handle<>>> m_settling;
    std::vector<std::coroutine_handle<>> m_starting;
};

} // namespace cluster
