#pragma once
// The program's access to the sampling driver: opens the device (the
// driver's character device or the sampling simulator's socket, chosen by
// what the path is), reads blocks of 48-byte sample records and wraps each
// driver request (reset, the 48-byte PRU configuration, the peripheral,
// digital-input and status blocks, the digital output, the quality-flag word
// and the adjustment square sums) as one operation.
//
// Two instances exist at run time, the acquisition's and the trigger
// container's, on the same device. Their driver requests are serialised by
// one mutex of the class, which is never held across a sample read.

#include "AdcTypes.h"
#include "ReadStateLog.h"
#include "TrackObject.h"

#include <QString>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <ctime>
#include <memory>
#include <mutex>

namespace oxadc {
class AdcTransport;
}

class ADC_Reader : public TrackObject
{
public:
    // Each wait for sample data is limited to this.
    static constexpr int kReadTimeoutMs = 1000;
    static constexpr int kConfigWords = 12;

    ADC_Reader();
    explicit ADC_Reader(const char* trackName);
    ~ADC_Reader() override;
    ADC_Reader(const ADC_Reader&) = delete;
    ADC_Reader& operator=(const ADC_Reader&) = delete;

    // True when the path differs (case-sensitive) from the stored one.
    bool hasFilePathChanged(const QString& path) const;
    // Stores the path, closes the open device and opens the path. On failure
    // the device is not open: sample reads then wait the read time-out,
    // retry opening the stored path once per read and fail.
    bool reopenAdcDriver(const QString& path);
    bool isOpen() const { return static_cast<bool>(mDevice); }
    // Closes the device and forgets the path (a path refused by the
    // caller's checks): nothing is opened until reopenAdcDriver is given
    // a path again.
    void closeAdcDriver();
    // For a user that makes driver requests only, without sample reads (the
    // trigger container): a device that is not open is tried again, at most
    // once a second. True when the device is open afterwards.
    bool openIfClosed();
    // While `awaited` answers true (the simulator that will serve the path
    // is being started), a device that cannot be opened yet is no error: it
    // is said once at INFO, and the configuration block waits for the
    // device. Once `awaited` answers false, a device still missing is
    // reported as a failure. Empty: every failure is reported.
    void setDeviceAwaited(std::function<bool()> awaited) { mDeviceAwaited = std::move(awaited); }
    // A reader that makes requests only (no sample reads): every device it
    // opens answers the register reads from the registers it announces
    // (AdcTransport::watchRegisters).
    void setRegistersWatched(bool watched) { mRegistersWatched = watched; }
    const QString& devicePath() const { return mPath; }

    // Reads n records into the buffer; the result is an OxDevice::ReadError
    // code (0: all read). After a failed read the first record of the next
    // block carries AdcDevReadError; a driver overflow resets the stream.
    // A device that is gone (a read or request fails with ENODEV: the
    // simulator died) is closed and opened again by the later reads, at
    // most once per read time-out, and configured as at the start: the
    // configuration block sent again, then the stream reset. One line says
    // the loss, one that it reads again.
    int getAdcSamples(struct_pru_sample* buffer, unsigned int n);
    // True when n records are at hand: the next read of n takes them
    // without waiting.
    bool hasReadyRecords(unsigned int n) const;
    // The samples come from a free-running source that waits for its
    // reader (AdcTransport::freeRunning).
    bool freeRunning() const;
    // True from the loss of a device until it answers again.
    bool isDeviceLost() const { return mDeviceLost; }

    // Building the PRU configuration block. Each call recomputes the block;
    // the OOR level and the frequency filter must therefore come last.
    void configPruFreq(EnumSysFreq frequency);
    void configPruFreqSynchronisation(EnumYesNo sync);
    void configEnableFreqFreeze(bool enable);
    void configAdcType(EnumAdcType type);
    // The sampling-rate ratio oscFactor / decimationRate. A pair the sample
    // path cannot carry (decimation outside 0 to 14, a negative factor, a
    // ratio above 40 at 50 Hz or 48 at 60 Hz, whose quarter-period blocks
    // would outgrow the ring buffers' wrap-around reserve) is not used: the
    // block keeps the pair of the previous configuration sent, and
    // sendPruConfig reports the refusal.
    void configOscFactor(int factor);
    void configDecimationRate(int rate);
    void configOorLevel(int level);
    void configFrequencyFilter(int filter);
    // Recomputes the block from the presets; returns word 4 (phase step).
    unsigned int calculateOszillatorFactor();
    bool sendPruConfig();

    // The block as it stands (12 words).
    void getPruConfig(std::uint32_t words[kConfigWords]) const;
    int getOscFactor() const { return mOscFactor; }
    int getDecimationRate() const { return mDecimationRate; }

    bool readPeri2Host();
    bool readDigi2Host();
    bool readPrus2Host();
    void getPruFreq(float& frequency) const;
    void get10sFreq(float& frequency, unsigned int& seconds, unsigned int& nanoseconds) const;
    // True when the time differs from the one this returned last
    // (program-wide).
    bool get10sFreq(float& frequency, timespec& time) const;
    void getDigitalInputs(unsigned int* inputs, timespec* time) const;
    unsigned int getDigitalInputs() const;
    unsigned int getPeriMess() const;
    unsigned int getStatus() const;
    void getRingBufStat(unsigned int& fill, unsigned int& capacity);
    bool sendQualityFlags(unsigned int flags);
    bool readAdjustSquareSum(struct_pru_sample& sums);
    void setDigitalOut(bool value, timespec time);
    bool enablePru1SerialCom();
    void resetAdcDriver();

    // Wakes a sample read blocked on the device, or waiting for a device
    // that is not open, now and for every later read. Any thread.
    void sendTerm();

    // Puts an already opened transport in place of the device (benchmarks
    // and tests that drive the reader without a device file).
    void attachDevice(std::unique_ptr<oxadc::AdcTransport> device);

private:
    EnumSysFreq mSysFreq = SysFreq50Hz;
    int mOscFactor = 1;      // the pair in use
    int mDecimationRate = 1;
    int mRequestedOscFactor = 1; // the pair last asked for
    int mRequestedDecimationRate = 1;
    int mSentOscFactor = 1; // the pair of the last block sent
    int mSentDecimationRate = 1;
    bool mDigitalOut = false;
    bool mNoDigitalOutYet = true;
    QString mPath;
    std::unique_ptr<oxadc::AdcTransport> mDevice;
    std::uint32_t mPruConfig[kConfigWords] = {};
    std::uint32_t mPrus2Host[7] = {};
    std::uint32_t mPeri2Host[4] = {};
    std::uint32_t mDigi2Host[4] = {};
    std::uint32_t mLastQualityFlags = 0;

    // The block could not be sent for want of a device; it goes out as soon
    // as a read opens the device again.
    bool mConfigPending = false;
    // A block was sent or is pending: a device opened again after a loss
    // gets it again.
    bool mConfigured = false;
    // This reader reads samples: a device opened again after a loss has its
    // stream reset, as the acquisition does at its start.
    bool mReadsSamples = false;
    bool mResetPending = false;
    // The device was lost and has not answered since; the quality-flag word
    // is sent again to the device that comes back.
    bool mDeviceLost = false;
    bool mQualityFlagsUnsent = false;
    std::function<bool()> mDeviceAwaited;
    // The wait for an awaited device was said; a failure to open after the
    // wait ended is then reported once.
    bool mAwaitNoted = false;
    // The last open attempt of a read fell into the wait.
    bool mRetryAwaited = false;
    // Read state for the one-line logs when it changes.
    ReadStateLog mReadState;
    // The last open attempt of openIfClosed (steady clock, ns; 0: none).
    std::int64_t mLastOpenAttemptNs = 0;
    // A run of failing requests of each block is reported once, at its
    // first failure; the first success after it says so.
    enum RequestKind { PeripheralRequest, DigitalRequest, PrusRequest, QualityRequest, NumRequestKinds };
    bool mRequestFailing[NumRequestKinds] = {};
    bool noteRequest(RequestKind kind, int error, const char* text);

    // Termination: sendTerm comes from another thread. mTermMutex guards
    // the exchange of mDevice against it.
    std::atomic<bool> mTerminated{false};
    std::mutex mTermMutex;
    std::condition_variable mTermCondition;

    static std::mutex mMutex;
    static std::atomic<std::uint32_t> sConfigCount;

    void setDevice(std::unique_ptr<oxadc::AdcTransport> device);
    bool retryOpen();
    bool deviceAwaited() const { return mDeviceAwaited && mDeviceAwaited(); }
    bool mRegistersWatched = false;
    int waitWhileNotOpen();
    int request(std::uint32_t number, void* argument);
    bool sendConfigBlock();
    // The device is gone: says so once (the read state's line), closes it and
    // marks what the next device needs. The caller holds mMutex.
    void deviceGone(int error);
    // A failure that the loss of the device explains, said by its line.
    bool saidByLoss(int error) const { return mDeviceLost && error == ENODEV; }
};
