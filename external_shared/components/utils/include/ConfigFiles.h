#pragma once
// Finding a program's configuration files and building its version text.

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QString>
#include <QStringList>
#include <QTextStream>
#include <QVersionNumber>

#include <cstdint>

struct VersionInfo
{
    QVersionNumber version;
    QString builder;              // empty for none
    bool modified = false;
    std::int32_t externalRevision = 0; // 0 for none
};

// The directories searched for configuration files, in order: /etc/ox, the
// installed defaults, the directory of the running executable, the standard
// configuration locations. Without duplicates; built afresh on each call.
QStringList configDirectories();

// Full path of the first directory's entry of that name; otherwise writes a
// report naming the directories to out and returns an empty string.
QString findConfigFile(const QString& name, QTextStream& out);

// The file named by the option when it is given (taken as it is, not
// searched for), otherwise the search for defaultName. An empty result, after
// a report to out, means the caller must not go on.
QString getConfigFileName(const QString& defaultName, const QCommandLineParser& parser,
                          const QCommandLineOption& option, QTextStream& out);

// "3.25.7735 (external:19328) by yocto", with " modified" when so flagged.
QString versionString(const VersionInfo& info);

// The measurement program's own version record (also published by its
// system information).
VersionInfo applicationVersionInfo();

// A new default-constructed object of the type registered with the Qt
// meta-type system under that name, or null. The caller owns it
// (QMetaType::destroy).
void* createInstance(const QString& typeName);
