// The process image with its real shared objects. These tests use the fixed
// key and object names, so they run only inside private IPC and mount
// namespaces (in-ipc-namespace.sh sets OX_PRIVATE_IPC).

#include "ProcessImage.h"

#include "OxTestSupport.h"
#include "ScopeBuffer.h"
#include "StubCoreSystem.h"
#include "ThreadMailbox.h"
#include "ThreadPass.h"
#include "Xtq.h"
#include "XtqTypes.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QMetaMethod>
#include <QProcess>
#include <QThread>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

// Used bare in shm_open() and shm_unlink(); on Linux the object then shows up as
// /dev/shm/synRmsRmsOut, which is the path the tests pass to stat().
const char* const kSync = "synRmsRmsOut";

// On Linux the caller of semctl() has to define this union itself. SETVAL reads val, IPC_STAT
// fills the structure that buf points to.
union SemArg {
    int val;
    semid_ds* buf;
};

// Creates the application object on the first call and returns the same one afterwards. It is
// never deleted, so it outlives each test. QCoreApplication keeps references to argc and argv,
// which is why both are static and not locals of the call.
QCoreApplication* app()
{
    static int argc = 1;
    static char name[] = "ox_process_image_tests";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* instance = new QCoreApplication(argc, argv);
    return instance;
}

// Computes the System V key from the running executable and the project letter 'D'. ftok() works
// from the file's device and inode, so the key belongs to this test binary;
// FirstStartCreatesEveryObject checks that the image arrives at the same one.
key_t imageKey()
{
    // readlink() does not terminate what it writes. The zeroed buffer has one byte more than the
    // call may fill, so the path always ends in a null.
    char exe[PATH_MAX + 1] = {};
    const ssize_t n = readlink("/proc/self/exe", exe, PATH_MAX);
    EXPECT_GT(n, 0);
    return ftok(exe, 'D');
}

// Reads the lock's value without changing it: 1 is free, 0 is held. The result is -1 when there is
// no set under the key and also when semctl() fails.
int semValue(key_t key)
{
    // Zero semaphores and no flags make this a pure lookup: a set of whatever size is found, and
    // none is created.
    const int id = semget(key, 0, 0);
    return id == -1 ? -1 : semctl(id, 0, GETVAL);
}

// Linear search by item name. An unknown name records a test failure and returns 0, so that a
// caller using the result as an index still reads an existing row.
int rowIndex(const char* name)
{
    for (int k = 0; k < ProcessImageSlots::ItemCount; ++k) {
        if (std::strcmp(ProcessImageSlots::rows()[k].name, name) == 0) {
            return k;
        }
    }
    ADD_FAILURE() << name;
    return 0;
}

const ProcessImageRow& row(const char* name)
{
    return ProcessImageSlots::rows()[rowIndex(name)];
}

// Runs fn in a child process as user and group nobody; waits for it.
void asNobody(const std::function<void()>& fn)
{
    // The child starts with a copy of the parent's memory, so fn may use the values it captured;
    // nothing it changes in ordinary memory comes back to the parent.
    const pid_t pid = fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
        // The group is changed first: once the user id is no longer root, the process may not
        // change its group ids any more. Exit code 2 makes the assertion in the parent fail.
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) {
            _exit(2);
        }
        fn();
        // _exit() ends the child without destructors or exit handlers, so the copied fixture does
        // not remove the objects that the parent is about to test. Whether fn succeeded is not
        // reported; the code is 0 once fn returns.
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A child that does something, tells the parent, and then waits to be killed.
class Holder
{
public:
    // Forks and returns only after the child has run fn and written one byte to the pipe. A lock
    // taken in fn is therefore already held when the constructor is done, and the tests need no
    // delay of their own.
    explicit Holder(const std::function<void()>& fn)
    {
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        mPid = fork();
        if (mPid == 0) {
            close(fds[0]);
            fn();
            char c = 'x';
            (void)!write(fds[1], &c, 1);
            // pause() returns after a handled signal, hence the loop. The child must stay alive
            // with whatever fn took, because the kernel gives back a SEM_UNDO operation as soon as
            // the process ends.
            for (;;) {
                pause();
            }
        }
        // The parent gives up its write end before reading. If the child dies before it writes,
        // the read then ends with 0 bytes and fails the expectation instead of blocking for good.
        close(fds[1]);
        char c = 0;
        EXPECT_EQ(read(fds[0], &c, 1), 1);
        close(fds[0]);
    }
    ~Holder() { kill(); }
    // Kills the child and waits until it is gone, so that by the return the kernel has undone its
    // semaphore operations. Resetting mPid makes a second call, or the destructor after an
    // explicit kill, do nothing.
    void kill()
    {
        if (mPid > 0) {
            ::kill(mPid, SIGKILL);
            waitpid(mPid, nullptr, 0);
            mPid = -1;
        }
    }
    pid_t pid() const { return mPid; }

private:
    // Greater than 0 only while there is a child to kill. A failed fork leaves -1 here, and kill()
    // then does nothing.
    pid_t mPid = -1;
};

// Stands in for the core system: connects by string through Qt to a
// producer with one signal per kind, with chosen items failing or ignored.
class Producer : public QObject
{
    Q_OBJECT

signals:
    // The signatures here are looked up as text by QtConnector::connect(). Renaming a signal or
    // its argument type needs the same change in the signalOf table there.
    void vtq(VtqPointer);
    void dtq(DtqPointer);
    void btq(BtqPointer);
    void itq(ItqPointer);
    void etq(EtqPointer);
    void stq(StqPointer);
    void ctq(CtqPointer);
    void scope(ScopePointer);
};

// A module's channel in its own thread: what it takes from its mailbox it
// sends on at once, to the image's slot connected directly, as a module's
// output is.
class Relay : public QObject
{
    Q_OBJECT

signals:
    // Emitted on the sending Relay, while slotIn and out are used on the receiving one; the
    // mailbox test creates one object for each end.
    void in(VtqPointer);
    void out(VtqPointer);

public slots:
    // Runs in the thread that delivers the value. A receiver connected directly to out therefore
    // runs in that same thread, within this call.
    void slotIn(VtqPointer value) { emit out(std::move(value)); }
};

// Makes real Qt connections from its own producer to the image's slots. The sets failing and
// ignored hold item names and must be filled before initialize(), since they are consulted in each
// connect() call.
class QtConnector : public StubCoreSystem
{
public:
    using StubCoreSystem::connect;
    // An item in failing gives false. An item in ignored is counted and gives true although
    // nothing is connected. For the others the argument type in the slot's signature picks the
    // producer's signal, and only a connection that Qt accepted is counted.
    bool connect(const MeasurementType& id, QObject* receiver, const QString& slotSignature, bool, bool) override
    {
        if (failing.count(id.toStdString())) {
            return false;
        }
        if (ignored.count(id.toStdString())) {
            ++ignoredCount;
            return true;
        }
        static const std::map<QString, const char*> signalOf = {
            {"VtqPointer", "vtq(VtqPointer)"}, {"DtqPointer", "dtq(DtqPointer)"}, {"BtqPointer", "btq(BtqPointer)"},
            {"ItqPointer", "itq(ItqPointer)"}, {"EtqPointer", "etq(EtqPointer)"}, {"StqPointer", "stq(StqPointer)"},
            {"CtqPointer", "ctq(CtqPointer)"}, {"ScopePointer", "scope(ScopePointer)"}};
        // Takes the text after the first bracket and drops the closing one:
        // "slotRmsRmsOut(VtqPointer)" gives "VtqPointer)" and then "VtqPointer", which the table
        // maps to "vtq(VtqPointer)". A type that is not in the table makes at() throw.
        const QString type = slotSignature.section(QLatin1Char('('), 1).chopped(1);
        // The leading "2" and "1" are the codes that Qt's SIGNAL() and SLOT() macros put before a
        // signature. The string form of connect() needs them to tell the two apart.
        const QByteArray sig = QByteArray("2") + signalOf.at(type);
        const QByteArray slot = QByteArray("1") + slotSignature.toLatin1();
        // No connection type is given, so Qt decides at each emit: a direct call if the receiver
        // lives in the emitting thread, otherwise a queued one. The binding test relies on this
        // when it moves the producer to another thread.
        if (!QObject::connect(&producer, sig.constData(), receiver, slot.constData())) {
            return false;
        }
        ++connections;
        return true;
    }
    int getConnectionCounter() override { return connections; }
    int getIgnoredSignalsCounter() override { return ignoredCount; }

    Producer producer;
    std::set<std::string> failing;
    std::set<std::string> ignored;
    int connections = 0;
    int ignoredCount = 0;
};

// Reports success for each item without connecting anything. initialize() can then finish its
// binding, and the tests drive the image by calling its slots themselves.
class NoConnections : public StubCoreSystem
{
public:
    using StubCoreSystem::connect;
    bool connect(const MeasurementType&, QObject*, const QString&, bool, bool) override { return true; }
};

// Gives each test a key with no segment, semaphore set or sync object left from before, and clears
// them again afterwards. Tests that loop over cases call removeAll() themselves where a case needs
// a fresh start.
class ProcessImageTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A skip in SetUp() keeps the test body from running, but GoogleTest still calls
        // TearDown(). That is why the same condition is checked there: without it removeAll()
        // would unlink the fixed sync object name outside a private namespace.
        if (qgetenv("OX_PRIVATE_IPC") != "1") {
            GTEST_SKIP() << "needs private IPC and mount namespaces (in-ipc-namespace.sh)";
        }
        app();
        key = imageKey();
        removeAll();
        // Decides which modes the tests expect. With the group the segment is 0640 and the sync
        // object 0660; without it both are 0600.
        groupExists = getgrnam("ox-core") != nullptr;
    }
    void TearDown() override
    {
        if (qgetenv("OX_PRIVATE_IPC") == "1") {
            removeAll();
        }
    }
    // Removes what exists and passes over what does not. A segment that is still attached
    // somewhere only loses its key and lives on until the last detach, whereas a semaphore set
    // disappears at once.
    void removeAll()
    {
        const int shm = shmget(key, 0, 0);
        if (shm != -1) {
            shmctl(shm, IPC_RMID, nullptr);
        }
        const int sem = semget(key, 0, 0);
        if (sem != -1) {
            semctl(sem, 0, IPC_RMID);
        }
        shm_unlink(kSync);
    }

    // Creates and initializes an image that the caller owns. It is returned even if initialize()
    // did not give the expected result, which is then recorded as a failure.
    std::unique_ptr<ProcessImage> started(bool expectOk = true)
    {
        auto image = std::make_unique<ProcessImage>();
        NoConnections core;
        EXPECT_EQ(image->initialize(core), expectOk);
        return image;
    }

    // Asks the kernel for the segment's size, owner and mode. If there is no segment the
    // expectation fails and the caller gets a zeroed structure.
    shmid_ds segmentStatus()
    {
        shmid_ds ds {};
        EXPECT_EQ(shmctl(shmget(key, 0, 0), IPC_STAT, &ds), 0);
        return ds;
    }

    // A writable view of the segment of our own.
    unsigned char* attach()
    {
        // shmat() reports failure with the address -1, not with a null pointer. This mapping is
        // separate from the image's own, so it can be written to by a test and stays valid after
        // the image has ended.
        void* p = shmat(shmget(key, 0, 0), nullptr, 0);
        EXPECT_NE(p, reinterpret_cast<void*>(-1));
        mAttached.push_back(p);
        return static_cast<unsigned char*>(p);
    }
    // Detaches the views after TearDown() has marked the segment for removal; the kernel frees the
    // memory with the last detach.
    ~ProcessImageTest() override
    {
        for (void* p : mAttached) {
            shmdt(p);
        }
    }

    oxtest::TestRoot root;
    oxtest::LogCapture logs;
    // Stays -1 until SetUp() has passed the namespace check.
    key_t key = -1;
    bool groupExists = false;

private:
    std::vector<void*> mAttached;
};

TEST_F(ProcessImageTest, FirstStartCreatesEveryObject)
{
    auto image = started();
    EXPECT_TRUE(image->isPiInitialized());
    EXPECT_EQ(image->getSharedMemoryKey(), key);
    EXPECT_TRUE(logs.contains("Used key is " + std::to_string(key)));
    // A first start and a restart differ in the log: this report and the one without "and cleared"
    // belong to a start that finds an existing segment.
    EXPECT_FALSE(logs.contains("already exists"));
    EXPECT_TRUE(logs.contains("Shared memory successfully attached and cleared"));
    EXPECT_TRUE(logs.contains("Setup conditions 'synRmsRmsOut'"));

    const shmid_ds ds = segmentStatus();
    EXPECT_EQ(ds.shm_segsz, 504844u);
    EXPECT_EQ(ds.shm_perm.mode & 0777, groupExists ? 0640u : 0600u);
    const unsigned char* base = image->baseAddress();
    ASSERT_NE(base, nullptr);
    // Counting as many zeros as there are bytes shows that the whole segment was cleared, with no
    // byte left out.
    EXPECT_EQ(std::count(base, base + 504844, 0), 504844);

    // Users of the lock subtract 1 to take it and add 1 to give it back, so 1 means one free lock.
    EXPECT_EQ(semValue(key), 1);
    struct stat st {};
    ASSERT_EQ(stat("/dev/shm/synRmsRmsOut", &st), 0);
    EXPECT_EQ(st.st_size, static_cast<off_t>(ProcessImageShmSyncSize));
    // The group also gets write permission here, unlike on the segment: a waiter has to lock the
    // mutex inside this object, and that changes its memory.
    EXPECT_EQ(st.st_mode & 0777, groupExists ? 0660u : 0600u);
    ASSERT_NE(image->syncObject(0), nullptr);
    EXPECT_EQ(image->syncObject(0)->counter, 0u);
    EXPECT_EQ(image->getPiConditionNames(), QStringList {QStringLiteral("synRmsRmsOut")});
}

// With the group "ox-core" present, readers of that group get access. The
// group database of this mount namespace gets the group for the test; a
// group of many members does not fit the lookup's first buffer.
TEST_F(ProcessImageTest, GroupOxCoreGetsAccessToEveryObject)
{
    QFile system(QStringLiteral("/etc/group"));
    // The machine may have a group of that name already (install-deps
    // creates it); the test's own entry replaces it, so the id is known.
    QByteArray others;
    if (system.open(QIODevice::ReadOnly)) {
        // Copies the entries of all other groups, so that lookups of those still work under the
        // replaced file. The empty piece after the last newline is dropped.
        for (const QByteArray& line : system.readAll().split('\n')) {
            if (!line.isEmpty() && !line.startsWith("ox-core:")) {
                others += line + '\n';
            }
        }
    }
    QByteArray manyMembers;
    for (int i = 0; i < 4000; ++i) {
        // Builds "reader0,reader1,..." up to reader3999. That is 24000 bytes of "reader", 14890
        // digits and 3999 commas, 42889 in all, which is above the 32 KiB asked for below.
        manyMembers += (i == 0 ? "" : ",") + QByteArray("reader") + QByteArray::number(i);
    }
    ASSERT_GT(manyMembers.size(), 32 * 1024);
    for (const QByteArray& members : {QByteArray(), manyMembers}) {
        SCOPED_TRACE(members.size());
        removeAll();
        logs.clear();
        root.writeFile(QStringLiteral("/etc/group"), others + "ox-core:x:4242:" + members + '\n');
        const QByteArray file = root.path(QStringLiteral("/etc/group")).toLocal8Bit();
        // Lays the test's file over /etc/group, so that the C library's group lookup reads it. The
        // bind mount needs the private mount namespace; elsewhere it would change the group file
        // for the whole system.
        ASSERT_EQ(mount(file.constData(), "/etc/group", nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);

        // A sync object of ours left with mode 0600 by a start without the group.
        const int fd = shm_open(kSync, O_RDWR | O_CREAT, 0600);
        ASSERT_NE(fd, -1);
        // Given the expected size, so that the start below meets an object that differs only in
        // mode and group. One of another size would be refused.
        ASSERT_EQ(ftruncate(fd, static_cast<off_t>(ProcessImageShmSyncSize)), 0);
        close(fd);

        auto image = started();
        const shmid_ds ds = segmentStatus();
        EXPECT_EQ(ds.shm_perm.mode & 0777, 0640u);
        EXPECT_EQ(ds.shm_perm.gid, 4242u);
        semid_ds sds {};
        SemArg arg {};
        arg.buf = &sds;
        ASSERT_EQ(semctl(semget(key, 0, 0), 0, IPC_STAT, arg), 0);
        // Taking and giving a System V semaphore needs write permission on the set, so readers get
        // 0660 here while 0640 is enough for the segment.
        EXPECT_EQ(sds.sem_perm.mode & 0777, 0660u);
        EXPECT_EQ(sds.sem_perm.gid, 4242u);
        struct stat st {};
        ASSERT_EQ(stat("/dev/shm/synRmsRmsOut", &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0660u);
        EXPECT_EQ(st.st_gid, 4242u);
        EXPECT_NE(image->syncObject(0), nullptr);
        EXPECT_FALSE(logs.contains("Cannot look up the group")) << logs.dump();
        // The image ends while the test's group file is still in place. The file is uncovered
        // afterwards, so the next round can mount its own.
        image.reset();
        umount("/etc/group");
    }
}

TEST_F(ProcessImageTest, RestartKeepsContentsAndMakesANewSemaphore)
{
    const ProcessImageRow& out = row("rms.rms.out");
    int firstSem = -1;
    {
        auto image = started();
        // The arguments are the number of values, the seconds and the nanoseconds. Index 115 is
        // the last of the 116 values, so the read-back below also covers the end of the record.
        VtqPointer v = Vtq::create(116, 77, 88);
        v->setValue(4.5f, 115);
        image->slotRmsRmsOut(v);
        EXPECT_EQ(image->syncObject(0)->counter, 1u);
        firstSem = semget(key, 0, 0);
    }
    // By now the first image has gone out of scope. The semaphore set goes with it, while the
    // segment and the condition's counter stay for the next start.
    EXPECT_EQ(semget(key, 0, 0), -1) << "the semaphore set is removed at the end";
    EXPECT_NE(shmget(key, 0, 0), -1) << "the segment outlives the program";

    logs.clear();
    auto image = started();
    EXPECT_TRUE(logs.contains("already exists"));
    EXPECT_TRUE(logs.contains("Shared memory successfully attached"));
    EXPECT_FALSE(logs.contains("attached and cleared"));
    EXPECT_EQ(semValue(key), 1);
    (void)firstSem;
    // Created with times of 0, so the 77 seconds and the 4.5 checked below can only have come from
    // the segment.
    VtqPointer back = Vtq::create(116, 0, 0);
    ASSERT_TRUE(image->restoreXtq(back, out.byteOffset));
    EXPECT_EQ(back->getTimestamp().tv_sec, 77);
    EXPECT_EQ(back->getValue(115), 4.5f);
    EXPECT_EQ(image->syncObject(0)->counter, 1u) << "the condition is reused as it is";
}

// A set left by a killed run may be held or at 0; it is never reused.
TEST_F(ProcessImageTest, LeftoverSemaphoreSetIsReplaced)
{
    // A leftover of 0 looks held, 1 looks free and 5 would let five users in at once. All three
    // must end in a set with the value 1.
    for (int leftValue : {0, 1, 5}) {
        SCOPED_TRACE(leftValue);
        removeAll();
        const int old = semget(key, 1, IPC_CREAT | 0600);
        ASSERT_NE(old, -1);
        SemArg arg {};
        arg.val = leftValue;
        ASSERT_EQ(semctl(old, 0, SETVAL, arg), 0);
        auto image = started();
        // Asked by the old id and not by the key, because the key now leads to the new set.
        EXPECT_EQ(semctl(old, 0, GETVAL), -1) << "the old set is gone";
        EXPECT_EQ(semValue(key), 1);
        // An Itq with one value takes 16 bytes: 12 before the values and 4 for the value. The
        // store shows that the image itself works with the new set.
        EXPECT_TRUE(image->storeXtq(Itq::create(1, 1, 1), 0, 16));
    }
}

// A set removed under the running image (an older second start did this):
// the image looks the key up again instead of keeping every store for good,
// and a peer finds the lock under the key again. Kept stores land; a lock
// that went with the removed set is not released twice.
TEST_F(ProcessImageTest, ARemovedSemaphoreSetIsLookedUpAgain)
{
    const ProcessImageRow& out = row("rms.rms.out");
    struct Case
    {
        const char* what;
        bool batched;
        bool replacedByAnother; // someone made a set of the key meanwhile
    };
    const Case cases[] = {
        {"stores one by one, no set left", false, false},
        {"batched stores, no set left", true, false},
        {"batched stores, another set of the key", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        removeAll();
        auto image = started();
        image->setBatchedStores(c.batched);
        const int first = semget(key, 0, 0);
        ASSERT_NE(first, -1);
        logs.clear();
        // From here on the id that the running image holds is invalid, so its next semaphore
        // operation fails with an error and does not wait.
        ASSERT_EQ(semctl(first, 0, IPC_RMID), 0);
        int other = -1;
        if (c.replacedByAnother) {
            // IPC_EXCL makes this fail if a set is still there under the key, so other is known to
            // be a new one.
            other = semget(key, 1, IPC_CREAT | IPC_EXCL | 0600);
            ASSERT_NE(other, -1);
            SemArg one {};
            one.val = 1;
            ASSERT_EQ(semctl(other, 0, SETVAL, one), 0);
        }
        // The three records differ in value and seconds (1 to 3, 101 to 103), so the read-back
        // tells which was written last. Turning the event loop flushes the batched ones; for the
        // others it changes nothing.
        for (int value = 1; value <= 3; ++value) {
            VtqPointer v = Vtq::create(116, 100 + value, 0);
            v->setValue(float(value), 0);
            image->slotRmsRmsOut(v);
            QCoreApplication::processEvents();
        }
        EXPECT_EQ(image->keptCount(), 0u) << logs.dump();
        VtqPointer back = Vtq::create(116, 0, 0);
        ASSERT_TRUE(image->restoreXtq(back, out.byteOffset)) << logs.dump();
        EXPECT_EQ(back->getValue(0), 3.0f);
        EXPECT_EQ(back->getTimestamp().tv_sec, 103);
        const int now = semget(key, 0, 0);
        ASSERT_NE(now, -1) << "a peer finds a lock under the key";
        if (c.replacedByAnother) {
            EXPECT_EQ(now, other);
        }
        // A release carried over from the removed set would have raised the new one to 2, and two
        // users could then hold the lock together.
        EXPECT_EQ(semctl(now, 0, GETVAL), 1) << "free, and freed once";
        // Exactly one report for three stores: once the first has found or made a set, the others
        // go on with it.
        EXPECT_EQ(logs.count("The semaphore set of the shared memory was removed (key:" + std::to_string(key) + "): "
                             + (c.replacedByAnother ? "the set now under the key is used" : "made anew")),
                  1)
            << logs.dump();
        EXPECT_EQ(logs.count("Cannot lock shared memory"), 0) << logs.dump();
    }
}

TEST_F(ProcessImageTest, ForeignObjectsAreRefused)
{
    struct Case
    {
        const char* what;
        std::function<void()> create;
        bool initializes;
        std::string report;
    };
    // A local copy, since a lambda can capture it by value; naming the member key would capture
    // the fixture's pointer instead.
    const key_t k = key;
    const std::vector<Case> cases = {
        {"segment", [k] { shmget(k, 504844, IPC_CREAT | 0666); }, false, "is owned by user 65534, not by this program"},
        {"semaphore set", [k] { semget(k, 1, IPC_CREAT | 0666); }, false, "Semaphore set of key"},
        {"sync object",
         [] {
             const int fd = shm_open(kSync, O_RDWR | O_CREAT, 0666);
             (void)!ftruncate(fd, static_cast<off_t>(ProcessImageShmSyncSize));
         },
         true, "Shared memory sync object synRmsRmsOut is owned by user 65534"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        removeAll();
        logs.clear();
        // The object is created by user nobody, in full size and open to everybody. Its owner is
        // therefore the only reason to refuse it.
        asNobody(c.create);
        auto image = std::make_unique<ProcessImage>();
        NoConnections core;
        // Without its own segment or lock the image does not start. A foreign sync object only
        // costs the change condition: initialize() still succeeds, but syncObject(0) stays null.
        EXPECT_EQ(image->initialize(core), c.initializes);
        EXPECT_TRUE(logs.contains(c.report)) << logs.dump();
        EXPECT_EQ(image->syncObject(0), nullptr);
        if (c.initializes) {
            EXPECT_TRUE(logs.contains("Cannot setup condition synRmsRmsOut"));
        }
    }
}

TEST_F(ProcessImageTest, ObjectsOfAnotherSizeAreRefused)
{
    struct Case
    {
        const char* what;
        std::function<void()> create;
        bool initializes;
        std::string report;
    };
    const key_t k = key;
    const std::vector<Case> cases = {
        {"smaller segment", [k] { shmget(k, 1000, IPC_CREAT | 0600); }, false,
         "Cannot create shared memory segment with size 504844 : the existing segment has 1000 bytes"},
        {"larger segment", [k] { shmget(k, 600000, IPC_CREAT | 0600); }, false,
         "Cannot create shared memory segment with size 504844 : the existing segment has 600000 bytes"},
        {"sync object of the 32-bit layout",
         [] {
             const int fd = shm_open(kSync, O_RDWR | O_CREAT, 0600);
             (void)!ftruncate(fd, 80);
             close(fd);
         },
         true, "Shared memory sync object synRmsRmsOut has 80 bytes, not 96: refused"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        removeAll();
        logs.clear();
        // Run in this process, so the owner is right and only the size differs from what the image
        // expects.
        c.create();
        auto image = std::make_unique<ProcessImage>();
        NoConnections core;
        // The same split as for foreign objects: a segment of the wrong size stops the start, a
        // sync object of the wrong size only leaves the condition out.
        EXPECT_EQ(image->initialize(core), c.initializes);
        EXPECT_TRUE(logs.contains(c.report)) << logs.dump();
        EXPECT_EQ(image->syncObject(0), nullptr);
    }
}

TEST_F(ProcessImageTest, OwnObjectsWithAnotherModeAreCorrected)
{
    ASSERT_NE(shmget(key, 504844, IPC_CREAT | 0666), -1);
    const int fd = shm_open(kSync, O_RDWR | O_CREAT, 0600);
    ASSERT_NE(fd, -1);
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(ProcessImageShmSyncSize)), 0);
    // shm_open() applies the umask to the mode it is given, so 0666 has to be set afterwards to be
    // certain. shmget() does not use the umask.
    ASSERT_EQ(fchmod(fd, 0666), 0);
    close(fd);
    auto image = started();
    EXPECT_EQ(segmentStatus().shm_perm.mode & 0777, groupExists ? 0640u : 0600u);
    struct stat st {};
    ASSERT_EQ(stat("/dev/shm/synRmsRmsOut", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, groupExists ? 0660u : 0600u);
    EXPECT_NE(image->syncObject(0), nullptr);
}

// A reader that keeps the image lock makes a store give up after 2 s with
// the four reports; the stores and reads that follow do not wait again and
// are counted, until one gets the lock. The change condition still follows
// rms.rms.out, and once the holder is gone (SEM_UNDO) the next store goes
// through and reports the episode once.
TEST_F(ProcessImageTest, StoreGivesUpWhileAnotherProcessHoldsTheLock)
{
    for (const bool batched : {false, true}) {
        SCOPED_TRACE(batched ? "batched stores" : "stores one by one");
        removeAll();
        auto image = started();
        image->setBatchedStores(batched);
        // Batched stores land when the event loop turns.
        auto settle = [&] {
            if (batched) {
                QCoreApplication::processEvents();
            }
        };
        const int semId = semget(key, 0, 0);
        const ProcessImageRow& out = row("rms.rms.out");
        const ProcessImageRow& quadrant = row("rms.rms.current_quadrant");
        for (int episode = 1; episode <= 2; ++episode) {
            SCOPED_TRACE(episode);
            logs.clear();
            // The child takes the lock with -1 and keeps it. SEM_UNDO makes the kernel add the 1
            // back when the child is killed, which is how the episode ends.
            Holder holder([semId] {
                sembuf op {0, -1, SEM_UNDO};
                semop(semId, &op, 1);
            });
            // Five or ten seconds, depending on the episode, so that a record of the second cannot
            // be mistaken for one left by the first.
            VtqPointer v = Vtq::create(116, 5 * episode, 6);
            image->slotRmsRmsOut(v);
            settle();
            EXPECT_TRUE(logs.contains("Cannot lock shared memory: " + std::string(std::strerror(EAGAIN)) + " (key:"
                                      + std::to_string(key) + ")"))
                << logs.dump();
            EXPECT_TRUE(logs.contains("Lock holded by process with pid=" + std::to_string(holder.pid())));
            EXPECT_TRUE(logs.contains("own pid=" + std::to_string(getpid()) + ", own tid="));
            EXPECT_TRUE(logs.contains("Lock holded form pid='' (-1) tid='' (-1)"));
            EXPECT_TRUE(logs.contains("Until the shared memory lock is had again, stores do not wait for it (reads do)"));

            // The holder keeps the lock: the stores neither wait nor report
            // again; a read still waits its time-out, then fails unreported.
            QElapsedTimer storing;
            storing.start();
            for (int i = 0; i < 3; ++i) {
                image->slotRmsRmsOut(v);
                image->slotRmsRmsCurrent_quadrant(Itq::create(1, 7, 7));
            }
            settle();
            // Six stores and a flush take less than one time-out of 2 s. If a single one had
            // waited for the lock, this limit would be passed.
            EXPECT_LT(storing.elapsed(), 1900) << "a store waited in the episode";
            QElapsedTimer reading;
            reading.start();
            EXPECT_FALSE(image->restoreXtq(Vtq::create(116, 0, 0), out.byteOffset));
            EXPECT_GE(reading.elapsed(), 1900) << "the read did not wait its time-out";
            EXPECT_EQ(logs.count("Cannot lock shared memory"), 1) << logs.dump();
            EXPECT_EQ(logs.count("Lock holded by process"), 1);
            // Kept stores are not lost: they and the broadcasts behind them
            // wait for the lock.
            EXPECT_EQ(image->syncObject(0)->counter, static_cast<std::uint32_t>(batched ? 5 * (episode - 1)
                                                                                         : 5 * episode - 1));
            // The byte at an item's offset is the low byte of its seconds. In episode 1 nothing
            // has landed yet; in episode 2 it still shows 5 from the first, and the quadrant shows
            // the 8 stored at that episode's end.
            EXPECT_EQ(image->baseAddress()[out.byteOffset], episode == 1 ? 0 : 5) << "nothing written";
            EXPECT_EQ(image->baseAddress()[quadrant.byteOffset], episode == 1 ? 0 : 8);
            // Four stores of rms.rms.out, the broadcast behind each of them and three of the
            // quadrant make 4 + 4 + 3 = 11 kept entries. Stores made one by one are dropped and
            // leave none.
            EXPECT_EQ(image->keptCount(), batched ? 11u : 0u);

            holder.kill();
            if (batched) {
                // Tried again without a further store.
                QDeadlineTimer bound(30000);
                // Only the event loop is turned here. The image has to retry by itself, and the
                // bound ends the loop if it does not.
                while (image->keptCount() > 0 && !bound.hasExpired()) {
                    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
                }
                ASSERT_EQ(image->keptCount(), 0u);
                EXPECT_EQ(image->baseAddress()[out.byteOffset], 5 * episode) << "every kept store landed";
                EXPECT_EQ(image->baseAddress()[quadrant.byteOffset], 7);
                // The four kept broadcasts are made up for: the counter goes from 0 to 4 in
                // episode 1 and from 5 to 9 in episode 2. The store that follows brings it to 5
                // and 10.
                EXPECT_EQ(image->syncObject(0)->counter, static_cast<std::uint32_t>(5 * episode - 1));
            }
            image->slotRmsRmsOut(v);
            settle();
            EXPECT_EQ(image->baseAddress()[out.byteOffset], 5 * episode) << "the first store after the release lands";
            EXPECT_EQ(image->syncObject(0)->counter, static_cast<std::uint32_t>(5 * episode));
            // One by one, the first store and the three rounds of two were lost: 1 + 3 * 2 = 7.
            // Batched stores were kept and landed, so 0 were dropped. The one failed read counts
            // in both cases.
            EXPECT_EQ(logs.count("Shared memory lock had again (key:" + std::to_string(key) + "): "
                                 + (batched ? "0" : "7") + " stores dropped and 1 reads failed while it was held"),
                      1)
                << logs.dump();
            image->slotRmsRmsCurrent_quadrant(Itq::create(1, 8, 8));
            settle();
            EXPECT_EQ(image->baseAddress()[quadrant.byteOffset], 8);
            EXPECT_EQ(logs.count("Shared memory lock had again"), 1) << "reported once per episode";
        }
    }
}

// A holder that keeps the lock until the image ends: the episode's numbers
// are reported at the end; kept stores are tried then too.
TEST_F(ProcessImageTest, AnEpisodeStillRunningAtTheEndIsReported)
{
    for (const bool batched : {false, true}) {
        SCOPED_TRACE(batched ? "batched stores" : "stores one by one");
        removeAll();
        logs.clear();
        auto image = started();
        image->setBatchedStores(batched);
        const int semId = semget(key, 0, 0);
        Holder holder([semId] {
            sembuf op {0, -1, SEM_UNDO};
            semop(semId, &op, 1);
        });
        image->slotRmsRmsOut(Vtq::create(116, 5, 6));
        image->slotRmsRmsOut(Vtq::create(116, 5, 6));
        // The image ends while the child still holds the lock; the holder is destroyed only at the
        // end of the loop body. In batched mode the two kept stores then cannot be written either,
        // so both modes report 2.
        image.reset();
        EXPECT_EQ(logs.count("Shared memory lock not had again until the end (key:" + std::to_string(key)
                             + "): 2 stores dropped and 0 reads failed while it was held"),
                  1)
            << logs.dump();
    }
}

// A lock held while more stores are kept than the bound: the oldest beyond
// it are lost and counted, the newest land once the lock is had again.
TEST_F(ProcessImageTest, KeptStoresBeyondTheBoundAreLostAndCounted)
{
    auto image = started();
    image->setBatchedStores(true);
    const int semId = semget(key, 0, 0);
    const ProcessImageRow& quadrant = row("rms.rms.current_quadrant");
    Holder holder([semId] {
        sembuf op {0, -1, SEM_UNDO};
        semop(semId, &op, 1);
    });
    // One record to begin the episode. Its flush fails and the record stays kept, so it counts
    // towards the bound and is the oldest entry.
    image->slotRmsRmsCurrent_quadrant(Itq::create(1, 1, 1));
    QCoreApplication::processEvents(); // the flush waits out the lock's time-out
    const std::size_t more = ProcessImage::MaxKeptStores;
    for (std::size_t k = 0; k < more; ++k) {
        // The seconds run from 2 to 101. They fit into the one byte that is checked and never
        // reach the 120 used for the last store.
        image->slotRmsRmsCurrent_quadrant(Itq::create(1, 2 + static_cast<int>(k % 100), 1));
    }
    QCoreApplication::processEvents();
    // Going over the bound removes a block of the oldest entries, not just one, and leaves three
    // quarters of it. With a bound of 400, for example, 401 stores would leave 300 and 101 would
    // be counted as dropped.
    const std::size_t left = ProcessImage::MaxKeptStores / 4 * 3;
    EXPECT_EQ(image->keptCount(), left);
    EXPECT_EQ(image->baseAddress()[quadrant.byteOffset], 0);

    holder.kill();
    // Stored after the holder is gone. The flush writes the kept records first and this one last,
    // so its 120 is what remains in the item.
    image->slotRmsRmsCurrent_quadrant(Itq::create(1, 120, 1));
    QCoreApplication::processEvents();
    EXPECT_EQ(image->keptCount(), 0u);
    EXPECT_EQ(image->baseAddress()[quadrant.byteOffset], 120);
    EXPECT_EQ(logs.count("Shared memory lock had again (key:" + std::to_string(key) + "): "
                         + std::to_string(more + 1 - left) + " stores dropped and 0 reads failed while it was held"),
              1)
        << logs.dump();
}

// Batched stores: nothing lands before the flush; then every record in the
// order stored, one lock for each run of stores up to a broadcast, and each
// broadcast after the stores before it.
TEST_F(ProcessImageTest, BatchedStoresLandTogetherInOrder)
{
    auto image = started();
    image->setBatchedStores(true);
    const ProcessImageRow& out = row("rms.rms.out");
    const ProcessImageRow& quadrant = row("rms.rms.current_quadrant");
    ProcessImageShmSync* sync = image->syncObject(0);
    const unsigned char* base = image->baseAddress();
    // The number of locks so far, as starting the image may have taken some; only the difference
    // is checked below.
    const unsigned long long locks = image->lockCount();

    image->slotRmsRmsOut(Vtq::create(116, 11, 1));
    image->slotRmsRmsCurrent_quadrant(Itq::create(1, 21, 1));
    image->slotRmsRmsCurrent_quadrant(Itq::create(1, 22, 1));
    image->slotRmsRmsOut(Vtq::create(116, 12, 1));
    image->slotRmsRmsCurrent_quadrant(Itq::create(1, 23, 1));
    // The slots have returned, yet neither the segment nor the counter has changed and no lock was
    // taken. The work waits for the event loop.
    EXPECT_EQ(base[out.byteOffset], 0);
    EXPECT_EQ(base[quadrant.byteOffset], 0);
    EXPECT_EQ(sync->counter, 0u);
    EXPECT_EQ(image->lockCount(), locks);

    QCoreApplication::processEvents();
    EXPECT_EQ(base[out.byteOffset], 12) << "the later record of the item";
    EXPECT_EQ(base[quadrant.byteOffset], 23);
    EXPECT_EQ(sync->counter, 2u) << "every broadcast";
    // A broadcast ends a run. The first holds one store, the second three and the last one, which
    // makes three locks for five stores.
    EXPECT_EQ(image->lockCount(), locks + 3) << "out | quadrant, quadrant, out | quadrant";

    QCoreApplication::processEvents();
    EXPECT_EQ(image->lockCount(), locks + 3) << "nothing kept, nothing locked";

    // The bytes a record had when it was stored, whatever its producer does
    // with it before the flush.
    ItqPointer changed = Itq::create(1, 24, 1);
    changed->setValue(5u, 0);
    // The store must take a copy here: the same record is given the value 6 before the flush, and
    // the segment still has to receive 5.
    image->slotRmsRmsCurrent_quadrant(changed);
    changed->setValue(6u, 0);
    QCoreApplication::processEvents();
    std::uint32_t value = 0;
    // The first value lies 12 bytes into the record, behind the seconds and the other header
    // fields.
    std::memcpy(&value, base + quadrant.byteOffset + 12, sizeof value);
    EXPECT_EQ(value, 5u);
    EXPECT_EQ(base[quadrant.byteOffset], 24);
}

// Records stored in a module's own thread (the image's slots are connected
// directly) are written by the image's thread, in the order stored and each
// broadcast after the stores before it, batched or not.
TEST_F(ProcessImageTest, StoresFromAModuleThreadAreWrittenByTheImagesThreadInOrder)
{
    const ProcessImageRow& out = row("rms.rms.out");
    const ProcessImageRow& quadrant = row("rms.rms.current_quadrant");
    const struct
    {
        bool batched;
        int first; // the seconds of the records stored
    } cases[] = {{true, 10}, {false, 30}};
    // There is no removeAll() between the cases, so the second starts on the contents of the
    // first. That is why the old bytes and the counter are read beforehand and the two cases use
    // different seconds.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.batched ? "batched" : "stored at once");
        auto image = started();
        image->setBatchedStores(c.batched);
        ProcessImageShmSync* sync = image->syncObject(0);
        const unsigned char* base = image->baseAddress();
        const unsigned char outBefore = base[out.byteOffset];
        const unsigned char quadrantBefore = base[quadrant.byteOffset];
        const std::uint32_t broadcasts = sync->counter;
        std::unique_ptr<QThread> module(QThread::create([&] {
            image->slotRmsRmsOut(Vtq::create(116, c.first + 1, 1));
            image->slotRmsRmsCurrent_quadrant(Itq::create(1, c.first + 11, 1));
            image->slotRmsRmsOut(Vtq::create(116, c.first + 2, 1));
            image->slotRmsRmsCurrent_quadrant(Itq::create(1, c.first + 13, 1));
        }));
        module->start();
        // The module thread has finished but this thread has not turned its event loop, so
        // whatever is in the image now was written by the wrong thread.
        ASSERT_TRUE(module->wait(10000));
        EXPECT_EQ(base[out.byteOffset], outBefore) << "nothing written in the module's thread";
        EXPECT_EQ(base[quadrant.byteOffset], quadrantBefore);
        EXPECT_EQ(sync->counter, broadcasts);

        // Needed in both modes: even with batching off, a store from another thread is handed over
        // and is not written on the spot.
        QCoreApplication::processEvents();
        EXPECT_EQ(base[out.byteOffset], c.first + 2) << "the later record of the item";
        EXPECT_EQ(base[quadrant.byteOffset], c.first + 13);
        EXPECT_EQ(sync->counter, broadcasts + 2) << "every broadcast";
    }
}

// A module thread that stores within a pass of its own writes the batch as
// the pass ends, in that thread: the image's thread is not woken for it.
// It never waits for a peer: what the lock or the change condition's mutex
// held elsewhere keeps out goes to the image's thread, which writes it, in
// order, once they are free; nothing of it is reported as a failure.
TEST_F(ProcessImageTest, AModuleThreadsPassWritesItsStoresAsItEnds)
{
    const ProcessImageRow& out = row("rms.rms.out");
    const ProcessImageRow& quadrant = row("rms.rms.current_quadrant");
    enum class Held { Nothing, Lock, SyncMutex };
    // The pass makes four stores and two broadcasts. With the lock held, all 6 entries are handed
    // over. With only the mutex held, the first record of rms.rms.out lands (90 + 1 = 91) and its
    // broadcast blocks, so that broadcast and the four entries behind it are left, 5 in all.
    const struct
    {
        const char* name;
        Held held;
        int first;          // the seconds of the records stored
        int outAtEnd;       // out's seconds as the pass has ended (-1: as before)
        int quadrantAtEnd;  // the same for the quadrant
        unsigned broadcastsAtEnd;
        std::size_t keptAtEnd; // handed to the image's thread
    } cases[] = {
        {"nothing held", Held::Nothing, 50, 52, 63, 2, 0},
        {"the lock held by a peer", Held::Lock, 70, -1, -1, 0, 6},
        {"the change condition's mutex held by a peer", Held::SyncMutex, 90, 91, -1, 0, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        removeAll();
        logs.clear();
        auto image = started();
        image->setBatchedStores(true);
        ProcessImageShmSync* sync = image->syncObject(0);
        const unsigned char* base = image->baseAddress();
        const unsigned char outBefore = base[out.byteOffset];
        const unsigned char quadrantBefore = base[quadrant.byteOffset];
        const std::uint32_t broadcasts = sync->counter;
        std::unique_ptr<Holder> holder;
        if (c.held == Held::Lock) {
            const int semId = semget(key, 0, 0);
            holder = std::make_unique<Holder>([semId] {
                sembuf op {0, -1, SEM_UNDO};
                semop(semId, &op, 1);
            });
        } else if (c.held == Held::SyncMutex) {
            // The sync object is shared memory, so the mapping the child inherits by fork contains
            // the same mutex and not a copy of it.
            holder = std::make_unique<Holder>([sync] { processImageSyncLock(sync, 1000); });
        }

        int outAtEnd = 0;
        int quadrantAtEnd = 0;
        std::uint32_t broadcastsAtEnd = 0;
        std::size_t keptAtEnd = 0;
        QElapsedTimer passing;
        passing.start();
        std::unique_ptr<QThread> module(QThread::create([&] {
            {
                // The inner braces matter: the batch is written when this object is destroyed, and
                // the values read after them show the state right after the pass.
                threadpass::Scope pass;
                image->slotRmsRmsOut(Vtq::create(116, c.first + 1, 1));
                image->slotRmsRmsCurrent_quadrant(Itq::create(1, c.first + 11, 1));
                image->slotRmsRmsOut(Vtq::create(116, c.first + 2, 1));
                image->slotRmsRmsCurrent_quadrant(Itq::create(1, c.first + 13, 1));
            }
            // Read in the module's own thread, before the image's thread has turned its event
            // loop. What has landed by now was written by the pass itself.
            outAtEnd = base[out.byteOffset];
            quadrantAtEnd = base[quadrant.byteOffset];
            broadcastsAtEnd = sync->counter;
            keptAtEnd = image->keptCount();
        }));
        module->start();
        ASSERT_TRUE(module->wait(10000));
        // A peer holds the lock or the mutex for the whole pass in two of the cases, so a short
        // run shows that the pass only tried and did not wait.
        EXPECT_LT(passing.elapsed(), 150) << "the module thread waited for the peer";
        EXPECT_EQ(outAtEnd, c.outAtEnd < 0 ? outBefore : c.outAtEnd);
        EXPECT_EQ(quadrantAtEnd, c.quadrantAtEnd < 0 ? quadrantBefore : c.quadrantAtEnd);
        EXPECT_EQ(broadcastsAtEnd, broadcasts + c.broadcastsAtEnd);
        EXPECT_EQ(keptAtEnd, c.keptAtEnd);

        if (holder) {
            holder->kill();
        }
        QDeadlineTimer bound(30000);
        // The image's thread takes over what was handed to it. With nothing left over the loop
        // does not run at all.
        while (image->keptCount() > 0 && !bound.hasExpired()) {
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        }
        EXPECT_EQ(image->keptCount(), 0u);
        EXPECT_EQ(base[out.byteOffset], c.first + 2) << "the later record of the item";
        EXPECT_EQ(base[quadrant.byteOffset], c.first + 13);
        EXPECT_EQ(sync->counter, broadcasts + 2) << "every broadcast";
        EXPECT_FALSE(logs.contains("Cannot lock")) << logs.dump();
    }
}

// Through a module thread's mailbox, as the instrument's channels deliver:
// the image's thread runs no event loop here, and the stores land all the
// same, each broadcast after the store before it.
TEST_F(ProcessImageTest, StoresOfAMailboxDeliveryAreWrittenAsItEnds)
{
    registerXtqMetaTypes();
    const ProcessImageRow& out = row("rms.rms.out");
    auto image = started();
    image->setBatchedStores(true);
    ProcessImageShmSync* sync = image->syncObject(0);
    const unsigned char* base = image->baseAddress();
    const std::uint32_t broadcasts = sync->counter;

    QThread moduleThread;
    // The sender stays in this thread and the channel is moved to the other one, so each record
    // has to cross through the mailbox.
    Relay sender;
    Relay channel;
    channel.moveToThread(&moduleThread);
    // A direct connection runs the image's slot in the channel's thread. The default type would
    // queue the call to the image's thread, whose event loop does not run here.
    ASSERT_TRUE(QObject::connect(&channel, &Relay::out, image.get(), &ProcessImage::slotRmsRmsOut,
                                 Qt::DirectConnection));
    // Connects by method index, so the two strings must match the declarations in Relay;
    // indexOfSignal() and indexOfSlot() return -1 for a signature they do not know.
    ASSERT_TRUE(threadmailbox::connect(&sender, sender.metaObject()->indexOfSignal("in(VtqPointer)"), &channel,
                                       channel.metaObject()->indexOfSlot("slotIn(VtqPointer)")));
    moduleThread.start();
    constexpr int kRecords = 3;
    for (int i = 1; i <= kRecords; ++i) {
        emit sender.in(Vtq::create(116, 100 + i, 1));
    }
    // Waited for without turning this thread's event loop.
    QDeadlineTimer bound(10000);
    // Sleeps and does not process events, so the stores cannot land with this thread's help. The
    // counter shows the broadcasts, and keptCount() shows that nothing is left behind.
    while ((sync->counter != broadcasts + kRecords || image->keptCount() > 0) && !bound.hasExpired()) {
        QThread::msleep(5);
    }
    EXPECT_EQ(sync->counter, broadcasts + kRecords);
    EXPECT_EQ(base[out.byteOffset], 100 + kRecords);
    EXPECT_EQ(image->keptCount(), 0u);
    // The thread has to be finished before moduleThread goes out of scope, because Qt aborts the
    // program when a running QThread is destroyed.
    moduleThread.quit();
    ASSERT_TRUE(moduleThread.wait(10000));
}

// A read finds every store made before it, in whatever thread it reads, and
// the end of the image writes what is kept.
TEST_F(ProcessImageTest, KeptStoresAreWrittenBeforeAReadAndAtTheEnd)
{
    const ProcessImageRow& quadrant = row("rms.rms.current_quadrant");
    const struct
    {
        const char* name;
        bool otherThread;
    } cases[] = {{"read in the storing thread", false}, {"read in another thread", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto image = started();
        image->setBatchedStores(true);
        ItqPointer stored = Itq::create(1, 31, 32);
        stored->setValue(4711u, 0);
        image->slotRmsRmsCurrent_quadrant(stored);
        // Starts with times and a value unlike the stored ones, so the checks below cannot pass on
        // what the record held before.
        ItqPointer back = Itq::create(1, 0, 0);
        bool ok = false;
        if (c.otherThread) {
            std::unique_ptr<QThread> reader(QThread::create([&] { ok = image->restoreXtq(back, quadrant.byteOffset); }));
            reader->start();
            ASSERT_TRUE(reader->wait(10000));
        } else {
            // No event loop has turned since the store. The read can only find 4711 if
            // restoreXtq() first has the kept stores written.
            ok = image->restoreXtq(back, quadrant.byteOffset);
        }
        EXPECT_TRUE(ok);
        EXPECT_EQ(back->getValue(0), 4711u);
        EXPECT_EQ(back->getTimestamp().tv_sec, 31);
    }

    // Kept when the image ends: in the segment that outlives it.
    auto image = started();
    image->setBatchedStores(true);
    ItqPointer last = Itq::create(1, 41, 42);
    last->setValue(815u, 0);
    image->slotRmsRmsCurrent_quadrant(last);
    image.reset();
    // A view of the test's own, since the image and its mapping are gone at this point.
    const unsigned char* base = attach();
    std::uint32_t value = 0;
    std::memcpy(&value, base + quadrant.byteOffset + 12, sizeof value);
    EXPECT_EQ(value, 815u);
    EXPECT_EQ(base[quadrant.byteOffset], 41);
}

// A read-back in a module thread (a channel's input wired anew while the
// program runs) while a peer holds the lock: the read waits for the lock on
// its own, and the image's thread flushes meanwhile (in the busy episode its
// stores only try) without waiting behind it. Once the peer lets go, the
// read finds the stores kept before it.
TEST_F(ProcessImageTest, AReadInAModuleThreadNeverHoldsUpTheImagesThread)
{
    const ProcessImageRow& quadrant = row("rms.rms.current_quadrant");
    auto image = started();
    image->setBatchedStores(true);
    const int semId = semget(key, 0, 0);
    auto holder = std::make_unique<Holder>([semId] {
        sembuf op {0, -1, SEM_UNDO};
        semop(semId, &op, 1);
    });
    // The first flush waits out the time-out: the busy episode begins.
    image->slotRmsRmsCurrent_quadrant(Itq::create(1, 61, 1));
    QCoreApplication::processEvents();
    // The quadrant has no broadcast behind it, so the failed flush leaves exactly one entry.
    ASSERT_EQ(image->keptCount(), 1u);

    ItqPointer back = Itq::create(1, 0, 0);
    // Written by the reader's thread and read here, hence atomic.
    std::atomic<bool> ok {false};
    std::unique_ptr<QThread> reader(QThread::create([&] { ok = image->restoreXtq(back, quadrant.byteOffset); }));
    reader->start();
    QDeadlineTimer bound(10000);
    // GETNCNT gives the number of waiters for the semaphore to rise. Once it is 1 the read is
    // really blocked in the kernel, which merely having started the thread would not show.
    while (semctl(semId, 0, GETNCNT) < 1 && !bound.hasExpired()) {
        QThread::msleep(1);
    }
    ASSERT_EQ(semctl(semId, 0, GETNCNT), 1) << "the read never waited for the lock";

    QElapsedTimer flushing;
    flushing.start();
    image->slotRmsRmsCurrent_quadrant(Itq::create(1, 62, 1));
    QCoreApplication::processEvents();
    // The flush must return well before the lock's time-out of 2 s, although the read is still
    // waiting for the same semaphore.
    EXPECT_LT(flushing.elapsed(), 1000) << "the image's thread waited behind the read";
    EXPECT_FALSE(reader->isFinished());

    holder->kill();
    ASSERT_TRUE(reader->wait(10000));
    EXPECT_TRUE(ok);
    // Two records were kept, with 61 and 62 seconds. Getting 62 means that both were written, in
    // order, before the read took its copy.
    EXPECT_EQ(back->getTimestamp().tv_sec, 62) << "the stores kept before the read";
    EXPECT_EQ(image->keptCount(), 0u);
    EXPECT_EQ(image->baseAddress()[quadrant.byteOffset], 62);
}

TEST_F(ProcessImageTest, SyncMutexOfADeadHolderIsRecovered)
{
    auto image = started();
    ProcessImageShmSync* sync = image->syncObject(0);
    ASSERT_NE(sync, nullptr);
    {
        // Dies holding the mutex.
        Holder holder([sync] { processImageSyncLock(sync, 1000); });
        // The mutex is never unlocked by its owner, so the next user has to take it over from a
        // dead process.
        holder.kill();
    }
    image->broadcastSync(0);
    EXPECT_EQ(sync->counter, 1u);
    EXPECT_TRUE(logs.contains("recovered from a holder that died"));
    // The second round checks that the mutex is usable again. A robust mutex that is unlocked
    // without being marked consistent refuses all later locks.
    image->broadcastSync(0);
    EXPECT_EQ(sync->counter, 2u);
}

TEST_F(ProcessImageTest, SyncMutexKeptByAStoppedHolderSkipsTheRound)
{
    auto image = started();
    ProcessImageShmSync* sync = image->syncObject(0);
    ASSERT_NE(sync, nullptr);
    Holder holder([sync] { processImageSyncLock(sync, 1000); });
    image->broadcastSync(0);
    image->broadcastSync(0);
    // Both rounds gave up without touching the counter. A waiter sees a skipped round as no
    // change, and the log gets one line for the two.
    EXPECT_EQ(sync->counter, 0u);
    EXPECT_EQ(logs.count("Cannot lock sync object synRmsRmsOut"), 1) << "reported once";
    holder.kill();
    // The condition is not given up after a failure: the first broadcast after the holder has gone
    // counts again.
    image->broadcastSync(0);
    EXPECT_EQ(sync->counter, 1u);
}

TEST_F(ProcessImageTest, BroadcastServesOnlyTheSetUpCondition)
{
    ProcessImage notStarted;
    notStarted.broadcastSync(0); // nothing mapped: nothing happens

    auto image = started();
    ProcessImageShmSync* sync = image->syncObject(0);
    // There is one condition, with index 0. Other indexes are ignored and must not touch its
    // counter.
    image->broadcastSync(1);
    image->broadcastSync(7);
    EXPECT_EQ(sync->counter, 0u);
    for (unsigned i = 1; i <= 3; ++i) {
        image->broadcastSync(0);
        EXPECT_EQ(sync->counter, i);
    }
    // Index 1 lies beyond the one condition there is, so the setup is refused and the existing
    // condition keeps its mapping.
    EXPECT_FALSE(image->setupSyncCondition(ConditionEntry {"synOther", 1}));
    EXPECT_TRUE(logs.contains("Sync index out of bound"));
    EXPECT_EQ(image->syncObject(0), sync);
}

// A waiter in another process wakes on every record of rms.rms.out and
// finds that record in the image.
TEST_F(ProcessImageTest, WaiterInAnotherProcessWakes)
{
    for (const bool batched : {false, true}) {
        SCOPED_TRACE(batched ? "batched stores" : "stores one by one");
        removeAll();
        auto image = started();
        image->setBatchedStores(batched);
        ProcessImageShmSync* sync = image->syncObject(0);
        const ProcessImageRow& out = row("rms.rms.out");
        const int semId = semget(key, 0, 0);
        const unsigned char* base = image->baseAddress();
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        const pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            // The child locks the mutex before it tells the parent to go on. A broadcast needs the
            // same mutex, so it cannot slip in between reading the counter and starting to wait,
            // and the wake-up is not lost.
            if (processImageSyncLock(sync, 5000) != 0) {
                _exit(3);
            }
            const std::uint32_t seen = sync->counter;
            char c = 'r';
            (void)!write(fds[1], &c, 1);
            int rc = 0;
            // Waking alone proves nothing, as a condition variable may wake without a broadcast.
            // Only a changed counter or an error ends the loop.
            while (sync->counter == seen && rc == 0) {
                rc = processImageSyncWait(sync, 10000);
            }
            pthread_mutex_unlock(&sync->mutex);
            if (rc != 0) {
                _exit(4);
            }
            // The record is read under the image's lock, as a peer would do it. By the time of the
            // broadcast the record must already be complete.
            sembuf take {0, -1, SEM_UNDO};
            sembuf give {0, 1, SEM_UNDO};
            semop(semId, &take, 1);
            std::int32_t seconds = 0;
            std::memcpy(&seconds, base + out.byteOffset, sizeof seconds);
            semop(semId, &give, 1);
            // The exit code tells the parent what went wrong: 3 for the mutex, 4 for the wait, 5
            // for a record other than the one with 77 seconds.
            _exit(seconds == 77 ? 0 : 5);
        }
        close(fds[1]);
        char c = 0;
        // Returns once the child holds the mutex. If the child gave up before that, its end of the
        // pipe is closed and the read gives 0, which stops the test.
        ASSERT_EQ(read(fds[0], &c, 1), 1);
        close(fds[0]);
        image->slotRmsRmsOut(Vtq::create(116, 77, 1));
        if (batched) {
            QCoreApplication::processEvents();
        }
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}

TEST_F(ProcessImageTest, ReadBackBeforeInitializeFindsNoLock)
{
    ProcessImage image;
    VtqPointer v = Vtq::create(3, 9, 9);
    v->setValue(1.5f, 0);
    // There is no semaphore set yet, so the lock cannot be had. The read must fail and leave the
    // caller's record as it was.
    EXPECT_FALSE(image.restoreXtq(v, 96));
    EXPECT_TRUE(logs.contains("Cannot lock shared memory:"));
    EXPECT_TRUE(logs.contains("Lock holded by process with pid="));
    EXPECT_EQ(v->getValue(0), 1.5f);
    EXPECT_EQ(v->getTimestamp().tv_sec, 9);
}

TEST_F(ProcessImageTest, RecordLengthAgainstTheItemArea)
{
    auto image = started();
    unsigned char* base = attach();
    // A marker byte in the whole segment: what still reads 0xAB afterwards was not written by the
    // store.
    std::memset(base, 0xAB, 504844);

    struct Case
    {
        const char* item;
        std::shared_ptr<XtqBase> record;
        // A record is 12 bytes plus its values: two floats give 20 and three 16-bit values give
        // 18. The scope buffer has 8 channels of 720 floats, 23040 bytes, with 24 more before
        // them.
        quint32 written; // bytes from the item's offset that change
    };
    BtqPointer longBreakage = Btq::create(4, 3, 4);
    longBreakage->setValue(true, 0);
    longBreakage->setValue(true, 1);
    const std::vector<Case> cases = {
        {"rcm.rcm1_1.breakagestate", longBreakage, 16},        // 28 bytes cut at the area's 16
        {"rms.rms.out", Vtq::create(2, 3, 4), 20},             // shorter: only its own values
        {"R2V_Modbus.modbusStrings.date_time", Stq::create(3, 3, 4), 18},
        {"sys.modbus_reserve.zero_etq", Etq::create(1, 3, 4), 12},
        {"xsn.xsn_scope_buffer.scopebuffer", ScopeBuffer::create(3, 4, 0), 23064},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.item);
        const int k = rowIndex(c.item);
        const ProcessImageRow& r = ProcessImageSlots::rows()[k];
        // The area's size is passed along with the offset. It is the limit that cuts a record
        // longer than its item, as with the four breakage flags.
        EXPECT_TRUE(image->storeXtq(c.record, r.byteOffset, r.areaSize));
        const quint32 next = r.byteOffset + r.areaSize;
        // Each record was created with 3 seconds, so this byte shows that it starts at the item's
        // offset. The next check takes the last byte that should have changed.
        EXPECT_EQ(base[r.byteOffset], 3);
        EXPECT_NE(base[r.byteOffset + c.written - 1], 0xAB);
        // The rest of the area must keep its marker: a record shorter than its item is not padded.
        for (quint32 b = r.byteOffset + c.written; b < next; ++b) {
            ASSERT_EQ(base[b], 0xAB) << "byte " << b << " of the area";
        }
        EXPECT_EQ(base[next], 0xAB) << "the next item is untouched";
    }
    // The breakage flag is the one value that fits.
    std::uint32_t word = 0;
    std::memcpy(&word, base + row("rcm.rcm1_1.breakagestate").byteOffset + 12, 4);
    EXPECT_EQ(word, 1u);
    EXPECT_EQ(base[row("rcm.rcm1_2.out").byteOffset], 0xAB);

    // Outside the image nothing is written.
    EXPECT_FALSE(image->storeXtq(Vtq::create(1, 1, 1), 504840, 16));
}

// Binding: one item that cannot be bound gives false and the report, every
// other item binds and is stored when its producer emits in another thread.
TEST_F(ProcessImageTest, BindingWithOneFailingItem)
{
    ProcessImage image;
    QtConnector core;
    core.failing = {"rms.fft.harm_complex"};
    core.ignored = {"rtc.local.status"};
    // A failed binding does not make initialize() fail; it shows in isConnected() and in the log.
    ASSERT_TRUE(image.initialize(core));
    EXPECT_FALSE(image.isConnected());
    EXPECT_TRUE(logs.contains("Cannot connect all signals"));
    // With the one failing and the one ignored item this makes 2232.
    EXPECT_EQ(core.connections, 2230);
    EXPECT_TRUE(logs.contains("Number of connected signals: 2230 and ignored signals: 1"));

    QThread thread;
    // The image stays in this thread, so Qt queues each of the connections and the slots run when
    // the loop below processes events.
    core.producer.moveToThread(&thread);
    thread.start();
    // The function is posted to the producer's thread, so the signals are emitted there. The Itq
    // goes last, because queued calls reach the image in the order they were emitted.
    QMetaObject::invokeMethod(&core.producer, [&core] {
        emit core.producer.vtq(Vtq::create(1, 11, 0));
        emit core.producer.ctq(Ctq::create(357, 12, 0));
        emit core.producer.itq(Itq::create(1, 13, 0));
    });
    const ProcessImageRow& rtc = row("rtc.local.status");
    const ProcessImageRow& quadrant = row("rms.rms.current_quadrant");
    const ProcessImageRow& logger = row("logControl.log_control.logger");
    // Every connection of a signal is a queued call of its own: wait for both
    // receivers of the last signal (the float and complex records were
    // delivered before them).
    QElapsedTimer waited;
    waited.start();
    while ((image.baseAddress()[quadrant.byteOffset] != 13 || image.baseAddress()[logger.byteOffset] != 13) &&
           waited.elapsed() < 30000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    thread.quit();
    thread.wait();
    core.producer.moveToThread(QThread::currentThread());

    const unsigned char* base = image.baseAddress();
    EXPECT_EQ(base[quadrant.byteOffset], 13);
    EXPECT_EQ(base[row("rms.rms.out").byteOffset], 11);
    EXPECT_EQ(base[row("rms.fft.phi_i3").byteOffset], 11);
    EXPECT_EQ(base[logger.byteOffset], 13);
    EXPECT_EQ(base[row("rms.fft.harm_complex").byteOffset], 0) << "the failed item keeps its zeros";
    EXPECT_EQ(base[rtc.byteOffset], 0) << "the ignored item is not bound";
    // 1,797 float items were stored, of which one wakes the condition.
    EXPECT_EQ(image.syncObject(0)->counter, 1u);
}

// Independent reader: Python's sysv_ipc and struct decode every item.
TEST_F(ProcessImageTest, PeerReadsEveryItemByteExactly)
{
    for (const bool batched : {false, true}) {
        SCOPED_TRACE(batched ? "batched stores" : "stores one by one");
        removeAll();
        auto image = started();
        image->setBatchedStores(batched);
        unsigned char* base = attach();
        // Overwrites the zeros of the fresh segment, so bytes that no store reaches can be told
        // from bytes written as 0.
        std::memset(base, 0xAB, 504844);
        const unsigned long long locks = image->lockCount();

        // Each item gets a record computed from its row number p, so one that lands in the wrong
        // place can be recognized. For p = 5 the seconds are 1000005, the nanoseconds 5001 and the
        // quality 0x10005.
        for (int p = 0; p < ProcessImageSlots::ItemCount; ++p) {
            const ProcessImageRow& r = ProcessImageSlots::rows()[p];
            const long sec = 1000000 + p;
            const long nsec = 1000L * p + 1;
            const Quality q = 0x10000u | static_cast<Quality>(p);
            const quint32 n = r.valueCount;
            // Finds the slot of row p by position: the p-th method that ProcessImageSlots itself
            // declares. This works only while the slots are declared in the order of rows().
            const QMetaMethod m = image->metaObject()->method(ProcessImageSlots::staticMetaObject.methodOffset() + p);
            bool ok = false;
            switch (r.kind) {
            case ProcessImageItemKind::Vtq: {
                auto x = Vtq::create(n, sec, nsec, q);
                // Steps of one eighth have an exact binary form, so the reader can compare for
                // equality: p = 5 and i = 2 give 5.25.
                for (quint32 i = 0; i < n; ++i) x->setValue(static_cast<float>(p + i / 8.0), i);
                // Runs the slot at once in this thread. invoke() returns false if the argument
                // type does not match the slot's, which the assertion after the switch turns into
                // a failure with the slot's name.
                ok = m.invoke(image.get(), Qt::DirectConnection, Q_ARG(VtqPointer, x));
                break;
            }
            case ProcessImageItemKind::Dtq: {
                auto x = Dtq::create(n, sec, nsec, q);
                for (quint32 i = 0; i < n; ++i) x->setValue(p * 1.5 + i + 0.25, i);
                ok = m.invoke(image.get(), Qt::DirectConnection, Q_ARG(DtqPointer, x));
                break;
            }
            case ProcessImageItemKind::Btq: {
                auto x = Btq::create(n, sec, nsec, q);
                for (quint32 i = 0; i < n; ++i) x->setValue((p + i) % 2 == 1, i);
                ok = m.invoke(image.get(), Qt::DirectConnection, Q_ARG(BtqPointer, x));
                break;
            }
            case ProcessImageItemKind::Itq: {
                auto x = Itq::create(n, sec, nsec, q);
                for (quint32 i = 0; i < n; ++i) x->setValue(static_cast<unsigned>(p) * 1000 + i, i);
                ok = m.invoke(image.get(), Qt::DirectConnection, Q_ARG(ItqPointer, x));
                break;
            }
            case ProcessImageItemKind::Stq: {
                auto x = Stq::create(n, sec, nsec, q);
                // Multiplied by 7 and cut to 16 bits, the width of a value of this kind: p = 5 and
                // i = 2 give 37.
                for (quint32 i = 0; i < n; ++i) x->setValue(static_cast<unsigned short>((p * 7 + i) & 0xFFFF), i);
                ok = m.invoke(image.get(), Qt::DirectConnection, Q_ARG(StqPointer, x));
                break;
            }
            case ProcessImageItemKind::Etq:
                ok = m.invoke(image.get(), Qt::DirectConnection, Q_ARG(EtqPointer, Etq::create(n, sec, nsec, q)));
                break;
            case ProcessImageItemKind::Ctq: {
                auto x = Ctq::create(n, sec, nsec, q);
                ExtendedQuality eq(q);
                eq.mExtension1 = 0x1111111111111111ULL; // never reaches the image
                x->setQuality(eq);
                // Real and imaginary part follow different rules, so swapping them would show: p =
                // 5 and i = 2 give 5.5 and -1.
                for (quint32 i = 0; i < n; ++i) x->setValue({static_cast<float>(p + i / 4.0), static_cast<float>(-(i / 2.0))}, i);
                ok = m.invoke(image.get(), Qt::DirectConnection, Q_ARG(CtqPointer, x));
                break;
            }
            case ProcessImageItemKind::Scope: {
                auto x = ScopeBuffer::create(sec, nsec, q);
                x->setEndTimestamp(sec + 1, nsec + 2);
                // Fewer than the 720 samples filled in per channel, so the count and the size of
                // the data can be told apart in the segment.
                x->setNumberOfSamples(700);
                for (unsigned c = 0; c < 8; ++c) {
                    float* s = x->getValuePointer(c);
                    // Channel and sample are both visible in the value: channel 3, sample 10 is
                    // 3002.5.
                    for (unsigned i = 0; i < 720; ++i) s[i] = static_cast<float>(c * 1000 + i / 4.0);
                }
                ok = m.invoke(image.get(), Qt::DirectConnection, Q_ARG(ScopePointer, x));
                break;
            }
            }
            ASSERT_TRUE(ok) << r.slotSignature;
        }

        const ProcessImageRow& brk = row("rcm.rcm1_1.breakagestate");
        // A second record for an item already stored, with four flags where the area has room for
        // one. Its seconds are 5 higher than those of the first, so the reader can tell which of
        // the two is in the image.
        BtqPointer longer = Btq::create(4, 1000000 + rowIndex(brk.name) + 5, 1000L * rowIndex(brk.name) + 1,
                                        0x10000u | static_cast<Quality>(rowIndex(brk.name)));
        longer->setValue(true, 0);
        longer->setValue(true, 3);
        image->slotRcmRcm1_1Breakagestate(longer);
        if (batched) {
            EXPECT_EQ(base[0], 0xAB) << "kept until the event loop turns";
            QCoreApplication::processEvents();
            // Only rms.rms.out broadcasts, so the whole set of stores falls into two runs.
            EXPECT_EQ(image->lockCount(), locks + 2) << "one lock before the broadcast, one after";
        } else {
            // One lock for each item and one more for the longer breakage record.
            EXPECT_EQ(image->lockCount(), locks + ProcessImageSlots::ItemCount + 1);
        }

        // Runs the Python script as a process of its own, which reads the objects by key and name.
        // It gets the item list, the expected counter and the expected mode; its output is merged
        // and shown if it does not exit with 0.
        auto check = [&](int expectedCounter) {
            // The counter's place in the sync object is taken from the C++ structure and passed
            // on, so a change of the layout reaches the script by itself.
            const std::size_t counterOffset = offsetof(ProcessImageShmSync, counter);
            QProcess python;
            python.setProcessChannelMode(QProcess::MergedChannels);
            python.start(QStringLiteral("/usr/bin/python3"),
                         {QStringLiteral(OX_CHECK_IMAGE_PY), QString::number(key), QStringLiteral(OX_ITEMS_CSV),
                          QString::fromLatin1(kSync), QString::number(counterOffset), QString::number(expectedCounter),
                          QString::fromLatin1(groupExists ? "640" : "600")});
            EXPECT_TRUE(python.waitForFinished(120000));
            EXPECT_EQ(python.exitCode(), 0) << python.readAll().toStdString();
        };
        // All items were stored, but only one of them belongs to the condition, so the counter is
        // 1.
        check(1);
        image.reset();
        // The second check runs against an image started anew: the restart must change neither the
        // records nor the counter.
        image = started();
        check(1);
    }
}

} // namespace

#include "ProcessImageTest.moc"
