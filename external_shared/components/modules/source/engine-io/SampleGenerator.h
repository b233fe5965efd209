#pragma once
// Synthetic sample records: per channel a DC part, harmonics with their own
// phase angles, interharmonic lines and one mains-signalling voltage, turned
// into the raw ADC values of the sampling driver's records. Channels are
// indexed 0 to 7: the voltages U1, U2, U3, UN (0 to 3) and the currents I1,
// I2, I3, IN (4 to 7); phase p of a current channel is that of voltage p.
// Angles are in degrees.

#include "AdcTypes.h"

#include <ctime>

class SampleGenerator
{
public:
    static constexpr int kChannels = 8;
    static constexpr int kMaxOrder = 63;
    static constexpr int kMaxLines = 11;

    // The fundamentals' RMS values of the eight channels, then their phase
    // angles.
    SampleGenerator(float rms0, float rms1, float rms2, float rms3, float rms4, float rms5, float rms6, float rms7,
                    float phase0, float phase1, float phase2, float phase3, float phase4, float phase5, float phase6,
                    float phase7);
    virtual ~SampleGenerator();

    // Peak amplitudes of orders 0 (DC) to n of one channel.
    void setHarmonics(const float* amplitudes, unsigned int n, int channel);
    void setHarmonics(const float* amplitudes, const float* phases, unsigned int n, int channel);
    // Amplitudes of the interharmonic lines 1 .. lines - 1 (at most 10) above
    // one harmonic order; entry 0 is not used. Switches interharmonics on.
    void setInterharm(const float* amplitudes, unsigned int lines, unsigned int order, int channel);
    // The same lines above every order 0 .. maxOrder.
    void setInterharmRepeat(const float* amplitudes, unsigned int lines, unsigned int maxOrder, int channel);
    // A mains-signalling voltage (RMS) at a frequency on one channel; a
    // non-zero linesPerOrder also sets the interharmonic line count the
    // frequency is expressed in.
    void setMainsSignallingVoltage(float rms, float frequency, int channel, unsigned int linesPerOrder);
    void setSamplePerPeriod(int samples);
    void setGridPeriod(float seconds);
    void setStartTime(timespec start);

    // Value of one channel at one sample number.
    float calcSample(int channel, int sample) const;
    // Fills n records from the running sample number on.
    void generateAdcSamples(struct_pru_sample* records, int n);
    // Values of one channel for the sample numbers 0 .. n - 1.
    void generateSamplesPerChannel(float* values, int n, int channel) const;

    static float adcFactor(int channel) { return channel < 4 ? 0.02365f : 0.0003637754f; }
    long long getSampleNumber() const { return mSample; }

private:
    float valueAt(int channel, long long sample) const;
    static bool validChannel(int channel) { return channel >= 0 && channel < kChannels; }

    float mAmplitude[kChannels][kMaxOrder + 1] = {};
    float mPhase[kChannels][kMaxOrder + 1] = {};
    float mInterharm[kChannels][kMaxOrder + 1][kMaxLines] = {};
    float mSignallingAmplitude[kChannels] = {};
    float mSignallingSetting[kChannels] = {};
    unsigned int mOrders = 1;
    unsigned int mLines = 10;
    int mSamplesPerPeriod = 360;
    float mGridPeriod = 0.02f;
    timespec mStart {0, 0};
    long long mSample = 0;
    bool mInterharmOn = false;
};
