/*
 * Gives the event recorders a common base: logging operations that do nothing until overridden, a
 * lookup of recorder modules by channel name, and helpers that place a ring reader and blank an
 * event record. The defaults return 0 or a zero time, so a class that keeps them looks as if it
 * had logged nothing yet.
 */
#include "PqEventLoggerBase.h"

#include "TriggerTypes.h"
#include "logger/DisturbInfo.h"

#include <Channel.h>
#include <CoreSystemInterface.h>
#include <ErrorManagement.h>
#include <OxData.h>
#include <RingbufferPointer.h>

PqEventLoggerBase::PqEventLoggerBase() : mOxData(oxdata::OxData::getInstance(true)) {}

void PqEventLoggerBase::logRmsValues(RmsXtqPointer, unsigned, unsigned) {}

void PqEventLoggerBase::logSampleValues(std::shared_ptr<Xtq<DataSamplesBase<float, int>, Quality>>) {}

int PqEventLoggerBase::logDigitalValues(DigitalXtqPointer, unsigned) { return 0; }

timespec PqEventLoggerBase::getLastLoggedRmsUtc(unsigned) { return timespec {}; }

timespec PqEventLoggerBase::getLastLoggedDigitalUtc() { return timespec {}; }

timespec PqEventLoggerBase::getLastLoggedSampleUtc() { return timespec {}; }

int PqEventLoggerBase::getSampleTimeout() { return 0; }

logger::DisturbBase* PqEventLoggerBase::createDisturbBase(CoreSystemInterface* core, int, QString const& name,
                                                          bool reportMissing)
{
    // A null core or an empty name gives null without a report, even when reportMissing is set.
    if (core == nullptr || name.isEmpty()) {
        return nullptr;
    }
    Channel* channel = core->getChannelByName(name);
    if (channel != nullptr) {
        auto* recorder = dynamic_cast<logger::DisturbBase*>(channel);
        if (recorder == nullptr) {
            ErrorManagement::Error(ErrorTypeError, ErrorCodeNotApplicable, QStringLiteral("PqEventLoggerBase"),
                                   __LINE__, (name + QStringLiteral(" is not a disturbance recorder")).toStdString());
        }
        return recorder;
    }
    if (reportMissing) {
        ErrorManagement::Error(ErrorTypeError, ErrorCodeNotApplicable, QStringLiteral("PqEventLoggerBase"), __LINE__,
                               (name + QStringLiteral(" does not exist!")).toStdString());
    }
    return nullptr;
}

void PqEventLoggerBase::setStartPosition(DisturbanceInfos& infos, RingbufferPointerInterface* pointer)
{
    if (pointer == nullptr) {
        return;
    }
    pointer->setPos(infos.writeIndex);
    // For writeIndex 100 and valueCount 20 the offset is -21.
    pointer->setPosOffset(-(infos.valueCount + 1));
}

void PqEventLoggerBase::clearRecord(DataPqEvent& record)
{
    unsigned char bytes[DataPqEvent::Size];
    record.toBytes(bytes);
    // The record is blanked through its byte image, so these offsets depend on the layout of
    // toBytes and must change with it. Bytes 0 to 151 and 216 to 231 become zero; those between
    // and after survive.
    std::memset(bytes, 0, 152);
    std::memset(bytes + 216, 0, 16);
    record.fromBytes(bytes);
    // This has to follow fromBytes, which has just overwritten both fields with zeros.
    record.systemType = SystemTypes::Default;
    record.setTextTag();
}
