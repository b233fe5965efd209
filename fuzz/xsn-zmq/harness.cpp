// The hub's ZeroMQ entry: messages on its subscriber socket (port 5554 in
// the program, an in-process endpoint here) through the subscriber's
// receive step and the wiring into the radio link's writer, which frames
// each one for the central's serial device (here a pipe).
//
// The input is a list of messages, each a two-byte length (big-endian, at
// most 1023) and its bytes; a publisher socket sends them one by one.
//
// Each message of n > 0 bytes must leave exactly one frame on the device:
// COBS bytes without a 0, a 0 delimiter, and the frame decodes (by a
// reference decoder) to the message's bytes; an empty message is dropped
// and writes nothing.
#include "Subscriber.h"
#include "XsnHub.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

using xsnfuzz::Bytes;
using xsnfuzz::fault;

// Waits for a relayed message in steps of this long, at most this many:
// a step that a signal (the fuzzer's timer) cuts short is taken again; a
// message that does not arrive at all is a fault, not a slow machine.
constexpr int kStepMs = 100;
constexpr int kSteps = 600;

struct Hub : xsnfuzz::HubLink
{
    std::unique_ptr<Subscriber> subscriber;
    std::unique_ptr<zmq::socket_t> tool;
    int device = -1; // the read end of the device's pipe
    Hub()
    {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
            fault("no pipe");
        device = fds[0];
        link->useDescriptors(-1, fds[1]);
        subscriber = std::make_unique<Subscriber>(context, "inproc://xsn-zmq");
        QObject::connect(subscriber.get(), &Subscriber::dataReceived, link.get(), &DeviceInterface::writeData,
                         Qt::DirectConnection);
        tool = std::make_unique<zmq::socket_t>(context, zmq::socket_type::pub);
        tool->set(zmq::sockopt::sndhwm, 0);
        tool->connect("inproc://xsn-zmq");
        // Until the subscription has reached the publishing tool.
        for (;;) {
            tool->send(zmq::const_buffer("x", 1), zmq::send_flags::none);
            if (subscriber->receiveOnce(100) == Subscriber::Pass::Relayed)
                break;
        }
        while (subscriber->receiveOnce(0) != Subscriber::Pass::Idle) {
        }
        read();
    }
    Bytes read()
    {
        Bytes got;
        std::uint8_t b[4096];
        for (;;) {
            const ssize_t n = ::read(device, b, sizeof b);
            if (n <= 0)
                break;
            got.insert(got.end(), b, b + n);
        }
        return got;
    }
};

Hub& hub()
{
    static Hub h;
    return h;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Hub& h = hub();
    std::size_t at = 0;
    while (at + 2 <= size) {
        std::size_t n = ((data[at] << 8) | data[at + 1]) & 0x3FF;
        at += 2;
        n = std::min(n, size - at);
        const Bytes message(data + at, data + at + n);
        at += n;
        h.tool->send(zmq::const_buffer(message.data(), message.size()), zmq::send_flags::none);
        Subscriber::Pass pass = Subscriber::Pass::Idle;
        for (int k = 0; k < kSteps && pass == Subscriber::Pass::Idle; ++k)
            pass = h.subscriber->receiveOnce(kStepMs);
        const Bytes wire = h.read();
        if (message.empty()) {
            if (pass != Subscriber::Pass::Dropped || !wire.empty())
                fault("an empty message not dropped");
            continue;
        }
        if (pass != Subscriber::Pass::Relayed)
            fault("a message not relayed");
        if (wire.size() < 2 || wire.back() != 0)
            fault("a downlink frame without its delimiter");
        const Bytes frame(wire.begin(), wire.end() - 1);
        if (std::find(frame.begin(), frame.end(), 0) != frame.end())
            fault("more than one downlink frame for one message");
        Bytes back;
        if (!xsnfuzz::cobsDecode(frame, back) || back != message)
            fault("a downlink frame that does not decode to the message");
    }
    return 0;
}
