// Hands each packet to the test's diversion, or on to the real send ring.
#include "SendDiversion.h"

NETX_RESULT (*netxtest_pfnSendPacket)(CHANNELINSTANCE*, const uint8_t*, uint32_t, uint32_t, uint32_t);

extern "C" NETX_RESULT __real_NETX_APP_SendPacket(CHANNELINSTANCE* ch, const uint8_t* p, uint32_t size,
                                                  uint32_t timeout, uint32_t type);

extern "C" NETX_RESULT __wrap_NETX_APP_SendPacket(CHANNELINSTANCE* ch, const uint8_t* p, uint32_t size,
                                                  uint32_t timeout, uint32_t type)
{
    if (netxtest_pfnSendPacket)
        return netxtest_pfnSendPacket(ch, p, size, timeout, type);
    return __real_NETX_APP_SendPacket(ch, p, size, timeout, type);
}
