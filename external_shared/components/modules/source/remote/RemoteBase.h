#pragma once
// The operator-event part shared by the remote-value channels: whether a
// value set from outside is recorded, and with which action and object
// codes. The codes and the switch are taken when the channel is initialised
// and stay until the next start.

#include "DBUSUserInfo.h"

#include <QtGlobal>

#include <ctime>
#include <memory>

class LoggerOperatorInterface;
class QObject;

class RemoteBase
{
public:
    explicit RemoteBase(QObject* owner);
    virtual ~RemoteBase();
    RemoteBase(const RemoteBase&) = delete;
    RemoteBase& operator=(const RemoteBase&) = delete;

    // Writes one operator event for a value set by the caller at timestamp,
    // when logging is on; nothing otherwise.
    void logEvent(DBUSUserInfo caller, const timespec& timestamp);

    qint32 getDeviceAction() const { return mDeviceAction; }
    qint32 getDeviceObject() const { return mDeviceObject; }
    bool isLogEnabled() const { return mLogEnabled; }

    // Takes the codes and the switch (".logenabled" non-zero turns it on).
    void takeOperatorSettings(qint32 deviceObject, qint32 deviceAction, qint32 logEnabled);

private:
    std::unique_ptr<LoggerOperatorInterface> mOperatorInterface;
    qint32 mDeviceAction = 0;
    qint32 mDeviceObject = 0;
    bool mLogEnabled = false;
};
