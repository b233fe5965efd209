#pragma once
// The seam between the sampling-driver reader and whatever delivers the
// samples. AdcTransport::open() looks at the path: a Unix socket is the
// sampling simulator (framed protocol, docs/sampling-simulator.md);
// anything else is opened as the driver's character device (read, poll,
// ioctl). Above the seam both behave the same:
//
// - waitReadable(ms) waits for sample data: 0 when data (or a read error)
//   is ready, ETIMEDOUT when none came in time, EINTR once sendTerm() was
//   called (tested before the data, so a terminated reader always stops)
//   or when a signal interrupted the wait;
// - readSome() takes what is there in one step, like read(2): the byte
//   count, 0 at the end of data, or -1 with errno (EFBIG when the driver's
//   ring buffer overflowed, EIO for other read failures, ENODEV when the
//   device is gone (the simulator's connection closed), EAGAIN when
//   nothing is ready);
// - readExact() reads exactly n bytes, waiting at most timeoutMs for each
//   portion, and gives 0 or the error number that stopped it;
// - readyBytes() tells how much of that is at hand already;
// - request() makes one of the driver's requests: the argument is read or
//   written as the request number says (its size and direction bits); the
//   result is 0 or the error number (ENOTTY for an unknown request); after
//   sendTerm() a request that needs the peer gives EINTR instead of
//   waiting for it, and one waiting for its answer ends with EINTR.
//
// Error numbers are returned and also left in errno. A transport is used by
// one thread at a time; sendTerm() may come from any thread.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <sys/types.h>

namespace oxadc {

class AdcTransport
{
public:
    enum class Kind
    {
        CharDevice,
        SimulatorSocket,
    };

    // Opens the path. Null on failure, with the error number in *error (and
    // errno): ENOENT for a missing path, the open or connect error otherwise.
    static std::unique_ptr<AdcTransport> open(const std::string& path, int* error = nullptr);

    virtual ~AdcTransport();
    AdcTransport(const AdcTransport&) = delete;
    AdcTransport& operator=(const AdcTransport&) = delete;

    virtual Kind kind() const = 0;
    const std::string& path() const { return mPath; }

    // -1 waits without limit.
    virtual int waitReadable(int timeoutMs) = 0;
    virtual ssize_t readSome(void* buffer, std::size_t bytes) = 0;
    int readExact(void* buffer, std::size_t bytes, int timeoutMs);
    // Sample bytes a read would get at once without asking the kernel (data
    // received already, up to the next read error); 0 when unknown.
    virtual std::size_t readyBytes() const { return 0; }
    virtual int request(std::uint32_t requestNumber, void* argument) = 0;
    // For a connection that makes requests only: the peripheral-block and
    // square-sums reads are answered from registers the device announces
    // rather than by an exchange each (the device's mapped registers need
    // none; the simulator's socket does). Nothing to do on the device.
    virtual void watchRegisters() {}
    // True when the samples come from a free-running source that waits for
    // its reader (the simulator's fast pace): the reader may then hold it
    // until the consumers of the samples have caught up. Never on the
    // device, whose driver samples in real time.
    virtual bool freeRunning() const { return false; }

    // Wakes a thread waiting in waitReadable(); every later wait returns
    // EINTR at once.
    void sendTerm();
    bool terminated() const { return mTerminated.load(); }

protected:
    explicit AdcTransport(std::string path);
    // Called once by sendTerm(), from any thread, after the flag is set: a
    // transport whose waits do not watch the termination pipe wakes them.
    virtual void terminating() {}
    // Read end of the termination pipe, to be watched with the data.
    int termFd() const { return mTermPipe[0]; }
    // True when sendTerm() was called (the pipe then reads as closed).
    bool termSignalled() const;

private:
    std::string mPath;
    int mTermPipe[2] = {-1, -1};
    std::atomic<bool> mTerminated{false};
};

} // namespace oxadc
