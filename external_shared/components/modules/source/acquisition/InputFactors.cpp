/*
 * Turns the configured transformer ratios and current sensor into one factor per ADC channel, and
 * picks the ring buffer that a sample channel is read from. The factors take two steps:
 * getConfigFromOxdata fills an inputConfigStruct from the store, and config computes the factors
 * from such a struct. The sensor tables in a filled struct point into the InputFactors object that
 * read them, so that object has to outlive the struct's use. CurrentModulSelector works on its
 * own: both setters lead to evaluate, whose result steers getRingbufferName.
 */
#include "InputFactors.h"

#include "OxData.h"
#include "SystemTypeUtils.h"

#include <cmath>

const float InputFactors::sBaseDefaultInputFactors[InputFactors::NumChannels] = {
    0.02365f, 0.02365f, 0.02365f, 0.02365f, 0.0003637754f, 0.0003637754f, 0.0003637754f, 0.0003637754f,
};

InputFactors::InputFactors() : TrackObject("InputFactors")
{
    for (int i = 0; i < NumChannels; ++i) {
        mFactors[i] = 1.0f;
        mScaledFactors[i] = 1.0f;
    }
}

InputFactors::~InputFactors() = default;

bool InputFactors::config(const inputConfigStruct& config)
{
    float current = 1.0f;
    // The only step that can fail comes first, so a false return leaves both factor arrays at
    // their earlier values.
    if (!evaluateCurrentFactor(current, config)) {
        TRACK_ERROR("Could not evaluate Current Factor");
        return false;
    }
    // The fourth channel gets its own ratio only when the override is set and the system type
    // counts as a full three-phase system; otherwise it shares vtRatio with the first three.
    const bool ownUn = config.overrideUnVt && SystemTypeUtils::isFullThreePhaseSystem(config.systemType);
    const float channel4 = ownUn ? config.unVtRatio : config.vtRatio;
    for (int i = 0; i < 3; ++i) {
        mFactors[i] = config.vtRatio;
    }
    mFactors[3] = channel4;
    for (int i = 4; i < NumChannels; ++i) {
        mFactors[i] = current;
    }
    for (int i = 0; i < NumChannels; ++i) {
        mScaledFactors[i] = mFactors[i] * sBaseDefaultInputFactors[i];
    }
    return true;
}

bool InputFactors::evaluateCurrentFactor(float& factor, const inputConfigStruct& config)
{
    factor = 1.0f;
    // In adjust mode the current channels get a factor of 1 whatever the sensor, while config
    // still applies the voltage ratios.
    if (config.adjustMode) {
        return true;
    }
    const float* table = nullptr;
    int index = 0;
    int count = 0;
    switch (config.currentInput) {
    case 0:
        factor = config.ctRatio;
        return true;
    case 1:
        table = config.rogowskiTypes;
        index = config.rogowskiIndex;
        count = config.rogowskiCount;
        break;
    case 2:
        table = config.clampTypes;
        index = config.clampIndex;
        count = config.clampCount;
        break;
    case 3:
        // With ctRatio 100 and clampBaseCT 3 this gives 100 * 3 / 3 = 100.
        factor = config.ctRatio * config.clampBaseCT * 0.33333334f;
        return true;
    case 4:
        factor = 1.0f;
        return true;
    default:
        TRACK_FATAL("Nullpointer Error");
        return false;
    }
    if (table == nullptr) {
        TRACK_FATAL("Nullpointer Error");
        return false;
    }
    // The configured index is checked here and not when it is read from the store. A count of 0
    // refuses every index.
    if (index < 0 || index >= count) {
        TRACK_ERROR("CT index out of Range: " << index << ", " << count);
        for (int i = 0; i < count; ++i) {
            TRACK_ERROR("[" << i << "]: " << table[i]);
        }
        return false;
    }
    // For input 1 the table entry is the whole factor; for input 2 it multiplies the CT ratio. An
    // entry of 10 with ctRatio 5 gives 10 in the first case and 50 in the second.
    factor = config.currentInput == 1 ? table[index] : config.ctRatio * table[index];
    return true;
}

namespace {

// A ratio primary / secondary; a secondary of 0 or below is refused.
bool readRatio(oxdata::OxData& store, const char* primaryKey, const char* secondaryKey, float& ratio)
{
    float primary = 0.0f;
    float secondary = 0.0f;
    if (!store.getValue(primaryKey, &primary, true) || !store.getValue(secondaryKey, &secondary, true)) {
        return false;
    }
    // The negated comparison also refuses a NaN secondary, which "secondary <= 0" would let
    // through.
    if (!(secondary > 0.0f) || !std::isfinite(primary)) {
        return false;
    }
    ratio = primary / secondary;
    return true;
}

bool readTable(oxdata::OxData& store, const char* key, std::unique_ptr<float[]>& table, std::int32_t& count)
{
    int rows = 0;
    int columns = 0;
    if (!store.getArraySize(key, &rows, &columns) || rows <= 0 || columns != 1) {
        return false;
    }
    // The values go into a fresh buffer first, so a failed read leaves the previous table and its
    // count in place.
    std::unique_ptr<float[]> values(new float[static_cast<size_t>(rows)]);
    if (!store.getValues(key, rows, 1, values.get(), true)) {
        return false;
    }
    table = std::move(values);
    count = rows;
    return true;
}

} // namespace

bool InputFactors::getConfigFromOxdata(inputConfigStruct& config, oxdata::OxData* store)
{
    oxdata::OxData* data = store != nullptr ? store : oxdata::OxData::getInstance(true);
    if (data == nullptr || !data->hasNewConfiguration("rms", mChangeStamp)) {
        return false;
    }
    inputConfigStruct c;
    int systemType = 0;
    bool ok = data->getValue("rms.SystemType", &systemType, true);
    // Each read runs only while ok still holds, so the first unreadable key ends the sequence.
    ok = ok && readRatio(*data, "rms.adcReader.PrimaryVT", "rms.adcReader.SecondaryVT", c.vtRatio);
    ok = ok && readRatio(*data, "rms.adcReader.PrimaryCT", "rms.adcReader.SecondaryCT", c.ctRatio);
    ok = ok && data->getValue("rms.adcReader.currentInput", &c.currentInput, true);
    ok = ok && data->getValue("rms.adcReader.CTRogowski", &c.rogowskiIndex, true);
    ok = ok && readTable(*data, "rms.adcReader.RogowskiType", mRogowskiTypes, c.rogowskiCount);
    ok = ok && data->getValue("rms.adcReader.CTClampOnAmmeter", &c.clampIndex, true);
    ok = ok && readTable(*data, "rms.adcReader.AmmeterType", mClampTypes, c.clampCount);
    ok = ok && data->getValue("rms.adcReader.ClampOnBaseCT", &c.clampBaseCT, true);
    ok = ok && data->getValue("rms.adcReader.Overwrite_VT_Un", &c.overrideUnVt, true);
    ok = ok && readRatio(*data, "rms.adcReader.PrimaryVT_Un", "rms.adcReader.SecondaryVT_Un", c.unVtRatio);
    ok = ok && data->getValue("rms.adcReader.AdjustMode", &c.adjustMode, true);
    if (!ok) {
        TRACK_ERROR("Could not Read Input-Config from OxData");
        return false;
    }
    c.systemType = static_cast<EnumSystemType>(systemType);
    // These pointers are borrowed. A later call that reads the tables again frees the arrays, so a
    // struct from an earlier call must not be used after it.
    c.rogowskiTypes = mRogowskiTypes.get();
    c.clampTypes = mClampTypes.get();
    // The caller's struct is written only here, so it is unchanged whenever the method returns
    // false.
    config = c;
    return true;
}

// ---- CurrentModulSelector ----

CurrentModulSelector::CurrentModulSelector() : TrackObject("CurrentModulSelector") {}

CurrentModulSelector::~CurrentModulSelector() = default;

void CurrentModulSelector::setCurrentModuleConfig(EnumReferenceCurrentModule module)
{
    mConfiguredModule = module;
    evaluate();
}

void CurrentModulSelector::setSelectedCurrentModule(EnumReferenceCurrentModule module)
{
    mSelectedModule = module;
    evaluate();
}

bool CurrentModulSelector::isCurrentModule(EnumReferenceCurrentModule module)
{
    return module >= ReferenceCurrentModuleFirst && module <= ReferenceCurrentModuleLast;
}

void CurrentModulSelector::evaluate()
{
    // Module 11 stands for whatever mSelectedModule holds. With another configured module the
    // selection has no effect, but it is kept and applies once 11 is configured.
    mActiveModule = mConfiguredModule == ReferenceCurrentModuleSelected ? mSelectedModule : mConfiguredModule;
    mCurrentCalculationActive = mActiveModule != ReferenceCurrentModuleNone;
}

QString CurrentModulSelector::getRingbufferName(RingbufferNamesIndex index)
{
    const bool currentChannel = index >= RB_I1 && index <= RB_IPE;
    // Only the channels from RB_I1 to RB_IPE follow the active module; the others are read from
    // the instrument's own buffers whichever module is active.
    if (mActiveModule == ReferenceCurrentModuleOwn || !currentChannel) {
        if (index < 0 || index >= RB_NUM_SAMPLE_BUFFERS) {
            TRACK_ERROR("getRingbufferName Value: " << static_cast<int>(index) << ", is not a valid sample channel");
            return QString();
        }
        return cSampleRingbufferNames[index];
    }
    if (isCurrentModule(mActiveModule)) {
        // The names lie in groups of five per module, starting with module 1: module 3 and index
        // RB_I1 + 2 give entry 5 * 2 + 2 = 12.
        return cCurrentModuleRingbufferNames[5 * (mActiveModule - 1) + (index - RB_I1)];
    }
    TRACK_ERROR("getRingbufferName" << " Value: " << static_cast<int>(mActiveModule) << ", is not a valid CurrentModule");
    return QString();
}
