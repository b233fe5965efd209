/*
 * Combines the measurements of a system's conductors into one output record and one record of
 * signed powers split by direction. The load type decides which of five inputs are expected: three
 * phases, a measured neutral and a calculated neutral. Each accepted input writes its values to
 * fixed places in mOut and marks itself received. When the last expected one with the same
 * timestamp is in, totals, power factors and angles are calculated, both records are emitted and
 * the collection starts afresh. New configurations are fetched at initialization and after an
 * input has been handled.
 */
#include "ChannelXsnSystem.h"

#include "EnumParser.h"
#include "MoCaFactory.h"
#include "TimeUtils.h"

#include <QStringList>

#include <cmath>

namespace {

constexpr float kDegrees = 57.29578f;

const char* bit(bool b) { return b ? "1" : "0"; }

} // namespace

ChannelXsnSystem::ChannelXsnSystem()
    : ChannelBaseXsnSystem(nullptr)
{
}

ChannelXsnSystem::~ChannelXsnSystem() = default;

bool ChannelXsnSystem::initialize()
{
    if (!ChannelBaseXsnSystem::initialize()) {
        return false;
    }
    // The number in the channel's name counts from 1, the index into the calculated neutral record
    // from 0: channel 3 reads value 2. Fetching the configuration here enables the inputs before
    // the first record comes.
    mOwnIndex = static_cast<int>(getChannelIndexFromName()) - 1;
    getNewConfiguration();
    return true;
}

void ChannelXsnSystem::applyNewConfiguration()
{
    mReceivingConfig.configure();
}

void ChannelXsnSystem::getNewConfiguration()
{
    if (mReceivingConfig.newConfigurationAvailable()) {
        applyNewConfiguration();
        configureChannel();
    }
}

void ChannelXsnSystem::configureChannel()
{
    enableUsedInputs();
    sendConfig();
}

// Entries 0 to 2 are the phases, 3 the measured neutral and 4 the calculated one; no load type
// enables both neutrals. Type 16 waits for four measured inputs, type 15 for three and the
// calculated neutral. An unlisted type enables nothing, so no output is ever sent for it.
void ChannelXsnSystem::enableUsedInputs()
{
    mEnabled.fill(false);
    switch (loadType()) {
    case 1: case 2: case 6: case 8: case 9: case 12:
        mEnabled[0] = true;
        break;
    case 3: case 7: case 10: case 13:
        mEnabled[1] = true;
        break;
    case 4: case 14:
        mEnabled[2] = true;
        break;
    case 5:
        mEnabled[0] = mEnabled[1] = mEnabled[3] = true;
        break;
    case 11:
        mEnabled[0] = mEnabled[1] = mEnabled[2] = true;
        break;
    case 15:
        mEnabled[0] = mEnabled[1] = mEnabled[2] = mEnabled[4] = true;
        break;
    case 16:
        mEnabled[0] = mEnabled[1] = mEnabled[2] = mEnabled[3] = true;
        break;
    default:
        break;
    }
}

// Sends the load type followed by the channel indices of I1, I2, I3 and the neutral. An input the
// load type does not use is sent as kUnused, whatever sensor is configured for it. The 1000 for a
// calculated neutral equals kCalculated in ChannelXsnScopeBuffer. The enable flags must be up to
// date, hence the order in configureChannel.
void ChannelXsnSystem::sendConfig()
{
    const CaConfigParamsXsnSystem& p = mReceivingConfig.mParams;
    ItqPointer out = Itq::create(5, TimeUtils::getTime());
    unsigned int* v = out->data();
    v[0] = static_cast<unsigned int>(p.load_type);
    v[1] = mEnabled[0] ? getConfiguredChannelIndex(0, p.i1_config) : kUnused;
    v[2] = mEnabled[1] ? getConfiguredChannelIndex(1, p.i2_config) : kUnused;
    v[3] = mEnabled[2] ? getConfiguredChannelIndex(2, p.i3_config) : kUnused;
    if (mEnabled[3]) {
        v[4] = getConfiguredChannelIndex(3, p.in_config);
    } else {
        v[4] = mEnabled[4] ? 1000u : kUnused;
    }
    emit signalConfig(out);
}

// Takes the number from the second part of a dotted name and makes it count from 0: "a.xsn7" gives
// 6. An empty name or "none" is a valid choice of no sensor and logs nothing; a name without a
// readable number logs an error and gives the same result.
std::uint32_t ChannelXsnSystem::getConfiguredChannelIndex(int, const QString& name)
{
    if (name.isEmpty() || name == QLatin1String("none")) {
        return kUnused;
    }
    const QStringList parts = name.split(QLatin1Char('.'));
    bool ok = false;
    long long number = 0;
    if (parts.size() >= 2) {
        QString second = parts[1];
        second.remove(QStringLiteral("xsn"));
        number = second.toLongLong(&ok, 10);
    }
    if (!ok) {
        TRACK_ERROR("Could not get Index of Current-Channel " << kUnused);
        return kUnused;
    }
    return static_cast<std::uint32_t>(number - 1);
}

// Each of these load types enables exactly one phase input, from which the whole system is
// extrapolated.
bool ChannelXsnSystem::isBalancedSystem() const
{
    const int t = loadType();
    return t == 6 || t == 7 || t == 12 || t == 13 || t == 14;
}

void ChannelXsnSystem::calculateI1(const XtqInput<float, Quality>& input) { phaseInput(input, 0, "calculateI1"); }
void ChannelXsnSystem::calculateI2(const XtqInput<float, Quality>& input) { phaseInput(input, 1, "calculateI2"); }
void ChannelXsnSystem::calculateI3(const XtqInput<float, Quality>& input) { phaseInput(input, 2, "calculateI3"); }
void ChannelXsnSystem::calculateIn(const XtqInput<float, Quality>& input) { phaseInput(input, 3, "calculateIn"); }

// Handles the four measured inputs, k being 0 to 2 for a phase and 3 for the neutral. A record for
// a disabled input or of the wrong length is logged and does not touch the cycle being collected.
// The configuration is fetched last, so a record is judged by the enable flags that were in force
// when it arrived.
void ChannelXsnSystem::phaseInput(const XtqInput<float, Quality>& input, int k, const char* operation)
{
    const std::size_t ks = static_cast<std::size_t>(k);
    if (!input.mXtq) {
        getNewConfiguration();
        return;
    }
    if (!mEnabled[ks]) {
        TRACK_ERROR(operation << ": unexpected Input for Load-Type:"
                              << EnumParser::parseEnumString(QStringLiteral("EnumLoadType"), loadType()).toStdString());
    } else if (input.mXtq->getNumberOfValues() != 10) {
        if (!mShortLogged[ks]) {
            TRACK_ERROR(operation << ": record of " << input.mXtq->getNumberOfValues() << " values, not 10, dropped");
            mShortLogged[ks] = true;
        }
    } else {
        mShortLogged[ks] = false;
        // Must come before the values are stored: it may clear mOut to begin a new cycle.
        evaluateInput(input.mXtq->getTimestamp(), k);
        const float* v = input.mXtq->data();
        mOut[1 + ks] = v[0];
        // These groups have room for three phases only. For the neutral, places 17, 21, 25 and 37
        // would hit totals and the first phase angle, so its fundamental reactive power is kept in
        // mQ1n instead.
        if (k < 3) {
            mOut[14 + ks] = v[1];
            mOut[18 + ks] = v[2];
            mOut[22 + ks] = v[3];
            mOut[34 + ks] = v[7];
        } else {
            mQ1n = v[7];
        }
        mOut[5 + ks] = v[4];
        mOut[9 + ks] = v[5];
        mP1[ks] = v[6];
        mOut[41 + ks] = v[8];
        mOut[45 + ks] = v[9];
        mQuality |= input.mXtq->getQualityFlags();
        calculateSendOutput();
    }
    getNewConfiguration();
}

// The record holds one neutral current per system, and this channel takes the value at its own
// index. Only the current is known, so the other neutral values are set to 0 before the input
// counts towards the cycle.
void ChannelXsnSystem::calculateCalcualted_in(const XtqInput<float, Quality>& input)
{
    if (input.mXtq && mEnabled[4]) {
        if (mOwnIndex < 0 || static_cast<quint32>(mOwnIndex) >= input.mXtq->getNumberOfValues()) {
            if (!mShortLogged[4]) {
                TRACK_ERROR("calculated neutral record of " << input.mXtq->getNumberOfValues()
                                                            << " values has no value " << mOwnIndex << ", dropped");
                mShortLogged[4] = true;
            }
        } else {
            mShortLogged[4] = false;
            evaluateInput(input.mXtq->getTimestamp(), 4);
            mQuality |= input.mXtq->getQualityFlags();
            mOut[4] = input.mXtq->getValue(static_cast<quint32>(mOwnIndex));
            mOut[8] = mOut[12] = mOut[44] = mOut[48] = 0.0f;
            mP1[3] = 0.0f;
            mQ1n = 0.0f;
            calculateSendOutput();
        }
    }
    getNewConfiguration();
}

bool ChannelXsnSystem::anyEnabledReceived() const
{
    for (int k = 0; k < kInputs; ++k) {
        if (mEnabled[static_cast<std::size_t>(k)] && mReceived[static_cast<std::size_t>(k)]) {
            return true;
        }
    }
    return false;
}

// Admits an input to the current cycle or begins a new one with it. A repeated input or a
// different timestamp means the cycle can no longer be completed: it is discarded, and the new
// input becomes the first of the next. If I1 and I2 came for one time and I1 comes again before
// I3, only the new I1 is kept.
bool ChannelXsnSystem::evaluateInput(const timespec& t, int k)
{
    const std::size_t ks = static_cast<std::size_t>(k);
    if (mReceived[ks]) {
        TRACK_ERROR("Wrong number of Inputs Received: msk=" << bit(mReceived[0]) << bit(mReceived[1]) << bit(mReceived[2])
                                                            << bit(mReceived[3]) << bit(mReceived[4]));
        reset();
    } else if (anyEnabledReceived()) {
        if (t.tv_sec == mCycleTime.tv_sec && t.tv_nsec == mCycleTime.tv_nsec) {
            mReceived[ks] = true;
            return true;
        }
        TRACK_ERROR("Input with wrong timestamp received: " << t.tv_sec << "." << t.tv_nsec << " expected: "
                                                            << mCycleTime.tv_sec << "." << mCycleTime.tv_nsec);
        reset();
    }
    mCycleTime = t;
    mReceived[ks] = true;
    return true;
}

// With no input enabled the answer is false, otherwise an unconfigured channel would count as
// complete.
bool ChannelXsnSystem::allInputsReceived() const
{
    bool any = false;
    for (int k = 0; k < kInputs; ++k) {
        const std::size_t ks = static_cast<std::size_t>(k);
        if (mEnabled[ks]) {
            any = true;
            if (!mReceived[ks]) {
                return false;
            }
        }
    }
    return any;
}

void ChannelXsnSystem::reset()
{
    mOut.fill(0.0f);
    mQuality = 0;
    mReceived.fill(false);
}

// The order matters: calculateH1 needs the fundamental sums of calculateXsnSystem, and the
// quadrants must see the totals after scaling. Place 0 holds the sum of the phase currents, which
// in a balanced system is simply the one measured current; in other systems it is cleared.
void ChannelXsnSystem::calculateSendOutput()
{
    if (!allInputsReceived()) {
        return;
    }
    calculateXsnSystem();
    calculateH1();
    if (isBalancedSystem()) {
        scaleBalancedSystem();
        filterBalancedSystemValues();
    } else {
        mOut[0] = 0.0f;
    }
    calculateQuadrants();
    VtqPointer out = Vtq::create(kOutValues, mCycleTime, mQuality);
    std::copy(mOut.begin(), mOut.end(), out->data());
    VtqPointer quadrants = Vtq::create(4, mCycleTime, mQuality);
    std::copy(mQuadrants.begin(), mQuadrants.end(), quadrants->data());
    emit signalOut(out);
    emit signalQuadrants(quadrants);
    reset();
}

void ChannelXsnSystem::calculateXsnSystem()
{
    mOut[13] = mOut[14] + mOut[15] + mOut[16];
    const float s = mOut[22] + mOut[23] + mOut[24];
    // Apparent power is raised to at least the magnitude of active power, so their ratio cannot
    // exceed 1: with a sum of 99.5 and an active power of -100 it becomes 100. The sum is taken
    // before the phase values are raised in the same way below.
    mOut[21] = std::max(s, std::fabs(mOut[13]));
    mOut[0] = mOut[1] + mOut[2] + mOut[3];
    mOut[17] = mOut[18] + mOut[19] + mOut[20];
    mOut[33] = mOut[34] + mOut[35] + mOut[36];
    mP1Total = mP1[0] + mP1[1] + mP1[2];
    for (std::size_t k = 0; k < 3; ++k) {
        mOut[22 + k] = std::max(mOut[22 + k], std::fabs(mOut[14 + k]));
    }
    mOut[29] = calculatePf(mOut[13], mOut[21]);
    for (std::size_t k = 0; k < 3; ++k) {
        mOut[30 + k] = calculatePf(mOut[14 + k], mOut[22 + k]);
    }
}

// Angles and power factors of the fundamental alone, from its active and reactive power. P = Q =
// 100 gives 45 degrees; P = 30 and Q = 40 give an apparent power of 50. atan2 keeps the signs of
// both, so the angle covers the full circle.
void ChannelXsnSystem::calculateH1()
{
    for (std::size_t k = 0; k < 3; ++k) {
        const float p1 = mP1[k];
        const float q1 = mOut[34 + k];
        mOut[37 + k] = std::atan2(q1, p1) * kDegrees;
        mOut[26 + k] = calculatePf(p1, std::sqrt(p1 * p1 + q1 * q1));
    }
    mOut[40] = std::atan2(mQ1n, mP1[3]) * kDegrees;
    mOut[25] = calculatePf(mP1Total, std::sqrt(mP1Total * mP1Total + mOut[33] * mOut[33]));
}

// The single measured conductor stands for two in load types 6 and 7 and for three in the others:
// 500 W become 1500 W with factor 3. The total power factor calculated earlier stays valid, as
// active and apparent power grow by the same factor.
void ChannelXsnSystem::scaleBalancedSystem()
{
    const float factor = loadType() == 6 || loadType() == 7 ? 2.0f : 3.0f;
    mOut[13] *= factor;
    mOut[17] *= factor;
    mOut[21] *= factor;
}

// Clears the phase values of current, of active, reactive and apparent power and of power factor,
// three places from each index. It must run after the totals are formed from them.
void ChannelXsnSystem::filterBalancedSystemValues()
{
    for (std::size_t first : {1u, 14u, 18u, 22u, 30u}) {
        for (std::size_t k = 0; k < 3; ++k) {
            mOut[first + k] = 0.0f;
        }
    }
}

// Splits signed active and reactive power into pairs of non-negative values, of which at most one
// is not zero: an active power of -250 gives 0 and 250. Zero goes to the first of a pair.
void ChannelXsnSystem::calculateQuadrants()
{
    const float p = mOut[13];
    const float q = mOut[17];
    mQuadrants[0] = p >= 0.0f ? p : 0.0f;
    mQuadrants[1] = p < 0.0f ? -p : 0.0f;
    mQuadrants[2] = q >= 0.0f ? q : 0.0f;
    mQuadrants[3] = q < 0.0f ? -q : 0.0f;
}

OX_REGISTER_MOCA_CLASS(ChannelXsnSystem);
