/*
 * Declares the C interface for driving an FT4222H as SPI master and as GPIO port. The functions
 * take a handle from FT_Open and return a status, with 0 for success.
 */
#pragma once
// Stand-in for the LibFT4222 calls the gateway makes (see SpiBus.h).

#include "ftd2xx.h"

#ifdef __cplusplus
extern "C" {
#endif

// The same integer type as FT_STATUS, so one return value can carry either a D2XX code or one of
// the codes below.
typedef FT_STATUS FT4222_STATUS;
#define FT4222_OK 0
#define FT4222_DEVICE_NOT_SUPPORTED 1000
#define FT4222_IS_NOT_SPI_MODE 1004

// The values don't rise with the frequency: 60 MHz is 0 and 24 MHz is 1.
typedef enum { SYS_CLK_60 = 0, SYS_CLK_24 = 1, SYS_CLK_48 = 2, SYS_CLK_80 = 3 } FT4222_ClockRate;
typedef enum { SPI_IO_NONE = 0, SPI_IO_SINGLE = 1, SPI_IO_DUAL = 2, SPI_IO_QUAD = 4 } FT4222_SPIMode;
// From CLK_DIV_2 on, the value is the power of two of the divider: CLK_DIV_8 is 3, and 1 << 3 = 8.
typedef enum { CLK_NONE = 0, CLK_DIV_2 = 1, CLK_DIV_4 = 2, CLK_DIV_8 = 3 } FT4222_SPIClock;
typedef enum { CLK_IDLE_LOW = 0, CLK_IDLE_HIGH = 1 } FT4222_SPICPOL;
typedef enum { CLK_LEADING = 0, CLK_TRAILING = 1 } FT4222_SPICPHA;
// Output is 0, so a zero-filled direction array makes every port an output.
typedef enum { GPIO_OUTPUT = 0, GPIO_INPUT = 1 } GPIO_Dir;
typedef enum { GPIO_PORT0 = 0, GPIO_PORT1 = 1, GPIO_PORT2 = 2, GPIO_PORT3 = 3 } GPIO_Port;

FT4222_STATUS FT4222_UnInitialize(FT_HANDLE handle);
FT4222_STATUS FT4222_SetClock(FT_HANDLE handle, FT4222_ClockRate clk);
FT4222_STATUS FT4222_SPIMaster_Init(FT_HANDLE handle, FT4222_SPIMode ioLine, FT4222_SPIClock clock,
                                    FT4222_SPICPOL cpol, FT4222_SPICPHA cpha, uint8_t ssoMap);
FT4222_STATUS FT4222_SPIMaster_SingleReadWrite(FT_HANDLE handle, uint8_t* readBuffer, uint8_t* writeBuffer,
                                               uint16_t sizeToTransfer, uint16_t* sizeTransferred,
                                               int isEndTransaction);
FT4222_STATUS FT4222_GPIO_Init(FT_HANDLE handle, GPIO_Dir gpioDir[4]);
FT4222_STATUS FT4222_GPIO_Write(FT_HANDLE handle, GPIO_Port portNum, int value);
FT4222_STATUS FT4222_SetSuspendOut(FT_HANDLE handle, int enable);
FT4222_STATUS FT4222_SetWakeUpInterrupt(FT_HANDLE handle, int enable);

#ifdef __cplusplus
}
#endif
