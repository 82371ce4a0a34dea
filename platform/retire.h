#pragma once

class QObject;

namespace platform {

// Frees the object from a later pass of the event loop, never while a signal of it may be
// on the stack. Its signals are cut off at once. Coroutines that were suspended while it lived
// find out through a QPointer or the slot's serial, never through a raw pointer.
void retire(QObject *object);

} // namespace platform
