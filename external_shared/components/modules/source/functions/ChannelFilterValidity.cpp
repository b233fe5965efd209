/*
 * Passes up to three float values on, or drops them, depending on whether the source item's
 * measured quantity is valid for the configured system type. The verdict is worked out when a
 * configuration is taken up and kept in mValid, which every input then consults.
 */
#include "ChannelFilterValidity.h"

#include "OxData.h"
#include "SystemTypeUtils.h"

#include <QStringList>

#include <algorithm>

ChannelFilterValidity::ChannelFilterValidity(QObject* parent) : ChannelBaseFilterValidity(parent) {}

ChannelFilterValidity::~ChannelFilterValidity() = default;

bool ChannelFilterValidity::initialize()
{
    getNewConfiguration();
    return getCoreSystem() != nullptr;
}

void ChannelFilterValidity::getNewConfiguration()
{
    if (!mReceivingConfig.newConfigurationAvailable()) {
        return;
    }
    mReceivingConfig.configure();
    oxdata::OxData* store = oxdata::OxData::getInstance(true);
    const QByteArray item = mReceivingConfig.mParams.source_config.toLatin1();
    // Without a store the default-constructed type is what gets checked.
    mMeasType = store != nullptr ? store->getDataMeasType(item) : DataMeasType();
    mValid = SystemTypeUtils::isDataMeasTypeValid(mReceivingConfig.mParams.SystemType, mMeasType);
}

void ChannelFilterValidity::calculateSource(const XtqInput<float, Quality>& input)
{
    // Done before mValid is read, so a new configuration already governs this value.
    getNewConfiguration();
    const VtqPointer& record = input.mXtq;
    if (!record || !mValid) {
        return;
    }
    // The values not copied stay 0.
    VtqPointer out = Vtq::create(kOutValues, record->getTimestamp(), record->getQuality());
    const quint32 n = std::min(record->getNumberOfValues(), kOutValues);
    if (n > 0) {
        out->setValues(record->data(), 0, n);
    }
    emit signalOut(out);
}

QString ChannelFilterValidity::getArrayId(const QString& id)
{
    QStringList parts = id.split(QLatin1Char('.'));
    // Safe for an empty id too, since split then yields one empty part. Only the last part is
    // searched: "a_1.b" stays unchanged.
    QString& last = parts.last();
    const int underscore = last.lastIndexOf(QLatin1Char('_'));
    if (underscore < 0) {
        return id;
    }
    bool isNumber = false;
    // "out_" also stays unchanged, because an empty string does not convert to a number.
    last.mid(underscore + 1).toInt(&isNumber, 10);
    if (!isNumber) {
        return id;
    }
    last.truncate(underscore);
    return parts.join(QLatin1Char('.'));
}
