/*
 * Queues one member filled with a constant byte, or a lone directory when the member is null;
 * libzip writes the archive at zip_close(), whose result decides success.
 */
#pragma once
// Firmware packages for the tests: zip archives with one member of a given
// size, made with libzip.

#include <QByteArray>
#include <QDir>
#include <QFileInfo>
#include <QString>

#include <zip.h>

#include <cstdlib>
#include <cstring>

namespace xsntest {

inline bool writePackage(const QString& path, const char* member, int size)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    int error = 0;
    zip_t* z = zip_open(QFile::encodeName(path).constData(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!z)
        return false;
    if (member) {
        void* data = std::malloc(static_cast<std::size_t>(size > 0 ? size : 1));
        std::memset(data, 0x5A, static_cast<std::size_t>(size > 0 ? size : 1));
        // The last argument hands the buffer to libzip, which frees it with the source, so it must
        // come from malloc.
        zip_source_t* src = zip_source_buffer(z, data, static_cast<zip_uint64_t>(size), 1);
        if (!src || zip_file_add(z, member, src, ZIP_FL_OVERWRITE) < 0) {
            zip_source_free(src);
            zip_discard(z);
            return false;
        }
    } else {
        // libzip leaves no file behind for an archive without entries, hence the directory.
        zip_dir_add(z, "empty", 0);
    }
    return zip_close(z) == 0;
}

} // namespace xsntest
