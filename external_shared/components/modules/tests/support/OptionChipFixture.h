#pragma once
// One simulated ADE7953 option chip served at an option device path below a
// test's private root, with the SPI controller driver's directory that the
// chip driver looks for, and the configuration store of that root: the
// residual-current and temperature modules' tests reach their chip exactly
// as the program does.

#include "Ade7953Chip.h"
#include "Ade7953SimServer.h"
#include "OxData.h"
#include "OxTestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstring>

namespace optiontest {

class OptionChipTest : public ::testing::Test
{
protected:
    explicit OptionChipTest(const char* channel, const char* device) : mChannel(channel), mDevice(device) {}

    void SetUp() override
    {
        delete oxdata::OxData::getInstance(false);
        root.makeDir(QStringLiteral("/sys/bus/platform/drivers/omap2_mcspi"));
        root.makeDir(QStringLiteral("/opt/ox/oxdev"));
        ASSERT_TRUE(server.start(root.path(QString::fromLatin1(mDevice)).toStdString())) << std::strerror(errno);
        set(".spiDevice", QString::fromLatin1(mDevice));
    }
    void TearDown() override
    {
        server.stop();
        delete oxdata::OxData::getInstance(false);
    }

    oxdata::OxData* store() { return oxdata::OxData::getInstance(true); }
    void set(const char* key, const QVariant& value)
    {
        ASSERT_TRUE(store()->setValue(QByteArray(mChannel) + key, value)) << key;
    }
    void setRow(const char* key, int rows, const float* values)
    {
        ASSERT_TRUE(store()->setValues(QByteArray(mChannel) + key, rows, 6, values)) << key;
    }
    void setRow(const char* key, const int* values)
    {
        ASSERT_TRUE(store()->setValues(QByteArray(mChannel) + key, 1, 6, values)) << key;
    }
    int errors() const { return TrackObject::sErrorCounter.load() - mErrorsAtStart; }

    oxtest::TestRoot root;
    oxsim::Ade7953Chip chip;
    oxsim::Ade7953SimServer server {chip};
    const char* mChannel;
    const char* mDevice;
    int mErrorsAtStart = TrackObject::sErrorCounter.load();
};

} // namespace optiontest
