#pragma once
// What the files of the mailbox and process-data module share: its place
// codes, the registered channels, the packet counters of each channel and
// the protocol classes it knows without serving them. The files: records
// and channel registration (NetxApp.cpp), the send ring (NetxSendRing.cpp),
// the receive and dispatch (NetxDispatch.cpp), the process-data images
// (NetxProcessData.cpp) and the host watchdog (NetxWatchdog.cpp).

#include "NetxApp.h"

namespace netx_app {

// Component 0x010: mailbox packets and process data.
constexpr NETX_FACILITY_ID kFacGetApp = 0x01001000u;
constexpr NETX_FACILITY_ID kFacRegister = 0x01002000u;
constexpr NETX_FACILITY_ID kFacMbxEntries = 0x01003000u;
constexpr NETX_FACILITY_ID kFacLength = 0x01004000u;
constexpr NETX_FACILITY_ID kFacSdh = 0x01005000u;
constexpr NETX_FACILITY_ID kFacSend = 0x01006000u;
constexpr NETX_FACILITY_ID kFacPoll = 0x01007000u;
constexpr NETX_FACILITY_ID kFacReceive = 0x01008000u;
constexpr NETX_FACILITY_ID kFacIndication = 0x01009000u;
constexpr NETX_FACILITY_ID kFacConfirmation = 0x0100A000u;
constexpr NETX_FACILITY_ID kFacPd = 0x0100B000u;
constexpr NETX_FACILITY_ID kFacExchange = 0x0100C000u;
constexpr NETX_FACILITY_ID kFacInput = 0x0100D000u;
constexpr NETX_FACILITY_ID kFacWatchdog = 0x0100E000u;
constexpr NETX_FACILITY_ID kFacIrq = 0x0100F000u;

inline CHANNELINSTANCE* commChannel()
{
    return static_cast<CHANNELINSTANCE*>(netX_app_tApp.hCommChannel);
}

inline CHANNELINSTANCE* systemChannel()
{
    return static_cast<CHANNELINSTANCE*>(netX_app_tApp.hSystemChannel);
}

inline NETX_APP_PACKET_COUNTERS_T& countersOf(const CHANNELINSTANCE* ch)
{
    return ch && ch->fIsSysDevice ? netX_app_tPacketCounterSysDevice : netX_app_tPacketCounter;
}

// Protocol classes the module knows but serves no stack of.
inline bool unsupportedClass(uint16_t c)
{
    return c == 4 || c == 8 || c == 9 || c == 19;
}

// Sends at most one packet from the ring (NetxSendRing.cpp); accepted is
// the number of packets the send mailbox takes.
NETX_RESULT sendOne(uint32_t accepted);

} // namespace netx_app
