#pragma once
// Receiver channels for the end-to-end tests of the measurement program:
// each one takes one output of the module network on its input "in" (source
// key "<channel>.in.config") and writes one line per received record to
// "/tmp/probe/<channel full name>.log" below the instrument root, and after
// every configuration the value index its source resolved to (-1 before the
// first connection) to "/tmp/probe/<channel full name>.index". They let
// the tests watch signals that have no process-image item (the block
// notices, the half-period records, the ticks). Linked only into the test
// build of the program.
//
// Line forms (numbers decimal, quality in hex):
//   Itq, Vtq: "<sec> <nsec> <quality> <count> <value> ..."
//   Btq:      "<sec> <nsec> <quality> <count> <0 or 1> ..."
//   Dtq:      the same, each value with 17 significant digits
//   Etq:      "<sec> <nsec> <quality>"
//   Rms1_2:   "<sec> <nsec> <quality> <ring position> <currents> <voltage rows>
//              <U1N> ... <U31> (row 0)"

#include "TestChannels.h"
#include "XtqTypes.h"

#include <cstdio>
#include <mutex>
#include <string>

class CaConfigProbe : public TestConfig
{
public:
    CaConfigProbe();
};

class ProbeChannelBase : public TestChannelBase<CaConfigProbe>
{
public:
    ProbeChannelBase(const char* trackName, const char* slotSignature);
    ~ProbeChannelBase() override;

    using TestChannelBase<CaConfigProbe>::configure;
    bool configure() override;

protected:
    // Appends one line (without its end) to the channel's file.
    void writeLine(const std::string& line);

private:
    std::mutex mFileMutex;
    std::FILE* mFile = nullptr;
    bool mOpenFailed = false;
};

class ChannelProbeItq : public ProbeChannelBase
{
    Q_OBJECT
public:
    ChannelProbeItq();
public slots:
    void slotIn(ItqPointer value);
};

class ChannelProbeVtq : public ProbeChannelBase
{
    Q_OBJECT
public:
    ChannelProbeVtq();
public slots:
    void slotIn(VtqPointer value);
};

class ChannelProbeEtq : public ProbeChannelBase
{
    Q_OBJECT
public:
    ChannelProbeEtq();
public slots:
    void slotIn(EtqPointer value);
};

class ChannelProbeBtq : public ProbeChannelBase
{
    Q_OBJECT
public:
    ChannelProbeBtq();
public slots:
    void slotIn(BtqPointer value);
};

class ChannelProbeRms1_2 : public ProbeChannelBase
{
    Q_OBJECT
public:
    ChannelProbeRms1_2();
public slots:
    void slotIn(Rms1_2XtqPointer value);
};

class ChannelProbeDtq : public ProbeChannelBase
{
    Q_OBJECT
public:
    ChannelProbeDtq();
public slots:
    void slotIn(DtqPointer value);
};
