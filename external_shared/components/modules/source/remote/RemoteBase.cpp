/*
 * Records who set a remote value from outside. The constructor gives the owner's logger interface
 * to the object, takeOperatorSettings stores switch and codes, and logEvent fills a default record
 * from them.
 */
#include "RemoteBase.h"

#include "LoggerOperatorInterface.h"

RemoteBase::RemoteBase(QObject* owner) : mOperatorInterface(std::make_unique<LoggerOperatorInterface>(owner))
{
}

RemoteBase::~RemoteBase() = default;

void RemoteBase::takeOperatorSettings(qint32 deviceObject, qint32 deviceAction, qint32 logEnabled)
{
    mDeviceObject = deviceObject;
    mDeviceAction = deviceAction;
    mLogEnabled = logEnabled != 0;
}

void RemoteBase::logEvent(DBUSUserInfo caller, const timespec& timestamp)
{
    // The switch starts as false, so calls before takeOperatorSettings write nothing.
    if (!mLogEnabled) {
        return;
    }
    DataOperator record = LoggerOperatorInterface::createDefault();
    // Seconds and nanoseconds are narrowed to 32-bit words.
    record.setWord(0, std::uint32_t(timestamp.tv_sec));
    record.setWord(1, std::uint32_t(timestamp.tv_nsec));
    mOperatorInterface->setUser(caller.userName, record);
    mOperatorInterface->setIp(caller.address, record);
    record.setWord(2, std::uint32_t(caller.number));
    record.setWord(9, std::uint32_t(mDeviceAction));
    record.setWord(10, std::uint32_t(mDeviceObject));
    mOperatorInterface->logEvent(record);
}
