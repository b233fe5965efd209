#pragma once
// SIGTERM and SIGINT end the program cleanly: the handler writes to a
// self-pipe, a watcher thread takes the byte and posts a quit (exit code 0)
// to the Qt application's event loop. A signal that arrives before the
// application exists is delivered once it does.
//
// Returns 0, or -1 when the pipe, the watcher or a handler cannot be set up
// (the reason is written to the system log under the given name).
int installSignalHandler(const char* name);
