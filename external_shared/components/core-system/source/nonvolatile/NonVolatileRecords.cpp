/*
 * Turns each kind of nonvolatile record into a fixed-size byte image and back. A visit() overload
 * per kind walks the members in image order, and the same walk drives both a Packer and an
 * Unpacker, so writing and reading cannot disagree on the layout. writeParameters() packs the
 * members and hands the image to the base, while readParameters() gets an image from the base and
 * unpacks it. Constructors fill the members that visit() needs before they call attach(), and
 * destructors call detach(). Reordering the members in a visit() changes the stored layout.
 */
#include "NonVolatileRecords.h"

#include "OxAssert.h"
#include "QualityFlags.h"

#include <array>

using nonvolatile::RecordType;
using nonvolatile::region;

namespace {

const char* const kTrackName = "NonVolatileBase";

// Builds a record that already has the length visit() will ask for: requireCount() compares the
// two on each pack and unpack, so a constructor and its visit() must use the same count. The
// record starts out flagged ValueManipulated.
template <typename Record>
std::shared_ptr<Record> newHeldRecord(quint32 count)
{
    return Record::create(count, 0L, 0L, QualityFlags::ValueManipulated);
}

// Runs before each copy, because visit() relies on a record of exactly this length. The null test
// has to come first, since the second check dereferences the pointer.
template <typename Record>
void requireCount(const std::shared_ptr<Record>& record, quint32 count)
{
    OX_REQUIRE(record != nullptr);
    OX_REQUIRE(record->getNumberOfValues() == count);
}

// Walks a payload in image order, packing it into an image.
class Packer
{
public:
    // The image is borrowed, not owned, and must have room for the whole payload; the position is
    // compared with the expected size only after the walk.
    explicit Packer(char* image) : mImage(image) {}
    void vtq(const VtqPointer& r, quint32 count)
    {
        requireCount(r, count);
        // The copy returns the position for the next member, so the order of the calls alone
        // decides where each member lies.
        mPos = NonVolatileBase::copyVtqToBuffer(r, mPos, mImage);
    }
    void dtq(const DtqPointer& r, quint32 count)
    {
        requireCount(r, count);
        mPos = NonVolatileBase::copyDtqToBuffer(r, mPos, mImage);
    }
    void itq(const ItqPointer& r, quint32 count)
    {
        requireCount(r, count);
        mPos = NonVolatileBase::copyItqToBuffer(r, mPos, mImage);
    }
    // The size comes from the member's declared type, so changing a uint32 to a double would grow
    // the image from 4 to 8 bytes for that member. The reference is non-const only to match
    // Unpacker, which does write to it; packing reads the value.
    template <typename T>
    void plain(T& value)
    {
        mPos = NonVolatileBase::copyToBuffer(&value, mPos, sizeof(T), mImage);
    }
    quint32 position() const { return mPos; }

private:
    char* mImage;
    quint32 mPos = 0;
};

// Walks a payload in image order, restoring it from an image.
class Unpacker
{
public:
    // Offers the same member functions as Packer, which is what lets one visit() template accept
    // either. A new kind of member needs a function in both classes.
    explicit Unpacker(const char* image) : mImage(image) {}
    void vtq(const VtqPointer& r, quint32 count)
    {
        requireCount(r, count);
        // Restores into the record that the pointer already refers to, so the constructor must
        // have created it before the first read.
        mPos = NonVolatileBase::copyVtqFromBuffer(r, mPos, mImage);
    }
    void dtq(const DtqPointer& r, quint32 count)
    {
        requireCount(r, count);
        mPos = NonVolatileBase::copyDtqFromBuffer(r, mPos, mImage);
    }
    void itq(const ItqPointer& r, quint32 count)
    {
        requireCount(r, count);
        mPos = NonVolatileBase::copyItqFromBuffer(r, mPos, mImage);
    }
    template <typename T>
    void plain(T& value)
    {
        mPos = NonVolatileBase::copyFromBuffer(&value, mPos, sizeof(T), mImage);
    }
    quint32 position() const { return mPos; }

private:
    const char* mImage;
    quint32 mPos = 0;
};

// ---- the payloads, in image order ----

template <typename Op>
void visit(NonVolatileErrors& r, Op& op)
{
    op.plain(r.mErrorCount);
}

template <typename Op>
void visit(NonVolatileFft& r, Op& op)
{
    // All harmonic records come first, each kHarmonicCount values long, followed by the distortion
    // records with one value each. The counts match those used in the constructor.
    for (const VtqPointer& harmonics : r.mHarmonicMax) {
        op.vtq(harmonics, NonVolatileFft::kHarmonicCount);
    }
    for (const VtqPointer& distortion : r.mDistortionMax) {
        op.vtq(distortion, 1);
    }
}

template <typename Op>
void visit(NonVolatileLoggerQualityEvent& r, Op& op)
{
    op.plain(r.mUniqueId);
}

template <typename Op>
void visit(NonVolatileStatisticWords& r, Op& op)
{
    for (std::uint32_t& word : r.mWords) {
        op.plain(word);
    }
}

template <typename Op>
void visit(NonVolatileLoggerStatistic& r, Op& op)
{
    // The cast picks the overload for the shared base. Without it this function would be the best
    // match for its own call and would recurse without end.
    visit(static_cast<NonVolatileStatisticWords&>(r), op);
}

template <typename Op>
void visit(NonVolatileLoggerStatisticArray& r, Op& op)
{
    visit(static_cast<NonVolatileStatisticWords&>(r), op);
}

template <typename Op>
void visit(NonVolatileMax& r, Op& op)
{
    op.vtq(r.mMax, 1);
}

template <typename Op>
void visit(NonVolatileMin& r, Op& op)
{
    op.vtq(r.mMin, 1);
}

template <typename Op>
void visit(NonVolatileMinMax& r, Op& op)
{
    // Minimum before maximum. Swapping the two lines would leave the image size the same, so no
    // size check would notice, yet stored minima would come back as maxima.
    op.vtq(r.mMin, 1);
    op.vtq(r.mMax, 1);
}

template <typename Op>
void visit(NonVolatileMeterRegisters& r, Op& op)
{
    // Both registers precede both fractions. The two meter classes share this walk, so a change
    // here alters the stored layout of both.
    op.dtq(r.mRegister1, 1);
    op.dtq(r.mRegister2, 1);
    op.plain(r.mFraction1);
    op.plain(r.mFraction2);
}

template <typename Op>
void visit(NonVolatileMeter& r, Op& op)
{
    visit(static_cast<NonVolatileMeterRegisters&>(r), op);
}

template <typename Op>
void visit(NonVolatileMeterPulseInput& r, Op& op)
{
    visit(static_cast<NonVolatileMeterRegisters&>(r), op);
}

template <typename Op>
void visit(NonVolatileOperationCounter& r, Op& op)
{
    op.plain(r.mCounter);
}

template <typename Op>
void visit(NonVolatileQuadMeter3& r, Op& op)
{
    // All meter values are stored first and then all fractions, not in pairs, so a value and its
    // fraction are not neighbours in the image.
    for (double& value : r.mMeterValues) {
        op.plain(value);
    }
    for (double& fraction : r.mFractions) {
        op.plain(fraction);
    }
}

template <typename Op>
void visit(NonVolatileStartup& r, Op& op)
{
    // The two fields are stored one by one, which keeps any padding of the struct out of the
    // image. Their sizes depend on the platform: with 8 bytes each the payload is 16 bytes, with 4
    // bytes each it is 8, and kImageSize has to agree.
    op.plain(r.mLastRunningTime.tv_sec);
    op.plain(r.mLastRunningTime.tv_nsec);
}

template <typename Op>
void visit(NonVolatileSystemInfo& r, Op& op)
{
    op.itq(r.mOperatingHours, 1);
    op.itq(r.mResetCount, 1);
}

template <typename Record>
void unpackRecord(Record& record, const char* image)
{
    Unpacker unpacker(image);
    visit(record, unpacker);
    // Ties the walk to the declared size: a member added to visit() without raising kImageSize
    // fails here at run time. The static_assert in the macro below ties that same size to the
    // regions table at compile time.
    OX_REQUIRE(unpacker.position() == Record::kImageSize);
}

template <typename Record>
void packRecord(Record& record, char* image)
{
    Packer packer(image);
    visit(record, packer);
    OX_REQUIRE(packer.position() == Record::kImageSize);
}

} // namespace

// The common operations of every record class: the image size agrees with
// the regions table, the type's places start at its region, a copy shares
// the original's place, read and write go through the base's bookkeeping.
#define OX_NONVOLATILE_COMMON(Type)                                                                                \
    static_assert(NonVolatile##Type::kImageSize == region(RecordType::Type).recordSize,                           \
                  "the image of NonVolatile" #Type " must match its region's record size");                       \
    std::atomic<quint32> NonVolatile##Type::mChannelOffset {region(RecordType::Type).start};                      \
    NonVolatile##Type::~NonVolatile##Type()                                                                        \
    {                                                                                                              \
        detach();                                                                                                  \
    }                                                                                                              \
    void NonVolatile##Type::readParameters()                                                                       \
    {                                                                                                              \
        std::array<char, kImageSize> image;                                                                        \
        readImage(image.data());                                                                                   \
        unpackRecord(*this, image.data());                                                                         \
    }                                                                                                              \
    void NonVolatile##Type::writeParameters()                                                                      \
    {                                                                                                              \
        std::array<char, kImageSize> image {};                                                                     \
        packRecord(*this, image.data());                                                                           \
        writeImage(image.data());                                                                                  \
    }

// Each line defines the place counter, destructor, read and write of one class, so a new record
// kind needs its line here besides its visit() and constructors. The static_assert shows that
// region() can be evaluated at compile time.
OX_NONVOLATILE_COMMON(Errors)
OX_NONVOLATILE_COMMON(Fft)
OX_NONVOLATILE_COMMON(LoggerQualityEvent)
OX_NONVOLATILE_COMMON(LoggerStatistic)
OX_NONVOLATILE_COMMON(LoggerStatisticArray)
OX_NONVOLATILE_COMMON(Max)
OX_NONVOLATILE_COMMON(Meter)
OX_NONVOLATILE_COMMON(MeterPulseInput)
OX_NONVOLATILE_COMMON(Min)
OX_NONVOLATILE_COMMON(MinMax)
OX_NONVOLATILE_COMMON(OperationCounter)
OX_NONVOLATILE_COMMON(QuadMeter3)
OX_NONVOLATILE_COMMON(Startup)
OX_NONVOLATILE_COMMON(SystemInfo)

#undef OX_NONVOLATILE_COMMON

// ---- construction ----

NonVolatileErrors::NonVolatileErrors() : NonVolatileBase(RecordType::Errors, mChannelOffset), TrackObject(kTrackName)
{
    // Called in the concrete class rather than in the base constructor, during which virtual calls
    // would not yet reach this class.
    attach();
}
// The copy gets a count of its own but the same place, so whichever of the two writes last decides
// what is stored.
NonVolatileErrors::NonVolatileErrors(const NonVolatileErrors& other)
    : NonVolatileBase(other), TrackObject(other), mErrorCount(other.mErrorCount)
{
    attach();
}

NonVolatileFft::NonVolatileFft() : NonVolatileBase(RecordType::Fft, mChannelOffset), TrackObject(kTrackName)
{
    // Every slot gets a separate record. They must all exist before attach(), since requireCount()
    // rejects a null pointer.
    for (VtqPointer& harmonics : mHarmonicMax) {
        harmonics = newHeldRecord<Vtq>(kHarmonicCount);
    }
    for (VtqPointer& distortion : mDistortionMax) {
        distortion = newHeldRecord<Vtq>(1);
    }
    attach();
}
// Copies the pointers, not the records behind them, so a value changed through one object is seen
// through the other. The same holds for the other classes here that keep their values in such
// records.
NonVolatileFft::NonVolatileFft(const NonVolatileFft& other)
    : NonVolatileBase(other), TrackObject(other), mHarmonicMax(other.mHarmonicMax), mDistortionMax(other.mDistortionMax)
{
    attach();
}

NonVolatileLoggerQualityEvent::NonVolatileLoggerQualityEvent()
    : NonVolatileBase(RecordType::LoggerQualityEvent, mChannelOffset), TrackObject(kTrackName)
{
    attach();
}
NonVolatileLoggerQualityEvent::NonVolatileLoggerQualityEvent(const NonVolatileLoggerQualityEvent& other)
    : NonVolatileBase(other), TrackObject(other), mUniqueId(other.mUniqueId)
{
    attach();
}

// Copies selected words of the running statistic into the members; nothing is written to the
// device until writeParameters() runs. kRunningWord maps a position in the image to a word number:
// if entry 0 were 3, word 3 would land in mWords[0].
void NonVolatileStatisticWords::storeRunningRecord(const DataStatisticBase<long>& running)
{
    for (int i = 0; i < kWordCount; ++i) {
        mWords[static_cast<size_t>(i)] = running.word(kRunningWord[static_cast<size_t>(i)]);
    }
}

// Uses the same table in the opposite direction, so with an entry 0 of 3, mWords[0] goes back to
// word 3. Words that the table does not name are not set here.
void NonVolatileStatisticWords::restoreRunningRecord(DataStatisticBase<long>& running) const
{
    for (int i = 0; i < kWordCount; ++i) {
        running.setWord(kRunningWord[static_cast<size_t>(i)], mWords[static_cast<size_t>(i)]);
    }
}

NonVolatileLoggerStatistic::NonVolatileLoggerStatistic()
    : NonVolatileBase(RecordType::LoggerStatistic, mChannelOffset), TrackObject(kTrackName)
{
    attach();
}
NonVolatileLoggerStatistic::NonVolatileLoggerStatistic(const NonVolatileLoggerStatistic& other)
    : NonVolatileBase(other), TrackObject(other), NonVolatileStatisticWords(other)
{
    attach();
}

NonVolatileLoggerStatisticArray::NonVolatileLoggerStatisticArray()
    : NonVolatileBase(RecordType::LoggerStatisticArray, mChannelOffset), TrackObject(kTrackName)
{
    attach();
}
NonVolatileLoggerStatisticArray::NonVolatileLoggerStatisticArray(const NonVolatileLoggerStatisticArray& other)
    : NonVolatileBase(other), TrackObject(other), NonVolatileStatisticWords(other)
{
    attach();
}

NonVolatileMax::NonVolatileMax()
    : NonVolatileBase(RecordType::Max, mChannelOffset), TrackObject(kTrackName), mMax(newHeldRecord<Vtq>(1))
{
    attach();
}
NonVolatileMax::NonVolatileMax(const NonVolatileMax& other)
    : NonVolatileBase(other), TrackObject(other), mMax(other.mMax)
{
    attach();
}

NonVolatileMin::NonVolatileMin()
    : NonVolatileBase(RecordType::Min, mChannelOffset), TrackObject(kTrackName), mMin(newHeldRecord<Vtq>(1))
{
    attach();
}
NonVolatileMin::NonVolatileMin(const NonVolatileMin& other)
    : NonVolatileBase(other), TrackObject(other), mMin(other.mMin)
{
    attach();
}

NonVolatileMinMax::NonVolatileMinMax()
    : NonVolatileBase(RecordType::MinMax, mChannelOffset), TrackObject(kTrackName), mMin(newHeldRecord<Vtq>(1)),
      mMax(newHeldRecord<Vtq>(1))
{
    attach();
}
NonVolatileMinMax::NonVolatileMinMax(const NonVolatileMinMax& other)
    : NonVolatileBase(other), TrackObject(other), mMin(other.mMin), mMax(other.mMax)
{
    attach();
}

NonVolatileMeter::NonVolatileMeter() : NonVolatileBase(RecordType::Meter, mChannelOffset), TrackObject(kTrackName)
{
    // Assigned in the body because the registers belong to the inherited
    // NonVolatileMeterRegisters, and a constructor's initialiser list cannot name inherited
    // members.
    mRegister1 = newHeldRecord<Dtq>(1);
    mRegister2 = newHeldRecord<Dtq>(1);
    attach();
}
NonVolatileMeter::NonVolatileMeter(const NonVolatileMeter& other)
    : NonVolatileBase(other), TrackObject(other), NonVolatileMeterRegisters(other)
{
    attach();
}

NonVolatileMeterPulseInput::NonVolatileMeterPulseInput()
    : NonVolatileBase(RecordType::MeterPulseInput, mChannelOffset), TrackObject(kTrackName)
{
    mRegister1 = newHeldRecord<Dtq>(1);
    mRegister2 = newHeldRecord<Dtq>(1);
    attach();
}
NonVolatileMeterPulseInput::NonVolatileMeterPulseInput(const NonVolatileMeterPulseInput& other)
    : NonVolatileBase(other), TrackObject(other), NonVolatileMeterRegisters(other)
{
    attach();
}

NonVolatileOperationCounter::NonVolatileOperationCounter()
    : NonVolatileBase(RecordType::OperationCounter, mChannelOffset), TrackObject(kTrackName)
{
    attach();
}
NonVolatileOperationCounter::NonVolatileOperationCounter(const NonVolatileOperationCounter& other)
    : NonVolatileBase(other), TrackObject(other), mCounter(other.mCounter)
{
    attach();
}

NonVolatileQuadMeter3::NonVolatileQuadMeter3()
    : NonVolatileBase(RecordType::QuadMeter3, mChannelOffset), TrackObject(kTrackName)
{
    attach();
}
// The values and fractions are plain doubles, so unlike the meters with register records, original
// and copy change independently after this.
NonVolatileQuadMeter3::NonVolatileQuadMeter3(const NonVolatileQuadMeter3& other)
    : NonVolatileBase(other), TrackObject(other), mMeterValues(other.mMeterValues), mFractions(other.mFractions)
{
    attach();
}

NonVolatileStartup::NonVolatileStartup()
    : NonVolatileBase(RecordType::Startup, mChannelOffset), TrackObject(kTrackName)
{
    attach();
}
NonVolatileStartup::NonVolatileStartup(const NonVolatileStartup& other)
    : NonVolatileBase(other), TrackObject(other), mLastRunningTime(other.mLastRunningTime)
{
    attach();
}

NonVolatileSystemInfo::NonVolatileSystemInfo()
    : NonVolatileBase(RecordType::SystemInfo, mChannelOffset), TrackObject(kTrackName),
      mOperatingHours(newHeldRecord<Itq>(1)), mResetCount(newHeldRecord<Itq>(1))
{
    attach();
}
NonVolatileSystemInfo::NonVolatileSystemInfo(const NonVolatileSystemInfo& other)
    : NonVolatileBase(other), TrackObject(other), mOperatingHours(other.mOperatingHours),
      mResetCount(other.mResetCount)
{
    attach();
}
