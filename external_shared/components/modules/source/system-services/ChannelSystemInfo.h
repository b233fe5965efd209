#pragma once
// The system information (module type SystemInfo): the versions of the
// program, of the device image and of the IEC 61850 option image (from
// their version files, the option file watched until it appears and while
// it changes), the uptime and operating counter advanced by every tick, the
// start counter that grows at every start, and the device state from the
// error counter. The operating and start counters live in the FRAM record.
//
// Records once emitted are never changed: the persistent records get a new
// record before each change, so what went out before keeps its value.

#include "ChannelBaseSystemInfo.h"

#include <QString>

#include <array>

class QFileSystemWatcher;
class QTimer;

class ChannelSystemInfo : public ChannelBaseSystemInfo
{
    Q_OBJECT

public:
    enum ImageType : int { ImageDevice = 0, ImageOption = 1 };

    template <typename T>
    struct SystemInfoVersionT
    {
        std::array<T, 4> values {};
    };
    using SystemInfoVersion = SystemInfoVersionT<quint32>;

    static constexpr int kDebounceMs = 500;

    explicit ChannelSystemInfo(QObject* parent = nullptr);
    ~ChannelSystemInfo() override;

    bool initialize() override;
    void getNewConfiguration() override;
    void calculateTick(const XtqInput<EtqFake, Quality>& input) override;
    void calculateErrcnt(const XtqInput<unsigned int, Quality>& input) override;

    void setImageVersionInfo(const timespec& time, ImageType image);
    SystemInfoVersion getSystemInfoVersion(ImageType image);
    // Parses one version line ("a.b.c-d"); false when its form is wrong.
    static bool parseVersionLine(const QByteArray& line, SystemInfoVersion& version);

    quint32 uptimeCounter() const { return mUptime; }
    const QTimer* debounceTimer() const { return mDebounce; }

public slots:
    void startRunner();
    void versionFileCheck();

private:
    QString versionFile(ImageType image) const;
    void watchOptionFile();
    // A new persistent record with the old one's content, so that records
    // sent before keep theirs.
    static ItqPointer fresh(const ItqPointer& record);

    quint32 mUptime = 0;
    QFileSystemWatcher* mWatcher = nullptr;
    QTimer* mDebounce = nullptr;
    bool mStartRunnerConnected = false;
    QString mWatchedDirectory;
};
