/*
 * Translates trigger results between their field form and the flat list of 32-bit words in an Itq
 * record, and gives short texts for kinds, states and sources. createItq and getItqValues mirror
 * each other index by index, so a word that is added, moved or dropped on one side must change on
 * the other side too, and NumValues with it. Both go through the helpers at the top: putInt and
 * putFloat write one word, Words reads it back and skips what a short record lacks. Time and
 * quality travel as the record's own timestamp and quality, not among the words.
 */
#include "TriggerRmsOutput.h"

#include <cstring>

namespace logger {

namespace {

// Packs and unpacks the value words of a record in index order; unpacking
// stops at the end of the record handed in.
class Words
{
public:
    // A null record counts as one without values, so the getters then leave their fields alone.
    // Only the pointer is kept, so the record must outlive this object.
    explicit Words(const Itq* itq) : mItq(itq), mCount(itq != nullptr ? itq->getNumberOfValues() : 0) {}

    bool has(unsigned index) const { return index < mCount; }
    // An index past the end leaves the field as it was, so a reader can take a shorter record and
    // keep its own defaults for the rest.
    template <typename T>
    void get(unsigned index, T& field) const
    {
        if (has(index)) {
            field = static_cast<T>(mItq->getValue(index));
        }
    }
    void getFloat(unsigned index, float& field) const
    {
        if (has(index)) {
            field = TriggerRmsOutput::getFloatValue(mItq->getValue(index));
        }
    }
    // Seconds and nanoseconds take two words, each checked on its own. The step through int32
    // restores the sign: a stored 0xFFFFFFFF comes back as -1, not as 4294967295, where time_t has
    // 64 bits.
    void getTime(unsigned index, timespec& field) const
    {
        if (has(index)) {
            field.tv_sec = static_cast<time_t>(static_cast<std::int32_t>(mItq->getValue(index)));
        }
        if (has(index + 1)) {
            field.tv_nsec = static_cast<long>(static_cast<std::int32_t>(mItq->getValue(index + 1)));
        }
    }

private:
    const Itq* mItq;
    unsigned mCount;
};

void putFloat(Itq& itq, unsigned index, float v) { itq.setValue(TriggerRmsOutput::getIntValue(v), index); }
// The 64-bit parameter takes signed and unsigned 32-bit fields alike without loss. The cast keeps
// the low 32 bits, so -1 is written as 0xFFFFFFFF.
void putInt(Itq& itq, unsigned index, std::int64_t v) { itq.setValue(static_cast<unsigned>(v), index); }

} // namespace

TriggerRmsOutput::TriggerRmsOutput() { resetStates(); }

// The time is left alone, so whoever reuses the object for another event must set it anew.
void TriggerRmsOutput::resetStates()
{
    quality = QualityFlags::Ok;
    systemType = SystemTypes::Default;
    systemFrequency = 0;
    triggerType = 0;
    triggerSource = 0;
    triggerState = TriggerStates::Armed;
    rmsRecordingState = TriggerStates::Armed;
    sampleRecordingState = TriggerStates::Armed;
    rmsIndex = 0;
    sampleIndex = 0;
    numRmsValues = 0;
    numSampleValues = 0;
    numRvcValues = 0;
    maxRmsItems = 0;
    maxSampleItems = 0;
    referenceValue = 0.0f;
    resetPhase(phase1);
    resetPhase(phase2);
    resetPhase(phase3);
    rseTriggerType = 0;
    rvcStartUtc = timespec {};
    rvcDuration = timespec {};
    dUss = 0.0f;
    dUmax = 0.0f;
}

void TriggerRmsOutput::resetPhase(PhaseInfos& phase) { phase = PhaseInfos {}; }

unsigned TriggerRmsOutput::getIntValue(float value)
{
    unsigned bits = 0;
    // Copying the bytes keeps the exact bit pattern, where a cast would convert the number: 1.0f
    // gives 0x3F800000, not 1. Reading through a cast pointer instead would break the aliasing
    // rules.
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

float TriggerRmsOutput::getFloatValue(unsigned bits)
{
    float value = 0.0f;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

ItqPointer TriggerRmsOutput::createItq(RecordPool<Itq>* pool)
{
    ItqPointer itq =
        pool != nullptr ? takeClearedRecord(*pool, NumValues) : std::make_shared<Itq>(NumValues, time, quality);
    // A pooled record does not carry this event's time and quality yet; for a new one these calls
    // repeat what its constructor was given.
    itq->setTimestamp(time);
    itq->setQuality(quality);
    // This check must come before the first putInt, because the writes below rely on all 34 words
    // being there.
    if (itq->getNumberOfValues() < NumValues) {
        // No memory for the values: the record travels empty.
        return itq;
    }
    Itq& r = *itq;
    putInt(r, 0, systemType);
    putInt(r, 1, systemFrequency);
    putInt(r, 2, triggerType);
    putInt(r, 3, triggerSource);
    putInt(r, 4, triggerState);
    putInt(r, 5, rmsRecordingState);
    putInt(r, 6, sampleRecordingState);
    putInt(r, 7, rmsIndex);
    putInt(r, 8, sampleIndex);
    putInt(r, 9, numRmsValues);
    putInt(r, 10, numSampleValues);
    putInt(r, 11, numRvcValues);
    putInt(r, 12, maxRmsItems);
    putInt(r, 13, maxSampleItems);
    putFloat(r, 14, referenceValue);
    PhaseInfos* phases[3] = {&phase1, &phase2, &phase3};
    for (unsigned k = 0; k < 3; ++k) {
        putFloat(r, 15 + k, phases[k]->reference);
    }
    // The clearing changes this object as well, so extremes that are needed later must be read
    // before packing. Words 18 to 26 are skipped here rather than written, which is why a pooled
    // record has to be cleared beforehand.
    if (triggerType == TriggerType::RapidVoltageChange) {
        for (PhaseInfos* p : phases) {
            p->minimum = 0.0f;
            p->maximum = 0.0f;
            p->depth = 0.0f;
        }
    } else {
        // The words are grouped by quantity, not by phase. For phase2 (k = 1) the minimum goes to
        // word 19, the maximum to 22 and the depth to 25.
        for (unsigned k = 0; k < 3; ++k) {
            putFloat(r, 18 + k, phases[k]->minimum);
            putFloat(r, 21 + k, phases[k]->maximum);
            putFloat(r, 24 + k, phases[k]->depth);
        }
    }
    putInt(r, 27, rseTriggerType);
    putInt(r, 28, static_cast<std::int32_t>(rvcStartUtc.tv_sec));
    putInt(r, 29, static_cast<std::int32_t>(rvcStartUtc.tv_nsec));
    putInt(r, 30, static_cast<std::int32_t>(rvcDuration.tv_sec));
    putInt(r, 31, static_cast<std::int32_t>(rvcDuration.tv_nsec));
    putFloat(r, 32, dUss);
    putFloat(r, 33, dUmax);
    return itq;
}

// A null record changes nothing. A short one still hands over its time and quality, then as many
// words as it has.
void TriggerRmsOutput::getItqValues(ItqConstPointer itq)
{
    if (itq == nullptr) {
        return;
    }
    time = itq->getTimestamp();
    quality = itq->getQuality();
    const Words w(itq.get());
    w.get(0, systemType);
    w.get(1, systemFrequency);
    // The kind must be unpacked before the test further down that decides whether words 18 to 26
    // are read. If the record ends before word 2, that test uses the kind this object already
    // held.
    w.get(2, triggerType);
    w.get(3, triggerSource);
    w.get(4, triggerState);
    w.get(5, rmsRecordingState);
    w.get(6, sampleRecordingState);
    w.get(7, rmsIndex);
    w.get(8, sampleIndex);
    w.get(9, numRmsValues);
    w.get(10, numSampleValues);
    w.get(11, numRvcValues);
    w.get(12, maxRmsItems);
    w.get(13, maxSampleItems);
    w.getFloat(14, referenceValue);
    PhaseInfos* phases[3] = {&phase1, &phase2, &phase3};
    for (unsigned k = 0; k < 3; ++k) {
        w.getFloat(15 + k, phases[k]->reference);
    }
    if (triggerType != TriggerType::RapidVoltageChange) {
        for (unsigned k = 0; k < 3; ++k) {
            w.getFloat(18 + k, phases[k]->minimum);
            w.getFloat(21 + k, phases[k]->maximum);
            w.getFloat(24 + k, phases[k]->depth);
        }
    }
    w.get(27, rseTriggerType);
    w.getTime(28, rvcStartUtc);
    w.getTime(30, rvcDuration);
    w.getFloat(32, dUss);
    w.getFloat(33, dUmax);
}

// Reads a single word without unpacking the record, so a receiver can sort records cheaply. A null
// record gives 0, like a short one.
EnumTriggerType TriggerRmsOutput::getItqTriggerType(ItqConstPointer itq)
{
    EnumTriggerType t = 0;
    Words(itq.get()).get(2, t);
    return t;
}

TriggerState TriggerRmsOutput::getItqTriggerState(ItqConstPointer itq)
{
    TriggerState s = 0;
    Words(itq.get()).get(4, s);
    return s;
}

// Compares every field, the time included, so equal results from two different moments count as
// different. Floats are compared by value: a NaN in any of them makes an object unequal even to
// itself, and 0.0 equals -0.0.
bool TriggerRmsOutput::operator==(const TriggerRmsOutput& o) const
{
    return time.tv_sec == o.time.tv_sec && time.tv_nsec == o.time.tv_nsec && quality == o.quality &&
           systemType == o.systemType && systemFrequency == o.systemFrequency && triggerType == o.triggerType &&
           triggerSource == o.triggerSource && triggerState == o.triggerState &&
           rmsRecordingState == o.rmsRecordingState && sampleRecordingState == o.sampleRecordingState &&
           rmsIndex == o.rmsIndex && sampleIndex == o.sampleIndex && numRmsValues == o.numRmsValues &&
           numSampleValues == o.numSampleValues && numRvcValues == o.numRvcValues && maxRmsItems == o.maxRmsItems &&
           maxSampleItems == o.maxSampleItems && referenceValue == o.referenceValue &&
           rseTriggerType == o.rseTriggerType && !(phase1 != o.phase1) && !(phase2 != o.phase2) &&
           !(phase3 != o.phase3) && rvcStartUtc.tv_sec == o.rvcStartUtc.tv_sec &&
           rvcStartUtc.tv_nsec == o.rvcStartUtc.tv_nsec && rvcDuration.tv_sec == o.rvcDuration.tv_sec &&
           rvcDuration.tv_nsec == o.rvcDuration.tv_nsec && dUmax == o.dUmax && dUss == o.dUss;
}

QString TriggerRmsOutput::getTriggerTypeString(EnumTriggerType type)
{
    // The position in the table is the numeric value of the kind, so entries must not be reordered
    // and a new one goes at its own number. Value 6 has no text: its null entry holds the place
    // and leads to the fallback, as do negative values and those from 23 up.
    static const char* const kTexts[] = {"None   ", "Swell  ", "Dip    ", "Intr   ", "RVC    ", "ISWEL  ",
                                         nullptr,   "Signl  ", "Ipos   ", "Ineg   ", "Shot   ", "TrueDip",
                                         "falsDip", "unknDip", "Trans  ", "Freq   ", "DON    ", "DOFF   ",
                                         "U4     ", "Pst    ", "Plt    ", "THD    ", "Anomal "};
    constexpr int kCount = static_cast<int>(sizeof(kTexts) / sizeof(kTexts[0]));
    if (type >= 0 && type < kCount && kTexts[type] != nullptr) {
        return QString::fromLatin1(kTexts[type]);
    }
    return QStringLiteral("Unknw");
}

QString TriggerRmsOutput::getTriggerStateString(TriggerState state)
{
    // The whole word is compared, not single bits, so a word that combines several states falls
    // through to the question mark.
    switch (state) {
    case TriggerStates::NoState:
        return QStringLiteral("z");
    case TriggerStates::Initial:
        return QStringLiteral("i");
    case TriggerStates::Armed:
        return QStringLiteral("-");
    case TriggerStates::Start:
        return QStringLiteral("S");
    case TriggerStates::Running:
        return QStringLiteral("R");
    case TriggerStates::End:
        return QStringLiteral("E");
    default:
        return QStringLiteral("?");
    }
}

void TriggerRmsOutput::AddFlag(bool flag, const QString& on, const QString& off, QString& text)
{
    text += flag ? on : off;
}

// Each phase has a fixed place, so the text always has eight characters. A source with the bits U1
// and I3 gives "U1--I--3"; bits other than the six tested here leave no trace.
QString TriggerRmsOutput::getTriggerSourceString(EnumPqEventSource source)
{
    QString text;
    const QString off = QStringLiteral("-");
    text += QLatin1Char('U');
    AddFlag((source & PqEventSource::U1) != 0, QStringLiteral("1"), off, text);
    AddFlag((source & PqEventSource::U2) != 0, QStringLiteral("2"), off, text);
    AddFlag((source & PqEventSource::U3) != 0, QStringLiteral("3"), off, text);
    text += QLatin1Char('I');
    AddFlag((source & PqEventSource::I1) != 0, QStringLiteral("1"), off, text);
    AddFlag((source & PqEventSource::I2) != 0, QStringLiteral("2"), off, text);
    AddFlag((source & PqEventSource::I3) != 0, QStringLiteral("3"), off, text);
    return text;
}

ItqPointer TriggerSignalOutput::createItq() const
{
    // There is no pool here: each call allocates a new record, and this object stays unchanged.
    auto itq = std::make_shared<Itq>(NumValues, time, quality);
    if (itq->getNumberOfValues() < NumValues) {
        return itq;
    }
    Itq& r = *itq;
    putInt(r, 0, systemType);
    putInt(r, 1, systemFrequency);
    putInt(r, 2, triggerType);
    putInt(r, 3, triggerSource);
    putInt(r, 4, triggerState);
    putInt(r, 5, recordingState);
    putInt(r, 6, signalIndex);
    putInt(r, 7, numSignalValues);
    putInt(r, 8, maxSignalItems);
    putFloat(r, 9, referenceValue);
    return itq;
}

// The indexes must match those in createItq above. Fields whose words are absent keep their
// values, so start from a fresh object if leftovers of an earlier record would matter.
void TriggerSignalOutput::getItqValues(ItqConstPointer itq)
{
    if (itq == nullptr) {
        return;
    }
    time = itq->getTimestamp();
    quality = itq->getQuality();
    const Words w(itq.get());
    w.get(0, systemType);
    w.get(1, systemFrequency);
    w.get(2, triggerType);
    w.get(3, triggerSource);
    w.get(4, triggerState);
    w.get(5, recordingState);
    w.get(6, signalIndex);
    w.get(7, numSignalValues);
    w.get(8, maxSignalItems);
    w.getFloat(9, referenceValue);
}

} // namespace logger
