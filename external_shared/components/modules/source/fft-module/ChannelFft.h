#pragma once
// The spectrum module (module type Fft): for every 10/12-period window that
// the RMS module announces on its trigger output, the module reads the
// window from the sample rings, computes the spectrum of up to seven
// channels (three voltages, three currents, the neutral current) and derives
// harmonics, interharmonic groups, harmonic phases, complex harmonic
// vectors, THD/TDD, fundamental powers and power factors, unbalance, phasor
// angles, the zero crossings of the fundamentals, the mains-signalling
// voltages and the THD/TDD maxima with the spectrum at each maximum (kept
// in the FRAM).
//
// Everything runs in the module's thread; the inputs arrive as queued
// signals. The read pointers only read windows that the RMS module has
// announced, which the acquisition has written completely.
//
// ChannelFft.cpp holds the configuration, the read pointers and the
// per-window driver; ChannelFftWindow.cpp the calculation of one window;
// ChannelFftOutputs.cpp the output records, the maxima and their reset.

#include "ChannelBaseFft.h"
#include "FftCalculator.h"
#include "FftStateMachine.h"
#include "HarmonicCalculation.h"
#include "HarmonicSubgroup.h"
#include "InputFactors.h"
#include "MeasType.h"
#include "MinMaxBase.h"
#include "PeriodValues.h"
#include "QualityFlags.h"
#include "RecordPool.h"
#include "RingbufferList.h"
#include "SampleRingGuard.h"
#include "strEQT.h"

#include <array>
#include <complex>
#include <cstdint>
#include <ctime>
#include <memory>

class TriggerBase;

// The settings of one spectrum walk: the walk's own configuration and what
// the module needs beside it (reference amplitude, amplitude factor,
// harmonic count, mains-signalling line).
struct FftChannelConfig
{
    FftCalcGrpParam::FftCalcConfig walk;   // current flag, weights, phase suppression, periods, sum limit
    float referenceAmplitude = 0.0f;       // currents: peak of ".MaxLoadCurrent"
    float amplitudeFactor = 1.4142135f;    // voltages sqrt 2; currents 141.42136 / reference amplitude
    std::uint32_t harmonicCount = 90;      // orders 0 .. harmonicCount - 1 are computed
    bool mainsSignalling = false;          // the mains-signalling line is measured per window
    std::uint32_t mainsSignallingBin = 0;  // line of the mains-signalling frequency, minus one
    std::uint32_t mainsSignallingHarmonic = 0; // the harmonic order nearest to that line

    bool isCurrent() const { return walk.absolute; }
};

class ChannelFft : public ChannelBaseFft, public MinMaxBase
{
    Q_OBJECT

public:
    // The spectrum channels: 0 to 2 the voltages (U1N, U2N, U3N, or U12,
    // U23, U31 in phase-to-phase systems), 3 to 5 the currents, 6 the
    // neutral current.
    enum FFT_Channel : int {
        FFT_U1 = 0,
        FFT_U2 = 1,
        FFT_U3 = 2,
        FFT_I1 = 3,
        FFT_I2 = 4,
        FFT_I3 = 5,
        FFT_IN = 6,
        FFT_NUM_CHANNELS = 7,
    };
    // Output channels of the maxima: 0..2 U1N..U3N, 3..5 I1..I3, 7..9 U12..U31.
    enum OutChannel : int {
        OUT_U1N = 0, OUT_U2N = 1, OUT_U3N = 2, OUT_I1 = 3, OUT_I2 = 4, OUT_I3 = 5,
        OUT_U12 = 7, OUT_U23 = 8, OUT_U31 = 9,
    };
    enum enumPeriodsPerWindow : int { PeriodsPerWindow10 = 0, PeriodsPerWindow12 = 1 };
    // The ten quantities the module reads, in read-pointer order.
    enum Quantity : int {
        Q_U1N = 0, Q_U2N, Q_U3N, Q_I1, Q_I2, Q_I3, Q_IN, Q_U12, Q_U23, Q_U31, Q_NUM = 10,
    };

    static constexpr int kRingSize = 21600;
    static constexpr int kRingReserve = 3600;
    static constexpr int kFftPoints = 1800;
    static constexpr int kHarmonics = 90;
    static constexpr int kComplexPerChannel = 51;
    static constexpr int kComplexValues = kComplexPerChannel * FFT_NUM_CHANNELS; // 357
    static constexpr int kOutValues = 79;
    static constexpr int kPhasorAngles = 9;
    static constexpr int kZeroCrossings = 6;
    static constexpr int kSyncValues = 9;
    static constexpr int kMainsValues = 6;
    static constexpr unsigned int kTriggerWords = 15;
    static constexpr int kAdjustRows = 10;
    // Entries of the sinc table: every index the module reads (the weights
    // read up to 179, the mains-signalling order reaches 180).
    static constexpr int kSincEntries = 181;
    // Output channels, OUT_U1N .. OUT_U31 (6 is not used).
    static constexpr int kOutChannels = 10;

    // Positions in Out.
    enum OutIndex : int {
        OutI1 = 0, OutPTotal = 3, OutP1 = 4, OutPPosTotal = 7, OutPPos1 = 8, OutPNegTotal = 11, OutPNeg1 = 12,
        OutQTotal = 15, OutQ1 = 16, OutQPosTotal = 19, OutQPos1 = 20, OutQNegTotal = 23, OutQNeg1 = 24,
        OutSTotal = 27, OutS1 = 28, OutLambdaTotal = 31, OutLambda1 = 32, OutTanPhiTotal = 35, OutTanPhi1 = 36,
        OutVoltageAngle12 = 39, OutPhaseAngle1 = 42, OutUPos = 45, OutUNeg = 46, OutUZero = 47, OutIPos = 48,
        OutINeg = 49, OutIZero = 50, OutUnbU = 51, OutUnbI = 52, OutZeroRatioU = 53, OutZeroRatioI = 54,
        OutThdU1N = 55, OutThdU12 = 58, OutThdI1 = 61, OutTddI1 = 64, OutThdsU1N = 67, OutThdsU12 = 70,
        OutThdsI1 = 73, OutTddsI1 = 76,
    };

    explicit ChannelFft(QObject* parent = nullptr);
    ~ChannelFft() override;

    // ---- life cycle and configuration ----
    bool initialize() override;
    void getNewConfiguration() override;
    void configureChannel();
    void setNumPeriods(enumPeriodsPerWindow periods);
    FftChannelConfig makeConfig(int unused, unsigned int harmonicSumLimit, float referenceAmplitude, bool current,
                                bool mainsSignalling);
    void inversSyncSquare(FftChannelConfig& config, int count);
    bool createEventTrigger(int index, const QString& moduleName, const QString& channelName);
    void resetStates();

    // ---- read pointers ----
    void createReadPointers();
    void deleteReadePointers();
    void reInitializeReadPointers();
    void shiftReadPointer();
    QString getRingbuffer(MeasType::rmsEnum quantity);

    // ---- inputs ----
    void calculateTrigger(const XtqInput<unsigned int, Quality>& input, XtqContainer& outHarm_u1n,
                          XtqContainer& outHarm_u2n, XtqContainer& outHarm_u3n, XtqContainer& outHarm_u12,
                          XtqContainer& outHarm_u23, XtqContainer& outHarm_u31, XtqContainer& outHarm_i1,
                          XtqContainer& outHarm_i2, XtqContainer& outHarm_i3, XtqContainer& outInt_harm_grp_u1n,
                          XtqContainer& outInt_harm_grp_u2n, XtqContainer& outInt_harm_grp_u3n,
                          XtqContainer& outInt_harm_grp_u12, XtqContainer& outInt_harm_grp_u23,
                          XtqContainer& outInt_harm_grp_u31, XtqContainer& outInt_harm_grp_i1,
                          XtqContainer& outInt_harm_grp_i2, XtqContainer& outInt_harm_grp_i3,
                          XtqContainer& outPhi_u1n, XtqContainer& outPhi_u2n, XtqContainer& outPhi_u3n,
                          XtqContainer& outPhi_u12, XtqContainer& outPhi_u23, XtqContainer& outPhi_u31,
                          XtqContainer& outPhi_i1, XtqContainer& outPhi_i2, XtqContainer& outPhi_i3,
                          XtqContainer& outHarm_complex, XtqContainer& outOut, XtqContainer& outPhasorangle,
                          XtqContainer& outH1_zero_crossing, XtqContainer& outRms1_2_sync,
                          XtqContainer& outOut_qdr1, XtqContainer& outOut_qdr2, XtqContainer& outOut_qdr3,
                          XtqContainer& outOut_qdr4, XtqContainer& outMains_signalling) override;
    void calculateMaxreset(const XtqInput<EtqFake, Quality>& input) override;
    void calculateCurrentModule(const XtqInput<unsigned int, Quality>& input) override;

    // ---- one window (ChannelFftWindow.cpp) ----
    virtual void fftCalculation();
    void fftChannel(const FftChannelConfig& config, FFT_Channel channel, FftCalcGrpParam& block);
    void downsampling(const float* samples, unsigned int n);
    void calculateFundamental(const FftChannelConfig& config, FftCalcGrpParam& block) const;
    float fundamentalShare(const FftChannelConfig& config, const FftCalcGrpParam& block) const;
    // The lowest and highest RMS value of the window's half periods.
    void halfPeriodRange(const float* samples, unsigned int n, float& lowest, float& highest) const;
    // Whether a voltage channel's half periods lie on both sides of the dip
    // threshold: the window holds a dip's or interruption's edge.
    bool holdsVoltageEventEdge() const;
    void configfreqBinDelta(FftChannelConfig& config);
    FFT_Channel getRefVoltageChannel();
    void center(std::complex<float>* out, const FftCalcGrpParam* blocks, FFT_Channel channel);
    void unsymetrieCalculation(const std::complex<float>* u, const std::complex<float>* i);
    void fftIndirect();
    static void quadrantAssignment(float& positive, float& negative, float& value);
    int getQuadrant() const;
    void shiftPhiChannel(const FftChannelConfig& config, float* harmonics, float* phases, float step, float offset,
                         bool keep);
    void calculatePhasors(const FftCalcGrpParam* blocks);
    void zeroPointSupressionPhasor(const FftCalcGrpParam* blocks);
    static float toPlusMinus180(float x);
    void adjustComplexArray(int channel, std::complex<float>* values);
    static void rotateComplexArray(int first, std::complex<float>* values, std::complex<float> factor,
                                   bool progressive);

    // ---- outputs and maxima (ChannelFftOutputs.cpp) ----
    void scaleOutput(const float* values, const VtqPointer& record, unsigned int count);
    void calculateMaxValues();
    void fftChannelMax(const VtqPointer& outRecord, int outIndex, FFT_Channel channel);
    void sendMaxValues(const VtqPointer& maximum, const VtqPointer& harmonicMaximum, int outChannel);
    void logReset(const QByteArray& channelName);
    void setUnusedVtqsZero(EnumSystemType systemType);

    static int getNumberOfChannels() { return FFT_NUM_CHANNELS; }
    int getOutChannelFromFfTChannel(FFT_Channel channel) const;

    // The configuration in use (the receiving configuration's values).
    const CaConfigParamsFft& params() const { return mReceivingConfig.mParams; }
    EnumSystemType systemType() const { return static_cast<EnumSystemType>(params().SystemType); }
    bool isPhaseToPhase() const;

    // What the tests and the benchmark look at.
    const PeriodValues& periodValues() const { return mPeriodValues; }
    const FftChannelConfig& voltageConfig() const { return mVoltageConfig; }
    const FftChannelConfig& currentConfig() const { return mCurrentConfig; }
    float maxLoadCurrent() const { return mMaxLoadCurrent; }
    float mainsSignallingFrequency() const { return mMainsFrequency; }
    std::complex<float> rotationOperator() const { return mA; }
    const float* sincTable() const { return mSinc; }
    RB_ReadPointer<float>* channelPointer(FFT_Channel channel) const { return mChannelPointer[channel]; }
    TriggerBase* eventTrigger() const { return mEventTrigger; }
    // The largest distance, in samples, from a sample ring's write position
    // to the start of a window when the module read it.
    int largestReadDistance() const { return mLargestReadDistance; }

private:
    // The output containers of a window by what they carry: the spectra of
    // each output channel and the single outputs. calculateTrigger fills it
    // from the base's named ports, the one place that maps a port to its
    // meaning; nothing else counts ports.
    struct Ports
    {
        XtqContainer* harmonics[kOutChannels] = {};
        XtqContainer* interharmonics[kOutChannels] = {};
        XtqContainer* phases[kOutChannels] = {};
        XtqContainer* complex = nullptr;
        XtqContainer* zeroCrossing = nullptr;
        XtqContainer* sync = nullptr;
        XtqContainer* quadrant[4] = {};
        XtqContainer* mainsSignalling = nullptr;
    };
    // Binds the containers of a window to the spectrum channels, takes
    // their records and stamps them.
    void bindOutputs(const Ports& ports);
    void markFilled(const Ports& ports);
    void emitOutAndPhasors();
    void measureReadDistance(int windowStart);
    // Whether the window's samples are still in the rings: before the read,
    // its last sample carries the trigger's time (within half the ring's
    // duration); after it, its first sample is the one seen before.
    bool windowInRings();
    bool windowStillInRings();
    void noteOverwrittenWindow();
    // The NonVolatileFft record index (U1N..U31, I1..I3) of a spectrum channel's maxima.
    int maximumIndex(FFT_Channel channel) const;
    bool voltageComputed(int phase) const { return mChannelPointer[FFT_U1 + phase] != nullptr; }
    bool currentComputed(int phase) const { return mChannelPointer[FFT_I1 + phase] != nullptr; }

    // ---- calculators ----
    pq::HarmonicSubgroup mSubgroup {kFftPoints};
    FftCalculator mFft;
    const int mNumBlocks = FFT_NUM_CHANNELS;
    const float mPhaseSuppression = 0.001f;
    // The walks of 10-period and 12-period windows, each with its own states.
    FftStateTable mStateTable10 {10};
    FftStateTable mStateTable12 {12};
    const FftStateTable* mStateTable = &mStateTable10;

    // ---- constants and the rotation operator ----
    const float mOneThird = 1.0f / 3.0f;
    const std::complex<float> mAPlus {-0.5f, 0.8660254f};
    const std::complex<float> mAMinus {-0.5f, -0.8660254f};
    std::complex<float> mA {-0.5f, 0.8660254f};

    // ---- nominal values and thresholds ----
    float mNomVoltagePhN = 0.0f;
    float mNomVoltage = 0.0f;
    float mVoltagePhaseThreshold = 0.0f;
    float mVoltageHarmonicThreshold = 0.0f;
    float mCurrentPhaseThreshold = 0.0f;
    float mCurrentPhaseOutputThreshold = 0.0f;
    float mCurrentHarmonicThreshold = 0.0f;
    float mPowerThresholdPhase = 0.0f;
    float mPowerThresholdTotal = 0.0f;
    // Settings refused when out of range: the values in use.
    float mMaxLoadCurrent = 5.0f;
    float mMainsFrequency = 0.0f;

    float mSinc[kSincEntries] = {};

    // ---- ring buffers ----
    RingbufferList<float> mRbListFloat;
    RingbufferList<strEQT> mRbListEqt;
    RB_ReadPointer<float>* mQuantityPointer[Q_NUM] = {};
    RB_ReadPointer<float>* mChannelPointer[FFT_NUM_CHANNELS] = {};
    RB_ReadPointer<strEQT>* mQualityPointer = nullptr;

    float mInput[kFftPoints] = {};

    // ---- the window of the last trigger ----
    std::uint32_t mTriggerWords[kTriggerWords] = {};
    float mAdjustAngle[3] = {};
    timespec mWindowTime {0, 0};
    Quality mWindowQuality = QualityFlags::Ok;
    int mWindowSamples = 3600;

    // ---- output tables of the window ----
    VtqPointer mHarmVtq[FFT_NUM_CHANNELS];
    VtqPointer mPhiVtq[FFT_NUM_CHANNELS];
    VtqPointer mIharmVtq[FFT_NUM_CHANNELS];
    CtqPointer mComplexCtq;
    ItqPointer mZeroCrossingItq;
    ItqPointer mSyncItq;
    VtqPointer mMainsSignallingVtq;
    bool mWindowSeen = false;
    float mOut[kOutValues] = {};
    float mPhasor[kPhasorAngles] = {};
    // The window's Out and phasor-angle records, and the Out values the
    // maxima compare with, used again once their receivers have let go.
    RecordPool<Vtq> mWindowRecords {32};

    FftChannelConfig mVoltageConfig;
    FftChannelConfig mCurrentConfig;

    PeriodValues mPeriodValues;
    MainsSignallingCorrection mMainsCorrection;
    CurrentModulSelector mCurrentModulSelector;

    TriggerBase* mEventTrigger = nullptr;

    // ---- intermediate results of the window ----
    bool mDownsampled = false;
    float mSampleOffset = 0.0f;
    float mAlpha[6] = {};
    std::complex<float> mVoltagePhasor[3];
    // Share of the fundamental in the power of each measured voltage
    // channel's window (DC left out): 1 for a voltage present all through
    // the window, about the fraction of the window it is present otherwise.
    float mFundamentalShare[3] = {};
    // The lowest and highest half-period RMS value of each measured voltage
    // channel's window.
    float mHalfPeriodLowest[3] = {};
    float mHalfPeriodHighest[3] = {};
    std::complex<float> mCurrentPhasor[3];
    float mVoltageAngle[3] = {};
    float mLineAngle[3] = {};
    const float mPowerScale = 0.5f;
    const float mSymScale = 0.23570226f;
    std::unique_ptr<FftCalcGrpParam> mBlocks[FFT_NUM_CHANNELS];

    // Reported once until the condition is gone.
    bool mCurrentModuleIndexReported = false;
    int mLargestReadDistance = 0;
    // Windows the acquisition wrote over before they were read: one episode
    // of loss is logged once; the first window published after it carries
    // ModuleInterval_Incomplete, so that the means over it say so.
    Timespec32 mWindowFirstTime;
    bool mWindowLost = false;
    LossEpisode mLoss {*this, "fft: windows"};
    bool mLossPending = false;
    SampleRingHolds::Hold mHold {"fft"};
};
