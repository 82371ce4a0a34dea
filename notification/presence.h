#pragma once

#include "cluster/directory.h"
#include "platform/orderedmap.h"
#include "platform/task.h"

#include <QHash>
#include <QLatin1StringView>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

namespace notification {

class NotificationServer;
struct Context;

// Presence: the state a client chooses with CHG, who is told about it, and what a user
// coming online learns of the contacts.
namespace presence {

inline constexpr QLatin1StringView ChgWord("CHG");
// The state of a user who is online but shows as offline.
inline constexpr QLatin1StringView Hidden("HDN");

platform::Task<> chg(Context &ctx);

// Neither empty (offline, or not yet online) nor hidden.
bool isVisible(const QString &state);

} // namespace presence

// A server alone: nobody else holds a user, and every line is delivered here.
class LocalDirectory final : public cluster::Directory
{
public:
    void claimed(const QString &) override { }
    void released(const QString &) override { }
    void stateChanged(const QString &, const QString &) override { }
    void listVersionChanged(const QString &, qint64) override { }
    bool heldElsewhere(const QString &) const override { return false; }
    // No other server: none to count (the status line leaves the count out).
    qsizetype usersElsewhere() const override { return -1; }
    platform::Task<> settled() override { co_return; }
};

class LocalRouter final : public cluster::Router
{
public:
    void forward(const QString &, const QString &, bool) override { }
};

// The presence part of the notification server: every user's state and list version, the
// pace of their notices, and who is told of what. What it says goes to a Directory and a
// Router, and what the cluster's other servers say comes in through cluster::Here; alone
// (the default) both are the local ones above, so no handler asks where it runs.
//
// Who hears of a user: the user's allow list, less the block list, hears every state
// (NLN, or FLN for hidden and offline); a departure is told to everyone who may have heard
// the user online (the allow list) and to the reverse list, less the block list, once.
class Presence : public QObject, public cluster::Here
{
    Q_OBJECT
public:
    // A user's first rounds of notices in a row are told at once, then one per PresencePace.
    static constexpr qint64 PresenceBurst = 5;

    // Who a round of notices about a user tells the user's state: the watchers (the allow list
    // less the block list: NLN, or FLN for hidden and offline); after a rename the reverse list
    // less the block list; and contacts an edit named (one the user unblocked). The last two
    // hear a visible state only, and nobody hears a round twice.
    struct Audience
    {
        bool watchers = false;
        bool reverse = false;
        QStringList contacts;

        // Everyone either tells.
        void add(const Audience &other);
    };

    explicit Presence(NotificationServer &server);

    // In a cluster: what this server tells the others, and how lines reach their users.
    void joinCluster(cluster::Directory &directory, cluster::Router &router);

    // Presence state per user name (absent: the empty state) and list version per user name,
    // fixed by the last list synchronisation or edit. In a cluster, the whole cluster's users
    // as last heard.
    const platform::OrderedMap<QString, QString> &states() const { return userstates; }
    const platform::OrderedMap<QString, qint64> &versions() const { return listversions; }

    // Sets a user's state, telling nobody (but the cluster's other servers).
    void setState(const QString &usr, const QString &state);
    // Sets the list version the user's lists were last synchronised or edited at.
    void setListVersion(const QString &usr, qint64 version);
    // A change the user made (CHG): the state is set at once, and the watchers are told at the
    // user's pace (PresencePace): PresenceBurst rounds at once, then one per pace, each
    // telling the state as it is by then, so that changes that come faster reach them as the
    // latest state rather than one by one.
    void changestatePaced(const QString &usr, const QString &newstate);
    // Tells the user's state (and name) again, after an edit of lists or a rename, to
    // `audience`, at the same pace as the user's changes: every notice about a user keeps it,
    // whoever's command made it. `atOnce`, the user who made the edit, hears what the round
    // tells it at once even when the round has to wait: its reply is not followed by a stale
    // view.
    void reannounce(const QString &usr, const Audience &audience, const QString &atOnce = {});

    // The user has logged in here: in a cluster, the others let go of the user.
    void claimed(const QString &user);
    // The user's connection on slot `leaving` (or one already ended: -1) is no longer the
    // user's: unless the user is still connected on another slot, the user has no state any
    // more and everyone who may have heard the user online is told FLN.
    void departed(const QString &user, int leaving = -1);

    // One line on every live connection of the user, here and on the cluster's other servers;
    // `logoff` closes each connection once the line has gone out.
    void sendmsgtousr(const QString &usrname, const QString &msg, bool logoff);
    // The part of sendmsgtousr for the user's connections on the cluster's other servers.
    void forward(const QString &usrname, const QString &msg) { m_router->forward(usrname, msg, false); }
    // Whether `user` hears of `from` at all: not hidden, and not blocking `from`.
    bool hearsFrom(const QString &user, const QString &from) const;

    // Until what this server has said is in the cluster's database, and what the others said
    // before is known here. Alone: at once.
    platform::Task<> settled() { return m_directory->settled(); }
    // Users the cluster's other servers hold; -1 alone.
    qsizetype usersElsewhere() const { return m_directory->usersElsewhere(); }
    bool heldElsewhere(const QString &user) const { return m_directory->heldElsewhere(user); }

    // The sweep: a user with a state but no connection here (and held by no other server)
    // has gone; paces that have run out are as if the user had not been told of lately.
    void sweep(const QSet<QString> &connected);
    // Forgets every pace (a fuzzer starts each input afresh).
    void forgetPaces() { presencePaces.clear(); }

    // cluster::Here: what the cluster asks of this server, with news of the others.
    void deliverHere(const QString &user, const QString &line, bool logoff) override;
    void heardState(const QString &user, const QString &state) override;
    void heardListVersion(const QString &user, qint64 version) override;
    void goneElsewhere(const QString &user) override;
    void heardBack(const QString &user, const QString &state) override;
    QStringList usersHere() const override;
    bool holdsHere(const QString &user) const override;
    QStringList contactsOf(const QString &user) const override;
    QString stateOf(const QString &user) const override { return userstates.value(user); }
    qint64 listVersionOf(const QString &user) const override { return listversions.value(user); }

private:
    // A round for `audience` at the user's pace: told now (true), or merged into the round due.
    bool announce(const QString &usr, const Audience &audience);
    // Tells `audience` (or, given `only`, that one contact if among it) the user's state as it
    // is now; `everywhere`: on every server of a cluster, else on this one only.
    void tellRound(const QString &usr, const Audience &audience, const QString &only = {},
                   bool everywhere = true);
    // The round due for the user, if any, tells nothing.
    void cancelRound(const QString &user);
    // Tells the user's departure (see the class), on every server or on this one only.
    void tellGone(const QString &user, bool everywhere);
    // A line to `user`'s connections, on every server or here only.
    void tell(const QString &user, const QString &line, bool everywhere);
    QString friendlyName(const QString &user) const;

    NotificationServer &m_server;
    LocalDirectory m_localDirectory;
    LocalRouter m_localRouter;
    cluster::Directory *m_directory = &m_localDirectory;
    cluster::Router *m_router = &m_localRouter;

    platform::OrderedMap<QString, QString> userstates;
    platform::OrderedMap<QString, qint64> listversions;
    // The pace of presence notices per user told of lately: when the pace lets the next round
    // go with no allowance left (monotonic ms), whether a round is due (its number, to tell it
    // from one cancelled) and whom it tells. A departure cancels the round due, its FLN being
    // the last word, but keeps the pace: logging in again starts no new burst. The sweep
    // forgets paces run out with no round due.
    struct PresencePace
    {
        qint64 due = 0;
        bool pending = false;
        quint64 round = 0;
        Audience audience;
    };
    QHash<QString, PresencePace> presencePaces;
};

} // namespace notification
