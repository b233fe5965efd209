/*
 * Sends each non-empty radio frame out unchanged on a 0MQ PUB socket and gathers the sensor frames
 * (type 0x00) of one cycle into a single message buffer. A 0x05 frame ends the cycle: the buffer
 * is published and cleared, the sampling frequency goes downlink, and sensors heard in the cycle
 * get new configuration when the frame count or the store has changed. Everything for the radio
 * leaves through the downlinkData signal. The cycle state is shared between the slots without a
 * lock, so they must all run in one thread.
 */
#include "Publisher.h"

#include "CoreIO.h"
#include "OxData.h"

#include <QDateTime>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>

namespace {
// What the store's skeleton gives a sensor without these keys.
constexpr float kDefaultScaleFactor = 0.0f;
constexpr float kDefaultNomCurrent = 0.0f;

// Stores the value low byte first whatever the host's byte order, at any alignment: 0x01020304
// becomes 04 03 02 01.
void put32(unsigned char* at, std::uint32_t v)
{
    at[0] = static_cast<unsigned char>(v);
    at[1] = static_cast<unsigned char>(v >> 8);
    at[2] = static_cast<unsigned char>(v >> 16);
    at[3] = static_cast<unsigned char>(v >> 24);
}
// The casts come before the shifts because a byte would otherwise be promoted to int, and one of
// 0x80 or more shifted by 24 would run into the sign bit.
std::uint32_t get32(const unsigned char* at)
{
    return std::uint32_t(at[0]) | std::uint32_t(at[1]) << 8 | std::uint32_t(at[2]) << 16 | std::uint32_t(at[3]) << 24;
}
// Sends the bit pattern, not a converted number: 1.0f is 0x3F800000 and is stored as 00 00 80 3F.
void putFloat(unsigned char* at, float f)
{
    std::uint32_t v;
    std::memcpy(&v, &f, 4);
    put32(at, v);
}
} // namespace

// No slot can be connected to downlinkData while the constructor runs, so frames emitted from here
// reach nobody. What stays is the state set on the way: scale, frequency code and channel map
// stamp. That is why initConfig must send the channel map regardless of the stamp.
Publisher::Publisher(zmq::context_t& context, const char* endpoint, QObject* parent)
    : QObject(parent), mImage(new oxcoreio::CoreIO)
{
    initTrack("Publisher");
    mStore = oxdata::OxData::getInstance(true);
    mSocket.reset(new zmq::socket_t(context, zmq::socket_type::pub));
    // A failed bind throws zmq::error_t, which is not caught here and so ends the construction.
    mSocket->bind(endpoint);
    mImage->initialize();

    // Bytes 6 and 7 start as 50000 (0xC350), low byte first: 0x50, 0xC3. They hold until a reading
    // within range replaces them.
    mFrequencyFrame[0] = 0x81;
    mFrequencyFrame[6] = 50000 & 0xFF;
    mFrequencyFrame[7] = 50000 >> 8;
    mScale = 25.0 / 9.0;

    connect(mStore, &oxdata::OxData::configChanged, this, &Publisher::configChanged);

    if (!mStore->setupAccess(4)) {
        TRACK_ERROR("Can't setup OX data library");
    } else {
        oxdata::MeasuredValueDesc desc;
        if (mStore->getMeasuredValueDesc("rms.adcReader.sampling_frequency.f", &desc)) {
            // A negative element index adds nothing. For example, byte offset 100 with element 2
            // of width 4 gives 100 + 12 + 8 = 120.
            mFrequencyOffset = static_cast<unsigned>(desc.byteOffset) + 12u +
                               (desc.elementIndex >= 0 ? static_cast<unsigned>(desc.elementIndex * desc.elementWidth) : 0u);
            applyConfiguration();
            sendSensorConfiguration();
        } else {
            TRACK_ERROR("Can't get measured value desc");
        }
        mStore->releaseAccess();
    }
    sendSamplingFrequency();
}

Publisher::~Publisher()
{
    shutdown();
}

void Publisher::send(const void* data, std::size_t size)
{
    if (!mSocket)
        return;
    for (;;) {
        try {
            // A PUB socket drops what a slow subscriber cannot take (EAGAIN).
            (void)mSocket->send(zmq::const_buffer(data, size), zmq::send_flags::none);
            // A message dropped with EAGAIN raises no exception and counts as success here. After
            // a success the next failure is logged again, while a row of failures gives one line.
            mSendFailureLogged = false;
            return;
        } catch (const zmq::error_t& e) {
            // A signal ended the wait before the message left: send it again.
            if (e.num() == EINTR)
                continue;
            // Anything else loses this message, not the hub: an exception
            // leaving a slot would end the program.
            if (!mSendFailureLogged) {
                mSendFailureLogged = true;
                TRACK_ERROR("Publishing a message failed: " << e.what() << " (0MQ error code " << e.num() << ")");
            }
            return;
        }
    }
}

// The raw frame goes out first, so subscribers see the 0x05 frame before the cycle message that it
// triggers.
void Publisher::publishData(const QByteArray& byteArray)
{
    if (byteArray.isEmpty())
        return;
    send(byteArray.constData(), static_cast<std::size_t>(byteArray.size()));
    const auto* f = reinterpret_cast<const unsigned char*>(byteArray.constData());
    switch (f[0]) {
    case 0x00:
        handleSensorFrame(f, byteArray.size());
        break;
    // The order matters: sendSensorConfiguration reads mSeen, so the flags and the frame count are
    // cleared only after it has run.
    case 0x05:
        publishCycleMessage();
        sendSamplingFrequency();
        if (mFrameCount != mPreviousFrameCount || mConfigChanged) {
            sendSensorConfiguration();
            mConfigChanged = false;
        }
        mPreviousFrameCount = mFrameCount;
        mFrameCount = 0;
        mSeen.fill(false);
        break;
    default:
        break;
    }
}

// Enters one sensor's frame into the cycle message. A second frame of the same slot in a cycle
// overwrites the samples, while the flags are ORed together and the frame count rises again.
void Publisher::handleSensorFrame(const unsigned char* f, int size)
{
    const int slot = size > 8 ? f[8] : -1;
    const bool withSamples = size > 22 && f[22] == 0;
    const int count = size > 23 ? f[23] : 0;
    // These checks keep every later read and copy in bounds. The fixed fields reach byte 23, hence
    // 24 bytes, and each sample adds 4: ten samples need 64 bytes. Slot -1 arises only for frames
    // of 8 bytes or less, which the size test rejects.
    if (size < 24 || slot >= kSlots || (withSamples && (count > kMaxSamples || size < 24 + 4 * count))) {
        ++mMalformedFrames;
        // The first bad frame is logged, then at most one a minute; the counter includes the ones
        // not logged.
        if (!mMalformedLogged.isValid() || mMalformedLogged.elapsed() >= 60000) {
            mMalformedLogged.start();
            TRACK_ERROR("Sensor data frame of " << size << " bytes for slot " << slot << " with " << count
                                                << " samples left out of the cycle (" << mMalformedFrames
                                                << " so far)");
        }
        return;
    }
    unsigned char* block = mMessage.data() + struct_xsn_samples::kMsgSensorsOffset +
                           struct_xsn_samples::kSensorBlockBytes * static_cast<std::size_t>(slot);
    if (withSamples) {
        std::memcpy(block, f + 24, 4 * static_cast<std::size_t>(count));
        block[struct_xsn_samples::kSensorNumValuesInBlock] = static_cast<unsigned char>(count);
        block[struct_xsn_samples::kSensorFlagsInBlock] |= struct_xsn_samples::kFlagNewSamples;
    } else if (f[19] & 0x40) {
        block[struct_xsn_samples::kSensorFlagsInBlock] |= struct_xsn_samples::kFlagNoNewSamples;
    }
    if (f[12] != 0)
        std::memcpy(mMessage.data() + struct_xsn_samples::kMsgEnvironmentOffset + 4 * static_cast<std::size_t>(slot),
                    f + 11, 4);
    unsigned char* timeField = mMessage.data() + struct_xsn_samples::kMsgCycleTimeOffset;
    // Zero seconds means no frame has stamped this cycle yet, so the message carries the time of
    // its first accepted sensor frame.
    if (get32(timeField) == 0) {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        // The message carries the time as two signed 32-bit fields.
        put32(timeField, static_cast<std::uint32_t>(static_cast<std::int32_t>(now.tv_sec)));
        put32(timeField + 4, static_cast<std::uint32_t>(static_cast<std::int32_t>(now.tv_nsec)));
    }
    // The frequency code is entered only if the frame's byte 21 equals the counter of the latest
    // frequency frame; otherwise the field stays as it is, zero at the start of a cycle.
    if (f[21] == mFrequencyFrame[4])
        mMessage[struct_xsn_samples::kMsgSysFreqOffset] = mFrequencyFrame[5];
    ++mFrameCount;
    mSeen[static_cast<std::size_t>(slot)] = true;
    block[struct_xsn_samples::kSensorFlagsInBlock] |= struct_xsn_samples::kFlagFrame;
    mSensors[static_cast<std::size_t>(slot)].id = get32(f + 4);
    mSensors[static_cast<std::size_t>(slot)].subAddress = f[9];
}

// Clearing the whole buffer removes the flags and the time stamp of the old cycle, which
// handleSensorFrame relies on. It also clears the type byte, so that is set again before each
// send.
void Publisher::publishCycleMessage()
{
    mMessage[0] = struct_xsn_samples::kMessageType;
    send(mMessage.data(), mMessage.size());
    mMessage.fill(0);
}

// The image lock is held only for the copy. On false the value is left untouched.
bool Publisher::readImageFrequency(float* value)
{
    if (!mImage->isConnected() || !mImage->piData())
        return false;
    if (mImage->piLock() != 0)
        return false;
    std::memcpy(value, mImage->piData() + mFrequencyOffset, 4);
    mImage->piUnlock();
    return true;
}

void Publisher::sendSamplingFrequency()
{
    float value = 0;
    const bool ok = mFrequencySource ? mFrequencySource(&value) : readImageFrequency(&value);
    if (!ok)
        return;
    // The counter rises only when there was a reading, and wraps from 255 to 0. handleSensorFrame
    // compares incoming frames with it.
    mFrequencyFrame[4] = static_cast<unsigned char>(mFrequencyFrame[4] + 1);
    // With the factor 25/9 a reading of 18000 becomes 50000; with 10/3 a reading of 15000 does.
    const double scaled = std::round(static_cast<double>(value) * mScale);
    // Tested before the cast, because converting NaN, infinity or a number too large for the
    // integer type is undefined in C++.
    if (std::isfinite(scaled) && scaled >= -2147483648.0 && scaled <= 4294967295.0) {
        const auto v = static_cast<std::uint32_t>(static_cast<std::int64_t>(scaled));
        mFrequencyFrame[6] = static_cast<unsigned char>(v);
        mFrequencyFrame[7] = static_cast<unsigned char>(v >> 8);
        mFrequencyRangeLogged = false;
    } else if (!mFrequencyRangeLogged) {
        // Such a value has no 16-bit form: the sensors keep the last one.
        mFrequencyRangeLogged = true;
        TRACK_ERROR("Sampling frequency " << value << " cannot be sent; the sensors keep the last value");
    }
    mFrequencyFrame[8] = 0;
    mFrequencyFrame[9] = 0;
    emit downlinkData(QByteArray(reinterpret_cast<const char*>(mFrequencyFrame.data()), 14));
}

void Publisher::sendSensorConfiguration()
{
    for (int s = 0; s < kSlots; ++s) {
        SensorRecord& sensor = mSensors[static_cast<std::size_t>(s)];
        // A sensor not heard in this cycle loses its stamp, so on its return the store is asked
        // with stamp 0, as for a new sensor.
        if (!mSeen[static_cast<std::size_t>(s)]) {
            sensor.stamp = 0;
            continue;
        }
        // Slots count from 0, the store's keys from 1: slot 0 reads xsn.xsn1.
        const QByteArray prefix = "xsn.xsn" + QByteArray::number(s + 1);
        if (!mStore->hasNewConfiguration(prefix, sensor.stamp))
            continue;
        // Only sub-address 0 gets the 0x8D frame; the 0x8E frame below goes to any sub-address.
        if (sensor.subAddress == 0) {
            int power = 0;
            int interval = 1;
            mStore->getValue(prefix + ".RadioTxPower", &power, false);
            mStore->getValue(prefix + ".MeasInterval", &interval, false);
            unsigned char frame[13] = {0x8D, 0, 0, 0};
            put32(frame + 4, sensor.id);
            // Six bits of the interval sit above two zero bits: 1 gives 0x04, 63 gives 0xFC.
            frame[8] = static_cast<unsigned char>((interval & 0x3F) << 2);
            frame[9] = 0x03;
            frame[10] = 0xFF;
            frame[11] = 0xFF;
            frame[12] = static_cast<unsigned char>(power & 0xFF);
            emit downlinkData(QByteArray(reinterpret_cast<const char*>(frame), 13));
        }
        float scale = kDefaultScaleFactor;
        float nominal = kDefaultNomCurrent;
        mStore->getValue(prefix + ".scale_factor", &scale, false);
        mStore->getValue(prefix + ".NomCurrent", &nominal, false);
        unsigned char frame[17] = {0x8E, 0, 0, 0};
        put32(frame + 4, sensor.id);
        frame[8] = sensor.subAddress;
        putFloat(frame + 9, scale);
        putFloat(frame + 13, nominal);
        emit downlinkData(QByteArray(reinterpret_cast<const char*>(frame), 17));
    }
}

void Publisher::applyConfiguration(bool sendChannelMap)
{
    int code = 0;
    if (mStore->getValue("rms.SystemFrequency", &code, false)) {
        mFrequencyFrame[5] = static_cast<unsigned char>(code & 0xFF);
        mScale = (code & 0xFF) == 0 ? 25.0 / 9.0 : 10.0 / 3.0;
    }
    int map = 0;
    // The stamp is taken in either case, so a later change is seen as one.
    const bool changed = mStore->hasNewConfiguration("xsn.RadioChannelMap", mChannelMapStamp);
    if ((changed || sendChannelMap) && mStore->getValue("xsn.RadioChannelMap", &map, false)) {
        const unsigned char frame[7] = {0xFA, 0, 0, 0, static_cast<unsigned char>(map & 0xFF), 0xFF, 0xFF};
        emit downlinkData(QByteArray(reinterpret_cast<const char*>(frame), 7));
    }
}

void Publisher::initConfig()
{
    // A (re)connected central knows no channel map: it gets the current one,
    // whatever the stamp says.
    applyConfiguration(true);
}

// Frequency code and channel map are applied at once, but the sensors wait for the next 0x05
// frame: in mid-cycle mSeen is incomplete, and sensors not yet heard would lose their stamps.
void Publisher::configChanged()
{
    applyConfiguration();
    mConfigChanged = true;
}

// May run twice, as a slot and again from the destructor. Afterwards send returns without doing
// anything. The context can only terminate once this socket is closed.
void Publisher::shutdown()
{
    if (mSocket) {
        mSocket->close();
        mSocket.reset();
    }
}
