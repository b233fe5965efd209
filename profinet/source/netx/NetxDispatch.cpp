// Packets from the netX: at most one received per channel and mailbox step,
// indications handed to the protocol stack's application, confirmations to
// the modules that own their commands; answers go back through the ring.
#include "NetxApp.h"

#include "NetxAppInternal.h"
#include "NetxDpmLayout.h"
#include "NetxFile.h"
#include "NetxRcx.h"
#include "NetxSystem.h"
#include "PnsApp.h"

#include <cstring>

using namespace netx_app;

namespace {

// Shared by both channels and by polling and notification: a packet in it lasts only until the
// next receive.
uint8_t gReceive[NETX_APP_PACKET_MAX];

// Only class 21 has a handler here. For other classes the netX still gets an answer with an
// unsupported status, and the caller gets the error code whether or not that answer could be sent.
NETX_RESULT indication(CHANNELINSTANCE* ch, uint8_t* p)
{
    ++countersOf(ch).ulIndications;
    const uint16_t cls = netX_app_tStackClass.usProtocolClass;
    if (cls == 21)
        return PNS_APP_ProcessIndication(&netX_app_tApp, p);
    const NETX_RESULT code = unsupportedClass(cls) ? NETX_E_APP_UNSUPPORTED : NETX_E_APP_BAD_CLASS;
    ++countersOf(ch).ulUnhandled;
    // Recorded before the response is made, because NETX_APP_SendResponse changes the command in
    // this same buffer.
    NETX_SYSTEM_RecordError(code, kFacIndication | 1, 0, 0, netx_get_u32(p + NETX_PKT_CMD));
    NETX_APP_SendResponse(ch, p, NETX_APP_STATUS_UNSUPPORTED, 0, netX_app_tApp.ulResponseTimeout);
    return code;
}

// System channel confirmations are offered to two modules, those of the communication channel go
// to the protocol stack.
NETX_RESULT confirmation(CHANNELINSTANCE* ch, uint8_t* p)
{
    NETX_APP_PACKET_COUNTERS_T& n = countersOf(ch);
    ++n.ulConfirmations;
    if (netx_get_u32(p + NETX_PKT_STATE) != 0)
        ++n.ulConfirmationsWithStatus;
    const uint32_t cmd = netx_get_u32(p + NETX_PKT_CMD);
    if (ch->fIsSysDevice) {
        // Both modules see the packet even if the first one takes it; only so can a command
        // claimed by both be noticed below.
        const NETX_RESULT rcx = RCXV2_APP_HandleConfirmation(&netX_app_tApp, p);
        const NETX_RESULT file = FILE_APP_HandleConfirmation(&netX_app_tApp, p);
        const bool rcxDeclined = rcx == RCX_E_NOT_MINE, fileDeclined = file == FILE_E_NOT_MINE;
        if (rcxDeclined && fileDeclined) {
            ++n.ulUnhandled;
            return NETX_SYSTEM_RecordError(NETX_E_APP_NOBODY, kFacConfirmation | 1, 0, 0, cmd);
        }
        // From here at least one module took the packet. Two zeros mean both did; otherwise an
        // error is returned, the first module's before the second's.
        if (rcx == 0 && file == 0)
            return NETX_SYSTEM_RecordError(NETX_E_APP_TWICE, kFacConfirmation | 2, 0, 0, cmd);
        if (!rcxDeclined && rcx != 0)
            return rcx;
        if (!fileDeclined && file != 0)
            return file;
        return 0;
    }
    const uint16_t cls = netX_app_tStackClass.usProtocolClass;
    if (cls == 21)
        return PNS_APP_ProcessConfirmation(&netX_app_tApp, p);
    ++n.ulUnhandled;
    return NETX_SYSTEM_RecordError(unsupportedClass(cls) ? NETX_E_APP_UNSUPPORTED : NETX_E_APP_BAD_CLASS,
                                   kFacConfirmation | 3, 0, 0, cmd);
}

// Receives at most one packet from the channel and hands it on.
NETX_RESULT receiveOne(CHANNELINSTANCE* ch, uint32_t waiting)
{
    NETX_APP_PACKET_COUNTERS_T& n = countersOf(ch);
    ++n.ulReceiveAttempts;
    // Entry 0 is the limit of the system channel, entry 1 that of the communication channel. A
    // limit of 0 turns the backlog count off.
    const uint32_t limit = netx_app_tMaxNoOfMbxEntries.aulEntries[ch->fIsSysDevice ? 0 : 1];
    if (waiting != 0 && limit != 0 && waiting >= limit)
        ++n.ulBacklogAtLimit;
    // A count of 0 is checked against the receive bit without waiting, so a packet that came in
    // after the count was read is fetched in this step.
    if (waiting == 0) {
        if (!DEV_WaitForBitState(ch, ch->tRecvMbx.bHandshakeBit, 0, 0))
            return 0;
        NETX_SYSTEM_RecordError(NETX_I_APP_NEW_PACKET, kFacReceive | 1, 0, 0, 0);
    }
    // Marks only the fetch itself; the flag is down again before the packet is handled.
    netX_app_btReceivePktBusy = 1;
    const int32_t rc = DEV_GetPacket(ch, gReceive, sizeof gReceive, 0);
    netX_app_btReceivePktBusy = 0;
    // Finding no packet is no failure: it is counted and recorded, and the step returns 0.
    if (rc == CIFX_DEV_GET_NO_PACKET) {
        ++n.ulReceiveNoPacket;
        NETX_SYSTEM_RecordError(NETX_I_APP_NO_PACKET, kFacReceive | 2, 0, 0, 0);
        return 0;
    }
    if (rc != CIFX_NO_ERROR) {
        ++n.ulReceiveFailed;
        return NETX_SYSTEM_RecordError(NETX_E_APP_RECEIVE, kFacReceive | 3, 0, 0, static_cast<uint32_t>(rc));
    }
    ++n.ulReceived;
    return NETX_APP_HandlePacket(ch, gReceive);
}


} // namespace

extern "C" {

// Turns the received packet into its answer in place; the other header fields stay as they came.
// The caller must already have put length data bytes behind the header.
NETX_RESULT NETX_APP_SendResponse(CHANNELINSTANCE* ch, uint8_t* p, uint32_t status, uint32_t length,
                                  uint32_t timeout)
{
    if (!ch || !p)
        return NETX_SYSTEM_RecordError(NETX_E_NULL_ARGUMENT, kFacSend | 0x21, 0, 0, 0);
    netx_put_u32(p + NETX_PKT_STATE, status);
    netx_put_u32(p + NETX_PKT_LEN, length);
    // Bit 0 marks the answer to a command, so 0x2F02 goes back as 0x2F03.
    netx_put_u32(p + NETX_PKT_CMD, netx_get_u32(p + NETX_PKT_CMD) | 1u);
    return NETX_APP_SendPacket(ch, p, NETX_PACKET_HEADER + length, timeout, 1);
}

// The lowest command bit decides: odd commands are confirmations, even ones indications.
NETX_RESULT NETX_APP_HandlePacket(CHANNELINSTANCE* ch, uint8_t* p)
{
    if (!ch || !p)
        return NETX_SYSTEM_RecordError(NETX_E_NULL_ARGUMENT, kFacReceive | 4, 0, 0, 0);
    return (netx_get_u32(p + NETX_PKT_CMD) & 1u) ? confirmation(ch, p) : indication(ch, p);
}

// Returns the last error of the step, so a later failure hides an earlier one; each receive and
// send is still tried after a failing one.
NETX_RESULT NETX_APP_PollMailboxes(void)
{
    CHANNELINSTANCE* comm = commChannel();
    CHANNELINSTANCE* sys = systemChannel();
    if (!comm && !sys)
        return NETX_SYSTEM_RecordError(NETX_E_NULL_ARGUMENT, kFacPoll | 1, 0, 0, 0);
    NETX_RESULT last = 0;
    if (comm) {
        uint32_t recv = 0, send = 0;
        if (DEV_GetMBXState(comm, &recv, &send) != CIFX_NO_ERROR)
            return NETX_SYSTEM_RecordError(NETX_E_APP_MBX_COMM, kFacPoll | 2, 0, 0, 0);
        // Receiving comes before sending so that an answer queued while the packet is handled can
        // leave in the same step.
        NETX_RESULT rc = receiveOne(comm, recv);
        if (rc)
            last = rc;
        rc = sendOne(send);
        if (rc)
            last = rc;
    }
    if (sys) {
        uint32_t recv = 0, send = 0;
        if (DEV_GetMBXState(sys, &recv, &send) != CIFX_NO_ERROR) {
            last = NETX_SYSTEM_RecordError(NETX_E_APP_MBX_SYS, kFacPoll | 3, 0, 0, 0);
        } else {
            const NETX_RESULT rc = receiveOne(sys, recv);
            if (rc)
                last = rc;
        }
    }
    return last;
}

// Registered for the mailboxes of the communication channels. The data must point to at least four
// bytes, which are copied because their alignment is not known.
void NETX_APP_HandleIrqMbxNotification(uint32_t type, uint32_t, void* data, void* user)
{
    ++netX_app_tNetXStatus.ulIrqMbx;
    if (!user || !data) {
        ++netX_app_tNetXException.ulNotificationFailures;
        NETX_SYSTEM_RecordError(NETX_E_NULL_ARGUMENT, kFacIrq | 1, 0, 0, type);
        return;
    }
    uint32_t count;
    std::memcpy(&count, data, sizeof count);
    CHANNELINSTANCE* ch = commChannel();
    switch (type) {
    // Type 1 brings the number of waiting packets. A zero is only noted: receiveOne then looks at
    // the receive bit itself.
    case 1:
        if (count == 0)
            NETX_SYSTEM_RecordError(NETX_I_APP_ZERO_COUNT, kFacIrq | 2, 0, 0, 0);
        if (ch)
            receiveOne(ch, count);
        return;
    case 2:
        // Keeps the low 16 bits of the count.
        netX_app_usPacketsAccepted = static_cast<uint16_t>(count);
        return;
    default:
        ++netX_app_tNetXException.ulNotificationFailures;
        NETX_SYSTEM_RecordError(NETX_E_APP_NOTIFY_TYPE, kFacIrq | 3, 0, 0, type);
    }
}

} // extern "C"
