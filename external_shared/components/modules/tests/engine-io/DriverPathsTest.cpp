// The checks of the device and driver paths that the modules take from
// their configuration and open as root: below the device directories only,
// no escape through "..", links or world-writable directories, and only the
// kind of file each opening expects.

#include "DriverPaths.h"
#include "OxTestSupport.h"
#include "UnixSocketAddress.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// One row of the table below: a path, the use it is checked for and the expected verdict. The kind
// decides as much as the path: the socket "/dev/adc-sim" is accepted as SamplingDevice and
// SpiDevice but refused as AttributeFile and ChangeDevice.
struct PathCase
{
    // Becomes the last part of the test's name, so it must be unique within the table and hold
    // only letters, digits and underscores, as GoogleTest requires.
    const char* name;
    const char* path;
    acquisition::DriverPathKind kind;
    bool accepted;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// PathCase; without it a failing row would be printed as raw bytes.
void PrintTo(const PathCase& c, std::ostream* os)
{
    *os << c.name;
}

class DriverPathChecks : public ::testing::TestWithParam<PathCase>
{
};

TEST_P(DriverPathChecks, AcceptOnlyDevicesSocketsAndDriverFilesBelowTheDeviceDirectories)
{
    const PathCase c = GetParam();
    oxtest::TestRoot root;
    root.writeFile("/dev/plainfile", "x");
    root.writeFile("/opt/ox/oxdev/aron-mux/current_config", "");
    root.writeFile("/etc/secret", "x");
    // symlink creates no parent directory, so "/dev" must exist under the root by now. The link
    // itself lies in "/dev" while its target does not, which shows only when the link is followed.
    ASSERT_EQ(::symlink(root.path("/etc/secret").toLocal8Bit().constData(),
                        root.path("/dev/escape").toLocal8Bit().constData()),
              0);
    // This link starts and ends below "/opt/ox/oxdev", so following it leads to a permitted file;
    // it is the counterpart of "/dev/escape".
    ASSERT_EQ(::symlink(root.path("/opt/ox/oxdev/aron-mux/current_config").toLocal8Bit().constData(),
                        root.path("/opt/ox/oxdev/link").toLocal8Bit().constData()),
              0);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    // Binding alone creates the socket file; the test never listens on it, so the check must reach
    // its verdict without a connection.
    ASSERT_EQ(oxunix::bindTo(fd, root.path("/dev/adc-sim").toStdString()), 0);
    // Serves twice: as the parent of the "value" FIFO and as the directory that the AttributeFile
    // kind must refuse.
    root.makeDir("/opt/ox/oxdev/base-d_in1");
    ASSERT_EQ(::mkfifo(root.path("/dev/base-d_in1").toLocal8Bit().constData(), 0600), 0);
    ASSERT_EQ(::mkfifo(root.path("/opt/ox/oxdev/base-d_in1/value").toLocal8Bit().constData(), 0600), 0);
    // The path goes in without the root's prefix while the expected resolved path carries it, so
    // the check itself maps the path into the test's root.
    const acquisition::DriverPathCheck check = acquisition::checkDriverPath(QString::fromLatin1(c.path), c.kind);
    EXPECT_EQ(check.accepted, c.accepted) << c.path << ": " << check.reason.toStdString();
    if (check.accepted) {
        // Compared with the path as it was asked for: for "/opt/ox/oxdev/link" the result is the
        // link's own path, not its target's.
        EXPECT_EQ(check.resolved, root.path(QString::fromLatin1(c.path)));
    } else {
        EXPECT_FALSE(check.reason.isEmpty());
    }
    ::close(fd);
}

using K = acquisition::DriverPathKind;
// A missing file is accepted for SamplingDevice only, as "/dev/adc" shows; the other kinds refuse
// one. "/opt/ox/oxdevices/x" begins with the same characters as "/opt/ox/oxdev" yet is another
// directory.
INSTANTIATE_TEST_SUITE_P(
    Paths, DriverPathChecks,
    ::testing::Values(PathCase {"SimulatorSocket", "/dev/adc-sim", K::SamplingDevice, true},
                      PathCase {"DeviceNotThereYet", "/dev/adc", K::SamplingDevice, true}, // retried
                      PathCase {"PlainFile", "/dev/plainfile", K::SamplingDevice, false},
                      PathCase {"LinkOutOfDev", "/dev/escape", K::SamplingDevice, false},
                      PathCase {"OutsideDev", "/etc/secret", K::SamplingDevice, false},
                      PathCase {"DotDotOutOfDev", "/dev/../etc/secret", K::SamplingDevice, false},
                      PathCase {"Relative", "dev/adc", K::SamplingDevice, false},
                      PathCase {"Empty", "", K::SamplingDevice, false},
                      PathCase {"WorldWritableDir", "/dev/shm/adc", K::SamplingDevice, false},
                      PathCase {"DriverFile", "/opt/ox/oxdev/aron-mux/current_config", K::DriverFile, true},
                      PathCase {"DriverLinkInside", "/opt/ox/oxdev/link", K::DriverFile, true},
                      PathCase {"DriverFileMissing", "/opt/ox/oxdev/frequenz-mux/current_config", K::DriverFile, false},
                      PathCase {"DriverLinkOutOfDev", "/dev/escape", K::DriverFile, false},
                      PathCase {"DriverOutsideOxdev", "/opt/ox/oxdevices/x", K::DriverFile, false},
                      PathCase {"DriverOutsideOpt", "/etc/secret", K::DriverFile, false},
                      PathCase {"SpiSimulatorSocket", "/dev/adc-sim", K::SpiDevice, true},
                      PathCase {"SpiDeviceMissing", "/opt/ox/oxdev/option-1-rcm1", K::SpiDevice, false},
                      PathCase {"SpiPlainFile", "/dev/plainfile", K::SpiDevice, false},
                      PathCase {"SpiLinkOutOfDev", "/dev/escape", K::SpiDevice, false},
                      PathCase {"SpiOutsideDev", "/etc/secret", K::SpiDevice, false},
                      PathCase {"AttributeFile", "/opt/ox/oxdev/aron-mux/current_config", K::AttributeFile, true},
                      PathCase {"AttributeFifo", "/opt/ox/oxdev/base-d_in1/value", K::AttributeFile, true},
                      PathCase {"AttributeMissing", "/opt/ox/oxdev/base-d_out1/out", K::AttributeFile, false},
                      PathCase {"AttributeDirectory", "/opt/ox/oxdev/base-d_in1", K::AttributeFile, false},
                      PathCase {"AttributeLinkOutOfDev", "/dev/escape", K::AttributeFile, false},
                      PathCase {"AttributeSocket", "/dev/adc-sim", K::AttributeFile, false},
                      PathCase {"ChangeFifo", "/dev/base-d_in1", K::ChangeDevice, true},
                      PathCase {"ChangePlainFile", "/dev/plainfile", K::ChangeDevice, false},
                      PathCase {"ChangeMissing", "/dev/base-d_in2", K::ChangeDevice, false},
                      PathCase {"ChangeSocket", "/dev/adc-sim", K::ChangeDevice, false},
                      PathCase {"ChangeDotDot", "/dev/../etc/secret", K::ChangeDevice, false}),
    [](const ::testing::TestParamInfo<PathCase>& i) { return std::string(i.param.name); });

} // namespace
