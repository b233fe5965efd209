// ox-browser: shows the device's own web interface full screen on the local
// display. The boot splash stays until the page has loaded; a failed load
// ends the program.

#include "BrowserSetup.h"
#include "ConfigFiles.h"
#include "OXWebPage.h"
#include "OxData.h"
#include "OxRoot.h"
#include "Progress.h"
#include "FileCreationMask.h"
#include "SignalHandler.h"
#include "TrackObject.h"
#include "TrackSystem.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QPalette>
#include <QScreen>
#include <QTextStream>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QWebView>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>

namespace {

// Test seams: the pause between two polls of the configuration store and
// the time the listing of listeners may take, in milliseconds. Taken only in
// an instrument root of the demo or the tests (OX_ROOT set): the instrument
// itself always runs with the fixed times.
int envMilliseconds(const char* name, int fallback)
{
    if (oxRoot().isEmpty())
        return fallback;
    bool ok = false;
    const int value = qEnvironmentVariableIntValue(name, &ok);
    return ok && value >= 0 ? value : fallback;
}

// The command line: the help and version options plus the browser's own.
struct Options
{
    QCommandLineOption url{QStringLiteral("url"), QStringLiteral("website to open"), QStringLiteral("url")};
    QCommandLineOption window{QStringLiteral("window"), QStringLiteral("show website in window mode")};
    QCommandLineOption session{QStringLiteral("session"), QStringLiteral("use session D-Bus instead of system D-Bus")};
    QCommandLineOption width{QStringLiteral("width"), QStringLiteral("set fixed width of the widget"),
                             QStringLiteral("width")};
    QCommandLineOption height{QStringLiteral("height"), QStringLiteral("set fixed height of the widget"),
                              QStringLiteral("height")};
    QCommandLineOption help{QStringLiteral("help")};
    QCommandLineOption version{QStringLiteral("version")};

    void declare(QCommandLineParser& parser)
    {
        help = parser.addHelpOption();
        version = parser.addVersionOption();
        parser.addOptions({url, window, session, width, height});
    }
};

const char* const kVersion = "1.0";

// The time the page may take to load: generous for the local web server.
constexpr int kLoadTimeoutMs = 60000;

// --help and --version answer before anything is set up (no track file, no
// display, no store): a short-lived application object serves them.
void answerHelpAndVersion(int argc, char* argv[])
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    QCommandLineParser parser;
    Options options;
    options.declare(parser);
    parser.parse(arguments);
    if (!parser.isSet(options.help) && !parser.isSet(options.version))
        return;
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationVersion(QString::fromLatin1(kVersion));
    parser.process(application); // prints and ends the program
}

} // namespace

int main(int argc, char* argv[])
{
    // Nothing made here is writable by others, whatever the starter's mask.
    restrictFileCreationMask();
    const QByteArray baseName = QFileInfo(QString::fromLocal8Bit(argc > 0 ? argv[0] : "ox-browser")).fileName().toLocal8Bit();
    if (installSignalHandler(baseName.constData()) == -1) {
        std::fputs("Abort. Cannot install signal handler, see systemlog for details.\n", stderr);
        return 1;
    }
    // A splash reader that goes away mid-write costs that command only.
    std::signal(SIGPIPE, SIG_IGN);

    answerHelpAndVersion(argc, argv);

    QString trackConfig;
    {
        QTextStream errors(stderr);
        trackConfig = findConfigFile(QStringLiteral("ox-browser.trackconfig.xml"), errors);
    }
    if (trackConfig.isEmpty())
        return 1;
    const log4cxx::LoggerPtr logger = initializeTrackSystem(trackConfig.toStdString());
    TRACK_LOG_INFO(logger, "Start ox-browser...");
    installQtMessageHandler();

    if (::setenv("QT_QPA_EGLFS_INTEGRATION", "none", 1) != 0)
        TRACK_LOG_WARN(logger, "Cannot export QT_QPA_EGLFS_INTEGRATION variable");

    const QString keyboard = browser::findVirtualKeyboard();
    if (!keyboard.isEmpty()) {
        TRACK_LOG_INFO(logger, "Use keyboard: " << keyboard);
        const QByteArray parameters = keyboard.toLocal8Bit() + ":grab=1";
        if (::setenv("QT_QPA_EVDEV_KEYBOARD_PARAMETERS", parameters.constData(), 1) != 0)
            TRACK_LOG_WARN(logger, "Cannot export QT_QPA_EVDEV_KEYBOARD_PARAMETERS variable");
    }

    QApplication application(argc, argv);
    QCoreApplication::setApplicationVersion(QString::fromLatin1(kVersion));

    const int pauseMs = envMilliseconds("OX_BROWSER_STORE_PAUSE_MS", 1000);
    browser::waitForStore(logger, [] { return oxdata::OxData::isLoaded(); },
                          [pauseMs] { QThread::msleep(static_cast<unsigned long>(pauseMs)); });

    const bool dark = browser::darkBackground();

    auto* manager = new QNetworkAccessManager;
    auto* progress = new Progress(manager);
    progress->setListenerTimeout(envMilliseconds("OX_BROWSER_NETSTAT_TIMEOUT_MS", 30000));
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    QObject::connect(manager, &QNetworkAccessManager::networkAccessibleChanged, progress,
                     &Progress::networkAccessibleChanged);
#pragma GCC diagnostic pop
    // The page failed to load: the browser ends with a failure, so that the
    // display's supervisor sees it (the log names the cause).
    QObject::connect(progress, &Progress::finish, &application, [] { QCoreApplication::exit(1); });

    QString url = browser::defaultUrl();

    QCommandLineParser parser;
    Options options;
    options.declare(parser);
    const QCommandLineOption& urlOption = options.url;
    const QCommandLineOption& windowOption = options.window;
    const QCommandLineOption& widthOption = options.width;
    const QCommandLineOption& heightOption = options.height;
    parser.process(application);
    if (parser.isSet(urlOption))
        url = parser.value(urlOption);
    const bool windowed = parser.isSet(windowOption);
    TRACK_LOG_INFO(logger, "URL: " << url);

    int exitCode = 0;
    QWebView* view = nullptr;
    OXWebPage* page = nullptr;
    try {
        view = new QWebView;
        bool ok = false;
        if (parser.isSet(widthOption)) {
            const int width = parser.value(widthOption).toInt(&ok, 10);
            if (ok && width > 0)
                view->setFixedWidth(width);
            else
                TRACK_LOG_WARN(logger, "Ignoring width " << parser.value(widthOption));
        }
        if (parser.isSet(heightOption)) {
            const int height = parser.value(heightOption).toInt(&ok, 10);
            if (ok && height > 0)
                view->setFixedHeight(height);
            else
                TRACK_LOG_WARN(logger, "Ignoring height " << parser.value(heightOption));
        }
        QObject::connect(view, &QWebView::loadFinished, progress, &Progress::loaded);
        if (windowed)
            QObject::connect(progress, &Progress::show, view, &QWidget::show);
        else
            QObject::connect(progress, &Progress::show, view, [view] {
                // Without a window manager (a bare X server) nobody sizes a
                // full-screen window: it is given the screen's size itself.
                if (const QScreen* screen = QGuiApplication::primaryScreen())
                    view->setGeometry(screen->geometry());
                view->showFullScreen();
            });

        page = new OXWebPage;
        view->setPage(page);
        page->setNetworkAccessManager(manager);

        if (dark) {
            TRACK_LOG_INFO(logger, "dark mode - background set to black");
            QPalette palette = view->palette();
            palette.setColor(QPalette::All, QPalette::Base, QColor(0, 0, 0, 255));
            palette.setColor(QPalette::All, QPalette::Window, QColor(0, 0, 0, 255));
            page->setPalette(palette);
        } else {
            TRACK_LOG_INFO(logger, "standard mode - background set to white");
        }

        // A URL that is no URL never finishes loading: the splash would stay
        // for good. It fails as a page that did not load.
        const QUrl target(url);
        if (target.isValid() && !target.isEmpty()) {
            view->load(target);
            // A server that takes the connection and never answers (or a
            // part of the page that never comes) kept the splash up and the
            // browser waiting for good, a failure nobody saw: a page that
            // has not loaded in time has failed to load.
            const int loadMs = envMilliseconds("OX_BROWSER_LOAD_TIMEOUT_MS", kLoadTimeoutMs);
            auto* loadTimer = new QTimer(progress);
            loadTimer->setSingleShot(true);
            QObject::connect(view, &QWebView::loadFinished, loadTimer, &QTimer::stop);
            QObject::connect(loadTimer, &QTimer::timeout, progress, [view, progress, logger, loadMs] {
                QObject::disconnect(view, &QWebView::loadFinished, progress, &Progress::loaded);
                TRACK_LOG_ERROR(logger, "The page has not loaded within " << loadMs / 1000.0 << " s");
                view->stop();
                progress->loaded(false);
            });
            loadTimer->start(loadMs);
        } else {
            TRACK_LOG_ERROR(logger, "Cannot load '" << url << "': not a URL ("
                                                    << (target.isEmpty() ? QStringLiteral("empty") : target.errorString())
                                                    << ")");
            QTimer::singleShot(0, progress, [progress] { progress->loaded(false); });
        }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        manager->setNetworkAccessible(QNetworkAccessManager::Accessible);
#pragma GCC diagnostic pop
        TRACK_LOG_INFO(logger, "All done - ox-browser is running now");
        exitCode = QApplication::exec();
    } catch (const std::exception& e) {
        TRACK_LOG_FATAL(logger, "Unhandled Exception catched! (" << e.what() << ")");
        exitCode = 1;
    } catch (...) {
        TRACK_LOG_FATAL(logger, "Unhandled Exception catched!");
        exitCode = 1;
    }
    // A load still under way when the loop ended (a stop) is aborted by the
    // page's end: that is no failed load to report, and no reason to ask
    // for listeners on the way out.
    if (view != nullptr)
        QObject::disconnect(view, &QWebView::loadFinished, progress, &Progress::loaded);
    // The view holds the page through its parent-less pointer: the page goes
    // first, so that the view does not touch it on the way out.
    delete page;
    delete view;
    delete progress;
    delete manager;

    uninstallQtMessageHandler();
    TRACK_LOG_INFO(logger, "Terminating " << QCoreApplication::applicationName() << " with exit code " << exitCode);
    return exitCode;
}
