#pragma once
// The cyclic exchange: paced by the image's change condition "synRmsRmsOut"
// (or 600 ms without a change), one cycle runs the netX cyclic step 0, sets
// the system-state word (bit 0: fresh data, bit 1: toggles every cycle),
// copies every mapped value from the image into its PROFINET parameter under
// the image lock, and runs step 1, which sends the output image.

#include "CoreIO.h"
#include "DeviceNodes.h"
#include "NetxTypes.h"
#include "TrackObject.h"

#include <QObject>

#include <cstdint>

class CyclicData : public QObject, public TrackObject
{
    Q_OBJECT

public:
    explicit CyclicData(QObject* parent = nullptr);
    ~CyclicData() override;

    // Connects the node set-up to the client's connected(), starts the
    // client and sets the notification time-out. Called once.
    bool initialize();
    // Registers the cycle as the change notification of "synRmsRmsOut".
    bool start();

    // The netX cyclic step the cycle runs (the stack's, unless a test
    // replaces it).
    static NETX_RESULT (*sCyclicStep)(std::uint32_t step);

    // Every node's value into its parameter; the caller holds the image
    // lock (a cycle does).
    void copyValues();

    oxcoreio::CoreIO& coreIo() { return *mCoreIo; }
    DeviceNodes& deviceNodes() { return mDeviceNodes; }
    const DeviceNodes& deviceNodes() const { return mDeviceNodes; }
    std::uint32_t systemState() const { return mSystemState; }

private slots:
    void setupDeviceNodes();
    void updateData(bool timeout);

private:
    void updateSystemState(bool dataArrived);

    bool mIsInitialized = false;
    oxcoreio::CoreIO* mCoreIo;
    DeviceNodes mDeviceNodes;
    std::uint32_t mSystemState = 0;
};
