// The slave stack answering from a real table library, loaded by its
// generic name, over an image filled with a pattern: every 16-bit word of
// the process image holds its word index (byte offset / 2, low 16 bits);
// the reserve items hold 12.34 (float) and 12345.0 (double); the free images
// hold the text "R2V strings" and zeros. Reads go through the register-group
// lookup and the converters as the servers' callbacks do; writes only append
// "<key> <value>" or "coil <key> <0|1>" to the log file.
//
//   mb-table-server --port P --log F
// "ready" on standard output once it serves; SIGTERM ends it.
#include "CharacteristicsLibrary.h"
#include "ModbusGroups.h"

#include "mb.h"

#include <QCoreApplication>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

// Loads the library, builds the images, rebases the tables onto them and polls the stack until
// SIGTERM. The stack calls the two callbacks from eMBPoll, and they reach the tables through the
// globals below, so main sets these before serving. Register and coil writes never change an
// image: a read after a write still shows the pattern, and a write to a free image is refused.
constexpr std::size_t kImageSize = 504844;
// The values lie 12 bytes into their items, at byte offsets 504748 and 504764.
constexpr unsigned kZeroVtq = 504736 + 12, kZeroDtq = 504752 + 12;

ModbusGroups* gGroups = nullptr;
const CharacteristicsSymbols* gSym = nullptr;
std::size_t gFreeImages = 0;
int gLog = -1;
// Atomic because the signal handler sets it while the poll loop reads it.
std::atomic<bool> gStop{false};

// The newline goes out in the same write call as the text, and the file is opened for appending,
// so a reader does not meet a line split over two calls. Without a log file nothing is written.
void logLine(const std::string& s)
{
    const std::string line = s + "\n";
    if (gLog >= 0 && ::write(gLog, line.data(), line.size()) < 0)
        std::perror("log");
}

}  // namespace

extern "C" eMBErrorCode eMBRegHoldingCB(UCHAR* buf, USHORT address, USHORT n, eMBRegisterMode mode)
{
    std::uint8_t image = 0;
    if (mode == MB_REG_READ) {
        if (*gSym->gUseVariantTypeReadRegisterGroups) {
            MbVariantReadEntry* e = nullptr;
            // Index 0 is the process image and 1 to gFreeImages are the free ones, so the count
            // itself is still a valid index.
            if (gGroups->findVariantReadGroup(address, n, e, image) != 0 || image > gFreeImages)
                return MB_ENOREG;
            std::uint16_t left = n;
            unsigned char* dst = buf;
            // The converter advances dst and lowers left, and returns how many entries it used.
            while (left > 0)
                e += e->converter.function(dst, left, e->address, e->wordIndex);
            return MB_ENOERR;
        }
        MbReadEntry* e = nullptr;
        if (gGroups->findReadGroup(address, n, e, image) != 0 || image > gFreeImages)
            return MB_ENOREG;
        for (unsigned i = 0; i < n; ++i, ++e) {
            const unsigned char* w = static_cast<const unsigned char*>(e->address);
            const unsigned v = w[0] | w[1] << 8;
            buf[2 * i] = static_cast<UCHAR>(v >> 8);
            buf[2 * i + 1] = static_cast<UCHAR>(v & 0xFF);
        }
        return MB_ENOERR;
    }
    MbWriteEntry* w = nullptr;
    MbReadEntry* r = nullptr;
    std::uint32_t first = 0;
    if (gGroups->findWriteGroup(address, n, w, first, r, image) != 0 || image != 0)
        return MB_ENOREG;
    const unsigned per = ModbusGroups::registersPerValue(w->valueType);
    // Refuses a request that starts or ends inside a value, such as 3 registers of a two-register
    // type.
    if ((address - first) % per || n % per)
        return MB_ENOREG;
    for (unsigned v = 0; v < n / per; ++v, ++w) {
        unsigned long long raw = 0;
        // The first register holds the lowest 16 bits, each register high byte first. The bytes 00
        // 00 3F 80 give 0x3F800000, which is logged as 1.000000 for a float.
        for (unsigned k = 0; k < per; ++k)
            raw |= static_cast<unsigned long long>(buf[2 * (v * per + k)] << 8 | buf[2 * (v * per + k) + 1]) << (16 * k);
        std::string value;
        if (w->valueType == MbVtq) {
            float f;
            const std::uint32_t u = static_cast<std::uint32_t>(raw);
            std::memcpy(&f, &u, 4);
            value = std::to_string(f);
        } else if (w->valueType == MbDtq) {
            double d;
            std::memcpy(&d, &raw, 8);
            value = std::to_string(d);
        } else {
            // Other types are logged unsigned: a single register FF FF becomes 65535, not -1.
            value = std::to_string(static_cast<std::uint32_t>(raw));
        }
        logLine(std::string(w->key) + " " + value);
    }
    return MB_ENOERR;
}

extern "C" eMBErrorCode eMBRegCoilsCB(UCHAR* buf, USHORT address, USHORT n, eMBRegisterMode mode)
{
    std::uint8_t image = 0;
    if (mode == MB_REG_READ) {
        MbReadEntry* e = nullptr;
        if (gGroups->findCoilReadGroup(address, n, e, image) != 0 || image > gFreeImages)
            return MB_ENOREG;
        for (unsigned i = 0; i < n; ++i, ++e) {
            const unsigned char* w = static_cast<const unsigned char*>(e->address);
            const unsigned char bit = static_cast<unsigned char>(1u << (i % 8));
            // Bits are cleared as well as set, so the answer does not depend on what buf held
            // before.
            if (w[0] | w[1])
                buf[i / 8] |= bit;
            else
                buf[i / 8] &= static_cast<unsigned char>(~bit);
        }
        return MB_ENOERR;
    }
    MbWriteEntry* w = nullptr;
    MbReadEntry* r = nullptr;
    if (gGroups->findCoilWriteGroup(address, n, w, r, image) != 0 || image != 0)
        return MB_ENOREG;
    // Coils are packed lowest bit first: the tenth coil of a request, i = 9, is bit 1 of buf[1].
    for (unsigned i = 0; i < n; ++i, ++w)
        logLine(std::string("coil ") + w->key + " " + ((buf[i / 8] >> (i % 8)) & 1 ? "1" : "0"));
    return MB_ENOERR;
}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    int port = -1;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--port") == 0)
            port = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--log") == 0)
            gLog = ::open(argv[i + 1], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    }
    CharacteristicsLibrary lib;
    if (!lib.load(QStringLiteral("ox-mb-characteristics"), 4)) {
        std::fprintf(stderr, "%s\n", lib.errorString().toUtf8().constData());
        return 1;
    }
    gSym = &lib.symbols();
    std::vector<unsigned char> image(kImageSize);
    // Stored low byte first: byte offset 1000 is word 500, 0x01F4, kept as F4 01. The index wraps
    // after 65536 words, so byte offset 131074 holds 1 again.
    for (std::size_t i = 0; i + 1 < kImageSize; i += 2) {
        image[i] = static_cast<unsigned char>((i / 2) & 0xFF);
        image[i + 1] = static_cast<unsigned char>(((i / 2) >> 8) & 0xFF);
    }
    const float f = 12.34f;
    const double d = 12345.0;
    // Must follow the pattern loop, which would overwrite both values.
    std::memcpy(&image[kZeroVtq], &f, 4);
    std::memcpy(&image[kZeroDtq], &d, 8);
    std::vector<std::vector<unsigned char>> free;
    std::vector<void*> bases{image.data()};
    if (*gSym->gFreeModbusImageEnable) {
        for (unsigned size : *gSym->gFreeModbusImageSize) {
            free.emplace_back(size);
            // An image shorter than the 11 characters gets only as many as fit; the rest stays
            // zero from the vector's construction.
            std::memcpy(free.back().data(), "R2V strings", std::min<std::size_t>(11, size));
            // The pointer stays good when the outer vector grows, because moving an inner vector
            // keeps its buffer.
            bases.push_back(free.back().data());
        }
    }
    gFreeImages = free.size();
    ModbusGroups groups(gSym);
    groups.rebase(bases);
    gGroups = &groups;

    const UCHAR* id = gSym->gMbReportSlaveIdData;
    // The stack takes the run indicator apart from the additional bytes, hence id[0], id + 1 and a
    // length less one.
    if (eMBSetSlaveID(*gSym->gMbSlaveId, id[0], id + 1, static_cast<USHORT>(*gSym->gMbReportSlaveIdDataLen - 1)) !=
        MB_ENOERR)
        return 1;
    // A null handler takes the function code out of the stack, which then answers it with an
    // illegal-function exception.
    if (*gSym->gDisableAllCoilFuncs)
        for (UCHAR fc : {1, 5, 15})
            eMBRegisterCB(fc, nullptr);
    if (*gSym->gDisableReadWriteMultipleRegsFunc)
        eMBRegisterCB(23, nullptr);
    struct sigaction sa = {};
    sa.sa_handler = [](int) { gStop = true; };
    sigaction(SIGTERM, &sa, nullptr);
    if (eMBTCPInit(static_cast<USHORT>(port)) != MB_ENOERR || eMBEnable() != MB_ENOERR)
        return 1;
    std::printf("ready\n");
    // Standard output to a pipe is block-buffered, so without the flush a waiting parent would not
    // see the line.
    std::fflush(stdout);
    while (!gStop)
        eMBPoll();
    // The stack has to be disabled before it can be closed.
    eMBDisable();
    eMBClose();
    return 0;
}
