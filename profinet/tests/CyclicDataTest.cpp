// The gateway's device nodes and cyclic exchange: the nodes from the read
// groups over an image buffer, the system-state word and the netX steps of
// each cycle, and the copy of the values out of a real attached process image
// (the image fixture ox-process-image and a mock of "ox.CommandServices").
#include "CyclicData.h"
#include "DeviceNodes.h"
#include "MbCharacteristics.h"
#include "ParamFixture.h"
#include "ParamStore.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// One application object for the whole program, made by the first test that needs it.
// QCoreApplication keeps references to argc and argv, so these are static as well.
QCoreApplication& app()
{
    static int argc = 1;
    static char name[] = "ox_profinet_cyclic_tests";
    static char* argv[] = {name, nullptr};
    static QCoreApplication a(argc, argv);
    return a;
}

std::vector<std::uint32_t> gSteps;

// Stands in for CyclicData::sCyclicStep and reports success, so the order of the netX steps can be
// compared without running them.
NETX_RESULT recordStep(std::uint32_t step)
{
    gSteps.push_back(step);
    return 0;
}

// Parameter ids run parallel to the value numbers: 5001 is 0x40018001, so 5014 is 0x4001800E.
// Gives null for a number without a parameter.
const PARAM_DATA_T* valueParam(std::uint32_t number)
{
    for (const PARAM_DATA_T* p : param_user_aptParamList)
        if (p->ulId == DeviceNodes::kValueIdBase + number)
            return p;
    return nullptr;
}

std::uint32_t systemStateParam()
{
    // The preset makes a read that left the variable untouched stand out in the comparison.
    std::uint32_t v = 0xDEADBEEF;
    EXPECT_EQ(PARAM_USER_Parameter(&PARAM_USER_tSYSTEM_STATE, 0, PARAM_OP_READ, &v, sizeof v, 0), 0u);
    return v;
}

// T has to match the parameter's data type, because its size is passed as the buffer length: float
// for 5001, double for 5252. A missing parameter fails the test and yields 0.
template <typename T>
T paramValue(std::uint32_t number)
{
    T v {};
    const PARAM_DATA_T* p = valueParam(number);
    EXPECT_NE(p, nullptr);
    if (p) {
        EXPECT_EQ(PARAM_USER_Parameter(p, 0, PARAM_OP_READ, &v, sizeof v, 0), 0u);
    }
    return v;
}

void cycle(CyclicData& data, bool timeout)
{
    // The slot is called by name through the meta-object. The direct connection runs it before
    // this returns, so callers can look at the results at once. A failed assertion leaves only
    // this helper, not the calling test.
    ASSERT_TRUE(QMetaObject::invokeMethod(&data, "updateData", Qt::DirectConnection, Q_ARG(bool, timeout)));
}

class CyclicTest : public paramtest::ParamFixture
{
protected:
    void SetUp() override
    {
        app();
        ParamFixture::SetUp();
        gSteps.clear();
        // The step hook and the read groups are global. Both are saved here and put back in
        // TearDown, so tests may edit the table freely.
        mSavedStep = CyclicData::sCyclicStep;
        CyclicData::sCyclicStep = recordStep;
        mGroups = gMbRegGroupsR;
    }
    void TearDown() override
    {
        gMbRegGroupsR = mGroups;
        CyclicData::sCyclicStep = mSavedStep;
        ParamFixture::TearDown();
    }

private:
    NETX_RESULT (*mSavedStep)(std::uint32_t) = nullptr;
    std::vector<MbReadGroupInfo> mGroups;
};

// ---- nodes over an image buffer

TEST_F(CyclicTest, NodesFollowTheTableOneValueEach)
{
    std::vector<unsigned char> image(504844);
    DeviceNodes nodes;
    ASSERT_TRUE(nodes.initialize(image.data()));
    ASSERT_EQ(nodes.nodes().size(), 252u);
    struct Case
    {
        std::size_t node;
        std::uint32_t id;
        std::size_t offset;
        std::uint32_t type;
    };
    // 5001: value 0 of rms.rms.out (record 26548); 5014: its value 49;
    // 5221: the first double (meter_standard.meter_p_qdr14.ht, record
    // 496912); 5252: meter_user.meter12.lt (record 497200 + 11 x 72 + 36).
    const Case cases[] = {
        {0, 0x40018001u, 26560, PARAM_DT_FLOAT},
        {13, 0x4001800Eu, 26548 + 12 + 49 * 4, PARAM_DT_FLOAT},
        {219, 0x400180DCu, 848 + 12, PARAM_DT_FLOAT},
        {220, 0x400180DDu, 496912 + 12, PARAM_DT_DOUBLE},
        {251, 0x400180FCu, 497200 + 11 * 72 + 36 + 12, PARAM_DT_DOUBLE},
    };
    // An address is the record's start, plus 12 bytes in front of the values, plus the index times
    // the value size: value 49 of record 26548 lies at 26548 + 12 + 196 = 26756.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.node);
        const DeviceNode& n = nodes.nodes()[c.node];
        EXPECT_EQ(n.paramDef->ulId, c.id);
        EXPECT_EQ(n.paramDef->ulDataType, c.type);
        EXPECT_EQ(n.elementIndex, 0u);
        EXPECT_EQ(n.valueAddress, image.data() + c.offset);
    }
    // The ids have no gaps: 252 nodes from 0x40018001 end at 0x400180FC.
    for (std::size_t i = 1; i < nodes.nodes().size(); ++i)
        EXPECT_EQ(nodes.nodes()[i].paramDef->ulId, nodes.nodes()[i - 1].paramDef->ulId + 1);
}

TEST_F(CyclicTest, RecordsOutsideTheValueNumbersGiveNoNode)
{
    // Two registers make one float. The entries are static because the groups hold a pointer to
    // them until TearDown restores the table.
    static MbReadEntry words[2] = {{100u, nullptr}, {102u, nullptr}};
    gMbRegGroupsR.insert(gMbRegGroupsR.begin(), {4999u, 2u, 0u, words});
    // Inserted in front of the last group, so that group keeps its place at the end. 4999 and 6000
    // lie below and above the value numbers, and both are skipped without an error.
    gMbRegGroupsR.insert(gMbRegGroupsR.end() - 1, {6000u, 2u, 0u, words});
    std::vector<unsigned char> image(504844);
    DeviceNodes nodes;
    ASSERT_TRUE(nodes.initialize(image.data()));
    EXPECT_EQ(nodes.nodes().size(), 252u);
    EXPECT_EQ(nodes.nodes().front().paramDef->ulId, 0x40018001u);
    EXPECT_EQ(nodes.nodes().back().paramDef->ulId, 0x400180FCu);
}

TEST_F(CyclicTest, AValueWithoutParameterLeavesNoNodes)
{
    static MbReadEntry words[2] = {{100u, nullptr}, {102u, nullptr}};
    // 5300 is a value number without a PROFINET parameter.
    gMbRegGroupsR.insert(gMbRegGroupsR.end() - 1, {5300u, 2u, 0u, words});
    std::vector<unsigned char> image(504844);
    DeviceNodes nodes;
    const int errors = TrackObject::sErrorCounter;
    // One value without a parameter fails the whole set-up: the nodes already possible for the
    // other 252 values are not kept, and one error is logged.
    EXPECT_FALSE(nodes.initialize(image.data()));
    EXPECT_TRUE(nodes.nodes().empty());
    EXPECT_EQ(TrackObject::sErrorCounter, errors + 1);
    EXPECT_EQ(nodes.getUserParamDef(0x40018001u), valueParam(5001));
    // No image attached: nothing to point into.
    gMbRegGroupsR.erase(gMbRegGroupsR.end() - 2);
    // The group added above sits second from the end and has just been removed, so the null image
    // is the only reason left for failing.
    EXPECT_FALSE(nodes.initialize(nullptr));
    EXPECT_TRUE(nodes.nodes().empty());
}

TEST_F(CyclicTest, MismatchedElementCountStopsTheProgram)
{
    static MbReadEntry words[4] = {{100u, nullptr}, {102u, nullptr}, {104u, nullptr}, {106u, nullptr}};
    gMbRegGroupsR[0].registerCount = 4; // two floats where the parameter has one
    gMbRegGroupsR[0].entries = words;
    std::vector<unsigned char> image(504844);
    DeviceNodes nodes;
    EXPECT_DEATH(nodes.initialize(image.data()), "maxNdx == userParam->usNumberOfElements");
}

// ---- cycles without an image

TEST_F(CyclicTest, SystemStateAndStepsOfEachCycle)
{
    // Neither initialize nor start is called: a cycle keeps the state word and runs its steps
    // without an attached image.
    CyclicData data;
    // (time-out, state word after the cycle), from state 0.
    const std::pair<bool, std::uint32_t> cycles[] = {{false, 3}, {false, 1}, {true, 2}, {true, 0}, {false, 3},
                                                     {true, 0}};
    std::vector<std::uint32_t> steps;
    // Bit 0 is set in a cycle without time-out, and bit 1 flips in each cycle. From 0, a good
    // cycle gives 3 and the next good one 1; a time-out then gives 2 and another one 0.
    for (const auto& c : cycles) {
        SCOPED_TRACE(testing::Message() << "timeout " << c.first << " -> " << c.second);
        cycle(data, c.first);
        EXPECT_EQ(data.systemState(), c.second);
        EXPECT_EQ(systemStateParam(), c.second);
        // Both steps run in order in each cycle, after a time-out too.
        steps.push_back(0);
        steps.push_back(1);
        EXPECT_EQ(gSteps, steps);
    }
}

TEST_F(CyclicTest, StartBeforeInitializeStopsTheProgram)
{
    CyclicData data;
    EXPECT_DEATH(data.start(), "true == mIsInitialized");
}

// ---- against the image fixture

class Peer
{
public:
    explicit Peer(const QString& program, const QStringList& args = {}) { mProcess.start(program, args); }
    ~Peer()
    {
        if (mProcess.state() != QProcess::NotRunning) {
            // Ends the program by closing its input and asking it to terminate; it is killed only
            // if it is still running after 30 s.
            mProcess.closeWriteChannel();
            mProcess.terminate();
            if (!mProcess.waitForFinished(30000)) {
                mProcess.kill();
                mProcess.waitForFinished(5000);
            }
        }
    }
    // The next line starting with prefix, within 30 s.
    QByteArray line(const QByteArray& prefix)
    {
        // Lines that do not match are dropped, so callers have to ask in the order in which the
        // program prints. The result is empty when the time runs out or the program ends first.
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 30000) {
            while (mProcess.canReadLine()) {
                const QByteArray l = mProcess.readLine().trimmed();
                if (l.startsWith(prefix))
                    return l;
            }
            // Output still buffered when the program ends is read before giving up.
            if (mProcess.state() == QProcess::NotRunning && !mProcess.canReadLine())
                break;
            mProcess.waitForReadyRead(50);
        }
        return {};
    }
    QByteArray command(const QByteArray& text, const QByteArray& prefix)
    {
        mProcess.write(text + "\n");
        mProcess.waitForBytesWritten(5000);
        return line(prefix);
    }

private:
    QProcess mProcess;
};

bool waitUntil(const std::function<bool()>& cond, int ms = 30000)
{
    QElapsedTimer t;
    t.start();
    // Events are processed while waiting, because the connection to the image and the paced cycles
    // advance through this thread's event loop. The condition is evaluated once more after the
    // time-out.
    while (!cond() && t.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return cond();
}

TEST_F(CyclicTest, CopiesTheValuesOutOfTheAttachedImage)
{
    const QString fixture = QString::fromLocal8Bit(qgetenv("OX_PROCESS_IMAGE"));
    const QString mockScript = QString::fromLocal8Bit(qgetenv("OX_COMMAND_SERVICES_MOCK"));
    ASSERT_FALSE(fixture.isEmpty()) << "OX_PROCESS_IMAGE names no image fixture";
    ASSERT_FALSE(mockScript.isEmpty()) << "OX_COMMAND_SERVICES_MOCK names no bus mock";
    // The image starts first because the mock is given its key, the second word of the line "key
    // ...". Locals are destroyed in reverse order, so data goes before both programs.
    Peer image(fixture);
    const QByteArray key = image.line("key");
    ASSERT_FALSE(key.isEmpty()) << "the image fixture said no key";
    QTemporaryDir tmp;
    Peer mock(QStringLiteral("/usr/bin/python3"),
              {QStringLiteral("-B"), mockScript, QString::fromLatin1(key.split(' ').value(1)), tmp.filePath("calls"),
               tmp.filePath("answers")});
    ASSERT_EQ(mock.line("ready"), QByteArray("ready"));

    CyclicData data;
    ASSERT_TRUE(data.initialize());
    // initialize returns before the image is attached; the nodes are built when connected()
    // arrives through the event loop.
    ASSERT_TRUE(waitUntil([&] { return data.deviceNodes().nodes().size() == 252u; }));
    EXPECT_EQ(data.deviceNodes().nodes()[0].valueAddress, data.coreIo().piData() + 26560);

    // rms.rms.out values 0-3 carry 5001-5004, value 49 carries 5014;
    // meter_user.meter12.lt value 0 carries 5252.
    QByteArray rms = "set rms.rms.out";
    // Value i is 1.5 + i, so value 3 is 4.5; only value 49 departs from this and cannot be
    // mistaken for a neighbour.
    for (int i = 0; i < 50; ++i)
        rms += " " + QByteArray::number(i == 49 ? -7.25 : 1.5 + i);
    ASSERT_EQ(image.command(rms, "stored"), QByteArray("stored 1"));
    ASSERT_EQ(image.command("set meter_user.meter12.lt 123456789.125 2 3", "stored"), QByteArray("stored 1"));
    cycle(data, false);
    EXPECT_EQ(paramValue<float>(5001), 1.5f);
    EXPECT_EQ(paramValue<float>(5004), 4.5f);
    EXPECT_EQ(paramValue<float>(5014), -7.25f);
    // 123456789.125 is exact as a double but not as a float, so a copy through a float would show
    // here.
    EXPECT_EQ(paramValue<double>(5252), 123456789.125);
    EXPECT_EQ(systemStateParam(), 3u);

    // A time-out cycle copies nothing.
    ASSERT_EQ(image.command("set rms.rms.out 99", "stored"), QByteArray("stored 1"));
    cycle(data, true);
    // The image already holds 99, but the parameter keeps 1.5 until the next cycle without
    // time-out.
    EXPECT_EQ(paramValue<float>(5001), 1.5f);
    EXPECT_EQ(systemStateParam(), 0u);
    cycle(data, false);
    EXPECT_EQ(paramValue<float>(5001), 99.0f);

    // A second connected() builds nothing: a further group stays unseen.
    static MbReadEntry words[2] = {{26560u, nullptr}, {26562u, nullptr}};
    gMbRegGroupsR.insert(gMbRegGroupsR.end() - 1, {5253u, 2u, 0u, words});
    emit data.coreIo().connected();
    EXPECT_EQ(data.deviceNodes().nodes().size(), 252u);

    // The change condition paces the cycles.
    ASSERT_TRUE(data.start());
    // No cycle is called by hand from here on, so 42 can only arrive through the cycles that
    // start() set going. Several may run during the wait, hence only the first two steps are
    // compared.
    gSteps.clear();
    ASSERT_EQ(image.command("set rms.rms.out 42", "stored"), QByteArray("stored 1"));
    ASSERT_EQ(image.command("sync", "synced"), QByteArray("synced"));
    ASSERT_TRUE(waitUntil([&] { return paramValue<float>(5001) == 42.0f; }));
    ASSERT_GE(gSteps.size(), 2u);
    EXPECT_EQ(gSteps[0], 0u);
    EXPECT_EQ(gSteps[1], 1u);
}

} // namespace
