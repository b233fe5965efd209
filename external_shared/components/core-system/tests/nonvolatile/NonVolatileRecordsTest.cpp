// The persistent records: their places in the FRAM image, what they write
// and when, the capacity of the regions and the flush at stop.
//
// Every test runs in a process of its own (one ctest case each), so the
// records a test constructs take the first places of their regions.

#include "ErrorManagement.h"
#include "FramTestSupport.h"
#include "NonVolatileList.h"
#include "NonVolatileRecords.h"
#include "StatisticAggregator.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QDir>
#include <QProcess>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace {

QJsonObject decodeIndependently(const QString& framPath)
{
    QProcess python;
    python.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral(FRAM_DECODE_SCRIPT), framPath});
    if (!python.waitForFinished(60000) || python.exitCode() != 0) {
        ADD_FAILURE() << "decoder failed: " << python.readAllStandardError().toStdString();
        return QJsonObject();
    }
    return QJsonDocument::fromJson(python.readAllStandardOutput()).object();
}

void expectValueRecord(const QJsonValue& decoded, qint64 sec, qint64 nsec, quint32 status,
                       const std::vector<double>& values)
{
    const QJsonObject o = decoded.toObject();
    EXPECT_EQ(o.value("sec").toVariant().toLongLong(), sec);
    EXPECT_EQ(o.value("nsec").toVariant().toLongLong(), nsec);
    EXPECT_EQ(o.value("status").toVariant().toLongLong(), static_cast<qint64>(status));
    const QJsonArray v = o.value("values").toArray();
    ASSERT_EQ(v.size(), static_cast<int>(values.size()));
    for (int i = 0; i < v.size(); ++i) {
        EXPECT_EQ(v[i].toDouble(), values[static_cast<size_t>(i)]) << "value " << i;
    }
}

} // namespace

class NonVolatileRecords : public FramTest
{
};

// Records of every type at the places of the documented layout, read back by
// an independent decoder.
TEST_F(NonVolatileRecords, EveryTypeLiesAtItsFixedPlace)
{
    NonVolatileMinMax minMax[3];
    NonVolatileMax max[4];
    NonVolatileErrors errors;
    NonVolatileFft fft;
    NonVolatileLoggerQualityEvent event;
    NonVolatileLoggerStatistic statistic[2];
    NonVolatileLoggerStatisticArray statisticArray;
    NonVolatileMeter meter[2];
    NonVolatileMeterPulseInput pulseMeter;
    NonVolatileMin min;
    NonVolatileOperationCounter counter[2];
    NonVolatileQuadMeter3 quad[2];
    NonVolatileStartup startup;
    NonVolatileSystemInfo systemInfo;

    EXPECT_EQ(minMax[0].getOffset(), 6452u);
    EXPECT_EQ(minMax[1].getOffset(), 6484u);
    EXPECT_EQ(minMax[2].getOffset(), 6516u);
    EXPECT_EQ(max[3].getOffset(), 4068u);
    EXPECT_EQ(quad[1].getOffset(), 7332u);
    EXPECT_EQ(startup.getOffset(), 13668u);

    minMax[2].mMin->setValue(-1.5f, 0);
    minMax[2].mMin->setTimestamp(1700000001, 2);
    minMax[2].mMin->setQuality(0);
    minMax[2].mMax->setValue(253.25f, 0);
    minMax[2].mMax->setTimestamp(1700000003, 4);
    max[3].mMax->setValue(42.5f, 0);
    max[3].mMax->setTimestamp(1600000000, 999999999);
    errors.mErrorCount = 7;
    for (int c = 0; c < NonVolatileFft::ChannelCount; ++c) {
        for (quint32 h = 0; h < NonVolatileFft::kHarmonicCount; ++h) {
            fft.mHarmonicMax[c]->setValue(static_cast<float>(c * 100 + h) / 4.0f, h);
        }
        fft.mDistortionMax[c]->setValue(static_cast<float>(c) + 0.5f, 0);
        fft.mDistortionMax[c]->setTimestamp(1000 + c, c);
    }
    event.mUniqueId = -123456;
    statistic[1].mWords = {{1, 2, 3, 4, 5, 0x80000001u}};
    statisticArray.mWords = {{11, 12, 13, 14, 15, 16}};
    meter[1].mRegister1->setValue(12345.678, 0);
    meter[1].mRegister1->setTimestamp(1700000000, 5);
    meter[1].mRegister2->setValue(-0.125, 0);
    meter[1].mFraction1 = 0.25;
    meter[1].mFraction2 = 1e-9;
    pulseMeter.mRegister2->setValue(99.0, 0);
    min.mMin->setValue(0.5f, 0);
    counter[1].mCounter = 86400;
    quad[1].mMeterValues = {{1.0, 2.0, 3.0, 4.0}};
    quad[1].mFractions = {{0.1, 0.2, 0.3, 0.4}};
    startup.mLastRunningTime = Timespec32(1700000000, 5);
    systemInfo.mOperatingHours->setValue(4711, 0);
    systemInfo.mResetCount->setValue(3, 0);
    systemInfo.mResetCount->setTimestamp(1700000000, 0);

    std::vector<NonVolatileBase*> all = {&errors, &fft, &event, &statisticArray, &pulseMeter, &min, &startup,
                                         &systemInfo};
    for (auto* r : {&minMax[0], &minMax[1], &minMax[2]}) all.push_back(r);
    for (auto* r : {&max[0], &max[1], &max[2], &max[3]}) all.push_back(r);
    for (auto* r : {&statistic[0], &statistic[1]}) all.push_back(r);
    for (auto* r : {&meter[0], &meter[1]}) all.push_back(r);
    for (auto* r : {&counter[0], &counter[1]}) all.push_back(r);
    for (auto* r : {&quad[0], &quad[1]}) all.push_back(r);
    for (NonVolatileBase* r : all) {
        r->writeParameters();
    }

    // The Startup record's two words, byte for byte.
    EXPECT_EQ(bytesAt(13668, 4), le<qint32>(1700000000));
    EXPECT_EQ(bytesAt(13672, 4), le<qint32>(5));

    const QJsonObject d = decodeIndependently(framPath());
    ASSERT_FALSE(d.isEmpty());
    const quint32 vm = QualityFlags::ValueManipulated;
    expectValueRecord(d["MinMax"].toArray()[2].toObject()["min"], 1700000001, 2, 0, {-1.5});
    expectValueRecord(d["MinMax"].toArray()[2].toObject()["max"], 1700000003, 4, vm, {253.25});
    expectValueRecord(d["MinMax"].toArray()[0].toObject()["max"], 0, 0, vm, {0.0});
    expectValueRecord(d["Max"].toArray()[3].toObject()["value"], 1600000000, 999999999, vm, {42.5});
    EXPECT_EQ(d["Errors"].toArray()[0].toObject()["count"].toInt(), 7);
    const QJsonObject fftDecoded = d["Fft"].toArray()[0].toObject();
    for (int c = 0; c < NonVolatileFft::ChannelCount; ++c) {
        std::vector<double> harmonics;
        for (quint32 h = 0; h < NonVolatileFft::kHarmonicCount; ++h) {
            harmonics.push_back(static_cast<float>(c * 100 + h) / 4.0f);
        }
        expectValueRecord(fftDecoded["harmonics"].toArray()[c], 0, 0, vm, harmonics);
        expectValueRecord(fftDecoded["distortion"].toArray()[c], 1000 + c, c, vm, {c + 0.5});
    }
    EXPECT_EQ(d["LoggerQualityEvent"].toArray()[0].toObject()["id"].toInt(), -123456);
    EXPECT_EQ(d["LoggerStatistic"].toArray()[1].toObject()["words"].toArray(),
              QJsonArray({1, 2, 3, 4, 5, static_cast<qint64>(0x80000001u)}));
    EXPECT_EQ(d["LoggerStatisticArray"].toArray()[0].toObject()["words"].toArray(),
              QJsonArray({11, 12, 13, 14, 15, 16}));
    const QJsonObject m = d["Meter"].toArray()[1].toObject();
    expectValueRecord(m["register1"], 1700000000, 5, vm, {12345.678});
    expectValueRecord(m["register2"], 0, 0, vm, {-0.125});
    EXPECT_EQ(m["fraction1"].toDouble(), 0.25);
    EXPECT_EQ(m["fraction2"].toDouble(), 1e-9);
    expectValueRecord(d["MeterPulseInput"].toArray()[0].toObject()["register2"], 0, 0, vm, {99.0});
    expectValueRecord(d["Min"].toArray()[0].toObject()["value"], 0, 0, vm, {0.5});
    EXPECT_EQ(d["OperationCounter"].toArray()[1].toObject()["count"].toInt(), 86400);
    EXPECT_EQ(d["QuadMeter3"].toArray()[1].toObject()["values"].toArray(), QJsonArray({1.0, 2.0, 3.0, 4.0}));
    EXPECT_EQ(d["QuadMeter3"].toArray()[1].toObject()["fractions"].toArray(), QJsonArray({0.1, 0.2, 0.3, 0.4}));
    EXPECT_EQ(d["Startup"].toArray()[0].toObject()["sec"].toInt(), 1700000000);
    EXPECT_EQ(d["Startup"].toArray()[0].toObject()["nsec"].toInt(), 5);
    const QJsonObject s = d["SystemInfo"].toArray()[0].toObject();
    expectValueRecord(s["hours"], 0, 0, vm, {4711});
    expectValueRecord(s["resets"], 1700000000, 0, vm, {3});

    // Nothing outside the written records, their second copies and the
    // record directory behind the last region changed.
    std::vector<char> covered(32768, 0);
    for (NonVolatileBase* r : all) {
        for (quint32 i = 0; i < r->getRegion().recordSize; ++i) {
            covered[r->getOffset() + i] = 1;
            covered[nonvolatile::copyOffset(r->getOffset()) + i] = 1;
        }
    }
    for (quint32 i = nonvolatile::kDirectoryOffset; i < nonvolatile::kCopyImagesOffset; ++i) {
        covered[i] = 1;
    }
    const QByteArray bytes = image();
    ASSERT_EQ(bytes.size(), 32768);
    for (int i = 0; i < bytes.size(); ++i) {
        if (!covered[static_cast<size_t>(i)] && bytes[i] != '\0') {
            ADD_FAILURE() << "byte " << i << " outside every record was written";
            break;
        }
    }

    // And they come back.
    NonVolatileMeter again(meter[1]); // a copy shares the place
    again.mRegister1 = Dtq::create(1, 0L, 0L);
    again.mFraction1 = 0.0;
    again.readParameters();
    EXPECT_EQ(again.mRegister1->getValue(0), 12345.678);
    EXPECT_EQ(again.mRegister1->getTimestamp().tv_nsec, 5);
    EXPECT_EQ(again.mFraction1, 0.25);
}

TEST_F(NonVolatileRecords, OnlyAChangedImageIsWrittenAgain)
{
    NonVolatileMinMax record;
    record.mMin->setValue(1.0f, 0);
    record.mMin->setTimestamp(100, 0);
    record.writeParameters();
    const QByteArray written = bytesAt(6452, 32);
    ASSERT_EQ(written.mid(12, 4), le<float>(1.0f));

    // Unchanged: nothing is written (the bytes changed behind its back stay).
    poke(6452, QByteArray(32, '\x77'));
    record.writeParameters();
    EXPECT_EQ(bytesAt(6452, 32), QByteArray(32, '\x77'));

    // The same value with a new time is a new image.
    record.mMin->setTimestamp(101, 0);
    record.writeParameters();
    QByteArray expected = written;
    expected.replace(0, 4, le<qint32>(101));
    EXPECT_EQ(bytesAt(6452, 32), expected);
}

TEST_F(NonVolatileRecords, AFailedWriteIsRepeatedByTheNextCall)
{
    const QString path = framPath();
    QFile::rename(path, path + ".real");
    ASSERT_EQ(::symlink("/dev/full", path.toUtf8().constData()), 0);
    ASSERT_GE(NonVolatileBase::openFile(), 0);

    NonVolatileMax record;
    record.mMax->setValue(5.0f, 0);
    record.writeParameters(); // ENOSPC

    QFile::remove(path);
    QFile::rename(path + ".real", path);
    ASSERT_GE(NonVolatileBase::openFile(), 0);
    record.writeParameters(); // unchanged, but never written
    EXPECT_EQ(bytesAt(4020 + 12, 4), le<float>(5.0f));
}

// A read that fails leaves zeros in the payload; writing them would wipe the
// meters that the FRAM still holds. The record stays unwritten until a good
// read, or until its owner sets a new state on purpose.
TEST_F(NonVolatileRecords, NoWriteAfterAFailedReadUntilAGoodReadOrANewState)
{
    enum WayOut { ReadAgain, OwnerResets };
    for (WayOut way : {ReadAgain, OwnerResets}) {
        SCOPED_TRACE(way == ReadAgain ? "read again" : "owner resets");
        NonVolatileMeter record;
        const int offset = static_cast<int>(record.getOffset());
        // What the FRAM keeps: register 1 = 1234.5 at time 77.
        QByteArray stored(56, '\0');
        stored.replace(0, 4, le<qint32>(77));
        stored.replace(12, 8, le<double>(1234.5));
        stored.replace(40, 8, le<double>(0.75));
        poke(offset, stored);

        const QString path = framPath();
        QFile::rename(path, path + ".away");
        ASSERT_LT(NonVolatileBase::openFile(), 0);
        record.readParameters();
        EXPECT_TRUE(record.lastReadFailed());
        EXPECT_EQ(record.mRegister1->getValue(0), 0.0);
        EXPECT_EQ(record.mRegister1->getQuality(), 0u);
        EXPECT_EQ(record.mRegister1->getTimestamp().tv_sec, 0);
        EXPECT_EQ(record.mFraction1, 0.0);

        QFile::rename(path + ".away", path);
        ASSERT_GE(NonVolatileBase::openFile(), 0);
        oxtest::LogCapture log;
        record.writeParameters();
        record.writeParameters();
        EXPECT_EQ(bytesAt(offset, 56), stored);
        EXPECT_EQ(log.count("NonVolatileMeter at FRAM offset " + std::to_string(offset) +
                            " is not written: its last read failed"),
                  1)
            << log.dump();

        if (way == ReadAgain) {
            record.readParameters();
            EXPECT_FALSE(record.lastReadFailed());
            EXPECT_EQ(record.mRegister1->getValue(0), 1234.5);
            EXPECT_EQ(record.mFraction1, 0.75);
            record.mRegister1->setValue(1235.5, 0);
            record.writeParameters();
            EXPECT_EQ(bytesAt(offset + 12, 8), le<double>(1235.5));
        } else {
            record.mRegister1->setValue(0.0, 0); // the operator's reset
            record.confirmNewState();
            record.writeParameters();
            EXPECT_EQ(bytesAt(offset + 12, 8), le<double>(0.0));
            EXPECT_EQ(bytesAt(offset + 40, 8), le<double>(0.0));
        }
    }

    // A record that was never read writes as before.
    NonVolatileOperationCounter fresh;
    fresh.mCounter = 9;
    fresh.writeParameters();
    EXPECT_EQ(bytesAt(static_cast<int>(fresh.getOffset()), 4), le<quint32>(9));
}

// A record beyond its region's capacity would overwrite the next region: it
// gets no place instead.
TEST_F(NonVolatileRecords, ARecordBeyondItsRegionGetsNoPlace)
{
    struct Case
    {
        const char* className;
        int capacity;
        std::function<std::unique_ptr<NonVolatileBase>()> make;
        std::function<void(NonVolatileBase&)> change;
        int neighbour; // offset of what lies just behind the region
    };
    const Case cases[] = {
        {"NonVolatileMax", 46, [] { return std::make_unique<NonVolatileMax>(); },
         [](NonVolatileBase& r) { static_cast<NonVolatileMax&>(r).mMax->setValue(9.0f, 0); }, 4756},
        {"NonVolatileMinMax", 25, [] { return std::make_unique<NonVolatileMinMax>(); },
         [](NonVolatileBase& r) { static_cast<NonVolatileMinMax&>(r).mMax->setValue(9.0f, 0); }, 7252},
        {"NonVolatileQuadMeter3", 100, [] { return std::make_unique<NonVolatileQuadMeter3>(); },
         [](NonVolatileBase& r) { static_cast<NonVolatileQuadMeter3&>(r).mMeterValues[0] = 9.0; }, 13668},
        {"NonVolatileStartup", 1, [] { return std::make_unique<NonVolatileStartup>(); },
         [](NonVolatileBase& r) { static_cast<NonVolatileStartup&>(r).mLastRunningTime = Timespec32(9, 9); }, 13676},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.className);
        const QByteArray neighbour(16, '\x3c');
        poke(c.neighbour, neighbour);

        std::vector<std::unique_ptr<NonVolatileBase>> records;
        const int reportsBefore = ErrorManagement::count();
        for (int i = 0; i < c.capacity; ++i) {
            records.push_back(c.make());
            EXPECT_TRUE(records.back()->hasPlace()) << i;
        }
        EXPECT_EQ(ErrorManagement::count(), reportsBefore);

        std::unique_ptr<NonVolatileBase> surplus = c.make();
        EXPECT_FALSE(surplus->hasPlace());
        EXPECT_EQ(ErrorManagement::count(), reportsBefore + 1);
        const QString text = ErrorManagement::lastError().text;
        EXPECT_TRUE(text.contains(c.className)) << text.toStdString();
        EXPECT_TRUE(text.contains(QString("record %1 ").arg(c.capacity + 1))) << text.toStdString();
        EXPECT_TRUE(text.contains(QString(" %1 records").arg(c.capacity))) << text.toStdString();

        c.change(*surplus);
        surplus->writeParameters();
        surplus->readParameters(); // zeros, not the neighbour's bytes
        EXPECT_EQ(bytesAt(c.neighbour, 16), neighbour);
        surplus->writeParameters();
        EXPECT_EQ(bytesAt(c.neighbour, 16), neighbour);
        EXPECT_EQ(image().size(), 32768);
    }
}

TEST_F(NonVolatileRecords, StatisticRecordKeepsSixWordsOfTheRunningRecord)
{
    NonVolatileLoggerStatistic record;
    DataStatisticBase<long> running;
    for (int i = 0; i < 8; ++i) {
        running.setWord(i, 100u + static_cast<std::uint32_t>(i));
    }
    record.storeRunningRecord(running);
    EXPECT_EQ(record.mWords, (std::array<std::uint32_t, 6>{{102, 100, 105, 107, 106, 104}}));
    record.writeParameters();

    record.mWords = {};
    record.readParameters();
    DataStatisticBase<long> restored;
    for (int i = 0; i < 8; ++i) {
        restored.setWord(i, 0xEEEEEEEEu);
    }
    StatisticAggregator::clearDataAbsolute(restored);
    record.restoreRunningRecord(restored);
    const std::uint32_t expected[8] = {100, 0, 102, 0, 104, 105, 106, 107};
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(restored.word(i), expected[i]) << "word " << i;
    }
}

TEST_F(NonVolatileRecords, ACopySharesThePlaceOfItsOriginal)
{
    NonVolatileMin first;
    NonVolatileMin copy(first);
    NonVolatileMin second;
    EXPECT_EQ(copy.getOffset(), first.getOffset());
    EXPECT_EQ(second.getOffset(), first.getOffset() + 16);
}

TEST_F(NonVolatileRecords, AValueRecordOfTheWrongCountIsAProgrammingError)
{
    NonVolatileMax record;
    record.mMax = Vtq::create(2, 0L, 0L);
    EXPECT_DEATH(record.writeParameters(), "record->getNumberOfValues\\(\\) == count");
    record.mMax.reset();
    EXPECT_DEATH(record.readParameters(), "record != nullptr");
}

// ---- the list of records ----

TEST_F(NonVolatileRecords, WriteChangedDataItemsWritesOnlyFlaggedRecords)
{
    NonVolatileErrors flagged;
    NonVolatileOperationCounter unflagged;
    flagged.mErrorCount = 3;
    unflagged.mCounter = 4;
    flagged.setChangedFlag(true);

    NonVolatileList::getInstance()->writeChangedDataItems();
    EXPECT_EQ(bytesAt(16, 4), le<quint32>(3));
    EXPECT_EQ(bytesAt(static_cast<int>(unflagged.getOffset()), 4), le<quint32>(0));
    EXPECT_FALSE(flagged.getChangedFlag());
    EXPECT_FALSE(unflagged.getChangedFlag());
}

// The core system's stop writes what changed since the owners' last writes.
TEST_F(NonVolatileRecords, TheFlushAtStopWritesChangedImagesOnly)
{
    NonVolatileList* list = NonVolatileList::getInstance();
    const int listedBefore = list->count();

    NonVolatileQuadMeter3 changed;   // read, written, then changed
    NonVolatileQuadMeter3 unchanged; // read and written, then left alone
    NonVolatileQuadMeter3 untouched; // its owner never initialised it
    NonVolatileQuadMeter3 writtenOnly; // written by its owner without a read, then changed
    const int changedAt = static_cast<int>(changed.getOffset());
    const int unchangedAt = static_cast<int>(unchanged.getOffset());
    const int untouchedAt = static_cast<int>(untouched.getOffset());
    const int writtenOnlyAt = static_cast<int>(writtenOnly.getOffset());
    poke(untouchedAt, le<double>(555.0));

    changed.readParameters();
    unchanged.readParameters();
    changed.mMeterValues[0] = 1.0;
    unchanged.mMeterValues[0] = 2.0;
    changed.writeParameters();
    unchanged.writeParameters();
    changed.mMeterValues[0] = 1.5; // not yet written: the meters write every sixth request
    writtenOnly.mMeterValues[0] = 3.0;
    writtenOnly.writeParameters();
    writtenOnly.mMeterValues[0] = 3.5;
    poke(unchangedAt, le<double>(7.0)); // proves whether it is written again

    {
        NonVolatileQuadMeter3 gone;
        EXPECT_EQ(list->count(), listedBefore + 5);
    }
    EXPECT_EQ(list->count(), listedBefore + 4);

    list->writeAll();
    EXPECT_EQ(bytesAt(changedAt, 8), le<double>(1.5));
    EXPECT_EQ(bytesAt(unchangedAt, 8), le<double>(7.0));
    EXPECT_EQ(bytesAt(untouchedAt, 8), le<double>(555.0));
    EXPECT_EQ(bytesAt(writtenOnlyAt, 8), le<double>(3.5));
}

// ---- owners and check values (the record directory) ----

namespace {

// One run of the program: meter records of the named channels, constructed
// in this order, as the channel bases make them.
class MeterRun
{
public:
    explicit MeterRun(std::vector<QByteArray> owners) : mOwners(std::move(owners))
    {
        // A new process: the places are counted from the region's start,
        // and the device is opened anew.
        NonVolatileMeter::mChannelOffset = nonvolatile::region(nonvolatile::RecordType::Meter).start;
        EXPECT_GE(NonVolatileBase::openFile(), 0);
        for (const QByteArray& owner : mOwners) {
            auto record = std::make_unique<NonVolatileMeter>();
            record->mChannelFullName = &owner;
            mRecords.push_back(std::move(record));
        }
    }
    NonVolatileMeter& operator[](std::size_t i) { return *mRecords[i]; }
    // Reads one record; its first register.
    double restore(std::size_t i)
    {
        mRecords[i]->readParameters();
        return mRecords[i]->mRegister1->getValue(0);
    }
    // Reads every record; the first register of each.
    std::vector<double> restore()
    {
        std::vector<double> registers;
        for (auto& record : mRecords) {
            record->readParameters();
            registers.push_back(record->mRegister1->getValue(0));
        }
        return registers;
    }

private:
    std::vector<QByteArray> mOwners; // the records point at these
    std::vector<std::unique_ptr<NonVolatileMeter>> mRecords;
};

} // namespace

class NonVolatileDirectory : public NonVolatileRecords
{
protected:
    // The FRAM images kept for inspection.
    QStringList keptImages() const
    {
        return QDir(mRoot.path("/var/lib/ox")).entryList({QStringLiteral("fram-refused-*.bin")}, QDir::Files);
    }
    QByteArray keptImage() const
    {
        QFile file(mRoot.path("/var/lib/ox/") + keptImages().value(0));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    // A stopped run: its records written, the directory complete.
    static void stopWith(MeterRun& run, const std::vector<double>& registers)
    {
        for (std::size_t i = 0; i < registers.size(); ++i) {
            run[i].mRegister1->setValue(registers[i], 0);
            run[i].setChangedFlag(true);
        }
        NonVolatileList::getInstance()->writeAll();
    }
    // The n-th place of the meters' region, its directory entry, its second
    // copy and that copy's entry.
    static int meterAt(int n)
    {
        const nonvolatile::Region& meters = nonvolatile::region(nonvolatile::RecordType::Meter);
        return static_cast<int>(meters.start + static_cast<quint32>(n) * meters.recordSize);
    }
    static quint32 placeOf(int at)
    {
        return nonvolatile::placeNumber(nonvolatile::region(nonvolatile::RecordType::Meter), static_cast<quint32>(at));
    }
    static int entryAt(int at)
    {
        return static_cast<int>(nonvolatile::kDirectoryOffset + nonvolatile::kDirectoryHeaderSize
                                + placeOf(at) * nonvolatile::kDirectoryEntrySize);
    }
    static int copyAt(int at) { return static_cast<int>(nonvolatile::copyOffset(static_cast<quint32>(at))); }
    static int copyEntryAt(int at)
    {
        return static_cast<int>(nonvolatile::kCopyOffset + nonvolatile::kCopyHeaderSize
                                + placeOf(at) * nonvolatile::kCopyEntrySize);
    }
    // The lines of the FRAM's logger at warning level or above, but for the
    // ends of the device's failure runs (a test's power comes back).
    std::vector<std::string> warnings() const
    {
        std::vector<std::string> found;
        for (const oxtest::LogLine& line : log.lines()) {
            if (line.logger == "NonVolatileBase" && line.level->isGreaterOrEqual(log4cxx::Level::getWarn())
                && line.message.rfind("FRAM writes work again", 0) != 0) {
                found.push_back(line.message);
            }
        }
        return found;
    }
    oxtest::LogCapture log;
};

// A channel added or removed before others of its type moves them to other
// places: each finds its own image, none is handed another channel's, and
// a channel whose place holds another's image starts anew, reported, with
// the FRAM image kept.
TEST_F(NonVolatileDirectory, AnotherChannelSetGetsNoForeignRecord)
{
    const quint32 size = NonVolatileMeter::kImageSize;
    const int place1 = static_cast<int>(nonvolatile::region(nonvolatile::RecordType::Meter).start + size);
    {
        MeterRun first({"meter.a", "meter.b", "meter.c"});
        EXPECT_EQ(first.restore(), (std::vector<double> {0, 0, 0}));
        stopWith(first, {1.0, 2.0, 3.0});
    }
    const QByteArray before = image();
    EXPECT_EQ(log.count("not restored"), 0);

    struct Case
    {
        const char* what;
        std::vector<QByteArray> owners;
        std::vector<double> restored;
        int refused;
    };
    const Case cases[] = {
        {"a channel added before the last", {"meter.a", "meter.x", "meter.b", "meter.c"}, {1, 0, 2, 3}, 1},
        {"a channel removed", {"meter.a", "meter.c"}, {1, 3}, 0},
        {"the same channels in another order", {"meter.c", "meter.b", "meter.a"}, {3, 2, 1}, 0},
        {"the same channels", {"meter.a", "meter.b", "meter.c"}, {1, 2, 3}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeImage(before); // each run starts from the first run's stop
        log.clear();
        MeterRun run(c.owners);
        EXPECT_EQ(run.restore(), c.restored) << log.dump();
        EXPECT_EQ(log.count("belongs to another owner (the deployed channels changed); not restored"), c.refused)
            << log.dump();
        EXPECT_EQ(log.count("second copy"), 0) << "another channel's copies are no damage\n" << log.dump();
        if (c.refused > 0) {
            EXPECT_TRUE(log.contains("NonVolatileMeter of meter.x at FRAM offset " + std::to_string(place1)));
        }
        EXPECT_EQ(image(), before) << "reading changes nothing";
    }
    // The refused place's bytes are kept for inspection.
    ASSERT_EQ(keptImages().size(), 1);
    EXPECT_EQ(keptImage().mid(place1, static_cast<int>(size)), before.mid(place1, static_cast<int>(size)));
}

// Both images of a record torn (a write cut short and its copy damaged): it
// is not restored, it is reported, and the FRAM bytes are kept; the record
// starts anew and is written again.
TEST_F(NonVolatileDirectory, ARecordWithoutAWholeImageIsNotRestored)
{
    const int at = meterAt(0);
    {
        MeterRun first({"meter.a", "meter.b"});
        first.restore();
        stopWith(first, {5.0, 6.0});
    }
    // The second half of a later image of meter.a never arrived.
    poke(at, bytesAt(at, 28) + QByteArray(28, '\x5a'));
    poke(copyAt(at), bytesAt(copyAt(at), 28) + QByteArray(28, '\x5b'));
    const QByteArray before = image();
    const int errors = TrackObject::sErrorCounter;
    MeterRun second({"meter.a", "meter.b"});
    EXPECT_EQ(second.restore(), (std::vector<double> {0.0, 6.0}));
    EXPECT_EQ(log.count("meter.a at FRAM offset " + std::to_string(at)
                        + ": the image there does not match its check value (a write cut short); not restored"),
              1)
        << log.dump();
    EXPECT_EQ(log.count("meter.a at FRAM offset " + std::to_string(at) + ": its second copy at FRAM offset "
                        + std::to_string(copyAt(at)) + " does not match its check value"),
              1)
        << log.dump();
    EXPECT_GT(TrackObject::sErrorCounter, errors);
    ASSERT_EQ(keptImages().size(), 1);
    EXPECT_EQ(keptImage(), before);
    // Not a failed read: the record starts anew and is written.
    second[0].mRegister1->setValue(7.0, 0);
    second[0].writeParameters();
    MeterRun third({"meter.a", "meter.b"});
    EXPECT_EQ(third.restore(), (std::vector<double> {7.0, 6.0}));
}

// A reopen of the device while records are read and written: the locks of
// the device and of the directory are taken in one order, so neither waits
// for the other for good.
TEST_F(NonVolatileDirectory, AReopenWhileRecordsAreReadAndWrittenGoesOn)
{
    MeterRun run({"meter.a"});
    run.restore();
    stopWith(run, {1.0});
    std::atomic<bool> done {false};
    std::thread opener([&done] {
        while (!done.load()) {
            NonVolatileBase::openFile();
        }
    });
    std::promise<void> finished;
    std::thread user([&run, &finished] {
        for (int i = 0; i < 2000; ++i) {
            run[0].readParameters();
            run[0].mRegister1->setValue(2.0 + i, 0);
            run[0].writeParameters();
        }
        finished.set_value();
    });
    if (finished.get_future().wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        std::fprintf(stderr, "the reads and writes stopped: the device's and the directory's locks wait for "
                             "each other\n");
        std::_Exit(1);
    }
    done = true;
    opener.join();
    user.join();
}

// Records of two module threads written and read at once: every device
// access (and its timing) is serialised by the device's lock, and each
// record restores the last value its thread wrote.
TEST_F(NonVolatileDirectory, RecordsOfTwoThreadsAreWrittenAndReadAtOnce)
{
    MeterRun run({"meter.a", "meter.b"});
    run.restore();
    stopWith(run, {1.0, 1.0});
    constexpr int kWrites = 300;
    auto writer = [&run](std::size_t k) {
        for (int i = 1; i <= kWrites; ++i) {
            run[k].mRegister1->setValue(100.0 * double(k) + i, 0);
            run[k].writeParameters();
            run[k].readParameters();
        }
    };
    std::thread a(writer, 0);
    std::thread b(writer, 1);
    a.join();
    b.join();
    MeterRun next({"meter.a", "meter.b"});
    EXPECT_EQ(next.restore(), (std::vector<double> {double(kWrites), 100.0 + kWrites}));
}

// A power cut at any byte of a record's write (its second copy's entry and
// image, then its entry and its image): the record restores the image
// written last whole, the one before until a whole new one is in the FRAM,
// zeros only when there was none before; the neighbour keeps its own. Each
// image refused is reported once.
TEST_F(NonVolatileDirectory, AWriteCutAtAnyByteRestoresTheImageWrittenLastWhole)
{
    const int size = static_cast<int>(NonVolatileMeter::kImageSize);
    const int at = meterAt(1); // meter.a, behind meter.b
    struct Span
    {
        int offset;
        int size;
    };
    const std::vector<Span> atPlace = {{entryAt(at), 12}, {at, size}};
    const std::vector<Span> inCopy = {{copyEntryAt(at), 8}, {copyAt(at), size}};
    const struct
    {
        const char* what;
        bool writtenBefore;
        double before;
    } cases[] = {{"a later write", true, 57.117}, {"the first write", false, 0.0}};
    const double written = 61.25;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        writeImage(QByteArray(32768, '\0'));
        {
            MeterRun first(c.writtenBefore ? std::vector<QByteArray> {"meter.b", "meter.a"}
                                           : std::vector<QByteArray> {"meter.b"});
            first.restore();
            stopWith(first, c.writtenBefore ? std::vector<double> {9.5, c.before} : std::vector<double> {9.5});
        }
        const QByteArray before = image();
        // A run that writes meter.a's new value, cut after `cut` bytes
        // (negative: not cut).
        auto writeCut = [&](qint64 cut) {
            writeImage(before);
            MeterRun run({"meter.b", "meter.a"});
            run.restore();
            run[1].mRegister1->setValue(written, 0);
            NonVolatileBase::cutPowerAfterForTests(cut);
            run[1].writeParameters();
            NonVolatileBase::cutPowerAfterForTests(-1);
        };
        writeCut(-1);
        const QByteArray after = image();
        ASSERT_NE(after, before);
        // An image is whole when it and its entry hold what the whole write left.
        auto whole = [&after](const QByteArray& now, const std::vector<Span>& spans) {
            return std::all_of(spans.begin(), spans.end(),
                               [&](const Span& s) { return now.mid(s.offset, s.size) == after.mid(s.offset, s.size); });
        };
        qint64 cut = 0;
        for (;; ++cut) {
            ASSERT_LT(cut, 1000) << "the write never ended";
            writeCut(cut);
            const QByteArray now = image();
            log.clear();
            MeterRun next({"meter.b", "meter.a"});
            const bool newWhole = whole(now, atPlace) || whole(now, inCopy);
            EXPECT_EQ(next.restore(), (std::vector<double> {9.5, newWhole ? written : c.before}))
                << "cut after " << cut << " bytes\n"
                << log.dump();
            const std::vector<std::string> lines = warnings();
            EXPECT_EQ(lines.size(), now == before || now == after ? 0u : 1u) << "cut after " << cut << "\n"
                                                                             << log.dump();
            for (const std::string& line : lines) {
                EXPECT_NE(line.find("NonVolatileMeter of meter.a at FRAM offset " + std::to_string(at)),
                          std::string::npos)
                    << line;
            }
            EXPECT_TRUE(keptImages().isEmpty()) << "nothing lost, nothing kept";
            if (now == after) {
                break;
            }
        }
        EXPECT_GT(cut, 8 + size) << "the cuts reached the image at its place";
    }
}

// One bit flipped anywhere in a record's two images, their entries or the
// directory's two headers: the record restores its last value, the
// neighbour its own, the damage is reported once, and a damaged header is
// written anew.
TEST_F(NonVolatileDirectory, AFlippedBitInARecordItsEntriesOrAHeaderLosesNothing)
{
    const int size = static_cast<int>(NonVolatileMeter::kImageSize);
    const int at = meterAt(1);
    {
        MeterRun first({"meter.b", "meter.a"});
        first.restore();
        stopWith(first, {9.5, 57.117});
    }
    {
        // The entry's check value of the image before is not zero.
        MeterRun second({"meter.b", "meter.a"});
        second.restore();
        stopWith(second, {9.5, 61.25});
    }
    const QByteArray intact = image();
    const struct
    {
        const char* what;
        int offset;
        int size;
        bool reported; // something of it is refused
    } parts[] = {
        {"the image at its place", at, size, true},
        {"its entry's owner and check value", entryAt(at), 8, true},
        {"its entry's check value of the image before", entryAt(at) + 8, 4, false},
        {"its second copy", copyAt(at), size, true},
        {"the copy's check value", copyEntryAt(at), 4, true},
        {"the copy's check value of the entry before", copyEntryAt(at) + 4, 4, false},
        {"the directory's header", static_cast<int>(nonvolatile::kDirectoryOffset), 16, true},
        {"the directory's second header", static_cast<int>(nonvolatile::kCopyOffset), 16, true},
    };
    for (const auto& part : parts) {
        SCOPED_TRACE(part.what);
        for (int bit = 0; bit < part.size * 8; ++bit) {
            QByteArray flipped = intact;
            flipped[part.offset + bit / 8] = static_cast<char>(flipped[part.offset + bit / 8] ^ (1 << (bit % 8)));
            writeImage(flipped);
            log.clear();
            MeterRun run({"meter.b", "meter.a"});
            EXPECT_EQ(run.restore(), (std::vector<double> {9.5, 61.25})) << "bit " << bit << "\n" << log.dump();
            EXPECT_EQ(warnings().size(), part.reported ? 1u : 0u) << "bit " << bit << "\n" << log.dump();
            if (part.offset == static_cast<int>(nonvolatile::kDirectoryOffset)
                || part.offset == static_cast<int>(nonvolatile::kCopyOffset)) {
                EXPECT_EQ(bytesAt(part.offset, 16), intact.mid(part.offset, 16)) << "bit " << bit;
                EXPECT_TRUE(log.contains("was damaged: the other header holds, the records are checked"));
            }
        }
    }
    EXPECT_TRUE(keptImages().isEmpty());
    // A record whose image at its place and whose copy are both damaged is
    // still checked with a damaged header: it is refused, not restored as
    // garbage.
    QByteArray twice = intact;
    twice[at + 20] = static_cast<char>(twice[at + 20] ^ 1);
    twice[copyAt(at) + 20] = static_cast<char>(twice[copyAt(at) + 20] ^ 1);
    const int header = static_cast<int>(nonvolatile::kDirectoryOffset) + 3;
    twice[header] = static_cast<char>(twice[header] ^ 0x10);
    writeImage(twice);
    MeterRun damaged({"meter.b", "meter.a"});
    EXPECT_EQ(damaged.restore(), (std::vector<double> {9.5, 0.0}));
    EXPECT_EQ(log.count("a write cut short); not restored"), 1) << log.dump();
}

// A stop (a kill, a power cut) between a record's entry and its image: its
// second copy was written whole before, and is restored. Without that copy
// (damaged), the image before, which the entry still names, is restored.
TEST_F(NonVolatileDirectory, AStopBetweenTheEntryAndTheImageKeepsAWholeImage)
{
    const int at = meterAt(0);
    const int size = static_cast<int>(NonVolatileMeter::kImageSize);
    const struct
    {
        const char* what;
        bool copyDamaged;
        double restored;
    } cases[] = {{"the copy whole", false, 6.0}, {"the copy damaged", true, 5.0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        writeImage(QByteArray(32768, '\0'));
        QByteArray older;
        {
            MeterRun first({"meter.a"});
            first.restore();
            stopWith(first, {5.0});
            older = bytesAt(at, size);
            first[0].mRegister1->setValue(6.0, 0);
            first[0].writeParameters();
        }
        ASSERT_NE(bytesAt(at, size), older);
        poke(at, older); // the image's write never happened
        if (c.copyDamaged) {
            poke(copyAt(at) + 3, QByteArray(1, '\x77'));
        }
        log.clear();
        MeterRun second({"meter.a"});
        EXPECT_EQ(second.restore(), (std::vector<double> {c.restored}));
        EXPECT_EQ(log.count("not restored"), 0) << log.dump();
        EXPECT_EQ(warnings().size(), 1u) << log.dump();
    }
}

// An FRAM written before records carried owners and check values is read as
// it is; the stop's flush writes the directory, and from then on records
// are checked. Every record of that run gets its entry, also one never read
// (a logger never started) and one whose owner did not stop: the next start
// restores them too.
TEST_F(NonVolatileDirectory, AnImageWithoutDirectoryIsReadAsItIs)
{
    const std::vector<double> values = {41.5, 42.5, 43.5};
    QByteArray old(32768, '\0');
    {
        // The earlier version's images of three meters.
        NonVolatileMeter::mChannelOffset = static_cast<quint32>(meterAt(0));
        for (std::size_t i = 0; i < values.size(); ++i) {
            NonVolatileMeter record;
            record.mRegister1->setValue(values[i], 0);
            // Packed as the record packs it; only the record's bytes are taken.
            record.writeParameters();
            const int at = meterAt(static_cast<int>(i));
            old.replace(at, NonVolatileMeter::kImageSize, bytesAt(at, NonVolatileMeter::kImageSize));
        }
    }
    writeImage(old);
    {
        MeterRun upgraded({"meter.a", "meter.never-read", "meter.not-stopped"});
        EXPECT_EQ(upgraded.restore(0), 41.5);
        EXPECT_EQ(upgraded.restore(2), 43.5);
        EXPECT_EQ(log.count("The FRAM has no record directory yet: its records are restored unchecked"), 1);
        upgraded[0].mRegister1->setValue(41.5, 0);
        const QStringList skipped = NonVolatileList::getInstance()->writeAll(
            [&upgraded](const NonVolatileBase& record) { return &record == &upgraded[2]; });
        EXPECT_EQ(skipped, QStringList {"meter.not-stopped"});
    }
    EXPECT_EQ(bytesAt(static_cast<int>(nonvolatile::kDirectoryOffset), 8), QByteArray("OXNVDIR1"));
    EXPECT_EQ(bytesAt(static_cast<int>(nonvolatile::kCopyOffset), 8), QByteArray("OXNVCPY1"));
    {
        MeterRun checked({"meter.a", "meter.never-read", "meter.not-stopped"});
        EXPECT_EQ(checked.restore(), values);
        EXPECT_EQ(log.count("not restored"), 0) << log.dump();
    }
    // Both of meter.a's images damaged: refused.
    poke(meterAt(0) + 20, QByteArray(4, '\x01'));
    poke(copyAt(meterAt(0)) + 20, QByteArray(4, '\x01'));
    MeterRun damaged({"meter.a", "meter.never-read", "meter.not-stopped"});
    EXPECT_EQ(damaged.restore(), (std::vector<double> {0.0, 42.5, 43.5}));
    EXPECT_EQ(log.count("a write cut short); not restored"), 1) << log.dump();
}

// A directory that cannot be read (the device fails the read of its block)
// tells nothing of the records: their reads fail, zeros without being
// written, instead of restoring their images unchecked; none is given an
// entry. Once it can be read, the record is restored from its copy.
TEST_F(NonVolatileDirectory, ARecordIsNotRestoredUncheckedWhenItsDirectoryCannotBeRead)
{
    const int at = meterAt(0);
    {
        MeterRun first({"meter.a"});
        first.restore();
        stopWith(first, {57.117});
    }
    poke(at + 12, QByteArray(8, '\x5a')); // a write cut short
    const QByteArray intact = image();
    const QByteArray torn = bytesAt(at, static_cast<int>(NonVolatileMeter::kImageSize));
    {
        // Its reads end inside the directory.
        QFile file(framPath());
        ASSERT_TRUE(file.resize(nonvolatile::kDirectoryOffset + 100));
    }
    log.clear();
    {
        MeterRun second({"meter.a"});
        EXPECT_EQ(second.restore(), (std::vector<double> {0.0}));
        EXPECT_TRUE(second[0].lastReadFailed());
        EXPECT_FALSE(log.contains("restored unchecked")) << log.dump();
        EXPECT_TRUE(log.contains("Cannot read all data")) << log.dump();
        EXPECT_FALSE(NonVolatileList::getInstance()->completeDirectory());
        NonVolatileList::getInstance()->writeAll();
        EXPECT_EQ(bytesAt(at, static_cast<int>(NonVolatileMeter::kImageSize)), torn) << "nothing written";
    }
    writeImage(intact);
    MeterRun third({"meter.a"});
    EXPECT_EQ(third.restore(), (std::vector<double> {57.117}));
    EXPECT_TRUE(log.contains("restored from its second copy")) << log.dump();
}

// ---- against a reference of the documented rule ----

namespace {

// The bytes of now that differ from base, as [offset, hex] runs.
QJsonArray differences(const QByteArray& base, const QByteArray& now)
{
    QJsonArray runs;
    for (int i = 0; i < now.size();) {
        if (now[i] == base[i]) {
            ++i;
            continue;
        }
        int j = i;
        while (j < now.size() && now[j] != base[j]) {
            ++j;
        }
        runs.append(QJsonArray {i, QString::fromLatin1(now.mid(i, j - i).toHex())});
        i = j;
    }
    return runs;
}

} // namespace

// Writes cut short at every byte and bits flipped, each FRAM image left
// checked by a decoder of the documented rule of its own (Python's zlib for
// the check values): what the records restore is what that rule restores,
// and the newest value of which a whole image is in the FRAM.
class NonVolatileReference : public NonVolatileDirectory
{
protected:
    using Owners = std::vector<QByteArray>;
    using Act = std::function<void(MeterRun&)>;
    struct Scenario
    {
        std::string name;
        Owners owners;
        QByteArray base;        // the FRAM the cut write begins with
        int writtenReader = -1; // the record that writes, -1: none
        double written = 0.0;   // its new value
        QJsonArray images;
    };

    // A run of the owners on start: prepare (not cut) leaves the scenario's
    // base, write is cut after every number of bytes in turn until it ends;
    // each FRAM so left, and what a start then restores from it, is added.
    void sweep(Scenario& s, const QByteArray& start, const Act& prepare, const Act& write)
    {
        auto run = [&](qint64 cut) {
            writeImage(start);
            MeterRun writing(s.owners);
            prepare(writing);
            s.base = image();
            NonVolatileBase::cutPowerAfterForTests(cut);
            write(writing);
            NonVolatileBase::cutPowerAfterForTests(-1);
            return image();
        };
        const QByteArray whole = run(-1);
        for (qint64 cut = 0;; ++cut) {
            ASSERT_LT(cut, 20000) << s.name << ": the write never ended";
            const QByteArray now = run(cut);
            addImage(s, "cut after " + std::to_string(cut) + " bytes", now);
            if (now == whole) {
                break;
            }
        }
    }

    // Each bit of the spans flipped in the scenario's base.
    void flips(Scenario& s, const std::vector<std::pair<int, int>>& spans)
    {
        for (const auto& span : spans) {
            for (int bit = 0; bit < span.second * 8; ++bit) {
                QByteArray flipped = s.base;
                const int at = span.first + bit / 8;
                flipped[at] = static_cast<char>(flipped[at] ^ (1 << (bit % 8)));
                addImage(s, "bit " + std::to_string(bit % 8) + " of byte " + std::to_string(at) + " flipped", flipped);
            }
        }
    }

    void addImage(Scenario& s, const std::string& what, const QByteArray& now)
    {
        writeImage(now);
        log.clear();
        QJsonArray restored;
        {
            MeterRun next(s.owners);
            for (double v : next.restore()) {
                restored.append(v);
            }
        }
        // The records refused, and every other damage reported.
        const int errors = log.count("; not restored, the record starts anew");
        s.images.append(QJsonObject {{"what", QString::fromStdString(what)},
                                     {"diff", differences(s.base, now)},
                                     {"restored", restored},
                                     {"warnings", static_cast<int>(warnings().size()) - errors},
                                     {"errors", errors}});
    }

    // Every scenario's images checked by the reference.
    void expectAgreement(const std::vector<Scenario>& scenarios)
    {
        QJsonArray all;
        for (const Scenario& s : scenarios) {
            QJsonArray readers;
            for (std::size_t i = 0; i < s.owners.size(); ++i) {
                readers.append(QJsonObject {{"class", "NonVolatileMeter"},
                                            {"owner", QString::fromLatin1(s.owners[i])},
                                            {"index", static_cast<int>(i)}});
            }
            QJsonObject o {{"name", QString::fromStdString(s.name)},
                           {"readers", readers},
                           {"field", "register1"},
                           {"base", QString::fromLatin1(s.base.toHex())},
                           {"images", s.images}};
            if (s.writtenReader >= 0) {
                o["written"] = QJsonObject {{"reader", s.writtenReader}, {"new", s.written}};
            }
            all.append(o);
        }
        const QString path = mRoot.path("/tmp/fram-cases.json");
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QJsonDocument(QJsonObject {{"scenarios", all}}).toJson(QJsonDocument::Compact));
        file.close();
        QProcess python;
        python.setProcessChannelMode(QProcess::MergedChannels);
        python.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral(FRAM_RESTORE_SCRIPT), path});
        ASSERT_TRUE(python.waitForFinished(120000));
        const std::string out = python.readAll().toStdString();
        EXPECT_EQ(python.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(python.exitCode(), 0) << out;
        EXPECT_NE(out.find(" 0 disagreements"), std::string::npos) << out;
    }

    // A stopped run of the owners with these first registers, on a blank
    // FRAM; the FRAM it leaves.
    QByteArray stopped(const Owners& owners, const std::vector<double>& values)
    {
        writeImage(QByteArray(32768, '\0'));
        MeterRun run(owners);
        run.restore();
        stopWith(run, values);
        return image();
    }

    // The second record of the run restores and writes value.
    static Act writes(double value)
    {
        return [value](MeterRun& run) {
            run.restore(1);
            run[1].mRegister1->setValue(value, 0);
            run[1].writeParameters();
        };
    }
};

// A write cut at any byte, also the first write of a record, one at a
// place another channel held, the first writes of a start after a write
// was cut at each of its steps, a run's write after one of its writes
// failed, and the directory written for an FRAM of an earlier version; and
// each bit of a record's two images, their entries and the two headers
// flipped.
TEST_F(NonVolatileReference, EveryCutAndFlipRestoresTheNewestWholeImage)
{
    const Owners owners = {"meter.b", "meter.a"};
    const int size = static_cast<int>(NonVolatileMeter::kImageSize);
    const Act nothing = [](MeterRun&) {};
    std::vector<Scenario> scenarios;
    auto add = [&](const std::string& name, const QByteArray& start, const Act& prepare, const Act& write,
                   int reader, double value, const Owners& who) {
        Scenario s {name, who, {}, reader, value, {}};
        sweep(s, start, prepare, write);
        scenarios.push_back(s);
    };
    const QByteArray written = stopped(owners, {9.5, 57.117});
    add("a later write", written, nothing, writes(61.25), 1, 61.25, owners);
    add("the first write", stopped({"meter.b"}, {9.5}), nothing, writes(61.25), 1, 61.25, owners);
    add("a write at another channel's place", stopped({"meter.b", "meter.x"}, {9.5, 57.117}), nothing, writes(61.25),
        1, 61.25, owners);

    const struct
    {
        const char* what;
        qint64 cut; // of the write of 61.25 after 57.117
    } steps[] = {
        {"in the copy's entry", 3},
        {"in the copy", 8 + 16},
        {"between the copy and the entry", 8 + size},
        {"in the entry", 8 + size + 6},
        {"between the entry and the image", 8 + size + 12},
        {"in the image", 8 + size + 12 + 15},
    };
    for (const auto& step : steps) {
        const Act cutShort = [&step](MeterRun& run) {
            run.restore(1);
            run[1].mRegister1->setValue(61.25, 0);
            NonVolatileBase::cutPowerAfterForTests(step.cut);
            run[1].writeParameters();
            NonVolatileBase::cutPowerAfterForTests(-1);
        };
        writeImage(written);
        {
            MeterRun run(owners);
            cutShort(run);
        }
        add(std::string("the next start's write after a cut ") + step.what, image(), nothing, writes(70.5), 1, 70.5,
            owners);
        add(std::string("the run's next write after a write failed ") + step.what, written, cutShort, writes(70.5), 1,
            70.5, owners);
    }

    {
        // The images of an earlier version, without entries or copies; the
        // run reads two of the three before the directory is written.
        QByteArray old(32768, '\0');
        writeImage(old);
        const std::vector<double> values = {41.5, 42.5, 43.5};
        for (std::size_t i = 0; i < values.size(); ++i) {
            NonVolatileMeter::mChannelOffset = static_cast<quint32>(meterAt(static_cast<int>(i)));
            NonVolatileMeter record;
            record.mRegister1->setValue(values[i], 0);
            record.writeParameters();
            const int at = meterAt(static_cast<int>(i));
            old.replace(at, size, bytesAt(at, size));
        }
        const Act readSome = [](MeterRun& run) {
            run.restore(0);
            run.restore(2);
        };
        add("the directory written for an earlier version's FRAM", old, readSome,
            [](MeterRun&) { NonVolatileList::getInstance()->completeDirectory(); }, -1, 0.0,
            {"meter.a", "meter.never-read", "meter.c"});
    }

    {
        Scenario s {"flipped bits", owners, {}, -1, 0.0, {}};
        writeImage(written);
        {
            // The entry's check value of the image before is not zero.
            MeterRun run(owners);
            run.restore();
            stopWith(run, {9.5, 61.25});
        }
        s.base = image();
        const int at = meterAt(1);
        flips(s, {{at, size},
                  {entryAt(at), 12},
                  {copyAt(at), size},
                  {copyEntryAt(at), 8},
                  {static_cast<int>(nonvolatile::kDirectoryOffset), 16},
                  {static_cast<int>(nonvolatile::kCopyOffset), 16}});
        scenarios.push_back(s);
    }
    expectAgreement(scenarios);
}
