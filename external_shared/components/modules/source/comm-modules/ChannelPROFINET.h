#pragma once
// The PROFINET connection state module (module type PROFINET): watches the
// state file "master_connection" that the PROFINET gateway keeps in
// "/run/ox-profinet" and emits 1 (not connected) or 2 (connected) at every
// change of it, once with 1 at initialisation. The directory and the file
// may come and go; the watch follows them.
//
// The watcher is a child of the channel and lives in the channel's thread:
// its notifications and every addition and removal of watched paths happen
// there.

#include "ChannelBasePROFINET.h"

#include <QString>

class QFileSystemWatcher;

class ChannelPROFINET : public ChannelBasePROFINET
{
    Q_OBJECT

public:
    enum ProfinetState : quint32 { NotConnected = 1, Connected = 2 };
    enum ChangeType { File = 0, Directory = 1 };

    explicit ChannelPROFINET(QObject* parent = nullptr);
    ~ChannelPROFINET() override;

    bool initialize() override;
    void signalProfinetState(ProfinetState state);
    bool doAddOrRemove(const QString& path, const QString& expectedBaseName, const QString& child,
                       ChangeType kind);

    const QFileSystemWatcher* watcher() const { return mWatcher; }

public slots:
    void directoryChangedEvent(const QString& path);
    void fileChangedEvent(const QString& path);

private:
    QFileSystemWatcher* mWatcher = nullptr;
};
