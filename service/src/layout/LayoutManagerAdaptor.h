#pragma once

// The receive-layout front of one call: one layout manager per AV session
// and a roster generator. Events are applied to the managers at once; the
// layout is recomputed by a coalescing 50 ms change timer and the results
// are compared and reported by a coalescing 40 ms result timer.
//
// Every operation, the three timers included, runs on the work queue given
// at construction ("KZSRV_PROC"); the adaptor is created and destroyed
// there. The managers and the roster generator call back synchronously.

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "kzplat/src/WorkQueue.h"
#include "media_engine/include/StreamRequest.h"
#include "service/src/capability/VideoCapability.h"
#include "service/src/common/KZServiceType.h"
#include "service/src/layout/ILayoutResourceManager.h"
#include "service/src/layout/LayoutManager.h"
#include "service/src/layout/LayoutRunTimer.h"
#include "service/src/layout/RosterGenerator.h"
#include "service/src/layout/StatisticsSnapshot.h"
#include "service/src/util/ParamEx.h"

namespace KZSERVICE {

class BandwidthTableSet;

// What the adaptor reports to its conference; called on "KZSRV_PROC" from
// inside the adaptor's operations and timers. Not deleted through this
// interface.
class ILayoutManagerAdaptorCallback {
 public:
  // The call's expected receive bandwidth range changed (bit/s).
  virtual void onExpectedRecvBandwidthChanged(uint32_t min, uint32_t max) = 0;
  virtual void onRosterChanged(const RosterInfo& info) = 0;
  // While the host takes no rosters: the number of participants it would
  // show changed (see RosterGeneratorCallback::onRosterNotice).
  virtual void onRosterNotice(int32_t value) = 0;
  // What the session's layout would ask the server for with no limit on
  // the receive bandwidth: one request per tile it lays out, at the tile's
  // full capability and upper bandwidth. Given after each result run in
  // which these or the session's stream requests changed.
  virtual void updateExpectedRecvStreams(int sessionId, const std::vector<StreamRequest>& streams) = 0;
  virtual void onRosterExChanged(const RosterInfoEx& info) = 0;
  virtual void onSessionLayoutResultChanged(int sessionId, const SDKLayoutResult& result) = 0;
  // The merged result for the host.
  virtual void onLayoutResultChanged(const SDKLayoutResult& result) = 0;
  // result.recvParam goes to the session's video receive chain.
  virtual void onVrxParamChanged(int sessionId, const SessionLayoutResult& result) = 0;
  virtual void sendStreamRequest(int sessionId, const std::vector<StreamRequest>& streams) = 0;
  virtual void sendMcuRosterReq(int sessionId, const McuRosterReq& request, bool rangeChanged, bool forceChanged,
                                bool subscribeChanged) = 0;

 protected:
  ~ILayoutManagerAdaptorCallback() = default;
};

class LayoutManagerAdaptor : public LayoutManagerCallback, public RosterGeneratorCallback {
 public:
  // The queue and the callback are not owned; both outlive the adaptor.
  LayoutManagerAdaptor(int32_t callIndex, KZPLAT::WorkQueue* workQueue, ILayoutManagerAdaptorCallback* callback);
  ~LayoutManagerAdaptor() override;
  LayoutManagerAdaptor(const LayoutManagerAdaptor&) = delete;
  LayoutManagerAdaptor& operator=(const LayoutManagerAdaptor&) = delete;

  // Before the conference destroys the call's sessions: stops the timers and
  // has the roster generator report its emptied rosters.
  void willDestoried();

  // Session life.
  void onAVSessionCreated(const SessionMuteState& session);
  void onAVSessionDestoried(int sessionId);

  // Call events.
  void onCallModeChanged(int callMode);
  void onParticipantsChanged(const SessionParticipants& participants, const SessionRosterSummaries& summaries,
                             uint32_t sequence);
  void onActiveSpeakerChanged(int sessionId, uint32_t pid);
  void onMajorSessionChanged(int sessionId, const std::string& callUrl, int majorSessionId);
  void onRecvBandwidthChanged(uint32_t bandwidth);
  void onContentSendingPipelingStarted(bool started);
  void onVideoSinkRequested(int session, const std::string& sourceId, uint32_t pid, uint32_t width, uint32_t height);
  void onVideoSinkReleased(int session, const std::string& sourceId);
  void onDecoderResoruceChanged();
  void onRecordingProcChainStateChanged(bool started);
  void onWhiteboardStateChanged(bool start);
  // param is in and out: the chain is opened with what it holds afterwards.
  void updateDecoderParam(int sessionId, VideoRecvParamEx& param);
  void updatePeerURI(const std::string& uri);
  void setMaxRxCapRestriction(const VideoCapability& cap);
  void updateLayoutManagerWithConfMgmtInfo(const ConfMgmtInfo& info);
  void onReinviteSuccess();

  // Host requests.
  void requestLayoutInfo();
  void requestRoster(uint32_t start, uint32_t length);
  void subscribeRoster(const RosterSubscription& subscription);
  void toggleCustomLayout(bool enabled, bool needRoster);
  void customLayout(const CustomLayoutInfo& info);
  // Splits the layout by session and orders the host's result by it.
  void customLayoutEx(const CustomLayoutInfo& info);
  void ignoreContent(bool ignore);
  void setContentMode(bool thumbnail);
  void setLayoutForceTarget(uint32_t pid);
  // Refused (an assertion report, never the end of the process) while
  // content is received or sent.
  void setLayoutOffset(uint32_t offset);
  void setManualPollingMode(bool manual);
  void reset(int sessionId);
  void reloadSettings();

  // Read-only statistics services.
  std::string dumpLayoutStatistics(const StatisticsSnapshot& statistics) const;
  // Session id in decimal -> received / expected pixel rate; 0.0 while the
  // layout is visibly being set up, -1.0 when it cannot be measured.
  std::map<std::string, double> getLayoutQuality(const StatisticsSnapshot& statistics) const;

  // LayoutManagerCallback
  void onSessionResultChanged(int32_t sessionId, const SessionLayoutResult& result) override;
  std::vector<int32_t> allocateUIResources(int32_t sessionId, uint32_t startSsrc, uint32_t ssrc) override;

  // RosterGeneratorCallback
  void onRosterChanged(const RosterInfo& info) override;
  void onRosterExChanged(const RosterInfoEx& info) override;
  void onRosterNotice(int32_t participantsNum) override;
  int getSessionType(int sessionId) override;

  // Timer tasks.
  void handleProcessChangeTimer(uint32_t reason);
  void handleProcessResultTimer();
  void waitStreamTimeout();

  // The change run's bandwidth split.
  void splitRecvBandwidth();

  // Read access for tests.
  const std::map<int32_t, std::unique_ptr<LayoutManager>>& managers() const { return _managers; }
  const RosterGenerator& rosterGenerator() const { return _rosterGenerator; }
  const SDKLayoutResult& reportedUIResult() const { return _reportedUIResult; }
  const std::map<int32_t, SessionLayoutResult>& latestResults() const { return _latestResults; }

 private:
  // Requests a change run (reason 0, or the custom layout id).
  void requestChangeRun(uint32_t reason);
  void requestResultRun();
  void mergeResultForCallback();
  void preMergeResultForCallback();
  void reportContentDirection();
  void updateStreamContentState();
  bool isContentSession(int32_t sessionId) { return getSessionType(sessionId) == 1; }
  LayoutManager* managerOf(int32_t sessionId) const;
  // The same, logging "LMA::<operation>() no manager for <id> session" when
  // there is none.
  LayoutManager* managerFor(int32_t sessionId, const char* operation) const;

  bool _hasRecvContent = false;
  bool _isSendingContent = false;
  uint32_t _recvBandwidth = 0;
  uint32_t _expectedMinBandwidth = 0;
  uint32_t _expectedMaxBandwidth = 0;
  uint32_t _lastPiCount = 0;
  uint32_t _piCount = 0;
  uint32_t _contentSourceId = 0;
  std::map<int32_t, std::unique_ptr<LayoutManager>> _managers;
  std::map<int32_t, SessionLayoutResult> _reportedResults;
  std::map<int32_t, SessionLayoutResult> _latestResults;
  SDKLayoutResult _reportedUIResult;
  SDKLayoutResult _uiResult;
  RosterGenerator _rosterGenerator;
  KZPLAT::WorkQueue* _workQueue;
  LayoutRunTimer _changeTimer;
  LayoutRunTimer _resultTimer;
  LayoutRunTimer _waitStreamTimer;
  int32_t _sysType = 0;
  int32_t _callMode = 0;
  BandwidthTableSet* _bandwidthTables = nullptr;
  ILayoutManagerAdaptorCallback* _callback;
  std::vector<int32_t> _uiResources;
  std::set<int32_t> _usedUIResources;
  bool _contentThumbnail = false;
  std::map<int32_t, SessionMuteState> _sessions;
  uint32_t _rosterStart = 0;
  uint32_t _rosterLength = 0;
  uint32_t _subscriptionChanges = 0;
  std::set<uint32_t> _subscribedPids;
  bool _forceUIReport = false;
  CustomLayoutInfo _customLayout;
};

// Moves the elements named by the custom layout's entries (session and
// participant id) to the front, in the entries' order; the rest keep their
// order behind them.
void orderByCustomLayout(std::vector<SDKLayoutElement>& elements, const CustomLayoutInfo& layout);

// "{crole:..,cmode:..,curi:..,rmode:..,ruri:..,rpid:..,vmode:..,vuri:..,
// vpid:..,pmode:..,ptime:..}"
std::string confMgmtInfoToString(const ConfMgmtInfo& info);

}  // namespace KZSERVICE
