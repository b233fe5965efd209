// The meta data in its DAT form, through the loader the program uses
// (MetaDataParser, DAT first) and the DAT reader below it.
//
// Properties: a refusal has a message, leaves the empty node and lets the
// loader fall back to the XML file; an accepted file encodes again to a
// file that reads back as the same tree and encodes to the same bytes; the
// loader gives the same modules and definitions from the DAT file as from
// the XML form of the same tree, where XML can carry it.
#include "FuzzSupport.h"
#include "MetaLoad.h"

#include <IDATDomParser.h>
#include <IXMLDomParser.h>

#include <cstdint>
#include <cstring>

namespace {

oxfuzz::MetaFiles gFiles;

// A valid XML meta document whose one module the fallback must yield.
const QByteArray kFallback = "<meta><system><modules><module name=\"fallback\" type=\"F\"/></modules></system></meta>";

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    oxfuzz::quietLogs();
    gFiles = oxfuzz::metaFiles();
    oxfuzz::writeFile(gFiles.xml + ".fallback", kFallback);
    return 0;
}

namespace {

void runOne(const QByteArray& bytes);

} // namespace

// Each input runs twice: as it is, and with its declared size and its
// checksum made to match, so that mutations reach the checks of the
// structure behind the checksum instead of all ending at it.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<int>(size));
    runOne(bytes);
    if (bytes.size() >= static_cast<int>(IDATDomParser::kHeaderSize + IDATDomParser::kTrailerSize)) {
        QByteArray fixed = bytes;
        const quint32 fileSize = static_cast<quint32>(fixed.size());
        std::memcpy(fixed.data() + 12, &fileSize, 4);
        const quint32 crc = IDATDomParser::crc32(fixed.constData(), fixed.size() - 4);
        std::memcpy(fixed.data() + fixed.size() - 4, &crc, 4);
        runOne(fixed);
    }
    return 0;
}

namespace {

void runOne(const QByteArray& bytes)
{
    IDATDomParser reader;
    IDATResults results;
    const ITCNode root = reader.parseData(bytes, "", &results);
    if (results.error != IDATDomParser::NoError) {
        OX_FUZZ_CHECK(root.isEmpty());
        OX_FUZZ_CHECK(!IDATDomParser::getErrorMessage(results).isEmpty());
    } else {
        OX_FUZZ_CHECK(!root.isEmpty());
        QByteArray again;
        IDATResults writeResults;
        OX_FUZZ_CHECK(IDATDomParser::writeData(root, &again, &writeResults));
        IDATResults rereadResults;
        const ITCNode back = reader.parseData(again, "", &rereadResults);
        OX_FUZZ_CHECK(rereadResults.error == IDATDomParser::NoError);
        OX_FUZZ_CHECK(back.sameTree(root));
        QByteArray third;
        OX_FUZZ_CHECK(IDATDomParser::writeData(back, &third, &writeResults));
        OX_FUZZ_CHECK(third == again);
    }

    // The loader: a DAT file it cannot use makes it read the XML file.
    oxfuzz::writeFile(gFiles.dat, bytes);
    const oxfuzz::MetaLoad fromDat = oxfuzz::loadMeta(gFiles.dat, gFiles.xml + ".fallback");
    IDATResults metaResults;
    const ITCNode meta = reader.parseData(bytes, "meta", &metaResults);
    if (metaResults.error != IDATDomParser::NoError) {
        OX_FUZZ_CHECK(fromDat.ok);
        OX_FUZZ_CHECK(fromDat.modules.size() == 1 && fromDat.modules[0].name == "fallback");
        return;
    }
    if (!fromDat.ok && meta.getChildNode("system").getChildNode("modules").isEmpty()) {
        OX_FUZZ_CHECK(fromDat.modules.empty() && fromDat.types.empty());
    }

    // The same tree in the XML form, where XML can carry it unchanged.
    QByteArray xml;
    QString why;
    if (!IXMLDomParser::writeString(meta, &xml, &why)) {
        OX_FUZZ_CHECK(!why.isEmpty());
        return;
    }
    oxfuzz::writeFile(gFiles.xml, xml);
    oxfuzz::checkSameRecords(oxfuzz::loadMeta(gFiles.none, gFiles.xml), fromDat);
}

} // namespace
