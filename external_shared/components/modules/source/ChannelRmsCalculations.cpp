// The window calculations of the RMS module and the quantities derived from
// a closed 10/12-period window. This first version steps the window
// calculations and fills the directly measured values; the derived
// quantities (apparent and reactive powers, power factors, means,
// deviations, unbalance ratios, quadrants) follow.

#include "ChannelRms.h"

#include <cmath>

namespace {

// Voltage calculations in the order of voltage row 0 of the half-period
// record, with their output indexes.
constexpr int kVoltageChannels[7] = {MeasType::RMS_U1N, MeasType::RMS_U2N, MeasType::RMS_U3N, MeasType::RMS_UN,
                                     MeasType::RMS_U12, MeasType::RMS_U23, MeasType::RMS_U31};
// Runs in parallel with kVoltageChannels: entry k names the element of mOut that receives the main
// result of channel k, so RMS_U1N goes to mOut[1]. The two tables must be changed together.
constexpr int kVoltageOut[7] = {1, 2, 3, 4, 5, 6, 7};
// Row-1 entries of the second-harmonic calculations.
constexpr int kH2Row[6] = {0, 1, 2, 4, 5, 6};

} // namespace

// Takes the calculations one step further and returns true only if a main window closed in this
// step. Just then are the later stages run and mOutUxn refreshed.
bool ChannelRms::rmsCalculation(unsigned int n, int events)
{
    float q[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    // All calculations that are in use advance inside this call, also when it returns false, so it
    // may not be skipped for a step. The four q values reach rmsIndirect only through these
    // locals.
    if (!rmsDirect(n, events, q[0], q[1], q[2], q[3], systemType())) {
        return false;
    }
    zeroPointSupression();
    rmsIndirect(q[0], q[1], q[2], q[3], systemType());
    rmsQuadrants();
    zeroPointSupressionAsymetry();
    // Copied last, so that mOutUxn takes over mOut[1] to mOut[4] as the stages above have left
    // them.
    for (int i = 0; i < 4; ++i) {
        mOutUxn[i] = mOut[1 + i];
    }
    return true;
}

// Gives every active calculation the same n and event word once and puts each finished result in
// its place. The return value tells whether a main window of at least one of the seven voltage
// channels closed.
bool ChannelRms::rmsDirect(unsigned int n, int events, float& q1, float& q2, float& q3, float& q4,
                           EnumSystemType type)
{
    const std::uint32_t ev = static_cast<std::uint32_t>(events);
    // Quality and event word start afresh on every call, so they stay Ok and 0 unless the main
    // quality calculation further down fills them in.
    mIntervalQuality = QualityFlags::Ok;
    mEventOr = 0;
    bool mainClosed = false;
    // Notes for each channel whether a half-period value was finished in this call. The
    // synchronisation and the timestamps below depend on it.
    bool half[kNumSampleChannels] = {};

    // Null if there is no half-period record or it has no voltage row. The calculations still have
    // to be stepped then; only their half-period values are dropped.
    tRms1_2_U* row0 = mRms1_2 && !mRms1_2->voltages().isEmpty() ? &mRms1_2->voltages()[0] : nullptr;
    for (int k = 0; k < 7; ++k) {
        const int ch = kVoltageChannels[k];
        bool v0 = false;
        bool v1 = false;
        bool r0 = false;
        bool r1 = false;
        float x0 = 0.0f;
        float x1 = 0.0f;
        // One call delivers two independent results: v0, x0 and r0 belong to the main window, v1,
        // x1 and r1 to the half-period value. Either can be finished without the other.
        mRmsCalc[ch].calcSingleRms(ev, n, v0, x0, r0, v1, x1, r1);
        if (v0) {
            mOut[kVoltageOut[k]] = x0;
            mainClosed = true;
        }
        if (v1) {
            half[ch] = true;
            if (row0 != nullptr) {
                (*row0)[k] = x1;
            }
        }
        // The error flags collect over channels and calls. Nothing in this function clears them.
        mErrorMain = mErrorMain || r0;
        mErrorRms1_2 = mErrorRms1_2 || r1;
    }

    // The targets are not in ascending order: calculation 0 writes to 54, 1 to 52 and 2 to 53. The
    // current side below uses the same pattern with 57, 55 and 56.
    const int unbOut[3] = {54, 52, 53};
    for (int k = 0; k < 3; ++k) {
        bool valid = false;
        bool reset = false;
        float x = 0.0f;
        mUnbCalc[k].calcSingleRms(ev, n, valid, x, reset);
        if (valid) {
            mOut[unbOut[k]] = x;
        }
    }
    if (mainClosed) {
        mOut[8] = mOut[4];
    }

    // Stays zero if the current calculation is inactive or no main window closes, and that is what
    // the caller then receives.
    float q[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    // While this is inactive, the current and power calculations are not stepped, and this block
    // leaves their outputs as they were.
    if (mCurrentModulSelector.isCurrentCalculationActive()) {
        tRms1_2_I* row = mRms1_2 && !mRms1_2->currents().isEmpty() ? &mRms1_2->currents()[0] : nullptr;
        for (int k = 0; k < 4; ++k) {
            // Relies on the four current channels having consecutive numbers from RMS_I1 on.
            const int ch = MeasType::RMS_I1 + k;
            bool v0 = false;
            bool v1 = false;
            bool r0 = false;
            bool r1 = false;
            float x0 = 0.0f;
            float x1 = 0.0f;
            mRmsCalc[ch].calcSingleRms(ev, n, v0, x0, r0, v1, x1, r1);
            if (v0) {
                mOut[10 + k] = x0;
            }
            if (v1) {
                half[ch] = true;
                if (row != nullptr) {
                    (*row)[k] = x1;
                }
            }
            mErrorMain = mErrorMain || r0;
            mErrorRms1_2 = mErrorRms1_2 || r1;
        }
        {
            bool valid = false;
            bool reset = false;
            float x = 0.0f;
            // This channel uses the form with a single result, so it supplies no half-period
            // value.
            mRmsCalc[MeasType::RMS_IPE].calcSingleRms(ev, n, valid, x, reset);
            if (valid) {
                mOut[15] = x;
            }
        }
        const int unbCurrentOut[3] = {57, 55, 56};
        for (int k = 0; k < 3; ++k) {
            bool valid = false;
            bool reset = false;
            float x = 0.0f;
            // The first three of these calculations belong to the voltages and were stepped above;
            // the currents use the next three.
            mUnbCalc[3 + k].calcSingleRms(ev, n, valid, x, reset);
            if (valid) {
                mOut[unbCurrentOut[k]] = x;
            }
        }
        if (mainClosed) {
            mOut[14] = mOut[13];
            if (static_cast<int>(type) == 8) {
                adjustPhiAron();
            }
        }
        // Calculations 0 to 3 deliver to a and the later ones to b. Both start at zero on each
        // call, so the power windows have to close in the same call as the main voltage window for
        // their values to count below.
        float a[4] = {};
        float b[4] = {};
        for (int k = 0; k < kNumPowerCalcs; ++k) {
            bool valid = false;
            bool reset = false;
            float x = 0.0f;
            mPowerCalc[k].calcSingleRms(ev, n, valid, x, reset);
            if (valid) {
                (k < 4 ? a[k] : b[k - 4]) = x;
            }
        }
        if (mainClosed) {
            for (int i = 0; i < 4; ++i) {
                // Turns the pair (a, b) by the correction held in mK1 and mK2. With factors 1 and
                // 0 the output is a and q is b; with 0 and 1 the output is b and q is -a.
                mOut[17 + i] = mK1[i] * a[i] + mK2[i] * b[i];
                q[i] = mK1[i] * b[i] - mK2[i] * a[i];
            }
        }
    }
    q1 = q[0];
    q2 = q[1];
    q3 = q[2];
    q4 = q[3];

    // Needs the complete half array, so it comes after the voltage and current loops; the same
    // holds for the timestamps.
    synchronizeRms1_2(n, half);
    setRms1_2_Timestamps(half);

    const int t = static_cast<int>(type);
    const bool scaledType = t == 4 || t == 5 || t == 6;
    if (params().CalculateH2) {
        // The second-harmonic values go to voltage row 1, so the record must have at least two
        // rows. Otherwise the calculations are stepped and their results dropped.
        tRms1_2_U* row1 = mRms1_2 && mRms1_2->voltages().size() > 1 ? &mRms1_2->voltages()[1] : nullptr;
        for (int k = 0; k < kNumH2Calcs; ++k) {
            bool valid = false;
            bool reset = false;
            float x = 0.0f;
            mH2Calc[k].calcSingleRms(ev, n, valid, x, reset);
            if (valid && row1 != nullptr) {
                (*row1)[kH2Row[k]] = (scaledType && k < 3) ? x * 0.57735026f : x;
            }
        }
    }
    // The outputs are scaled in place and keep their values between calls. Without the test for a
    // closed window, an output would shrink further on every step. A value of 400 becomes about
    // 230.94.
    if (scaledType && mainClosed) {
        for (int i : {1, 2, 3, 17, 18, 19}) {
            mOut[i] *= 0.57735026f;
        }
    }

    {
        bool valid = false;
        bool reset = false;
        float x = 0.0f;
        Quality quality = QualityFlags::Ok;
        mFreqCalc.calcSingleRms(ev, n, valid, x, quality, reset);
        if (valid) {
            mFrequency10s = x;
            mFrequency10sValid = true;
            // Quality bits are added to those already collected, so a later good result does not
            // wipe out an earlier bad one.
            mFreqQuality |= quality;
        }
    }
    {
        bool valid = false;
        bool reset = false;
        Quality quality = QualityFlags::Ok;
        unsigned int unused = 0;
        mQualityCalc[QualityUnsync].calcSingleRms(ev, n, valid, quality, unused, reset);
        if (valid) {
            mUnsyncValid = true;
            mUnsyncQuality |= quality;
        }
        mErrorUnsync = mErrorUnsync || reset;
    }
    {
        bool valid = false;
        bool reset = false;
        // Writes straight into the members that were reset at the top. handleBadMeasValues later
        // bases its decision on this mIntervalQuality.
        mQualityCalc[QualityMain].calcSingleRms(ev, n, valid, mIntervalQuality, mEventOr, reset);
        mErrorMain = mErrorMain || reset;
    }
    for (int i = 0; i < kNumSyncPoints; ++i) {
        bool valid = false;
        bool reset = false;
        Quality quality = QualityFlags::Ok;
        unsigned int unused = 0;
        mQualityCalc[QualityHalf0 + i].calcSingleRms(ev, n, valid, quality, unused, reset);
        if (valid && mRms1_2) {
            // Each synchronisation point adds its bits to the quality the record already has
            // instead of replacing it.
            mRms1_2->setQuality(mRms1_2->getQuality() | quality);
        }
    }
    return mainClosed;
}

void ChannelRms::zeroPointSupression() {}

void ChannelRms::supressZeroPoint(float* value, float* p, float* q, int channel)
{
    (void)value;
    (void)p;
    (void)q;
    (void)channel;
}

void ChannelRms::rmsIndirect(float q1, float q2, float q3, float q4, EnumSystemType type)
{
    (void)q1;
    (void)q2;
    (void)q3;
    (void)q4;
    (void)type;
    // freqCalculation writes the same element, so it has to run after this for its value to
    // remain.
    mOut[31] = 0.0f;
}

float ChannelRms::sumSystemValues(float a, float b, float c, float d, EnumSystemType type)
{
    (void)type;
    return a + b + c + d;
}

void ChannelRms::calcPf(float p, float q, float s, float& pf, float& qs, float& lf, float limit)
{
    // Avoids the division for small s. The separate test for zero is needed when limit is 0,
    // because s < limit is then false for s = 0.
    if (s < limit || s == 0.0f) {
        pf = 1.0f;
        qs = 0.0f;
        lf = 0.0f;
        return;
    }
    pf = p / s;
    qs = q / s;
    // Takes its size from the magnitude of p and its sign from q alone. With p = 80, q = -60 and s
    // = 100, pf is 0.8, qs is -0.6 and lf is -(1 - 0.8) = -0.2; with p = -80, lf stays the same
    // while pf becomes -0.8.
    lf = (1.0f - std::fabs(p) / s) * (q < 0.0f ? -1.0f : 1.0f);
}

void ChannelRms::overdevUnderdev(EnumSystemType type)
{
    (void)type;
}

void ChannelRms::rmsQuadrants() {}

void ChannelRms::zeroPointSupressionAsymetry() {}

// Zero counts as positive for both arguments, so p = 0 and q = 0 give quadrant 1. A negative p
// gives 2 or 3, depending on the sign of q.
int ChannelRms::getQuadrant(float p, float q)
{
    if (p < 0.0f) {
        return q < 0.0f ? 3 : 2;
    }
    return q < 0.0f ? 4 : 1;
}

int ChannelRms::getQuadrant(float p, float q, float s, float limit)
{
    // Quadrant 0 means that s is too small for a statement; s equal to limit still gets a real
    // quadrant.
    return s < limit ? 0 : getQuadrant(p, q);
}

void ChannelRms::adjustPhiAron() {}

void ChannelRms::freqCalculation(const tRbSamplesInfo& info)
{
    mOut[31] = info.pruFrequency();
}

// Keeps a copy of the outputs of each good interval and puts it back when an interval is bad.
// mIntervalQuality must already hold the result of the interval in question.
void ChannelRms::handleBadMeasValues()
{
    if ((mIntervalQuality & QualityFlags::BadSampleQuality) == 0) {
        mOutLastGood = mOut;
        // The frozen flag limits the messages to the changes of state, one on freezing and one on
        // resuming, instead of one per interval.
        if (mFrozenRms10_12) {
            TRACK_WARN("Rms10/12: continue Measurement, after freeze");
            mFrozenRms10_12 = false;
        }
        return;
    }
    if (!mFrozenRms10_12) {
        TRACK_WARN("Rms10/12: bad Sample Quality: " << static_cast<unsigned int>(mIntervalQuality)
                                                    << " , freeze Meas-Values");
        mFrozenRms10_12 = true;
    }
    // Replaces the whole output set, not single values, so the outputs stay consistent with each
    // other.
    mOut = mOutLastGood;
    // The flag is added to the existing bits, so a consumer can still see why the values were
    // held.
    mIntervalQuality |= QualityFlags::ValueManipulated;
}

void ChannelRms::handleBadMeasValuesRms1_2()
{
    if (!mRms1_2) {
        return;
    }
    // Read once into a local, so that the test, the message and the new quality below all start
    // from the same bits.
    const Quality quality = mRms1_2->getQuality();
    if ((quality & QualityFlags::BadSampleQuality) == 0) {
        if (mFrozenRms1_2) {
            TRACK_WARN("Rms1/2: continue Measurement, after freeze");
            mFrozenRms1_2 = false;
        }
        return;
    }
    if (!mFrozenRms1_2) {
        TRACK_WARN("Rms1/2:  bad Sample Quality: " << static_cast<unsigned int>(quality) << " , freeze Meas-Values");
        mFrozenRms1_2 = true;
    }
    // Only the quality of the record is changed here. The mark is set for every bad record, while
    // the message above appears just at the start of a bad stretch.
    mRms1_2->setQuality(quality | QualityFlags::ValueManipulated);
}

// Sets disabled outputs to zero in the array passed in. A caller that still needs the unmasked
// values must pass a copy.
void ChannelRms::rmsMask(ChannelOutputRmsOut<float>& out)
{
    for (int k = 0; k < kNumOutValues; ++k) {
        if (!isEnabled(k)) {
            out[k] = 0.0f;
        }
    }
}
