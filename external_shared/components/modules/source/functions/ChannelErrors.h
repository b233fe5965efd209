#pragma once
// The error counter (module type Errors): the receiver of the program's
// error reports. It keeps the ten most recent errors (code, source-file code
// and line, with the error's time) on Err_0 (newest) to Err_9, counts the
// errors since the last reset (Count) and all errors ever received
// (Abscount, kept in the FRAM).
//
// Reports arrive in whatever thread makes them. sendError only queues a
// copy and asks the module's thread to record the queue: there, under the
// channel's mutex, the history and the counts take every queued report, the
// FRAM record is written once and the outputs are published once. A report
// made while a batch is recorded waits for the next batch, so a report
// raised from inside the recording neither deadlocks nor recurses. The
// reset takes the same mutex. The destructor unregisters the channel; error
// management waits for a delivery under way, so no report reaches a
// destroyed channel.

#include "ChannelBaseErrors.h"
#include "ErrorManagement.h"

#include <array>
#include <mutex>
#include <vector>

class ChannelErrors : public ChannelBaseErrors, public ErrorReceiverInterface
{
    Q_OBJECT

public:
    static constexpr int kHistory = 10;
    static constexpr quint32 kEntryValues = 3;

    explicit ChannelErrors(QObject* parent = nullptr);
    ~ChannelErrors() override;

    // Restores the absolute count, publishes the outputs, registers the
    // channel with error management and records the last error reported
    // before.
    bool initialize() override;
    // Any thread: queues the report for the module's thread.
    void sendError(ErrorInfo info) override;
    void calculateResetcount(const XtqInput<EtqFake, Quality>& input) override;

    // The history record of one error: code, file code, line; the error's time.
    static ItqPointer createItqValue(const ErrorInfo& info);

    // What the channel holds now (taken under its mutex).
    ItqPointer historyEntry(int index) const;
    quint32 count() const;
    quint32 absoluteCount() const;

public slots:
    // Records every queued report (the module's thread).
    void recordPending();

private:
    struct Outputs
    {
        std::array<ItqPointer, kHistory> history;
        ItqPointer count;
        ItqPointer absoluteCount;
    };

    // The caller holds mMutex.
    void calculateNewValue(const ErrorInfo& info);
    Outputs takeOutputs() const;
    void emitValues(const Outputs& outputs);

    // Guards the history and both counts (and the FRAM record's counter).
    mutable std::mutex mMutex;
    std::array<ItqPointer, kHistory> mHistory;
    quint32 mCount = 0;

    // The reports not yet recorded; its own lock, which is never held while
    // calling out, so that sendError never waits for a recording.
    std::mutex mQueueMutex;
    std::vector<ErrorInfo> mPending;
    bool mRecordingAsked = false;
    bool mRegistered = false;
};
