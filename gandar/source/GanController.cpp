/*
 * Joins the conference layer to the signalling side through one process-wide object. Operations
 * from the host go down to the call manager, or to the configuration manager for settings. Reports
 * come back up through relays that log, trace and pass them to whichever of the three callbacks is
 * set. Incoming frames are stripped of their header and given to the retransmit manager; outgoing
 * payloads get a header in msgSend and leave through a callback. The managers share the user
 * information held here, and starting or answering a call or a watch needs a signalling stack to
 * exist first.
 */
#include "gandar/source/GanController.h"

#include <atomic>
#include <climits>
#include <new>
#include <utility>

#include "gandar/source/CapabilityManager.h"
#include "gandar/source/ConfigManager.h"
#include "gandar/source/GanBasicCall.h"
#include "gandar/source/GanCallManager.h"
#include "gandar/source/GanMsg.h"
#include "gandar/source/GanRetransmitMgr.h"
#include "gandar/source/GanStack.h"
#include "gandar/source/ProcChainParams.h"
#include "gandar/source/ScopedTrace.h"
#include "gandar/source/Transformer.h"
#include "gandar/source/UserInfo.h"
#include "kzplat/src/Log.h"

namespace Gandar {

namespace {

const char* const kControllerTag = "GD";
// Byte 0 holds the mark, bytes 1 and 2 fixed values, byte 3 the signalling flag and byte 4 the
// protocol flag; the payload starts at byte 5. encodeBinarys writes these positions by literal
// index, so a change here must be matched there and in decodeBinarys.
constexpr size_t kFrameHeaderLength = 5;
// First byte of a frame: encodeBinarys writes it and decodeBinarys refuses a frame that starts
// with anything else.
constexpr uint8_t kFrameMark = 0xE1;

// Set by the constructor and cleared by the destructor. It does not own the object, so whoever
// ends the controller must delete it.
GanController* gControllerInstance = nullptr;
// A copy: the text a caller handed the constructor may be gone by the time
// getInstance needs it.
std::string gControllerConfigText;
// Tells a null configuration text from an empty one, since gControllerConfigText is an empty
// string in both cases.
bool gControllerHasConfigText = false;
// Issued from the SDK thread and the service thread alike.
std::atomic<int32_t> gControllerCallIndex{0};

// The entry line of a relay and its exit line when it returns.
#define GAN_RELAY_ENTRY(fn, ...)                                     \
  KZPLAT::log(kControllerTag, KZPLAT::kLogInfo, "Enter, %s, " __VA_ARGS__); \
  ScopedTrace relayTrace(fn, 2)

}  // namespace

GanController::GanController(const char* configText) {
  // Registered before the managers are built, so that one of them asking for the instance
  // meanwhile gets this object. With a later assignment, getInstance would start building a second
  // controller.
  gControllerInstance = this;
  // The manager receives this pointer while the other members are still null, so its constructor
  // must not call back into methods that use them.
  _configManager = std::make_unique<ConfigManager>(this);
  _capabilityManager = std::make_unique<CapabilityManager>(configText);
  _callManager = std::make_unique<GanCallManager>(this);
  _userInfo = std::make_unique<UserInfo>();
  // Both values outlive this object: after a deletion, the next getInstance builds a controller
  // with the same text.
  gControllerHasConfigText = configText != nullptr;
  gControllerConfigText = configText != nullptr ? std::string(configText) : std::string();
  _retransmitMgr = std::make_unique<GanRetransmitMgr>(this);
}

GanController::~GanController() {
  // The explicit resets fix the order of destruction whatever the order of the members in the
  // class. The configuration manager goes first and the retransmit manager last, so a manager's
  // destructor that calls back here can meet members that are already null.
  _configManager.reset();
  _capabilityManager.reset();
  _callManager.reset();
  _userInfo.reset();
  _retransmitMgr.reset();
  // Tested because a controller built later may have taken over the pointer; deleting the older
  // one must not unregister the newer. As this is the last step, currentInstance still returns
  // this object while the managers are being destroyed.
  if (gControllerInstance == this) gControllerInstance = nullptr;
}

// Creates the controller on first use, or again after the last one was deleted, from the
// remembered configuration text. The test and the creation are not locked, so two threads must not
// make the first call at the same time.
GanController* GanController::getInstance() {
  if (gControllerInstance == nullptr) {
    // The constructor assigns gControllerConfigText anew, so it is handed a pointer into a
    // separate copy and not into the string it overwrites.
    const std::string text = gControllerConfigText;
    // The result of new is not stored here because the constructor registers the object in
    // gControllerInstance itself.
    new GanController(gControllerHasConfigText ? text.c_str() : nullptr);
  }
  return gControllerInstance;
}

// Unlike getInstance this creates nothing: the result is null before the first controller exists
// and after the registered one is destroyed.
GanController* GanController::currentInstance() { return gControllerInstance; }

// Sets the index counted as last issued. With 2147483646 the next two calls of newCallIndex give
// 2147483647 and then 1.
void GanController::resetCallIndexForTest(int32_t last) { gControllerCallIndex.store(last); }

int32_t GanController::newCallIndex() {
  // Tested before adding: the counter never overflows, and two threads never
  // draw the same index.
  int32_t current = gControllerCallIndex.load();
  int32_t next;
  do {
    // From 7 the next index is 8; from 2147483647, 0 or a negative value it is 1. If another
    // thread got in between, the exchange fails and loads the value it found into `current`, so
    // the next round computes from that one.
    next = current <= 0 || current == INT32_MAX ? 1 : current + 1;
  } while (!gControllerCallIndex.compare_exchange_weak(current, next));
  return next;
}

// ---------------------------------------------------------------------------
// Frames

bool GanController::decodeBinarys(const uint8_t* data, int32_t length, const uint8_t*& payload,
                                  size_t& payloadLength, uint8_t& protoFlag) {
  const char* const fn = "Gandar::GanController::decodeBinarys";
  // The outputs are cleared before any test, so after a failure the payload is null and its length
  // 0. The protocol flag can still hold the refused value when it was the flag itself that failed.
  payload = nullptr;
  payloadLength = 0;
  protoFlag = 0;
  if (data == nullptr || length <= 0) {
    KZPLAT::log(kControllerTag, KZPLAT::kLogError, "%s, [GanController::decodeBinarys] data is NULL or length:%d error",
                fn, length);
    return false;
  }
  // Tested before the header length, so a short frame with a wrong first byte is reported as an
  // unsupported type. One byte is certain to exist here, because the length was found to be above
  // 0.
  if (data[0] != kFrameMark) {
    KZPLAT::log(kControllerTag, KZPLAT::kLogError, "%s, [GanController::decodeBinarys] unsupport type. firstByte:%d",
                fn, data[0]);
    return false;
  }
  // Guards the reads of bytes 3 and 4 below. A frame of exactly 5 bytes passes and yields an empty
  // payload.
  if (static_cast<size_t>(length) < kFrameHeaderLength) {
    KZPLAT::log(kControllerTag, KZPLAT::kLogError, "%s, [GanController::decodeBinarys] frame too short. length:%d", fn,
                length);
    return false;
  }
  // Read for the error line alone; its value does not decide whether the frame is accepted, and
  // neither do bytes 1 and 2.
  const uint8_t sigFlag = data[3];
  protoFlag = data[4];
  // Flag 2 marks a control message; 1 is the other accepted kind. The flag travels on with the
  // payload so that the receiver knows how to parse it.
  if (protoFlag != 1 && protoFlag != 2) {
    KZPLAT::log(kControllerTag, KZPLAT::kLogError, "%s, [GanController::decodeBinarys] sigflag: %d protoflag: %d error",
                fn, sigFlag, protoFlag);
    return false;
  }
  // Points into the caller's buffer without copying, so the payload is valid for as long as that
  // buffer is. A frame of 12 bytes gives a payload of 7.
  payload = data + kFrameHeaderLength;
  payloadLength = static_cast<size_t>(length) - kFrameHeaderLength;
  return true;
}

// Builds the header and copies the payload behind it, so 7 payload bytes become a frame of 12. The
// largest payload is 2147483642 bytes, which with the 5 header bytes just reaches the limit of a
// signed 32-bit length. The protocol flag is written unchecked, though decodeBinarys accepts 1 and
// 2 alone.
bool GanController::encodeBinarys(const uint8_t* payload, size_t payloadLength, int32_t sigMode, uint8_t protoFlag,
                                  std::vector<uint8_t>& frame) {
  // The host takes the frame length as a signed 32-bit number.
  if (payloadLength > static_cast<size_t>(INT32_MAX) - kFrameHeaderLength) return false;
  try {
    frame.assign(payloadLength + kFrameHeaderLength, 0);
  } catch (const std::bad_alloc&) {
    // Running out of memory becomes an ordinary failure for msgSend and does not pass up as an
    // exception through the signalling code.
    KZPLAT::log(kControllerTag, KZPLAT::kLogError, "%s, [GanController::encodeBinarys] catch exception!!!",
                "Gandar::GanController::encodeBinarys");
    frame.clear();
    return false;
  }
  frame[0] = kFrameMark;
  frame[1] = 0x02;
  frame[2] = 0x01;
  // Mode 1, which msgSend routes to the surveillance callback, is written as 4; any other mode is
  // written as 1.
  frame[3] = sigMode == 1 ? 4 : 1;
  frame[4] = protoFlag;
  if (payloadLength != 0) std::copy(payload, payload + payloadLength, frame.begin() + kFrameHeaderLength);
  return true;
}

void GanController::msgReceived(uint8_t* data, int32_t* length) {
  const char* const fn = "Gandar::GanController::msgReceived";
  // A null length pointer counts as size 0 and so ends in the refusal below, where the buffer
  // stays with the caller. This test must stay ahead of the unique_ptr, which takes the buffer
  // over.
  const int32_t size = length != nullptr ? *length : 0;
  if (data == nullptr || size <= 0) {
    KZPLAT::log(kControllerTag, KZPLAT::kLogError, "%s, GanController::msgReceived data is null or length <= 0", fn);
    return;
  }
  // Ours from here on, whatever the frame holds.
  std::unique_ptr<uint8_t[]> frame(data);
  KZPLAT::log(kControllerTag, KZPLAT::kLogDebug, "%s, GanController::msgReceived Binarys[%d]", fn, size);
  const uint8_t* payload = nullptr;
  size_t payloadLength = 0;
  uint8_t protoFlag = 0;
  // A refused frame is logged and dropped; the unique_ptr frees it on this return as well.
  if (!decodeBinarys(frame.get(), size, payload, payloadLength, protoFlag)) {
    KZPLAT::log(kControllerTag, KZPLAT::kLogError, "%s, GanController::msgReceived unkown msg.", fn);
    return;
  }
  // The payload still points into the frame, which is freed when this method returns. A receiver
  // that needs the bytes later has to copy them before it returns.
  _retransmitMgr->receiveMsg(payload, payloadLength, protoFlag);
}

// Wraps a payload in a frame and hands it to the callback for its signalling mode. The first
// parameter is not used. The result is -1 when the frame cannot be built and 0 otherwise, also
// when no callback took the frame, so 0 is no proof of delivery.
int32_t GanController::msgSend(int32_t, const GanBuffer& payload, const std::string& callId, int32_t sigMode,
                               uint8_t protoFlag) {
  const char* const fn = "Gandar::GanController::msgSend";
  KZPLAT::log(kControllerTag, KZPLAT::kLogInfo, "Enter, %s, sigMode:%d, protoFlag:%d", fn, sigMode, protoFlag);
  ScopedTrace trace(fn, 2);
  // A frame per send: the callee may deliver a frame whose answer is sent
  // before this call returns.
  std::vector<uint8_t> frame;
  if (!encodeBinarys(payload.data(), payload.length(), sigMode, protoFlag, frame)) {
    KZPLAT::log(kControllerTag, KZPLAT::kLogError, "%s, GanController::msgSend encodeBinarys error!!!", fn);
    return -1;
  }
  // The callbacks take the length by pointer, so they get the address of this local variable. The
  // cast is exact because encodeBinarys keeps the frame size within 32 signed bits.
  int32_t length = static_cast<int32_t>(frame.size());
  // Mode 0 goes to the UI callback and mode 1 to the surveillance callback. One does not stand in
  // for the other: if the matching one is unset, the frame is dropped.
  if (sigMode == 0 && _uiCallBack != nullptr) {
    _uiCallBack->sendSignalMsg(1, frame.data(), &length, callId);
  } else if (sigMode == 1 && _surCallBack != nullptr) {
    _surCallBack->sendSignalMsg(frame.data(), &length, callId);
  }
  KZPLAT::log(kControllerTag, KZPLAT::kLogDebug, "%s, GanController::msgSend Binarys[%d]", fn,
              static_cast<int32_t>(frame.size()));
  return 0;
}

// ---------------------------------------------------------------------------
// Configuration and network

void GanController::setFeatureFlag(int32_t featureId, bool flag) {
  const char* const fn = "Gandar::GanController::setFeatureFlag";
  KZPLAT::log(kControllerTag, KZPLAT::kLogInfo, "Enter, %s, featureId:%d, flag:%d", fn, featureId, flag ? 1 : 0);
  ScopedTrace trace(fn, 2);
  _configManager->setFeatureFlag(featureId, flag);
}

void GanController::setConfigId(int32_t configId, const std::string& value) {
  const char* const fn = "Gandar::GanController::setConfigId";
  KZPLAT::log(kControllerTag, KZPLAT::kLogInfo, "Enter, %s, configId:%d, value:%s", fn, configId, value.c_str());
  ScopedTrace trace(fn, 2);
  // The user information is passed along so that the configuration manager can work on the same
  // object that the call manager reads in the next step. The order matters: the stack is updated
  // from the result of this call.
  _configManager->setConfigId(configId, value, _userInfo.get());
  _callManager->updateGanStack(_userInfo.get());
}

void GanController::setConfigContent(const std::string& json) {
  const char* const fn = "Gandar::GanController::setConfigContent";
  KZPLAT::log(kControllerTag, KZPLAT::kLogInfo, "Enter, %s, ", fn);
  ScopedTrace trace(fn, 2);
  // With even one call present the text is handed over as pending and not applied;
  // checkPendingConfig gives the manager the occasion to take it up later. Without calls it is
  // applied at once.
  if (_callManager->getCallCount() > 0) {
    _configManager->setPendingConfig(json);
  } else {
    _configManager->setConfigContent(json, _userInfo.get());
  }
}

// Goes to the configuration manager whether or not calls exist, unlike setConfigContent.
void GanController::forceUpdateSettings(const std::string& json) { _configManager->forceUpdateSettings(json); }

void GanController::networkChanged(const std::string& newAddress) {
  const char* const fn = "Gandar::GanController::networkChanged";
  // The configuration manager's copy is the reference for deciding whether the address changed. It
  // is replaced in the last step of this method, so it still names the former address until then.
  const std::string oldAddress = _configManager->getLocalIpAddr();
  KZPLAT::log(kControllerTag, KZPLAT::kLogInfo, "Enter, %s, IP address changed from \"%s\" into \"%s\"", fn,
              oldAddress.c_str(), newAddress.c_str());
  ScopedTrace trace(fn, 2);
  // A repeated notice ends here, before the retransmit manager is involved. Two empty addresses
  // also count as equal, so a second loss of the network in a row is ignored.
  if (newAddress == oldAddress) {
    KZPLAT::log(kControllerTag, KZPLAT::kLogWarning, "%s, IP address not change, do not process", fn);
    return;
  }
  // Decided from the text: the service queue never waits on a name server.
  if (!newAddress.empty() && !Transformer::isIpv4Address(newAddress) && !Transformer::isIpv6Address(newAddress)) {
    KZPLAT::log(kControllerTag, KZPLAT::kLogError, "%s, received unavailable address!", fn);
    // A text that is neither form of IP address changes nothing: the old address stays in force in
    // both managers and in the user information. The empty text is let through above, as it stands
    // for a lost network.
    return;
  }
  // Must come before the retransmit manager is told, because that call receives the user
  // information and should find the new address in it.
  _userInfo->setLocalIpAddr(newAddress);
  // Gets both addresses, so the receiver can tell a loss (new one empty), a return (old one empty)
  // and a move from one address to another.
  _retransmitMgr->networkChanged(oldAddress, newAddress, _userInfo.get());
  // Comes last, so code that runs inside the call above and asks the configuration manager still
  // reads the old address.
  _configManager->setLocalIpAddr(newAddress);
}

bool GanController::isRetransmitEnabled() const { return GanRetransmitMgr::isRetransmitEnabled(); }

// Counterpart of the parking in setConfigContent: offers the parked text to the configuration
// manager together with the current user information. No call count is tested here, so the caller
// chooses the moment.
void GanController::checkPendingConfig() { _configManager->checkPendingConfig(_userInfo.get()); }

void GanController::updateGanStack() { _callManager->updateGanStack(_userInfo.get()); }

// Asks the call manager afresh instead of remembering an answer, since the stack can appear or go
// with configuration and network changes.
bool GanController::hasStack() const { return _callManager->getGanStack() != nullptr; }

// Same test as hasStack plus an error line naming the operation. It suits operations that simply
// stop without a stack; callMake and callMakeAnswer use hasStack because they report the refusal
// to the host.
bool GanController::requireStack(const char* fn) const {
  if (hasStack()) return true;
  KZPLAT::log(kControllerTag, KZPLAT::kLogError, "%s, gan stack is not initialized!", fn);
  return false;
}

GanBasicCall* GanController::getCallByHandle(int32_t stackCallHandle) {
  return _callManager->getCallByHandle(stackCallHandle);
}

// Without a stack the result is -1 and `sigMode` is left as the caller set it, so the result must
// be checked before the mode is used.
int32_t GanController::getSigMode(const std::string& callId, int32_t& sigMode) {
  GanStack* stack = _callManager->getGanStack();
  return stack != nullptr ? stack->getSigMode(callId, sigMode) : -1;
}

// An empty string is the result when there is no stack, so callers need no test of their own
// before asking.
std::string GanController::findCallId(const std::string& localUri, const std::string& remoteUri,
                                      const std::string& meetingId) {
  GanStack* stack = _callManager->getGanStack();
  return stack != nullptr ? stack->findCallId(localUri, remoteUri, meetingId) : std::string();
}

// This and the pass-throughs below let a helper that holds just the controller pointer reach the
// call manager, without knowing that class itself.
bool GanController::callManagerMsgReceived(GanInnerMsg* msg, uint8_t protoFlag) {
  return _callManager->msgReceived(msg, protoFlag);
}
void GanController::callManagerNetworkDisProcess() { _callManager->networkDisProcess(); }
void GanController::callManagerStartSignalStack(UserInfo* userInfo) { _callManager->startSignalStack(userInfo); }
void GanController::callManagerUpdateGanStack(UserInfo* userInfo) { _callManager->updateGanStack(userInfo); }
void GanController::callManagerRecoveryAllCalls(const std::string& newAddress) {
  _callManager->recoveryAllCalls(newAddress);
}

// ---------------------------------------------------------------------------
// Calls

void GanController::reportRefusal(int32_t callIndex, const std::string& reason, const std::string& text) {
  // Wraps the single text in a list of one, the form the exception callback takes. Going through
  // exceptionReport gives refusals the same log line, trace and null test as other exceptions.
  exceptionReport(callIndex, reason, std::vector<std::string>{text});
}

// Refuses the call early if there is no stack, local address or local URI, and otherwise leaves it
// to the call manager. Each refusal is reported under the caller's own call index, which is how
// the host can match it to the attempt.
std::string GanController::callMake(const MakeCallParams& params, const std::string& sdpText) {
  const char* const fn = "Gandar::GanController::callMake";
  KZPLAT::log(kControllerTag, KZPLAT::kLogInfo, "Enter, %s, ", fn);
  ScopedTrace trace(fn, 2);
  if (!hasStack()) {
    // The code tells the two cases apart: SIG:4455 when there is no local address either, SIG:4456
    // when the address is known but the stack is still missing.
    reportRefusal(params.callIndex, _configManager->getLocalIpAddr().empty() ? "SIG:4455" : "SIG:4456",
                  params.calleeUri);
    return std::string();
  }
  const std::string localAddress = _userInfo->getLocalIpAddr();
  const std::string localUri = _userInfo->getUri();
  // A stack alone is not enough, as the call also needs an address and an identity to call from.
  // Here a missing address gives SIG:4456 too, unlike in the branch above.
  if (localAddress.empty() || localUri.empty()) {
    reportRefusal(params.callIndex, "SIG:4456", params.calleeUri);
    KZPLAT::log(kControllerTag, KZPLAT::kLogWarning, "%s, local addr:%s, local uri:%s", fn, localAddress.c_str(),
                localUri.c_str());
    return std::string();
  }
  std::string callId;
  // The manager answers with a reason text and fills `callId` through the reference. STATE:200 is
  // the success value; any other text goes to the host as the reason of the exception.
  const std::string reason = _callManager->processCallMake(_userInfo.get(), callId, params, sdpText);
  if (reason != "STATE:200") reportRefusal(params.callIndex, reason, params.calleeUri);
  return callId;
}

// Follows callMake but leaves out the test of the local address and URI, so once a stack exists
// those cases are up to processCallMakeAnswer.
std::string GanController::callMakeAnswer(const AnswerCallParams& params, const std::string& sdpText) {
  const char* const fn = "Gandar::GanController::callMakeAnswer";
  KZPLAT::log(kControllerTag, KZPLAT::kLogInfo, "Enter, %s, params=%s", fn, params.requestText.c_str());
  ScopedTrace trace(fn, 2);
  if (!hasStack()) {
    reportRefusal(params.callIndex, _configManager->getLocalIpAddr().empty() ? "SIG:4455" : "SIG:4456",
                  params.calleeUri);
    return std::string();
  }
  std::string callId;
  const std::string reason = _callManager->processCallMakeAnswer(_userInfo.get(), callId, params, sdpText);
  if (reason != "STATE:200") reportRefusal(params.callIndex, reason, params.calleeUri);
  return callId;
}

// Ends a call. The second parameter is not used. Without a stack the method stops after the error
// line and the host gets no state update from here.
void GanController::callDrop(int32_t callIndex, const std::string&, const std::string& reason) {
  const char* const fn = "Gandar::GanController::callDrop";
  KZPLAT::log(kControllerTag, KZPLAT::kLogInfo, "Enter, %s, callIndex[%d], reason:%s", fn, callIndex,
              reason.c_str());
  ScopedTrace trace(fn, 2);
  if (!requireStack(fn)) return;
  // False from the manager means it had no call to end. The report below then stands in for the
  // usual one: disconnected, STATE:200, and empty texts for the meeting, the URIs and the rest.
  if (!_callManager->callDrop(callIndex, reason) && _uiCallBack != nullptr) {
    // Nothing to end: the host still learns that the call is over.
    _uiCallBack->onCallStateUpdated(callIndex, CALL_STATE_DISCONNECTED, "STATE:200", "", "", "", "", "", "");
  }
}

// From here to changeMediaServer the operations go straight to the call manager. They skip the
// stack test, the entry line and the trace that callDrop has, so a missing stack or an unknown
// index is for the manager to deal with.
void GanController::callModeChanged(int32_t callIndex, int32_t callMode, bool audioMute, bool videoMute) {
  _callManager->callModeChanged(callIndex, callMode, audioMute, videoMute);
}
void GanController::updatePairId(int32_t callIndex, const std::string& pairId) {
  _callManager->updatePairId(callIndex, pairId);
}
void GanController::whiteboardStart(int32_t callIndex) { _callManager->whiteboardStart(callIndex); }
void GanController::whiteboardStop(int32_t callIndex) { _callManager->whiteboardStop(callIndex); }
void GanController::contentliveStart(int32_t callIndex, int32_t mode, bool enableAnnotation) {
  _callManager->contentliveStart(callIndex, mode, enableAnnotation);
}
void GanController::contentliveStop(int32_t callIndex, int32_t mode) { _callManager->contentliveStop(callIndex, mode); }
void GanController::annotationStart(int32_t callIndex) { _callManager->annotationStart(callIndex); }
void GanController::annotationStop(int32_t callIndex) { _callManager->annotationStop(callIndex); }
void GanController::recordCtrlStart(int32_t callIndex, const std::string& remoteUri, bool isTransfer) {
  _callManager->recordCtrlStart(callIndex, remoteUri, isTransfer);
}
void GanController::recordCtrlStop(int32_t callIndex, const std::string& remoteUri) {
  _callManager->recordCtrlStop(callIndex, remoteUri);
}
void GanController::recordCtrlOperate(int32_t callIndex, const std::string& remoteUri, const std::string& operType) {
  _callManager->recordCtrlOperate(callIndex, remoteUri, operType);
}
void GanController::liveCtrlStart(int32_t callIndex, const std::string& liveId) {
  _callManager->liveCtrlStart(callIndex, liveId);
}
void GanController::liveCtrlStop(int32_t callIndex) { _callManager->liveCtrlStop(callIndex); }
void GanController::terminateRecord(int32_t callIndex, const std::string& remoteUri, bool isRecording) {
  _callManager->terminateRecord(callIndex, remoteUri, isRecording);
}
void GanController::checkRecord(int32_t callIndex, const std::string& remoteUri, const std::string& reason) {
  _callManager->checkRecord(callIndex, remoteUri, reason);
}
void GanController::addOtherCallee(int32_t callIndex, const std::string& ae,
                                   const std::map<std::string, std::vector<std::string>>& callees,
                                   std::string callType) {
  // The call type arrives by value and is moved on, which spares a second copy; it must not be
  // read after this line.
  _callManager->addOtherCallee(callIndex, ae, callees, std::move(callType));
}
void GanController::cancelAddCallee(int32_t callIndex, const std::vector<std::string>& callees) {
  _callManager->cancelAddCallee(callIndex, callees);
}
void GanController::dialDtmf(int32_t callIndex, const std::string& targetUri, const std::string& digits) {
  _callManager->dialDtmf(callIndex, targetUri, digits);
}
void GanController::mute(int32_t callIndex, int32_t procId, bool mute, int32_t mr, bool updateChains) {
  _callManager->mute(callIndex, procId, mute, mr, updateChains);
}
int32_t GanController::orientationChanged(int32_t orientation) {
  // Stored first through the static setter, so that whatever the call manager does next can
  // already read the new orientation from the configuration. The setter needs no instance, and the
  // value is kept even if no call exists.
  ConfigManager::setOrientation(orientation);
  return _callManager->orientationChanged(orientation);
}
void GanController::callEventNotify(int32_t callIndex, const std::string& remoteUri, int32_t eventType,
                                    const std::string& content) {
  _callManager->callEventNotify(callIndex, remoteUri, eventType, content);
}
void GanController::setForcedFocus(int32_t callIndex, bool focus) { _callManager->setForcedFocus(callIndex, focus); }
void GanController::sendInformation(int32_t callIndex, const std::vector<std::string>& destinations,
                                    const std::string& data) {
  _callManager->sendInformation(callIndex, destinations, data);
}
// Tolerates a missing user information, which is the state early in the constructor and after the
// destructor has reset it. The relays into the call manager have no such test.
std::string GanController::getLocalUri() { return _userInfo != nullptr ? _userInfo->getUri() : std::string(); }
// The manager's result is returned unchanged, so its 0 for an index without a conference call
// reaches the host as it is.
int32_t GanController::updateRoster(int32_t callIndex, const std::map<std::string, std::string>& roster) {
  return _callManager->updateRoster(callIndex, roster);
}
void GanController::recoverCall(int32_t callIndex) { _callManager->recoverCall(callIndex); }
void GanController::noMediaFlowTimeout(int32_t callIndex, int32_t isUdpBlocked, bool isLocalDisconnect) {
  _callManager->noMediaFlowTimeout(callIndex, isUdpBlocked, isLocalDisconnect);
}
void GanController::changeMediaServer(int32_t callIndex, const std::string& oldAddress) {
  _callManager->changeMediaServer(callIndex, oldAddress);
}

// Needs a stack, a local address and a local URI, like callMake. A refusal is written to the log
// and nothing else: neither the UI callback nor the surveillance callback hears of it.
void GanController::startWatch(int32_t callIndex, std::vector<SurvTarget> watchList) {
  const char* const fn = "Gandar::GanController::startWatch";
  KZPLAT::log(kControllerTag, KZPLAT::kLogInfo, "Enter, %s, callIndex[%d], surList size:%d", fn, callIndex,
              static_cast<int>(watchList.size()));
  ScopedTrace trace(fn, 2);
  if (!requireStack(fn)) return;
  // Read from the user information, the same object that is handed to the call manager below, so
  // the manager starts with both values present.
  if (_userInfo->getLocalIpAddr().empty() || _userInfo->getUri().empty()) {
    KZPLAT::log(kControllerTag, KZPLAT::kLogError, "%s, localIpAddr empty or localUri empty !", fn);
    return;
  }
  // The list is moved into the call, which is why its size is logged at the top and not
  // afterwards.
  _callManager->startWatch(callIndex, _userInfo.get(), std::move(watchList));
}

void GanController::stopWatch(int32_t callIndex, std::vector<SurvTarget> watchList) {
  // Stopping needs the stack but not the address or the URI, so a watch can still be ended after
  // the network is lost.
  if (requireStack("Gandar::GanController::stopWatch")) _callManager->stopWatch(callIndex, std::move(watchList));
}

// Shared body of startMonitor and stopMonitor, which differ in the name they log and in the
// manager method they call. The method comes in as a member pointer, so both must keep the
// signature of an index followed by a list of URIs.
void GanController::forwardMonitor(const char* fn, int32_t callIndex, const std::vector<std::string>& uriList,
                                   void (GanCallManager::*operation)(int32_t, const std::vector<std::string>&)) {
  KZPLAT::log(kControllerTag, KZPLAT::kLogInfo, "Enter, %s, callIndex[%d], uriList size:%d", fn, callIndex,
              static_cast<int>(uriList.size()));
  ScopedTrace trace(fn, 2);
  // get() is needed because unique_ptr offers no ->* operator. Without a stack requireStack writes
  // the error line and the list is dropped.
  if (requireStack(fn)) (_callManager.get()->*operation)(callIndex, uriList);
}

void GanController::startMonitor(int32_t callIndex, const std::vector<std::string>& uriList) {
  forwardMonitor("Gandar::GanController::startMonitor", callIndex, uriList, &GanCallManager::startMonitor);
}

void GanController::stopMonitor(int32_t callIndex, const std::vector<std::string>& uriList) {
  forwardMonitor("Gandar::GanController::stopMonitor", callIndex, uriList, &GanCallManager::stopMonitor);
}

// ---------------------------------------------------------------------------
// Relays

void GanController::exceptionReport(int32_t callIndex, const std::string& reason,
                                    const std::vector<std::string>& list) {
  const char* const fn = "Gandar::GanController::exceptionReport";
  // The macro logs the entry and leaves a ScopedTrace that lasts until the method returns, so the
  // callback runs inside the traced span. The name is given twice: once for the trace and once as
  // the first value of the format.
  GAN_RELAY_ENTRY(fn, "callIndex[%d], strException=%s", fn, callIndex, reason.c_str());
  // The test for a null callback recurs in the relays below. Reports that arrive before the host
  // sets its callback are logged and then dropped, not stored for later.
  if (_uiCallBack != nullptr) _uiCallBack->onExceptionReport(callIndex, reason, list);
}

// The fifth parameter has no name and is not passed on, so a caller's value for it does not reach
// the host.
void GanController::callStateChanged(int32_t callIndex, CallState state, const std::string& reason,
                                     const std::string& meetingId, const std::string&, const std::string& localUri,
                                     const std::string& remoteUri, const std::string& vc, const std::string& automute,
                                     const std::string& commonStr) {
  const char* const fn = "Gandar::GanController::callStateChanged";
  // The first part must be a string literal, since the macro joins it to its own prefix at compile
  // time. The temporary string from getStr lives until the log call ends, so using its c_str here
  // is sound.
  GAN_RELAY_ENTRY(fn,
                  "callIndex[%d], state:%s, dis_reason:%s, remoteUri:%s, vc:%s, automute:%s, localUri:%s, "
                  "commonStr:%s",
                  fn, callIndex, Transformer::getStr(state).c_str(), reason.c_str(), remoteUri.c_str(), vc.c_str(),
                  automute.c_str(), localUri.c_str(), commonStr.c_str());
  if (_uiCallBack != nullptr) {
    // The order differs from the log line above: meeting, local URI and remote URI come before the
    // rest. These are neighbouring strings, so the compiler would not notice two of them swapped.
    _uiCallBack->onCallStateUpdated(callIndex, state, reason, meetingId, localUri, remoteUri, vc, automute, commonStr);
  }
}

void GanController::recordStateChanged(int32_t callIndex, const std::string& remoteUri, int32_t state,
                                       const std::string& reason, bool isRecorded, bool isTransfer) {
  const char* const fn = "Gandar::GanController::recordStateChanged";
  GAN_RELAY_ENTRY(fn, "callIndex[%d],eState:%d,reason:%s", fn, callIndex, state, reason.c_str());
  // The recorded and transfer flags are not in the log line, but the host receives both.
  if (_uiCallBack != nullptr) {
    _uiCallBack->onRecordStateChanged(callIndex, remoteUri, state, reason, isRecorded, isTransfer);
  }
}

void GanController::whiteboardStateChanged(int32_t callIndex, const std::string& data, const std::string& reason) {
  const char* const fn = "Gandar::GanController::whiteboardStateChanged";
  // The format is an empty literal because the macro needs something to join to its prefix; the
  // line then shows the name alone. The data and the reason are passed on without being logged.
  GAN_RELAY_ENTRY(fn, "", fn);
  if (_uiCallBack != nullptr) _uiCallBack->onWhiteboardStateChanged(callIndex, data, reason);
}

void GanController::dualStreamStateChanged(int32_t callIndex, int32_t state, int32_t mode,
                                           const std::string& reason) {
  const char* const fn = "Gandar::GanController::dualStreamStateChanged";
  GAN_RELAY_ENTRY(fn, "", fn);
  if (_uiCallBack != nullptr) _uiCallBack->onDualStreamStateChanged(callIndex, state, mode, reason);
}

void GanController::callIncoming(int32_t callIndex, const std::string& localUri, const std::string& remoteUri,
                                 const std::string& remoteNumber, const std::string& remoteName, int32_t callMode,
                                 const std::string& append, const std::string& remoteType, bool autoAnswer,
                                 bool forceAutoAnswer, std::string triggerBy, const std::string& commonStr) {
  const char* const fn = "Gandar::GanController::callIncoming";
  // The trigger text is logged before it is moved into the callback below. Reversing the two steps
  // would log a string whose content is gone.
  GAN_RELAY_ENTRY(fn,
                  "strLocalUri=%s, strRemoteUri=%s, strRemoteType=%s, callMode=%d, strRemoteName=%s, "
                  "strRemoteNumber=%s, forceAutoAnswer=%d, triggerBy=%s, commonStr=%s",
                  fn, localUri.c_str(), remoteUri.c_str(), remoteType.c_str(), callMode, remoteName.c_str(),
                  remoteNumber.c_str(), forceAutoAnswer ? 1 : 0, triggerBy.c_str(), commonStr.c_str());
  if (_uiCallBack != nullptr) {
    _uiCallBack->onCallIncoming(callIndex, localUri, remoteUri, remoteNumber, remoteName, callMode, append,
                                remoteType, autoAnswer, forceAutoAnswer, std::move(triggerBy), commonStr);
  }
}

void GanController::callAdding(int32_t callIndex, const std::string& localUri, const std::string& remoteUri,
                               const std::string& remoteNumber, const std::string& remoteName, int32_t callMode,
                               const std::string& append, std::string groupVc, const std::string& remoteType,
                               bool autoAnswer, bool forceAutoAnswer, std::string triggerBy,
                               const std::string& commonStr) {
  const char* const fn = "Gandar::GanController::callAdding";
  // Differs from callIncoming in carrying a group text, which goes to the host but not into this
  // line.
  GAN_RELAY_ENTRY(fn, "strLocalUri=%s, strRemoteUri=%s, strRemoteType=%s, forceAutoAnswer=%d, triggerBy=%s, commonStr:%s",
                  fn, localUri.c_str(), remoteUri.c_str(), remoteType.c_str(), forceAutoAnswer ? 1 : 0,
                  triggerBy.c_str(), commonStr.c_str());
  if (_uiCallBack != nullptr) {
    // Both by-value strings are moved here, after their last use above; the host's callback
    // becomes their holder.
    _uiCallBack->onCallAdding(callIndex, localUri, remoteUri, remoteNumber, remoteName, callMode, append,
                              std::move(groupVc), remoteType, autoAnswer, forceAutoAnswer, std::move(triggerBy),
                              commonStr);
  }
}

void GanController::callEventReport(int32_t callIndex, int32_t eventType, const std::string& content) {
  const char* const fn = "Gandar::GanController::callEventReport";
  GAN_RELAY_ENTRY(fn, "", fn);
  if (_uiCallBack != nullptr) _uiCallBack->onCallEventReport(callIndex, eventType, content);
}

void GanController::confereeStateChange(int32_t callIndex, ConfereeInfo* info) {
  const char* const fn = "Gandar::GanController::confereeStateChange";
  GAN_RELAY_ENTRY(fn, "callIndex[%d]", fn, callIndex);
  // The pointer is passed through untouched and not dereferenced here, so a null one reaches the
  // host as null. Ownership does not change in this method.
  if (_uiCallBack != nullptr) _uiCallBack->onConfereeStateChange(callIndex, info);
}

void GanController::DetectNat(const std::string& natType, const std::string& natAddr, int32_t symmetricStep) {
  const char* const fn = "Gandar::GanController::DetectNat";
  GAN_RELAY_ENTRY(fn, "", fn);
  // The one UI relay here without a call index: the result describes the network, not a particular
  // call.
  if (_uiCallBack != nullptr) _uiCallBack->onDetectNat(natType, natAddr, symmetricStep);
}

void GanController::confMgmtStateChanged(int32_t callIndex, const std::string& operation, const ConfMgmtInfo& info) {
  const char* const fn = "Gandar::GanController::confMgmtStateChanged";
  // The record's text form is already cut to 2047 characters.
  GAN_RELAY_ENTRY(fn, "callIndex[%d]: operation:%s, confInfo:%s", fn, callIndex, operation.c_str(),
                  info.toString().c_str());
  // The callback gets the full record by reference, while the line above holds just its shortened
  // text form. Nothing is lost to the host by the cut.
  if (_uiCallBack != nullptr) _uiCallBack->onConfMgmtStateChanged(callIndex, operation, info);
}

void GanController::ccsNotification(int32_t callIndex, int32_t waitingLength) {
  const char* const fn = "Gandar::GanController::ccsNotification";
  GAN_RELAY_ENTRY(fn, "callIndex[%d]: waitingLength:%d", fn, callIndex, waitingLength);
  if (_uiCallBack != nullptr) _uiCallBack->onCcsNotification(callIndex, waitingLength);
}

void GanController::imNotification(int32_t callIndex, std::string message) {
  const char* const fn = "Gandar::GanController::imNotification";
  GAN_RELAY_ENTRY(fn, "callIndex[%d]: msg:%s", fn, callIndex, message.c_str());
  // The message is moved on after it was logged in full, so it cannot be used below this line.
  if (_uiCallBack != nullptr) _uiCallBack->onImNotification(callIndex, std::move(message));
}

void GanController::information(int32_t callIndex, const std::string& info) {
  const char* const fn = "Gandar::GanController::information";
  GAN_RELAY_ENTRY(fn, "callIndex[%d]: info:%s", fn, callIndex, info.c_str());
  if (_uiCallBack != nullptr) _uiCallBack->onInformation(callIndex, info);
}

void GanController::onAnnotationStateChanged(int32_t callIndex, int32_t state, const std::string& url,
                                             const std::string& code, bool isStart, const std::string& globalCode) {
  const char* const fn = "Gandar::GanController::onAnnotationStateChanged";
  GAN_RELAY_ENTRY(fn, "", fn);
  // None of these values appear in the entry line, so the log shows that a change happened but not
  // which one.
  if (_uiCallBack != nullptr) _uiCallBack->onAnnotationStateChanged(callIndex, state, url, code, isStart, globalCode);
}

void GanController::recordStatusNotification(int32_t callIndex, bool start, std::string recName, std::string uri,
                                             std::string status) {
  const char* const fn = "Gandar::GanController::recordStatusNotification";
  GAN_RELAY_ENTRY(fn, "callIndex[%d]: %s %s %s record status[%s].", fn, callIndex, recName.c_str(), uri.c_str(),
                  start ? "start" : "stop", status.c_str());
  // The three strings are moved together, after the entry line has read them. The call index and
  // the flag are plain values and stay usable.
  if (_uiCallBack != nullptr) {
    _uiCallBack->onRecordStatusNotification(callIndex, start, std::move(recName), std::move(uri), std::move(status));
  }
}

void GanController::liveStatusNotification(int32_t callIndex, bool start, std::string liveName, std::string uri) {
  const char* const fn = "Gandar::GanController::liveStatusNotification";
  GAN_RELAY_ENTRY(fn, "callIndex[%d]: %s %s living.", fn, callIndex, liveName.c_str(), uri.c_str());
  if (_uiCallBack != nullptr) {
    // As in recordStatusNotification, the strings are given away here and must not be logged
    // afterwards.
    _uiCallBack->onLiveStatusNotification(callIndex, start, std::move(liveName), std::move(uri));
  }
}

void GanController::operateRecordAck(int32_t callIndex, const std::string& remoteUri, const std::string& operType,
                                     const std::string& reason) {
  const char* const fn = "Gandar::GanController::operateRecordAck";
  GAN_RELAY_ENTRY(fn, "callIndex[%d],remoteUri:%s, operType:%s, reason:%s", fn, callIndex, remoteUri.c_str(),
                  operType.c_str(), reason.c_str());
  if (_uiCallBack != nullptr) _uiCallBack->onOperateRecordAck(callIndex, remoteUri, operType, reason);
}

void GanController::needChangeCallModeNotifcation(int32_t callIndex, int32_t callMode, const std::string& reason) {
  const char* const fn = "Gandar::GanController::needChangeCallModeNotifcation";
  GAN_RELAY_ENTRY(fn, "callIndex[%d]: callMode:%d, reason:%s", fn, callIndex, callMode, reason.c_str());
  // Passes the wish to the host and changes no mode itself; the change takes effect if the host
  // comes back through callModeChanged.
  if (_uiCallBack != nullptr) _uiCallBack->onNeedChangeCallModeNotifcation(callIndex, callMode, reason);
}

void GanController::onConfAuxPropNotification(int32_t callIndex, const std::string& confAuxProperties) {
  const char* const fn = "Gandar::GanController::onConfAuxPropNotification";
  GAN_RELAY_ENTRY(fn, "callIndex[%d]: confAuxProp:%s", fn, callIndex, confAuxProperties.c_str());
  if (_uiCallBack != nullptr) _uiCallBack->onConfAuxPropNotification(callIndex, confAuxProperties);
}

void GanController::procChainOpen(int32_t callIndex, uint32_t procChainId, ProcChainParams* params) {
  // Has to come before the entry line, which calls toString on the parameters. A null pointer
  // therefore ends the relay without a log line, a trace or a callback.
  if (params == nullptr) return;
  const char* const fn = "Gandar::GanController::procChainOpen";
  GAN_RELAY_ENTRY(fn, "%s, %s", fn, Transformer::getProcChainIdStr(static_cast<int32_t>(procChainId)).c_str(),
                  params->toString().c_str());
  // The processing chain relays go to the media callback, so a host that set the UI callback alone
  // does not get them.
  if (_mpCallBack != nullptr) _mpCallBack->procChainOpen(callIndex, procChainId, params);
}

void GanController::procChainClose(int32_t callIndex, uint32_t procChainId) {
  const char* const fn = "Gandar::GanController::procChainClose";
  // The id is turned into a name for the log, while the callback gets the number itself. The cast
  // to a signed value serves the name lookup alone.
  GAN_RELAY_ENTRY(fn, "%s", fn, Transformer::getProcChainIdStr(static_cast<int32_t>(procChainId)).c_str());
  if (_mpCallBack != nullptr) _mpCallBack->procChainClose(callIndex, procChainId);
}

void GanController::procChainStart(int32_t callIndex, uint32_t procChainId) {
  const char* const fn = "Gandar::GanController::procChainStart";
  GAN_RELAY_ENTRY(fn, "%s", fn, Transformer::getProcChainIdStr(static_cast<int32_t>(procChainId)).c_str());
  if (_mpCallBack != nullptr) _mpCallBack->procChainStart(callIndex, procChainId);
}

void GanController::procChainStop(int32_t callIndex, uint32_t procChainId) {
  const char* const fn = "Gandar::GanController::procChainStop";
  GAN_RELAY_ENTRY(fn, "%s", fn, Transformer::getProcChainIdStr(static_cast<int32_t>(procChainId)).c_str());
  if (_mpCallBack != nullptr) _mpCallBack->procChainStop(callIndex, procChainId);
}

void GanController::procChainUpdate(int32_t callIndex, uint32_t procChainId, ProcChainParams* params) {
  // The entry line here does not touch the parameters; the test keeps a null pointer from reaching
  // the media callback, as procChainOpen does.
  if (params == nullptr) return;
  const char* const fn = "Gandar::GanController::procChainUpdate";
  GAN_RELAY_ENTRY(fn, "callIndex[%d], eProcId=%d, %s", fn, callIndex, static_cast<int32_t>(procChainId),
                  Transformer::getProcChainIdStr(static_cast<int32_t>(procChainId)).c_str());
  if (_mpCallBack != nullptr) _mpCallBack->procChainUpdate(callIndex, procChainId, params);
}

void GanController::onWatchConfStateChanged(int32_t callIndex, const std::string& vcNumber, int32_t state,
                                            const std::string& reason) {
  const char* const fn = "Gandar::GanController::onWatchConfStateChanged";
  GAN_RELAY_ENTRY(fn, "callIndex:%d, vcNumber:%s, state:%d, reason:%s", fn, callIndex, vcNumber.c_str(), state,
                  reason.c_str());
  // The watch reports go to the surveillance callback and to neither of the other two.
  if (_surCallBack != nullptr) _surCallBack->onWatchConfStateChanged(callIndex, vcNumber, state, reason);
}

void GanController::onWatchIPCStateChanged(int32_t callIndex, const std::string& confNum, SurvTarget target,
                                           int32_t state, const std::string& reason) {
  const char* const fn = "Gandar::GanController::onWatchIPCStateChanged";
  GAN_RELAY_ENTRY(fn, "callIndex:%d, confNum:%s, surID:%s, state:%d, reason:%s", fn, callIndex, confNum.c_str(),
                  target.toString().c_str(), state, reason.c_str());
  // The target came by value and is moved here; its text form was taken in the entry line, while
  // it was still whole.
  if (_surCallBack != nullptr) _surCallBack->onWatchIPCStateChanged(callIndex, confNum, std::move(target), state, reason);
}

void GanController::onSurvMediaParamReady(int32_t callIndex, std::map<int32_t, ProcChainParams*>* params) {
  // Passed on without an entry line or a trace, unlike the other relays. The map and the
  // parameters in it stay where they are: the callback gets the caller's own pointer, not a copy.
  if (_surCallBack != nullptr) _surCallBack->onSurvMediaParamReady(callIndex, params);
}

void GanController::procSurvChainClose(int32_t callIndex, uint32_t procChainId) {
  const char* const fn = "Gandar::GanController::procSurvChainClose";
  GAN_RELAY_ENTRY(fn, "callIndex[%d], ProdId[%s]", fn, callIndex,
                  Transformer::getProcChainIdStr(static_cast<int32_t>(procChainId)).c_str());
  // Surveillance chains close through their own callback; procChainClose sends the same kind of
  // notice for the others to the media callback.
  if (_surCallBack != nullptr) _surCallBack->procSurvChainClose(callIndex, procChainId);
}

#undef GAN_RELAY_ENTRY

}  // namespace Gandar
