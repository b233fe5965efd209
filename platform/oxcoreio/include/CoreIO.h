#pragma once
// The process-image client of the programs beside the main program: finds
// the image through the main program's bus service ("ox.CommandServices",
// getSharedMemoryKey), attaches its System V segment read-only, takes its
// semaphore as the image lock, follows its change conditions and sets
// remote inputs through the bus setters by item key. Nothing here writes
// into the image.

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <utility>

namespace oxcoreio {

class CoreIO : public QObject
{
    Q_OBJECT

public:
    explicit CoreIO(QObject* parent = nullptr);
    ~CoreIO() override;

    // Opens this object's own bus connection and looks for the image; false
    // when the bus cannot be reached. When the segment and the semaphore set
    // exist the object is connected on return (connected() follows from the
    // event loop); otherwise it looks again once a second. The object stays
    // connected while the process that owns the image lives; once it has
    // ended, isConnected() is false and piLock() refuses (the image holds
    // the values of a program that is gone) until the image's owner is
    // found again (connected() once more, piData() unchanged).
    bool initialize();
    bool isConnected() const;
    // The state as last seen, without looking whether the owner still
    // lives (isConnected() and piLock() look, at a system call each): for a
    // caller whose next step is piLock() anyway.
    bool connectedAsKnown() const;

    // The image's first byte in this process; null until connected.
    const unsigned char* piData() const;

    // The image lock: the semaphore, with undo, waited for at most 2 s. 0 on
    // success, else an error number. A set removed by a restart of the main
    // program is looked up again.
    int piLock();
    // Gives back the calling thread's latest hold (else the oldest one) to
    // the set it was taken on, never to a set the main program made since:
    // 0 also when that set has gone with the program that made it (the hold
    // went with it); EPERM without a hold, ENOTCONN before any connection.
    int piUnlock();

    // A time-out of a change condition: without a change for that long, the
    // notifications fire with the time-out flag. 0 = none (the default).
    int piSetChangeNotificationTimeout(const QString& name, int timeoutMs);
    // slot(false) runs in the receiver's thread once per change of the named
    // condition, slot(true) after each time-out without one.
    int piAddChangeNotificationImpl(const QString& name, QObject* receiver, std::function<void(bool)> slot);
    template <class F>
    int piAddChangeNotification(const QString& name, QObject* receiver, F&& f)
    {
        return piAddChangeNotificationImpl(name, receiver, std::function<void(bool)>(std::forward<F>(f)));
    }

    // Setters by item key: the key less ".value.input", ".state.input" or
    // ".event.input" is the main program's identifier. 0 only when the main
    // program answered 0; calls wait at most 1 s.
    int setValue(const QString& key, float value);
    int setValue(const QString& key, double value);
    int setValue(const QString& key, unsigned int value);
    int setState(const QString& key, bool state);
    int setEvent(const QString& key);

signals:
    void connected();

private slots:
    void tryConnect();

private:
    // True once the image's owner has ended; the object is then no longer
    // connected and looks for the image again.
    bool ownerLost();

private:
    struct Private;
    std::unique_ptr<Private> d;
};

}  // namespace oxcoreio
