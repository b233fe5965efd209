/*
 * Keeps the table of plugged PROFINET modules in step with what the controller asks for and tells
 * the stack about it with pull and plug requests. Indications change the table, or are held in a
 * packet copy that raises a request number. PNS_PULLPLUG_APP_StateMachine, which takes one step
 * per call, then runs the pull sequence (request 1) or the plug sequence (request 2) and answers
 * the held packet at its end. Confirmations only release the machine from its wait state.
 * PNS_APP_PlugFixedModules resets all this and fills in the fixed rows, so it has to run before
 * indications are processed.
 */
#include "PnsPullPlug.h"

#include "NetxRcx.h"
#include "NetxSystem.h"
#include "PnsApp.h"
#include "PnsConfig.h"
#include "NetxApp.h"
#include "NetxFile.h"
#include "NetxUser.h"
#include "ProcessDataMapping.h"

#include <cstring>

namespace {

// Component 0x121: pull/plug configuration.
const NETX_FACILITY_ID kFacAdd = 0x12101000u;
// A small number is ORed in at each place that records an error, so the place can be told from the
// code: kFacCheck | 3 gives 0x12104003.
const NETX_FACILITY_ID kFacMapping = 0x12102000u;
const NETX_FACILITY_ID kFacIndication = 0x12103000u;
const NETX_FACILITY_ID kFacCheck = 0x12104000u;
const NETX_FACILITY_ID kFacConfirmation = 0x12105000u;
const NETX_FACILITY_ID kFacMachine = 0x12106000u;

// Steps of the two sequences. Walk finds the first module, Send requests it, Next finds and
// requests the following one, and Done answers the held indication. Both sequences share kWait,
// which goes on to the state held in ulNextState.
enum State : uint32_t
{
    kIdle = 0,
    kPullWalk = 4,
    kPullSend = 6,
    kPullNext = 7,
    kPlugWalk = 8,
    kPlugSend = 9,
    kPlugNext = 10,
    kWait = 11,
    kPullDone = 12,
    kPlugDone = 13,
};

// Rows of the module table in use. The lookups also check against PNS_USER_MODULE_ROWS, so a
// larger value here can't lead past the array.
uint32_t gTableSize = PNS_USER_MODULE_ROWS;
// Shared by pull and plug requests and sized for the longer one, with 56 data bytes. Each sender
// clears it first, so nothing of the previous request is left in fields it doesn't set.
uint8_t gRequest[NETX_PACKET_HEADER + 56];

PNS_PULLPLUG_STATE_MACHINE_T& sm()
{
    return pns_pullplug_app_tConfigurationStateMachine;
}

// A direction counts for the mapping only with both a data type and a parameter. hasProcessData
// below looks at the parameters alone.
bool hasInput(const PNS_USER_MODULE_DATA_T& e)
{
    return e.usInputType != PNS_TYPE_NONE && e.ptInputParam;
}

bool hasOutput(const PNS_USER_MODULE_DATA_T& e)
{
    return e.usOutputType != PNS_TYPE_NONE && e.ptOutputParam;
}

bool hasProcessData(const PNS_USER_MODULE_DATA_T& e)
{
    return e.ptInputParam || e.ptOutputParam;
}

// An unused row is all zero in its addresses and identifiers. A fixed row in slot 0 still counts
// as used as long as one of its identifiers is not zero.
bool isFree(const PNS_USER_MODULE_DATA_T& e)
{
    return e.ulApi == 0 && e.ulSlot == 0 && e.ulSubslot == 0 && e.ulModuleIdent == 0 && e.ulSubmoduleIdent == 0;
}

CHANNELINSTANCE* channel()
{
    return static_cast<CHANNELINSTANCE*>(netX_app_tApp.hCommChannel);
}

// Closes the gap so that rows 0 to n - 1 stay in use and in order, then zeroes the row that became
// free, because plug() accepts only a row that passes isFree(). Needs i < n: with n = 0 the length
// calculation would wrap round.
void removeAt(uint32_t i)
{
    uint32_t& n = pns_pullplug_app_ulNumberPluggedModules;
    PNS_USER_MODULE_DATA_T* t = pns_pullplug_app_tPluggedModules;
    std::memmove(t + i, t + i + 1, (n - i - 1) * sizeof *t);
    std::memset(t + n - 1, 0, sizeof *t);
    --n;
}

// Index of the row with exactly this API, slot and subslot, or -1. The index holds only until the
// next removeAt(), which moves the later rows down.
int32_t findPlugged(uint32_t api, uint32_t slot, uint32_t subslot)
{
    for (uint32_t i = 0; i < pns_pullplug_app_ulNumberPluggedModules; ++i) {
        const PNS_USER_MODULE_DATA_T& e = pns_pullplug_app_tPluggedModules[i];
        if (e.ulApi == api && e.ulSlot == slot && e.ulSubslot == subslot)
            return static_cast<int32_t>(i);
    }
    return -1;
}

// Pull rule: every plugged entry of this API and slot that has process data
// goes (one slot may hold several submodules). 1 removed, 0 not plugged,
// -1 plugged without process data (kept).
int pullModule(uint32_t api, uint32_t slot)
{
    bool found = false, removed = false;
    for (uint32_t i = 0; i < pns_pullplug_app_ulNumberPluggedModules;) {
        const PNS_USER_MODULE_DATA_T& e = pns_pullplug_app_tPluggedModules[i];
        if (e.ulApi == api && e.ulSlot == slot) {
            found = true;
            if (hasProcessData(e)) {
                // The next row has now moved to index i, so i is not advanced; stepping on would
                // skip that row.
                removeAt(i);
                removed = true;
                continue;
            }
        }
        ++i;
    }
    return removed ? 1 : found ? -1 : 0;
}

// The module-table entry that matches a check indication, -1 when none.
int32_t findModule(uint32_t api, uint32_t slot, uint32_t subslot, uint32_t module, uint32_t submodule)
{
    // The first matching row wins, so the table order decides between rows that overlap. PNS_ANY
    // in a row fits any API, slot or subslot, but both identifiers have to be equal.
    for (uint32_t i = 0; i < gTableSize && i < PNS_USER_MODULE_ROWS; ++i) {
        const PNS_USER_MODULE_DATA_T& e = pns_user_tModuleData[i];
        if ((e.ulApi == PNS_ANY || e.ulApi == api) && (e.ulSlot == PNS_ANY || e.ulSlot == slot)
            && (e.ulSubslot == PNS_ANY || e.ulSubslot == subslot) && e.ulModuleIdent == module
            && e.ulSubmoduleIdent == submodule)
            return static_cast<int32_t>(i);
    }
    return -1;
}

// Mapped parameters of a direction in the plugged table.
uint32_t mappedCount(bool input)
{
    uint32_t n = 0;
    // hasInput() and hasOutput() give 0 or 1, so this counts table rows and not the elements or
    // bytes they carry.
    for (uint32_t i = 0; i < pns_pullplug_app_ulNumberPluggedModules; ++i)
        n += input ? hasInput(pns_pullplug_app_tPluggedModules[i]) : hasOutput(pns_pullplug_app_tPluggedModules[i]);
    return n;
}

// Copies a module-table row and gives it its real address in place of any PNS_ANY. The offsets
// start as unused, because they depend on the other plugged rows and are known only after
// computeOffsets().
void place(PNS_USER_MODULE_DATA_T& to, const PNS_USER_MODULE_DATA_T& from, uint32_t api, uint32_t slot,
           uint32_t subslot)
{
    to = from;
    to.ulApi = api;
    to.ulSlot = slot;
    to.ulSubslot = subslot;
    for (int k = 0; k < 4; ++k)
        to.alOffsets[k] = -1;
}

// Plug (replace false) or replace: true when the submodule is plugged after.
bool plug(const uint8_t* d, bool replace)
{
    const uint32_t api = netx_get_u32(d + PNS_CHECK_API), slot = netx_get_u32(d + PNS_CHECK_SLOT),
                   subslot = netx_get_u32(d + PNS_CHECK_SUBSLOT);
    const int32_t row = findModule(api, slot, subslot, netx_get_u32(d + PNS_CHECK_MODULE_IDENT),
                                   netx_get_u32(d + PNS_CHECK_SUBMODULE_IDENT));
    if (row < 0) {
        NETX_SYSTEM_RecordError(PNS_PULLPLUG_I_NO_MODULE, kFacCheck | 1, 0, 0, slot);
        return false;
    }
    const PNS_USER_MODULE_DATA_T& m = pns_user_tModuleData[row];
    if (replace) {
        const int32_t at = findPlugged(api, slot, subslot);
        if (at < 0) {
            NETX_SYSTEM_RecordError(PNS_PULLPLUG_I_NOT_PLUGGED, kFacCheck | 2, 0, 0, slot);
            return false;
        }
        // The replaced submodule keeps its row, and so its turn in the cyclic data; the rows
        // around it don't move.
        place(pns_pullplug_app_tPluggedModules[at], m, api, slot, subslot);
        return true;
    }
    uint32_t& n = pns_pullplug_app_ulNumberPluggedModules;
    // New rows go only to the end. The isFree() test keeps a row from being overwritten should the
    // count and the table contents ever disagree.
    if (n >= PNS_PULLPLUG_MAX_PLUGGED || !isFree(pns_pullplug_app_tPluggedModules[n])) {
        NETX_SYSTEM_RecordError(PNS_PULLPLUG_I_NO_PLACE, kFacCheck | 3, 0, 0, slot);
        return false;
    }
    // A direction's mapping holds at most 99 parameters: a module that would
    // go beyond is not plugged, so the AR can still complete.
    if ((hasInput(m) && mappedCount(true) >= PNS_PULLPLUG_MAX_MAPPED)
        || (hasOutput(m) && mappedCount(false) >= PNS_PULLPLUG_MAX_MAPPED)) {
        NETX_SYSTEM_RecordError(PNS_E_TOO_MANY_MAPPED, kFacCheck | 4, 0, 0, slot);
        return false;
    }
    place(pns_pullplug_app_tPluggedModules[n++], m, api, slot, subslot);
    return true;
}

// Sends a packet back as its own answer with status 0. The packet is rewritten in place, so a held
// indication can be answered once and has to be copied in anew before the next answer.
NETX_RESULT answer(uint8_t* packet, uint32_t length)
{
    const NETX_RESULT rc = NETX_APP_SendResponse(channel(), packet, 0, length, netX_app_tApp.ulResponseTimeout);
    return rc ? NETX_SYSTEM_RecordError(rc, kFacIndication | 1 | NETX_FACILITY_PASS_ON, 0, 0, 0) : 0;
}

// Serves one check indication. The pair of module state m and submodule state s selects the
// action, and the result goes back in the same fields: 0xFFFF when the submodule is plugged as
// asked or stays, 0 when it is not plugged or was removed.
NETX_RESULT handleCheck(uint8_t* p)
{
    uint8_t* d = p + NETX_PACKET_HEADER;
    ++pns_pullplug_app_tPacketCounter.ulCheck;
    std::memcpy(pns_pullplug_app_tCheckIndicationPkt, p, NETX_PACKET_HEADER + 28);
    // The answer keeps the indication's data, never more than a packet holds.
    uint32_t length = netx_get_u32(p + NETX_PKT_LEN);
    if (length > NETX_PACKET_MAX - NETX_PACKET_HEADER)
        length = NETX_PACKET_MAX - NETX_PACKET_HEADER;
    // Checks change the table only between an AR check and the connect request done or abort that
    // follows. Outside that time both states are answered with 0xFFFF and the table is left alone.
    if (!pns_pullplug_app_btHandleCheckIndications) {
        ++pns_pullplug_app_tPacketCounter.ulCheckAnsweredAtOnce;
        netx_put_u16(d + PNS_CHECK_MODULE_STATE, 0xFFFF);
        netx_put_u16(d + PNS_CHECK_SUBMODULE_STATE, 0xFFFF);
        return answer(p, length);
    }
    const uint16_t m = netx_get_u16(d + PNS_CHECK_MODULE_STATE), s = netx_get_u16(d + PNS_CHECK_SUBMODULE_STATE);
    const uint32_t api = netx_get_u32(d + PNS_CHECK_API), slot = netx_get_u32(d + PNS_CHECK_SLOT);
    if (m > 4 || m == 3) {
        NETX_SYSTEM_RecordError(PNS_PULLPLUG_W_MODULE_STATE, kFacCheck | 5, 0, 0, m);
        return 0;
    }
    if ((m == 0 || m == 2) && s == 0) {
        // Only the submodule state is rewritten; the module state goes back as it came. With m =
        // 0, s = 0 and a known module the answer holds 0 and 0xFFFF.
        netx_put_u16(d + PNS_CHECK_SUBMODULE_STATE, plug(d, false) ? 0xFFFF : 0);
        return answer(p, length);
    }
    if ((m == 1 || m == 2) && s == 1) {
        netx_put_u16(d + PNS_CHECK_SUBMODULE_STATE, plug(d, true) ? 0xFFFF : 0);
        return answer(p, length);
    }
    if (m == 2 && s == 2) {
        netx_put_u16(d + PNS_CHECK_MODULE_STATE, 0xFFFF);
        netx_put_u16(d + PNS_CHECK_SUBMODULE_STATE, 0xFFFF);
        return answer(p, length);
    }
    // Removes a single submodule, found by its subslot. One without process data is kept and
    // reported as 0xFFFF.
    if (m == 2 && s == 8) {
        const int32_t at = findPlugged(api, slot, netx_get_u32(d + PNS_CHECK_SUBSLOT));
        uint16_t state = 0;
        if (at < 0)
            NETX_SYSTEM_RecordError(PNS_PULLPLUG_I_NOT_PLUGGED, kFacCheck | 6, 0, 0, slot);
        else if (hasProcessData(pns_pullplug_app_tPluggedModules[at]))
            removeAt(static_cast<uint32_t>(at));
        else
            state = 0xFFFF;
        netx_put_u16(d + PNS_CHECK_SUBMODULE_STATE, state);
        return answer(p, length);
    }
    if (m == 4 && s == 8) {
        // Works on the whole slot: pullModule() gives -1 only when the slot is plugged and nothing
        // was removed, which is answered with 0xFFFF. Removed (1) and not plugged (0) both give 0.
        const uint16_t state = pullModule(api, slot) < 0 ? 0xFFFF : 0;
        netx_put_u16(d + PNS_CHECK_MODULE_STATE, state);
        netx_put_u16(d + PNS_CHECK_SUBMODULE_STATE, state);
        return answer(p, length);
    }
    return 0; // left unanswered
}

// Lays the plugged rows one after the other in each direction, in table order, with inclusive end
// offsets. Two rows with one 32-bit and one 16-bit output get 0 to 3 and 4 to 5. It has to run
// after the last table change and before sendPlug(), which reads these offsets.
void computeOffsets()
{
    int32_t out = 0, in = 0;
    for (uint32_t i = 0; i < pns_pullplug_app_ulNumberPluggedModules; ++i) {
        PNS_USER_MODULE_DATA_T& e = pns_pullplug_app_tPluggedModules[i];
        // Offsets of an earlier connection must not survive in a direction that is not used now.
        for (int k = 0; k < 4; ++k)
            e.alOffsets[k] = -1;
        if (e.usOutputType != PNS_TYPE_NONE && e.ulOutputCount != PNS_ANY) {
            const int32_t n = static_cast<int32_t>(e.ulOutputCount * PNS_USER_GetTypeBits(e.usOutputType) / 8);
            e.alOffsets[PNS_OFS_OUT_START] = out;
            e.alOffsets[PNS_OFS_OUT_END] = out + n - 1;
            out += n;
        }
        if (e.usInputType != PNS_TYPE_NONE && e.ulInputCount != PNS_ANY) {
            const int32_t n = static_cast<int32_t>(e.ulInputCount * PNS_USER_GetTypeBits(e.usInputType) / 8);
            e.alOffsets[PNS_OFS_IN_START] = in;
            e.alOffsets[PNS_OFS_IN_END] = in + n - 1;
            in += n;
        }
    }
}

// Asks the stack to pull a slot. The request names API and slot but no subslot, which is why the
// state machine sends one for all rows of a slot.
NETX_RESULT sendPull(const PNS_USER_MODULE_DATA_T& e)
{
    std::memset(gRequest, 0, sizeof gRequest);
    netx_put_u32(gRequest + NETX_PKT_DEST, 0x20);
    netx_put_u32(gRequest + NETX_PKT_LEN, 12);
    netx_put_u32(gRequest + NETX_PKT_CMD, PNS_PULL_REQ);
    uint8_t* d = gRequest + NETX_PACKET_HEADER;
    netx_put_u32(d + 4, e.ulApi);
    netx_put_u32(d + 8, e.ulSlot);
    ++pns_pullplug_app_tPacketCounter.ulPullSent;
    const NETX_RESULT rc = NETX_APP_SendPacket(channel(), gRequest, NETX_PACKET_HEADER + 12,
                                               netX_app_tApp.ulResponseTimeout, 1);
    if (rc) {
        ++pns_pullplug_app_tPacketCounter.ulSendFailed;
        return NETX_SYSTEM_RecordError(rc, kFacMachine | 1 | NETX_FACILITY_PASS_ON, 0, 0, e.ulSlot);
    }
    return 0;
}

// Asks the stack to plug one submodule, with its lengths and offsets taken from alOffsets.
NETX_RESULT sendPlug(const PNS_USER_MODULE_DATA_T& e)
{
    std::memset(gRequest, 0, sizeof gRequest);
    netx_put_u32(gRequest + NETX_PKT_DEST, 0x20);
    netx_put_u32(gRequest + NETX_PKT_LEN, 56);
    netx_put_u32(gRequest + NETX_PKT_CMD, PNS_PLUG_REQ);
    uint8_t* d = gRequest + NETX_PACKET_HEADER;
    // The end is inclusive, so 4 to 5 gives length 2. An unused direction (-1) is sent as length 0
    // and offset 0; since 0 is also a real offset, it is the length that tells the two apart.
    const auto length = [](int32_t start, int32_t end) { return start < 0 ? 0u : uint32_t(end - start + 1); };
    const auto offset = [](int32_t start) { return start < 0 ? 0u : uint32_t(start); };
    netx_put_u32(d + 4, e.ulApi);
    netx_put_u32(d + 8, e.ulSlot);
    netx_put_u32(d + 12, e.ulSubslot);
    netx_put_u32(d + 16, e.ulSubmoduleIdent);
    // The lengths go input first, the offsets below output first. Keep this order when changing
    // the fields.
    netx_put_u32(d + 20, length(e.alOffsets[PNS_OFS_IN_START], e.alOffsets[PNS_OFS_IN_END]));
    netx_put_u32(d + 24, length(e.alOffsets[PNS_OFS_OUT_START], e.alOffsets[PNS_OFS_OUT_END]));
    netx_put_u32(d + 28, offset(e.alOffsets[PNS_OFS_OUT_START]));
    netx_put_u32(d + 32, offset(e.alOffsets[PNS_OFS_IN_START]));
    // The module identifier takes data bytes 50 to 53; the bytes not written here stay zero from
    // the memset.
    netx_put_u32(d + 50, e.ulModuleIdent);
    ++pns_pullplug_app_tPacketCounter.ulPlugSent;
    const NETX_RESULT rc = NETX_APP_SendPacket(channel(), gRequest, NETX_PACKET_HEADER + 56,
                                               netX_app_tApp.ulResponseTimeout, 1);
    if (rc) {
        ++pns_pullplug_app_tPacketCounter.ulSendFailed;
        return NETX_SYSTEM_RecordError(rc, kFacMachine | 2 | NETX_FACILITY_PASS_ON, 0, 0, e.ulSlot);
    }
    return 0;
}

// Selects the rows that both sequences handle. Slot 0, fixed modules and modules without process
// data get no pull or plug request.
bool pullCandidate(const PNS_USER_MODULE_DATA_T& e)
{
    return e.ulSlot != 0 && (e.usPluggable & PNS_PLUGGABLE) && hasProcessData(e);
}

// The callers enter the wait even when the send failed. No confirmation comes then, and the
// timeout in kWait takes the machine on to the next module.
void wait(uint32_t next)
{
    sm().ulNextState = next;
    sm().ulWaitSince = NETX_SYSTEM_GetMsTick();
    sm().ulState = kWait;
}

// AR checks that came while a sequence was still to run or ran (another
// controller's AR, for one): each is served in turn once the machine is
// free, so that every one is answered and the held one is never replaced.
struct WaitingArCheck
{
    uint32_t length;
    uint8_t packet[NETX_PACKET_MAX];
};
// A queue with the oldest at index 0. Only the first gWaitingArCheckCount places are valid.
WaitingArCheck gWaitingArChecks[PNS_APP_MAX_AR];
uint32_t gWaitingArCheckCount;

// The AR check the pull sequence serves from now: held, the plugged table
// copied to the old one, request 1.
void serveArCheck(const uint8_t* p, uint32_t length)
{
    // Clearing first leaves zeros behind a packet shorter than the last one. The length has to be
    // cut to the packet size already, as PNS_PULLPLUG_APP_ProcessIndication does before it serves
    // or queues an AR check.
    std::memset(pns_pullplug_app_tARCheckIndicationPkt, 0, NETX_PACKET_MAX);
    std::memcpy(pns_pullplug_app_tARCheckIndicationPkt, p, NETX_PACKET_HEADER + length);
    // The pull sequence walks this copy, because it removes rows from the current table as it goes
    // and the indexes there would shift.
    std::memcpy(pns_pullplug_app_tOldPluggedModules, pns_pullplug_app_tPluggedModules,
                sizeof pns_pullplug_app_tPluggedModules);
    pns_pullplug_app_ulNumberOldPluggedModules = pns_pullplug_app_ulNumberPluggedModules;
    sm().ulRequest = 1;
}

// An AR check that waits for its turn, in the place of one of the same AR
// that waits already (the stack's newer indication of it); false when as
// many wait as the device takes ARs.
bool waitForTurn(const uint8_t* p, uint32_t length)
{
    // The first data value identifies the AR. The search ends at the matching place or, without
    // one, at the first free place, so at == gWaitingArCheckCount means a new entry.
    const uint32_t handle = netx_get_u32(p + NETX_PACKET_HEADER);
    uint32_t at = 0;
    while (at < gWaitingArCheckCount && netx_get_u32(gWaitingArChecks[at].packet + NETX_PACKET_HEADER) != handle)
        ++at;
    // Reached only when all places are taken by other ARs; a newer check of an AR that already
    // waits still finds its place.
    if (at >= PNS_APP_MAX_AR)
        return false;
    WaitingArCheck& w = gWaitingArChecks[at];
    w.length = length;
    std::memset(w.packet, 0, NETX_PACKET_MAX);
    std::memcpy(w.packet, p, NETX_PACKET_HEADER + length);
    if (at == gWaitingArCheckCount)
        ++gWaitingArCheckCount;
    return true;
}

// At the end of a sequence that left no request: the AR check that waited
// longest is served next.
void serveWaitingArCheck()
{
    if (sm().ulRequest != 0 || gWaitingArCheckCount == 0)
        return;
    // The packet is copied out before the memmove below overwrites place 0. With three waiting,
    // the count drops to 2 and places 1 and 2 move to 0 and 1.
    serveArCheck(gWaitingArChecks[0].packet, gWaitingArChecks[0].length);
    --gWaitingArCheckCount;
    std::memmove(gWaitingArChecks, gWaitingArChecks + 1, gWaitingArCheckCount * sizeof *gWaitingArChecks);
}

} // namespace

extern "C" {

// Rows 0 to pns_pullplug_app_ulNumberPluggedModules - 1 are in use without gaps. Their order sets
// the order of the values in both the offsets and the process-data mapping.
PNS_USER_MODULE_DATA_T pns_pullplug_app_tPluggedModules[PNS_PULLPLUG_MAX_PLUGGED];
uint32_t pns_pullplug_app_ulNumberPluggedModules;
// The table as it stood when the AR check was taken up or the last plug sequence ended; the pull
// sequence reads its rows from here.
PNS_USER_MODULE_DATA_T pns_pullplug_app_tOldPluggedModules[PNS_PULLPLUG_MAX_PLUGGED];
uint32_t pns_pullplug_app_ulNumberOldPluggedModules;
PNS_PULLPLUG_STATE_MACHINE_T pns_pullplug_app_tConfigurationStateMachine;
uint32_t pns_pullplug_app_btHandleCheckIndications;
// Held until the pull sequence ends and answers it. The connect request done below is held in the
// same way for the plug sequence.
uint8_t pns_pullplug_app_tARCheckIndicationPkt[NETX_PACKET_MAX];
uint8_t pns_pullplug_app_tConnectReqDoneIndicationPkt[NETX_PACKET_MAX];
uint8_t pns_pullplug_app_tCheckIndicationPkt[NETX_PACKET_MAX];
PNS_PULLPLUG_PACKET_COUNTER_T pns_pullplug_app_tPacketCounter;

NETX_RESULT PNS_PULLPLUG_APP_Reset(void)
{
    std::memset(pns_pullplug_app_tPluggedModules, 0, sizeof pns_pullplug_app_tPluggedModules);
    std::memset(pns_pullplug_app_tOldPluggedModules, 0, sizeof pns_pullplug_app_tOldPluggedModules);
    pns_pullplug_app_ulNumberPluggedModules = pns_pullplug_app_ulNumberOldPluggedModules = 0;
    std::memset(&sm(), 0, sizeof sm());
    pns_pullplug_app_btHandleCheckIndications = 0;
    std::memset(&pns_pullplug_app_tPacketCounter, 0, sizeof pns_pullplug_app_tPacketCounter);
    std::memset(pns_pullplug_app_tCheckIndicationPkt, 0, sizeof pns_pullplug_app_tCheckIndicationPkt);
    // Setting the count to zero is enough to drop the waiting checks, since a place is written
    // anew before it is read again.
    gWaitingArCheckCount = 0;
    return 0;
}

// Appends a module-table row under the table's own address, without looking for a free slot or a
// duplicate. The index of the new row goes to out when the caller wants it.
NETX_RESULT PNS_PULLPLUG_APP_AddModule(uint32_t index, uint32_t* out)
{
    uint32_t& n = pns_pullplug_app_ulNumberPluggedModules;
    if (index >= gTableSize || index >= PNS_USER_MODULE_ROWS || n >= PNS_PULLPLUG_MAX_PLUGGED)
        return NETX_SYSTEM_RecordError(PNS_PULLPLUG_W_ADD, kFacAdd | 1, 0, 0, index);
    const PNS_USER_MODULE_DATA_T& m = pns_user_tModuleData[index];
    place(pns_pullplug_app_tPluggedModules[n], m, m.ulApi, m.ulSlot, m.ulSubslot);
    if (out)
        *out = n;
    ++n;
    return 0;
}

// Start state: an empty table, then each row without the PNS_PLUGGABLE flag. The first failure
// ends the loop, and the rows added before it stay.
NETX_RESULT PNS_APP_PlugFixedModules(void)
{
    gTableSize = PNS_USER_MODULE_ROWS;
    pns_app_ulNoOfDataTableEntries = gTableSize;
    PNS_PULLPLUG_APP_Reset();
    for (uint32_t i = 0; i < gTableSize; ++i) {
        if (pns_user_tModuleData[i].usPluggable & PNS_PLUGGABLE)
            continue;
        const NETX_RESULT rc = PNS_PULLPLUG_APP_AddModule(i, nullptr);
        if (rc != 0)
            return rc;
    }
    return 0;
}

// Builds the parameter list and the byte length of one image from the plugged rows, sets the
// length and then registers the list.
NETX_RESULT PNS_APP_SetupProcessDataMapping(CHANNELINSTANCE*, uint32_t dir)
{
    if (dir > 1)
        return NETX_SYSTEM_RecordError(NETX_E_PD_DIRECTION, kFacMapping | 1, 0, 0, dir);
    uint32_t capacity = 0;
    NETX_USER_PD_MAPPING_T* list = NETX_USER_PD_GetMappingBuffer(dir, &capacity);
    if (!list || capacity == 0)
        return NETX_SYSTEM_RecordError(NETX_E_NULL_ARGUMENT, kFacMapping | 2, 0, 0, dir);
    std::memset(list, 0, capacity * sizeof *list);
    // The two sides name directions differently: image 1 (device to controller) takes the modules'
    // input parameters, image 0 their output parameters.
    const bool input = dir == 1;
    const uint32_t start = NETX_SYSTEM_GetMsTick();
    uint32_t n = 0, bits = 0, bytes = 0;
    NETX_RESULT rc = 0;
    for (uint32_t i = 0; i < pns_pullplug_app_ulNumberPluggedModules; ++i) {
        const PNS_USER_MODULE_DATA_T& e = pns_pullplug_app_tPluggedModules[i];
        if (input ? !hasInput(e) : !hasOutput(e))
            continue;
        // With a capacity of 100, places 0 to 98 can be filled and place 99 stays null as the end
        // of the list.
        if (n + 1 >= capacity) { // the last place stays null
            rc = NETX_SYSTEM_RecordError(PNS_E_TOO_MANY_MAPPED, kFacMapping | 3, 0, 0, dir);
            break;
        }
        const PARAM_DATA_T* p = input ? e.ptInputParam : e.ptOutputParam;
        const uint32_t type = input ? e.usInputType : e.usOutputType;
        const uint32_t count = input ? e.ulInputCount : e.ulOutputCount;
        list[n].ptParam = p;
        list[n].ulBits = PNS_USER_GetTypeBits(type);
        ++n;
        const bool padding = (p->usElementFlags & PARAM_ELEMENT_PADDING) != 0;
        // A byte-aligned value starts at the next byte, as the image
        // mapping places it.
        if (!padding && PNS_USER_GetTypeBits(type) % 8 == 0 && bits != 0) {
            // After a single 1-bit value, bits is 1; a 16-bit value then closes that byte (bytes =
            // 1) and ends at bytes = 3 with no bits over.
            ++bytes;
            bits = 0;
        }
        // Padding takes its size from the parameter itself and may start inside a byte; other
        // values take type size times element count.
        bits += padding ? NETX_USER_PD_GetParamBits(p) : PNS_USER_GetTypeBits(type) * count;
        bytes += bits / 8;
        bits %= 8;
        if (NETX_SYSTEM_GetMsTick() - start > 1000) {
            rc = NETX_SYSTEM_RecordError(NETX_E_TIME_LIMIT, kFacMapping | 4, 0, 0, dir);
            break;
        }
    }
    // A byte that was only started still counts as a whole one in the image.
    if (bits)
        ++bytes;
    // After a failure the direction is still set up, but empty: length 0 and a cleared list, so
    // that no partial mapping gets registered. The first error is returned at the end.
    if (rc != 0) {
        std::memset(list, 0, capacity * sizeof *list);
        bytes = 0;
    }
    // Direction 0 maps the input image (controller to device), 1 the output image.
    uint32_t length = bytes;
    const NETX_RESULT lr = NETX_APP_SetProcessDataLength(dir, &length);
    if (lr != 0) {
        std::memset(list, 0, capacity * sizeof *list);
        return NETX_SYSTEM_RecordError(lr, kFacMapping | 5 | NETX_FACILITY_PASS_ON, 0, 0, dir);
    }
    const NETX_RESULT reg = NETX_USER_PD_RegisterMapping(dir, list, 1000);
    if (reg != 0)
        return NETX_SYSTEM_RecordError(reg, kFacMapping | 6 | NETX_FACILITY_PASS_ON, 0, 0, dir);
    return rc;
}

// Direction 1 is not set up when direction 0 fails, unlike at the connect request done, where both
// are tried.
NETX_RESULT PNS_APP_SetupAllMappings(CHANNELINSTANCE* ch)
{
    const NETX_RESULT rc = PNS_APP_SetupProcessDataMapping(ch, 0);
    return rc ? rc : PNS_APP_SetupProcessDataMapping(ch, 1);
}

NETX_RESULT PNS_PULLPLUG_APP_ProcessIndication(NETX_APP_T*, uint8_t* p)
{
    if (!p)
        return NETX_SYSTEM_RecordError(NETX_E_NULL_ARGUMENT, kFacIndication | 2, 0, 0, 0);
    const uint32_t cmd = netx_get_u32(p + NETX_PKT_CMD);
    // The length comes from the packet, so it is cut to what the packet buffers hold before it is
    // used for copying.
    uint32_t length = netx_get_u32(p + NETX_PKT_LEN);
    if (length > NETX_PACKET_MAX - NETX_PACKET_HEADER)
        length = NETX_PACKET_MAX - NETX_PACKET_HEADER;
    switch (cmd) {
    case PNS_IND_AR_CHECK:
        ++pns_pullplug_app_tPacketCounter.ulArCheck;
        // From here on, check indications change the plugged table, also when this AR check itself
        // has to wait for its turn.
        pns_pullplug_app_btHandleCheckIndications = 1;
        // The request number stays set from here until the sequence ends, so zero means that
        // nothing is pending or running.
        if (sm().ulRequest == 0) {
            serveArCheck(p, length);
            return 0;
        }
        // A sequence is still to run or runs: the held indications stay as
        // they are, and this one waits for its turn.
        if (!waitForTurn(p, length))
            return NETX_SYSTEM_RecordError(PNS_PULLPLUG_E_AR_CHECKS_WAITING, kFacIndication | 4, 0, 0,
                                           netx_get_u32(p + NETX_PACKET_HEADER));
        return 0;
    case PNS_IND_AR_ABORT:
        ++pns_pullplug_app_tPacketCounter.ulArAbort;
        pns_pullplug_app_btHandleCheckIndications = 0;
        return 0;
    case PNS_IND_CONNECT_REQ_DONE: {
        ++pns_pullplug_app_tPacketCounter.ulConnectReqDone;
        std::memset(pns_pullplug_app_tConnectReqDoneIndicationPkt, 0, NETX_PACKET_MAX);
        // The packet is kept because its answer goes out only when all plugs are through; the AR
        // handle for the master info is read from it then, too.
        std::memcpy(pns_pullplug_app_tConnectReqDoneIndicationPkt, p, NETX_PACKET_HEADER + length);
        pns_pullplug_app_btHandleCheckIndications = 0;
        // The checks are over and the table is settled, so the offsets can be fixed now for the
        // plug requests that follow.
        computeOffsets();
        CHANNELINSTANCE* ch = channel();
        NETX_RESULT rc = PNS_APP_SetupProcessDataMapping(ch, 0);
        const NETX_RESULT in = PNS_APP_SetupProcessDataMapping(ch, 1);
        // This may replace a request 1 that is still running. The pull sequence finishes all the
        // same, and kPullDone leaves the 2 in place for the plugs.
        if (in == 0)
            sm().ulRequest = 2;
        return in ? in : rc;
    }
    case PNS_IND_CHECK:
        return handleCheck(p);
    default:
        return NETX_SYSTEM_RecordError(PNS_PULLPLUG_E_NOT_MINE, kFacIndication | 3, 0, 0, cmd);
    }
}

// Counts the stack's confirmations and lets a waiting machine go on. It sends nothing itself; the
// next module is requested by the next call of the state machine.
NETX_RESULT PNS_PULLPLUG_APP_ProcessConfirmation(NETX_APP_T*, const uint8_t* p)
{
    if (!p)
        return NETX_SYSTEM_RecordError(NETX_E_NULL_ARGUMENT, kFacConfirmation | 1, 0, 0, 0);
    const uint32_t cmd = netx_get_u32(p + NETX_PKT_CMD);
    if (cmd != PNS_PULL_CNF && cmd != PNS_PLUG_CNF && cmd != PNS_CNF_1F0B)
        return PNS_PULLPLUG_E_NOT_MINE; // offered to the next module
    PNS_PULLPLUG_PACKET_COUNTER_T& c = pns_pullplug_app_tPacketCounter;
    if (cmd == PNS_CNF_1F0B) {
        ++c.ulCnf1F0B;
        return 0;
    }
    ++(cmd == PNS_PULL_CNF ? c.ulPullCnf : c.ulPlugCnf);
    const uint32_t state = netx_get_u32(p + NETX_PKT_STATE);
    // An error state is counted and recorded but doesn't stop the sequence, so one refused module
    // does not keep the others from their turn.
    if (state != 0) {
        ++c.ulCnfError;
        NETX_SYSTEM_RecordError(state, kFacConfirmation | 2, 0, 0, cmd);
    }
    // A pull confirmation can end only a wait for a pull, and a plug confirmation only a wait for
    // a plug.
    const uint32_t expected = cmd == PNS_PULL_CNF ? kPullNext : kPlugNext;
    // A confirmation that comes after its wait ran out (or that nothing
    // waits for) is counted; the machine has gone on already.
    if (sm().ulState != kWait || sm().ulNextState != expected) {
        ++c.ulCnfLate;
        return 0;
    }
    sm().ulState = expected;
    return 0;
}

// Takes one step per call and returns without blocking, so it has to be called again and again. A
// full pass is walk, send, wait, next and so on, then done and back to idle.
NETX_RESULT PNS_PULLPLUG_APP_StateMachine(void)
{
    PNS_PULLPLUG_STATE_MACHINE_T& m = sm();
    const PNS_USER_MODULE_DATA_T* old = pns_pullplug_app_tOldPluggedModules;
    const PNS_USER_MODULE_DATA_T* cur = pns_pullplug_app_tPluggedModules;
    switch (m.ulState) {
    case kIdle:
        if (m.ulRequest == 1)
            m.ulState = kPullWalk;
        else if (m.ulRequest == 2)
            m.ulState = kPlugWalk;
        return 0;
    case kPullWalk:
        // The end is fixed here for the whole sequence; kPullNext goes on using it.
        m.ulEnd = pns_pullplug_app_ulNumberOldPluggedModules;
        for (m.ulCurrent = 0; m.ulCurrent < m.ulEnd && !pullCandidate(old[m.ulCurrent]); ++m.ulCurrent) {
        }
        m.ulState = m.ulCurrent < m.ulEnd ? kPullSend : kPullDone;
        return 0;
    case kPullSend: {
        const NETX_RESULT rc = sendPull(old[m.ulCurrent]);
        // The rows leave the current table with the request and not with its confirmation, so a
        // lost or refused confirmation doesn't keep them.
        pullModule(old[m.ulCurrent].ulApi, old[m.ulCurrent].ulSlot);
        wait(kPullNext);
        return rc;
    }
    case kPullNext: {
        const PNS_USER_MODULE_DATA_T& was = old[m.ulCurrent];
        uint32_t i = m.ulCurrent + 1;
        // Passes over further rows of the slot just pulled, as one request covers them all. Rows
        // for slot 1 subslot 1, slot 1 subslot 2 and slot 2 subslot 1 give two pull requests.
        while (i < m.ulEnd && (!pullCandidate(old[i]) || (old[i].ulApi == was.ulApi && old[i].ulSlot == was.ulSlot)))
            ++i;
        if (i >= m.ulEnd) {
            m.ulState = kPullDone;
            return 0;
        }
        m.ulCurrent = i;
        const NETX_RESULT rc = sendPull(old[i]);
        pullModule(old[i].ulApi, old[i].ulSlot);
        wait(kPullNext);
        return rc;
    }
    case kPlugWalk:
        m.ulEnd = pns_pullplug_app_ulNumberPluggedModules;
        for (m.ulCurrent = 0; m.ulCurrent < m.ulEnd && !pullCandidate(cur[m.ulCurrent]); ++m.ulCurrent) {
        }
        m.ulState = m.ulCurrent < m.ulEnd ? kPlugSend : kPlugDone;
        return 0;
    case kPlugSend: {
        const NETX_RESULT rc = sendPlug(cur[m.ulCurrent]);
        wait(kPlugNext);
        return rc;
    }
    case kPlugNext: {
        const PNS_USER_MODULE_DATA_T& was = cur[m.ulCurrent];
        uint32_t i = m.ulCurrent + 1;
        // Plugs go per submodule, so here the subslot counts as well: the same three rows give
        // three plug requests.
        while (i < m.ulEnd
               && (!pullCandidate(cur[i])
                   || (cur[i].ulApi == was.ulApi && cur[i].ulSlot == was.ulSlot && cur[i].ulSubslot == was.ulSubslot)))
            ++i;
        if (i >= m.ulEnd) {
            m.ulState = kPlugDone;
            return 0;
        }
        m.ulCurrent = i;
        const NETX_RESULT rc = sendPlug(cur[i]);
        wait(kPlugNext);
        return rc;
    }
    case kWait:
        // A lost confirmation must not hang every later AR: after the
        // toolkit's transfer wait the machine goes on as if it had come.
        if (NETX_SYSTEM_GetMsTick() - m.ulWaitSince >= PNS_PULLPLUG_CNF_TIMEOUT_MS) {
            ++pns_pullplug_app_tPacketCounter.ulCnfTimeout;
            // Goes to the state the confirmation would have set. If that confirmation still comes
            // later, it is counted as late and changes nothing, unless a wait of the same kind is
            // running by then.
            m.ulState = m.ulNextState;
            return NETX_SYSTEM_RecordError(PNS_PULLPLUG_E_CNF_TIMEOUT, kFacMachine | 3, 0, 0,
                                           m.ulNextState == kPullNext ? PNS_PULL_CNF : PNS_PLUG_CNF);
        }
        return 0;
    case kPullDone: {
        // Only the request served ends here: a connect request done that
        // came meanwhile still wants its plugs.
        m.ulState = 0;
        if (m.ulRequest == 1)
            m.ulRequest = 0;
        // The answer has to go out first, because serving a waiting AR check overwrites this held
        // packet. Its data is 4 bytes long, the AR handle at the front.
        const NETX_RESULT rc = answer(pns_pullplug_app_tARCheckIndicationPkt, 4);
        serveWaitingArCheck();
        return rc;
    }
    case kPlugDone: {
        // The table just plugged becomes the old one.
        std::memcpy(pns_pullplug_app_tOldPluggedModules, pns_pullplug_app_tPluggedModules,
                    sizeof pns_pullplug_app_tPluggedModules);
        pns_pullplug_app_ulNumberOldPluggedModules = pns_pullplug_app_ulNumberPluggedModules;
        // Only the request served ends here.
        m.ulState = 0;
        if (m.ulRequest == 2)
            m.ulRequest = 0;
        const uint32_t handle = netx_get_u32(pns_pullplug_app_tConnectReqDoneIndicationPkt + NETX_PACKET_HEADER);
        // A negative index means that no AR check data is known for this handle; the master info
        // then stays as it is, but the answer is still sent.
        const int32_t index = PNS_APP_FindArCheck(handle);
        if (index >= 0)
            PNS_USER_UpdateMasterInfo(static_cast<uint32_t>(index), pns_app_atARCheckData[index]);
        NETX_RESULT rc = answer(pns_pullplug_app_tConnectReqDoneIndicationPkt, 4);
        // Both mappings are built once more from the table as it stands after the plugs. An error
        // from the answer takes precedence over one from here.
        const NETX_RESULT mapping = PNS_APP_SetupAllMappings(channel());
        // An AR check that came during the plugs is served by the pull
        // sequence that follows.
        serveWaitingArCheck();
        return rc ? rc : mapping;
    }
    default: {
        const uint32_t state = m.ulState;
        // An unknown state drops the current request and returns to idle, so that waiting AR
        // checks can still be served.
        m.ulState = m.ulRequest = 0;
        serveWaitingArCheck();
        return NETX_SYSTEM_RecordError(NETX_E_NULL_ARGUMENT, kFacMachine | 4, 0, 0, state);
    }
    }
}

} // extern "C"
