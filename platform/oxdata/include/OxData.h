#pragma once
// The configuration store: one process-wide object that every program reads.
//
// Parameters live under full key names ("rms.rms.interval": channel full name,
// a dot, the key name) in three JSON files below $OX_ROOT/etc/ox/config/:
// global.json, user.json and adjust.json (docs/configuration-store.md gives
// the layout). A key held by several files takes the value of the file with
// the highest precedence: adjust over user over global. A fourth file,
// measured-values.json, describes the measured items (DataMeasType).
//
// Every process watches the files: a change made by any process (ox-config,
// setValue of another program) is taken up and announced by configChanged().
// A file that does not parse, or holds a value of no supported form, never
// takes effect: the store keeps that file's last good content and logs an
// error naming the file, the line and the reason.
//
// Thread safety: every operation may be called from any thread. Readers see
// one whole configuration at a time, never a half-loaded one.
//
// The flag of the getters (`logFailure`): when true, a read that fails logs
// a warning naming the key and why (missing, wrong type, wrong shape); when
// false the failure is silent, since a configuration object reads keys that
// the store need not hold. The answer and the destination are the same for
// both values: a failed read answers false and leaves the destination as it
// was; a successful read writes exactly the requested elements.

#include "DataMeasType.h"

#include <QByteArray>
#include <QJsonValue>
#include <QList>
#include <QObject>
#include <QString>
#include <QVariant>

#include <memory>

class QFileSystemWatcher;
class QTimer;

namespace oxdata {

namespace detail {
struct StoreSnapshot;
struct StoreState;
} // namespace detail

// The three configuration files, in increasing precedence.
enum class ConfigFile { Global = 0, User = 1, Adjust = 2 };

// Where a measured value lies in the process image: the item's byte offset,
// the index of the value inside the item (negative: the whole item) and the
// width of one value in bytes.
struct MeasuredValueDesc
{
    int byteOffset = -1;
    int elementIndex = -1;
    int elementWidth = 0;
};

class OxData : public QObject
{
    Q_OBJECT

public:
    // The process-wide store. With create true it is made on first use, in
    // the calling thread, which then owns it (its watcher and its signal run
    // there); with false the answer is null until someone created it.
    static OxData* getInstance(bool create);

    // True once the store has read at least one configuration file
    // successfully. Creates the store when there is none yet.
    static bool isLoaded();

    // Keys whose values are secrets: never logged, masked by listings.
    static bool isSecretKey(const QByteArray& key);

    // Normally reached through getInstance(); a separate instance reads the
    // same files (tests use one of their own per private root).
    explicit OxData(QObject* parent = nullptr);
    ~OxData() override;

    OxData(const OxData&) = delete;
    OxData& operator=(const OxData&) = delete;

    // Scalar reads: true when the key holds a value of the requested type,
    // which is then written to *value. Numbers read as int or unsigned must
    // be whole and in range; text reads as QByteArray give its UTF-8 bytes.
    virtual bool getValue(const QByteArray& key, QString* value, bool logFailure);
    virtual bool getValue(const QByteArray& key, QByteArray* value, bool logFailure);
    virtual bool getValue(const QByteArray& key, float* value, bool logFailure);
    virtual bool getValue(const QByteArray& key, unsigned int* value, bool logFailure);
    virtual bool getValue(const QByteArray& key, bool* value, bool logFailure);
    virtual bool getValue(const QByteArray& key, int* value, bool logFailure);

    // Array reads of rows x columns elements, row after row, into the block
    // at values. True only when the key holds an array of exactly that shape
    // and element type; a flat list of n elements has the shape n x 1 and is
    // also read as 1 x n. Never writes more than rows x columns elements.
    virtual bool getValues(const QByteArray& key, int rows, int columns, QString* values, bool logFailure);
    virtual bool getValues(const QByteArray& key, int rows, int columns, float* values, bool logFailure);
    virtual bool getValues(const QByteArray& key, int rows, int columns, int* values, bool logFailure);

    // Shape of an array key (a flat list of n elements: n rows, 1 column).
    bool getArraySize(const QByteArray& key, int* rows, int* columns) const;

    // Stores one value (QString, QByteArray as UTF-8 text, float, double,
    // bool, int, unsigned) in the file that holds the key, or in user.json
    // for a new key. The file is rewritten atomically; configChanged() is
    // emitted when the value changed. False for an unsupported value, a bad
    // key, or a file that cannot be read or written.
    virtual bool setValue(const QByteArray& key, const QVariant& value);
    virtual bool setValues(const QByteArray& key, int rows, int columns, const QString* values);
    virtual bool setValues(const QByteArray& key, int rows, int columns, const float* values);
    virtual bool setValues(const QByteArray& key, int rows, int columns, const int* values);

    // The number of the last change the store took up (0 before the first)
    // and how many of the changes so far this store's own setters made,
    // read together: a caller that sees both grow by the same amount knows
    // that nothing but its own process's writes changed in between.
    void changeCounts(int* last, int* own) const;
    // The same, together with the change marks that hasNewConfiguration
    // would set a stamp of each of the count names to: all read between two
    // changes, so that a caller can take up exactly the changes it counted.
    void changeCounts(int* last, int* own, const QByteArray* names, int* marks, int count) const;

    // Whether configuration exists under a name: a key; a prefix of keys
    // followed by "."; a channel that a file lists without keys; or a sender
    // identifier of three or four parts (module.channel.output[.value])
    // whose channel is available.
    bool isAvailable(const QByteArray& name) const;

    // Whether configuration under a name changed since the caller's stamp;
    // the stamp is then set to the name's current change mark. Names: ""
    // (the whole configuration, every file), "user" and "adjust" (that file),
    // anything else (a module, a channel full name, a single key): the keys
    // at or below that name. A stamp of 0 sees every existing key as new;
    // any stamp other than the current mark answers true.
    bool hasNewConfiguration(const QByteArray& name, int& stamp);
    bool hasNewConfiguration(const QByteArray& name, int* stamp);

    // The description of a measured item (item name in Latin-1); a record
    // with only the name set and the valid flag clear when the item is not
    // described.
    DataMeasType getDataMeasType(const QByteArray& itemName) const;

    // Where a measured value lies in the process image; false when the item
    // is not described or has no offset.
    bool getMeasuredValueDesc(const QByteArray& itemName, MeasuredValueDesc* desc) const;

    // Access bracket of programs that read measured-value descriptions. The
    // store is always readable; setupAccess answers whether it is loaded.
    bool setupAccess(int mode);
    void releaseAccess();

    // Reads the files again now (the watcher does this on every change).
    // Emits configChanged() when anything changed.
    void reload();

    // The stored JSON value of a key and the file it comes from.
    bool getJsonValue(const QByteArray& key, QJsonValue* value, ConfigFile* source = nullptr) const;
    // Every key (sorted) equal to prefix or below prefix + "."; all for "".
    QList<QByteArray> keys(const QByteArray& prefix = QByteArray()) const;

    // The file paths below the current root.
    static QString configDirectory();
    static QString filePath(ConfigFile file);
    static QString measuredValuesPath();

signals:
    // Announces that stored configuration changed, emitted in the thread
    // that owns the store.
    void configChanged();

private:
    using Snapshot = detail::StoreSnapshot;
    using State = detail::StoreState;

    std::shared_ptr<const Snapshot> snapshot() const;
    bool readValue(const QByteArray& key, QJsonValue* value, bool logFailure, const char* wanted) const;
    template <typename T, typename Convert>
    bool readArray(const QByteArray& key, int rows, int columns, T* values, bool logFailure, Convert convert);
    bool storeValue(const QByteArray& key, const QJsonValue& value);
    void publish(std::shared_ptr<const Snapshot> next, bool changed);
    void scheduleReload();
    void rewatch();
    void announceChange();

    std::unique_ptr<State> mState;
    QFileSystemWatcher* mWatcher = nullptr;
    QTimer* mReloadTimer = nullptr;
};

} // namespace oxdata
