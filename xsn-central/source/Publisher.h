#pragma once
// Publishes every frame of the radio link and, once per measuring cycle, the
// 48,816-byte cycle message of all sensors' samples (ZeroMQ PUB); sends the
// sensors their configuration and the measured sampling frequency.

#include "TrackObject.h"
#include "XsnUtils.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>

#include <zmq.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>

namespace oxcoreio {
class CoreIO;
}
namespace oxdata {
class OxData;
}

class Publisher : public QObject, public TrackObject
{
    Q_OBJECT
public:
    static constexpr std::size_t kMessageSize = struct_xsn_samples::kMessageSize;
    static constexpr int kSlots = struct_xsn_samples::kSensors;
    static constexpr int kMaxSamples = struct_xsn_samples::kMaxSamples;

    explicit Publisher(zmq::context_t& context, const char* endpoint = "tcp://*:5555", QObject* parent = nullptr);
    ~Publisher() override;

    // Reads the sampling frequency; false when the image is absent or its
    // lock refused. The default reads the process image.
    using FrequencySource = std::function<bool(float*)>;
    void setFrequencySource(FrequencySource source) { mFrequencySource = std::move(source); }
    unsigned samplingFrequencyOffset() const { return mFrequencyOffset; }
    int malformedFrames() const { return mMalformedFrames; }

signals:
    void downlinkData(const QByteArray& data);

public slots:
    void publishData(const QByteArray& byteArray);
    void initConfig();
    void configChanged();
    void shutdown();

private:
    void publishCycleMessage();
    void sendSamplingFrequency();
    void sendSensorConfiguration();
    // sendChannelMap: the channel-map frame also without a change.
    void applyConfiguration(bool sendChannelMap = false);
    void send(const void* data, std::size_t size);
    bool readImageFrequency(float* value);
    void handleSensorFrame(const unsigned char* f, int size);

    std::unique_ptr<zmq::socket_t> mSocket;
    std::array<unsigned char, kMessageSize> mMessage{};
    std::array<unsigned char, 14> mFrequencyFrame{};
    double mScale = 25.0 / 9.0;
    std::unique_ptr<oxcoreio::CoreIO> mImage;
    oxdata::OxData* mStore = nullptr;
    unsigned mFrequencyOffset = 0;
    std::array<bool, kSlots> mSeen{};
    bool mConfigChanged = false;
    std::int32_t mPreviousFrameCount = 0;
    std::int32_t mFrameCount = 0;
    int mChannelMapStamp = 0;
    struct SensorRecord
    {
        std::uint32_t id = 0;
        std::uint8_t subAddress = 0;
        int stamp = 0;
    };
    std::array<SensorRecord, kSlots> mSensors{};
    FrequencySource mFrequencySource;
    int mMalformedFrames = 0;
    QElapsedTimer mMalformedLogged;
    bool mFrequencyRangeLogged = false;
    bool mSendFailureLogged = false;
};
