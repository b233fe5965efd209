/*
 * Carries dual-port-memory accesses as SPI frames over the bridge. A read or write checks its
 * arguments, NETX_PLATFORM_SpiTransfer puts the address header and payload into gTransfer, and
 * NETX_PLATFORM_SpiWriteRead swaps that buffer's content for the bytes received. Since the buffer
 * is shared, one transfer has to end before the next begins. NETX_PLATFORM_Init must have
 * succeeded first, otherwise transfers are refused.
 */
#include "NetxPlatform.h"

#include "BridgeFunctions.h"
#include "NetxDpmLayout.h"
#include "NetxSystem.h"
#include "open_timeout.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

// One module buffer: the bytes to send, after the transfer the bytes received.
uint8_t gTransfer[NETX_SPI_MAX_FRAME];

// Facility ids: component 0x012 serial DPM, 0x301 platform.
const NETX_FACILITY_ID kFacDpmRead = 0x01201000u;
// The low bits name the check that failed: kFacDpmWrite | 3 gives 0x01202003, a failed transfer
// inside the write function.
const NETX_FACILITY_ID kFacDpmWrite = 0x01202000u;
const NETX_FACILITY_ID kFacWaitReady = 0x01203000u;
const NETX_FACILITY_ID kFacSpiTransfer = 0x30101000u;
const NETX_FACILITY_ID kFacSpiWriteRead = 0x30103000u;

} // namespace

extern "C" {

NETX_PLATFORM_SPI_COUNTERS_T platform_netX_sitara_linux_tSPINetXCounters;
// True only between a successful brc_init and the brc_deinit in the reset path; transfers are
// refused while it is false.
bool gIsInitialized;

uint32_t NETX_PLATFORM_SpiWriteRead(uint32_t ulLength)
{
    // The length check must come before the copies below, because both local arrays hold just
    // NETX_SPI_MAX_FRAME bytes.
    if (ulLength > NETX_SPI_MAX_FRAME || !gIsInitialized) {
        NETX_SYSTEM_RecordError(NETX_E_PLATFORM, kFacSpiWriteRead | 1, 0, 0, static_cast<uint32_t>(errno));
        return 1;
    }
    // Separate send and receive arrays keep gTransfer unchanged until the bridge reports success,
    // so after a failure it still holds the frame that was to be sent.
    uint8_t send[NETX_SPI_MAX_FRAME];
    uint8_t receive[NETX_SPI_MAX_FRAME];
    std::memcpy(send, gTransfer, ulLength);
    std::memset(receive, 0, ulLength);
    uint32_t transferred = 0;
    int32_t error = 0;
    if (!brc_transfer_write_read(send, receive, ulLength, &transferred, &error)) {
        errno = error;
        NETX_SYSTEM_RecordError(NETX_E_PLATFORM, kFacSpiWriteRead | 2, 0, 0, static_cast<uint32_t>(error));
        return 1;
    }
    // SPI receives while it sends, so the answer has the frame's length and its payload sits at
    // the same offset as the payload sent.
    std::memcpy(gTransfer, receive, ulLength);
    return 0;
}

uint32_t NETX_PLATFORM_SpiTransfer(uint32_t ulDevice, uint32_t ulAddress, const uint8_t* pbWrite, uint8_t* pbRead,
                                   uint32_t ulFrameLength, uint32_t ulKind)
{
    if (ulDevice != 0) {
        NETX_SYSTEM_RecordError(NETX_E_PLATFORM_DEVICE, kFacSpiTransfer | 1, 0, 0, ulDevice);
        return 1;
    }
    // The address is cut to 20 bits: 0x12345 becomes a2 = 0x01, a1 = 0x23, a0 = 0x45. The upper
    // half of the first byte stays free for the read flag.
    const uint8_t a2 = static_cast<uint8_t>((ulAddress >> 16) & 0x0F);
    const uint8_t a1 = static_cast<uint8_t>(ulAddress >> 8);
    const uint8_t a0 = static_cast<uint8_t>(ulAddress);
    switch (ulKind) {
    case NETX_SPI_KIND_READ: {
        if (!pbRead || ulFrameLength < NETX_SPI_READ_HEADER) {
            NETX_SYSTEM_RecordError(NETX_E_NULL_ARGUMENT, kFacSpiTransfer | 2, 0, 0, ulKind);
            return 1;
        }
        const uint32_t n = ulFrameLength - NETX_SPI_READ_HEADER;
        // A frame beyond the buffer is never built: the transfer refuses it.
        if (ulFrameLength > NETX_SPI_MAX_FRAME) {
            // The caller's buffer is cleared here as it is after a failed transfer below, so a
            // caller that cannot see the result finds zeros and not old data.
            std::memset(pbRead, 0, n);
            return NETX_PLATFORM_SpiWriteRead(ulFrameLength);
        }
        ++platform_netX_sitara_linux_tSPINetXCounters.ulReads;
        gTransfer[0] = static_cast<uint8_t>(NETX_SPI_READ_FLAG | a2);
        gTransfer[1] = a1;
        gTransfer[2] = a0;
        gTransfer[3] = 0;
        // The payload bytes are clocked out during a read too; clearing them keeps data of an
        // earlier frame off the bus.
        std::memset(gTransfer + NETX_SPI_READ_HEADER, 0, n);
        const uint32_t rc = NETX_PLATFORM_SpiWriteRead(ulFrameLength);
        if (rc != 0)
            std::memset(gTransfer + NETX_SPI_READ_HEADER, 0, n);
        std::memcpy(pbRead, gTransfer + NETX_SPI_READ_HEADER, n);
        return rc;
    }
    case NETX_SPI_KIND_WRITE: {
        if (!pbWrite || ulFrameLength < NETX_SPI_WRITE_HEADER) {
            NETX_SYSTEM_RecordError(NETX_E_NULL_ARGUMENT, kFacSpiTransfer | 3, 0, 0, ulKind);
            return 1;
        }
        if (ulFrameLength > NETX_SPI_MAX_FRAME)
            return NETX_PLATFORM_SpiWriteRead(ulFrameLength);
        // Counted before the transfer, so failed attempts are included while refused oversized
        // frames are not.
        ++platform_netX_sitara_linux_tSPINetXCounters.ulWrites;
        gTransfer[0] = a2;
        gTransfer[1] = a1;
        gTransfer[2] = a0;
        std::memcpy(gTransfer + NETX_SPI_WRITE_HEADER, pbWrite, ulFrameLength - NETX_SPI_WRITE_HEADER);
        return NETX_PLATFORM_SpiWriteRead(ulFrameLength);
    }
    // A status read is a single byte exchanged: the byte that comes back while 0 goes out is the
    // status. ulFrameLength is not used, and a failure yields status 0.
    case NETX_SPI_KIND_STATUS: {
        if (!pbRead) {
            NETX_SYSTEM_RecordError(NETX_E_NULL_ARGUMENT, kFacSpiTransfer | 4, 0, 0, ulKind);
            return 1;
        }
        ++platform_netX_sitara_linux_tSPINetXCounters.ulStatusReads;
        gTransfer[0] = 0;
        const uint32_t rc = NETX_PLATFORM_SpiWriteRead(1);
        *pbRead = rc == 0 ? gTransfer[0] : 0;
        return rc;
    }
    default:
        NETX_SYSTEM_RecordError(NETX_E_PLATFORM, kFacSpiTransfer | 5, 0, 0, ulKind);
        return 1;
    }
}

// Returns nullptr on every path, so the return value says nothing about success. Failures show in
// the recorded error, and a failed transfer leaves zeros in the data. pvDevInstance is only
// checked for null; the frame goes to device 0 regardless.
void* NETX_SERIAL_DPM_Read(void* pvDevInstance, uint32_t ulOffset, void* pvData, uint32_t ulLength)
{
    if (!pvDevInstance || !pvData) {
        NETX_SYSTEM_RecordError(NETX_E_NULL_ARGUMENT, kFacDpmRead | 1, 0, 0, ulOffset);
        return nullptr;
    }
    if (ulLength == 0) {
        NETX_SYSTEM_RecordError(NETX_I_DPM_ZERO_LENGTH, kFacDpmRead | 2, 0, 0, ulOffset);
        return nullptr;
    }
    if (NETX_PLATFORM_SpiTransfer(0, ulOffset, nullptr, static_cast<uint8_t*>(pvData),
                                  ulLength + NETX_SPI_READ_HEADER, NETX_SPI_KIND_READ)
        != 0)
        NETX_SYSTEM_RecordError(NETX_E_DPM_TRANSFER, kFacDpmRead | 3, 0, 0, ulOffset);
    return nullptr;
}

// As with the read, the result is nullptr whether or not the write worked; only the recorded error
// tells.
void* NETX_SERIAL_DPM_Write(void* pvDevInstance, uint32_t ulOffset, const void* pvData, uint32_t ulLength)
{
    if (!pvDevInstance || !pvData) {
        NETX_SYSTEM_RecordError(NETX_E_NULL_ARGUMENT, kFacDpmWrite | 1, 0, 0, ulOffset);
        return nullptr;
    }
    if (ulLength == 0) {
        NETX_SYSTEM_RecordError(NETX_I_DPM_ZERO_LENGTH, kFacDpmWrite | 2, 0, 0, ulOffset);
        return nullptr;
    }
    if (NETX_PLATFORM_SpiTransfer(0, ulOffset, static_cast<const uint8_t*>(pvData), nullptr,
                                  ulLength + NETX_SPI_WRITE_HEADER, NETX_SPI_KIND_WRITE)
        != 0)
        NETX_SYSTEM_RecordError(NETX_E_DPM_TRANSFER, kFacDpmWrite | 3, 0, 0, ulOffset);
    return nullptr;
}

bool NETX_PLATFORM_Init(void)
{
    if (gIsInitialized)
        return true;
    eBridgeType type = BRIDGE_TYPE_NONE;
    // Facility and error are preset so that the record below has defined values even if brc_init
    // fails without setting them.
    NETX_FACILITY_ID facility = 0x30102006u;
    int32_t error = -1;
    if (brc_init(&type, &facility, &error)) {
        gIsInitialized = true;
        return true;
    }
    NETX_SYSTEM_RecordError(NETX_E_PLATFORM, facility, 0, 0, static_cast<uint32_t>(error));
    return false;
}

// Holds the line low for 100 ms and then raises it. If the line cannot be pulled low, raising it
// is not tried.
static bool resetPulse()
{
    if (!brc_set_gpio_netxpor(false))
        return false;
    usleep(100000);
    return brc_set_gpio_netxpor(true);
}

// Tries the pulse on the open bridge first; if that fails, it resets and reopens the bridge and
// pulses once more. No result is returned, so a second failure is visible only on stderr.
void NETX_PLATFORM_ResetNetX(uint32_t)
{
    if (resetPulse()) {
        std::fflush(stdout);
        return;
    }
    std::fputs("reset Netx failed\n", stderr);
    reset_opt_profinet();
    sleep(1);
    brc_deinit();
    // Must be cleared before NETX_PLATFORM_Init, which otherwise returns true at once and leaves
    // the bridge closed.
    gIsInitialized = false;
    // Without a working bridge there is nothing to pulse through.
    if (NETX_PLATFORM_Init() && resetPulse()) {
        std::fflush(stdout);
        return;
    }
    std::fputs("reset Netx failed\n", stderr);
    std::fflush(stdout);
}

// Polls the status about every 10 ms until it is ready. A failed transfer ends the wait at once,
// without using up the time limit.
NETX_RESULT NETX_SERIAL_DPM_WaitReady(uint32_t ulTimeLimitMs)
{
    const uint32_t start = NETX_SYSTEM_GetMsTick();
    for (;;) {
        uint8_t status = 0;
        if (NETX_PLATFORM_SpiTransfer(0, 0, nullptr, &status, 1, NETX_SPI_KIND_STATUS) != 0)
            return NETX_SYSTEM_RecordError(NETX_E_DPM_TRANSFER, kFacWaitReady | 1, 0, 0, 0);
        if ((status & NETX_SPI_STATUS_MASK) == NETX_SPI_STATUS_READY)
            return 0;
        // Checked after the poll, so even a limit of 0 reads the status once. The unsigned
        // difference survives a tick wrap: start 0xFFFFFFF0 and now 0x10 give 32 ms.
        if (NETX_SYSTEM_GetMsTick() - start >= ulTimeLimitMs) {
            NETX_SYSTEM_SetIdentity(5);
            return NETX_SYSTEM_RecordError(NETX_E_DPM_NOT_READY, kFacWaitReady | 2, 0, 0, status);
        }
        NETX_SYSTEM_WaitMs(10);
    }
}

} // extern "C"
