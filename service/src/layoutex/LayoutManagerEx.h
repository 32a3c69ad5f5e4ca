#pragma once

// The receive-layout front of a roster-driven call: one session layout per
// AV session, the changes gathered by a short change timer, the call's
// receive bandwidth split between the sessions, the sessions' results
// collected by a result timer, and the changed receive parameters, stream
// requests and merged host result handed to the owner (the pre-layout
// manager).
//
// Every operation, the three timers and the layouts' callbacks run on the
// owner's queue ("KZSRV_PROC"); the manager is created and destroyed there.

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
#include "service/src/layout/LayoutRunTimer.h"
#include "service/src/layout/StatisticsSnapshot.h"
#include "service/src/layoutex/LayoutBase.h"
#include "service/src/layoutex/SessionLayoutResultEx.h"
#include "service/src/util/ParamEx.h"

namespace KZSERVICE {

class BandwidthTableSet;
class RosterManager;

// Implemented by the owner; called on "KZSRV_PROC" from inside the
// manager's operations and timers. Not deleted through this interface.
class ILayoutManagerExCallback {
 public:
  // The call's expected receive bandwidth range changed (bit/s, sums over
  // every tile of every session).
  virtual void onExpectedRecvBandwidthChanged(uint32_t min, uint32_t max) = 0;
  // The merged result for the host changed, was forced, or stopped waiting
  // for its first stream.
  virtual void onLayoutResultChanged(const SDKLayoutResult& result) = 0;
  // result.recvParam goes to the session's video receive chain.
  virtual void onVrxParamChanged(int32_t sessionId, const SessionLayoutResultEx& result) = 0;
  virtual void sendStreamRequest(int32_t sessionId, const std::vector<StreamRequest>& streams) = 0;

 protected:
  ~ILayoutManagerExCallback() = default;
};

class LayoutManagerEx : public LayoutBaseCallback {
 public:
  // callIndex is the owner's and not read here. The queue, the roster
  // manager and the callback are not owned and outlive the manager.
  LayoutManagerEx(int32_t callIndex, KZPLAT::WorkQueue* workQueue, RosterManager* rosterManager,
                  ILayoutManagerExCallback* callback);
  // Deletes the session layouts (each reports its empty result), then
  // stops the timers and drops the manager's queued tasks.
  ~LayoutManagerEx() override;
  LayoutManagerEx(const LayoutManagerEx&) = delete;
  LayoutManagerEx& operator=(const LayoutManagerEx&) = delete;

  // Session life.
  void onAVSessionCreated(const SessionMuteState& session);
  void onAVSessionDestoried(int32_t sessionId);

  // Call events; most start the change timer.
  void onCallModeChanged(int32_t callMode);
  void onContentSendingPipelingStarted(bool started);
  void onDecoderResoruceChanged();
  void onRecvBandwidthChanged(uint32_t bw);
  void onReinviteSuccess();
  void onVideoSinkReleased(int32_t sessionId, const std::string& sourceId);
  void onVideoSinkRequested(int32_t sessionId, const std::string& sourceId, uint32_t pid, uint32_t width,
                            uint32_t height, uint32_t sinkWidth, uint32_t sinkHeight);
  void onWhiteboardStateChanged(bool start);
  void reloadSettings();
  void reset(int32_t sessionId);
  void setMaxRxCapRestriction(const VideoCapability& cap);
  // param is in and out: the chain is opened with what it holds afterwards.
  void updateDecoderParam(int32_t sessionId, VideoRecvParamEx& param);
  // Each session gets its own entries; the next merged result is reported
  // even when unchanged.
  void customLayout(const CustomLayoutInfo& info);

  // Read-only statistics services.
  std::string dumpLayoutStatistics(const StatisticsSnapshot& statistics) const;
  // Session id in decimal -> received / expected pixel rate; 0.0 while the
  // layout is visibly being set up, -1.0 when it cannot be measured.
  std::map<std::string, double> onStatisticsUpdated(const StatisticsSnapshot& statistics) const;

  // LayoutBaseCallback
  void onSessionResultChanged(int32_t sessionId, const SessionLayoutResultEx& result) override;
  std::vector<int32_t> allocateUIResources(int32_t sessionId, uint32_t startSsrc, uint32_t ssrc) override;

  // Timer tasks.
  void handleProcessChangeTimer();
  void handleProcessResultTimer();
  void waitStreamTimeout();
  // A receive level step has waited: another change run.
  void handleLevelTimer();

  // Read access for tests.
  const std::map<int32_t, std::unique_ptr<LayoutBase>>& layouts() const { return _layouts; }
  const std::map<int32_t, SessionLayoutResultEx>& latestResults() const { return _latestResults; }
  const std::map<int32_t, SessionLayoutResultEx>& reportedResults() const { return _reportedResults; }
  const SDKLayoutResult& reportedUIResult() const { return _reportedUIResult; }

 private:
  void armChangeTimer();
  void armResultTimer();
  void splitRecvBandwidth();
  // Each people layout's receive level from its share, before the split.
  void adaptReceiveLevels();
  void mergeResultForCallback();
  int32_t getSessionType(int32_t sessionId) const;
  // The session's layout, or null with "<operation> no manager for <id>
  // session" logged at error level.
  LayoutBase* layoutFor(int32_t sessionId, const char* operation) const;

  bool _isSendingContent = false;
  uint32_t _recvBandwidth = 0;
  uint32_t _expectedMinBandwidth = 0;
  uint32_t _expectedMaxBandwidth = 0;
  std::map<int32_t, std::unique_ptr<LayoutBase>> _layouts;
  std::map<int32_t, SessionLayoutResultEx> _reportedResults;
  std::map<int32_t, SessionLayoutResultEx> _latestResults;
  SDKLayoutResult _reportedUIResult;
  SDKLayoutResult _uiResult;
  KZPLAT::WorkQueue* _workQueue;
  LayoutRunTimer _changeTimer;
  LayoutRunTimer _resultTimer;
  LayoutRunTimer _waitStreamTimer;
  LayoutRunTimer _levelTimer;
  RosterManager* _rosterManager;
  int32_t _sysType = 0;
  int32_t _callMode = 0;
  BandwidthTableSet* _bandwidthTables = nullptr;
  ILayoutManagerExCallback* _callback;
  std::vector<int32_t> _uiResources;
  std::set<int32_t> _usedUIResources;
  std::map<int32_t, SessionMuteState> _sessions;
  bool _forceUIReport = false;
};

}  // namespace KZSERVICE
