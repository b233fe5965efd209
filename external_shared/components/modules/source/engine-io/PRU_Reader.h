#pragma once
// A reduced access to the sampling driver: its peripheral and
// digital-input blocks, the quality-flag word and the serial-port enable,
// without samples, configuration or the readers' shared mutex. Not used by
// the acquisition, which has ADC_Reader.

#include "TrackObject.h"

#include <QString>

#include <cstdint>
#include <ctime>
#include <memory>

namespace oxadc {
class AdcTransport;
}

class PRU_Reader : public TrackObject
{
public:
    explicit PRU_Reader(const char* trackName = "PRU_Reader");
    ~PRU_Reader() override;
    PRU_Reader(const PRU_Reader&) = delete;
    PRU_Reader& operator=(const PRU_Reader&) = delete;

    // Closes the open device and opens the path (the driver's character
    // device or the simulator's socket).
    bool reopenAdcDriver(const QString& path);
    // Puts an already opened transport in place of the device (tests).
    void attachDevice(std::unique_ptr<oxadc::AdcTransport> device);
    bool isOpen() const { return static_cast<bool>(mDevice); }

    bool readPeri2Host();
    bool readDigi2Host();
    void getPruFreq(float& frequency) const;
    unsigned int getDigitalInputs() const;
    void getDigitalInputs(unsigned int* inputs, timespec* time) const;
    unsigned int getPeriMess() const;
    // Sent on every call.
    bool sendQualityFlags(unsigned int flags);
    bool enablePru1SerialCom();
    void sendTerm();

private:
    int request(std::uint32_t number, void* argument);

    std::unique_ptr<oxadc::AdcTransport> mDevice;
    std::uint32_t mPeri2Host[4] = {};
    std::uint32_t mDigi2Host[4] = {};
};
