#pragma once
// The state behind the bus object "/ox/blink" (interface "ox.Blink1"): the
// requested blink frequency (mHz) and duration (ms), whether blinking is in
// progress, and whether a new request arrived during a blinking.

#include "TrackObject.h"

#include <QObject>

class DbusBlinkData : public QObject, public TrackObject
{
    Q_OBJECT
    Q_PROPERTY(bool IsBlinking READ isBlinking)
    Q_PROPERTY(ushort ApiVersion READ apiVersion CONSTANT)

public:
    explicit DbusBlinkData(QObject* parent = nullptr);
    ~DbusBlinkData() override;

    bool isBlinking() const { return mIsBlinking; }
    ushort apiVersion() const { return 1; }
    ushort frequency() const { return mFrequency; }
    int duration() const { return mDuration; }

    void setBlinkingState(bool value);
    // Reads and clears the flag set by a BlinkingOn during blinking.
    bool takeRestartPending();
    // Blinking ended: a request that came too late for a step is void.
    void clearRestartPending() { mRestartPending = false; }

signals:
    void enableBlinking();
    void disableBlinking();

public slots:
    void BlinkingOff();
    void BlinkingOn(ushort frequency, int duration);

private:
    ushort mFrequency = 3000;
    int mDuration = 3000;
    bool mIsBlinking = false;
    bool mRestartPending = false;
};
