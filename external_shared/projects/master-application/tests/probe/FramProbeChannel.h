#pragma once
// A channel for the end-to-end tests of the program's stop: it changes a
// persistent record (the eight numbers of a QuadMeter3 record) in its own
// thread, step after step, the way the meters and extremes do. Each step
// sets the eight numbers to the next count one after the other with a pause
// between them, so that whoever reads the record while the thread runs sees
// it torn. Once it runs, it writes the record's byte offset in the FRAM
// image to "/tmp/probe/<channel full name>.offset" below the instrument
// root.
//
// With "<channel>.stuck" 1, the thread, once the channel is stopped, stays
// in its step and never returns to its event loop: a thread that does not
// stop. Linked only into the test build of the program.

#include "NonVolatileRecords.h"
#include "TestChannels.h"
#include "XtqTypes.h"

class CaConfigProbeFram : public TestConfig
{
public:
    CaConfigProbeFram();
};

class ChannelProbeFram : public TestChannelBase<CaConfigProbeFram>
{
    Q_OBJECT
public:
    ChannelProbeFram();
    bool initialize() override;

    Q_INVOKABLE void step();

public slots:
    void slotIn(EtqPointer value);

private:
    NonVolatileQuadMeter3 mRecord;
    bool mOffsetWritten = false;
};
