/*
 * Turns the traffic around a conference manager into text that a test can compare. The fixture
 * builds the processor and the collector, then start() creates the manager on the service queue.
 * From there the manager's calls to the listener, the provider callback, the collector and the
 * recording controller, and the dual-stream events it publishes, append lines to the same log, so
 * the order between different neighbours can be checked as well as the content. A test acts
 * through onService() or publish(), both of which wait, and reads the log afterwards; that wait
 * stands in for a lock. Structures too large for a line are copied into vectors beside it.
 */
#pragma once

// Doubles around the conference manager: a listener, a provider callback
// and a statistics collector that record what reaches them as
// "name(args)" lines in one shared log, and a fixture that runs the manager
// on a real message processor's "KZSRV_PROC" under the test clock.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gandar/source/GanControlInterface.h"
#include "kzplat/src/Clock.h"
#include "kzplat/src/LogCapture.h"
#include "kzplat/src/WorkQueue.h"
#include "service/src/capability/BandwidthTable.h"
#include "service/src/capability/CodecResourceManager.h"
#include "service/src/common/EventArgRecords.h"
#include "service/src/common/IKZServiceListener.h"
#include "service/src/common/KZMessageProcessor.h"
#include "service/src/conference/CallInfo.h"
#include "service/src/conference/Conference.h"
#include "service/src/conference/ConferenceManager.h"
#include "service/src/statistics/StatisticsCollector.h"
#include "service/src/util/KZServiceSettings.h"
#include "service/src/util/SDKSettingsManager.h"
#include "service/src/util/SettingsKeyTable.h"
#include "service/tests/CapabilityTestSupport.h"

namespace KZSERVICE {
namespace confmgrtest {

// Every reached call, in order. Written and read on "KZSRV_PROC" or after
// the tasks that wrote it were waited for.
struct ConfMgrLog {
  // No mutex guards this, so a read from the test thread has to follow a wait on the queue, as
  // onService() and publish() provide.
  std::vector<std::string> lines;
  void add(std::string line) { lines.push_back(std::move(line)); }
  // The lines that start with the prefix.
  std::vector<std::string> starting(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const std::string& line : lines) {
      // A line shorter than the prefix is compared at its full length and simply doesn't match.
      // The prefix "onCallState" selects both onCallStateUpdated and onCallStateNotify; include
      // the opening bracket to get just one of them. An empty prefix returns the whole log.
      if (line.compare(0, prefix.size(), prefix) == 0) out.push_back(line);
    }
    return out;
  }
  // Position of the first line equal to `line`, or -1.
  int indexOf(const std::string& line) const {
    // The match covers the arguments too, so "onCallEnd(1,m)" doesn't find "onCallEnd(1,)". The
    // result -1 is smaller than any position: a check that one index is below another also passes
    // when the first line is absent, so test it for -1 first.
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i] == line) return static_cast<int>(i);
    }
    return -1;
  }
};

// Taking int64_t lets one function serve the different argument types: true prints as 1 and false
// as 0, an int32_t of -1 stays "-1", and a uint32_t of 4294967295 keeps its unsigned value.
inline std::string confMgrNum(int64_t value) { return std::to_string(value); }
// The texts joined with ";", in brackets.
inline std::string confMgrJoin(const std::vector<std::string>& texts) {
  std::string out = "[";
  // The separator goes before each text but the first: {"a","b"} gives "[a;b]" and an empty list
  // gives "[]". Texts go in unescaped.
  for (size_t i = 0; i < texts.size(); ++i) out += (i ? ";" : "") + texts[i];
  return out + "]";
}

// Lines carry the short arguments, while the vectors keep copies of whole records for closer
// checks. Record and line are written in the same call, so the nth entry of a vector belongs to
// the nth line of that name.
class ConfMgrListener : public IKZServiceListener {
 public:
  // The log is borrowed, not owned, and is used without a null check, so it must be valid for as
  // long as calls can arrive.
  explicit ConfMgrListener(ConfMgrLog* log) : _log(log) {}

  // Frames handed for sending, copied.
  std::vector<std::vector<uint8_t>> frames;
  // Full records, because the logged line shows only the index and the remote URI.
  std::vector<CallInfo> invitations;
  std::vector<ConfMgmtState> confMgmtStates;
  std::vector<BulkRosterChange> bulkRosters;
  // One entry per notification, so an emptied stream list appears as an empty inner vector rather
  // than as nothing.
  std::vector<std::vector<UILayoutInfo>> streamLists;

  // The bytes are copied during the call, which lets a test parse a frame after the sender's
  // buffer is gone. The length must not be negative, since it bounds the copied range. A 12-byte
  // frame with context 3 that isn't flagged logs "onCallMsgSendRequest(12,3,0)"; the content is
  // only in `frames`.
  void onCallMsgSendRequest(const uint8_t* data, const int32_t& length, int32_t context, bool isSurv) override {
    frames.emplace_back(data, data + length);
    _log->add("onCallMsgSendRequest(" + confMgrNum(length) + "," + confMgrNum(context) + "," + confMgrNum(isSurv) +
              ")");
  }
  void onCallException(int32_t callIndex, const std::string& exception, int32_t value) override {
    _log->add("onCallException(" + confMgrNum(callIndex) + "," + exception + "," + confMgrNum(value) + ")");
  }
  // Differs from onCallStateNotify by the trailing `common` text. Empty texts still keep their
  // commas, so the position of an argument in the line doesn't shift:
  // "onCallStateUpdated(1,2,,m,u,v,)" has an empty reason and an empty common.
  void onCallStateUpdated(int32_t callIndex, int32_t state, const std::string& reason, const std::string& meetingId,
                          const std::string& remoteUri, const std::string& vc, const std::string& common) override {
    _log->add("onCallStateUpdated(" + confMgrNum(callIndex) + "," + confMgrNum(state) + "," + reason + "," +
              meetingId + "," + remoteUri + "," + vc + "," + common + ")");
  }
  void onCallStateNotify(int32_t callIndex, int32_t state, const std::string& reason, const std::string& meetingId,
                         const std::string& remoteUri, const std::string& vc) override {
    _log->add("onCallStateNotify(" + confMgrNum(callIndex) + "," + confMgrNum(state) + "," + reason + "," +
              meetingId + "," + remoteUri + "," + vc + ")");
  }
  void onWhiteboardStateChanged(int32_t callIndex, const std::string& data, const std::string& reason) override {
    _log->add("onWhiteboardStateChanged(" + confMgrNum(callIndex) + "," + data + "," + reason + ")");
  }
  void onRecordStateChanged(const std::string& uri, int32_t state, const std::string& reason, bool rec) override {
    _log->add("onRecordStateChanged(" + uri + "," + confMgrNum(state) + "," + reason + "," + confMgrNum(rec) + ")");
  }
  void onCallInvitation(int32_t index, const CallInfo& info) override {
    invitations.push_back(info);
    _log->add("onCallInvitation(" + confMgrNum(index) + "," + info.remoteUri + ")");
  }
  void onCallAdding(int32_t callIndex, const CallAddingInfo& added) override {
    _log->add("onCallAdding(" + confMgrNum(callIndex) + "," + added.remoteUri + "," + added.remoteType + "," +
              added.groupVc + "," + confMgrNum(added.callMode) + "," + confMgrNum(added.autoAnswer) + ")");
  }
  void onConfereeStateChanged(int32_t callIndex, const ConfereeResult& result) override {
    _log->add("onConfereeStateChanged(" + confMgrNum(callIndex) + "," + result.uri + "," +
              confMgrNum(result.isSuccess) + "," + result.reason + "," + confMgrNum(result.callMode) + ")");
  }
  // This line and the one from onCallReplaceNotify share the prefix "onCallReplace", so a search
  // for either needs the longer name. The replaced call's index comes first, then the index of the
  // call that takes its place.
  void onCallReplaced(int32_t replaced, int32_t callIndex, int32_t mode, const std::string& meetingId,
                      const std::string& remoteUri, const std::string& vc, const std::string& common) override {
    _log->add("onCallReplaced(" + confMgrNum(replaced) + "," + confMgrNum(callIndex) + "," + confMgrNum(mode) + "," +
              meetingId + "," + remoteUri + "," + vc + "," + common + ")");
  }
  void onCallReplaceNotify(int32_t replaced, int32_t callIndex, int32_t mode, const std::string& meetingId,
                           const std::string& remoteUri, const std::string& vc) override {
    _log->add("onCallReplaceNotify(" + confMgrNum(replaced) + "," + confMgrNum(callIndex) + "," + confMgrNum(mode) +
              "," + meetingId + "," + remoteUri + "," + vc + ")");
  }
  // The state itself isn't printed; look it up in `confMgmtStates` at the same position as this
  // line among its kind.
  void onConfMgmtStateChanged(int32_t callIndex, const std::string& operation, const ConfMgmtState& state) override {
    confMgmtStates.push_back(state);
    _log->add("onConfMgmtStateChanged(" + confMgrNum(callIndex) + "," + operation + ")");
  }
  void onCallLocalUri(int32_t callIndex, std::string localUri) override {
    _log->add("onCallLocalUri(" + confMgrNum(callIndex) + "," + localUri + ")");
  }
  void onCcsNotification(int32_t callIndex, const std::string& text) override {
    _log->add("onCcsNotification(" + confMgrNum(callIndex) + "," + text + ")");
  }
  void onImNotification(int32_t callIndex, std::string text) override {
    _log->add("onImNotification(" + confMgrNum(callIndex) + "," + text + ")");
  }
  void onInformation(int32_t callIndex, const std::string& text) override {
    _log->add("onInformation(" + confMgrNum(callIndex) + "," + text + ")");
  }
  // The two overloads share a name, so the logged name ends in the number of parameters, 5 here
  // and 4 below, which keeps them apart in the log.
  void onRecordStatusNotification(int32_t callIndex, int32_t flag, std::string a, std::string b,
                                  std::string c) override {
    _log->add("onRecordStatusNotification5(" + confMgrNum(callIndex) + "," + confMgrNum(flag) + "," + a + "," + b +
              "," + c + ")");
  }
  void onRecordStatusNotification(int32_t callIndex, int32_t flag, std::string a, std::string b) override {
    _log->add("onRecordStatusNotification4(" + confMgrNum(callIndex) + "," + confMgrNum(flag) + "," + a + "," + b +
              ")");
  }
  void onLiveStatusNotification(int32_t callIndex, int32_t flag, std::string a, std::string b) override {
    _log->add("onLiveStatusNotification(" + confMgrNum(callIndex) + "," + confMgrNum(flag) + "," + a + "," + b + ")");
  }
  void onAnnotationStateChanged(int32_t callIndex, int32_t state, const std::string& url, const std::string& reason,
                                bool isStart, const std::string& global) override {
    _log->add("onAnnotationStateChanged(" + confMgrNum(callIndex) + "," + confMgrNum(state) + "," + url + "," +
              reason + "," + confMgrNum(isStart) + "," + global + ")");
  }
  void onOperateRecordAck(const std::string& json) override { _log->add("onOperateRecordAck(" + json + ")"); }
  // The spelling must stay equal to the interface's method, because `override` rejects a name that
  // overrides nothing. Expected lines in tests need the same spelling.
  void onNeedChangeCallModeNotifcation(int32_t callIndex, int32_t a, int32_t b) override {
    _log->add("onNeedChangeCallModeNotifcation(" + confMgrNum(callIndex) + "," + confMgrNum(a) + "," +
              confMgrNum(b) + ")");
  }
  void onConfAuxPropNotification(int32_t callIndex, const std::string& text) override {
    _log->add("onConfAuxPropNotification(" + confMgrNum(callIndex) + "," + text + ")");
  }
  void onCallEventReport(int32_t callIndex, int32_t type, const std::string& content) override {
    _log->add("onCallEventReport(" + confMgrNum(callIndex) + "," + confMgrNum(type) + "," + content + ")");
  }
  void onDummyKeyFrameRequest(int32_t value) override { _log->add("onDummyKeyFrameRequest(" + confMgrNum(value) + ")"); }
  // Only the number of layout entries is recorded; the entries themselves aren't kept.
  void onLayoutResultChanged(const UILayoutResult& result) override {
    _log->add("onLayoutResultChanged(" + confMgrNum(static_cast<int64_t>(result.layoutInfos.size())) + ")");
  }
  void onInspectionInfoChange(const std::string& mcuAddress) override {
    _log->add("onInspectionInfoChange(" + mcuAddress + ")");
  }
  void onRosterChanged(const RosterInfo& roster) override {
    _log->add("onRosterChanged(" + confMgrNum(roster.participantsNum) + ")");
  }
  void onRosterNotice(int32_t value) override { _log->add("onRosterNotice(" + confMgrNum(value) + ")"); }
  void onVideoStatusChange(uint32_t status) override { _log->add("onVideoStatusChange(" + confMgrNum(status) + ")"); }
  // The numbers are the kind followed by the sizes of the three lists. Kind 1 with two added, none
  // changed and one removed logs "onBulkRosterChanged(1,2,0,1)".
  void onBulkRosterChanged(const BulkRosterChange& change) override {
    bulkRosters.push_back(change);
    _log->add("onBulkRosterChanged(" + confMgrNum(change.kind) + "," + confMgrNum(change.added.size()) + "," +
              confMgrNum(change.changed.size()) + "," + confMgrNum(change.removedUris.size()) + ")");
  }
  void onEPMapChanged(int32_t callIndex, const EPMapInfo& map) override {
    _log->add("onEPMapChanged(" + confMgrNum(callIndex) + "," + confMgrNum(map.deviceTypes.size()) + ")");
  }
  void onSendStreamStateChanged(int32_t kind, bool has) override {
    _log->add("onSendStreamStateChanged(" + confMgrNum(kind) + "," + confMgrNum(has) + ")");
  }
  void onVideoStreamChanged(const std::vector<UILayoutInfo>& streams) override {
    streamLists.push_back(streams);
    _log->add("onVideoStreamChanged(" + confMgrNum(streams.size()) + ")");
  }

  // Slots the manager never reaches.
  void onLocalCameraControl(int32_t, int32_t, int32_t) override {}
  // A call to one of these empty slots leaves no line, so the log can't show that it happened.
  void onLocalCameraPanStop() override {}
  void onLocalCameraTiltStop() override {}
  void onVideoSourceRequested(const std::string&, int32_t, int32_t, int32_t, float) override {}
  void onVideoSourceReleased(const std::string&, int32_t) override {}
  void onAudioSourceRequested(const std::string&, int32_t) override {}
  void onAudioSourceReleased(const std::string&, int32_t) override {}
  void onAudioSinkRequested(const std::string&, int32_t) override {}
  void onAudioSinkReleased(const std::string&, int32_t) override {}
  void onVideoInputException(int32_t, bool) override {}
  void onInfoReport(const CDRParam&) override {}
  void reservedNotification40(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t,
                              int32_t, int32_t, int32_t, int32_t, int32_t, int32_t) override {}
  void reservedNotification41(std::string, std::string) override {}
  void reservedNotification42(int32_t) override {}
  void onAIMotionDetectionResult(const AI_MotionDetectionResult&) override {}
  void onEVBiasChange(int32_t) override {}
  void onEVBiasReset() override {}
  void onHowlingDetected(bool) override {}
  void onMicClippingDetected() override {}
  void onSetMicVolumeRequest(int32_t) override {}
  void onBestMicChangeRequest(int32_t) override {}
  void reservedNotification57() override {}
  void onCollectionUpload(std::string) override {}
  void onUploadFileRequest(int32_t, const std::string&) override {}
  void reservedNotification61(int32_t, int32_t, std::string) override {}
  void onMediaFileEvent(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t) override {}

 private:
  ConfMgrLog* _log;
};

// Shares the listener's log, so a test can tell whether onCallStart or onCallEnd came before or
// after a particular listener notification.
class ConfMgrProvider : public ConferenceManagerCallback {
 public:
  explicit ConfMgrProvider(ConfMgrLog* log) : _log(log) {}
  void onCallStart(int32_t callIndex, std::string meetingId) override {
    _log->add("onCallStart(" + confMgrNum(callIndex) + "," + meetingId + ")");
  }
  void onCallEnd(int32_t callIndex, std::string meetingId) override {
    _log->add("onCallEnd(" + confMgrNum(callIndex) + "," + meetingId + ")");
  }

 private:
  ConfMgrLog* _log;
};

// The real observer list, with the calls recorded.
class ConfMgrCollector : public StatisticsCollector {
 public:
  // The real collector works with the processor, so the fixture destroys this object before the
  // processor.
  ConfMgrCollector(KZMessageProcessor* processor, ConfMgrLog* log) : StatisticsCollector(processor, 10), _log(log) {}
  // A null conference is logged as "null" and its index isn't read. With both NAT texts empty and
  // call index 2 the line is "setActiveConference(,,conf_2)". The line is written before the base
  // class runs, so lines caused by the base's own work follow it.
  void setActiveConference(const std::string& natType, const std::string& natAddr,
                           AVSessionManager* conference) override {
    _log->add("setActiveConference(" + natType + "," + natAddr + "," +
              (conference ? "conf_" + confMgrNum(conference->getCallIndex()) : std::string("null")) + ")");
    // Forwarding keeps the real collector's state up to date; without it the collector would never
    // learn which conference is active.
    StatisticsCollector::setActiveConference(natType, natAddr, conference);
  }
  // The observer's identity isn't logged, so a test can count additions and removals but can't
  // tell from the lines which object was meant.
  void addObserver(StatisticsCollectorObserver* observer) override {
    _log->add("addObserver");
    StatisticsCollector::addObserver(observer);
  }
  void removeObserver(StatisticsCollectorObserver* observer) override {
    _log->add("removeObserver");
    StatisticsCollector::removeObserver(observer);
  }

 private:
  ConfMgrLog* _log;
};

// Records the content events the manager publishes.
struct ConfMgrContentEvents {
  // Null until the fixture's SetUp() fills it in. handle() uses it unchecked, so it has to be set
  // before the handler is registered.
  ConfMgrLog* log = nullptr;
  void handle(const KZPLAT::Event& event, KZPLAT::EvtArgument*) {
    EventDualStreamStateChangedParam param;
    // An event whose record can't be read adds no line.
    if (!readEventParam(event, &param)) return;
    log->add("kMsgDualStreamStateChanged(" + confMgrNum(param.callIndex) + "," + confMgrNum(param.state) + "," +
             confMgrNum(param.mode) + "," + param.reason + "," + confMgrNum(param.type) + ")");
  }
};

// Records every operation the manager drives; callMake and callMakeAnswer
// answer with the configured ids and may run a hook first.
class RecordingGanController : public Gandar::GanControlInterface {
 public:
  explicit RecordingGanController(confmgrtest::ConfMgrLog* log) : _log(log) {}

  // Read when callMake() returns, after its hook has run, so the hook can still change the id that
  // the manager receives.
  std::string callMakeResult = "call-1";
  std::string answerResult = "answer-1";
  // Runs inside callMake(), after the call is logged and before its id is returned. A test can use
  // it to make something happen while the manager doesn't yet have the id of the call it is
  // making. Left empty, it is skipped.
  std::function<void()> duringCallMake;
  // Borrowed pointers, null until the matching setter is called. They let a test call back into
  // whatever was registered, as a working controller would. The setters add no line.
  Gandar::IUICallBack* uiCallBack = nullptr;
  Gandar::IMPCallBack* mpCallBack = nullptr;
  KZPLAT::WorkQueue* workQueue = nullptr;
  std::vector<Gandar::MakeCallParams> made;
  // Replaced by each addOtherCallee(), so only the latest map is available.
  std::map<std::string, std::vector<std::string>> lastCallees;

  void setUICallBack(Gandar::IUICallBack* callback) override { uiCallBack = callback; }
  void setMPCallBack(Gandar::IMPCallBack* callback) override { mpCallBack = callback; }
  void setSurCallBack(Gandar::ISurCallBack*) override {}
  void setWorkQueue(KZPLAT::WorkQueue* queue) override { workQueue = queue; }
  // Counts up before returning: the first index is 1, the next 2, and none repeats within one
  // controller. Nothing is logged.
  int32_t newCallIndex() override { return ++_lastIndex; }
  void setFeatureFlag(int32_t, bool) override {}
  void setConfigId(int32_t id, const std::string& value) override {
    add("setConfigId(" + confMgrNum(id) + "," + value + ")");
  }
  // Takes ownership of the bytes. The caller must pass an array made with new[] and must not use
  // or free it afterwards. Only the length is logged, and the length variable stays the caller's.
  void msgReceived(uint8_t* data, int32_t* length) override {
    add("msgReceived(" + confMgrNum(*length) + ")");
    delete[] data;
  }
  void setConfigContent(const std::string& json) override { add("setConfigContent(" + json + ")"); }
  void forceUpdateSettings(const std::string& json) override { add("forceUpdateSettings(" + json + ")"); }
  void networkChanged(const std::string& address) override { add("networkChanged(" + address + ")"); }
  std::string callMake(const Gandar::MakeCallParams& params, const std::string&) override {
    made.push_back(params);
    add("callMake(" + confMgrNum(params.callIndex) + "," + params.localUri + ")");
    // The parameters are already stored and the line already written here, so the hook can inspect
    // both, and lines it causes come after "ctl.callMake(...)".
    if (duringCallMake) duringCallMake();
    return callMakeResult;
  }
  // Records just the call index; unlike callMake(), it keeps no copy of the parameters and runs no
  // hook.
  std::string callMakeAnswer(const Gandar::AnswerCallParams& params, const std::string&) override {
    add("callMakeAnswer(" + confMgrNum(params.callIndex) + ")");
    return answerResult;
  }
  // The middle argument is left out of the line, which shows only the index and the reason.
  void callDrop(int32_t callIndex, const std::string&, const std::string& reason) override {
    add("callDrop(" + confMgrNum(callIndex) + "," + reason + ")");
  }
  // Both mute flags print as digits: call 1 in mode 2 with audio muted and video on logs
  // "ctl.callModeChanged(1,2,1,0)".
  void callModeChanged(int32_t callIndex, int32_t mode, bool audioMute, bool videoMute) override {
    add("callModeChanged(" + confMgrNum(callIndex) + "," + confMgrNum(mode) + "," + confMgrNum(audioMute) + "," +
        confMgrNum(videoMute) + ")");
  }
  void updatePairId(int32_t callIndex, const std::string& pairId) override {
    add("updatePairId(" + confMgrNum(callIndex) + "," + pairId + ")");
  }
  void whiteboardStart(int32_t callIndex) override { add("whiteboardStart(" + confMgrNum(callIndex) + ")"); }
  void whiteboardStop(int32_t callIndex) override { add("whiteboardStop(" + confMgrNum(callIndex) + ")"); }
  void contentliveStart(int32_t callIndex, int32_t mode, bool annotation) override {
    add("contentliveStart(" + confMgrNum(callIndex) + "," + confMgrNum(mode) + "," + confMgrNum(annotation) + ")");
  }
  void contentliveStop(int32_t callIndex, int32_t mode) override {
    add("contentliveStop(" + confMgrNum(callIndex) + "," + confMgrNum(mode) + ")");
  }
  void annotationStart(int32_t callIndex) override { add("annotationStart(" + confMgrNum(callIndex) + ")"); }
  void annotationStop(int32_t callIndex) override { add("annotationStop(" + confMgrNum(callIndex) + ")"); }
  void recordCtrlStart(int32_t callIndex, const std::string& uri, bool transfer) override {
    add("recordCtrlStart(" + confMgrNum(callIndex) + "," + uri + "," + confMgrNum(transfer) + ")");
  }
  void recordCtrlStop(int32_t callIndex, const std::string& uri) override {
    add("recordCtrlStop(" + confMgrNum(callIndex) + "," + uri + ")");
  }
  void recordCtrlOperate(int32_t callIndex, const std::string& uri, const std::string& operType) override {
    add("recordCtrlOperate(" + confMgrNum(callIndex) + "," + uri + "," + operType + ")");
  }
  void liveCtrlStart(int32_t callIndex, const std::string& liveId) override {
    add("liveCtrlStart(" + confMgrNum(callIndex) + "," + liveId + ")");
  }
  void liveCtrlStop(int32_t callIndex) override { add("liveCtrlStop(" + confMgrNum(callIndex) + ")"); }
  void terminateRecord(int32_t callIndex, const std::string& uri, bool recording) override {
    add("terminateRecord(" + confMgrNum(callIndex) + "," + uri + "," + confMgrNum(recording) + ")");
  }
  void checkRecord(int32_t callIndex, const std::string& a, const std::string& b) override {
    add("checkRecord(" + confMgrNum(callIndex) + "," + a + "," + b + ")");
  }
  // The number in the line counts the map's keys, not the callees: one key holding two names
  // prints 1. The names are in `lastCallees`.
  void addOtherCallee(int32_t callIndex, const std::string& ae,
                      const std::map<std::string, std::vector<std::string>>& callees, std::string callType) override {
    lastCallees = callees;
    add("addOtherCallee(" + confMgrNum(callIndex) + "," + ae + "," + confMgrNum(callees.size()) + "," + callType +
        ")");
  }
  void cancelAddCallee(int32_t callIndex, const std::vector<std::string>& callees) override {
    add("cancelAddCallee(" + confMgrNum(callIndex) + "," + confMgrJoin(callees) + ")");
  }
  void dialDtmf(int32_t callIndex, const std::string& uri, const std::string& digits) override {
    add("dialDtmf(" + confMgrNum(callIndex) + "," + uri + "," + digits + ")");
  }
  void mute(int32_t callIndex, int32_t procId, bool mute, int32_t mr, bool updateChains) override {
    add("mute(" + confMgrNum(callIndex) + "," + confMgrNum(procId) + "," + confMgrNum(mute) + "," + confMgrNum(mr) +
        "," + confMgrNum(updateChains) + ")");
  }
  int32_t orientationChanged(int32_t orientation) override {
    add("orientationChanged(" + confMgrNum(orientation) + ")");
    return 0;
  }
  void callEventNotify(int32_t callIndex, const std::string& uri, int32_t type, const std::string& content) override {
    add("callEventNotify(" + confMgrNum(callIndex) + "," + uri + "," + confMgrNum(type) + "," + content + ")");
  }
  void setForcedFocus(int32_t callIndex, bool focus) override {
    add("setForcedFocus(" + confMgrNum(callIndex) + "," + confMgrNum(focus) + ")");
  }
  void sendInformation(int32_t callIndex, const std::vector<std::string>& targets, const std::string& info) override {
    add("sendInformation(" + confMgrNum(callIndex) + "," + confMgrJoin(targets) + "," + info + ")");
  }
  // The same text that the fixture stores under SettingsKey::uri, so the settings and the
  // controller agree on the local address. Change both together.
  std::string getLocalUri() override { return "me@vesk"; }
  int32_t updateRoster(int32_t callIndex, const std::map<std::string, std::string>& roster) override {
    add("updateRoster(" + confMgrNum(callIndex) + "," + confMgrNum(roster.size()) + ")");
    return 0;
  }
  void recoverCall(int32_t) override {}
  void reservedOperation(int32_t, int32_t, int32_t) override {}
  void noMediaFlowTimeout(int32_t callIndex, int32_t udpBlocked, bool noRtcp) override {
    add("noMediaFlowTimeout(" + confMgrNum(callIndex) + "," + confMgrNum(udpBlocked) + "," + confMgrNum(noRtcp) +
        ")");
  }
  void changeMediaServer(int32_t callIndex, const std::string& command) override {
    add("changeMediaServer(" + confMgrNum(callIndex) + "," + command + ")");
  }
  void startWatch(int32_t, std::vector<Gandar::SurvTarget>) override {}
  void stopWatch(int32_t, std::vector<Gandar::SurvTarget>) override {}
  std::string getSigVersion() override { return "9.9"; }
  void startMonitor(int32_t callIndex, const std::vector<std::string>& uris) override {
    add("startMonitor(" + confMgrNum(callIndex) + "," + confMgrJoin(uris) + ")");
  }
  void stopMonitor(int32_t callIndex, const std::vector<std::string>& uris) override {
    add("stopMonitor(" + confMgrNum(callIndex) + "," + confMgrJoin(uris) + ")");
  }

 private:
  // The "ctl." prefix sets controller operations apart from the other recorders' lines, so
  // starting("ctl.") returns exactly what the controller was asked to do.
  void add(std::string line) { _log->add("ctl." + line); }
  confmgrtest::ConfMgrLog* _log;
  int32_t _lastIndex = 0;
};

// The manager on a real "KZSRV_PROC" with recording neighbours; the
// controller is the one a test hands to start(), or the manager's own.
class ConfMgrFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The reset has to come first: done later, it would wipe the URI and the system type and
    // layout mode that the next steps write.
    SDKSettingsManager::getInstance().resetDefaults();
    SDKSettingsManager::getInstance().settings().set(SettingsKey::uri, "me@vesk");
    captest::setUpCallResources(probe);
    // The manual clock is in place before the processor and its queue are made, and TearDown()
    // removes it only after they are gone.
    clock.emplace();
    processor = std::make_unique<KZMessageProcessor>();
    content.log = &log;
    processor->registerHandler(&content, kMsgDualStreamStateChanged, &ConfMgrContentEvents::handle);
    collector = std::make_unique<ConfMgrCollector>(processor.get(), &log);
  }
  void TearDown() override {
    // The manager is destroyed on the queue it was built on, while the processor and collector it
    // was given still exist. The check covers tests that never called start().
    if (manager) onService([&] { manager.reset(); });
    collector.reset();
    processor.reset();
    clock.reset();
    // The codec resources were set up with a reference to this fixture's probe, so they are
    // dropped here, before the probe is destroyed with the fixture.
    CodecResourceManager::resetForTest();
    BandwidthTableSet::resetForTest();
    SDKSettingsManager::getInstance().resetDefaults();
  }

  // `manager` is null until this has run. Construction happens on the service queue and is
  // finished on return. A second call would build the new manager before destroying the old one,
  // because the assignment comes after the construction.
  void start(Gandar::GanControlInterface* controller) {
    onService([&] {
      manager = std::make_unique<ConferenceManager>(processor.get(), &listener, &provider, controller, collector.get());
    });
  }
  // Runs on "KZSRV_PROC" and returns once it ran.
  void onService(std::function<void()> fn) {
    // Because the caller blocks until the work is done, a lambda may capture the test's locals by
    // reference, and what it logged can be read straight afterwards.
    processor->getWorkQueue()->postAndWait("&confmgrtest::run", false, this, &ConfMgrFixture::runFn, std::move(fn));
  }
  // Lets the events posted so far run.
  void settle() { onService([] {}); }
  void publish(const KZPLAT::Event& event) {
    processor->post(event, nullptr);
    // Waits behind the posted event, so its handlers have run on return. Events that those
    // handlers post in turn may land after this wait and need another settle().
    settle();
  }

  captest::FakeCapabilityProbe probe;
  std::optional<KZPLAT::ManualClock> clock;
  KZPLAT::LogCapture logs;
  // Declared ahead of the recorders that hold its address, so it is destroyed after them.
  ConfMgrLog log;
  ConfMgrListener listener{&log};
  ConfMgrProvider provider{&log};
  ConfMgrContentEvents content;
  std::unique_ptr<KZMessageProcessor> processor;
  std::unique_ptr<ConfMgrCollector> collector;
  // Declared after everything it points to, so even without TearDown() it would be destroyed
  // first.
  std::unique_ptr<ConferenceManager> manager;

 private:
  // The queue calls a method on an object, so this one passes the call on to the function it is
  // given.
  void runFn(const std::function<void()>& fn) { fn(); }
};

}  // namespace confmgrtest
}  // namespace KZSERVICE
