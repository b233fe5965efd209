/*
 * Logs the outcome of repeated reads only when it changes, so a device that keeps failing gives
 * one line.
 */
#include "ReadStateLog.h"

#include "OxDevice.h"
#include "TrackObject.h"

void ReadStateLog::note(const log4cxx::LoggerPtr& logger, const QString& path, int result, const QString& errorText)
{
    if (result != mLast) {
        switch (result) {
        case OxDevice::ReadUnspecificError:
        case OxDevice::ReadTimeoutError:
        case OxDevice::ReadOverflowError:
            TRACK_LOG_ERROR(logger, "Error while reading from " << path << " : " << errorText);
            break;
        case OxDevice::ReadNoError:
            TRACK_LOG_INFO(logger, "Continue reading from " << path << " after error: " << mLastErrorText);
            break;
        // A received signal is not logged but becomes the last state, so the next good read logs a
        // continuation.
        default:
            break;
        }
    }
    mLast = result;
    if (result != OxDevice::ReadNoError) {
        mLastErrorText = errorText;
    }
}
