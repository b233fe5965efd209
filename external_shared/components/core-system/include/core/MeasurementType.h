#pragma once
// The identifier of a sender: module, channel and output name joined by ".",
// optionally followed by "." and the name of one value of a multi-value
// output ("rms.rms.out", "rms.rms.out.U1"). The text "none" stands for no
// sender. Identifiers are the bytes of the configuration and meta data
// (Latin-1/UTF-8 as written there).

#include <QByteArray>

typedef QByteArray MeasurementType;

// The identifier that names no sender.
inline const MeasurementType& noSender()
{
    static const MeasurementType none("none");
    return none;
}
