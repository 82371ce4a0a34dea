#pragma once

#include "platform/task.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTimer>

#include <memory>

namespace store::postgres {
class Connection;
}

namespace cluster {

// This server's place in the cluster, and the news of the others'.
//
// Joining gives the server an epoch (a number never given twice, kept for the life of the
// process), a row in `nodes` with a lease, and an advisory lock held by its own connection. The lease is renewed from the event
// loop; every server sweeps: a server whose connection went (its lock with it: a process
// killed, a machine gone) or whose lease ran out (a process stopped, a network cut) is removed
// with its users in one transaction, and every server is told. A server that finds it was
// removed (it was stopped, then went on) registers again; so does one whose connection comes
// back. After its own
// connection comes back, a server waits a whole lease before it sweeps, so that the others
// (whose locks went with the database's restart too) have had time to take theirs again.
class Membership final : public QObject
{
    Q_OBJECT
public:
    struct Settings
    {
        QByteArray conninfo;
        QString name;
        int leaseMs = 3000;
        int sweepMs = 500;
        // How long connecting or one statement may take before the connection is made again.
        int deadlineMs = 5000;
    };

    explicit Membership(Settings settings, QObject *parent = nullptr);
    ~Membership() override;

    // Connects and joins; throws store::Failure.
    platform::Task<> join();
    // Leaves at once: this server's row and users go, and the others are told.
    platform::Task<> leave();

    // 0 until joined.
    qint64 epoch() const { return m_epoch; }
    bool isConnected() const;

    // Sends `payload` to the server of `epoch`, on its own channel.
    platform::Task<> send(qint64 epoch, const QString &payload);

    // The connection, for what this server writes in the cluster's name: held (see
    // Connection::hold) for a transaction.
    store::postgres::Connection &connection() { return *m_connection; }
    // Sends to every server on the broadcast channel; inside the caller's transaction.
    static const char *broadcastChannel();
    static QString channelOf(qint64 epoch);

    // The lease and the sweep's interval as the settings now say (SIGHUP): from the next
    // renewal on.
    void follow(int leaseMs, int sweepMs);

    // For tests: stops renewing the lease (as a stopped process does), and starts again.
    void pauseLease(bool paused);

signals:
    // A server of the cluster has gone (swept or left); its users were removed with it.
    void serverGone(qint64 epoch, const QString &name);
    // This server was removed while it could not renew its lease, and has registered again
    // (under its epoch, which it keeps for the life of the process).
    void rejoined();
    // Something sent to this server on its channel, or to every server.
    void received(const QString &payload);
    void broadcast(const QString &payload);
    // The database's connection broke, or is back (and this server has joined again).
    void connectionChanged(bool connected);

private:
    platform::Task<> registerHere();
    platform::Task<> renew();
    platform::Task<> sweep();
    platform::Task<> reconnect();
    void onNotified(const QString &channel, const QString &payload);
    void onLost(const QString &why);

    Settings m_settings;
    std::unique_ptr<store::postgres::Connection> m_connection;
    qint64 m_epoch = 0;
    // When this connection (re)joined (monotonic ms): sweeping waits a lease from there.
    qint64 m_joinedAt = 0;
    QTimer m_renewTimer;
    QTimer m_sweepTimer;
    QTimer m_reconnectTimer;
    bool m_busy = false;
    bool m_paused = false;
    bool m_leaving = false;
    // The event log has said the database is away; its return is said once too.
    bool m_lostLogged = false;
};

} // namespace cluster
