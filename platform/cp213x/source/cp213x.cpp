/*
 * Serves the CP2130 library calls from the spibus simulation, which supplies attachment, pin lines
 * and transfers. Calls check their arguments first and then ask spibus::failure under their own
 * name; a nonzero result becomes the status and the call has no further effect. The only handle is
 * the address of gDevice, and the calls that take one compare against it.
 */
#include "cp213x.h"

#include "SpiBus.h"

namespace {

const uint32_t kVid = 0x10C4;
const uint32_t kPid = 0x87A0;
int gDevice; // the one attached device; handles point at it

bool isDevice(CP213x_DEVICE d)
{
    return d == &gDevice;
}

} // namespace

extern "C" {

USB_SPI_STATUS CP213x_GetNumDevices(uint32_t* numDevices, uint32_t vid, uint32_t pid)
{
    if (!numDevices)
        return USB_SPI_ERRCODE_INVALID_PARAMETER;
    if (const int32_t f = spibus::failure("CP213x_GetNumDevices"))
        return f;
    // The second identity counts an attached FT4222H, while CP213x_OpenByIndex accepts the CP2130
    // identity alone.
    if (vid == kVid && pid == kPid)
        *numDevices = spibus::attached(spibus::Chip::CP2130) ? 1 : 0;
    else if (vid == 0x0403 && pid == 0x601C)
        *numDevices = spibus::attached(spibus::Chip::FT4222H) ? 1 : 0;
    else
        *numDevices = 0;
    return USB_SPI_ERRCODE_SUCCESS;
}

USB_SPI_STATUS CP213x_OpenByIndex(uint32_t index, CP213x_DEVICE* device, uint32_t vid, uint32_t pid)
{
    if (!device)
        return USB_SPI_ERRCODE_INVALID_PARAMETER;
    if (const int32_t f = spibus::failure("CP213x_OpenByIndex"))
        return f;
    // At most one device is ever counted, so index 0 is the only one that opens.
    if (index != 0 || vid != kVid || pid != kPid || !spibus::attached(spibus::Chip::CP2130))
        return USB_SPI_ERRCODE_DEVICE_NOT_FOUND;
    *device = &gDevice;
    return USB_SPI_ERRCODE_SUCCESS;
}

USB_SPI_STATUS CP213x_Close(CP213x_DEVICE device)
{
    if (!isDevice(device))
        return USB_SPI_ERRCODE_INVALID_PARAMETER;
    // A 0 from spibus::failure is USB_SPI_ERRCODE_SUCCESS, so it can be returned directly.
    return spibus::failure("CP213x_Close");
}

// Only mode 2 moves a line, and any nonzero level counts as high. Other modes, and other pins up
// to 10, succeed without effect.
USB_SPI_STATUS CP213x_SetGpioModeAndLevel(CP213x_DEVICE device, uint8_t index, uint8_t mode, uint8_t level)
{
    if (!isDevice(device) || index > 10)
        return USB_SPI_ERRCODE_INVALID_PARAMETER;
    if (const int32_t f = spibus::failure("CP213x_SetGpioModeAndLevel"))
        return f;
    // Pins wired towards the netX: GPIO.0 power-on reset, GPIO.7 RUN, GPIO.6 RDY.
    if (mode == 2) {
        if (index == 0)
            spibus::gpio(spibus::LineNetxPor, level != 0);
        else if (index == 7)
            spibus::gpio(spibus::LineRun, level != 0);
        else if (index == 6)
            spibus::gpio(spibus::LineRdy, level != 0);
    }
    return USB_SPI_ERRCODE_SUCCESS;
}

// The control byte is ignored; only the handle and the channel, 0 to 10, are checked.
USB_SPI_STATUS CP213x_SetSpiControlByte(CP213x_DEVICE device, uint8_t channel, uint8_t)
{
    if (!isDevice(device) || channel > 10)
        return USB_SPI_ERRCODE_INVALID_PARAMETER;
    return spibus::failure("CP213x_SetSpiControlByte");
}

USB_SPI_STATUS CP213x_SetChipSelect(CP213x_DEVICE device, uint8_t channel, uint8_t mode)
{
    if (!isDevice(device) || channel > 10 || mode > 2)
        return USB_SPI_ERRCODE_INVALID_PARAMETER;
    return spibus::failure("CP213x_SetChipSelect");
}

// The release flag and the timeout are ignored. The count is cleared before the failure check, so
// an injected failure reports 0 bytes; otherwise it is the full length, never a part.
USB_SPI_STATUS CP213x_TransferWriteRead(CP213x_DEVICE device, uint8_t* writeBuf, uint8_t* readBuf, uint32_t length,
                                        int, uint32_t, uint32_t* transferred)
{
    if (!isDevice(device) || !writeBuf || !readBuf || !transferred)
        return USB_SPI_ERRCODE_INVALID_PARAMETER;
    *transferred = 0;
    if (const int32_t f = spibus::failure("CP213x_TransferWriteRead"))
        return f;
    spibus::transfer(writeBuf, readBuf, length);
    *transferred = length;
    return USB_SPI_ERRCODE_SUCCESS;
}

} // extern "C"
