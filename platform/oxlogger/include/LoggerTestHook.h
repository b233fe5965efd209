#pragma once
// Faults the library plays on request, for tests of the loggers above it.
// Process-wide; cleared by clear().
//
//   LoggerTestHook::set(LoggerTestHook::WriteFails);
//   ... every write, update and series change now fails, writing nothing
//   LoggerTestHook::clear();

class LoggerTestHook
{
public:
    enum Fault : int {
        None = 0,
        // DatabaseInterface::isInitialized() answers false and every write
        // fails as with a closed database.
        DatabaseNotInitialized = 1,
        // Every logger counts as not started (isStarted(), writes).
        LoggerNotStarted = 2,
        // Every write fails inside its transaction, which is rolled back.
        WriteFails = 4,
    };

    static void set(int faults);
    static void clear();
    static int faults();
    static bool has(Fault fault);
};
