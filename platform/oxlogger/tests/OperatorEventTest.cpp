/*
 * Follows an operator event from the filled record to its row in operator_events, reading the
 * result back from the database file with separate queries. A test fills a DataOperator by field,
 * by word or through setUser and setIp, then hands it to logEvent, which reports whether it was
 * written. Events that cannot be written wait in a queue common to all LoggerOperatorInterface
 * objects and go out, oldest first, when the database opens or a later event succeeds. Text that
 * is no IPv4 address does not fit the record's address word and reaches the row separately.
 */
#include "LoggerDbFixture.h"

#include "LoggerOperatorInterface.h"

#include <sqlite3.h>

#include <thread>
#include <vector>

using loggertest::LoggerDbTest;
using loggertest::sqliteRows;
using loggertest::sqliteText;

TEST(DataOperator, WordsAndBytesFollowTheFieldOrderLittleEndian)
{
    DataOperator r = LoggerOperatorInterface::createDefault();
    // A default record is zero in every word, which the cases below rely on for the fields they do
    // not set.
    for (int i = 0; i < DataOperator::WordCount; ++i) {
        EXPECT_EQ(r.word(i), 0u) << "word " << i;
    }
    // Four different bytes make the byte order visible: the lowest, 04, must come first in memory
    // and 01 fourth.
    r.time = LoggerTimespec(0x01020304, 5);
    r.userNumber = -2;
    std::memcpy(r.userName, "abcd", 4);
    r.address = 0xC0A8010A;
    r.action = 13;
    r.object = 1;
    // Two time words come first, then the user number as word 2, five words of name (3 to 7), the
    // address as 8, the action as 9 and the object as 10. That makes 11 words or 44 bytes. The
    // value -2 appears in two's complement.
    EXPECT_EQ(r.word(2), 0xFFFFFFFEu);
    // The name is read like any other word, so 'a' (0x61) lands in the lowest byte.
    EXPECT_EQ(r.word(3), 0x64636261u);
    EXPECT_EQ(r.word(8), 0xC0A8010Au);
    EXPECT_EQ(r.word(9), 13u);
    r.setWord(10, 41);
    EXPECT_EQ(r.object, 41);

    unsigned char bytes[44];
    std::memcpy(bytes, &r, sizeof(bytes));
    EXPECT_EQ(bytes[0], 0x04);
    EXPECT_EQ(bytes[3], 0x01);
    EXPECT_EQ(bytes[12], 'a');
    // Word 8 starts at byte 32, and the address is stored low byte first, so the last part of the
    // dotted form, 10, comes first.
    EXPECT_EQ(bytes[32], 0x0A);
    EXPECT_EQ(bytes[35], 0xC0);
    EXPECT_EQ(bytes[40], 41);
    // Index 11 is one past the last word, and -1 has to stop at the same check. Each statement
    // runs in a child process, so r stays as it is here.
    EXPECT_DEATH(r.word(11), "index < WordCount");
    EXPECT_DEATH(r.setWord(-1, 0), "index < WordCount");
}

TEST_F(LoggerDbTest, AnOperatorEventIsARowWithItsImageAndItsDecodedFields)
{
    ASSERT_TRUE(open());
    LoggerOperatorInterface op;
    EXPECT_TRUE(op.initialize());
    DataOperator r = LoggerOperatorInterface::createDefault();
    r.time = LoggerTimespec(1781000000, 123456789);
    op.setUser(QStringLiteral("ab"), r);
    op.setIp(QStringLiteral("192.168.1.10"), r);
    r.userNumber = -2;
    r.action = 13;
    r.object = 1;
    ASSERT_TRUE(op.logEvent(r)) << db.getLastError().toStdString();

    const QJsonArray rows = sqliteRows(databaseFile(), "SELECT time_s, time_ns, time_utc, user_number, user_name, "
                                                       "address, action, object, hex(data) AS data FROM operator_events");
    ASSERT_EQ(rows.size(), 1);
    const QJsonObject row = rows[0].toObject();
    EXPECT_EQ(row.value("time_s").toInt(), 1781000000);
    EXPECT_EQ(row.value("time_ns").toInt(), 123456789);
    // The fraction keeps all nine digits, so the nanoseconds can be read back from the text
    // without loss.
    EXPECT_EQ(row.value("time_utc").toString(), QStringLiteral("2026-06-09T10:13:20.123456789Z"));
    EXPECT_EQ(row.value("user_number").toInt(), -2);
    EXPECT_EQ(row.value("user_name").toString(), QStringLiteral("ab"));
    EXPECT_EQ(row.value("address").toString(), QStringLiteral("192.168.1.10"));
    EXPECT_EQ(row.value("action").toInt(), 13);
    EXPECT_EQ(row.value("object").toInt(), 1);
    // The image is the record's 44 bytes as they lie in memory: 1781000000 is 0x6A27E740 and so
    // appears as 40E7276A. The name is 61 62 followed by 18 zero bytes.
    EXPECT_EQ(row.value("data").toString().toStdString(), std::string("40E7276A"
                                                                         "15CD5B07"
                                                                         "FEFFFFFF"
                                                                         "6162000000000000000000000000000000000000"
                                                                         "0A01A8C0"
                                                                         "0D000000"
                                                                         "01000000"));
}

namespace {

struct UserCase
{
    const char* name;
    QString user;
    QByteArray stored; // the 20 bytes of the record, zero-filled
    QString column;
};

// GoogleTest finds this overload through the namespace of UserCase, so it must stay beside the
// type. A failure then shows the case name instead of a dump of the object's bytes.
void PrintTo(const UserCase& c, std::ostream* os)
{
    *os << c.name;
}

class UserNames : public LoggerDbTest, public ::testing::WithParamInterface<UserCase>
{
};

} // namespace

TEST_P(UserNames, AreCutToTwentyBytesOnACharacterBoundary)
{
    const UserCase& c = GetParam();
    ASSERT_TRUE(open());
    LoggerOperatorInterface op;
    DataOperator r = LoggerOperatorInterface::createDefault();
    std::memset(r.userName, 'z', sizeof(r.userName)); // setUser overwrites all 20 bytes
    op.setUser(c.user, r);
    QByteArray expected = c.stored;
    // Extends the expected text with zeros to the full 20 bytes: the cut umlaut case has 19 and
    // must end in one zero, not in the first half of the letter. A text of exactly 20 gets nothing
    // added.
    expected.append(QByteArray(20 - expected.size(), '\0'));
    // The length is given because a name of 20 bytes fills the field and leaves no terminating
    // zero.
    EXPECT_EQ(QByteArray(r.userName, 20), expected);
    ASSERT_TRUE(op.logEvent(r));
    EXPECT_EQ(sqliteRows(databaseFile(), "SELECT user_name FROM operator_events")[0].toObject().value("user_name").toString(),
              c.column);
}

// The last argument turns the case name into part of the test name, so names must be unique and
// made of letters, digits or underscores. The case with quotes shows that a name is stored as data
// and not run as SQL.
INSTANTIATE_TEST_SUITE_P(
    Cases, UserNames,
    ::testing::Values(UserCase {"Device", "device", "device", "device"},
                      UserCase {"Empty", "", "", ""},
                      UserCase {"ExactlyTwenty", "abcdefghijklmnopqrst", "abcdefghijklmnopqrst", "abcdefghijklmnopqrst"},
                      UserCase {"TooLong", "abcdefghijklmnopqrstuvwxyz", "abcdefghijklmnopqrst", "abcdefghijklmnopqrst"},
                      // 19 ASCII bytes and a two-byte letter: the letter does not fit.
                      UserCase {"CutBeforeUmlaut", QString::fromUtf8("abcdefghijklmnopqrs\xC3\xBC"),
                                "abcdefghijklmnopqrs", "abcdefghijklmnopqrs"},
                      UserCase {"UmlautsFit", QString::fromUtf8("\xC3\xBC\xC3\xA4\xC3\xB6"), "\xC3\xBC\xC3\xA4\xC3\xB6",
                                QString::fromUtf8("\xC3\xBC\xC3\xA4\xC3\xB6")},
                      UserCase {"Quotes", "x'); DROP TABLE t;--", "x'); DROP TABLE t;--", "x'); DROP TABLE t;--"}),
    [](const ::testing::TestParamInfo<UserCase>& info) { return std::string(info.param.name); });

namespace {

// word is what the record holds after setIp and column is what the row shows. They are separate
// because a text that is no IPv4 address leaves 0 in the word but is still shown.
struct AddressCase
{
    const char* name;
    QString given;
    std::uint32_t word;
    QString column;
};

void PrintTo(const AddressCase& c, std::ostream* os)
{
    *os << c.name;
}

class Addresses : public LoggerDbTest, public ::testing::WithParamInterface<AddressCase>
{
};

} // namespace

TEST_P(Addresses, IPv4GoesIntoTheRecordAnyOtherTextBesideIt)
{
    const AddressCase& c = GetParam();
    ASSERT_TRUE(open());
    LoggerOperatorInterface op;
    DataOperator r = LoggerOperatorInterface::createDefault();
    // Starts from a nonzero address, so the cases expecting 0 prove that setIp clears the word
    // instead of leaving it alone.
    r.address = 0x01010101;
    op.setIp(c.given, r);
    EXPECT_EQ(r.address, c.word);
    ASSERT_TRUE(op.logEvent(r));
    EXPECT_EQ(sqliteRows(databaseFile(), "SELECT address FROM operator_events")[0].toObject().value("address").toString(),
              c.column);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Addresses,
    ::testing::Values(AddressCase {"Lan", "192.168.1.10", 0xC0A8010Au, "192.168.1.10"},
                      AddressCase {"Device", "0.0.0.0", 0u, "0.0.0.0"},
                      AddressCase {"Blanks", " 10.0.0.1 ", 0x0A000001u, "10.0.0.1"},
                      AddressCase {"IPv6", "fe80::1", 0u, "fe80::1"},
                      AddressCase {"PartTooLarge", "256.1.1.1", 0u, "256.1.1.1"},
                      AddressCase {"ThreeParts", "10.0.1", 0u, "10.0.1"},
                      AddressCase {"Signed", "10.0.0.+1", 0u, "10.0.0.+1"},
                      AddressCase {"Quote", "'; DELETE FROM operator_events;--", 0u, "'; DELETE FROM operator_events;--"}),
    [](const ::testing::TestParamInfo<AddressCase>& info) { return std::string(info.param.name); });

// The text kept by setIp counts only while the address word is the one it was set with. Here the
// word was 0 then and is 0x7F000001 when logged, so the row must show 127.0.0.1.
TEST_F(LoggerDbTest, AnAddressWordSetByHandIsShownAsDottedQuad)
{
    ASSERT_TRUE(open());
    LoggerOperatorInterface op;
    DataOperator r = LoggerOperatorInterface::createDefault();
    op.setIp(QStringLiteral("fe80::1"), r);
    r.address = 0x7F000001; // changed after setIp: the kept text no longer belongs to it
    ASSERT_TRUE(op.logEvent(r));
    const QJsonArray rows = sqliteRows(databaseFile(), "SELECT address FROM operator_events");
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows[0].toObject().value("address").toString(), QStringLiteral("127.0.0.1"));
}

TEST_F(LoggerDbTest, DisabledOperatorLoggingWritesNothing)
{
    ASSERT_TRUE(open());
    LoggerOperatorInterface op;
    EXPECT_TRUE(op.isEnabled());
    op.setEnabled(false);
    // A disabled event is dropped and not held: otherwise it would be written along with the next
    // one and the count below would be 2.
    EXPECT_FALSE(op.logEvent(LoggerOperatorInterface::createDefault()));
    op.setEnabled(true);
    EXPECT_TRUE(op.logEvent(LoggerOperatorInterface::createDefault()));
    EXPECT_EQ(sqliteText(databaseFile(), "SELECT count(*) FROM operator_events"), QStringLiteral("1"));
}

TEST_F(LoggerDbTest, EventsBeforeTheDatabaseOpensAreWrittenInOrderWhenItDoes)
{
    LoggerOperatorInterface op;
    EXPECT_FALSE(op.initialize());
    // Offers five events more than the queue takes. The checks of lo and hi below show that the
    // oldest are kept and the last five refused.
    for (int i = 0; i < LoggerOperatorInterface::MaxPendingEvents + 5; ++i) {
        DataOperator r = LoggerOperatorInterface::createDefault();
        r.object = i;
        EXPECT_FALSE(op.logEvent(r));
    }
    EXPECT_EQ(LoggerOperatorInterface::pendingEvents(), LoggerOperatorInterface::MaxPendingEvents);
    EXPECT_TRUE(db.getLastError().contains(QLatin1String("held")));
    LoggerOperatorInterface::closeTimer(); // nothing open: they stay held
    EXPECT_EQ(LoggerOperatorInterface::pendingEvents(), LoggerOperatorInterface::MaxPendingEvents);

    ASSERT_TRUE(open());
    // Opening alone empties the queue; no further event is needed to push the held ones out.
    EXPECT_EQ(LoggerOperatorInterface::pendingEvents(), 0);
    DataOperator last = LoggerOperatorInterface::createDefault();
    // Marks the event logged after opening, so that object < 5000 selects just the held ones. This
    // works as long as MaxPendingEvents is not above 5000.
    last.object = 5000;
    ASSERT_TRUE(op.logEvent(last));
    // inplace counts the rows whose object equals the number of rows with a smaller id, so the
    // fourth row must hold object 3. It reaches the full count only if the order was kept
    // throughout.
    const QJsonArray rows = sqliteRows(
        databaseFile(), "SELECT count(*) AS n, min(object) AS lo, max(object) AS hi, "
                        "sum(object = (SELECT count(*) FROM operator_events o2 WHERE o2.id < operator_events.id)) AS inplace "
                        "FROM operator_events WHERE object < 5000");
    ASSERT_EQ(rows.size(), 1);
    const QJsonObject row = rows[0].toObject();
    EXPECT_EQ(row.value("n").toInt(), LoggerOperatorInterface::MaxPendingEvents);
    EXPECT_EQ(row.value("lo").toInt(), 0);
    EXPECT_EQ(row.value("hi").toInt(), LoggerOperatorInterface::MaxPendingEvents - 1);
    EXPECT_EQ(row.value("inplace").toInt(), LoggerOperatorInterface::MaxPendingEvents);
    EXPECT_EQ(sqliteText(databaseFile(), "SELECT object FROM operator_events ORDER BY id DESC LIMIT 1"),
              QStringLiteral("5000"));
}

TEST_F(LoggerDbTest, EventsFromManyThreadsAreAllWrittenEachThreadInOrder)
{
    ASSERT_TRUE(open());
    constexpr int Threads = 8;
    constexpr int PerThread = 40;
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
        // t is captured by value because the loop changes it while the threads are already
        // running.
        threads.emplace_back([t] {
            LoggerOperatorInterface op;
            for (int i = 0; i < PerThread; ++i) {
                DataOperator r = LoggerOperatorInterface::createDefault();
                op.setUser(QStringLiteral("thread%1").arg(t), r);
                op.setIp(QStringLiteral("10.0.0.%1").arg(t), r);
                r.userNumber = t;
                r.object = i;
                EXPECT_TRUE(op.logEvent(r));
            }
        });
    }
    // A reader beside the writers, as a user with the sqlite3 command.
    const QString during = sqliteText(databaseFile(), "SELECT count(*) FROM operator_events");
    // The count may be anything from 0 to 320 at this moment; what matters is that a reader gets
    // an answer while the writers are busy.
    EXPECT_FALSE(during.isEmpty());
    for (std::thread& t : threads) {
        t.join();
    }
    const QJsonArray rows = sqliteRows(databaseFile(),
                                       "SELECT user_number, count(*) AS n, "
                                       "sum(user_name = 'thread' || user_number AND address = '10.0.0.' || user_number) AS own, "
                                       "sum(object = (SELECT count(*) FROM operator_events o2 WHERE o2.user_number = "
                                       "operator_events.user_number AND o2.id < operator_events.id)) AS inorder "
                                       "FROM operator_events GROUP BY user_number ORDER BY user_number");
    ASSERT_EQ(rows.size(), Threads);
    for (int t = 0; t < Threads; ++t) {
        const QJsonObject row = rows[t].toObject();
        EXPECT_EQ(row.value("user_number").toInt(), t);
        EXPECT_EQ(row.value("n").toInt(), PerThread) << "thread " << t;
        EXPECT_EQ(row.value("own").toInt(), PerThread) << "thread " << t;
        EXPECT_EQ(row.value("inorder").toInt(), PerThread) << "thread " << t;
    }
}

TEST_F(LoggerDbTest, AnEventThatCannotBeWrittenIsKeptAndWrittenWithTheNext)
{
    // No waiting for locks, so that a lock held elsewhere fails the write.
    root.writeFile("/etc/ox/database.xml",
                   "<database schema=\"1\"><file name=\"ox-logger.db\" busyTimeoutMs=\"0\"/></database>");
    // Opened only after the configuration has been written, so that the timeout of 0 applies to
    // this database.
    ASSERT_TRUE(open());
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(QFile::encodeName(databaseFile()).constData(), &other), SQLITE_OK);
    // BEGIN IMMEDIATE takes SQLite's write lock without changing anything, so another connection's
    // write fails until the COMMIT below.
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

    LoggerOperatorInterface op;
    DataOperator first = LoggerOperatorInterface::createDefault();
    first.object = 1;
    EXPECT_FALSE(op.logEvent(first));
    EXPECT_TRUE(db.getLastError().contains(QLatin1String("cannot write an operator event"))) << db.getLastError().toStdString();
    EXPECT_EQ(LoggerOperatorInterface::pendingEvents(), 1);

    ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    DataOperator second = LoggerOperatorInterface::createDefault();
    second.object = 2;
    // This call also writes the event held since the failure, and writes it first: the rows in id
    // order must read 1,2 and the queue must be empty.
    EXPECT_TRUE(op.logEvent(second));
    EXPECT_EQ(LoggerOperatorInterface::pendingEvents(), 0);
    EXPECT_EQ(sqliteText(databaseFile(), "SELECT group_concat(object, ',') FROM (SELECT object FROM operator_events ORDER BY id)"),
              QStringLiteral("1,2"));
}
