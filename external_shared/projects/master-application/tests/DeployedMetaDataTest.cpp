// The deployed meta data in both forms (the XML source and the DAT form the
// build makes of it): the value names that four-part sources pick values by
// stand at the positions the producing modules fill.

#include <MetaDataParser.h>
#include <OxData.h>
#include <OxTestSupport.h>
#include <RmsOutIndex.h>
#include <SignalInfo.h>
#include <SystemTypeUtils.h>

#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

// One run of the parameterised tests: the name becomes part of the test's name, the path selects
// which form is read.
struct Form {
    const char* name;
    QString dat; // empty: the XML form is read
};

// Found by GoogleTest through the argument's namespace; without it a failure message would show
// the parameter as raw bytes.
void PrintTo(const Form& form, std::ostream* out)
{
    *out << form.name;
}

// Gives the suffix of the test name, "Xml" or "Dat". GoogleTest accepts only unique names of
// letters, digits and underscores here.
std::string formName(const ::testing::TestParamInfo<Form>& info)
{
    return info.param.name;
}

// Parses the meta data anew for each test and form, and gives the tests an output's value names in
// two shapes: as the SignalInfo looks them up and as the raw list from the parser.
class DeployedMetaData : public ::testing::TestWithParam<Form>
{
protected:
    void SetUp() override
    {
        const QString xml = QStringLiteral(OX_DEPLOY_SRC "/meta.xml");
        // The XML run passes a DAT path that is not meant to exist, which leaves the parser only
        // the XML source to read.
        const QString dat = GetParam().dat.isEmpty() ? QStringLiteral(OX_DEPLOY_DIR "/no-such-meta.dat")
                                                     : GetParam().dat;
        // The parser gets the XML path in both runs, so without this check a DAT file that was not
        // built could go unnoticed, with the XML read in its place.
        if (!GetParam().dat.isEmpty()) {
            ASSERT_TRUE(QFileInfo::exists(dat)) << dat.toStdString();
        }
        ASSERT_TRUE(parser.parseMetaFile(dat, xml));
    }

    // The output's value names as the channel keeps them.
    std::unique_ptr<SignalInfo> output(const char* channel, const char* name)
    {
        MetaChannelData data;
        // ASSERT macros work only in functions returning void, so a failure is recorded and null
        // returned; the callers assert on the pointer before they use it.
        if (!parser.getMetaChannel(channel, data)) {
            ADD_FAILURE() << "no channel " << channel;
            return nullptr;
        }
        for (const MetaSignalData& port : data.signalData) {
            // A port of the right name but without a signature is passed over and the search goes
            // on.
            if (port.name == name && !port.signalSignature.isEmpty()) {
                auto info = std::make_unique<SignalInfo>(port.signalSignature, port.contentType);
                info->createXtqValueNames(port.xtqValueNames);
                names = port.xtqValueNames;
                return info;
            }
        }
        ADD_FAILURE() << "no output " << name << " of " << channel;
        return nullptr;
    }

    MetaDataParser parser;
    // Raw value names of the output found last; a further successful call of output() replaces
    // them.
    std::vector<MetaXtqValueName> names;
};

TEST_P(DeployedMetaData, EveryIntervalValueOfTheRmsModuleIsNamedAtItsPosition)
{
    std::unique_ptr<SignalInfo> out = output("rms", "out");
    ASSERT_NE(out, nullptr);
    // Must hold before the loop, which indexes the raw list up to this count.
    ASSERT_EQ(names.size(), size_t(rmsout::kOutNumValues));
    for (int i = 0; i < rmsout::kOutNumValues; ++i) {
        const QString name = QString::fromLatin1(rmsout::kOutValueNames[i]);
        // Checked both ways: the lookup by name must give the position, and the raw entry at that
        // position must carry the name.
        EXPECT_EQ(out->getIndex(name), i) << name.toStdString();
        EXPECT_EQ(names[size_t(i)].name.toStdString(), name.toStdString()) << "entry " << i;
    }
    // The positions the consumers of later steps take.
    const struct {
        const char* name;
        // Some indexes are offsets from the first value of a group: Q3 is two after Q1, and
        // Q4Export three after Q1Export.
        int index;
    } anchors[] = {{"U1N", rmsout::kOutU1N}, {"Q", rmsout::kOutQ}, {"Q3", rmsout::kOutQ1 + 2},
                   {"Frequency", rmsout::kOutFrequency}, {"MinUNomU31", rmsout::kOutMinUNom + 6},
                   {"Q4Export", rmsout::kOutQ1Export + 3}, {"MeanUphPh", rmsout::kOutMeanUphPh}};
    for (const auto& a : anchors) {
        EXPECT_EQ(out->getIndex(QString::fromLatin1(a.name)), a.index) << a.name;
    }
    EXPECT_EQ(out->getIndex(QStringLiteral("u1n")), -1) << "names are compared exactly";
}

TEST_P(DeployedMetaData, ThePhaseVoltagesAndTheSamplingFrequencyAreNamed)
{
    std::unique_ptr<SignalInfo> uxn = output("rms", "out_uxn");
    ASSERT_NE(uxn, nullptr);
    const char* phases[] = {"U1N", "U2N", "U3N", "UNE"};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(uxn->getIndex(QString::fromLatin1(phases[i])), i) << phases[i];
    }
    std::unique_ptr<SignalInfo> sampling = output("adcReader", "sampling_frequency");
    ASSERT_NE(sampling, nullptr);
    EXPECT_EQ(sampling->getIndex(QStringLiteral("f")), 0);
}

// The distortion powers take the fundamental's reactive powers by name.
TEST_P(DeployedMetaData, TheReactivePowersOfTheFundamentalAreNamed)
{
    std::unique_ptr<SignalInfo> out = output("fft", "out");
    ASSERT_NE(out, nullptr);
    // Hides the fixture's member of the same name within this test. The four names must stand
    // together: Q at 15, Q1 at 16, Q2 at 17 and Q3 at 18.
    const char* names[] = {"Q", "Q1", "Q2", "Q3"};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(out->getIndex(QString::fromLatin1(names[i])), 15 + i) << names[i];
    }
}

// Every TEST_P above runs twice, once for each form.
INSTANTIATE_TEST_SUITE_P(Forms, DeployedMetaData,
                         ::testing::Values(Form {"Xml", QString()}, Form {"Dat", QStringLiteral(OX_DEPLOY_DIR "/meta.dat")}),
                         formName);

// The store's measured-value table of deploy/, read by the store itself:
// every value of "rms.rms.out" as "rms.rms.<value name in lower case>" at
// its position, with the quantity id of its name.
TEST(DeployedMeasuredValues, EveryIntervalValueIsDescribedAtItsPositionWithItsQuantity)
{
    oxtest::TestRoot root;
    QFile file(QStringLiteral(OX_DEPLOY_SRC "/measured-values.json"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // The table has to be in place under the test root before the store is created below.
    root.writeFile(QStringLiteral("/etc/ox/config/measured-values.json"), file.readAll());
    // Drops an instance left from earlier, so that the store requested next is a new one that
    // reads this table.
    delete oxdata::OxData::getInstance(false);
    oxdata::OxData* store = oxdata::OxData::getInstance(true);
    for (int i = 0; i < rmsout::kOutNumValues; ++i) {
        const QByteArray name = QByteArray(rmsout::kOutValueNames[i]);
        // Only the key is in lower case: "U1N" is looked up as "rms.rms.u1n", while the quantity
        // id is derived from the name as spelled in the list.
        const DataMeasType type = store->getDataMeasType("rms.rms." + name.toLower());
        EXPECT_TRUE(type.isValid()) << name.constData();
        EXPECT_EQ(type.position(), i) << name.constData();
        EXPECT_EQ(type.quantity(), SystemTypeUtils::quantityId(name.constData())) << name.constData();
        EXPECT_DOUBLE_EQ(type.interval(), 0.2) << name.constData();
    }
    // Fixed constants as a second measure: the loop takes its expected ids from quantityId(), so
    // it would not show an error made there and in the store alike.
    EXPECT_EQ(store->getDataMeasType("rms.rms.u1n").quantity(), SystemTypeUtils::QuantityU1N);
    EXPECT_EQ(store->getDataMeasType("rms.rms.s3").quantity(), SystemTypeUtils::QuantityS3);
    delete store;
}

} // namespace
