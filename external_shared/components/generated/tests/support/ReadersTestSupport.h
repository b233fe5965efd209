/*
 * Parameter sets are handled as a void pointer together with a ConfigRecordType, whose key table
 * gives kind, shape and address of every value, so the same code serves any module type. A test
 * can create a set in a ParamsHolder, alter it with changeAll, hand it to ServingStore and compare
 * what was read with sameValue. All getters but the QByteArray one go through read(), which finds
 * the key by its suffix, checks getter and shape and copies the elements. Setters append to a list
 * that read() can fall back on. The store only points to the set, which must outlive its use.
 */
#pragma once
// Helpers of the configuration readers' tests and benchmark: a store that
// serves the values of a parameter set and records every call, and
// type-erased access to the keys of any module type.

#include "ConfigReaderTypes.h"
#include "ConfigRecordTypes.h"

#include <ConfigBase.h>
#include <OxData.h>

#include <QByteArray>
#include <QMutex>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace readerstest {

using oxgen::ConfigKeyKind;
using oxgen::ConfigReaderType;
using oxgen::ConfigRecordType;

// A rows value of 0 marks a scalar, which counts as one element; a key of 3 rows and 4 columns has
// 12.
inline int elementCount(const oxgen::ConfigKeyInfo& k)
{
    return k.rows == 0 ? 1 : k.rows * k.cols;
}

// Steps from the key's first element by the element size of its kind, so the elements must lie
// next to each other. The index is not checked; callers keep it below elementCount.
inline void* element(const ConfigRecordType& t, void* params, int key, int index)
{
    return static_cast<char*>(t.keyAddress(params, key)) + oxgen::elementSize(t.keys[key].kind) * size_t(index);
}

// Gives every element of key `key` a value that differs from the one it has
// (and is no NaN, so that it can be compared and stored as JSON).
inline void changeKey(const ConfigRecordType& t, void* params, int key, int seed)
{
    for (int e = 0; e < elementCount(t.keys[key]); ++e) {
        void* p = element(t, params, key, e);
        switch (t.keys[key].kind) {
        case ConfigKeyKind::Text:
        case ConfigKeyKind::Input: {
            QString& s = *static_cast<QString*>(p);
            // Appending makes the text longer and therefore different, whatever it was. Seed 3
            // adds v3.0 to element 0 and v3.1 to element 1.
            s = s + QStringLiteral("v%1.%2").arg(seed).arg(e);
            break;
        }
        case ConfigKeyKind::Float: {
            float f;
            std::memcpy(&f, p, sizeof f);
            // For a seed of zero or more this adds between 1.25 and 7.25; seed 9, for example,
            // adds 1.25 + 2 = 3.25.
            f = f + 1.25f + float(seed % 7);
            std::memcpy(p, &f, sizeof f);
            break;
        }
        case ConfigKeyKind::Unsigned:
        case ConfigKeyKind::Int: {
            quint32 bits;
            std::memcpy(&bits, p, sizeof bits);
            // The mask is odd for any seed, so at least the lowest bit flips and the value must
            // change. Seed 3 gives the mask 7 and turns 8 into 15.
            bits ^= quint32(seed) * 2u + 1u;
            std::memcpy(p, &bits, sizeof bits);
            break;
        }
        case ConfigKeyKind::Bool: {
            bool& b = *static_cast<bool*>(p);
            // A bool has just one other value, so the seed plays no part, and a second change
            // brings the old value back.
            b = !b;
            break;
        }
        }
    }
}

// Key k gets seed + k, so that neighbouring texts or numbers that start out equal end up
// different. A value read into the neighbouring key then shows up in a comparison.
inline void changeAll(const ConfigRecordType& t, void* params, int seed)
{
    for (int k = 0; k < t.keyCount; ++k) {
        changeKey(t, params, k, seed + k);
    }
}

// Whether key `key` holds the same value in both sets (texts by content,
// numbers bit for bit).
inline bool sameValue(const ConfigRecordType& t, void* a, void* b, int key)
{
    for (int e = 0; e < elementCount(t.keys[key]); ++e) {
        const void* x = element(t, a, key, e);
        const void* y = element(t, b, key, e);
        const ConfigKeyKind kind = t.keys[key].kind;
        // Texts need the comparison by content, because a QString object holds a pointer to its
        // characters and two equal texts may differ byte for byte.
        if (kind == ConfigKeyKind::Text || kind == ConfigKeyKind::Input) {
            if (*static_cast<const QString*>(x) != *static_cast<const QString*>(y)) {
                return false;
            }
        } else if (std::memcmp(x, y, oxgen::elementSize(kind)) != 0) {
            // Being a comparison of bytes, this tells 0.0 from -0.0 and takes two NaNs with the
            // same bits as equal.
            return false;
        }
    }
    return true;
}

// For failure messages: the key and both values, secrets masked.
inline std::string describe(const ConfigRecordType& t, void* a, void* b, int key)
{
    return std::string(t.typeName) + t.keys[key].suffix + ": " + oxgen::configValueText(t, a, key).toStdString()
        + " vs " + oxgen::configValueText(t, b, key).toStdString();
}

// Owns one parameter set. The set is known only as a void pointer, so it has to be released by
// deleteParams of the type that created it. Copying is ruled out because two holders would release
// the same set twice.
struct ParamsHolder {
    const ConfigRecordType* type;
    void* params;
    explicit ParamsHolder(const ConfigRecordType& t) : type(&t), params(t.newParams()) {}
    ~ParamsHolder() { type->deleteParams(params); }
    ParamsHolder(const ParamsHolder&) = delete;
    ParamsHolder& operator=(const ParamsHolder&) = delete;
};

// A configuration store that serves one parameter set of one module type
// under a channel's full name and records every call. A read answers false
// for a key it does not serve, for a getter or shape that does not fit the
// key, and for the keys listed in `failing`; a failed read leaves the
// destination as it was.
class ServingStore : public oxdata::OxData
{
public:
    // Tells which overload was called. Unsigned and Bool have no array form, as there is no such
    // overload below.
    enum class Getter { Text, Float, Unsigned, Bool, Int, TextArray, FloatArray, IntArray };

    struct Read {
        QByteArray key;
        Getter getter;
        // Both are 0 for a scalar read, and -1 for a read through the QByteArray overload.
        int rows;
        int cols;
        bool logFailure;
        bool mutexFree; // the watched mutex could be taken during the read
    };
    // One recorded write. Rows stay 0 for a scalar, and readWritten relies on that to tell scalars
    // from arrays. An array fills either bytes or texts, depending on its element type.
    struct Write {
        QByteArray key;
        QVariant value;      // scalar writes
        int rows = 0;        // array writes
        int cols = 0;
        QByteArray bytes;    // numeric array elements
        QStringList texts;   // text array elements
    };

    // Keeps the address of the set instead of a copy, so later changes to the set are seen by
    // later reads. Until this is called, no key is served. The full name is the part of each key
    // that comes directly before the suffix.
    void serve(const ConfigRecordType& type, void* params, const QByteArray& fullName)
    {
        mType = &type;
        mParams = params;
        mFullName = fullName;
    }

    // Holds indexes into the type's key table, not names, and so affects only keys that are
    // served.
    std::set<int> failing;
    // When set, a key the store does not serve reads as its last write, so
    // that what a configuration object wrote can be read back.
    bool serveWrites = false;
    // If set, each read tries to take this mutex, which shows whether the code under test holds it
    // while it calls the store.
    QMutex* watched = nullptr;
    // Switches off the recording of reads alone; writes are still kept, since readWritten depends
    // on them.
    bool recordCalls = true; // off for benchmarks
    std::vector<Read> reads;
    std::vector<Write> writes;

    bool getValue(const QByteArray& key, QString* value, bool flag) override
    {
        return read(key, Getter::Text, 0, 0, value, flag);
    }
    // Serves nothing. The call is only noted, with a shape of -1 so that it can be told from a
    // normal text read.
    bool getValue(const QByteArray& key, QByteArray* value, bool flag) override
    {
        Q_UNUSED(value);
        reads.push_back({key, Getter::Text, -1, -1, flag, true});
        return false;
    }
    bool getValue(const QByteArray& key, float* value, bool flag) override
    {
        // The shape 0 by 0 stands for a scalar. read() compares it with the key's rows and cols,
        // so an array key is refused here.
        return read(key, Getter::Float, 0, 0, value, flag);
    }
    bool getValue(const QByteArray& key, unsigned int* value, bool flag) override
    {
        return read(key, Getter::Unsigned, 0, 0, value, flag);
    }
    bool getValue(const QByteArray& key, bool* value, bool flag) override
    {
        return read(key, Getter::Bool, 0, 0, value, flag);
    }
    bool getValue(const QByteArray& key, int* value, bool flag) override
    {
        return read(key, Getter::Int, 0, 0, value, flag);
    }
    bool getValues(const QByteArray& key, int rows, int columns, QString* values, bool flag) override
    {
        return read(key, Getter::TextArray, rows, columns, values, flag);
    }
    bool getValues(const QByteArray& key, int rows, int columns, float* values, bool flag) override
    {
        return read(key, Getter::FloatArray, rows, columns, values, flag);
    }
    bool getValues(const QByteArray& key, int rows, int columns, int* values, bool flag) override
    {
        return read(key, Getter::IntArray, rows, columns, values, flag);
    }

    bool setValue(const QByteArray& key, const QVariant& value) override
    {
        Write w;
        w.key = key;
        // The variant is kept with the type the caller gave it, because readWritten later insists
        // on that exact type.
        w.value = value;
        writes.push_back(w);
        return true;
    }
    bool setValues(const QByteArray& key, int rows, int columns, const QString* values) override
    {
        Write w;
        w.key = key;
        w.rows = rows;
        w.cols = columns;
        // The texts are copied one by one, as the caller's array need not exist after the call.
        for (int i = 0; i < rows * columns; ++i) {
            w.texts << values[i];
        }
        writes.push_back(w);
        return true;
    }
    bool setValues(const QByteArray& key, int rows, int columns, const float* values) override
    {
        return writeBlock(key, rows, columns, values, sizeof(float));
    }
    bool setValues(const QByteArray& key, int rows, int columns, const int* values) override
    {
        return writeBlock(key, rows, columns, values, sizeof(int));
    }

    // The getter that fits a key of the model.
    static Getter getterFor(const oxgen::ConfigKeyInfo& k)
    {
        const bool array = k.rows != 0;
        switch (k.kind) {
        case ConfigKeyKind::Text:
        case ConfigKeyKind::Input:
            return array ? Getter::TextArray : Getter::Text;
        case ConfigKeyKind::Float:
            return array ? Getter::FloatArray : Getter::Float;
        case ConfigKeyKind::Int:
            return array ? Getter::IntArray : Getter::Int;
        // Rows are not looked at for this kind and the next. An array key of either kind is still
        // refused, since read() finds that the shape does not match the scalar one.
        case ConfigKeyKind::Unsigned:
            return Getter::Unsigned;
        case ConfigKeyKind::Bool:
            return Getter::Bool;
        }
        return Getter::Text;
    }

private:
    bool read(const QByteArray& key, Getter getter, int rows, int cols, void* dest, bool flag)
    {
        bool mutexFree = true;
        // tryLock never waits, so the probe cannot hang even if the calling thread itself holds
        // the mutex. It is released at once to leave the state as it was found.
        if (watched != nullptr) {
            mutexFree = watched->tryLock();
            if (mutexFree) {
                watched->unlock();
            }
        }
        if (recordCalls) {
            reads.push_back({key, getter, rows, cols, flag, mutexFree});
        }
        const int i = indexOf(key);
        // Only keys outside the served set fall back to the writes. A served key listed in failing
        // therefore fails even if it has been written.
        if (i < 0 && serveWrites) {
            return readWritten(key, getter, rows, cols, dest);
        }
        if (i < 0 || failing.count(i) != 0) {
            return false;
        }
        const oxgen::ConfigKeyInfo& k = mType->keys[i];
        // Checked before anything is copied, so that a wrong getter or shape cannot write past the
        // caller's buffer and leaves it untouched.
        if (getterFor(k) != getter || k.rows != rows || k.cols != cols) {
            return false;
        }
        const size_t size = oxgen::elementSize(k.kind);
        for (int e = 0; e < elementCount(k); ++e) {
            const void* from = element(*mType, mParams, i, e);
            void* to = static_cast<char*>(dest) + size * size_t(e);
            // A QString manages its own memory and has to be assigned; copying its bytes would
            // leave two objects claiming one buffer without counting it.
            if (k.kind == ConfigKeyKind::Text || k.kind == ConfigKeyKind::Input) {
                *static_cast<QString*>(to) = *static_cast<const QString*>(from);
            } else {
                std::memcpy(to, from, size);
            }
        }
        return true;
    }

    bool readWritten(const QByteArray& key, Getter getter, int rows, int cols, void* dest) const
    {
        // Searches from the newest write backwards. The newest one for the key decides alone: if
        // its shape or type does not fit, the read fails and older writes are not considered.
        for (auto w = writes.rbegin(); w != writes.rend(); ++w) {
            if (w->key != key) {
                continue;
            }
            const bool array = getter == Getter::TextArray || getter == Getter::FloatArray || getter == Getter::IntArray;
            // An array read needs an array write of the same rows and columns, and a scalar read
            // needs a scalar write. A block written as 2 by 3 is not served as 3 by 2, although
            // the number of elements is equal.
            if (array != (w->rows != 0) || (array && (w->rows != rows || w->cols != cols))) {
                return false;
            }
            switch (getter) {
            case Getter::Text:
                // The stored type is compared because a QVariant converts readily: a number
                // written as an int would otherwise come back as text. The other scalar cases
                // follow the same rule.
                if (w->value.userType() != int(QMetaType::QString)) {
                    return false;
                }
                *static_cast<QString*>(dest) = w->value.toString();
                return true;
            case Getter::Float:
                if (w->value.userType() != int(QMetaType::Float)) {
                    return false;
                }
                *static_cast<float*>(dest) = w->value.toFloat();
                return true;
            case Getter::Unsigned:
                if (w->value.userType() != int(QMetaType::UInt)) {
                    return false;
                }
                *static_cast<unsigned int*>(dest) = w->value.toUInt();
                return true;
            case Getter::Bool:
                if (w->value.userType() != int(QMetaType::Bool)) {
                    return false;
                }
                *static_cast<bool*>(dest) = w->value.toBool();
                return true;
            case Getter::Int:
                if (w->value.userType() != int(QMetaType::Int)) {
                    return false;
                }
                *static_cast<int*>(dest) = w->value.toInt();
                return true;
            case Getter::TextArray:
                for (int e = 0; e < rows * cols; ++e) {
                    static_cast<QString*>(dest)[e] = w->texts.value(e);
                }
                return w->texts.size() == rows * cols;
            case Getter::FloatArray:
            case Getter::IntArray:
                // The length comes from the recorded block, whose rows and columns were found
                // equal to the requested ones above.
                std::memcpy(dest, w->bytes.constData(), size_t(w->bytes.size()));
                return true;
            }
            return false;
        }
        return false;
    }

    // Returns the position in the key table, or -1 if nothing is served, the full name does not
    // match or the suffix is unknown. With the full name ab, the key abcd is looked up as the
    // suffix cd, which must match completely.
    int indexOf(const QByteArray& key) const
    {
        if (mType == nullptr || !key.startsWith(mFullName)) {
            return -1;
        }
        const QByteArray suffix = key.mid(mFullName.size());
        for (int i = 0; i < mType->keyCount; ++i) {
            if (suffix == mType->keys[i].suffix) {
                return i;
            }
        }
        return -1;
    }

    bool writeBlock(const QByteArray& key, int rows, int columns, const void* values, size_t size)
    {
        Write w;
        w.key = key;
        w.rows = rows;
        w.cols = columns;
        // The constructor copies the data, so the caller's array may go away. The length is in
        // bytes: 2 rows by 3 columns of four-byte floats give 24.
        w.bytes = QByteArray(static_cast<const char*>(values), int(size) * rows * columns);
        writes.push_back(w);
        return true;
    }

    const ConfigRecordType* mType = nullptr;
    void* mParams = nullptr;
    QByteArray mFullName;
};

} // namespace readerstest
