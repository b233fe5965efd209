/*
 * Sets up the state the Modbus callbacks work on and checks what they did with it. prepare() loads
 * the three tables on first use, points the globals at the chosen one and records the free images'
 * bytes and the setter count. After that checkAnswer() judges single answers and checkAfter() the
 * state left behind, both against these records, so prepare() must come first for every input. A
 * broken rule ends in fault(), which aborts the process.
 */
#include "ModbusImage.h"

#include "FuzzCoreIO.h"

#include "CharacteristicsLibrary.h"
#include "ModbusGroups.h"
#include "ServerGlobals.h"

#include "mbdispatch.h"

#include <CoreIO.h>

#include <log4cxx/logger.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

namespace mbfuzz {

namespace {

constexpr std::size_t kImageSize = 504844;

// size bytes between two inaccessible pages; the data ends right at the
// upper guard page.
unsigned char* guarded(std::size_t size)
{
    // With 4096-byte pages and size 5000, span is 8192 and the mapping 16384 bytes. The data
    // starts at offset 4096 + 8192 - 5000 = 7288 and ends at 12288, where the upper guard begins,
    // so the first byte past the end faults. The start is therefore not page-aligned in general.
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t span = (size + page - 1) / page * page;
    auto* p = static_cast<unsigned char*>(
        mmap(nullptr, span + 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (p == MAP_FAILED)
        std::abort();
    mprotect(p, page, PROT_NONE);
    mprotect(p + page + span, page, PROT_NONE);
    unsigned char* data = p + page + span - size;
    // A fixed pattern (3, 10, 17, ...) that runs through all 256 byte values before it repeats,
    // the same in every run.
    for (std::size_t i = 0; i < size; ++i)
        data[i] = static_cast<unsigned char>(i * 7 + 3);
    return data;
}

// A free image's header and data, with the copy of the data that prepare() takes and checkAfter()
// compares.
struct FreeImage
{
    MbShmStruct* header;
    unsigned char* data;
    std::size_t size;
    std::vector<unsigned char> before;
};

// One loaded library with all that was built from it. groups is made from a pointer to the symbols
// of lib, so both stay together; tables are never deleted.
struct Table
{
    CharacteristicsLibrary lib;
    ModbusGroups* groups = nullptr;
    unsigned char* image = nullptr;
    std::vector<FreeImage> free;
    std::vector<MbShmStruct*> headers;
    std::map<std::string, std::uint32_t> keys;
};

// The header as the servers make it (the mutex robust); the data apart from
// it so that it ends right at its upper guard page.
FreeImage freeImage(unsigned number, std::size_t size)
{
    auto* h = new MbShmStruct;
    std::memset(h, 0, MbShmHeaderSize);
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    // With a robust mutex, a lock whose owner died is reported to the next locker instead of
    // blocking it forever.
    pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
    if (pthread_mutex_init(&h->mutex, &a) != 0)
        std::abort();
    pthread_mutexattr_destroy(&a);
    pthread_cond_init(&h->condition, nullptr);
    h->segmentNumber = number;
    return {h, guarded(size), size, {}};
}

void addKeys(Table& t, const std::vector<MbWriteGroupInfo>& groups, bool coils)
{
    for (const auto& g : groups) {
        if (g.registerCount == 0 || g.entries == nullptr)
            continue;
        // A value may span several registers, so entries are fewer than registers: 10 registers at
        // 2 per value give 5 entries. The first entry's type sets the width for the whole group. A
        // coil is one entry each.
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
    // Base 0 is the process image and base n the free image with segment number n, while its
    // header sits at index n - 1. The order of the pushes keeps these in step.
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

Table* gTables[3] = {nullptr, nullptr, nullptr};
Table* gCurrent = nullptr;
unsigned long gStreamSetters = 0;  // setter calls before the input
unsigned long gSetters = 0;        // before the request in hand
unsigned long gFreeWrites = 0;

void setUp()
{
    // The first table doubles as the mark that the setup has run.
    if (gTables[0])
        return;
    log4cxx::Logger::getRootLogger()->setLevel(log4cxx::Level::getOff());
    gTables[0] = loadTable(OX_FUZZ_MB_LIBRARY);
    gTables[1] = loadTable(OX_FUZZ_MB_SIBLING);
    gTables[2] = loadTable(OX_FUZZ_MB_WRITABLE);
    // Without write keys or a free image, the checks on setters and image writes would pass with
    // nothing to test.
    if (gTables[0]->keys.empty() || gTables[2]->free.empty())
        fault("the tables have no write keys or no free image");
    const UCHAR extra[] = {0};
    eMBSetSlaveID(14, 0xFF, extra, 1);
    mbserver::gCoreIo = new oxcoreio::CoreIO(nullptr);
}

// Function 17, the slave id, is absent because checkAnswer() accepts its answer without a
// connected image.
bool asksForData(std::uint8_t fc)
{
    switch (fc) {
    case 1: case 3: case 5: case 6: case 15: case 16: case 23:
        return true;
    default:
        return false;
    }
}

unsigned be16(const std::uint8_t* p) { return static_cast<unsigned>(p[0] << 8 | p[1]); }

}  // namespace

void fault(const char* what)
{
    std::fprintf(stderr, "fuzz: %s\n", what);
    std::abort();
}

Request prepare(std::uint8_t switches)
{
    setUp();
    // For example, 27 (16 + 8 + 3) picks the writable table, not connected, with every setter
    // refusing and the free images not read-only.
    Table& t = *gTables[(switches & 3) == 3 ? 2 : (switches & 3) == 1 ? 1 : 0];
    gCurrent = &t;
    Request r;
    r.readOnly = (switches & 4) != 0;
    r.connected = (switches & 8) == 0;
    r.refuse = (switches & 16) != 0;
    fuzzcoreio::gConnected = r.connected;
    mbserver::gMbGroupsPtr = t.groups;
    mbserver::gMbShm = t.headers;
    mbserver::gUseVariantTypeReadRegisterGroups = *t.lib.symbols().gUseVariantTypeReadRegisterGroups;
    fuzzcoreio::gImage = t.image;
    fuzzcoreio::gWriteKeys = t.keys;
    fuzzcoreio::gRefused.clear();
    if (r.refuse)
        for (const auto& k : t.keys)
            fuzzcoreio::gRefused.insert(k.first);
    for (FreeImage& f : t.free) {
        f.header->readOnly = r.readOnly ? 1 : 0;
        // Images keep their bytes from one input to the next, so the copy is taken anew each time.
        f.before.assign(f.data, f.data + f.size);
    }
    // Both start equal; gStreamSetters then stays fixed for the input, while gSetters moves on
    // with each checked request.
    gStreamSetters = gSetters = fuzzcoreio::gSetterCalls;
    return r;
}

void checkAfter(const Request& r)
{
    if (fuzzcoreio::gLockDepth != 0)
        fault("the image lock left held");
    for (FreeImage& f : gCurrent->free) {
        // trylock fails at once on a mutex still held, where a plain lock could hang the run.
        if (pthread_mutex_trylock(&f.header->mutex) != 0)
            fault("a free image's lock left held");
        pthread_mutex_unlock(&f.header->mutex);
        // Compares with the state at prepare(), so a write that put back the same bytes does not
        // count.
        const bool written = std::memcmp(f.before.data(), f.data, f.size) != 0;
        if (written && r.readOnly)
            fault("a read-only free image written");
        if (written && !r.connected)
            fault("a free image written without the image");
        gFreeWrites += written ? 1 : 0;
    }
    if (!r.connected && fuzzcoreio::gSetterCalls != gStreamSetters)
        fault("a setter called without the image");
    gSetters = fuzzcoreio::gSetterCalls;
}

unsigned long freeImageWrites()
{
    return gFreeWrites;
}

void checkAnswer(const Request& r, const std::uint8_t* req, int len, const std::uint8_t* rsp, int n)
{
    if (len < 1 || n < 2 || n > MB_PDU_MAX)
        fault("an answer of no PDU's length");
    const std::uint8_t fc = req[0];
    // The count is taken over before any return, so a setter call is charged to one request only.
    const bool setterCalled = fuzzcoreio::gSetterCalls != gSetters;
    gSetters = fuzzcoreio::gSetterCalls;
    // An exception to function 3 starts with 0x83. It ends the check here, so the rules below
    // concern normal responses only.
    if (rsp[0] == (fc | 0x80)) {
        if (n != 2 || rsp[1] < 1 || rsp[1] > 6 || rsp[1] == 5)
            fault("an exception of another form");
        return;
    }
    if (rsp[0] != fc || (fc & 0x80))
        fault("an answer to another function");
    if (!r.connected && asksForData(fc))
        fault("an answer with data without the image");
    if (r.refuse && setterCalled)
        fault("a refused setter answered as done");
    switch (fc) {
    // Ten coils need (10 + 7) / 8 = 2 data bytes, so n is 4 and the byte count 2.
    case 1:  // the coils asked for, eight to a byte
        if (len != 5 || n != 2 + static_cast<int>((be16(req + 3) + 7) / 8) || rsp[1] != n - 2)
            fault("a coil read's answer of another length");
        break;
    case 3:
    case 23: {
        // Both functions carry the read count in bytes 3 and 4. Three registers give a byte count
        // of 6 and n = 8.
        const unsigned count = be16(req + 3);
        if (n != 2 + 2 * static_cast<int>(count) || rsp[1] != 2 * count)
            fault("a register read's answer of another length");
        break;
    }
    // The echo is the function code, the address and the value or count; the data that follows in
    // 15 and 16 is not repeated.
    case 5: case 6: case 15: case 16:
        if (n != 5 || std::memcmp(rsp, req, 5) != 0)
            fault("a write's answer that does not echo the request");
        break;
    case 17:
        if (n < 2 || rsp[1] != n - 2)
            fault("a slave id of another length");
        break;
    default:
        fault("a response to a function the servers do not serve");
    }
}

}  // namespace mbfuzz
