/*
 * Walks a single read pointer through the 40-slot signal ring. createReadPointers has to succeed
 * first; until then the position reads as 0 and the pre-trigger time as zero. getPretriggerUtc
 * moves that pointer by itself, whereas getSignalBufferValue moves the pointer its caller hands in
 * and folds each record into the caller's statistics.
 */
#include "SignalReader.h"

#include "PqEventLoggerBase.h"

namespace logger {

SignalReader::SignalReader() : RingbufferReader("SignalReader")
{
    mNumLoggers = 1;
    mCurrentUtc.assign(1, timespec {});
}

SignalReader::~SignalReader() { mSignalBuffers.deleteReadPointer(mSignalPointer); }

bool SignalReader::createReadPointers()
{
    if (mSignalPointer == nullptr) {
        mSignalPointer = mSignalBuffers.createReadPointer(getRingbufferName(0), RingSize, 0);
    }
    return mSignalPointer != nullptr;
}

QString SignalReader::getRingbufferName(int) { return QStringLiteral("SignalsU"); }

int SignalReader::getRingBufferIndex() { return mSignalPointer != nullptr ? mSignalPointer->getPos() : 0; }

// Forward distance around the ring: from 38 to 3 is 40 - 38 + 3 = 5. Equal positions give 0, so a
// full lap looks the same as no movement.
int SignalReader::getDifference(int from, int to) { return to >= from ? to - from : RingSize - from + to; }

// Widened before adding, so that the sum cannot overflow int before it is wrapped.
int SignalReader::add(int a, int b) { return rbdetail::wrap(static_cast<long long>(a) + b, RingSize); }

timespec SignalReader::getPretriggerUtc(DisturbanceInfos& infos, unsigned)
{
    if (mSignalPointer == nullptr) {
        return timespec {};
    }
    const int count = DisturbStateMachine::clampToRing(mPretriggerCount, RingSize, "SignalReader pre-trigger");
    // Moves mSignalPointer itself and does not put it back, so a caller reading through it has to
    // place it again afterwards.
    mSignalPointer->setPos(infos.writeIndex);
    mSignalPointer->setPosOffset(-count);
    SignalRecord record;
    mSignalPointer->readBuffer(&record, 1);
    return record.mTime;
}

SignalReader::SignalRecord SignalReader::getSignalBufferValue(PhaseData* statistics,
                                                              RB_ReadPointer<SignalRecord>* pointer, bool first)
{
    SignalRecord record;
    if (pointer == nullptr) {
        return record;
    }
    pointer->advance();
    record = *pointer->current();
    mLastReadIndex = pointer->getPos();
    if (!mCurrentUtc.empty()) {
        mCurrentUtc[0] = record.mTime;
    }
    if (statistics == nullptr) {
        return record;
    }
    for (int k = 0; k < NumSignals; ++k) {
        PhaseData& d = statistics[k];
        const float v = record.mValue[k];
        // Both extremes start from a real value: 3.0 followed by 2.5 and 4.0 ends as 2.5 and 4.0.
        // Starting from zero would hold the minimum of positive voltages at 0.
        if (first) {
            d.startTime = record.mTime;
            d.minimum = v;
            d.maximum = v;
            continue;
        }
        if (v < d.minimum) {
            d.minimum = v;
        }
        if (v > d.maximum) {
            d.maximum = v;
        }
    }
    return record;
}

bool SignalReader::deleteLoggers(bool all, DisturbBase** recorders) { return deleteEveryLogger(all, recorders); }

bool SignalReader::flushLoggers(DisturbBase** recorders) { return flushEveryLogger(recorders); }

} // namespace logger
