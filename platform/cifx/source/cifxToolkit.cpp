/*
 * Talks to a netX device through its dual-port memory, using the read and write functions held in
 * the device record. Each handshake bit exists twice, in the host's flags and in the netX's, and
 * whether the two copies match tells whose turn it is with the mailbox, COS word or data area
 * behind it. The host hands over by toggling its own copy, always after the data has been moved.
 * Packet, COS, bus and init calls build on reading, waiting for and toggling these bits, and share
 * the flags cached in the channel record. With interrupts enabled, a service routine detects flag
 * changes and a deferred handler passes them on.
 */
#include "cifxToolkit.h"

#include "NetxDpmLayout.h"

#include <cstring>

namespace {

// Low byte first whatever the host's byte order: the bytes 01 02 00 00 give 0x0201.
uint32_t le32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// An 8-bit cell keeps the netX flags in byte 2 and the host flags in byte 3; a 16-bit cell keeps
// them in bytes 0-1 and 2-3. For a cell at 0x200 the netX flags are thus at 0x202 or 0x200, the
// host flags at 0x203 or 0x202.
uint32_t netxOffset(const CHANNELINSTANCE* c)
{
    return c->bHandshakeWidth == 8 ? c->ulHandshakeCell + 2 : c->ulHandshakeCell;
}

uint32_t hostOffset(const CHANNELINSTANCE* c)
{
    return c->bHandshakeWidth == 8 ? c->ulHandshakeCell + 3 : c->ulHandshakeCell + 2;
}

uint32_t flagBytes(const CHANNELINSTANCE* c)
{
    return c->bHandshakeWidth == 8 ? 1 : 2;
}

// Compares the cached flags, so the answer is as old as the last DEV_ReadHandshakeFlags. Host
// 0x0004 against netX 0x000C: bit 2 is equal, bit 3 differs.
bool bitsEqual(const CHANNELINSTANCE* c, uint32_t bit)
{
    const uint16_t m = static_cast<uint16_t>(1u << bit);
    return ((c->usHostFlags ^ c->usNetxFlags) & m) == 0;
}

} // namespace

extern "C" {

void HWIF_READN(DEVICEINSTANCE* d, uint32_t off, void* data, uint32_t len)
{
    d->pfnHwIfRead(d, off, data, len);
}

void HWIF_WRITEN(DEVICEINSTANCE* d, uint32_t off, const void* data, uint32_t len)
{
    d->pfnHwIfWrite(d, off, data, len);
}

// The COS check at the end runs after the lock is released, because DEV_ToggleBit takes the same
// lock again. DEV_CheckCOSFlags works on the cached flags and does not call back here, so there is
// no recursion.
void DEV_ReadHandshakeFlags(CHANNELINSTANCE* c, int fReadHostFlags, int fLockNeeded)
{
    if (fLockNeeded)
        OS_EnterLock(c->pvLock);
    uint8_t b[2] = {};
    HWIF_READN(c->ptDevice, netxOffset(c), b, flagBytes(c));
    c->usNetxFlags = static_cast<uint16_t>(b[0] | (flagBytes(c) == 2 ? b[1] << 8 : 0));
    if (fReadHostFlags) {
        HWIF_READN(c->ptDevice, hostOffset(c), b, flagBytes(c));
        c->usHostFlags = static_cast<uint16_t>(b[0] | (flagBytes(c) == 2 ? b[1] << 8 : 0));
    }
    if (fLockNeeded)
        OS_LeaveLock(c->pvLock);
    // Without interrupts a new netX COS word is taken whenever the flags are
    // read, so the netX can signal the next one.
    if (!c->fIsSysDevice && !c->ptDevice->fIrqEnabled && !bitsEqual(c, 3))
        DEV_CheckCOSFlags(c);
}

// Expects freshly read flags in the record. The word is read before the toggle, since the toggle
// tells the netX that it may put the next one there.
int DEV_CheckCOSFlags(CHANNELINSTANCE* c)
{
    if (bitsEqual(c, 3))
        return 0;
    uint8_t b[4];
    HWIF_READN(c->ptDevice, c->fIsSysDevice ? NETX_DPM_SYS_STATUS : c->ulCommonStatus, b, 4);
    c->ulDeviceCOS = le32(b);
    DEV_ToggleBit(c, NETX_HSF_COS_NETX);
    return 1;
}

// Writes the host flags as a whole from the cached copy, so that copy must match the DPM
// beforehand or other bits would flip as well. The lock keeps two concurrent toggles from losing
// one. With mask 0x20, 0x10 becomes 0x30 and the next call restores 0x10.
void DEV_ToggleBit(CHANNELINSTANCE* c, uint16_t mask)
{
    OS_EnterLock(c->pvLock);
    c->usHostFlags ^= mask;
    const uint8_t b[2] = {static_cast<uint8_t>(c->usHostFlags), static_cast<uint8_t>(c->usHostFlags >> 8)};
    HWIF_WRITEN(c->ptDevice, hostOffset(c), b, flagBytes(c));
    OS_LeaveLock(c->pvLock);
}

// The system channel shows readiness in its handshake flags, a communication channel in the first
// word of its common status. The second way also refreshes ulDeviceCOS, but acknowledges nothing.
int DEV_IsReady(CHANNELINSTANCE* c)
{
    if (c->fIsSysDevice) {
        DEV_ReadHandshakeFlags(c, 0, 1);
        return (c->usNetxFlags & NETX_HSF_READY) != 0;
    }
    uint8_t b[4];
    HWIF_READN(c->ptDevice, c->ulCommonStatus, b, 4);
    c->ulDeviceCOS = le32(b);
    return (c->ulDeviceCOS & NETX_COS_READY) != 0;
}

int DEV_IsRunning(CHANNELINSTANCE* c)
{
    if (c->fIsSysDevice)
        return DEV_IsReady(c);
    uint8_t b[4];
    HWIF_READN(c->ptDevice, c->ulCommonStatus, b, 4);
    c->ulDeviceCOS = le32(b);
    return (c->ulDeviceCOS & (NETX_COS_READY | NETX_COS_RUN)) == (NETX_COS_READY | NETX_COS_RUN);
}

// The state is tested before the time, so a timeout of 0 means exactly one look. The unsigned
// difference survives a counter wrap: from 0xFFFFFFF0 to 0x10 counts as 32 ms.
int DEV_WaitForBitState(CHANNELINSTANCE* c, uint32_t bit, int fEqual, uint32_t timeout)
{
    const uint32_t start = OS_GetMilliSecCounter();
    for (;;) {
        DEV_ReadHandshakeFlags(c, 0, 1);
        if (bitsEqual(c, bit) == (fEqual != 0))
            return 1;
        if (timeout == 0 || OS_GetMilliSecCounter() - start >= timeout)
            return 0;
        OS_Sleep(1);
    }
}

// A differing receive bit means a packet is waiting, an equal send bit means the send mailbox is
// free. The counter at the start of a mailbox is read only in that state; otherwise the count
// stays 0.
int32_t DEV_GetMBXState(CHANNELINSTANCE* c, uint32_t* recv, uint32_t* send)
{
    if (!recv || !send)
        return CIFX_INVALID_POINTER;
    DEV_ReadHandshakeFlags(c, 0, 1);
    uint8_t b[2];
    *recv = 0;
    *send = 0;
    if (!bitsEqual(c, c->tRecvMbx.bHandshakeBit)) {
        HWIF_READN(c->ptDevice, c->tRecvMbx.ulOffset, b, 2);
        *recv = static_cast<uint32_t>(b[0] | b[1] << 8);
    }
    if (bitsEqual(c, c->tSendMbx.bHandshakeBit)) {
        HWIF_READN(c->ptDevice, c->tSendMbx.ulOffset, b, 2);
        *send = static_cast<uint32_t>(b[0] | b[1] << 8);
    }
    return CIFX_NO_ERROR;
}

int32_t DEV_PutPacket(CHANNELINSTANCE* c, const void* pkt, uint32_t timeout)
{
    if (!pkt)
        return CIFX_INVALID_POINTER;
    const uint8_t* p = static_cast<const uint8_t*>(pkt);
    const uint32_t total = NETX_PACKET_HEADER + le32(p + NETX_PKT_LEN);
    // The second test catches a wrapped sum: a length field of 0xFFFFFFFF makes total one less
    // than the header size.
    if (total > c->tSendMbx.ulSize || total < NETX_PACKET_HEADER)
        return CIFX_INVALID_BUFFERSIZE;
    if (!DEV_IsReady(c))
        return CIFX_DEV_NOT_READY;
    if (!DEV_WaitForBitState(c, c->tSendMbx.bHandshakeBit, 1, timeout))
        return CIFX_DEV_MAILBOX_FULL;
    // The packet must be in the mailbox before the toggle, which hands the mailbox to the netX.
    HWIF_WRITEN(c->ptDevice, c->tSendMbx.ulOffset + NETX_MBX_HEADER, p, total);
    DEV_ToggleBit(c, c->tSendMbx.usMask);
    return CIFX_NO_ERROR;
}

int32_t DEV_GetPacket(CHANNELINSTANCE* c, void* pkt, uint32_t size, uint32_t timeout)
{
    if (!pkt)
        return CIFX_INVALID_POINTER;
    if (size < NETX_PACKET_HEADER)
        return CIFX_INVALID_BUFFERSIZE;
    if (!DEV_IsReady(c))
        return CIFX_DEV_NOT_READY;
    if (!DEV_WaitForBitState(c, c->tRecvMbx.bHandshakeBit, 0, timeout))
        return CIFX_DEV_GET_NO_PACKET;
    uint8_t* p = static_cast<uint8_t*>(pkt);
    const uint32_t at = c->tRecvMbx.ulOffset + NETX_MBX_HEADER;
    HWIF_READN(c->ptDevice, at, p, NETX_PACKET_HEADER);
    // The length comes from the chip: never copy more than the mailbox
    // holds or the caller's buffer takes.
    const uint64_t total = uint64_t(NETX_PACKET_HEADER) + le32(p + NETX_PKT_LEN);
    // A sum beyond 32 bits is cut here, but it also exceeds the mailbox size, so the branch below
    // replaces the value.
    uint32_t copy = static_cast<uint32_t>(total);
    int32_t rc = CIFX_NO_ERROR;
    // With a 1500-byte mailbox and a 200-byte buffer, a 300-byte packet delivers its first 200
    // bytes together with CIFX_INVALID_BUFFERSIZE.
    if (total > c->tRecvMbx.ulSize || total > size) {
        copy = c->tRecvMbx.ulSize < size ? c->tRecvMbx.ulSize : size;
        rc = CIFX_INVALID_BUFFERSIZE;
    }
    if (copy > NETX_PACKET_HEADER)
        HWIF_READN(c->ptDevice, at + NETX_PACKET_HEADER, p + NETX_PACKET_HEADER, copy - NETX_PACKET_HEADER);
    // Toggled for a truncated packet too, otherwise it would block the mailbox; its remainder is
    // lost.
    DEV_ToggleBit(c, c->tRecvMbx.usMask);
    return rc;
}

// The put and the wait for the confirmation each get the full timeout, so the call can last about
// twice as long. With a timeout of 0 the request may still go out, but no confirmation is read.
int32_t DEV_TransferPacket(CHANNELINSTANCE* c, const void* send, void* recv, uint32_t recvSize, uint32_t timeout,
                           PFN_RECV_PACKET pfnRecvPacket, void* pvUser)
{
    int32_t rc = DEV_PutPacket(c, send, timeout);
    if (rc != CIFX_NO_ERROR)
        return rc;
    const uint32_t cmd = le32(static_cast<const uint8_t*>(send) + NETX_PKT_CMD);
    const uint32_t start = OS_GetMilliSecCounter();
    for (;;) {
        const uint32_t spent = OS_GetMilliSecCounter() - start;
        if (spent >= timeout)
            return CIFX_DEV_GET_NO_PACKET;
        rc = DEV_GetPacket(c, recv, recvSize, timeout - spent);
        if (rc == CIFX_DEV_GET_NO_PACKET)
            return rc;
        const uint32_t got = le32(static_cast<const uint8_t*>(recv) + NETX_PKT_CMD);
        // Only the command is compared, so a truncated confirmation also ends the loop, with its
        // error code.
        if (got == cmd + 1)
            return rc;
        // The next round reuses recv, so the callback must copy what it wants to keep. Without a
        // callback the packet is dropped.
        if (rc == CIFX_NO_ERROR && pfnRecvPacket)
            pfnRecvPacket(recv, pvUser);
    }
}

int32_t DEV_SendHostCOS(CHANNELINSTANCE* c, uint32_t cos, uint32_t timeout)
{
    // Stored even if the send fails; DEV_BusState and DEV_DoChannelInit build their next word on
    // it.
    c->ulHostCOS = cos;
    const uint32_t bit = 2;
    DEV_ReadHandshakeFlags(c, 0, 1);
    // A differing bit means the netX has not yet taken the previous word, which must not be
    // overwritten.
    if (!bitsEqual(c, bit)) {
        if (timeout == 0)
            return CIFX_NO_ERROR; // only the host's copy changes
        if (!DEV_WaitForBitState(c, bit, 1, timeout))
            return CIFX_DEV_FUNCTION_TIMEOUT;
    }
    uint8_t b[4] = {static_cast<uint8_t>(cos), static_cast<uint8_t>(cos >> 8), static_cast<uint8_t>(cos >> 16),
                    static_cast<uint8_t>(cos >> 24)};
    HWIF_WRITEN(c->ptDevice, c->ulControlBlock, b, 4);
    // Makes the bits differ; the netX acknowledges by making them equal again, which the wait
    // below looks for. Together with the wait above, a call can use the timeout twice.
    DEV_ToggleBit(c, NETX_HSF_COS_HOST);
    if (timeout != 0 && !DEV_WaitForBitState(c, bit, 1, timeout))
        return CIFX_DEV_FUNCTION_TIMEOUT;
    return CIFX_NO_ERROR;
}

int32_t DEV_DoChannelInit(CHANNELINSTANCE* c, uint32_t timeout)
{
    const uint32_t cos = (c->ulHostCOS & ~uint32_t(NETX_APP_COS_BUS_ON_ENABLE)) | NETX_APP_COS_INITIALIZATION
                         | NETX_APP_COS_INITIALIZATION_ENABLE;
    const int32_t rc = DEV_SendHostCOS(c, cos, timeout);
    // Dropped from the host's copy whatever the result, so that a later COS word does not request
    // another initialization.
    c->ulHostCOS &= ~uint32_t(NETX_APP_COS_INITIALIZATION | NETX_APP_COS_INITIALIZATION_ENABLE);
    return rc;
}

int32_t DEV_DoSystemBootstart(CHANNELINSTANCE* c, uint32_t timeout)
{
    if (!c || !c->fIsSysDevice)
        return CIFX_INVALID_POINTER;
    const uint32_t cookie = NETX_SYS_RESET_COOKIE;
    const uint8_t b[4] = {static_cast<uint8_t>(cookie), static_cast<uint8_t>(cookie >> 8),
                          static_cast<uint8_t>(cookie >> 16), static_cast<uint8_t>(cookie >> 24)};
    HWIF_WRITEN(c->ptDevice, NETX_DPM_SYS_CONTROL, b, 4);
    // Fetches the host flags from the DPM first, so that the reset bits are added to what is
    // really set there.
    DEV_ReadHandshakeFlags(c, 1, 1);
    OS_EnterLock(c->pvLock);
    c->usHostFlags = static_cast<uint16_t>(c->usHostFlags | NETX_HSF_SYS_RESET | NETX_HSF_SYS_BOOTSTART);
    const uint8_t flags = static_cast<uint8_t>(c->usHostFlags);
    HWIF_WRITEN(c->ptDevice, hostOffset(c), &flags, 1);
    OS_LeaveLock(c->pvLock);
    uint32_t start = OS_GetMilliSecCounter();
    // The drop has to be seen first; otherwise the ready flag left from before the reset would
    // pass for a finished restart. Each of the two loops has its own timeout.
    while (DEV_IsReady(c)) {
        if (OS_GetMilliSecCounter() - start >= timeout)
            return CIFX_DEV_RESET_TIMEOUT;
        OS_Sleep(1);
    }
    start = OS_GetMilliSecCounter();
    while (!DEV_IsReady(c)) {
        if (OS_GetMilliSecCounter() - start >= timeout)
            return CIFX_DEV_NOT_READY;
        OS_Sleep(1);
    }
    // The cached host flags date from before the restart, and later toggles would write them back.
    DEV_ReadHandshakeFlags(c, 1, 1);
    return CIFX_NO_ERROR;
}

int32_t DEV_TriggerWatchdog(CHANNELINSTANCE* c, uint32_t* value)
{
    if (!value)
        return CIFX_INVALID_POINTER;
    if (!DEV_IsRunning(c))
        return CIFX_DEV_NOT_RUNNING;
    uint8_t b[4];
    // The bytes are passed on unchanged and decoded only for the caller.
    HWIF_READN(c->ptDevice, c->ulCommonStatus + 20, b, 4);
    HWIF_WRITEN(c->ptDevice, c->ulControlBlock + 4, b, 4);
    *value = le32(b);
    return CIFX_NO_ERROR;
}

int32_t DEV_BusState(CHANNELINSTANCE* c, uint32_t cmd, uint32_t* state, uint32_t timeout)
{
    if (!state)
        return CIFX_INVALID_POINTER;
    uint8_t b[4];
    uint32_t cos = c->ulHostCOS;
    switch (cmd) {
    case CIFX_BUS_STATE_GETSTATE:
        HWIF_READN(c->ptDevice, c->ulCommonStatus, b, 4);
        c->ulDeviceCOS = le32(b);
        *state = (c->ulDeviceCOS & NETX_COS_BUS_ON) ? CIFX_BUS_STATE_ON : CIFX_BUS_STATE_OFF;
        return CIFX_NO_ERROR;
    case CIFX_BUS_STATE_ON:
        cos |= NETX_APP_COS_BUS_ON | NETX_APP_COS_BUS_ON_ENABLE;
        break;
    case CIFX_BUS_STATE_OFF:
        cos = (cos & ~uint32_t(NETX_APP_COS_BUS_ON)) | NETX_APP_COS_BUS_ON_ENABLE;
        break;
    default:
        return CIFX_INVALID_COMMAND;
    }
    const int32_t rc = DEV_SendHostCOS(c, cos, timeout);
    // The enable bit belongs to this one request; the bus-on bit stays in the copy, so later COS
    // words repeat the chosen state.
    c->ulHostCOS &= ~uint32_t(NETX_APP_COS_BUS_ON_ENABLE);
    if (rc != CIFX_NO_ERROR)
        return rc;
    const uint32_t want = cmd == CIFX_BUS_STATE_ON ? NETX_COS_BUS_ON : 0;
    const uint32_t start = OS_GetMilliSecCounter();
    for (;;) {
        HWIF_READN(c->ptDevice, c->ulCommonStatus, b, 4);
        c->ulDeviceCOS = le32(b);
        if ((c->ulDeviceCOS & NETX_COS_BUS_ON) == want) {
            *state = cmd;
            return CIFX_NO_ERROR;
        }
        // One look only: the netX has not followed yet, so the state reported is the opposite of
        // the one requested.
        if (timeout == 0) {
            *state = cmd == CIFX_BUS_STATE_ON ? CIFX_BUS_STATE_OFF : CIFX_BUS_STATE_ON;
            return CIFX_NO_ERROR; // requested; the netX follows later
        }
        if (OS_GetMilliSecCounter() - start >= timeout)
            return CIFX_DEV_FUNCTION_TIMEOUT;
        OS_Sleep(1);
    }
}

namespace {

// Index 0 is the system channel and index n is pptCommChannels[n - 1], hence the loops that run up
// to and including ulCommChannelCount.
CHANNELINSTANCE* channelAt(DEVICEINSTANCE* d, uint32_t i)
{
    return i == 0 ? &d->tSystemDevice : d->pptCommChannels[i - 1];
}

} // namespace

int32_t cifXTKitEnableHWInterrupt(DEVICEINSTANCE* d)
{
    if (!d)
        return CIFX_INVALID_POINTER;
    for (void*& e : d->ahSyncBitEvents)
        e = OS_CreateEvent();
    for (uint32_t i = 0; i <= d->ulCommChannelCount; ++i)
        for (void*& e : channelAt(d, i)->ahHandshakeBitEvents)
            e = OS_CreateEvent();
    // Set after the events exist, because the deferred handler signals them, and before the
    // service call, which returns 0 without it. It also stops DEV_ReadHandshakeFlags from
    // acknowledging COS changes by itself.
    d->fIrqEnabled = 1;
    if (cifXTKitISRHandler(d, 1))
        cifXTKitDSRHandler(d);
    // CIFX_IRQ_ENABLE_ALL (0x8000FFFF), low byte first.
    const uint8_t all[4] = {0xFF, 0xFF, 0x00, 0x80};
    const uint8_t none[4] = {0, 0, 0, 0};
    HWIF_WRITEN(d, d->ulIrqRegisterOffset + CIFX_IRQ_ENABLE_0, all, 4);
    HWIF_WRITEN(d, d->ulIrqRegisterOffset + CIFX_IRQ_ENABLE_1, none, 4);
    OS_EnableInterrupts(d);
    return CIFX_NO_ERROR;
}

void cifXTKitDisableHWInterrupt(DEVICEINSTANCE* d)
{
    if (!d)
        return;
    // Interrupts go off before the events are deleted, since the deferred handler uses those
    // events.
    OS_DisableInterrupts(d);
    d->fIrqEnabled = 0;
    for (void*& e : d->ahSyncBitEvents) {
        OS_DeleteEvent(e);
        e = nullptr;
    }
    for (uint32_t i = 0; i <= d->ulCommChannelCount; ++i)
        for (void*& e : channelAt(d, i)->ahHandshakeBitEvents) {
            OS_DeleteEvent(e);
            e = nullptr;
        }
}

// Compares each channel's new netX flags with the cached ones, which the read replaces, so a
// change is reported once. The flags are read without the channel lock.
int cifXTKitISRHandler(DEVICEINSTANCE* d, int)
{
    if (!d || !d->fIrqEnabled)
        return 0;
    int changed = 0;
    for (uint32_t i = 0; i <= d->ulCommChannelCount; ++i) {
        CHANNELINSTANCE* c = channelAt(d, i);
        const uint16_t before = c->usNetxFlags;
        DEV_ReadHandshakeFlags(c, 0, 0);
        if (c->usNetxFlags != before)
            changed = 1;
    }
    return changed;
}

// Starts at 1, so the system channel gets neither events nor notifications. Events follow the
// current difference of the bits, not a change: a bit that still differs is signalled again on the
// next run.
void cifXTKitDSRHandler(DEVICEINSTANCE* d)
{
    if (!d)
        return;
    for (uint32_t i = 1; i <= d->ulCommChannelCount; ++i) {
        CHANNELINSTANCE* c = channelAt(d, i);
        for (uint32_t bit = 0; bit < 16; ++bit)
            if (!bitsEqual(c, bit))
                OS_SetEvent(c->ahHandshakeBitEvents[bit]);
        uint32_t recv = 0, send = 0;
        DEV_GetMBXState(c, &recv, &send);
        // The counts are local variables, so a callback may use the pointer only until it returns.
        if (recv && c->tRecvMbx.pfnNotify)
            c->tRecvMbx.pfnNotify(1, sizeof recv, &recv, c->tRecvMbx.pvUser);
        if (send && c->tSendMbx.pfnNotify)
            c->tSendMbx.pfnNotify(2, sizeof send, &send, c->tSendMbx.pvUser);
        CIFX_IOINSTANCE_T* areas[2] = {c->ptIoInput, c->ptIoOutput};
        for (CIFX_IOINSTANCE_T* a : areas)
            if (a && a->pfnNotify && !bitsEqual(c, a->bHandshakeBit))
                a->pfnNotify(0, a->ulSize, nullptr, a->pvUser);
    }
}

} // extern "C"
