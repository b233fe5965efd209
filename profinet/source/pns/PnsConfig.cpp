/*
 * Turns the module table and the stored parameters into the packets that declare the device to the
 * PROFINET stack. Registration checks the table before it sends anything. The configuration reads
 * the identity, groups the fixed rows by API, lays the whole image out in gConfig and cuts it into
 * fragments, while the further settings go out one per packet. These senders share the static
 * gPacket and gConfirmation, so their calls must not overlap. The asset record is built from the
 * same parameters, but in the caller's buffer.
 */
#include "PnsConfig.h"

#include "NetxDevice.h"
#include "NetxDpmLayout.h"
#include "NetxRcx.h"
#include "NetxSystem.h"
#include "ParamStore.h"
#include "NetxApp.h"
#include "NetxFile.h"
#include "NetxUser.h"
#include "PnsPullPlug.h"

#include <cstring>

#ifndef OX_PROFINET_ASSET_UUID
// A build may define its own list. It initialises a sixteen-byte array, so more than sixteen
// values do not compile and fewer leave the rest zero.
#define OX_PROFINET_ASSET_UUID 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1
#endif

namespace {

// Component 0x0B1: identity and stack configuration.
const NETX_FACILITY_ID kFacCheck = 0x0B101000u;
const NETX_FACILITY_ID kFacRegister = 0x0B102000u;
const NETX_FACILITY_ID kFacIdentity = 0x0B103000u;
const NETX_FACILITY_ID kFacConfig = 0x0B104000u;
const NETX_FACILITY_ID kFacOem = 0x0B105000u;
const NETX_FACILITY_ID kFacAsset = 0x0B106000u;
const NETX_FACILITY_ID kFacType = 0x0B107000u;

const uint8_t kAssetUuid[16] = {OX_PROFINET_ASSET_UUID};

// The whole configuration before it is cut into packets: the head, at most
// four group headers and 64 submodules.
uint8_t gConfig[PNS_CONFIG_HEAD + 8 * PNS_CONFIG_MAX_API + PNS_CONFIG_SUBMODULE * PNS_CONFIG_MAX_FIXED];
// transfer() sends whatever was built here last, so header and data must be complete before it is
// called.
uint8_t gPacket[NETX_PACKET_MAX];
uint8_t gConfirmation[NETX_PACKET_MAX];

// Clears and fills the header only; the data behind it still holds the previous packet until the
// caller writes it.
void header(uint8_t* p, uint32_t cmd, uint32_t len, uint32_t ext)
{
    std::memset(p, 0, NETX_PACKET_HEADER);
    netx_put_u32(p + NETX_PKT_DEST, 0x20);
    netx_put_u32(p + NETX_PKT_LEN, len);
    netx_put_u32(p + NETX_PKT_CMD, cmd);
    netx_put_u32(p + NETX_PKT_EXT, ext);
}

// A packet transfer that waits for its confirmation: the toolkit's failure
// or the confirmation's non-zero status, recorded.
NETX_RESULT transfer(CHANNELINSTANCE* ch, NETX_FACILITY_ID fac)
{
    // A status left from the previous packet must not be taken for the answer to this one.
    std::memset(gConfirmation, 0, sizeof gConfirmation);
    const uint32_t cmd = netx_get_u32(gPacket + NETX_PKT_CMD);
    const int32_t rc = DEV_TransferPacket(ch, gPacket, gConfirmation, sizeof gConfirmation, 5000,
                                          NETX_SYSTEM_CbfNotificationDEV_TransferPacket, nullptr);
    if (rc != CIFX_NO_ERROR)
        return NETX_SYSTEM_RecordError(static_cast<NETX_RESULT>(rc), fac | 1, 0, 0, cmd);
    // The two failures stay distinguishable by the low digits: with the base 0x0B104100, a toolkit
    // error is recorded under 0x0B104101 and a refused request under 0x0B104102.
    const uint32_t state = netx_get_u32(gConfirmation + NETX_PKT_STATE);
    if (state != 0)
        return NETX_SYSTEM_RecordError(state, fac | 2, 0, 0, cmd);
    return 0;
}

// Reads a whole parameter into buffer (size bytes).
bool readParam(const PARAM_DATA_T& p, void* buffer, uint32_t size)
{
    return PARAM_USER_Parameter(&p, 0, PARAM_OP_READ, buffer, size, 0) == 0;
}

// Text of a string parameter, cut to max characters, blank-filled to width.
bool textField(const PARAM_DATA_T& p, uint8_t* out, uint32_t max, uint32_t width)
{
    // At most 255 bytes are read into the zeroed 256, so the text always ends in a zero.
    uint8_t text[256] = {};
    const bool ok = readParam(p, text, sizeof text - 1);
    uint32_t n = 0;
    // A failed read leaves n at 0 and the field entirely blank. With max and width 16, a text of
    // four characters gives those four and twelve blanks, without a terminator. max must not
    // exceed width, or the copy would run past the field.
    while (ok && n < max && text[n] != 0)
        ++n;
    std::memset(out, ' ', width);
    std::memcpy(out, text, n);
    return ok;
}

// Bytes one direction of a submodule occupies: three elements of type 6 are 3 * 16 / 8 = 6. An
// open count has no fixed size and counts as 0.
uint32_t directionBytes(uint32_t type, uint32_t count)
{
    if (type == PNS_TYPE_NONE || count == PNS_ANY)
        return 0;
    return count * PNS_USER_GetTypeBits(type) / 8;
}

} // namespace

extern "C" {

uint32_t PNS_USER_GetModuleCount(uint32_t sel)
{
    // Count and table must be asked for with the same selector, as the two tables differ in
    // length.
    return sel == 1 ? pns_pullplug_app_ulNumberPluggedModules : PNS_USER_MODULE_ROWS;
}

PNS_USER_MODULE_DATA_T* PNS_USER_GetModuleTable(uint32_t sel)
{
    return sel == 1 ? pns_pullplug_app_tPluggedModules : pns_user_tModuleData;
}

uint32_t PNS_USER_GetTypeBits(uint32_t t)
{
    switch (t) {
    case 1:
    case 5:
    case 17:
    case 18:
        return 8;
    case 2:
    case 6:
        return 16;
    case 3:
    case 7:
    case 9:
        return 32;
    case 4:
    case 8:
    case 16:
        return 64;
    // These two have no size by definition and give 0 without an error record, unlike the unknown
    // codes below.
    case 19:
    case PNS_TYPE_NONE:
        return 0;
    default:
        NETX_SYSTEM_RecordError(PNS_E_DATA_TYPE, kFacType | 1, 0, 0, t);
        return 0;
    }
}

uint32_t PNS_USER_GetProfinetType(uint32_t t)
{
    // The index is the parameter type: type 4 becomes code 6, which PNS_USER_GetTypeBits sizes at
    // 16 bits. Type 13 and everything from 15 up give 0.
    static const uint8_t kMap[15] = {5, 5, 5, 1, 6, 2, 7, 3, 8, 4, 9, 7, 16, 0, 18};
    return t < 15 ? kMap[t] : 0;
}

// Stops at the first row that fails and records its index.
NETX_RESULT PNS_USER_CheckModuleTable(void)
{
    for (uint32_t i = 0; i < PNS_USER_MODULE_ROWS; ++i) {
        const PNS_USER_MODULE_DATA_T& e = pns_user_tModuleData[i];
        // All three counts must be non-zero, even in a row that has no parameter for that
        // direction.
        if (e.ulRecordCount == 0 || e.ulInputCount == 0 || e.ulOutputCount == 0)
            return NETX_SYSTEM_RecordError(PNS_E_COUNT_ZERO, kFacCheck | 1, 0, 0, i);
        // One parameter per row is compared: the first one present in the order record, input,
        // output, against the count of the same kind. A row without parameters passes.
        const PARAM_DATA_T* p = e.ptRecordParam;
        uint32_t count = e.ulRecordCount;
        if (!p) {
            p = e.ptInputParam;
            count = e.ulInputCount;
        }
        if (!p) {
            p = e.ptOutputParam;
            count = e.ulOutputCount;
        }
        if (p && p->usNumberOfElements != count)
            return NETX_SYSTEM_RecordError(PNS_E_COUNT_MISMATCH, kFacCheck | 2, 0, 0, i);
    }
    return 0;
}

NETX_RESULT PNS_APP_RegisterApplication(CHANNELINSTANCE* ch)
{
    // The check has already recorded the row at fault; this adds that registration was given up
    // because of it.
    if (PNS_USER_CheckModuleTable() != 0)
        return NETX_SYSTEM_RecordError(PNS_E_TABLE_CHECK, kFacRegister | 1, 0, 0, 0);
    const NETX_RESULT rc = NETX_SYSTEM_SendPacket(ch, PNS_REGISTER_APP_REQ, 5000, 0);
    return rc ? NETX_SYSTEM_RecordError(rc, kFacRegister | 2 | NETX_FACILITY_PASS_ON, 0, 0, 0) : 0;
}

NETX_RESULT PNS_USER_GetDeviceIdentity(PNS_USER_DEVICE_IDENTITY_T* id)
{
    if (!id)
        return NETX_SYSTEM_RecordError(NETX_E_NULL_ARGUMENT, kFacIdentity | 1, 0, 0, 0);
    // Clearing first gives the strings their terminators and leaves zero in fields whose read
    // fails or is skipped.
    std::memset(id, 0, sizeof *id);
    id->ulConstant = 1000;
    // The directions cross here: selector 1 returns the length kept as ulOutputLength, which
    // becomes the input length of the identity, and selector 0 the reverse.
    NETX_APP_GetProcessDataLength(1, &id->ulInputDataLength);
    NETX_APP_GetProcessDataLength(0, &id->ulOutputDataLength);
    uint8_t text[256];
    // The reads are chained, so the first failure skips all later ones and the function ends with
    // a single error.
    bool ok = readParam(PARAM_USER_tPROFINETVendorId, &id->ulVendorId, 4)
              && readParam(PARAM_USER_tPROFINETDeviceId, &id->ulDeviceId, 4);
    std::memset(text, 0, sizeof text);
    ok = ok && readParam(PARAM_USER_tPROFINETDeviceType, text, sizeof text - 1);
    std::memcpy(id->szDeviceType, text, 25);
    // Without this the tail of a longer device type could end up in the order ID.
    std::memset(text, 0, sizeof text);
    ok = ok && readParam(PARAM_USER_tPROFINETIMOrderId, text, sizeof text - 1);
    std::memcpy(id->szOrderId, text, 20);
    ok = ok && readParam(PARAM_USER_tPROFINETHwRevision, &id->usHwRevision, 2)
         && readParam(PARAM_USER_tPROFINETSwRevision1, &id->bSwRevisionFunctionalEnhancement, 1)
         && readParam(PARAM_USER_tPROFINETSwRevision2, &id->bSwRevisionBugFix, 1)
         && readParam(PARAM_USER_tPROFINETSwRevision3, &id->bSwRevisionInternalChange, 1)
         && readParam(PARAM_USER_tPROFINETSwRevisionPrefix, &id->bSwRevisionPrefix, 1)
         && readParam(PARAM_USER_tPROFINETInstanceId, &id->usInstanceId, 2);
    return ok ? 0 : NETX_SYSTEM_RecordError(PNS_E_IDENTITY_READ, kFacIdentity | 2, 0, 0, 0);
}

// Sends the complete configuration or stops at the first error; fragments already confirmed are
// not withdrawn.
NETX_RESULT PNS_APP_SetConfiguration(CHANNELINSTANCE* ch)
{
    if (!ch)
        return NETX_SYSTEM_RecordError(NETX_E_NULL_ARGUMENT, kFacConfig | 1, 0, 0, 0);
    PNS_USER_DEVICE_IDENTITY_T id;
    NETX_RESULT rc = PNS_USER_GetDeviceIdentity(&id);
    if (rc != 0)
        return rc;

    // The fixed submodules, grouped by API in table order.
    const PNS_USER_MODULE_DATA_T* fixed[PNS_CONFIG_MAX_FIXED];
    uint32_t groupApi[PNS_CONFIG_MAX_API], groupCount[PNS_CONFIG_MAX_API];
    uint32_t nFixed = 0, nGroups = 0;
    bool head[4] = {};
    for (uint32_t i = 0; i < PNS_USER_MODULE_ROWS; ++i) {
        const PNS_USER_MODULE_DATA_T& e = pns_user_tModuleData[i];
        // Pluggable rows and rows without a submodule ident are not declared here.
        if ((e.usPluggable & PNS_PLUGGABLE) || e.ulSubmoduleIdent == 0)
            continue;
        if (nFixed == PNS_CONFIG_MAX_FIXED)
            return NETX_SYSTEM_RecordError(PNS_E_FIXED_ENTRIES, kFacConfig | 2, 0, 0, i);
        // A group is a run of adjacent rows, compared with the latest group only. APIs 0, 0, 1, 0
        // therefore make three groups of 2, 1 and 1, so rows of one API belong together in the
        // table.
        if (nGroups == 0 || groupApi[nGroups - 1] != e.ulApi) {
            if (nGroups == PNS_CONFIG_MAX_API)
                return NETX_SYSTEM_RecordError(PNS_E_API_GROUPS, kFacConfig | 3, 0, 0, i);
            groupApi[nGroups] = e.ulApi;
            groupCount[nGroups++] = 0;
        }
        ++groupCount[nGroups - 1];
        fixed[nFixed++] = &e;
        // Slot 0 must hold the head station: subslot 1, the interface 0x8000 and the ports 0x8001
        // and 0x8002. Each flag stays set once its row is seen, so their order does not matter.
        if (e.ulSlot == 0) {
            const uint32_t subs[4] = {1, 0x8000, 0x8001, 0x8002};
            for (int k = 0; k < 4; ++k)
                head[k] = head[k] || e.ulSubslot == subs[k];
        }
    }
    if (!(head[0] && head[1] && head[2] && head[3]))
        return NETX_SYSTEM_RecordError(PNS_E_HEAD_STATION, kFacConfig | 4, 0, 0, 0);

    // Length of the whole image, not of one fragment: two groups with six submodules give 600 + 16
    // + 240 = 856.
    const uint32_t total = nFixed ? PNS_CONFIG_HEAD + 8 * nGroups + PNS_CONFIG_SUBMODULE * nFixed : PNS_CONFIG_HEAD;
    uint8_t* d = gConfig;
    // Fields not written below, text padding included, go out as zero.
    std::memset(gConfig, 0, sizeof gConfig);
    netx_put_u32(d + 0, total);
    netx_put_u32(d + 4, 0x00020101u);
    netx_put_u32(d + 8, id.ulConstant);
    netx_put_u32(d + 12, id.ulVendorId);
    netx_put_u32(d + 16, id.ulDeviceId);
    netx_put_u32(d + 24, id.ulInputDataLength);
    netx_put_u32(d + 28, id.ulOutputDataLength);
    netx_put_u32(d + 32, 0); // the name of station is never sent
    // The device type goes in twice: at 280 with its length in front, and at 520 without one,
    // ended by the zeros around it.
    const uint32_t typeLength = static_cast<uint32_t>(strnlen(id.szDeviceType, 25));
    netx_put_u32(d + 276, typeLength);
    std::memcpy(d + 280, id.szDeviceType, typeLength);
    std::memcpy(d + 520, id.szDeviceType, typeLength);
    std::memcpy(d + 548, id.szOrderId, strnlen(id.szOrderId, 20));
    netx_put_u16(d + 580, id.usHwRevision);
    netx_put_u16(d + 582, id.bSwRevisionFunctionalEnhancement);
    netx_put_u16(d + 584, id.bSwRevisionBugFix);
    netx_put_u16(d + 586, id.bSwRevisionInternalChange);
    d[588] = id.bSwRevisionPrefix;
    netx_put_u16(d + 592, id.usInstanceId);
    // The last field of the head; it ends at byte 600, where the first group header starts.
    netx_put_u32(d + 596, nGroups);

    // The pieces in order (head, group headers, submodules), each kept whole
    // within one packet.
    uint32_t pieceEnd[1 + PNS_CONFIG_MAX_API + PNS_CONFIG_MAX_FIXED];
    // Each entry of pieceEnd is an offset where the image may be cut. One group of four submodules
    // gives 600, 608, 648, 688, 728 and 768. k runs on across the groups, which works because
    // fixed[] keeps them in the same order.
    uint32_t nPieces = 0, at = PNS_CONFIG_HEAD, inOffset = 0, outOffset = 0, k = 0;
    pieceEnd[nPieces++] = at;
    for (uint32_t g = 0; g < nGroups; ++g) {
        netx_put_u32(d + at, groupApi[g]);
        netx_put_u32(d + at + 4, groupCount[g]);
        at += 8;
        pieceEnd[nPieces++] = at;
        for (uint32_t s = 0; s < groupCount[g]; ++s, ++k) {
            const PNS_USER_MODULE_DATA_T& e = *fixed[k];
            const uint32_t inLen = directionBytes(e.usInputType, e.ulInputCount);
            const uint32_t outLen = directionBytes(e.usOutputType, e.ulOutputCount);
            netx_put_u16(d + at, static_cast<uint16_t>(e.ulSlot));
            netx_put_u16(d + at + 2, static_cast<uint16_t>(e.ulSubslot));
            netx_put_u32(d + at + 4, e.ulModuleIdent);
            netx_put_u32(d + at + 8, e.ulSubmoduleIdent);
            netx_put_u32(d + at + 12, inLen);
            netx_put_u32(d + at + 16, outLen);
            netx_put_u32(d + at + 20, outOffset);
            netx_put_u32(d + at + 24, inOffset);
            // Advanced only after the entry is written, so the first submodule starts at offset 0.
            // Inputs of 6 and 4 bytes get offsets 0 and 6. Both directions count separately.
            inOffset += inLen;
            outOffset += outLen;
            // The entry fills 28 of its 40 bytes; the rest stays zero.
            at += PNS_CONFIG_SUBMODULE;
            pieceEnd[nPieces++] = at;
        }
    }

    // Packets of at most 1556 data bytes: 0 alone, else 0x80 first, 0xC0
    // middle, 0x40 last. All but the last wait for their confirmation here;
    // the last goes with the channel configuration (and re-initialisation).
    uint32_t start = 0, p = 0, packets = 0;
    while (p < nPieces) {
        uint32_t end = start;
        // Takes as many whole pieces as fit. With one group of 30 submodules the image has 1808
        // bytes: the first packet ends at 1528, after 23 submodules, and the second carries the
        // remaining 280.
        while (p < nPieces && pieceEnd[p] - start <= PNS_PACKET_DATA_MAX)
            end = pieceEnd[p++];
        if (end == start) // a fragment larger than a packet cannot happen with these sizes
            return NETX_SYSTEM_RecordError(PNS_E_FIXED_ENTRIES, kFacConfig | 5, 0, 0, start);
        const bool last = p == nPieces;
        const uint32_t ext = last ? (packets == 0 ? 0u : 0x40u) : (packets == 0 ? 0x80u : 0xC0u);
        header(gPacket, PNS_SET_CONFIGURATION_REQ, end - start, ext);
        std::memcpy(gPacket + NETX_PACKET_HEADER, d + start, end - start);
        ++packets;
        if (!last) {
            // The error is already recorded by transfer(), so it is only handed up.
            rc = transfer(ch, kFacConfig | 0x100);
            if (rc != 0)
                return rc;
        } else {
            // This path bypasses transfer(), so the old confirmation has to be cleared here.
            std::memset(gConfirmation, 0, sizeof gConfirmation);
            rc = DEV_InterfaceUser_ConfigureChannel(ch, gPacket, gConfirmation);
            if (rc != 0)
                return NETX_SYSTEM_RecordError(rc, kFacConfig | 6 | NETX_FACILITY_PASS_ON, 0, 0, 0);
        }
        start = end;
    }
    return 0;
}

// Each setting waits for its confirmation before the next is built. The first failure ends the
// sequence, with the earlier settings already accepted by the stack.
NETX_RESULT PNS_APP_SetOemParameters(CHANNELINSTANCE* ch)
{
    if (!ch)
        return NETX_SYSTEM_RecordError(NETX_E_NULL_ARGUMENT, kFacOem | 1, 0, 0, 0);
    struct Setting
    {
        uint32_t type;
        const PARAM_DATA_T* param;
        uint32_t size;
    };
    // Setting type, source parameter and value size in bytes. The type takes four more bytes in
    // the packet, so type 2 sends 20 data bytes and type 13 sends 6.
    const Setting settings[] = {{2, &PARAM_USER_tPROFINETIMSerialNumber, 16},
                                {3, &PARAM_USER_tPROFINETApplicationTimeout, 4},
                                {5, &PARAM_USER_tPROFINETImFlags, 4},
                                {11, &PARAM_USER_tPROFINETSupportIRT, 4},
                                {12, &PARAM_USER_tPROFINETSupportIOSupervisorAR, 4},
                                {13, &PARAM_USER_tPROFINETMinDeviceInterval, 2}};
    for (const Setting& s : settings) {
        header(gPacket, PNS_SET_OEM_PARAMETERS_REQ, 4 + s.size, 0);
        uint8_t* d = gPacket + NETX_PACKET_HEADER;
        std::memset(d, 0, 4 + s.size);
        netx_put_u32(d, s.type);
        // The serial number is text and needs blank padding; the other values are copied as they
        // are stored.
        const bool ok = s.type == 2 ? textField(*s.param, d + 4, 16, 16) : readParam(*s.param, d + 4, s.size);
        if (!ok)
            return NETX_SYSTEM_RecordError(PNS_E_IDENTITY_READ, kFacOem | 2, 0, 0, s.type);
        const NETX_RESULT rc = transfer(ch, kFacOem | 0x100);
        if (rc != 0)
            return rc;
    }
    return 0;
}

// Fills one record of 336 bytes, which the caller's buffer must be able to hold.
NETX_RESULT PNS_USER_BuildAssetRecord(uint16_t startIndex, uint8_t* r, uint32_t* length)
{
    if (!r || !length)
        return NETX_SYSTEM_RecordError(NETX_E_NULL_ARGUMENT, kFacAsset | 1, 0, 0, 0);
    // There is only the record at index 0. Any other start index succeeds with length 0 and leaves
    // the buffer untouched.
    if (startIndex != 0) {
        *length = 0;
        return 0;
    }
    std::memset(r, 0, PNS_ASSET_RECORD_SIZE);
    r[2] = 1;
    std::memcpy(r + 4, kAssetUuid, 16);
    r[20] = 2;
    r[30] = 1;
    r[34] = 10;
    bool ok = textField(PARAM_USER_tPROFINETIMAnnotation, r + 48, 64, 64);
    // The call stands before "&& ok" so that it runs even after an earlier failure; one unreadable
    // parameter does not empty the fields after it.
    ok = textField(PARAM_USER_tPROFINETIMOrderId, r + 112, 64, 64) && ok;
    std::memset(r + 176, ' ', 128);
    ok = textField(PARAM_USER_tPROFINETIMSerialNumber, r + 304, 16, 16) && ok;
    uint8_t b = 0;
    uint16_t hw = 0;
    uint32_t v = 0;
    ok = readParam(PARAM_USER_tPROFINETSwRevisionPrefix, &b, 1) && ok;
    r[320] = b;
    // Cleared before each read, so that a failed one does not repeat the previous revision number.
    b = 0;
    ok = readParam(PARAM_USER_tPROFINETSwRevision1, &b, 1) && ok;
    r[321] = b;
    b = 0;
    ok = readParam(PARAM_USER_tPROFINETSwRevision2, &b, 1) && ok;
    r[322] = b;
    b = 0;
    ok = readParam(PARAM_USER_tPROFINETSwRevision3, &b, 1) && ok;
    r[323] = b;
    ok = readParam(PARAM_USER_tPROFINETDeviceId, &v, 4) && ok;
    // The parameter has four bytes, the record field two: only the low 16 bits are kept.
    const uint16_t device = static_cast<uint16_t>(v);
    std::memcpy(r + 326, &device, 2);
    v = 0;
    ok = readParam(PARAM_USER_tPROFINETVendorId, &v, 4) && ok;
    const uint16_t vendor = static_cast<uint16_t>(v);
    std::memcpy(r + 328, &vendor, 2);
    ok = readParam(PARAM_USER_tPROFINETHwRevision, &hw, 2) && ok;
    std::memcpy(r + 334, &hw, 2);
    *length = PNS_ASSET_RECORD_SIZE;
    // The length is set even when a read failed, so the caller gets the record along with the
    // error.
    return ok ? 0 : NETX_SYSTEM_RecordError(PNS_E_IDENTITY_READ, kFacAsset | 2, 0, 0, 0);
}

} // extern "C"
