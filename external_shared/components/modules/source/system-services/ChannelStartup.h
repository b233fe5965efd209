#pragma once
// The start-up history (module type Startup): at its initialisation the
// channel reconstructs what happened while the program was not running and
// writes it to the security audit log: the power-off time (the last time
// stored in its FRAM record), the power-on with the watchdog's boot flags,
// and a firmware update that the boot loader's environment records. While
// the program runs, every tick stores its time in the FRAM record, a tick
// flagged as a clock change writes an operator event, and the logger
// library's state goes out on "out".
//
// The boot loader's variables are read before the replay and cleared only
// after it wrote its entries, so a power cut in between repeats an entry at
// the next start instead of losing it; a variable whose clearing failed
// stays set for the same reason. A failing tool is reported, but the
// initialisation still succeeds: the device must start without it.

#include "ChannelBaseStartup.h"

#include "DatabaseInterface.h"
#include "LoggerState.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <ctime>
#include <memory>

class ChannelStartup : public ChannelBaseStartup
{
    Q_OBJECT

public:
    static constexpr int kProgramTimeLimitMs = 30000;
    static constexpr int kMinimumInterruptionSeconds = 10;
    static constexpr std::int32_t kActionPowerOn = 6;
    static constexpr std::int32_t kActionPowerOff = 7;
    static constexpr std::int32_t kActionFirmwareUpdate = 18;
    static constexpr std::int32_t kActionClockEarlier = 16;
    static constexpr std::int32_t kActionClockLater = 17;
    static constexpr std::int32_t kObjectDevice = 1;
    static constexpr std::int32_t kObjectClock = 33;
    static constexpr int kBootPowerUnder = 0x10; // WDIOF_POWERUNDER
    static constexpr int kBootCardReset = 0x20;  // WDIOF_CARDRESET

    struct LogEntry
    {
        std::int32_t action = 0;
        std::int32_t object = 0;
        std::int32_t seconds = 0;
        std::int32_t nanoseconds = 0;
        std::int32_t bootFlags = 0;
        bool operator<(const LogEntry& other) const
        {
            return seconds != other.seconds ? seconds < other.seconds : nanoseconds < other.nanoseconds;
        }
    };
    using LogList = QList<LogEntry>;

    explicit ChannelStartup(QObject* parent = nullptr);
    ~ChannelStartup() override;

    bool initialize() override;
    void calculateSecond(const XtqInput<EtqFake, Quality>& input, XtqContainer& outOut) override;

    bool getOnOffEvents(LogList& list);
    bool getFwUpdateEvent(LogList& list);
    // Reads one variable of the boot loader's environment: true when the
    // tool ran (value stays null when the variable is not set).
    bool readUbootOverloadVar(const QByteArray& name, QByteArray& value);
    // Clears one variable; false (and reported) when the tool failed.
    bool clearUbootOverloadVar(const QByteArray& name);
    void writeCurrentTime(const timespec& time);
    void getLoggerStatus(const timespec& time, Quality quality, XtqContainer& out);
    void logEvent(std::int32_t action, std::int32_t object, const timespec& time);

    // The start time is read at construction; tests and the benchmark set
    // it to have a known interruption.
    void setStartTime(const timespec& time) { mStartTime = time; }
    const timespec& startTime() const { return mStartTime; }
    const timespec& lastTickTime() const { return mLastTickTime; }
    // Whether the boot loader's variables were read and cleared at the
    // last initialisation (its failure is reported, the start goes on).
    bool firmwareEventsOk() const { return mFirmwareEventsOk; }

public slots:
    void loggerStateChanged(LoggerState state);

private:
    bool runTool(const QString& program, const QStringList& arguments, int& exitCode, QByteArray& output);
    void audit(int level, const QString& text);
    QString entryText(const LogEntry& entry) const;

    timespec mStartTime {0, 0};
    timespec mLastTickTime {0, 0};
    int mLastLoggerState = 0;
    std::unique_ptr<DatabaseInterface> mDatabase;
    bool mRegistered = false;
    bool mFirmwareEventsOk = true;
    // Variables read at this start, to be cleared after the replay.
    QList<QByteArray> mVariablesToClear;
};
