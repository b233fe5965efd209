/*
 * Tests where configuration files are searched, what is reported when none is found, and the
 * version text and creation of objects by type name. TestRoot supplies a directory tree for the
 * instrument paths, while the executable's own directory is the real one, where
 * FileBesideExecutable places its file for the length of a case. Reports are written to a string
 * and compared as text.
 */
#include "ConfigFiles.h"
#include "OxTestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMetaType>

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

QString exeDir()
{
    // /proc/self/exe links to the running program, so the result does not depend on the working
    // directory.
    return QFileInfo(QFile::symLinkTarget("/proc/self/exe")).absolutePath();
}

// A file beside the test executable, removed again at the end of the test.
class FileBesideExecutable
{
public:
    explicit FileBesideExecutable(const QString& name) : mPath(exeDir() + "/" + name)
    {
        QFile file(mPath);
        if (file.open(QIODevice::WriteOnly)) {
            file.write("x");
        }
    }
    ~FileBesideExecutable() { QFile::remove(mPath); }

private:
    QString mPath;
};

struct Parsed
{
    QCommandLineParser parser;
    QCommandLineOption track {QStringList {"t", "track"}, "Track configuration", "file"};
    explicit Parsed(const QStringList& arguments)
    {
        parser.addOption(track);
        // parse skips the first argument as the program name, hence the "prog"; unlike process it
        // does not end the program on an error.
        parser.parse(QStringList {"prog"} + arguments);
    }
};

} // namespace

TEST(ConfigFiles, DirectoriesInSearchOrderWithoutDuplicates)
{
    oxtest::TestRoot root;
    const QStringList expected {root.path("/etc/ox"), root.path("/opt/ox/share/ox-core/defaults"), exeDir(),
                                root.path("/home/.config"), root.path("/etc/xdg")};
    EXPECT_EQ(configDirectories(), expected);

    // The same directory named twice in the standard locations is listed once.
    qputenv("XDG_CONFIG_DIRS", (root.path("/etc/xdg") + ":" + root.path("/etc/ox")).toLocal8Bit());
    // /etc/ox is now also a standard location, yet it keeps its first place and is not listed a
    // second time.
    EXPECT_EQ(configDirectories(), expected);
}

TEST(ConfigFiles, FirstDirectoryThatHoldsTheFileWins)
{
    oxtest::TestRoot root;
    struct Case
    {
        const char* what;
        QStringList placed; // instrument paths of directories ("exe" for the executable's)
        QString expected;
    };
    const Case cases[] = {
        {"/etc/ox before the defaults", {"/etc/ox", "/opt/ox/share/ox-core/defaults", "/home/.config"}, "/etc/ox"},
        {"defaults before the standard locations", {"/opt/ox/share/ox-core/defaults", "/etc/xdg"},
         "/opt/ox/share/ox-core/defaults"},
        {"beside the executable", {"exe", "/home/.config"}, "exe"},
        {"user configuration before the system's", {"/home/.config", "/etc/xdg"}, "/home/.config"},
        {"system configuration", {"/etc/xdg"}, "/etc/xdg"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The process id and the case number keep files left by earlier cases, or put beside the
        // executable by another test process, from being found.
        const QString name = QStringLiteral("lookup-%1-%2.xml").arg(::getpid()).arg(n++);
        // Held by pointer, since a copy made while the vector grows would remove the file when it
        // is destroyed.
        std::vector<std::unique_ptr<FileBesideExecutable>> besides;
        for (const QString& dir : c.placed) {
            if (dir == "exe") {
                besides.push_back(std::make_unique<FileBesideExecutable>(name));
            } else {
                root.writeFile(dir + "/" + name, "x");
            }
        }
        QString report;
        QTextStream out(&report);
        const QString expected = (c.expected == "exe" ? exeDir() : root.path(c.expected)) + "/" + name;
        EXPECT_EQ(findConfigFile(name, out), expected);
        // A successful search must write nothing to the report.
        EXPECT_TRUE(report.isEmpty()) << report.toStdString();
    }
}

TEST(ConfigFiles, NamedFileIsTakenAsGivenOrReportedWithoutSearching)
{
    oxtest::TestRoot root;
    root.writeFile("/etc/ox/ox-hx7400.trackconfig.xml", "x");
    root.writeFile("/work/mine.xml", "x");
    // Makes the relative name "mine.xml" in the first case point to the file just written.
    ASSERT_TRUE(QDir::setCurrent(root.path("/work")));

    struct Case
    {
        QStringList arguments;
        QString expected;
        QString report;
    };
    // A named file comes back exactly as written, and a directory does not pass for a file. For
    // "absent.xml" the default file is there in /etc/ox, yet the result is empty: a wrong name
    // does not fall back to the search. Only the last case, without the option, searches.
    const Case cases[] = {
        {{"--track", "mine.xml"}, "mine.xml", ""},
        {{"-t", root.path("/work/mine.xml")}, root.path("/work/mine.xml"), ""},
        {{"--track", "absent.xml"}, "", "Specified configuration file not found: absent.xml\n"},
        {{"--track", root.path("/work")}, "", "Specified configuration file not found: " + root.path("/work") + "\n"},
        {{}, root.path("/etc/ox/ox-hx7400.trackconfig.xml"), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.join(' ').toStdString());
        Parsed parsed(c.arguments);
        QString report;
        QTextStream out(&report);
        EXPECT_EQ(getConfigFileName("ox-hx7400.trackconfig.xml", parsed.parser, parsed.track, out), c.expected);
        EXPECT_EQ(report, c.report);
    }
}

TEST(ConfigFiles, FullReportWhenTheFileIsNowhere)
{
    oxtest::TestRoot root;
    Parsed parsed({});
    QString report;
    QTextStream out(&report);
    EXPECT_TRUE(getConfigFileName("nowhere.xml", parsed.parser, parsed.track, out).isEmpty());

    QString expected = "Configuration file not found: nowhere.xml\nAdd it to one of these directories:\n";
    for (const QString& dir : configDirectories()) {
        expected += "  " + dir + "\n";
    }
    expected += "or specify file with command line argument: t, track\n";
    EXPECT_EQ(report, expected);
    // Each directory stands on a line of its own with two leading blanks, so this counts the five
    // directories of the first test.
    EXPECT_EQ(report.count("\n  "), 5);
}

TEST(ConfigFiles, VersionText)
{
    struct Case
    {
        VersionInfo info;
        QString expected;
    };
    // An external number of 0 is left out, whereas -5 is printed; "modified" comes last.
    const Case cases[] = {
        {{QVersionNumber(3, 25, 7735), "yocto", false, 19328}, "3.25.7735 (external:19328) by yocto"},
        {{QVersionNumber(1, 2, 3), "", true, 0}, "1.2.3 modified"},
        {{QVersionNumber(1, 2, 3), "", false, 0}, "1.2.3"},
        {{QVersionNumber(4, 0, 1), "ci", true, -5}, "4.0.1 (external:-5) by ci modified"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(versionString(c.info), c.expected);
    }
}

namespace {
struct Creatable
{
    int value = 17;
};
} // namespace
// The macro specialises a template of Qt's, so it has to stand outside the namespace.
Q_DECLARE_METATYPE(Creatable)

TEST(ConfigFiles, CreateInstanceByRegisteredName)
{
    const int id = qRegisterMetaType<Creatable>("Creatable");
    void* object = createInstance("Creatable");
    ASSERT_NE(object, nullptr);
    // The 17 shows that the constructor has run and that the memory is not merely reserved.
    EXPECT_EQ(static_cast<Creatable*>(object)->value, 17);
    // The caller owns the object and has only a void pointer, so it is destroyed by its type id.
    QMetaType::destroy(id, object);

    EXPECT_EQ(createInstance("NoSuchType"), nullptr);
    EXPECT_EQ(createInstance(""), nullptr);
}
