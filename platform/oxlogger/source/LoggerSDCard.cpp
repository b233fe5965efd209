/*
 * Resolves the storage directory through oxPath and counts the card as mounted when that path is a
 * directory.
 */
#include "LoggerSDCard.h"

#include "OxRoot.h"

#include <QFileInfo>

LoggerSDCard::LoggerSDCard(QObject* parent) : QObject(parent) {}

QString LoggerSDCard::storagePath()
{
    return oxPath(QString::fromLatin1(StoragePath));
}

bool LoggerSDCard::isMounted()
{
    return QFileInfo(storagePath()).isDir();
}
