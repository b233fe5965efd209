// The hub's radio link: the bytes of the radio central's serial device, as
// the read loop hands them to the line splitter (0-delimited lines, COBS,
// the central's firmware check before anything passes), and the publisher
// behind it (every frame published, the sensor data frames collected into
// the cycle message, sent at the cycle end frame).
//
// Byte 0: bit 0 lets an approved status frame come first; bits 1-7 are the
// size of the reads the bytes arrive in (0: all at once). The rest are the
// device's bytes; the input ends with a delimiter and a cycle end frame.
//
// The messages published for the input must be exactly those that a model
// of the link gives: each line of at most 4096 bytes that decodes (by a
// reference COBS decoder) to a frame, passed once the central's status
// frame was approved; each cycle end frame followed by the cycle message,
// whose sensor blocks and environment values are those of the model (the
// cycle time and the system frequency are the publisher's own). A status
// frame of another form than the central's, before the approval, closes the
// device: the rest of its read came from that connection and is dropped, the
// next read starts a new one.
#include "Cobs.h"
#include "Publisher.h"
#include "XsnHub.h"
#include "XsnUtils.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using xsnfuzz::Bytes;
using xsnfuzz::fault;
using M = struct_xsn_samples;

struct Hub : xsnfuzz::HubLink
{
    std::unique_ptr<Publisher> publisher;
    std::unique_ptr<zmq::socket_t> reader;
    Hub()
    {
        publisher = std::make_unique<Publisher>(context, "inproc://xsn-radio");
        publisher->setFrequencySource([](float* v) {
            *v = 18000.0f;
            return true;
        });
        QObject::connect(link.get(), &DeviceInterface::dataReceived, publisher.get(), &Publisher::publishData,
                         Qt::DirectConnection);
        reader = std::make_unique<zmq::socket_t>(context, zmq::socket_type::sub);
        reader->set(zmq::sockopt::rcvhwm, 0);
        reader->connect("inproc://xsn-radio");
        reader->set(zmq::sockopt::subscribe, "");
        // Until the subscription has reached the publisher: cycle messages.
        for (;;) {
            publisher->publishData(QByteArray("\x05", 1));
            if (!drain().empty())
                break;
        }
    }
    std::vector<Bytes> drain()
    {
        std::vector<Bytes> got;
        zmq::message_t m;
        for (;;) {
            try {
                if (!reader->recv(m, zmq::recv_flags::dontwait))
                    return got;
            } catch (const zmq::error_t& e) {
                if (e.num() == EINTR)
                    continue; // the fuzzer's timer
                throw;
            }
            const auto* b = static_cast<const std::uint8_t*>(m.data());
            got.emplace_back(b, b + m.size());
        }
    }
};

Hub& hub()
{
    static Hub h;
    return h;
}

struct Model
{
    bool approved = false;
    Bytes message = Bytes(M::kMessageSize, 0);
    std::vector<Bytes> expected;

    void sensorFrame(const Bytes& f)
    {
        const std::size_t size = f.size();
        if (size < 24 || f[8] >= M::kSensors)
            return;
        const bool withSamples = f[22] == 0;
        const unsigned count = f[23];
        if (withSamples && (count > M::kMaxSamples || size < 24 + 4 * count))
            return;
        std::uint8_t* block = message.data() + M::kMsgSensorsOffset + M::kSensorBlockBytes * f[8];
        if (withSamples) {
            std::memcpy(block, f.data() + 24, 4 * count);
            block[M::kSensorNumValuesInBlock] = static_cast<std::uint8_t>(count);
            block[M::kSensorFlagsInBlock] |= M::kFlagNewSamples;
        } else if (f[19] & 0x40) {
            block[M::kSensorFlagsInBlock] |= M::kFlagNoNewSamples;
        }
        if (f[12] != 0)
            std::memcpy(message.data() + M::kMsgEnvironmentOffset + 4 * f[8], f.data() + 11, 4);
        block[M::kSensorFlagsInBlock] |= M::kFlagFrame;
    }
    // Set by a status frame that closed the device, until the end of its read.
    bool closed = false;

    void frame(const Bytes& f)
    {
        if (!approved) {
            if (f[0] != 0x08)
                return;
            // No firmware package: a status of the central's form approves,
            // any other closes the device (the central is sent to its update).
            approved = f.size() == 12;
            if (!approved) {
                closed = true;
                return;
            }
        }
        expected.push_back(f);
        if (f[0] == 0x00)
            sensorFrame(f);
        if (f[0] == 0x05) {
            message[0] = M::kMessageType;
            expected.push_back(message);
            std::fill(message.begin(), message.end(), 0);
        }
    }
    void line(const Bytes& l)
    {
        Bytes f;
        if (!l.empty() && xsnfuzz::cobsDecode(l, f) && !f.empty())
            frame(f);
    }
    // One read of the device: the line and its state carry over to the next
    // read unless a line closed the device.
    Bytes pending;
    bool discarding = false;
    void read(const std::uint8_t* in, std::size_t n)
    {
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint8_t c = in[i];
            if (c == 0) {
                if (!discarding)
                    line(pending);
                pending.clear();
                discarding = false;
                if (closed) {
                    closed = false;
                    return;
                }
            } else if (!discarding) {
                if (pending.size() >= static_cast<std::size_t>(DeviceInterface::kMaxLine)) {
                    pending.clear();
                    discarding = true;
                } else {
                    pending.push_back(c);
                }
            }
        }
    }
};

// Fields of the cycle message that are the publisher's own.
void maskOwn(Bytes& m)
{
    if (m.size() != M::kMessageSize)
        return;
    std::memset(m.data() + M::kMsgCycleTimeOffset, 0, 8);
    m[M::kMsgSysFreqOffset] = 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    Hub& h = hub();
    h.link->stopThread(); // a new connection: not approved, no pauses
    h.drain();
    Bytes in;
    if (data[0] & 1)
        in = {0x03, 0x08, 0x01, 0x01, 0x02, 0x03, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x00};
    in.insert(in.end(), data + 1, data + size);
    // The cycle left open is closed: the next input starts with an empty
    // message, whatever was approved.
    in.push_back(0);
    in.insert(in.end(), {0x03, 0x08, 0x01, 0x01, 0x02, 0x03, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x00});
    in.insert(in.end(), {0x02, 0x05, 0x00});

    Model model;
    const std::size_t step = (data[0] >> 1) ? (data[0] >> 1) : in.size();
    std::vector<Bytes> got;
    for (std::size_t at = 0; at < in.size(); at += step) {
        const std::size_t n = std::min(step, in.size() - at);
        model.read(in.data() + at, n);
        h.link->feed(reinterpret_cast<const char*>(in.data() + at), n);
        for (Bytes& m : h.drain())
            got.push_back(std::move(m));
    }
    if (got.size() != model.expected.size())
        fault("another number of published messages than the link's frames and cycles");
    for (std::size_t i = 0; i < got.size(); ++i) {
        maskOwn(got[i]);
        maskOwn(model.expected[i]);
        if (got[i] != model.expected[i])
            fault("a published message that is not the frame or the cycle message the link carried");
    }
    return 0;
}
