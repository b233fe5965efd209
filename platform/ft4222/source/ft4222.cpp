/*
 * Models the two interfaces of the chip as static records and hands transfers and line changes on
 * to spibus. FT_Open gives out the address of a record as the handle, and the other calls look it
 * up again through find(). A transfer needs FT4222_SPIMaster_Init first, and a port write needs
 * FT4222_GPIO_Init. Every call can also be made to fail by its name through spibus::failure.
 */
#include "LibFT4222.h"

#include "SpiBus.h"

namespace {

// The chip's two interfaces; a handle is the address of one of them.
struct Interface
{
    // The two role flags are set only by a successful init call; FT4222_UnInitialize clears them
    // but leaves open set, so the handle still has to be closed.
    bool open = false;
    bool spiMaster = false;
    bool gpio = false;
};
Interface gInterfaces[2];

// Compares addresses and never dereferences the handle, so null, foreign and closed handles all
// give nullptr.
Interface* find(FT_HANDLE h)
{
    for (auto& i : gInterfaces)
        if (h == &i && i.open)
            return &i;
    return nullptr;
}

// Any result other than 0 is returned to the caller as the status of the named call; 0 lets it go
// on.
FT_STATUS planned(const char* call)
{
    return static_cast<FT_STATUS>(spibus::failure(call));
}

} // namespace

extern "C" {

FT_STATUS FT_Open(int index, FT_HANDLE* handle)
{
    if (!handle)
        return FT_INVALID_PARAMETER;
    // Asked before the index is checked, so any index other than 0 counts as the GPIO interface
    // here.
    if (const FT_STATUS f = planned(index == 0 ? "FT_Open(spi)" : "FT_Open(gpio)"))
        return f;
    if (index < 0 || index > 1 || !spibus::attached(spibus::Chip::FT4222H))
        return FT_DEVICE_NOT_FOUND;
    // Opening again starts from a fresh record: roles set through an earlier handle are gone.
    gInterfaces[index] = Interface();
    gInterfaces[index].open = true;
    *handle = &gInterfaces[index];
    return FT_OK;
}

FT_STATUS FT_Close(FT_HANDLE handle)
{
    Interface* i = find(handle);
    if (!i)
        return FT_INVALID_HANDLE;
    *i = Interface();
    // The record is already reset at this point, so the handle is closed even when a failure is
    // returned.
    return planned("FT_Close");
}

FT4222_STATUS FT4222_UnInitialize(FT_HANDLE handle)
{
    Interface* i = find(handle);
    if (!i)
        return FT_INVALID_HANDLE;
    i->spiMaster = i->gpio = false;
    return planned("FT4222_UnInitialize");
}

FT4222_STATUS FT4222_SetClock(FT_HANDLE handle, FT4222_ClockRate clk)
{
    if (!find(handle) || clk > SYS_CLK_80)
        return FT_INVALID_PARAMETER;
    return planned("FT4222_SetClock");
}

FT4222_STATUS FT4222_SPIMaster_Init(FT_HANDLE handle, FT4222_SPIMode ioLine, FT4222_SPIClock, FT4222_SPICPOL,
                                    FT4222_SPICPHA, uint8_t ssoMap)
{
    Interface* i = find(handle);
    // Only single-line mode with at least one slave-select bit is accepted; the clock divider,
    // polarity and phase are ignored.
    if (!i || ioLine != SPI_IO_SINGLE || ssoMap == 0)
        return FT_INVALID_PARAMETER;
    if (const FT_STATUS f = planned("FT4222_SPIMaster_Init"))
        return f;
    i->spiMaster = true;
    return FT4222_OK;
}

FT4222_STATUS FT4222_SPIMaster_SingleReadWrite(FT_HANDLE handle, uint8_t* readBuffer, uint8_t* writeBuffer,
                                               uint16_t sizeToTransfer, uint16_t* sizeTransferred, int)
{
    Interface* i = find(handle);
    if (!i || !readBuffer || !writeBuffer || !sizeTransferred)
        return FT_INVALID_PARAMETER;
    // Checked after the pointers: a null buffer gives FT_INVALID_PARAMETER even when the master
    // role is missing.
    if (!i->spiMaster)
        return FT4222_IS_NOT_SPI_MODE;
    *sizeTransferred = 0;
    // The count was zeroed just before, so a failed transfer reports 0 bytes, while a successful
    // one reports the full size.
    if (const FT_STATUS f = planned("FT4222_SPIMaster_SingleReadWrite"))
        return f;
    spibus::transfer(writeBuffer, readBuffer, sizeToTransfer);
    *sizeTransferred = sizeToTransfer;
    return FT4222_OK;
}

FT4222_STATUS FT4222_GPIO_Init(FT_HANDLE handle, GPIO_Dir gpioDir[4])
{
    Interface* i = find(handle);
    // The directions are only checked for null, not stored.
    if (!i || !gpioDir)
        return FT_INVALID_PARAMETER;
    if (const FT_STATUS f = planned("FT4222_GPIO_Init"))
        return f;
    i->gpio = true;
    return FT4222_OK;
}

FT4222_STATUS FT4222_GPIO_Write(FT_HANDLE handle, GPIO_Port portNum, int value)
{
    Interface* i = find(handle);
    // Port 2 passes this check but drives no line below, so writing it just returns FT4222_OK.
    if (!i || !i->gpio || portNum > GPIO_PORT3)
        return FT_INVALID_PARAMETER;
    if (const FT_STATUS f = planned("FT4222_GPIO_Write"))
        return f;
    // Ports wired towards the netX: 3 power-on reset, 1 RUN, 0 RDY.
    if (portNum == GPIO_PORT3)
        spibus::gpio(spibus::LineNetxPor, value != 0);
    else if (portNum == GPIO_PORT1)
        spibus::gpio(spibus::LineRun, value != 0);
    else if (portNum == GPIO_PORT0)
        spibus::gpio(spibus::LineRdy, value != 0);
    return FT4222_OK;
}

FT4222_STATUS FT4222_SetSuspendOut(FT_HANDLE handle, int)
{
    if (!find(handle))
        return FT_INVALID_HANDLE;
    return planned("FT4222_SetSuspendOut");
}

FT4222_STATUS FT4222_SetWakeUpInterrupt(FT_HANDLE handle, int)
{
    if (!find(handle))
        return FT_INVALID_HANDLE;
    return planned("FT4222_SetWakeUpInterrupt");
}

} // extern "C"
