#pragma once
// A description of every generated parameter set and flag set, in model order.
// The records themselves are plain classes (CaConfigParams<Type>,
// CaConfigDiff<Type>); this table lets code that works on all types at once
// (the configuration readers' tests, dump helpers, tools) create them by class
// name, walk their keys in order and reach each member without naming it.

#include <QString>
#include <QtGlobal>

namespace oxgen {

enum class ConfigKeyKind : quint8 {
    Text,     // QString
    Input,    // QString naming the source of an input port, followed by its companion word
    Float,    // 32-bit IEEE 754
    Unsigned, // unsigned 32-bit
    Bool,     // one byte
    Int,      // signed 32-bit
};

// Size in memory of one element of a key of that kind.
size_t elementSize(ConfigKeyKind kind);

struct ConfigKeyInfo {
    const char* suffix;     // ".interval": appended to the channel's full name
    ConfigKeyKind kind;     // element kind for arrays (Text, Float or Int)
    int rows;               // 0 for a scalar key
    int cols;               // 0 for a scalar key
    bool storeUnderModule;  // written back under the module name instead of the channel's name
    bool secret;            // a credential: its value is never shown
};

struct ConfigRecordType {
    int modelIndex;
    const char* typeName;        // "Fft"
    const char* paramsClassName; // "CaConfigParamsFft"
    const char* diffClassName;   // "CaConfigDiffFft"
    int keyCount;
    int inputCount;
    const ConfigKeyInfo* keys;   // keyCount entries, in key order

    void* (*newParams)();
    void (*deleteParams)(void* params);
    void (*copyParams)(void* target, const void* source);

    void* (*newDiff)();
    void* (*copyDiff)(const void* other);
    void (*deleteDiff)(void* diff);
    void (*clearChangedFlags)(void* diff, bool value);
    void (*copyChangedFlags)(void* target, const void* source);

    // Marks in changed and initialized every key that differs between the sets.
    void (*checkConfiguration)(const void* newParams, const void* currentParams, void* changed,
                               void* initialized);
    // Marks in changed every key that initialized does not mark.
    void (*copyInitialized)(void* changed, const void* initialized);

    // The member of key i: its first element for an array. Null for i out of range.
    void* (*keyAddress)(void* params, int i);
    // Flag of key i; i == -1 gives mSummary. Null for i out of range.
    bool* (*flagAddress)(void* diff, int i);
    // The companion word after an input connection's text; null for other keys.
    quint32* (*companionAddress)(void* params, int i);
};

int configRecordTypeCount();
// OX_REQUIREs 0 <= modelIndex < configRecordTypeCount().
const ConfigRecordType& configRecordType(int modelIndex);
// Accepts the type name ("Fft") or a class name ("CaConfigParamsFft",
// "CaConfigDiffFft", "CaConfigFft"); null when nothing matches.
const ConfigRecordType* findConfigRecordType(const QString& name);

// The value of key i as a short text for logs and test messages. Secret keys
// show only whether they are set, never their text.
QString configValueText(const ConfigRecordType& type, const void* params, int i);

} // namespace oxgen
