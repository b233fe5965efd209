#include "TrackObject.h"

#include <clocale>
#include <cstring>

std::atomic<int> TrackObject::sErrorCounter{0};
std::atomic<int> TrackObject::sFatalCounter{0};

TrackObject::TrackObject(const std::string& name)
{
    initTrack(name);
}

TrackObject::~TrackObject() = default;

void TrackObject::initTrack(const std::string& name)
{
    mLogger = log4cxx::Logger::getLogger(name);
}

const log4cxx::LoggerPtr& TrackObject::defaultLogger()
{
    static const log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("TrackObject");
    return logger;
}

const log4cxx::LoggerPtr& TrackObject::getLogger() const
{
    return mLogger ? mLogger : defaultLogger();
}

std::string TrackObject::getTrackName() const
{
    std::string name;
    getLogger()->getName(name);
    return name;
}

namespace {

// Log texts are UTF-8 (several are German). log4cxx decodes narrow strings
// with the C library's character type, so a process left in the "C" locale
// would turn every non-ASCII character into '?'.
struct Utf8CharacterType
{
    Utf8CharacterType()
    {
        const char* current = std::setlocale(LC_CTYPE, nullptr);
        if (current == nullptr || std::strcmp(current, "C") == 0 || std::strcmp(current, "POSIX") == 0) {
            if (std::setlocale(LC_CTYPE, "C.UTF-8") == nullptr) {
                std::setlocale(LC_CTYPE, "C.utf8");
            }
        }
    }
};
const Utf8CharacterType gUtf8CharacterType;

} // namespace
