/*
 * Moves values from the process image into the PROFINET parameters, driven by the image client's
 * callbacks. initialize() must come first: it starts the client, whose connected() signal leads to
 * setupDeviceNodes() and the table of value addresses. start() then registers updateData(), which
 * runs one cycle for each notification or time-out.
 */
#include "CyclicData.h"

#include "NetxUser.h"
#include "OxAssert.h"
#include "ParamStore.h"

namespace {
const QString kSyncName = QStringLiteral("synRmsRmsOut");
constexpr int kNotificationTimeoutMs = 600;
} // namespace

NETX_RESULT (*CyclicData::sCyclicStep)(std::uint32_t) = NETX_USER_CyclicStep;

// The client gets no QObject parent; this object owns it, and the destructor deletes it.
CyclicData::CyclicData(QObject* parent)
    : QObject(parent), TrackObject("CyclicData"), mCoreIo(new oxcoreio::CoreIO(nullptr))
{
}

CyclicData::~CyclicData()
{
    delete mCoreIo;
}

bool CyclicData::initialize()
{
    if (mIsInitialized)
        TRACK_ERROR("Instance already initialized");
    OX_REQUIRE(false == mIsInitialized);
    // Connected before the client starts, so that a connected() emitted during its start-up is not
    // missed.
    if (!connect(mCoreIo, &oxcoreio::CoreIO::connected, this, &CyclicData::setupDeviceNodes)) {
        TRACK_ERROR("Cannot connect signal " << mCoreIo->metaObject()->className() << "::connected to slot "
                                             << metaObject()->className() << "::setupDeviceNodes");
        return false;
    }
    if (!mCoreIo->initialize())
        return false;
    if (mCoreIo->piSetChangeNotificationTimeout(kSyncName, kNotificationTimeoutMs) != 0)
        return false;
    mIsInitialized = true;
    return true;
}

bool CyclicData::start()
{
    if (!mIsInitialized)
        TRACK_ERROR("Instance not initialized");
    OX_REQUIRE(true == mIsInitialized);
    return mCoreIo->piAddChangeNotificationImpl(kSyncName, this, [this](bool timeout) { updateData(timeout); }) == 0;
}

void CyclicData::setupDeviceNodes()
{
    // On failure the slot stays connected, so a later connected() tries again. After a success it
    // is disconnected, and the nodes keep the addresses taken from this image base.
    if (!mDeviceNodes.initialize(mCoreIo->piData()))
        return;
    if (!disconnect(mCoreIo, &oxcoreio::CoreIO::connected, this, &CyclicData::setupDeviceNodes)) {
        TRACK_ERROR("Cannot disconnect signal " << mCoreIo->metaObject()->className() << "::connected from slot "
                                                << metaObject()->className() << "::setupDeviceNodes");
    }
}

void CyclicData::updateSystemState(bool dataArrived)
{
    // Bits 2 to 31 are kept, bit 1 is inverted and bit 0 is set anew. Starting from 0, two cycles
    // with data give 0x3 and 0x1, and a time-out after them gives 0x2.
    mSystemState = (mSystemState & 0xFFFFFFFCu) | (~mSystemState & 0x2u) | (dataArrived ? 0x1u : 0x0u);
    std::uint32_t state = mSystemState;
    const std::uint32_t result =
        PARAM_USER_Parameter(&PARAM_USER_tSYSTEM_STATE, 0, PARAM_OP_WRITE, &state, 0, PARAM_SOURCE_APPLICATION);
    if (result != 0)
        TRACK_ERROR("PARAM_USER_Parameter('PARAM_USER_tSystemState', ...) failed: " << result);
}

void CyclicData::updateData(bool timeout)
{
    sCyclicStep(0);
    updateSystemState(!timeout);
    // A time-out does not try the lock, and the parameters keep their previous values; both cyclic
    // steps run all the same. The unlock is reached only after a successful lock.
    if (!timeout && mCoreIo->piLock() == 0) {
        copyValues();
        mCoreIo->piUnlock();
    }
    sCyclicStep(1);
}

void CyclicData::copyValues()
{
    // Until the nodes have been built the list is empty and nothing is written. A failed write is
    // logged and the remaining nodes still get their turn.
    for (const DeviceNode& node : mDeviceNodes.nodes()) {
        // The value as the image stores it; the store copies it by the
        // parameter's type and only reads the buffer.
        const std::uint32_t result = PARAM_USER_Parameter(node.paramDef, node.elementIndex, PARAM_OP_WRITE,
                                                          const_cast<void*>(node.valueAddress), 0,
                                                          PARAM_SOURCE_APPLICATION);
        if (result != 0)
            TRACK_ERROR("PARAM_USER_Parameter('" << node.paramDef->pszName << "', index=" << node.elementIndex
                                                 << ", ...) failed: " << result);
    }
}
