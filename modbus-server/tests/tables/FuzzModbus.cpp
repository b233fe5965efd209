// PDUs through the stack's dispatch and the register-group lookup of both
// table libraries, over images with an inaccessible page on either side.
// Byte 0 of an input picks the library (even: this device, odd: the
// sibling), the rest is one request PDU. The callbacks read and write the
// images as the servers do and check, independently of the lookup, that
// every entry they use lies inside one group of the table and every address
// inside its image. Any other access faults on a guard page.
//
// Built as a libFuzzer target when clang is there, and always as a replay
// program (OX_FUZZ_REPLAY) that runs the seed PDUs and a fixed-seed stream
// of mutations of them.
#include "CharacteristicsLibrary.h"
#include "ModbusGroups.h"

#include "mbdispatch.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

namespace {

// Each input goes through iMBDispatchPDU, which calls the two register callbacks below; they find
// their table through gCurrent, so it must be set before a dispatch. The first input loads both
// libraries, puts every image in its own guarded mapping and rebases the table entries onto those
// mappings. Register writes to a free image stay there, so later inputs read what earlier ones
// left. A failed check ends the process in fault().
constexpr std::size_t kImageSize = 504844;

struct Image
{
    unsigned char* data = nullptr;
    std::size_t size = 0;
};

// size bytes between two inaccessible pages; the data ends right at the
// upper guard page.
Image guarded(std::size_t size)
{
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    // Rounded up to whole pages, because mprotect works on pages: with 4096-byte pages the process
    // image takes 124 of them, 507904 bytes, plus the two guards.
    const std::size_t span = (size + page - 1) / page * page;
    auto* p = static_cast<unsigned char*>(
        mmap(nullptr, span + 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (p == MAP_FAILED)
        std::abort();
    mprotect(p, page, PROT_NONE);
    mprotect(p + page + span, page, PROT_NONE);
    Image im;
    // A read one byte past the end faults at once. The rounding slack lies below the data and
    // stays readable (3060 bytes for the process image with 4096-byte pages), so a small underrun
    // is left to checkAddress.
    im.data = p + page + span - size;
    im.size = size;
    for (std::size_t i = 0; i < size; ++i)
        im.data[i] = static_cast<unsigned char>(i * 7 + 3);
    return im;
}

struct Table
{
    CharacteristicsLibrary lib;
    ModbusGroups* groups = nullptr;
    std::vector<Image> images;  // 0: the process image, k: free image k
};

Table* gTables[2] = {nullptr, nullptr};
// The callbacks get no context argument, so the table of the running input is passed here.
Table* gCurrent = nullptr;

// Aborts rather than exits, so that libFuzzer records the input as a crash.
[[noreturn]] void fault(const char* what)
{
    std::fprintf(stderr, "fuzz: %s\n", what);
    std::abort();
}

// The image index comes from the lookup under test, so it is checked before it is used. A two-byte
// word may start at size - 2 but not at size - 1.
void checkAddress(const void* a, std::size_t bytes, std::uint8_t image)
{
    if (image >= gCurrent->images.size())
        fault("an image that does not exist");
    const Image& im = gCurrent->images[image];
    const auto* p = static_cast<const unsigned char*>(a);
    if (p < im.data || p + bytes > im.data + im.size)
        fault("an address outside its image");
}

// The entries [e, e + n) lie inside one group of one of the vectors.
template <class G, class E>
bool insideOneGroup(const std::vector<G>& v, const E* e, unsigned n)
{
    // A record with registerCount 0 holds no entries and is passed over. In a group of 10, two
    // entries from index 8 fit and three do not; a range that runs on into a neighbouring group
    // fails too.
    for (const G& g : v)
        if (g.registerCount && e >= g.entries && e + n <= g.entries + g.registerCount)
            return true;
    return false;
}

// Write tables pass null for free, which limits the search to the main groups.
template <class G, class E>
void checkEntries(const std::vector<G>& main, const std::vector<std::vector<G>>* free, const E* e, unsigned n)
{
    if (insideOneGroup(main, e, n))
        return;
    if (free)
        for (const auto& inner : *free)
            if (insideOneGroup(inner, e, n))
                return;
    fault("entries outside one group");
}

}  // namespace

extern "C" eMBErrorCode eMBRegHoldingCB(UCHAR* buf, USHORT address, USHORT n, eMBRegisterMode mode)
{
    const CharacteristicsSymbols& s = gCurrent->lib.symbols();
    ModbusGroups& groups = *gCurrent->groups;
    std::uint8_t image = 0;
    if (mode == MB_REG_READ) {
        if (*s.gUseVariantTypeReadRegisterGroups) {
            MbVariantReadEntry* e = nullptr;
            if (groups.findVariantReadGroup(address, n, e, image) != 0)
                return MB_ENOREG;
            // Checked before the loop touches the first entry, so a wrong lookup is reported as
            // such and not as a stray access.
            checkEntries(*s.gMbVariantRegGroupsR, s.gMbFreeVariantRegGroupsRW, e, n);
            std::uint16_t left = n;
            unsigned char* dst = buf;
            while (left > 0) {
                checkAddress(e->address, 2, image);
                // The converter moves dst and lowers left itself; its result is the number of
                // entries to step over, and zero would repeat the same entry. Only two bytes of
                // the address were checked above, so a wider read past the image's end is caught
                // by the guard page.
                const int m = e->converter.function(dst, left, e->address, e->wordIndex);
                if (m <= 0)
                    fault("a converter wrote nothing");
                e += m;
            }
            if (dst != buf + 2 * n)
                fault("the converters wrote another number of registers");
            return MB_ENOERR;
        }
        MbReadEntry* e = nullptr;
        if (groups.findReadGroup(address, n, e, image) != 0)
            return MB_ENOREG;
        checkEntries(*s.gMbRegGroupsR, s.gMbFreeRegGroupsRW, e, n);
        for (unsigned i = 0; i < n; ++i, ++e) {
            checkAddress(e->address, 2, image);
            // Image words are stored low byte first and Modbus sends the high byte first: 34 12 in
            // the image goes out as 12 34.
            const auto* w = static_cast<const unsigned char*>(e->address);
            buf[2 * i] = w[1];
            buf[2 * i + 1] = w[0];
        }
        return MB_ENOERR;
    }
    MbWriteEntry* w = nullptr;
    MbReadEntry* r = nullptr;
    std::uint32_t first = 0;
    if (groups.findWriteGroup(address, n, w, first, r, image) != 0)
        return MB_ENOREG;
    if (image == 0) {
        // A write must cover whole values. With 2 registers per value and a group starting at 10,
        // address 12 with n 4 is accepted as two entries, while address 11 or n 3 answers an
        // exception.
        const unsigned per = ModbusGroups::registersPerValue(w->valueType);
        if ((address - first) % per || n % per)
            return MB_ENOREG;
        checkEntries(*s.gMbRegGroupsW, static_cast<std::vector<std::vector<MbWriteGroupInfo>>*>(nullptr), w,
                     n / per);
        // No setter is called for the process image; reading each key to its end is what exercises
        // the entries.
        for (unsigned v = 0; v < n / per; ++v)
            if (std::strlen(w[v].key) == 0)
                fault("an empty key");
        return MB_ENOERR;
    }
    // Free images have no write table of their own: the lookup hands back read entries, which are
    // checked against the read groups and written through.
    checkEntries(*s.gMbRegGroupsR, s.gMbFreeRegGroupsRW, r, n);
    for (unsigned i = 0; i < n; ++i, ++r) {
        checkAddress(r->address, 2, image);
        auto* p = static_cast<unsigned char*>(r->address);
        p[0] = buf[2 * i + 1];
        p[1] = buf[2 * i];
    }
    return MB_ENOERR;
}

extern "C" eMBErrorCode eMBRegCoilsCB(UCHAR* buf, USHORT address, USHORT n, eMBRegisterMode mode)
{
    const CharacteristicsSymbols& s = gCurrent->lib.symbols();
    ModbusGroups& groups = *gCurrent->groups;
    std::uint8_t image = 0;
    if (mode == MB_REG_READ) {
        MbReadEntry* e = nullptr;
        if (groups.findCoilReadGroup(address, n, e, image) != 0)
            return MB_ENOREG;
        checkEntries(*s.gMbCoilGroupsR, s.gMbFreeCoilGroupsRW, e, n);
        for (unsigned i = 0; i < n; ++i, ++e) {
            checkAddress(e->address, 2, image);
            // A coil is on when either byte of its word is set, so 0x0100 counts as on. Coil 9 of
            // a request goes to bit 1 of buf[1].
            const auto* w = static_cast<const unsigned char*>(e->address);
            if (w[0] | w[1])
                buf[i / 8] |= static_cast<unsigned char>(1u << (i % 8));
        }
        return MB_ENOERR;
    }
    MbWriteEntry* w = nullptr;
    MbReadEntry* r = nullptr;
    if (groups.findCoilWriteGroup(address, n, w, r, image) != 0)
        return MB_ENOREG;
    // Only the range is checked, nothing is stored. The lookup answers in w for the process image
    // and in r for a free one.
    if (image == 0)
        checkEntries(*s.gMbCoilGroupsW, static_cast<std::vector<std::vector<MbWriteGroupInfo>>*>(nullptr), w, n);
    else
        checkEntries(*s.gMbCoilGroupsR, s.gMbFreeCoilGroupsRW, r, n);
    return MB_ENOERR;
}

namespace {

Table* loadTable(const std::string& file)
{
    auto* t = new Table;
    if (!t->lib.load(QString::fromStdString(file), QStringLiteral("4"))) {
        std::fprintf(stderr, "fuzz: %s\n", t->lib.errorString().toUtf8().constData());
        std::exit(2);
    }
    const CharacteristicsSymbols& s = t->lib.symbols();
    t->images.push_back(guarded(kImageSize));
    // The order matters: bases[k] must be the start of image k, the index the table records use.
    std::vector<void*> bases{t->images[0].data};
    if (*s.gFreeModbusImageEnable) {
        for (unsigned size : *s.gFreeModbusImageSize) {
            t->images.push_back(guarded(size));
            bases.push_back(t->images.back().data);
        }
    }
    // Allocated on the heap and never freed, so the symbols that groups refers to stay valid for
    // the whole run.
    t->groups = new ModbusGroups(&s);
    t->groups->rebase(bases);
    return t;
}

void setUp()
{
    if (gTables[0])
        return;
    const char* dir = std::getenv("OX_MB_LIB_DIR");
    if (!dir) {
        std::fprintf(stderr, "fuzz: OX_MB_LIB_DIR names the folder of the table libraries\n");
        std::exit(2);
    }
    gTables[0] = loadTable(std::string(dir) + "/libox-mb-characteristics.so");
    gTables[1] = loadTable(std::string(dir) + "/libox-mb-characteristics-tkv2600.so");
    const UCHAR extra[] = {0};
    // Gives function 0x11, which is among the replay's seeds, something to report.
    eMBSetSlaveID(14, 0xFF, extra, 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    setUp();
    if (size < 2)
        return 0;
    gCurrent = gTables[data[0] & 1];
    // The spare 8 bytes let a slightly overlong answer come back and be reported by the length
    // check.
    UCHAR rsp[MB_PDU_MAX + 8];
    const int n = iMBDispatchPDU(data + 1, static_cast<int>(size - 1), rsp);
    if (n < 0 || n > MB_PDU_MAX)
        fault("an answer longer than a PDU");
    return 0;
}

#ifdef OX_FUZZ_REPLAY
#include "FuzzReplay.h"

int main(int argc, char** argv)
{
    const unsigned long rounds = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200000;
    // With 2 first bytes each of the 417 seeds runs on both tables, 834 requests before the
    // mutations; a rounds argument of 0 runs just those.
    const unsigned long runs = fuzzreplay::replay(rounds, 2, LLVMFuzzerTestOneInput);
    std::printf("%lu requests, no fault\n", runs);
    return 0;
}
#endif
