// Block access to the FRAM image, its failure log and the layout checksum.

#include "FramTestSupport.h"
#include "NonVolatileBase.h"
#include "NonVolatileData.h"
#include "NonVolatileRegions.h"
#include "OxTestSupport.h"
#include "TrackObject.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>

#include <array>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Tests access to the FRAM with ordinary files, links and a FIFO placed at the device's path below
// a test root. A test writes an image, opens it with openFile(), then validates, reads or writes
// and compares the result, the log, the error counter and the bytes in the file. The open
// descriptor and the record of running failures are static, so they last from one case to the
// next; cases therefore open the file again after replacing it and end failures with a successful
// access. The last test starts a separate program, because opening during load cannot be observed
// from a process that is already running.
std::vector<unsigned char> bytes(std::initializer_list<int> list)
{
    std::vector<unsigned char> out;
    for (int b : list) {
        out.push_back(static_cast<unsigned char>(b));
    }
    return out;
}

// Turns the 32 hex digits into the 16 raw bytes that stand in an image, so the validation cases
// can place them at its head or tail.
QByteArray requiredChecksum()
{
    const NonVolatileData::Checksum c = NonVolatileData::checksumBuffer(nonvolatile::getRequiredChecksum());
    // The length is passed explicitly, because a checksum may contain zero bytes and a plain C
    // string would end there.
    return QByteArray(reinterpret_cast<const char*>(c.data()), static_cast<int>(c.size()));
}

} // namespace

TEST(NonVolatileChecksumText, PiecesOfTwoDigitsFromTheStart)
{
    struct Case
    {
        const char* text;
        std::vector<unsigned char> bytes;
    };
    // In 1gg1zz the pieces are 1g, gg's second letter with 1, and zz. The first gives 1 from its
    // leading digit, g1 starts with no digit and gives 0, and zz gives 0. Odd characters thus
    // neither stop the conversion nor shift the pieces behind them.
    const Case cases[] = {
        {"", {}},
        {"0a1B", bytes({0x0a, 0x1b})},
        {"abc", bytes({0xab, 0x0c})},       // a last single digit is a byte of its own
        {"1gg1zz", bytes({0x01, 0x00, 0x00})}, // leading digits only, 0 without any
        {"ff00", bytes({0xff, 0x00})},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(NonVolatileData::hexstringToBytes(c.text), c.bytes) << c.text;
    }
}

TEST(NonVolatileChecksumText, ChecksumBufferTakesAtMostSixteenBytes)
{
    // Three lengths around the buffer's 16 bytes. 30 digits make 15 bytes and leave the last one
    // 0, 34 digits make 17 bytes of which 0x77 is dropped, and 31 digits end in a single f that
    // becomes 0x0f.
    const std::string digits30 = "00112233445566778899aabbccddee";
    const std::string digits34 = "00112233445566778899aabbccddeeff77";
    const std::string digits31 = "00112233445566778899aabbccddeef";
    const NonVolatileData::Checksum c30 = NonVolatileData::checksumBuffer(digits30);
    const NonVolatileData::Checksum c34 = NonVolatileData::checksumBuffer(digits34);
    const NonVolatileData::Checksum c31 = NonVolatileData::checksumBuffer(digits31);
    for (int i = 0; i < 15; ++i) {
        // Byte i of the texts consists of the same digit twice, which equals 0x11 * i; for i = 10
        // that is 0xaa.
        EXPECT_EQ(c30[i], 0x11 * i) << i;
        EXPECT_EQ(c34[i], 0x11 * i) << i;
        EXPECT_EQ(c31[i], 0x11 * i) << i;
    }
    EXPECT_EQ(c30[15], 0x00);
    EXPECT_EQ(c34[15], 0xff);
    EXPECT_EQ(c31[15], 0x0f);
    EXPECT_EQ(NonVolatileData::checksumBuffer(""), NonVolatileData::kEmptyChecksumBuffer);
}

TEST(NonVolatileChecksumText, RequiredChecksumIsThirtyTwoHexDigitsAndValid)
{
    const std::string required = nonvolatile::getRequiredChecksum();
    ASSERT_EQ(required.size(), 32u);
    EXPECT_EQ(required.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(NonVolatileData::checksumBuffer(required), NonVolatileData::kEmptyChecksumBuffer);
    EXPECT_TRUE(NonVolatileData::validateFramChecksum(NonVolatileData::checksumBuffer(required)));
    // The all-zero buffer is accepted as well as the required one, so an image whose checksum was
    // never written passes.
    EXPECT_TRUE(NonVolatileData::validateFramChecksum(NonVolatileData::kEmptyChecksumBuffer));
    NonVolatileData::Checksum other = NonVolatileData::checksumBuffer(required);
    // Flipping one bit by XOR is sure to give a different value whatever the required checksum is,
    // so the test needs no change when the layout does.
    other[7] ^= 0x01;
    EXPECT_FALSE(NonVolatileData::validateFramChecksum(other));
}

TEST(NonVolatileRegions, FollowOneAnotherFromSixteenToTheDocumentedEnd)
{
    struct Case
    {
        nonvolatile::RecordType type;
        quint32 start;
    };
    using T = nonvolatile::RecordType;
    // The first region starts at 16, right behind the 16 bytes of the head checksum. Regions
    // follow one another without gaps, so a record that changes its size moves the start of those
    // behind it, and this table shows it.
    const Case cases[] = {
        {T::Errors, 16},          {T::Fft, 20},
        {T::LoggerQualityEvent, 3512}, {T::LoggerStatistic, 3516},
        {T::LoggerStatisticArray, 3804}, {T::Max, 4020},
        {T::Meter, 4756},         {T::MeterPulseInput, 5652},
        {T::Min, 6324},           {T::MinMax, 6452},
        {T::OperationCounter, 7252}, {T::QuadMeter3, 7268},
        {T::Startup, 13668},      {T::SystemInfo, 13676},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(nonvolatile::region(c.type).start, c.start) << nonvolatile::region(c.type).typeName;
    }
    EXPECT_EQ(nonvolatile::region(T::SystemInfo).end(), 13708u);
    // Has to come before the next check, which would also be satisfied by two null pointers.
    ASSERT_NE(nonvolatile::findRegion("NonVolatileMinMax"), nullptr);
    EXPECT_EQ(nonvolatile::findRegion("MinMax"), nonvolatile::findRegion("NonVolatileMinMax"));
    EXPECT_EQ(nonvolatile::findRegion("Nothing"), nullptr);
}

// ---- layout validation ----

TEST(NonVolatileValidation, HeadAndTailCases)
{
    const QByteArray required = requiredChecksum();
    const QByteArray zero(16, '\0');
    const QByteArray wrong(16, '\x5a');
    struct Case
    {
        const char* name;
        int fileSize;
        QByteArray head;
        QByteArray tail;
        bool result;
        std::string message; // the whole stream, "" for nothing appended
        bool audit;          // one audit entry and the marker file
    };
    const std::string wrongText =
        "The FRAM does not contain the right checksum (required:" + nonvolatile::getRequiredChecksum() + ")";
    // The image has 32768 bytes, so the tail checksum starts at 32752. A zero or right head is
    // enough, whatever the tail holds. A wrong head is still accepted with a message if the tail
    // is right or zero. A file of 10 bytes is too short for the head; one of 100 bytes has a head,
    // but no tail to read.
    const Case cases[] = {
        {"zero head", 32768, zero, wrong, true, "", false},
        {"right head", 32768, required, wrong, true, "", false},
        {"wrong head, right tail", 32768, wrong, required, true, "The header checksum of FRAM is broken", false},
        {"wrong head, zero tail", 32768, wrong, zero, true, "The header checksum of FRAM is broken", false},
        {"both wrong", 32768, wrong, wrong, false, wrongText, true},
        {"head unreadable", 10, QByteArray(), QByteArray(), false,
         "Cannot read head checksum from FRAM: Input/output error", false},
        {"tail unreadable", 100, wrong, QByteArray(), false, "Cannot read tail checksum from FRAM: Input/output error",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        oxtest::TestRoot root;
        root.makeDir("/tmp");
        // The marker has content beforehand, so the checks can tell a file that was created anew
        // from one that was not touched.
        root.writeFile("/tmp/cfgerror", "old content");
        QByteArray image(c.fileSize, '\x11');
        // An empty array means that this part is left as it is. The short images depend on this,
        // since inserting a tail at 32752 would make them longer.
        if (!c.head.isEmpty()) {
            image.replace(0, 16, c.head);
        }
        if (!c.tail.isEmpty()) {
            image.replace(32752, 16, c.tail);
        }
        root.writeFile("/proc/spi-fram", image);
        // Opened only after the image is in place, as each case has a new root and the descriptor
        // would otherwise belong to the previous one.
        ASSERT_GE(NonVolatileBase::openFile(), 0);

        std::ostringstream message;
        EXPECT_EQ(NonVolatileBase::validateFramChecksum(message), c.result);
        EXPECT_EQ(message.str(), c.message);

        const QStringList audit = root.seclogLines();
        QFile marker(root.path("/tmp/cfgerror"));
        ASSERT_TRUE(marker.open(QIODevice::ReadOnly));
        if (c.audit) {
            ASSERT_EQ(audit.size(), 1);
            const QJsonObject entry = QJsonDocument::fromJson(audit[0].toUtf8()).object();
            // The default of -1 keeps a missing level apart from the level 0 that is expected.
            EXPECT_EQ(entry.value("level").toInt(-1), 0);
            EXPECT_EQ(entry.value("user").toString(), "system");
            EXPECT_EQ(entry.value("text").toString().toStdString(), c.message);
            // The host depends on the machine, so it only has to be there.
            EXPECT_FALSE(entry.value("host").toString().isEmpty());
            EXPECT_EQ(marker.size(), 0);
        } else {
            EXPECT_TRUE(audit.isEmpty());
            // Applies to the unreadable images too: validation fails there, but without an audit
            // entry and without touching the marker. Only checksums that were read and found wrong
            // leave these traces.
            EXPECT_EQ(marker.readAll(), QByteArray("old content"));
        }

        // Validation only reads.
        QFile fram(root.path("/proc/spi-fram"));
        ASSERT_TRUE(fram.open(QIODevice::ReadOnly));
        EXPECT_EQ(fram.readAll(), image);
    }
}

TEST(NonVolatileValidation, WithoutOpenFileTheHeadCannotBeRead)
{
    oxtest::TestRoot root;
    // The failed open also has to give up a descriptor left by an earlier test; otherwise the
    // validation below would read that file.
    EXPECT_LT(NonVolatileBase::openFile(), 0); // no FRAM in this root
    ASSERT_FALSE(NonVolatileBase::isOpen());
    std::ostringstream message;
    EXPECT_FALSE(NonVolatileBase::validateFramChecksum(message));
    // Without a descriptor the reason is Bad file descriptor, while a file that is too short gives
    // Input/output error.
    EXPECT_EQ(message.str(), "Cannot read head checksum from FRAM: Bad file descriptor");
}

// The marker lies in a directory every user can write to: whatever stands at
// its name beforehand, the result is a new empty file of its own, and
// nothing is written through a link.
TEST(NonVolatileValidation, MarkerFileIsCreatedAnewAndNeverThroughALink)
{
    enum Before { Nothing, FileWithContent, LinkToVictim, DanglingLink };
    const Before cases[] = {Nothing, FileWithContent, LinkToVictim, DanglingLink};
    for (Before before : cases) {
        SCOPED_TRACE(static_cast<int>(before));
        oxtest::TestRoot root;
        root.makeDir("/tmp");
        // Filled with one byte value throughout, so head and tail are both wrong. That is the case
        // in which validation writes the marker.
        root.writeFile("/proc/spi-fram", QByteArray(32768, '\x5a'));
        root.writeFile("/victim", "keep me");
        const QString marker = root.path("/tmp/cfgerror");
        switch (before) {
        case Nothing:
            break;
        case FileWithContent:
            root.writeFile("/tmp/cfgerror", "stale");
            break;
        case LinkToVictim:
            ASSERT_EQ(::symlink(root.path("/victim").toUtf8().constData(), marker.toUtf8().constData()), 0);
            break;
        case DanglingLink:
            // The target does not exist. Opening the marker for creation through this link would
            // create it, which the last check of the loop looks for.
            ASSERT_EQ(::symlink(root.path("/created-through-link").toUtf8().constData(), marker.toUtf8().constData()),
                      0);
            break;
        }
        ASSERT_GE(NonVolatileBase::openFile(), 0);
        std::ostringstream message;
        EXPECT_FALSE(NonVolatileBase::validateFramChecksum(message));

        struct stat st {};
        // lstat() does not follow links. With stat() a link left in place would pass as the
        // regular file it points to.
        ASSERT_EQ(::lstat(marker.toUtf8().constData(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_size, 0);
        QFile victim(root.path("/victim"));
        ASSERT_TRUE(victim.open(QIODevice::ReadOnly));
        EXPECT_EQ(victim.readAll(), QByteArray("keep me"));
        EXPECT_FALSE(QFileInfo::exists(root.path("/created-through-link")));
    }
}

// ---- block reads and writes ----

class NonVolatileAccess : public FramTest
{
};

// Covers each way an access can fail, one device per case, and checks that the first failure is
// logged as an error with its full text and counted once.
TEST_F(NonVolatileAccess, FailureTextsOfReadsAndWrites)
{
    enum Device { Missing, RegularFile, Fifo, FullDevice };
    struct Case
    {
        const char* name;
        Device device;
        bool write;
        size_t offset;
        size_t size;
        std::string text;
    };
    // The short read starts at 32765 in a file of 32768 bytes, so 3 of 4 bytes are left. errno 29
    // is ESPIPE, as a FIFO has no positions; 28 is ENOSPC, which /dev/full returns for writes. The
    // write at 0 lacks permission as well, but the missing descriptor is what gets reported.
    const Case cases[] = {
        {"short read", RegularFile, false, 32765, 4, "Cannot read all data (num=3,size=4)"},
        {"read without file", Missing, false, 16, 4, "File descriptor is invalid"},
        {"read error", Fifo, false, 0, 4, "Cannot read data (errno=29,offset=0,size=4)"},
        {"write at 0 without file", Missing, true, 0, 4, "File descriptor is invalid"},
        {"write error", FullDevice, true, 16, 4, "Cannot write data (errno=28,offset=16,size=4)"},
    };
    const QString path = framPath();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // mkfifo() and symlink() fail if the name is taken, so whatever the case before left is
        // removed first.
        QFile::remove(path);
        switch (c.device) {
        case Missing:
            break;
        case RegularFile:
            writeImage(QByteArray(32768, '\0'));
            break;
        case Fifo:
            ASSERT_EQ(::mkfifo(path.toUtf8().constData(), 0600), 0);
            break;
        case FullDevice:
            ASSERT_EQ(::symlink("/dev/full", path.toUtf8().constData()), 0);
            break;
        }
        const int fd = NonVolatileBase::openFile();
        EXPECT_EQ(fd >= 0, c.device != Missing);

        oxtest::LogCapture log;
        // The counter is static and keeps counting across tests, so only the difference can be
        // checked.
        const int errorsBefore = TrackObject::sErrorCounter;
        char buffer[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        const bool ok = c.write ? NonVolatileBase::writeData(buffer, c.offset, c.size, false)
                                : NonVolatileBase::readData(buffer, c.offset, c.size);
        EXPECT_FALSE(ok);
        EXPECT_EQ(log.count(c.text + "; further failures of this kind are counted until an access succeeds",
                            log4cxx::Level::getError()),
                  1)
            << log.dump();
        EXPECT_EQ(TrackObject::sErrorCounter - errorsBefore, 1);
        // The device as it was for the next case: its failures end here.
        QFile::remove(path);
        writeImage(QByteArray(32768, '\0'));
        ASSERT_GE(NonVolatileBase::openFile(), 0);
        // One success in each direction ends the failures of this case. Without both, the next
        // case could fall into a run that is still open and its first failure would not be logged.
        EXPECT_TRUE(NonVolatileBase::readData(buffer, 16, 4));
        EXPECT_TRUE(NonVolatileBase::writeData(buffer, 16, 4, false));
    }
}

// A failing chip fails every access, each at its own offset: each kind of
// failure is logged once as it starts and once, with its count, when an
// access of its direction succeeds again; a new run after that is logged
// anew.
TEST_F(NonVolatileAccess, AFailureIsLoggedAsItStartsAndEndsWithItsCount)
{
    const char* const readEnd = "FRAM reads work again after ";
    const char* const writeEnd = "FRAM writes work again after ";
    char buffer[4] = {};
    // No failure left open by an earlier case.
    ASSERT_TRUE(NonVolatileBase::readData(buffer, 16, 4));
    ASSERT_TRUE(NonVolatileBase::writeData(buffer, 16, 4, false));
    oxtest::LogCapture log;
    const int errorsBefore = TrackObject::sErrorCounter;

    // Without a device: reads and writes fail alike, one run for both.
    QFile::remove(framPath());
    ASSERT_LT(NonVolatileBase::openFile(), 0);
    // Ten offsets with a read and a write each make 20 failures. They share one kind, so there is
    // one log line and one count for all.
    for (size_t offset = 16; offset < 16 + 40; offset += 4) {
        EXPECT_FALSE(NonVolatileBase::readData(buffer, offset, 4));
        EXPECT_FALSE(NonVolatileBase::writeData(buffer, offset, 4, false));
    }
    EXPECT_EQ(log.count("File descriptor is invalid"), 1) << log.dump();
    EXPECT_EQ(TrackObject::sErrorCounter - errorsBefore, 1);

    // A device that fails only writes: its own run, with offsets that differ.
    ASSERT_EQ(::symlink("/dev/full", framPath().toUtf8().constData()), 0);
    ASSERT_GE(NonVolatileBase::openFile(), 0);
    // Five writes fail at the offsets 16 to 32. The log names only the first offset, which shows
    // that a different offset does not start a new run.
    for (size_t offset = 16; offset < 16 + 20; offset += 4) {
        EXPECT_FALSE(NonVolatileBase::writeData(buffer, offset, 4, false));
    }
    EXPECT_EQ(log.count("Cannot write data (errno=28,offset=16,size=4); further failures"), 1) << log.dump();
    EXPECT_EQ(log.count("Cannot write data"), 1) << log.dump();
    // A read succeeds: the run of the missing device ends (20 failures), the
    // writes' goes on.
    EXPECT_TRUE(NonVolatileBase::readData(buffer, 16, 4));
    EXPECT_EQ(log.count(readEnd + std::string("20 failures: File descriptor is invalid")), 1) << log.dump();
    EXPECT_EQ(log.count(writeEnd), 0) << log.dump();
    // The sixth failed write. It comes after the successful read, so the count of 6 expected
    // further down shows that a read does not end a run of writes.
    EXPECT_FALSE(NonVolatileBase::writeData(buffer, 64, 4, false));

    // A device that works again: the writes' run ends with its count.
    QFile::remove(framPath());
    writeImage(QByteArray(32768, '\0'));
    ASSERT_GE(NonVolatileBase::openFile(), 0);
    EXPECT_TRUE(NonVolatileBase::writeData(buffer, 16, 4, false));
    // The closing line is a warning and names the error without offset and size, as these differed
    // within the run.
    EXPECT_EQ(log.count(writeEnd + std::string("6 failures: Cannot write data (errno=28)"), log4cxx::Level::getWarn()),
              1)
        << log.dump();
    EXPECT_TRUE(NonVolatileBase::writeData(buffer, 16, 4, false));
    EXPECT_EQ(log.count(writeEnd), 1) << "ended once";
    // Two so far, one per run: the missing device and the failing writes. The 26 single failures
    // are not counted one by one.
    EXPECT_EQ(TrackObject::sErrorCounter - errorsBefore, 2);

    // The same failure after the end is a new run, logged anew.
    EXPECT_FALSE(NonVolatileBase::readData(buffer, 32768, 4));
    EXPECT_FALSE(NonVolatileBase::readData(buffer, 32767, 4));
    EXPECT_EQ(log.count("Cannot read all data (num=0,size=4); further failures"), 1) << log.dump();
    EXPECT_EQ(log.count("Cannot read all data"), 1) << log.dump();
    EXPECT_TRUE(NonVolatileBase::readData(buffer, 16, 4));
    EXPECT_EQ(log.count(readEnd + std::string("2 failures: Cannot read all data")), 1) << log.dump();
    // A success came before, so the same failure opens a new run, gets a second line and ends with
    // the singular form of the count.
    EXPECT_FALSE(NonVolatileBase::readData(buffer, 32768, 4));
    EXPECT_EQ(log.count("Cannot read all data (num=0,size=4); further failures"), 2) << log.dump();
    EXPECT_TRUE(NonVolatileBase::readData(buffer, 16, 4));
    EXPECT_EQ(log.count(readEnd + std::string("1 failure: Cannot read all data")), 1) << log.dump();
    // The two runs of short reads bring the counter from 2 to 4.
    EXPECT_EQ(TrackObject::sErrorCounter - errorsBefore, 4);
}

TEST_F(NonVolatileAccess, BlocksStartingInTheHeadChecksumNeedPermission)
{
    oxtest::LogCapture log;
    const int errorsBefore = TrackObject::sErrorCounter;
    const char block[4] = {'a', 'b', 'c', 'd'};

    // Offset 15 is the last byte of the head checksum, so this block would reach from there into
    // the data. It is refused as a whole, as bytes 16 to 18 stay zero too, and without a log line
    // or a count.
    EXPECT_FALSE(NonVolatileBase::writeData(block, 15, 4, false));
    EXPECT_EQ(bytesAt(0, 32), QByteArray(32, '\0'));
    EXPECT_TRUE(log.lines().empty()) << log.dump();
    EXPECT_EQ(TrackObject::sErrorCounter, errorsBefore);

    // 16 is the first offset that needs no permission. The write at 0 below passes only because
    // its last argument is true.
    EXPECT_TRUE(NonVolatileBase::writeData(block, 16, 4, false));
    EXPECT_EQ(bytesAt(16, 4), QByteArray("abcd"));
    EXPECT_TRUE(NonVolatileBase::writeData(block, 0, 4, true));
    EXPECT_EQ(bytesAt(0, 4), QByteArray("abcd"));

    char back[4] = {};
    EXPECT_TRUE(NonVolatileBase::readData(back, 16, 4));
    EXPECT_EQ(QByteArray(back, 4), QByteArray("abcd"));
}

TEST_F(NonVolatileAccess, OpenFailureWarnsOnStandardErrorAndALaterOpenSucceeds)
{
    // Kept so that the same image can be put back after the file was removed.
    const QByteArray content = image();
    QFile::remove(framPath());
    // Captures the output of this one call; a failed open reports to standard error and not to the
    // log.
    testing::internal::CaptureStderr();
    // The result is the errno 2 of the message with its sign reversed, so callers can recognize a
    // failure by a negative number.
    EXPECT_EQ(NonVolatileBase::openFile(), -2);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(NonVolatileBase::isOpen());
    EXPECT_EQ(err, "[WARNING] Cannot create file '" + framPath().toStdString() +
                       "' i/o object errno: 2 (No such file or directory)\n");

    writeImage(content);
    // A failed open leaves nothing behind that would prevent the next one.
    EXPECT_GE(NonVolatileBase::openFile(), 0);
    EXPECT_TRUE(NonVolatileBase::isOpen());
    EXPECT_EQ(NonVolatileBase::mData.path(), framPath().toStdString());
}

// The device is opened while the library loads, before main: the root of
// the instrument paths must be known by then. A device that is missing is
// not reported there (a program asked for its usage alone says nothing of
// it); the using program's own open reports it.
TEST(NonVolatileLoadTime, DeviceIsOpenedBeforeMainBelowTheRootQuietly)
{
    struct Case
    {
        const char* name;
        bool framPresent;
    };
    const Case cases[] = {{"present", true}, {"missing", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        oxtest::TestRoot root;
        if (c.framPresent) {
            // Has to be written before the probe starts, since the probe opens the device while it
            // is being loaded.
            root.writeFile("/proc/spi-fram", QByteArray(32768, '\0'));
        }
        // A process of its own, because the loading of this test program is over before any test
        // can prepare a root.
        QProcess probe;
        probe.setProcessEnvironment(QProcessEnvironment::systemEnvironment()); // carries the root
        probe.start(QStringLiteral(FRAM_LOAD_PROBE), QStringList());
        ASSERT_TRUE(probe.waitForFinished(60000));
        EXPECT_EQ(probe.exitCode(), 0);
        const QString out = QString::fromUtf8(probe.readAllStandardOutput());
        const QString err = QString::fromUtf8(probe.readAllStandardError());
        const QString path = root.path("/proc/spi-fram");
        if (c.framPresent) {
            // The path is printed in both cases, which shows that the root was applied at load
            // time even where the open failed.
            EXPECT_EQ(out, "open=1 path=" + path + "\n");
            EXPECT_EQ(err, "");
        } else {
            EXPECT_EQ(out, "open=0 path=" + path + "\n");
            // Nothing may be printed here, whereas openFile() called by a program warns about the
            // same missing file.
            EXPECT_EQ(err, "");
        }
    }
}
