#pragma once
// Faults the library plays on request, for tests of the loggers above it.
// Process-wide; cleared by clear(). Setting or clearing a fault that shows
// in the state word delivers the changed word like any other change.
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
        // The state word's SD-card code reads 0x40 (ejected) or 0x60
        // (corrupt) instead of the card's own code.
        SdCardEjected = 8,
        SdCardCorrupt = 16,
        // startStopLoggers(true) and deleteAllLoggers answer false and leave
        // the state word as it was.
        StartFails = 32,
        ResetFails = 64,
    };

    static void set(int faults);
    static void clear();
    static int faults();
    static bool has(Fault fault);
};
