#pragma once
// One channel of the analog-output option: a converter whose raw value the
// driver takes as decimal text in one attribute file (".device"). The
// output follows the remote value, or the measured value mapped through a
// characteristic (a free polyline of up to eleven points, or one of the two
// Enel frequency curves); the result is limited, converted with gain and
// offset, written and emitted on "out". A simulation input hands the
// measured mode over to the remote value, each switch recorded as an
// operator event.
//
// A number of points outside 2 to 11 (".outputCurve" modulo 100) is refused
// with an error and the previous characteristic stays (none at first: the
// output is 0). Every write to the converter is checked and failures are
// reported at most once a minute after the first; a value that is not a
// number never reaches the converter.

#include "ChannelBaseAnalogOutput.h"
#include "DriverIo.h"
#include "FailureSummary.h"

#include <QObject>

#include <ctime>
#include <memory>

class LoggerOperatorInterface;
class QFile;

class ChannelAnalogOutput : public ChannelBaseAnalogOutput
{
    Q_OBJECT

public:
    static constexpr int kPoints = 11;

    struct Point
    {
        const float* x = nullptr;
        const float* y = nullptr;
        float slope = 0.0f;
    };
    struct Table
    {
        const float* limitMin = nullptr;
        const float* limitMax = nullptr;
        Point points[kPoints];
    };

    explicit ChannelAnalogOutput(QObject* parent = nullptr);
    ~ChannelAnalogOutput() override;

    bool initialize() override;
    void applyNewConfiguration() override;
    void calculateMeasuredvalue(const XtqInput<float, Quality>& input) override;
    void calculateRemoteinput(const XtqInput<float, Quality>& input) override;
    void calculateSimulation(const XtqInput<bool, Quality>& input) override;
    virtual void setDac(float value);
    virtual bool getNewestConfiguration(const timespec& time, bool force);

    bool configureChannel();
    bool ckeckPoint(float x, int point, bool ascending) const;
    void limitate(float& value) const;
    QString getDriverFileName() const;

    int pointCount() const { return mPointCount; }
    bool isSimulationOn() const { return mSimulationOn; }
    void setSecondsClock(physio::SecondsClock clock) { mClock = std::move(clock); }

private:
    void buildTables();
    int nextPoint(int point) const { return point < mPointCount - 2 ? point + 1 : kPoints - 1; }
    void setSimulation(bool on);
    void logSimulationEvent(const timespec& time, bool on);
    void emitOut(float value, const timespec& time, Quality quality);

    std::unique_ptr<LoggerOperatorInterface> mOperator;
    bool mInitialized = false;
    QFile* mConverterFile = nullptr;
    float mZeroValue = 0.0f;
    Table mFreeTable;
    Table mEnel50Table;
    Table mEnel60Table;
    int mPointCount = 0;
    // Null while no characteristic was accepted.
    Table* mCurrentTable = nullptr;
    bool mSimulationOn = false;

    physio::SecondsClock mClock;
    FailureSummary mWriteFailures;
};
