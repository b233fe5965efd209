/*
 * Gives the toolkit its picture of the dual-port memory and the system functions it calls.
 * SetupDevice fills the device record: the system channel inside it and up to two communication
 * channels taken from one static pool, each with its offsets, handshake bits and notification
 * functions. ConfigureChannel then sends a configuration packet over one of these channels,
 * initialises the channel and waits until it runs. Set-up has to come first, and a repeated set-up
 * clears the pool, so channel pointers from before it then see rebuilt or zeroed records.
 */
#include "NetxDevice.h"

#include "NetxDpmLayout.h"
#include "NetxPlatform.h"
#include "NetxRcx.h"
#include "NetxSystem.h"

#include <cstring>

namespace {

// The static pool: channel table, channel records and their two process-data
// areas, room for two communication channels.
struct Pool
{
    // Handed to the device as pptCommChannels; entries at or above ulCommChannelCount stay null.
    CHANNELINSTANCE* aptTable[2];
    CHANNELINSTANCE atChannels[2];
    // First index the channel, second the direction: 0 input, 1 output.
    CIFX_IOINSTANCE_T atIo[2][2];
};
Pool DEV_InterfaceUser_alMalloc;

const NETX_FACILITY_ID kFacConfigure = 0x01205000u;

// The mask and the bit name the same handshake flag twice (0x10 is bit 4, 0x20 is bit 5), so the
// two must be changed together.
void mailbox(CIFX_MAILBOX_T& m, uint32_t offset, uint32_t size, uint16_t mask, uint8_t bit, PFN_NOTIFY notify)
{
    m.ulOffset = offset;
    m.ulSize = size;
    m.usMask = mask;
    m.bHandshakeBit = bit;
    m.pfnNotify = notify;
    m.pvUser = nullptr;
}

} // namespace

extern "C" {

DEVICEINSTANCE netX_config_tDevInstance;

uint32_t OS_GetMilliSecCounter(void) { return NETX_SYSTEM_GetMsTick(); }
void OS_Sleep(uint32_t ms) { NETX_SYSTEM_WaitMs(ms); }
// Everything runs on the main thread: locks and mutexes are no-ops.
void* OS_CreateLock(void) { return nullptr; }
void OS_EnterLock(void*) {}
void OS_LeaveLock(void*) {}
void OS_DeleteLock(void*) {}
void* OS_CreateMutex(void) { return nullptr; }
// Answers 1 at once, whatever the timeout, so a caller does not wait here.
int OS_WaitMutex(void*, uint32_t) { return 1; }
void OS_ReleaseMutex(void*) {}
void OS_DeleteMutex(void*) {}

// Events and interrupts are not used in the polling transfer mode.
void* OS_CreateEvent(void) { return nullptr; }
void OS_SetEvent(void*) {}
void OS_ResetEvent(void*) {}
void OS_DeleteEvent(void*) {}
void OS_EnableInterrupts(void*) {}
void OS_DisableInterrupts(void*) {}

// A null device is an error in each mode because it is tested before the transfer mode. A failing
// enable passes the toolkit's code on as the result.
NETX_RESULT DEV_InterfaceUser_SetInterrupts(DEVICEINSTANCE* d, uint32_t enable)
{
    if (!d)
        return NETX_SYSTEM_RecordError(NETX_E_NULL_ARGUMENT, 0x01206001u, 0, 0, 0);
    if (netX_system_ulTransferMode != 2)
        return 0;
    if (enable == 0) {
        cifXTKitDisableHWInterrupt(d);
        return 0;
    }
    const int32_t rc = cifXTKitEnableHWInterrupt(d);
    return rc ? NETX_SYSTEM_RecordError(static_cast<NETX_RESULT>(rc), 0x01206002u, 0, 0, 0) : 0;
}

// Accepts any channel count: 0 sets up the system channel alone, 5 is cut to 2.
NETX_RESULT DEV_InterfaceUser_SetupDevice(DEVICEINSTANCE* d, uint32_t n)
{
    if (!d)
        return NETX_SYSTEM_RecordError(NETX_E_NULL_ARGUMENT, 0x01204001u, 0, 0, 0);
    if (n > 2)
        n = 2; // the pool's room
    // Clearing first matters because the code below sets only part of each record; the rest relies
    // on being zero.
    std::memset(&DEV_InterfaceUser_alMalloc, 0, sizeof DEV_InterfaceUser_alMalloc);
    std::memset(&d->tSystemDevice, 0, sizeof d->tSystemDevice);
    d->pptCommChannels = DEV_InterfaceUser_alMalloc.aptTable;
    d->ulCommChannelCount = 0;
    d->fIrqEnabled = 0;
    d->ulIrqHandshakeOffset = 0;
    d->ulIrqRegisterOffset = 0;
    // A size set by the caller is kept. It must be settled before the comparison below, which
    // enables the interrupt block at 0xFE00 only for the full 0x10000 layout.
    if (d->ulDPMSize == 0)
        d->ulDPMSize = NETX_DPM_SIZE;
    uint8_t mode = 0;
    HWIF_READN(d, NETX_DPM_DPM_HANDSHAKE_MODE, &mode, 1);
    if (mode == 4)
        d->ulIrqHandshakeOffset = NETX_DPM_SYS_HANDSHAKE;
    if (d->ulDPMSize == NETX_DPM_SIZE)
        d->ulIrqRegisterOffset = NETX_DPM_IRQ_BLOCK;

    CHANNELINSTANCE& s = d->tSystemDevice;
    s.ptDevice = d;
    s.ulBase = 0;
    s.ulSize = NETX_DPM_SYS_CHANNEL_SIZE;
    s.ulCommonStatus = NETX_DPM_SYS_STATUS;
    s.ulCommonStatusSize = NETX_DPM_SYS_STATUS_SIZE;
    mailbox(s.tSendMbx, NETX_DPM_SYS_SEND_MBX, NETX_DPM_SYS_MBX_SIZE, NETX_HSF_SEND_MBX, 4, nullptr);
    mailbox(s.tRecvMbx, NETX_DPM_SYS_RECV_MBX, NETX_DPM_SYS_MBX_SIZE, NETX_HSF_RECV_MBX, 5, nullptr);
    s.ulHandshakeCell = NETX_DPM_SYS_HANDSHAKE;
    s.bHandshakeWidth = 8;
    s.fIsSysDevice = 1;
    s.pvLock = OS_CreateLock();
    s.pvMutex = OS_CreateMutex();
    // Comes after the device, cell and width are set, since the call finds the flags through this
    // record alone.
    DEV_ReadHandshakeFlags(&s, 1, 1);
    s.fIsPresent = 1;

    // For k = 1 the base is 0x300 + 0x3D00 = 0x4000, the handshake cell 0x208 + 4 = 0x20C and the
    // channel id 3.
    for (uint32_t k = 0; k < n; ++k) {
        CHANNELINSTANCE& c = DEV_InterfaceUser_alMalloc.atChannels[k];
        CIFX_IOINSTANCE_T* io = DEV_InterfaceUser_alMalloc.atIo[k];
        c.ptDevice = d;
        c.ulSize = NETX_DPM_CHANNEL_SIZE;
        c.ulChannelId = k + 2;
        c.ulChannelNumber = k;
        c.ulBase = netx_channel_base(k);
        c.ulControlBlock = c.ulBase + NETX_DPM_CH_CONTROL;
        c.ulControlBlockSize = NETX_DPM_CH_CONTROL_SIZE;
        c.ulCommonStatus = c.ulBase + NETX_DPM_CH_COMMON_STATUS;
        c.ulCommonStatusSize = NETX_DPM_CH_COMMON_STATUS_SIZE;
        c.ulExtendedStatus = c.ulBase + NETX_DPM_CH_EXT_STATUS;
        c.ulExtendedStatusSize = NETX_DPM_CH_EXT_STATUS_SIZE;
        mailbox(c.tSendMbx, c.ulBase + NETX_DPM_CH_SEND_MBX, NETX_DPM_CH_MBX_SIZE, NETX_HSF_SEND_MBX, 4,
                NETX_APP_HandleIrqMbxNotification);
        mailbox(c.tRecvMbx, c.ulBase + NETX_DPM_CH_RECV_MBX, NETX_DPM_CH_MBX_SIZE, NETX_HSF_RECV_MBX, 5,
                NETX_APP_HandleIrqMbxNotification);
        c.ulHandshakeCell = NETX_DPM_CHANNEL_HANDSHAKE + 4 * k;
        c.bHandshakeWidth = 16;
        // The 7 here and the 6 below are the bit numbers of NETX_HSF_PD_IN and NETX_HSF_PD_OUT.
        io[0] = {c.ulBase + NETX_DPM_CH_PD_IN, NETX_DPM_CH_PD_SIZE, 7, 4, NETX_APP_HandleIrqPdInDataNotification,
                 nullptr};
        io[1] = {c.ulBase + NETX_DPM_CH_PD_OUT, NETX_DPM_CH_PD_SIZE, 6, 4, NETX_APP_HandleIrqPdOutDataNotification,
                 nullptr};
        c.ptIoInput = &io[0];
        c.ptIoOutput = &io[1];
        c.pvLock = OS_CreateLock();
        c.pvMutex = OS_CreateMutex();
        DEV_ReadHandshakeFlags(&c, 1, 1);
        c.fIsPresent = 1;
        d->pptCommChannels[k] = &c;
        // Counted last, so the count covers only finished records.
        ++d->ulCommChannelCount;
    }
    return 0;
}

// The confirmation buffer must hold NETX_PACKET_MAX bytes and must differ from the request: its
// header is zeroed before the request's command is read.
NETX_RESULT DEV_InterfaceUser_ConfigureChannel(CHANNELINSTANCE* c, const void* request, void* confirmation)
{
    if (!c || !request || !confirmation)
        return NETX_SYSTEM_RecordError(NETX_E_NULL_ARGUMENT, kFacConfigure | 1, 0, 0, 0);
    std::memset(confirmation, 0, NETX_PACKET_HEADER);
    const uint32_t cmd = netx_get_u32(static_cast<const uint8_t*>(request) + NETX_PKT_CMD);
    if (cmd == 0)
        return NETX_SYSTEM_RecordError(NETX_E_COMMAND_ZERO, kFacConfigure | 2, 0, 0, 0);
    const int32_t rc = DEV_TransferPacket(c, request, confirmation, NETX_PACKET_MAX, 5000,
                                          NETX_SYSTEM_CbfNotificationDEV_TransferPacket, nullptr);
    if (rc != CIFX_NO_ERROR)
        return NETX_SYSTEM_RecordError(static_cast<NETX_RESULT>(rc), kFacConfigure | 3, 0, 0, cmd);
    // The transfer can succeed while the netX refuses the request; its status then becomes the
    // result and no channel initialisation follows.
    const uint32_t state = netx_get_u32(static_cast<const uint8_t*>(confirmation) + NETX_PKT_STATE);
    if (state != 0)
        return NETX_SYSTEM_RecordError(state, kFacConfigure | 4, 0, 0, cmd);
    const int32_t init = DEV_DoChannelInit(c, 10000);
    if (init != CIFX_NO_ERROR)
        return NETX_SYSTEM_RecordError(static_cast<NETX_RESULT>(init), kFacConfigure | 5, 0, 0, 0);
    // Tests before each wait, so a running channel returns without delay; otherwise it gives up
    // after 102 waits of 100 ms, about 10.2 s.
    for (int round = 0; round < 102; ++round) {
        if (DEV_IsRunning(c))
            return 0;
        NETX_SYSTEM_WaitMs(100);
    }
    return NETX_SYSTEM_RecordError(static_cast<NETX_RESULT>(CIFX_DEV_NOT_RUNNING), kFacConfigure | 6, 0, 0, 0);
}

} // extern "C"
