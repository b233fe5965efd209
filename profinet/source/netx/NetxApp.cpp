#include "NetxApp.h"

#include "NetxDpmLayout.h"
#include "NetxFile.h"
#include "NetxRcx.h"
#include "NetxSystem.h"
#include "ParamStore.h"
#include "ProcessDataMapping.h"
#include "PnsApp.h"
#include "PnsConfig.h"
#include "NetxConfig.h"
#include "NetxUser.h"

#include <cstring>

namespace {

// Component 0x010: mailbox packets and process data.
const NETX_FACILITY_ID kFacGetApp = 0x01001000u;
const NETX_FACILITY_ID kFacRegister = 0x01002000u;
const NETX_FACILITY_ID kFacMbxEntries = 0x01003000u;
const NETX_FACILITY_ID kFacLength = 0x01004000u;
const NETX_FACILITY_ID kFacSdh = 0x01005000u;
const NETX_FACILITY_ID kFacSend = 0x01006000u;
const NETX_FACILITY_ID kFacPoll = 0x01007000u;
const NETX_FACILITY_ID kFacReceive = 0x01008000u;
const NETX_FACILITY_ID kFacIndication = 0x01009000u;
const NETX_FACILITY_ID kFacConfirmation = 0x0100A000u;
const NETX_FACILITY_ID kFacPd = 0x0100B000u;
const NETX_FACILITY_ID kFacExchange = 0x0100C000u;
const NETX_FACILITY_ID kFacInput = 0x0100D000u;
const NETX_FACILITY_ID kFacWatchdog = 0x0100E000u;
const NETX_FACILITY_ID kFacIrq = 0x0100F000u;

const uint32_t kSupervisionHostWatchdog = 0xFFF0u;
const uint32_t kWatchdogLimitMs = 1000u;
const uint16_t kWatchdogNotRunningLimit = 10u;

uint8_t gReceive[NETX_APP_PACKET_MAX];
uint32_t gSupervisionToken; // the non-null pointer the supervision call takes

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

CHANNELINSTANCE* commChannel()
{
    return static_cast<CHANNELINSTANCE*>(netX_app_tApp.hCommChannel);
}

CHANNELINSTANCE* systemChannel()
{
    return static_cast<CHANNELINSTANCE*>(netX_app_tApp.hSystemChannel);
}

NETX_APP_PACKET_COUNTERS_T& countersOf(const CHANNELINSTANCE* ch)
{
    return ch && ch->fIsSysDevice ? netX_app_tPacketCounterSysDevice : netX_app_tPacketCounter;
}

bool unsupportedClass(uint16_t c)
{
    return c == 4 || c == 8 || c == 9 || c == 19;
}

void setSupervised(uint32_t flag)
{
    netX_app_btSupervised = flag;
    NETX_USER_SetSupervision(flag, &gSupervisionToken, kSupervisionHostWatchdog);
}

NETX_RESULT indication(CHANNELINSTANCE* ch, uint8_t* p)
{
    ++countersOf(ch).ulIndications;
    const uint16_t cls = netX_app_tStackClass.usProtocolClass;
    if (cls == 21)
        return PNS_APP_ProcessIndication(&netX_app_tApp, p);
    const NETX_RESULT code = unsupportedClass(cls) ? NETX_E_APP_UNSUPPORTED : NETX_E_APP_BAD_CLASS;
    ++countersOf(ch).ulUnhandled;
    NETX_SYSTEM_RecordError(code, kFacIndication | 1, 0, 0, netx_get_u32(p + NETX_PKT_CMD));
    NETX_APP_SendResponse(ch, p, NETX_APP_STATUS_UNSUPPORTED, 0, netX_app_tApp.ulResponseTimeout);
    return code;
}

NETX_RESULT confirmation(CHANNELINSTANCE* ch, uint8_t* p)
{
    NETX_APP_PACKET_COUNTERS_T& n = countersOf(ch);
    ++n.ulConfirmations;
    if (netx_get_u32(p + NETX_PKT_STATE) != 0)
        ++n.ulConfirmationsWithStatus;
    const uint32_t cmd = netx_get_u32(p + NETX_PKT_CMD);
    if (ch->fIsSysDevice) {
        const NETX_RESULT rcx = RCXV2_APP_HandleConfirmation(&netX_app_tApp, p);
        const NETX_RESULT file = FILE_APP_HandleConfirmation(&netX_app_tApp, p);
        const bool rcxDeclined = rcx == RCX_E_NOT_MINE, fileDeclined = file == FILE_E_NOT_MINE;
        if (rcxDeclined && fileDeclined) {
            ++n.ulUnhandled;
            return NETX_SYSTEM_RecordError(NETX_E_APP_NOBODY, kFacConfirmation | 1, 0, 0, cmd);
        }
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
    const uint32_t limit = netx_app_tMaxNoOfMbxEntries.aulEntries[ch->fIsSysDevice ? 0 : 1];
    if (waiting != 0 && limit != 0 && waiting >= limit)
        ++n.ulBacklogAtLimit;
    if (waiting == 0) {
        if (!DEV_WaitForBitState(ch, ch->tRecvMbx.bHandshakeBit, 0, 0))
            return 0;
        NETX_SYSTEM_RecordError(NETX_I_APP_NEW_PACKET, kFacReceive | 1, 0, 0, 0);
    }
    netX_app_btReceivePktBusy = 1;
    const int32_t rc = DEV_GetPacket(ch, gReceive, sizeof gReceive, 0);
    netX_app_btReceivePktBusy = 0;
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

// Sends at most one packet from the ring.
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

CIFX_IOINSTANCE_T* area(CHANNELINSTANCE* ch, uint32_t direction)
{
    return direction == 0 ? ch->ptIoInput : ch->ptIoOutput;
}

void copyImage(CHANNELINSTANCE* ch, uint32_t direction)
{
    const CIFX_IOINSTANCE_T* a = area(ch, direction);
    NETX_APP_T& app = netX_app_tApp;
    if (direction == 0) {
        if (app.ulInputLength != 0)
            HWIF_READN(ch->ptDevice, a->ulOffset, app.pbInputImage, app.ulInputLength);
    } else if (app.ulOutputLength != 0) {
        HWIF_WRITEN(ch->ptDevice, a->ulOffset, app.pbOutputImage, app.ulOutputLength);
    }
}

NETX_RESULT exchange(uint32_t direction)
{
    CHANNELINSTANCE* ch = commChannel();
    const CIFX_IOINSTANCE_T* a = area(ch, direction);
    if (!a)
        return NETX_SYSTEM_RecordError(NETX_E_NULL_ARGUMENT, kFacExchange | 1, 0, 0, direction);
    const uint8_t state = netX_app_abHandshakeState[direction];
    if (direction == 0)
        ++netX_app_tNetXStatus.ulInputExchanges;
    else
        ++netX_app_tNetXStatus.ulOutputExchanges;
    if (state == NETX_APP_HS_NONE) {
        copyImage(ch, direction);
        return 0;
    }
    if (!DEV_WaitForBitState(ch, a->bHandshakeBit, state == NETX_APP_HS_EQUAL, 0)) {
        NETX_APP_EXCEPTION_COUNTERS_T& x = netX_app_tNetXException;
        ++(direction == 0 ? x.ulInputRefusals : x.ulOutputRefusals);
        x.aulRefusalCodes[x.ulRefusalIndex] = NETX_W_APP_HANDSHAKE;
        x.ulRefusalIndex = (x.ulRefusalIndex + 1) % NETX_APP_REFUSAL_RING;
        if (direction == 0)
            NETX_SYSTEM_RecordError(NETX_W_APP_HANDSHAKE, kFacExchange | 2, 0, 0, direction);
        return NETX_W_APP_HANDSHAKE;
    }
    copyImage(ch, direction);
    OS_EnterLock(ch->pvLock);
    DEV_ToggleBit(ch, static_cast<uint16_t>(1u << a->bHandshakeBit));
    OS_LeaveLock(ch->pvLock);
    return 0;
}

NETX_RESULT buildAndSendOutput()
{
    ++netX_app_tNetXStatus.ulOutputBuilds;
    NETX_RESULT last = NETX_USER_PD_BuildOutputImage(&netX_app_tApp);
    if (last != 0)
        ++netX_app_tNetXException.ulOutputBuildFailures;
    const NETX_RESULT x = exchange(1);
    return x ? x : last;
}

NETX_RESULT handleInput()
{
    NETX_APP_STATUS_COUNTERS_T& s = netX_app_tNetXStatus;
    ++s.ulInputHandlings;
    const bool stack = netX_app_tStackClass.usProtocolClass == 21;
    uint32_t valid = 0, present = 0;
    if (stack) {
        uint32_t supervised = 0;
        PNS_APP_IsSupervised(&supervised);
        valid = supervised && netX_app_btSupervised;
        PNS_APP_IsAnyArInData(&present);
    }
    if (present && valid) {
        ++s.ulInputsPresent;
        uint32_t fresh = 0;
        PNS_APP_GetReadyState(&netX_app_tIrqPdInCycleTimeMeasurement, &fresh);
        if (!fresh)
            return 0;
        const NETX_RESULT rc = NETX_USER_PD_DistributeInputImage(&netX_app_tApp, 0, 0);
        if (rc != 0)
            ++netX_app_tNetXException.ulInputDistributionFailures;
        return rc;
    }
    ++s.ulInputsAbsentOrInvalid;
    uint32_t apply = 1;
    NETX_RESULT last = 0;
    if (stack)
        PNS_USER_EvaluateOutputState(present, valid, netX_app_btSafeValuesActive, &apply);
    else
        last = NETX_E_APP_BAD_CLASS;
    if (apply) {
        ++s.ulSubstituteDistributions;
        const NETX_RESULT rc = NETX_USER_PD_DistributeInputImage(&netX_app_tApp, 1, 0);
        if (rc != 0) {
            ++netX_app_tNetXException.ulInputDistributionFailures;
            last = rc;
        }
    }
    if (netX_app_btRetrieveProcessDataStatus) {
        ++s.ulStatusOnlyPasses;
        const NETX_RESULT rc = NETX_USER_PD_DistributeInputImage(&netX_app_tApp, 0, 1);
        if (rc != 0)
            last = rc;
    }
    return last;
}

} // namespace

extern "C" {

uint8_t NETX_APP_abProcessDataReadBuffer[NETX_APP_PD_IN_MAX];
uint8_t NETX_APP_abProcessDataWriteBuffer[NETX_APP_PD_OUT_MAX];
NETX_APP_T netX_app_tApp = {nullptr, nullptr, 1000, 0, NETX_APP_abProcessDataReadBuffer, 0,
                            NETX_APP_abProcessDataWriteBuffer, 0};
NETX_APP_STACK_CLASS_T netX_app_tStackClass;
NETX_APP_SEND_SLOT_T netX_app_atSendMbxPktBuffer[NETX_APP_SEND_RING_SLOTS];
NETX_APP_SEND_SLOT_T* netX_app_ptSendMbxPktBufferHead = netX_app_atSendMbxPktBuffer;
NETX_APP_SEND_SLOT_T* netX_app_ptSendMbxPktBufferTail = netX_app_atSendMbxPktBuffer;
uint8_t netX_app_bStatusDataHandling = NETX_APP_SDH_IDLE;
NETX_APP_MAX_MBX_ENTRIES_T netx_app_tMaxNoOfMbxEntries;
uint8_t netX_app_abHandshakeState[2];
uint32_t netX_app_ulHostWdgTriggerValue;
uint32_t netX_app_ulHostWdgTriggerValuePrevious;
uint32_t netX_app_ulHostWdgTimeUpdated;
uint32_t netX_app_ulCurrentTime;
uint32_t netX_app_btNetxWdgExpired;
uint16_t netX_app_usWatchdogCount;
uint32_t netX_app_btSupervised;
uint8_t netX_app_bWatchdogTest;
uint32_t netX_app_btSafeValuesActive;
uint32_t netX_app_btRetrieveProcessDataStatus;
uint32_t netX_app_btReceivePktBusy;
uint16_t netX_app_usPacketsAccepted = 15;
NETX_APP_STATUS_COUNTERS_T netX_app_tNetXStatus;
NETX_APP_EXCEPTION_COUNTERS_T netX_app_tNetXException;
NETX_APP_PACKET_COUNTERS_T netX_app_tPacketCounter;
NETX_APP_PACKET_COUNTERS_T netX_app_tPacketCounterSysDevice;
NETX_APP_CYCLE_MEASUREMENT_T netX_app_tIrqPdInCycleTimeMeasurement;

NETX_RESULT NETX_APP_Init(void)
{
    netX_app_tApp = {nullptr, nullptr, 1000, 0, NETX_APP_abProcessDataReadBuffer, 0,
                     NETX_APP_abProcessDataWriteBuffer, 0};
    std::memset(NETX_APP_abProcessDataReadBuffer, 0, sizeof NETX_APP_abProcessDataReadBuffer);
    std::memset(NETX_APP_abProcessDataWriteBuffer, 0, sizeof NETX_APP_abProcessDataWriteBuffer);
    std::memset(&netX_app_tStackClass, 0, sizeof netX_app_tStackClass);
    std::memset(netX_app_atSendMbxPktBuffer, 0, sizeof netX_app_atSendMbxPktBuffer);
    netX_app_ptSendMbxPktBufferHead = netX_app_ptSendMbxPktBufferTail = netX_app_atSendMbxPktBuffer;
    netX_app_bStatusDataHandling = NETX_APP_SDH_IDLE;
    std::memset(&netx_app_tMaxNoOfMbxEntries, 0, sizeof netx_app_tMaxNoOfMbxEntries);
    std::memset(netX_app_abHandshakeState, 0, sizeof netX_app_abHandshakeState);
    netX_app_ulHostWdgTriggerValue = netX_app_ulHostWdgTriggerValuePrevious = 0;
    netX_app_ulHostWdgTimeUpdated = netX_app_ulCurrentTime = 0;
    netX_app_btNetxWdgExpired = 0;
    netX_app_usWatchdogCount = 0;
    netX_app_btSupervised = 0;
    netX_app_bWatchdogTest = 0;
    netX_app_btSafeValuesActive = 0;
    netX_app_btRetrieveProcessDataStatus = 0;
    netX_app_btReceivePktBusy = 0;
    netX_app_usPacketsAccepted = 15;
    std::memset(&netX_app_tNetXStatus, 0, sizeof netX_app_tNetXStatus);
    std::memset(&netX_app_tNetXException, 0, sizeof netX_app_tNetXException);
    std::memset(&netX_app_tPacketCounter, 0, sizeof netX_app_tPacketCounter);
    std::memset(&netX_app_tPacketCounterSysDevice, 0, sizeof netX_app_tPacketCounterSysDevice);
    netX_app_tIrqPdInCycleTimeMeasurement = {0xFFFFFFFFu, 0, 0, 0};
    return 0;
}

NETX_RESULT NETX_APP_GetApp(NETX_APP_T** app)
{
    if (!app)
        return NETX_SYSTEM_RecordError(NETX_E_NULL_ARGUMENT, kFacGetApp | 1, 0, 0, 0);
    *app = &netX_app_tApp;
    return 0;
}

NETX_RESULT NETX_APP_ReadMbxEntries(CHANNELINSTANCE* ch, uint32_t identity)
{
    if (!ch)
        return NETX_SYSTEM_RecordError(NETX_E_NULL_ARGUMENT, kFacMbxEntries | 1, 0, 0, 0);
    if (identity != 1 && identity != 2)
        return NETX_SYSTEM_RecordError(NETX_E_APP_IDENTITY, kFacMbxEntries | 2, 0, 0, identity);
    uint32_t recv = 0, send = 0;
    const int32_t rc = DEV_GetMBXState(ch, &recv, &send);
    if (rc != CIFX_NO_ERROR)
        return NETX_SYSTEM_RecordError(static_cast<NETX_RESULT>(rc), kFacMbxEntries | 3, 0, 0, identity);
    netx_app_tMaxNoOfMbxEntries.aulEntries[identity - 1] = send;
    return 0;
}

NETX_RESULT NETX_APP_RegisterChannel(const NETX_CONFIG_STARTUP_MODE_T* mode, CHANNELINSTANCE* ch)
{
    if (!mode || !ch)
        return NETX_SYSTEM_RecordError(NETX_E_NULL_ARGUMENT, kFacRegister | 1, 0, 0, 0);
    NETX_APP_T& app = netX_app_tApp;
    if (ch->fIsSysDevice) {
        const NETX_RESULT rc = NETX_APP_ReadMbxEntries(ch, netX_system_eIdentity);
        if (rc == 0)
            app.hSystemChannel = ch;
        return rc;
    }
    app.ulProcessingTimeLimitMs = 1000;
    app.ulResponseTimeout = 0;
    ch->tRecvMbx.pvUser = ch->tSendMbx.pvUser = &app;
    if (ch->ptIoInput)
        ch->ptIoInput->pvUser = &app;
    if (ch->ptIoOutput)
        ch->ptIoOutput->pvUser = &app;
    app.hCommChannel = ch;
    // The system channel of the same device: with the firmware running only
    // the communication channel registers, and without its handle the
    // system mailbox would go unread and the file services on it unreachable.
    if (ch->ptDevice)
        app.hSystemChannel = &ch->ptDevice->tSystemDevice;
    app.pbInputImage = NETX_APP_abProcessDataReadBuffer;
    app.pbOutputImage = NETX_APP_abProcessDataWriteBuffer;
    std::memset(app.pbInputImage, 0, app.ulInputLength);
    std::memset(app.pbOutputImage, 0, app.ulOutputLength);
    netX_app_tIrqPdInCycleTimeMeasurement = {0xFFFFFFFFu, 0, 0, 0};

    uint8_t modes[4] = {};
    HWIF_READN(ch->ptDevice, ch->ulCommonStatus + 16, modes, 4);
    for (int i = 0; i < 2; ++i) {
        const uint8_t m = modes[2 * i];
        netX_app_abHandshakeState[i] = m == 2 ? NETX_APP_HS_DIFFER : m == 3 ? NETX_APP_HS_NONE : NETX_APP_HS_EQUAL;
    }
    uint8_t cls[4] = {};
    HWIF_READN(ch->ptDevice, NETX_DPM_CHANNEL_INFO + NETX_DPM_CHANNEL_INFO_STRIDE * ch->ulChannelNumber, cls, 4);
    netX_app_tStackClass.usCommunicationClass = netx_get_u16(cls);
    netX_app_tStackClass.usProtocolClass = netx_get_u16(cls + 2);

    if (mode->ulConfigurationMode == 1)
        return NETX_APP_ReadMbxEntries(ch, netX_system_eIdentity);
    const uint16_t protocol = netX_app_tStackClass.usProtocolClass;
    const uint16_t communication = netX_app_tStackClass.usCommunicationClass;
    if (unsupportedClass(protocol))
        return communication == 3
                   ? 0
                   : NETX_SYSTEM_RecordError(NETX_E_APP_COMM_CLASS, kFacRegister | 2, 0, 0, communication);
    if (protocol != 21)
        return NETX_SYSTEM_RecordError(NETX_E_APP_BAD_CLASS, kFacRegister | 3, 0, 0, protocol);
    if (communication != 10)
        return NETX_SYSTEM_RecordError(NETX_E_APP_COMM_CLASS, kFacRegister | 4, 0, 0, communication);
    uint32_t one = 1;
    if (PARAM_USER_Parameter(&PARAM_USER_tByteSwapState, 0, PARAM_OP_WRITE, &one, sizeof one, 0) != 0)
        NETX_SYSTEM_RecordError(NETX_I_PARAM_WRITE, kFacRegister | 5, 0, 0, 0);
    return PNS_APP_RegisterApplication(ch);
}

NETX_RESULT NETX_APP_SetProcessDataLength(uint32_t direction, uint32_t* length)
{
    if (!length)
        return NETX_SYSTEM_RecordError(NETX_E_NULL_ARGUMENT, kFacLength | 1, 0, 0, direction);
    NETX_APP_T& app = netX_app_tApp;
    switch (direction) {
    case 0:
        if (*length > NETX_APP_PD_IN_MAX) {
            *length = app.ulInputLength = NETX_APP_PD_IN_MAX;
            return NETX_SYSTEM_RecordError(NETX_E_APP_IN_CUT, kFacLength | 2, 0, 0, 0);
        }
        app.ulInputLength = *length;
        return 0;
    case 1:
        if (*length > NETX_APP_PD_OUT_MAX) {
            *length = app.ulOutputLength = NETX_APP_PD_OUT_MAX;
            return NETX_SYSTEM_RecordError(NETX_E_APP_OUT_CUT, kFacLength | 3, 0, 0, 0);
        }
        app.ulOutputLength = *length;
        return 0;
    default:
        app.ulInputLength = app.ulOutputLength = 0;
        *length = 0;
        return NETX_SYSTEM_RecordError(NETX_E_APP_DIRECTION, kFacLength | 4, 0, 0, direction);
    }
}

NETX_RESULT NETX_APP_GetProcessDataLength(uint32_t direction, uint32_t* length)
{
    if (!length)
        return NETX_SYSTEM_RecordError(NETX_E_NULL_ARGUMENT, kFacLength | 5, 0, 0, direction);
    if (direction > 1)
        return NETX_SYSTEM_RecordError(NETX_E_APP_DIRECTION, kFacLength | 6, 0, 0, direction);
    *length = direction == 0 ? netX_app_tApp.ulInputLength : netX_app_tApp.ulOutputLength;
    return 0;
}

NETX_RESULT NETX_APP_SetStatusDataHandling(uint32_t mode)
{
    if (mode < NETX_APP_SDH_IDLE || mode > NETX_APP_SDH_RUNNING)
        return NETX_SYSTEM_RecordError(NETX_E_APP_SDH_VALUE, kFacSdh | 1, 0, 0, mode);
    netX_app_bStatusDataHandling = static_cast<uint8_t>(mode);
    return 0;
}

NETX_RESULT (*netx_app_pfnSendPacket)(CHANNELINSTANCE*, const uint8_t*, uint32_t, uint32_t, uint32_t);

NETX_RESULT NETX_APP_SendPacket(CHANNELINSTANCE* ch, const uint8_t* p, uint32_t size, uint32_t timeout, uint32_t type)
{
    if (netx_app_pfnSendPacket)
        return netx_app_pfnSendPacket(ch, p, size, timeout, type);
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

NETX_RESULT NETX_APP_SendResponse(CHANNELINSTANCE* ch, uint8_t* p, uint32_t status, uint32_t length,
                                  uint32_t timeout)
{
    if (!ch || !p)
        return NETX_SYSTEM_RecordError(NETX_E_NULL_ARGUMENT, kFacSend | 0x21, 0, 0, 0);
    netx_put_u32(p + NETX_PKT_STATE, status);
    netx_put_u32(p + NETX_PKT_LEN, length);
    netx_put_u32(p + NETX_PKT_CMD, netx_get_u32(p + NETX_PKT_CMD) | 1u);
    return NETX_APP_SendPacket(ch, p, NETX_PACKET_HEADER + length, timeout, 1);
}

NETX_RESULT NETX_APP_HandlePacket(CHANNELINSTANCE* ch, uint8_t* p)
{
    if (!ch || !p)
        return NETX_SYSTEM_RecordError(NETX_E_NULL_ARGUMENT, kFacReceive | 4, 0, 0, 0);
    return (netx_get_u32(p + NETX_PKT_CMD) & 1u) ? confirmation(ch, p) : indication(ch, p);
}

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

NETX_RESULT NETX_APP_ProcessDataHandler(uint32_t step)
{
    CHANNELINSTANCE* ch = commChannel();
    if (!ch)
        return NETX_SYSTEM_RecordError(NETX_E_NULL_ARGUMENT, kFacPd | 1, 0, 0, step);
    switch (netX_app_bStatusDataHandling) {
    case NETX_APP_SDH_IDLE:
    case NETX_APP_SDH_STOPPED:
        return 0;
    case NETX_APP_SDH_STOP:
        ++netX_app_tNetXStatus.ulStops;
        netX_app_bStatusDataHandling = NETX_APP_SDH_STOPPED;
        return 0;
    case NETX_APP_SDH_START: {
        ++netX_app_tNetXStatus.ulStartAttempts;
        if (!DEV_IsRunning(ch))
            return NETX_SYSTEM_RecordError(NETX_W_APP_NOT_RUNNING, kFacPd | 2, 0, 0, 0);
        NETX_RESULT last = buildAndSendOutput();
        uint32_t state = 0;
        const int32_t bus = DEV_BusState(ch, CIFX_BUS_STATE_ON, &state, 0);
        if (bus != CIFX_NO_ERROR)
            last = NETX_SYSTEM_RecordError(static_cast<NETX_RESULT>(bus), kFacPd | 3, 0, 0, 0);
        netX_app_bStatusDataHandling = NETX_APP_SDH_RUNNING;
        return last;
    }
    case NETX_APP_SDH_RUNNING:
        if (step == 0) {
            const NETX_RESULT x = exchange(0);
            const NETX_RESULT in = handleInput();
            return in ? in : x;
        }
        if (step == 1)
            return buildAndSendOutput();
        return NETX_SYSTEM_RecordError(NETX_E_APP_DIRECTION, kFacPd | 4, 0, 0, step);
    default:
        return NETX_SYSTEM_RecordError(NETX_E_APP_SDH_STATE, kFacPd | 5, 0, 0, netX_app_bStatusDataHandling);
    }
}

NETX_RESULT NETX_APP_HostWatchdog(uint32_t enable, uint32_t* expired)
{
    CHANNELINSTANCE* ch = commChannel();
    if (!ch) {
        if (expired)
            *expired = 0;
        return NETX_SYSTEM_RecordError(NETX_E_NULL_ARGUMENT, kFacWatchdog | 1, 0, 0, 0);
    }
    if (!expired) {
        setSupervised(1);
        return NETX_SYSTEM_RecordError(NETX_E_NULL_ARGUMENT, kFacWatchdog | 2, 0, 0, 0);
    }
    NETX_CONFIG_STARTUP_MODE_T* mode = nullptr;
    NETX_CONFIG_GetStartupMode(&mode);
    if (enable == 1 && mode && mode->ulConfigurationMode == 1) {
        *expired = 0;
        setSupervised(1);
        return 0;
    }
    uint32_t value = 0;
    const int32_t rc = DEV_TriggerWatchdog(ch, &value);
    if (rc == CIFX_DEV_NOT_RUNNING) {
        if (netX_app_usWatchdogCount < 0xFFFF)
            ++netX_app_usWatchdogCount;
        if (netX_app_usWatchdogCount > kWatchdogNotRunningLimit)
            netX_app_ulHostWdgTriggerValue = 1;
    } else {
        netX_app_usWatchdogCount = 0;
        if (rc == CIFX_NO_ERROR)
            netX_app_ulHostWdgTriggerValue = value;
    }
    const uint32_t now = NETX_SYSTEM_GetMsTick();
    netX_app_ulCurrentTime = now;
    const uint32_t v = netX_app_ulHostWdgTriggerValue;
    if (v != netX_app_ulHostWdgTriggerValuePrevious || v == 0) {
        netX_app_ulHostWdgTriggerValuePrevious = v;
        netX_app_ulHostWdgTimeUpdated = now;
        netX_app_btNetxWdgExpired = 0;
    } else if (now - netX_app_ulHostWdgTimeUpdated > kWatchdogLimitMs) {
        netX_app_btNetxWdgExpired = 1;
    }
    *expired = netX_app_btNetxWdgExpired;
    if (netX_app_btNetxWdgExpired)
        NETX_USER_RestartOnWatchdog(1);
    setSupervised(netX_app_btNetxWdgExpired ? 0 : 1);
    return 0;
}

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
    case 1:
        if (count == 0)
            NETX_SYSTEM_RecordError(NETX_I_APP_ZERO_COUNT, kFacIrq | 2, 0, 0, 0);
        if (ch)
            receiveOne(ch, count);
        return;
    case 2:
        netX_app_usPacketsAccepted = static_cast<uint16_t>(count);
        return;
    default:
        ++netX_app_tNetXException.ulNotificationFailures;
        NETX_SYSTEM_RecordError(NETX_E_APP_NOTIFY_TYPE, kFacIrq | 3, 0, 0, type);
    }
}

void NETX_APP_HandleIrqPdInDataNotification(uint32_t, uint32_t, void*, void*)
{
    ++netX_app_tNetXStatus.ulIrqPdIn;
    if (!commChannel())
        return;
    exchange(0);
    handleInput();
    buildAndSendOutput();
}

void NETX_APP_HandleIrqPdOutDataNotification(uint32_t, uint32_t, void*, void*)
{
    ++netX_app_tNetXStatus.ulIrqPdOut;
}

} // extern "C"
