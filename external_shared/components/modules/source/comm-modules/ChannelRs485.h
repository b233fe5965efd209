#pragma once
// The RS-485 port control (module type Rs485): packs the serial settings
// into the settings word that the Modbus servers read from the process
// image, and starts or stops the Modbus RTU server's service when
// ".Activated" changes while the program runs.
//
// Settings word, from the lowest bit: slave address (8 bits), baud rate in
// bit/s (17 bits), stop bits (2), parity (2), three zero bits. The layout is
// the servers'; a configured value wider than its field loses its upper bits
// and is reported once at WARN (230,400 bit/s does not fit, for one).

#include "ChannelBaseRs485.h"

#include <QString>

#include <cstdint>
#include <map>

class ChannelRs485 : public ChannelBaseRs485
{
    Q_OBJECT

public:
    static constexpr int DefaultCommandTimeLimitMs = 30000;

    explicit ChannelRs485(QObject* parent = nullptr);

    bool initialize() override;
    void configChanged() override;
    void getSettings();

    static quint32 packSettings(quint32 address, qint32 baud, qint32 stopBits, qint32 parity);
    quint32 settingsWord() const { return mSettings; }
    // How long the service command may run before it is ended.
    void setCommandTimeLimit(int ms) { mCommandTimeLimitMs = ms; }

private:
    void warnIfTruncated(const char* key, std::int64_t value, std::int64_t limit);
    void runServiceCommand(bool start);

    bool mInitialized = false;
    quint32 mSettings = 0;
    qint32 mActivated = 0;
    int mCommandTimeLimitMs = DefaultCommandTimeLimitMs;
    // The last value reported as too wide, per key.
    std::map<std::string, std::int64_t> mWarned;
};
