/*
 * Finds which of the two USB-to-SPI chips is attached, opens it as SPI master and routes transfers
 * and GPIO writes to the functions for that chip. brc_init records the type in gBridgeAccess,
 * opens the handles and installs the function pointers last; brc_transfer_write_read and the
 * brc_set_gpio_ functions call through these pointers, so they need a successful brc_init first. A
 * failed brc_init and brc_deinit both go through BridgeAccess::cleanup, which closes the handles
 * and clears the pointers. This state is global and has no lock here, so callers on several
 * threads must serialise their calls.
 */
#include "BridgeFunctions.h"

#include "LibFT4222.h"
#include "OxAssert.h"
#include "TrackObject.h"
#include "cp213x.h"

#include <log4cxx/logger.h>

#include <sstream>

// Zero means BRIDGE_TYPE_NONE, null handles and null function pointers, so a cleanup before the
// first brc_init closes nothing.
BridgeAccess gBridgeAccess; // zero-initialised (static storage)

namespace {

const uint32_t kFtVid = 0x0403, kFtPid = 0x601C;
const uint32_t kCpVid = 0x10C4, kCpPid = 0x87A0;

const log4cxx::LoggerPtr& logger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("BridgeFunctions");
    return l;
}

// The digits come without a prefix, and a negative code shows its 32-bit pattern: -1 gives
// ffffffff.
std::string hex(int32_t v)
{
    std::ostringstream s;
    s << std::hex << static_cast<uint32_t>(v);
    return s.str();
}

// The CP2130 is looked for only when no FT4222H is found, so with both attached the FT4222H is
// used. A failed count also returns BRIDGE_TYPE_NONE; the code left in pErrState, which brc_init
// zeroes beforehand, tells it from a bus without a chip.
eBridgeType get_bridge_chip_type(int32_t* pErrState)
{
    eBridgeType type = BRIDGE_TYPE_NONE;
    uint32_t n = 0;
    USB_SPI_STATUS st = CP213x_GetNumDevices(&n, kFtVid, kFtPid);
    if (st != 0) {
        *pErrState = st;
        TRACK_LOG_ERROR(logger(), "CP213x_GetNumDevices() failed: 0x" << hex(st));
        return BRIDGE_TYPE_NONE;
    }
    if (n > 0) {
        type = BRIDGE_TYPE_FT4222H;
    } else {
        st = CP213x_GetNumDevices(&n, kCpVid, kCpPid);
        if (st != 0) {
            *pErrState = st;
            TRACK_LOG_ERROR(logger(), "CP213x_GetNumDevices() failed: 0x" << hex(st));
            return BRIDGE_TYPE_NONE;
        }
        if (n > 0)
            type = BRIDGE_TYPE_CP2130;
    }
    TRACK_LOG_INFO(logger(), "Detected usb<->spi bridge chip: "
                                 << (type == BRIDGE_TYPE_FT4222H ? "FT4222H"
                                     : type == BRIDGE_TYPE_CP2130 ? "CP2130"
                                                                  : "<unknown>"));
    return type;
}

// Each handle and flag goes into gBridgeAccess as soon as its step succeeds, because after a
// failure brc_init calls cleanup, which goes by these fields. The failing step is returned in fac
// and the library's status in err.
bool initFt4222h(NETX_FACILITY_ID* fac, int32_t* err)
{
    BridgeAccess& b = gBridgeAccess;
    auto fail = [&](NETX_FACILITY_ID f, FT_STATUS st) {
        *fac = f;
        *err = static_cast<int32_t>(st);
        return false;
    };
    FT_HANDLE h = nullptr;
    FT_STATUS st = FT_Open(0, &h);
    if (st != FT_OK)
        return fail(BRC_FACILITY_OPEN, st);
    b.bridgeHandle = h;
    // The 24 MHz system clock divided by 4 gives an SPI clock of 6 MHz, the rate the CP2130 is set
    // to as well.
    if ((st = FT4222_SetClock(h, SYS_CLK_24)) != FT_OK)
        return fail(BRC_FACILITY_STEP2, st);
    if ((st = FT4222_SPIMaster_Init(h, SPI_IO_SINGLE, CLK_DIV_4, CLK_IDLE_LOW, CLK_LEADING, 0x01)) != FT_OK)
        return fail(BRC_FACILITY_STEP3, st);
    b.SpiMasterInitialized = true;
    TRACK_LOG_INFO(logger(), "SpiMasterInitialized = true");
    // SPI and GPIO are opened as two devices, index 0 and index 1, each with its own handle. If
    // this second open fails, cleanup still has the SPI handle to uninitialise and close.
    FT_HANDLE g = nullptr;
    if ((st = FT_Open(1, &g)) != FT_OK)
        return fail(BRC_FACILITY_STEP4, st);
    b.gpioHandle = g;
    GPIO_Dir dirs[4] = {GPIO_OUTPUT, GPIO_OUTPUT, GPIO_OUTPUT, GPIO_OUTPUT};
    if ((st = FT4222_GPIO_Init(g, dirs)) != FT_OK)
        return fail(BRC_FACILITY_GPIO_INIT, st);
    (void)FT4222_GPIO_Write(g, GPIO_PORT1, 0);
    (void)FT4222_GPIO_Write(g, GPIO_PORT0, 1);
    b.mIsGpioInitialized = true;
    TRACK_LOG_INFO(logger(), "mIsGpioInitialized = true");
    // Ports 2 and 3 work as GPIO only with these two functions off.
    if ((st = FT4222_SetSuspendOut(g, 0)) != FT_OK)
        return fail(BRC_FACILITY_SUSPEND_OUT, st);
    if ((st = FT4222_SetWakeUpInterrupt(g, 0)) != FT_OK)
        return fail(BRC_FACILITY_WAKE_UP, st);
    // The pointers are set only after the last step that can fail, so a set-up that breaks off
    // does not install them.
    b.gp_transfer_write_read = brc_ft4222h_transfer_write_read;
    b.fp_set_gpio_rdy = brc_ft4222h_set_gpio_rdy;
    b.fp_set_gpio_run = brc_ft4222h_set_gpio_run;
    b.fp_set_gpio_netxpor = brc_ft4222h_set_gpio_netxpor;
    TRACK_LOG_INFO(logger(), "FTD4222H initialization succeeded");
    return true;
}

// One handle serves both SPI and GPIO here, so gpioHandle is not used. As with the FT4222H, the
// handle is stored at once so that cleanup can close it when a later step fails.
bool initCp2130(NETX_FACILITY_ID* fac, int32_t* err)
{
    BridgeAccess& b = gBridgeAccess;
    auto fail = [&](NETX_FACILITY_ID f, USB_SPI_STATUS st) {
        *fac = f;
        *err = st;
        return false;
    };
    CP213x_DEVICE d = nullptr;
    USB_SPI_STATUS st = CP213x_OpenByIndex(0, &d, kCpVid, kCpPid);
    if (st != 0)
        return fail(BRC_FACILITY_OPEN, st);
    b.bridgeHandle = d;
    if ((st = CP213x_SetGpioModeAndLevel(d, 3, 0, 0)) != 0)
        return fail(BRC_FACILITY_STEP2, st);
    // 0x01: 6 MHz, clock idle low, data on the leading edge.
    if ((st = CP213x_SetSpiControlByte(d, 1, 0x01)) != 0)
        return fail(BRC_FACILITY_STEP3, st);
    if ((st = CP213x_SetChipSelect(d, 1, 2)) != 0)
        return fail(BRC_FACILITY_STEP4, st);
    b.gp_transfer_write_read = brc_cp2130_transfer_write_read;
    b.fp_set_gpio_rdy = brc_cp2130_set_gpio_rdy;
    b.fp_set_gpio_run = brc_cp2130_set_gpio_run;
    b.fp_set_gpio_netxpor = brc_cp2130_set_gpio_netxpor;
    return true;
}

// The pin's mode is sent along with every level, which is why initCp2130 does not have to
// configure pins 0, 6 and 7 first.
bool cpGpio(uint8_t pin, bool level)
{
    OX_REQUIRE(BRIDGE_TYPE_CP2130 == gBridgeAccess.mBridgeType);
    return CP213x_SetGpioModeAndLevel(gBridgeAccess.bridgeHandle, pin, 2, level ? 1 : 0) == 0;
}

bool ftGpio(GPIO_Port port, bool level)
{
    OX_REQUIRE(BRIDGE_TYPE_FT4222H == gBridgeAccess.mBridgeType);
    return FT4222_GPIO_Write(gBridgeAccess.gpioHandle, port, level ? 1 : 0) == FT_OK;
}

} // namespace

// Works on references to one handle and its flag, so clearing them changes the members themselves.
// A port that was opened but not initialised is only closed, and with a null handle the call does
// nothing, which makes repeated calls harmless. Failures are logged and the handle is dropped all
// the same.
void BridgeAccess::cleanup_ft4222h_port(bool gpio)
{
    void*& handle = gpio ? gpioHandle : bridgeHandle;
    bool& initialised = gpio ? mIsGpioInitialized : SpiMasterInitialized;
    const char* name = gpio ? "gpio" : "spi";
    if (!handle)
        return;
    // Uninitialising needs the open handle, so it has to come before FT_Close.
    if (initialised) {
        initialised = false;
        const FT_STATUS st = FT4222_UnInitialize(handle);
        if (st != FT_OK)
            TRACK_LOG_WARN(logger(), "FT4222_UnInitialize(" << name << ") failed: " << st);
    }
    const FT_STATUS st = FT_Close(handle);
    if (st != FT_OK)
        TRACK_LOG_WARN(logger(), "FT_Close(" << name << ") failed: " << st);
    handle = nullptr;
}

// Goes by mBridgeType, which must therefore be set before any handle is opened.
void BridgeAccess::cleanup()
{
    if (mBridgeType == BRIDGE_TYPE_FT4222H) {
        cleanup_ft4222h_port(true);
        cleanup_ft4222h_port(false);
    } else if (mBridgeType == BRIDGE_TYPE_CP2130) {
        if (bridgeHandle) {
            const USB_SPI_STATUS st = CP213x_Close(bridgeHandle);
            if (st != 0)
                TRACK_LOG_WARN(logger(), "CP213x_Close() failed: " << st);
            bridgeHandle = nullptr;
        }
    }
    // A closed bridge has nothing to transfer through.
    gp_transfer_write_read = nullptr;
    fp_set_gpio_rdy = fp_set_gpio_run = fp_set_gpio_netxpor = nullptr;
}

extern "C" {

// On failure ptErrFacility names the step and pErrState holds the library's code; on success
// ptErrFacility is not written. The detected type stays in peBridgeType even when the set-up of
// that chip fails.
bool brc_init(eBridgeType* peBridgeType, NETX_FACILITY_ID* ptErrFacility, int32_t* pErrState)
{
    OX_REQUIRE(peBridgeType);
    OX_REQUIRE(ptErrFacility);
    OX_REQUIRE(pErrState);
    *peBridgeType = BRIDGE_TYPE_NONE;
    *pErrState = 0;
    const eBridgeType type = get_bridge_chip_type(pErrState);
    *peBridgeType = type;
    bool ok = false;
    if (type == BRIDGE_TYPE_NONE) {
        *ptErrFacility = BRC_FACILITY_NO_CHIP;
    } else {
        // Must precede the set-up, since cleanup picks the chip's close calls by this type. For
        // example, if opening the GPIO device fails, the SPI side is still released.
        gBridgeAccess.mBridgeType = type;
        ok = type == BRIDGE_TYPE_FT4222H ? initFt4222h(ptErrFacility, pErrState)
                                         : initCp2130(ptErrFacility, pErrState);
    }
    if (!ok)
        gBridgeAccess.cleanup();
    return ok;
}

// Returns true even if a close failed, which only shows as a warning in the log.
bool brc_deinit(void)
{
    gBridgeAccess.cleanup();
    return true;
}

bool brc_transfer_write_read(uint8_t* pWriteBuf, uint8_t* pReadBuf, uint32_t size, uint32_t* pSizeTransferred,
                             int32_t* pErrState)
{
    // Null until brc_init has succeeded and again after cleanup, so this condition stands for an
    // initialised bridge.
    OX_REQUIRE(gBridgeAccess.gp_transfer_write_read);
    OX_REQUIRE(pWriteBuf);
    OX_REQUIRE(pReadBuf);
    OX_REQUIRE(pSizeTransferred);
    OX_REQUIRE(pErrState);
    return gBridgeAccess.gp_transfer_write_read(pWriteBuf, pReadBuf, size, pSizeTransferred, pErrState);
}

bool brc_set_gpio_netxpor(bool level)
{
    OX_REQUIRE(gBridgeAccess.fp_set_gpio_netxpor);
    return gBridgeAccess.fp_set_gpio_netxpor(level);
}

bool brc_set_gpio_run(bool level)
{
    OX_REQUIRE(gBridgeAccess.fp_set_gpio_run);
    return gBridgeAccess.fp_set_gpio_run(level);
}

bool brc_set_gpio_rdy(bool level)
{
    OX_REQUIRE(gBridgeAccess.fp_set_gpio_rdy);
    return gBridgeAccess.fp_set_gpio_rdy(level);
}

bool brc_cp2130_transfer_write_read(uint8_t* pWriteBuf, uint8_t* pReadBuf, uint32_t size,
                                    uint32_t* pSizeTransferred, int32_t* pErrState)
{
    OX_REQUIRE(BRIDGE_TYPE_CP2130 == gBridgeAccess.mBridgeType);
    // The 100 is the library's timeout in milliseconds for the transfer.
    const USB_SPI_STATUS st = CP213x_TransferWriteRead(gBridgeAccess.bridgeHandle, pWriteBuf, pReadBuf, size, 0,
                                                       100, pSizeTransferred);
    *pErrState = st;
    return st == 0;
}

bool brc_ft4222h_transfer_write_read(uint8_t* pWriteBuf, uint8_t* pReadBuf, uint32_t size,
                                     uint32_t* pSizeTransferred, int32_t* pErrState)
{
    OX_REQUIRE(BRIDGE_TYPE_FT4222H == gBridgeAccess.mBridgeType);
    // The library reports its count in 16 bits, so it needs a local variable before it goes into
    // the caller's 32-bit one.
    uint16_t done = 0;
    // This call takes the read buffer before the write buffer, the reverse of the brc_ functions.
    // The final 1 ends the transaction, which releases the chip select after the transfer.
    const FT4222_STATUS st = FT4222_SPIMaster_SingleReadWrite(gBridgeAccess.bridgeHandle, pReadBuf, pWriteBuf,
                                                              static_cast<uint16_t>(size), &done, 1);
    *pErrState = static_cast<int32_t>(st);
    *pSizeTransferred = st == FT4222_OK ? done : 0;
    return st == FT4222_OK;
}

// These six functions hold the wiring: the pin or port of each netX line is set only here, apart
// from the start levels in initFt4222h.
bool brc_cp2130_set_gpio_netxpor(bool level) { return cpGpio(0, level); }
bool brc_cp2130_set_gpio_run(bool level) { return cpGpio(7, level); }
bool brc_cp2130_set_gpio_rdy(bool level) { return cpGpio(6, level); }
bool brc_ft4222h_set_gpio_netxpor(bool level) { return ftGpio(GPIO_PORT3, level); }
bool brc_ft4222h_set_gpio_run(bool level) { return ftGpio(GPIO_PORT1, level); }
bool brc_ft4222h_set_gpio_rdy(bool level) { return ftGpio(GPIO_PORT0, level); }

} // extern "C"
