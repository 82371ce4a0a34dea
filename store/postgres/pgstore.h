#pragma once

#include "store/postgres/connection.h"
#include "store/view.h"

#include <QObject>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>

namespace store::postgres {


// The store of a cluster: the users and lists in a PostgreSQL database that several servers
// share, each holding them in memory as the SQLite store does.
//
// Every row carries the number of the change that last wrote it (a sequence); a deleted row
// leaves its number in `removed`. Writes take one advisory lock for their transaction, so
// changes commit in the order of their numbers, and say the number with NOTIFY: a server
// brings its View up to date by reading the rows numbered above the last it has, at once when
// told and before any command reads (isCurrent()). The rules are the SQLite store's, decided
// by the same View: a write looks at the rows as they are under the lock.
//
// When the connection breaks, writes fail (Failure) until it is back; reads go on answering
// from memory; the server tries again every ReconnectMs and catches up when it is back.
class PgStore final : public QObject, public ViewedStore
{
    Q_OBJECT
public:
    static constexpr int ReconnectMs = 1000;
    // Numbers of removed rows kept for servers that have not caught up yet; one further behind
    // reads everything again.
    static constexpr qint64 RemovedKept = 10000;

    // Connects, makes the tables in an empty database, and reads them into memory. Throws
    // StartupError with one line naming the cause.
    // `deadlineMs`: how long connecting or one statement may take (Connection::setDeadline).
    static platform::Task<std::unique_ptr<PgStore>> open(QByteArray conninfo,
                                                         int deadlineMs = Connection::DefaultDeadlineMs);
    ~PgStore() override;

    bool isCurrent() override;
    platform::Task<> refresh() override;

    platform::Task<> addtolist(QList<ListEntry> entries) override;
    platform::Task<> removefromlist(ListEntry entry) override;
    platform::Task<> setfriendlyname(QString address, QString name) override;
    platform::Task<> setpassword(QString address, QString password) override;
    platform::Task<> removeUser(QString address) override;
    platform::Task<> addUser(QString address, QString password, QString friendlyname) override;
    platform::Task<> addNewUser(QString address, QString password,
                                QString friendlyname) override;

    // Copies a whole database (users and lists, with their IDs and order) into the cluster's,
    // which must hold no user and no entry yet. `nextId` is the ID the next new user is to
    // get. Throws Failure.
    platform::Task<> importAll(Snapshot snapshot, qint64 nextId);

    // Whether the connection is up.
    bool isConnected() const;

signals:
    // The connection broke, or came back (and the View has caught up).
    void connectionChanged(bool connected);

private:
    // What a write changes, decided from the View as it stands under the lock. New rows have
    // rowid 0; they get theirs from the sequences.
    using Plan = std::function<Change(const View &)>;

    PgStore(QByteArray conninfo, int deadlineMs);
    platform::Task<> connect();
    platform::Task<> write(Plan plan);
    // Reads the changes numbered above the View's into it; inside a transaction of the caller's.
    platform::Task<> catchUp();
    // Runs `body` between `begin` and COMMIT on the held connection; rolls back on failure.
    platform::Task<> transaction(const char *begin, std::function<platform::Task<>()> body);
    platform::Task<> putUser(const UserRecord &user, const std::optional<QByteArray> &stamp);
    platform::Task<> putContact(const ContactRecord &contact,
                                const std::optional<QByteArray> &stamp);
    // Makes `stamp` the last change and tells every server.
    platform::Task<> announce(const std::optional<QByteArray> &stamp);
    void onLost(const QString &why);
    void onNotified(const QString &channel, const QString &payload);
    platform::Task<> reconnect();

    QByteArray m_conninfo;
    std::unique_ptr<Connection> m_connection;
    // The last change the View holds, and the highest a NOTIFY has announced.
    qint64 m_version = -1;
    qint64 m_announced = 0;
    bool m_catchUpScheduled = false;
    QTimer m_reconnect;
    bool m_reconnecting = false;
};

} // namespace store::postgres
