#pragma once

#include "platform/task.h"

#include <QString>

#include <functional>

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

// The ringing line for one connection of the invitee, given the address at which that
// connection can reach the session (host only; the port is the session's).
using RingLine = std::function<QString(const QString &address)>;

// How a session rings an invited user: through the user's notification connections.
class Ringer
{
public:
    virtual ~Ringer() = default;
    // Whether `caller` may ring `invitee` now, over every session: a caller's rings of one
    // invitee come no faster than the pace (RingPace) allows, so that CALs in bulk cannot
    // bury the invitee's connection in ringing lines. Asked before the ring's cookie is made,
    // whatever ring() then does; true counts as a ring.
    virtual bool mayRing(const QString &caller, const QString &invitee) = 0;
    // Sends the ringing line to every live notification connection of the invitee, each with
    // the address that connection reached the server on (or PublicAddress); a connection on
    // another server of a cluster gets `sessionAddress`, the one the caller reached. Nobody is
    // rung when the invitee has no connection, hides, or blocks the caller.
    virtual platform::Task<> ring(QString caller, QString invitee, RingLine line,
                                  QString sessionAddress) = 0;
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
