#include "ErrorManagement.h"

#include "FileCodes.h"
#include "TimeUtils.h"

#include <QCoreApplication>

#include <climits>
#include <unistd.h>

ErrorReceiverInterface::~ErrorReceiverInterface() = default;

namespace {

QString lastComponent(const QString& path)
{
    return path.section(QLatin1Char('/'), -1);
}

} // namespace

ErrorManagement::ErrorManagement() : TrackObject("ErrorMgmt") {}

ErrorManagement::~ErrorManagement()
{
    close();
}

ErrorManagement* ErrorManagement::getInstance()
{
    static ErrorManagement instance;
    return &instance;
}

void ErrorManagement::Error(ErrorType type, ErrorCodes code, const QString& file, int line, const std::string& text)
{
    ErrorManagement* self = getInstance();

    ErrorInfo info;
    info.type = type;
    info.code = code;
    info.line = line;
    info.time = TimeUtils::getTime();
    info.text = QString::fromStdString(text);
    info.fileCode = FileCodes::getFileCode(lastComponent(file));

    ErrorReceiverInterface* receiver = nullptr;
    {
        std::lock_guard<std::mutex> lock(self->mMutex);
        self->mLastError = info;
        ++self->mErrorCount;
        receiver = self->mReceiver;
    }
    self->logError(info);
    // Outside the lock: the receiver may itself report errors. Handed over
    // directly, so that no severity can stop the program from here.
    if (receiver != nullptr) {
        receiver->sendError(info);
    }
}

int ErrorManagement::count()
{
    ErrorManagement* self = getInstance();
    std::lock_guard<std::mutex> lock(self->mMutex);
    return self->mErrorCount;
}

ErrorInfo ErrorManagement::lastError()
{
    ErrorManagement* self = getInstance();
    std::lock_guard<std::mutex> lock(self->mMutex);
    return self->mLastError;
}

void ErrorManagement::SetReceiver(ErrorReceiverInterface& receiver)
{
    ErrorManagement* self = getInstance();
    std::lock_guard<std::mutex> lock(self->mMutex);
    self->mReceiver = &receiver;
}

void ErrorManagement::close()
{
    ErrorManagement* self = getInstance();
    std::lock_guard<std::mutex> lock(self->mMutex);
    self->mReceiver = nullptr;
}

void ErrorManagement::setSystemInitialized()
{
    ErrorManagement* self = getInstance();
    std::lock_guard<std::mutex> lock(self->mMutex);
    self->mSystemInitialized = true;
}

void ErrorManagement::TrackMemorySize()
{
    getInstance()->TrackMemory();
}

QString ErrorManagement::createTrackInfo(const ErrorInfo& info) const
{
    return QStringLiteral("Errorcode: ") + QString::number(static_cast<int>(info.code)) + QStringLiteral(", File:")
        + FileCodes::getFileName(info.fileCode) + QStringLiteral(", Line:") + QString::number(info.line)
        + QStringLiteral(", ") + info.text;
}

void ErrorManagement::logError(const ErrorInfo& info)
{
    switch (info.type) {
    case ErrorTypeInfo:
        TRACK_INFO(createTrackInfo(info));
        break;
    case ErrorTypeError:
        TRACK_ERROR(createTrackInfo(info));
        break;
    case ErrorTypeFatal:
    case ErrorTypeStop:
        TRACK_FATAL(createTrackInfo(info));
        break;
    default:
        // Unknown severities are kept and counted by count() only.
        break;
    }
}

void ErrorManagement::sendError(ErrorInfo info)
{
    ErrorReceiverInterface* target = nullptr;
    bool systemInitialized = false;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        target = mReceiver;
        if (target == nullptr && !mReceiverMissing) {
            info = ErrorInfo();
            info.type = ErrorTypeError;
            info.code = ErrorCodeInitFailed;
            info.fileCode = FileCodes::getFileCode(lastComponent(QStringLiteral(__FILE__)));
            info.line = 188;
            info.time = TimeUtils::getTime();
            info.text = QStringLiteral("mReceiver not initialized");
            mLastError = info;
            mReceiverMissing = true;
        }
        systemInitialized = mSystemInitialized;
    }
    if (target != nullptr) {
        target->sendError(info);
    }
    if (systemInitialized && info.type == ErrorTypeStop) {
        shutDown();
    }
}

void ErrorManagement::shutDown()
{
    TRACK_FATAL("Program stopped by ErrorManagement");
    QCoreApplication::exit(0);
}

int ErrorManagement::GetMemorySize() const
{
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0) {
        return 0;
    }
    const long long bytes = static_cast<long long>(pages) * pageSize;
    return bytes > INT_MAX ? INT_MAX : static_cast<int>(bytes);
}

void ErrorManagement::TrackMemory()
{
    if (getLogger()->isInfoEnabled()) {
        TRACK_INFO("Memory Size: " << GetMemorySize());
    }
}
