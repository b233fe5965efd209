#pragma once
// The error sink of the main program: every failure that matters to the
// device is reported through ErrorManagement::Error. A report is time-stamped,
// kept as the last error, counted, logged through the "ErrorMgmt" logger and,
// unless it is information (ErrorTypeInfo), handed to the registered
// receiver (the error channel), which counts the device's errors.

#include "TrackObject.h"

#include <QMetaType>
#include <QString>

#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <map>
#include <mutex>
#include <string>

// Severity of a report.
enum ErrorType : std::int32_t {
    ErrorTypeInfo = 0,  // logged at INFO, not counted globally
    ErrorTypeError = 1, // logged at ERROR, counts in TrackObject::sErrorCounter
    ErrorTypeFatal = 2, // logged at FATAL, counts in TrackObject::sFatalCounter
    ErrorTypeStop = 3,  // as ErrorTypeFatal; sendError stops the program on it
};

// What failed. A plain number chosen by the caller; error management neither
// interprets it nor gives it a text. Any 32-bit value may be passed.
enum ErrorCodes : std::int32_t {
    ErrorCodeNone = 0,
    ErrorCodeFileMissing = 1,
    ErrorCodeOpenFailed = 2,
    ErrorCodeReadFailed = 3,
    ErrorCodeWriteFailed = 4,
    ErrorCodeCoreStartFailed = 5,
    ErrorCodeInitFailed = 6,
    ErrorCodeThreadFailed = 7,
    ErrorCodeInvalidParameter = 8,
    ErrorCodeInvalidValue = 9,
    ErrorCodeSyncOverflow = 10,
    ErrorCodeNotFound = 11,
    ErrorCodeConnectFailed = 12,
    ErrorCodeSharedMemoryFailed = 13,
    ErrorCodeNotApplicable = 15,
    ErrorCodeCreateFailed = 16,
    ErrorCodeIncompatible = 17,
    ErrorCodeNotAnOutput = 18,
};

// One error report, passed and stored by value.
struct ErrorInfo
{
    ErrorType type = ErrorTypeInfo;
    ErrorCodes code = ErrorCodeNone;
    std::int32_t fileCode = 0; // FileCodes code of the reporting source file, -1 when unknown
    std::int32_t line = 0;
    timespec time {0, 0}; // real-time clock at the report
    QString text;
};
Q_DECLARE_METATYPE(ErrorInfo)

class ErrorReceiverInterface
{
public:
    virtual ~ErrorReceiverInterface();
    virtual void sendError(ErrorInfo info) = 0;
};

class ErrorManagement : public TrackObject
{
public:
    static ErrorManagement* getInstance();

    // Reports one error. file may be a full path; only its last component is
    // looked up in the file-code table. text is UTF-8. A copy of an error
    // (type 1 to 3; information is only logged) goes to the registered
    // receiver (outside the internal lock); reporting never stops the
    // program.
    static void Error(ErrorType type, ErrorCodes code, const QString& file, int line, const std::string& text);

    // Reports since program start.
    static int count();
    // A copy of the last report (all zero, empty text before the first).
    static ErrorInfo lastError();

    // Registers the one receiver (not owned; it must stay alive until it is
    // replaced or close() is called). A later call replaces it.
    //
    // Reports reach the receiver outside the internal lock, in the reporting
    // thread. Replacing or forgetting a receiver waits until every call into
    // the receiver made by other threads has returned, so that it may be
    // destroyed as soon as close() (or the replacing SetReceiver) returns. A
    // call made from inside the receiver's own sendError does not wait for
    // that call. The receiver must therefore not wait, in sendError, for the
    // thread that unregisters it.
    static void SetReceiver(ErrorReceiverInterface& receiver);
    // Forgets the receiver (waits as SetReceiver does).
    static void close();
    // Forgets this receiver if it is the registered one (waits as close()
    // does); a receiver registered in its place stays. For a receiver that
    // unregisters itself when it is destroyed.
    static void unregisterReceiver(ErrorReceiverInterface& receiver);

    static void setSystemInitialized();
    static void TrackMemorySize();

    // "Errorcode: <code>, File:<name>, Line:<line>, <text>"
    QString createTrackInfo(const ErrorInfo& info) const;
    // Logs the report at the level of its severity; the counters are
    // incremented whether or not the level is enabled.
    void logError(const ErrorInfo& info);

    // Forwards a report to the receiver. Without a receiver the first such
    // call records a "mReceiver not initialized" report as the last error.
    // After system start a report of type ErrorTypeStop stops the program.
    void sendError(ErrorInfo info);
    // Ends the Qt event loop with exit code 0.
    void shutDown();

    // Bytes of physical memory; clamped to the largest int on machines with
    // more than 2 GiB.
    int GetMemorySize() const;
    void TrackMemory();

    ErrorManagement(const ErrorManagement&) = delete;
    ErrorManagement& operator=(const ErrorManagement&) = delete;

private:
    ErrorManagement();
    ~ErrorManagement() override;

    // One call into the receiver, counted from its construction to its
    // destruction (ErrorManagement.cpp).
    class ReceiverCall;
    // Sets the receiver and waits for the other threads' calls into the one
    // it replaces.
    static void replaceReceiver(ErrorReceiverInterface* receiver);
    // As replaceReceiver, only while expected is the registered receiver.
    static void replaceReceiverIf(const ErrorReceiverInterface* expected, ErrorReceiverInterface* receiver);

    mutable std::mutex mMutex; // guards every member below
    std::condition_variable mCallsDone;
    // Calls into each receiver that have not returned yet.
    std::map<const ErrorReceiverInterface*, int> mCallsInFlight;
    bool mReceiverMissing = false;
    int mErrorCount = 0;
    bool mSystemInitialized = false;
    ErrorInfo mLastError;
    ErrorReceiverInterface* mReceiver = nullptr;
};
