#include "LoggerTestHook.h"

#include <atomic>

namespace {
std::atomic<int> gFaults {0};
}

void LoggerTestHook::set(int faults) { gFaults = faults; }
void LoggerTestHook::clear() { gFaults = None; }
int LoggerTestHook::faults() { return gFaults.load(); }
bool LoggerTestHook::has(Fault fault) { return (gFaults.load() & fault) != 0; }
