/*
 * Joins two supervision flags, one from the host watchdog and one from the protocol stack, into a
 * single state and reports it through the parameter store. The joined flag is kept between calls,
 * which lets a change be told from a repeat; setting and clearing work on the same three flags.
 * The same store receives the stack version packed into one word, and supplies the chassis MAC
 * address, read byte by byte. Refused writes are recorded as information, failed reads as errors.
 */
#include "NetxUser.h"

#include "NetxSystem.h"
#include "NetxTrack.h"
#include "ParamStore.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <cstring>

namespace {

// The low digits ORed into a base tell the recording places apart: 0x01407003 is the refused write
// of connection loss state 0, 0x01407004 that of state 1.
const NETX_FACILITY_ID kFacSupervision = 0x01407000u;
const NETX_FACILITY_ID kFacVersion = 0x01408000u;
const NETX_FACILITY_ID kFacChassisMac = 0x01409000u;

// Accepted without an error and without touching a source flag; the supervised state is still
// written for them.
const uint32_t kSourcesWithoutEffect[] = {4u, 9u, 19u};

// Shared by all callers: the pointer handed out stays valid, but the next call clears and refills
// the bytes.
uint8_t gChassisMac[20];

// A write of the layer into a parameter; a refusal is recorded (the value
// and the store's code) and reported as information.
NETX_RESULT writeParameter(const PARAM_DATA_T& p, uint32_t value, NETX_FACILITY_ID facility)
{
    // The record takes just the low byte of the value, so a refused version 0x030C0005 shows there
    // as 5; the store's code goes in whole.
    const uint32_t rc = PARAM_USER_Parameter(&p, 0, PARAM_OP_WRITE, &value, sizeof value, PARAM_SOURCE_APPLICATION);
    return rc ? NETX_SYSTEM_RecordError(NETX_I_USER_PARAM_WRITE, facility, 0, static_cast<uint8_t>(value), rc) : 0;
}

} // namespace

extern "C" {

uint32_t netX_user_btSupervisedNetxApp;
uint32_t netX_user_btSupervisedProtocol;
uint32_t netX_user_btSupervised;
uint8_t FwVersion[8];

NETX_RESULT NETX_USER_SetSupervision(uint32_t flag, void* token, uint32_t source)
{
    if (!token)
        return NETX_SYSTEM_RecordError(NETX_E_NULL_ARGUMENT, kFacSupervision | 1, 0, 0, source);
    const uint32_t on = flag ? 1u : 0u;
    NETX_RESULT result = 0;
    if (source == NETX_USER_SOURCE_HOST_WATCHDOG) {
        netX_user_btSupervisedNetxApp = on;
    } else if (source == NETX_USER_SOURCE_PROTOCOL) {
        netX_user_btSupervisedProtocol = on;
    } else if (std::find(std::begin(kSourcesWithoutEffect), std::end(kSourcesWithoutEffect), source)
               == std::end(kSourcesWithoutEffect)) {
        result = NETX_SYSTEM_RecordError(NETX_E_USER_UNSUPPORTED_SOURCE, kFacSupervision | 2, 0, 0, source);
    }
    // Connection Loss State follows the transitions of both sources
    // together; Supervised State is written every time.
    const bool both = netX_user_btSupervisedNetxApp && netX_user_btSupervisedProtocol;
    NETX_RESULT written = 0;
    // With the watchdog flag already 1, the protocol flag going to 1 writes loss state 0.
    // Repeating that call writes no loss state, and the first flag to fall back to 0 writes 1.
    if (!netX_user_btSupervised && both) {
        written = writeParameter(PARAM_USER_tConnectionLossState, 0, kFacSupervision | 3);
        netX_user_btSupervised = 1;
    } else if (netX_user_btSupervised && !both) {
        written = writeParameter(PARAM_USER_tConnectionLossState, 1, kFacSupervision | 4);
        netX_user_btSupervised = 0;
    }
    const NETX_RESULT state = writeParameter(PARAM_USER_tSupervisedState, netX_user_btSupervised, kFacSupervision | 5);
    // An unsupported source outranks a refused write, and the loss-state write outranks the
    // supervised-state write.
    if (result != 0)
        return result;
    return written ? written : state;
}

NETX_RESULT NETX_USER_ClearSupervision(void)
{
    NETX_RESULT written = 0;
    if (netX_user_btSupervised)
        written = writeParameter(PARAM_USER_tConnectionLossState, 1, kFacSupervision | 6);
    // Taken before the next line wipes the flag. If nothing was supervised, neither parameter is
    // written.
    const bool wasSupervised = netX_user_btSupervised != 0;
    netX_user_btSupervisedNetxApp = netX_user_btSupervisedProtocol = netX_user_btSupervised = 0;
    if (!wasSupervised)
        return 0;
    const NETX_RESULT state = writeParameter(PARAM_USER_tSupervisedState, 0, kFacSupervision | 7);
    return written ? written : state;
}

NETX_RESULT NETX_USER_SetStackVersion(int32_t channelId, const uint8_t* data)
{
    if (!data)
        return NETX_SYSTEM_RecordError(NETX_E_NULL_ARGUMENT, kFacVersion | 1, 0, 0, 0);
    if (channelId != 0 && channelId != -1)
        return NETX_SYSTEM_RecordError(NETX_E_USER_SELECTOR, kFacVersion | 2, 0, 0, static_cast<uint32_t>(channelId));
    NETX_RESULT result = 0;
    // The system channel's identification is the stack's version only while
    // the ROM loader answers.
    if (channelId == 0 || netX_system_eIdentity == 1) {
        const uint32_t major = netx_get_u16(data), minor = netx_get_u16(data + 2), build = netx_get_u16(data + 4),
                       revision = netx_get_u16(data + 6);
        const uint32_t value = (major << 24) + (minor << 16) + (build << 8) + revision;
        char text[72];
        std::snprintf(text, sizeof text, "netX stack version = %u.%u.%u.%u (0x%08X)", major, minor, build, revision,
                      value);
        trackNetXInfo(text);
        result = writeParameter(PARAM_USER_tSWVersionStack, value, kFacVersion | 3);
    }
    // Copied for both accepted channels, whatever the parameter write gave. For the system channel
    // with an identity other than 1 this copy is the sole effect.
    std::memcpy(FwVersion, data, sizeof FwVersion);
    return result;
}

NETX_RESULT NETX_USER_GetChassisMac(uint8_t** mac, uint32_t)
{
    if (!mac)
        return NETX_SYSTEM_RecordError(NETX_E_NULL_ARGUMENT, kFacChassisMac | 1, 0, 0, 0);
    std::memset(gChassisMac, 0, sizeof gChassisMac);
    const PARAM_DATA_T& p = PARAM_USER_tPROFINETChassisMacAddress;
    // Bounded by the parameter's element count and by the 20-byte buffer. A failed read returns
    // before *mac is set, so the caller's pointer keeps its old value.
    for (uint32_t i = 0; i < p.usNumberOfElements && i < sizeof gChassisMac; ++i) {
        const uint32_t rc = PARAM_USER_Parameter(&p, i, PARAM_OP_READ, &gChassisMac[i], 1, 0);
        if (rc != 0)
            return NETX_SYSTEM_RecordError(NETX_E_USER_CHASSIS_MAC, kFacChassisMac | 2, 0, static_cast<uint8_t>(i),
                                           rc);
    }
    *mac = gChassisMac;
    return 0;
}

} // extern "C"
