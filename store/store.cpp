#include "store/store.h"

namespace store {

platform::Task<> current(Store &store)
{
    if (!store.isCurrent())
        co_await store.refresh();
}

} // namespace store
