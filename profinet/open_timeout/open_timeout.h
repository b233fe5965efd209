#pragma once
// Opening a file that may come into existence only after a trigger (a device
// reset that makes its attribute directory appear), and the option board's
// reset itself.

#include <sys/time.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int (*open_timeout_trigger)(void);

// Opens pathname with flags; when it does not exist yet and a time-out is
// given, watches its directory, runs the trigger and waits up to the
// time-out for the file to be created. Returns the descriptor or -1.
int open_timeout(const char* pathname, int flags, struct timeval* timeout, open_timeout_trigger trigger);

// Resets the PROFINET option board (an empty synchronous write to its reset
// device). Returns 0 (callers are not told of a failed reset).
int reset_opt_profinet(void);

// Resets the option board and opens the GPIO attribute that appears with it.
int open_reset_netx(const char* pathname_gpio_attr);

#ifdef __cplusplus
}
#endif
