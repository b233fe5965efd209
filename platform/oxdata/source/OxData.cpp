/*
 * Keeps three JSON configuration files and a measured-value table merged in memory and answers
 * typed reads, writes and change queries on them. Readers take a shared pointer to an immutable
 * snapshot and do their lookups there. New snapshots come from reload(), run by the constructor
 * and by the file watcher through a short timer, or from storeValue(), which the setters end in.
 * Both copy the current snapshot, replace file contents, merge, mark the differences and publish
 * while holding changeMutex. Callers learn of changes by polling with a stamp of their own or
 * through configChanged, which is emitted after that mutex is released.
 */
#include "OxData.h"

#include "ConfigFiles.h"

#include "OxRoot.h"
#include "TrackObject.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QJsonArray>
#include <QThread>
#include <QTimer>

#include <cfloat>
#include <climits>
#include <cmath>
#include <mutex>
#include <vector>

namespace oxdata {

using detail::ConfigDocument;
using detail::MeasuredItem;
using detail::ParseError;
using detail::ReadStatus;

namespace {

constexpr int kFileCount = 3;
// The order is the precedence: merge() goes through the files by index and a later one overrides
// an earlier one. The ConfigFile values index this table too, so both must stay in the same order.
const char* const kFileNames[kFileCount] = {"global.json", "user.json", "adjust.json"};
// The leading dot makes a suffix match a whole last part of a key: "net.adminPw" matches,
// "net.myadminPw" does not.
const char* const kSecretSuffixes[] = {".WLAN_PSK", ".RadiusSecret", ".SNMP_AuthPwd", ".SNMP_PrivPwd", ".adminPw"};

// Changes arriving close together (the temporary file and the rename of an
// atomic write) are taken up in one reload.
constexpr int kReloadDelayMs = 20;

// Guards gInstance. The constructor runs with this mutex held, so nothing it calls may use
// getInstance(): the mutex is not recursive.
std::mutex gInstanceMutex;
OxData* gInstance = nullptr;

int fileIndex(ConfigFile file)
{
    return static_cast<int>(file);
}

// Accepts a number only when it is whole and within low..high, both included: 3.0 passes, 3.5 does
// not. The range check has to come before the callers' casts, because casting a double outside the
// integer's range is undefined. *out is left alone on failure.
bool toWhole(const QJsonValue& v, double low, double high, double* out)
{
    if (!v.isDouble()) {
        return false;
    }
    const double d = v.toDouble();
    if (!std::isfinite(d) || d != std::floor(d) || d < low || d > high) {
        return false;
    }
    *out = d;
    return true;
}

bool toInt(const QJsonValue& v, int* out)
{
    double d = 0;
    if (!toWhole(v, INT_MIN, INT_MAX, &d)) {
        return false;
    }
    *out = static_cast<int>(d);
    return true;
}

bool toUnsigned(const QJsonValue& v, unsigned int* out)
{
    double d = 0;
    if (!toWhole(v, 0, UINT_MAX, &d)) {
        return false;
    }
    *out = static_cast<unsigned int>(d);
    return true;
}

// The FLT_MAX check refuses numbers a float cannot hold, such as 1e39. Other numbers are rounded
// to the nearest float, so digits beyond float precision are dropped without a failure.
bool toFloat(const QJsonValue& v, float* out)
{
    if (!v.isDouble()) {
        return false;
    }
    const double d = v.toDouble();
    if (!std::isfinite(d) || std::fabs(d) > FLT_MAX) {
        return false;
    }
    *out = static_cast<float>(d);
    return true;
}

bool toText(const QJsonValue& v, QString* out)
{
    if (!v.isString()) {
        return false;
    }
    *out = v.toString();
    return true;
}

// Iterates the entries of a sorted map equal to name or below name + ".".
template <typename Map, typename F>
void forEachAtOrBelow(const Map& map, const QByteArray& name, F f)
{
    // The exact name is looked up apart from the range below it because other keys can sort
    // between them: '-' comes before '.', so the order is "net", "net-x", "net.ip", "net2". For
    // "net" this visits "net" and "net.ip"; lowerBound("net.") skips "net-x", and the prefix test
    // stops at "net2".
    auto exact = map.constFind(name);
    if (exact != map.constEnd()) {
        f(exact);
    }
    const QByteArray prefix = name + '.';
    for (auto it = map.lowerBound(prefix); it != map.constEnd() && it.key().startsWith(prefix); ++it) {
        f(it);
    }
}

template <typename Map>
bool hasAtOrBelow(const Map& map, const QByteArray& name)
{
    if (map.contains(name)) {
        return true;
    }
    // The first key not less than the prefix decides: if that one does not start with the prefix,
    // no key does, since the map is sorted.
    const QByteArray prefix = name + '.';
    auto it = map.lowerBound(prefix);
    return it != map.constEnd() && it.key().startsWith(prefix);
}

} // namespace

namespace detail {

// One complete configuration. Published as a whole; never changed after.
struct StoreSnapshot
{
    // The content per file is kept beside the merged view, so that one file can be replaced and
    // the view rebuilt, and so that markChanges() can compare file by file.
    ConfigDocument files[kFileCount];
    QMap<QByteArray, MeasuredItem> measured;

    struct Entry
    {
        QJsonValue value;
        // Index of the file the value came from; storeValue() writes a changed key back to that
        // file.
        int file = 0;
    };
    // The merged view: each key from the file of highest precedence.
    QMap<QByteArray, Entry> effective;
    // Union of the channels of the files; merge() sets each value to true, so only the presence of
    // a name counts.
    QMap<QByteArray, bool> channels;

    // Change marks: per key or channel name (kept for removed ones too), per
    // file and for the whole store. A mark is the number of the change that
    // last touched it; 0 for never.
    QMap<QByteArray, int> marks;
    // Moves when a key or channel of that file changes, even if a file of higher precedence hides
    // the key.
    int fileMark[kFileCount] = {0, 0, 0};
    int globalMark = 0;

    // Set once a configuration file or its last good copy was read, or a value was stored. It is
    // not reset afterwards, because later snapshots start as copies. The measured-value table does
    // not count.
    bool loaded = false;

    // Must run after any change to files[] and before the snapshot is published. insert() replaces
    // an earlier entry: a key in both global.json (0) and user.json (1) ends up with the value
    // from user.json and file = 1. Clearing first drops keys that no file holds any more.
    void merge()
    {
        effective.clear();
        channels.clear();
        for (int f = 0; f < kFileCount; ++f) {
            for (auto it = files[f].values.constBegin(); it != files[f].values.constEnd(); ++it) {
                effective.insert(it.key(), Entry{it.value(), f});
            }
            for (auto it = files[f].channels.constBegin(); it != files[f].channels.constEnd(); ++it) {
                channels.insert(it.key(), true);
            }
        }
    }

    // The change mark that hasNewConfiguration sets a stamp of this name to.
    int stampOf(const QByteArray& name) const
    {
        // The mark of the whole store also moves when only the measured-value table changed; such
        // a change shows under no other name.
        if (name.isEmpty()) {
            return globalMark;
        }
        // "user" and "adjust" ask for the mark of a whole file and are tested before keys and
        // channels.
        if (name == "user") {
            return fileMark[fileIndex(ConfigFile::User)];
        }
        if (name == "adjust") {
            return fileMark[fileIndex(ConfigFile::Adjust)];
        }
        return markOf(name);
    }

    // The highest mark at or below the name, so a change anywhere in a subtree is seen from its
    // top: with "net.ip" at 4 and "net.mask" at 7, "net" gives 7. A name without marks gives 0.
    int markOf(const QByteArray& name) const
    {
        int mark = 0;
        forEachAtOrBelow(marks, name, [&mark](QMap<QByteArray, int>::const_iterator it) {
            if (it.value() > mark) {
                mark = it.value();
            }
        });
        return mark;
    }

    bool known(const QByteArray& name) const
    {
        return hasAtOrBelow(effective, name) || hasAtOrBelow(channels, name);
    }
};

struct StoreState
{
    TrackObject track{"OxData"};

    // Guards only the pointer, so it is held just for a copy or a swap and readers do not wait for
    // file access.
    mutable std::mutex snapshotMutex;
    std::shared_ptr<const StoreSnapshot> snapshot = std::make_shared<StoreSnapshot>();

    // Serialises reloads and writes of this process; the file lock
    // serialises writers across processes.
    std::mutex changeMutex;
    // Number of the latest change, guarded by changeMutex. The first change gets 1, which leaves 0
    // free to mean "never changed".
    int changeCounter = 0;
    // Of those changes, the ones this store's own setters made.
    int ownChanges = 0;

    QString paths[kFileCount];
    QString measuredPath;
    // Hash of the bad content last reported per file, so that a broken file
    // is reported once, not on every reload.
    QByteArray reportedBad[kFileCount + 1];
    // Whether the files were read once (the start's reading is done).
    bool readOnce = false;
    // Whether keeping a file's last good copy failed (reported once).
    bool copyFailed[kFileCount + 1] = {false, false, false, false};
};

} // namespace detail

using detail::StoreSnapshot;

namespace {

// Marks every difference between old and next with mark; answers whether
// there was any.
bool markChanges(const StoreSnapshot& old, StoreSnapshot* next, int mark);

} // namespace

// With create false this only looks, and answers null when there is no store. Creating under the
// lock keeps two threads from each building one.
OxData* OxData::getInstance(bool create)
{
    std::lock_guard<std::mutex> lock(gInstanceMutex);
    if (gInstance == nullptr && create) {
        // The store belongs to the thread that gets here first. Its timer and file watcher work
        // through that thread's event loop, so changes on disk are taken up only while that loop
        // runs.
        gInstance = new OxData();
    }
    return gInstance;
}

// Asking creates the store when there is none yet, and so reads the files.
bool OxData::isLoaded()
{
    OxData* store = getInstance(true);
    return store->snapshot()->loaded;
}

bool OxData::isSecretKey(const QByteArray& key)
{
    for (const char* suffix : kSecretSuffixes) {
        if (key.endsWith(suffix)) {
            return true;
        }
    }
    return false;
}

QString OxData::configDirectory()
{
    return oxPath(QStringLiteral("/etc/ox/config"));
}

QString OxData::filePath(ConfigFile file)
{
    return oxPath(QStringLiteral("/etc/ox/config/") + QLatin1String(kFileNames[fileIndex(file)]));
}

QString OxData::measuredValuesPath()
{
    return oxPath(QStringLiteral("/etc/ox/config/measured-values.json"));
}

OxData::OxData(QObject* parent) : QObject(parent), mState(std::make_unique<detail::StoreState>())
{
    for (int f = 0; f < kFileCount; ++f) {
        mState->paths[f] = filePath(static_cast<ConfigFile>(f));
    }
    mState->measuredPath = measuredValuesPath();
    const QString directory = configDirectory();
    // The directory must exist before rewatch() runs, since only an existing directory can be
    // watched. A failure is logged and the store goes on with what it can read.
    if (!QDir().mkpath(directory)) {
        TRACK_LOG_WARN(mState->track.getLogger(),
                       "Cannot create the configuration directory " << directory << "; changes are not watched");
    }

    mReloadTimer = new QTimer(this);
    mReloadTimer->setSingleShot(true);
    mReloadTimer->setInterval(kReloadDelayMs);
    connect(mReloadTimer, &QTimer::timeout, this, [this]() {
        reload();
        rewatch();
    });

    mWatcher = new QFileSystemWatcher(this);
    connect(mWatcher, &QFileSystemWatcher::fileChanged, this, &OxData::scheduleReload);
    connect(mWatcher, &QFileSystemWatcher::directoryChanged, this, &OxData::scheduleReload);

    // Read directly and not through the timer, so that the first snapshot is complete when the
    // constructor returns, without an event loop.
    reload();
    rewatch();
}

OxData::~OxData()
{
    std::lock_guard<std::mutex> lock(gInstanceMutex);
    // An instance that is not the registered one leaves the pointer alone. After the registered
    // one is gone, getInstance(true) builds a new store.
    if (gInstance == this) {
        gInstance = nullptr;
    }
}

// The returned pointer keeps its snapshot alive after a newer one is published. A method that
// needs several lookups to agree must take it once and hold it while it uses iterators into it.
std::shared_ptr<const OxData::Snapshot> OxData::snapshot() const
{
    std::lock_guard<std::mutex> lock(mState->snapshotMutex);
    return mState->snapshot;
}

// Starting a running timer restarts it, so the delay counts from the last event: events at 0 ms
// and 15 ms give one reload at about 35 ms.
void OxData::scheduleReload()
{
    mReloadTimer->start();
}

void OxData::rewatch()
{
    // An atomic replacement gives the file a new inode, which drops it from
    // the watch: watch the directory and add the files again each time.
    const QString directory = configDirectory();
    if (QFileInfo(directory).isDir() && !mWatcher->directories().contains(directory)) {
        mWatcher->addPath(directory);
    }
    QStringList files;
    for (const QString& path : mState->paths) {
        files << path;
    }
    files << mState->measuredPath;
    for (const QString& path : files) {
        // Only existing files can be watched. One that is missing now is noticed through the
        // directory watch when it appears, and is added after the reload that follows.
        if (QFileInfo::exists(path) && !mWatcher->files().contains(path)) {
            mWatcher->addPath(path);
        }
    }
}

// Emits in the thread the store belongs to. A change made in another thread is queued there, so a
// setter may return before the signal is delivered.
void OxData::announceChange()
{
    if (QThread::currentThread() == thread()) {
        emit configChanged();
    } else {
        QMetaObject::invokeMethod(this, "configChanged", Qt::QueuedConnection);
    }
}

void OxData::publish(std::shared_ptr<const Snapshot> next, bool changed)
{
    {
        std::lock_guard<std::mutex> lock(mState->snapshotMutex);
        mState->snapshot = std::move(next);
    }
    // reload() and storeValue() pass false, because they still hold changeMutex here: a slot that
    // called a setter from a direct emission would lock that mutex a second time. They announce
    // the change themselves after releasing it.
    if (changed) {
        announceChange();
    }
}

void OxData::reload()
{
    bool changed = false;
    {
        std::lock_guard<std::mutex> lock(mState->changeMutex);
        // Nobody else can publish while changeMutex is held, so the snapshot copied here is still
        // the current one when its successor replaces it.
        const std::shared_ptr<const Snapshot> old = snapshot();
        auto next = std::make_shared<Snapshot>(*old);

        // A file taken up is kept as its last good copy; a file that does
        // not parse keeps what this store took from it before, and at the
        // first reading (the start, with nothing taken yet) its last good
        // copy stands in for it.
        const bool first = !mState->readOnce;
        mState->readOnce = true;
        auto reportBad = [this](int slot, const QString& path, const ParseError& error, const QString& instead) {
            QFile file(path);
            QByteArray hash;
            if (file.open(QIODevice::ReadOnly)) {
                hash = QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha1);
            }
            // The hash is empty when the file cannot be opened, and then each reload reports it.
            // An empty file that can be opened does have a hash and is reported once.
            if (hash.isEmpty() || hash != mState->reportedBad[slot]) {
                mState->reportedBad[slot] = hash;
                TRACK_LOG_ERROR(mState->track.getLogger(), "Configuration file " << path << " not taken up: "
                                                                                << error.where() << "; " << instead);
            }
        };
        auto keep = [this](int slot, const QString& path, const std::function<bool(const QByteArray&)>& parses) {
            QString error;
            if (detail::keepLastGood(path, parses, &error)) {
                mState->copyFailed[slot] = false;
            } else if (!mState->copyFailed[slot]) {
                // Once until a copy succeeds again (a reader without write
                // access to the directory keeps no copy).
                mState->copyFailed[slot] = true;
                TRACK_LOG_WARN(mState->track.getLogger(), "No last good copy of " << path << " kept: " << error);
            }
        };
        const QString stays = QStringLiteral("the last good content stays in use");

        for (int f = 0; f < kFileCount; ++f) {
            ConfigDocument doc;
            ParseError error;
            const ReadStatus status = detail::readConfigFile(mState->paths[f], &doc, &error);
            if (status == ReadStatus::Bad) {
                ConfigDocument good;
                ParseError copyError;
                const QString copy = detail::lastGoodPath(mState->paths[f]);
                // The copy counts only at the first reading. Later, next already holds what was in
                // use, which can be newer than the copy, for example when the copy could not be
                // written.
                if (first && detail::readConfigFile(copy, &good, &copyError) == ReadStatus::Ok) {
                    reportBad(f, mState->paths[f], error,
                              QStringLiteral("its last good copy %1 is used instead").arg(copy));
                    next->files[f] = good;
                    next->loaded = true;
                } else {
                    reportBad(f, mState->paths[f], error,
                              first ? QStringLiteral("there is no last good copy (%1), the file counts as empty")
                                          .arg(copy)
                                    : stays);
                }
                // Leaves files[f] as copied from the old snapshot: the content taken up before, or
                // nothing at the first reading.
                continue;
            }
            // A missing file comes here too, with an empty document, so deleting a file removes
            // its keys. Clearing the hash makes the same bad content be reported again if it
            // returns after a good or missing file.
            mState->reportedBad[f].clear();
            next->files[f] = doc;
            if (status == ReadStatus::Ok) {
                next->loaded = true;
                keep(f, mState->paths[f], detail::configParses);
            }
        }
        {
            QMap<QByteArray, MeasuredItem> items;
            ParseError error;
            // The table follows the same rules as the configuration files and uses the extra slot
            // kFileCount for its report and copy flags, but it does not set loaded.
            const ReadStatus status = detail::readMeasuredValuesFile(mState->measuredPath, &items, &error);
            if (status == ReadStatus::Bad) {
                QMap<QByteArray, MeasuredItem> good;
                ParseError copyError;
                const QString copy = detail::lastGoodPath(mState->measuredPath);
                if (first && detail::readMeasuredValuesFile(copy, &good, &copyError) == ReadStatus::Ok) {
                    reportBad(kFileCount, mState->measuredPath, error,
                              QStringLiteral("its last good copy %1 is used instead").arg(copy));
                    next->measured = good;
                } else {
                    reportBad(kFileCount, mState->measuredPath, error,
                              first ? QStringLiteral("there is no last good copy (%1), the file counts as empty")
                                          .arg(copy)
                                    : stays);
                }
            } else {
                mState->reportedBad[kFileCount].clear();
                next->measured = items;
                if (status == ReadStatus::Ok) {
                    keep(kFileCount, mState->measuredPath, detail::measuredValuesParse);
                }
            }
        }
        next->merge();
        // The number is used up only when something differs, so a reload without changes leaves
        // counter and marks as they were.
        const int mark = mState->changeCounter + 1;
        changed = markChanges(*old, next.get(), mark);
        if (changed) {
            mState->changeCounter = mark;
        }
        // A first file that parses but holds no keys or channels turns loaded on without any
        // difference in content. That must be published too, though it is not announced.
        if (changed || next->loaded != old->loaded) {
            publish(next, false);
        }
    }
    // Outside the block above, so changeMutex is free when slots run and they may store values or
    // call changeCounts().
    if (changed) {
        announceChange();
    }
}

namespace {

bool markChanges(const StoreSnapshot& old, StoreSnapshot* next, int mark)
{
    // Compares each file on its own, not the merged view, so a key changed in global.json is
    // marked even where user.json overrides it. Without a difference next keeps the marks it was
    // copied with.
    bool any = false;
    for (int f = 0; f < kFileCount; ++f) {
        bool fileChanged = false;
        auto compare = [&](const auto& before, const auto& after) {
            // This pass finds changed and removed entries, the next one new entries. From {a:1,
            // b:2} to {b:3, c:4}, the first marks a and b and the second marks c.
            for (auto it = before.constBegin(); it != before.constEnd(); ++it) {
                auto other = after.constFind(it.key());
                if (other == after.constEnd() || other.value() != it.value()) {
                    next->marks[it.key()] = mark;
                    fileChanged = true;
                }
            }
            for (auto it = after.constBegin(); it != after.constEnd(); ++it) {
                if (!before.contains(it.key())) {
                    next->marks[it.key()] = mark;
                    fileChanged = true;
                }
            }
        };
        compare(old.files[f].values, next->files[f].values);
        compare(old.files[f].channels, next->files[f].channels);
        if (fileChanged) {
            next->fileMark[f] = mark;
            any = true;
        }
    }
    // The table's items get no marks of their own; a difference moves only the mark of the whole
    // store.
    if (old.measured != next->measured) {
        any = true;
    }
    if (any) {
        next->globalMark = mark;
    }
    return any;
}

} // namespace

// Finds the exact key in the merged view, without looking below it. *value is written only on
// success.
bool OxData::readValue(const QByteArray& key, QJsonValue* value, bool logFailure, const char* wanted) const
{
    const std::shared_ptr<const Snapshot> snap = snapshot();
    auto it = snap->effective.constFind(key);
    if (it == snap->effective.constEnd()) {
        if (logFailure) {
            TRACK_LOG_WARN(mState->track.getLogger(), "No configuration key '" << key << "' (" << wanted << ")");
        }
        return false;
    }
    *value = it.value().value;
    return true;
}

namespace {

// Logs the kind of the value and not its content, so a secret held under the wrong type is not
// written out here.
void logWrongType(const TrackObject& track, const QByteArray& key, const QJsonValue& value, const char* wanted)
{
    TRACK_LOG_WARN(track.getLogger(), "Configuration key '" << key << "' holds " << detail::valueKind(value)
                                                            << ", not " << wanted);
}

} // namespace

// Defines one getValue() overload. The value is converted into a local first, so the caller's
// default in *value survives a missing key or a wrong type. A null value pointer gives false
// without a log entry.
#define OXDATA_SCALAR_GETTER(TYPE, WANTED, CONVERT)                                                   \
    bool OxData::getValue(const QByteArray& key, TYPE* value, bool logFailure)                       \
    {                                                                                                \
        QJsonValue stored;                                                                           \
        if (value == nullptr || !readValue(key, &stored, logFailure, WANTED)) {                      \
            return false;                                                                            \
        }                                                                                            \
        TYPE converted{};                                                                            \
        if (!CONVERT(stored, &converted)) {                                                          \
            if (logFailure) {                                                                        \
                logWrongType(mState->track, key, stored, WANTED);                                    \
            }                                                                                        \
            return false;                                                                            \
        }                                                                                            \
        *value = converted;                                                                          \
        return true;                                                                                 \
    }

namespace {
bool toBytes(const QJsonValue& v, QByteArray* out)
{
    if (!v.isString()) {
        return false;
    }
    *out = v.toString().toUtf8();
    return true;
}
bool toBool(const QJsonValue& v, bool* out)
{
    if (!v.isBool()) {
        return false;
    }
    *out = v.toBool();
    return true;
}
} // namespace

// Kinds are not converted into each other: the text "5" does not read as an int, nor the number 1
// as a bool. A whole number reads as int and float, and as unsigned if not negative.
OXDATA_SCALAR_GETTER(QString, "a text", toText)
OXDATA_SCALAR_GETTER(QByteArray, "a text", toBytes)
OXDATA_SCALAR_GETTER(float, "a float", toFloat)
OXDATA_SCALAR_GETTER(unsigned int, "an unsigned integer", toUnsigned)
OXDATA_SCALAR_GETTER(bool, "a bool", toBool)
OXDATA_SCALAR_GETTER(int, "an integer", toInt)

#undef OXDATA_SCALAR_GETTER

template <typename T, typename Convert>
bool OxData::readArray(const QByteArray& key, int rows, int columns, T* values, bool logFailure, Convert convert)
{
    // The division keeps rows * columns within int, as the product itself could overflow: 100000 x
    // 100000 is refused because INT_MAX / 100000 is 21474. The test for columns <= 0 must come
    // first to avoid dividing by zero.
    if (values == nullptr || rows <= 0 || columns <= 0 || rows > INT_MAX / columns) {
        if (logFailure) {
            TRACK_LOG_WARN(mState->track.getLogger(),
                           "Configuration key '" << key << "' read with " << rows << " x " << columns << " elements");
        }
        return false;
    }
    QJsonValue stored;
    if (!readValue(key, &stored, logFailure, "an array")) {
        return false;
    }
    detail::ArrayShape shape;
    const bool isArray = detail::arrayShape(stored, &shape);
    // A flat list may be read as one column or as one row: a list of 4 matches 4 x 1 and 1 x 4,
    // but not 2 x 2. Nested rows must match exactly.
    const bool shapeMatches =
        isArray && ((shape.rows == rows && shape.columns == columns) ||
                    (shape.flat && shape.rows == rows * columns && (rows == 1 || columns == 1)));
    if (!shapeMatches) {
        if (logFailure) {
            if (isArray) {
                TRACK_LOG_WARN(mState->track.getLogger(), "Configuration key '" << key << "' holds " << shape.rows
                                                                                << " x " << shape.columns
                                                                                << " elements, not " << rows << " x "
                                                                                << columns);
            } else {
                logWrongType(mState->track, key, stored, "an array");
            }
        }
        return false;
    }
    // Convert everything first: the destination changes only on success.
    std::vector<T> converted(static_cast<size_t>(rows) * static_cast<size_t>(columns));
    size_t n = 0;
    const QJsonArray outer = stored.toArray();
    for (const QJsonValue& entry : outer) {
        // Wrapping an entry of a flat list as a row of one lets both forms run through the same
        // loop.
        const QJsonArray row = shape.flat ? QJsonArray{entry} : entry.toArray();
        for (const QJsonValue& element : row) {
            // The bound is tested before converted[n] is touched, so rows longer than the shape
            // promised cannot write past the end.
            if (n >= converted.size() || !convert(element, &converted[n])) {
                if (logFailure) {
                    logWrongType(mState->track, key, element, "an array of the requested element type");
                }
                return false;
            }
            ++n;
        }
    }
    if (n != converted.size()) {
        return false;
    }
    // The elements go out row by row, so values must have room for rows * columns of them.
    std::copy(converted.begin(), converted.end(), values);
    return true;
}

bool OxData::getValues(const QByteArray& key, int rows, int columns, QString* values, bool logFailure)
{
    return readArray(key, rows, columns, values, logFailure, toText);
}

bool OxData::getValues(const QByteArray& key, int rows, int columns, float* values, bool logFailure)
{
    return readArray(key, rows, columns, values, logFailure, toFloat);
}

bool OxData::getValues(const QByteArray& key, int rows, int columns, int* values, bool logFailure)
{
    return readArray(key, rows, columns, values, logFailure, toInt);
}

// A flat list of n gives n and 1, which getValues() accepts as they are. Either pointer may be
// null when that number is not wanted.
bool OxData::getArraySize(const QByteArray& key, int* rows, int* columns) const
{
    const std::shared_ptr<const Snapshot> snap = snapshot();
    auto it = snap->effective.constFind(key);
    detail::ArrayShape shape;
    if (it == snap->effective.constEnd() || !detail::arrayShape(it.value().value, &shape)) {
        return false;
    }
    if (rows) {
        *rows = shape.rows;
    }
    if (columns) {
        *columns = shape.columns;
    }
    return true;
}

bool OxData::storeValue(const QByteArray& key, const QJsonValue& value)
{
    if (!detail::isValidKey(key)) {
        TRACK_LOG_ERROR(mState->track.getLogger(), "Cannot store configuration key '" << key << "': not a valid key");
        return false;
    }
    const QString problem = detail::checkValue(value);
    if (!problem.isEmpty()) {
        TRACK_LOG_ERROR(mState->track.getLogger(), "Cannot store configuration key '" << key << "': " << problem);
        return false;
    }
    bool changed = false;
    {
        std::lock_guard<std::mutex> lock(mState->changeMutex);
        const std::shared_ptr<const Snapshot> old = snapshot();
        // The value goes to the file that now supplies the key; in a file of lower precedence it
        // would stay hidden. A key in global.json and adjust.json is written to adjust.json, an
        // unknown key to user.json.
        int target = fileIndex(ConfigFile::User);
        auto found = old->effective.constFind(key);
        if (found != old->effective.constEnd()) {
            target = found.value().file;
        }
        ConfigDocument written;
        QString error;
        const bool ok = detail::modifyConfigFile(
            mState->paths[target],
            [&key, &value](ConfigDocument& doc, QString*) {
                doc.values.insert(key, value);
                return true;
            },
            &written, &error);
        // On failure the snapshot is not touched, so readers keep seeing the old value.
        if (!ok) {
            TRACK_LOG_ERROR(mState->track.getLogger(), "Cannot store configuration key '" << key << "': " << error);
            return false;
        }
        auto next = std::make_shared<Snapshot>(*old);
        // written is the whole file as now on disk, so edits by other processes that the watcher
        // has not delivered yet are taken up and marked along with this key.
        next->files[target] = written;
        next->loaded = true;
        next->merge();
        const int mark = mState->changeCounter + 1;
        changed = markChanges(*old, next.get(), mark);
        // Storing a value equal to the present one succeeds, but moves no mark and sends no signal
        // if the file holds no other news.
        if (changed) {
            mState->changeCounter = mark;
            ++mState->ownChanges;
        }
        // Publishing the written content now lets the caller read it back at once. The reload the
        // watcher starts for this same write then finds no difference and announces nothing more.
        publish(next, false);
    }
    if (changed) {
        announceChange();
    }
    return true;
}

void OxData::changeCounts(int* last, int* own) const
{
    // With a count of 0 the loop over names does not run, so the null arrays are not touched.
    changeCounts(last, own, nullptr, nullptr, 0);
}

bool OxData::setValue(const QByteArray& key, const QVariant& value)
{
    QJsonValue json;
    // The cast is needed for the Float case, which QVariant's own type enumeration does not have.
    switch (static_cast<QMetaType::Type>(value.type())) {
    case QMetaType::QString:
        json = value.toString();
        break;
    case QMetaType::QByteArray:
        // JSON texts are Unicode: bytes that are not valid UTF-8 are replaced, so arbitrary binary
        // data does not come back unchanged.
        json = QString::fromUtf8(value.toByteArray());
        break;
    case QMetaType::Bool:
        json = value.toBool();
        break;
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Float:
    case QMetaType::Double:
        // Numbers are kept as double, exact for whole numbers up to 2^53. A larger 64-bit value
        // may be rounded: 9007199254740993 becomes 9007199254740992.
        json = value.toDouble();
        break;
    default:
        TRACK_LOG_ERROR(mState->track.getLogger(),
                        "Cannot store configuration key '" << key << "': unsupported value type " << value.typeName());
        return false;
    }
    return storeValue(key, json);
}

namespace {

// Turns a row-by-row buffer into nested arrays, even for one row or column: 1 x 3 gives [[1,2,3]]
// and 3 x 1 gives [[1],[2],[3]]. In a buffer with 3 columns, row 1, column 2 is element 5. A null
// buffer or bad size gives false without a log entry.
template <typename T, typename ToJson>
bool buildRows(int rows, int columns, const T* values, ToJson toJson, QJsonValue* out)
{
    if (values == nullptr || rows <= 0 || columns <= 0 || rows > INT_MAX / columns) {
        return false;
    }
    QJsonArray outer;
    for (int r = 0; r < rows; ++r) {
        QJsonArray row;
        for (int c = 0; c < columns; ++c) {
            row.append(toJson(values[static_cast<size_t>(r) * static_cast<size_t>(columns) + static_cast<size_t>(c)]));
        }
        outer.append(row);
    }
    *out = outer;
    return true;
}

} // namespace

bool OxData::setValues(const QByteArray& key, int rows, int columns, const QString* values)
{
    QJsonValue json;
    if (!buildRows(rows, columns, values, [](const QString& v) { return QJsonValue(v); }, &json)) {
        return false;
    }
    return storeValue(key, json);
}

bool OxData::setValues(const QByteArray& key, int rows, int columns, const float* values)
{
    QJsonValue json;
    // The widening is exact, so 0.1f appears in the file as about 0.100000001490116 and not as
    // 0.1.
    if (!buildRows(rows, columns, values, [](float v) { return QJsonValue(static_cast<double>(v)); }, &json)) {
        return false;
    }
    return storeValue(key, json);
}

bool OxData::setValues(const QByteArray& key, int rows, int columns, const int* values)
{
    QJsonValue json;
    if (!buildRows(rows, columns, values, [](int v) { return QJsonValue(v); }, &json)) {
        return false;
    }
    return storeValue(key, json);
}

bool OxData::isAvailable(const QByteArray& name) const
{
    if (name.isEmpty()) {
        return false;
    }
    // A name is available as a key, as a channel, or as the parent of either.
    const std::shared_ptr<const Snapshot> snap = snapshot();
    if (snap->known(name)) {
        return true;
    }
    // A sender identifier: module.channel.output, optionally .value.
    const QList<QByteArray> parts = name.split('.');
    // Only the first two parts are looked up: "a.b.c" and "a.b.c.value" are available when "a.b"
    // is known, whatever c is. An empty part, as in "a..c", rules the name out.
    if (parts.size() == 3 || parts.size() == 4) {
        for (const QByteArray& part : parts) {
            if (part.isEmpty()) {
                return false;
            }
        }
        return snap->known(parts.at(0) + '.' + parts.at(1));
    }
    return false;
}

void OxData::changeCounts(int* last, int* own, const QByteArray* names, int* marks, int count) const
{
    // Changes are made and published under the change mutex: counts and
    // marks read under it belong to the same change.
    std::lock_guard<std::mutex> lock(mState->changeMutex);
    if (last != nullptr) {
        *last = mState->changeCounter;
    }
    if (own != nullptr) {
        *own = mState->ownChanges;
    }
    // names and marks must hold at least count elements. Unlike the plain readers, this method can
    // wait for a reload or a file write in progress, since those hold changeMutex.
    const std::shared_ptr<const Snapshot> snap = snapshot();
    for (int i = 0; i < count; ++i) {
        marks[i] = snap->stampOf(names[i]);
    }
}

// Compares for inequality and then moves the stamp, so each change is reported once per stamp.
// With a stamp of 0 and a mark of 3, the first call gives true and sets 3, the next gives false.
// Every name and every observer needs its own stamp; several changes between two calls count as
// one.
bool OxData::hasNewConfiguration(const QByteArray& name, int& stamp)
{
    const int mark = snapshot()->stampOf(name);
    const bool changed = mark != stamp;
    stamp = mark;
    return changed;
}

bool OxData::hasNewConfiguration(const QByteArray& name, int* stamp)
{
    if (stamp == nullptr) {
        return false;
    }
    return hasNewConfiguration(name, *stamp);
}

// An unknown item still gives an object with its name, the other fields being as DataMeasType
// constructs them. Offset and width are not carried here; getMeasuredValueDesc() hands those out.
DataMeasType OxData::getDataMeasType(const QByteArray& itemName) const
{
    DataMeasType type;
    type.setName(itemName);
    const std::shared_ptr<const Snapshot> snap = snapshot();
    auto it = snap->measured.constFind(itemName);
    if (it != snap->measured.constEnd()) {
        type.setInterval(it.value().interval);
        type.setPosition(it.value().position);
        type.setQuantity(it.value().quantity);
        type.setValid(it.value().valid);
    }
    return type;
}

bool OxData::getMeasuredValueDesc(const QByteArray& itemName, MeasuredValueDesc* desc) const
{
    const std::shared_ptr<const Snapshot> snap = snapshot();
    auto it = snap->measured.constFind(itemName);
    // An offset below 0, the default of MeasuredItem, means the row gives no location, so there is
    // nothing to describe. The row's valid flag is not consulted.
    if (desc == nullptr || it == snap->measured.constEnd() || it.value().offset < 0) {
        return false;
    }
    desc->byteOffset = it.value().offset;
    desc->elementIndex = it.value().position;
    desc->elementWidth = it.value().width;
    return true;
}

// Opens nothing and ignores the mode; it only tells whether a configuration was loaded. That is
// why releaseAccess() has nothing to undo.
bool OxData::setupAccess(int /*mode*/)
{
    return snapshot()->loaded;
}

void OxData::releaseAccess() {}

// Gives the merged value as stored, without conversion or logging, and the file it came from.
// Either pointer may be null.
bool OxData::getJsonValue(const QByteArray& key, QJsonValue* value, ConfigFile* source) const
{
    const std::shared_ptr<const Snapshot> snap = snapshot();
    auto it = snap->effective.constFind(key);
    if (it == snap->effective.constEnd()) {
        return false;
    }
    if (value) {
        *value = it.value().value;
    }
    if (source) {
        *source = static_cast<ConfigFile>(it.value().file);
    }
    return true;
}

// The keys come in sorted order. The prefix matches whole parts: "net" gives "net" and "net.ip",
// but not "network".
QList<QByteArray> OxData::keys(const QByteArray& prefix) const
{
    const std::shared_ptr<const Snapshot> snap = snapshot();
    if (prefix.isEmpty()) {
        return snap->effective.keys();
    }
    QList<QByteArray> result;
    forEachAtOrBelow(snap->effective, prefix,
                     [&result](QMap<QByteArray, StoreSnapshot::Entry>::const_iterator it) { result << it.key(); });
    return result;
}

} // namespace oxdata
