#pragma once
// The browser's page: the page's console messages go to the track log.

#include "TrackObject.h"

#include <QWebPage>

class OXWebPage : public QWebPage, public TrackObject
{
    Q_OBJECT

public:
    explicit OXWebPage(QObject* parent = nullptr);

protected:
    void javaScriptConsoleMessage(const QString& message, int lineNumber, const QString& sourceID) override;
};
