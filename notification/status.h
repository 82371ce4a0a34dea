#pragma once

#include <QObject>
#include <QString>

class QLocalServer;

namespace notification {

class NotificationServer;

// What the operator sees at a glance: the main window's status line, and the line a headless
// server prints on SIGUSR1 and when it shuts down.
struct Status
{
    // Client connections that are open, logged in or not.
    int connections = 0;
    // Distinct users logged in on at least one of them.
    int usersOnline = 0;
    // Live chat sessions.
    int chatSessions = 0;
    // In a cluster, users logged in on the other servers; -1 alone.
    int usersElsewhere = -1;

    static Status of(NotificationServer &server);
    // "3 connections · 2 users online · 1 chat session", and in a cluster
    // " · 40 users online on other servers"
    QString text() const;

    friend bool operator==(const Status &, const Status &) = default;

    // What `msnpd --status` prints: text() and then one line per logged-in connection,
    // "alice@x.org NLN since 2026-12-18 05:12:03 from 10.0.0.5 (connection 3)", in slot order.
    static QString report(NotificationServer &server);
};

// `msnpd --status` beside a running server: a local socket in the server's folder, readable
// and writable by the server's user only, that answers each connection with Status::report()
// and closes it.
class StatusPort : public QObject
{
    Q_OBJECT
public:
    // The socket's file in `directory`.
    static QString path(const QString &directory);

    StatusPort(NotificationServer &server, const QString &directory, QObject *parent = nullptr);
    // Whether it listens; when not, why.
    bool isListening() const;
    QString errorString() const;
    // Stops listening and removes the socket's file.
    void close();

    // The client side: the report of the server serving `directory`, or an error text.
    struct Answer
    {
        bool ok = false;
        QString text;
    };
    static Answer ask(const QString &directory);

private:
    NotificationServer &m_server;
    QLocalServer *m_local = nullptr;
};

} // namespace notification
