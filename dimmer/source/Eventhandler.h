#pragma once
// One input device of the display: its reader thread, its virtual keyboard
// ("ox-" + device name) to which it forwards every event, the key filter
// that swallows the key that wakes a dimmed display, and the two
// maintenance combinations of the front keys (both side keys held from
// start for more than 20 s start the updater; the LAN-reset key held for
// 4 s resets the network configuration).

#include "InputFile.h"
#include "Inputdevice.h"
#include "TrackObject.h"

#include <QObject>
#include <QSet>
#include <QString>
#include <QVector>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

// The names of the event devices below /dev/input/, without the tamper
// switch.
QStringList listInputDevices();

class Eventhandler : public QObject, public TrackObject
{
    Q_OBJECT

public:
    // What the handler reaches outside; tests replace the parts they play.
    struct Seams
    {
        // Milliseconds of a steady clock.
        std::function<std::int64_t()> clock;
        // The reader's device, /dev/uinput, the front-keys device.
        Inputdevice::Opener openInput;
        std::function<std::unique_ptr<oxinput::InputFile>(int* error)> openUinput;
        std::function<std::unique_ptr<oxinput::InputFile>(int* error)> openFrontKeys;
    };
    static Seams defaultSeams(const QString& deviceName);

    static constexpr std::uint16_t kLeftKey = 105;
    static constexpr std::uint16_t kRightKey = 106;
    static constexpr std::uint16_t kLanResetKey = 222;

    explicit Eventhandler(const QString& deviceName);
    Eventhandler(const QString& deviceName, Seams seams);
    ~Eventhandler() override;

    bool createVirtualInputDevice();
    bool getCurrentKeyState(const QVector<int>& keys, QVector<bool>& states);
    const QString& deviceName() const { return mDeviceName; }
    Inputdevice* inputDevice() const { return mInput.get(); }

signals:
    void activity();

public slots:
    void inputEvent(input_event event);
    void screensaverActive();

private:
    void sendEvent(input_event event);
    // Runs a maintenance script by path, without arguments or shell, and
    // waits for it; its exit status, or -1 when it could not run.
    int runScript(const QString& instrumentPath);

    QString mDeviceName;
    Seams mSeams;
    std::unique_ptr<Inputdevice> mInput;
    std::unique_ptr<oxinput::InputFile> mUinput;
    bool mUinputCreated = false;
    bool mScreensaver = false;
    QSet<std::uint16_t> mSwallowed;
    std::optional<std::int64_t> mLanResetStart;
    std::optional<std::int64_t> mUpdaterStart;
};
