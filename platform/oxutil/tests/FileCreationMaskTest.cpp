#include "FileCreationMask.h"
#include "OxTestSupport.h"
#include "seclog.h"

#include <QFile>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Sets the process's mask for one case and puts the old one back.
class MaskScope
{
public:
    explicit MaskScope(mode_t mask) : mOld(::umask(mask)) {}
    ~MaskScope() { ::umask(mOld); }

private:
    mode_t mOld;
};

mode_t currentMask()
{
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

mode_t modeOf(const QString& path)
{
    struct stat st {};
    EXPECT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0) << path.toStdString();
    return st.st_mode & 07777;
}

} // namespace

// Whatever a program was started with: a file it creates with the usual
// 0666 (a log, a marker, an attribute file of a test root) is writable by
// its owner only; a stricter mask of the starter stays.
TEST(FileCreationMask, TakesTheWriteBitsOfGroupAndOthersAndKeepsAStricterMask)
{
    oxtest::TestRoot root;
    const struct
    {
        mode_t inherited;
        mode_t mask;
        mode_t file;
        mode_t folder;
    } cases[] = {
        {0, 022, 0644, 0755},
        {002, 022, 0644, 0755},
        {022, 022, 0644, 0755},
        {027, 027, 0640, 0750},
        {077, 077, 0600, 0700},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.inherited);
        MaskScope scope(c.inherited);
        EXPECT_EQ(restrictFileCreationMask(), c.mask);
        EXPECT_EQ(currentMask(), c.mask);
        const QString file = root.path(QStringLiteral("/file%1").arg(n));
        const int fd = ::open(QFile::encodeName(file).constData(), O_WRONLY | O_CREAT | O_EXCL, 0666);
        ASSERT_GE(fd, 0);
        ::close(fd);
        EXPECT_EQ(modeOf(file), c.file);
        const QString folder = root.path(QStringLiteral("/folder%1").arg(n));
        ASSERT_EQ(::mkdir(QFile::encodeName(folder).constData(), 0777), 0);
        EXPECT_EQ(modeOf(folder), c.folder);
        ++n;
    }
}

// The audit log's file gets owner and group access only, even under a
// cleared mask.
TEST(FileCreationMask, TheAuditLogIsNotReadableByOthers)
{
    oxtest::TestRoot root;
    MaskScope scope(0);
    ASSERT_EQ(seclog(5, "localhost", 9, "user", 4, "Reset", 5), 0);
    ASSERT_EQ(root.seclogLines().size(), 1);
    EXPECT_EQ(modeOf(QString::fromLocal8Bit(qgetenv("OX_SECLOG_FILE"))), mode_t(0640));
}
