#pragma once
// The driver files of the physical inputs and outputs: the configured path
// is checked before it is opened (the program runs as root), every write is
// checked, and the clocks the channels count their reports with.

#include "DriverPaths.h"

#include <QByteArray>
#include <QIODevice>
#include <QString>

#include <functional>

class QFile;
class OxDevice;

namespace physio {

// Opens path (checked as kind) through FileUtils::openDriverFile. A refused
// path or a failed open is reported as refusal + path (error type 3, code
// 2) and answers false; the handle keeps its object in every case.
bool openDriverFile(QFile** file, const QString& path, acquisition::DriverPathKind kind, QIODevice::OpenMode mode,
                    const char* refusal = "Could not open IO-Device");

// Opens a change device read-only and unbuffered. A FIFO is opened without
// waiting for a writer (the program must not hang at its start), then read
// blocking like the character device.
bool openChangeDevice(OxDevice** device, const QString& path);

// One write of text; true only when the whole text was taken.
bool writeDriverText(QFile* file, const QByteArray& text);

// Seconds of the monotonic clock: what the report rate limits count in.
qint64 monotonicSeconds();

// A clock the channels ask for seconds; tests put their own in.
using SecondsClock = std::function<qint64()>;

} // namespace physio
