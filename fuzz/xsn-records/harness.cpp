// The external-sensor records that the sensor modules read: one cycle record
// (the hub's cycle message in its message part, the synchronised voltage
// samples before it) given to a sensor's module (its values), the neutral
// current calculation and the scope buffer, as the module network hands a
// record to each of them.
//
// Byte 0 picks the sensor of the sensor module (0-99), byte 1 is its voltage
// channel input (0: none, 1-7: U1N ..., others refused), byte 2 the cycle's
// system frequency byte, byte 3 a count n (at most 16) of the next n bytes,
// the systems' sensor table that both other modules take (255: unused).
// The rest are patches of the zeroed record: a two-byte offset (in 4-byte
// steps), a length byte and that many bytes.
//
// Checked: the sensor module answers every record with one record of its
// ten values, all 0 and flagged as manipulated for a block that claims more
// samples than it holds, finite when every sample and fundamental it can
// read is a finite value of a real magnitude; the neutral current module
// answers once; nothing reads outside the record (address sanitizer).
#include "ChannelXsn.h"
#include "ChannelXsnInCalculation.h"
#include "ChannelXsnScopeBuffer.h"
#include "QualityFlags.h"
#include "ScopeBuffer.h"
#include "XsnUtils.h"

#include <log4cxx/logger.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using M = struct_xsn_samples;

[[noreturn]] void fault(const char* what)
{
    std::fprintf(stderr, "fuzz: %s\n", what);
    std::abort();
}

struct Modules
{
    std::array<std::unique_ptr<ChannelXsn>, M::kSensors> sensors;
    std::vector<VtqPointer> sensorOut;
    ChannelXsnInCalculation neutral;
    int neutralOut = 0;
    ChannelXsnScopeBuffer scope;
    Modules()
    {
        log4cxx::Logger::getRootLogger()->setLevel(log4cxx::Level::getOff());
        QObject::connect(&neutral, &ChannelBaseXsnInCalculation::signalOut, &neutral,
                         [this](VtqPointer) { ++neutralOut; }, Qt::DirectConnection);
    }
    ChannelXsn& sensor(int s)
    {
        auto& c = sensors[static_cast<std::size_t>(s)];
        if (!c) {
            c = std::make_unique<ChannelXsn>();
            c->setName(QByteArray("xsn") + QByteArray::number(s + 1));
            if (!c->initialize())
                fault("a sensor module not set up");
            QObject::connect(c.get(), &ChannelBaseXsn::signalOut, c.get(),
                             [this](VtqPointer r) { sensorOut.push_back(r); }, Qt::DirectConnection);
        }
        return *c;
    }
};

Modules& modules()
{
    static Modules m;
    return m;
}

bool real(const unsigned char* bytes, std::size_t at, int count)
{
    for (int k = 0; k < count; ++k) {
        const float v = xsn::readFloat(bytes, at + 4 * static_cast<std::size_t>(k));
        if (!std::isfinite(v) || std::fabs(v) > 1e6f)
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 4)
        return 0;
    Modules& m = modules();
    const int s = data[0] % M::kSensors;
    const unsigned voltage = data[1];
    const std::size_t tableLength = std::min<std::size_t>(data[3] % 17, size - 4);
    std::vector<unsigned int> table;
    for (std::size_t k = 0; k < tableLength; ++k)
        table.push_back(data[4 + k] == 255 ? 0xFFFFFFFFu : data[4 + k]);

    VtqPointer record = Vtq::create(static_cast<quint32>(M::kValues), 5, 6);
    auto* bytes = reinterpret_cast<unsigned char*>(record->data());
    std::memset(bytes, 0, M::kSize);
    bytes[M::kSysFreqOffset] = data[2];
    std::size_t at = 4 + tableLength;
    while (at + 3 <= size) {
        const std::size_t offset = (static_cast<std::size_t>(data[at] << 8 | data[at + 1]) * 4) % M::kSize;
        std::size_t n = data[at + 2];
        at += 3;
        n = std::min({n, size - at, M::kSize - offset});
        std::memcpy(bytes + offset, data + at, n);
        at += n;
    }

    ChannelXsn& c = m.sensor(s);
    ItqInput assign;
    assign.mXtq = Itq::create(M::kSensors, 0, 0);
    for (int k = 0; k < M::kSensors; ++k)
        assign.mXtq->data()[k] = k == s ? voltage : 0u;
    c.calculateVoltageChannel(assign);
    m.sensorOut.clear();
    VtqInput in;
    in.mXtq = record;
    c.calculateTriggerI(in);
    if (m.sensorOut.size() != 1 || m.sensorOut[0]->getNumberOfValues() != ChannelXsn::kValues)
        fault("a sensor module's answer not one record of its values");
    const float* v = m.sensorOut[0]->data();
    const std::uint8_t flags = bytes[M::flagsOffset(s)];
    const int count = bytes[M::numValuesOffset(s)];
    if ((flags & M::kFlagFrame) && count > M::kMaxSamples) {
        for (int k = 0; k < ChannelXsn::kValues; ++k)
            if (v[k] != 0.0f)
                fault("a block with more samples than it holds gave values");
        if ((m.sensorOut[0]->getQualityFlags() & QualityFlags::ValueManipulated) == 0)
            fault("a block with more samples than it holds not flagged");
    } else if ((flags & M::kFlagFrame) && (flags & M::kFlagNewSamples) && count > 0) {
        const bool is60 = bytes[M::kSysFreqOffset] == 1;
        const int channel = c.voltageChannelIndex();
        const bool inputsReal = real(bytes, M::sensorOffset(s), count) &&
                                (!c.voltageChannelValid() ||
                                 (real(bytes, XsnUtils::voltageSamplesOffset(is60, channel, count), count) &&
                                  real(bytes, M::voltageH1Offset(channel), 2)));
        if (inputsReal)
            for (int k = 0; k < ChannelXsn::kValues; ++k)
                if (!std::isfinite(v[k]))
                    fault("real samples gave a value that is not finite");
    }

    if (!table.empty()) {
        ItqInput config;
        config.mXtq = Itq::create(static_cast<quint32>(table.size()), 0, 0);
        std::copy(table.begin(), table.end(), config.mXtq->data());
        m.neutral.calculateConfig(config);
        m.scope.calculateXsn_system_channels(config);
    }
    m.neutralOut = 0;
    m.neutral.calculateTriggerI(in);
    if (m.neutralOut != 1)
        fault("the neutral current module did not answer the record once");
    m.scope.calculateXsn_samples(in);
    return 0;
}
