"""C++ for the configuration object CaConfig<Type> of every module type.

For each type: a header CaConfig<Type>.h with the class; the operations go
into a few translation units shared by several types. One further unit
registers every class by its name with the meta-type registry, in model
order, and holds the table of oxgen::ConfigReaderType.

What differs per type comes from the model: the keys with their kinds and
shapes, and the keys written back under the module name.
"""

import os

from .emit import split_chunks, write_file, write_per_type  # noqa: F401
from .records import BANNER, CPP_KIND, c_string, header_name as params_header_name

CHUNKS = 6

def class_name(t):
    return "CaConfig" + t.name


def header_name(t):
    return "CaConfig%s.h" % t.name


def chunk_name(i):
    return "ConfigReaders%d.cpp" % i


REGISTRY = "ConfigReaderTable.cpp"


def output_files(model):
    """Every file the generator writes for the readers, relative to the output directory."""
    files = ["include/ConfigReaders.h", "src/" + REGISTRY]
    files += ["include/" + header_name(t) for t in model.types]
    files += ["src/" + chunk_name(i) for i in range(CHUNKS)]
    return files


def gen_header(t):
    C = class_name(t)
    P = "CaConfigParams" + t.name
    D = "CaConfigDiff" + t.name
    o = [BANNER, "#pragma once\n\n"]
    o.append('#include "%s"\n\n#include <ConfigBase.h>\n\n#include <QMutex>\n\n' % params_header_name(t))
    o.append("// The configuration object of module type %s: reads the type's %d keys from\n"
             "// the configuration store under the channel's full name, marks the keys\n"
             "// whose value changed and holds the current values.\n" % (t.name, len(t.keys)))
    o.append("class %s : public ConfigBase\n{\npublic:\n" % C)
    o.append("    %s();\n" % C)
    o.append("    // Takes the other object's values and changed flags (under its mutex);\n"
             "    // nothing of its base part: the copy has no channel name until its owner\n"
             "    // sets one, and no key counts as ever set.\n")
    o.append("    %s(const %s& other);\n" % (C, C))
    o.append("    %s& operator=(const %s&) = delete;\n" % (C, C))
    o.append("    ~%s() override;\n\n" % C)
    o.append("    // Reads every key, marks the changed ones in mChanged and mInitialized and\n"
             "    // makes the read values current. True when every read succeeded; a failed\n"
             "    // read leaves the key's current value unless the store wrote it. The reads\n"
             "    // run without mMutex; one object is configured by one thread at a time.\n")
    o.append("    bool configure();\n")
    o.append("    // Writes every current value back to the store; the keys at the end of the\n"
             "    // list that belong to the whole module go under the module name.\n")
    o.append("    void storeConfiguration();\n")
    o.append("    // Writes the keys that belong to the whole module under the module name,\n"
             "    // where readers outside the channel look for them: the keys flagged in\n"
             "    // `only` (every one when null), each only when the store does not hold\n"
             "    // that value there already. Answers how many keys it wrote.\n")
    o.append("    int storeModuleConfiguration(const %s* only);\n" % D)
    o.append("    // Clears mChanged, summary included.\n")
    o.append("    void clearChangedFlags() override;\n\n")
    o.append("    // Marks in mChanged and mInitialized every key whose value differs between\n"
             "    // the two sets. The caller holds mMutex.\n")
    o.append("    void checkConfiguration(const %s* newParams, const %s* currentParams);\n" % (P, P))
    o.append("    // Marks in mChanged every key that mInitialized does not mark. The caller\n"
             "    // holds mMutex.\n")
    o.append("    void copyInitialized();\n")
    o.append("    // Takes the other object's values and changed flags; mInitialized, the\n"
             "    // base part and the mutex stay as they are.\n")
    o.append("    void copyConfiguration(const %s& other);\n\n" % C)
    o.append("    %s mParams;\n    %s mChanged;\n    %s mInitialized;\n" % (P, D, D))
    o.append("    // Guards mParams, mChanged and mInitialized; not recursive.\n")
    o.append("    mutable QMutex mMutex;\n};\n")
    return "".join(o)


def _scalar_arg(k, obj):
    return "&%s.%s" % (obj, k.member)


def _array_first(k, obj):
    return "&%s.%s[0][0]" % (obj, k.member)


def _store_variant(k, expr):
    # Unsigned values go to the store as unsigned, so that a value above
    # 2^31 - 1 reads back as the same number.
    if k.kind in ("text", "input", "float", "bool"):
        return "QVariant(%s)" % expr
    if k.kind == "unsigned":
        return "QVariant(uint(%s))" % expr
    return "QVariant(int(%s))" % expr


def _differs(k, stored, current):
    """C++ condition: the value read into `stored` differs from `current` by
    the comparison of the change detection (texts by content, floats by
    IEEE comparison, numeric arrays byte by byte)."""
    if not k.is_array:
        return "%s != %s" % (stored, current)
    if k.kind in ("text", "input"):
        return "!sameTexts(&%s[0][0], &%s[0][0], %d)" % (stored, current, k.rows * k.cols)
    return "std::memcmp(%s, %s, sizeof %s) != 0" % (stored, current, stored)


def _store_module_source(t):
    C = class_name(t)
    D = "CaConfigDiff" + t.name
    o = ["int %s::storeModuleConfiguration(const %s* only)\n{\n" % (C, D)]
    module_keys = [k for k in t.keys if k.store == "module"]
    if not module_keys:
        o.append("    (void)only;\n    return 0;\n}\n\n")
        return "".join(o)
    o.append("    OX_REQUIRE(mChannelFullName != nullptr);\n    OX_REQUIRE(mStore != nullptr);\n")
    o.append("    CaConfigParams%s values;\n" % t.name)
    o.append("    {\n        QMutexLocker lock(&mMutex);\n        values.copyConfiguration(mParams);\n    }\n")
    o.append("    const QByteArray module = getModuleName();\n")
    o.append("    oxdata::OxData* store = mStore;\n    int written = 0;\n")
    for k in module_keys:
        key = "module + %s" % c_string(k.suffix)
        ctype = CPP_KIND[k.kind]
        current = "values.%s" % k.member
        o.append("    if (only == nullptr || only->%s) {\n" % k.member)
        o.append("        const QByteArray key = %s;\n" % key)
        if k.is_array:
            o.append("        %s stored[%d][%d] {};\n" % (ctype, k.rows, k.cols))
            read = "store->getValues(key, %d, %d, &stored[0][0], false)" % (k.rows, k.cols)
            write = "store->setValues(key, %d, %d, %s)" % (k.rows, k.cols, _array_first(k, "values"))
        else:
            o.append("        %s stored {};\n" % ctype)
            read = "store->getValue(key, &stored, false)"
            write = "store->setValue(key, %s)" % _store_variant(k, current)
        o.append("        if (!%s || %s) {\n" % (read, _differs(k, "stored", current)))
        o.append("            %s;\n            ++written;\n        }\n    }\n" % write)
    o.append("    return written;\n}\n\n")
    return "".join(o)


def gen_type_source(t):
    C = class_name(t)
    P = "CaConfigParams" + t.name
    D = "CaConfigDiff" + t.name
    n = t.name
    o = ["// ---- %s ----\n\n" % C]
    o.append("%s::%s() = default;\n\n" % (C, C))
    o.append("%s::%s(const %s& other) : ConfigBase()\n{\n"
             "    QMutexLocker lock(&other.mMutex);\n    copyConfiguration(other);\n}\n\n" % (C, C, C))
    o.append("%s::~%s() = default;\n\n" % (C, C))

    # configure()
    o.append("bool %s::configure()\n{\n" % C)
    o.append("    OX_REQUIRE(mChannelFullName != nullptr);\n    OX_REQUIRE(mStore != nullptr);\n")
    o.append("    %s fresh;\n" % P)
    o.append("    {\n        // The current values are never read while another thread replaces them.\n"
             "        QMutexLocker lock(&mMutex);\n        fresh.copyConfiguration(mParams);\n    }\n")
    o.append("    const QByteArray& name = *mChannelFullName;\n")
    o.append("    oxdata::OxData* store = mStore;\n")
    o.append("    bool ok = true;\n")
    for k in t.keys:
        key = "name + %s" % c_string(k.suffix)
        if k.is_array:
            call = "store->getValues(%s, %d, %d, %s, false)" % (key, k.rows, k.cols, _array_first(k, "fresh"))
        else:
            call = "store->getValue(%s, %s, false)" % (key, _scalar_arg(k, "fresh"))
        o.append("    if (!%s) {\n        ok = false;\n    }\n" % call)
    o.append("    QMutexLocker lock(&mMutex);\n")
    o.append("    clearChangedFlags();\n")
    o.append("    checkConfiguration(&fresh, &mParams);\n")
    o.append("    mParams.copyConfiguration(fresh);\n")
    o.append("    return ok;\n}\n\n")

    # storeConfiguration()
    o.append("void %s::storeConfiguration()\n{\n" % C)
    o.append("    OX_REQUIRE(mChannelFullName != nullptr);\n    OX_REQUIRE(mStore != nullptr);\n")
    o.append("    %s values;\n" % P)
    o.append("    {\n        QMutexLocker lock(&mMutex);\n        values.copyConfiguration(mParams);\n    }\n")
    o.append("    const QByteArray& name = *mChannelFullName;\n")
    if t.module_key_count:
        o.append("    const QByteArray module = getModuleName();\n")
    o.append("    oxdata::OxData* store = mStore;\n")
    for k in t.keys:
        prefix = "module" if k.store == "module" else "name"
        key = "%s + %s" % (prefix, c_string(k.suffix))
        if k.is_array:
            o.append("    store->setValues(%s, %d, %d, %s);\n" % (key, k.rows, k.cols, _array_first(k, "values")))
        else:
            o.append("    store->setValue(%s, %s);\n" % (key, _store_variant(k, "values.%s" % k.member)))
    o.append("}\n\n")

    o.append(_store_module_source(t))

    o.append("void %s::clearChangedFlags()\n{\n    mChanged.clearChangedFlags(false);\n}\n\n" % C)
    o.append("void %s::checkConfiguration(const %s* newParams, const %s* currentParams)\n{\n"
             "    OX_REQUIRE(newParams != nullptr && currentParams != nullptr);\n"
             "    %s::checkConfiguration(*newParams, *currentParams, mChanged, mInitialized);\n}\n\n"
             % (C, P, P, D))
    o.append("void %s::copyInitialized()\n{\n    mChanged.copyInitialized(mInitialized);\n}\n\n" % C)
    o.append("void %s::copyConfiguration(const %s& other)\n{\n    if (&other == this) {\n        return;\n    }\n"
             "    mParams.copyConfiguration(other.mParams);\n    mChanged.copyChangedFlags(other.mChanged);\n}\n\n"
             % (C, C))

    # Type-erased entry of oxgen::ConfigReaderType.
    o.append("namespace {\n\n")
    o.append("%s& as%s(ConfigBase* object)\n{\n    auto* config = dynamic_cast<%s*>(object);\n"
             "    OX_REQUIRE(config != nullptr);\n    return *config;\n}\n\n" % (C, n, C))
    o.append("} // namespace\n\n")
    o.append("extern const oxgen::ConfigReaderType kConfigReaderType%s;\n" % n)
    o.append("const oxgen::ConfigReaderType kConfigReaderType%s = {\n" % n)
    o.append("    %d,\n    %s,\n    &kConfigRecordType%s,\n" % (t.index, c_string(C), n))
    o.append("    []() -> ConfigBase* { return new %s(); },\n" % C)
    o.append("    [](ConfigBase* o) -> ConfigBase* { return new %s(as%s(o)); },\n" % (C, n))
    o.append("    [](ConfigBase* o) { return as%s(o).configure(); },\n" % n)
    o.append("    [](ConfigBase* o) { as%s(o).storeConfiguration(); },\n" % n)
    o.append("    [](ConfigBase* o, bool onlyChanged) {\n"
             "        %s& c = as%s(o);\n        return c.storeModuleConfiguration(onlyChanged ? &c.mChanged : nullptr);\n"
             "    },\n" % (C, n))
    o.append("    [](ConfigBase* o) { as%s(o).copyInitialized(); },\n" % n)
    o.append("    [](ConfigBase* o) -> void* { return &as%s(o).mParams; },\n" % n)
    o.append("    [](ConfigBase* o) -> void* { return &as%s(o).mChanged; },\n" % n)
    o.append("    [](ConfigBase* o) -> void* { return &as%s(o).mInitialized; },\n" % n)
    o.append("    [](ConfigBase* o) -> QMutex* { return &as%s(o).mMutex; },\n" % n)
    o.append("};\n\n")
    return "".join(o)


CHUNK_PRELUDE = """
#include "ConfigReaderTypes.h"
#include "ConfigRecordTypes.h"

#include <OxAssert.h>
#include <OxData.h>

#include <QByteArray>
#include <QMutexLocker>
#include <QVariant>

#include <cstring>

namespace {

// Whether two text arrays of n elements hold the same texts.
[[maybe_unused]] bool sameTexts(const QString* a, const QString* b, int n)
{
    for (int i = 0; i < n; ++i) {
        if (a[i] != b[i]) {
            return false;
        }
    }
    return true;
}

} // namespace

"""





def gen_registry(model):
    o = [BANNER, '#include "ConfigReaders.h"\n#include "ConfigReaderTypes.h"\n\n']
    o.append('#include <MoCaFactory.h>\n#include <OxAssert.h>\n#include <UserRoles.h>\n\n'
             '#include <QByteArray>\n\n#include <new>\n#include <typeinfo>\n\n')
    for t in model.types:
        o.append("extern const oxgen::ConfigReaderType kConfigReaderType%s;\n" % t.name)
    o.append("""
namespace {

// Registers a configuration class under its name: the registry constructs it
// in place, by the copy constructor when it is given an object to copy.
template <typename T>
int registerReader(const char* name)
{
    return mocafactory::registerType(
        QByteArray(name), typeid(T).name(), [](void* where) { static_cast<T*>(where)->~T(); },
        [](void* where, const void* copy) -> void* {
            return copy != nullptr ? new (where) T(*static_cast<const T*>(copy)) : new (where) T();
        },
        int(sizeof(T)), nullptr, [](void* object) -> ConfigBase* { return static_cast<T*>(object); });
}

// At program start, in model order (the elements are initialised in order).
const int kMetaTypeIds[] = {
""")
    for t in model.types:
        o.append("    registerReader<%s>(%s),\n" % (class_name(t), c_string(class_name(t))))
    o.append("};\n\n")
    o.append("// This unit's own copy of the user-role names, built at program start.\n")
    o.append("const QByteArray kUserRoles[userroles::kRoleCount] = {\n")
    o.append("    QByteArray(userroles::kRoleNames[0]),\n    QByteArray(userroles::kRoleNames[1]),\n"
             "    QByteArray(userroles::kRoleNames[2]),\n    QByteArray(userroles::kRoleNames[3]),\n};\n")
    o.append("static_assert(userroles::kRoleCount == 4, \"one line per user role above\");\n\n")
    o.append("const oxgen::ConfigReaderType* const kTypes[] = {\n")
    for t in model.types:
        o.append("    &kConfigReaderType%s,\n" % t.name)
    o.append("};\n\n} // namespace\n\nnamespace oxgen {\n\n")
    o.append("int configReaderTypeCount()\n{\n    return %d;\n}\n\n" % len(model.types))
    o.append("const ConfigReaderType& configReaderType(int modelIndex)\n{\n"
             "    OX_REQUIRE(modelIndex >= 0 && modelIndex < %d);\n    return *kTypes[modelIndex];\n}\n\n"
             % len(model.types))
    o.append("int configReaderMetaTypeId(int modelIndex)\n{\n"
             "    OX_REQUIRE(modelIndex >= 0 && modelIndex < %d);\n    return kMetaTypeIds[modelIndex];\n}\n\n"
             % len(model.types))
    o.append("int registerConfigReaders()\n{\n    int registered = 0;\n"
             "    for (int id : kMetaTypeIds) {\n        registered += id > 0 ? 1 : 0;\n    }\n"
             "    return registered;\n}\n\n")
    o.append("QList<QByteArray> configReaderUserRoles()\n{\n    QList<QByteArray> roles;\n"
             "    for (const QByteArray& role : kUserRoles) {\n        roles << role;\n    }\n"
             "    return roles;\n}\n\n")
    o.append("} // namespace oxgen\n")
    return "".join(o)


def write(model, out_dir):
    def prelude(chunk):
        return CHUNK_PRELUDE + "".join("extern const oxgen::ConfigRecordType kConfigRecordType%s;\n" % t.name
                                       for t in chunk) + "\n"

    src = write_per_type(model.types, out_dir, BANNER, header_name, gen_header, "ConfigReaders.h", CHUNKS,
                         chunk_name, prelude, gen_type_source)
    write_file(os.path.join(src, REGISTRY), gen_registry(model))
