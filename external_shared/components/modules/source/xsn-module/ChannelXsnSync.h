#pragma once
// Pairs each sensor cycle with one period of the device's own voltage
// samples: finds the sensors' sync mark in the "SampleQuality" ring, and
// when a cycle arrives within half a second of a found sync position,
// reduces that period of the seven voltage channels to the sensors' sample
// rates, adds their fundamentals and emits the completed cycle record.

#include "ChannelBaseXsnSync.h"
#include "RingbufferList.h"
#include "SinTable.h"
#include "XsnUtils.h"
#include "strEQT.h"

#include <array>
#include <complex>
#include <memory>

class ChannelXsnSync : public ChannelBaseXsnSync
{
    Q_OBJECT

public:
    static constexpr int kRingSize = 21600;
    static constexpr int kRingReserve = 3600;
    static constexpr int kScanLength = 3600;
    static constexpr std::int64_t kWindowUs = 500000;
    static constexpr int kLookBack = 6;
    static constexpr std::uint32_t kSyncMark = 0x2;

    enum class SearchState { Idle = 0, EventFlagPending = 1, XsnEventOccurred = 2 };

    // The sync position of one complete event: the period after it, its
    // reference time (the sample before it), both end times and qualities.
    struct Event
    {
        int position = 0;
        Timespec32 referenceTime;
        Timespec32 end50;
        Timespec32 end60;
        Quality quality50 = 0;
        Quality quality60 = 0;
    };

    ChannelXsnSync();
    ~ChannelXsnSync() override;
    ChannelXsnSync(const ChannelXsnSync&) = delete;
    ChannelXsnSync& operator=(const ChannelXsnSync&) = delete;

    void calculateTriggerU(const XtqInput<unsigned int, Quality>& input) override;
    void calculateTriggerI(const XtqInput<float, Quality>& input) override;
    virtual void sendXsnSamples();

    void searchVoltageBufferPosition(unsigned int position);
    bool allInputsReceived();
    void calculateSynchronizedSamples();
    void calculateVoltageSamples();
    void calculateTimeQuality();
    void copyDecimateVoltageSamples(const float* first, int channel);
    // out[k] = ((1 - x) v[n k] + v[n k + 1] + ... + v[n k + n - 1] + x v[n k + n]) / n
    void decimate(float* out, const float* in, int count, int factor, float fraction) const;
    // The fundamental over n samples from `first`, rotated by the sync phase.
    void calculateComplexBaseHarmU(std::complex<float>& result, const float* first, int n) const;
    void copyCurrentInput(const XtqInput<float, Quality>& input);
    void configSysFreq(int sysFreq);

    // State, for tests and diagnostics.
    SearchState searchState() const { return mState; }
    bool eventFound() const { return mFound; }
    const Event& latched() const { return mLatched; }
    Timespec32 eventTime() const { return mEventTime; }
    float syncPhase() const { return mSyncPhase; }
    int configuredSysFreq() const { return mSysFreq; }
    const struct_xsn_samples& record() const { return *mRecord; }

private:
    void scanRecords(const strEQT* records, unsigned int position);

    RingbufferList<float> mRbListFloat {QStringLiteral("RingbufferList")};
    RingbufferList<strEQT> mRbListEqt {QStringLiteral("RingbufferList")};
    RB_ReadPointer<strEQT>* mQualityPointer = nullptr;
    std::array<RB_ReadPointer<float>*, struct_xsn_samples::kVoltageChannels> mVoltagePointers {};

    SearchState mState = SearchState::Idle;
    int mCounter = 0;
    Timespec32 mPreviousTime;
    Event mCandidate;
    Quality mPeriodQuality = 0;
    Timespec32 mEventTime;
    float mSyncPhase = 0.0f;
    Event mLatched;
    bool mFound = false;

    std::unique_ptr<struct_xsn_samples> mRecord;
    Timespec32 mSensorTime;
    int mSysFreq = 0;
    int mSteps = 360;
    SinTable mSinTable;
    Quality mQuality = 0;

    // Short records are logged once until a usable one comes again.
    bool mTriggerUShortLogged = false;
    bool mTriggerIShortLogged = false;
};
