#pragma once
// SIGTERM and SIGINT end the program cleanly: the handler writes to a
// self-pipe, a watcher thread takes the byte and posts a quit (exit code 0)
// to the Qt application's event loop. A signal that arrives before the
// application exists is delivered once it does; one whose application object
// ends before its loop ran (a short-lived one for the command line) goes to
// the next application object made.
//
// Returns 0, or -1 when the pipe, the watcher or a handler cannot be set up
// (the reason is written to the system log under the given name).
int installSignalHandler(const char* name);

// In a process forked after installSignalHandler: gives it a self-pipe and a
// watcher of its own, so that its SIGTERM ends its own event loop, not the
// parent's. Same result as installSignalHandler.
int installSignalHandlerInChild(const char* name);

// True from the moment SIGTERM or SIGINT came until an event loop took the
// quit: set by the handler itself, so that code that waits without an event
// loop (and would otherwise wait for ever) can ask whether it was told to
// stop before it began to wait.
bool terminationPending();
