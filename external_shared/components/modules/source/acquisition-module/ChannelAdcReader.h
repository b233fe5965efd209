#pragma once
// The acquisition module (module type AdcReader): owns the sampling driver,
// configures it and the sample path from its keys, and runs in its module
// thread the sample loop that reads quarter-period blocks, marks and
// calibrates them into the named sample rings and announces every block
// (Samples_available, a tRbSamplesInfo) to the measurement modules.
//
// Everything but stop() runs in the module thread; a new configuration is
// taken over only inside the loop (at block boundaries and after failed
// reads) and once by initialize(), before the thread starts.
//
// ChannelAdcModuleSettings is the second module type of the acquisition: no
// ports, no keys, no behaviour of its own.

#include "ADC_Reader.h"
#include "AcquisitionModule.h"
#include "Adjust.h"
#include "ChannelBaseAdcModuleSettings.h"
#include "ChannelBaseAdcReader.h"
#include "DeliveryBacklog.h"
#include "InputFactors.h"
#include "PeriodValues.h"
#include "RbSamplesInfo.h"
#include "RecordPool.h"
#include "SampleBufferWriter.h"
#include "SampleRingGuard.h"
#include "UtcTick.h"

#include <QString>

#include <cstdint>
#include <ctime>
#include <memory>
#include <vector>

class SimulatorService;

// Simulation enable value of the configuration (0 off; 1 runs the
// simulator; any other non-zero value selects the simulation device only).
enum EnumSimulationEnable : std::int32_t
{
    SimulationOff = 0,
    SimulationOn = 1,
};

class ChannelAdcReader : public ChannelBaseAdcReader
{
    Q_OBJECT

public:
    static constexpr int kAdcChannels = 8;
    // Largest block the loop reads (the ring buffers' wrap-around reserve).
    static constexpr unsigned int kMaxBlock = PeriodValues::kMaxQuarterPeriodSamples;

    ChannelAdcReader();
    ~ChannelAdcReader() override;

    bool initialize() override;
    void stop() override;
    void getNewConfiguration() override;
    void calculateDigest_state(const XtqInput<unsigned int, Quality>& input) override;
    virtual void sendSignalOffset(const float* offsets, const timespec& time, Quality quality);

    // ---- set-up ----
    void configureChannel();
    void configAdcReader();
    void startStopSimulation(EnumSimulationEnable value);
    QString GetAdcDriverName() const;
    QString GetAdcSimDriverName() const;
    QString GetAronDriverName() const;
    QString GetMuxDriverName() const;
    bool setSyncChannel();
    bool setAronSwitch();
    void getInputConfig(InputFactors::inputConfigStruct& config);
    void configAdjustment(const InputFactors& factors);
    void configSampleBufferWriter();
    void setGlobalParameters(InputFactors& factors);
    bool isOptionRunningOnUpdaterMode();

    // ---- sample loop ----
    // Reads one block of count records; the driver reader's error code.
    int readSamplesFromAdc(struct_pru_sample* buffer, unsigned int count);
    void processAdcSamples(struct_pru_sample* records, unsigned int count);
    Quality markStartup(struct_pru_sample* records);
    Quality markConfigChanged(struct_pru_sample* records);
    Quality mark10MinTick(struct_pru_sample* records, unsigned int count);
    static float calculateSamplingFrequency(const struct_pru_sample* records, unsigned int count);
    void ckeckSuspendMode(unsigned int now);
    void calculateAdjustValues();
    void sendSignalExternalTrigger(const struct_pru_sample* records, Quality quality, unsigned int count);
    void sendSignalSamplesAvailable(Quality quality, const timespec& time, unsigned int count);
    void readPruFrequency(Quality quality, const timespec& time);

    // ---- state, for the owner and for tests ----
    unsigned int blockSize() const { return mPeriodValues.mQuarterPeriodSamplesByRate; }
    const PeriodValues& periodValues() const { return mPeriodValues; }
    const float* dcOffsetLimits() const { return mDcOffsetLimits; }
    const Adjust& adjustment() const { return mAdjust; }
    const ADC_Reader& driverReader() const { return mAdcReader; }
    // The transformer ratios in use (voltage, current, neutral voltage).
    float voltageRatio() const { return mVtRatio; }
    float currentRatio() const { return mCtRatio; }
    float neutralVoltageRatio() const { return mUnVtRatio; }
    std::uint32_t configChangeCounter() const { return mConfigChangeCounter; }
    bool isSuspended() const { return mSuspendMode; }
    const tRbSamplesInfo& samplesInfo() const { return mSamplesInfo; }
    SimulatorService& simulatorService();
    // The start-up mark goes to the first processed block of a process; a
    // test that plays a new program start re-arms it.
    static void rearmStartupMark();

public slots:
    void runner();

private:
    // A ratio primary / secondary of the input configuration; a zero or
    // non-finite result keeps the previous ratio (reported).
    float checkedRatio(const char* what, float primary, float secondary, float previous);
    // Whether the applied configuration changed a key that shapes the
    // sample stream.
    bool samplePathChanged() const;
    // The checked driver path, or empty (reported) when it is refused.
    QString checkedPath(const char* key, const QString& configured, bool samplingDevice);

    // The outputs of one block. In the sample loop, blocks that were at
    // hand together are processed back to back and their outputs go out
    // after the last of them, output by output, each output's records in
    // block order, so that the receiving threads wake once for the lot
    // instead of once per block. A single block goes out as it always did.
    struct PendingSignal
    {
        enum Kind : unsigned char
        {
            Offset,
            ExternalTriggerTime,
            SamplesAvailable,
            SamplingFrequency,
            Frequency,
            Frequency10s,
        };
        Kind kind = Offset;
        VtqPointer vtq;
        EtqPointer etq;
        ItqPointer itq;
        float offsets[kAdcChannels] = {};
        timespec time {};
        Quality quality = 0;
    };
    // Blocks whose outputs may wait for the next one at most.
    static constexpr unsigned int kMaxDeferredBlocks = 8;
    void post(PendingSignal&& signal);
    void deliver(PendingSignal& signal);
    void flushSignals();
    // Free-running (the simulator's fast pace): before a block is written,
    // waits until no reader of the sample rings would lose samples it still
    // needs and until the main thread has taken what was sent to it up to
    // a bound, so that a consumer that falls behind holds the stream
    // instead of losing samples or piling up deliveries. The outputs
    // deferred so far go out before it waits. Never at real-time pace.
    void holdForConsumers(unsigned int count);
    // Free-running, a consumer (a ring reader, a module thread, the main
    // thread) is waited for as long as it makes progress, however slowly (a
    // thread at SCHED_OTHER beside the SCHED_FIFO producers of a loaded
    // machine may get little of the processor); it is let go only when it
    // made none for this long of wall time.
    static constexpr std::chrono::milliseconds kFreeRunningLetGo {10000};
    // What the module threads are owed (queued deliveries): free-running,
    // the stream waits for a thread that lags as for the main thread, and
    // only a thread let go (silent for the let-go time) can lose what it
    // is owed; at either pace the deliveries of a thread a minute of
    // signal behind and silent for that long are dropped, one loss episode
    // logged with the count.
    void boundModuleThreads(unsigned int count, bool freeRunning);
    // Free-running, before the first block: the module threads that take
    // queued calls have their loops running (at most a few seconds), so
    // that the readers hold the rings from the first samples on.
    void awaitModuleThreads();
    bool mModuleThreadsAwaited = false;
    DeliveryBacklog mThreadBacklog;
    unsigned int mSamplesSinceThreadPing = 0;
    std::int64_t mThreadPingTenths = 0;
    LossEpisode mDeliveryLoss {*this, "acquisition: queued deliveries to a module thread", LossEpisode::kQuietNs,
                               "dropped before the thread took them (tenths of a second of signal)",
                               "what that thread computes from them misses those inputs"};
    struct MainThreadPings;
    std::shared_ptr<MainThreadPings> mPings;
    // The records of every block (notice, sampling rate, frequency) and of
    // the offsets, used again once their receivers have let go of them.
    RecordPool<Itq> mNoticeRecords;
    RecordPool<Vtq> mRateRecords;
    RecordPool<Vtq> mFrequencyRecords;
    RecordPool<Vtq> mOffsetRecords {64};
    unsigned int mSamplesSincePing = 0;
    bool mDeferSignals = false;
    unsigned int mDeferredBlocks = 0;
    std::vector<PendingSignal> mPendingSignals;

    // Members in the order of the module's description.
    Adjust mAdjust;
    ADC_Reader mAdcReader;
    SampleBufferWriter mSampleBufferWriter;
    PeriodValues mPeriodValues;
    UtcTick mUtcTick;
    float mDcOffsetLimits[kAdcChannels] = {};
    std::uint32_t mConfigChangeCounter = 0;
    std::uint32_t mLastConfigChangeCounter = 0;
    std::uint32_t mAdjustSeconds = 0;
    std::uint32_t mAdjustNanoseconds = 0;
    ExternalTrigger mExternalTrigger;
    tRbSamplesInfo mSamplesInfo;
    bool mSuspendMode = false;
    std::uint32_t mSuspendLogTime = 0;
    timespec mLastSampleTime {};

    // The ratios in use; 1 until a configuration gives a usable one.
    float mVtRatio = 1.0f;
    float mCtRatio = 1.0f;
    float mUnVtRatio = 1.0f;
    // Simulator script: run at the first applied configuration, afterwards
    // only when its argument changes.
    bool mSimulationApplied = false;
    bool mSimulationStarted = false;
    bool mFirstConfigurationApplied = false;
    // Digest_state with a value index beyond its record: reported once
    // until a usable record arrives.
    bool mDigestIndexReported = false;
    std::unique_ptr<SimulatorService> mSimulator;
};

class ChannelAdcModuleSettings : public ChannelBaseAdcModuleSettings
{
    Q_OBJECT

public:
    ChannelAdcModuleSettings();
    ~ChannelAdcModuleSettings() override;
};
