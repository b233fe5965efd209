/*
 * Keeps a process-wide atomic bit mask of faults; each change is stored first, then LoggerDatabase
 * is told its state may have changed.
 */
#include "LoggerTestHook.h"

#include "LoggerDatabase.h"

#include <atomic>

namespace {
std::atomic<int> gFaults {0};
}

void LoggerTestHook::set(int faults)
{
    gFaults = faults;
    LoggerDatabase::instance().stateMayHaveChanged();
}
void LoggerTestHook::clear()
{
    gFaults = None;
    LoggerDatabase::instance().stateMayHaveChanged();
}
int LoggerTestHook::faults() { return gFaults.load(); }
bool LoggerTestHook::has(Fault fault) { return (gFaults.load() & fault) != 0; }
