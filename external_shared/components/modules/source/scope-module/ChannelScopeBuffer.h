#pragma once
// The scope buffer module (module type ScopeBuffer): every configured
// number of zero-crossing positions (the spectrum module's H1_zero_crossing)
// it copies 720 samples of the eight measuring channels from that position
// of the sample rings into a ScopeBuffer record with the start and end
// time, and emits it on Scopebuffer (the process-image item
// "rms.scope_buffer.scopebuffer"). The current channels come from the
// rings of the reference current module.
//
// Everything runs in the module's thread; the inputs arrive as queued
// signals. The positions it is given lie in windows the acquisition has
// written completely.

#include "ChannelBaseScopeBuffer.h"
#include "InputFactors.h"
#include "QualityFlags.h"
#include "RingbufferList.h"
#include "SampleRingGuard.h"
#include "SampleRingbufferNames.h"
#include "strEQT.h"

#include <cstdint>

class ChannelScopeBuffer : public ChannelBaseScopeBuffer
{
    Q_OBJECT

public:
    static constexpr int kRingSize = 21600;
    static constexpr int kRingReserve = 3600;
    static constexpr int kChannels = 8;
    static constexpr int kSamples = 720;

    explicit ChannelScopeBuffer(QObject* parent = nullptr);
    ~ChannelScopeBuffer() override;

    bool initialize() override;
    void getNewConfiguration() override;
    void applyNewConfiguration() override;
    void configureChannel();

    QString getRingbuffer(RingbufferNamesIndex index);
    void createReadPointers();
    void deleteReadPointers();
    void reInitializeReadPointers();

    void calculateZero_crossing_pos(const XtqInput<unsigned int, Quality>& input, XtqContainer& outScopebuffer) override;
    void calculateCurrentModule(const XtqInput<unsigned int, Quality>& input) override;

    const CaConfigParamsScopeBuffer& params() const { return mReceivingConfig.mParams; }
    std::uint32_t samplesPerSnapshot() const { return mSamplesPerSnapshot; }
    int readPointersInUse() const { return mReadPointersInUse; }
    EnumReferenceCurrentModule activeCurrentModule() const { return mCurrentModulSelector.getActiveModule(); }

private:
    std::uint32_t mSamplesPerSnapshot = 720;
    RingbufferList<float> mRbListFloat {QStringLiteral("RingbufferList")};
    RingbufferList<strEQT> mRbListEqt {QStringLiteral("RingbufferList")};
    std::uint32_t mLastPosition = 0;
    int mReadPointersInUse = 0;
    RB_ReadPointer<float>* mChannelPointer[kChannels] = {};
    RB_ReadPointer<strEQT>* mQualityPointer = nullptr;
    // A snapshot whose samples the acquisition wrote over before they were
    // read goes out flagged ModuleInterval_Incomplete; the loss is logged
    // once per episode.
    double mSampleRate = 18000.0;
    LossEpisode mLoss {*this, "scope: snapshots"};
    // Where the next snapshot reads from (back-pressure when free-running).
    SampleRingHolds::Hold mHold {"scope"};
    const Quality mPositionQualityMask = QualityFlags::AdcDevReadError | QualityFlags::VoltageInterruptU1;
    std::int32_t mEmissionCounter = 0;
    CurrentModulSelector mCurrentModulSelector;
    // Reported once until the condition is gone.
    bool mLengthReported = false;
    bool mPositionIndexReported = false;
    bool mModuleIndexReported = false;
};
