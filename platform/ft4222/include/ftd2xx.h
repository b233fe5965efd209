#pragma once
// Stand-in for the D2XX calls the gateway makes on the FT4222H (see SpiBus.h).

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void* FT_HANDLE;
typedef uint32_t FT_STATUS;

#define FT_OK 0
#define FT_INVALID_HANDLE 1
#define FT_DEVICE_NOT_FOUND 2
#define FT_INVALID_PARAMETER 6

// Opens interface `index` of the FT4222H (0 the SPI interface, 1 the GPIO one).
FT_STATUS FT_Open(int index, FT_HANDLE* handle);
FT_STATUS FT_Close(FT_HANDLE handle);

#ifdef __cplusplus
}
#endif
