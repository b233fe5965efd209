#pragma once
// Firmware updates of the radio sensors: for each sensor that asks, runs the
// update tool on a pseudo-terminal and relays its SLIP packets to the sensor
// over the radio link (0xD3) and the sensor's answers (0x14) back.

#include "DfuPackage.h"
#include "RepeatedLines.h"
#include "Slip.h"
#include "TrackObject.h"

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QProcess>

#include <cstdint>
#include <string>

class QSocketNotifier;

struct SensorDfuState
{
    QSocketNotifier* notifier = nullptr;
    QProcess* process = nullptr;
    std::uint32_t appSize = 0;
    SlipDecoder decoder;
    std::uint8_t currentMajor = 0;
    std::uint16_t currentMinor = 0;
    std::uint8_t newMajor = 0;
    std::uint16_t newMinor = 0;
    std::int32_t requestCount = 0;
    int masterFd = -1;
    // A sensor asks again and again while its update fails: the lines of
    // its start attempts and those of its tool runs, each logged when they
    // start and counted while they repeat.
    RepeatedLines startLines;
    RepeatedLines runLines;
};

class SensorDFU : public QObject, public TrackObject
{
    Q_OBJECT
public:
    static constexpr int kDecoderCapacity = 501;
    static constexpr int kMaxPacket = 249;

    explicit SensorDFU(QObject* parent = nullptr);
    ~SensorDFU() override;

    bool hasEntry(std::uint32_t id) const { return mSensorStates.contains(id); }
    bool isRunning(std::uint32_t id) const
    {
        return mSensorStates.contains(id) && mSensorStates.value(id).process != nullptr;
    }
    std::int32_t requestCount(std::uint32_t id) const { return mSensorStates.value(id).requestCount; }

signals:
    void downlinkData(const QByteArray& byteArray);
    void getDFUPackageSensor(std::uint8_t hw_type, dfuPackage& package);

public slots:
    void uplinkData(const QByteArray& byteArray);
    void shutdown();

private slots:
    void readyRead();
    void processStarted();
    void processFinished(int exitCode);
    void processReadyReadStandardOutput();
    void processReadyReadStandardError();
    void processErrorOccurred(QProcess::ProcessError error);

private:
    bool startUpdate(std::uint32_t id, std::uint8_t hwType);
    bool startTool(std::uint32_t id, std::uint8_t hwType, SensorDfuState& state);
    int setupSerial(QByteArray& slaveName, RepeatedLines& lines);
    void sendToTerminal(std::uint32_t id, const unsigned char* data, std::size_t length);
    void logStandardOutput(QProcess* process);
    void logStandardError(QProcess* process);
    // Through the sensor's run lines while it has an entry.
    void logInfoMessage(std::uint32_t id, const std::string& text);
    void logErrorMessage(std::uint32_t id, const std::string& text);
    void logMessage(std::uint32_t id, const std::string& text, bool error);
    std::uint32_t idOfSender() const;
    void release(std::uint32_t id, bool remove);

    QHash<std::uint32_t, SensorDfuState> mSensorStates;
    // Answers (0x14) that reach no tool (too short, or of a sensor without
    // an update): a pass is one answer frame, so that a sensor that goes on
    // answering is one line at the start and one with its count at the end.
    RepeatedLines mAnswerLines {this, "answers"};
};
