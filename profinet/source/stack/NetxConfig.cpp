/*
 * Brings the netX from reset to a configured PROFINET stack. NETX_CONFIG_Startup stores the
 * requested mode, runs the start functions of the application modules and then calls
 * NETX_CONFIG_StartNetX, which learns from NETX_CONFIG_IdentifyDpm whether the ROM loader or the
 * firmware answers. With the firmware running it prepares and configures the stack, registers the
 * channel and starts the process data. These steps share the device instance, the stored mode and
 * netX_system_eIdentity, so their order matters. Errors go to the event log, and the results of
 * single steps also to the caller's result structure.
 */
#include "NetxConfig.h"

#include "NetxApp.h"
#include "NetxDevice.h"
#include "NetxDpmLayout.h"
#include "NetxFile.h"
#include "NetxPlatform.h"
#include "NetxRcx.h"
#include "NetxSystem.h"
#include "NetxUser.h"
#include "PnsConfig.h"
#include "PnsPullPlug.h"
#include "PnsApp.h"
#include "PnsRecord.h"
#include "ProcessDataMapping.h"

#include <cstring>

namespace {

// Component 0x011: the start-up.
const NETX_FACILITY_ID kFacStartup = 0x01101000u;
const NETX_FACILITY_ID kFacStartNetX = 0x01102000u;
const NETX_FACILITY_ID kFacIdentify = 0x01103000u;
const NETX_FACILITY_ID kFacAccess = 0x01104000u;
const NETX_FACILITY_ID kFacTiming = 0x01105000u;

const uint32_t kCookieRetryMs = 10u;
const uint32_t kBootstartWaitMs = 500u;
const uint32_t kBootstartTimeoutMs = 2000u;
const uint32_t kFlagsSettleMs = 100u;
const uint32_t kFlagsReadMs = 500u;
const uint32_t kConfigWindowMagic = 0x17u;

// Logs an error and hands back the logger's result, so a failing path can report and return in one
// statement. data carries the value that explains the error.
NETX_RESULT record(NETX_RESULT code, NETX_FACILITY_ID facility, uint32_t data = 0)
{
    return NETX_SYSTEM_RecordError(code, facility, 0, 0, data);
}

void timing(const char* text)
{
    NETX_CONFIG_AddTimingEntry(&netX_config_ptInitTimingDiagnosis, NETX_SYSTEM_GetMsTick(), text,
                               static_cast<uint32_t>(std::strlen(text)));
}

DEVICEINSTANCE& device()
{
    return netX_config_tDevInstance;
}

CHANNELINSTANCE* systemChannel()
{
    return &device().tSystemDevice;
}

// Null when the device was set up without communication channels, as it is for the ROM loader.
// NETX_CONFIG_StartNetX takes its shorter path on that.
CHANNELINSTANCE* commChannel()
{
    DEVICEINSTANCE& d = device();
    return d.ulCommChannelCount > 0 && d.pptCommChannels ? d.pptCommChannels[0] : nullptr;
}

bool classNeedsCommunicationClass3(uint16_t protocol)
{
    return protocol == 4 || protocol == 8 || protocol == 9 || protocol == 19;
}

// Takes both classes from the channel's information block: two 16-bit values, communication class
// first. The buffer starts zeroed, so a read that delivers nothing gives class 0 for both.
void readClasses(CHANNELINSTANCE* ch, uint16_t* communication, uint16_t* protocol)
{
    uint8_t b[4] = {};
    HWIF_READN(ch->ptDevice, NETX_DPM_CHANNEL_INFO + NETX_DPM_CHANNEL_INFO_STRIDE * ch->ulChannelNumber, b, 4);
    *communication = netx_get_u16(b);
    *protocol = netx_get_u16(b + 2);
}

// Turns a toolkit return value into this program's form: 0 for success, otherwise the toolkit's
// code, logged under the given facility.
NETX_RESULT toolkit(int32_t rc, NETX_FACILITY_ID facility)
{
    return rc == CIFX_NO_ERROR ? 0 : record(static_cast<NETX_RESULT>(rc), facility);
}

// Application ready on or off through the channel's host COS word; with a
// wait for the netX's acknowledgement when timeout is not 0.
NETX_RESULT applicationReady(CHANNELINSTANCE* ch, bool on, uint32_t timeout, NETX_FACILITY_ID facility)
{
    // Starts from the channel's current COS word, so the other bits keep their state and only the
    // ready bit changes.
    const uint32_t cos = on ? (ch->ulHostCOS | NETX_APP_COS_APPLICATION_READY)
                            : (ch->ulHostCOS & ~uint32_t(NETX_APP_COS_APPLICATION_READY));
    return toolkit(DEV_SendHostCOS(ch, cos, timeout), facility);
}

// Steps 16 and 17: what the stack needs before its configuration.
NETX_RESULT prepareStack(CHANNELINSTANCE* sys, CHANNELINSTANCE* ch, uint16_t communication, uint16_t protocol)
{
    // A chain in which each step runs only while rc is still 0, so the first failure is the one
    // returned.
    NETX_RESULT rc = NETX_APP_ReadMbxEntries(ch, netX_system_eIdentity);
    if (rc == 0)
        rc = RCXV2_APP_ReadFirmwareIdent(sys, -1);
    if (rc == 0)
        rc = RCXV2_APP_ReadFirmwareIdent(sys, 0);
    if (rc != 0)
        return rc;
    // These protocols need communication class 3 and nothing more from this function. The modules,
    // the mappings and the MAC address below concern PROFINET alone.
    if (classNeedsCommunicationClass3(protocol))
        return communication == 3 ? 0 : record(NETX_E_APP_COMM_CLASS, kFacStartNetX | 0x20, communication);
    if (protocol != PNS_APP_PROTOCOL_CLASS)
        return record(NETX_E_APP_BAD_CLASS, kFacStartNetX | 0x21, protocol);
    if (communication != 10)
        return record(NETX_E_APP_COMM_CLASS, kFacStartNetX | 0x22, communication);
    // The modules come before the mappings, because the mappings are built from the table of
    // plugged modules.
    rc = PNS_APP_PlugFixedModules();
    if (rc == 0)
        rc = PNS_APP_SetupAllMappings(ch);
    // Filled by NETX_USER_GetChassisMac and used only when that call succeeded.
    uint8_t* mac = nullptr;
    if (rc == 0)
        rc = NETX_USER_GetChassisMac(&mac, 0);
    if (rc == 0)
        rc = NETX_SYSTEM_SetMacAddress(sys, mac);
    if (rc == 0)
        rc = PNS_APP_SetOemParameters(ch);
    return rc;
}

// Step 18: the stack configuration.
NETX_RESULT configureStack(CHANNELINSTANCE* ch)
{
    uint16_t communication = 0, protocol = 0;
    // Read again from the device instead of being passed on from prepareStack. Only the PROFINET
    // class leads to a configuration; each other class ends in an error.
    readClasses(ch, &communication, &protocol);
    if (classNeedsCommunicationClass3(protocol))
        return record(NETX_E_CONFIG_PROTOCOL, kFacStartNetX | 0x30, protocol);
    if (protocol == PNS_APP_PROTOCOL_CLASS)
        return PNS_APP_SetConfiguration(ch);
    return record(NETX_E_APP_BAD_CLASS, kFacStartNetX | 0x31, protocol);
}

} // namespace

extern "C" {

NETX_CONFIG_STARTUP_MODE_T netX_config_tStartupModeData;
// A ring of time stamps for the start-up steps; the pointer below marks the entry that is written
// next.
NETX_CONFIG_TIMING_ENTRY_T netx_config_tInitTimingDiagnosis[NETX_CONFIG_TIMING_ENTRIES];
NETX_CONFIG_TIMING_ENTRY_T* netX_config_ptInitTimingDiagnosis = netx_config_tInitTimingDiagnosis;
// An offset into the dual-port memory and not a pointer, in spite of its name: it is added to
// register offsets and passed to the serial read function.
uint32_t netX_config_pbDPM;
uint32_t netX_config_ulDPMSize = NETX_DPM_SIZE;
// This block and the ones below are copies taken during a start; the code here does not refresh
// them afterwards.
uint8_t netX_config_tSystemInfoBlock[48];
uint8_t netX_config_tSystemStatusBlock[64];
uint8_t netX_config_tCommonStatusBlock[64];
uint8_t netX_config_tConfigWindow0[256];

NETX_RESULT NETX_CONFIG_AddTimingEntry(NETX_CONFIG_TIMING_ENTRY_T** cursor, uint32_t tick, const char* text,
                                       uint32_t length)
{
    // The cursor is passed by address because the function moves it on, so both the cursor and the
    // entry it points to must exist.
    if (!cursor || !*cursor || !text)
        return record(NETX_E_NULL_ARGUMENT, kFacTiming | 1);
    NETX_CONFIG_TIMING_ENTRY_T* e = *cursor;
    // Only a cursor into the ring is ever moved on.
    if (e < netx_config_tInitTimingDiagnosis || e >= netx_config_tInitTimingDiagnosis + NETX_CONFIG_TIMING_ENTRIES)
        return record(NETX_E_NULL_ARGUMENT, kFacTiming | 2);
    e->ulTick = tick;
    // Cleared first, so a short text leaves nothing of an older entry behind it. A text longer
    // than NETX_CONFIG_TIMING_TEXT is cut.
    std::memset(e->szText, 0, sizeof e->szText);
    std::memcpy(e->szText, text, length < NETX_CONFIG_TIMING_TEXT ? length : NETX_CONFIG_TIMING_TEXT);
    // After the last entry the cursor returns to the first, so a long run overwrites its oldest
    // stamps.
    ++e;
    *cursor = e == netx_config_tInitTimingDiagnosis + NETX_CONFIG_TIMING_ENTRIES ? netx_config_tInitTimingDiagnosis : e;
    return 0;
}

// Hands out the stored mode itself and not a copy, so the caller sees the mode of a later start as
// well.
NETX_RESULT NETX_CONFIG_GetStartupMode(NETX_CONFIG_STARTUP_MODE_T** mode)
{
    if (!mode)
        return record(NETX_E_NULL_ARGUMENT, kFacAccess | 1);
    *mode = &netX_config_tStartupModeData;
    return 0;
}

NETX_RESULT NETX_CONFIG_GetDevInstance(DEVICEINSTANCE** d)
{
    if (!d)
        return record(NETX_E_CONFIG_NULL_CURSOR, kFacAccess | 2);
    *d = &netX_config_tDevInstance;
    return 0;
}

// The serial access counts its offsets from 0, so the base is fixed at 0 and the size is that of
// the whole memory.
NETX_RESULT NETX_CONFIG_SetDpmLocation(uint32_t* base, uint32_t* size)
{
    if (!base || !size)
        return record(NETX_E_CONFIG_NULL_CURSOR, kFacAccess | 3);
    *base = 0;
    *size = NETX_DPM_SIZE;
    return 0;
}

// Can run more than once in a start. Each run clears the device instance, so channel pointers
// taken before it are no longer valid, and the access functions have to be set again before the
// first read.
NETX_RESULT NETX_CONFIG_IdentifyDpm(uint32_t base, uint32_t size)
{
    DEVICEINSTANCE& d = device();
    std::memset(&d, 0, sizeof d);
    netX_config_pbDPM = base;
    d.ulDPMSize = size;
    d.pfnHwIfRead = NETX_SERIAL_DPM_Read;
    d.pfnHwIfWrite = NETX_SERIAL_DPM_Write;

    NETX_RESULT result = 0;
    const uint32_t start = NETX_SYSTEM_GetMsTick();
    bool loader = false;
    for (;;) {
        uint8_t cookie[4] = {};
        uint8_t flags = 0;
        HWIF_READN(&d, base + NETX_DPM_SYSINFO, cookie, 4);
        HWIF_READN(&d, base + NETX_DPM_SYS_NETX_FLAGS, &flags, 1);
        const bool boot = std::memcmp(cookie, "BOOT", 4) == 0;
        const bool firmware = std::memcmp(cookie, "netX", 4) == 0;
        // The cookie alone does not decide: the ready flag must be set as well, since the text can
        // be in memory before the system is able to work.
        if ((boot || firmware) && (flags & NETX_HSF_READY)) {
            loader = boot;
            break;
        }
        // Elapsed time as an unsigned difference, which holds when the tick wraps. More than
        // NETX_CONFIG_COOKIE_MS - 1 means that the full time has passed. The two log entries keep
        // the last cookie and the last flags.
        if (NETX_SYSTEM_GetMsTick() - start > NETX_CONFIG_COOKIE_MS - 1) {
            record(NETX_E_CONFIG_NO_COOKIE, kFacIdentify | 1, netx_get_u32(cookie));
            NETX_SYSTEM_RecordError(NETX_E_CONFIG_NO_COOKIE, kFacIdentify | 2, 0, 0, flags);
            // The identities set in this file are 1 for the ROM loader, 2 for the firmware, 4 for
            // no valid cookie and 5 for a dual-port memory that did not get ready.
            NETX_SYSTEM_SetIdentity(4);
            return NETX_E_CONFIG_NO_COOKIE;
        }
        NETX_SYSTEM_WaitMs(kCookieRetryMs);
    }
    // The ROM loader has the system channel only, the firmware also
    // communication channel 0.
    if (DEV_InterfaceUser_SetupDevice(&d, loader ? 0 : 1) != 0)
        return record(NETX_E_CONFIG_SETUP_DEVICE, kFacIdentify | 3, loader ? 1 : 2);
    if (NETX_SYSTEM_SetIdentity(loader ? 1 : 2) != 0)
        return record(NETX_E_CONFIG_IDENTITY, kFacIdentify | 4, loader ? 1 : 2);
    // Checked last, when the device and its identity are already set. A wrong value at offset 16
    // is returned as an error but does not undo them, so a boot start can still follow.
    HWIF_READN(&d, base + NETX_DPM_CONFIG_WINDOW, netX_config_tConfigWindow0, sizeof netX_config_tConfigWindow0);
    const uint32_t magic = netx_get_u32(netX_config_tConfigWindow0 + 16);
    if (magic != kConfigWindowMagic)
        result = record(NETX_E_CONFIG_WINDOW, kFacIdentify | 5, magic);
    return result;
}

NETX_RESULT NETX_CONFIG_StartNetX(NETX_CONFIG_ADDITIONAL_RESULTS_T* add)
{
    if (!add)
        return record(NETX_E_CONFIG_NULL_ARGUMENT, kFacStartNetX | 1);
    const NETX_CONFIG_STARTUP_MODE_T& mode = netX_config_tStartupModeData;
    // Status and data handling stays off while the device instance is cleared and built anew
    // below.
    NETX_APP_SetStatusDataHandling(NETX_APP_SDH_STOPPED);
    NETX_CONFIG_SetDpmLocation(&netX_config_pbDPM, &netX_config_ulDPMSize);

    if (NETX_SERIAL_DPM_WaitReady(NETX_CONFIG_DPM_READY_MS) != 0) {
        NETX_SYSTEM_SetIdentity(5);
        return record(NETX_E_CONFIG_DPM_NOT_READY, kFacStartNetX | 2);
    }
    DEVICEINSTANCE& d = device();
    d.pfnHwIfRead = NETX_SERIAL_DPM_Read;
    d.pfnHwIfWrite = NETX_SERIAL_DPM_Write;
    // The ring is emptied and the cursor put back, so the stamps belong to this start alone.
    std::memset(netx_config_tInitTimingDiagnosis, 0, sizeof netx_config_tInitTimingDiagnosis);
    netX_config_ptInitTimingDiagnosis = netx_config_tInitTimingDiagnosis;
    timing("Init");

    NETX_RESULT rc = NETX_CONFIG_IdentifyDpm(netX_config_pbDPM, netX_config_ulDPMSize);
    // A boot start is requested only while the firmware runs. It restarts the system, so
    // everything learned before is out of date and the device is identified again. The result of
    // the first identification is not looked at until after this block, where the second one has
    // replaced it.
    if (mode.ulBootStartRequest == 1 && netX_system_eIdentity == 2) {
        NETX_SYSTEM_WaitMs(kBootstartWaitMs);
        const int32_t boot = DEV_DoSystemBootstart(systemChannel(), kBootstartTimeoutMs);
        if (boot != CIFX_NO_ERROR)
            return record(NETX_E_CONFIG_BOOTSTART, kFacStartNetX | 3, static_cast<uint32_t>(boot));
        rc = NETX_CONFIG_IdentifyDpm(netX_config_pbDPM, netX_config_ulDPMSize);
    }
    if (rc != 0)
        return rc;
    timing("DpmIdent");
    NETX_SYSTEM_SetTransferMode(1);

    CHANNELINSTANCE* sys = systemChannel();
    // Fetched only now, because each identification rebuilds the channels.
    CHANNELINSTANCE* ch = commChannel();
    NETX_SYSTEM_WaitMs(kFlagsSettleMs);
    // Reads the flags of each channel once, with a pause before and after, ahead of the first
    // readiness test.
    DEV_ReadHandshakeFlags(sys, 1, 1);
    if (ch)
        DEV_ReadHandshakeFlags(ch, 1, 1);
    NETX_SYSTEM_WaitMs(kFlagsReadMs);
    if (!DEV_IsReady(sys)) {
        timing("DEV_SYS Not Ready");
        return record(NETX_E_CONFIG_SYS_NOT_READY, kFacStartNetX | 4);
    }
    HWIF_READN(&d, netX_config_pbDPM + NETX_DPM_SYSINFO, netX_config_tSystemInfoBlock,
               sizeof netX_config_tSystemInfoBlock);
    HWIF_READN(&d, sys->ulBase + NETX_DPM_SYS_STATUS, netX_config_tSystemStatusBlock,
               sizeof netX_config_tSystemStatusBlock);

    // Only the system channel exists, as with the ROM loader. It is registered, and the start ends
    // here with success; NETX_CONFIG_Startup then decides whether a loader is enough.
    if (!ch) {
        std::memset(netX_config_tCommonStatusBlock, 0, sizeof netX_config_tCommonStatusBlock);
        timing("DEV_SYS Ready");
        add->atResult[4] = NETX_APP_RegisterChannel(&mode, sys);
        return add->atResult[4] ? record(NETX_E_CONFIG_REGISTER_SYS, kFacStartNetX | 5, add->atResult[4]) : 0;
    }
    HWIF_READN(&d, ch->ulCommonStatus, netX_config_tCommonStatusBlock, sizeof netX_config_tCommonStatusBlock);
    timing("DEV_SYS Ready");
    // Polled without pause: ready seen within the first 2000 ms goes on.
    bool ready = false;
    const uint32_t since = NETX_SYSTEM_GetMsTick();
    // The test comes before the time check, so a channel that is ready at once passes without any
    // delay.
    do {
        ready = DEV_IsReady(ch) != 0;
    } while (!ready && NETX_SYSTEM_GetMsTick() - since < NETX_CONFIG_COM_READY_MS);
    if (!ready) {
        timing("DEV_COM Not Ready");
        return record(NETX_E_CONFIG_COM_NOT_READY, kFacStartNetX | 6);
    }
    timing("DEV_COM Ready");

    // In mode 1 the channel is only registered: the application is not reported ready, and the
    // stack is neither prepared nor configured.
    if (mode.ulConfigurationMode == 1) {
        add->atResult[4] = NETX_APP_RegisterChannel(&mode, ch);
        return add->atResult[4] ? record(NETX_E_CONFIG_REGISTER_CHANNELS_ONLY, kFacStartNetX | 7, add->atResult[4])
                                : 0;
    }
    // The result is passed to the caller but does not stop the start. The same holds for the
    // second ready signal further down.
    add->atResult[0] = applicationReady(ch, true, NETX_CONFIG_APP_READY_MS, kFacStartNetX | 8);

    uint16_t communication = 0, protocol = 0;
    readClasses(ch, &communication, &protocol);
    NETX_RESULT failed = 0;
    // cause keeps the actual error and failed the stage it happened in. An error while plugging
    // modules is returned as NETX_E_CONFIG_PREPARATION, with the cause as data of the log entry.
    NETX_RESULT cause = prepareStack(sys, ch, communication, protocol);
    if (cause != 0) {
        failed = NETX_E_CONFIG_PREPARATION;
    } else {
        cause = configureStack(ch);
        if (cause != 0)
            failed = NETX_E_CONFIG_CONFIGURATION;
    }

    timing("Configure");
    if (failed != 0) {
        // The netX is left with the bus off, application-ready withdrawn and
        // the process data stopped; the caller learns that the stack is not
        // configured (the cause is in the event log).
        record(failed, kFacStartNetX | 9, cause);
        uint32_t state = 0;
        // These results are kept for the caller, but a failure in one step does not prevent the
        // next, so the shutdown runs to its end. The ready bit is withdrawn without waiting for an
        // acknowledgement.
        add->atResult[3] = toolkit(DEV_BusState(ch, CIFX_BUS_STATE_OFF, &state, NETX_CONFIG_APP_READY_MS),
                                   kFacStartNetX | 0x0A);
        add->atResult[2] = applicationReady(ch, false, 0, kFacStartNetX | 0x0B);
        // An error while stopping the process data takes the place of the configuration error as
        // the return value; the latter is already in the log.
        const NETX_RESULT stop = NETX_APP_SetStatusDataHandling(NETX_APP_SDH_STOP);
        return stop ? stop : failed;
    }
    // Registered only after the configuration succeeded, so the application does not work with a
    // channel whose stack is not set up.
    add->atResult[4] = NETX_APP_RegisterChannel(&mode, ch);
    if (add->atResult[4] != 0)
        return record(NETX_E_CONFIG_REGISTER_COM, kFacStartNetX | 0x0C, add->atResult[4]);
    add->atResult[1] = applicationReady(ch, true, NETX_CONFIG_APP_READY_MS, kFacStartNetX | 0x0D);
    add->atResult[5] = 0;
    DEV_InterfaceUser_SetInterrupts(&d, 0); // polling: the interrupt use stays off
    // With 0 the start still succeeds, but the process data handling is not started here.
    if (mode.ulStartProcessData != 0) {
        const NETX_RESULT start = NETX_APP_SetStatusDataHandling(NETX_APP_SDH_START);
        if (start != 0)
            return start;
    }
    timing("End");
    return 0;
}

NETX_RESULT NETX_CONFIG_Startup(const NETX_CONFIG_STARTUP_MODE_T* mode, NETX_CONFIG_ADDITIONAL_RESULTS_T* add)
{
    if (!mode || !add)
        return record(NETX_E_CONFIG_NULL_ARGUMENT, kFacStartup | 1);
    // Cleared before anything can fail, so entries of steps that were not reached read as 0.
    std::memset(add, 0, sizeof *add);
    if (mode->ulConfigurationMode > 1)
        return record(NETX_E_CONFIG_MODE, kFacStartup | 2, mode->ulConfigurationMode);
    // A copy, so the caller's structure need not outlive the call. An invalid mode has returned
    // before this line and leaves the earlier one in place.
    netX_config_tStartupModeData = *mode;

    struct Init
    {
        NETX_RESULT (*run)(void);
        NETX_RESULT code;
    };
    // Pairs each start function with the code to return when it fails. They run from top to
    // bottom, and the first failure ends the start; its own return value goes into the log as
    // data.
    static const Init inits[] = {
        {NETX_APP_Init, NETX_E_CONFIG_APP_INIT},
        {NETX_USER_PD_Init, NETX_E_CONFIG_PD_INIT},
        {RCXV2_APP_Init, NETX_E_CONFIG_RCX_INIT},
        {FILE_APP_Init, NETX_E_CONFIG_FILE_INIT},
        {PNS_APP_Reset, NETX_E_CONFIG_PNS_RESET},
        {[]() -> NETX_RESULT { return 0; }, NETX_E_CONFIG_USER_INIT}, // no user modules
        {PNS_RECORD_Reset, NETX_E_CONFIG_RECORD_RESET},
    };
    for (const Init& i : inits) {
        const NETX_RESULT rc = i.run();
        if (rc != 0)
            return record(i.code, kFacStartup | 3, rc);
    }
    // Taken before a possible reset, so time measured from here includes the restart.
    netX_user_ulTimeTickNetXIdentityStart = NETX_SYSTEM_GetMsTick();

    // Done before the netX is identified, so the wait for the cookie in NETX_CONFIG_IdentifyDpm
    // also covers the restart.
    if (mode->ulResetRequest == 1)
        NETX_PLATFORM_ResetNetX(mode->ulResetArgument);

    const NETX_RESULT rc = NETX_CONFIG_StartNetX(add);
    if (rc != 0)
        return rc;
    // The ROM loader answered. Its identity is read through the system channel after a pause, and
    // a missing application record or channel handle ends the start before it is used.
    if (netX_system_eIdentity == 1) {
        NETX_SYSTEM_WaitMs(NETX_CONFIG_LOADER_WAIT_MS);
        NETX_APP_T* app = nullptr;
        NETX_APP_GetApp(&app);
        if (!app || !app->hSystemChannel)
            return record(NETX_E_CONFIG_LOADER_RECORD, kFacStartup | 4);
        const NETX_RESULT ident =
            RCXV2_APP_ReadFirmwareIdent(static_cast<CHANNELINSTANCE*>(app->hSystemChannel), -1);
        if (ident != 0)
            return record(NETX_E_CONFIG_LOADER_IDENT, kFacStartup | 5, ident);
        // A start that is to configure the stack has none to configure: the
        // firmware is missing, and without a boot start nothing loads it.
        if (mode->ulConfigurationMode == 0 && mode->ulBootStartRequest != 1)
            return record(NETX_E_CONFIG_NO_FIRMWARE, kFacStartup | 6, netX_system_eIdentity);
    }
    return 0;
}

} // extern "C"
