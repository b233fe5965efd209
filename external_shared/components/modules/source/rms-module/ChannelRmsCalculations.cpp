// The window calculations of the RMS module and the quantities derived from
// a closed 10/12-period window: zero-point suppression, apparent and
// reactive powers, system sums, power factors, means and deviations,
// symmetrical-component ratios, deviations from the nominal voltages and
// the energy directions.

#include "ChannelRms.h"

#include "ErrorManagement.h"
#include "RmsOutIndex.h"
#include "SystemTypeUtils.h"

#include <algorithm>
#include <cmath>
#include <string>

using namespace rmsout;

namespace {

// Voltage calculations in the order of voltage row 0 of the half-period
// record, with their output indexes.
constexpr int kVoltageChannels[7] = {MeasType::RMS_U1N, MeasType::RMS_U2N, MeasType::RMS_U3N, MeasType::RMS_UN,
                                     MeasType::RMS_U12, MeasType::RMS_U23, MeasType::RMS_U31};
// Runs parallel to kVoltageChannels: index k names the same voltage in both arrays and is also its
// entry in voltage row 0, so k = 4 is U12 in all three. Reordering one array alone would file
// values under the wrong voltage.
constexpr int kVoltageOut[7] = {kOutU1N, kOutU2N, kOutU3N, kOutUNE, kOutU12, kOutU23, kOutU31};
// Row-1 entries of the second-harmonic calculations.
constexpr int kH2Row[6] = {0, 1, 2, 4, 5, 6};

} // namespace

// Every step goes through rmsDirect, but the derived quantities are worked out only when the main
// window closed; otherwise the method answers false and leaves them alone. The order matters:
// suppression comes first so that S, Q and the ratios follow from the suppressed values, the
// quadrants need the finished P and Q, and the asymmetry suppression comes last because it clears
// results of rmsIndirect.
bool ChannelRms::rmsCalculation(unsigned int n, int events)
{
    // Only the signs of these four values are used later; rmsIndirect takes the magnitude of each
    // reactive power from S and P.
    float q[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    if (!rmsDirect(n, events, q[0], q[1], q[2], q[3], systemType())) {
        return false;
    }
    zeroPointSupression();
    rmsIndirect(q[0], q[1], q[2], q[3], systemType());
    rmsQuadrants();
    zeroPointSupressionAsymetry();
    for (int i = 0; i < 4; ++i) {
        mOutUxn[i] = mOut[kOutU1N + i];
    }
    return true;
}

// Advances the calculations by the n samples of one step and collects the results of the windows
// that its event bits close. Main-window results go straight into mOut, half-period results are
// buffered. The return value says whether the main window closed, and q1 to q4 mean something only
// then.
bool ChannelRms::rmsDirect(unsigned int n, int events, float& q1, float& q2, float& q3, float& q4,
                           EnumSystemType type)
{
    const std::uint32_t ev = static_cast<std::uint32_t>(events);
    // Quality and event word start afresh on each step, so they describe a main window only in the
    // step that closes it.
    mIntervalQuality = QualityFlags::Ok;
    mEventOr = 0;
    bool mainClosed = false;
    bool half[kNumSampleChannels] = {};
    // Kept until synchronizeRms1_2 has decided which record they go into.
    float halfValue[kNumSampleChannels] = {};

    for (int k = 0; k < 7; ++k) {
        const int ch = kVoltageChannels[k];
        bool v0 = false;
        bool v1 = false;
        bool r0 = false;
        bool r1 = false;
        float x0 = 0.0f;
        float x1 = 0.0f;
        // The results ending in 0 belong to the main window, those ending in 1 to the half-period
        // window. The two may close in different steps, so each has its own valid flag.
        mRmsCalc[ch].calcSingleRms(ev, n, v0, x0, r0, v1, x1, r1);
        if (v0) {
            mOut[kVoltageOut[k]] = x0;
            // The voltages decide for the whole method that the main window closed. This loop
            // therefore has to run before the current, power and scaling code, which all ask
            // mainClosed.
            mainClosed = true;
        }
        if (v1) {
            half[ch] = true;
            halfValue[ch] = x1;
        }
        mErrorMain = mErrorMain || r0;
        mErrorRms1_2 = mErrorRms1_2 || r1;
    }

    const int unbOut[3] = {kOutUZero, kOutUPos, kOutUNeg};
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
        // Taken before rmsCalculation suppresses small values, so the copy keeps the measured
        // value even when UNE itself is set to 0.
        mOut[kOutUNECopy] = mOut[kOutUNE];
    }

    // Stays zero while the current calculation is inactive; with currents and active powers also
    // zero, rmsIndirect then arrives at Q = 0.
    float q[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    if (mCurrentModulSelector.isCurrentCalculationActive()) {
        for (int k = 0; k < 4; ++k) {
            const int ch = MeasType::RMS_I1 + k;
            bool v0 = false;
            bool v1 = false;
            bool r0 = false;
            bool r1 = false;
            float x0 = 0.0f;
            float x1 = 0.0f;
            mRmsCalc[ch].calcSingleRms(ev, n, v0, x0, r0, v1, x1, r1);
            if (v0) {
                mOut[kOutI1 + k] = x0;
            }
            if (v1) {
                half[ch] = true;
                halfValue[ch] = x1;
            }
            mErrorMain = mErrorMain || r0;
            mErrorRms1_2 = mErrorRms1_2 || r1;
        }
        {
            bool valid = false;
            bool reset = false;
            float x = 0.0f;
            // IPE has no half-period result here, so its entry in the half flags is never set.
            mRmsCalc[MeasType::RMS_IPE].calcSingleRms(ev, n, valid, x, reset);
            if (valid) {
                mOut[kOutIPE] = x;
            }
        }
        const int unbCurrentOut[3] = {kOutIZero, kOutIPos, kOutINeg};
        for (int k = 0; k < 3; ++k) {
            bool valid = false;
            bool reset = false;
            float x = 0.0f;
            mUnbCalc[3 + k].calcSingleRms(ev, n, valid, x, reset);
            if (valid) {
                mOut[unbCurrentOut[k]] = x;
            }
        }
        if (mainClosed) {
            mOut[kOutINCopy] = mOut[kOutIN];
            if (static_cast<int>(type) == 8) {
                // Has to wait until I1, I2 and I3 of this window are stored, and has to come
                // before rmsIndirect, which uses I2 for the apparent power and the mean current.
                adjustPhiAron();
            }
        }
        float a[4] = {};
        float b[4] = {};
        // The first four calculations give the active shares a, the last four the reactive shares
        // b of the same phases. A share stays 0 unless its window closes in this step, so a and b
        // are used only under mainClosed.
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
                // Turns the pair (a, b) by the phase-correction angle without changing its length.
                // With k1 = 0.8, k2 = 0.6, a = 100 and b = 0 this gives P = 80 and Q = -60, still
                // 100 in total; with k1 = 1 and k2 = 0 both shares pass unchanged.
                mOut[kOutP1 + i] = mK1[i] * a[i] + mK2[i] * b[i];
                q[i] = mK1[i] * b[i] - mK2[i] * a[i];
            }
        }
    } else if (mainClosed) {
        // Without current channels (reference module switched off at run
        // time) the currents and powers of an earlier window must not be
        // published again as this window's.
        for (int k = kOutI1; k <= kOutIPE; ++k) {
            mOut[k] = 0.0f;
        }
        for (int k = 0; k < 4; ++k) {
            // The reactive powers need no clearing here: rmsIndirect finds I = 0 and P = 0, hence
            // S = 0 and Q = 0.
            mOut[kOutP1 + k] = 0.0f;
        }
        mOut[kOutIPos] = mOut[kOutINeg] = mOut[kOutIZero] = 0.0f;
    }
    q1 = q[0];
    q2 = q[1];
    q3 = q[2];
    q4 = q[3];

    synchronizeRms1_2(n, half);
    storeRms1_2Values(half, halfValue);
    setRms1_2_Timestamps(half);
    // I1 stands for all phase currents here, so one half-period of the currents counts once.
    if (mRms1_2 && mCurrentModulSelector.isCurrentCalculationActive() && half[MeasType::RMS_I1] &&
        (mCurrentHalfWindowsToFlag > 0 || mCurrentsWithoutWriter)) {
        // A half-period current of a window that began before the current
        // module changed, or of a module that nobody writes.
        mRms1_2->setQuality(mRms1_2->getQuality() | QualityFlags::ModuleInterval_Incomplete);
        // The lower bound of 0 matters when only the missing writer led here, as the counter may
        // already be used up. A counter of 2 flags two closings of the I1 window and then stays at
        // 0.
        mCurrentHalfWindowsToFlag = std::max(0, mCurrentHalfWindowsToFlag - 1);
    }

    const int t = static_cast<int>(type);
    // For these types the three phase voltages and powers are multiplied by 1/sqrt(3), which turns
    // 400 V into about 230.9 V. The line voltages, the fourth phase and the currents are not
    // scaled.
    const bool scaledType = t == 4 || t == 5 || t == 6;
    if (params().CalculateH2) {
        // Fetched only now because synchronizeRms1_2 may have sent the record and begun another.
        // Without a record or a second row the calculations still advance, and their results are
        // dropped.
        tRms1_2_U* row1 = mRms1_2 && mRms1_2->voltages().size() > 1 ? &mRms1_2->voltages()[1] : nullptr;
        // The six sub-sums in one pass (each waits on its own additions).
        H_ComplexCalculation* h2[kNumH2Calcs];
        for (int k = 0; k < kNumH2Calcs; ++k) {
            h2[k] = &mH2Calc[k];
        }
        // If the joint pass took place, only the window handling remains for each calculation;
        // otherwise each one does the whole step itself. Both branches below must stay exclusive,
        // or the samples of the step would be handled twice.
        const bool together = H_ComplexCalculation::calcSubSums(h2, kNumH2Calcs, n);
        for (int k = 0; k < kNumH2Calcs; ++k) {
            bool valid = false;
            bool reset = false;
            float x = 0.0f;
            if (together) {
                mH2Calc[k].calcWindows(ev, n, valid, x, reset);
            } else {
                mH2Calc[k].calcSingleRms(ev, n, valid, x, reset);
            }
            if (valid && row1 != nullptr) {
                (*row1)[kH2Row[k]] = (scaledType && k < 3) ? x * 0.57735026f : x;
            }
        }
    }
    // Without the mainClosed condition, values held from the last window would shrink again on
    // every step, from 230.9 to 133.3 and so on. Voltage and power take the same factor, so P/S
    // stays the same, and the zero limits are later compared with the scaled voltages.
    if (scaledType && mainClosed) {
        for (int i : {kOutU1N, kOutU2N, kOutU3N, kOutP1, kOutP1 + 1, kOutP1 + 2}) {
            mOut[i] *= 0.57735026f;
        }
    }

    {
        bool valid = false;
        bool reset = false;
        float x = 0.0f;
        Quality quality = QualityFlags::Ok;
        // The frequency window closes independently of the main window. The valid flag is only set
        // here, so whoever uses the value has to clear it.
        mFreqCalc.calcSingleRms(ev, n, valid, x, quality, reset);
        if (valid) {
            mFrequency10s = x;
            mFrequency10sValid = true;
            mFreqQuality |= quality;
        }
    }
    // The eight windows of the sample quality read the same words: one pass.
    QualityCalculation* qualities[kNumQualityCalcs];
    for (int k = 0; k < kNumQualityCalcs; ++k) {
        qualities[k] = &mQualityCalc[k];
    }
    const bool qualityTogether = QualityCalculation::calcSubSums(qualities, kNumQualityCalcs, n);
    // Hides which of the two ways is in use, so that the three kinds of quality window below are
    // handled alike.
    const auto stepQuality = [&](QualityCalculation& c, bool& valid, Quality& quality, unsigned int& events,
                                 bool& reset) {
        if (qualityTogether) {
            c.calcWindows(ev, n, valid, quality, events, reset);
        } else {
            c.calcSingleRms(ev, n, valid, quality, events, reset);
        }
    };
    {
        bool valid = false;
        bool reset = false;
        Quality quality = QualityFlags::Ok;
        unsigned int unused = 0;
        stepQuality(mQualityCalc[QualityUnsync], valid, quality, unused, reset);
        if (valid) {
            mUnsyncValid = true;
            mUnsyncQuality |= quality;
        }
        mErrorUnsync = mErrorUnsync || reset;
    }
    {
        bool valid = false;
        bool reset = false;
        // Writes directly into mIntervalQuality and so must come before the Incomplete flag is
        // added below, which it could otherwise overwrite.
        stepQuality(mQualityCalc[QualityMain], valid, mIntervalQuality, mEventOr, reset);
        mErrorMain = mErrorMain || reset;
    }
    if (mainClosed && (mCurrentsRestarted || mCurrentsWithoutWriter)) {
        // The window across a change of the current module holds the new
        // module's currents of part of it only.
        mIntervalQuality |= QualityFlags::ModuleInterval_Incomplete;
        // A restart marks one main window only, whereas a missing writer keeps marking each window
        // for as long as that state lasts.
        mCurrentsRestarted = false;
    }
    for (int i = 0; i < kNumSyncPoints; ++i) {
        bool valid = false;
        bool reset = false;
        Quality quality = QualityFlags::Ok;
        unsigned int unused = 0;
        stepQuality(mQualityCalc[QualityHalf0 + i], valid, quality, unused, reset);
        // Runs after synchronizeRms1_2, so the quality joins the record that received the values
        // of the same step. It is added with OR: one bad half-period marks the whole record.
        if (valid && mRms1_2) {
            mRms1_2->setQuality(mRms1_2->getQuality() | quality);
        }
    }
    return mainClosed;
}

// Writes only the entries whose window closed in this step; the others keep what earlier steps
// stored, and so the record fills up over several steps.
void ChannelRms::storeRms1_2Values(const bool* flags, const float* values)
{
    if (!mRms1_2) {
        return;
    }
    if (!mRms1_2->voltages().isEmpty()) {
        tRms1_2_U& row0 = mRms1_2->voltages()[0];
        for (int k = 0; k < 7; ++k) {
            if (flags[kVoltageChannels[k]]) {
                row0[k] = values[kVoltageChannels[k]];
            }
        }
    }
    if (mCurrentModulSelector.isCurrentCalculationActive() && !mRms1_2->currents().isEmpty()) {
        tRms1_2_I& row = mRms1_2->currents()[0];
        for (int k = 0; k < 4; ++k) {
            if (flags[MeasType::RMS_I1 + k]) {
                row[k] = values[MeasType::RMS_I1 + k];
            }
        }
    }
}

// A phase loses its power as soon as either its voltage or its current is below the limit. With
// 230 V and a suppressed current, P becomes 0, rmsIndirect then gets S = 0 and Q = 0, and calcPf
// reports a power factor of 1 if S is below its limit or exactly 0.
void ChannelRms::zeroPointSupression()
{
    // U1N, U2N, U3N, UNE and I1, I2, I3, IN take the power values of their
    // phase with them; the line voltages have no power of their own.
    for (int i = 0; i < 4; ++i) {
        supressZeroPoint(&mOut[kOutU1N + i], &mOut[kOutP1 + i], &mOut[kOutQ1 + i], MeasType::RMS_U1N + i);
        supressZeroPoint(&mOut[kOutI1 + i], &mOut[kOutP1 + i], &mOut[kOutQ1 + i], MeasType::RMS_I1 + i);
    }
    for (int i = 0; i < 3; ++i) {
        supressZeroPoint(&mOut[kOutU12 + i], nullptr, nullptr, MeasType::RMS_U12 + i);
    }
}

void ChannelRms::supressZeroPoint(float* value, float* p, float* q, int channel)
{
    if (value == nullptr) {
        return;
    }
    // A channel outside the three groups keeps the limit 0, which no RMS value can fall below, so
    // it passes unchanged.
    float limit = 0.0f;
    if (channel >= MeasType::RMS_U1N && channel <= MeasType::RMS_UN) {
        limit = mZeroLimitUphN;
    } else if (channel >= MeasType::RMS_I1 && channel <= MeasType::RMS_IN) {
        limit = mZeroLimitI;
    } else if (channel >= MeasType::RMS_U12 && channel <= MeasType::RMS_U31) {
        limit = mZeroLimitUphPh;
    }
    // A value exactly at the limit is kept.
    if (limit > *value) {
        *value = 0.0f;
        if (p != nullptr && q != nullptr) {
            *p = 0.0f;
            *q = 0.0f;
        }
    }
}

void ChannelRms::rmsIndirect(float q1, float q2, float q3, float q4, EnumSystemType type)
{
    const int t = static_cast<int>(type);
    const float qSign[4] = {q1, q2, q3, q4};
    float u[4];
    float i[4];
    float p[4];
    float s[4];
    float q[4];
    for (int k = 0; k < 4; ++k) {
        u[k] = mOut[kOutU1N + k];
        i[k] = mOut[kOutI1 + k];
        p[k] = mOut[kOutP1 + k];
        s[k] = std::max(u[k] * i[k], std::fabs(p[k]));
        // S >= |P| by construction; the clamp only keeps rounding out of
        // the square root.
        const float q2abs = std::max(0.0f, s[k] * s[k] - p[k] * p[k]);
        q[k] = std::sqrt(q2abs);
        if (std::signbit(qSign[k])) {
            q[k] = -q[k];
        }
        mOut[kOutS1 + k] = s[k];
        mOut[kOutQ1 + k] = q[k];
    }

    // Only a placeholder: freqCalculation sets the real value and therefore has to run after this
    // method.
    mOut[kOutFrequency] = 0.0f;

    // The types that take a line voltage as reference are the same four that overdevUnderdev
    // compares with the phase-to-phase nominal voltage; the two lists must be changed together.
    switch (t) {
    case 2:
    case 4:
        mOut[kOutURef] = mOut[kOutU12];
        break;
    case 5:
        mOut[kOutURef] = mOut[kOutU23];
        break;
    case 6:
        mOut[kOutURef] = mOut[kOutU31];
        break;
    default:
        mOut[kOutURef] = mOut[kOutU1N];
        break;
    }
    mOut[kOutIRef] = mOut[kOutI1];

    const float pSys = sumSystemValues(p[0], p[1], p[2], p[3], type);
    const float qSys = sumSystemValues(q[0], q[1], q[2], q[3], type);
    const float u2 = sumSystemValues(u[0] * u[0], u[1] * u[1], u[2] * u[2], u[3] * u[3], type);
    const float i2 = sumSystemValues(i[0] * i[0], i[1] * i[1], i[2] * i[2], i[3] * i[3], type);
    // The system value comes from the sums of squares, not from adding the phase values. Three
    // phases of 230 V and 10 A give sqrt(158700 * 300) = 6900, the same as the sum; with current
    // in one phase only it is sqrt(158700 * 100), about 3984, not 2300.
    const float sSys = std::max(std::fabs(pSys), std::sqrt(std::max(0.0f, u2 * i2)));
    mOut[kOutP] = pSys;
    mOut[kOutQ] = qSys;
    mOut[kOutS] = sSys;

    calcPf(pSys, qSys, sSys, mOut[kOutLambda], mOut[kOutQS], mOut[kOutLF], mZeroLimitPowerSystem);
    for (int k = 0; k < 4; ++k) {
        calcPf(p[k], q[k], s[k], mOut[kOutLambda1 + k], mOut[kOutQS1 + k], mOut[kOutLF1 + k], mZeroLimitPowerPhase);
    }

    // Means; a value the system type does not define keeps what it held.
    const float uln[3] = {mOut[kOutU1N], mOut[kOutU2N], mOut[kOutU3N]};
    const float ull[3] = {mOut[kOutU12], mOut[kOutU23], mOut[kOutU31]};
    const float il[3] = {mOut[kOutI1], mOut[kOutI2], mOut[kOutI3]};
    switch (t) {
    case 2:
        mOut[kOutMeanUphN] = (uln[0] + uln[1]) / 2.0f;
        mOut[kOutMeanI] = (il[0] + il[1]) / 2.0f;
        break;
    case 3:
    case 4:
    case 5:
    case 6:
    case 7:
    case 8:
    case 10:
    case 11:
        mOut[kOutMeanUphN] = (uln[0] + uln[1] + uln[2]) / 3.0f;
        mOut[kOutMeanUphPh] = (ull[0] + ull[1] + ull[2]) / 3.0f;
        mOut[kOutMeanI] = (il[0] + il[1] + il[2]) / 3.0f;
        break;
    case 1:
    case 9:
        mOut[kOutMeanUphN] = mOut[kOutURef];
        mOut[kOutMeanI] = mOut[kOutIRef];
        break;
    case 12:
        // This type counts the fourth channel as a full phase; its mean voltage is formed
        // separately below in the same way.
        mOut[kOutMeanI] = (il[0] + il[1] + il[2] + mOut[kOutIN]) / 4.0f;
        break;
    default:
        mOut[kOutMeanI] = 0.0f;
        break;
    }
    const bool phaseToPhase = SystemTypeUtils::isPhaseToPhaseSystem(t);
    if (t == 12) {
        mOut[kOutMeanU] = (uln[0] + uln[1] + uln[2] + mOut[kOutUNE]) / 4.0f;
    } else if (t < 1 || t > 12) {
        mOut[kOutMeanU] = 0.0f;
    } else {
        // Relies on the means written by the switch above, so it cannot move ahead of it.
        mOut[kOutMeanU] = phaseToPhase ? mOut[kOutMeanUphPh] : mOut[kOutMeanUphN];
    }
    // Carries the direction of the system power: a mean of 10 A with P = -500 becomes -10 A.
    mOut[kOutMeanISigned] = mOut[kOutMeanI] * (pSys < 0.0f ? -1.0f : 1.0f);

    const float* deviationSet = phaseToPhase ? ull : uln;
    float uDev = 0.0f;
    float iDev = 0.0f;
    for (int k = 0; k < 3; ++k) {
        // The deviation is the largest distance from the mean, in the unit of the value and not in
        // percent. For 228, 230 and 235 V the mean is 231 and the result 4.
        uDev = std::max(uDev, std::fabs(deviationSet[k] - mOut[kOutMeanU]));
        iDev = std::max(iDev, std::fabs(il[k] - mOut[kOutMeanI]));
    }
    mOut[kOutUDeviation] = uDev;
    mOut[kOutIDeviation] = iDev;

    mOut[kOutUnbUNegPos] = RmsUtils::calcUnbRatio(mOut[kOutUNeg], mOut[kOutUPos]);
    mOut[kOutUnbINegPos] = RmsUtils::calcUnbRatio(mOut[kOutINeg], mOut[kOutIPos]);
    mOut[kOutUnbUZeroPos] = RmsUtils::calcUnbRatio(mOut[kOutUZero], mOut[kOutUPos]);
    mOut[kOutUnbIZeroPos] = RmsUtils::calcUnbRatio(mOut[kOutIZero], mOut[kOutIPos]);

    overdevUnderdev(type);
}

// Adds the phases that the system type counts. The values 1, 2, 3, 4 give 10 for type 12, 6 for
// three or four phases, 3 for two and 1 for one; outside type 12 the fourth value never enters. An
// unknown phase count is reported, and the result is 0.
float ChannelRms::sumSystemValues(float a, float b, float c, float d, EnumSystemType type)
{
    const int t = static_cast<int>(type);
    if (t == 12) {
        return a + b + c + d;
    }
    const int phases = SystemTypeUtils::getNumPhases(t);
    switch (phases) {
    case 1:
        return a;
    case 2:
        return a + b;
    case 3:
    case 4:
        return a + b + c;
    default:
        ErrorManagement::Error(ErrorTypeStop, ErrorCodeInvalidParameter, __FILE__, __LINE__,
                               "Unknown Phase: " + std::to_string(phases) + " (system type "
                                   + std::to_string(t) + ")");
        return 0.0f;
    }
}

// All three ratios are signed: pf follows P, qs and lf follow Q. With P = -2000, Q = 1136 and S =
// 2300 they are about -0.87, 0.49 and 0.13. Below the limit they take the values of a purely
// active load.
void ChannelRms::calcPf(float p, float q, float s, float& pf, float& qs, float& lf, float limit)
{
    // A zero apparent power also counts as below the limit: with the limits
    // at 0 (adjustment mode) the ratios would otherwise be 0/0.
    if (s < limit || s == 0.0f) {
        pf = 1.0f;
        qs = 0.0f;
        lf = 0.0f;
        return;
    }
    pf = p / s;
    qs = q / s;
    lf = (1.0f - std::fabs(p) / s) * (q < 0.0f ? -1.0f : 1.0f);
}

void ChannelRms::overdevUnderdev(EnumSystemType type)
{
    const int t = static_cast<int>(type);
    const float un = mNomVoltagePhN;
    const float upp = mNomVoltagePhPh;
    const float uref = (t == 2 || t == 4 || t == 5 || t == 6) ? upp : un;
    // The order of the rows is the order of seven consecutive outputs in each of the four result
    // groups, starting with the reference voltage.
    const float values[7][2] = {
        {mOut[kOutURef], uref}, {mOut[kOutU1N], un}, {mOut[kOutU2N], un}, {mOut[kOutU3N], un},
        {mOut[kOutU12], upp},   {mOut[kOutU23], upp}, {mOut[kOutU31], upp},
    };
    for (int k = 0; k < 7; ++k) {
        const float u = values[k][0];
        const float nominal = values[k][1];
        const float low = std::min(u, nominal);
        const float high = std::max(u, nominal);
        mOut[kOutMinUNom + k] = low;
        mOut[kOutMaxUNom + k] = high;
        // Without a nominal voltage there is no deviation to state (and no
        // division by it).
        if (nominal > 0.0f) {
            // At most one of the two is above 0. For a nominal 230 V, 220 V gives an
            // underdeviation of 4.35 % and 240 V an overdeviation of 4.35 %; a suppressed voltage
            // of 0 gives 100 % under.
            mOut[kOutUnderdev + k] = 100.0f * (1.0f - low / nominal);
            mOut[kOutOverdev + k] = 100.0f * (high / nominal - 1.0f);
        } else {
            mOut[kOutUnderdev + k] = 0.0f;
            mOut[kOutOverdev + k] = 0.0f;
        }
    }
}

void ChannelRms::rmsQuadrants()
{
    // Both outputs are magnitudes and at most one is nonzero. A NaN fails both comparisons and
    // leaves 0 in each.
    const auto split = [this](float x, int positiveIndex, int negativeIndex) {
        mOut[positiveIndex] = x >= 0.0f ? x : 0.0f;
        mOut[negativeIndex] = x < 0.0f ? -x : 0.0f;
    };
    const float p = mOut[kOutP];
    const float q = mOut[kOutQ];
    split(p, kOutPImport, kOutPExport);
    split(q, kOutQImport, kOutQExport);
    for (int k = 0; k < 4; ++k) {
        split(mOut[kOutP1 + k], kOutP1Import + k, kOutP1Export + k);
        split(mOut[kOutQ1 + k], kOutQ1Import + k, kOutQ1Export + k);
    }
    for (int k = 0; k < 4; ++k) {
        // Clearing all four first ensures that only the present quadrant holds a value. P = -500
        // and Q = -200 put 200 into the third entry.
        mOut[kOutQQuadrant1 + k] = 0.0f;
    }
    if (q >= 0.0f && p >= 0.0f) {
        mOut[kOutQQuadrant1] = q;
    } else if (q >= 0.0f && p < 0.0f) {
        mOut[kOutQQuadrant1 + 1] = q;
    } else if (q < 0.0f && p < 0.0f) {
        mOut[kOutQQuadrant1 + 2] = -q;
    } else if (q < 0.0f && p >= 0.0f) {
        mOut[kOutQQuadrant1 + 3] = -q;
    }
}

void ChannelRms::zeroPointSupressionAsymetry()
{
    // All three phase voltages must be small here, so a single live phase keeps the voltage
    // asymmetry. For the currents below, the mean decides instead.
    if (mZeroLimitUnbVoltage > mOut[kOutU1N] && mZeroLimitUnbVoltage > mOut[kOutU2N]
        && mZeroLimitUnbVoltage > mOut[kOutU3N]) {
        for (int k : {kOutUDeviation, kOutUPos, kOutUNeg, kOutUZero, kOutUnbUNegPos, kOutUnbUZeroPos}) {
            mOut[k] = 0.0f;
        }
    }
    if (mZeroLimitUnbCurrent > mOut[kOutMeanI]) {
        for (int k : {kOutIDeviation, kOutIPos, kOutINeg, kOutIZero, kOutUnbINegPos, kOutUnbIZeroPos}) {
            mOut[k] = 0.0f;
        }
    }
}

int ChannelRms::getQuadrant(float p, float q)
{
    // A NaN compares false, so it counts as not negative.
    if (p < 0.0f) {
        return q < 0.0f ? 3 : 2;
    }
    return q < 0.0f ? 4 : 1;
}

// Answers 0, which is no quadrant, when the apparent power is too small for the signs of P and Q
// to mean anything.
int ChannelRms::getQuadrant(float p, float q, float s, float limit)
{
    return s < limit ? 0 : getQuadrant(p, q);
}

// Corrects I2 by the law of cosines. With all three currents at 10 A the angle is 60 degrees; a
// difference of 0.01 between the two sine factors gives x = 0.01 * 10 * 0.866, about 0.087, and I2
// becomes 9.913 A.
void ChannelRms::adjustPhiAron()
{
    const float i1 = mOut[kOutI1];
    const float i2 = mOut[kOutI2];
    const float i3 = mOut[kOutI3];
    // The angle between I1 and I3 from the triangle of the three currents;
    // the difference of the two phase corrections turns it into the error
    // of the calculated I2.
    const float x = (mK2[2] - mK2[0]) * (i1 * i3 / i2)
                  * std::sin(std::acos((i3 * i3 + i1 * i1 - i2 * i2) / (2.0f * i1 * i3)));
    // Rejects the NaN or infinity that arises when a current is 0 or the three currents form no
    // triangle, as well as a correction of 0; I2 then stays as measured.
    if (std::isnormal(x)) {
        mOut[kOutI2] = i2 - x;
    }
}

void ChannelRms::freqCalculation(const tRbSamplesInfo& info)
{
    const int channel = params().SynchChannel;
    float value = 0.0f;
    float limit = 0.0f;
    bool known = true;
    // Channels 0 to 2 are the phase voltages, 3 to 5 the phase currents, so 4 checks I2. For any
    // other number there is no signal to check, and the announced frequency is used.
    if (channel >= 0 && channel <= 2) {
        value = mOut[kOutU1N + channel];
        limit = mZeroLimitUphN;
    } else if (channel >= 3 && channel <= 5) {
        value = mOut[kOutI1 + channel - 3];
        limit = mZeroLimitI;
    } else {
        known = false;
    }
    if (known && limit > value) {
        // Too small a signal to count zero crossings on: the nominal
        // frequency stands in (0 for an unknown system frequency).
        mOut[kOutFrequency] = RmsUtils::SysfreqToFloat(static_cast<EnumSysFreq>(params().SystemFrequency));
        return;
    }
    mOut[kOutFrequency] = info.pruFrequency();
}

void ChannelRms::handleBadMeasValues()
{
    if ((mIntervalQuality & QualityFlags::BadSampleQuality) == 0) {
        // Copies the whole vector, so it must be complete by now, including the frequency; a later
        // bad window then gets values that all stem from one window.
        mOutLastGood = mOut;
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
    // Before the first good window the stored vector still holds its initial zeros, and those are
    // what a bad window receives. The warning above comes only at the change into this state, not
    // for every bad window.
    mOut = mOutLastGood;
    mIntervalQuality |= QualityFlags::ValueManipulated;
}

void ChannelRms::handleBadMeasValuesRms1_2()
{
    if (!mRms1_2) {
        return;
    }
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
    // Adds the mark to the quality and writes none of the record's values; the flag mFrozenRms1_2
    // serves only to log each change of state once.
    mRms1_2->setQuality(quality | QualityFlags::ValueManipulated);
}

void ChannelRms::rmsMask(ChannelOutputRmsOut<float>& out)
{
    // Disabled values are zeroed, not removed, so each remaining value keeps its index.
    for (int k = 0; k < kNumOutValues; ++k) {
        if (!isEnabled(k)) {
            out[k] = 0.0f;
        }
    }
}
