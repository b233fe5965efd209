/*
 * Reads the events of one input device and passes them on through a virtual keyboard, so that it
 * can hold back the key that merely wakes a dimmed display. Each event first emits activity and
 * then goes to sendEvent, which filters it, times two long key holds that start scripts, and
 * writes the rest to uinput. The screensaverActive slot arms the filter for the next press. Device
 * access and clock come in through Seams, so a caller can supply its own.
 */
#include "Eventhandler.h"

#include "OxRoot.h"

#include <QDir>
#include <QProcess>

#include <linux/uinput.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>

namespace {

const char* const kInputDir = "/dev/input/";
const char* const kFrontKeys = "/dev/input/by-path/platform-front-keys-event";
const char* const kUinput = "/dev/uinput";
const char* const kLanResetScript = "/opt/ox/bin/ox-reset-config-lan.sh";
const char* const kUpdaterScript = "/usr/bin/setUpdaterEnvironmentAndStart.sh";
constexpr int kLastKeyCode = 766;
constexpr std::int64_t kLanResetHoldMs = 4000;
constexpr std::int64_t kUpdaterHoldSeconds = 20;

// A steady clock, so that setting the system time cannot lengthen or shorten a measured hold.
std::int64_t steadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

QStringList listInputDevices()
{
    QStringList names;
    const QString dirPath = oxPath(QString::fromLatin1(kInputDir));
    // QDir::System is needed because device nodes are neither regular files nor directories and
    // would be left out.
    const QStringList entries = QDir(dirPath).entryList(QDir::System | QDir::NoDotAndDotDot, QDir::Unsorted);
    for (const QString& entry : entries) {
        const std::string path = (dirPath + entry).toStdString();
        if (!oxinput::isDeviceFile(path))
            continue;
        int error = 0;
        auto file = oxinput::InputFile::open(path, O_RDONLY, &error);
        if (!file) {
            std::fprintf(stderr, "Can't open device '%s' errno = %d\n", path.c_str(), error);
            continue;
        }
        // The last byte is forced to zero because a long name may fill the buffer without a
        // terminator. If the query fails the name stays empty and the device is still listed.
        char name[128] = {};
        file->requestBuffer(EVIOCGNAME(sizeof name), name);
        name[sizeof name - 1] = '\0';
        if (std::strcmp(name, "tamper_switch") != 0)
            names << entry;
    }
    return names;
}

Eventhandler::Seams Eventhandler::defaultSeams(const QString& deviceName)
{
    Seams seams;
    seams.clock = steadyMs;
    const std::string input = oxPath(QString::fromLatin1(kInputDir) + deviceName).toStdString();
    seams.openInput = [input](int* error) { return oxinput::InputFile::open(input, O_RDONLY, error); };
    seams.openUinput = [](int* error) {
        return oxinput::InputFile::open(oxPath(std::string(kUinput)), O_WRONLY | O_NONBLOCK, error);
    };
    seams.openFrontKeys = [](int* error) {
        return oxinput::InputFile::open(oxPath(std::string(kFrontKeys)), O_RDONLY, error);
    };
    return seams;
}

Eventhandler::Eventhandler(const QString& deviceName) : Eventhandler(deviceName, defaultSeams(deviceName)) {}

// Notes whether both keys are already down at start, then opens the devices. The reader starts
// last, when the virtual keyboard and the connection are ready to take its events. Without a
// virtual keyboard the handler still runs, and its activity signal still wakes the display.
Eventhandler::Eventhandler(const QString& deviceName, Seams seams)
    : TrackObject("Eventhandler"), mDeviceName(deviceName), mSeams(std::move(seams))
{
    QVector<bool> states;
    if (getCurrentKeyState({kLeftKey, kRightKey}, states) && states.size() == 2 && states[0] && states[1]) {
        TRACK_INFO("Start Updater timer");
        mUpdaterStart = mSeams.clock();
    }
    mInput = std::make_unique<Inputdevice>(oxPath(QString::fromLatin1(kInputDir) + deviceName), mSeams.openInput);
    mInput->setObjectName(deviceName);
    if (!createVirtualInputDevice())
        TRACK_WARN("No virtual keyboard for " << deviceName);
    // A queued connection can carry input_event between threads only as a registered type.
    qRegisterMetaType<input_event>("input_event");
    connect(mInput.get(), &Inputdevice::activity, this, &Eventhandler::inputEvent);
    mInput->start(QThread::InheritPriority);
}

Eventhandler::~Eventhandler()
{
    // The reader first: nothing arrives any more while the keyboard goes.
    mInput.reset();
    if (mUinput) {
        if (mUinputCreated)
            mUinput->requestValue(UI_DEV_DESTROY, 0);
        mUinput.reset();
    }
}

// The order is fixed by uinput: first the event types and keys, then the description, then
// UI_DEV_CREATE, since the abilities cannot be changed once the device exists.
bool Eventhandler::createVirtualInputDevice()
{
    int error = 0;
    mUinput = mSeams.openUinput(&error);
    if (!mUinput) {
        TRACK_ERROR("Failed to open '/dev/uinput': " << std::strerror(error));
        return false;
    }
    if (mUinput->requestValue(UI_SET_EVBIT, EV_KEY) < 0) {
        TRACK_ERROR("Failed to enable keys for the uinput device: " << std::strerror(errno));
        return false;
    }
    // The kernel drops key events whose code was not enabled, so the whole range is announced
    // rather than the keys of one device.
    for (int code = 0; code <= kLastKeyCode; ++code) {
        if (mUinput->requestValue(UI_SET_KEYBIT, code) < 0) {
            TRACK_ERROR("Failed to enable Qt key " << code);
            return false;
        }
    }
    uinput_user_dev description;
    std::memset(&description, 0, sizeof description);
    std::snprintf(description.name, UINPUT_MAX_NAME_SIZE, "ox-%s", mDeviceName.toUtf8().constData());
    description.id.bustype = BUS_USB;
    description.id.vendor = 0x0012;
    description.id.product = 0x0001;
    description.id.version = 0x0100;
    if (mUinput->write(&description, sizeof description) != static_cast<ssize_t>(sizeof description)) {
        TRACK_ERROR("Failed to write device information to uinput: " << std::strerror(errno));
        return false;
    }
    if (mUinput->requestValue(UI_DEV_CREATE, 0) < 0) {
        TRACK_ERROR("Failed to create uinput device: " << std::strerror(errno));
        return false;
    }
    mUinputCreated = true;
    return true;
}

// Appends one entry per requested key, in the same order; on failure it appends nothing.
bool Eventhandler::getCurrentKeyState(const QVector<int>& keys, QVector<bool>& states)
{
    int error = 0;
    auto file = mSeams.openFrontKeys(&error);
    if (!file) {
        TRACK_ERROR("Can't open keyboard '" << kFrontKeys << "'");
        return false;
    }
    unsigned char bits[96] = {};
    if (file->requestBuffer(EVIOCGKEY(sizeof bits), bits) < 0) {
        TRACK_ERROR("Can't query keyboard (ioctl errno: " << errno << ")");
        return false;
    }
    for (const int key : keys) {
        // The kernel returns one bit per key code, and 96 bytes cover codes 0 to 767. Code 30 is
        // bit 6 of bits[3]; a code outside the range counts as not pressed.
        const bool down = key >= 0 && key < 8 * static_cast<int>(sizeof bits) && (bits[key / 8] & (1u << (key % 8)));
        states.append(down);
    }
    return true;
}

void Eventhandler::inputEvent(input_event event)
{
    // Emitted before filtering, so a key that is swallowed still wakes the display.
    emit activity();
    sendEvent(event);
}

void Eventhandler::screensaverActive()
{
    mScreensaver = true;
}

// Returns the script's exit code, or -1 if the shell did not start or was killed. It waits without
// a limit, so this handler passes on no events until the script ends.
int Eventhandler::runScript(const QString& instrumentPath)
{
    // Through the system shell, as the platform's scripts expect: a script
    // without a "#!" line then still runs. The path is the shell's $0, never
    // part of its command text.
    QProcess process;
    process.setProgram(QStringLiteral("/bin/sh"));
    process.setArguments({QStringLiteral("-c"), QStringLiteral("\"$0\""), oxPath(instrumentPath)});
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.start(QIODevice::NotOpen);
    if (!process.waitForStarted(-1))
        return -1;
    process.waitForFinished(-1);
    if (process.exitStatus() != QProcess::NormalExit)
        return -1;
    return process.exitCode();
}

// A press while the screensaver flag is set is dropped and its code remembered, so its repeats and
// its release are dropped too; otherwise applications would see a release without a press. The
// flag is cleared by that press, so a second key goes through even while the first is still held.
void Eventhandler::sendEvent(input_event event)
{
    if (event.type == EV_KEY) {
        const std::uint16_t code = event.code;
        switch (event.value) {
        case 1: // press
            // Noted before the swallow check, so the hold is timed even when this press only wakes
            // the display.
            if (code == kLanResetKey)
                mLanResetStart = mSeams.clock();
            if ((code == kLeftKey || code == kRightKey) && mUpdaterStart)
                mUpdaterStart.reset(); // let go and pressed again: no hold from start
            if (mScreensaver) {
                mSwallowed.insert(code);
                mScreensaver = false;
                return;
            }
            break;
        case 2: // auto-repeat
            // Checked on auto-repeats, so the script starts while the key is still down. Clearing
            // the start time first limits it to one run per press.
            if (code == kLanResetKey && mLanResetStart && mSeams.clock() - *mLanResetStart >= kLanResetHoldMs) {
                mLanResetStart.reset();
                TRACK_INFO("EXECUTE reset LAN configuration");
                const int status = runScript(QString::fromLatin1(kLanResetScript));
                if (status != 0)
                    TRACK_ERROR("Executing script ox-reset-config-lan.sh failed (" << status << ")");
            }
            if (mSwallowed.contains(code))
                return;
            break;
        case 0: // release
            if (code == kLanResetKey)
                mLanResetStart.reset();
            if ((code == kLeftKey || code == kRightKey) && mUpdaterStart) {
                // Whole seconds, compared with "greater than": 20999 ms count as 20 and do
                // nothing, 21000 ms start the updater. The first of the two keys to be released
                // ends the measurement.
                const std::int64_t seconds = (mSeams.clock() - *mUpdaterStart) / 1000;
                TRACK_INFO("Left and right button was pressed from startup for " << seconds << " seconds");
                mUpdaterStart.reset();
                if (seconds > kUpdaterHoldSeconds) {
                    TRACK_INFO("GO GO GO -> start updater");
                    runScript(QString::fromLatin1(kUpdaterScript));
                }
            }
            // remove() is true only if the code was there, so this both drops the release and
            // makes the key normal again.
            if (mSwallowed.remove(code))
                return;
            break;
        default:
            if (mSwallowed.contains(code))
                return;
            break;
        }
    }
    // A zero time leaves the time stamp to the kernel. Events other than keys come straight here
    // and are written unfiltered.
    event.time.tv_sec = 0;
    event.time.tv_usec = 0;
    if (!mUinput || mUinput->write(&event, sizeof event) != static_cast<ssize_t>(sizeof event))
        TRACK_ERROR("Failed to write: " << std::strerror(mUinput ? errno : EBADF));
}
