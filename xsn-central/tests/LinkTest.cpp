// The radio link's line handling (framing, the firmware gate before the
// central's status frame) and the firmware-package list, in process.

#include "Cobs.h"
#include "DeviceInterface.h"
#include "OxTestSupport.h"
#include "TestZip.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <log4cxx/level.h>

#include <fcntl.h>
#include <unistd.h>

namespace {

// Gives the frame without its delimiter, which wire() adds. The spare room in the buffer is for
// the code bytes, one at the start and one more for each 254 bytes.
QByteArray encode(const QByteArray& frame)
{
    std::vector<unsigned char> out(static_cast<std::size_t>(frame.size()) + frame.size() / 254 + 2, 0);
    const std::size_t n =
        cobsEncode(reinterpret_cast<const unsigned char*>(frame.constData()), static_cast<std::size_t>(frame.size()),
                   out.data());
    return QByteArray(reinterpret_cast<const char*>(out.data()), static_cast<int>(n));
}

// The central's status frame: type 8, version 1.2, the hardware type in byte 4 and the revision in
// bytes 5 and 6, low byte first, so that 130 is 82 00. The right length is 12; another one makes
// the frame a mismatch. The test on the length keeps the writes inside a short frame.
QByteArray status(unsigned hw, unsigned revision, int length = 12)
{
    QByteArray f(length, '\0');
    f[0] = 0x08;
    f[1] = 1;
    f[2] = 2;
    if (length > 6) {
        f[4] = static_cast<char>(hw);
        f[5] = static_cast<char>(revision & 0xFF);
        f[6] = static_cast<char>(revision >> 8);
    }
    return f;
}

// The shortest sensor frame, a header of 24 bytes without samples. Its type byte is 0, so COBS has
// to carry zeros through the link unharmed.
QByteArray sensorFrame()
{
    QByteArray f(24, '\0');
    f[8] = 3;
    return f;
}

QByteArray wire(const QByteArray& frame) { return encode(frame) + QByteArray(1, '\0'); }

} // namespace

// The tests hand their bytes to feed() directly, in the test's own thread, so the signals and log
// lines of a frame are there as soon as feed() returns and no test has to wait.
class Link : public ::testing::Test
{
protected:
    oxtest::TestRoot root;
    oxtest::LogCapture log;
    QString pkgDir() const { return root.path("/opt/ox/share/ox-xsn-central/dfu_packages"); }
};

TEST_F(Link, FramesBeforeTheApprovedStatusFrameAreDropped)
{
    DeviceInterface di(root.path("/dev/ttyXSN"), root.path("/dev/ttyXSN_DFU"));
    QSignalSpy spy(&di, &DeviceInterface::dataReceived);
    // One chunk holds it all: a sensor frame that comes too early, three empty lines, the status
    // frame that opens the gate, and a sensor frame behind it. The status frame is passed on as
    // well, so two frames come out, and the gate has to open in the middle of the chunk.
    const QByteArray bytes = wire(sensorFrame()) + QByteArray(3, '\0') + wire(status(3, 0)) + wire(sensorFrame());
    di.feed(bytes.constData(), static_cast<std::size_t>(bytes.size()));
    ASSERT_EQ(spy.count(), 2);
    EXPECT_EQ(spy.at(0).at(0).toByteArray(), status(3, 0));
    EXPECT_EQ(spy.at(1).at(0).toByteArray(), sensorFrame());
    EXPECT_TRUE(di.firmwareApproved());
    // no package for the central's type: approved, with an error
    EXPECT_EQ(log.count("No DFU Package found.", log4cxx::Level::getError()), 1);
}

TEST_F(Link, MalformedLinesAndOverlongLinesAreDropped)
{
    struct Case
    {
        const char* name;
        QByteArray bytes;
        int frames;        // frames emitted
        int oversized;     // lines dropped for their length
    };
    // A malformed line whose first block decodes to 8 is no status frame.
    const QByteArray malformed8("\x02\x08\x05\x41", 4);
    // The limit is 4096 bytes, so 4097 is the shortest line that is dropped. Each case ends with a
    // good status frame, which shows that the link finds its place again at the next delimiter.
    const std::vector<Case> cases = {
        {"malformed line starting with 8", malformed8 + QByteArray(1, '\0') + wire(status(3, 0)), 1, 0},
        {"5000 bytes without delimiter, then a frame", QByteArray(5000, 'x') + QByteArray(1, '\0') + wire(status(3, 0)),
         1, 1},
        {"empty lines are skipped", QByteArray(4, '\0') + wire(status(3, 0)), 1, 0},
        // One line when the first is dropped, one with the count when a line
        // passes again; an empty line between them is no line.
        {"overlong lines in a row, then a frame",
         QByteArray(5000, 'x') + QByteArray(2, '\0') + QByteArray(4097, 'z') + QByteArray(1, '\0') +
             wire(status(3, 0)),
         1, 2},
    };
    for (const auto& c : cases) {
        log.clear();
        DeviceInterface di(root.path("/dev/ttyXSN"), root.path("/dev/ttyXSN_DFU"));
        QSignalSpy spy(&di, &DeviceInterface::dataReceived);
        di.feed(c.bytes.constData(), static_cast<std::size_t>(c.bytes.size()));
        EXPECT_EQ(spy.count(), c.frames) << c.name;
        // No assertion that ends the test here: the counts below still help to explain a case in
        // which no frame came out.
        if (spy.count() > 0) {
            EXPECT_EQ(spy.at(0).at(0).toByteArray(), status(3, 0)) << c.name;
        }
        EXPECT_EQ(di.oversizedLines(), c.oversized) << c.name;
        // The error is logged for the first dropped line of a row only. The second one just raises
        // the count, which the line at the end of the row reports; a row of one gets no such line.
        EXPECT_EQ(log.count("without delimiter", log4cxx::Level::getError()), c.oversized > 0 ? 1 : 0) << c.name;
        EXPECT_EQ(log.count("Ended after " + std::to_string(c.oversized) +
                            " lines in a row: Dropped a line of more than 4096 bytes without delimiter"),
                  c.oversized > 1 ? 1 : 0)
            << c.name << log.dump();
        // The malformed line decodes to an 8 before it breaks off. Taken for a short status frame,
        // it would send a working central into its boot loader.
        EXPECT_EQ(log.count("Length mismatch"), 0) << c.name;
        EXPECT_EQ(log.count("Set device in update mode..."), 0) << c.name;
    }
}

TEST_F(Link, StatusFrameOfTheWrongLengthCommandsUpdateMode)
{
    DeviceInterface di(root.path("/dev/ttyXSN"), root.path("/dev/ttyXSN_DFU"));
    di.stopThread(); // no pauses once stopped
    QSignalSpy spy(&di, &DeviceInterface::dataReceived);
    log.clear();
    QSignalSpy closed(&di, &DeviceInterface::device_disconnected);
    di.setConnectedForTest(true); // the frame came over an open link
    // A second status frame in the same read chunk came over the connection
    // the check has closed: no second update command, close or pause.
    const QByteArray bytes = wire(status(3, 0, 11)) + wire(status(3, 0, 11)) + wire(status(3, 0));
    // Two status frames of 11 bytes, then a good one. The first closes the connection, and what is
    // left of the chunk belongs to that connection: even the good frame is neither passed on nor
    // approved.
    di.feed(bytes.constData(), static_cast<std::size_t>(bytes.size()));
    EXPECT_EQ(spy.count(), 0);
    EXPECT_EQ(log.count("Length mismatch of data package central_status_uplink_t."), 1);
    EXPECT_EQ(log.count("Set device in update mode..."), 1);
    EXPECT_EQ(log.count("closed."), 1);
    EXPECT_EQ(closed.count(), 1);
    EXPECT_FALSE(di.firmwareApproved());
}

// The hub stops the link twice (at SIGTERM and when its event loop ends):
// an open device's close is logged once, a device never opened has none.
TEST_F(Link, AStopLogsTheCloseOfAnOpenDeviceOnce)
{
    for (const bool open : {false, true}) {
        SCOPED_TRACE(open ? "open" : "never opened");
        log.clear();
        DeviceInterface di(root.path("/dev/ttyXSN"), root.path("/dev/ttyXSN_DFU"));
        QSignalSpy closed(&di, &DeviceInterface::device_disconnected);
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        if (open) {
            // The link takes over both ends of the pipe here, so the test closes them itself only
            // in the other branch.
            di.useDescriptors(fds[0], fds[1]);
        } else {
            ::close(fds[0]);
            ::close(fds[1]);
        }
        di.stopThread();
        di.stopThread();
        EXPECT_EQ(log.count("Device " + root.path("/dev/ttyXSN").toStdString() + " closed."), open ? 1 : 0)
            << log.dump();
        EXPECT_EQ(closed.count(), open ? 1 : 0);
    }
}

TEST_F(Link, PackageNamesAndTheNewestPackage)
{
    const QString d = pkgDir();
    ASSERT_TRUE(xsntest::writePackage(d + "/sensors/xsn_sensor_app_0x1A_2_3_456.zip", "xsn_sensor_app.bin", 1000));
    ASSERT_TRUE(xsntest::writePackage(d + "/central/xsn_central_app_0x03_1.0.77.zip", "xsn_central_app.bin", 300));
    ASSERT_TRUE(xsntest::writePackage(d + "/other/xsn_central_app_0x03_1.0.78.zip", "xsn_central_app.bin", 300));
    ASSERT_TRUE(xsntest::writePackage(d + "/b/xsn_sensor_app_0x05-1-0-130.zip", "xsn_sensor_app.bin", 11));
    ASSERT_TRUE(xsntest::writePackage(d + "/a/xsn_sensor_app_0x05_1_0_120.zip", "xsn_sensor_app.bin", 10));
    ASSERT_TRUE(xsntest::writePackage(d + "/c/xsn_sensor_app_0x06_1_0_120.zip", "xsn_sensor_app.bin", 20));
    ASSERT_TRUE(xsntest::writePackage(d + "/d/xsn_sensor_app_0x06_1_1_120.zip", "xsn_sensor_app.bin", 21));
    ASSERT_TRUE(xsntest::writePackage(d + "/e/xsn_sensor_app_0x07_1_1.zip", "xsn_sensor_app.bin", 21));
    ASSERT_TRUE(xsntest::writePackage(d + "/e/xsn_sensor_app_0x08_1_1_99999.zip", "xsn_sensor_app.bin", 21));
    ASSERT_TRUE(xsntest::writePackage(d + "/f/xsn_sensor_app_0x09_1_1_5.zip", nullptr, 0));
    log.clear();
    // The constructor reads the package directory, so the packages have to be written before it.
    // The error for the archive without an image is therefore in the log at once.
    DeviceInterface di(root.path("/dev/ttyXSN"), root.path("/dev/ttyXSN_DFU"));
    EXPECT_EQ(log.count("Can't find app binary on zip file '", log4cxx::Level::getError()), 1);

    struct Case
    {
        unsigned hw;
        bool found;
        unsigned major, minor, revision, size;
    };
    // Only the revision decides which package is newest. For type 0x06 both have 120, and the
    // first one found stays although the other's minor version is higher (1.1 against 1.0).
    const std::vector<Case> sensors = {
        {0x1A, true, 2, 3, 456, 1000},
        {0x05, true, 1, 0, 130, 11},  // 130 over 120, found after it
        {0x06, true, 1, 0, 120, 20},  // equal revisions: first in name order
        {0x07, false, 0, 0, 0, 0},    // three parts
        {0x08, false, 0, 0, 0, 0},    // revision beyond 16 bits
        {0x09, true, 1, 1, 5, 0},     // no image inside: size 0, still listed
        {0x03, false, 0, 0, 0, 0},    // central packages are not sensor packages
    };
    for (const auto& c : sensors) {
        dfuPackage p;
        // The lookup has no result to test: when nothing is found it leaves the caller's package
        // as it was. The marker in the path shows this, and a caller can tell it only from the
        // fields.
        p.filePath = "untouched";
        di.getDFUPackageSensor(static_cast<std::uint8_t>(c.hw), p);
        if (!c.found) {
            EXPECT_EQ(p.filePath, "untouched") << c.hw;
            EXPECT_EQ(p.svnRevision, 0) << c.hw;
            continue;
        }
        EXPECT_EQ(p.hw_type, c.hw);
        EXPECT_EQ(p.versionMajor, c.major) << c.hw;
        EXPECT_EQ(p.versionMinor, c.minor) << c.hw;
        EXPECT_EQ(p.svnRevision, c.revision) << c.hw;
        EXPECT_EQ(p.appSize, c.size) << c.hw;
        EXPECT_TRUE(p.filePath.startsWith(d)) << c.hw;
    }
    const auto central = di.centralPackages();
    ASSERT_EQ(central.size(), 1); // the one outside "central" does not parse
    // Revision 78 in the directory "other" is higher, but it must not replace 77: a central
    // package counts only below "central".
    EXPECT_EQ(central[0].hw_type, 3);
    EXPECT_EQ(central[0].svnRevision, 77);
    EXPECT_EQ(central[0].appSize, 300u);
    dfuPackage c;
    EXPECT_TRUE(di.getDFUPackageCentral(3, &c));
    EXPECT_FALSE(di.getDFUPackageCentral(4, &c));
}

TEST_F(Link, CentralRevisionAgainstTheNewestPackage)
{
    ASSERT_TRUE(xsntest::writePackage(pkgDir() + "/central/xsn_central_app_0x03_1_0_130.zip", "xsn_central_app.bin", 8));
    struct Case
    {
        unsigned revision;
        bool approved;
    };
    // The revision must equal the newest package's, so a higher one (131) is refused like a lower
    // one (129). Revision 0 is the exception and passes whatever the package says.
    for (const Case& c : std::vector<Case>{{0, true}, {130, true}, {131, false}, {129, false}}) {
        DeviceInterface di(root.path("/dev/ttyXSN"), root.path("/dev/ttyXSN_DFU"));
        // Once stopped, the link makes no pauses when it refuses a revision. The log is cleared
        // after the stop, so the counts below come from the status frame alone.
        di.stopThread();
        log.clear();
        QSignalSpy spy(&di, &DeviceInterface::dataReceived);
        const QByteArray bytes = wire(status(3, c.revision));
        di.feed(bytes.constData(), static_cast<std::size_t>(bytes.size()));
        EXPECT_EQ(di.firmwareApproved(), c.approved) << c.revision;
        EXPECT_EQ(spy.count(), c.approved ? 1 : 0) << c.revision;
        EXPECT_EQ(log.count("Set device in update mode..."), c.approved ? 0 : 1) << c.revision;
        if (!c.approved) {
            EXPECT_EQ(log.count("Firmware (SVN Revision) of device (" + std::to_string(c.revision) +
                                ") is not equal to newest DFU Package (130)."),
                      1);
        }
        // The device line is logged for a refused central too. Its 1.2 comes from bytes 1 and 2 of
        // the frame.
        EXPECT_EQ(log.count("Device HW-Type: 0x3 FW: 1.2-" + std::to_string(c.revision)), 1);
    }
}
