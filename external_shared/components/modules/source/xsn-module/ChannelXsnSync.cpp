/*
 * Joins two inputs that arrive independently: positions in the device's voltage rings and cycle
 * messages from the sensors. A position starts a scan for the sync mark, whose result waits in
 * mLatched; a cycle message is copied into mRecord. Both handlers then test whether the two sides
 * match in time, so whichever comes last starts the calculation. That step adds voltages,
 * fundamentals and period times to mRecord and emits a copy of it. mQuality gathers the flags of
 * the inputs until a calculation has run.
 */
#include "ChannelXsnSync.h"

#include "MoCaFactory.h"

#include <cstring>

namespace {

// The order is that of the voltage channels in the record: the index of a name here is also the
// index of its read pointer and of its block.
const QString kVoltageRings[struct_xsn_samples::kVoltageChannels] = {
    QStringLiteral("U1N"), QStringLiteral("U2N"), QStringLiteral("U3N"), QStringLiteral("UN"),
    QStringLiteral("U12"), QStringLiteral("U23"), QStringLiteral("U31"),
};

constexpr float kSqrt2 = 1.4142135f;
constexpr float kThird = 0.33333334f;

bool flagged(const strEQT& r) { return (r.mEvent & ChannelXsnSync::kSyncMark) != 0; }

} // namespace

// The record is zeroed because parts of it are filled at different times. Setting frequency code 0
// here gives the sine table its steps before the first cycle arrives.
ChannelXsnSync::ChannelXsnSync()
    : ChannelBaseXsnSync(nullptr), mRecord(std::make_unique<struct_xsn_samples>())
{
    std::memset(mRecord->bytes, 0, sizeof(mRecord->bytes));
    mQualityPointer = mRbListEqt.createReadPointer(QStringLiteral("SampleQuality"), kRingSize, kRingReserve);
    for (int c = 0; c < struct_xsn_samples::kVoltageChannels; ++c) {
        mVoltagePointers[static_cast<std::size_t>(c)] =
            mRbListFloat.createReadPointer(kVoltageRings[c], kRingSize, kRingReserve);
    }
    configSysFreq(0);
}

// The read pointers go back to the lists that created them; the lists are members and still exist
// while this body runs.
ChannelXsnSync::~ChannelXsnSync()
{
    mRbListEqt.deleteReadPointer(mQualityPointer);
    for (RB_ReadPointer<float>*& p : mVoltagePointers) {
        mRbListFloat.deleteReadPointer(p);
    }
}

void ChannelXsnSync::calculateTriggerU(const XtqInput<unsigned int, Quality>& input)
{
    unsigned int position = 0;
    if (input.mXtq) {
        mQuality |= input.mXtq->getQualityFlags();
        // A negative value index selects no value, and the position stays 0. An index beyond the
        // record ends the call before any search or pairing.
        if (input.mValueIndex >= 0) {
            if (static_cast<quint32>(input.mValueIndex) >= input.mXtq->getNumberOfValues()) {
                if (!mTriggerUShortLogged) {
                    TRACK_ERROR("TriggerU record of " << input.mXtq->getNumberOfValues()
                                                      << " values has no value " << input.mValueIndex
                                                      << ", record dropped");
                    mTriggerUShortLogged = true;
                }
                return;
            }
            mTriggerUShortLogged = false;
            position = input.mXtq->getValue(static_cast<quint32>(input.mValueIndex));
        }
    }
    searchVoltageBufferPosition(position);
    if (allInputsReceived()) {
        calculateSynchronizedSamples();
    }
}

void ChannelXsnSync::calculateTriggerI(const XtqInput<float, Quality>& input)
{
    if (!input.mXtq) {
        return;
    }
    if (input.mXtq->getNumberOfValues() < struct_xsn_samples::kValues) {
        if (!mTriggerIShortLogged) {
            TRACK_ERROR("sensor cycle record of " << input.mXtq->getNumberOfValues() << " values, not "
                                                  << struct_xsn_samples::kValues << ", record dropped");
            mTriggerIShortLogged = true;
        }
        return;
    }
    mTriggerIShortLogged = false;
    // The copy comes first because the frequency code is read from mRecord. The sine table must
    // match that code before the calculation below uses it.
    copyCurrentInput(input);
    const int freq = mRecord->bytes[struct_xsn_samples::kSysFreqOffset];
    if (freq != mSysFreq) {
        configSysFreq(freq);
    }
    if (allInputsReceived()) {
        calculateSynchronizedSamples();
    }
}

// Replaces only the message part of mRecord, leaving the rest of the record as it was. The
// record's timestamp is kept for the comparison with the sync event.
void ChannelXsnSync::copyCurrentInput(const XtqInput<float, Quality>& input)
{
    mQuality |= input.mXtq->getQualityFlags();
    const timespec t = input.mXtq->getTimestamp();
    mSensorTime = Timespec32(static_cast<std::int32_t>(t.tv_sec), static_cast<std::int32_t>(t.tv_nsec));
    std::memcpy(mRecord->bytes + struct_xsn_samples::kMessageOffset,
                reinterpret_cast<const unsigned char*>(input.mXtq->data()) + struct_xsn_samples::kMessageOffset,
                struct_xsn_samples::kMessageSize);
}

// Code 0 stands for 50 Hz with 360 samples per period, code 1 for 60 Hz with 300; both amount to
// 18000 samples per second. Any other code keeps the last number of steps.
void ChannelXsnSync::configSysFreq(int sysFreq)
{
    mSysFreq = sysFreq;
    if (sysFreq == 0) {
        mSteps = 360;
    } else if (sysFreq == 1) {
        mSteps = 300;
    }
    mSinTable.configNumSteps(mSteps);
}

void ChannelXsnSync::searchVoltageBufferPosition(unsigned int position)
{
    if (mQualityPointer == nullptr) {
        return;
    }
    // Wraps the position into the ring: 25200 becomes 3600. If the ring has no continuous block of
    // kScanLength records there, this trigger searches nothing and the search state stays as it
    // is.
    mQualityPointer->setPos(static_cast<int>(position % static_cast<unsigned int>(kRingSize)));
    const strEQT* records = mQualityPointer->getContinuousRbData(kScanLength);
    if (records != nullptr) {
        scanRecords(records, position);
    }
}

// Runs a state machine whose state, counter and candidate outlive the call, so a period may begin
// in one block and end in the next. For that the blocks of successive calls must follow each other
// without gap or overlap, as mCounter counts records and not time.
void ChannelXsnSync::scanRecords(const strEQT* records, unsigned int position)
{
    for (int i = 0; i < kScanLength; ++i) {
        const strEQT& r = records[i];
        switch (mState) {
        case SearchState::Idle:
            if (flagged(r)) {
                mState = SearchState::EventFlagPending;
            }
            break;
        case SearchState::EventFlagPending:
            if (!flagged(r)) {
                // The first record after the mark is the sync position, and the last marked one
                // gives the reference time. With position 21590 and i = 20 the sync position wraps
                // to 10.
                mCandidate.position = static_cast<int>((position + static_cast<unsigned int>(i)) %
                                                       static_cast<unsigned int>(kRingSize));
                mCandidate.referenceTime = mPreviousTime;
                mEventTime = r.mTime;
                mPeriodQuality = r.mQuality;
                mCounter = 1;
                // The upper bits of the event word give the sync instant in thirds of a sample: a
                // shifted value of 1 gives 0.333, 2 gives 0.667.
                mSyncPhase = static_cast<float>(r.mEvent >> 28) * kThird;
                mState = SearchState::XsnEventOccurred;
            }
            break;
        case SearchState::XsnEventOccurred:
            // A new mark inside the period discards the candidate. The break leaves only the
            // switch, so mPreviousTime is still updated below.
            if (flagged(r)) {
                TRACK_WARN("unexpected State Transition:   XSN_EVENT_OCCURRED -> EVENT_FLAG_PENDING");
                mState = SearchState::EventFlagPending;
                break;
            }
            ++mCounter;
            mPeriodQuality |= r.mQuality;
            // The sync sample itself counted as 1, so this is the record 299 places after it, the
            // last one of a 60-Hz period. The quality holds the flags of those 300 records only.
            if (mCounter == 300) {
                mCandidate.end60 = r.mTime;
                mCandidate.quality60 = mPeriodQuality;
            }
            // An event is complete only after 360 records, whatever the frequency, because the
            // voltage window later read always has the 50-Hz length. Copying the candidate as a
            // whole lets the next search fill mCandidate without touching the event waiting in
            // mLatched.
            if (mCounter == 360) {
                mCandidate.end50 = r.mTime;
                mCandidate.quality50 = mPeriodQuality;
                mLatched = mCandidate;
                mFound = true;
                mState = SearchState::Idle;
            }
            break;
        }
        mPreviousTime = r.mTime;
    }
}

// Compares the cycle's time with that of the sync position and uses up the event on success, so
// one event completes at most one cycle. Without a match mFound stays set and a later cycle can
// still fit.
bool ChannelXsnSync::allInputsReceived()
{
    if (!mFound) {
        return false;
    }
    std::int64_t seconds = static_cast<std::int64_t>(mSensorTime.tv_sec) - mEventTime.tv_sec;
    std::int64_t nanoseconds = static_cast<std::int64_t>(mSensorTime.tv_nsec) - mEventTime.tv_nsec;
    // Brings the nanoseconds into 0 to 999999999 before the division. For 10.1 s against 9.9 s the
    // raw parts are 1 s and -800000000 ns, which become 0 s and 200000000 ns, a difference of
    // 200000 us. Exactly 500000 us is already outside the window.
    while (nanoseconds < 0) {
        nanoseconds += 1000000000;
        --seconds;
    }
    while (nanoseconds >= 1000000000) {
        nanoseconds -= 1000000000;
        ++seconds;
    }
    const std::int64_t difference = seconds * 1000000 + nanoseconds / 1000;
    if (difference > -kWindowUs && difference < kWindowUs) {
        mFound = false;
        return true;
    }
    return false;
}

// The order matters: sending reads the period's end time and the quality that calculateTimeQuality
// puts in place. Clearing mQuality last starts the collection for the next cycle.
void ChannelXsnSync::calculateSynchronizedSamples()
{
    calculateVoltageSamples();
    calculateTimeQuality();
    sendXsnSamples();
    mQuality = 0;
}

void ChannelXsnSync::calculateVoltageSamples()
{
    // The four arrays always take 120, 90, 60 and 30 values, which at 60 Hz
    // reach behind the 307 samples of the period: the 50-Hz window is read
    // in one piece at both frequencies, so that no value comes from outside
    // it (the ones behind a 60-Hz period carry no meaning).
    const int window = 367;
    const int period = mSysFreq != 0 ? 300 : 360;
    for (int c = 0; c < struct_xsn_samples::kVoltageChannels; ++c) {
        RB_ReadPointer<float>* p = mVoltagePointers[static_cast<std::size_t>(c)];
        if (p == nullptr) {
            continue;
        }
        // Starts six samples before the sync position, since the coarsest reduction reaches that
        // far back. The window covers -6 to 360 relative to the sync position, and the
        // calculations below use -6 to 359. A channel without a window is skipped, its bytes in
        // mRecord unchanged.
        p->setPos(mLatched.position - kLookBack);
        const float* samples = p->getContinuousRbData(static_cast<unsigned int>(window));
        if (samples == nullptr) {
            continue;
        }
        const float* s = samples + kLookBack;
        copyDecimateVoltageSamples(s, c);
        std::complex<float> h1;
        calculateComplexBaseHarmU(h1, s, period);
        const std::size_t at = struct_xsn_samples::voltageH1Offset(c);
        xsn::writeFloat(mRecord->bytes, at, h1.real());
        xsn::writeFloat(mRecord->bytes, at + 4, h1.imag());
    }
}

// The start shifts and added fractions belong together: they centre the first output of each rate
// on the same instant, x samples after the sync position. For factor 4 the weights centre on 1.5 +
// x + 0.5 from the start, which lies at -2, giving x; for factor 3 it is 1 + x from -1, again x.
// Changing one of the two alone would shift that curve against the others.
void ChannelXsnSync::copyDecimateVoltageSamples(const float* first, int channel)
{
    float out[struct_xsn_samples::kMaxSamples];
    const std::size_t base = struct_xsn_samples::voltageChannelOffset(channel);
    const float x = mSyncPhase;
    decimate(out, first - 1, 120, 3, x);
    std::memcpy(mRecord->bytes + base, out, 120 * sizeof(float));
    decimate(out, first - 2, 90, 4, x + 0.5f);
    std::memcpy(mRecord->bytes + base + struct_xsn_samples::kVoltage90Offset, out, 90 * sizeof(float));
    decimate(out, first - 3, 60, 6, x + 0.5f);
    std::memcpy(mRecord->bytes + base + struct_xsn_samples::kVoltage60Offset, out, 60 * sizeof(float));
    decimate(out, first - 6, 30, 12, x + 0.5f);
    std::memcpy(mRecord->bytes + base + struct_xsn_samples::kVoltage30Offset, out, 30 * sizeof(float));
}

// Reads count * factor + 1 values, as the last output also needs the sample after its group. With
// factor 3, fraction 1/3 and the values 3, 6, 9, 12 the sum is 2 + 6 + 9 + 4 = 21 and the output
// 7.
void ChannelXsnSync::decimate(float* out, const float* in, int count, int factor, float fraction) const
{
    if (factor <= 1) {
        std::memcpy(out, in, static_cast<std::size_t>(count) * sizeof(float));
        return;
    }
    const float scale = 1.0f / static_cast<float>(factor);
    for (int k = 0; k < count; ++k) {
        const float* v = in + factor * k;
        float sum = (1.0f - fraction) * v[0];
        for (int j = 1; j < factor; ++j) {
            sum += v[j];
        }
        sum += fraction * v[factor];
        out[k] = sum * scale;
    }
}

// Correlates the samples with sine and cosine, which needs a table of one period in n steps. The
// scale makes the magnitude an RMS value: a sine of 325.3 peak gives about 230. A pure sine
// starting at zero has only a real part, and a leading one a positive imaginary part.
void ChannelXsnSync::calculateComplexBaseHarmU(std::complex<float>& result, const float* first, int n) const
{
    float re = 0.0f;
    float im = 0.0f;
    const int steps = std::min(n, mSinTable.getNumSteps());
    for (int k = 0; k < steps; ++k) {
        re += first[k] * mSinTable.getSin(k);
        im += first[k] * mSinTable.getCos(k);
    }
    const float scale = n > 0 ? kSqrt2 / static_cast<float>(n) : 0.0f;
    re *= scale;
    im *= scale;
    // Moves the phase from the sync position to the true sync instant between two samples. A sync
    // phase of 1/3 with n = 360 turns the result by a third of a degree.
    const float theta = mSyncPhase * 6.2831855f / static_cast<float>(n > 0 ? n : 1);
    const float c = std::cos(theta);
    const float s = std::sin(theta);
    result = std::complex<float>(re * c - im * s, im * c + re * s);
}

// The sync time is that of the last marked sample before the period. The frequency code picks the
// matching end time and quality; a code other than 0 or 1 changes neither.
void ChannelXsnSync::calculateTimeQuality()
{
    xsn::writeTime(mRecord->bytes, struct_xsn_samples::kSyncTimeOffset,
                   {mLatched.referenceTime.tv_sec, mLatched.referenceTime.tv_nsec});
    if (mSysFreq == 0) {
        xsn::writeTime(mRecord->bytes, struct_xsn_samples::kPeriodEndTimeOffset,
                       {mLatched.end50.tv_sec, mLatched.end50.tv_nsec});
        mQuality |= mLatched.quality50;
    } else if (mSysFreq == 1) {
        xsn::writeTime(mRecord->bytes, struct_xsn_samples::kPeriodEndTimeOffset,
                       {mLatched.end60.tv_sec, mLatched.end60.tv_nsec});
        mQuality |= mLatched.quality60;
    }
}

void ChannelXsnSync::sendXsnSamples()
{
    const xsn::Time end = xsn::readTime(mRecord->bytes, struct_xsn_samples::kPeriodEndTimeOffset);
    // The record is stamped with the end of the period, not with the time of the sensor message. A
    // value count that differs from the one requested means the memory was not obtained, so
    // nothing may be copied into it.
    VtqPointer out = Vtq::create(static_cast<quint32>(struct_xsn_samples::kValues), end.sec, end.nsec, mQuality);
    if (out->getNumberOfValues() != struct_xsn_samples::kValues) {
        TRACK_ERROR("no memory for a synchronised cycle record, cycle dropped");
        return;
    }
    std::memcpy(out->data(), mRecord->bytes, struct_xsn_samples::kSize);
    emit signalXsn_samples(out);
}

OX_REGISTER_MOCA_CLASS(ChannelXsnSync);
