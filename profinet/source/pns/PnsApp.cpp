/*
 * Handles the packets the PROFINET stack sends to the device application. An indication is
 * dispatched by its command, updates the per-AR tables, the stored settings or the supervision
 * flag, and is either answered in its own buffer or handed to another module. The per-AR tables
 * share one index: the AR check indication claims a row, later indications look it up by handle,
 * and an abort clears it. A handle without a row is recorded as an error, though the packet still
 * gets its answer. Confirmations are offered to three modules, of which exactly one must accept.
 */
#include "PnsApp.h"

#include "NetxDpmLayout.h"
#include "NetxRcx.h"
#include "NetxSystem.h"
#include "NetxTrack.h"
#include "ParamStore.h"
#include "PnsConfig.h"
#include "NetxApp.h"
#include "NetxFile.h"
#include "NetxUser.h"
#include "PnsPullPlug.h"
#include "PnsRecord.h"

#include <cstring>

namespace {

// Component 0x0B0: the IO-device application.
const NETX_FACILITY_ID kFacIndication = 0x0B001000u;
const NETX_FACILITY_ID kFacConfirmation = 0x0B002000u;
const NETX_FACILITY_ID kFacSupervision = 0x0B003000u;
const NETX_FACILITY_ID kFacDcp = 0x0B004000u;
const NETX_FACILITY_ID kFacAr = 0x0B005000u;

uint32_t gSupervisionToken; // the pointer the supervision call wants, not read

// Caps the length field at the room behind the header, so a packet claiming more cannot make the
// answer run past the buffer.
uint32_t dataLength(const uint8_t* p)
{
    const uint32_t n = netx_get_u32(p + NETX_PKT_LEN);
    return n > NETX_PACKET_MAX - NETX_PACKET_HEADER ? NETX_PACKET_MAX - NETX_PACKET_HEADER : n;
}

// Sends the packet back in its own buffer with the given data length and status. Returns 0 or the
// recorded send error, which callers rank above errors from processing.
NETX_RESULT answer(NETX_APP_T* app, uint8_t* p, uint32_t length, uint32_t status = 0)
{
    const NETX_RESULT rc = NETX_APP_SendResponse(static_cast<CHANNELINSTANCE*>(app->hCommChannel), p, status, length,
                                                 app->ulResponseTimeout);
    return rc ? NETX_SYSTEM_RecordError(rc, kFacIndication | 1 | NETX_FACILITY_PASS_ON, 0, 0,
                                        netx_get_u32(p + NETX_PKT_CMD))
              : 0;
}

NETX_RESULT supervise(uint32_t on)
{
    // Set before the call, so the flag holds the requested state even when the call fails.
    pns_app_btSupervised = on;
    const NETX_RESULT rc = NETX_USER_SetSupervision(on, &gSupervisionToken, PNS_APP_PROTOCOL_CLASS);
    return rc ? NETX_SYSTEM_RecordError(rc, kFacSupervision | 1 | NETX_FACILITY_PASS_ON, 0, 0, on) : 0;
}

// A DCP setting into its parameter (operation 10, source 0).
bool writeSetting(const PARAM_DATA_T& p, void* value, uint32_t size)
{
    // Source 0 is not the application, so the parameter must carry PARAM_ACCESS_WRITE and the
    // value must lie within its limits. The store records its own reason for a refusal, and the
    // record below adds which setting was affected.
    if (PARAM_USER_Parameter(&p, 0, PARAM_OP_WRITE, value, size, 0) == 0)
        return true;
    NETX_SYSTEM_RecordError(PNS_APP_I_DCP_REFUSED, kFacDcp | 1, 0, 0, p.ulId);
    return false;
}

// An AR's entry in a per-AR table: a stale one of the same handle is
// replaced with a warning. -1 when the handle has no AR check entry.
int32_t arIndex(uint32_t handle, uint32_t place)
{
    const int32_t i = PNS_APP_FindArCheck(handle);
    if (i < 0)
        NETX_SYSTEM_RecordError(PNS_APP_E_AR_UNKNOWN, kFacAr | place, 0, 0, handle);
    return i;
}

// Only records the replacement; the caller overwrites the row afterwards.
void stale(bool present, uint32_t handle, uint32_t place)
{
    if (present)
        NETX_SYSTEM_RecordError(PNS_APP_W_AR_REPLACED, kFacAr | place, 0, 0, handle);
}

// Claims the row that the handle's later indications use. A handle that already has a row gets the
// same one again, so a repeated check does not use up a second.
NETX_RESULT arCheck(NETX_APP_T* app, uint8_t* p)
{
    const uint8_t* d = p + NETX_PACKET_HEADER;
    const uint32_t handle = netx_get_u32(d);
    int32_t i = PNS_APP_FindArCheck(handle);
    // Takes the first row whose handle is 0: with rows 0 and 2 in use, k stops at 1. Handle 0 is
    // excluded because it marks a free row, and storing it would leave the row looking free.
    for (uint32_t k = 0; i < 0 && handle != 0 && k < PNS_APP_MAX_AR; ++k)
        if (netx_get_u32(pns_app_atARCheckData[k]) == 0)
            i = static_cast<int32_t>(k);
    NETX_RESULT rc = 0;
    if (i < 0)
        rc = NETX_SYSTEM_RecordError(PNS_APP_E_AR_TABLE_FULL, kFacAr | 1, 0, 0, handle);
    else
        std::memcpy(pns_app_atARCheckData[i], d, PNS_APP_AR_CHECK_SIZE);
    // The packet is passed on even when no row was found, and there is no answer() on this path. A
    // failure of the module ranks above the full table.
    const NETX_RESULT pp = PNS_PULLPLUG_APP_ProcessIndication(app, p);
    return pp ? pp : rc;
}

NETX_RESULT abortAr(NETX_APP_T* app, uint8_t* p)
{
    const uint8_t* d = p + NETX_PACKET_HEADER;
    const uint32_t handle = netx_get_u32(d);
    NETX_RESULT rc = 0;
    // Looks for the AR in the data-exchange table first. An AR aborted before it got that far is
    // reported as unknown here, but its check row is still released below.
    const int32_t i = PNS_APP_FindArInData(handle);
    if (i < 0) {
        rc = NETX_SYSTEM_RecordError(PNS_APP_E_AR_UNKNOWN, kFacAr | 2, 0, 0, handle);
    } else {
        // Kept after the rows are cleared, so the last abort of this row can still be looked up.
        // It stays until the next abort there or a reset.
        std::memcpy(pns_app_atARAbortData[i], d, 8);
        pns_app_atConnectReqDoneData[i] = 0;
        std::memset(pns_app_atParamEndData[i], 0, sizeof pns_app_atParamEndData[i]);
        pns_app_atARInData[i] = 0;
    }
    // An aborted AR also gives up its AR check entry (whether or not it
    // reached data exchange), so ten ARs over a device's life do not fill the
    // table for good.
    const int32_t c = PNS_APP_FindArCheck(handle);
    if (c >= 0) {
        // Zeroing the handle is what frees the row for arCheck. The other tables are cleared at
        // the same index, or the next AR in this row would inherit their entries and be reported
        // as replacing a stale one.
        std::memset(pns_app_atARCheckData[c], 0, PNS_APP_AR_CHECK_SIZE);
        pns_app_atConnectReqDoneData[c] = 0;
        std::memset(pns_app_atParamEndData[c], 0, sizeof pns_app_atParamEndData[c]);
        pns_app_atARInData[c] = 0;
        pns_app_tApduStatusChanged[c] = {0, 0};
    }
    const NETX_RESULT s = supervise(0);
    // Called after the tables are cleared and before the answer goes out. Its result is not used.
    PNS_PULLPLUG_APP_ProcessIndication(app, p);
    const NETX_RESULT a = answer(app, p, 4);
    // A failed answer ranks first, then a failed supervision call, then the unknown handle.
    return a ? a : s ? s : rc;
}

} // namespace

extern "C" {

// The first four bytes of a row are the AR handle, and 0 marks a free row. The position found here
// is the index into the other per-AR tables.
uint8_t pns_app_atARCheckData[PNS_APP_MAX_AR][PNS_APP_AR_CHECK_SIZE];
// Holds the AR's handle once its connect request is done, 0 before that.
uint32_t pns_app_atConnectReqDoneData[PNS_APP_MAX_AR];
// The 12 data bytes of the parameter-end indication, beginning with the handle.
uint8_t pns_app_atParamEndData[PNS_APP_MAX_AR][12];
// Holds the AR's handle while it exchanges data, 0 otherwise.
uint32_t pns_app_atARInData[PNS_APP_MAX_AR];
PNS_APP_APDU_STATUS_T pns_app_tApduStatusChanged[PNS_APP_MAX_AR];
uint8_t pns_app_atARAbortData[PNS_APP_MAX_AR][8];
uint32_t pns_app_tUserErrorIndData[2];
uint32_t pns_app_btSupervised;
uint32_t pns_app_ulNoOfDataTableEntries;
PNS_APP_PACKET_COUNTER_T pns_app_tPacketCounter;
char pns_user_szPROFINETNameOfStationTemp[240];
// May be null, in which case master information is dropped.
void (*pns_user_pfnUpdateMasterInfo)(uint32_t, const uint8_t*);

int32_t PNS_APP_FindArCheck(uint32_t handle)
{
    // Free rows hold 0, so searching for handle 0 would match one of them.
    if (handle == 0)
        return -1;
    for (uint32_t i = 0; i < PNS_APP_MAX_AR; ++i)
        if (netx_get_u32(pns_app_atARCheckData[i]) == handle)
            return static_cast<int32_t>(i);
    return -1;
}

int32_t PNS_APP_FindArInData(uint32_t handle)
{
    if (handle == 0)
        return -1;
    for (uint32_t i = 0; i < PNS_APP_MAX_AR; ++i)
        if (pns_app_atARInData[i] == handle)
            return static_cast<int32_t>(i);
    return -1;
}

void PNS_USER_UpdateMasterInfo(uint32_t index, const uint8_t* entry)
{
    if (pns_user_pfnUpdateMasterInfo)
        pns_user_pfnUpdateMasterInfo(index, entry);
}

// Returns tables, counters and flag to the state before the first connection. The flag is cleared
// directly and not through supervise(), so no supervision call goes out. The installed master-info
// hook and the station name buffer are left alone.
NETX_RESULT PNS_APP_Reset(void)
{
    std::memset(pns_app_atARCheckData, 0, sizeof pns_app_atARCheckData);
    std::memset(pns_app_atConnectReqDoneData, 0, sizeof pns_app_atConnectReqDoneData);
    std::memset(pns_app_atParamEndData, 0, sizeof pns_app_atParamEndData);
    std::memset(pns_app_atARInData, 0, sizeof pns_app_atARInData);
    std::memset(pns_app_tApduStatusChanged, 0, sizeof pns_app_tApduStatusChanged);
    std::memset(pns_app_atARAbortData, 0, sizeof pns_app_atARAbortData);
    std::memset(pns_app_tUserErrorIndData, 0, sizeof pns_app_tUserErrorIndData);
    std::memset(&pns_app_tPacketCounter, 0, sizeof pns_app_tPacketCounter);
    pns_app_btSupervised = 0;
    pns_app_ulNoOfDataTableEntries = 0;
    return 0;
}

NETX_RESULT PNS_APP_IsSupervised(uint32_t* out)
{
    if (!out)
        return NETX_SYSTEM_RecordError(NETX_E_NULL_ARGUMENT, kFacSupervision | 2, 0, 0, 0);
    *out = pns_app_btSupervised;
    return 0;
}

NETX_RESULT PNS_APP_IsAnyArInData(uint32_t* out)
{
    if (!out)
        return NETX_SYSTEM_RecordError(NETX_E_NULL_ARGUMENT, kFacSupervision | 3, 0, 0, 0);
    *out = 0;
    // One AR in data exchange is enough; the row it occupies does not matter.
    for (uint32_t h : pns_app_atARInData)
        if (h != 0)
            *out = 1;
    return 0;
}

NETX_RESULT PNS_APP_GetReadyState(const void* block, uint32_t* out)
{
    if (!out)
        return NETX_SYSTEM_RecordError(NETX_E_NULL_ARGUMENT, kFacSupervision | 4, 0, 0, 0);
    // A null block counts as not ready, yet the result is still 1 when the transfer mode is 1.
    const uint32_t second = block ? netx_get_u32(static_cast<const uint8_t*>(block) + 4) : 0;
    *out = second == 1 || netX_system_ulTransferMode == 1;
    return 0;
}

// Yields 1 when the outputs are not safe and present or valid is 0. Present 1, valid 0, safe 0
// gives 1; with safe 1 the result is 0 whatever the others say.
NETX_RESULT PNS_USER_EvaluateOutputState(uint32_t present, uint32_t valid, uint32_t safe, uint32_t* out)
{
    if (!out)
        return NETX_SYSTEM_RecordError(NETX_E_NULL_ARGUMENT, kFacSupervision | 5, 0, 0, 0);
    *out = !safe && (present == 0 || valid == 0);
    return 0;
}

// Accepts 1 for on and 0 for off; another value is recorded and leaves the blinking as it is. The
// first argument is ignored.
NETX_RESULT PNS_USER_HandleDcpSignal(uint32_t, uint32_t on)
{
    if (on == 1)
        callBlinkingOn();
    else if (on == 0)
        callBlinkingOff();
    else
        return NETX_SYSTEM_RecordError(PNS_APP_E_DCP_SIGNAL, kFacDcp | 2, 0, 0, on);
    return 0;
}

// Returns the first failure in order of rank: the answer, then supervision where it applies, then
// the processing itself. The data area is reused for the response, so what a case needs from it
// must be read before the answer is built.
NETX_RESULT PNS_APP_ProcessIndication(NETX_APP_T* app, uint8_t* p)
{
    if (!app || !p)
        return NETX_SYSTEM_RecordError(NETX_E_NULL_ARGUMENT, kFacIndication | 2, 0, 0, 0);
    const uint32_t cmd = netx_get_u32(p + NETX_PKT_CMD);
    // Bits 1 to 5 of the command pick one of 32 counters. A low byte of 0x14 counts in 10, and so
    // does 0x54, so commands 64 apart share a counter.
    ++pns_app_tPacketCounter.aulIndication[(cmd >> 1) & 31];
    uint8_t* d = p + NETX_PACKET_HEADER;
    // Read for all commands, but it is an AR handle only in the cases that look it up.
    const uint32_t handle = netx_get_u32(d);
    switch (cmd) {
    case PNS_IND_PARAM_END: {
        NETX_RESULT rc = 0;
        const int32_t i = arIndex(handle, 3);
        if (i < 0) {
            rc = PNS_APP_E_AR_UNKNOWN;
        } else {
            stale(netx_get_u32(pns_app_atParamEndData[i]) != 0, handle, 4);
            std::memcpy(pns_app_atParamEndData[i], d, 12);
        }
        // Done after the copy, so the table keeps the data as received while the answer carries
        // the handle followed by 1.
        netx_put_u32(d + 4, 1);
        const NETX_RESULT a = answer(app, p, 8);
        return a ? a : rc;
    }
    case PNS_IND_AR_CHECK:
        return arCheck(app, p);
    case PNS_IND_CHECK:
        return PNS_PULLPLUG_APP_ProcessIndication(app, p);
    case PNS_IND_RESET_FACTORY: {
        uint16_t code = netx_get_u16(d);
        NETX_RESULT rc = 0;
        // An unlisted code is recorded and returned to the caller, while the packet still gets its
        // answer.
        if (code != 2 && code != 4 && code != 6 && code != 8 && code != 16 && code != 18)
            rc = NETX_SYSTEM_RecordError(NETX_E_NULL_ARGUMENT, kFacDcp | 3, 0, 0, code);
        writeSetting(PARAM_USER_tPROFINETResetFactoryResetCode, &code, sizeof code);
        const NETX_RESULT a = answer(app, p, 0);
        return a ? a : rc;
    }
    case PNS_IND_SAVE_STATION_NAME: {
        // The data holds a 16-bit length, one further byte and then the name, hence the offset of
        // 3 below. The length is capped to the buffer before the copy.
        uint32_t n = netx_get_u16(d);
        if (n > sizeof pns_user_szPROFINETNameOfStationTemp)
            n = sizeof pns_user_szPROFINETNameOfStationTemp;
        // Clears what a longer earlier name left behind. A 5-character name fills bytes 0 to 4 and
        // leaves 5 to 239 zero, which the store's string check accepts.
        std::memset(pns_user_szPROFINETNameOfStationTemp, 0, sizeof pns_user_szPROFINETNameOfStationTemp);
        std::memcpy(pns_user_szPROFINETNameOfStationTemp, d + 3, n);
        const bool ok = writeSetting(PARAM_USER_tPROFINETNameOfStation, pns_user_szPROFINETNameOfStationTemp,
                                     sizeof pns_user_szPROFINETNameOfStationTemp);
        const NETX_RESULT a = answer(app, p, 0);
        return a ? a : ok ? 0 : PNS_APP_I_DCP_REFUSED;
    }
    case PNS_IND_START_BLINKING:
    case PNS_IND_STOP_BLINKING: {
        const NETX_RESULT rc = cmd == PNS_IND_START_BLINKING ? PNS_USER_HandleDcpSignal(handle, 1)
                                                             : PNS_USER_HandleDcpSignal(0, 0);
        const NETX_RESULT a = answer(app, p, 0);
        return a ? a : rc;
    }
    case PNS_IND_AR_IN_DATA: {
        NETX_RESULT rc = 0;
        const int32_t i = arIndex(handle, 5);
        if (i < 0) {
            rc = PNS_APP_E_AR_UNKNOWN;
        } else {
            // Tested before the handle is written; afterwards the row would look occupied every
            // time.
            stale(pns_app_atARInData[i] != 0, handle, 6);
            pns_app_atARInData[i] = handle;
        }
        const NETX_RESULT s = supervise(1);
        const NETX_RESULT a = answer(app, p, 4);
        return a ? a : s ? s : rc;
    }
    case PNS_IND_AR_ABORT:
        return abortAr(app, p);
    case PNS_IND_APDU_STATUS: {
        const uint32_t status = netx_get_u32(d + 4);
        const int32_t i = arIndex(handle, 7);
        NETX_RESULT rc = 0, s;
        if (i < 0) {
            rc = PNS_APP_E_AR_UNKNOWN;
            // Without a row there is no status to keep, and supervision is switched off.
            s = supervise(0);
        } else {
            pns_app_tApduStatusChanged[i] = {handle, status};
            // Bit 0x10 alone decides: status 0x35 switches supervision on, 0x25 switches it off.
            s = supervise((status & 0x10) ? 1 : 0);
        }
        const NETX_RESULT a = answer(app, p, 4);
        return a ? a : s ? s : rc;
    }
    case PNS_IND_READ_RECORD:
    case PNS_IND_WRITE_RECORD:
        return PNS_RECORD_ProcessIndication(app, p);
    case PNS_IND_ASSET: {
        // Starts at 0, so a build that fails without setting it is answered without data.
        uint32_t length = 0;
        const NETX_RESULT rc = PNS_USER_BuildAssetRecord(netx_get_u16(d), d, &length);
        const NETX_RESULT a = answer(app, p, length);
        return a ? a : rc;
    }
    case PNS_IND_SAVE_IP: {
        uint32_t ip = netx_get_u32(d), mask = netx_get_u32(d + 4), gateway = netx_get_u32(d + 8);
        bool ok = writeSetting(PARAM_USER_tPROFINETIpAddr, &ip, 4);
        // The write stands left of && so that it runs even if an earlier one was refused. With the
        // operands swapped, a refused address would leave mask and gateway unwritten.
        ok = writeSetting(PARAM_USER_tPROFINETNetMask, &mask, 4) && ok;
        ok = writeSetting(PARAM_USER_tPROFINETGateway, &gateway, 4) && ok;
        const NETX_RESULT a = answer(app, p, 0);
        return a ? a : ok ? 0 : PNS_APP_I_DCP_REFUSED;
    }
    case PNS_IND_CONNECT_REQ_DONE: {
        NETX_RESULT rc = 0;
        const int32_t i = arIndex(handle, 8);
        if (i < 0) {
            rc = PNS_APP_E_AR_UNKNOWN;
        } else {
            stale(pns_app_atConnectReqDoneData[i] != 0, handle, 9);
            pns_app_atConnectReqDoneData[i] = handle;
        }
        // The packet is handed on instead of being answered here, also when the handle is unknown.
        const NETX_RESULT pp = PNS_PULLPLUG_APP_ProcessIndication(app, p);
        return pp ? pp : rc;
    }
    case PNS_IND_USER_ERROR: {
        // Both words are saved first and then recorded one by one, since a record carries a single
        // parameter.
        pns_app_tUserErrorIndData[0] = netx_get_u32(d);
        pns_app_tUserErrorIndData[1] = netx_get_u32(d + 4);
        NETX_SYSTEM_RecordError(PNS_APP_E_USER_ERROR_1, kFacIndication | 3, 0, 0, pns_app_tUserErrorIndData[0]);
        NETX_SYSTEM_RecordError(PNS_APP_E_USER_ERROR_2, kFacIndication | 4, 0, 0, pns_app_tUserErrorIndData[1]);
        return answer(app, p, 0);
    }
    case PNS_IND_EVENT_FLAGS: {
        // Byte offsets of the 16-bit flags. Offsets 4 and 6 are missing because they hold amounts,
        // which are added to the totals below.
        const uint32_t flags[] = {0, 2, 8, 10, 12};
        for (uint32_t at : flags) {
            const uint16_t v = netx_get_u16(d + at);
            if (v != 0) {
                ++pns_app_tPacketCounter.ulEventFlags;
                // The parameter joins offset and value: value 3 at offset 8 is recorded as
                // 0x00080003.
                NETX_SYSTEM_RecordError(PNS_APP_I_EVENT_FLAG, kFacIndication | 5, 0, 0, at << 16 | v);
            }
        }
        pns_app_tPacketCounter.ulEventTotal1 += netx_get_u16(d + 4);
        pns_app_tPacketCounter.ulEventTotal2 += netx_get_u16(d + 6);
        return answer(app, p, 0);
    }
    case RCX_LINK_STATUS_CHANGE_IND:
        return RCXV2_APP_HandleLinkStatusInd(app, p);
    default: {
        const NETX_RESULT rc = NETX_SYSTEM_RecordError(PNS_APP_E_COMMAND, kFacIndication | 6, 0, 0, cmd);
        // An unknown command is returned with its data and an error status, so the sender is not
        // left waiting for an answer.
        const NETX_RESULT a = answer(app, p, dataLength(p), 0xC0000202u);
        return a ? a : rc;
    }
    }
}

NETX_RESULT PNS_APP_ProcessConfirmation(NETX_APP_T* app, const uint8_t* p)
{
    if (!app || !p)
        return NETX_SYSTEM_RecordError(NETX_E_NULL_ARGUMENT, kFacConfirmation | 1, 0, 0, 0);
    ++pns_app_tPacketCounter.ulConfirmation;
    const uint32_t cmd = netx_get_u32(p + NETX_PKT_CMD);
    // Handled before the modules are asked, so they do not see this confirmation. The packet's
    // state becomes the result.
    if (cmd == PNS_CNF_REGISTER_APP) {
        const uint32_t state = netx_get_u32(p + NETX_PKT_STATE);
        ++(state ? pns_app_tPacketCounter.ulRegisterCnfError : pns_app_tPacketCounter.ulRegisterCnf);
        return state;
    }
    // All three are called before a result is looked at. The order matters only for errors, where
    // the first one found is returned.
    const NETX_RESULT answers[3] = {RCXV2_APP_HandleConfirmation(app, p), FILE_APP_HandleConfirmation(app, p),
                                    PNS_PULLPLUG_APP_ProcessConfirmation(app, p)};
    // A module declines with its own code, compared at the same position. Another module's code
    // would count as a real error.
    const NETX_RESULT notMine[3] = {RCX_E_NOT_MINE, FILE_E_NOT_MINE, PNS_PULLPLUG_E_NOT_MINE};
    uint32_t takers = 0;
    NETX_RESULT error = 0;
    for (int i = 0; i < 3; ++i) {
        if (answers[i] == 0)
            ++takers;
        else if (answers[i] != notMine[i] && !error)
            error = answers[i];
    }
    // An error from one module ranks above acceptance by another.
    if (error)
        return error;
    if (takers == 0)
        return NETX_SYSTEM_RecordError(PNS_APP_E_NO_TAKER, kFacConfirmation | 2, 0, 0, cmd);
    // Two acceptances mean that two modules both acted on one confirmation, so this is reported
    // although neither failed.
    if (takers > 1)
        return NETX_SYSTEM_RecordError(PNS_APP_E_TWO_TAKERS, kFacConfirmation | 3, 0, 0, cmd);
    return 0;
}

} // extern "C"
