#pragma once

#include <qcoro/qcorotask.h>

namespace platform {

// A handler that may wait: a coroutine that starts at once and suspends at its first wait,
// handing control back to the one event loop. A caller that co_awaits it goes on when it has
// finished; a caller that drops it lets it run to its end by itself.
template<typename T = void>
using Task = QCoro::Task<T>;

} // namespace platform
