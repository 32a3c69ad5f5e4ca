/*
 * Turns every callback of the signalling library into data that a test can compare. Signal frames
 * go to one log and all other callbacks to another, where add() stores the method name, the call
 * index and the arguments as text. Some callbacks also keep a typed copy of their record, for
 * checks that the text form cannot serve. The logs are plain vectors without a lock, so read them
 * once the queue work that fills them has finished.
 */
#pragma once

// The host of the signalling library as the tests see it: the three host
// callbacks, each of which copies what it is lent (frames, records, texts)
// and records the call in order.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "gandar/source/ConfereeInfo.h"
#include "gandar/source/GanMsg.h"
#include "gandar/source/IUICallBack.h"
#include "gandar/source/ProcChainParams.h"

namespace gandartest {

// One frame handed to a sendSignalMsg.
struct FakeHostFrame {
  // The two sendSignalMsg overloads fill this struct by brace lists in field order, so a new or
  // moved field means changing both.
  bool surveillance = false;  // from ISurCallBack
  int32_t flag = 0;           // the UI callback's flag; 0 for surveillance
  std::vector<uint8_t> bytes;
  std::string callId;
};

// One callback other than sendSignalMsg: its name, call index (-1 where the
// callback has none) and every other argument as text, in order (booleans
// "0"/"1", numbers in decimal, records by their text form).
struct FakeHostEvent {
  // Spelled exactly as the callback method, since named() compares the whole string.
  std::string name;
  int32_t callIndex = -1;
  // The call index is not repeated here, so args[0] is the first argument after it.
  std::vector<std::string> args;
};

// One object serves as all three callbacks, so a fixture can pass the same pointer to each setter
// of the controller.
class FakeHost : public Gandar::IUICallBack, public Gandar::IMPCallBack, public Gandar::ISurCallBack {
 public:
  // Frames and events are separate logs: order is kept within each, but nothing tells whether a
  // frame came before or after an event.
  std::vector<FakeHostFrame> frames;
  std::vector<FakeHostEvent> events;
  // Copies of the records handed over, in arrival order.
  std::vector<Gandar::ConfMgmtInfo> confMgmtInfos;
  // Null records are not stored, so this list can be shorter than the list of
  // onConfereeStateChange events.
  std::vector<Gandar::ConfereeInfo> conferees;
  std::vector<Gandar::SurvTarget> survTargets;

  // The events of one name.
  std::vector<FakeHostEvent> named(const std::string& name) const {
    // Returns copies in arrival order, which stay valid when later callbacks grow the log; an
    // unknown name gives an empty list.
    std::vector<FakeHostEvent> out;
    for (const FakeHostEvent& event : events) {
      if (event.name == name) out.push_back(event);
    }
    return out;
  }

  // IUICallBack.
  void sendSignalMsg(int32_t flag, const uint8_t* frame, int32_t* length, const std::string& callId) override {
    // The frame is logged even when copyFrame() finds no bytes, so frames.size() counts calls.
    frames.push_back({false, flag, copyFrame(frame, length), callId});
  }
  void onExceptionReport(int32_t callIndex, const std::string& reason,
                         const std::vector<std::string>& list) override {
    // The list is flattened behind the reason: reason "r" with list {"a", "b"} gives {"r", "a",
    // "b"}, and an empty list leaves the reason alone.
    std::vector<std::string> args{reason};
    args.insert(args.end(), list.begin(), list.end());
    add("onExceptionReport", callIndex, args);
  }
  void onCallStateUpdated(int32_t callIndex, Gandar::CallState state, const std::string& reason,
                          const std::string& meetingId, const std::string& localUri, const std::string& remoteUri,
                          const std::string& vc, const std::string& automute, const std::string& commonStr) override {
    // ConferenceCallFixture::reports() reads the first two entries by position, so state and
    // reason must stay in front.
    add("onCallStateUpdated", callIndex,
        {num(state), reason, meetingId, localUri, remoteUri, vc, automute, commonStr});
  }
  void onRecordStateChanged(int32_t callIndex, const std::string& remoteUri, int32_t state, const std::string& reason,
                            bool isRecorded, bool isTransfer) override {
    // The two flags end the list: args[3] is isRecorded and args[4] is isTransfer, each "0" or
    // "1".
    add("onRecordStateChanged", callIndex, {remoteUri, num(state), reason, num(isRecorded), num(isTransfer)});
  }
  void onWhiteboardStateChanged(int32_t callIndex, const std::string& data, const std::string& reason) override {
    add("onWhiteboardStateChanged", callIndex, {data, reason});
  }
  void onDualStreamStateChanged(int32_t callIndex, int32_t state, int32_t mode, const std::string& reason) override {
    add("onDualStreamStateChanged", callIndex, {num(state), num(mode), reason});
  }
  void onCallIncoming(int32_t callIndex, const std::string& localUri, const std::string& remoteUri,
                      const std::string& remoteNumber, const std::string& remoteName, int32_t callMode,
                      const std::string& append, const std::string& remoteType, bool autoAnswer, bool forceAutoAnswer,
                      std::string triggerBy, const std::string& commonStr) override {
    // Eleven entries: the call mode is args[4], autoAnswer args[7] and forceAutoAnswer args[8].
    add("onCallIncoming", callIndex,
        {localUri, remoteUri, remoteNumber, remoteName, num(callMode), append, remoteType, num(autoAnswer),
         num(forceAutoAnswer), triggerBy, commonStr});
  }
  void onCallAdding(int32_t callIndex, const std::string& localUri, const std::string& remoteUri,
                    const std::string& remoteNumber, const std::string& remoteName, int32_t callMode,
                    const std::string& append, std::string groupVc, const std::string& remoteType, bool autoAnswer,
                    bool forceAutoAnswer, std::string triggerBy, const std::string& commonStr) override {
    // Twelve entries: groupVc at args[6] moves everything after it one place on from
    // onCallIncoming, so autoAnswer is args[8] here and forceAutoAnswer args[9].
    add("onCallAdding", callIndex,
        {localUri, remoteUri, remoteNumber, remoteName, num(callMode), append, groupVc, remoteType, num(autoAnswer),
         num(forceAutoAnswer), triggerBy, commonStr});
  }
  void onCallEventReport(int32_t callIndex, int32_t eventType, const std::string& content) override {
    add("onCallEventReport", callIndex, {num(eventType), content});
  }
  void onConfereeStateChange(int32_t callIndex, Gandar::ConfereeInfo* info) override {
    // The event holds only the uri; the whole record is copied here, because the pointer is only
    // lent for the call.
    if (info != nullptr) conferees.push_back(*info);
    add("onConfereeStateChange", callIndex, {info != nullptr ? info->uri : "(null)"});
  }
  void onDetectNat(const std::string& natType, const std::string& natAddr, int32_t symmetricStep) override {
    // This callback carries no call index, hence the -1.
    add("onDetectNat", -1, {natType, natAddr, num(symmetricStep)});
  }
  void onConfMgmtStateChanged(int32_t callIndex, const std::string& operation,
                              const Gandar::ConfMgmtInfo& info) override {
    // Stored both as a copy, for checks on single fields, and as text in the event.
    confMgmtInfos.push_back(info);
    add("onConfMgmtStateChanged", callIndex, {operation, info.toString()});
  }
  void onCcsNotification(int32_t callIndex, int32_t waitingLength) override {
    add("onCcsNotification", callIndex, {num(waitingLength)});
  }
  void onImNotification(int32_t callIndex, std::string message) override {
    add("onImNotification", callIndex, {message});
  }
  void onInformation(int32_t callIndex, const std::string& info) override { add("onInformation", callIndex, {info}); }
  void onAnnotationStateChanged(int32_t callIndex, int32_t state, const std::string& url, const std::string& code,
                                bool isStart, const std::string& globalCode) override {
    // isStart is args[3], between the code and the global code.
    add("onAnnotationStateChanged", callIndex, {num(state), url, code, num(isStart), globalCode});
  }
  void onRecordStatusNotification(int32_t callIndex, bool start, std::string recName, std::string uri,
                                  std::string status) override {
    add("onRecordStatusNotification", callIndex, {num(start), recName, uri, status});
  }
  void onLiveStatusNotification(int32_t callIndex, bool start, std::string liveName, std::string uri) override {
    add("onLiveStatusNotification", callIndex, {num(start), liveName, uri});
  }
  void onOperateRecordAck(int32_t callIndex, const std::string& remoteUri, const std::string& operType,
                          const std::string& reason) override {
    add("onOperateRecordAck", callIndex, {remoteUri, operType, reason});
  }
  void onNeedChangeCallModeNotifcation(int32_t callIndex, int32_t callMode, const std::string& reason) override {
    // The name repeats the interface's spelling, "Notifcation", so a test must pass it to named()
    // in that form.
    add("onNeedChangeCallModeNotifcation", callIndex, {num(callMode), reason});
  }
  void onConfAuxPropNotification(int32_t callIndex, const std::string& confAuxProperties) override {
    add("onConfAuxPropNotification", callIndex, {confAuxProperties});
  }

  // IMPCallBack.
  void procChainOpen(int32_t callIndex, uint32_t procChainId, Gandar::ProcChainParams* params) override {
    // The text is made during the call, so later changes to the record do not alter the logged
    // event.
    add("procChainOpen", callIndex, {num(procChainId), params != nullptr ? params->toString() : "(null)"});
  }
  void procChainClose(int32_t callIndex, uint32_t procChainId) override {
    add("procChainClose", callIndex, {num(procChainId)});
  }
  void procChainStart(int32_t callIndex, uint32_t procChainId) override {
    add("procChainStart", callIndex, {num(procChainId)});
  }
  void procChainStop(int32_t callIndex, uint32_t procChainId) override {
    add("procChainStop", callIndex, {num(procChainId)});
  }
  void procChainUpdate(int32_t callIndex, uint32_t procChainId, Gandar::ProcChainParams* params) override {
    add("procChainUpdate", callIndex, {num(procChainId), params != nullptr ? params->toString() : "(null)"});
  }

  // ISurCallBack.
  void sendSignalMsg(const uint8_t* frame, int32_t* length, const std::string& callId) override {
    // This overload has no flag argument; the leading true tells its frames from those of the UI
    // callback in the shared log.
    frames.push_back({true, 0, copyFrame(frame, length), callId});
  }
  void onWatchConfStateChanged(int32_t callIndex, const std::string& vcNumber, int32_t state,
                               const std::string& reason) override {
    add("onWatchConfStateChanged", callIndex, {vcNumber, num(state), reason});
  }
  void onWatchIPCStateChanged(int32_t callIndex, const std::string& confNum, Gandar::SurvTarget target,
                              int32_t state, const std::string& reason) override {
    // One entry is added per event, so the n-th target belongs to the n-th onWatchIPCStateChanged
    // event.
    survTargets.push_back(target);
    add("onWatchIPCStateChanged", callIndex, {confNum, target.toString(), num(state), reason});
  }
  void onSurvMediaParamReady(int32_t callIndex, std::map<int32_t, Gandar::ProcChainParams*>* params) override {
    std::vector<std::string> args;
    // A null map and an empty map look the same in the log: an event without arguments.
    if (params != nullptr) {
      for (const auto& entry : *params) {
        // Each record becomes one "id:text" entry in ascending id order, as std::map iterates by
        // key; a null record under id 3 gives "3:(null)".
        args.push_back(num(entry.first) + ":" + (entry.second != nullptr ? entry.second->toString() : "(null)"));
      }
    }
    add("onSurvMediaParamReady", callIndex, args);
  }
  void procSurvChainClose(int32_t callIndex, uint32_t procChainId) override {
    // Logged under its own name, so named("procChainClose") does not return the closing of
    // surveillance chains.
    add("procSurvChainClose", callIndex, {num(procChainId)});
  }

 private:
  // One conversion for enumerations, booleans and integers: the cast to long long picks a single
  // std::to_string overload. True becomes "1", and an unsigned chain id of 4294967295 keeps its
  // value instead of turning negative.
  template <class T>
  static std::string num(T value) {
    return std::to_string(static_cast<long long>(value));
  }
  static std::vector<uint8_t> copyFrame(const uint8_t* frame, const int32_t* length) {
    // A null pointer or a length of zero or less gives an empty vector, and the check comes before
    // the frame is read.
    if (frame == nullptr || length == nullptr || *length <= 0) return {};
    // Copies the bytes from frame up to, but not including, frame + *length; a length of 3 takes
    // frame[0] to frame[2].
    return std::vector<uint8_t>(frame, frame + *length);
  }
  void add(const char* name, int32_t callIndex, std::vector<std::string> args) {
    // args is the function's own copy, so it can be moved into the event; the brace list follows
    // the field order of FakeHostEvent.
    events.push_back({name, callIndex, std::move(args)});
  }
};

}  // namespace gandartest
