/*
 * Holds the state shared across one server process and the helpers that work on it: the process id
 * for log lines, the replacement of the access object and the timed lock on a free image.
 */
#include "ServerGlobals.h"

#include <CoreIO.h>
#include <TrackObject.h>

#include <log4cxx/mdc.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>

#include <unistd.h>

namespace mbserver {
ModbusGroups* gMbGroupsPtr = nullptr;
std::vector<MbShmStruct*> gMbShm;
oxcoreio::CoreIO* gCoreIo = nullptr;
bool gUseVariantTypeReadRegisterGroups = false;
}  // namespace mbserver

void updateMdcPid()
{
    // The diagnostic context belongs to the calling thread, so each thread has to set its own
    // entry, as PollingThread::run() does.
    log4cxx::MDC::remove("pid");
    log4cxx::MDC::put("pid", std::to_string(::getpid()));
}

bool initializeCoreIo(const log4cxx::LoggerPtr& logger)
{
    using mbserver::gCoreIo;
    try {
        if (gCoreIo != nullptr) {
            TRACK_LOG_WARN(logger, "initializeCoreIo(): CoreIO instance already exist, will be replaced");
        }
        // Built before the old object is given up: if the constructor throws, gCoreIo still points
        // to the old one.
        auto* fresh = new oxcoreio::CoreIO(nullptr);
        oxcoreio::CoreIO* old = gCoreIo;
        gCoreIo = fresh;
        delete old;
        return gCoreIo->initialize();
    } catch (const std::bad_alloc& e) {
        TRACK_LOG_FATAL(logger, "initializeCoreIo(): Allocation failed: " << e.what());
    } catch (const std::runtime_error& e) {
        TRACK_LOG_FATAL(logger, "initializeCoreIo(): Runtime error: " << e.what());
    } catch (...) {
        TRACK_LOG_FATAL(logger, "initializeCoreIo(): Undefined exception error catched");
    }
    return false;
}

int lockFreeImage(MbShmStruct* header, const log4cxx::LoggerPtr& logger)
{
    // A second on the monotonic clock, whatever the wall clock does meanwhile.
    timespec deadline {};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += 1;
    const int rc = pthread_mutex_clocklock(&header->mutex, CLOCK_MONOTONIC, &deadline);
    // EOWNERDEAD means that the lock was obtained. Unless it is marked consistent before the
    // unlock, the mutex becomes unusable for everyone.
    if (rc == EOWNERDEAD) {
        TRACK_LOG_WARN(logger, "The holder of a free image's lock died; its data may be half written");
        const int consistent = pthread_mutex_consistent(&header->mutex);
        if (consistent != 0) {
            // Not held on a failure: the caller does not unlock.
            pthread_mutex_unlock(&header->mutex);
        }
        return consistent;
    }
    // 0 means the caller holds the lock and must release it; ETIMEDOUT means the second ran out.
    return rc;
}
