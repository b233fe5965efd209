/*
 * Logs each JavaScript console message as source, line number and text, when info logging is on.
 */
#include "OXWebPage.h"

OXWebPage::OXWebPage(QObject* parent) : QWebPage(parent), TrackObject("webpage")
{
}

void OXWebPage::javaScriptConsoleMessage(const QString& message, int lineNumber, const QString& sourceID)
{
    if (getLogger()->isInfoEnabled())
        TRACK_INFO(sourceID << ":" << lineNumber << "\t\t " << message);
}
