#pragma once
// The meta-data harnesses' part: their files in the work folder and a run
// of the program's loader (MetaDataParser, DAT first, XML as fallback) with
// what it gave.
#include "FuzzSupport.h"

#include <MetaDataParser.h>

#include <QString>

#include <vector>

namespace oxfuzz {

// The XML form, the DAT form and a path where no file is.
struct MetaFiles
{
    QString xml;
    QString dat;
    QString none;
};

inline MetaFiles metaFiles()
{
    return {workDir() + "/meta.xml", workDir() + "/meta.dat", workDir() + "/absent"};
}

struct MetaLoad
{
    bool ok = false;
    std::vector<MetaModuleData> modules;
    std::vector<MetaTypeData> types;
};

inline MetaLoad loadMeta(const QString& dat, const QString& xml)
{
    MetaDataParser loader;
    MetaLoad r;
    r.ok = loader.parseMetaFile(dat, xml);
    r.modules = loader.getModules();
    loader.getMetaTypes(r.types);
    return r;
}

// Two forms of one document give the loader the same result and records.
inline void checkSameRecords(const MetaLoad& a, const MetaLoad& b)
{
    OX_FUZZ_CHECK(a.ok == b.ok);
    OX_FUZZ_CHECK(a.modules == b.modules);
    OX_FUZZ_CHECK(a.types == b.types);
}

} // namespace oxfuzz
