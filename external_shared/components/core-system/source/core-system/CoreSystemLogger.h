#pragma once
// The core system's calls into the logger library, in one place: the
// database start-up and shutdown and the operator events of configuration
// applies and delivery-state requests.

#include "DBUSUserInfo.h"

#include <QString>

namespace corelogger {

void setWriterMode();
void readDiskInfo();
bool isSdcardMounted();
// Initialises the database from its description file.
bool initializeDatabase(const QString& descriptionPath);
// Tells the database that the loggers are initialised; the number of loggers.
int initializeCompleted();
void closeOperatorTimer();
// Stops every logger when the database is initialised.
void stopLoggersWhenInitialized();
// One operator event of the given group and code, made by who, stamped now.
void logOperatorEvent(const DBUSUserInfo& who, int group, int code);

} // namespace corelogger
