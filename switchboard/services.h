#pragma once

#include "platform/task.h"

#include <QString>

namespace platform {
class Clock;
class Poller;
class Random;
struct Settings;
} // namespace platform

namespace store {
class Store;
}

namespace switchboard {

class CKI;

// How a session rings an invited user: through the user's notification connections.
class Ringer
{
public:
    virtual ~Ringer() = default;
    // Sends the ringing line to every live notification connection of the invitee; nobody is
    // rung when the invitee has none, hides, or blocks the caller.
    virtual platform::Task<> ring(QString caller, QString invitee, QString line) = 0;
};

// Who may connect to a session: the notification server counts connections over all of them.
class AdmissionGate
{
public:
    virtual ~AdmissionGate() = default;
    // Whether `from` already holds as many session connections as one remote address may.
    virtual bool sessionAddressFull(const QString &from) const = 0;
};

// What a session needs from the rest of the process; all outlive every session.
struct Services
{
    platform::Clock &clock;
    platform::Random &random;
    const platform::Settings &settings;
    store::Store &store;
    // The connections' descriptors, for the session's own listener.
    platform::Poller &poller;
    CKI &cookies;
    Ringer &ringer;
    AdmissionGate &admission;
};

} // namespace switchboard
