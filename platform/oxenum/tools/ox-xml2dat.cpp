// ox-xml2dat: converts a document between its XML form and its DAT form.
//
//   ox-xml2dat [--to-dat] INPUT.xml OUTPUT.dat   XML to DAT (the default)
//   ox-xml2dat --to-xml INPUT.dat OUTPUT.xml     DAT to XML
//
// The whole document is converted, its root included. The output is replaced
// atomically and only when the conversion succeeded. Exit codes: 0 done,
// 1 the input could not be read or converted, 2 wrong usage.

#include "IDATDomParser.h"
#include "IXMLDomParser.h"

#include <QString>

#include <cstdio>
#include <cstring>

namespace {

void usage(FILE* out)
{
    std::fputs("usage: ox-xml2dat [--to-dat | --to-xml] INPUT OUTPUT\n"
               "  --to-dat  read XML, write the DAT form (default)\n"
               "  --to-xml  read the DAT form, write XML\n",
               out);
}

int fail(const QString& message)
{
    std::fprintf(stderr, "ox-xml2dat: %s\n", message.toLocal8Bit().constData());
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    bool toXml = false;
    const char* files[2] = {nullptr, nullptr};
    int nFiles = 0;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (std::strcmp(arg, "--to-dat") == 0) {
            toXml = false;
        } else if (std::strcmp(arg, "--to-xml") == 0) {
            toXml = true;
        } else if (std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "--help") == 0) {
            usage(stdout);
            return 0;
        } else if (arg[0] == '-' && arg[1] != '\0') {
            std::fprintf(stderr, "ox-xml2dat: unknown option '%s'\n", arg);
            usage(stderr);
            return 2;
        } else if (nFiles < 2) {
            files[nFiles++] = arg;
        } else {
            usage(stderr);
            return 2;
        }
    }
    if (nFiles != 2) {
        usage(stderr);
        return 2;
    }
    const QString input = QString::fromLocal8Bit(files[0]);
    const QString output = QString::fromLocal8Bit(files[1]);

    if (toXml) {
        IDATDomParser reader;
        IDATResults results;
        const ITCNode root = reader.parseFile(input, "", &results);
        if (results.error != IDATDomParser::NoError) {
            return fail(IDATDomParser::getErrorMessage(results));
        }
        QString error;
        if (!IXMLDomParser::writeFile(root, output, &error)) {
            return fail(QStringLiteral("%1: %2").arg(output, error));
        }
        return 0;
    }

    IXMLDomParser reader;
    reader.setSkipIgnorableSpaces(true);
    IXMLResults results;
    const ITCNode root = reader.parseFile(input, "", &results);
    if (results.error != IXMLDomParser::NoError) {
        return fail(IXMLDomParser::getErrorMessage(results));
    }
    IDATResults written;
    if (!IDATDomParser::writeFile(root, output, &written)) {
        return fail(IDATDomParser::getErrorMessage(written));
    }
    return 0;
}
