// The mailbox harness's set-up: the gateway's display calls (blinking on the
// chip's request) go to no bus, and the log is off.
#include <log4cxx/logger.h>

#include <cstdlib>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/ox-fuzz", 1);
    log4cxx::Logger::getRootLogger()->setLevel(log4cxx::Level::getOff());
    return 0;
}
