#pragma once

// The receive layout of one AV session: the session's roster becomes tiles
// through the session's calculator; the tiles get bandwidth, receive SSRCs
// and UI resources, and the session's result (receive parameters, stream
// requests, SDK layout, roster request) goes to the owner. The people and
// the content session each have their own manager.
//
// Everything, both timers included, runs on the work queue given at
// construction ("KZSRV_PROC"); the manager is created and destroyed there.

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kzplat/src/WorkQueue.h"
#include "media_engine/include/MEStatistics.h"
#include "media_engine/include/StreamRequest.h"
#include "service/src/capability/VideoCapability.h"
#include "service/src/common/CallStatsSummary.h"
#include "service/src/common/EventArgRecords.h"
#include "service/src/common/KZServiceType.h"
#include "service/src/common/ParticipantInfo.h"
#include "service/src/layout/ILayoutResourceManager.h"
#include "service/src/layout/LayoutCalcParam.h"
#include "service/src/layout/LayoutElement.h"
#include "service/src/layout/LayoutStatistics.h"
#include "service/src/util/ParamEx.h"

namespace KZSERVICE {

class LayoutCalculator;
struct StreamRequestRules;

// A session's request for roster entries from the conference server.
struct McuRosterReq {
  int32_t start = 0;
  int32_t length = 0;
  std::set<uint32_t> forced;  // participants that must be listed
  int32_t sequence = 0;
  std::vector<std::string> subscribed;

  bool operator==(const McuRosterReq& o) const {
    return start == o.start && length == o.length && forced == o.forced && sequence == o.sequence &&
           subscribed == o.subscribed;
  }
  bool operator!=(const McuRosterReq& o) const { return !(*this == o); }
};

// What a session's layout manager reports to its owner.
struct SessionLayoutResult {
  VideoRecvParamEx recvParam;
  std::vector<StreamRequest> streamRequests;
  // The requests the layout would send with no limit on the receive
  // bandwidth (buildExpectedStreamRequests).
  std::vector<StreamRequest> expectedStreamRequests;
  SDKLayoutResult sdkResult;
  McuRosterReq rosterRequest;
  bool rollCall = false;
};

// Room-system model that keeps its roster request free of the custom
// layout's missing participants; empty: no model is exempt.
inline constexpr char kRosterRequestExemptModel[] = "";

class LayoutManager : public ILayoutResourceManager {
 public:
  LayoutManager(const LayoutManager&) = delete;
  LayoutManager& operator=(const LayoutManager&) = delete;

  // ILayoutResourceManager
  void getMaxDecCap(VideoCapability& cap) override;
  void getMaxDecCap265(VideoCapability& cap) override;
  int32_t getAudioBandwidth(int32_t deviceType) override;
  int32_t getMin(int32_t width, int32_t height, float frameRate, int32_t deviceType, int32_t tableKind) override;
  int32_t getMax(int32_t width, int32_t height, float frameRate, int32_t deviceType, int32_t tableKind) override;
  std::vector<int32_t> allocateUIResources(uint32_t ssrc) override;

  // Removes the manager's timers before anything else goes.
  virtual ~LayoutManager();
  // Forgets the layout and reports the empty result.
  virtual void clear();
  virtual void init() = 0;
  virtual void createCalculator() = 0;
  virtual void calculateExpectedLayout() = 0;
  virtual std::vector<LayoutElement> allocateBandwidth(std::vector<LayoutElement> tiles) = 0;
  virtual McuRosterReq buildRosterRequest();

  // Updates from the owner. They only record; the owner's change timer runs
  // calculateExpectedLayout and generateResult.
  void updateParticipants(const ParticipantMap& participants, bool hasValidNum, int32_t participantNum);
  void onActiveSpeakerChanged(uint32_t pid);
  void onDecoderResoruceChanged();
  void updateCallMode(int32_t callMode);
  void updateStreamContentState(bool present, uint32_t sourcePid);
  void ignoreContent(bool ignore);
  void setContentThumbnailMode(bool thumbnail);
  void setLayoutForceTarget(uint32_t pid);
  void setManualPollingMode(bool manual);
  void setMaxRxCapRestriction(const VideoCapability& cap);
  void updateRecordingProcChainState(bool started);
  void updateRecvBandwidth(uint32_t bps);
  void updateWhiteboardState(bool on);
  void updatePeerURI(const std::string& uri);
  void onVideoSinkRequested(const VideoSinkRequestedParam& request);
  void onVideoSinkReleased(const VideoSinkReleasedParam& release);
  void updateConfMgmtInfo(const ConfMgmtInfo& info);
  void updateDecoderParam(const VideoRecvParamEx& param);
  void changeMajorSession(uint32_t pid, bool isMajor);
  void customLayout(const CustomLayoutInfo& info);
  void toggleCustomLayout(bool on);
  void requestRoster(int32_t start, int32_t length);
  void subscribeRoster(const RosterSubscription& subscription);
  void setLayoutOffset(int32_t x, int32_t y);
  std::vector<LayoutElement> getExpectedLayout() const { return _expectedLayout; }
  void generateResult(int32_t reason);

  // Statistics of the session's received video (by SSRC).
  LayoutQuality getLayoutQuality(const std::map<uint32_t, KZME::VideoRxStreamStatistics>& statistics);
  std::string dumpStatistics(const std::vector<VideoRxStreamSummary>& statistics) const;

  // Read access for the owner and tests.
  const SessionLayoutResult& result() const { return _result; }
  const LayoutCalcParam& calcParam() const { return _calcParam; }
  const std::vector<LayoutElement>& currentLayout() const { return _currentLayout; }
  const std::map<uint32_t, LayoutElement>& elements() const { return _elements; }
  const std::vector<uint32_t>& speakerHistory() const { return _speakerHistory; }
  int32_t sessionId() const { return _sessionId; }
  bool hasCalculator() const { return _calculator != nullptr; }

  // Result steps, run inside generateResult.
  std::vector<LayoutElement> allocateSSRCResrouces(std::vector<LayoutElement> tiles,
                                                   const std::vector<LayoutElement>& current, uint32_t startSsrc);
  std::vector<LayoutElement> assignUIResources(std::vector<LayoutElement> tiles);
  VideoRecvParamEx buildRecvParam(const VideoRecvParamEx& previous, const std::vector<LayoutElement>& tiles) const;
  std::vector<StreamRequest> buildStreamRequests(const std::vector<LayoutElement>& tiles);
  StreamRequestRules streamRequestRules();
  SDKLayoutResult buildSDKLayoutResult(const std::vector<LayoutElement>& tiles);
  void applyRollCall(SDKLayoutResult& result);

  // Timer tasks.
  void handlePollingTimer();
  void handleRollCallTimer();

 protected:
  // Stores the arguments and resets the input record with the session's
  // decoder capability; the subclass constructor then runs init.
  LayoutManager(int32_t sessionId, int32_t sessionType, KZPLAT::WorkQueue* workQueue,
                LayoutManagerCallback* callback);

  // False (with the "uninitialized" line naming the operation) without a
  // calculator.
  bool hasCalculatorFor(const char* operation) const;
  void syncPendingActiveSpeaker();
  void trimSpeakerHistory();
  // The input record as a calculation sees it.
  LayoutCalcParam calculationInput(bool pollingAuto);
  void runCalculator(const LayoutCalcParam& input);
  // The steps both sessions share; the log text differs by session kind.
  void calculateExpectedLayoutFor(bool content);
  void reportResult();

  void updateRollCall(const ConfMgmtInfo& info);
  void updateCheckVenue(const ConfMgmtInfo& info);
  void updatePollingMode(const ConfMgmtInfo& info);
  void updateContentShowState();
  void updatePollingTimer();
  void cancelPollingTimer();
  void cancelRollCallTimer();
  // Holds back one SDK entry while its stream is awaited.
  void holdBack(SDKLayoutResult& result, size_t index);

  int32_t _sessionId;
  int32_t _sessionType;
  KZPLAT::WorkQueue* _workQueue;
  LayoutManagerCallback* _callback;
  bool _isContent = false;
  int32_t _pollingPeriod = 0;
  KZPLAT::WorkQueue::TimerId _pollingTimer = nullptr;
  std::vector<uint32_t> _speakerHistory;
  uint32_t _speakerHistoryLimit = 0;
  ParticipantMap _participants;
  std::map<uint32_t, LayoutElement> _elements;
  int32_t _generation = 0;
  std::vector<LayoutElement> _expectedLayout;
  std::vector<LayoutElement> _currentLayout;
  SessionLayoutResult _result;
  std::unique_ptr<LayoutCalculator> _calculator;
  LayoutCalcParam _calcParam;
  uint64_t _lastStatisticsTime = 0;
  std::map<uint32_t, KZME::VideoRxStreamStatistics> _lastStatistics;
  KZPLAT::WorkQueue::TimerId _rollCallTimer = nullptr;
  std::map<uint32_t, bool> _majorFlags;
};

class PeopleLayoutManager : public LayoutManager {
 public:
  PeopleLayoutManager(int32_t sessionId, KZPLAT::WorkQueue* workQueue, LayoutManagerCallback* callback);
  ~PeopleLayoutManager() override;

  void init() override;
  void createCalculator() override;
  void calculateExpectedLayout() override;
  std::vector<LayoutElement> allocateBandwidth(std::vector<LayoutElement> tiles) override;
  McuRosterReq buildRosterRequest() override;
};

class ContentLayoutManager : public LayoutManager {
 public:
  ContentLayoutManager(int32_t sessionId, KZPLAT::WorkQueue* workQueue, LayoutManagerCallback* callback);
  ~ContentLayoutManager() override;

  void init() override;
  void createCalculator() override;
  void calculateExpectedLayout() override;
  std::vector<LayoutElement> allocateBandwidth(std::vector<LayoutElement> tiles) override;
};

// A participant's roster entry as the layout log lines print it.
std::string participantToString(const ParticipantInfo& info);

}  // namespace KZSERVICE
