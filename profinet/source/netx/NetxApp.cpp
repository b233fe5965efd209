#include "NetxApp.h"

extern "C" {

uint8_t NETX_APP_abProcessDataReadBuffer[NETX_APP_PD_IN_MAX];
uint8_t NETX_APP_abProcessDataWriteBuffer[NETX_APP_PD_OUT_MAX];
NETX_APP_T netX_app_tApp = {nullptr, nullptr, 1000, 0, NETX_APP_abProcessDataReadBuffer, 0,
                            NETX_APP_abProcessDataWriteBuffer, 0};
uint32_t netX_app_btSafeValuesActive;

} // extern "C"
