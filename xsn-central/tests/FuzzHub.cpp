// Fuzzing of the hub's input paths: COBS decoding (and encode/decode round
// trips), SLIP decoding (and round trips), the link's line handling with
// the frames it passes on to the publisher, and the sensor update's answer
// relay. With OX_FUZZ_REPLAY a fixed-seed generator drives the same entry
// (bounded); otherwise libFuzzer does.
#include "Cobs.h"
#include "DeviceInterface.h"
#include "Publisher.h"
#include "SensorDFU.h"
#include "Slip.h"

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>

#include <log4cxx/logger.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

namespace {

struct Hub
{
    QTemporaryDir root;
    zmq::context_t context{1};
    std::unique_ptr<DeviceInterface> link;
    std::unique_ptr<Publisher> publisher;
    std::unique_ptr<SensorDFU> dfu;
    Hub()
    {
        setenv("OX_ROOT", root.path().toLocal8Bit().constData(), 1);
        QDir().mkpath(root.path() + "/etc/ox/config");
        log4cxx::Logger::getRootLogger()->setLevel(log4cxx::Level::getOff());
        link = std::make_unique<DeviceInterface>(root.path() + "/dev/ttyXSN", root.path() + "/dev/ttyXSN_DFU");
        link->stopThread(); // no pauses in the firmware check
        publisher = std::make_unique<Publisher>(context, "inproc://fuzz");
        publisher->setFrequencySource([](float* v) {
            *v = 18000.0f;
            return true;
        });
        dfu = std::make_unique<SensorDFU>();
        QObject::connect(link.get(), &DeviceInterface::dataReceived, publisher.get(), &Publisher::publishData,
                         Qt::DirectConnection);
        QObject::connect(link.get(), &DeviceInterface::dataReceived, dfu.get(), &SensorDFU::uplinkData,
                         Qt::DirectConnection);
    }
};

Hub& hub()
{
    static Hub h;
    return h;
}

void check(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "fuzz check failed: %s\n", what);
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, unsigned long size)
{
    // COBS: decoding never writes beyond the input's length; encoding and
    // decoding give the input back.
    {
        std::vector<unsigned char> out(size + 1, 0xEE);
        const std::size_t n = cobsDecode(data, size, out.data());
        check(n <= size && out[size] == 0xEE, "cobs decode bound");
        std::vector<unsigned char> enc(size + size / 254 + 2, 0);
        const std::size_t e = cobsEncode(data, size, enc.data());
        check(e <= size + size / 254 + 1, "cobs encode bound");
        std::vector<unsigned char> back(e, 0);
        const std::size_t b = cobsDecode(enc.data(), e, back.data());
        check(size == 0 || (b == size && std::memcmp(back.data(), data, size) == 0), "cobs round trip");
    }
    // SLIP: the decoder keeps its invariant; framing and decoding round trip.
    {
        SlipDecoder d = slipInit(64);
        for (unsigned long i = 0; i < size; ++i) {
            const int r = slipDecode(&d, data[i]);
            check(d.length >= 0 && d.length <= d.capacity, "slip length");
            if (r == 1 || r == -1)
                slipReset(&d);
        }
        slipFree(&d);
        std::vector<unsigned char> framed(2 * size + 2);
        std::size_t n = 0;
        const unsigned char none = 0;
        check(slipEncode(framed.data(), framed.size(), size ? data : &none, size, &n), "slip encode");
        SlipDecoder e = slipInit(static_cast<std::int32_t>(size + 1));
        int complete = 0;
        for (std::size_t i = 0; i < n; ++i)
            complete += slipDecode(&e, framed[i]) == 1;
        check(complete == 1 && static_cast<unsigned long>(e.length) == size &&
                  (size == 0 || std::memcmp(e.buffer, data, size) == 0),
              "slip round trip");
        slipFree(&e);
    }
    // The link with the publisher and the relay behind it: the input as
    // bytes on the wire, once before and once after an approved status.
    {
        Hub& h = hub();
        h.link->feed(reinterpret_cast<const char*>(data), size);
        const char status[] = {0x03, 0x08, 0x01, 0x01, 0x02, 0x03, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x00};
        h.link->feed(status, sizeof status);
        h.link->feed(reinterpret_cast<const char*>(data), size);
        // as a frame of its own, COBS-encoded
        std::vector<unsigned char> enc(size + size / 254 + 2, 0);
        const std::size_t e = cobsEncode(data, size, enc.data());
        enc[e] = 0;
        h.link->feed(reinterpret_cast<const char*>(enc.data()), e + 1);
        h.publisher->publishData(QByteArray("\x05", 1));
    }
    return 0;
}

#ifdef OX_FUZZ_REPLAY
// Inputs from a fixed seed: random bytes and mutated frames of every type.
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const long runs = argc > 1 ? std::atol(argv[1]) : 20000;
    std::mt19937 rng(20261216);
    const std::vector<std::vector<unsigned char>> seeds = {
        {0x00, 1, 0, 0, 0x2A, 0, 0, 0, 3, 0, 0x1F, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0x08, 0, 0, 2, 0, 0, 0x80, 0x3F, 0, 0, 0, 0x40},
        {0x05},
        {0x14, 0, 0, 0, 0x2A, 0, 0, 0, 0xC0, 0xDB, 1},
        {0x08, 1, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0},
        {0x02, 0x08, 0x05, 0x41, 0x00},
    };
    for (long i = 0; i < runs; ++i) {
        std::vector<unsigned char> in;
        if (rng() % 3 == 0) {
            in.resize(rng() % 600);
            for (auto& b : in)
                b = static_cast<unsigned char>(rng());
        } else {
            in = seeds[rng() % seeds.size()];
            const unsigned edits = rng() % 6;
            for (unsigned k = 0; k < edits && !in.empty(); ++k) {
                switch (rng() % 3) {
                case 0: in[rng() % in.size()] = static_cast<unsigned char>(rng()); break;
                case 1: in.insert(in.begin() + static_cast<long>(rng() % in.size()), static_cast<unsigned char>(rng())); break;
                default: in.erase(in.begin() + static_cast<long>(rng() % in.size())); break;
                }
            }
            if (rng() % 4 == 0)
                in.resize(in.size() + rng() % 500, static_cast<unsigned char>(rng()));
        }
        LLVMFuzzerTestOneInput(in.data(), in.size());
    }
    std::printf("%ld inputs\n", runs);
    return 0;
}
#endif
