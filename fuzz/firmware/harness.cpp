// The hub's firmware-update packages: any bytes as the zip package of the
// radio central and of a sensor in the package folder, through the scan the
// hub runs at start-up and before every central update.
//
// Properties: the scan never crashes or leaks on a broken archive; each
// package is listed once with the hardware type, version and revision of its
// name; its application size is the size of the app binary the archive
// holds under the package's member name, and 0 when the archive cannot be
// opened or holds none.
#include "DeviceInterface.h"
#include "FuzzSupport.h"

#include <QCoreApplication>

#include <zip.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

namespace {

QString gCentral, gSensor;
std::unique_ptr<DeviceInterface> gHub;

// The member's size as libzip reads the archive from memory (another path
// through it than the file the hub opens).
std::uint64_t memberSize(const QByteArray& bytes, const char* member, bool* found)
{
    *found = false;
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(bytes.constData(), static_cast<zip_uint64_t>(bytes.size()), 0, &error);
    if (!source) {
        zip_error_fini(&error);
        return 0;
    }
    zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
    if (!archive) {
        zip_source_free(source);
        zip_error_fini(&error);
        return 0;
    }
    zip_stat_t st;
    zip_stat_init(&st);
    std::uint64_t size = 0;
    if (zip_stat(archive, member, 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE)) {
        *found = true;
        size = st.size;
    }
    zip_discard(archive);
    zip_error_fini(&error);
    return size;
}

void checkPackage(const QList<dfuPackage>& list, const QString& path, unsigned hw, unsigned major, unsigned minor,
                  unsigned revision, const QByteArray& bytes, const char* member)
{
    OX_FUZZ_CHECK(list.size() == 1);
    const dfuPackage& p = list.first();
    OX_FUZZ_CHECK(p.filePath == path);
    OX_FUZZ_CHECK(p.hw_type == hw && p.versionMajor == major && p.versionMinor == minor && p.svnRevision == revision);
    bool found = false;
    const std::uint64_t size = memberSize(bytes, member, &found);
    if (found && size <= 0xFFFFFFFFu)
        OX_FUZZ_CHECK(p.appSize == size);
    else
        OX_FUZZ_CHECK(p.appSize == 0);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    oxfuzz::quietLogs();
    static QCoreApplication app(*argc, *argv);
    const QString root = oxfuzz::workDir();
    ::setenv("OX_ROOT", QFile::encodeName(root).constData(), 1);
    const QString packages = root + "/opt/ox/share/ox-xsn-central/dfu_packages";
    QDir().mkpath(packages + "/central");
    QDir().mkpath(packages + "/sensors");
    gCentral = packages + "/central/xsn_central_app_0x03_1.0.77.zip";
    gSensor = packages + "/sensors/xsn_sensor_app_0x1A_2_3_456.zip";
    gHub = std::make_unique<DeviceInterface>(root + "/dev/ttyXSN", root + "/dev/ttyXSN_DFU");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<int>(size));
    oxfuzz::writeFile(gCentral, bytes);
    oxfuzz::writeFile(gSensor, bytes);
    gHub->scanDFUPackages();
    checkPackage(gHub->centralPackages(), gCentral, 0x03, 1, 0, 77, bytes, "xsn_central_app.bin");
    checkPackage(gHub->sensorPackages(), gSensor, 0x1A, 2, 3, 456, bytes, "xsn_sensor_app.bin");
    dfuPackage newest;
    OX_FUZZ_CHECK(gHub->getDFUPackageCentral(0x03, &newest) && newest.filePath == gCentral);
    return 0;
}
