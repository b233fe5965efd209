/*
 * Turns each non-null record that reaches a probe channel's slot into one text line of that
 * channel's log. The slots build the line from the record's getters and pass it to writeLine(),
 * which opens the log on first use and keeps it open until the destructor. configure() works apart
 * from this and rewrites a separate small file with the connection index. Each slot notes its call
 * before it looks at the pointer, so a null record is noted but leaves no line.
 */
#include "ProbeChannels.h"

#include "MoCaFactory.h"
#include "Rms1_2Xtq.h"

#include <OxRoot.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cinttypes>
#include <cstdio>

namespace {

std::string head(const timespec& time, unsigned long quality)
{
    // With 64-bit fields the longest text is 20 + 1 + 20 + 1 + 16 = 58 characters, so 64 bytes
    // hold it with its end. A wider form needs a larger buffer.
    char text[64];
    std::snprintf(text, sizeof(text), "%lld %ld %lx", static_cast<long long>(time.tv_sec),
                  static_cast<long>(time.tv_nsec), quality);
    return text;
}

std::string number(double value)
{
    // The leading space is part of the result, so callers append values without a separator of
    // their own. Nine significant digits identify any float: 0.1f gives " 0.100000001".
    char text[40];
    std::snprintf(text, sizeof(text), " %.9g", value);
    return text;
}

} // namespace

// Registered at load time, like every module type of the program.
OX_REGISTER_MOCA_CLASS(ChannelProbeItq);
OX_REGISTER_MOCA_CLASS(ChannelProbeVtq);
OX_REGISTER_MOCA_CLASS(ChannelProbeEtq);
OX_REGISTER_MOCA_CLASS(ChannelProbeRms1_2);
OX_REGISTER_MOCA_CLASS(ChannelProbeBtq);
OX_REGISTER_MOCA_CLASS(ChannelProbeDtq);
OX_REGISTER_CONFIG_CLASS(CaConfigProbe);

CaConfigProbe::CaConfigProbe() : TestConfig({{"in.config", KeyType::Text, QVariant(QByteArray("none"))}}) {}

ProbeChannelBase::ProbeChannelBase(const char* trackName, const char* slotSignature)
    : TestChannelBase<CaConfigProbe>(trackName, "in", slotSignature)
{
}

ProbeChannelBase::~ProbeChannelBase()
{
    // The file is still null when no line was ever written or the open failed.
    if (mFile != nullptr) {
        std::fclose(mFile);
    }
}

bool ProbeChannelBase::configure()
{
    // The base runs first, so the index written below is the one this configuration left. Its
    // result is returned even if the index file cannot be opened.
    const bool ok = TestChannelBase<CaConfigProbe>::configure();
    const QString path = oxPath(QStringLiteral("/tmp/probe/")) + QString::fromUtf8(mFullName) + ".index";
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        file.write(QByteArray::number(connectionIndex()) + '\n');
    } else {
        TRACK_ERROR("Cannot open probe file " << path);
    }
    return ok;
}

void ProbeChannelBase::writeLine(const std::string& line)
{
    // Held over the open and the write, so lines from two threads cannot mix and the file is
    // opened once.
    std::lock_guard<std::mutex> lock(mFileMutex);
    // A failed open is remembered: the error is logged once and later lines are dropped. Append
    // mode keeps the lines already in the file.
    if (mFile == nullptr && !mOpenFailed) {
        const QString path = oxPath(QStringLiteral("/tmp/probe/")) + QString::fromUtf8(mFullName) + ".log";
        QDir().mkpath(QFileInfo(path).absolutePath());
        mFile = std::fopen(path.toLocal8Bit().constData(), "a");
        mOpenFailed = mFile == nullptr;
        if (mOpenFailed) {
            TRACK_ERROR("Cannot open probe file " << path);
        }
    }
    if (mFile == nullptr) {
        return;
    }
    std::fputs(line.c_str(), mFile);
    std::fputc('\n', mFile);
    // Whole lines for the readers of the running program.
    std::fflush(mFile);
}

// The slot signature is text that the compiler does not check against slotIn(), so both must be
// changed together.
ChannelProbeItq::ChannelProbeItq() : ProbeChannelBase("channel.ProbeItq", "slotIn(ItqPointer)") {}

void ChannelProbeItq::slotIn(ItqPointer value)
{
    recordSlotCall();
    if (!value) {
        return;
    }
    std::string line = head(value->getTimestamp(), value->getQualityFlags());
    line += " " + std::to_string(value->getNumberOfValues());
    for (quint32 i = 0; i < value->getNumberOfValues(); ++i) {
        line += " " + std::to_string(value->getValue(i));
    }
    writeLine(line);
}

ChannelProbeVtq::ChannelProbeVtq() : ProbeChannelBase("channel.ProbeVtq", "slotIn(VtqPointer)") {}

void ChannelProbeVtq::slotIn(VtqPointer value)
{
    recordSlotCall();
    if (!value) {
        return;
    }
    std::string line = head(value->getTimestamp(), value->getQualityFlags());
    line += " " + std::to_string(value->getNumberOfValues());
    for (quint32 i = 0; i < value->getNumberOfValues(); ++i) {
        line += number(value->getValue(i));
    }
    writeLine(line);
}

ChannelProbeEtq::ChannelProbeEtq() : ProbeChannelBase("channel.ProbeEtq", "slotIn(EtqPointer)") {}

void ChannelProbeEtq::slotIn(EtqPointer value)
{
    recordSlotCall();
    if (!value) {
        return;
    }
    writeLine(head(value->getTimestamp(), value->getQualityFlags()));
}

ChannelProbeBtq::ChannelProbeBtq() : ProbeChannelBase("channel.ProbeBtq", "slotIn(BtqPointer)") {}

void ChannelProbeBtq::slotIn(BtqPointer value)
{
    recordSlotCall();
    if (!value) {
        return;
    }
    std::string line = head(value->getTimestamp(), value->getQualityFlags());
    line += " " + std::to_string(value->getNumberOfValues());
    for (quint32 i = 0; i < value->getNumberOfValues(); ++i) {
        // Each value brings its own leading space, so three values true, false, true add " 1 0 1"
        // after the count.
        line += value->getValue(i) ? " 1" : " 0";
    }
    writeLine(line);
}

ChannelProbeRms1_2::ChannelProbeRms1_2() : ProbeChannelBase("channel.ProbeRms1_2", "slotIn(Rms1_2XtqPointer)") {}

void ChannelProbeRms1_2::slotIn(Rms1_2XtqPointer value)
{
    recordSlotCall();
    if (!value) {
        return;
    }
    std::string line = head(value->getTime(0), value->getQuality());
    line += " " + std::to_string(value->getRingPosition());
    line += " " + std::to_string(value->getNumCurrentModules());
    line += " " + std::to_string(value->getNumVoltageRecords());
    // Row 0 exists only if there is a voltage record; otherwise the line ends after the three
    // numbers above, the last of them 0.
    if (value->getNumVoltageRecords() > 0) {
        const tRms1_2_U& row = value->voltages().at(0);
        for (int i = 0; i < tRms1_2_U::NumValues; ++i) {
            line += number(row[i]);
        }
    }
    writeLine(line);
}

ChannelProbeDtq::ChannelProbeDtq() : ProbeChannelBase("channel.ProbeDtq", "slotIn(DtqPointer)") {}

void ChannelProbeDtq::slotIn(DtqPointer value)
{
    recordSlotCall();
    if (!value) {
        return;
    }
    std::string line = head(value->getTimestamp(), value->getQualityFlags());
    line += " " + std::to_string(value->getNumberOfValues());
    for (quint32 i = 0; i < value->getNumberOfValues(); ++i) {
        char text[40];
        // Unlike number(), this keeps 17 significant digits, enough to get the same double back:
        // 0.1 gives " 0.10000000000000001".
        std::snprintf(text, sizeof(text), " %.17g", value->getValue(i));
        line += text;
    }
    writeLine(line);
}
