#pragma once
// Everything between the host and the netX once the channels are up: the
// application record of the two channels, mailbox packets both ways (a send
// ring out, one receive buffer in, dispatch to the modules that own the
// commands), the process-data images and their handshakes, and the host
// watchdog. Polling only: one mailbox step and one process-data step per
// cyclic step. NetxAppInternal.h names the files of the module.

#include "NetxTypes.h"
#include "cifxToolkit.h"

#include <stdint.h>

#define NETX_APP_PD_IN_MAX 140u
#define NETX_APP_PD_OUT_MAX 1300u
#define NETX_APP_SEND_RING_SLOTS 10u
#define NETX_APP_PACKET_MAX 1596u
#define NETX_APP_REFUSAL_RING 12u

// Status-data handling.
#define NETX_APP_SDH_IDLE 1u
#define NETX_APP_SDH_STOPPED 2u
#define NETX_APP_SDH_STOP 3u
#define NETX_APP_SDH_START 4u
#define NETX_APP_SDH_RUNNING 5u

// Handshake states of a process-data area.
#define NETX_APP_HS_EQUAL 0u   // the host owns the area while the bits are equal
#define NETX_APP_HS_DIFFER 1u  // ... while they differ
#define NETX_APP_HS_NONE 255u  // no handshake

// Codes.
#define NETX_W_APP_NO_ACCEPT 0xA0100000u
#define NETX_W_APP_NOT_RUNNING 0xA0100004u
#define NETX_W_APP_HANDSHAKE 0xA0100016u
#define NETX_W_APP_RING_FULL 0xA010001Bu
#define NETX_E_APP_TOO_LONG 0xE0100001u
#define NETX_E_APP_SEND_TYPE 0xE0100002u
#define NETX_E_APP_RECEIVE 0xE0100005u
#define NETX_E_APP_MBX_COMM 0xE0100006u
#define NETX_E_APP_MBX_SYS 0xE0100007u
#define NETX_E_APP_PUT 0xE0100008u
#define NETX_E_APP_DIRECTION 0xE0100009u
#define NETX_E_APP_SDH_STATE 0xE0100011u
#define NETX_E_APP_SDH_VALUE 0xE0100012u
#define NETX_E_APP_IN_CUT 0xE0100018u
#define NETX_E_APP_OUT_CUT 0xE0100019u
#define NETX_E_APP_NOBODY 0xE0100022u
#define NETX_E_APP_TWICE 0xE0100023u
#define NETX_E_APP_IDENTITY 0xE0100024u
#define NETX_I_APP_ZERO_COUNT 0x60100014u
#define NETX_I_APP_NEW_PACKET 0x60100015u
#define NETX_I_APP_BUSY 0x60100017u
#define NETX_I_APP_NO_PACKET 0x6010001Cu
#define NETX_E_APP_UNSUPPORTED 0xE3FF0004u
#define NETX_E_APP_BAD_CLASS 0xE0000003u
#define NETX_E_APP_COMM_CLASS 0xE0000004u
#define NETX_E_APP_PLATFORM 0xE3FF0001u
#define NETX_E_APP_NOTIFY_TYPE 0xE3FF0009u
#define NETX_APP_STATUS_UNSUPPORTED 0xC0000004u

#ifdef __cplusplus
extern "C" {
#endif

typedef struct
{
    void* hSystemChannel;
    void* hCommChannel;
    uint32_t ulProcessingTimeLimitMs;
    uint32_t ulResponseTimeout;
    uint8_t* pbInputImage;
    uint32_t ulInputLength;
    uint8_t* pbOutputImage;
    uint32_t ulOutputLength;
} NETX_APP_T;

// The start-up's mode record: six words in the order of the stack start's
// arguments.
typedef struct
{
    uint32_t ulConfigurationMode; // 0 configure the stack, 1 channels only
    uint32_t ulResetRequest;
    uint32_t ulResetArgument;
    uint32_t ulStartProcessData;
    uint32_t ulBootStartRequest;
    uint32_t ulReserved;
} NETX_CONFIG_STARTUP_MODE_T;

typedef struct
{
    uint16_t usProtocolClass;
    uint16_t usCommunicationClass;
} NETX_APP_STACK_CLASS_T;

typedef struct
{
    CHANNELINSTANCE* hChannel;
    uint32_t ulTimeout;
    uint8_t abPacket[NETX_APP_PACKET_MAX];
} NETX_APP_SEND_SLOT_T;

typedef struct
{
    uint32_t aulEntries[2]; // send-mailbox acceptance: ROM loader, firmware
} NETX_APP_MAX_MBX_ENTRIES_T;

typedef struct
{
    uint32_t ulStartAttempts;
    uint32_t ulStops;
    uint32_t ulInputHandlings;
    uint32_t ulInputsPresent;
    uint32_t ulInputsAbsentOrInvalid;
    uint32_t ulSubstituteDistributions;
    uint32_t ulStatusOnlyPasses;
    uint32_t ulOutputBuilds;
    uint32_t ulOutputExchanges;
    uint32_t ulInputExchanges;
    uint32_t ulIrqMbx;
    uint32_t ulIrqPdIn;
    uint32_t ulIrqPdOut;
} NETX_APP_STATUS_COUNTERS_T;

typedef struct
{
    uint32_t ulInputRefusals;
    uint32_t ulOutputRefusals;
    uint32_t aulRefusalCodes[NETX_APP_REFUSAL_RING];
    uint32_t ulRefusalIndex;
    uint32_t ulNotificationFailures;
    uint32_t ulSendRingOverflows;
    uint32_t ulInputDistributionFailures;
    uint32_t ulOutputBuildFailures;
} NETX_APP_EXCEPTION_COUNTERS_T;

typedef struct
{
    uint32_t ulReceiveAttempts;
    uint32_t ulReceived;
    uint32_t ulReceiveNoPacket;
    uint32_t ulReceiveFailed;
    uint32_t ulIndications;
    uint32_t ulConfirmations;
    uint32_t ulConfirmationsWithStatus;
    uint32_t ulUnhandled;
    uint32_t ulQueued;
    uint32_t ulHighWater;
    uint32_t ulSendAttempts;
    uint32_t ulSent;
    uint32_t ulBusy;
    uint32_t ulFailed;
    uint32_t ulNoAccept;
    uint32_t ulBacklogAtLimit;
} NETX_APP_PACKET_COUNTERS_T;

typedef struct
{
    uint32_t ulMin;
    uint32_t ulMax;
    uint32_t ulLast;
    uint32_t ulStart;
} NETX_APP_CYCLE_MEASUREMENT_T;

extern NETX_APP_T netX_app_tApp;
extern uint8_t NETX_APP_abProcessDataReadBuffer[NETX_APP_PD_IN_MAX];
extern uint8_t NETX_APP_abProcessDataWriteBuffer[NETX_APP_PD_OUT_MAX];
extern NETX_APP_STACK_CLASS_T netX_app_tStackClass;
extern NETX_APP_SEND_SLOT_T netX_app_atSendMbxPktBuffer[NETX_APP_SEND_RING_SLOTS];
extern NETX_APP_SEND_SLOT_T* netX_app_ptSendMbxPktBufferHead;
extern NETX_APP_SEND_SLOT_T* netX_app_ptSendMbxPktBufferTail;
extern uint8_t netX_app_bStatusDataHandling;
extern NETX_APP_MAX_MBX_ENTRIES_T netx_app_tMaxNoOfMbxEntries;
extern uint8_t netX_app_abHandshakeState[2]; // input area, output area
extern uint32_t netX_app_ulHostWdgTriggerValue;
extern uint32_t netX_app_ulHostWdgTriggerValuePrevious;
extern uint32_t netX_app_ulHostWdgTimeUpdated;
extern uint32_t netX_app_ulCurrentTime;
extern uint32_t netX_app_btNetxWdgExpired;
extern uint16_t netX_app_usWatchdogCount;
extern uint32_t netX_app_btSupervised;
extern uint8_t netX_app_bWatchdogTest;
// Substitute values were the last distributed into the parameters.
extern uint32_t netX_app_btSafeValuesActive;
extern uint32_t netX_app_btRetrieveProcessDataStatus;
extern uint32_t netX_app_btReceivePktBusy;
extern uint16_t netX_app_usPacketsAccepted;
extern NETX_APP_STATUS_COUNTERS_T netX_app_tNetXStatus;
extern NETX_APP_EXCEPTION_COUNTERS_T netX_app_tNetXException;
extern NETX_APP_PACKET_COUNTERS_T netX_app_tPacketCounter;
extern NETX_APP_PACKET_COUNTERS_T netX_app_tPacketCounterSysDevice;
extern NETX_APP_CYCLE_MEASUREMENT_T netX_app_tIrqPdInCycleTimeMeasurement;

NETX_RESULT NETX_APP_Init(void);
NETX_RESULT NETX_APP_GetApp(NETX_APP_T** pptApp);
NETX_RESULT NETX_APP_RegisterChannel(const NETX_CONFIG_STARTUP_MODE_T* ptStartupMode, CHANNELINSTANCE* ptChannel);
NETX_RESULT NETX_APP_ReadMbxEntries(CHANNELINSTANCE* ptChannel, uint32_t ulIdentity);
NETX_RESULT NETX_APP_SetProcessDataLength(uint32_t ulDirection, uint32_t* pulLength);
NETX_RESULT NETX_APP_GetProcessDataLength(uint32_t ulDirection, uint32_t* pulLength);
NETX_RESULT NETX_APP_SetStatusDataHandling(uint32_t ulMode);
NETX_RESULT NETX_APP_SendPacket(CHANNELINSTANCE* ptChannel, const uint8_t* ptPacket, uint32_t ulSize,
                                uint32_t ulTimeout, uint32_t ulSendType);
NETX_RESULT NETX_APP_SendResponse(CHANNELINSTANCE* ptChannel, uint8_t* ptPacket, uint32_t ulStatus,
                                  uint32_t ulDataLength, uint32_t ulTimeout);
NETX_RESULT NETX_APP_ProcessDataHandler(uint32_t ulStep);
NETX_RESULT NETX_APP_PollMailboxes(void);
NETX_RESULT NETX_APP_HostWatchdog(uint32_t ulEnable, uint32_t* pulExpired);

// The received packet's dispatch (also reached by the fuzz target).
NETX_RESULT NETX_APP_HandlePacket(CHANNELINSTANCE* ptChannel, uint8_t* ptPacket);

// Notification callbacks the channel records carry (interrupt mode only).
void NETX_APP_HandleIrqMbxNotification(uint32_t ulType, uint32_t ulSize, void* pvData, void* pvUser);
void NETX_APP_HandleIrqPdInDataNotification(uint32_t ulType, uint32_t ulSize, void* pvData, void* pvUser);
void NETX_APP_HandleIrqPdOutDataNotification(uint32_t ulType, uint32_t ulSize, void* pvData, void* pvUser);

#ifdef __cplusplus
}
#endif
