#pragma once
// Every fixed absolute path of the instrument goes through oxPath(). When the
// environment variable OX_ROOT is set (the demo and the tests), the path
// resolves below that root; unset, it is returned as it is. Paths of the
// process's own /proc/self/ entries and of the POSIX shared-memory namespace
// (/dev/shm) are never rerouted, nor are relative paths.

#include <QString>

#include <string>

QString oxPath(const QString& absolutePath);
std::string oxPath(const std::string& absolutePath);
inline std::string oxPath(const char* absolutePath) { return oxPath(std::string(absolutePath)); }

// The root itself ("" when unset).
QString oxRoot();
