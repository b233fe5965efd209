#pragma once
// One digital output or relay, driven through the attribute files of its
// driver directory (".device"): "/mode", "/out", "/polarity",
// "/pulsewidth_ms", "/blocktime_ms". It follows its logic input (state
// mode), sends energy pulses from a meter reading (pulse mode) or follows
// its remote input (remote mode); a simulation input hands the first two
// modes over to the remote input, each switch recorded as an operator
// event. The applied state goes out on "digitaloutputstate" when it
// changes.
//
// Every write to the driver is checked: a state whose write failed is
// neither emitted nor taken as applied, and failed writes are reported at
// most once a minute after the first. A jump of the reading beyond the int
// range of pulses is clamped (and logged) instead of wrapping.

#include "ChannelBaseDigitalOutput.h"
#include "DriverIo.h"
#include "FailureSummary.h"

#include <QObject>

#include <ctime>
#include <map>
#include <memory>

class LoggerOperatorInterface;
class PulseSender;
class QFile;

class ChannelDigitalOutput : public ChannelBaseDigitalOutput
{
    Q_OBJECT
    // The pulse count follows one meter: a reading's sender tells whether
    // it continues the last one, so its records keep Qt's deliveries.
    Q_CLASSINFO("readsSender", "true")

public:
    explicit ChannelDigitalOutput(QObject* parent = nullptr);
    ~ChannelDigitalOutput() override;

    bool initialize() override;
    void applyNewConfiguration() override;
    void configChanged() override;
    void calculateMeasuredvalue(const XtqInput<double, Quality>& input) override;
    void calculateLogicinput(const XtqInput<bool, Quality>& input) override;
    void calculateSimulation(const XtqInput<bool, Quality>& input) override;
    void calculateRemoteinput(const XtqInput<bool, Quality>& input) override;
    virtual bool getNewestConfiguration(const timespec& time, bool force);

    bool configureChannel();
    QString getDriverFileName(const QString& suffix) const;

    // For tests: the pulse thread (null before the first configuration with
    // pulses enabled), the pulse reference, the simulation state, and the
    // clock the write-failure reports count in.
    PulseSender* pulseSender() const { return mPulseSender.get(); }
    double referenceValue() const { return mReferenceValue; }
    double energyPerPulse() const { return mEnergyPerPulse; }
    bool isSimulationOn() const { return mSimulationOn; }
    bool isInitialized() const { return mInitialized; }
    void setSecondsClock(physio::SecondsClock clock) { mClock = std::move(clock); }

signals:
    void signalConfigChanged(BtqPointer xtq);

private:
    void calculateInternal(bool state);
    void setSimulation(bool on);
    void logSimulationEvent(const timespec& time, bool on);
    void sendLogicValue();
    bool write(QFile* file, const QByteArray& text);
    void closeFiles();

    bool mLastState = false;
    bool mFirstState = true;
    std::unique_ptr<LoggerOperatorInterface> mOperator;
    double mEnergyPerPulse = 1.0;
    bool mInitialized = false;
    QFile* mModeFile = nullptr;
    QFile* mOutFile = nullptr;
    QFile* mPolarityFile = nullptr;
    QFile* mPulseWidthFile = nullptr;
    QFile* mBlockTimeFile = nullptr;
    bool mSimulationOn = false;
    bool mRebasePending = false;
    const QObject* mLastSender = nullptr;
    double mReferenceValue = 0.0;
    bool mLogicValue = false;
    std::unique_ptr<PulseSender> mPulseSender;

    physio::SecondsClock mClock;
    // One run of failures per driver file.
    std::map<const QFile*, FailureSummary> mWriteFailures;
    FailureSummary mShortRecords;
};
