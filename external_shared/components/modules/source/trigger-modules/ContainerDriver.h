#pragma once
// The trigger container's own access to the sampling driver: driver
// requests only (peripheral block with the frequency, digital inputs, the
// quality-flag word), and the mean of the driver's frequency. The driver
// reader and the measurement enums cannot meet the event vocabulary in one
// unit, so they live behind this class.

#include <QString>

#include <ctime>
#include <memory>

class ADC_Reader;
class FrequencyMeasurement;
namespace oxadc {
class AdcTransport;
}

class ContainerDriver
{
public:
    explicit ContainerDriver(const char* trackName);
    ~ContainerDriver();
    ContainerDriver(const ContainerDriver&) = delete;
    ContainerDriver& operator=(const ContainerDriver&) = delete;

    bool hasFilePathChanged(const QString& path) const;
    bool reopen(const QString& path);
    // Closed, and nothing opened until reopen is given a path again.
    void close();
    // The program stops: a request waiting for the device ends, and none is
    // made any more (each then fails at once). Safe from any thread.
    void sendTerm();
    // A device that is not open is tried again, at most once a second.
    bool openIfClosed();
    bool isOpen() const;
    QString devicePath() const;

    bool readPeri2Host();
    bool readDigi2Host();
    void getDigitalInputs(unsigned int* inputs, timespec* time) const;
    float pruFrequency() const;
    // Sends only changes.
    bool sendQualityFlags(unsigned int flags);

    // The mean of the last ten frequencies (kept; nothing reads it yet).
    void addFrequency(float frequency);
    void resetFrequency();
    float meanFrequency() const;

    // Puts an opened transport in place of the device (tests).
    void attachDevice(std::unique_ptr<oxadc::AdcTransport> device);

private:
    std::unique_ptr<ADC_Reader> mReader;
    std::unique_ptr<FrequencyMeasurement> mFrequency;
};
