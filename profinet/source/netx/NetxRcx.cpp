/*
 * Builds system packets, sends them over a given channel and evaluates what comes back. Requests
 * that wait for an answer pass through header and transfer, which use one static packet and one
 * static confirmation buffer, so such calls must not overlap and a confirmation must be used
 * before the next transfer. Link status indications take the other direction: they are evaluated,
 * then sent back as their own response. Link state and counters persist between calls until
 * RCXV2_APP_Init clears them.
 */
#include "NetxRcx.h"

#include "NetxDpmLayout.h"
#include "NetxSystem.h"
#include "NetxUser.h"

#include <cstring>

namespace {

// Component 0x013 system services, 0x0C1 rcX services.
const NETX_FACILITY_ID kFacCallback = 0x01310000u;
// Callers add 0x100 when they hand a facility to transfer, which keeps its checks apart from
// theirs: a driver error in a sent packet gives 0x01311101, a null channel 0x01311001.
const NETX_FACILITY_ID kFacSendPacket = 0x01311000u;
const NETX_FACILITY_ID kFacSetMac = 0x01312000u;
const NETX_FACILITY_ID kFacFirmware = 0x0C101000u;
const NETX_FACILITY_ID kFacLink = 0x0C102000u;
const NETX_FACILITY_ID kFacConfirmation = 0x0C103000u;
const NETX_FACILITY_ID kFacCounters = 0x0C104000u;

uint8_t gPacket[NETX_PACKET_MAX];
uint8_t gConfirmation[NETX_PACKET_MAX];

// Clears the header only, so fields not set here are 0 but the body keeps old bytes; callers with
// data must fill all of it. len counts the bytes after the header.
void header(uint8_t* p, uint32_t dest, uint32_t cmd, uint32_t len)
{
    std::memset(p, 0, NETX_PACKET_HEADER);
    netx_put_u32(p + NETX_PKT_DEST, dest);
    netx_put_u32(p + NETX_PKT_LEN, len);
    netx_put_u32(p + NETX_PKT_CMD, cmd);
}

// Sends the request already built in gPacket and waits for its confirmation. Two kinds of failure
// are told apart: check 1 is the driver's error, check 2 a non-zero state in the confirmation
// itself.
NETX_RESULT transfer(CHANNELINSTANCE* ch, uint32_t timeout, NETX_FACILITY_ID fac, uint32_t cnfSize)
{
    // Cleared first so that a short or missing confirmation cannot expose data from the previous
    // one.
    std::memset(gConfirmation, 0, sizeof gConfirmation);
    const int32_t rc = DEV_TransferPacket(ch, gPacket, gConfirmation, cnfSize, timeout,
                                          NETX_SYSTEM_CbfNotificationDEV_TransferPacket, nullptr);
    const uint32_t cmd = netx_get_u32(gPacket + NETX_PKT_CMD);
    if (rc != CIFX_NO_ERROR)
        return NETX_SYSTEM_RecordError(static_cast<NETX_RESULT>(rc), fac | 1, 0, 0, cmd);
    const uint32_t state = netx_get_u32(gConfirmation + NETX_PKT_STATE);
    if (state != 0)
        return NETX_SYSTEM_RecordError(state, fac | 2, 0, 0, cmd);
    return 0;
}

} // namespace

extern "C" {

RCXV2_LINK_STATUS_T rcxv2_app_tLinkStatus;
RCXV2_PACKET_COUNTER_T rcxv2_app_tPacketCounter;
// Called for packets that arrive while DEV_TransferPacket waits for its confirmation. Only the
// command is recorded, 0 for a null packet; the packet is not processed further.
void NETX_SYSTEM_CbfNotificationDEV_TransferPacket(void* ptPacket, void*)
{
    const uint32_t cmd = ptPacket ? netx_get_u32(static_cast<const uint8_t*>(ptPacket) + NETX_PKT_CMD) : 0;
    NETX_SYSTEM_RecordError(NETX_W_UNEXPECTED_PACKET, kFacCallback | 1, 0, 0, cmd);
}

// Sends a request without data. Type 0 waits for the confirmation and checks its state, type 1
// goes through NETX_APP_SendPacket, and type 2 puts the packet straight into the mailbox without
// evaluating a confirmation.
NETX_RESULT NETX_SYSTEM_SendPacket(CHANNELINSTANCE* ch, uint32_t cmd, uint32_t timeout, uint32_t type)
{
    if (!ch)
        return NETX_SYSTEM_RecordError(NETX_E_NULL_ARGUMENT, kFacSendPacket | 1, 0, 0, cmd);
    if (cmd == 0)
        return NETX_SYSTEM_RecordError(NETX_E_COMMAND_0, kFacSendPacket | 2, 0, 0, 0);
    header(gPacket, 0x20, cmd, 0);
    switch (type) {
    case 0:
        return transfer(ch, timeout, kFacSendPacket | 0x100, NETX_PACKET_MAX);
    case 1: {
        const NETX_RESULT rc = NETX_APP_SendPacket(ch, gPacket, NETX_PACKET_HEADER, timeout, 1);
        return rc ? NETX_SYSTEM_RecordError(rc, kFacSendPacket | 3 | NETX_FACILITY_PASS_ON, 0, 0, cmd) : 0;
    }
    case 2: {
        const int32_t rc = DEV_PutPacket(ch, gPacket, timeout);
        return rc ? NETX_SYSTEM_RecordError(static_cast<NETX_RESULT>(rc), kFacSendPacket | 4, 0, 0, cmd) : 0;
    }
    default:
        return NETX_SYSTEM_RecordError(NETX_E_SEND_TYPE, kFacSendPacket | 5, 0, 0, type);
    }
}

NETX_RESULT NETX_SYSTEM_SetMacAddress(CHANNELINSTANCE* ch, const uint8_t* mac)
{
    if (!ch)
        return NETX_SYSTEM_RecordError(NETX_E_NULL_ARGUMENT, kFacSetMac | 1, 0, 0, 0);
    if (!mac)
        return NETX_SYSTEM_RecordError(NETX_E_NULL_MAC, kFacSetMac | 2, 0, 0, 0);
    header(gPacket, 0, RCX_SET_MAC_ADDR_REQ, 12);
    // The 12-byte body is four zero bytes, the six address bytes at offset 4, and two zero bytes
    // at the end. It is cleared here because header leaves the body alone.
    std::memset(gPacket + NETX_PACKET_HEADER, 0, 12);
    std::memcpy(gPacket + NETX_PACKET_HEADER + 4, mac, 6);
    return transfer(ch, 5000, kFacSetMac | 0x100, NETX_PACKET_MAX);
}

NETX_RESULT RCXV2_APP_Init(void)
{
    std::memset(&rcxv2_app_tLinkStatus, 0, sizeof rcxv2_app_tLinkStatus);
    std::memset(&rcxv2_app_tPacketCounter, 0, sizeof rcxv2_app_tPacketCounter);
    return 0;
}

NETX_RESULT RCXV2_APP_ReadFirmwareIdent(CHANNELINSTANCE* ch, int32_t id)
{
    if (!ch)
        return NETX_SYSTEM_RecordError(NETX_E_NULL_ARGUMENT, kFacFirmware | 1, 0, 0, 0);
    header(gPacket, 0, RCX_FIRMWARE_IDENT_REQ, 4);
    netx_put_u32(gPacket + NETX_PACKET_HEADER, static_cast<uint32_t>(id));
    // Counted before the transfer, so requests that fail are included.
    ++rcxv2_app_tPacketCounter.ulFirmwareIdentSent;
    const NETX_RESULT rc = transfer(ch, 5000, kFacFirmware | 0x100, 116);
    if (rc != 0)
        return rc;
    // The data is read directly from the shared confirmation buffer, so no other transfer may come
    // between the two calls.
    const NETX_RESULT v = NETX_USER_SetStackVersion(id, gConfirmation + NETX_PACKET_HEADER);
    return v ? NETX_SYSTEM_RecordError(v, kFacFirmware | 2 | NETX_FACILITY_PASS_ON, 0, 0, 0) : 0;
}

// Turns the caller's buffer into the response in place, so the indication's header is changed on
// return. The port data behind it stays readable, because only header fields are rewritten.
NETX_RESULT RCXV2_APP_HandleLinkStatusInd(NETX_APP_T* app, uint8_t* ind)
{
    if (!app || !ind || !app->hCommChannel)
        return NETX_SYSTEM_RecordError(NETX_E_NULL_ARGUMENT, kFacLink | 1, 0, 0, 0);
    netx_put_u32(ind + NETX_PKT_STATE, 0);
    netx_put_u32(ind + NETX_PKT_LEN, 0);
    // Setting bit 0 makes the response command: 0x2F8A becomes 0x2F8B.
    netx_put_u32(ind + NETX_PKT_CMD, netx_get_u32(ind + NETX_PKT_CMD) | 1u);
    RCXV2_PACKET_COUNTER_T& n = rcxv2_app_tPacketCounter;
    ++n.ulLinkStatusInd;
    RCXV2_LINK_STATUS_T fresh;
    for (int i = 0; i < 2; ++i) {
        // Each port entry is four 32-bit values, so the second one starts 16 bytes after the
        // first.
        const uint8_t* e = ind + NETX_PACKET_HEADER + 16 * i;
        RCXV2_LINK_PORT_T& p = fresh.atPort[i];
        p.ulPort = netx_get_u32(e);
        p.ulFullDuplex = netx_get_u32(e + 4);
        p.ulLinkUp = netx_get_u32(e + 8);
        p.ulSpeed = netx_get_u32(e + 12);
        // An entry with a port above 1 has no link counters and is skipped for them, but its
        // values are still stored with the rest.
        if (p.ulPort > 1) {
            ++n.ulInvalidPort;
            continue;
        }
        const RCXV2_LINK_PORT_T& old = rcxv2_app_tLinkStatus.atPort[i];
        // Only changes are counted. After initialisation the old value is 0, so a first report of
        // link up counts while a first link down does not. Values other than 1 count as down.
        if (p.ulLinkUp != old.ulLinkUp) {
            if (p.ulLinkUp == 1)
                ++(p.ulPort == 0 ? n.ulPort0LinkUp : n.ulPort1LinkUp);
            else
                ++(p.ulPort == 0 ? n.ulPort0LinkDown : n.ulPort1LinkDown);
        }
    }
    // Stored only after the loop, which still needs the previous state for its comparison.
    rcxv2_app_tLinkStatus = fresh;
    const NETX_RESULT rc = NETX_APP_SendPacket(static_cast<CHANNELINSTANCE*>(app->hCommChannel), ind,
                                               NETX_PACKET_HEADER, app->ulResponseTimeout, 1);
    return rc ? NETX_SYSTEM_RecordError(rc, kFacLink | 2 | NETX_FACILITY_PASS_ON, 0, 0, 0) : 0;
}

// Accepts command 0x2F87 only. Any other command returns RCX_E_NOT_MINE, so a caller must not take
// each non-zero result for a failure.
NETX_RESULT RCXV2_APP_HandleConfirmation(NETX_APP_T*, const uint8_t* p)
{
    if (!p)
        return NETX_SYSTEM_RecordError(NETX_E_NULL_ARGUMENT, kFacConfirmation | 1, 0, 0, 0);
    if (netx_get_u32(p + NETX_PKT_CMD) != 0x2F87u)
        return RCX_E_NOT_MINE; // offered to the next module; nothing to record
    const uint32_t state = netx_get_u32(p + NETX_PKT_STATE);
    if (state == 0) {
        ++rcxv2_app_tPacketCounter.ul2F87Ok;
        return 0;
    }
    ++rcxv2_app_tPacketCounter.ul2F87Error;
    return NETX_SYSTEM_RecordError(state, kFacConfirmation | 2, 0, 0, 0x2F87u);
}

// Hands out the address of the live counters, not a copy, so the values go on changing and the
// caller must not free them.
NETX_RESULT RCXV2_APP_GetCounters(RCXV2_PACKET_COUNTER_T** out)
{
    if (!out)
        return NETX_SYSTEM_RecordError(RCX_E_NULL_COUNTERS, kFacCounters | 1, 0, 0, 0);
    *out = &rcxv2_app_tPacketCounter;
    return 0;
}

} // extern "C"
