#pragma once
// A QFile for the character devices of the drivers: waits for data with a
// time-out, can be woken by another thread (sendTerm), reads an exact number
// of bytes across partial reads and classifies read errors, logging once
// whenever the error state changes.

#include "ReadStateLog.h"
#include "TrackObject.h"

#include <QFile>
#include <QString>

#include <atomic>
#include <sys/types.h>

class OxDevice : public QFile, public TrackObject
{
    Q_OBJECT

public:
    enum ReadError : int {
        ReadNoError = 0,        // all requested bytes read
        ReadUnspecificError = 1, // any other failure, also the end of data
        ReadTimeoutError = 2,   // no data within the time-out (ETIMEDOUT)
        ReadOverflowError = 3,  // the driver's own ring buffer overflowed (EFBIG)
        ReadSignalReceived = 4, // woken by sendTerm or a signal (EINTR)
        ReadUnknownError = 5,
    };

    OxDevice();
    explicit OxDevice(const QString& name);
    ~OxDevice() override;

    // True when the device has data within msecs (-1: no limit). After
    // sendTerm it fails at once with errno EINTR, even when data is ready.
    // On a time-out errno is ETIMEDOUT and the error string "Timeout".
    bool waitForReadyRead(int msecs) override;

    using QFile::read;
    // One read system call on the device's handle; -1 on failure.
    qint64 read(char* data, qint64 maxSize);
    // Waits up to msecs for data, then reads once; -1 when the wait fails.
    qint64 read(char* data, qint64 maxSize, int msecs);

    // Reads exactly count bytes, each wait limited to msecs. On an error the
    // part of the buffer after the bytes read stays as it was.
    ReadError readContinuous(qint64 count, char* buffer, int msecs);

    // Wakes a thread waiting in waitForReadyRead, now and for every later
    // wait. May be called from another thread.
    void sendTerm();

    static QString gerErrStr(ReadError error);

    // The read error of a failed read's errno (0: ReadNoError): EFBIG an
    // overflow, ETIMEDOUT a time-out, EINTR a signal, any other unspecific.
    // Every reader of the drivers classifies its failures by this.
    static ReadError readErrorOf(int error);
    // The text of a failed read's errno: "Timeout", "Signal Interrupt", or
    // the system's text.
    static QString readErrorText(int error);

protected:
    // The read system call; a seam for tests.
    virtual ssize_t sysRead(int fd, void* buffer, size_t count);

private:
    void createPipe();

    int mTermRead = -1;
    std::atomic<int> mTermWrite{-1};
    ReadStateLog mReadState;
};
