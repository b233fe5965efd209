/*
 * Opens existing files and devices by path for callers that hold a file pointer, and logs failures
 * in German. The public open functions differ in the wording of the message and in the type of
 * object that openFileInternal makes when the caller's pointer is null. An object passed in is
 * reused and stays with the caller after a failure, whereas one made here is deleted again and the
 * pointer goes back to null.
 */
#include "FileUtils.h"

#include "OxDevice.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <new>

FileUtils::FileUtils() : TrackObject("FileUtils") {}

FileUtils::~FileUtils() = default;

FileUtils* FileUtils::getInstance()
{
    static FileUtils instance;
    return &instance;
}

bool FileUtils::openFile(QFile** file, const QString& path, QIODevice::OpenMode mode)
{
    return getInstance()->openFileInternal(file, path, mode, QStringLiteral("Die Datei"), FileTypePlain);
}

bool FileUtils::openDriverFile(QFile** file, const QString& path, QIODevice::OpenMode mode)
{
    return getInstance()->openFileInternal(file, path, mode, QStringLiteral("Das I/O-Device"), FileTypePlain);
}

bool FileUtils::openDriverFile(OxDevice** device, const QString& path, QIODevice::OpenMode mode)
{
    if (device == nullptr) {
        return getInstance()->openFileInternal(nullptr, path, mode, QStringLiteral("Das I/O-Device"), FileTypeDevice);
    }
    // An OxDevice** does not convert to a QFile**, so a local base pointer carries the object in
    // and the result out.
    QFile* file = *device;
    const bool ok = getInstance()->openFileInternal(&file, path, mode, QStringLiteral("Das I/O-Device"), FileTypeDevice);
    // file is the caller's device, one made here as an OxDevice, or null.
    *device = static_cast<OxDevice*>(file);
    return ok;
}

void FileUtils::closeFile(QFile* file)
{
    if (file != nullptr && file->isOpen()) {
        file->close();
    }
}

bool FileUtils::openFileInternal(QFile** file, const QString& path, QIODevice::OpenMode mode, const QString& kind,
                                 FileType type)
{
    if (file == nullptr) {
        TRACK_FATAL("openFileInternal" << " : Ungültiger File-Pointer.");
        return false;
    }

    bool createdHere = false;
    if (*file != nullptr) {
        // QFile does not take a new name while it is open, so a reused object is closed first.
        if ((*file)->isOpen()) {
            (*file)->close();
        }
        (*file)->setFileName(path);
    } else {
        if (type == FileTypePlain) {
            *file = new (std::nothrow) QFile(path);
        } else if (type == FileTypeDevice) {
            *file = new (std::nothrow) OxDevice(path);
        }
        if (*file == nullptr) {
            TRACK_ERROR("openFileInternal" << " : Das File-Objekt kann nicht erstellt werden: " << std::strerror(ENOMEM)
                                           << ".");
            return false;
        }
        createdHere = true;
    }

    // Opening for writing would create a missing file; this test makes it an error whatever the
    // mode.
    if (QFile::exists(path)) {
        if ((*file)->open(mode)) {
            return true;
        }
        TRACK_ERROR("openFileInternal" << " : " << kind << " '" << path << "' kann nicht geöffnet werden: "
                                       << (*file)->errorString() << ".");
    } else {
        TRACK_ERROR("openFileInternal" << " : " << kind << " '" << path << "' existiert nicht.");
    }

    if (createdHere) {
        delete *file;
        *file = nullptr;
    }
    return false;
}
