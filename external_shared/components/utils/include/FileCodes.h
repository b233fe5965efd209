#pragma once
// Table of source-file codes: maps a source file name (without directory) to
// the small integer carried by error reports, and back. Read at start-up
// from "ProjectFileNames.xml":
//
//   <filenames>
//     <file name="CoreSystem.cpp" code="12"/>
//   </filenames>

#include "TrackObject.h"

#include <QHash>
#include <QString>

#include <atomic>
#include <mutex>

class FileCodes : public TrackObject
{
public:
    static FileCodes* getInstance();

    // Reads a table file into the instance's table.
    static bool readFileNames(const QString& path);

    // Adds the entries of a table file. Of several entries with one name the
    // last in the file wins; each earlier one draws a warning. Names already
    // in the table (from an earlier file) keep their code. False, with an
    // error logged, when the file is missing or not a valid table.
    bool readFile(const QString& path);

    // Code of the file named by the last path component; -1 when unknown or
    // before a table was read.
    static int getFileCode(const QString& pathOrName);
    // The name registered with the code (the smallest name when several
    // share it), or "unknown File".
    static QString getFileName(int code);

    FileCodes(const FileCodes& other);
    FileCodes& operator=(const FileCodes&) = delete;
    ~FileCodes() override;

    static std::atomic<bool> mInitialized;

private:
    FileCodes();

    mutable std::mutex mMutex; // guards mCodes
    QHash<QString, int> mCodes;
};
