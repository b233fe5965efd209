// The meta data in its XML form, through the loader the program uses
// (MetaDataParser, which falls back to the XML file when no DAT file is
// there) and the XML reader below it.
//
// Properties: a refusal has a message and leaves no module and no value
// definition; a tree the writer accepts reads back as the same tree; the
// DAT form converted from the document gives the loader the same modules
// and definitions as the XML form did.
#include "FuzzSupport.h"
#include "MetaLoad.h"

#include <IDATDomParser.h>
#include <IXMLDomParser.h>

#include <cstdint>

namespace {

oxfuzz::MetaFiles gFiles;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    oxfuzz::quietLogs();
    gFiles = oxfuzz::metaFiles();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArray text(reinterpret_cast<const char*>(data), static_cast<int>(size));

    // The reader alone: an error has a message; a tree the writer takes
    // reads back unchanged.
    IXMLDomParser reader;
    reader.setSkipIgnorableSpaces(true);
    IXMLResults results;
    const ITCNode root = reader.parseString(text, "", &results);
    if (results.error != IXMLDomParser::NoError) {
        OX_FUZZ_CHECK(root.isEmpty());
        OX_FUZZ_CHECK(!IXMLDomParser::getErrorMessage(results).isEmpty());
    } else {
        OX_FUZZ_CHECK(!root.isEmpty());
        QByteArray written;
        QString why;
        if (IXMLDomParser::writeString(root, &written, &why)) {
            IXMLResults again;
            const ITCNode back = reader.parseString(written, "", &again);
            OX_FUZZ_CHECK(again.error == IXMLDomParser::NoError);
            OX_FUZZ_CHECK(back.sameTree(root));
        } else {
            OX_FUZZ_CHECK(!why.isEmpty());
        }
    }

    // The loader on the file.
    oxfuzz::writeFile(gFiles.xml, text);
    const oxfuzz::MetaLoad fromXml = oxfuzz::loadMeta(gFiles.none, gFiles.xml);
    const bool readable = results.error == IXMLDomParser::NoError && !root.findElement("meta").isEmpty();
    if (!readable) {
        OX_FUZZ_CHECK(!fromXml.ok);
        OX_FUZZ_CHECK(fromXml.modules.empty() && fromXml.types.empty());
        return 0;
    }

    // The same document in the DAT form gives the same records.
    const ITCNode meta = reader.parseString(text, "meta", &results);
    OX_FUZZ_CHECK(!meta.isEmpty());
    QByteArray dat;
    IDATResults datResults;
    if (!IDATDomParser::writeData(meta, &dat, &datResults)) {
        OX_FUZZ_CHECK(!IDATDomParser::getErrorMessage(datResults).isEmpty());
        return 0;
    }
    oxfuzz::writeFile(gFiles.dat, dat);
    oxfuzz::checkSameRecords(oxfuzz::loadMeta(gFiles.dat, gFiles.none), fromXml);
    return 0;
}
