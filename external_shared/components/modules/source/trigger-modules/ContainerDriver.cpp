#include "ContainerDriver.h"

#include "ADC_Reader.h"
#include "AdcTransport.h"
#include "FrequencyCalculation.h"

ContainerDriver::ContainerDriver(const char* trackName)
    : mReader(std::make_unique<ADC_Reader>(trackName)), mFrequency(std::make_unique<FrequencyMeasurement>())
{
    // A device missing at configuration (the simulator's socket before the
    // service serves it) is retried once a second for as long as it is
    // missing; until then the failing peripheral request says so, once.
    mReader->setDeviceAwaited([] { return true; });
    // Its peripheral block each half period is answered from the registers
    // the simulator announces, not by a round trip each.
    mReader->setRegistersWatched(true);
}

ContainerDriver::~ContainerDriver() = default;

bool ContainerDriver::hasFilePathChanged(const QString& path) const { return mReader->hasFilePathChanged(path); }

bool ContainerDriver::reopen(const QString& path) { return mReader->reopenAdcDriver(path); }

void ContainerDriver::close() { mReader->closeAdcDriver(); }

void ContainerDriver::sendTerm() { mReader->sendTerm(); }

bool ContainerDriver::openIfClosed() { return mReader->openIfClosed(); }

bool ContainerDriver::isOpen() const { return mReader->isOpen(); }

QString ContainerDriver::devicePath() const { return mReader->devicePath(); }

// Without a device there is nothing to ask: the waiting was said when the
// device was configured, and the caller marks what it could not read.
bool ContainerDriver::readPeri2Host() { return mReader->isOpen() && mReader->readPeri2Host(); }

bool ContainerDriver::readDigi2Host() { return mReader->isOpen() && mReader->readDigi2Host(); }

void ContainerDriver::getDigitalInputs(unsigned int* inputs, timespec* time) const
{
    mReader->getDigitalInputs(inputs, time);
}

float ContainerDriver::pruFrequency() const
{
    float f = 0.0f;
    mReader->getPruFreq(f);
    return f;
}

bool ContainerDriver::sendQualityFlags(unsigned int flags) { return mReader->sendQualityFlags(flags); }

void ContainerDriver::addFrequency(float frequency) { mFrequency->addValue(frequency); }

void ContainerDriver::resetFrequency() { mFrequency->resetData(); }

float ContainerDriver::meanFrequency() const { return mFrequency->calculateFrequency(); }

void ContainerDriver::attachDevice(std::unique_ptr<oxadc::AdcTransport> device)
{
    mReader->attachDevice(std::move(device));
}
