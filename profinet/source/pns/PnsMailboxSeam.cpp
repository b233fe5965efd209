// Stand-ins of the mailbox module's image-length and answer calls, with the
// behaviour the PROFINET application relies on. The mailbox module's own
// definitions replace this file.
#include "PnsMailboxSeam.h"

#include "NetxApp.h"
#include "NetxDpmLayout.h"
#include "NetxRcx.h"
#include "NetxSystem.h"

namespace {
const NETX_FACILITY_ID kFacLength = 0x01060000u;
}

extern "C" {

// Stores a length and writes back through len what was accepted. A length above the maximum is cut
// to it and stored all the same, with the error returned.
NETX_RESULT NETX_APP_SetProcessDataLength(uint32_t dir, uint32_t* len)
{
    if (!len)
        return NETX_SYSTEM_RecordError(NETX_E_NULL_ARGUMENT, kFacLength | 1, 0, 0, dir);
    if (dir == 0) {
        NETX_RESULT rc = 0;
        if (*len > NETX_APP_PD_IN_MAX) {
            *len = NETX_APP_PD_IN_MAX;
            rc = NETX_SYSTEM_RecordError(NETX_E_PD_LENGTH_IN, kFacLength | 2, 0, 0, 0);
        }
        netX_app_tApp.ulInputLength = *len;
        return rc;
    }
    if (dir == 1) {
        NETX_RESULT rc = 0;
        if (*len > NETX_APP_PD_OUT_MAX) {
            *len = NETX_APP_PD_OUT_MAX;
            rc = NETX_SYSTEM_RecordError(NETX_E_PD_LENGTH_OUT, kFacLength | 3, 0, 0, 0);
        }
        netX_app_tApp.ulOutputLength = *len;
        return rc;
    }
    // An unknown direction clears both stored lengths as well as the caller's value.
    netX_app_tApp.ulInputLength = netX_app_tApp.ulOutputLength = *len = 0;
    return NETX_SYSTEM_RecordError(0xE0100009u, kFacLength | 4, 0, 0, dir);
}

NETX_RESULT NETX_APP_GetProcessDataLength(uint32_t dir, uint32_t* len)
{
    if (!len)
        return NETX_SYSTEM_RecordError(NETX_E_NULL_ARGUMENT, kFacLength | 5, 0, 0, dir);
    // Unlike the setter, this leaves the stored lengths and the caller's value unchanged.
    if (dir > 1)
        return NETX_SYSTEM_RecordError(0xE0100009u, kFacLength | 6, 0, 0, dir);
    *len = dir == 0 ? netX_app_tApp.ulInputLength : netX_app_tApp.ulOutputLength;
    return 0;
}

// Turns the received packet into its own answer, so p is overwritten and the len data bytes must
// already stand behind the header.
NETX_RESULT NETX_APP_SendResponse(CHANNELINSTANCE* ch, uint8_t* p, uint32_t status, uint32_t len, uint32_t timeout)
{
    if (!p)
        return NETX_SYSTEM_RecordError(NETX_E_NULL_ARGUMENT, kFacLength | 7, 0, 0, 0);
    netx_put_u32(p + NETX_PKT_STATE, status);
    netx_put_u32(p + NETX_PKT_LEN, len);
    // An answer has the command of its request with the lowest bit set: 0x1F0E becomes 0x1F0F.
    netx_put_u32(p + NETX_PKT_CMD, netx_get_u32(p + NETX_PKT_CMD) | 1u);
    return NETX_APP_SendPacket(ch, p, NETX_PACKET_HEADER + len, timeout, 1);
}

NETX_RESULT (*netx_user_pfnSetSupervision)(uint32_t, uint32_t);

// Weak, so an ordinary definition elsewhere wins at link time. The pointer is only tested for
// null; without an installed receiver the call succeeds and does nothing.
__attribute__((weak)) NETX_RESULT NETX_USER_SetSupervision(uint32_t flag, void* unused, uint32_t source)
{
    if (!unused)
        return NETX_SYSTEM_RecordError(NETX_E_NULL_ARGUMENT, kFacLength | 8, 0, 0, source);
    return netx_user_pfnSetSupervision ? netx_user_pfnSetSupervision(flag, source) : 0;
}

// Also weak; this version takes no confirmation and ignores both arguments.
__attribute__((weak)) NETX_RESULT FILE_APP_HandleConfirmation(NETX_APP_T*, const uint8_t*)
{
    return FILE_APP_E_NOT_MINE;
}

} // extern "C"
