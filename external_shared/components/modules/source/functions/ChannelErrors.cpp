#include "ChannelErrors.h"

#include "DeliveryBacklog.h"
#include "ThreadMailbox.h"

#include "TimeUtils.h"


ChannelErrors::ChannelErrors(QObject* parent) : ChannelBaseErrors(parent)
{
    // Its reports are asked for by one queued call at a time (sendError):
    // dropping that call would stop the recording, so its queue is not
    // bounded by dropping.
    DeliveryBacklog::untrack(this);
    for (ItqPointer& entry : mHistory) {
        entry = Itq::create(kEntryValues, 0, 0, QualityFlags::Ok);
    }
}

ChannelErrors::~ChannelErrors()
{
    // Before anything of the channel goes: a delivery under way ends first.
    if (mRegistered) {
        ErrorManagement::unregisterReceiver(*this);
    }
}

bool ChannelErrors::initialize()
{
    const bool result = ChannelBaseErrors::initialize();
    Outputs outputs;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mNonVolatile.readParameters();
        outputs = takeOutputs();
    }
    // The restored absolute count is published from the start.
    emitValues(outputs);
    // The last report before the registration, taken before it: a report
    // that arrives once registered is delivered, and not taken twice.
    const int earlier = ErrorManagement::count();
    const ErrorInfo last = ErrorManagement::lastError();
    ErrorManagement::SetReceiver(*this);
    mRegistered = true;
    if (earlier > 0 && last.type != ErrorTypeInfo) {
        sendError(last);
    }
    return result;
}

void ChannelErrors::sendError(ErrorInfo info)
{
    bool ask = false;
    {
        std::lock_guard<std::mutex> lock(mQueueMutex);
        mPending.push_back(std::move(info));
        ask = !mRecordingAsked;
        mRecordingAsked = true;
    }
    // Through the thread's mailbox, behind the records sent to the channel
    // before and ahead of those sent after: a reset sent after the report
    // clears it (one of Qt's own queued calls could be overtaken by a
    // record riding a wake-up queued before it).
    if (ask) {
        threadmailbox::post(
            thread(), this,
            [](QObject* receiver, void*, const std::shared_ptr<void>&) {
                static_cast<ChannelErrors*>(receiver)->recordPending();
            },
            nullptr, nullptr);
    }
}

void ChannelErrors::recordPending()
{
    Outputs outputs;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        std::vector<ErrorInfo> batch;
        {
            std::lock_guard<std::mutex> queueLock(mQueueMutex);
            batch.swap(mPending);
            mRecordingAsked = false;
        }
        if (batch.empty()) {
            return;
        }
        for (const ErrorInfo& info : batch) {
            calculateNewValue(info);
        }
        // Written unless the image equals the last one written.
        mNonVolatile.writeParameters();
        outputs = takeOutputs();
    }
    // Outside the mutex: a receiver of the outputs may report an error.
    emitValues(outputs);
}

void ChannelErrors::calculateNewValue(const ErrorInfo& info)
{
    for (int i = kHistory - 1; i > 0; --i) {
        mHistory[static_cast<size_t>(i)] = std::move(mHistory[static_cast<size_t>(i - 1)]);
    }
    mHistory[0] = createItqValue(info);
    ++mCount;
    ++mNonVolatile.mErrorCount;
}

ItqPointer ChannelErrors::createItqValue(const ErrorInfo& info)
{
    ItqPointer record = Itq::create(kEntryValues, info.time, QualityFlags::Ok);
    record->setValue(static_cast<quint32>(info.code), 0);
    record->setValue(static_cast<quint32>(info.fileCode), 1);
    record->setValue(static_cast<quint32>(info.line), 2);
    return record;
}

void ChannelErrors::calculateResetcount(const XtqInput<EtqFake, Quality>& /*input*/)
{
    Outputs outputs;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mCount = 0;
        outputs = takeOutputs();
    }
    emitValues(outputs);
}

ChannelErrors::Outputs ChannelErrors::takeOutputs() const
{
    Outputs outputs;
    outputs.history = mHistory;
    const timespec now = TimeUtils::getTime();
    outputs.count = Itq::create(1u, now, QualityFlags::Ok);
    outputs.count->setValue(mCount, 0);
    outputs.absoluteCount = Itq::create(1u, now, QualityFlags::Ok);
    outputs.absoluteCount->setValue(mNonVolatile.mErrorCount, 0);
    return outputs;
}

void ChannelErrors::emitValues(const Outputs& outputs)
{
    // The history records never change once made: they go out as they are.
    emit signalErr_0(outputs.history[0]);
    emit signalErr_1(outputs.history[1]);
    emit signalErr_2(outputs.history[2]);
    emit signalErr_3(outputs.history[3]);
    emit signalErr_4(outputs.history[4]);
    emit signalErr_5(outputs.history[5]);
    emit signalErr_6(outputs.history[6]);
    emit signalErr_7(outputs.history[7]);
    emit signalErr_8(outputs.history[8]);
    emit signalErr_9(outputs.history[9]);
    emit signalCount(outputs.count);
    emit signalAbscount(outputs.absoluteCount);
}

ItqPointer ChannelErrors::historyEntry(int index) const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return index >= 0 && index < kHistory ? mHistory[static_cast<size_t>(index)] : ItqPointer();
}

quint32 ChannelErrors::count() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mCount;
}

quint32 ChannelErrors::absoluteCount() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mNonVolatile.mErrorCount;
}
