// PDUs through the stack's dispatch into the servers' own register and coil
// callbacks, on both table libraries and the tests' library with a writable
// free group, over images with an inaccessible page
// on either side: the process image behind a stand-in of the access library
// (FuzzCoreIO.cpp) and the free images with their headers. Byte 0 of an
// input: bits 0-1 pick the library (0: this device, 1: the sibling, 2 and
// 3: the writable free group), bit 2 sets the free images' read-only byte,
// bit 3 leaves the image not connected, bit 4 makes every setter refuse;
// the rest is one request PDU.
//
// Besides the guard pages and the sanitizers, each request is checked from
// outside the callbacks: the locks are released, an answer fits a PDU, a
// read-only free image is left as it was, a request for data without the
// image and a write whose setter refused answer an exception, and the
// stand-in refuses setters on keys outside the write tables or of another
// type than the key's.
//
// A fixed-seed replay (the tables' fuzz target's seeds and mutations).
#include "FuzzCoreIO.h"
#include "../tables/FuzzReplay.h"

#include "CharacteristicsLibrary.h"
#include "ModbusGroups.h"
#include "ServerGlobals.h"

#include "mbdispatch.h"

#include <CoreIO.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

namespace {

constexpr std::size_t kImageSize = 504844;

// size bytes between two inaccessible pages; the data ends right at the
// upper guard page.
unsigned char* guarded(std::size_t size)
{
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t span = (size + page - 1) / page * page;
    auto* p = static_cast<unsigned char*>(
        mmap(nullptr, span + 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (p == MAP_FAILED)
        std::abort();
    mprotect(p, page, PROT_NONE);
    mprotect(p + page + span, page, PROT_NONE);
    unsigned char* data = p + page + span - size;
    for (std::size_t i = 0; i < size; ++i)
        data[i] = static_cast<unsigned char>(i * 7 + 3);
    return data;
}

struct FreeImage
{
    MbShmStruct* header;
    unsigned char* data;
    std::size_t size;
};

struct Table
{
    CharacteristicsLibrary lib;
    ModbusGroups* groups = nullptr;
    unsigned char* image = nullptr;
    std::vector<FreeImage> free;
    std::vector<MbShmStruct*> headers;
    std::map<std::string, std::uint32_t> keys;
};

unsigned long gFreeWrites = 0;
Table* gTables[3] = {nullptr, nullptr, nullptr};

// A free image: the header as the servers make it (the mutex robust), the
// data apart from it so that it ends right at its upper guard page (the
// callbacks reach the data only through the table's entries).
FreeImage freeImage(unsigned number, std::size_t size)
{
    auto* h = new MbShmStruct;
    std::memset(h, 0, MbShmHeaderSize);
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
    if (pthread_mutex_init(&h->mutex, &a) != 0)
        std::abort();
    pthread_mutexattr_destroy(&a);
    pthread_cond_init(&h->condition, nullptr);
    h->segmentNumber = number;
    return {h, guarded(size), size};
}

void addKeys(Table& t, const std::vector<MbWriteGroupInfo>& groups, bool coils)
{
    for (const auto& g : groups) {
        if (g.registerCount == 0 || g.entries == nullptr)
            continue;
        const unsigned per = coils ? 1 : ModbusGroups::registersPerValue(g.entries[0].valueType);
        for (std::uint32_t i = 0; i < g.registerCount / per; ++i)
            t.keys[g.entries[i].key] = g.entries[i].valueType;
    }
}

Table* loadTable(const std::string& file)
{
    auto* t = new Table;
    if (!t->lib.load(QString::fromStdString(file), QStringLiteral("4"))) {
        std::fprintf(stderr, "fuzz: %s\n", t->lib.errorString().toUtf8().constData());
        std::exit(2);
    }
    const CharacteristicsSymbols& s = t->lib.symbols();
    t->image = guarded(kImageSize);
    std::vector<void*> bases{t->image};
    if (*s.gFreeModbusImageEnable) {
        unsigned number = 0;
        for (unsigned size : *s.gFreeModbusImageSize) {
            t->free.push_back(freeImage(++number, size));
            t->headers.push_back(t->free.back().header);
            bases.push_back(t->free.back().data);
        }
    }
    t->groups = new ModbusGroups(&s);
    t->groups->rebase(bases);
    addKeys(*t, *s.gMbRegGroupsW, false);
    addKeys(*t, *s.gMbCoilGroupsW, true);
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
    const char* writable = std::getenv("OX_MB_FREE_WRITABLE");
    if (!writable) {
        std::fprintf(stderr, "fuzz: OX_MB_FREE_WRITABLE names the tests' library with a writable free group\n");
        std::exit(2);
    }
    gTables[2] = loadTable(writable);
    if (gTables[0]->keys.size() != 88)
        fuzzcoreio::fault("this device's table has " + std::to_string(gTables[0]->keys.size()) + " write keys");
    const UCHAR extra[] = {0};
    eMBSetSlaveID(14, 0xFF, extra, 1);
    mbserver::gCoreIo = new oxcoreio::CoreIO(nullptr);
}

bool asksForData(std::uint8_t fc)
{
    switch (fc) {
    case 1:
    case 3:
    case 5:
    case 6:
    case 15:
    case 16:
    case 23:
        return true;
    default:
        return false;
    }
}

int target(const std::uint8_t* data, std::size_t size)
{
    setUp();
    if (size < 2)
        return 0;
    Table& t = *gTables[(data[0] & 3) == 3 ? 2 : data[0] & 3];
    const bool readOnly = (data[0] & 4) != 0;
    fuzzcoreio::gConnected = (data[0] & 8) == 0;
    const bool refuse = (data[0] & 16) != 0;

    mbserver::gMbGroupsPtr = t.groups;
    mbserver::gMbShm = t.headers;
    mbserver::gUseVariantTypeReadRegisterGroups = *t.lib.symbols().gUseVariantTypeReadRegisterGroups;
    fuzzcoreio::gImage = t.image;
    fuzzcoreio::gWriteKeys = t.keys;
    fuzzcoreio::gRefused.clear();
    if (refuse)
        for (const auto& k : t.keys)
            fuzzcoreio::gRefused.insert(k.first);
    std::vector<std::vector<unsigned char>> before;
    for (FreeImage& f : t.free) {
        f.header->readOnly = readOnly ? 1 : 0;
        before.emplace_back(f.data, f.data + f.size);
    }
    const unsigned long setters = fuzzcoreio::gSetterCalls;

    UCHAR rsp[MB_PDU_MAX + 8];
    // Without the image, once as soon as the owner has gone (not yet seen by
    // the client) and once after: the answers must be the same.
    UCHAR unseen[MB_PDU_MAX + 8];
    int unseenLength = -1;
    if (!fuzzcoreio::gConnected) {
        fuzzcoreio::gLossSeen = false;
        unseenLength = iMBDispatchPDU(data + 1, static_cast<int>(size - 1), unseen);
        fuzzcoreio::gLossSeen = true;
        if (fuzzcoreio::gLockDepth != 0)
            fuzzcoreio::fault("the image lock left held");
    }
    const int n = iMBDispatchPDU(data + 1, static_cast<int>(size - 1), rsp);
    if (n < 0 || n > MB_PDU_MAX)
        fuzzcoreio::fault("an answer longer than a PDU");
    if (unseenLength != -1
        && (unseenLength != n || std::memcmp(unseen, rsp, static_cast<std::size_t>(n)) != 0))
        fuzzcoreio::fault("an answer without the image that depends on whether the owner's end was seen");
    if (fuzzcoreio::gLockDepth != 0)
        fuzzcoreio::fault("the image lock left held");
    for (std::size_t i = 0; i < t.free.size(); ++i) {
        FreeImage& f = t.free[i];
        if (pthread_mutex_trylock(&f.header->mutex) != 0)
            fuzzcoreio::fault("a free image's lock left held");
        pthread_mutex_unlock(&f.header->mutex);
        const bool written = std::memcmp(before[i].data(), f.data, f.size) != 0;
        if (readOnly && written)
            fuzzcoreio::fault("a read-only free image written");
        if (written && !fuzzcoreio::gConnected)
            fuzzcoreio::fault("a free image written without the image");
        gFreeWrites += written ? 1 : 0;
    }
    const bool exception = n >= 1 && (rsp[0] & 0x80) != 0;
    if (!fuzzcoreio::gConnected && asksForData(data[1]) && !exception)
        fuzzcoreio::fault("an answer without the image");
    if (!fuzzcoreio::gConnected && fuzzcoreio::gSetterCalls != setters)
        fuzzcoreio::fault("a setter called without the image");
    if (refuse && fuzzcoreio::gSetterCalls != setters && !exception)
        fuzzcoreio::fault("a refused setter answered as done");
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    const unsigned long rounds = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200000;
    const unsigned long runs = fuzzreplay::replay(rounds, 32, target);
    std::printf("%lu requests, %lu setter calls, %lu free-image writes, no fault\n", runs,
                fuzzcoreio::gSetterCalls, gFreeWrites);
    // A replay that reached neither kind of write would test little.
    return fuzzcoreio::gSetterCalls > 0 && gFreeWrites > 0 ? 0 : 1;
}
