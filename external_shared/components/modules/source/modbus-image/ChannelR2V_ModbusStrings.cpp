/*
 * Builds the strings block in mBlock and hands it whole to the FreeModbusImage writer. The
 * writer's ready signal leads to shmReady(), which fills every field and writes for the first
 * time; later configuration changes refresh only the configured fields of the same block and write
 * it again. Each tick emits the time words and looks for a changed device tag. mBlock has no lock
 * of its own, so the methods that change it belong in the module's thread.
 */
#include "ChannelR2V_ModbusStrings.h"

#include "FreeModbusImage.h"
#include "LocalZone.h"
#include "MoCaFactory.h"
#include "ModbusImageModules.h"
#include "OxData.h"
#include "OxRoot.h"
#include "QualityFlags.h"

#include <QFile>
#include <QMutexLocker>
#include <QThread>

#include <cstring>
#include <ctime>
#include <new>

namespace {

// Packs two two-digit numbers as BCD, low in the low byte: 25 and 7 become 0x25 and 0x07, together
// 0x0725. Digits above the tens are dropped.
quint16 bcdPair(int low, int high)
{
    auto bcd = [](int v) { return static_cast<quint16>(((v / 10) % 10) << 4 | (v % 10)); };
    return static_cast<quint16>(bcd(low) | bcd(high) << 8);
}

} // namespace

ChannelR2V_ModbusStrings::ChannelR2V_ModbusStrings(QObject* parent)
    : ChannelBaseR2V_ModbusStrings(parent), mVersionFile(QStringLiteral("/etc/ox/version"))
{
}

ChannelR2V_ModbusStrings::~ChannelR2V_ModbusStrings()
{
    delete mWriter;
}

bool ChannelR2V_ModbusStrings::initialize()
{
    getNewConfiguration();
    mWriter = new (std::nothrow) FreeModbusImage();
    if (mWriter == nullptr) {
        TRACK_FATAL("Cannot create FreeModbusImage");
        return false;
    }
    // A negative value means that no time was set, and the writer keeps its own.
    if (mSettlingMs >= 0) {
        mWriter->setSettlingTime(mSettlingMs);
    }
    // Connected before the writer's initialize(), which emits ready() at once when the segment
    // already exists; a later connection would miss that signal.
    connect(mWriter, &FreeModbusImage::ready, this, &ChannelR2V_ModbusStrings::shmReady);
    // The length travels as a quint8: 220 fits, but a layout beyond 255 bytes would be cut without
    // an error.
    return mWriter->initialize(mPostfix, mSegmentNumber, sizeof(sFreeMbLayoutR2VStrings));
}

void ChannelR2V_ModbusStrings::getNewConfiguration()
{
    if (mReceivingConfig.newConfigurationAvailable()) {
        applyNewConfiguration();
        configureChannel();
    }
}

// Runs directly when already in the module's thread or when that thread is not running, since a
// queued call would then not be carried out. Otherwise the work is queued to that thread.
void ChannelR2V_ModbusStrings::configChanged()
{
    QThread* own = thread();
    if (own == QThread::currentThread() || own == nullptr || !own->isRunning()) {
        getNewConfiguration();
        return;
    }
    QMetaObject::invokeMethod(this, [this]() { getNewConfiguration(); }, Qt::QueuedConnection);
}

void ChannelR2V_ModbusStrings::deliveriesDropped() { getNewConfiguration(); }

void ChannelR2V_ModbusStrings::configureChannel()
{
    // Before the first full write the block lacks its fill bytes and version. Nothing is lost by
    // returning, because shmReady() reads the configured fields itself.
    if (!mWritten || mWriter == nullptr) {
        return;
    }
    setShmCfgValues(mBlock);
    mWriter->writeShm(&mBlock);
}

void ChannelR2V_ModbusStrings::shmReady()
{
    if (mWriter == nullptr) {
        TRACK_ERROR("shmReady" << "(): FreeModbusImage is Nullpointer");
        return;
    }
    setShmData(mBlock);
    mWriter->writeShm(&mBlock);
    mWritten = true;
}

void ChannelR2V_ModbusStrings::initializeShmData(sFreeMbLayoutR2VStrings& block) const
{
    std::memset(&block, 0, sizeof block);
    std::memset(block.reserved1, FillByte, sizeof block.reserved1);
    std::memset(block.reserved2, FillByte, sizeof block.reserved2);
}

// When the file is missing or cannot be opened, the field keeps what it held, which is zeros after
// initializeShmData().
void ChannelR2V_ModbusStrings::SetSwVersion(sFreeMbLayoutR2VStrings& block)
{
    const QString path = oxPath(mVersionFile);
    QFile file(path);
    if (!file.exists()) {
        TRACK_ERROR("Could not  find version file:" << path);
        return;
    }
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        TRACK_ERROR("Could not open version file:" << path);
        return;
    }
    // Reading no more than the field's 16 bytes keeps the copy below in bounds; trimming removes
    // the line end.
    const QByteArray version = file.read(sizeof block.swVersion).trimmed();
    std::memset(block.swVersion, 0, sizeof block.swVersion);
    std::memcpy(block.swVersion, version.constData(), static_cast<std::size_t>(version.size()));
}

void ChannelR2V_ModbusStrings::setShmCfgValues(sFreeMbLayoutR2VStrings& block)
{
    QString productType;
    QString typeDesignation;
    QString productName;
    qint32 slaveIds[4] = {};
    {
        // The parameters are copied out under the lock, so the conversions and store lookups below
        // run without holding it.
        QMutexLocker lock(&mReceivingConfig.mMutex);
        productType = mReceivingConfig.mParams.productTypeNumberID;
        typeDesignation = mReceivingConfig.mParams.typeDesignation;
        productName = mReceivingConfig.mParams.productName;
        for (int i = 0; i < 4; ++i) {
            slaveIds[i] = mReceivingConfig.mParams.SlaveID[i][0];
        }
    }
    cpyStringToShmFromKey(block.serial, sizeof block.serial, "sys.config.serial");
    // The type number is configured as hex digits: "12AB" gives the bytes 0x12 and 0xAB. Bytes
    // beyond the second are dropped, and a shorter number leaves zeros.
    const QByteArray type = QByteArray::fromHex(productType.toLatin1());
    std::memset(block.productTypeNumber, 0, sizeof block.productTypeNumber);
    std::memcpy(block.productTypeNumber, type.constData(),
                std::min<std::size_t>(sizeof block.productTypeNumber, static_cast<std::size_t>(type.size())));
    for (int i = 0; i < 4; ++i) {
        const auto v = static_cast<quint32>(slaveIds[i]);
        for (int b = 0; b < 4; ++b) {
            // Each id takes four bytes, lowest first, whatever the host's byte order: 0x01020304
            // is stored as 04 03 02 01, and the second id starts at byte 4.
            block.slaveId[4 * i + b] = static_cast<std::uint8_t>(v >> (8 * b));
        }
    }
    cpyStringToShmFromKey(block.deviceTag, sizeof block.deviceTag, "sys.config.deviceTag");
    cpyStringToShm(block.typeDesignation, sizeof block.typeDesignation, typeDesignation);
    cpyStringToShm(block.productName, sizeof block.productName, productName);
}

void ChannelR2V_ModbusStrings::setShmData(sFreeMbLayoutR2VStrings& block)
{
    initializeShmData(block);
    SetSwVersion(block);
    setShmCfgValues(block);
}

// Clearing first pads short text with zeros and removes the rest of a longer earlier one. Text
// that fills the field has no terminating zero, so readers must go by the field size.
void ChannelR2V_ModbusStrings::cpyStringToShm(char* field, std::size_t size, const void* source, std::size_t length)
{
    std::memset(field, 0, size);
    std::memcpy(field, source, std::min(size, length));
}

void ChannelR2V_ModbusStrings::cpyStringToShm(char* field, std::size_t size, const QByteArray& text)
{
    // Text that is too long is only reported here; the overload called below cuts it to the field.
    if (static_cast<std::size_t>(text.size()) > size) {
        TRACK_WARN("String: " << text << " to large max size:" << size);
    }
    cpyStringToShm(field, size, text.constData(), static_cast<std::size_t>(text.size()));
}

void ChannelR2V_ModbusStrings::cpyStringToShmFromKey(char* field, std::size_t size, const QByteArray& key)
{
    QByteArray value;
    oxdata::OxData::getInstance(true)->getValue(key, &value, false);
    cpyStringToShm(field, size, value);
}

void ChannelR2V_ModbusStrings::cpyStringToShm(char* field, std::size_t size, const QString& text)
{
    cpyStringToShm(field, size, text.toLatin1());
}

void ChannelR2V_ModbusStrings::calculateTick(const XtqInput<EtqFake, Quality>& input)
{
    updateDateTime(input);
    updateDeviceTag();
}

void ChannelR2V_ModbusStrings::updateDeviceTag()
{
    oxdata::OxData* store = oxdata::OxData::getInstance(true);
    if (!store->hasNewConfiguration("sys.config.deviceTag", mDeviceTagStamp)) {
        return;
    }
    QString tag;
    store->getValue("sys.config.deviceTag", &tag, false);
    const QByteArray bytes = tag.toUtf8();
    // Plain text, always ended by a zero byte inside the field.
    std::memset(mBlock.deviceTag, 0, sizeof mBlock.deviceTag);
    std::memcpy(mBlock.deviceTag, bytes.constData(),
                std::min<std::size_t>(sizeof mBlock.deviceTag - 1, static_cast<std::size_t>(bytes.size())));
    if (mWriter != nullptr) {
        mWriter->writeShm(&mBlock);
    }
}

void ChannelR2V_ModbusStrings::dateTimeWords(std::int64_t seconds, quint16 words[3])
{
    // In the zone as it is set now, which may change while the program runs.
    struct tm local {};
    oxtime::localTime(seconds, local);
    // tm_year counts from 1900 and tm_mon from 0: March 2025 arrives as 125 and 2 and is packed as
    // 25 and 3.
    words[0] = bcdPair(local.tm_year % 100, local.tm_mon + 1);
    words[1] = bcdPair(local.tm_mday, local.tm_hour);
    words[2] = bcdPair(local.tm_min, local.tm_sec);
}

void ChannelR2V_ModbusStrings::updateDateTime(const XtqInput<EtqFake, Quality>& input)
{
    timespec stamp {};
    Quality quality = QualityFlags::Ok;
    if (input.mXtq != nullptr) {
        stamp = input.mXtq->getTimestamp();
        quality = input.mXtq->getQuality();
    }
    quint16 words[3];
    dateTimeWords(stamp.tv_sec, words);
    auto record = std::make_shared<Stq>(3, stamp, quality);
    record->setValues(words, 0, 3);
    emit signalDate_time(record);
}

OX_REGISTER_MOCA_CLASS(ChannelR2V_ModbusStrings);

namespace modbusimage {

int registerModbusImageModuleClasses()
{
    return mocafactory::registerMoCaClass<ChannelR2V_ModbusStrings>("ChannelR2V_ModbusStrings") >= 0 ? 1 : 0;
}

} // namespace modbusimage
