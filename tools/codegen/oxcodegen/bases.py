"""C++ for the generated channel base ChannelBase<Type> of every module type.

For each type whose channel takes no further base from an engine: a header
ChannelBase<Type>.h with the class (moc runs on it), and the operations in a
few translation units shared by several types. The types with a further
base are generated together with that base.
"""

from .emit import write_per_type
from .records import BANNER, c_string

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
GETTERS = {"Vtq": "getVtq", "Btq": "getBtq", "Itq": "getItq", "Ctq": "getCtq", "Dtq": "getDtq",
           "Scope": "getScopeBuffer"}


def generated(model):
    """The channel bases generated now, in model order."""
    return [c for c in model.channels if not c.bases]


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


def gen_header(c):
    C = class_name(c)
    o = [BANNER, "#pragma once\n\n"]
    o.append("#include <Channel.h>\n")
    if c.config is not None:
        o.append('#include "CaConfig%s.h"\n' % c.name)
        o.append("#include <XtqContainer.h>\n#include <XtqInput.h>\n")
        if c.persistent:
            o.append("#include <NonVolatileRecords.h>\n")
        if any(i.held for i in c.inputs):
            o.append("#include <Rms1_2Xtq.h>\n")
        o.append("\n#include <QMutex>\n")
    o.append("#include <XtqTypes.h>\n\n")
    if c.config is None:
        o.append("// The channel base of module type %s, which has no configuration: configure()\n"
                 "// and initialize() answer true and do nothing else.\n" % c.name)
    else:
        o.append("// The channel base of module type %s: the input ports as slots, the outputs\n"
                 "// as signals, the two configuration objects, and the re-wiring of every\n"
                 "// input whose source key changed.\n" % c.name)
    o.append("class %s : public Channel\n{\n    Q_OBJECT\n\npublic:\n" % C)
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
        o.append("    virtual void %s%s;\n" % (_hook(i), " {}" if i.empty_hook else " = 0"))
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
        o.append("    bool& mConfigChanged;\n")
        o.append("    CaConfig%s mActiveConfig;\n" % c.name)
        o.append("    QMutex* mConfigMutex;\n")
        if any(i.held for i in c.inputs):
            o.append("\nprivate:\n    // Empty records received on the held input; they are dropped.\n"
                     "    quint64 mDroppedRecords = 0;\n")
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


def _build_container(c, cont, var):
    k = cont.output.kind
    if k == "Scope":
        return "    XtqContainer %s(ScopeBuffer::create(0, 0, QualityFlags::Ok), XtqType(%d));\n" % (var, cont.tag)
    count = "%s()" % cont.values_from if cont.values_from else "%du" % cont.values
    return ("    XtqContainer %s(%s::create(%s, 0, 0, QualityFlags::Ok), XtqType(%d));\n"
            % (var, RECORDS[k], count, cont.tag))


def _slot(c, i):
    C = class_name(c)
    o = ["void %s::slot%s(%s vtq)\n{\n" % (C, i.port, pointer(i.kind))]
    if i.held:
        o.append("    if (!vtq) {\n        ++mDroppedRecords;\n"
                 "        TRACK_ERROR(\"empty record on slot%s dropped (\" << mDroppedRecords << \" so far)\");\n"
                 "        return;\n    }\n" % i.port)
        o.append("    m%s.setXtq(vtq);\n    calculate%s(m%s);\n}\n\n" % (i.port, i.port, i.port))
        return "".join(o)
    if not i.containers:
        o.append("    m%s.mXtq = std::move(vtq);\n    calculate%s(m%s);\n}\n\n" % (i.port, i.port, i.port))
        return "".join(o)
    names = ["out" + cont.output.name for cont in i.containers]
    for cont, var in zip(i.containers, names):
        o.append(_build_container(c, cont, var))
    o.append("    m%s.mXtq = std::move(vtq);\n" % i.port)
    o.append("    calculate%s(m%s, %s);\n" % (i.port, i.port, ", ".join(names)))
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
        o.append("        const int index = reConnectXtq(oldSource[%d].toUtf8(), source.toUtf8(), this,\n"
                 "                                       QStringLiteral(%s), everSet[%d]);\n" % (k, c_string(sig), k))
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
                         "                // completes before the next port.\n")
                o.append("                if (QThread::currentThread() == thread()) {\n"
                         "                    slot%s(record);\n                } else {\n" % i.port)
                o.append("                    QMetaObject::invokeMethod(\n"
                         "                        this, [this, record]() { slot%s(record); },\n"
                         "                        Qt::BlockingQueuedConnection);\n                }\n"
                         % i.port)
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
             "        mActiveConfig.copyInitialized();\n    }\n    return true;\n}\n\n" % C)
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
    return "".join(o)


CHUNK_PRELUDE = """
#include <CoreSystemInterface.h>
#include <MeasurementType.h>
#include <QualityFlags.h>
#include <ScopeBuffer.h>
#include <TrackObject.h>

#include <QByteArray>
#include <QMetaObject>
#include <QMutexLocker>
#include <QThread>

#include <utility>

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
