/*
 * Keeps a persistent record changing in the channel's thread through a chain of queued calls.
 * initialize() has the record read its parameters and queues the first step. Each step counts on
 * from the record's first value and queues its successor, so the event loop gets a turn in
 * between.
 */
#include "FramProbeChannel.h"

#include "MoCaFactory.h"

#include <OxRoot.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>

OX_REGISTER_MOCA_CLASS(ChannelProbeFram);
OX_REGISTER_CONFIG_CLASS(CaConfigProbeFram);

CaConfigProbeFram::CaConfigProbeFram()
    : TestConfig({{"in.config", KeyType::Text, QVariant(QByteArray("none"))}, {"stuck", KeyType::Int, QVariant(0)}})
{
}

ChannelProbeFram::ChannelProbeFram() : TestChannelBase<CaConfigProbeFram>("channel.ProbeFram", "in", "slotIn(EtqPointer)")
{
    // The record's owner, as the generated channel bases name it.
    mRecord.mChannelFullName = &mFullName;
}

bool ChannelProbeFram::initialize()
{
    TestChannelBase<CaConfigProbeFram>::initialize();
    mRecord.readParameters();
    // The first step runs once the channel's thread has started.
    QMetaObject::invokeMethod(this, "step", Qt::QueuedConnection);
    return true;
}

void ChannelProbeFram::step()
{
    // The flag is set before the attempt, so a failed open is not tried again. The rename follows
    // the close, so the final name never shows a half-written file.
    if (!mOffsetWritten) {
        mOffsetWritten = true;
        const QString path = oxPath(QStringLiteral("/tmp/probe/")) + QString::fromUtf8(mFullName) + ".offset";
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path + ".part");
        if (file.open(QIODevice::WriteOnly)) {
            file.write(QByteArray::number(mRecord.getOffset()) + '\n');
            file.close();
            file.rename(path);
        }
    }
    // Between two steps the record is whole only for the event loop's turn.
    const double next = mRecord.mMeterValues[0] + 1.0;
    // Indexes 0 to 3 go to mMeterValues, 4 to 7 to mFractions: after 4.0 all eight become 5.0,
    // with seven pauses.
    for (int i = 0; i < 8; ++i) {
        if (i != 0) {
            QThread::usleep(200);
        }
        (i < 4 ? mRecord.mMeterValues[i] : mRecord.mFractions[i - 4]) = next;
    }
    // Tested after the loop, so a stuck thread leaves eight equal numbers.
    if (isStopThread() && mActive.value("stuck").toInt() == 1) {
        for (;;) {
            QThread::msleep(100);
        }
    }
    QMetaObject::invokeMethod(this, "step", Qt::QueuedConnection);
}

void ChannelProbeFram::slotIn(EtqPointer value)
{
    Q_UNUSED(value);
    recordSlotCall();
}
