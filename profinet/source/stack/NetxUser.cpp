#include "NetxUser.h"

// First cut: the entry points are declared; the start-up follows.

extern "C" {

uint32_t netX_user_btSupervisedNetxApp;
uint32_t netX_user_btSupervisedProtocol;
uint32_t netX_user_btSupervised;
uint32_t netX_user_ulTimeTickNetXIdentityStart;
NETX_RESULT netX_user_tNetXErrorCodeProcessDataHandlerPdIn;
NETX_RESULT netX_user_tNetXErrorCodeProcessDataHandlerPdOut;
NETX_RESULT netX_user_tNetXErrorCodePacketHandlerPolling;
uint8_t FwVersion[8];

NETX_RESULT NETX_USER_StartStack(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t)
{
    return NETX_E_USER_BRIDGE_INIT;
}

NETX_RESULT NETX_USER_CyclicStep(uint32_t step)
{
    return step <= 1 ? NETX_W_USER_NOT_RUNNING : NETX_E_USER_STEP;
}

} // extern "C"
