/*
 * Exercises opening and closing through FileUtils against files in a temporary root, with plain
 * QFile objects and with OxDevice. The caller passes the address of its pointer: a null pointer
 * gets a new object on success and stays null on failure, while an existing object is closed and
 * used again. Failures are judged by the return value, the handle, the log and the TrackObject
 * counters together. Those counters are static, so each check compares against a value taken just
 * before the calls.
 */
#include "FileUtils.h"
#include "OxDevice.h"
#include "OxTestSupport.h"

#include <QFile>

#include <gtest/gtest.h>

namespace {

using log4cxx::Level;

class FileUtilsTest : public ::testing::Test
{
protected:
    oxtest::TestRoot root;
    oxtest::LogCapture capture;
};

} // namespace

TEST_F(FileUtilsTest, FailuresAreLoggedWithTheKindAndCreatedObjectsDropped)
{
    root.writeFile("/etc/ox/present.txt", "content");
    // A directory exists but cannot be opened as a device, so it gets past the existence check and
    // reaches the second kind of failure.
    root.makeDir("/dev/adc-dir");
    const QString missing = root.path("/etc/ox/missing.txt");
    const QString directory = root.path("/dev/adc-dir");

    enum Opener { Plain, DriverFile, Device };
    struct Case
    {
        const char* what;
        Opener opener;
        QString path;
        bool preexisting;
        // Only the start of the message. The text after the final colon and space gives a reason
        // that is not compared.
        std::string expected;
    };
    const Case cases[] = {
        {"missing plain file", Plain, missing, false,
         "openFileInternal : Die Datei '" + missing.toStdString() + "' existiert nicht."},
        {"missing plain file, caller's object", Plain, missing, true,
         "openFileInternal : Die Datei '" + missing.toStdString() + "' existiert nicht."},
        {"missing driver file", DriverFile, missing, false,
         "openFileInternal : Das I/O-Device '" + missing.toStdString() + "' existiert nicht."},
        {"device that cannot be opened", Device, directory, false,
         "openFileInternal : Das I/O-Device '" + directory.toStdString() + "' kann nicht geöffnet werden: "},
        {"device that cannot be opened, caller's object", Device, directory, true,
         "openFileInternal : Das I/O-Device '" + directory.toStdString() + "' kann nicht geöffnet werden: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        capture.clear();
        const int errors = TrackObject::sErrorCounter;
        bool ok = true;
        QFile* own = nullptr;
        if (c.opener == Device) {
            OxDevice* device = c.preexisting ? new OxDevice(root.path("/etc/ox/present.txt")) : nullptr;
            OxDevice* given = device;
            // The object is already open on a good file, so the failing call has something to
            // close and rename.
            if (given) {
                ASSERT_TRUE(given->open(QIODevice::ReadOnly));
            }
            ok = FileUtils::openDriverFile(&device, c.path, QIODevice::ReadOnly);
            // Null must stay null, and a caller's object must keep its address: a failed open
            // neither leaks a new object nor deletes one it was given.
            EXPECT_EQ(device, given);
            own = device;
        } else {
            QFile* file = c.preexisting ? new QFile(root.path("/etc/ox/present.txt")) : nullptr;
            QFile* given = file;
            if (given) {
                ASSERT_TRUE(given->open(QIODevice::ReadOnly));
            }
            ok = c.opener == Plain ? FileUtils::openFile(&file, c.path, QIODevice::ReadOnly)
                                   : FileUtils::openDriverFile(&file, c.path, QIODevice::ReadOnly);
            EXPECT_EQ(file, given);
            own = file;
        }
        EXPECT_FALSE(ok);
        if (own) {
            // A caller's object comes back closed and already carries the name of the file that
            // failed, not that of present.txt.
            EXPECT_FALSE(own->isOpen());
            EXPECT_EQ(own->fileName(), c.path);
            delete own;
        }
        EXPECT_EQ(TrackObject::sErrorCounter, errors + 1);
        const auto lines = capture.lines();
        // Must stop here on a mismatch, because the lines below index the first entry.
        ASSERT_EQ(lines.size(), 1u) << capture.dump();
        EXPECT_EQ(lines[0].logger, "FileUtils");
        EXPECT_TRUE(lines[0].level->equals(Level::getError()));
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test.
        EXPECT_EQ(lines[0].message.rfind(c.expected, 0), 0u) << lines[0].message;
    }
}

TEST_F(FileUtilsTest, NullHandleIsFatal)
{
    const int fatals = TrackObject::sFatalCounter;
    EXPECT_FALSE(FileUtils::openFile(nullptr, root.path("/etc/ox/x"), QIODevice::ReadOnly));
    // The cast names the handle type, as openDriverFile is used with both QFile and OxDevice
    // handles and a bare nullptr would not say which is meant.
    EXPECT_FALSE(FileUtils::openDriverFile(static_cast<OxDevice**>(nullptr), root.path("/dev/x"), QIODevice::ReadOnly));
    EXPECT_EQ(TrackObject::sFatalCounter, fatals + 2);
    EXPECT_EQ(capture.count("openFileInternal : Ungültiger File-Pointer.", Level::getFatal()), 2) << capture.dump();
}

TEST_F(FileUtilsTest, OpensPlainFilesAndDevicesAndClosesThem)
{
    root.writeFile("/etc/ox/present.txt", "content");
    const QString path = root.path("/etc/ox/present.txt");

    QFile* file = nullptr;
    ASSERT_TRUE(FileUtils::openFile(&file, path, QIODevice::ReadOnly));
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->readAll(), "content");
    // Reusing the object for another open closes it first.
    ASSERT_TRUE(FileUtils::openFile(&file, path, QIODevice::ReadOnly));
    EXPECT_EQ(file->readAll(), "content");
    FileUtils::closeFile(file);
    EXPECT_FALSE(file->isOpen());
    // Closing a closed file and closing null are both accepted, and the empty log checked at the
    // end covers these calls too.
    FileUtils::closeFile(file);
    FileUtils::closeFile(nullptr);
    delete file;

    OxDevice* device = nullptr;
    ASSERT_TRUE(FileUtils::openDriverFile(&device, path, QIODevice::ReadOnly));
    ASSERT_NE(device, nullptr);
    // Exactly the seven characters of "content" with no terminator, hence the explicit length when
    // the string is built.
    char buffer[7] = {};
    EXPECT_EQ(device->readContinuous(7, buffer, 1000), OxDevice::ReadNoError);
    EXPECT_EQ(std::string(buffer, 7), "content");
    FileUtils::closeFile(device);
    EXPECT_FALSE(device->isOpen());
    delete device;
    EXPECT_TRUE(capture.lines().empty()) << capture.dump();
    EXPECT_EQ(FileUtils::getInstance(), FileUtils::getInstance());
}
