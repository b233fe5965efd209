"""C++ for the generated channel base ChannelBase<Type> of every module type.

For each type whose channel takes no further base from an engine: a header
ChannelBase<Type>.h with the class (moc runs on it), and the operations in a
few translation units shared by several types. The types with a further
base are generated together with that base.
"""

from .emit import write_file, write_per_type
from .records import BANNER, CPP_KIND, c_string

CHUNKS = 4

HOLDERS = {
    "Btq": "XtqInput<bool, Quality>",
    "Itq": "XtqInput<unsigned int, Quality>",
    "Vtq": "XtqInput<float, Quality>",
    "Dtq": "XtqInput<double, Quality>",
    "Etq": "XtqInput<EtqFake, Quality>",
    "VtqExt": "XtqInput<float, ExtendedQuality>",
    "Ctq": "XtqInput<std::complex<float>, ExtendedQuality>",
    "RmsXtq": "XtqInput<DataXtq<float>, Quality>",
    "SampleXtq": "XtqInput<DataSamplesBase<float, int>, Quality>",
}
RECORDS = {"Vtq": "Vtq", "Btq": "Btq", "Itq": "Itq", "Ctq": "Ctq", "Dtq": "Dtq"}
# Records an output's pool keeps at most: those its receivers still hold
# beyond that are made new.
POOL_CAPACITY = 16
GETTERS = {"Vtq": "getVtq", "Btq": "getBtq", "Itq": "getItq", "Ctq": "getCtq", "Dtq": "getDtq",
           "Scope": "getScopeBuffer"}


# Where each persistent record keeps the outputs it restores, in the order
# of the type's restore list.
def _restored_member(c, k):
    fixed = {
        "MinMax": ["mMin", "mMax"],
        "Max": ["mMax"],
        "Min": ["mMin"],
        "SystemInfo": ["mOperatingHours", "mResetCount"],
    }
    if c.name in fixed:
        return fixed[c.name][k]
    if c.name == "Fft":
        # The nine spectra at the maxima, then the nine distortion maxima.
        count = 9
        return "mHarmonicMax[%d]" % k if k < count else "mDistortionMax[%d]" % (k - count)
    raise ValueError("%s: no member for its restored output %d" % (c.name, k))


# The further base classes that exist so far, each with the header that
# declares it. A type is generated once all of its further bases are here;
# the library that holds a base is linked to ox-channel-bases in
# generated/CMakeLists.txt.
SECOND_BASES = {
    "MeterBase": "MeterBase.h",
    "SelectiveResetHelper": "SelectiveResetHelper.h",
    "TriggerBase": "TriggerBase.h",
    "PqEventLoggerBase": "PqEventLoggerBase.h",
    "EventTrigger": "EventTrigger.h",
}


def generated(model):
    """The channel bases generated now, in model order."""
    return [c for c in model.channels if all(b in SECOND_BASES for b in c.bases)]


def class_name(c):
    return "ChannelBase" + c.name


def header_name(c):
    return "ChannelBase%s.h" % c.name


def chunk_name(i):
    return "ChannelBases%d.cpp" % i


def output_files(model):
    files = ["include/ChannelBases.h"]
    files += ["include/" + header_name(c) for c in generated(model)]
    files += ["src/" + chunk_name(i) for i in range(CHUNKS)]
    return files


def pointer(kind):
    return "%sPointer" % kind


def _member(suffix):
    return suffix[1:].replace(".", "_")


def _hook(i):
    # An empty default leaves its parameters unnamed.
    named = not i.empty_hook
    if i.held:
        args = "const Rms1_2Xtq&"
    else:
        args = "const %s&" % HOLDERS[i.kind]
    args += " input" if named else " /*input*/"
    for c in i.containers:
        args += ", XtqContainer& %s" % ("out" + c.output.name if named else "/*out%s*/" % c.output.name)
    return "calculate%s(%s)" % (i.port, args)


def _family_hook(f, named=True):
    i = f.inputs[0]
    args = "unsigned int index, const %s& %s" % (HOLDERS[i.kind], "input" if named else "/*input*/")
    for cont in i.containers:
        args += ", XtqContainer& %s" % ("out" + cont.output.name if named else "/*out%s*/" % cont.output.name)
    return "calculate%s(%s)" % (f.prefix, args)


def _family_declarations(c, f):
    n = len(f.inputs)
    P = "CaConfigParams" + c.name
    return ("    // The %d inputs %s1 to %s%d share this hook; index is 0 for %s1.\n"
            "    static constexpr unsigned int k%sCount = %du;\n"
            "    virtual void %s = 0;\n"
            "    // The source key of input index (\"%s\" for 0) among the parameters,\n"
            "    // and the port's name as that key names it (\"%s1\"); index below k%sCount.\n"
            "    static QString %s::* %sSourceKey(unsigned int index);\n"
            "    static const char* %sPortName(unsigned int index);\n"
            % (n, f.prefix, f.prefix, n, f.prefix, f.prefix, n, _family_hook(f), f.inputs[0].key, f.lower,
               f.prefix, P, f.lower, f.lower))


def _key_family_declarations(c, kf):
    P = "CaConfigParams" + c.name
    return ("    // The keys %s1 to %s%d among the parameters; index is 0 for %s1.\n"
            "    static %s %s::* %s(unsigned int index);\n"
            % (kf.prefix, kf.prefix, len(kf.keys), kf.prefix, CPP_KIND[kf.keys[0].kind], P, kf.accessor))


def _family_definitions(c):
    C = class_name(c)
    P = "CaConfigParams" + c.name
    o = []
    for f in c.families:
        n = len(f.inputs)
        o.append("QString %s::* %s::%sSourceKey(unsigned int index)\n{\n" % (P, C, f.lower))
        o.append("    static QString %s::* const keys[%d] = {\n" % (P, n))
        for i in f.inputs:
            o.append("        &%s::%s,\n" % (P, _member(i.key)))
        o.append("    };\n    return keys[index];\n}\n\n")
        o.append("const char* %s::%sPortName(unsigned int index)\n{\n" % (C, f.lower))
        o.append("    static const char* const names[%d] = {\n" % n)
        for i in f.inputs:
            o.append("        %s,\n" % c_string(i.port[0].lower() + i.port[1:]))
        o.append("    };\n    return names[index];\n}\n\n")
    for kf in c.key_families:
        t = CPP_KIND[kf.keys[0].kind]
        o.append("%s %s::* %s::%s(unsigned int index)\n{\n" % (t, P, C, kf.accessor))
        o.append("    static %s %s::* const keys[%d] = {\n" % (t, P, len(kf.keys)))
        for k in kf.keys:
            o.append("        &%s::%s,\n" % (P, k.member))
        o.append("    };\n    return keys[index];\n}\n\n")
    return "".join(o)


def gen_header(c):
    C = class_name(c)
    o = [BANNER, "#pragma once\n\n"]
    o.append("#include <Channel.h>\n")
    if c.config is not None:
        o.append('#include "CaConfig%s.h"\n' % c.name)
        o.append("#include <XtqContainer.h>\n#include <XtqInput.h>\n")
        if _pooled_containers(c):
            o.append("#include <RecordPool.h>\n")
        if c.persistent:
            o.append("#include <NonVolatileRecords.h>\n")
        if any(i.held for i in c.inputs):
            o.append("#include <Rms1_2Xtq.h>\n")
            o.append("\n#include <atomic>\n")
        o.append("\n#include <QMutex>\n")
    for b in c.bases:
        o.append("#include <%s>\n" % SECOND_BASES[b])
    o.append("#include <XtqTypes.h>\n\n")
    if c.config is None:
        o.append("// The channel base of module type %s, which has no configuration: configure()\n"
                 "// and initialize() answer true and do nothing else.\n" % c.name)
    else:
        o.append("// The channel base of module type %s: the input ports as slots, the outputs\n"
                 "// as signals, the two configuration objects, and the re-wiring of every\n"
                 "// input whose source key changed.\n" % c.name)
    further = "".join(", public %s" % b for b in c.bases)
    o.append("class %s : public Channel%s\n{\n    Q_OBJECT\n\npublic:\n" % (C, further))
    o.append("    %s(const char* name, QObject* parent);\n" % C)
    o.append("    explicit %s(QObject* parent = nullptr);\n" % C)
    o.append("    ~%s() override;\n\n" % C)
    o.append("    bool configure() override;\n    bool initialize() override;\n")
    o.append("    void initInterface(CoreSystemInterface* coreSystem) override;\n")
    o.append("    void setGlobalConfigChangedFlag() override;\n")
    if c.config is not None:
        o.append("    void applyNewConfiguration() override;\n")
        o.append("    void getNewConfiguration() override;\n")
        o.append("    ConfigBase* getCurrentConfig() override;\n")
        if c.persistent:
            o.append("    NonVolatileBase* getNonVolatileData() override;\n")
    o.append("    // Called by configure() when the active configuration changed.\n")
    o.append("    virtual void configChanged();\n")
    if c.value_count_operation:
        o.append("    // The number of values of the record the counted output carries.\n")
        o.append("    virtual quint32 %s() = 0;\n" % c.value_count_operation)
    for i in c.inputs:
        if i.family is not None:
            if i.family_index == 0:
                o.append(_family_declarations(c, i.family))
            continue
        o.append("    virtual void %s%s\n" % (_hook(i), " {}" if i.empty_hook else " = 0;"))
    for kf in c.key_families:
        o.append(_key_family_declarations(c, kf))
    if c.outputs:
        o.append("\nsignals:\n")
        for out in c.outputs:
            o.append("    void signal%s(%s xtq);\n" % (out.name, pointer(out.kind)))
    if c.inputs:
        o.append("\npublic slots:\n")
        for i in c.inputs:
            o.append("    void slot%s(%s vtq);\n" % (i.port, pointer(i.kind)))
    if c.config is not None:
        o.append("\npublic:\n")
        for i in c.inputs:
            if i.held:
                o.append("    Rms1_2Xtq m%s {1, 1};\n" % i.port)
            else:
                o.append("    %s m%s;\n" % (HOLDERS[i.kind], i.port))
        o.append("    CaConfig%s mReceivingConfig;\n" % c.name)
        if c.persistent:
            o.append("    NonVolatile%s mNonVolatile;\n" % c.name)
        # mActiveConfig before the references into it: members are built in
        # the order they are declared, and binding mConfigChanged to a member
        # of an object not yet built is undefined.
        o.append("    CaConfig%s mActiveConfig;\n" % c.name)
        o.append("    bool& mConfigChanged;\n")
        o.append("    QMutex* mConfigMutex;\n")
        if any(i.held for i in c.inputs):
            o.append("\n    // Empty records received on the held input and dropped.\n"
                     "    quint64 getDroppedRecordCount() const { return mDroppedRecords.load(); }\n")
        pooled = _pooled_containers(c)
        if any(i.held for i in c.inputs) or pooled:
            o.append("\nprivate:\n")
        if any(i.held for i in c.inputs):
            o.append("    std::atomic<quint64> mDroppedRecords {0};\n")
        if pooled:
            o.append("    // The output records the slots fill, used again once their receivers\n"
                     "    // have let go of them.\n")
        for i, cont in pooled:
            o.append("    RecordPool<%s> %s {%d};\n" % (RECORDS[cont.output.kind], _pool(i, cont), POOL_CAPACITY))
    o.append("};\n")
    return "".join(o)


def _configless_source(c):
    C = class_name(c)
    o = ["// ---- %s ----\n\n" % C]
    o.append("%s::%s(const char* name, QObject* parent) : Channel(QByteArray(name), parent)\n{\n}\n\n" % (C, C))
    o.append("%s::%s(QObject* parent) : %s(%s, parent)\n{\n}\n\n" % (C, C, C, c_string(c.object_name)))
    o.append("%s::~%s() = default;\n\n" % (C, C))
    o.append("bool %s::configure()\n{\n    return true;\n}\n\n" % C)
    o.append("bool %s::initialize()\n{\n    return true;\n}\n\n" % C)
    o.append("void %s::initInterface(CoreSystemInterface* coreSystem)\n{\n    mCoreSystem = coreSystem;\n}\n\n" % C)
    o.append("void %s::setGlobalConfigChangedFlag()\n{\n}\n\n" % C)
    o.append("void %s::configChanged()\n{\n}\n\n" % C)
    return "".join(o)


def _pool(i, cont):
    return "mPool%s_%s" % (i.port, cont.output.name)


def _pooled_containers(c):
    """(input, container) of every output record the slots build from a pool."""
    return [(i, cont) for i in c.inputs for cont in i.containers if cont.output.kind != "Scope"]


def _build_container(c, i, cont, var):
    k = cont.output.kind
    if k == "Scope":
        return "    XtqContainer %s(ScopeBuffer::create(0, 0, QualityFlags::Ok), XtqType(%d));\n" % (var, cont.tag)
    count = "%s()" % cont.values_from if cont.values_from else "%du" % cont.values
    # A record as new (values zero, time zero, quality Ok), taken again once
    # every receiver has let go of it.
    return ("    XtqContainer %s(takeClearedRecord(%s, %s), XtqType(%d));\n"
            % (var, _pool(i, cont), count, cont.tag))


def _slot(c, i):
    C = class_name(c)
    # The slot's signature names it among the receiver's inputs (a drop of
    # its own records when it was re-wired).
    sig = c_string("slot%s(%s)" % (i.port, pointer(i.kind)))
    o = ["void %s::slot%s(%s vtq)\n{\n" % (C, i.port, pointer(i.kind))]
    if i.held:
        o.append("    if (!vtq) {\n"
                 "        // Reported once; a producer that keeps sending them would flood the log.\n"
                 "        if (++mDroppedRecords == 1) {\n"
                 "            TRACK_ERROR(\"channel \" << mFullName.constData()\n"
                 "                        << \": empty record on slot%s dropped; further ones are only counted\");\n"
                 "        }\n"
                 "        return;\n    }\n" % i.port)
        o.append("    m%s.setXtq(vtq);\n    droppeddeliveries::flagHeld(this, m%s, %s);\n    calculate%s(m%s);\n}\n\n"
                 % (i.port, i.port, sig, i.port, i.port))
        return "".join(o)
    hook = "calculate%s(" % i.port
    if i.family is not None:
        hook = "calculate%s(%du, " % (i.family.prefix, i.family_index)
    if not i.containers:
        o.append("    m%s.mXtq = std::move(vtq);\n    droppeddeliveries::flag(this, m%s, %s);\n    %sm%s);\n}\n\n"
                 % (i.port, i.port, sig, hook, i.port))
        return "".join(o)
    names = ["out" + cont.output.name for cont in i.containers]
    for cont, var in zip(i.containers, names):
        o.append(_build_container(c, i, cont, var))
    o.append("    m%s.mXtq = std::move(vtq);\n    droppeddeliveries::flag(this, m%s, %s);\n" % (i.port, i.port, sig))
    o.append("    %sm%s, %s);\n" % (hook, i.port, ", ".join(names)))
    for cont, var in zip(i.containers, names):
        o.append("    if (%s.mSend) {\n        %s.enableWriteProtection();\n        emit signal%s(%s.%s());\n    }\n"
                 % (var, var, cont.output.name, var, GETTERS[cont.output.kind]))
    o.append("}\n\n")
    return "".join(o)


def _configure(c):
    C = class_name(c)
    n = len(c.inputs)
    o = ["bool %s::configure()\n{\n" % C]
    if n:
        o.append("    // The old sources and ever-set flags, taken before the read.\n")
        o.append("    const QString oldSource[%d] = {\n" % n)
        for i in c.inputs:
            o.append("        mActiveConfig.mParams.%s,\n" % _member(i.key))
        o.append("    };\n    const bool everSet[%d] = {\n" % n)
        for i in c.inputs:
            o.append("        mActiveConfig.mInitialized.%s,\n" % _member(i.key))
        o.append("    };\n")
    o.append("    bool result = mActiveConfig.configure();\n")
    # Nothing here writes the configuration: the settings of a whole module
    # come under the module name from the default configuration (and the
    # user), not from whichever channel was read last.
    o.append("    checkConfigChanged();\n")
    o.append("    if (!mActiveConfig.mChanged.mSummary) {\n        return result;\n    }\n")
    if n:
        o.append("    const bool sourceChanged[%d] = {\n" % n)
        for i in c.inputs:
            o.append("        mActiveConfig.mChanged.%s,\n" % _member(i.key))
        o.append("    };\n")
    for k, i in enumerate(c.inputs):
        m = _member(i.key)
        sig = "slot%s(%s)" % (i.port, pointer(i.kind))
        o.append("    if (sourceChanged[%d]) {\n" % k)
        o.append("        mActiveConfig.mChanged.%s = false;\n" % m)
        o.append("        const QString source = mActiveConfig.mParams.%s;\n" % m)
        o.append("        bool refused = false;\n")
        o.append("        const int index = reConnectXtq(oldSource[%d].toUtf8(), source.toUtf8(), this,\n"
                 "                                       QStringLiteral(%s), everSet[%d], &refused);\n"
                 % (k, c_string(sig), k))
        o.append("        // A refused connection does not fail the configuration; it is reported.\n"
                 "        if (refused) {\n            TRACK_ERROR(\"channel \" << getFullName().constData()\n"
                 "                        << \": port %s not connected to '\" << source.toUtf8().constData()\n"
                 "                        << \"' (refused by the core system)\");\n        }\n" % i.port)
        if i.index_ignored:
            o.append("        // The held input has no value index; a failed re-wire does not fail\n"
                     "        // the configuration, but it is reported.\n")
            o.append("        if (index < 0) {\n            TRACK_ERROR(\"channel \" << getFullName().constData()\n"
                     "                        << \": port %s not re-wired to '\" << source.toUtf8().constData()\n"
                     "                        << \"' (\" << index << \")\");\n        }\n" % i.port)
        else:
            o.append("        if (index < 0) {\n            result = false;\n")
            o.append("            TRACK_ERROR(\"channel \" << getFullName().constData()\n"
                     "                        << \": port %s not re-wired to '\" << source.toUtf8().constData()\n"
                     "                        << \"' (\" << index << \")\");\n" % i.port)
            o.append("        } else {\n            m%s.mValueIndex = index;\n" % i.port)
            if i.process_image_read:
                o.append("            if (mCoreSystem != nullptr && mCoreSystem->isPiInitialized()) {\n")
                o.append("                %s record;\n" % pointer(i.kind))
                o.append("                if (!source.isEmpty() && source.toUtf8() != noSender()) {\n")
                o.append("                    record = mCoreSystem->read%sFromProcessImage(source.toUtf8());\n"
                         % i.kind)
                o.append("                }\n")
                o.append("                // The slot runs in the channel's own thread, and the read\n"
                         "                // completes before the next port (unless that thread takes\n"
                         "                // no call for the wait's limit: then it runs there later).\n")
                o.append("                const oxgen::ThreadCall run =\n"
                         "                    oxgen::runInThreadOf(this, [this, record]() { slot%s(record); });\n"
                         % i.port)
                o.append("                if (run == oxgen::ThreadCall::LeftQueued) {\n")
                o.append("                    TRACK_WARN(\"channel \" << mFullName.constData()\n"
                         "                               << \": its thread took no call within \" << oxgen::kThreadCallWaitLimitMs\n"
                         "                               << \" ms; the image record of port %s goes to its slot when it does\");\n"
                         % i.port)
                o.append("                } else if (run == oxgen::ThreadCall::Dropped) {\n")
                o.append("                    TRACK_WARN(\"channel \" << mFullName.constData()\n"
                         "                               << \": the image record of port %s was dropped before its thread took it\");\n"
                         % i.port)
                o.append("                }\n")
                o.append("            }\n")
            o.append("        }\n")
        o.append("    }\n")
    o.append("    configChanged();\n    return result;\n}\n\n")
    return "".join(o)


def gen_type_source(c):
    if c.config is None:
        return _configless_source(c)
    C = class_name(c)
    o = ["// ---- %s ----\n\n" % C]
    o.append("%s::%s(const char* name, QObject* parent)\n    : Channel(QByteArray(name), parent),\n"
             "      mConfigChanged(mActiveConfig.mChanged.mSummary),\n"
             "      mConfigMutex(&mActiveConfig.mMutex)\n{\n" % (C, C))
    o.append("    mReceivingConfig.setChannelFullName(&mFullName);\n")
    o.append("    mActiveConfig.setChannelFullName(&mFullName);\n")
    if c.persistent:
        o.append("    mNonVolatile.mChannelFullName = &mFullName;\n")
    o.append("}\n\n")
    o.append("%s::%s(QObject* parent) : %s(%s, parent)\n{\n}\n\n" % (C, C, C, c_string(c.object_name)))
    o.append("%s::~%s() = default;\n\n" % (C, C))
    o.append("void %s::initInterface(CoreSystemInterface* coreSystem)\n{\n    mCoreSystem = coreSystem;\n"
             "    mReceivingConfig.initInterface(this, mName, coreSystem);\n"
             "    mActiveConfig.initInterface(this, mName, coreSystem);\n}\n\n" % C)
    o.append("void %s::setGlobalConfigChangedFlag()\n{\n    mReceivingConfig.setGlobalConfigChangedFlag();\n"
             "    mActiveConfig.setGlobalConfigChangedFlag();\n}\n\n" % C)
    o.append(_configure(c))
    o.append("bool %s::initialize()\n{\n    {\n        QMutexLocker lock(mConfigMutex);\n"
             "        mActiveConfig.copyInitialized();\n    }\n" % C)
    if c.restore:
        o.append("    // The restored records go out before the module threads start.\n")
        o.append("    mNonVolatile.readParameters();\n")
        o.append("    if (!mNonVolatile.hasPlace() || mNonVolatile.lastReadFailed()) {\n")
        o.append("        // What a failed read leaves (zeros, quality Ok) is no measurement:\n"
                 "        // the records go out as manipulated values of time zero.\n")
        for k in range(len(c.restore)):
            o.append("        markNotRestored(mNonVolatile.%s);\n" % _restored_member(c, k))
        o.append("        TRACK_ERROR(\"channel \" << mFullName.constData()\n"
                 "                    << \": persistent record not read from the FRAM; its %d records are sent\"\n"
                 "                       \" as manipulated values\");\n" % len(c.restore))
        o.append("    }\n")
        o.append("    // Copies go out: the module keeps changing the records it holds, and a\n"
                 "    // record once sent never changes.\n")
        for k, out in enumerate(c.restore):
            o.append("    emit signal%s(copyOfRecord(mNonVolatile.%s));\n" % (out.name, _restored_member(c, k)))
    o.append("    return true;\n}\n\n")
    o.append("void %s::applyNewConfiguration()\n{\n    mReceivingConfig.configure();\n}\n\n" % C)
    o.append("void %s::getNewConfiguration()\n{\n    if (mReceivingConfig.newConfigurationAvailable()) {\n"
             "        applyNewConfiguration();\n    }\n}\n\n" % C)
    o.append("ConfigBase* %s::getCurrentConfig()\n{\n    mActiveConfig.configure();\n    return &mActiveConfig;\n}\n\n"
             % C)
    if c.persistent:
        o.append("NonVolatileBase* %s::getNonVolatileData()\n{\n    return &mNonVolatile;\n}\n\n" % C)
    o.append("void %s::configChanged()\n{\n}\n\n" % C)
    for i in c.inputs:
        o.append(_slot(c, i))
    o.append(_family_definitions(c))
    return "".join(o)


CHUNK_PRELUDE = """
#include <ChannelThreadCall.h>
#include <CoreSystemInterface.h>
#include <DroppedDeliveries.h>
#include <MeasurementType.h>
#include <QualityFlags.h>
#include <ScopeBuffer.h>
#include <TrackObject.h>

#include <QByteArray>
#include <QMutexLocker>

#include <memory>
#include <utility>

namespace {

// A held record whose restore failed: time zero and ValueManipulated, the
// state the persistent record gives it before any restore.
template <typename Pointer>
void markNotRestored(const Pointer& record)
{
    record->setTimestamp(0L, 0L);
    record->setQuality(QualityFlags::ValueManipulated);
}

// A record of its own with the held record's time, quality and values.
template <typename Pointer>
Pointer copyOfRecord(const Pointer& held)
{
    if (!held) {
        return Pointer();
    }
    using Record = typename Pointer::element_type;
    const quint32 count = held->getNumberOfValues();
    Pointer copy = std::make_shared<Record>(count, held->getTimestamp(), held->getQuality());
    // Without memory for the values the copy holds none (Xtq's own rule).
    if (copy->getNumberOfValues() == count && count != 0) {
        copy->setValues(held->data(), 0, count);
    }
    return copy;
}

} // namespace

"""


class _Sized:
    """Adapts a channel to the chunk splitter, which weighs by key count."""

    def __init__(self, c):
        self.c = c
        self.keys = [None] * (1 + len(c.inputs) + len(c.outputs))


def write(model, out_dir):
    wrapped = [_Sized(c) for c in generated(model)]
    write_per_type(wrapped, out_dir, BANNER, lambda w: header_name(w.c), lambda w: gen_header(w.c),
                   "ChannelBases.h", CHUNKS, chunk_name, lambda chunk: CHUNK_PRELUDE,
                   lambda w: gen_type_source(w.c))


# ---- test probes -------------------------------------------------------

PROBE_HEADER = "probes/ChannelBaseProbes.h"
PROBE_SOURCE = "probes/ChannelBaseProbes.cpp"


def probe_files(model):
    return [PROBE_HEADER, PROBE_SOURCE]


def _probe_header(model):
    return BANNER + """#pragma once
// Concrete subclasses of the generated channel bases for tests: every hook
// records its call and marks the containers the test asks for, and a table
// reaches every type without naming it.

#include <Channel.h>
#include <ConfigBase.h>

#include <QMetaObject>
#include <QThread>

#include <functional>
#include <string>
#include <vector>

namespace oxgen {

struct ProbeState {
    // "configChanged", "calculate<Port>" and the counted operation, in call order.
    std::vector<std::string> calls;
    // The thread each of those calls ran in.
    std::vector<QThread*> threads;
    // Entry i true: the hook sets mSend on its container i.
    std::vector<bool> send;
    // What the counted operation answers.
    quint32 valueCount = 1;
    // The value counts of the containers each hook was given, in order.
    std::vector<std::vector<int>> containerValues;
    // Runs inside configChanged().
    std::function<void()> onConfigChanged;
    // Runs inside every calculate hook, as a module's calculation would.
    std::function<void()> onCalculate;

    void note(const char* call)
    {
        calls.push_back(call);
        threads.push_back(QThread::currentThread());
    }
};

struct ChannelBaseProbeType {
    const char* typeName;
    int modelIndex;                       // -1 for a type without configuration
    const QMetaObject* metaObject;        // the generated base's own
    int inputCount;
    bool persistent;
    Channel* (*create)(ProbeState* state);
    ConfigBase* (*activeConfig)(Channel* channel);     // null without configuration
    ConfigBase* (*receivingConfig)(Channel* channel);  // null without configuration
    int (*valueIndex)(Channel* channel, int input);    // -1 for an input without one
    // The record the input's holder keeps, type-erased; null when none.
    const void* (*heldRecord)(Channel* channel, int input);
    // Empty records the held input dropped; 0 for a type without one.
    quint64 (*droppedRecords)(Channel* channel);
};

int channelBaseProbeCount();
const ChannelBaseProbeType& channelBaseProbe(int i);

} // namespace oxgen
"""


def _probe_class(c):
    C = class_name(c)
    P = "Probe" + c.name
    o = ["class %s final : public %s\n{\npublic:\n" % (P, C)]
    o.append("    explicit %s(ProbeState* state) : %s(nullptr), mState(state) {}\n" % (P, C))
    o.append("    void configChanged() override\n    {\n        mState->note(\"configChanged\");\n"
             "        if (mState->onConfigChanged) {\n            mState->onConfigChanged();\n        }\n    }\n")
    if c.value_count_operation:
        o.append("    quint32 %s() override\n    {\n        mState->note(\"%s\");\n"
                 "        return mState->valueCount;\n    }\n" % (c.value_count_operation, c.value_count_operation))
    for i in c.inputs:
        if i.family is not None and i.family_index > 0:
            continue
        holder = "const Rms1_2Xtq&" if i.held else "const %s&" % HOLDERS[i.kind]
        args = holder + " /*input*/"
        note = "        mState->note(\"calculate%s\");\n" % i.port
        hook_name = i.port
        if i.family is not None:
            args = "unsigned int index, " + args
            hook_name = i.family.prefix
            note = ("        const std::string call = \"calculate%s\" + std::to_string(index + 1u);\n"
                    "        mState->note(call.c_str());\n" % i.family.prefix)
        names = []
        for k, cont in enumerate(i.containers):
            args += ", XtqContainer& c%d" % k
            names.append("c%d" % k)
        o.append("    void calculate%s(%s) override\n    {\n" % (hook_name, args))
        o.append(note)
        o.append("        if (mState->onCalculate) {\n            mState->onCalculate();\n        }\n")
        if names:
            o.append("        std::vector<int> counts;\n")
            for k, n in enumerate(names):
                o.append("        counts.push_back(%s.getXtq() ? int(%s.getXtq()->getNumberOfValues()) : -1);\n"
                         % (n, n))
                o.append("        %s.mSend = mState->send.size() > %du && mState->send[%d];\n" % (n, k, k))
            o.append("        mState->containerValues.push_back(counts);\n")
        o.append("    }\n")
    o.append("\nprivate:\n    ProbeState* mState;\n};\n\n")
    return "".join(o)


def _probe_source(model):
    chans = generated(model)
    o = [BANNER, '#include "ChannelBaseProbes.h"\n#include "ChannelBases.h"\n\n#include <OxAssert.h>\n\n'
         "namespace oxgen {\nnamespace {\n\n"]
    for c in chans:
        o.append(_probe_class(c))
    for c in chans:
        P = "Probe" + c.name
        o.append("int valueIndex%s(Channel* ch, int input)\n{\n" % c.name)
        if c.inputs:
            o.append("    auto* p = static_cast<%s*>(ch);\n    (void)p;\n    switch (input) {\n" % P)
            for i in c.inputs:
                o.append("    case %d: return %s;\n" % (i.index, "-1" if i.held else "p->m%s.mValueIndex" % i.port))
            o.append("    default: return -1;\n    }\n}\n\n")
        else:
            o.append("    (void)ch;\n    (void)input;\n    return -1;\n}\n\n")
        o.append("const void* heldRecord%s(Channel* ch, int input)\n{\n" % c.name)
        if c.inputs:
            o.append("    auto* p = static_cast<%s*>(ch);\n    switch (input) {\n" % P)
            for i in c.inputs:
                o.append("    case %d: return %s;\n" % (i.index, "&p->m%s" % i.port if i.held
                                                       else "p->m%s.mXtq.get()" % i.port))
            o.append("    default: return nullptr;\n    }\n}\n\n")
        else:
            o.append("    (void)ch;\n    (void)input;\n    return nullptr;\n}\n\n")
    o.append("const ChannelBaseProbeType kProbes[] = {\n")
    for c in chans:
        P = "Probe" + c.name
        if c.config is None:
            cfg = "nullptr,\n     nullptr"
        else:
            cfg = ("[](Channel* ch) -> ConfigBase* { return &static_cast<%s*>(ch)->mActiveConfig; },\n"
                   "     [](Channel* ch) -> ConfigBase* { return &static_cast<%s*>(ch)->mReceivingConfig; }"
                   % (P, P))
        if any(i.held for i in c.inputs):
            dropped = "[](Channel* ch) -> quint64 { return static_cast<%s*>(ch)->getDroppedRecordCount(); }" % P
        else:
            dropped = "[](Channel*) -> quint64 { return 0; }"
        o.append("    {%s, %d, &%s::staticMetaObject, %d, %s,\n     [](ProbeState* s) -> Channel* { return new %s(s); },\n"
                 "     %s,\n     valueIndex%s, heldRecord%s,\n     %s},\n"
                 % (c_string(c.name), c.config.index if c.config is not None else -1, class_name(c),
                    len(c.inputs), "true" if c.persistent else "false", P, cfg, c.name, c.name, dropped))
    o.append("};\n\n} // namespace\n\n")
    o.append("int channelBaseProbeCount()\n{\n    return %d;\n}\n\n" % len(chans))
    o.append("const ChannelBaseProbeType& channelBaseProbe(int i)\n{\n"
             "    OX_REQUIRE(i >= 0 && i < %d);\n    return kProbes[i];\n}\n\n} // namespace oxgen\n" % len(chans))
    return "".join(o)


def write_probes(model, out_dir):
    import os
    d = os.path.join(out_dir, "probes")
    os.makedirs(d, exist_ok=True)
    write_file(os.path.join(out_dir, PROBE_HEADER), _probe_header(model))
    write_file(os.path.join(out_dir, PROBE_SOURCE), _probe_source(model))


def write_table(model, path):
    """The model's view of every generated base, one line per type:
    type;object name;method signatures in meta-object order (| separated);
    inputs (| separated), each port/kind/flags/containers, where flags holds
    p for a process-image read and h for a held record, and containers lists
    signal index=value count (@ counted by the type, - a scope buffer);
    the signal indexes of the restored outputs, in emission order."""
    lines = []
    for c in generated(model):
        methods = [o.signature + " xtq" for o in c.outputs] + [i.signature + " vtq" for i in c.inputs]
        inputs = []
        for i in c.inputs:
            flags = ("p" if i.process_image_read else "") + ("h" if i.held else "")
            conts = []
            for cont in i.containers:
                count = "@" if cont.values_from else ("-" if cont.values is None else str(cont.values))
                conts.append("%d=%s" % (cont.output.index, count))
            inputs.append("%s/%s/%s/%s" % (i.port, i.kind, flags, ",".join(conts)))
        restore = ",".join(str(o.index) for o in c.restore)
        lines.append("%s;%s;%s;%s;%s\n" % (c.name, c.object_name, "|".join(methods), "|".join(inputs), restore))
    write_file(path, "".join(lines))
