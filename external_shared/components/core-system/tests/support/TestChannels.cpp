/*
 * Implements the configuration store access and the signals and slots of the two test channels.
 * TestChannelBase::configure() calls TestConfig::configure(), which reads the keys and marks the
 * changed ones; the base then compares the old and new source, rewires the input if needed and
 * clears the marks. Values and flags are shared between threads under the configuration's mutex,
 * while the slots record their calls under a separate one in the base.
 */
#include "TestChannels.h"

#include "MoCaFactory.h"

#include <OxData.h>

void registerTestChannelTypes()
{
    mocafactory::registerMoCaClass<ChannelTestSource>("ChannelTestSource");
    mocafactory::registerMoCaClass<ChannelTestSink>("ChannelTestSink");
    mocafactory::registerConfigClass<CaConfigTestSource>("CaConfigTestSource");
    mocafactory::registerConfigClass<CaConfigTestSink>("CaConfigTestSink");
}

// ---------------------------------------------------------------- TestConfig

TestConfig::TestConfig(std::vector<Key> keys)
{
    for (Key& key : keys) {
        // The default is current from the start, but set and changed stay false, so value()
        // answers before any read while isChanged() says no.
        Entry entry {key, key.defaultValue};
        mEntries.push_back(entry);
    }
}

// Writes out only on success. Each case reads into a variable of the key's own type, so the
// QVariant has the same type as the default it is later compared with.
bool TestConfig::read(const QByteArray& fullKey, KeyType type, QVariant* out) const
{
    oxdata::OxData* store = getStore();
    if (store == nullptr) {
        return false;
    }
    switch (type) {
    case KeyType::Float: {
        float v = 0;
        if (!store->getValue(fullKey, &v, false)) {
            return false;
        }
        *out = QVariant(v);
        return true;
    }
    case KeyType::Int: {
        int v = 0;
        if (!store->getValue(fullKey, &v, false)) {
            return false;
        }
        *out = QVariant(v);
        return true;
    }
    case KeyType::Bool: {
        bool v = false;
        if (!store->getValue(fullKey, &v, false)) {
            return false;
        }
        *out = QVariant(v);
        return true;
    }
    case KeyType::Text: {
        QByteArray v;
        if (!store->getValue(fullKey, &v, false)) {
            return false;
        }
        *out = QVariant(v);
        return true;
    }
    }
    return false;
}

bool TestConfig::configure()
{
    // Counts attempts, including those in which reads fail.
    ++mConfigureCount;
    // With the channel name "M.src", the key "gain" is read as "M.src.gain"; without a name it is
    // ".gain".
    const QByteArray prefix = (mChannelFullName != nullptr ? *mChannelFullName : QByteArray()) + '.';
    // Read outside the lock, then make the values current in one step.
    std::vector<std::pair<bool, QVariant>> read(mEntries.size());
    bool ok = true;
    for (size_t i = 0; i < mEntries.size(); ++i) {
        // The local vector hides the method read(), hence this->. Reading mEntries without the
        // lock relies on keys and vector size staying fixed after construction.
        read[i].first = this->read(prefix + mEntries[i].key.name, mEntries[i].key.type, &read[i].second);
        // The read comes before this test, so one failed key does not keep the later ones from
        // being read.
        ok = ok && read[i].first;
    }
    std::lock_guard<std::mutex> lock(mMutex);
    for (size_t i = 0; i < mEntries.size(); ++i) {
        if (!read[i].first) {
            continue;
        }
        Entry& entry = mEntries[i];
        // The first successful read marks the key even if it equals the default: gain read as 1.0
        // is changed, read as 1.0 again it adds no mark, read as 2.0 it is marked. Marks stay
        // until clearChangedFlags().
        if (!entry.set || entry.value != read[i].second) {
            entry.changed = true;
        }
        entry.value = read[i].second;
        entry.set = true;
    }
    return ok;
}

void TestConfig::clearChangedFlags()
{
    std::lock_guard<std::mutex> lock(mMutex);
    for (Entry& entry : mEntries) {
        entry.changed = false;
    }
}

// TestChannelBase::initialize() calls this, so the next configure() there counts a configuration
// change even if the unread keys fail again.
void TestConfig::markUnsetChanged()
{
    std::lock_guard<std::mutex> lock(mMutex);
    for (Entry& entry : mEntries) {
        if (!entry.set) {
            entry.changed = true;
        }
    }
}

bool TestConfig::isChanged(const QByteArray& key) const
{
    std::lock_guard<std::mutex> lock(mMutex);
    for (const Entry& entry : mEntries) {
        if (key == entry.key.name) {
            return entry.changed;
        }
    }
    // An unknown key looks the same as an unchanged one, so a misspelled name goes unnoticed.
    return false;
}

bool TestConfig::anyChanged() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    for (const Entry& entry : mEntries) {
        if (entry.changed) {
            return true;
        }
    }
    return false;
}

QVariant TestConfig::value(const QByteArray& key) const
{
    std::lock_guard<std::mutex> lock(mMutex);
    for (const Entry& entry : mEntries) {
        if (key == entry.key.name) {
            return entry.value;
        }
    }
    return QVariant();
}

// "reset.config" must match the input name "reset" given to TestChannelBase plus ".config";
// otherwise isChanged() stays false for the source key and the input is not wired. The sink's
// "voltage.config" follows the same rule.
CaConfigTestSource::CaConfigTestSource()
    : TestConfig({
          {"gain", KeyType::Float, QVariant(1.0f)},
          {"limit", KeyType::Int, QVariant(0)},
          {"enabled", KeyType::Bool, QVariant(true)},
          {"reset.config", KeyType::Text, QVariant(QByteArray("none"))},
      })
{
}

CaConfigTestSink::CaConfigTestSink()
    : TestConfig({
          {"threshold", KeyType::Float, QVariant(0.0f)},
          {"voltage.config", KeyType::Text, QVariant(QByteArray("none"))},
      })
{
}

// ---------------------------------------------------------- ChannelTestSource

ChannelTestSource::ChannelTestSource()
    : TestChannelBase<CaConfigTestSource>("channel.TestSource", "reset", "slotReset(EtqPointer)")
{
}

void ChannelTestSource::emitAll(float value)
{
    VtqPointer voltage = Vtq::create(3, 0, 0);
    for (quint32 i = 0; i < 3; ++i) {
        voltage->setValue(value, i);
    }
    emit signalVoltage(voltage);
    emit signalTick(Etq::create(0, 0, 0));
    ItqPointer count = Itq::create(1, 0, 0);
    // The conversion drops the fraction, so 2.7 is sent as 2. A negative value of -1 or below, or
    // one of 2^32 or more, is undefined in C++, so callers must stay within that range.
    count->setValue(quint32(value), 0);
    emit signalCount(count);
}

void ChannelTestSource::slotReset(EtqPointer value)
{
    Q_UNUSED(value);
    recordSlotCall();
}

// ------------------------------------------------------------ ChannelTestSink

ChannelTestSink::ChannelTestSink()
    : TestChannelBase<CaConfigTestSink>("channel.TestSink", "voltage", "slotVoltage(VtqPointer)")
{
}

void ChannelTestSink::slotVoltage(VtqPointer value)
{
    // Keeps the first value only. A null or empty record leaves the last value as it was but still
    // counts as a call.
    if (value && value->getNumberOfValues() > 0) {
        mLastValue.store(value->getValue(0));
    }
    // Comes after the store, so a test that waits for slotCalls() to rise then finds this call's
    // value in lastValue().
    recordSlotCall();
}
