#pragma once
// Access to the netX through its USB-to-SPI bridge (an FT4222H or a CP2130):
// detection, set-up as SPI master with the three GPIO lines towards the netX,
// and one uniform set of C-callable transfer and GPIO functions.

#include "NetxTypes.h"

#include <stdbool.h>
#include <stdint.h>

typedef enum {
    BRIDGE_TYPE_NONE = 0,
    BRIDGE_TYPE_FT4222H = 1,
    BRIDGE_TYPE_CP2130 = 2,
} eBridgeType;

#ifdef __cplusplus
extern "C" {
#endif

bool brc_init(eBridgeType* peBridgeType, NETX_FACILITY_ID* ptErrFacility, int32_t* pErrState);
bool brc_deinit(void);
bool brc_transfer_write_read(uint8_t* pWriteBuf, uint8_t* pReadBuf, uint32_t size, uint32_t* pSizeTransferred,
                             int32_t* pErrState);
bool brc_set_gpio_netxpor(bool level);
bool brc_set_gpio_run(bool level);
bool brc_set_gpio_rdy(bool level);

bool brc_cp2130_transfer_write_read(uint8_t* pWriteBuf, uint8_t* pReadBuf, uint32_t size,
                                    uint32_t* pSizeTransferred, int32_t* pErrState);
bool brc_ft4222h_transfer_write_read(uint8_t* pWriteBuf, uint8_t* pReadBuf, uint32_t size,
                                     uint32_t* pSizeTransferred, int32_t* pErrState);
bool brc_cp2130_set_gpio_netxpor(bool level);
bool brc_cp2130_set_gpio_run(bool level);
bool brc_cp2130_set_gpio_rdy(bool level);
bool brc_ft4222h_set_gpio_netxpor(bool level);
bool brc_ft4222h_set_gpio_run(bool level);
bool brc_ft4222h_set_gpio_rdy(bool level);

#ifdef __cplusplus
}

typedef bool (*brc_transfer_fn)(uint8_t*, uint8_t*, uint32_t, uint32_t*, int32_t*);
typedef bool (*brc_gpio_fn)(bool);

struct BridgeAccess
{
    ~BridgeAccess() {}
    void cleanup();
    void cleanup_ft4222h_port(bool gpio);

    eBridgeType mBridgeType;
    void* bridgeHandle;
    void* gpioHandle;
    bool SpiMasterInitialized;
    bool mIsGpioInitialized;
    brc_transfer_fn gp_transfer_write_read;
    brc_gpio_fn fp_set_gpio_rdy;
    brc_gpio_fn fp_set_gpio_run;
    brc_gpio_fn fp_set_gpio_netxpor;
};

extern BridgeAccess gBridgeAccess;

// Facility codes of the failing brc_init step.
enum : NETX_FACILITY_ID {
    BRC_FACILITY_NO_CHIP = 0x30102007,
    BRC_FACILITY_OPEN = 0x30102008,
    BRC_FACILITY_STEP2 = 0x30102009,
    BRC_FACILITY_STEP3 = 0x30102010,
    BRC_FACILITY_STEP4 = 0x30102011,
    BRC_FACILITY_GPIO_INIT = 0x3010200D,
    BRC_FACILITY_SUSPEND_OUT = 0x3010200E,
    BRC_FACILITY_WAKE_UP = 0x3010200F,
};
#endif
