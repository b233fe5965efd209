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

// The calls into receivers that the current thread is making, innermost
// first (a receiver that reports from its sendError nests them). Frames live
// on the calling stack, so the chain needs no destruction at thread end.
struct CallFrame
{
    ErrorReceiverInterface* receiver;
    const CallFrame* outer;
};
thread_local const CallFrame* tInnermostCall = nullptr;

long ownCallsInto(const ErrorReceiverInterface* receiver)
{
    long n = 0;
    for (const CallFrame* f = tInnermostCall; f != nullptr; f = f->outer) {
        n += f->receiver == receiver ? 1 : 0;
    }
    return n;
}

} // namespace

// Takes the registered receiver, if any, and counts the call into it until
// destruction.
class ErrorManagement::ReceiverCall
{
public:
    explicit ReceiverCall(ErrorManagement& em) : mEm(em)
    {
        std::lock_guard<std::mutex> lock(mEm.mMutex);
        mFrame.receiver = mEm.mReceiver;
        if (mFrame.receiver != nullptr) {
            ++mEm.mCallsInFlight[mFrame.receiver];
            mFrame.outer = tInnermostCall;
            tInnermostCall = &mFrame;
        }
    }
    ~ReceiverCall()
    {
        if (mFrame.receiver == nullptr) {
            return;
        }
        {
            std::lock_guard<std::mutex> lock(mEm.mMutex);
            const auto it = mEm.mCallsInFlight.find(mFrame.receiver);
            if (it != mEm.mCallsInFlight.end() && --it->second == 0) {
                mEm.mCallsInFlight.erase(it);
            }
            tInnermostCall = mFrame.outer;
        }
        mEm.mCallsDone.notify_all();
    }
    ReceiverCall(const ReceiverCall&) = delete;
    ReceiverCall& operator=(const ReceiverCall&) = delete;

    ErrorReceiverInterface* receiver() const { return mFrame.receiver; }

private:
    ErrorManagement& mEm;
    CallFrame mFrame {nullptr, nullptr};
};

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

    {
        std::lock_guard<std::mutex> lock(self->mMutex);
        self->mLastError = info;
        ++self->mErrorCount;
    }
    self->logError(info);
    // Information is no error: the error channel counts errors only.
    if (type == ErrorTypeInfo) {
        return;
    }
    // Outside the lock: the receiver may itself report errors. Handed over
    // directly, so that no severity can stop the program from here.
    ReceiverCall call(*self);
    if (call.receiver() != nullptr) {
        call.receiver()->sendError(info);
    }
}

void ErrorManagement::replaceReceiver(ErrorReceiverInterface* receiver)
{
    replaceReceiverIf(nullptr, receiver);
}

void ErrorManagement::replaceReceiverIf(const ErrorReceiverInterface* expected, ErrorReceiverInterface* receiver)
{
    ErrorManagement* self = getInstance();
    std::unique_lock<std::mutex> lock(self->mMutex);
    const ErrorReceiverInterface* old = self->mReceiver;
    if (expected != nullptr && old != expected) {
        // Another receiver took its place: that one's calls were waited for
        // when it replaced expected.
        return;
    }
    self->mReceiver = receiver;
    if (old == nullptr || old == receiver) {
        return;
    }
    // The calls of this thread into the old receiver run below us and end
    // only after we return: wait for the other threads' calls alone.
    const long own = ownCallsInto(old);
    self->mCallsDone.wait(lock, [self, old, own] {
        const auto it = self->mCallsInFlight.find(old);
        return (it == self->mCallsInFlight.end() ? 0 : it->second) == own;
    });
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
    replaceReceiver(&receiver);
}

void ErrorManagement::close()
{
    replaceReceiver(nullptr);
}

void ErrorManagement::unregisterReceiver(ErrorReceiverInterface& receiver)
{
    replaceReceiverIf(&receiver, nullptr);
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
    ReceiverCall call(*this);
    ErrorReceiverInterface* target = call.receiver();
    bool systemInitialized = false;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (target == nullptr && !mReceiverMissing) {
            info = ErrorInfo();
            info.type = ErrorTypeError;
            info.code = ErrorCodeInitFailed;
            info.fileCode = FileCodes::getFileCode(lastComponent(QStringLiteral(__FILE__)));
            info.line = __LINE__; // the report names the line that makes it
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
