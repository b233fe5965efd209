/*
 * Declares the system packet services together with the link state and counters they share.
 * Functions returning NETX_RESULT give 0 for success. RCXV2_APP_Init resets the shared data and
 * belongs before the first indication, since later link changes are counted against the stored
 * state.
 */
#pragma once
// System-level packets with the netX's operating system over the system
// channel: firmware identification, MAC address, link status, data-less
// requests, and packets that arrive while a confirmation is awaited.

#include "NetxApp.h"
#include "NetxTypes.h"
#include "cifxToolkit.h"

#include <stdint.h>

#define RCX_FIRMWARE_IDENT_REQ 0x1EB6u
#define RCX_SET_MAC_ADDR_REQ 0x1EEEu
#define RCX_LINK_STATUS_CHANGE_IND 0x2F8Au
#define RCX_E_NULL_COUNTERS 0xE0C00000u
// Says that a confirmation belongs to another module; it is returned without an error record.
#define RCX_E_NOT_MINE 0xE0C00001u
// Reported for a send type other than 0, 1 or 2.
#define NETX_E_SEND_TYPE 0xE3FF0009u

#ifdef __cplusplus
extern "C" {
#endif

typedef struct
{
    uint32_t ulPort;
    uint32_t ulFullDuplex;
    uint32_t ulLinkUp;
    uint32_t ulSpeed;
} RCXV2_LINK_PORT_T;

typedef struct
{
    // Indexed by the entry's position in the indication; the port number itself is in ulPort.
    RCXV2_LINK_PORT_T atPort[2];
} RCXV2_LINK_STATUS_T;

typedef struct
{
    uint32_t ulLinkStatusInd;
    uint32_t ulInvalidPort;
    // Link counters count transitions between indications, so repeated reports of the same state
    // leave them unchanged.
    uint32_t ulPort0LinkUp;
    uint32_t ulPort0LinkDown;
    uint32_t ulPort1LinkUp;
    uint32_t ulPort1LinkDown;
    uint32_t ul1E00Queued;
    uint32_t ulFirmwareIdentSent;
    uint32_t ul2F86Transferred;
    uint32_t ul2F86Put;
    uint32_t ul2F86Queued;
    uint32_t ul2F87Ok;
    uint32_t ul2F87Error;
} RCXV2_PACKET_COUNTER_T;

extern RCXV2_LINK_STATUS_T rcxv2_app_tLinkStatus;
extern RCXV2_PACKET_COUNTER_T rcxv2_app_tPacketCounter;

void NETX_SYSTEM_CbfNotificationDEV_TransferPacket(void* ptPacket, void* pvUser);
NETX_RESULT NETX_SYSTEM_SendPacket(CHANNELINSTANCE* ptChannel, uint32_t ulCommand, uint32_t ulTimeout,
                                   uint32_t ulSendType);
NETX_RESULT NETX_SYSTEM_SetMacAddress(CHANNELINSTANCE* ptChannel, const uint8_t* pbMac);
NETX_RESULT RCXV2_APP_Init(void);
NETX_RESULT RCXV2_APP_ReadFirmwareIdent(CHANNELINSTANCE* ptChannel, int32_t lChannelId);
// Overwrites the indication with its response, so ptIndication must be writable.
NETX_RESULT RCXV2_APP_HandleLinkStatusInd(NETX_APP_T* ptApp, uint8_t* ptIndication);
NETX_RESULT RCXV2_APP_HandleConfirmation(NETX_APP_T* ptApp, const uint8_t* ptPacket);
NETX_RESULT RCXV2_APP_GetCounters(RCXV2_PACKET_COUNTER_T** pptCounters);

#ifdef __cplusplus
}
#endif
