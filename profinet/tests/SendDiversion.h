#pragma once
// A diversion of the packets the PROFINET application sends, for tests that
// look at its answers without running the mailbox step (linked with
// --wrap=NETX_APP_SendPacket; null: the real send ring).

#include "NetxApp.h"

extern NETX_RESULT (*netxtest_pfnSendPacket)(CHANNELINSTANCE*, const uint8_t*, uint32_t, uint32_t, uint32_t);
