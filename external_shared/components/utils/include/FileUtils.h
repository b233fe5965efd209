#pragma once
// Opening plain files and driver files, creating the file object when the
// caller has none. Every failure is logged (in German, naming the kind of
// file) and counted.

#include "TrackObject.h"

#include <QIODevice>
#include <QString>

class QFile;
class OxDevice;

class FileUtils : public TrackObject
{
public:
    enum FileType : int {
        FileTypePlain = 0,  // a QFile
        FileTypeDevice = 1, // an OxDevice
    };

    static FileUtils* getInstance();

    // *file may hold an object (closed, renamed and reused; it stays with the
    // caller on failure) or be null (created here; deleted again and set to
    // null on failure). True when the file is open.
    static bool openFile(QFile** file, const QString& path, QIODevice::OpenMode mode);
    static bool openDriverFile(QFile** file, const QString& path, QIODevice::OpenMode mode);
    static bool openDriverFile(OxDevice** device, const QString& path, QIODevice::OpenMode mode);
    // Closes the file when it is open; null is ignored.
    static void closeFile(QFile* file);

    bool openFileInternal(QFile** file, const QString& path, QIODevice::OpenMode mode, const QString& kind,
                          FileType type);

    FileUtils(const FileUtils&) = delete;
    FileUtils& operator=(const FileUtils&) = delete;
    ~FileUtils() override;

private:
    FileUtils();
};
