/*
 * Lets the host drive a far-end camera and the far end drive the local one, for one session of one
 * call. Going out, a host command number is looked up in a table and sent through the message
 * chain, which must be set first; a timer repeats continuous moves until a stop. Coming in, a
 * request is either converted back to a host command number for the listener or applied to its
 * axis. Each axis has its own state and timers: a move lasts while requests keep arriving and ends
 * on a stop value or when its receive timer runs out.
 */
#include "service/src/conference/FECCManager.h"

#include <algorithm>
#include <cstddef>

#include "kzplat/src/Assert.h"
#include "kzplat/src/Clock.h"
#include "kzplat/src/Event.h"
#include "kzplat/src/Log.h"
#include "media_engine/include/IProcChain.h"
#include "service/src/common/EventArgRecords.h"
#include "service/src/common/IKZServiceListener.h"
#include "service/src/common/KZMessageProcessor.h"
#include "service/src/common/MediaEventRecords.h"

namespace KZSERVICE {
namespace {

constexpr char feccLogTag[] = "KZSRV";

enum class FeccCommandKind { kContinuous, kStep, kStop };

struct FeccHostCommand {
  KZNW::FECCAction action;
  KZNW::FECCValue value;
  FeccCommandKind kind;
};

// The host's command numbers 0 to 23. Zoom is the one axis whose commands
// are not in value order.
constexpr FeccHostCommand feccHostCommands[] = {
    {KZNW::FECC_ACTION_PAN, KZNW::FECC_PAN_FIRST_CONTINUOUS, FeccCommandKind::kContinuous},
    {KZNW::FECC_ACTION_PAN, KZNW::FECC_PAN_FIRST_STEP, FeccCommandKind::kStep},
    {KZNW::FECC_ACTION_PAN, KZNW::FECC_PAN_SECOND_CONTINUOUS, FeccCommandKind::kContinuous},
    {KZNW::FECC_ACTION_PAN, KZNW::FECC_PAN_SECOND_STEP, FeccCommandKind::kStep},
    {KZNW::FECC_ACTION_PAN, KZNW::FECC_PAN_STOP, FeccCommandKind::kStop},
    {KZNW::FECC_ACTION_TILT, KZNW::FECC_TILT_FIRST_CONTINUOUS, FeccCommandKind::kContinuous},
    {KZNW::FECC_ACTION_TILT, KZNW::FECC_TILT_FIRST_STEP, FeccCommandKind::kStep},
    {KZNW::FECC_ACTION_TILT, KZNW::FECC_TILT_SECOND_CONTINUOUS, FeccCommandKind::kContinuous},
    {KZNW::FECC_ACTION_TILT, KZNW::FECC_TILT_SECOND_STEP, FeccCommandKind::kStep},
    {KZNW::FECC_ACTION_TILT, KZNW::FECC_TILT_STOP, FeccCommandKind::kStop},
    {KZNW::FECC_ACTION_ZOOM, KZNW::FECC_ZOOM_FIRST_CONTINUOUS, FeccCommandKind::kContinuous},
    {KZNW::FECC_ACTION_ZOOM, KZNW::FECC_ZOOM_SECOND_CONTINUOUS, FeccCommandKind::kContinuous},
    {KZNW::FECC_ACTION_ZOOM, KZNW::FECC_ZOOM_FIRST_STEP, FeccCommandKind::kStep},
    {KZNW::FECC_ACTION_ZOOM, KZNW::FECC_ZOOM_SECOND_STEP, FeccCommandKind::kStep},
    {KZNW::FECC_ACTION_ZOOM, KZNW::FECC_ZOOM_STOP, FeccCommandKind::kStop},
    {KZNW::FECC_ACTION_MOVE, KZNW::FECC_MOVE_1_CONTINUOUS, FeccCommandKind::kContinuous},
    {KZNW::FECC_ACTION_MOVE, KZNW::FECC_MOVE_1_STEP, FeccCommandKind::kStep},
    {KZNW::FECC_ACTION_MOVE, KZNW::FECC_MOVE_2_CONTINUOUS, FeccCommandKind::kContinuous},
    {KZNW::FECC_ACTION_MOVE, KZNW::FECC_MOVE_2_STEP, FeccCommandKind::kStep},
    {KZNW::FECC_ACTION_MOVE, KZNW::FECC_MOVE_3_CONTINUOUS, FeccCommandKind::kContinuous},
    {KZNW::FECC_ACTION_MOVE, KZNW::FECC_MOVE_3_STEP, FeccCommandKind::kStep},
    {KZNW::FECC_ACTION_MOVE, KZNW::FECC_MOVE_4_CONTINUOUS, FeccCommandKind::kContinuous},
    {KZNW::FECC_ACTION_MOVE, KZNW::FECC_MOVE_4_STEP, FeccCommandKind::kStep},
    {KZNW::FECC_ACTION_MOVE, KZNW::FECC_MOVE_STOP, FeccCommandKind::kStop},
};
// The array index is the command number, and the table size is the upper bound in
// farEndHardwareControl. The assertion catches a missing or extra row, but not two rows in the
// wrong order.
static_assert(sizeof feccHostCommands / sizeof feccHostCommands[0] == 24, "host commands 0 to 23");

// How the far end's values of one axis move the local camera. Pan, tilt and
// zoom use the first two entries of each list.
struct FeccAxisRequests {
  // How many entries of each list are valid. The rest are zero, and the loops must not reach them,
  // or a request with value 0 would match.
  int count;
  uint32_t continuousValues[4];
  int32_t continuousDirections[4];
  uint32_t stepValues[4];
  int32_t stepDirections[4];
  uint32_t stopValue;
  const char* logFormat;
};

// Indexed by Axis, so the rows must stay in the order pan, tilt, zoom, move. Pan value 3 is the
// second continuous entry and gives direction 1; move value 21 is the third step entry and gives
// direction 12. Move has separate direction numbers for steps, while the other axes share theirs
// with the continuous moves.
constexpr FeccAxisRequests feccAxisRequests[] = {
    {2, {1, 3}, {0, 1}, {2, 4}, {0, 1}, 5, "FECCManager::handleMainCamerLeftRight, value:%d, timeout:%d"},
    {2, {6, 8}, {2, 3}, {7, 9}, {2, 3}, 10, "FECCManager::handleTiltCameraUpDown, value:%d, timeout:%d"},
    {2, {11, 13}, {4, 5}, {12, 14}, {4, 5}, 15, "FECCManager::handleZoomCameraInOut, value:%d, timeout:%d"},
    {4, {16, 18, 20, 22}, {6, 7, 8, 9}, {17, 19, 21, 23}, {10, 11, 12, 13}, 24,
     "FECCManager::handleMoveRobot, value:%d, timeout:%d"},
};

// Start and step calls of the host's camera interface.
constexpr int32_t feccContinuousSpeed = 100;
constexpr int32_t feccContinuousAmount = 360;
// A step has no fixed amount: the request's timeout is passed on in its place.
constexpr int32_t feccStepSpeed = 2;

// An incoming timeout is in units of 10 ms. Zero gives no timer interval:
// the movement then ends after the shortest time the field can name.
uint32_t feccReceiveIntervalMs(uint32_t timeout) {
  // Multiplied in 64 bits and then capped: 429496730 * 10 is 4294967300, which would wrap to 4 ms
  // in 32 bits and end the movement almost at once.
  const uint64_t ms = static_cast<uint64_t>(std::max<uint32_t>(timeout, 1)) * 10;
  return static_cast<uint32_t>(std::min<uint64_t>(ms, UINT32_MAX));
}

}  // namespace

FECCManager::FECCManager(KZMessageProcessor* msgProcessor, int callIndex, int sessionId, IFECCListener* listener,
                         bool passthrough)
    : _sessionId(sessionId),
      _msgProcessor(msgProcessor),
      _callIndex(callIndex),
      _listener(listener),
      _passthrough(passthrough) {
  _msgProcessor->registerHandler(this, kMsgFeccRequestReceived, &FECCManager::handleFeccRequestReceived);
}

// Order: the axes that move are stopped (the host hears it), then no event
// reaches us, and then every timer, the deferred stops just posted included,
// and every queued task goes.
FECCManager::~FECCManager() {
  for (int axis = 0; axis < kAxisCount; ++axis) stopAxis(static_cast<Axis>(axis), false);
  _msgProcessor->unregisterHandlers(this);
  for (AxisState& axis : _axes) {
    cancelTimer(&axis.repeatTimer);
    cancelTimer(&axis.receiveTimer);
    cancelTimer(&axis.stopTimer);
  }
  _msgProcessor->getWorkQueue()->removeTasksOf(this);
}

void FECCManager::setMessageChain(KZME::IMessageProcChain* chain) {
  // Without a chain each repeat would just log a warning, so the timers go too. Swapping one chain
  // for another keeps them, and the next repeat uses the new chain.
  if (!chain) cancelRepeats();
  _chain = chain;
}

// --- Outgoing ----------------------------------------------------------------

void FECCManager::farEndHardwareControl(int pid, int command, int angle) {
  KZPLAT::log(feccLogTag, KZPLAT::kLogInfo, "FECCManager::farEndHardwareControl, participantId:%d, command:%d, angle:%d",
              pid, command, angle);
  KZPLAT_ASSERT(_chain != nullptr);
  if (!_chain) return;
  if (command < 0 || command >= static_cast<int>(sizeof feccHostCommands / sizeof feccHostCommands[0])) return;

  const FeccHostCommand& entry = feccHostCommands[command];
  const uint32_t ssrc = static_cast<uint32_t>(pid);
  // Actions count from 1 and _axes from 0, so the action values must follow the order of Axis.
  AxisState& axis = _axes[entry.action - 1];
  switch (entry.kind) {
    case FeccCommandKind::kContinuous:
      // The first packet goes out at once and the timer sends the same one again. A receiver that
      // works like handleAxisRequest ends the move when the timeout passes without a new request,
      // so the repeats keep it going.
      sendFeccPkg(ssrc, entry.action, entry.value, kContinuousTimeout);
      // One repeat per axis: a new direction replaces the old one, while other axes keep theirs,
      // so pan and zoom can run together. If the id were overwritten without this, a later stop
      // could not cancel the old timer.
      cancelTimer(&axis.repeatTimer);
      axis.repeatTimer = KZPLAT_POST_TIMER(*_msgProcessor->getWorkQueue(), kRepeatIntervalMs, true, this,
                                           &FECCManager::sendFeccPkg, ssrc, entry.action, entry.value,
                                           kContinuousTimeout);
      break;
    case FeccCommandKind::kStep:
      // The angle travels in the 8-bit timeout field, so 255 is the largest one that goes out
      // unchanged. A repeat running on the axis is left as it is.
      sendFeccPkg(ssrc, entry.action, entry.value, static_cast<uint8_t>(angle));
      break;
    case FeccCommandKind::kStop:
      // Cancelled before the stop is sent: a repeat going out after it would start the move again.
      cancelTimer(&axis.repeatTimer);
      sendFeccPkg(ssrc, entry.action, entry.value, 0);
      break;
  }
}

void FECCManager::sendFeccPkg(uint32_t ssrc, KZNW::FECCAction action, KZNW::FECCValue value, uint8_t timeout) {
  if (!_chain) {
    KZPLAT::log(feccLogTag, KZPLAT::kLogWarning, "No H224 ProcChain for sending FECC");
    return;
  }
  KZPLAT::log(feccLogTag, KZPLAT::kLogInfo, "FECCManager::sendFeccPkg, ssrc:%d, action:%d, value:%d",
              static_cast<int>(ssrc), static_cast<int>(action), static_cast<int>(value));
  _chain->sendFecc(ssrc, action, value, timeout);
}

void FECCManager::cancelRepeats() {
  for (AxisState& axis : _axes) cancelTimer(&axis.repeatTimer);
}

// --- Incoming ----------------------------------------------------------------

int32_t FECCManager::convertFeccCommand(uint32_t action, uint32_t value) {
  // 24 is one past the last command and means that nothing matched.
  int32_t command = 24;
  switch (action) {
    case KZNW::FECC_ACTION_PAN:
      // Pan and tilt values are one above their command numbers: tilt value 8 gives command 7.
      if (value >= 1 && value <= 5) command = static_cast<int32_t>(value) - 1;
      break;
    case KZNW::FECC_ACTION_TILT:
      if (value >= 6 && value <= 10) command = static_cast<int32_t>(value) - 1;
      break;
    case KZNW::FECC_ACTION_ZOOM: {
      // Indexed by value - 11. Value 12, a step, gives command 12, while value 13, a continuous
      // move, gives command 11, matching the row order of feccHostCommands.
      static constexpr int32_t zoomCommands[] = {10, 12, 11, 13, 14};
      if (value >= 11 && value <= 15) command = zoomCommands[value - 11];
      break;
    }
    default:
      KZPLAT::log(feccLogTag, KZPLAT::kLogInfo, "convertFeccCommand param action unknown %x", action);
      break;
  }
  KZPLAT::log(feccLogTag, KZPLAT::kLogInfo, "convertFeccCommand command  %x", static_cast<unsigned>(command));
  return command;
}

void FECCManager::handleFeccRequestReceived(const KZPLAT::Event& event, KZPLAT::EvtArgument*) {
  KZPLAT::log(feccLogTag, KZPLAT::kLogInfo, "FECCManager::handleFeccRequestReceived, eventid = %s",
              event.getName() ? event.getName() : "");
  FeccRequestReceivedParam request;
  if (!readEventParam(event, &request)) return;
  if (request.confId != _callIndex || request.sessionId != _sessionId) return;

  // In passthrough mode the timing is left to the listener: the timeout goes on in its original
  // units, no axis state changes and no timer is armed. A request that matches no command still
  // reaches the listener, with 24 as its command.
  if (_passthrough) {
    KZPLAT::log(feccLogTag, KZPLAT::kLogInfo, "handleFeccRequestReceived passthrough param action  %x value %d timeout %d",
                request.action, static_cast<int>(request.value), static_cast<int>(request.timeout));
    const int32_t command = convertFeccCommand(request.action, request.value);
    if (_listener) {
      _listener->onFarEndCameraCommand(request.flag, static_cast<int32_t>(request.ssrc), command,
                                       static_cast<int32_t>(request.timeout));
    }
    return;
  }

  switch (request.action) {
    case KZNW::FECC_ACTION_PAN: handleAxisRequest(kPan, request.value, request.timeout); break;
    case KZNW::FECC_ACTION_TILT: handleAxisRequest(kTilt, request.value, request.timeout); break;
    case KZNW::FECC_ACTION_ZOOM: handleAxisRequest(kZoom, request.value, request.timeout); break;
    case KZNW::FECC_ACTION_MOVE: handleAxisRequest(kMove, request.value, request.timeout); break;
    default:
      KZPLAT::log(feccLogTag, KZPLAT::kLogInfo, "handleFeccRequestReceived param action unknown %x", request.action);
      break;
  }
}

void FECCManager::handleAxisRequest(Axis axis, uint32_t value, uint32_t timeout) {
  const FeccAxisRequests& requests = feccAxisRequests[axis];
  AxisState& state = _axes[axis];
  KZPLAT::log(feccLogTag, KZPLAT::kLogInfo, requests.logFormat, static_cast<int>(value), static_cast<int>(timeout));

  for (int i = 0; i < requests.count; ++i) {
    if (value != requests.continuousValues[i]) continue;
    cancelTimer(&state.receiveTimer);
    const int32_t direction = requests.continuousDirections[i];
    // Repeats of the running direction do not reach the listener; a change of direction does,
    // without a stop in between.
    if (state.state != direction && _listener) {
      _listener->onLocalCameraControl(direction, feccContinuousSpeed, feccContinuousAmount);
    }
    state.state = direction;
    // Set anew by each repeat, so stopAxis measures from the latest request, not from the start of
    // the movement.
    state.startMs = KZPLAT::currentTimeMs();
    // A deferred stop left from the previous movement would otherwise end this one early.
    cancelTimer(&state.stopTimer);
    armReceiveTimer(axis, feccReceiveIntervalMs(timeout));
    return;
  }
  // A step or an unknown value leaves the receive timer alone: cancelling it
  // would keep a moving camera going for good once the far end's repeats
  // stop.
  for (int i = 0; i < requests.count; ++i) {
    if (value != requests.stepValues[i]) continue;
    // A step is ignored while the axis is moving. It leaves the state idle, so no stop call
    // follows it.
    if (state.state == kAxisIdle && _listener) {
      _listener->onLocalCameraControl(requests.stepDirections[i], feccStepSpeed, static_cast<int32_t>(timeout));
    }
    return;
  }
  if (value == requests.stopValue) {
    cancelTimer(&state.receiveTimer);
    stopAxis(axis, true);
  }
}

void FECCManager::stopAxis(Axis axis, bool postDeferred) {
  AxisState& state = _axes[axis];
  // An idle axis is left alone, so a stop value that arrives after the receive timer has fired
  // does not give the listener a second stop.
  if (state.state == kAxisIdle) return;
  if (_listener) {
    switch (axis) {
      case kPan: _listener->onLocalCameraPanStop(); break;
      case kTilt: _listener->onLocalCameraTiltStop(); break;
      case kZoom: _listener->onLocalCameraZoomStop(); break;
      default: _listener->onLocalCameraMoveStop(); break;
    }
  }
  state.state = kAxisIdle;
  if (!postDeferred) return;
  const uint64_t moved = KZPLAT::currentTimeMs() - state.startMs;
  // The timer gets what is left, so it is due kMinMoveMs after startMs. The test comes first
  // because the unsigned difference would wrap for longer moves.
  if (moved < kMinMoveMs) armDeferredStop(axis, static_cast<uint32_t>(kMinMoveMs - moved));
}

// The caller must have cancelled the old timer, as handleAxisRequest does, because the id is
// overwritten here.
void FECCManager::armReceiveTimer(Axis axis, uint32_t ms) {
  KZPLAT::WorkQueue& queue = *_msgProcessor->getWorkQueue();
  TimerId& id = _axes[axis].receiveTimer;
  switch (axis) {
    case kPan: id = KZPLAT_POST_TIMER(queue, ms, false, this, &FECCManager::handleMainRecveTimer); break;
    case kTilt: id = KZPLAT_POST_TIMER(queue, ms, false, this, &FECCManager::handleTiltRecveTimer); break;
    case kZoom: id = KZPLAT_POST_TIMER(queue, ms, false, this, &FECCManager::handleZoomRecveTimer); break;
    default: id = KZPLAT_POST_TIMER(queue, ms, false, this, &FECCManager::handleMoveRecveTimer); break;
  }
}

void FECCManager::armDeferredStop(Axis axis, uint32_t ms) {
  KZPLAT::WorkQueue& queue = *_msgProcessor->getWorkQueue();
  TimerId& id = _axes[axis].stopTimer;
  cancelTimer(&id);
  switch (axis) {
    case kPan: id = KZPLAT_POST_TIMER(queue, ms, false, this, &FECCManager::hardwareControlStop); break;
    case kTilt: id = KZPLAT_POST_TIMER(queue, ms, false, this, &FECCManager::hardwareTiltCameraStop); break;
    case kZoom: id = KZPLAT_POST_TIMER(queue, ms, false, this, &FECCManager::hardwareZoomCameraStop); break;
    default: id = KZPLAT_POST_TIMER(queue, ms, false, this, &FECCManager::hardwareMoveRobotStop); break;
  }
}

// A fired one-shot timer's id is forgotten before anything else: timer ids
// are task addresses, and a stale one could later cancel another timer.
void FECCManager::receiveTimerFired(Axis axis) {
  _axes[axis].receiveTimer = nullptr;
  stopAxis(axis, true);
}

void FECCManager::deferredStopFired(Axis axis) {
  _axes[axis].stopTimer = nullptr;
  // False, so that one deferred stop cannot arm another.
  stopAxis(axis, false);
}

// Timer entry points, one for each axis and timer kind. handleMainRecveTimer and
// hardwareControlStop are the pan ones, despite their more general names.
void FECCManager::handleMainRecveTimer() { receiveTimerFired(kPan); }
void FECCManager::handleTiltRecveTimer() { receiveTimerFired(kTilt); }
void FECCManager::handleZoomRecveTimer() { receiveTimerFired(kZoom); }
void FECCManager::handleMoveRecveTimer() { receiveTimerFired(kMove); }
void FECCManager::hardwareControlStop() { deferredStopFired(kPan); }
void FECCManager::hardwareTiltCameraStop() { deferredStopFired(kTilt); }
void FECCManager::hardwareZoomCameraStop() { deferredStopFired(kZoom); }
void FECCManager::hardwareMoveRobotStop() { deferredStopFired(kMove); }

// Takes the address of the id so that it can clear it: cancelling twice, or cancelling a slot that
// holds no timer, does nothing.
void FECCManager::cancelTimer(TimerId* id) {
  if (*id) _msgProcessor->getWorkQueue()->cancelTimer(*id);
  *id = nullptr;
}

}  // namespace KZSERVICE
