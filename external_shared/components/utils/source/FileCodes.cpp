/*
 * Keeps a process-wide map from source file names to numeric codes, filled from XML tables and
 * searched in both directions. readFileNames adds a table to the single instance, and getFileCode
 * and getFileName answer from the same map under that instance's mutex. A further table can only
 * add names, so a code once given to a name stays. Until one table has been read, getFileCode
 * answers -1 without looking at the map.
 */
#include "FileCodes.h"

#include "IXMLDomParser.h"

#include <QFileInfo>

#include <cstring>

std::atomic<bool> FileCodes::mInitialized{false};

FileCodes::FileCodes() : TrackObject("FileCodes") {}

FileCodes::FileCodes(const FileCodes& other) : TrackObject(other)
{
    std::lock_guard<std::mutex> lock(other.mMutex);
    mCodes = other.mCodes;
}

FileCodes::~FileCodes() = default;

FileCodes* FileCodes::getInstance()
{
    static FileCodes instance;
    return &instance;
}

bool FileCodes::readFileNames(const QString& path)
{
    return getInstance()->readFile(path);
}

bool FileCodes::readFile(const QString& path)
{
    if (!QFileInfo::exists(path)) {
        TRACK_ERROR("File '" << path << "' not exists");
        return false;
    }

    IXMLDomParser parser;
    parser.setSkipIgnorableSpaces(true);
    IXMLResults results;
    // The root itself must be "filenames"; an element of that name further
    // down in some other document is not a table.
    const ITCNode root = parser.parseFile(path, "", &results);
    // The root name is looked at only after a successful parse, so a parse error keeps its own
    // position and reason.
    if (results.error == IXMLDomParser::NoError && std::strcmp(root.getName(), "filenames") != 0) {
        results.error = IXMLDomParser::TagNotFound;
        results.line = 1;
        results.column = 0;
        results.reason = QStringLiteral("root element is '%1', not 'filenames'").arg(QString::fromUtf8(root.getName()));
    }
    if (results.error != IXMLDomParser::NoError) {
        TRACK_ERROR(IXMLDomParser::getErrorMessage(results));
        return false;
    }

    {
        std::lock_guard<std::mutex> lock(mMutex);
        // Backwards, so that the entry nearest the end of the file wins.
        for (int i = root.nChildNode("file") - 1; i >= 0; --i) {
            const ITCNode file = root.getChildNode("file", i);
            const char* nameAttribute = file.getAttribute("name");
            const char* codeAttribute = file.getAttribute("code");
            const QString name = nameAttribute ? QString::fromUtf8(nameAttribute) : QString();
            bool ok = false;
            int code = codeAttribute ? QString::fromUtf8(codeAttribute).toInt(&ok, 10) : 0;
            // A code such as "x1" or a missing one becomes 0, so the name is still known and
            // differs from the -1 of an unknown file.
            if (!ok) {
                code = 0;
            }
            if (mCodes.contains(name)) {
                TRACK_WARN("Multiple file name '" << name << "'");
            } else {
                mCodes.insert(name, code);
            }
        }
    }
    mInitialized = true;
    return true;
}

int FileCodes::getFileCode(const QString& pathOrName)
{
    if (!mInitialized) {
        return -1;
    }
    // Takes what follows the last slash: "/a/b/main.cpp" gives "main.cpp", and a bare name comes
    // back whole.
    const QString name = pathOrName.section(QLatin1Char('/'), -1);
    FileCodes* self = getInstance();
    std::lock_guard<std::mutex> lock(self->mMutex);
    return self->mCodes.value(name, -1);
}

QString FileCodes::getFileName(int code)
{
    const QString unknown = QStringLiteral("unknown File");
    if (code < 0) {
        return unknown;
    }
    FileCodes* self = getInstance();
    std::lock_guard<std::mutex> lock(self->mMutex);
    QString found;
    bool any = false;
    for (auto it = self->mCodes.cbegin(); it != self->mCodes.cend(); ++it) {
        // Several names may share a code; taking the smallest makes the answer independent of the
        // order in which they were read.
        if (it.value() == code && (!any || it.key() < found)) {
            found = it.key();
            any = true;
        }
    }
    return any ? found : unknown;
}
