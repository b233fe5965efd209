/*
 * Loads the description of modules, channels, ports and input value types from a DAT file, or from
 * an XML file when the DAT file gives an error, and keeps it as plain records. parseMetaFile walks
 * the node tree once and fills mModules and mTypes; the getters then copy out of these, so callers
 * hold no reference into the parser. A false result does not mean empty records, since whatever
 * was read before the failure stays until the next parse or releaseMetaDoc. There is no locking
 * here, so parsing and reading must not overlap between threads.
 */
#include "MetaDataParser.h"

#include <IDATDomParser.h>
#include <IXMLDomParser.h>

#include <QFileInfo>

#include <cstring>

namespace {

// An absent attribute comes back as a null QByteArray, for which isEmpty() is true just as for an
// attribute written with an empty value. Code that must tell the two apart calls getAttribute
// itself and tests for nullptr.
QByteArray attribute(const ITCNode& node, const char* name)
{
    const char* value = node.getAttribute(name);
    return value ? QByteArray(value) : QByteArray();
}

// A decimal 32-bit integer; false for anything else.
bool toInt32(const char* text, int32_t* value)
{
    bool ok = false;
    // Base 10 is fixed, so "0x10" is refused and "010" is 10, not 8. A number outside the int
    // range, such as "3000000000", also clears ok, and *value then keeps what the caller put
    // there.
    const int v = QByteArray(text).toInt(&ok, 10);
    if (ok) {
        *value = v;
    }
    return ok;
}

} // namespace

MetaDataParser::MetaDataParser()
{
    initTrack("CoreSystem");
}

// The comparison is exact and case-sensitive: "vtq" is found, "VTQ" gives MetaTypeUnknown.
int32_t MetaDataParser::getTypeCode(const QByteArray& name)
{
    static const struct
    {
        const char* name;
        int32_t code;
    } kTypes[] = {
        {"vtq", MetaTypeVtq},
        {"dtq", MetaTypeDtq},
        {"itq", MetaTypeItq},
        {"stq", MetaTypeStq},
        {"ctq", MetaTypeCtq},
        {"ltq", MetaTypeLtq},
        {"btq", MetaTypeBtq},
        {"etq", MetaTypeEtq},
        {"utq", MetaTypeUtq},
        {"vtqext", MetaTypeVtqExt},
        {"scopeBuffer", MetaTypeScopeBuffer},
        {"sampleXtq", MetaTypeSampleXtq},
        {"digitalXtq", MetaTypeDigitalXtq},
        {"rms1_2Xtq", MetaTypeRms1_2Xtq},
    };
    for (const auto& t : kTypes) {
        if (name == t.name) {
            return t.code;
        }
    }
    return MetaTypeUnknown;
}

// Gives the numbers Linux uses for its scheduling policies, which have a gap at 4. A null or
// unlisted name gives -1, the same value readScheduling uses for "not set".
int32_t MetaDataParser::getSchedPolicy(const char* name)
{
    static const struct
    {
        const char* name;
        int32_t policy;
    } kPolicies[] = {
        {"SCHED_NORMAL", 0}, {"SCHED_FIFO", 1}, {"SCHED_RR", 2}, {"SCHED_BATCH", 3}, {"SCHED_IDLE", 5}, {"SCHED_DEADLINE", 6},
    };
    if (name == nullptr) {
        return -1;
    }
    for (const auto& p : kPolicies) {
        if (std::strcmp(name, p.name) == 0) {
            return p.policy;
        }
    }
    return -1;
}

// Sets policy and priority together or leaves both at -1. "SCHED_FIFO" with "50" gives 1 and 50;
// "SCHED_FIFO" with "high" gives -1 and -1. A misspelt policy with "50" gives -1 and 50, so a user
// of the pair has to test both values for being non-negative.
void MetaDataParser::readScheduling(const ITCNode& node, const char* what, int32_t* policy, int32_t* priority)
{
    *policy = -1;
    *priority = -1;
    const char* policyText = node.getAttribute("schedPolicy");
    const char* priorityText = node.getAttribute("schedPriority");
    // One attribute without the other counts as no scheduling at all, and is passed over without a
    // warning.
    if (policyText == nullptr || priorityText == nullptr) {
        return;
    }
    int32_t value = -1;
    if (!toInt32(priorityText, &value)) {
        // Scheduling from a priority nobody wrote would be worse than the default.
        TRACK_WARN("Invalid schedPriority '" << priorityText << "' of " << what << " '" << attribute(node, "name")
                                             << "', default scheduling used");
        return;
    }
    *policy = getSchedPolicy(policyText);
    *priority = value;
}

// Fills only the signature that fits the direction; the other one keeps its default. The owner,
// "module.channel", serves only to make the warnings traceable.
MetaSignalData MetaDataParser::readPort(const ITCNode& port, bool isOutput, const QByteArray& owner)
{
    MetaSignalData signal;
    signal.contentType = attribute(port, "contentType");
    signal.name = attribute(port, "name");
    if (isOutput) {
        signal.signalSignature = attribute(port, "signalSignature");
    } else {
        signal.slotSignature = attribute(port, "slotSignature");
    }
    for (int i = 0; i < port.nChildNode(); ++i) {
        const ITCNode child = port.getChildNode(i);
        if (std::strcmp(child.getName(), "XtqValueName") != 0 || child.nAttribute() == 0) {
            continue;
        }
        MetaXtqValueName value;
        value.name = attribute(child, "name");
        const char* index = child.getAttribute("index");
        // An absent index is allowed and leaves the default of MetaXtqValueName. The range test
        // relies on toInt32 having run first: "-1" converts well and is refused only by the second
        // condition, while "x" is refused by the first.
        if (index != nullptr && (!toInt32(index, &value.index) || value.index < 0)) {
            // A guessed index would route another value under this name.
            TRACK_WARN("Invalid index '" << index << "' of XtqValueName '" << value.name << "' in " << owner << "."
                                         << signal.name << ", value name ignored");
            continue;
        }
        signal.xtqValueNames.push_back(value);
    }
    return signal;
}

// Returns true only if a source could be parsed, the system and modules nodes exist, and each
// input value definition has both id and type. The caller must check the result, because the
// getters also answer after a failure, from the records read up to then.
bool MetaDataParser::parseMetaFile(const QString& datName, const QString& xmlName)
{
    // Emptied before anything can fail, so a second call replaces the earlier records and an
    // unreadable file does not leave those of the previous one behind.
    mModules.clear();
    mTypes.clear();
    mDatName = datName;
    mXmlName = xmlName;

    IDATDomParser datParser;
    IDATResults datResults;
    ITCNode meta = datParser.parseFile(datName, "meta", &datResults);
    if (datResults.error != IDATDomParser::NoError) {
        // Not an error: the XML form is the fallback. A DAT file that exists
        // but cannot be used is worth a warning, a missing one is not.
        if (QFileInfo::exists(datName)) {
            TRACK_WARN("Meta data " << datName << " not usable, reading " << xmlName << " ("
                                    << IDATDomParser::getErrorMessage(datResults) << ")");
        } else {
            TRACK_DEBUG("No meta data " << datName << ", reading " << xmlName);
        }
        IXMLDomParser xmlParser;
        // The loop over the input value definitions takes each child without looking at its name.
        // A whitespace node kept between the elements would count there as a definition without id
        // and fail the parse.
        xmlParser.setSkipIgnorableSpaces(true);
        IXMLResults xmlResults;
        meta = xmlParser.parseFile(xmlName, "meta", &xmlResults);
        if (xmlResults.error != IXMLDomParser::NoError) {
            TRACK_ERROR("Can not parse meta module data (" << IXMLDomParser::getErrorMessage(xmlResults) << ")");
            return false;
        }
    }

    // The source is settled by now: a DAT file that parses but has no system node fails here, and
    // the XML file is not tried.
    const ITCNode system = meta.getChildNode("system");
    if (system.isEmpty()) {
        TRACK_ERROR("Invalid content in meta.xml");
        return false;
    }
    const ITCNode modules = system.getChildNode("modules");
    if (modules.isEmpty()) {
        TRACK_ERROR("Invalid content in meta.xml");
        return false;
    }

    for (int m = 0; m < modules.nChildNode(); ++m) {
        const ITCNode moduleNode = modules.getChildNode(m);
        if (std::strcmp(moduleNode.getName(), "module") != 0) {
            continue;
        }
        MetaModuleData module;
        module.name = attribute(moduleNode, "name");
        module.type = attribute(moduleNode, "type");
        module.thread = attribute(moduleNode, "thread");
        readScheduling(moduleNode, "module", &module.schedPolicy, &module.schedPriority);
        for (int c = 0; c < moduleNode.nChildNode(); ++c) {
            const ITCNode channelNode = moduleNode.getChildNode(c);
            if (std::strcmp(channelNode.getName(), "channel") != 0) {
                continue;
            }
            MetaChannelData channel;
            channel.name = attribute(channelNode, "name");
            channel.type = attribute(channelNode, "type");
            channel.thread = attribute(channelNode, "thread");
            readScheduling(channelNode, "channel", &channel.schedPolicy, &channel.schedPriority);
            const QByteArray owner = module.name + "." + channel.name;
            for (int p = 0; p < channelNode.nChildNode(); ++p) {
                const ITCNode port = channelNode.getChildNode(p);
                const char* kind = port.getName();
                if (std::strcmp(kind, "output") == 0) {
                    channel.signalData.push_back(readPort(port, true, owner));
                } else if (std::strcmp(kind, "input") == 0) {
                    channel.signalData.push_back(readPort(port, false, owner));
                }
            }
            // The channel is built anew in each pass, so moving it out is fine; its ports must all
            // have been added before this point.
            module.channelData.push_back(std::move(channel));
        }
        mModules.push_back(std::move(module));
    }

    // A definition without id or type is remembered here instead of ending the loop, so that one
    // run reports them all. With three definitions of which the second lacks its id, the warning
    // names number 2, the first and third are stored, and the result is false.
    bool allDefinitions = true;
    const ITCNode definitions = meta.getChildNode("input_value_definitions");
    for (int i = 0; i < definitions.nChildNode(); ++i) {
        const ITCNode definition = definitions.getChildNode(i);
        const char* id = definition.getAttribute("id");
        const char* type = definition.getAttribute("type");
        if (id == nullptr || type == nullptr) {
            TRACK_WARN("Input value definition " << i + 1 << " (" << definition.getName() << ") lacks "
                                                 << (id == nullptr ? "id" : "type") << ", skipped");
            allDefinitions = false;
            continue;
        }
        MetaTypeData data;
        data.id = id;
        data.type = getTypeCode(type);
        // An unknown type is only warned about: the entry is still stored with MetaTypeUnknown and
        // does not make the parse fail.
        if (data.type == MetaTypeUnknown) {
            TRACK_WARN("Unknown type '" << type << "' of input value '" << id << "'");
        }
        mTypes.push_back(data);
    }
    if (!allDefinitions) {
        TRACK_ERROR("Can not parse meta input data");
        return false;
    }
    TRACK_INFO("Successfully parsed meta data");
    return true;
}

// Looks for the bare channel name, without its module. If two modules have a channel of the same
// name, the one read first wins. When nothing matches, out is left untouched.
bool MetaDataParser::getMetaChannel(const QByteArray& name, MetaChannelData& out) const
{
    for (const MetaModuleData& module : mModules) {
        for (const MetaChannelData& channel : module.channelData) {
            if (channel.name == name) {
                out = channel;
                return true;
            }
        }
    }
    return false;
}

void MetaDataParser::getMetaTypes(std::vector<MetaTypeData>& types) const
{
    types = mTypes;
}

// clear() alone would keep the capacity of the vectors, hence the request to shrink. Afterwards
// getMetaChannel finds nothing and getMetaTypes gives an empty list until parseMetaFile runs
// again.
void MetaDataParser::releaseMetaDoc()
{
    mModules.clear();
    mModules.shrink_to_fit();
    mTypes.clear();
    mTypes.shrink_to_fit();
}
