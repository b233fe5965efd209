/*
 * Connects a program to the sampling device: it opens the transport, builds and sends the
 * configuration block, and reads sample records and status words. The config methods only edit
 * mPruConfig, and sendPruConfig sends it or leaves it pending until a device is open.
 * getAdcSamples drives recovery: ENODEV leads to deviceGone, which drops the transport, and a
 * later read reopens it through retryOpen, which sends what is pending. Status getters return
 * words cached by the last successful read2Host call of their kind. Where both locks are needed,
 * mMutex is taken before mTermMutex.
 */
#include "ADC_Reader.h"

#include "AdcTransport.h"
#include "OxAssert.h"
#include "OxDevice.h"
#include "PeriodValues.h"
#include "QualityFlags.h"

#include <cerrno>
#include <chrono>
#include <cstring>

namespace {

// Words 0 to 11 of the PRU configuration block for 50 and 60 Hz.
const std::uint32_t kPreset50Hz[ADC_Reader::kConfigWords] = {
    0, 0, 82, 360, 11930465, 2000000, 2380952, 1724138, 10000000, 1000000, 29800, 3};
// Words 3 and 4 are overwritten by literals in calculateOszillatorFactor, so changing them in a
// preset alone does not change the block that is sent.
const std::uint32_t kPreset60Hz[ADC_Reader::kConfigWords] = {
    0, 0, 82, 300, 14316558, 1666667, 1980198, 1438849, 10000000, 1000000, 29800, 3};

// These flags share word 1 of the block, so each setter changes just its own bits and keeps the
// rest.
constexpr std::uint32_t kFlagFixedRate = 0x1;
constexpr std::uint32_t kFlagAdcTypeMask = 0x6;
constexpr std::uint32_t kFlagAdcType1 = 0x2;
constexpr std::uint32_t kFlagFreqFreeze = 0x10;
constexpr int kDecimationShift = 6;
// Four bits, 6 to 9, hold the decimation rate: a rate of 4 is stored as 0x100.
constexpr std::uint32_t kDecimationMask = 0xFu << kDecimationShift;
constexpr std::uint32_t kFlagSixtyHz = 0x400;

// Whether the sample path can run the ratio at the frequency: the rule of
// PeriodValues, so that the block size the acquisition reads and the rate
// the driver samples at always agree. An illegal frequency runs as 50 Hz.
bool samplingRatioFits(EnumSysFreq frequency, int factor, int rate)
{
    return PeriodValues::isRatioAccepted(frequency == SysFreq60Hz ? SysFreq60Hz : SysFreq50Hz, factor, rate);
}

// Turns a period count into Hz by dividing 1e8 by it: 2000000 gives 50 Hz. A count of 0, as before
// the first successful read, gives 0 Hz instead of a division by zero.
float frequencyOfCount(std::uint32_t count)
{
    return count == 0 ? 0.0f : static_cast<float>(1e8 / static_cast<double>(count));
}

// Program-wide: the result of the previous sample read, and the time the
// 10-second frequency was last returned with.
std::atomic<int> sPreviousReadResult{0};
std::mutex sTenSecondMutex;
timespec sLastTenSecondTime{0, 0};

} // namespace

// Static, so it is shared by all readers in the program. It is not recursive: code that holds it
// must not call methods that lock it again, such as sendConfigBlock or resetAdcDriver.
std::mutex ADC_Reader::mMutex;
// Counter word of the block last handed to sendPruConfig by any reader, used there to notice a
// second source of configurations.
std::atomic<std::uint32_t> ADC_Reader::sConfigCount{0};

ADC_Reader::ADC_Reader()
    : ADC_Reader("AdcReader")
{
}

ADC_Reader::ADC_Reader(const char* trackName)
    : TrackObject(trackName != nullptr ? trackName : "AdcReader")
{
}

ADC_Reader::~ADC_Reader()
{
    setDevice(nullptr);
}

// Takes ownership of the new transport, or closes the current one when given null. The swap
// happens under mTermMutex because sendTerm uses mDevice under that lock, possibly from another
// thread.
void ADC_Reader::setDevice(std::unique_ptr<oxadc::AdcTransport> device)
{
    std::unique_ptr<oxadc::AdcTransport> old;
    {
        std::lock_guard<std::mutex> lock(mTermMutex);
        old = std::move(mDevice);
        mDevice = std::move(device);
        // A sendTerm that came earlier reached only the previous device, so the new one has to be
        // told as well.
        if (mDevice && mTerminated.load()) {
            mDevice->sendTerm();
        }
        if (mDevice && mRegistersWatched) {
            mDevice->watchRegisters();
        }
    }
    // Closed outside the lock: closing a socket may take a moment.
    old.reset();
}

void ADC_Reader::closeAdcDriver()
{
    // An empty path keeps openIfClosed and retryOpen from bringing the device back after a
    // deliberate close.
    mPath.clear();
    mDeviceLost = false;
    mResetPending = false;
    std::lock_guard<std::mutex> lock(mMutex);
    setDevice(nullptr);
}

// Returns whether a device is open, trying to open one at most once a second. After an attempt at
// 10.0 s, calls before 11.0 s return false without trying. A true result from retryOpen does not
// promise that the device survived the requests made while opening.
bool ADC_Reader::openIfClosed()
{
    if (mDevice) {
        return true;
    }
    if (mPath.isEmpty() || mTerminated.load()) {
        return false;
    }
    const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count();
    if (mLastOpenAttemptNs != 0 && now - mLastOpenAttemptNs < 1000000000LL) {
        return false;
    }
    mLastOpenAttemptNs = now;
    return retryOpen();
}

// Logs changes of state rather than every failure, separately for each request kind: the first
// error is reported, repeats are silent, and the next success is reported once. An error covered
// by saidByLoss does not set the failing mark, so no recovery message follows it.
bool ADC_Reader::noteRequest(RequestKind kind, int error, const char* text)
{
    bool& failing = mRequestFailing[kind];
    if (error != 0) {
        if (!failing && !saidByLoss(error)) {
            failing = true;
            TRACK_ERROR(text << "(errno:" << error << ")");
        }
        return false;
    }
    if (failing) {
        failing = false;
        TRACK_INFO(text << " succeeds again");
    }
    return true;
}

bool ADC_Reader::hasFilePathChanged(const QString& path) const
{
    return path.compare(mPath, Qt::CaseSensitive) != 0;
}

bool ADC_Reader::reopenAdcDriver(const QString& path)
{
    // Stored before the attempt, so that retryOpen can keep trying this path when the open below
    // fails.
    mPath = path;
    // Another device (or the same one anew): what a lost one left pending
    // is for the configuration that follows to send.
    mDeviceLost = false;
    mResetPending = false;
    std::lock_guard<std::mutex> lock(mMutex);
    // The old transport is released before the new open, so the same path is not held twice by
    // this reader.
    setDevice(nullptr);
    int error = 0;
    // Asked before the attempt: a start that ends now has made its socket
    // before it ended.
    const bool awaited = deviceAwaited();
    std::unique_ptr<oxadc::AdcTransport> device = oxadc::AdcTransport::open(path.toStdString(), &error);
    if (!device) {
        if (awaited) {
            if (!mAwaitNoted) {
                TRACK_INFO("Waiting for the sampling simulator to serve " << path);
                mAwaitNoted = true;
            }
        } else {
            TRACK_ERROR("Can not open File:" << path);
        }
        return false;
    }
    setDevice(std::move(device));
    return true;
}

// Takes over a transport that is already open and adopts its path, which later reopening uses. A
// null device closes the current one but leaves the path as it was.
void ADC_Reader::attachDevice(std::unique_ptr<oxadc::AdcTransport> device)
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (device) {
        mPath = QString::fromStdString(device->path());
    }
    setDevice(std::move(device));
}

bool ADC_Reader::retryOpen()
{
    if (mPath.isEmpty()) {
        return false;
    }
    // Read by getAdcSamples after this call to decide whether a failed read counts as an error, so
    // it is set before the open attempt and kept on failure.
    mRetryAwaited = mAwaitNoted && deviceAwaited();
    std::unique_ptr<oxadc::AdcTransport> device = oxadc::AdcTransport::open(mPath.toStdString());
    if (!device) {
        // Reported when the reopen failed; every read retries quietly. A
        // device that was awaited and is still missing after the wait
        // ended is reported now.
        if (mAwaitNoted && !mRetryAwaited) {
            mAwaitNoted = false;
            TRACK_ERROR("Can not open File:" << mPath);
        }
        return false;
    }
    mAwaitNoted = false;
    {
        // The lock ends with this block because sendConfigBlock and resetAdcDriver below take
        // mMutex themselves and would deadlock.
        std::lock_guard<std::mutex> lock(mMutex);
        setDevice(std::move(device));
    }
    // A device back after a loss is said once it answers (request).
    if (!mDeviceLost) {
        TRACK_INFO("Opened " << mPath);
    }
    if (mConfigPending) {
        sendConfigBlock();
    }
    // As at the start: the stream begins anew after the configuration.
    if (mResetPending && mDevice) {
        // Sending the configuration may have lost the device again, in which case the reset stays
        // pending for the next opening. The mark is cleared before the reset, since a loss during
        // the reset sets it again through deviceGone and clearing it afterwards would erase that.
        mResetPending = false;
        resetAdcDriver();
    }
    return true;
}

// Drops the transport after ENODEV and records what a returning device has to be given again. It
// does not lock mMutex, because callers such as getAdcSamples already hold it. After it mDevice is
// null, so callers must check before using it again.
void ADC_Reader::deviceGone(int error)
{
    // The loss is reported once; mDeviceLost stays set until a read or request succeeds or the
    // path is closed or reopened.
    if (!mDeviceLost) {
        mDeviceLost = true;
        mReadState.note(getLogger(), mPath, OxDevice::ReadUnspecificError, OxDevice::readErrorText(error));
    }
    // A block is owed only if one was ever configured, and a reset only if this reader reads
    // samples. The quality flags are marked unsent so that an unchanged value is not skipped by
    // sendQualityFlags.
    mConfigPending = mConfigPending || mConfigured;
    mResetPending = mReadsSamples;
    mQualityFlagsUnsent = true;
    // openIfClosed tries again a second from now: a simulator that just
    // died is not back at once.
    mLastOpenAttemptNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::steady_clock::now().time_since_epoch())
                             .count();
    setDevice(nullptr);
}

int ADC_Reader::waitWhileNotOpen()
{
    // Without a device every read would fail at once and the acquisition
    // loop would spin; a read waits its time-out instead, as it would on a
    // device that delivers nothing.
    std::unique_lock<std::mutex> lock(mTermMutex);
    // The predicate is checked before waiting too, so a reader that is already terminated returns
    // at once.
    const bool woken = mTermCondition.wait_for(lock, std::chrono::milliseconds(kReadTimeoutMs),
                                                [this] { return mTerminated.load(); });
    return woken ? OxDevice::ReadSignalReceived : OxDevice::ReadUnspecificError;
}

// Reads n records and returns an OxDevice read code. Without a device it first tries to reopen,
// then waits out the time-out if that fails, which also paces the attempts of a caller that loops.
int ADC_Reader::getAdcSamples(struct_pru_sample* buffer, unsigned int n)
{
    OX_REQUIRE(buffer != nullptr || n == 0);
    int result = OxDevice::ReadNoError;
    mRetryAwaited = false;
    // From now on deviceGone asks for a stream reset after a loss; readers that only make requests
    // never do.
    mReadsSamples = true;
    if (!mDevice && !mTerminated.load()) {
        // The requests of the opening (configuration, reset) may find the
        // device gone again at once.
        retryOpen();
    }
    if (!mDevice) {
        result = waitWhileNotOpen();
        // A read that failed while the device was awaited is no read error.
        if (!mRetryAwaited) {
            mReadState.note(getLogger(), mPath, result,
                            mDeviceLost ? OxDevice::readErrorText(ENODEV) : QStringLiteral("device not open"));
        }
    } else {
        // The records are plain 48-byte images; the device fills them byte
        // for byte.
        const int error = mDevice->readExact(buffer, static_cast<std::size_t>(n) * sizeof(struct_pru_sample),
                                             kReadTimeoutMs);
        result = OxDevice::readErrorOf(error);
        if (error == ENODEV) {
            // The blocking read above runs without mMutex, so requests of other threads are not
            // held up for its whole time-out. The lock is needed just for dropping the device.
            std::lock_guard<std::mutex> lock(mMutex);
            deviceGone(error);
        } else {
            // The text is made only for a failure: a good read allocates
            // nothing.
            mReadState.note(getLogger(), mPath, result, error == 0 ? QString() : OxDevice::readErrorText(error));
            if (error == 0 && mDeviceLost) {
                mDeviceLost = false;
            }
        }
    }

    // The device is reset after an overflow, but the overflow code is still returned to the
    // caller.
    if (result == OxDevice::ReadOverflowError && mDevice) {
        std::lock_guard<std::mutex> lock(mMutex);
        mDevice->request(oxadc::kReqReset, nullptr);
    }
    // Marks the gap in the data: if read 1 fails and read 2 succeeds, the first record of read 2
    // carries the flag and read 3 is clear again. With n equal to 0 there is no record to mark.
    if (sPreviousReadResult.load() != OxDevice::ReadNoError && n > 0) {
        buffer[0].quality |= QualityFlags::AdcDevReadError;
    }
    sPreviousReadResult.store(result);
    return result;
}

// Tells whether n whole records can be read without waiting: for n = 10 at 48 bytes each, 480
// bytes must be ready. False without a device.
bool ADC_Reader::hasReadyRecords(unsigned int n) const
{
    return mDevice && mDevice->readyBytes() >= static_cast<std::size_t>(n) * sizeof(struct_pru_sample);
}

bool ADC_Reader::freeRunning() const
{
    return mDevice && mDevice->freeRunning();
}

// Sends one request and returns its error, 0 on success. It takes no lock itself, since most
// callers hold mMutex around it. On ENODEV the transport is destroyed inside this call, so mDevice
// may be null afterwards.
int ADC_Reader::request(std::uint32_t number, void* argument)
{
    if (!mDevice) {
        errno = ENODEV;
        return ENODEV;
    }
    const int error = mDevice->request(number, argument);
    if (error == ENODEV) {
        deviceGone(error);
    } else if (error == 0 && mDeviceLost) {
        // The device that came back answers.
        mDeviceLost = false;
        mReadState.note(getLogger(), mPath, OxDevice::ReadNoError, QString());
    }
    // Set last, because the logging and closing above may change errno themselves.
    errno = error;
    return error;
}

void ADC_Reader::configPruFreq(EnumSysFreq frequency)
{
    mSysFreq = frequency;
    const std::uint32_t* preset = nullptr;
    if (frequency == SysFreq50Hz) {
        preset = kPreset50Hz;
    } else if (frequency == SysFreq60Hz) {
        preset = kPreset60Hz;
    } else {
        TRACK_ERROR("illegal freq");
    }
    if (preset != nullptr) {
        // Starts at word 2 so that the block counter and the flags survive the change of preset.
        for (int i = 2; i < kConfigWords; ++i) {
            mPruConfig[i] = preset[i];
        }
    }
    calculateOszillatorFactor();
}

void ADC_Reader::configPruFreqSynchronisation(EnumYesNo sync)
{
    // The flag has the opposite sense of the parameter: no synchronisation sets the fixed-rate
    // bit. Any other value leaves the bit as it was.
    if (sync == EnumNo) {
        mPruConfig[1] |= kFlagFixedRate;
    } else if (sync == EnumYes) {
        mPruConfig[1] &= ~kFlagFixedRate;
    } else {
        TRACK_ERROR("illegal sync");
    }
}

void ADC_Reader::configEnableFreqFreeze(bool enable)
{
    if (enable) {
        mPruConfig[1] |= kFlagFreqFreeze;
    } else {
        mPruConfig[1] &= ~kFlagFreqFreeze;
    }
}

void ADC_Reader::configAdcType(EnumAdcType type)
{
    // Both type bits are cleared first, so AdcType0 needs no bit of its own and an unknown type
    // ends up as type 0 after the error message.
    mPruConfig[1] &= ~kFlagAdcTypeMask;
    if (type == AdcType1) {
        mPruConfig[1] |= kFlagAdcType1;
    } else if (type != AdcType0) {
        TRACK_ERROR("AdcType = " << static_cast<int>(type));
    }
}

void ADC_Reader::configOscFactor(int factor)
{
    // The request is kept even when it does not fit, so a later change of rate or frequency can
    // still make the pair acceptable.
    mRequestedOscFactor = factor;
    calculateOszillatorFactor();
}

void ADC_Reader::configDecimationRate(int rate)
{
    mRequestedDecimationRate = rate;
    calculateOszillatorFactor();
}

// Call this after the frequency, oscillator factor and decimation rate are set: each of those
// reloads the preset at 50 or 60 Hz. A level of 30000 followed by configDecimationRate is back at
// 29800. The same holds for configFrequencyFilter and word 11.
void ADC_Reader::configOorLevel(int level)
{
    mPruConfig[10] = static_cast<std::uint32_t>(level);
}

void ADC_Reader::configFrequencyFilter(int filter)
{
    mPruConfig[11] = static_cast<std::uint32_t>(filter);
}

// Chooses the sampling ratio in effect and rebuilds the block from the preset of the current
// frequency, returning word 4.
unsigned int ADC_Reader::calculateOszillatorFactor()
{
    // A factor of 0 would divide by zero further down.
    if (mRequestedOscFactor == 0) {
        mRequestedOscFactor = 1;
    }
    // The requested pair when the sample path can carry it, else the pair
    // of the last block sent (1/1 when even that one no longer fits the
    // frequency).
    if (samplingRatioFits(mSysFreq, mRequestedOscFactor, mRequestedDecimationRate)) {
        mOscFactor = mRequestedOscFactor;
        mDecimationRate = mRequestedDecimationRate;
    } else if (samplingRatioFits(mSysFreq, mSentOscFactor, mSentDecimationRate)) {
        mOscFactor = mSentOscFactor;
        mDecimationRate = mSentDecimationRate;
    } else {
        mOscFactor = 1;
        mDecimationRate = 1;
    }

    // Saved first, because copying the preset replaces all twelve words, including the counter and
    // the flags.
    const std::uint32_t counter = mPruConfig[0];
    const std::uint32_t flags = mPruConfig[1];
    const std::uint32_t factor = static_cast<std::uint32_t>(mOscFactor);
    const std::uint32_t rateBits = static_cast<std::uint32_t>(mDecimationRate) << kDecimationShift;
    if (mSysFreq == SysFreq60Hz) {
        std::memcpy(mPruConfig, kPreset60Hz, sizeof mPruConfig);
        mPruConfig[0] = counter;
        mPruConfig[1] = (flags & ~kDecimationMask) | rateBits | kFlagSixtyHz;
        mPruConfig[3] = 300;
        // Integer division drops the remainder: a factor of 4 gives 3579139 here and 2982616 at 50
        // Hz.
        mPruConfig[4] = 14316558u / factor;
    } else {
        if (mSysFreq == SysFreq50Hz) {
            std::memcpy(mPruConfig, kPreset50Hz, sizeof mPruConfig);
        } else {
            TRACK_ERROR("illegal freq");
        }
        mPruConfig[0] = counter;
        // The 60 Hz flag says which preset is loaded; it goes with it.
        mPruConfig[1] = ((flags & ~kDecimationMask) | rateBits) & ~kFlagSixtyHz;
        mPruConfig[3] = 360;
        mPruConfig[4] = 11930465u / factor;
    }
    return mPruConfig[4];
}

// Counts the block up and sends it, or leaves it pending when no device is open. False therefore
// can also mean that the block goes out at a later opening.
bool ADC_Reader::sendPruConfig()
{
    ++mPruConfig[0];
    // Each reader counts its own blocks. If one has sent three and another sends its first, 1 is
    // below 3 and the error is logged, yet the block is still sent.
    if (mPruConfig[0] < sConfigCount.load()) {
        TRACK_ERROR("Die PRU-Config darf nur von einer Quelle in die PRU geschrieben werden");
    }
    sConfigCount.store(mPruConfig[0]);

    // A refused ratio is reported here and not in the setters, so a passing mismatch while factor
    // and rate are set one after the other stays silent.
    if (mOscFactor != mRequestedOscFactor || mDecimationRate != mRequestedDecimationRate) {
        TRACK_ERROR("Sampling ratio oscFactor " << mRequestedOscFactor << " / decimationRate "
                                                << mRequestedDecimationRate << " refused at "
                                                << (mSysFreq == SysFreq60Hz ? 60 : 50)
                                                << " Hz (decimation rate 0 to " << PeriodValues::kMaxDecimationRate
                                                << ", at most " << PeriodValues::kMaxQuarterPeriodSamples
                                                << " samples per quarter period); keeping " << mOscFactor << " / "
                                                << mDecimationRate);
    }
    // This pair becomes the fallback of calculateOszillatorFactor, also when the block is only
    // pending.
    mSentOscFactor = mOscFactor;
    mSentDecimationRate = mDecimationRate;

    mConfigured = true;
    if (!mDevice) {
        mConfigPending = true;
        // An awaited device gets the block when it opens; a lost one when
        // it is back.
        if (!deviceAwaited() && !mDeviceLost) {
            TRACK_ERROR("mDevice == nullptr");
        }
        return false;
    }
    return sendConfigBlock();
}

// Sends the words as they stand without raising the counter, so a pending block goes out with the
// count that sendPruConfig gave it. On ENODEV deviceGone has already marked it pending again.
bool ADC_Reader::sendConfigBlock()
{
    unsigned char block[kConfigWords * 4];
    for (int i = 0; i < kConfigWords; ++i) {
        oxadc::putWord(block, i, mPruConfig[i]);
    }
    int error;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        error = request(oxadc::kReqPruConfig, block);
    }
    if (error != 0) {
        if (!saidByLoss(error)) {
            TRACK_ERROR("sendPruConfig: ioctl(errno:" << error << ")");
        }
        return false;
    }
    mConfigPending = false;
    return true;
}

void ADC_Reader::getPruConfig(std::uint32_t words[kConfigWords]) const
{
    std::memcpy(words, mPruConfig, sizeof mPruConfig);
}

bool ADC_Reader::readPeri2Host()
{
    unsigned char block[16] = {};
    int error;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        error = request(oxadc::kReqPeripheral, block);
    }
    if (!noteRequest(PeripheralRequest, error, "readPeri2Host")) {
        return false;
    }
    // Copied only after success, so a failed request leaves the previous values for the getters.
    for (int i = 0; i < 4; ++i) {
        mPeri2Host[i] = oxadc::getWord(block, i);
    }
    return true;
}

bool ADC_Reader::readDigi2Host()
{
    unsigned char block[16] = {};
    int error;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        error = request(oxadc::kReqDigitalIn, block);
    }
    if (!noteRequest(DigitalRequest, error, "readDigi2Host: ioctl")) {
        return false;
    }
    for (int i = 0; i < 4; ++i) {
        mDigi2Host[i] = oxadc::getWord(block, i);
    }
    return true;
}

bool ADC_Reader::readPrus2Host()
{
    unsigned char block[28] = {};
    int error;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        error = request(oxadc::kReqPrusToHost, block);
    }
    if (!noteRequest(PrusRequest, error, "readPrus2Host")) {
        return false;
    }
    for (int i = 0; i < 7; ++i) {
        mPrus2Host[i] = oxadc::getWord(block, i);
    }
    return true;
}

void ADC_Reader::getPruFreq(float& frequency) const
{
    frequency = frequencyOfCount(mPeri2Host[0]);
}

// Word 3 holds the count of the 10-second frequency, words 1 and 2 its time. They are as old as
// the last successful readPeri2Host.
void ADC_Reader::get10sFreq(float& frequency, unsigned int& seconds, unsigned int& nanoseconds) const
{
    frequency = frequencyOfCount(mPeri2Host[3]);
    seconds = mPeri2Host[1];
    nanoseconds = mPeri2Host[2];
}

// Returns whether the time stamp differs from the one last seen by any reader in the program. The
// call itself records the stamp, so a second call with the same stamp returns false, whichever
// reader makes it.
bool ADC_Reader::get10sFreq(float& frequency, timespec& time) const
{
    unsigned int seconds = 0;
    unsigned int nanoseconds = 0;
    get10sFreq(frequency, seconds, nanoseconds);
    time.tv_sec = static_cast<time_t>(seconds);
    time.tv_nsec = static_cast<long>(nanoseconds);
    std::lock_guard<std::mutex> lock(sTenSecondMutex);
    const bool changed = time.tv_sec != sLastTenSecondTime.tv_sec || time.tv_nsec != sLastTenSecondTime.tv_nsec;
    sLastTenSecondTime = time;
    return changed;
}

// Either pointer may be null when the caller does not want that value.
void ADC_Reader::getDigitalInputs(unsigned int* inputs, timespec* time) const
{
    if (inputs != nullptr) {
        *inputs = mDigi2Host[0];
    }
    if (time != nullptr) {
        time->tv_sec = static_cast<time_t>(mDigi2Host[1]);
        time->tv_nsec = static_cast<long>(mDigi2Host[2]);
    }
}

unsigned int ADC_Reader::getDigitalInputs() const
{
    return mDigi2Host[0];
}

unsigned int ADC_Reader::getPeriMess() const
{
    return mPeri2Host[0];
}

unsigned int ADC_Reader::getStatus() const
{
    return mPrus2Host[3];
}

void ADC_Reader::getRingBufStat(unsigned int& fill, unsigned int& capacity)
{
    unsigned char block[16] = {};
    {
        std::lock_guard<std::mutex> lock(mMutex);
        request(oxadc::kReqRingStatus, block);
    }
    // The difference is unsigned, so 5 minus 4294967290 gives 11. Without a device the block stays
    // zero and both results are 0.
    fill = oxadc::getWord(block, 2) - oxadc::getWord(block, 3);
    capacity = oxadc::getWord(block, 0);
}

bool ADC_Reader::sendQualityFlags(unsigned int flags)
{
    if (!mDevice) {
        return false;
    }
    // Unchanged flags cost no request, except after a device loss, when mQualityFlagsUnsent forces
    // them out again.
    if (flags == mLastQualityFlags && !mQualityFlagsUnsent) {
        return true;
    }
    unsigned char word[4];
    oxadc::putWord(word, 0, flags);
    int error;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        error = request(oxadc::kReqQualityFlags, word);
    }
    if (!noteRequest(QualityRequest, error, "sendQualityFlags: ioctl")) {
        return false;
    }
    // Remembered only after success, so a failed send is tried again at the next call with the
    // same flags.
    mLastQualityFlags = flags;
    mQualityFlagsUnsent = false;
    return true;
}

bool ADC_Reader::readAdjustSquareSum(struct_pru_sample& sums)
{
    unsigned char image[oxadc::kRecordSize] = {};
    int error;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        error = request(oxadc::kReqSquareSums, image);
    }
    if (error != 0) {
        if (!saidByLoss(error)) {
            TRACK_ERROR("readAdjustSquareSum: ioctl(errno:" << error << ")");
        }
        return false;
    }
    // On failure the method has returned before this, leaving the caller's sums untouched.
    sums = oxadc::decodeRecord(image);
    return true;
}

void ADC_Reader::setDigitalOut(bool value, timespec /*time*/)
{
    if (!mDevice) {
        TRACK_ERROR("ioctl device not opened");
        return;
    }
    unsigned char word[4];
    oxadc::putWord(word, 0, value ? 1u : 0u);
    if (request(oxadc::kReqDigitalOut, word) != 0) {
        TRACK_ERROR("ioctl error");
        return;
    }
    // The stored state follows the output only when the request succeeded.
    mDigitalOut = value;
    mNoDigitalOutYet = false;
}

bool ADC_Reader::enablePru1SerialCom()
{
    if (!mDevice) {
        return false;
    }
    int error;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        error = request(oxadc::kReqEnableSerial, nullptr);
    }
    if (error != 0) {
        if (!saidByLoss(error)) {
            TRACK_ERROR("enablePru1SerialCom: ioctl(errno:" << error << ")");
        }
        return false;
    }
    TRACK_INFO("Enbale PRU1 serial RS485 communication");
    return true;
}

void ADC_Reader::resetAdcDriver()
{
    if (!mDevice) {
        return;
    }
    int error;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        error = request(oxadc::kReqReset, nullptr);
    }
    if (error != 0 && !saidByLoss(error)) {
        TRACK_ERROR("resetAdcDriver: ioctl(errno:" << error << ")");
    }
}

// Ends waiting reads for good: nothing here clears mTerminated again. It does not take mMutex, so
// a request in progress cannot delay it.
void ADC_Reader::sendTerm()
{
    {
        std::lock_guard<std::mutex> lock(mTermMutex);
        // Set under mTermMutex, so waitWhileNotOpen cannot miss the wake-up between checking the
        // flag and going to sleep.
        mTerminated.store(true);
        if (mDevice) {
            mDevice->sendTerm();
        }
    }
    mTermCondition.notify_all();
}
