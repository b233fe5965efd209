#pragma once

#include <sys/types.h>
// The main program's writer of a free Modbus image (see MbShmStruct.h).
//
// FreeModbusImage waits until the server has created the segment of its
// postfix ("/dev/shm/FreeModbusImage_<postfix>"), reports it once with
// ready() after the directory has been quiet for the settling time, and
// then writes whole data blocks into it under the segment's mutex.
//
// ModbusImageShm opens and maps segments. It refuses what another process
// could use to make the writer fault or write elsewhere: an object shorter
// than header plus data (mapping past its end raises SIGBUS), an object of
// another owner than this program's user, and a header whose segment number
// is not the expected one. Locking waits at most the lock time-out and
// takes over the mutex of a holder that died.

#include "MbShmStruct.h"
#include "TrackObject.h"

#include <QObject>
#include <QString>

#include <vector>

class QFileSystemWatcher;
class QTimer;

class ModbusImageShm
{
public:
    static constexpr int DefaultLockTimeoutMs = 1000;

    ModbusImageShm() = default;
    virtual ~ModbusImageShm();
    ModbusImageShm(const ModbusImageShm&) = delete;
    ModbusImageShm& operator=(const ModbusImageShm&) = delete;

    // Opens the object and maps header plus dataLength bytes; the segment
    // number (expectedNumber), or -1 with errno set (EINVAL for a short
    // object or a foreign number, EPERM for a foreign owner).
    int openShm(const QString& name, std::size_t dataLength, int expectedNumber);
    bool lock(int number);
    bool unlock(int number);
    void setReadOnlyFlag(int number, bool readOnly);
    unsigned char* getStartAddress(int number) const;
    void closeShm(int number);
    // Number of segments open now.
    int openCount() const;
    // The owner of the object that the last openShm refused for its owner
    // (EPERM).
    uid_t foreignOwner() const { return mForeignOwner; }

    void setLockTimeout(int ms) { mLockTimeoutMs = ms; }

private:
    struct Segment
    {
        MbShmStruct* header = nullptr;
        unsigned char* data = nullptr;
        std::size_t length = 0;
        int fd = -1;
    };
    Segment* segment(int number);
    const Segment* segment(int number) const;

    std::vector<Segment> mSegments;
    int mLockTimeoutMs = DefaultLockTimeoutMs;
    uid_t mForeignOwner = 0;
};

class FreeModbusImage : public QObject, public TrackObject
{
    Q_OBJECT

public:
    static constexpr int DefaultSettlingMs = 1000;

    explicit FreeModbusImage(QObject* parent = nullptr);
    ~FreeModbusImage() override;

    bool initialize(const QString& postfix, quint8 segmentNumber, quint8 dataLength);
    // Writes dataLength bytes from data into the segment; false when the
    // write was dropped.
    bool writeShm(const void* data);
    void close();

    bool shmSegmentsCreated();
    void cleanup();

    // Test seams: the settling time and the lock time-out.
    void setSettlingTime(int ms) { mSettlingMs = ms; }
    void setLockTimeout(int ms) { mShm.setLockTimeout(ms); }
    const ModbusImageShm& shm() const { return mShm; }
    bool isWaiting() const { return mWatcher != nullptr || mTimer != nullptr; }
    const QString& fileName() const { return mFilePath; }

signals:
    void ready();

public slots:
    void directoryChanged(const QString& path);
    void watcherTimeout();

private:
    QString mDirectory = QStringLiteral("/dev/shm/");
    QString mNamePrefix = QString::fromLatin1(FreeModbusImageNamePrefix);
    QString mSegmentName;
    QString mFilePath;
    quint8 mSegmentNumber = 0;
    quint8 mDataLength = 0;
    ModbusImageShm mShm;
    QFileSystemWatcher* mWatcher = nullptr;
    QTimer* mTimer = nullptr;
    bool mFound = false;
    int mSettlingMs = DefaultSettlingMs;
    // Writes refused since the segment was found with a foreign owner.
    quint64 mForeignOwnerRefusals = 0;
};
