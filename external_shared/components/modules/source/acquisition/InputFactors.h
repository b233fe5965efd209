#pragma once
// Input scaling of the instrument (transformer ratios and the kind of
// current sensor, one factor per ADC channel) and the selection of the
// current module whose currents the measurement modules read.

#include "AdcTypes.h"
#include "SampleRingbufferNames.h"
#include "TrackObject.h"

#include <QString>

#include <cstdint>
#include <memory>

namespace oxdata {
class OxData;
}

// Current module: 0 the instrument's own inputs, 1 to 10 the external
// current modules, 11 the module selected at run time, 99 no currents.
enum EnumReferenceCurrentModule : std::int32_t
{
    ReferenceCurrentModuleOwn = 0,
    ReferenceCurrentModuleFirst = 1,
    ReferenceCurrentModuleLast = 10,
    ReferenceCurrentModuleSelected = 11,
    ReferenceCurrentModuleNone = 99,
};

class InputFactors : public TrackObject
{
public:
    static constexpr int NumChannels = 8;
    // ADC counts to volts (channels 1-4) and amperes (5-8) of the own inputs.
    static const float sBaseDefaultInputFactors[NumChannels];

    struct inputConfigStruct
    {
        EnumSystemType systemType = static_cast<EnumSystemType>(10);
        float vtRatio = 1.0f;
        float ctRatio = 1.0f;
        std::int32_t currentInput = 0;
        std::int32_t rogowskiIndex = 0;
        std::int32_t clampIndex = 0;
        std::int32_t rogowskiCount = 0;
        const float* rogowskiTypes = nullptr;
        std::int32_t clampCount = 0;
        const float* clampTypes = nullptr;
        float clampBaseCT = 1.0f;
        bool overrideUnVt = false;
        float unVtRatio = 1.0f;
        bool adjustMode = false;
    };

    InputFactors();
    ~InputFactors() override;

    bool config(const inputConfigStruct& config);
    bool evaluateCurrentFactor(float& factor, const inputConfigStruct& config);
    // Reads the input configuration of "rms.adcReader" from the store (the
    // process-wide one when none is given); false when it did not change
    // since the last read or a key cannot be read.
    bool getConfigFromOxdata(inputConfigStruct& config, oxdata::OxData* store = nullptr);

    const float* getFactors() const { return mFactors; }
    const float* getScaledFactors() const { return mScaledFactors; }
    float getFactor(int channel) const { return mFactors[channel]; }
    float getScaledFactor(int channel) const { return mScaledFactors[channel]; }

private:
    float mFactors[NumChannels];
    float mScaledFactors[NumChannels];
    int mChangeStamp = 0;
    std::unique_ptr<float[]> mRogowskiTypes;
    std::unique_ptr<float[]> mClampTypes;
};

class CurrentModulSelector : public TrackObject
{
public:
    CurrentModulSelector();
    ~CurrentModulSelector() override;

    void setCurrentModuleConfig(EnumReferenceCurrentModule module);
    void setSelectedCurrentModule(EnumReferenceCurrentModule module);
    bool isCurrentCalculationActive() const { return mCurrentCalculationActive; }
    static bool isCurrentModule(EnumReferenceCurrentModule module);
    EnumReferenceCurrentModule getActiveModule() const { return mActiveModule; }
    // The ring buffer to read for a sample channel; empty for an invalid
    // active module.
    QString getRingbufferName(RingbufferNamesIndex index);

private:
    void evaluate();

    bool mCurrentCalculationActive = true;
    EnumReferenceCurrentModule mConfiguredModule = ReferenceCurrentModuleOwn;
    EnumReferenceCurrentModule mSelectedModule = ReferenceCurrentModuleFirst;
    EnumReferenceCurrentModule mActiveModule = ReferenceCurrentModuleOwn;
};
