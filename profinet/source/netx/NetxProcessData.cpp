// The process-data images: the handshakes of the input and output areas,
// the input's distribution into the parameters (or substitute values) and
// the output's build, started and stopped with the status-data handling.
#include "NetxApp.h"

#include "NetxAppInternal.h"
#include "NetxDpmLayout.h"
#include "NetxSystem.h"
#include "PnsApp.h"
#include "ProcessDataMapping.h"

using namespace netx_app;

namespace {

// Direction 0 selects the input area, any other value the output area. The channel must not be
// null; the area returned may be, which exchange checks.
CIFX_IOINSTANCE_T* area(CHANNELINSTANCE* ch, uint32_t direction)
{
    return direction == 0 ? ch->ptIoInput : ch->ptIoOutput;
}

// A configured length of 0 skips the memory access only; exchange still toggles the handshake for
// that direction.
void copyImage(CHANNELINSTANCE* ch, uint32_t direction)
{
    const CIFX_IOINSTANCE_T* a = area(ch, direction);
    NETX_APP_T& app = netX_app_tApp;
    if (direction == 0) {
        if (app.ulInputLength != 0)
            HWIF_READN(ch->ptDevice, a->ulOffset, app.pbInputImage, app.ulInputLength);
    } else if (app.ulOutputLength != 0) {
        HWIF_WRITEN(ch->ptDevice, a->ulOffset, app.pbOutputImage, app.ulOutputLength);
    }
}

// Moves one image under its handshake: check that the host may use the area, copy, then toggle the
// bit to hand the area back. Callers must have made sure that the communication channel exists.
NETX_RESULT exchange(uint32_t direction)
{
    CHANNELINSTANCE* ch = commChannel();
    const CIFX_IOINSTANCE_T* a = area(ch, direction);
    if (!a)
        return NETX_SYSTEM_RecordError(NETX_E_NULL_ARGUMENT, kFacExchange | 1, 0, 0, direction);
    const uint8_t state = netX_app_abHandshakeState[direction];
    if (direction == 0)
        ++netX_app_tNetXStatus.ulInputExchanges;
    else
        ++netX_app_tNetXStatus.ulOutputExchanges;
    // Without a handshake there is no ownership to check or return, so the copy is the whole
    // exchange.
    if (state == NETX_APP_HS_NONE) {
        copyImage(ch, direction);
        return 0;
    }
    // The timeout is 0, so an area that is not yet available is refused for this pass and the
    // cycle is not held up.
    if (!DEV_WaitForBitState(ch, a->bHandshakeBit, state == NETX_APP_HS_EQUAL, 0)) {
        NETX_APP_EXCEPTION_COUNTERS_T& x = netX_app_tNetXException;
        ++(direction == 0 ? x.ulInputRefusals : x.ulOutputRefusals);
        x.aulRefusalCodes[x.ulRefusalIndex] = NETX_W_APP_HANDSHAKE;
        // Both directions share this ring; once it is full the oldest code is overwritten. Output
        // refusals appear only here and in their counter, while input refusals are also recorded
        // as errors.
        x.ulRefusalIndex = (x.ulRefusalIndex + 1) % NETX_APP_REFUSAL_RING;
        if (direction == 0)
            NETX_SYSTEM_RecordError(NETX_W_APP_HANDSHAKE, kFacExchange | 2, 0, 0, direction);
        return NETX_W_APP_HANDSHAKE;
    }
    copyImage(ch, direction);
    // The toggle has to follow the copy, since it releases the area to the netX. The lock keeps
    // other changes to the same handshake flags from being lost. Bit 3, for example, gives the
    // mask 0x08.
    OS_EnterLock(ch->pvLock);
    DEV_ToggleBit(ch, static_cast<uint16_t>(1u << a->bHandshakeBit));
    OS_LeaveLock(ch->pvLock);
    return 0;
}

// A failed build does not stop the exchange: the image is sent as it stands, which keeps the
// handshake going. An exchange error takes precedence over the build error in the result.
NETX_RESULT buildAndSendOutput()
{
    ++netX_app_tNetXStatus.ulOutputBuilds;
    NETX_RESULT last = NETX_USER_PD_BuildOutputImage(&netX_app_tApp);
    if (last != 0)
        ++netX_app_tNetXException.ulOutputBuildFailures;
    const NETX_RESULT x = exchange(1);
    return x ? x : last;
}

// Distributes real input only if data is present and valid; otherwise substitute values may be
// applied, followed by an optional status-only pass.
NETX_RESULT handleInput()
{
    NETX_APP_STATUS_COUNTERS_T& s = netX_app_tNetXStatus;
    ++s.ulInputHandlings;
    // The PNS functions are asked only for protocol class 21. For other classes both flags stay 0,
    // so the input counts as absent.
    const bool stack = netX_app_tStackClass.usProtocolClass == 21;
    uint32_t valid = 0, present = 0;
    if (stack) {
        uint32_t supervised = 0;
        PNS_APP_IsSupervised(&supervised);
        valid = supervised && netX_app_btSupervised;
        PNS_APP_IsAnyArInData(&present);
    }
    if (present && valid) {
        ++s.ulInputsPresent;
        uint32_t fresh = 0;
        PNS_APP_GetReadyState(&netX_app_tIrqPdInCycleTimeMeasurement, &fresh);
        // Without fresh data nothing is distributed and the result is 0, so the parameters keep
        // the values of the last distribution.
        if (!fresh)
            return 0;
        const NETX_RESULT rc = NETX_USER_PD_DistributeInputImage(&netX_app_tApp, 0, 0);
        if (rc != 0)
            ++netX_app_tNetXException.ulInputDistributionFailures;
        return rc;
    }
    ++s.ulInputsAbsentOrInvalid;
    // Starts at 1 so that an unsupported class still gets substitute values along with its error;
    // for class 21 the evaluation may clear it.
    uint32_t apply = 1;
    NETX_RESULT last = 0;
    if (stack)
        PNS_USER_EvaluateOutputState(present, valid, netX_app_btSafeValuesActive, &apply);
    else
        last = NETX_E_APP_BAD_CLASS;
    if (apply) {
        ++s.ulSubstituteDistributions;
        const NETX_RESULT rc = NETX_USER_PD_DistributeInputImage(&netX_app_tApp, 1, 0);
        if (rc != 0) {
            ++netX_app_tNetXException.ulInputDistributionFailures;
            last = rc;
        }
    }
    // Runs after the substitute pass and only on this absent-or-invalid path. A failure here
    // replaces an earlier one, while success leaves the earlier error in place.
    if (netX_app_btRetrieveProcessDataStatus) {
        ++s.ulStatusOnlyPasses;
        const NETX_RESULT rc = NETX_USER_PD_DistributeInputImage(&netX_app_tApp, 0, 1);
        if (rc != 0)
            last = rc;
    }
    return last;
}

} // namespace

extern "C" {

// Runs the start and stop states and, once running, the cyclic exchange: step 0 handles input,
// step 1 output. Idle and stopped do nothing and return 0.
NETX_RESULT NETX_APP_ProcessDataHandler(uint32_t step)
{
    CHANNELINSTANCE* ch = commChannel();
    if (!ch)
        return NETX_SYSTEM_RecordError(NETX_E_NULL_ARGUMENT, kFacPd | 1, 0, 0, step);
    switch (netX_app_bStatusDataHandling) {
    case NETX_APP_SDH_IDLE:
    case NETX_APP_SDH_STOPPED:
        return 0;
    case NETX_APP_SDH_STOP:
        ++netX_app_tNetXStatus.ulStops;
        netX_app_bStatusDataHandling = NETX_APP_SDH_STOPPED;
        return 0;
    case NETX_APP_SDH_START: {
        ++netX_app_tNetXStatus.ulStartAttempts;
        // The state stays at START until the channel runs, so each call until then counts another
        // attempt and records the warning.
        if (!DEV_IsRunning(ch))
            return NETX_SYSTEM_RecordError(NETX_W_APP_NOT_RUNNING, kFacPd | 2, 0, 0, 0);
        // Output is written before the bus is switched on, so the netX already has an image when
        // communication begins. The state then becomes RUNNING even if one of these steps failed;
        // the error is returned from this call only.
        NETX_RESULT last = buildAndSendOutput();
        uint32_t state = 0;
        const int32_t bus = DEV_BusState(ch, CIFX_BUS_STATE_ON, &state, 0);
        if (bus != CIFX_NO_ERROR)
            last = NETX_SYSTEM_RecordError(static_cast<NETX_RESULT>(bus), kFacPd | 3, 0, 0, 0);
        netX_app_bStatusDataHandling = NETX_APP_SDH_RUNNING;
        return last;
    }
    case NETX_APP_SDH_RUNNING:
        if (step == 0) {
            // The input is handled even after a refused exchange, so absence and substitute values
            // are still evaluated. Its error outranks that of the exchange.
            const NETX_RESULT x = exchange(0);
            const NETX_RESULT in = handleInput();
            return in ? in : x;
        }
        if (step == 1)
            return buildAndSendOutput();
        return NETX_SYSTEM_RecordError(NETX_E_APP_DIRECTION, kFacPd | 4, 0, 0, step);
    default:
        return NETX_SYSTEM_RecordError(NETX_E_APP_SDH_STATE, kFacPd | 5, 0, 0, netX_app_bStatusDataHandling);
    }
}

// Does a full cycle in one notification: fetch input, distribute it, then build and send output
// from the updated state. The results are dropped, so failures show only in counters and recorded
// errors.
void NETX_APP_HandleIrqPdInDataNotification(uint32_t, uint32_t, void*, void*)
{
    ++netX_app_tNetXStatus.ulIrqPdIn;
    if (!commChannel())
        return;
    exchange(0);
    handleInput();
    buildAndSendOutput();
}

// Only counted; the output is already sent by the input notification.
void NETX_APP_HandleIrqPdOutDataNotification(uint32_t, uint32_t, void*, void*)
{
    ++netX_app_tNetXStatus.ulIrqPdOut;
}

} // extern "C"
