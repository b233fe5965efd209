#pragma once
// The logger state word: what the library reports of its storage, its
// database and its loggers. Bit groups:
//
//   0x0007  database code   0 not opened, 1 open, 2 failed (the opening
//                           failed, or the card is full or failing: the
//                           last write failed for lack of space or with an
//                           I/O error of the card, until one commits),
//                           4 not available (no card); 2 and 4 mean
//                           "not usable"
//   0x0060  SD-card code    0x20 mounted, 0 not mounted, 0x40 ejected,
//                           0x60 corrupt (the last two only through
//                           LoggerTestHook here)
//   0x0C18  run code        0x0008 started, 0x0010 stopped, 0x0400 starting
//   0x3000  reset code      0x1000 while deleteAllLoggers runs, 0x2000 after
//                           it, cleared by the next start
//
// 0 is the library's initial state. The word reaches the registered
// receivers (LoggerApiInterface) at every change, and is written in decimal
// to the state file StateFilePath below the root at every change.

#include <cstdint>

using LoggerState = std::uint32_t;

namespace loggerstate {

constexpr LoggerState DatabaseMask = 0x0007;
constexpr LoggerState DatabaseClosed = 0x0000;
constexpr LoggerState DatabaseOpen = 0x0001;
constexpr LoggerState DatabaseFailed = 0x0002;
constexpr LoggerState DatabaseUnavailable = 0x0004;

constexpr LoggerState SdCardMask = 0x0060;
constexpr LoggerState SdCardMounted = 0x0020;
constexpr LoggerState SdCardEjected = 0x0040;
constexpr LoggerState SdCardCorrupt = 0x0060;

constexpr LoggerState RunMask = 0x0C18;
constexpr LoggerState RunStarted = 0x0008;
constexpr LoggerState RunStopped = 0x0010;
constexpr LoggerState RunStarting = 0x0400;

constexpr LoggerState ResetMask = 0x3000;
constexpr LoggerState ResetRunning = 0x1000;
constexpr LoggerState ResetDone = 0x2000;

// The state file (through oxPath): the word as decimal text.
constexpr const char* StateFilePath = "/proc/ox-logger/loggerstate";

} // namespace loggerstate
