/*
 * Places absolute paths below the root given by the environment. The variable is read again on
 * each call, and the QString form goes through the std::string form, so the rules exist once.
 */
#include "OxRoot.h"

#include <cstdlib>

namespace {

bool reroutable(const std::string& path)
{
    if (path.empty() || path[0] != '/') {
        return false;
    }
    auto startsWith = [&path](const char* prefix) { return path.rfind(prefix, 0) == 0; };
    // The prefixes end in a slash so that a sibling such as /dev/shmem is still rerouted.
    if (startsWith("/proc/self/") || path == "/proc/self" || startsWith("/dev/shm/") || path == "/dev/shm") {
        return false;
    }
    return true;
}

std::string rootValue()
{
    const char* root = std::getenv("OX_ROOT");
    if (root == nullptr || *root == '\0') {
        return std::string();
    }
    std::string r(root);
    // "/tmp/demo//" becomes "/tmp/demo", as the path appended brings its own slash.
    while (r.size() > 1 && r.back() == '/') {
        r.pop_back();
    }
    return r;
}

} // namespace

std::string oxPath(const std::string& absolutePath)
{
    const std::string root = rootValue();
    if (root.empty() || !reroutable(absolutePath)) {
        return absolutePath;
    }
    // Already below the root: leave it (callers may resolve twice).
    if (absolutePath.rfind(root + "/", 0) == 0) {
        return absolutePath;
    }
    return root + absolutePath;
}

QString oxPath(const QString& absolutePath)
{
    return QString::fromStdString(oxPath(absolutePath.toStdString()));
}

QString oxRoot()
{
    return QString::fromStdString(rootValue());
}
