#pragma once
// The logger's storage (the "SD card"): the directory oxPath("/mnt/sdcard").
// The card counts as mounted while that directory exists and is writable.
//
// One object per process (DatabaseInterface::getLoggerSDCard). It announces
// that the database on the card was opened (signalDatabaseInitialized) or
// closed (signalDatabaseClosed). The signals may be emitted from any thread;
// receivers in other threads get them queued. The object lives in the
// application's main thread until the process ends.

#include <QObject>
#include <QString>

class LoggerSDCard : public QObject
{
    Q_OBJECT

public:
    // The storage directory on the instrument.
    static constexpr const char* StoragePath = "/mnt/sdcard";

    // The storage directory below the current root.
    static QString storagePath();
    static bool isMounted();

signals:
    void signalDatabaseInitialized();
    void signalDatabaseClosed();

private:
    friend class LoggerDatabase;
    explicit LoggerSDCard(QObject* parent = nullptr);
};
