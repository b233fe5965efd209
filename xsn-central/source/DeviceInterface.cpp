/*
 * Runs the link to the radio central on a thread of its own. The loop opens the device, cuts the
 * byte stream at its 0 delimiters, decodes the lines and passes the frames on once the central's
 * firmware is accepted. While the device is missing, the same loop updates a central found in DFU
 * mode or looks for USB Babble errors. Writers share the descriptors with the loop under mFdMutex
 * and leave the closing after a failed write to it. A stop clears mRunning first and then wakes
 * the loop, so that every pause sees it.
 */
#include "DeviceInterface.h"

#include "ChildProcess.h"
#include "Cobs.h"
#include "OxRoot.h"

#include <QCollator>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>

#include <zip.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <vector>

namespace {
const char kManyInDfuMode[] = "More than one device in DFU Mode detected.";
const char kNoCentralPackage[] = "Update failed. No DFU package found.";
const char* const kCentralPrefix = "xsn_central_app_0x";
const char* const kSensorPrefix = "xsn_sensor_app_0x";
const char kBabbleCheck[] = "/bin/dmesg | /bin/grep Babble | tail -1";
// The steps are joined by &&, so one that fails ends the chain: the USB driver is bound again
// after the unbind and the reset have both worked.
const char kBabbleReset[] =
    "/bin/echo 47401400.usb > /sys/bus/platform/drivers/musb-dsps/unbind && /bin/sleep 0.1 && /bin/echo 1 > "
    "/opt/ox/oxdev/option-xsn-reset && /bin/sleep 0.1 && /bin/echo 47401400.usb > "
    "/sys/bus/platform/drivers/musb-dsps/bind";
} // namespace

DeviceInterface::DeviceInterface(const QString& devicePath, const QString& dfuDevicePath, QObject* parent)
    : QThread(parent), mDevicePath(devicePath), mDfuDevicePath(dfuDevicePath)
{
    initTrack("DeviceInterface");
    scanDFUPackages();
    // Set here and not in run(), so that a stop that comes before the loop's first pass is not
    // overwritten.
    mRunning = true;
}

DeviceInterface::~DeviceInterface()
{
    if (isRunning()) {
        // Cleared before the wake-up, or the loop could wake, still see itself running and go back
        // to waiting.
        mRunning = false;
        mWake.notify();
        wait();
    }
    std::lock_guard<std::mutex> lock(mFdMutex);
    if (mReadFd >= 0)
        ::close(mReadFd);
    if (mWriteFd >= 0)
        ::close(mWriteFd);
}

// Returns whether the thread is to go on. The time left is taken from the clock after each
// wake-up: woken after 50 of 200 ms, it waits another 150.
bool DeviceInterface::pause(int ms)
{
    // A stop ends the pause at once; another wake-up (a failed write) does
    // not shorten it.
    QElapsedTimer clock;
    clock.start();
    for (qint64 left = ms; left > 0 && mRunning; left = ms - clock.elapsed())
        mWake.wait(static_cast<int>(left));
    return mRunning;
}

// Tells how the run ended, not whether it succeeded: Finished also covers a crash or an exit code
// other than 0, which the caller has to look up in the process.
DeviceInterface::ToolEnd DeviceInterface::runTool(QProcess& p, const QString& program, const QStringList& args,
                                                  int limitMs)
{
    p.start(program, args);
    if (!p.waitForStarted(30000))
        return ToolEnd::NotStarted;
    // In slices, so that a stop ends the program at once instead of at the
    // end of its time.
    QElapsedTimer clock;
    clock.start();
    while (!p.waitForFinished(kToolSliceMs)) {
        // waitForFinished() also returns false for a process that is already over, which would
        // otherwise pass for a slice that ran out.
        if (p.state() == QProcess::NotRunning)
            break;
        // Read once, so that the result names the reason the program was ended for, even if a stop
        // comes during the termination.
        const bool stopping = !mRunning;
        if (!stopping && clock.elapsed() < limitMs)
            continue;
        // Asks the program to end first and kills it if it is still there a second later.
        p.terminate();
        if (!p.waitForFinished(1000)) {
            p.kill();
            p.waitForFinished(1000);
        }
        return stopping ? ToolEnd::Stopped : ToolEnd::TimedOut;
    }
    return ToolEnd::Finished;
}

// True means that the program ran to its end, whatever its exit code. On false, out and exitCode
// keep their values, so a caller that reads them has to check the result first. Either may be
// null.
bool DeviceInterface::runProgram(const QString& program, const QStringList& args, QByteArray* out, int* exitCode)
{
    ChildProcess p;
    p.setProcessChannelMode(QProcess::SeparateChannels);
    switch (runTool(p, program, args, 30000)) {
    case ToolEnd::Finished:
        break;
    case ToolEnd::TimedOut:
        TRACK_ERROR("Program " << program << " did not finish within 30 s and was ended.");
        return false;
    default:
        return false;
    }
    if (out)
        *out = p.readAllStandardOutput();
    // A crash has no usable exit code and is given as -1.
    if (exitCode)
        *exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    return true;
}

// Logs a fault that lasts over many passes once and counts the repeats. Faults are compared by
// address, not by text, so callers have to pass the named constants above. Another fault ends the
// one before.
void DeviceInterface::dfuFault(const char* fault)
{
    if (fault == mDfuFault) {
        ++mDfuFaultPasses;
        ++TrackObject::sErrorCounter;
        return;
    }
    endDfuFault();
    mDfuFault = fault;
    mDfuFaultPasses = 1;
    TRACK_ERROR(fault);
}

// May be called on every good pass: without an open fault it logs nothing, and a fault seen once
// ends silently. Three passes in a row are logged as ended after 3.
void DeviceInterface::endDfuFault()
{
    if (mDfuFault != nullptr && mDfuFaultPasses > 1)
        TRACK_INFO("Ended after " << mDfuFaultPasses << " passes in a row: " << mDfuFault);
    mDfuFault = nullptr;
    mDfuFaultPasses = 0;
}

void DeviceInterface::run()
{
    std::vector<char> chunk(4096);
    while (mRunning) {
        if (!mConnected) {
            openDevice();
            if (!mConnected)
                pause(200);
            continue;
        }
        // The flag is read and cleared in one step. Closing is left to this thread because it is
        // the one that polls and reads the descriptor.
        if (mWriteFailed.exchange(false)) {
            closeDevice();
            continue;
        }
        int fd;
        {
            // The lock covers just the copy: held during the poll, which has no time limit, it
            // would block every writer.
            std::lock_guard<std::mutex> lock(mFdMutex);
            fd = mReadFd;
        }
        // Waits for the central's bytes without a limit: a stop or a failed
        // write wakes it.
        pollfd p[2] = {{fd, POLLIN, 0}, {mWake.fd(), POLLIN, 0}};
        const int r = ::poll(p, 2, -1);
        if (r < 0) {
            if (errno != EINTR)
                pause(200);
            continue;
        }
        // A wake-up left in place would make each later poll return at once.
        if (p[1].revents & POLLIN)
            mWake.drain();
        // Hang-up and error events count as well as data: the read below then meets the end of
        // file or the error and leads to the close.
        if (p[0].revents == 0)
            continue;
        const ssize_t n = ::read(fd, chunk.data(), chunk.size());
        if (n > 0) {
            feed(chunk.data(), static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        // End of file or an error (EIO once the central has gone away).
        closeDevice();
        pause(200);
    }
    endDfuFault();
}

// mLine and mDiscarding last from call to call, so a line may be spread over several reads, and
// one read may hold several lines.
void DeviceInterface::feed(const char* data, std::size_t length)
{
    const unsigned closes = mCloses.load();
    for (std::size_t i = 0; i < length; ++i) {
        const char c = data[i];
        if (c == 0) {
            // Delimiters in a row give empty lines, which are skipped. The delimiter after an
            // oversized line ends the discarding, and the next line is taken normally.
            if (!mDiscarding && !mLine.isEmpty())
                handleLine(mLine);
            mLine.clear();
            mDiscarding = false;
            // The line closed the device (the firmware check): the rest of
            // the chunk came from the old connection and is not acted on.
            if (mCloses.load() != closes)
                return;
            continue;
        }
        if (mDiscarding)
            continue;
        // Tested before the byte is added, so a line of exactly kMaxLine bytes is still accepted.
        // The limit keeps a stream without delimiters from filling the memory.
        if (mLine.size() >= kMaxLine) {
            ++mOversized;
            TRACK_ERROR("Dropped a line of more than " << kMaxLine << " bytes without delimiter from device "
                                                      << mDevicePath << ".");
            mLine.clear();
            mDiscarding = true;
            continue;
        }
        mLine.append(c);
    }
}

void DeviceInterface::handleLine(const QByteArray& line)
{
    if (line.isEmpty())
        return;
    // Decoding does not lengthen the data, so a buffer of the line's size is enough.
    std::vector<unsigned char> decoded(static_cast<std::size_t>(line.size()), 0);
    const std::size_t n =
        cobsDecode(reinterpret_cast<const unsigned char*>(line.constData()), static_cast<std::size_t>(line.size()),
                   decoded.data());
    // A malformed line decodes to nothing: it is dropped, whatever the
    // buffer holds.
    if (n == 0)
        return;
    const QByteArray frame(reinterpret_cast<const char*>(decoded.data()), static_cast<int>(n));
    if (mApproved) {
        emit dataReceived(frame);
        return;
    }
    // Until the firmware is accepted, other frames are dropped. Closing the device takes the
    // approval back, so each connection opened by the loop has to pass the check again.
    if (static_cast<unsigned char>(frame[0]) == 0x08)
        firmwareCheck(frame);
}

void DeviceInterface::writeData(const QByteArray& data)
{
    const std::size_t length = static_cast<std::size_t>(data.size());
    // Room for the first code byte, one more for each 254 bytes and the delimiter: 254 bytes of
    // data get 254 + 1 + 2 = 257.
    std::vector<unsigned char> buffer(length + length / 254 + 2, 0);
    const std::size_t encoded =
        cobsEncode(reinterpret_cast<const unsigned char*>(data.constData()), length, buffer.data());
    buffer[encoded] = 0;
    // Held until the whole frame is out, so that frames from several threads do not mix and the
    // descriptor is not closed in between.
    std::lock_guard<std::mutex> lock(mFdMutex);
    // Without an open device, or with a failed write not yet handled, the data is dropped without
    // a message and not kept for later.
    if (mWriteFd < 0 || mWriteFailed)
        return;
    std::size_t done = 0;
    while (done < encoded + 1) {
        const ssize_t w = ::write(mWriteFd, buffer.data() + done, encoded + 1 - done);
        if (w > 0) {
            done += static_cast<std::size_t>(w);
            continue;
        }
        if (w < 0 && errno == EINTR)
            continue;
        // The device is opened for non-blocking writes, so a full buffer shows up here. It gets up
        // to one second to make room before the write counts as failed.
        if (w < 0 && errno == EAGAIN) {
            pollfd p{mWriteFd, POLLOUT, 0};
            if (::poll(&p, 1, 1000) > 0)
                continue;
        }
        TRACK_ERROR("Could not write data to device " << mDevicePath << ".");
        // The read loop closes and reopens the device.
        mWriteFailed = true;
        mWake.notify();
        return;
    }
}

// Takes over both descriptors and closes those held before; closeDevice() or the destructor closes
// the new ones. mConnected comes last because it is what sends the loop to poll them.
void DeviceInterface::useDescriptors(int readFd, int writeFd)
{
    {
        std::lock_guard<std::mutex> lock(mFdMutex);
        if (mReadFd >= 0)
            ::close(mReadFd);
        if (mWriteFd >= 0)
            ::close(mWriteFd);
        mReadFd = readFd;
        mWriteFd = writeFd;
    }
    mLine.clear();
    mDiscarding = false;
    mWriteFailed = false;
    mConnected = true;
}

void DeviceInterface::openDevice()
{
    const QFileInfo device(mDevicePath);
    if (device.exists() && !device.isDir()) {
        endDfuFault();
        mBabbleCount = 0;
        // Raw mode keeps the terminal layer from translating bytes of the binary frames or holding
        // them back until a line end. The result is not looked at; the open below decides.
        runProgram(oxPath(QStringLiteral("/bin/stty")), {QStringLiteral("-F"), mDevicePath, QStringLiteral("raw")},
                   nullptr, nullptr);
        const QByteArray path = QFile::encodeName(mDevicePath);
        // Two separate opens, because O_NONBLOCK belongs to the open file: reads stay blocking
        // behind the poll, while a write can be given a time limit. O_CLOEXEC keeps both from the
        // programs started later.
        const int rfd = ::open(path.constData(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
        const int wfd = rfd >= 0 ? ::open(path.constData(), O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK) : -1;
        if (rfd >= 0 && wfd >= 0) {
            {
                std::lock_guard<std::mutex> lock(mFdMutex);
                mReadFd = rfd;
                mWriteFd = wfd;
            }
            mLine.clear();
            mDiscarding = false;
            mWriteFailed = false;
            mConnected = true;
            TRACK_INFO("Device " << mDevicePath << " opened.");
            emit device_connected();
        } else {
            // The second open is tried just after the first has worked, so the read descriptor is
            // the one that can be left over here.
            if (rfd >= 0)
                ::close(rfd);
            TRACK_ERROR("Could not open device " << mDevicePath << ".");
        }
        return;
    }
    if (QFileInfo(mDfuDevicePath).isDir()) {
        centralUpdate();
        return;
    }
    endDfuFault();
    babbleRecovery();
}

void DeviceInterface::babbleRecovery()
{
    TRACK_INFO("Device missing. Check if USB Babble error occured ...");
    const QString bash = oxPath(QStringLiteral("/bin/bash"));
    QByteArray out;
    int code = -1;
    if (!runProgram(bash, {QStringLiteral("-c"), QString::fromLatin1(kBabbleCheck)}, &out, &code))
        return;
    // The code is that of tail, the last program in the pipe: a log without a Babble line gives 0
    // and empty output, which is not an error.
    if (code != 0) {
        TRACK_ERROR("Check for USB Babble error in dmesg failed.");
    } else {
        const QString text = QString::fromLocal8Bit(out);
        // The kernel's time stamp stands in brackets at the start of the line: "[ 1234.5]" gives
        // 1234.5. Without a readable one the stamp stays 0 and nothing is counted.
        const int open = text.indexOf(QLatin1Char('['));
        const int close = text.indexOf(QLatin1Char(']'));
        double stamp = 0;
        if (open >= 0 && close > open) {
            bool ok = false;
            stamp = text.mid(open + 1, close - open - 1).trimmed().toDouble(&ok);
            if (!ok)
                stamp = 0;
        }
        // The check finds the same last line on every pass, so just a later stamp counts as a new
        // error.
        if (stamp > 0 && stamp > mLastBabbleTime) {
            mLastBabbleTime = stamp;
            ++mBabbleCount;
            // The fifth new error brings the reset. The count starts over once the reset command
            // has run to its end; otherwise the next new error tries again.
            if (mBabbleCount > 4) {
                TRACK_ERROR("USB Babble error occured at least " << mBabbleCount
                                                                << " times. OPT-XSN and USB Phy will now be reseted.");
                if (runProgram(bash, {QStringLiteral("-c"), QString::fromLatin1(kBabbleReset)}, nullptr, nullptr))
                    mBabbleCount = 0;
            }
        }
    }
    pause(1000);
}

void DeviceInterface::closeDevice()
{
    mConnected = false;
    mApproved = false;
    // Lets feed(), which may be further up in the call chain, notice the close and drop the rest
    // of its chunk.
    ++mCloses;
    {
        std::lock_guard<std::mutex> lock(mFdMutex);
        if (mReadFd >= 0)
            ::close(mReadFd);
        if (mWriteFd >= 0)
            ::close(mWriteFd);
        mReadFd = -1;
        mWriteFd = -1;
    }
    TRACK_INFO("Device " << mDevicePath << " closed.");
    emit device_disconnected();
}

void DeviceInterface::stopThread()
{
    mRunning = false;
    mWake.notify();
    // A thread cannot wait for its own end, so a call from within the loop goes straight to the
    // close. For other callers the loop has ended by then and no longer uses the descriptors.
    if (isRunning() && QThread::currentThread() != this)
        wait();
    closeDevice();
}

// --- packages -------------------------------------------------------------

void DeviceInterface::scanDFUPackages()
{
    // Collected in local lists and put in place under the lock at the end, so that readers get the
    // old or the new list whole and do not wait while the zip files are read.
    QList<dfuPackage> central;
    QList<dfuPackage> sensor;
    const QString root = oxPath(QStringLiteral("/opt/ox/share/ox-xsn-central/dfu_packages/"));
    QStringList files;
    QDirIterator it(root, {QStringLiteral("xsn_central_app_0x*.zip"), QStringLiteral("xsn_sensor_app_0x*.zip")},
                    QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << it.next();
    // Sorted, so that "the first found" of equal revisions is defined.
    files.sort();
    static const QRegularExpression separators(QStringLiteral("[_|.\\-]"));
    for (const QString& file : files) {
        const QFileInfo info(file);
        // The directory decides the kind, not the file name: a sensor package inside "central"
        // fails the prefix test below and is skipped.
        const bool isCentral = info.dir().dirName() == QLatin1String("central");
        const QString prefix = QString::fromLatin1(isCentral ? kCentralPrefix : kSensorPrefix);
        const QString name = info.fileName();
        if (!name.startsWith(prefix))
            continue;
        // The 4 takes off ".zip". For example, xsn_central_app_0x01_2.3-456.zip leaves 01_2.3-456,
        // which splits into hardware type 01, read as hexadecimal, and the decimal numbers 2, 3
        // and 456.
        const QStringList parts = name.mid(prefix.size(), name.size() - prefix.size() - 4).split(separators);
        if (parts.size() != 4)
            continue;
        bool ok[4];
        const ushort hw = parts[0].toUShort(&ok[0], 16);
        const ushort major = parts[1].toUShort(&ok[1], 10);
        const ushort minor = parts[2].toUShort(&ok[2], 10);
        const ushort revision = parts[3].toUShort(&ok[3], 10);
        if (!ok[0] || !ok[1] || !ok[2] || !ok[3])
            continue;
        dfuPackage p;
        p.hw_type = static_cast<std::uint8_t>(hw & 0xFF);
        p.versionMajor = static_cast<std::uint8_t>(major & 0xFF);
        p.versionMinor = minor;
        p.svnRevision = revision;
        p.filePath = info.absoluteFilePath();
        // A package whose size cannot be read stays in the list with size 0.
        p.appSize = getAppSize(isCentral, p.filePath);
        (isCentral ? central : sensor).append(p);
    }
    std::lock_guard<std::mutex> lock(mPackagesMutex);
    mCentralPackages = central;
    mSensorPackages = sensor;
}

std::uint32_t DeviceInterface::getAppSize(bool central, const QString& path)
{
    int error = 0;
    const QByteArray p = QFile::encodeName(path);
    zip_t* archive = zip_open(p.constData(), 0, &error);
    if (!archive) {
        TRACK_ERROR("Can't open zip file '" << path << "' error " << error);
        return 0;
    }
    zip_stat_t st;
    zip_stat_init(&st);
    const char* member = central ? "xsn_central_app.bin" : "xsn_sensor_app.bin";
    // The flag is tested as well, because the call can succeed without knowing the size.
    if (zip_stat(archive, member, 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE)) {
        zip_close(archive);
        // The size goes to the sensor in 32 bits: its low bits alone would
        // announce a small image of a package that holds another.
        if (st.size > 0xFFFFFFFFu) {
            TRACK_ERROR("App binary on zip file '" << path << "' is larger than 4 GiB");
            return 0;
        }
        return static_cast<std::uint32_t>(st.size);
    }
    TRACK_ERROR("Can't find app binary on zip file '" << path << "'");
    zip_discard(archive);
    return 0;
}

// Compares the revision alone, not the major and minor numbers. Of equal revisions the first in
// the list wins, and a revision of 0 is not chosen because the search starts from 0. Without a
// match *out stays as it was.
static bool newest(const QList<dfuPackage>& list, std::uint8_t hwType, dfuPackage* out)
{
    std::uint16_t best = 0;
    bool found = false;
    for (const dfuPackage& p : list) {
        if (p.hw_type == hwType && p.svnRevision > best) {
            best = p.svnRevision;
            *out = p;
            found = true;
        }
    }
    return found;
}

bool DeviceInterface::getDFUPackageCentral(std::uint8_t hwType, dfuPackage* package)
{
    std::lock_guard<std::mutex> lock(mPackagesMutex);
    return newest(mCentralPackages, hwType, package);
}

// Does not report whether a package was found: without a match the caller's package is unchanged,
// so it has to be preset to tell the difference.
void DeviceInterface::getDFUPackageSensor(std::uint8_t hw_type, dfuPackage& package)
{
    std::lock_guard<std::mutex> lock(mPackagesMutex);
    newest(mSensorPackages, hw_type, &package);
}

QList<dfuPackage> DeviceInterface::centralPackages() const
{
    std::lock_guard<std::mutex> lock(mPackagesMutex);
    return mCentralPackages;
}

QList<dfuPackage> DeviceInterface::sensorPackages() const
{
    std::lock_guard<std::mutex> lock(mPackagesMutex);
    return mSensorPackages;
}

// --- the central's firmware -------------------------------------------------

void DeviceInterface::firmwareCheck(const QByteArray& frame)
{
    const auto* b = reinterpret_cast<const unsigned char*>(frame.constData());
    // A status frame of another length is not compared with any package and goes on to the update
    // mode below.
    if (frame.size() != 12) {
        TRACK_INFO("Length mismatch of data package central_status_uplink_t.");
    } else {
        const unsigned hw = b[4];
        // Numbers of two bytes come with the low byte first: 34 12 is 0x1234.
        const unsigned minor = b[2] | (b[3] << 8);
        const unsigned revision = b[5] | (b[6] << 8);
        TRACK_INFO("Device HW-Type: 0x" << QString::number(hw, 16).toUpper() << " FW: " << unsigned(b[1]) << "."
                                        << minor << "-" << revision);
        dfuPackage package;
        // Without a package for this hardware there is nothing to update to, so the central is
        // accepted as it is.
        if (!getDFUPackageCentral(static_cast<std::uint8_t>(hw), &package)) {
            TRACK_ERROR("No DFU Package found.");
            mApproved = true;
            emit dataReceived(frame);
            return;
        }
        // Any difference leads to the update, so a central newer than the package is sent there
        // too. Revision 0 is exempt.
        if (revision == 0 || revision == package.svnRevision) {
            mApproved = true;
            emit dataReceived(frame);
            return;
        }
        TRACK_INFO("Firmware (SVN Revision) of device (" << revision << ") is not equal to newest DFU Package ("
                                                         << package.svnRevision << ").");
    }
    TRACK_INFO("Set device in update mode...");
    // Has to go out before the close, since writeData() drops data without a device. The length is
    // given because the command contains zero bytes, which would end a plain string.
    writeData(QByteArray("\xFB\x01\x00\x00", 4));
    closeDevice();
    pause(2000);
}

void DeviceInterface::centralUpdate()
{
    mBabbleCount = 0;
    const QDir dir(mDfuDevicePath);
    const QFileInfoList entries = dir.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    if (entries.size() != 1) {
        // Which device to update is unknown: no tool runs in this pass.
        dfuFault(kManyInDfuMode);
        pause(200);
        return;
    }
    // Ends just the fault that this pass has disproved. A missing package stays open until one is
    // found, so that its passes are counted in a row.
    if (mDfuFault == kManyInDfuMode)
        endDfuFault();
    bool ok = false;
    // The entry's name is the hardware type in decimal, while package names have it in
    // hexadecimal: an entry "16" matches a package 0x10. A name that is no number gives type 0.
    const unsigned hw = entries[0].fileName().toUInt(&ok, 10);
    const std::uint8_t hwType = ok ? static_cast<std::uint8_t>(hw & 0xFF) : 0;
    const QString port = entries[0].absoluteFilePath();
    // Once a pass, unless the pass before found no package either.
    if (mDfuFault != kNoCentralPackage)
        TRACK_INFO("Device " << port << " in DFU Mode.");
    // Read again on each pass, so that a package added while the hub runs is found.
    scanDFUPackages();
    dfuPackage package;
    if (!getDFUPackageCentral(hwType, &package)) {
        dfuFault(kNoCentralPackage);
        return;
    }
    endDfuFault();
    TRACK_INFO("Start Device Firmware Update (DFU) process with package " << package.filePath << ".");
    ChildProcess tool;
    const QString program = oxPath(QStringLiteral("/usr/bin/nrfdfu"));
    const ToolEnd end =
        runTool(tool, program,
                {QStringLiteral("serial"), QStringLiteral("-p"), port, package.filePath, QStringLiteral("-t"),
                 QStringLiteral("1")},
                mToolTimeLimitMs);
    switch (end) {
    case ToolEnd::NotStarted:
        ++mFailedUpdates;
        TRACK_ERROR("Update failed. " << tool.errorString() << " (failed updates in a row: " << mFailedUpdates
                                      << ")");
        pause(5000);
        return;
    // A stop is not the tool's failure, so it does not count as a failed update.
    case ToolEnd::Stopped:
        TRACK_INFO("Update ended by the stop of the hub.");
        return;
    case ToolEnd::TimedOut:
        // A tool that hangs is a failed update: reported and retried after
        // the same pause as one that failed.
        ++mFailedUpdates;
        TRACK_ERROR("Update failed. " << program << " did not finish within " << mToolTimeLimitMs
                                      << " ms and was ended (failed updates in a row: " << mFailedUpdates << ")");
        pause(5000);
        return;
    case ToolEnd::Finished:
        break;
    }
    // The exit code has a meaning just after a normal exit, so a crashed tool has to be sorted out
    // by its status.
    if (tool.exitStatus() == QProcess::NormalExit && tool.exitCode() == 0) {
        if (mFailedUpdates > 0)
            TRACK_INFO("Update succeeded after " << mFailedUpdates << " failed updates.");
        mFailedUpdates = 0;
        TRACK_INFO("Update done.");
        return;
    }
    ++mFailedUpdates;
    QByteArray out = tool.readAllStandardOutput();
    // The log message takes the tool's output up to its first zero byte.
    const int zero = out.indexOf('\0');
    if (zero >= 0)
        out.truncate(zero);
    TRACK_ERROR("Update failed. " << out);
    // Spaces out the retries, as after the other failures; a stop cuts the pause short.
    pause(5000);
}
