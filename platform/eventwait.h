#pragma once

#include <QObject>

#include <functional>

namespace platform {

// Waiting with the event loop running, for the paced sends of both servers.
//
// A wait runs a nested QEventLoop, so every other handler of the process may run inside it.
// Two rules keep that safe:
//  - a wait never outlives the deadline of any wait beneath it on the stack, so nesting
//    cannot stretch an outer wait past its own limit;
//  - objects whose handlers may be on the stack are not deleted but retired, and freed
//    from the top of the event loop once no wait is running (see retire()).
namespace eventwait {

// Runs events until done() holds or limitMs have passed; returns done(). done() is tested
// at the start and whenever poke() is called.
bool until(const std::function<bool()> &done, int limitMs);

// Something a wait may be waiting for has happened: ends every wait whose done() holds.
void poke();

// How many waits are running now.
int depth();

} // namespace eventwait

// Frees the object later, from the outermost event loop, when no handler of it can be
// on the stack. Its signals are cut off at once.
void retire(QObject *object);

} // namespace platform
