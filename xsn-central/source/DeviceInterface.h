#pragma once
// The serial link to the radio central: opens the device when it shows up,
// reads COBS frames in its own thread, writes frames for the rest of the hub,
// checks the central's firmware after every connection and updates it from
// the package directory; recovers the USB controller after babble errors.

#include "DfuPackage.h"
#include "TrackObject.h"
#include "WakeUp.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QThread>

#include <atomic>
#include <cstdint>
#include <mutex>

class QProcess;

class DeviceInterface : public QThread, public TrackObject
{
    Q_OBJECT
public:
    // A line longer than this without a delimiter is dropped (frames hold at
    // most 504 bytes encoded).
    static constexpr int kMaxLine = 4096;

    DeviceInterface(const QString& devicePath, const QString& dfuDevicePath, QObject* parent = nullptr);
    ~DeviceInterface() override;

    // Rebuilds both package lists from the package directory (sorted walk).
    void scanDFUPackages();
    std::uint32_t getAppSize(bool central, const QString& path);
    bool getDFUPackageCentral(std::uint8_t hwType, dfuPackage* package);
    QList<dfuPackage> centralPackages() const;
    QList<dfuPackage> sensorPackages() const;

    // One received line (the bytes before a 0 delimiter) as the read loop
    // handles it: decode, check, emit. For the loop and for tests.
    void handleLine(const QByteArray& line);
    bool firmwareApproved() const { return mApproved; }
    void setConnectedForTest(bool c) { mConnected = c; }
    int oversizedLines() const { return mOversized; }
    // How long the central's update tool may run before it is ended.
    void setToolTimeLimit(int ms) { mToolTimeLimitMs = ms; }

    // Feeds raw bytes into the line splitter as the read loop does.
    void feed(const char* data, std::size_t length);
    // The link on a device opened elsewhere (a pseudo-terminal's or a
    // pipe's descriptors, taken over): connected, as after openDevice.
    void useDescriptors(int readFd, int writeFd);

signals:
    void device_connected();
    void device_disconnected();
    void dataReceived(const QByteArray& data);

public slots:
    void writeData(const QByteArray& data);
    void getDFUPackageSensor(std::uint8_t hw_type, dfuPackage& package);
    void stopThread();

protected:
    void run() override;

private:
    void openDevice();
    void closeDevice();
    void babbleRecovery();
    void centralUpdate();
    void firmwareCheck(const QByteArray& frame);
    bool pause(int ms);
    enum class ToolEnd { Finished, NotStarted, TimedOut, Stopped };
    // Runs a program to its end, to its time limit or to a stop, whichever
    // comes first; the program does not outlive the last two.
    ToolEnd runTool(QProcess& process, const QString& program, const QStringList& args, int limitMs);
    bool runProgram(const QString& program, const QStringList& args, QByteArray* out, int* exitCode);
    // A fault of the central update's pass (one of the texts below) that
    // repeats pass after pass, every 200 ms while the central stays in its
    // boot loader: logged when it starts and, with the passes it lasted,
    // when it ends; each pass counts as an error.
    void dfuFault(const char* fault);
    void endDfuFault();

    QString mDevicePath;
    QString mDfuDevicePath;
    std::atomic<bool> mApproved{false};
    mutable std::mutex mPackagesMutex;
    QList<dfuPackage> mCentralPackages;
    QList<dfuPackage> mSensorPackages;
    std::atomic<bool> mRunning{false};
    std::atomic<bool> mConnected{false};
    std::atomic<bool> mWriteFailed{false};
    // Counts the closes: a read chunk is fed only while its device is open.
    std::atomic<unsigned> mCloses{0};
    double mLastBabbleTime = 0;
    std::int32_t mBabbleCount = 0;
    static constexpr int kToolSliceMs = 100;
    int mToolTimeLimitMs = 30000;
    // Central updates that failed one after the other, hung ones included.
    unsigned mFailedUpdates = 0;
    const char* mDfuFault = nullptr; // the fault of the passes, null while none
    unsigned mDfuFaultPasses = 0;

    // Ends the read loop's wait: a stop, or a write that failed.
    WakeUp mWake;
    std::mutex mFdMutex;
    int mReadFd = -1;
    int mWriteFd = -1;

    QByteArray mLine;
    bool mDiscarding = false;
    std::atomic<int> mOversized{0};
};
