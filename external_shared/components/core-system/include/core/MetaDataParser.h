#pragma once
// Reads the meta data (the DAT form "meta.dat", else the XML form "meta.xml")
// into module and value-definition records and answers the lookups on them.
// The core system owns one and delegates its meta data operations to it; it
// logs as "CoreSystem", on whose behalf it works.

#include "MetaData.h"

#include <TrackObject.h>

#include <QByteArray>
#include <QString>

#include <vector>

class ITCNode;

class MetaDataParser : public TrackObject
{
public:
    MetaDataParser();

    // Empties both lists, remembers the two names (the core system passes
    // them absolute and cleaned) and parses the DAT file, falling back to
    // the XML file when the DAT file cannot be used. Returns false when
    // neither file gives a document with "system" and "modules", or when a
    // value definition lacks "id" or "type"; in the last case everything
    // else stays parsed.
    bool parseMetaFile(const QString& datName, const QString& xmlName);

    // The first channel, over the modules in order, whose own name equals
    // name byte for byte; false (and out untouched) when there is none.
    bool getMetaChannel(const QByteArray& name, MetaChannelData& out) const;
    // Replaces the content of types with the value definitions.
    void getMetaTypes(std::vector<MetaTypeData>& types) const;
    // Forgets all parsed records.
    void releaseMetaDoc();

    QString getMetaDatFilename() const { return mDatName; }
    QString getMetaXmlFilename() const { return mXmlName; }

    // The parsed modules, in document order.
    const std::vector<MetaModuleData>& getModules() const { return mModules; }

    // Type code of a value-definition type name; MetaTypeUnknown for any other.
    static int32_t getTypeCode(const QByteArray& name);
    // Linux scheduling policy of a policy name ("SCHED_FIFO" -> 1); -1 for
    // any other text. Exact and case-sensitive.
    static int32_t getSchedPolicy(const char* name);

private:
    void readScheduling(const ITCNode& node, const char* what, int32_t* policy, int32_t* priority);
    MetaSignalData readPort(const ITCNode& port, bool isOutput, const QByteArray& owner);

    QString mDatName;
    QString mXmlName;
    std::vector<MetaModuleData> mModules;
    std::vector<MetaTypeData> mTypes;
};
