// The remote-value channels: the records their setters emit, and the
// operator settings they take from the configuration store at
// initialisation (and only there).

#include "ChannelBaseRemoteBTQ.h"
#include "DBUSUserInfo.h"
#include "DatabaseInterface.h"
#include "MoCaFactory.h"
#include "MoCaItem.h"
#include "OxData.h"
#include "OxTestSupport.h"
#include "QualityFlags.h"
#include "RemoteChannels.h"
#include "RemoteModules.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QMetaType>
#include <QProcess>
#include <QThread>

#include <gtest/gtest.h>

#include <time.h>

#include <memory>
#include <vector>

namespace {

// Builds remote channels directly and follows two paths: a setter call with a caller until its
// record arrives at a connected lambda, and keys placed in the configuration store until
// initialize() has taken them. Both paths meet in the operator event test, which reads the
// resulting row back from a real database file. The tests share the process-wide store behind
// OxData::getInstance, so the fixture deletes it around each test. Keys have to be set before
// initialize() to have an effect on the channel under test.
std::int64_t nowNanoseconds()
{
    timespec t {};
    clock_gettime(CLOCK_REALTIME, &t);
    return std::int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

class RemoteChannelsTest : public ::testing::Test
{
protected:
    // The store outlives a single test object, so it is dropped on both sides of a test. Otherwise
    // keys written by setKeys() in one test could be taken by initialize() in the next one.
    void SetUp() override { delete oxdata::OxData::getInstance(false); }
    void TearDown() override { delete oxdata::OxData::getInstance(false); }

    // The full name built here, "remote." plus the name, is the key prefix that setKeys() writes
    // under, so the two must stay in step. The channel is returned before initialize(), which
    // leaves the caller free to check the constructed state or to place keys first.
    template <typename T>
    std::unique_ptr<T> makeChannel(const char* name)
    {
        auto channel = std::make_unique<T>();
        channel->setName(QByteArray(name));
        channel->setFullName(QByteArray("remote.") + name);
        channel->initInterface(nullptr);
        return channel;
    }

    // Returns void because the ASSERT macros need it. A failed ASSERT leaves this helper but not
    // the calling test, which then runs on with incomplete keys. Mind the argument order: object
    // comes before action.
    void setKeys(const char* name, int object, int action, int logEnabled)
    {
        oxdata::OxData* store = oxdata::OxData::getInstance(true);
        const QByteArray full = QByteArray("remote.") + name;
        ASSERT_TRUE(store->setValue(full + ".deviceobject", object));
        ASSERT_TRUE(store->setValue(full + ".deviceaction", action));
        ASSERT_TRUE(store->setValue(full + ".logenabled", logEnabled));
    }

    oxtest::TestRoot root;
    // The operator event test expects these three values again in its row: the user name, the
    // address and 5 as the user number.
    DBUSUserInfo caller {QStringLiteral("root"), QStringLiteral("192.168.100.1"), 5};
};

TEST_F(RemoteChannelsTest, EveryClassIsCreatedByItsName)
{
    // Has to run before the lookups below, since QMetaType::type() finds a class by name only
    // after its registration.
    EXPECT_EQ(remotemodules::registerRemoteModuleClasses(), 5);
    for (const char* name : {"ChannelRemoteBTQ", "ChannelRemoteDTQ", "ChannelRemoteETQ", "ChannelRemoteITQ",
                             "ChannelRemoteVTQ"}) {
        const int id = QMetaType::type(name);
        ASSERT_NE(id, QMetaType::UnknownType) << name;
        // The unique_ptr owns the created item and deletes it at the end of the iteration. The two
        // checks after it show that the id led to the class of that name and that the class
        // derives from RemoteBase.
        std::unique_ptr<MoCaItem> item(mocafactory::createMoCaItem(id));
        ASSERT_NE(item, nullptr) << name;
        EXPECT_STREQ(item->metaObject()->className(), name);
        EXPECT_NE(dynamic_cast<RemoteBase*>(item.get()), nullptr) << name;
    }
}

TEST_F(RemoteChannelsTest, SettersEmitOneManipulatedRecordPerCall)
{
    auto btq = makeChannel<ChannelRemoteBTQ>("digout_base_1");
    auto dtq = makeChannel<ChannelRemoteDTQ>("meterset_user_meter_ht_1");
    auto etq = makeChannel<ChannelRemoteETQ>("minmaxreset_uif");
    auto itq = makeChannel<ChannelRemoteITQ>("csv_progress");
    auto vtq = makeChannel<ChannelRemoteVTQ>("analogout_opt1_1");
    std::vector<BtqPointer> btqs;
    std::vector<DtqPointer> dtqs;
    std::vector<EtqPointer> etqs;
    std::vector<ItqPointer> itqs;
    std::vector<VtqPointer> vtqs;
    // These connections name no receiver object, so Qt runs the lambda directly in the emitting
    // thread. That is why the vectors can be checked right after the setters, without an event
    // loop.
    QObject::connect(btq.get(), &ChannelRemoteBTQ::signalRemoteBTQ, [&](BtqPointer p) { btqs.push_back(p); });
    QObject::connect(dtq.get(), &ChannelRemoteDTQ::signalRemoteDTQ, [&](DtqPointer p) { dtqs.push_back(p); });
    QObject::connect(etq.get(), &ChannelRemoteETQ::signalRemoteETQ, [&](EtqPointer p) { etqs.push_back(p); });
    QObject::connect(itq.get(), &ChannelRemoteITQ::signalRemoteITQ, [&](ItqPointer p) { itqs.push_back(p); });
    QObject::connect(vtq.get(), &ChannelRemoteVTQ::signalRemoteVTQ, [&](VtqPointer p) { vtqs.push_back(p); });

    // The two readings bracket the setter calls, and each record's timestamp must lie between
    // them. This holds as long as the records are stamped from the same realtime clock and that
    // clock is not set back meanwhile.
    const std::int64_t before = nowNanoseconds();
    btq->setState(true, caller);
    btq->setState(true, caller);
    // The value lies far outside the range of float, so the exact comparison below fails if the
    // number is narrowed on its way.
    dtq->setValue(-1.0e300, caller);
    etq->setEvent(caller);
    // The largest unsigned 32-bit value, which shows that the top bit survives.
    itq->setValue(0xFFFFFFFFu, caller);
    vtq->setValue(3.25f, caller);
    const std::int64_t after = nowNanoseconds();

    // The same value twice gives two records.
    ASSERT_EQ(btqs.size(), 2u);
    // Compares the pointers, not the contents: the second call must produce a record of its own
    // even though the state did not change.
    EXPECT_NE(btqs[0], btqs[1]);
    ASSERT_EQ(dtqs.size(), 1u);
    ASSERT_EQ(etqs.size(), 1u);
    ASSERT_EQ(itqs.size(), 1u);
    ASSERT_EQ(vtqs.size(), 1u);

    EXPECT_TRUE(btqs[1]->getValue(0));
    EXPECT_EQ(dtqs[0]->getValue(0), -1.0e300);
    EXPECT_EQ(itqs[0]->getValue(0), 0xFFFFFFFFu);
    EXPECT_EQ(vtqs[0]->getValue(0), 3.25f);
    EXPECT_EQ(etqs[0]->getNumberOfValues(), 0u);
    EXPECT_EQ(btqs[0]->getNumberOfValues(), 1u);

    // Borrowed base-class pointers for the common time check. The vectors above keep the records
    // alive while the loop runs.
    const std::vector<const XtqBase*> all = {btqs[0].get(), btqs[1].get(), dtqs[0].get(), etqs[0].get(),
                                             itqs[0].get(), vtqs[0].get()};
    for (const XtqBase* record : all) {
        EXPECT_GE(record->getTimestampNanoseconds(), before);
        EXPECT_LE(record->getTimestampNanoseconds(), after);
    }
    // Tested for equality rather than for a set bit, so a further quality flag next to
    // ValueManipulated would fail too.
    EXPECT_EQ(btqs[0]->getQuality(), QualityFlags::ValueManipulated);
    EXPECT_EQ(dtqs[0]->getQuality(), QualityFlags::ValueManipulated);
    EXPECT_EQ(etqs[0]->getQuality(), QualityFlags::ValueManipulated);
    EXPECT_EQ(itqs[0]->getQuality(), QualityFlags::ValueManipulated);
    EXPECT_EQ(vtqs[0]->getQuality(), QualityFlags::ValueManipulated);
}

TEST_F(RemoteChannelsTest, OperatorSettingsAreTakenAtInitialisation)
{
    struct Case
    {
        int logEnabled;
        bool on;
    };
    // Whatever differs from 0 switches logging on, including the negative value; the setting is
    // not compared with 1.
    const Case cases[] = {{0, false}, {1, true}, {-1, true}, {7, true}};
    for (const Case& c : cases) {
        setKeys("digout_base_1", 4, 2, c.logEnabled);
        // A new channel for each case, because the settings are taken at initialisation and a
        // channel already started would keep the former ones.
        auto channel = makeChannel<ChannelRemoteBTQ>("digout_base_1");
        // Constructed: logging off, codes 0.
        EXPECT_FALSE(channel->isLogEnabled());
        EXPECT_EQ(channel->getDeviceObject(), 0);
        EXPECT_TRUE(channel->initialize());
        EXPECT_EQ(channel->isLogEnabled(), c.on) << c.logEnabled;
        EXPECT_EQ(channel->getDeviceObject(), 4);
        EXPECT_EQ(channel->getDeviceAction(), 2);
    }
}

TEST_F(RemoteChannelsTest, LaterChangesWaitForTheNextInitialisation)
{
    setKeys("minmaxreset_uif", 4, 2, 0);
    auto channel = makeChannel<ChannelRemoteETQ>("minmaxreset_uif");
    ASSERT_TRUE(channel->initialize());
    ASSERT_FALSE(channel->isLogEnabled());

    setKeys("minmaxreset_uif", 9, 8, 1);
    // A reconfiguration of the running channel reads the new values...
    channel->configure();
    channel->applyNewConfiguration();
    // Proves that the reconfiguration did read the store. Without this check the three
    // expectations that follow would also pass if nothing had been reloaded.
    EXPECT_EQ(channel->mReceivingConfig.mParams.logenabled, 1);
    // ...but the operator settings stay as they were taken.
    EXPECT_FALSE(channel->isLogEnabled());
    EXPECT_EQ(channel->getDeviceObject(), 4);
    EXPECT_EQ(channel->getDeviceAction(), 2);

    // The next start takes them.
    auto restarted = makeChannel<ChannelRemoteETQ>("minmaxreset_uif");
    ASSERT_TRUE(restarted->initialize());
    EXPECT_TRUE(restarted->isLogEnabled());
    EXPECT_EQ(restarted->getDeviceObject(), 9);
    EXPECT_EQ(restarted->getDeviceAction(), 8);
}

// Missing keys are no error: the channel starts with logging off and both codes 0, as it was
// constructed.
TEST_F(RemoteChannelsTest, InitialisationSucceedsWithoutAnyKey)
{
    auto channel = makeChannel<ChannelRemoteITQ>("csv_progress");
    EXPECT_TRUE(channel->initialize());
    EXPECT_FALSE(channel->isLogEnabled());
    EXPECT_EQ(channel->getDeviceObject(), 0);
    EXPECT_EQ(channel->getDeviceAction(), 0);
}

// The operator events as a user reads them: sqlite3 on the database file.
QStringList operatorRows(const QString& databaseFile)
{
    QProcess sqlite;
    sqlite.start(QStringLiteral("sqlite3"),
                 {QStringLiteral("-separator"), QStringLiteral("|"), databaseFile,
                  QStringLiteral("SELECT time_s, time_ns, user_number, user_name, address, action, object "
                                 "FROM operator_events ORDER BY id")});
    if (!sqlite.waitForFinished(10000) || sqlite.exitCode() != 0) {
        // The failure text is returned as a single row. The polling loop then stops, the row count
        // still matches, and the comparison with the expected row fails and shows the text.
        return {QStringLiteral("sqlite3 failed: ") + QString::fromUtf8(sqlite.readAllStandardError())};
    }
    // Skipping empty parts removes the piece after the final newline, so a table without rows
    // gives an empty list and the caller goes on polling.
    return QString::fromUtf8(sqlite.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
}

TEST_F(RemoteChannelsTest, OperatorEventCarriesCallerCodesAndRecordTime)
{
    root.makeDir(QStringLiteral("/mnt/sdcard"));
    root.writeFile(QStringLiteral("/etc/ox/database.xml"),
                   "<database schema=\"1\"><file name=\"ox-logger.db\"/><logbooks/></database>\n");
    DatabaseInterface database;
    database.setWriterMode(true);
    ASSERT_TRUE(database.initializeSDCard());
    ASSERT_TRUE(database.initialize(root.path(QStringLiteral("/etc/ox/database.xml")))) << database.getLastError().toStdString();

    setKeys("analogout_opt1_1", 4, 2, 7);
    // Same codes as the logged channel, so the logging switch is the one setting in which the two
    // differ.
    setKeys("analogout_opt1_2", 4, 2, 0);
    auto logged = makeChannel<ChannelRemoteVTQ>("analogout_opt1_1");
    auto silent = makeChannel<ChannelRemoteVTQ>("analogout_opt1_2");
    ASSERT_TRUE(logged->initialize());
    ASSERT_TRUE(silent->initialize());
    VtqPointer sent;
    QObject::connect(logged.get(), &ChannelRemoteVTQ::signalRemoteVTQ, [&](VtqPointer p) { sent = p; });
    int silentRecords = 0;
    QObject::connect(silent.get(), &ChannelRemoteVTQ::signalRemoteVTQ, [&](VtqPointer) { ++silentRecords; });

    // The silent channel is set first. If it logged by mistake, its event would be ahead of the
    // expected one when the first row turns up.
    silent->setValue(1.0f, caller);
    logged->setValue(2.0f, caller);
    ASSERT_TRUE(sent);
    EXPECT_EQ(silentRecords, 1);

    // Follows the column order of the SELECT: record time, user, then action 2 before object 4,
    // the reverse of the order in setKeys(). The time comes from the emitted record, so event and
    // record must carry the same timestamp to the nanosecond.
    const QString expected = QStringLiteral("%1|%2|5|root|192.168.100.1|2|4")
                                 .arg(qint64(sent->getTimestamp().tv_sec))
                                 .arg(qint64(sent->getTimestamp().tv_nsec));
    const QString file = database.getDatabaseFile();
    QStringList rows;
    QElapsedTimer t;
    t.start();
    // The row may reach the file some time after setValue() has returned, so the file is read
    // again every 20 ms for up to 10 s.
    do {
        rows = operatorRows(file);
        if (!rows.isEmpty()) {
            break;
        }
        QThread::msleep(20);
    } while (t.elapsed() < 10000);
    ASSERT_EQ(rows.size(), 1) << rows.join(' ').toStdString();
    EXPECT_EQ(rows[0], expected);
    database.close();
}

} // namespace

int main(int argc, char** argv)
{
    // Qt's process class expects an application object, so it is created before the tests and
    // lives until they have finished.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
