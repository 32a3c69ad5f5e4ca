#pragma once

// The roster-driven receive-layout front of a call. The host asks for
// layouts in roster terms (a page, a polling cycle, an ordered list of call
// URIs); one of four runners turns the request into roster requests for the
// conference server and a "1+N" custom layout for the extended layout
// manager, whose merged result goes to the host as a list of views, and the
// conference information (chairman, participant count, sessions) goes to
// the host beside it. Both are reported only when they change.
//
// Whether the front serves the call is read once, from "enablePreLayout",
// when it is built. A plain member of the conference: created, used and
// destroyed on "KZSRV_PROC". The roster manager, the runners and the layout
// manager call back into it synchronously from inside its own operations,
// so every handler may be entered from within another.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "kzplat/src/WorkQueue.h"
#include "media_engine/include/StreamRequest.h"
#include "service/src/capability/VideoCapability.h"
#include "service/src/common/KZServiceType.h"
#include "service/src/layout/LayoutManager.h"
#include "service/src/layout/StatisticsSnapshot.h"
#include "service/src/layoutex/LayoutManagerEx.h"
#include "service/src/prelayout/PreLayoutRunnerBase.h"
#include "service/src/prelayout/PreLayoutRunnerNormal.h"
#include "service/src/prelayout/PreLayoutRunnerPaging.h"
#include "service/src/prelayout/PreLayoutRunnerPolling.h"
#include "service/src/prelayout/RosterManager.h"
#include "service/src/util/ParamEx.h"

namespace KZSERVICE {

// Implemented by the conference; called on "KZSRV_PROC" from inside the
// pre-layout manager's operations and its collaborators' timers. Not
// deleted through this interface.
class IPreLayoutManagerCallback {
 public:
  virtual void onVideoStreamChanged(const UILayoutResult& result) = 0;
  virtual void onConfInfoChanged(const ConfInfo& info) = 0;
  virtual void sendStreamRequest(int32_t sessionId, const std::vector<StreamRequest>& streams) = 0;
  // Only start, length and subscribed are filled; forceChanged is always false.
  virtual void sendMcuRosterReq(int32_t sessionId, const McuRosterReq& request, bool rangeChanged, bool forceChanged,
                                bool subscribeChanged) = 0;
  // Never called by the pre-layout manager.
  virtual void sendDbaParam(uint32_t sessionId, uint16_t value) = 0;
  // bit/s, as the extended layout manager reports it.
  virtual void onExpectedRecvBandwidthChanged(uint32_t min, uint32_t max) = 0;
  virtual void onVrxParamChanged(int32_t sessionId, const SessionLayoutResultEx& result) = 0;

 protected:
  ~IPreLayoutManagerCallback() = default;
};

class PreLayoutManager final : public ILayoutManagerExCallback,
                               public IRosterManagerCallback,
                               public IPreLayoutRunnerCallback {
 public:
  enum RunnerType : int32_t {
    kRunnerNone = 0,
    kRunnerNormal = 1,
    kRunnerPaging = 2,
    kRunnerAutoPolling = 3,
    kRunnerManualPolling = 4
  };

  // callIndex goes to the layout manager unchanged. The queue and the
  // callback are not owned and outlive the manager.
  PreLayoutManager(int32_t callIndex, KZPLAT::WorkQueue* workQueue, IPreLayoutManagerCallback* callback);
  // Stops both polling runners first: no runner timer fires afterwards.
  ~PreLayoutManager();
  PreLayoutManager(const PreLayoutManager&) = delete;
  PreLayoutManager& operator=(const PreLayoutManager&) = delete;

  // The runner a request selects.
  static int32_t getRunnerType(const UILayoutReq& req);

  bool isPreLayoutEnabled() const { return _enablePreLayout; }

  // Guarded: while the front is disabled they do nothing at all.
  void onAVSessionCreated(const SessionMuteState& session);
  void onAVSessionDestoried(int32_t sessionId);
  void onActiveSpeakerChanged(int32_t sessionId, uint32_t pid);
  void onCallModeChanged(int32_t callMode);
  void onParticipantsChanged(const RosterManager::EndpointMaps& endpoints,
                             const RosterManager::EndpointStates& states, uint32_t sequence);
  void onConfInfoChanged(const ConfMgmtInfo& info);
  void onVideoSinkRequested(int32_t sessionId, const std::string& sourceId, uint32_t pid, uint32_t width,
                            uint32_t height, uint32_t sinkWidth, uint32_t sinkHeight);
  void onVideoSinkReleased(int32_t sessionId, const std::string& sourceId);
  uint32_t getContentSenderPid() const;           // 0 when disabled or none
  uint32_t getPidByCallUri(const std::string& callUri) const;  // 0 when disabled or unknown
  void onDecoderResoruceChanged();
  void setMaxRxCapRestriction(const VideoCapability& cap);
  void onContentSendingPipelingStarted(bool started);
  void onRecvBandwidthChanged(uint32_t bw);
  void onReinviteSuccess();
  void reset(int32_t sessionId);
  void onWhiteboardStateChanged(bool start);
  void updateDecoderParam(int32_t sessionId, VideoRecvParamEx& param);
  void updatePeerURI(const std::string& uri);
  void reloadSettings();

  // Logs the request even while disabled.
  void requestLayout(const UILayoutReq& req);

  // Not guarded.
  std::string dumpLayoutStatistics(const StatisticsSnapshot& statistics) const;
  std::map<std::string, double> onStatisticsUpdated(const StatisticsSnapshot& statistics) const;
  std::string getCallUriByPid(int32_t pid) const;
  bool getPidByCallUri(const std::string& callUri, uint32_t& pid) const;

  // ILayoutManagerExCallback
  void onExpectedRecvBandwidthChanged(uint32_t min, uint32_t max) override;
  void onLayoutResultChanged(const SDKLayoutResult& result) override;
  void onVrxParamChanged(int32_t sessionId, const SessionLayoutResultEx& result) override;
  void sendStreamRequest(int32_t sessionId, const std::vector<StreamRequest>& streams) override;

  // IRosterManagerCallback
  void onRosterInfoChanged(const RosterSummary& summary) override;

  // IPreLayoutRunnerCallback
  void onRosterRequested(int32_t startIndex, int32_t length, const SessionCallUriMap& sessionCalluriArrayMap) override;
  void onRosterRequested(int32_t startIndex, int32_t length) override;
  void onRosterSubscribed(const SessionCallUriMap& sessionCalluriArrayMap) override;
  int32_t getSessionType(int32_t sessionId) override;

  // Read access for tests.
  int32_t runnerType() const { return _runnerType; }
  const UILayoutReq& layoutReq() const { return _layoutReq; }
  const UILayoutResult& uiResult() const { return _uiResult; }
  const ConfInfo& confInfo() const { return _confInfo; }
  const PreLayoutRunnerNormal& normalRunner() const { return _normalRunner; }
  const PreLayoutRunnerAutoPolling& autoPollingRunner() const { return _autoPollingRunner; }
  const PreLayoutRunnerManualPolling& manualPollingRunner() const { return _manualPollingRunner; }
  const PreLayoutRunnerPaging& pagingRunner() const { return _pagingRunner; }
  RosterManager& rosterManager() { return _rosterManager; }
  LayoutManagerEx& layoutManagerEx() { return _layoutManagerEx; }

 private:
  int32_t sessionTypeOf(int32_t sessionId) const;
  void resetRosterCache();
  // Runs the stored request again so that the current runner sees the new
  // roster.
  void rerunLayout();
  // requestLayout's work, after its log line.
  void runLayoutRequest(const UILayoutReq& req);
  std::string chairmanUrl() const;
  void reportConfInfo(const ConfInfo& info);

  // The queue the manager and its runners live on; the runners are handed it
  // directly, the manager keeps it to name its home.
  [[maybe_unused]] KZPLAT::WorkQueue* _workQueue;
  IPreLayoutManagerCallback* _callback;
  PreLayoutRunnerNormal _normalRunner;
  PreLayoutRunnerAutoPolling _autoPollingRunner;
  PreLayoutRunnerManualPolling _manualPollingRunner;
  PreLayoutRunnerPaging _pagingRunner;
  RosterManager _rosterManager;
  std::map<int32_t, SessionMuteState> _sessionIdParamMap;
  int32_t _cachedStartIndex = 0;
  int32_t _cachedLength = 0;
  SessionCallUriMap _cachedSessionCalluriArrayMap;
  LayoutManagerEx _layoutManagerEx;
  // Every number 0 and every flag false: a re-run before the host's first
  // request reaches the normal runner with no views.
  UILayoutReq _layoutReq;
  UILayoutResult _uiResult;
  int32_t _runnerType = kRunnerNone;
  bool _enablePreLayout = false;
  ConfInfo _confInfo;
  ConfMgmtInfo _confMgmtInfo;
};

}  // namespace KZSERVICE
