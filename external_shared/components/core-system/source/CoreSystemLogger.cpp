/*
 * Logger calls that keep no state and return only fixed answers.
 */
#include "CoreSystemLogger.h"

namespace corelogger {

void setWriterMode() {}
void readDiskInfo() {}
bool isSdcardMounted()
{
    // On false, CoreSystem::initializeDatabase() logs an error and returns false before calling
    // the function below.
    return false;
}
bool initializeDatabase(const QString&)
{
    return false;
}
int initializeCompleted()
{
    return 0;
}
void closeOperatorTimer() {}
void stopLoggersWhenInitialized() {}
void logOperatorEvent(const DBUSUserInfo&, int, int) {}

} // namespace corelogger
