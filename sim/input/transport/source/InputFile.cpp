/*
 * Gives Linux input devices and a socket simulator of them one interface, with stat() on the path
 * choosing the implementation. A character device gets plain read, write and ioctl calls. For a
 * socket, each request or write becomes one frame, and a request then blocks until the answer with
 * its number and sequence arrives. Event bytes and answers share that one stream, so records that
 * arrive during a request are queued in mData, which readEvent() empties before it reads the
 * socket again.
 */
#include "InputFile.h"

#include "InputSimProtocol.h"
#include "UnixSocketAddress.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace oxinput {

namespace {

// putWord() and getWord() copy words in host byte order, which matches the frames only on a
// little-endian host; other hosts must fail to build.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "frames are little-endian");

void putWord(std::vector<unsigned char>& out, std::uint32_t w)
{
    unsigned char b[4];
    std::memcpy(b, &w, 4);
    out.insert(out.end(), b, b + 4);
}
std::uint32_t getWord(const unsigned char* p)
{
    std::uint32_t w;
    // Copied rather than cast, because p points into a byte buffer with no promised alignment.
    std::memcpy(&w, p, 4);
    return w;
}

class CharDeviceFile final : public InputFile
{
public:
    explicit CharDeviceFile(int fd) : mFd(fd) {}
    ~CharDeviceFile() override { ::close(mFd); }

    Kind kind() const override { return Kind::CharDevice; }
    int pollFd() const override { return mFd; }
    // Each read() delivers its record straight to the caller, so nothing is ever held back here
    // and poll() alone tells the whole story.
    bool hasBuffered() const override { return false; }

    int requestValue(unsigned long request, int value) override { return ::ioctl(mFd, request, value); }
    int requestBuffer(unsigned long request, void* argument) override { return ::ioctl(mFd, request, argument); }

    int readEvent(InputEvent* event) override
    {
        for (;;) {
            const ssize_t n = ::read(mFd, event, sizeof *event);
            if (n == static_cast<ssize_t>(sizeof *event))
                return 1;
            if (n == 0)
                return 0;
            if (n < 0 && errno == EINTR)
                continue;
            if (n > 0)
                errno = EIO; // evdev hands out whole records only
            return -1;
        }
    }

    ssize_t write(const void* data, std::size_t size) override
    {
        ssize_t n;
        do {
            n = ::write(mFd, data, size);
        } while (n < 0 && errno == EINTR);
        return n;
    }

private:
    int mFd;
};

class SimulatorSocketFile final : public InputFile
{
public:
    explicit SimulatorSocketFile(int fd) : mFd(fd) {}
    ~SimulatorSocketFile() override { ::close(mFd); }

    Kind kind() const override { return Kind::SimulatorSocket; }
    int pollFd() const override { return mFd; }
    // One data frame can carry several records. With 24-byte records, a 72-byte payload leaves 48
    // bytes here after the first readEvent(), while poll() on the drained socket may report
    // nothing.
    bool hasBuffered() const override { return mData.size() >= sizeof(InputEvent); }

    int requestValue(unsigned long request, int value) override
    {
        return transact(request, proto::kArgValue, value, nullptr);
    }
    int requestBuffer(unsigned long request, void* argument) override
    {
        return transact(request, proto::kArgBuffer, 0, argument);
    }

    int readEvent(InputEvent* event) override
    {
        // Loops because a frame may be an unrelated response, or may bring too few bytes to
        // complete a record; a partial record stays in mData until the rest comes.
        while (mData.size() < sizeof *event) {
            std::uint32_t type = 0;
            std::vector<unsigned char> payload;
            const int r = readFrame(&type, &payload);
            if (r <= 0)
                return r;
            if (type == proto::kData)
                mData.insert(mData.end(), payload.begin(), payload.end());
            // A response nobody waits for (a request given up) is dropped.
        }
        std::memcpy(event, mData.data(), sizeof *event);
        mData.erase(mData.begin(), mData.begin() + sizeof *event);
        return 1;
    }

    ssize_t write(const void* data, std::size_t size) override
    {
        // Refused before anything is sent, so the stream stays in step and the file remains
        // usable.
        if (size > proto::kMaxPayload) {
            errno = EINVAL;
            return -1;
        }
        std::vector<unsigned char> frame;
        putWord(frame, proto::kWrite);
        putWord(frame, static_cast<std::uint32_t>(size));
        const auto* bytes = static_cast<const unsigned char*>(data);
        frame.insert(frame.end(), bytes, bytes + size);
        if (!sendAll(frame))
            return -1;
        // Write frames are not answered: this count means the bytes were handed to the socket, not
        // that the simulator accepted them.
        return static_cast<ssize_t>(size);
    }

private:
    // Sends one request frame and reads frames until its own answer comes. There is no time limit:
    // a peer that stays connected but silent blocks the caller.
    int transact(unsigned long request, std::uint32_t mode, int value, void* argument)
    {
        const std::uint32_t number = static_cast<std::uint32_t>(request);
        // The mode decides, not the number alone: EVIOCGRAB encodes the size of an int, yet its
        // argument travels as the value. The size field has 14 bits, so at most 16383 argument
        // bytes plus the fixed part stay well below kMaxPayload.
        const std::size_t size = mode == proto::kArgBuffer ? _IOC_SIZE(number) : 0;
        const unsigned dir = _IOC_DIR(number);
        if (mode == proto::kArgBuffer && size > 0 && argument == nullptr) {
            errno = EFAULT;
            return -1;
        }
        const std::uint32_t sequence = ++mSequence;
        std::vector<unsigned char> frame;
        putWord(frame, proto::kRequest);
        // Argument bytes travel out only if the request writes to the device. An 8-byte buffer
        // gives a payload of 16 + 8 = 24 for a write request, and 16 for one that only reads.
        const std::size_t sent = (mode == proto::kArgBuffer && (dir & _IOC_WRITE)) ? size : 0;
        putWord(frame, static_cast<std::uint32_t>(proto::kRequestHeaderSize + sent));
        putWord(frame, number);
        putWord(frame, sequence);
        putWord(frame, mode);
        putWord(frame, static_cast<std::uint32_t>(value));
        if (sent > 0) {
            const auto* bytes = static_cast<const unsigned char*>(argument);
            frame.insert(frame.end(), bytes, bytes + sent);
        }
        if (!sendAll(frame))
            return -1;
        for (;;) {
            std::uint32_t type = 0;
            std::vector<unsigned char> payload;
            const int r = readFrame(&type, &payload);
            // The end of the stream is an error here, since the request can no longer be answered;
            // readEvent() reports the same event as 0.
            if (r == 0) {
                errno = ENODEV;
                return -1;
            }
            if (r < 0)
                return -1;
            // Events may overtake the answer. They are appended in order of arrival for later
            // readEvent() calls; dropping them would lose input.
            if (type == proto::kData) {
                mData.insert(mData.end(), payload.begin(), payload.end());
                continue;
            }
            if (type != proto::kResponse || payload.size() < proto::kResponseHeaderSize) {
                errno = EPROTO;
                return -1;
            }
            if (getWord(payload.data()) != number || getWord(payload.data() + 4) != sequence)
                continue; // the answer to an earlier request
            const auto result = static_cast<std::int32_t>(getWord(payload.data() + 8));
            // Turns the frame's convention into that of ioctl(2): a result of -22 becomes errno 22
            // and a return of -1.
            if (result < 0) {
                errno = -result;
                return -1;
            }
            if (mode == proto::kArgBuffer && (dir & _IOC_READ) && size > 0) {
                // A short answer leaves the rest of the buffer zero, and a long one is cut at
                // size, so the caller's buffer is never overrun.
                std::memset(argument, 0, size);
                const std::size_t got = payload.size() - proto::kResponseHeaderSize;
                std::memcpy(argument, payload.data() + proto::kResponseHeaderSize, got < size ? got : size);
            }
            return result;
        }
    }

    bool sendAll(const std::vector<unsigned char>& frame)
    {
        std::size_t done = 0;
        while (done < frame.size()) {
            // MSG_NOSIGNAL makes a closed peer show up as EPIPE instead of a SIGPIPE that could
            // end the process.
            const ssize_t n = ::send(mFd, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                // A non-blocking descriptor waits here until there is room: giving up halfway
                // through a frame would leave the peer out of step.
                if (errno == EAGAIN) {
                    pollfd p{mFd, POLLOUT, 0};
                    ::poll(&p, 1, -1);
                    continue;
                }
                return false;
            }
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    // 1 with a frame, 0 at the end of the stream, -1 with errno.
    int readFrame(std::uint32_t* type, std::vector<unsigned char>* payload)
    {
        unsigned char header[proto::kHeaderSize];
        int r = readAll(header, sizeof header);
        if (r <= 0)
            return r;
        *type = getWord(header);
        const std::uint32_t length = getWord(header + 4);
        // Checked before the resize, so a corrupt length cannot cause a huge allocation.
        if (length > proto::kMaxPayload) {
            errno = EPROTO;
            return -1;
        }
        payload->resize(length);
        if (length == 0)
            return 1;
        r = readAll(payload->data(), length);
        if (r == 0) {
            errno = EPROTO; // cut off inside a frame
            return -1;
        }
        return r;
    }

    // Returns 1 once size bytes are in, and 0 only if the stream ended before the first of them.
    // An end after some bytes is EPROTO, which lets readFrame() tell a clean end between frames
    // from a cut one.
    int readAll(unsigned char* out, std::size_t size)
    {
        std::size_t done = 0;
        while (done < size) {
            const ssize_t n = ::recv(mFd, out + done, size - done, 0);
            if (n == 0)
                return done == 0 ? 0 : (errno = EPROTO, -1);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                if (errno == EAGAIN) {
                    pollfd p{mFd, POLLIN, 0};
                    ::poll(&p, 1, -1);
                    continue;
                }
                return -1;
            }
            done += static_cast<std::size_t>(n);
        }
        return 1;
    }

    int mFd;
    std::uint32_t mSequence = 0;
    std::vector<unsigned char> mData;
};

} // namespace

bool isDeviceFile(const std::string& path)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return false;
    return S_ISCHR(st.st_mode) || S_ISSOCK(st.st_mode);
}

std::unique_ptr<InputFile> InputFile::open(const std::string& path, int flags, int* error)
{
    auto fail = [error](int e) -> std::unique_ptr<InputFile> {
        if (error)
            *error = e;
        errno = e;
        return nullptr;
    };
    struct stat st;
    // stat() follows symbolic links, so a link to a device or socket is judged by its target.
    if (::stat(path.c_str(), &st) != 0)
        return fail(errno);
    if (S_ISSOCK(st.st_mode)) {
        oxunix::SocketAddress address(path);
        if (address.error() != 0)
            return fail(address.error());
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return fail(errno);
        if (::connect(fd, address.get(), address.size()) != 0) {
            // Saved first, because close() may overwrite errno.
            const int e = errno;
            ::close(fd);
            return fail(e);
        }
        return std::unique_ptr<InputFile>(new SimulatorSocketFile(fd));
    }
    // The caller's flags take effect only here; the socket branch ignores them.
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0)
        return fail(errno);
    return std::unique_ptr<InputFile>(new CharDeviceFile(fd));
}

// The descriptor's flags are left alone; a non-blocking one works too, as sendAll() and readAll()
// poll on EAGAIN.
std::unique_ptr<InputFile> InputFile::fromSocket(int fd)
{
    return std::unique_ptr<InputFile>(new SimulatorSocketFile(fd));
}

} // namespace oxinput
