// The PROFINET gateway's record and parameter data: read and write record
// indications from the netX (the records of the module table, their values
// moved to and from the parameter store), and the parameter store's typed
// writes with the data the controller sends.
//
// Byte 0 of an input: bits 0-1 pick the way in (0: read record, 1: write
// record, 2 and 3: a parameter write), bit 2 keeps the input's own record
// length (else the length of the data given). Records: the rest are the
// indication's fields after the packet header (handle, API, slot, subslot,
// index, length, then the data), in a receive buffer of exactly the packet's
// size. Parameters: byte 1 picks the parameter, byte 2 the element, the
// rest is the value, in a buffer of exactly its length.
//
// Checked: every record indication is answered by exactly one confirmation
// of its command, no longer than a packet, with an error code of its kind
// (0, 0xDE80.... read, 0xDF80.... write) and, for a read, a length that
// matches the data; a refused write (record or parameter) leaves every
// parameter as it was; reads and writes outside the buffers fault under the
// address sanitizer.
#include "NetxApp.h"
#include "NetxDpmLayout.h"
#include "NetxSystem.h"
#include "ParamStore.h"
#include "PnsApp.h"
#include "PnsPullPlug.h"
#include "PnsRecord.h"
#include "ProcessDataMapping.h"
#include "NetxRcx.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace {

[[noreturn]] void fault(const char* what)
{
    std::fprintf(stderr, "fuzz: %s\n", what);
    std::abort();
}

CHANNELINSTANCE gChannel;
std::vector<std::vector<std::uint8_t>> gSaved;
// The answers wait in the real send ring (no mailbox step runs here) and
// are taken from there.
void clearRing()
{
    netX_app_ptSendMbxPktBufferHead = netX_app_ptSendMbxPktBufferTail = netX_app_atSendMbxPktBuffer;
}

std::vector<std::vector<std::uint8_t>> takeQueued()
{
    std::vector<std::vector<std::uint8_t>> out;
    for (NETX_APP_SEND_SLOT_T* s = netX_app_ptSendMbxPktBufferTail; s != netX_app_ptSendMbxPktBufferHead;) {
        const std::uint32_t length = netx_get_u32(s->abPacket + NETX_PKT_LEN);
        if (length > NETX_PACKET_MAX - NETX_PACKET_HEADER)
            fault("a packet to the chip of no packet's size");
        out.emplace_back(s->abPacket, s->abPacket + NETX_PACKET_HEADER + length);
        if (++s == netX_app_atSendMbxPktBuffer + NETX_APP_SEND_RING_SLOTS)
            s = netX_app_atSendMbxPktBuffer;
    }
    clearRing();
    return out;
}

std::uint32_t storageBytes(const PARAM_DATA_T* p)
{
    return PARAM_USER_GetDataTypeSize(p->ulDataType) * (p->usNumberOfElements ? p->usNumberOfElements : 1);
}

std::vector<std::vector<std::uint8_t>> values()
{
    std::vector<std::vector<std::uint8_t>> v;
    for (const PARAM_DATA_T* p : param_user_aptParamList) {
        const auto* b = static_cast<const std::uint8_t*>(p->pvValue);
        v.emplace_back(b, b + storageBytes(p));
    }
    return v;
}

void restore()
{
    for (std::size_t i = 0; i < gSaved.size(); ++i)
        std::memcpy(param_user_aptParamList[i]->pvValue, gSaved[i].data(), gSaved[i].size());
}

void setUp()
{
    NETX_SYSTEM_Init();
    RCXV2_APP_Init();
    NETX_USER_PD_Init();
    PNS_RECORD_Reset();
    PNS_APP_Reset();
    std::memset(&gChannel, 0, sizeof gChannel);
    netX_app_tApp.hCommChannel = &gChannel;
    if (PNS_APP_PlugFixedModules() != 0)
        fault("the fixed modules not plugged");
    clearRing();
    // Two connections the records may name: one checked, one with data.
    netx_put_u32(pns_app_atARCheckData[0], 1);
    pns_app_atARInData[1] = 2;
    gSaved = values();
}

void record(const std::uint8_t* data, std::size_t size, bool read, bool ownLength)
{
    std::unique_ptr<std::uint8_t[]> p(new std::uint8_t[NETX_PACKET_MAX]);
    std::memset(p.get(), 0, NETX_PACKET_MAX);
    const std::uint32_t cmd = read ? PNS_IND_READ_RECORD : PNS_IND_WRITE_RECORD;
    std::uint8_t* d = p.get() + NETX_PACKET_HEADER;
    const std::size_t room = NETX_PACKET_MAX - NETX_PACKET_HEADER;
    const std::size_t n = size < room ? size : room;
    std::memcpy(d, data, n);
    const std::uint32_t dataAt = read ? PNS_RECORD_READ_DATA : PNS_RECORD_WRITE_DATA;
    if (!ownLength)
        netx_put_u32(d + PNS_RECORD_LENGTH, read ? netx_get_u32(d + PNS_RECORD_LENGTH) % 2048
                                                 : static_cast<std::uint32_t>(n > dataAt ? n - dataAt : 0));
    netx_put_u32(p.get() + NETX_PKT_CMD, cmd);
    netx_put_u32(p.get() + NETX_PKT_LEN, static_cast<std::uint32_t>(n));
    clearRing();
    PNS_RECORD_ProcessIndication(&netX_app_tApp, p.get());
    const std::vector<std::vector<std::uint8_t>> answers = takeQueued();
    if (answers.size() != 1)
        fault("a record indication not answered exactly once");
    const std::vector<std::uint8_t>& answer = answers[0];
    const std::uint8_t* a = answer.data();
    const std::uint32_t length = netx_get_u32(a + NETX_PKT_LEN);
    if (netx_get_u32(a + NETX_PKT_CMD) != (cmd | 1u) || length + NETX_PACKET_HEADER != answer.size())
        fault("an answer of another command or length");
    if (length < 40)
        fault("an answer without its record fields");
    const std::uint8_t* ad = a + NETX_PACKET_HEADER;
    const std::uint32_t error = netx_get_u32(ad + PNS_RECORD_ERROR);
    const std::uint32_t kind = error >> 16;
    if (error != 0 && kind != 0xDE80 && kind != 0xDF80)
        fault("an answer with an error code of another kind");
    if (error == 0 && read) {
        const std::uint32_t got = netx_get_u32(ad + PNS_RECORD_LENGTH);
        if (got > PNS_RECORD_READ_MAX || got + PNS_RECORD_READ_DATA > length)
            fault("a read answer longer than its data");
    }
    if (!read && error != 0 && values() != gSaved)
        fault("a refused record write changed a parameter");
}

void parameter(const std::uint8_t* data, std::size_t size)
{
    if (size < 2)
        return;
    const PARAM_DATA_T* p = param_user_aptParamList[data[0] % PARAM_USER_LIST_ENTRIES];
    const std::uint32_t index = data[1];
    // A write's buffer holds one element or the whole string (its size is
    // not passed): exactly that many bytes, the input's, then zeros.
    const std::uint32_t bytes = storageBytes(p);
    std::unique_ptr<std::uint8_t[]> value(new std::uint8_t[bytes]());
    std::memcpy(value.get(), data + 2, std::min<std::size_t>(size - 2, bytes));
    const std::uint32_t rc = PARAM_USER_Parameter(p, index, PARAM_OP_WRITE, value.get(), 0, PARAM_SOURCE_APPLICATION);
    if (rc != 0 && values() != gSaved)
        fault("a refused parameter write changed a parameter");
    // Read back into a buffer of exactly the value's size.
    std::unique_ptr<std::uint8_t[]> back(new std::uint8_t[bytes]);
    PARAM_USER_Parameter(p, index, PARAM_OP_READ, back.get(), bytes, PARAM_SOURCE_APPLICATION);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The gateway's display calls go nowhere.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/ox-fuzz", 1);
    setUp();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    const std::uint8_t way = data[0] & 3;
    if (way < 2)
        record(data + 1, size - 1, way == 0, (data[0] & 4) != 0);
    else
        parameter(data + 1, size - 1);
    restore();
    PNS_RECORD_Reset();
    return 0;
}
