#pragma once
// Stand-in for the CP2130 host library: the calls the gateway makes, with
// the library's names. No USB device is driven; see SpiBus.h.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t USB_SPI_STATUS;
typedef void* CP213x_DEVICE;

#define USB_SPI_ERRCODE_SUCCESS 0x00
#define USB_SPI_ERRCODE_INVALID_PARAMETER 0x12
#define USB_SPI_ERRCODE_DEVICE_NOT_FOUND 0x20

// Counts the attached devices with the USB identity.
USB_SPI_STATUS CP213x_GetNumDevices(uint32_t* numDevices, uint32_t vid, uint32_t pid);
// Opens the device of that index among those with the identity.
USB_SPI_STATUS CP213x_OpenByIndex(uint32_t index, CP213x_DEVICE* device, uint32_t vid, uint32_t pid);
USB_SPI_STATUS CP213x_Close(CP213x_DEVICE device);
USB_SPI_STATUS CP213x_SetGpioModeAndLevel(CP213x_DEVICE device, uint8_t index, uint8_t mode, uint8_t level);
USB_SPI_STATUS CP213x_SetSpiControlByte(CP213x_DEVICE device, uint8_t channel, uint8_t controlByte);
USB_SPI_STATUS CP213x_SetChipSelect(CP213x_DEVICE device, uint8_t channel, uint8_t mode);
USB_SPI_STATUS CP213x_TransferWriteRead(CP213x_DEVICE device, uint8_t* writeBuf, uint8_t* readBuf, uint32_t length,
                                        int releaseBusAfterTransfer, uint32_t timeoutMs, uint32_t* transferred);

#ifdef __cplusplus
}
#endif
