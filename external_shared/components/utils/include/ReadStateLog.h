#pragma once
// The read state of a reader of a driver device, and its one log line per
// change of state, shared by every reader of the drivers (OxDevice and the
// sampling driver's ADC_Reader) so that they report alike:
//   - entering a time-out, an overflow or any other failure: ERROR (counted)
//     "Error while reading from <path> : <text of the failure>";
//   - reading again after a failure: INFO "Continue reading from <path>
//     after error: <text of the last failure>";
//   - a read woken to stop (OxDevice::ReadSignalReceived): no line.
// The states are the codes of OxDevice::ReadError; OxDevice::readErrorOf
// turns a failed read's errno into one.

#include <log4cxx/logger.h>

#include <QString>

class ReadStateLog
{
public:
    // Notes the result of one read; logs when it differs from the last one.
    // errorText describes a failure (unused for a good read).
    void note(const log4cxx::LoggerPtr& logger, const QString& path, int result, const QString& errorText);
    // The result of the last read noted (OxDevice::ReadNoError before any).
    int last() const { return mLast; }

private:
    int mLast = 0;
    QString mLastErrorText;
};
