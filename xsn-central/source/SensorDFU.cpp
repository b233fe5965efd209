/*
 * Updates sensor firmware by running the nrfdfu tool once per sensor on a pseudo-terminal and
 * relaying between that terminal and the radio. A request bit in a sensor's frame creates a state
 * under its id and starts the tool; its SLIP packets go downlink as 0xD3 frames, and the sensor's
 * 0x14 answers are SLIP-encoded back to the terminal. When the tool ends, the state is dropped
 * after a success or too many requests; otherwise it stays and the next request starts another
 * run. Slots find their sensor through sender(), so process and notifier must be stored in the
 * state before they can signal.
 */
#include "SensorDFU.h"

#include "ChildProcess.h"
#include "OxRoot.h"
#include "seclog.h"

#include <QFileInfo>
#include <QSocketNotifier>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

namespace {
// No prefix and no padding: 0xAB12 gives AB12.
std::string hexUpper(std::uint32_t v) { return QString::number(v, 16).toUpper().toStdString(); }
// A line about a sensor.
QString sensorLine(std::uint32_t id, const std::string& text)
{
    return QString::fromStdString("0x" + hexUpper(id) + ": " + text);
}
std::uint32_t get32(const unsigned char* at)
{
    return std::uint32_t(at[0]) | std::uint32_t(at[1]) << 8 | std::uint32_t(at[2]) << 16 | std::uint32_t(at[3]) << 24;
}
// Low byte first, the counterpart of get32 above: 0x01020304 is stored as 04 03 02 01.
void put32(char* at, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        at[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
const char kHost[] = "localhost";
const char kUser[] = "system";
} // namespace

SensorDFU::SensorDFU(QObject* parent) : QObject(parent)
{
    initTrack("SensorDFU");
}

SensorDFU::~SensorDFU()
{
    mAnswerLines.endAll();
    for (auto it = mSensorStates.begin(); it != mSensorStates.end(); ++it) {
        SensorDfuState& s = it.value();
        s.startLines.endAll();
        s.runLines.endAll();
        // The notifier goes before its descriptor is closed; otherwise it would watch a closed
        // number, or one that has since been given to another file.
        delete s.notifier;
        if (s.masterFd >= 0)
            ::close(s.masterFd);
        if (s.process) {
            // Disconnected before the kill, because waitForFinished can emit finished, and
            // processFinished could then erase an entry from the container this loop is walking.
            s.process->disconnect(this);
            s.process->kill();
            s.process->waitForFinished(1000);
            delete s.process;
        }
        slipFree(&s.decoder);
    }
}

void SensorDFU::logInfoMessage(std::uint32_t id, const std::string& text) { logMessage(id, text, false); }

void SensorDFU::logErrorMessage(std::uint32_t id, const std::string& text) { logMessage(id, text, true); }

// Lines of a known sensor go through its runLines, so a line repeated run after run is logged once
// and then counted. Without a state there is nothing to count in, and the line is logged directly.
void SensorDFU::logMessage(std::uint32_t id, const std::string& text, bool error)
{
    const QString line = sensorLine(id, text);
    auto it = mSensorStates.find(id);
    if (it != mSensorStates.end())
        it->runLines.add(line, error);
    else if (error)
        TRACK_ERROR(line);
    else
        TRACK_INFO(line);
}

// Ends only the repeated answer lines; tools still running are killed in the destructor.
void SensorDFU::shutdown() { mAnswerLines.endAll(); }

void SensorDFU::uplinkData(const QByteArray& byteArray)
{
    if (byteArray.isEmpty())
        return;
    const auto* f = reinterpret_cast<const unsigned char*>(byteArray.constData());
    const int size = byteArray.size();
    // An answer needs at least one payload byte after its 8-byte header, hence the minimum of 9.
    // Each answer frame is one pass for mAnswerLines, so an answer without a fault ends the run of
    // a repeated error.
    if (f[0] == 0x14) {
        if (size < 9)
            mAnswerLines.error(QStringLiteral("Receive empty packet"));
        else
            sendToTerminal(get32(f + 4), f + 8, static_cast<std::size_t>(size - 8));
        mAnswerLines.endPass();
        return;
    }
    // A sensor frame too short for its fields is no update request.
    if (f[0] != 0x00 || size < 24)
        return;
    // Only frames with sub-address 0, bit 0x08 set in byte 20 and a nonzero byte 18 count as an
    // update request.
    if (f[9] != 0 || !(f[20] & 0x08) || f[18] == 0)
        return;
    const std::uint32_t id = get32(f + 4);
    const std::uint8_t hw = f[10];
    auto it = mSensorStates.find(id);
    // While the tool runs, further requests are only counted. The count goes on across runs and
    // decides in processFinished when to give up.
    if (it != mSensorStates.end()) {
        ++it->requestCount;
        if (!it->process)
            startUpdate(id, hw);
        return;
    }
    SensorDfuState s;
    s.startLines = RepeatedLines(this, "attempts");
    s.runLines = RepeatedLines(this, "runs");
    s.decoder = slipInit(kDecoderCapacity);
    s.currentMajor = f[1];
    // The minor version is sent low byte first: bytes 05 01 give 0x0105, which is 261.
    s.currentMinor = static_cast<std::uint16_t>(f[2] | f[3] << 8);
    // The container takes a copy, and from here on the decoder belongs to that copy. It must be
    // freed exactly once, when the entry goes.
    mSensorStates.insert(id, s);
    startUpdate(id, hw);
}

// Each call is one attempt for startLines. The reference stays valid even if the process reports a
// failed start during startTool, because release then keeps the entry.
bool SensorDFU::startUpdate(std::uint32_t id, std::uint8_t hwType)
{
    SensorDfuState& s = mSensorStates[id];
    // A sensor asks at every cycle: an attempt that goes as the one before
    // logs nothing new.
    const bool started = startTool(id, hwType, s);
    s.startLines.endPass();
    return started;
}

// True means that the start was requested, not that the tool runs: success arrives in
// processStarted, failure in processErrorOccurred. Tool and package are checked before the
// terminal is opened, so the early returns leave nothing to close.
bool SensorDFU::startTool(std::uint32_t id, std::uint8_t hwType, SensorDfuState& s)
{
    RepeatedLines& lines = s.startLines;
    lines.info(sensorLine(id, "Start update of sensor DFU (tid:" +
                                  std::to_string(static_cast<long>(::syscall(SYS_gettid))) + ")"));
    if (!QFileInfo::exists(oxPath(QStringLiteral("/usr/bin/nrfdfu")))) {
        lines.error(sensorLine(id, "Can't find nrfdfu tool"));
        return false;
    }
    dfuPackage package;
    // The receiver must fill the package before emit returns, as the next line reads it. This
    // needs a direct connection; a queued one would come too late.
    emit getDFUPackageSensor(hwType, package);
    // The path is tested as well as the type because an unfilled package has hw_type 0 and would
    // match a sensor of type 0.
    if (package.hw_type != hwType || package.filePath.isEmpty() || !QFileInfo::exists(package.filePath)) {
        lines.error(sensorLine(id, "Can't find dfu package for sensor dfu (hw_type: 0x" +
                                       QString::number(hwType, 16).toStdString() + ")"));
        return false;
    }
    s.appSize = package.appSize;
    s.newMajor = package.versionMajor;
    s.newMinor = package.versionMinor;
    QByteArray slave;
    const int fd = setupSerial(slave, lines);
    if (fd < 0)
        return false;
    // A new run starts with an empty decoder, whatever the last one left.
    slipReset(&s.decoder);
    s.masterFd = fd;
    s.notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    // The tool ends with the hub, also when the hub is killed.
    s.process = new ChildProcess;
    connect(s.notifier, &QSocketNotifier::activated, this, &SensorDFU::readyRead);
    connect(s.process, &QProcess::started, this, &SensorDFU::processStarted);
    // With this as the context object, sender() inside processFinished still gives the process,
    // which idOfSender needs.
    connect(s.process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), this,
            [this](int code, QProcess::ExitStatus) { processFinished(code); });
    // Connected after processFinished and so called after it. The process is the receiver here, so
    // disconnect(this) leaves this connection in place.
    connect(s.process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), s.process,
            &QObject::deleteLater);
    connect(s.process, &QProcess::readyReadStandardOutput, this, &SensorDFU::processReadyReadStandardOutput);
    connect(s.process, &QProcess::readyReadStandardError, this, &SensorDFU::processReadyReadStandardError);
    connect(s.process, &QProcess::errorOccurred, this, &SensorDFU::processErrorOccurred);
    // stdbuf -oL makes the tool write its output line by line. Into a pipe it would normally be
    // held back in blocks, and the log would lag behind the update.
    const QString program = oxPath(QStringLiteral("/usr/bin/stdbuf"));
    const QStringList args = {QStringLiteral("-oL"), QStringLiteral("/usr/bin/nrfdfu"), QStringLiteral("serial"),
                              QStringLiteral("-p"), QString::fromLocal8Bit(slave), package.filePath,
                              QStringLiteral("-v"), QStringLiteral("-t"), QStringLiteral("10"), QStringLiteral("-n"),
                              QStringLiteral("1"), QStringLiteral("-e")};
    lines.info(sensorLine(id, ("Start nrfdfu: " + program + " " + args.join(QLatin1Char(' '))).toStdString()));
    s.process->start(program, args, QIODevice::ReadWrite);
    return true;
}

// Opens the master side and returns it; the caller owns the descriptor and hands the slave's name
// to the tool. On failure the descriptor is already closed and -1 is returned.
int SensorDFU::setupSerial(QByteArray& slaveName, RepeatedLines& lines)
{
    // O_NONBLOCK keeps reads and writes from stalling the event loop when the tool is slow;
    // O_NOCTTY keeps the terminal from becoming the hub's controlling terminal.
    const int fd = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        lines.error(QStringLiteral("Can't open pseudo-terminal"));
        return -1;
    }
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    if (::grantpt(fd) != 0) {
        ::close(fd);
        lines.error(QStringLiteral("Can't grant pseudo-terminal"));
        return -1;
    }
    // The slave side cannot be opened until it is unlocked, so this must come before the tool gets
    // its name.
    if (::unlockpt(fd) != 0) {
        ::close(fd);
        lines.error(QStringLiteral("Can't unlock pseudo-terminal"));
        return -1;
    }
    char name[128];
    if (::ptsname_r(fd, name, sizeof name) != 0) {
        ::close(fd);
        lines.error(QStringLiteral("Can't get name of pseudo-terminal"));
        return -1;
    }
    slaveName = QByteArray(name);
    // Raw mode is needed for binary SLIP data: a terminal's default settings echo input, translate
    // line ends and act on control characters.
    termios t{};
    ::tcgetattr(fd, &t);
    ::cfmakeraw(&t);
    if (::cfsetispeed(&t, B115200) != 0 || ::cfsetospeed(&t, B115200) != 0) {
        ::close(fd);
        lines.error(QStringLiteral("Can't set termial speed"));
        return -1;
    }
    t.c_cflag |= CS8 | CREAD | CLOCAL;
    if (::tcsetattr(fd, TCSANOW, &t) != 0) {
        ::close(fd);
        lines.error(QStringLiteral("Can't set termial speed"));
        return -1;
    }
    ::tcflush(fd, TCIOFLUSH);
    return fd;
}

// Only for slots called by a signal of a stored process or notifier. Elsewhere sender() may be
// null and would match a state whose process is null. 0 means no match, so callers still have to
// look the id up.
std::uint32_t SensorDFU::idOfSender() const
{
    const QObject* s = sender();
    for (auto it = mSensorStates.constBegin(); it != mSensorStates.constEnd(); ++it) {
        if (it->process == s || it->notifier == s)
            return it.key();
    }
    return 0;
}

void SensorDFU::readyRead()
{
    const std::uint32_t id = idOfSender();
    auto it = mSensorStates.find(id);
    if (it == mSensorStates.end() || it->masterFd < 0)
        return;
    unsigned char buffer[kDecoderCapacity];
    const ssize_t n = ::read(it->masterFd, buffer, sizeof buffer);
    if (n < 0) {
        // EAGAIN means there is nothing to read. EIO is what Linux gives on the master side while
        // no one has the slave open, as before the tool opens it or after it exits. Neither is a
        // fault.
        if (errno == EAGAIN || errno == EIO)
            return;
        logErrorMessage(id, std::string("Failure on reading data from serial terminal (") + std::strerror(errno) + ")");
        return;
    }
    // A read may hold part of a packet or several of them. The decoder keeps its state between
    // calls, so a packet split over two reads is still put together.
    for (ssize_t i = 0; i < n; ++i) {
        SlipDecoder& d = it->decoder;
        int r = slipDecode(&d, buffer[i]);
        if (r == -1) {
            // A full decoder would refuse every later byte, and the sensor
            // would never be updated: the overlong bytes are dropped and
            // decoding starts afresh with the refused byte.
            logErrorMessage(id, "Failure on decoding slip message from terminal (pos=" + std::to_string(d.length) +
                                    ",ret=" + std::to_string(r) + ")");
            slipReset(&d);
            r = slipDecode(&d, buffer[i]);
        }
        if (r < 0) {
            logErrorMessage(id, "Failure on decoding slip message from terminal (pos=" + std::to_string(d.length) +
                                    ",ret=" + std::to_string(r) + ")");
            return;
        }
        if (r == 1) {
            // A packet over the limit is dropped together with the remaining bytes of this read.
            if (d.length > kMaxPacket) {
                logErrorMessage(id, "Overflow on decoding slip message from terminal");
                slipReset(&d);
                return;
            }
            // Byte 0 is the type, 1 to 3 stay zero, 4 to 7 hold the id and the payload follows: a
            // 20-byte packet makes a 28-byte frame.
            QByteArray frame(8, '\0');
            frame[0] = static_cast<char>(0xD3);
            put32(frame.data() + 4, id);
            frame.append(reinterpret_cast<const char*>(d.buffer), d.length);
            slipReset(&d);
            emit downlinkData(frame);
        }
    }
}

// Takes the payload of a 0x14 frame; uplinkData has made sure that it is not empty. The state may
// exist without a process, between two runs, and the answer is then dropped with an error line.
void SensorDFU::sendToTerminal(std::uint32_t id, const unsigned char* data, std::size_t length)
{
    auto it = mSensorStates.find(id);
    if (it == mSensorStates.end()) {
        mAnswerLines.error(sensorLine(id, "Not found in hash table"));
        return;
    }
    if (!it->process || it->masterFd < 0) {
        logErrorMessage(id, "Process not running anymore...");
        return;
    }
    // SLIP replaces each END or ESC byte of the payload by two bytes, so the framed form can be
    // longer than the payload.
    unsigned char framed[kDecoderCapacity];
    std::size_t framedLength = 0;
    if (!slipEncode(framed, sizeof framed, data, length, &framedLength)) {
        logErrorMessage(id, "failure on encoding slip message");
        return;
    }
    const ssize_t w = ::write(it->masterFd, framed, framedLength);
    if (w < 0) {
        logErrorMessage(id, std::string("Failure on writing data to serial terminal (") + std::strerror(errno) + ")");
    } else if (static_cast<std::size_t>(w) < framedLength) {
        // The terminal is non-blocking, so a full buffer can take fewer bytes than offered; the
        // rest is not written later.
        logErrorMessage(id, "Can't write all answer bytes to serial terminal (" + std::to_string(w) + "/" +
                                std::to_string(length) + ")");
    } else {
        logStandardOutput(it->process);
    }
}

void SensorDFU::logStandardOutput(QProcess* process)
{
    // Searched by pointer, not by sender(), because sendToTerminal also calls this, outside any
    // signal of the process.
    const std::uint32_t id = [&] {
        for (auto it = mSensorStates.constBegin(); it != mSensorStates.constEnd(); ++it)
            if (it->process == process)
                return it.key();
        return 0u;
    }();
    const QByteArray out = process->readAllStandardOutput();
    if (out.isEmpty())
        return;
    QList<QByteArray> lines = out.split('\n');
    // Output ending in a newline splits into one empty piece too many: "a\nb\n" gives a, b and an
    // empty one, which is removed.
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    for (const QByteArray& line : lines)
        logInfoMessage(id, line.toStdString());
}

// Works like logStandardOutput, but each line the tool writes to its error stream also raises the
// error counter.
void SensorDFU::logStandardError(QProcess* process)
{
    const std::uint32_t id = [&] {
        for (auto it = mSensorStates.constBegin(); it != mSensorStates.constEnd(); ++it)
            if (it->process == process)
                return it.key();
        return 0u;
    }();
    const QByteArray out = process->readAllStandardError();
    if (out.isEmpty())
        return;
    QList<QByteArray> lines = out.split('\n');
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    for (const QByteArray& line : lines)
        logErrorMessage(id, line.toStdString());
}

// Announces the update to the sensor: a 12-byte 0xD1 frame with the id in bytes 4 to 7 and the
// application size, taken from the package in startTool, in bytes 8 to 11.
void SensorDFU::processStarted()
{
    const std::uint32_t id = idOfSender();
    auto it = mSensorStates.find(id);
    if (it == mSensorStates.end())
        return;
    logInfoMessage(id, "Process is started with application size " + std::to_string(it->appSize) + " bytes");
    QByteArray frame(12, '\0');
    frame[0] = static_cast<char>(0xD1);
    put32(frame.data() + 4, id);
    put32(frame.data() + 8, it->appSize);
    emit downlinkData(frame);
}

void SensorDFU::processReadyReadStandardOutput()
{
    if (auto* p = qobject_cast<QProcess*>(sender()))
        logStandardOutput(p);
}

void SensorDFU::processReadyReadStandardError()
{
    if (auto* p = qobject_cast<QProcess*>(sender()))
        logStandardError(p);
}

void SensorDFU::processErrorOccurred(QProcess::ProcessError error)
{
    const std::uint32_t id = idOfSender();
    const QString line = QStringLiteral("Can't start process (error:%1)").arg(static_cast<int>(error));
    auto it = mSensorStates.find(id);
    if (it == mSensorStates.end()) {
        TRACK_ERROR(line);
        return;
    }
    // Other errors, such as a crash, are only logged here; finished follows a crash, and
    // processFinished cleans up.
    it->runLines.error(line);
    // A tool that never started sends no finished notification: release its
    // terminal and process now, so that the next request tries again.
    if (error == QProcess::FailedToStart) {
        it->runLines.endPass();
        release(id, false);
    }
}

// With remove false the entry survives without process and terminal, keeping its request count,
// versions and decoder for the next attempt.
void SensorDFU::release(std::uint32_t id, bool remove)
{
    auto it = mSensorStates.find(id);
    if (it == mSensorStates.end())
        return;
    if (it->process) {
        it->process->disconnect(this);
        // Deleted later, because this runs inside a signal of that same process, and deleting the
        // sender there would pull it away during its own emit.
        it->process->deleteLater();
    }
    delete it->notifier;
    it->notifier = nullptr;
    it->process = nullptr;
    if (it->masterFd >= 0)
        ::close(it->masterFd);
    it->masterFd = -1;
    if (remove) {
        it->startLines.endAll();
        it->runLines.endAll();
        slipFree(&it->decoder);
        mSensorStates.erase(it);
    }
}

// Ends a run, whatever its result. The process pointer must stay in the state until the output is
// logged, since the log methods find the sensor's id by it.
void SensorDFU::processFinished(int exitCode)
{
    const std::uint32_t id = idOfSender();
    auto it = mSensorStates.find(id);
    if (it == mSensorStates.end())
        return;
    logInfoMessage(id, "End process with exit code " + std::to_string(exitCode));
    // Fetches what the tool wrote just before it exited, while the channels are still open.
    logStandardOutput(it->process);
    logStandardError(it->process);
    bool remove = false;
    if (exitCode == 0) {
        const std::string text = "XSN sensor (" + hexUpper(id) + ") successfully updated from version " +
                                 std::to_string(it->currentMajor) + "." + std::to_string(it->currentMinor) + " to " +
                                 std::to_string(it->newMajor) + "." + std::to_string(it->newMinor);
        // sizeof counts the closing zero, so 1 is subtracted: "localhost" is passed with length 9.
        seclog(5, kHost, sizeof kHost - 1, kUser, sizeof kUser - 1, text.c_str(), text.size());
        // Up to 300 counted requests a failed run keeps the entry, and the next request starts the
        // tool again. Above that the failure goes to the security log and the entry is removed, so
        // a later request begins with a new state.
        remove = true;
    } else if (it->requestCount > 300) {
        const std::string text = "Update of XSN sensor (" + hexUpper(id) + ") failed";
        seclog(4, kHost, sizeof kHost - 1, kUser, sizeof kUser - 1, text.c_str(), text.size());
        remove = true;
    }
    // The run's lines that this run did not repeat end; all of them when
    // the sensor is done with.
    if (remove) {
        it->startLines.endAll();
        it->runLines.endAll();
    } else {
        it->runLines.endPass();
    }
    it->process->closeReadChannel(QProcess::StandardOutput);
    it->process->closeReadChannel(QProcess::StandardError);
    it->process->closeWriteChannel();
    // The process deletes itself (deleteLater on finished).
    it->process->disconnect(this);
    it->process = nullptr;
    delete it->notifier;
    it->notifier = nullptr;
    if (it->masterFd >= 0)
        ::close(it->masterFd);
    it->masterFd = -1;
    // Erasing comes last, as it invalidates the iterator used in all the steps above; the
    // decoder's memory has to be freed before that.
    if (remove) {
        slipFree(&it->decoder);
        mSensorStates.erase(it);
    }
}
