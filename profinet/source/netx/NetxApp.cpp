// The application record of the two channels, the module's records, the
// channels' registration and the process-data lengths.
#include "NetxApp.h"

#include "NetxAppInternal.h"
#include "NetxDpmLayout.h"
#include "NetxSystem.h"
#include "ParamStore.h"
#include "ProcessDataMapping.h"
#include "PnsConfig.h"

#include <cstring>

using namespace netx_app;

extern "C" {

// The two images are static storage that netX_app_tApp points to; their sizes are the limits that
// NETX_APP_SetProcessDataLength enforces.
uint8_t NETX_APP_abProcessDataReadBuffer[NETX_APP_PD_IN_MAX];
uint8_t NETX_APP_abProcessDataWriteBuffer[NETX_APP_PD_OUT_MAX];
// The start values here, among them the 1000 ms limit, are repeated in NETX_APP_Init, so a change
// has to be made in both places.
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

// Puts the module's globals back to their start state. Both channel handles become null and both
// lengths 0, so the channels have to be registered and the lengths set again afterwards.
NETX_RESULT NETX_APP_Init(void)
{
    netX_app_tApp = {nullptr, nullptr, 1000, 0, NETX_APP_abProcessDataReadBuffer, 0,
                     NETX_APP_abProcessDataWriteBuffer, 0};
    std::memset(NETX_APP_abProcessDataReadBuffer, 0, sizeof NETX_APP_abProcessDataReadBuffer);
    std::memset(NETX_APP_abProcessDataWriteBuffer, 0, sizeof NETX_APP_abProcessDataWriteBuffer);
    std::memset(&netX_app_tStackClass, 0, sizeof netX_app_tStackClass);
    std::memset(netX_app_atSendMbxPktBuffer, 0, sizeof netX_app_atSendMbxPktBuffer);
    // Both ends of the send ring go back to the first slot together with the clearing of the
    // slots, so neither keeps pointing at an old packet.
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
    // The minimum starts at the largest value, because one that starts at 0 could never be lowered
    // by a measured cycle. The static zero start lacks this, so it holds only from here or from a
    // channel's registration on.
    netX_app_tIrqPdInCycleTimeMeasurement = {0xFFFFFFFFu, 0, 0, 0};
    return 0;
}

// Hands out the address of the one global record, not a copy, so changes made through it take
// effect in the whole module.
NETX_RESULT NETX_APP_GetApp(NETX_APP_T** app)
{
    // The number added to the kFac constant differs for each error exit of a function, so a
    // recorded error can be traced to its line.
    if (!app)
        return NETX_SYSTEM_RecordError(NETX_E_NULL_ARGUMENT, kFacGetApp | 1, 0, 0, 0);
    *app = &netX_app_tApp;
    return 0;
}

// Stores how many packets the send mailbox accepts, kept separately for identity 1 and identity 2
// in entries 0 and 1. The receive count is fetched only because the call returns both. On an error
// the stored entry stays as it was.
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

// Takes one of two ways. A system device only has its mailbox entries read and its handle stored.
// A communication channel is tied to the application record, its images are cleared, its handshake
// modes and class are read, and, unless only channels are wanted, the stack's registration
// follows.
NETX_RESULT NETX_APP_RegisterChannel(const NETX_CONFIG_STARTUP_MODE_T* mode, CHANNELINSTANCE* ch)
{
    if (!mode || !ch)
        return NETX_SYSTEM_RecordError(NETX_E_NULL_ARGUMENT, kFacRegister | 1, 0, 0, 0);
    NETX_APP_T& app = netX_app_tApp;
    if (ch->fIsSysDevice) {
        // The handle is stored only after the mailbox could be read, so a system channel that does
        // not answer is not put into use by this call.
        const NETX_RESULT rc = NETX_APP_ReadMbxEntries(ch, netX_system_eIdentity);
        if (rc == 0)
            app.hSystemChannel = ch;
        return rc;
    }
    app.ulProcessingTimeLimitMs = 1000;
    app.ulResponseTimeout = 0;
    // The record is attached as user data to the mailboxes and, where the channel has them, to the
    // input and output areas.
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
    // Clears just the lengths in use, which NETX_APP_SetProcessDataLength keeps within the
    // buffers. Straight after NETX_APP_Init they are 0 and nothing is cleared here.
    std::memset(app.pbInputImage, 0, app.ulInputLength);
    std::memset(app.pbOutputImage, 0, app.ulOutputLength);
    netX_app_tIrqPdInCycleTimeMeasurement = {0xFFFFFFFFu, 0, 0, 0};

    uint8_t modes[4] = {};
    HWIF_READN(ch->ptDevice, ch->ulCommonStatus + 16, modes, 4);
    for (int i = 0; i < 2; ++i) {
        // Byte 0 describes the input area and byte 2 the output area; bytes 1 and 3 are not used.
        // Mode bytes 2 and 3 at these places give NETX_APP_HS_DIFFER for the input and
        // NETX_APP_HS_NONE for the output, and any value other than 2 or 3 means
        // NETX_APP_HS_EQUAL.
        const uint8_t m = modes[2 * i];
        netX_app_abHandshakeState[i] = m == 2 ? NETX_APP_HS_DIFFER : m == 3 ? NETX_APP_HS_NONE : NETX_APP_HS_EQUAL;
    }
    uint8_t cls[4] = {};
    HWIF_READN(ch->ptDevice, NETX_DPM_CHANNEL_INFO + NETX_DPM_CHANNEL_INFO_STRIDE * ch->ulChannelNumber, cls, 4);
    // The communication class comes first in the channel's memory, while the record has the
    // protocol class first, so the fields are filled one by one and not copied as a block.
    netX_app_tStackClass.usCommunicationClass = netx_get_u16(cls);
    netX_app_tStackClass.usProtocolClass = netx_get_u16(cls + 2);

    // With channels only, the class checks, the byte-swap parameter and the stack's registration
    // are all skipped.
    if (mode->ulConfigurationMode == 1)
        return NETX_APP_ReadMbxEntries(ch, netX_system_eIdentity);
    const uint16_t protocol = netX_app_tStackClass.usProtocolClass;
    const uint16_t communication = netX_app_tStackClass.usCommunicationClass;
    // For such a protocol, communication class 3 is accepted without registering an application.
    // Otherwise only protocol 21 with communication class 10 gets as far as
    // PNS_APP_RegisterApplication.
    if (unsupportedClass(protocol))
        return communication == 3
                   ? 0
                   : NETX_SYSTEM_RecordError(NETX_E_APP_COMM_CLASS, kFacRegister | 2, 0, 0, communication);
    if (protocol != 21)
        return NETX_SYSTEM_RecordError(NETX_E_APP_BAD_CLASS, kFacRegister | 3, 0, 0, protocol);
    if (communication != 10)
        return NETX_SYSTEM_RecordError(NETX_E_APP_COMM_CLASS, kFacRegister | 4, 0, 0, communication);
    uint32_t one = 1;
    // A failed write is recorded but does not stop the registration.
    if (PARAM_USER_Parameter(&PARAM_USER_tByteSwapState, 0, PARAM_OP_WRITE, &one, sizeof one, 0) != 0)
        NETX_SYSTEM_RecordError(NETX_I_PARAM_WRITE, kFacRegister | 5, 0, 0, 0);
    return PNS_APP_RegisterApplication(ch);
}

// Direction 0 sets the input length and 1 the output length. A length above the limit is cut,
// stored and passed back through the pointer, yet an error is returned: 200 for the input becomes
// 140, and 1400 for the output becomes 1300. A caller can thus go on with the cut value.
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
        // An unknown direction resets both lengths, not just one, so no earlier length stays in
        // force.
        app.ulInputLength = app.ulOutputLength = 0;
        *length = 0;
        return NETX_SYSTEM_RecordError(NETX_E_APP_DIRECTION, kFacLength | 4, 0, 0, direction);
    }
}

NETX_RESULT NETX_APP_GetProcessDataLength(uint32_t direction, uint32_t* length)
{
    if (!length)
        return NETX_SYSTEM_RecordError(NETX_E_NULL_ARGUMENT, kFacLength | 5, 0, 0, direction);
    // Unlike the setter, a wrong direction changes nothing here, neither the stored lengths nor
    // the caller's variable.
    if (direction > 1)
        return NETX_SYSTEM_RecordError(NETX_E_APP_DIRECTION, kFacLength | 6, 0, 0, direction);
    *length = direction == 0 ? netX_app_tApp.ulInputLength : netX_app_tApp.ulOutputLength;
    return 0;
}

NETX_RESULT NETX_APP_SetStatusDataHandling(uint32_t mode)
{
    // Only the range 1 to 5 is checked, not whether the step from the present mode makes sense. A
    // refused value leaves the old mode in place, and an accepted one fits the 8-bit variable.
    if (mode < NETX_APP_SDH_IDLE || mode > NETX_APP_SDH_RUNNING)
        return NETX_SYSTEM_RecordError(NETX_E_APP_SDH_VALUE, kFacSdh | 1, 0, 0, mode);
    netX_app_bStatusDataHandling = static_cast<uint8_t>(mode);
    return 0;
}

} // extern "C"
