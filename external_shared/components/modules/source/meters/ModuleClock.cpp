/*
 * Routes both clocks through one replaceable source pointer, falling back to the system clocks
 * while it is null.
 */
#include "ModuleClock.h"

#include <TimeUtils.h>

#include <atomic>

namespace {
std::atomic<ModuleClockSource*> gSource {nullptr};
}

timespec ModuleClock::realtime()
{
    ModuleClockSource* s = gSource.load(std::memory_order_acquire);
    return s != nullptr ? s->realtime() : TimeUtils::getTime();
}

timespec ModuleClock::monotonic()
{
    ModuleClockSource* s = gSource.load(std::memory_order_acquire);
    return s != nullptr ? s->monotonic() : TimeUtils::getUptime();
}

void ModuleClock::setSource(ModuleClockSource* source)
{
    // Release pairs with the acquire loads, so a thread that sees the pointer also sees the
    // finished source object.
    gSource.store(source, std::memory_order_release);
}
