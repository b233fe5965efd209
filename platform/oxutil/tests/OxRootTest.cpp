/*
 * Checks which paths oxPath moves below OX_ROOT and which it returns unchanged, for std::string
 * and QString alike.
 */
#include "OxRoot.h"

#include <gtest/gtest.h>

#include <cstdlib>

TEST(OxRoot, PathsResolveBelowTheRootExceptOwnProcessAndSharedMemory)
{
    ::setenv("OX_ROOT", "/tmp/r/", 1);
    struct Case
    {
        const char* in;
        const char* out;
    };
    // The root ends in a slash that must not be doubled, and a path already below the root must
    // not be prefixed again.
    const Case cases[] = {
        {"/etc/ox", "/tmp/r/etc/ox"},
        {"/dev/adc", "/tmp/r/dev/adc"},
        {"/proc/spi-fram", "/tmp/r/proc/spi-fram"},
        {"/proc/self/exe", "/proc/self/exe"},
        {"/dev/shm/synRmsRmsOut", "/dev/shm/synRmsRmsOut"},
        {"relative/file", "relative/file"},
        {"/tmp/r/etc/ox", "/tmp/r/etc/ox"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(oxPath(std::string(c.in)), c.out) << c.in;
        EXPECT_EQ(oxPath(QString(c.in)), QString(c.out)) << c.in;
    }
    EXPECT_EQ(oxRoot(), "/tmp/r");

    ::unsetenv("OX_ROOT");
    // The variable has to be read anew here: a root remembered from the calls above would fail
    // these checks.
    EXPECT_EQ(oxPath("/etc/ox"), "/etc/ox");
    EXPECT_EQ(oxRoot(), "");
}
