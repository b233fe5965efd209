#pragma once
// The Modbus strings module (module type R2V_ModbusStrings): fills the
// 220-byte identification block of the R2V register layout into the free
// Modbus image "R2V_Strings" once its segment exists, rewrites the
// configured fields on configuration changes and the device tag when it
// changes, and emits the tick's time as three BCD words (yyMM, ddhh, mmss,
// the first group of each in the low byte) on Date_time at every tick.

#include "ChannelBaseR2V_ModbusStrings.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>

// The strings block, byte-aligned.
#pragma pack(push, 1)
struct sFreeMbLayoutR2VStrings
{
    char serial[10];
    std::uint8_t reserved1[6];
    char swVersion[16];
    std::uint8_t productTypeNumber[2];
    std::uint8_t slaveId[16];
    char deviceTag[30];
    std::uint8_t reserved2[112];
    char typeDesignation[12];
    char productName[16];
};
#pragma pack(pop)
static_assert(sizeof(sFreeMbLayoutR2VStrings) == 220, "the block is 220 bytes");

class FreeModbusImage;

class ChannelR2V_ModbusStrings : public ChannelBaseR2V_ModbusStrings
{
    Q_OBJECT

public:
    static constexpr std::uint8_t FillByte = 0xFF;

    explicit ChannelR2V_ModbusStrings(QObject* parent = nullptr);
    ~ChannelR2V_ModbusStrings() override;

    bool initialize() override;
    void getNewConfiguration() override;
    // A changed product name, type designation, product type number or
    // slave id reaches the image while the program runs: the keys are read
    // again in the module's own thread, which alone writes the image.
    void configChanged() override;
    void calculateTick(const XtqInput<EtqFake, Quality>& input) override;

    void initializeShmData(sFreeMbLayoutR2VStrings& block) const;
    void SetSwVersion(sFreeMbLayoutR2VStrings& block);
    void setShmCfgValues(sFreeMbLayoutR2VStrings& block);
    void setShmData(sFreeMbLayoutR2VStrings& block);
    void updateDeviceTag();
    void updateDateTime(const XtqInput<EtqFake, Quality>& input);

    void cpyStringToShm(char* field, std::size_t size, const QByteArray& text);
    void cpyStringToShmFromKey(char* field, std::size_t size, const QByteArray& key);
    void cpyStringToShm(char* field, std::size_t size, const QString& text);
    void cpyStringToShm(char* field, std::size_t size, const void* source, std::size_t length);

    // The three BCD words of a time in seconds, in the device's local time.
    static void dateTimeWords(std::int64_t seconds, quint16 words[3]);

    const sFreeMbLayoutR2VStrings& block() const { return mBlock; }
    FreeModbusImage* writer() const { return mWriter; }
    // How long the writer lets "/dev/shm" settle (set before initialize()).
    void setImageSettlingTime(int ms) { mSettlingMs = ms; }

public slots:
    void shmReady();
    // What waited for the module's thread was dropped (it was too far
    // behind): a change whose queued run went with it is applied now.
    void deliveriesDropped();

private:
    void configureChannel();

    QString mPostfix = QStringLiteral("R2V_Strings");
    quint8 mSegmentNumber = 1;
    QString mVersionFile;
    FreeModbusImage* mWriter = nullptr;
    bool mWritten = false;
    sFreeMbLayoutR2VStrings mBlock {};
    int mDeviceTagStamp = 0;
    int mSettlingMs = -1;
};
