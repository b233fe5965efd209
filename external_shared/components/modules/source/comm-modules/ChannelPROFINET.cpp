/*
 * Turns the presence and first character of a state file into connection state records. Changes
 * travel down a chain of watched paths: a change in the run directory adds or drops the watch on
 * the gateway's directory, a change there does the same for the file, and a change of the file is
 * read and emitted. The watcher's own path lists are the memory of what was present before.
 * initialize() builds the watcher and then walks the chain once by hand.
 */
#include "ChannelPROFINET.h"

#include "CommModules.h"
#include "ErrorManagement.h"
#include "MoCaFactory.h"
#include "OxRoot.h"
#include "QualityFlags.h"
#include "TimeUtils.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QMutexLocker>

#include <cerrno>
#include <cstring>
#include <new>

namespace {

// The line comes from the caller, because __LINE__ used in here would name this helper instead of
// the failing step.
void initFailure(ErrorCodes code, int line, const std::string& message)
{
    ErrorManagement::Error(ErrorTypeError, code, QStringLiteral(__FILE__), line, message);
}

} // namespace

ChannelPROFINET::ChannelPROFINET(QObject* parent) : ChannelBasePROFINET(parent) {}

ChannelPROFINET::~ChannelPROFINET() = default;

bool ChannelPROFINET::initialize()
{
    if (!ChannelBasePROFINET::initialize()) {
        initFailure(ErrorCodeInitFailed, __LINE__, "Could not initialize ChannelPROFINET");
        return false;
    }
    // The keys are read for the gateway's sake; this module uses neither.
    mReceivingConfig.configure();

    // The framework has moved the channel into its thread already and calls
    // this from the initialising thread: a child made here would lose its
    // parent (Qt refuses a parent in another thread) and be leaked. The
    // watcher is made here, moved into the channel's thread (not running
    // yet), and only then made the channel's child.
    mWatcher = new (std::nothrow) QFileSystemWatcher();
    if (mWatcher == nullptr) {
        initFailure(ErrorCodeCreateFailed, __LINE__,
                    std::string("Cannot create file system watcher object: ") + std::strerror(ENOMEM));
        return false;
    }
    mWatcher->moveToThread(thread());
    mWatcher->setParent(this);
    const std::string watcherClass = mWatcher->metaObject()->className();
    const std::string ownClass = metaObject()->className();
    if (!connect(mWatcher, &QFileSystemWatcher::directoryChanged, this, &ChannelPROFINET::directoryChangedEvent)) {
        initFailure(ErrorCodeIncompatible, __LINE__,
                    "Cannot connect signal " + watcherClass + "::directoryChanged to slot " + ownClass +
                        "::directoryChangedEvent");
        return false;
    }
    if (!connect(mWatcher, &QFileSystemWatcher::fileChanged, this, &ChannelPROFINET::fileChangedEvent)) {
        initFailure(ErrorCodeIncompatible, __LINE__,
                    "Cannot connect signal " + watcherClass + "::fileChanged to slot " + ownClass +
                        "::fileChangedEvent");
        return false;
    }
    const QString run = oxPath(QStringLiteral("/run"));
    if (!mWatcher->addPath(run)) {
        initFailure(ErrorCodeFileMissing, __LINE__, "Cannot add watcher to directory '/run'");
        return false;
    }
    // The first record is sent before the file is looked at. If the file already begins with 'Y',
    // the walk started below emits 2 right after this 1.
    signalProfinetState(NotConnected);
    directoryChangedEvent(run);
    return true;
}

void ChannelPROFINET::directoryChangedEvent(const QString& path)
{
    // The result tells whether the path was the run directory, not whether anything changed, so
    // the second call is made for other paths only.
    if (!doAddOrRemove(path, QStringLiteral("run"), QStringLiteral("ox-profinet"), Directory)) {
        doAddOrRemove(path, QStringLiteral("ox-profinet"), QStringLiteral("master_connection"), File);
    }
}

bool ChannelPROFINET::doAddOrRemove(const QString& path, const QString& expectedBaseName, const QString& child,
                                    ChangeType kind)
{
    // Only the last path component is compared, so a different root in front of it does not
    // matter.
    if (QFileInfo(path).baseName() != expectedBaseName) {
        return false;
    }
    const QString childPath = QFileInfo(QDir(path), child).absoluteFilePath();
    const QStringList watched = kind == Directory ? mWatcher->directories() : mWatcher->files();
    const bool isWatched = watched.contains(childPath);
    if (QFileInfo::exists(childPath)) {
        // Present and already watched means nothing new at this level; changed file content
        // arrives through fileChangedEvent() instead.
        if (isWatched) {
            return true;
        }
        // The child stays unwatched after a failure, so the next change of the parent directory
        // tries again.
        if (!mWatcher->addPath(childPath)) {
            TRACK_ERROR("Cannot add watcher for " << child);
            return true;
        }
    } else {
        // QFileSystemWatcher drops a deleted path by itself, and its own notification has then
        // reported the loss, so this is a common way out after a deletion.
        if (!isWatched) {
            return true;
        }
        if (!mWatcher->removePath(childPath)) {
            TRACK_ERROR("Cannot remove watcher for " << child);
        }
    }
    if (kind == Directory) {
        // A directory that has just appeared may already contain the file, whose creation was not
        // seen, so its content is checked at once.
        directoryChangedEvent(childPath);
    } else {
        fileChangedEvent(childPath);
    }
    return true;
}

void ChannelPROFINET::fileChangedEvent(const QString& path)
{
    ProfinetState state = NotConnected;
    QFile file(path);
    // A missing, unreadable or empty file counts as not connected. The test is case-sensitive and
    // looks at the first byte: "Yes" gives 2, "y" or "N" gives 1.
    if (file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        const QByteArray content = file.readAll();
        if (!content.isEmpty() && content.at(0) == 'Y') {
            state = Connected;
        }
    }
    signalProfinetState(state);
}

void ChannelPROFINET::signalProfinetState(ProfinetState state)
{
    // The state is not compared with the previous one, so rewriting the file with the same content
    // can emit the same value again.
    auto record = std::make_shared<Itq>(1, TimeUtils::getTime(), QualityFlags::Ok);
    record->setValue(static_cast<unsigned int>(state), 0);
    emit signalState(record);
}

OX_REGISTER_MOCA_CLASS(ChannelPROFINET);
