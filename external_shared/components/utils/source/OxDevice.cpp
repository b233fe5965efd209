/*
 * Reads from a device with a time limit and lets another thread break off the wait. readContinuous
 * repeats the timed read until the wanted count has arrived; each timed read waits in
 * waitForReadyRead and then fetches what is there through sysRead. The wait also watches a pipe,
 * whose write end sendTerm closes. A failure travels upwards in errno, which readContinuous turns
 * into a ReadError, and in the error string.
 */
#include "OxDevice.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

OxDevice::OxDevice() : TrackObject("OxDevice")
{
    createPipe();
}

OxDevice::OxDevice(const QString& name) : QFile(name), TrackObject("OxDevice")
{
    createPipe();
}

OxDevice::~OxDevice()
{
    QFile::close();
    if (mTermRead >= 0) {
        ::close(mTermRead);
    }
    // The exchange hands the descriptor to one caller only, so the destructor and sendTerm cannot
    // both close it.
    const int writeEnd = mTermWrite.exchange(-1);
    if (writeEnd >= 0) {
        ::close(writeEnd);
    }
}

void OxDevice::createPipe()
{
    int fds[2];
    // O_CLOEXEC keeps the write end out of started programs, where an inherited copy would hold
    // the pipe open after sendTerm.
    if (::pipe2(fds, O_CLOEXEC) == 0) {
        mTermRead = fds[0];
        mTermWrite = fds[1];
    } else {
        TRACK_ERROR("Cannot create the termination pipe: " << std::strerror(errno));
    }
}

bool OxDevice::waitForReadyRead(int msecs)
{
    const int fd = handle();
    if (fd < 0) {
        setErrorString(readErrorText(EBADF));
        errno = EBADF;
        return false;
    }
    pollfd fds[2] = {{fd, POLLIN, 0}, {mTermRead, POLLIN, 0}};
    // Without a pipe the device can still be read, but sendTerm cannot end the wait.
    const nfds_t n = mTermRead >= 0 ? 2 : 1;
    const int ready = ::poll(fds, n, msecs < 0 ? -1 : msecs);
    if (ready > 0) {
        // The pipe first: a stop request wins over data that is ready.
        if (n == 2 && fds[1].revents != 0) {
            setErrorString(readErrorText(EINTR));
            errno = EINTR;
            return false;
        }
        if (fds[0].revents & POLLNVAL) {
            setErrorString(readErrorText(EBADF));
            errno = EBADF;
            return false;
        }
        return true;
    }
    if (ready == 0) {
        setErrorString(readErrorText(ETIMEDOUT));
        errno = ETIMEDOUT;
        return false;
    }
    // Saved because building the error string may change errno, which the callers go on to read.
    const int error = errno;
    setErrorString(QString::fromLocal8Bit(std::strerror(error)));
    errno = error;
    return false;
}

ssize_t OxDevice::sysRead(int fd, void* buffer, size_t count)
{
    return ::read(fd, buffer, count);
}

qint64 OxDevice::read(char* data, qint64 maxSize)
{
    if (maxSize < 0) {
        setErrorString(QString::fromLocal8Bit(std::strerror(EINVAL)));
        errno = EINVAL;
        return -1;
    }
    const ssize_t n = sysRead(handle(), data, static_cast<size_t>(maxSize));
    if (n < 0) {
        const int error = errno;
        setErrorString(QString::fromLocal8Bit(std::strerror(error)));
        errno = error;
    }
    return n;
}

qint64 OxDevice::read(char* data, qint64 maxSize, int msecs)
{
    if (!waitForReadyRead(msecs)) {
        return -1;
    }
    return read(data, maxSize);
}

OxDevice::ReadError OxDevice::readContinuous(qint64 count, char* buffer, int msecs)
{
    ReadError result = ReadNoError;
    qint64 remaining = count;
    char* next = buffer;
    while (result == ReadNoError && remaining > 0) {
        // A read may bring less than asked: 60 of 100 bytes leave 40 for the next round. msecs
        // starts afresh each time, so it limits one wait and not the whole transfer.
        const qint64 n = read(next, remaining, msecs);
        if (n > 0) {
            remaining -= n;
            next += n;
        } else if (n == 0) {
            // End of data: errno tells nothing here.
            setErrorString(QStringLiteral("End of data"));
            result = ReadUnspecificError;
        } else {
            const ReadError failure = readErrorOf(errno);
            // An errno of 0 maps to ReadNoError, which would keep the loop running after a failed
            // read.
            result = failure != ReadNoError ? failure : ReadUnspecificError;
        }
    }
    mReadState.note(getLogger(), fileName(), result, errorString());
    return result;
}

void OxDevice::sendTerm()
{
    const int writeEnd = mTermWrite.exchange(-1);
    if (writeEnd >= 0) {
        ::close(writeEnd);
    }
}

QString OxDevice::gerErrStr(ReadError error)
{
    switch (error) {
    case ReadNoError:
        return QStringLiteral("no Error");
    case ReadUnspecificError:
        return QStringLiteral("unspecific Error");
    case ReadTimeoutError:
        return QStringLiteral("timeout Error");
    case ReadOverflowError:
        return QStringLiteral("driver Ringbuffer Overflow Error");
    case ReadSignalReceived:
        return QStringLiteral("Linux Signal received");
    default:
        return QStringLiteral("unknown Error");
    }
}

OxDevice::ReadError OxDevice::readErrorOf(int error)
{
    switch (error) {
    case 0:
        return ReadNoError;
    case EFBIG:
        return ReadOverflowError;
    case ETIMEDOUT:
        return ReadTimeoutError;
    case EINTR:
        return ReadSignalReceived;
    default:
        return ReadUnspecificError;
    }
}

QString OxDevice::readErrorText(int error)
{
    switch (error) {
    case ETIMEDOUT:
        return QStringLiteral("Timeout");
    case EINTR:
        return QStringLiteral("Signal Interrupt");
    default:
        return QString::fromLocal8Bit(std::strerror(error));
    }
}
