#pragma once

// One ordinary conference call: its media (the AV session manager it is),
// the call's information record, its conference-management state and the
// bookkeeping the conference manager reads back. The roster, layout, chain
// and quality work of the call come with the conference's own work; their
// operations are declared here under their final names.
//
// Everything runs on "KZSRV_PROC": the conference manager creates, drives
// and deletes the object from its own tasks. No lock.

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "service/src/conference/AVSessionManager.h"
#include "service/src/conference/CallInfo.h"

namespace Gandar {
class GanControlInterface;
class ProcChainParams;
}

namespace KZSERVICE {

class Conference : public AVSessionManager {
 public:
  // The processor, the listener (may be null) and the controller are the
  // conference manager's and outlive the conference.
  Conference(int32_t callIndex, KZMessageProcessor* msgProcessor, IKZServiceListener* listener,
             Gandar::GanControlInterface* controller);
  ~Conference() override;

  // Signalling's chain ids 0..11 name one chain of one AV session; false
  // for any other id.
  static bool chainTarget(uint32_t signallingId, int32_t& sessionId, int32_t& procType);

  // Chain requests of signalling (ids 0..11; any other id is logged and
  // dropped). The parameters stay the caller's: what is kept is a copy.
  void procChainOpen(uint32_t procId, const Gandar::ProcChainParams& params);
  void procChainUpdate(uint32_t procId, const Gandar::ProcChainParams& params);
  void procChainStart(uint32_t procId);
  void procChainStop(uint32_t procId);
  void procChainClose(uint32_t procId);
  // Key frames on all encoders of the chain's AV session, on our own or on
  // the far end's request.
  using AVSessionManager::forceSendAllIDR;
  using AVSessionManager::onRequestAllIDR;
  void forceSendAllIDR(uint32_t procId);
  void onRequestAllIDR(uint32_t procId);
  // The signalling parameters a chain was last opened or updated with, or
  // null when signalling never opened it.
  const Gandar::ProcChainParams* getKeptChainParams(int32_t sessionId, int32_t procType) const;

  // The exception code of a call that failed; nothing is kept.
  void onExceptionReport(const std::string& exception);

  // Call mode: the conference manager's call-mode change runs both, in this
  // order; the start, answer and add tasks run only the second.
  virtual void prepareCallMode(int32_t callMode);
  virtual void onCallModeChanged(int32_t callMode);
  virtual void setMcuRequestStreamCount(int32_t count) { _mcuRequestNum = count; }

  // The call's information record.
  const CallInfo& getCallInfoRecord() const { return _callInfo; }
  void setCallInfo(const CallInfo& info);
  // The last call state and its reason; the connected state (4) starts the
  // media watch.
  void setCallState(int32_t state, const std::string& reason);
  // The call turned into a telephone call (call mode 4).
  void setTelCallMode();
  void setContentStatus(int32_t status);
  // Call event types 5 and 6 of the signalling controller.
  void reportConnecting();
  void reportConnected(const std::string& netChanged);

  // Mute of one medium: media type 0 video, 2 audio, 3 content; reason 0
  // the user, 1 and 2 the network and devices, 3 the conference management.
  void setMute(int32_t mediaType, bool isMute, int32_t reason);

  // Conference management.
  ConfMgmtState getConfMgmtState() const { return _confMgmtState; }
  void setConfMgmtState(const ConfMgmtState& state);

  // Recording targets: fromRoom selects the roster's list, else the
  // endpoint map's, where mustBePresent is kept with the URI.
  void addRecordTarget(const std::string& uri, bool fromRoom, bool mustBePresent);
  void removeRecordTarget(const std::string& uri, bool fromRoom);
  const std::set<std::string>& getRoomRecordTargets() const { return _roomRecordTargets; }
  const std::map<std::string, bool>& getEpRecordTargets() const { return _epRecordTargets; }

  // Layout front notices.
  void onWhiteboardStateChanged(bool on);
  void reloadLayoutSettings();

  // The network information of the call's sessions, uploaded when it ends.
  void uploadNetStatusDump();

  // Replacement bookkeeping of the conference manager: set while this call
  // replaces the call whose index is the value.
  bool getReplaceFlag() const { return _replaceFlag; }
  void setReplaceFlag(bool flag) { _replaceFlag = flag; }
  int32_t getReplaceValue() const { return _replaceValue; }
  void setReplaceValue(int32_t value) { _replaceValue = value; }

  // The MCU media address of the chain last opened, updated or closed.
  const std::string& getMcuAddress() const { return _mcuAddress; }
  int32_t getMcuPort() const { return _mcuPort; }
  // The content (dual stream) type of the call.
  int32_t getDualStreamType() const { return _dualStreamType; }

 private:
  // The session and chain type of a signalling chain id, when the id is valid
  // and its session exists; otherwise logs why and returns false.
  bool chainOfOpenSession(uint32_t procId, const char* action, const char* sessionLabel, int32_t& sid,
                          int32_t& procType);
  ConfMgmtState _confMgmtState;
  Gandar::GanControlInterface* _controller;  // not owned
  std::set<std::string> _roomRecordTargets;
  std::map<std::string, bool> _epRecordTargets;
  bool _replaceFlag = false;
  int32_t _replaceValue = 0;
  int32_t _videoMuteReason = 0;
  bool _videoMuteFlags[3] = {false, false, false};  // reasons 1, 2, 0
  bool _audioMuteFlags[3] = {false, false, false};  // reasons 2, 0, 3
  int32_t _dualStreamType = 4;
  CallInfo _callInfo;
  std::string _mcuAddress;
  int32_t _mcuPort = 0;
  int32_t _mcuRequestNum = 0;
  // Keyed by (session id, service proc type): people and content video send
  // share a proc type.
  std::map<std::pair<int32_t, int32_t>, std::unique_ptr<Gandar::ProcChainParams>> _procChainParams;

  bool applySignallingChain(uint32_t procId, const Gandar::ProcChainParams& params, bool update);
};

}  // namespace KZSERVICE
