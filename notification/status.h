#pragma once

#include <QString>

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

    static Status of(NotificationServer &server);
    // "3 connections · 2 users online · 1 chat session"
    QString text() const;

    friend bool operator==(const Status &, const Status &) = default;
};

} // namespace notification
