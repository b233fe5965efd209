#pragma once
// The reader of one input device: a thread that waits for the device's
// records and hands each on as activity(). It waits on the device and on a
// stop pipe together, so stop() ends it at once; a device that fails is
// closed and opened again after a pause that grows from 100 ms to 5 s.

#include "InputFile.h"
#include "TrackObject.h"

#include <QMetaType>
#include <QString>
#include <QThread>

#include <chrono>
#include <functional>
#include <memory>

Q_DECLARE_METATYPE(input_event)

class Inputdevice : public QThread, public TrackObject
{
    Q_OBJECT

public:
    using Opener = std::function<std::unique_ptr<oxinput::InputFile>(int* error)>;

    // Opens the device at path (evdev device or the simulator's socket).
    explicit Inputdevice(const QString& path);
    // Opens the device through opener (tests hand in a socketpair end).
    Inputdevice(const QString& path, Opener opener);
    ~Inputdevice() override;

    // Opens the device, reads its name and grabs it. False when it cannot
    // be opened.
    bool create();
    // Ends the thread and waits for it.
    void stop();

    const QString& path() const { return mPath; }
    bool isOpen() const { return mFile != nullptr; }

signals:
    void activity(input_event event);

protected:
    void run() override;

private:
    void failed(const char* what, int error);
    // Waits up to ms for the stop pipe; true when asked to stop.
    bool waitForStop(int ms);

    QString mPath;
    Opener mOpener;
    std::unique_ptr<oxinput::InputFile> mFile;
    int mStopPipe[2] = {-1, -1};
    int mBackoffMs = 0;
    bool mFailureLogged = false;
    std::chrono::steady_clock::time_point mLastFailureLog;
    int mFailuresSinceLog = 0;
};
