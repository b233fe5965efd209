#pragma once
// Tracing base of every class of the system: a named log4cxx logger and the
// process-wide error and fatal counters.
//
// Writing a log line never counts by itself: the code increments the counters
// exactly where a failure is to be counted, whether or not the level is
// enabled. The TRACK_ERROR and TRACK_FATAL macros do both in one step.

#include <log4cxx/logger.h>

#include <QByteArray>
#include <QString>

#include <atomic>
#include <ostream>
#include <string>

class TrackObject
{
public:
    // Cheap: no logger lookup. Until initTrack names one, the object logs
    // through one shared logger named "TrackObject".
    TrackObject() = default;
    explicit TrackObject(const std::string& name);
    TrackObject(const TrackObject&) = default;
    TrackObject& operator=(const TrackObject&) = default;
    virtual ~TrackObject();

    // Names the object's logger (log4cxx hierarchy name, e.g. "channel.Fft").
    void initTrack(const std::string& name);
    void initTrack(const QString& name) { initTrack(name.toStdString()); }
    void initTrack(const char* name) { initTrack(std::string(name)); }

    const log4cxx::LoggerPtr& getLogger() const;
    std::string getTrackName() const;

    static std::atomic<int> sErrorCounter;
    static std::atomic<int> sFatalCounter;

    static const log4cxx::LoggerPtr& defaultLogger();

private:
    log4cxx::LoggerPtr mLogger;
};

// Qt texts in log statements: written as UTF-8.
inline std::ostream& operator<<(std::ostream& os, const QString& s)
{
    return os << s.toUtf8().constData();
}
inline std::ostream& operator<<(std::ostream& os, const QByteArray& s)
{
    return os.write(s.constData(), s.size());
}

// Logging through an explicit logger.
#define TRACK_LOG_TRACE(logger, msg) LOG4CXX_TRACE((logger), msg)
#define TRACK_LOG_DEBUG(logger, msg) LOG4CXX_DEBUG((logger), msg)
#define TRACK_LOG_INFO(logger, msg) LOG4CXX_INFO((logger), msg)
#define TRACK_LOG_WARN(logger, msg) LOG4CXX_WARN((logger), msg)
// Log at ERROR (when enabled) and count one error in any case.
#define TRACK_LOG_ERROR(logger, msg)                 \
    do {                                             \
        ++TrackObject::sErrorCounter;                \
        LOG4CXX_ERROR((logger), msg);                \
    } while (0)
// Log at FATAL (when enabled) and count one fatal error in any case.
#define TRACK_LOG_FATAL(logger, msg)                 \
    do {                                             \
        ++TrackObject::sFatalCounter;                \
        LOG4CXX_FATAL((logger), msg);                \
    } while (0)
// Log at ERROR/FATAL without counting (where a failure is counted elsewhere).
#define TRACK_LOG_ERROR_NOCOUNT(logger, msg) LOG4CXX_ERROR((logger), msg)
#define TRACK_LOG_FATAL_NOCOUNT(logger, msg) LOG4CXX_FATAL((logger), msg)

// The same through the logger of the TrackObject the code is a member of.
#define TRACK_TRACE(msg) TRACK_LOG_TRACE(this->getLogger(), msg)
#define TRACK_DEBUG(msg) TRACK_LOG_DEBUG(this->getLogger(), msg)
#define TRACK_INFO(msg) TRACK_LOG_INFO(this->getLogger(), msg)
#define TRACK_WARN(msg) TRACK_LOG_WARN(this->getLogger(), msg)
#define TRACK_ERROR(msg) TRACK_LOG_ERROR(this->getLogger(), msg)
#define TRACK_FATAL(msg) TRACK_LOG_FATAL(this->getLogger(), msg)
