#pragma once
// What the process image needs of the core system to bind its item slots:
// the connect operation by output name and the two running counters. The
// core system (or a test double) implements it directly, or is wrapped by
// ProcessImageConnectorFor when its own interface has these operations
// under the same names.

#include <QObject>
#include <QString>

// The name of a module, a channel or an output ("rms.rms.out").
typedef QString MeasurementType;

class ProcessImageConnector
{
public:
    virtual ~ProcessImageConnector() = default;

    // Connects the output named by id to the receiver's slot of that
    // signature. checkContentType false: the receiver is not a channel.
    // True when connected, and when the configuration does not know the
    // output (the request then counts as ignored).
    virtual bool connect(MeasurementType& id, QObject* receiver, QString slotSignature, bool checkContentType,
                         bool unused) = 0;
    virtual int getConnectionCounter() const = 0;
    virtual int getIgnoredSignalsCounter() const = 0;
};

// Adapts any object with connect, getConnectionCounter and
// getIgnoredSignalsCounter of the shapes above.
template <typename Core>
class ProcessImageConnectorFor : public ProcessImageConnector
{
public:
    explicit ProcessImageConnectorFor(Core& core) : mCore(core) {}

    bool connect(MeasurementType& id, QObject* receiver, QString slotSignature, bool checkContentType,
                 bool unused) override
    {
        return mCore.connect(id, receiver, slotSignature, checkContentType, unused);
    }
    int getConnectionCounter() const override { return static_cast<int>(mCore.getConnectionCounter()); }
    int getIgnoredSignalsCounter() const override { return static_cast<int>(mCore.getIgnoredSignalsCounter()); }

private:
    Core& mCore;
};
