// The send ring: packets for the netX wait here until the send mailbox of
// their channel takes them, one per mailbox step.
#include "NetxApp.h"

#include "NetxAppInternal.h"
#include "NetxDpmLayout.h"
#include "NetxSystem.h"

#include <cstring>

using namespace netx_app;

namespace {

NETX_APP_SEND_SLOT_T* nextSlot(NETX_APP_SEND_SLOT_T* s)
{
    return s + 1 == netX_app_atSendMbxPktBuffer + NETX_APP_SEND_RING_SLOTS ? netX_app_atSendMbxPktBuffer : s + 1;
}

uint32_t queuedInRing()
{
    const auto head = netX_app_ptSendMbxPktBufferHead - netX_app_atSendMbxPktBuffer;
    const auto tail = netX_app_ptSendMbxPktBufferTail - netX_app_atSendMbxPktBuffer;
    return static_cast<uint32_t>((head - tail + NETX_APP_SEND_RING_SLOTS) % NETX_APP_SEND_RING_SLOTS);
}

} // namespace

namespace netx_app {

NETX_RESULT sendOne(uint32_t accepted)
{
    NETX_APP_SEND_SLOT_T* slot = netX_app_ptSendMbxPktBufferTail;
    const bool empty = slot == netX_app_ptSendMbxPktBufferHead;
    if (!empty && !slot->hChannel)
        return NETX_SYSTEM_RecordError(NETX_E_NULL_ARGUMENT, kFacSend | 1, 0, 0, 0);
    if (accepted == 0) {
        ++netX_app_tPacketCounter.ulNoAccept;
        return NETX_SYSTEM_RecordError(NETX_W_APP_NO_ACCEPT, kFacSend | 2, 0, 0, 0);
    }
    if (empty || netX_app_tApp.ulProcessingTimeLimitMs == 0)
        return 0;
    NETX_APP_PACKET_COUNTERS_T& n = countersOf(slot->hChannel);
    ++n.ulSendAttempts;
    const int32_t rc = DEV_PutPacket(slot->hChannel, slot->abPacket, slot->ulTimeout);
    if (rc == CIFX_NO_ERROR) {
        ++n.ulSent;
        netX_app_ptSendMbxPktBufferTail = nextSlot(slot);
        return 0;
    }
    const uint32_t cmd = netx_get_u32(slot->abPacket + NETX_PKT_CMD);
    if (rc == CIFX_DEV_MAILBOX_FULL) {
        ++n.ulBusy;
        return NETX_SYSTEM_RecordError(NETX_I_APP_BUSY, kFacSend | 3, 0, 0, cmd);
    }
    ++n.ulFailed;
    return NETX_SYSTEM_RecordError(NETX_E_APP_PUT, kFacSend | 4, 0, 0, static_cast<uint32_t>(rc));
}

} // namespace netx_app

extern "C" {

// The packet's length is its header's (the size argument is the caller's
// view of the same).
NETX_RESULT NETX_APP_SendPacket(CHANNELINSTANCE* ch, const uint8_t* p, uint32_t, uint32_t timeout, uint32_t type)
{
    if (!ch || !p)
        return NETX_SYSTEM_RecordError(NETX_E_NULL_ARGUMENT, kFacSend | 0x11, 0, 0, 0);
    const uint32_t cmd = netx_get_u32(p + NETX_PKT_CMD);
    const uint64_t total = uint64_t(NETX_PACKET_HEADER) + netx_get_u32(p + NETX_PKT_LEN);
    if (total > NETX_APP_PACKET_MAX)
        return NETX_SYSTEM_RecordError(NETX_E_APP_TOO_LONG, kFacSend | 0x12, 0, 0, cmd);
    if (type == 2)
        return NETX_SYSTEM_RecordError(NETX_E_APP_PLATFORM, kFacSend | 0x13, 0, 0, cmd);
    if (type > 2)
        return NETX_SYSTEM_RecordError(NETX_E_APP_SEND_TYPE, kFacSend | 0x14, 0, 0, type);
    NETX_APP_SEND_SLOT_T* head = netX_app_ptSendMbxPktBufferHead;
    NETX_APP_SEND_SLOT_T* next = nextSlot(head);
    // A put onto the read position would empty the ring and lose what waits:
    // the packet is refused and the ring kept.
    if (next == netX_app_ptSendMbxPktBufferTail) {
        ++netX_app_tNetXException.ulSendRingOverflows;
        return NETX_SYSTEM_RecordError(NETX_W_APP_RING_FULL, kFacSend | 0x15, 0, 0, cmd);
    }
    head->hChannel = ch;
    head->ulTimeout = timeout;
    std::memcpy(head->abPacket, p, static_cast<size_t>(total));
    netX_app_ptSendMbxPktBufferHead = next;
    NETX_APP_PACKET_COUNTERS_T& n = countersOf(ch);
    ++n.ulQueued;
    const uint32_t waiting = queuedInRing();
    if (waiting > n.ulHighWater)
        n.ulHighWater = waiting;
    return 0;
}

} // extern "C"
