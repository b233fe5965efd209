/*
 * Copies selected ranges of a float array record, one after the other, into a smaller packed
 * record. setupMapping() translates the configured text into offset and length pairs when a
 * configuration is taken up, and calculateData() then only copies. The two share mTotal, the size
 * the packed record must have, and mRequired, the least size a source record needs.
 */
#include "ChannelVtqCutter.h"

#include "DataMeasType.h"
#include "OxData.h"

#include <QList>

ChannelVtqCutter::ChannelVtqCutter(QObject* parent) : ChannelBaseVtqCutter(parent) {}

ChannelVtqCutter::~ChannelVtqCutter() = default;

bool ChannelVtqCutter::initialize()
{
    getNewConfiguration();
    return true;
}

void ChannelVtqCutter::applyNewConfiguration()
{
    mReceivingConfig.configure();
    mIndexReport.rearm();
}

void ChannelVtqCutter::getNewConfiguration()
{
    if (!mReceivingConfig.newConfigurationAvailable()) {
        return;
    }
    applyNewConfiguration();
    if (!setupMapping()) {
        TRACK_ERROR(mName.constData() << ": Cannot setup VTQ Cutter");
    }
}

quint32 ChannelVtqCutter::getPackedNumberOfValues()
{
    return static_cast<quint32>(mTotal);
}

// If data_config is "a.b.c" and the mapping "x:3, y", the prefix is "a.b." and the entries are
// "a.b.x" with length 3 and "a.b.y" with the default length 1. With positions 10 and 4 the parts
// are {10, 3} and {4, 1}, mTotal is 4 and mRequired 13. A bad entry is skipped and the rest still
// count; the answer is false only when no entry is left.
bool ChannelVtqCutter::setupMapping()
{
    oxdata::OxData* store = oxdata::OxData::getInstance(true);
    const QByteArray data = mReceivingConfig.mParams.data_config.toLatin1();
    const QByteArray text = mReceivingConfig.mParams.mapping.toLatin1();
    const int dot = data.lastIndexOf('.');
    const QByteArray prefix = dot < 0 ? data : data.left(dot + 1);

    // Cleared before parsing, so a mapping that fails leaves no parts of the old one and
    // calculateData() sends nothing.
    mMapping.clear();
    mTotal = 0;
    mRequired = 0;
    mShortRecordReported = false;
    for (const QByteArray& entry : text.split(',')) {
        const QList<QByteArray> fields = entry.split(':');
        // Entries with extra colons or an empty id, such as the one after a trailing comma, are
        // skipped without a message.
        if (fields.size() > 2) {
            continue;
        }
        const QByteArray id = fields.at(0).simplified();
        const QByteArray lengthText = fields.size() == 2 ? fields.at(1).simplified() : QByteArray("1");
        if (id.isEmpty() || lengthText.isEmpty()) {
            continue;
        }
        const QByteArray fullId = prefix + id;
        bool isNumber = false;
        int length = lengthText.toInt(&isNumber, 10);
        if (!isNumber) {
            // Length 0 sends text that is no number into the error branch below, where it is
            // logged.
            length = 0;
        }
        // The length is tested alone first, so the sum is formed only with a length already within
        // the limit. Zero and negative lengths pass here and are refused below.
        if (length > kMaxValues || mTotal + length > kMaxValues) {
            TRACK_ERROR(mName.constData() << " id: '" << fullId.constData() << "' length=" << length
                                          << " makes more than " << kMaxValues << " values");
            continue;
        }
        const DataMeasType type = store != nullptr ? store->getDataMeasType(fullId) : DataMeasType();
        // A negative position names no value of the source, like a missing
        // description.
        if (!type.isValid() || type.position() < 0 || length <= 0) {
            TRACK_ERROR(mName.constData() << " id: '" << fullId.constData() << "' not found or length=" << length
                                          << " is zero");
            continue;
        }
        mMapping.push_back(Mapping {type.position(), length});
        mTotal += length;
        // Widened before adding, so a large position cannot overflow. The highest end is kept, not
        // the sum, because parts may overlap or stand in any order.
        const std::int64_t end = static_cast<std::int64_t>(type.position()) + length;
        if (end > mRequired) {
            mRequired = end;
        }
        TRACK_INFO(mName.constData() << " id: '" << fullId.constData() << "', offset: " << type.position()
                                     << ", length: " << length);
    }
    return mTotal > 0;
}

void ChannelVtqCutter::calculateData(const XtqInput<float, Quality>& input, XtqContainer& out)
{
    const VtqPointer& record = input.mXtq;
    VtqPointer packed = out.getVtq();
    // The packed record must have exactly the size of the current mapping, or the copies below
    // would not fit it or would leave values unset.
    if (!record || !packed || mMapping.empty() || packed->getNumberOfValues() == 0
        || packed->getNumberOfValues() != static_cast<quint32>(mTotal)) {
        return;
    }
    // Has to precede the copying, which reads from the raw data pointer without a bounds check.
    // The error is logged once per mapping, not for each short record.
    if (static_cast<std::int64_t>(record->getNumberOfValues()) < mRequired) {
        if (!mShortRecordReported) {
            mShortRecordReported = true;
            TRACK_ERROR(mName.constData() << ": a record of " << record->getNumberOfValues()
                                          << " values does not hold every part (" << mRequired
                                          << " needed); such records are dropped");
        }
        return;
    }
    quint32 position = 0;
    // Parts follow in mapping order, not source order: with {10, 3} and {4, 1}, source values 10
    // to 12 land at 0 to 2 and value 4 at 3.
    for (const Mapping& part : mMapping) {
        packed->setValues(record->data() + part.offset, position, static_cast<size_t>(part.length));
        position += static_cast<quint32>(part.length);
    }
    packed->setTimestamp(record->getTimestamp());
    packed->setQuality(record->getQuality());
    out.mSend = true;
}

void ChannelVtqCutter::calculateEnable(const XtqInput<bool, Quality>& input)
{
    // Kept; no calculation reads it.
    mEnabled = functions::selectedValue(input, "enable", *this, mName, mIndexReport);
}
