// 125-register reads answered in-process over a socket pair: the slave
// stack's dispatch with the register-group lookup of a real table (plain:
// this device; variant: the sibling's converters) against libmodbus's own
// modbus_reply on a register mapping of the same size. Both sides take the
// request with modbus_receive and send the answer on the socket; the result
// is the ratio of their rates in CPU time (goal: at least 0.8).
#include "CharacteristicsLibrary.h"
#include "ModbusGroups.h"
#include "mbdispatch.h"

#include <benchmark/benchmark.h>
#include <modbus.h>

#include <cstring>
#include <ctime>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

namespace {

// The register callbacks have no context argument, so the table in use reaches them through these
// two pointers. BM_Read125 must set both before the first request, as the callbacks do not check
// them.
ModbusGroups* gGroups = nullptr;
const CharacteristicsSymbols* gSym = nullptr;

// CPU time of the whole process, so time spent while other programs hold the core is not counted.
double cpuSeconds()
{
    timespec t {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// A loaded characteristics library with its register groups rebased onto dummy memory. The groups
// work with the library's symbols and the two buffers, so all of them must stay in place together;
// BM_Read125 keeps its tables until the process ends.
struct Table
{
    CharacteristicsLibrary lib;
    std::vector<unsigned char> image = std::vector<unsigned char>(504844, 0x11);
    std::vector<unsigned char> strings = std::vector<unsigned char>(220, 0x41);
    ModbusGroups* groups = nullptr;

    explicit Table(const char* file)
    {
        if (!lib.load(QString::fromUtf8(file), QStringLiteral("4")))
            std::abort();
        groups = new ModbusGroups(&lib.symbols());
        groups->rebase({image.data(), strings.data()});
    }
};

}  // namespace

// Serves reads only. The lookup leaves e at the entry of the first register, and the answer is
// built from there; a failed lookup becomes MB_ENOREG.
extern "C" eMBErrorCode eMBRegHoldingCB(UCHAR* buf, USHORT address, USHORT n, eMBRegisterMode mode)
{
    if (mode != MB_REG_READ)
        return MB_ENOREG;
    std::uint8_t image = 0;
    if (*gSym->gUseVariantTypeReadRegisterGroups) {
        MbVariantReadEntry* e = nullptr;
        if (gGroups->findVariantReadGroup(address, n, e, image) != 0)
            return MB_ENOREG;
        std::uint16_t left = n;
        unsigned char* dst = buf;
        // The converter moves dst on and counts left down itself, and returns how many entries to
        // step over. The loop ends only because left reaches zero.
        while (left > 0)
            e += e->converter.function(dst, left, e->address, e->wordIndex);
        return MB_ENOERR;
    }
    MbReadEntry* e = nullptr;
    if (gGroups->findReadGroup(address, n, e, image) != 0)
        return MB_ENOREG;
    for (unsigned i = 0; i < n; ++i, ++e) {
        // Modbus sends the high byte first while the image holds the low byte first: 0x1234 is
        // stored as 34 12 and goes out as 12 34.
        const auto* w = static_cast<const unsigned char*>(e->address);
        buf[2 * i] = w[1];
        buf[2 * i + 1] = w[0];
    }
    return MB_ENOERR;
}

extern "C" eMBErrorCode eMBRegCoilsCB(UCHAR*, USHORT, USHORT, eMBRegisterMode)
{
    return MB_ENOREG;
}

namespace {

// A complete Modbus TCP request: transaction 1, protocol 0, length 6, unit 1, function 3, the
// address and 125 registers. Address 4229 is 0x1085 and goes out as 10 85.
void request(int fd, unsigned pduAddress)
{
    const unsigned char adu[12] = {0, 1, 0, 0, 0, 6, 1, 3, static_cast<unsigned char>(pduAddress >> 8),
                                   static_cast<unsigned char>(pduAddress & 0xFF), 0, 125};
    if (::write(fd, adu, sizeof adu) != static_cast<ssize_t>(sizeof adu))
        std::abort();
}

void answer(int fd)
{
    unsigned char buf[300];
    // 7 header bytes, function code and byte count make 9, then 125 registers of 2 bytes. An
    // exception answer is shorter and aborts the run, so errors cannot pass as fast reads.
    if (::read(fd, buf, sizeof buf) != 9 + 250)
        std::abort();
}

void ours(modbus_t* ctx, int server, int client, unsigned pduAddress, int n)
{
    unsigned char adu[MODBUS_TCP_MAX_ADU_LENGTH];
    unsigned char rsp[7 + MB_PDU_MAX];
    for (int i = 0; i < n; ++i) {
        request(client, pduAddress);
        const int len = modbus_receive(ctx, adu);
        // The PDU starts behind the 7-byte header in both buffers, which leaves room to put the
        // answer's header in front without moving data.
        const int pdu = iMBDispatchPDU(adu + 7, len - 7, rsp + 7);
        std::memcpy(rsp, adu, 4);
        // The length field counts the unit byte as well as the PDU: 252 + 1 = 253 for a full
        // answer.
        rsp[4] = static_cast<unsigned char>((pdu + 1) >> 8);
        rsp[5] = static_cast<unsigned char>((pdu + 1) & 0xFF);
        rsp[6] = adu[6];
        if (::send(server, rsp, static_cast<std::size_t>(pdu) + 7, 0) != pdu + 7)
            std::abort();
        answer(client);
    }
}

void theirs(modbus_t* ctx, modbus_mapping_t* map, int client, int n)
{
    unsigned char adu[MODBUS_TCP_MAX_ADU_LENGTH];
    for (int i = 0; i < n; ++i) {
        // The mapping has just registers 0 to 124, so the read has to start at 0.
        request(client, 0);
        const int len = modbus_receive(ctx, adu);
        if (modbus_reply(ctx, adu, len, map) < 0)
            std::abort();
        answer(client);
    }
}

void BM_Read125(benchmark::State& state, const char* file, unsigned pduAddress)
{
    static Table* tables[2] = {nullptr, nullptr};
    // The address selects the slot, 4229 the first and anything else the second. A third table
    // would need a slot of its own, or it would silently reuse the second one. Keeping the tables
    // spares reloading when the library calls this function again.
    Table*& t = tables[pduAddress == 4229 ? 0 : 1];
    if (!t)
        t = new Table(file);
    gGroups = t->groups;
    gSym = &t->lib.symbols();
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
        std::abort();
    modbus_t* ctx = modbus_new_tcp("127.0.0.1", 1502);
    // The context never connects; it is handed one end of the socket pair, and the address and
    // port above go unused.
    modbus_set_socket(ctx, sv[0]);
    modbus_mapping_t* map = modbus_mapping_new(0, 0, 125, 0);
    constexpr int kBatch = 200;
    double oursCpu = 0, theirsCpu = 0;
    // Both sides run in every iteration, so changes in the machine's speed affect them alike.
    for (auto _ : state) {
        double t0 = cpuSeconds();
        ours(ctx, sv[0], sv[1], pduAddress, kBatch);
        double t1 = cpuSeconds();
        theirs(ctx, map, sv[1], kBatch);
        double t2 = cpuSeconds();
        oursCpu += t1 - t0;
        theirsCpu += t2 - t1;
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    // Both batches are the same size, so the inverse ratio of the times is the ratio of the rates:
    // 8 ms for libmodbus against 10 ms here gives 0.8.
    state.counters["ratio"] = theirsCpu / oursCpu;
    state.counters["reads_per_cpu_second"] = state.iterations() * kBatch / oursCpu;
    state.SetLabel("reads");
    modbus_mapping_free(map);
    // Detaches the context from the socket, which is closed below.
    modbus_set_socket(ctx, -1);
    modbus_free(ctx);
    ::close(sv[0]);
    ::close(sv[1]);
}

}  // namespace

BENCHMARK_CAPTURE(BM_Read125, plain_table, OX_MB_LIB_DIR "/libox-mb-characteristics.so", 4229)
    ->MinTime(1.0)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Read125, variant_table, OX_MB_LIB_DIR "/libox-mb-characteristics-tkv2600.so", 23508)
    ->MinTime(1.0)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
