#pragma once

// The receive layout of one AV session of a roster-driven call: the
// session's calculator input is kept up to date, its extended calculator
// picks the tiles from the custom layout and the roster, the tiles are
// funded from the session's share of the receive bandwidth and get receive
// SSRCs and UI resources, and the session's result goes to the extended
// layout manager. The people and the content session each have their own
// class.
//
// Everything runs on "KZSRV_PROC", inside the manager's operations; the
// layout is created and destroyed there. It posts nothing to the queue.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kzplat/src/WorkQueue.h"
#include "media_engine/include/MEStatistics.h"
#include "service/src/capability/VideoCapability.h"
#include "service/src/common/CallStatsSummary.h"
#include "service/src/common/KZServiceType.h"
#include "service/src/layout/ILayoutResourceManager.h"
#include "service/src/layout/LayoutElement.h"
#include "service/src/layout/LayoutStatistics.h"
#include "service/src/layout/ReceiveBandwidth.h"
#include "service/src/layoutex/LayoutCalcParamEx.h"
#include "service/src/layoutex/SessionLayoutResultEx.h"
#include "service/src/util/ParamEx.h"

namespace KZSERVICE {

class BandwidthTableSet;
class CodecResourceManager;
class LayoutCalculatorBaseEx;
class RosterManager;

class LayoutBase : public ILayoutResourceManager {
 public:
  LayoutBase(const LayoutBase&) = delete;
  LayoutBase& operator=(const LayoutBase&) = delete;

  // ILayoutResourceManager: the tables and decoder limits of the session
  // type; a UI resource comes from the manager.
  void getMaxDecCap(VideoCapability& cap) override;
  void getMaxDecCap265(VideoCapability& cap) override;
  int32_t getAudioBandwidth(int32_t deviceType) override;
  int32_t getMin(int32_t width, int32_t height, float frameRate, int32_t deviceType, int32_t tableKind) override;
  int32_t getMax(int32_t width, int32_t height, float frameRate, int32_t deviceType, int32_t tableKind) override;
  std::vector<int32_t> allocateUIResources(uint32_t ssrc) override;

  virtual ~LayoutBase();
  // Forgets the tiles and the calculator and reports the empty result.
  virtual void clear();
  // Reloads the input record from the settings and creates the calculator.
  virtual void init() = 0;
  virtual void createCalculator() = 0;
  virtual std::vector<LayoutElement> allocateBandwidth(std::vector<LayoutElement> tiles) = 0;

  // Updates from the manager. Without a calculator (after clear) they only
  // log; they record, and the manager's change run recomputes.
  void setMaxRxCapRestriction(const VideoCapability& cap);
  void updateCallMode(int32_t mode);
  // Reports the result at once.
  void updateDecoderParam(const VideoRecvParamEx& param);
  void updateRecvBandwidth(uint32_t bps);
  void updateStreamContentState(bool state, uint32_t pid);
  void updateWhiteboardState(bool on);
  void onDecoderResoruceChanged();
  // The session's own entries of the runners' custom layout.
  void customLayout(const CustomLayoutInfo& info);
  // A UI sink for a participant's stream came or went; reported at once
  // when a tile took it.
  void onVideoSinkRequested(const std::string& sourceId, uint32_t pid, uint32_t width, uint32_t height,
                            uint32_t sinkWidth, uint32_t sinkHeight);
  void onVideoSinkReleased(const std::string& sourceId);

  // The change run: the expected tiles, then (after the manager's split)
  // the result; generateResult picks UI resources through the manager.
  void calculateExpectedLayout();
  // Before the manager's split: the people layout takes the share it could
  // have with every tile it wants into its receive level (fewer or smaller
  // streams when the share cannot carry the tiles at their floor, more
  // again when it can); true when the level changed.
  bool adaptToShare(uint32_t share);
  std::vector<LayoutElement> getCalculatedLayout() const { return _calculatedLayout; }
  // A level step waits for its dwell: the manager runs again to take it.
  bool receiveLevelPending() const { return !_isContent && _receiveLevel.pending(); }
  int receiveLevel() const { return _receiveLevel.level(); }
  void generateResult(SessionLayoutResultEx& result);
  std::vector<LayoutElement> getExpectedLayout() const { return _expectedLayout; }

  // Statistics of the session's received video (by SSRC).
  LayoutQuality getLayoutQuality(const std::map<uint32_t, KZME::VideoRxStreamStatistics>& statistics);
  std::string dumpStatistics(const std::vector<VideoRxStreamSummary>& statistics) const;

  // Read access for the manager and tests.
  int32_t sessionId() const { return _sessionId; }
  int32_t sessionType() const { return _sessionType; }
  bool hasCalculator() const { return _calculator != nullptr; }
  const LayoutCalcParamEx& calcParam() const { return _calcParam; }
  const std::vector<LayoutElement>& currentLayout() const { return _currentLayout; }
  const SessionLayoutResultEx& result() const { return _result; }

  // Result steps, run inside generateResult.
  std::vector<LayoutElement> allocateSSRCResrouces(std::vector<LayoutElement> tiles,
                                                   const std::vector<LayoutElement>& current, uint32_t startSsrc);
  SDKLayoutResult buildSDKLayoutResult(const std::vector<LayoutElement>& tiles);

 protected:
  // Stores the arguments (none owned) and resets the input record with the
  // session's decoder capability; the subclass constructor runs init.
  LayoutBase(int32_t sessionId, int32_t sessionType, KZPLAT::WorkQueue* workQueue, RosterManager* rosterManager,
             LayoutBaseCallback* callback);

  // False (with the "uninitialized" line naming the operation) without a
  // calculator.
  bool hasCalculatorFor(const char* operation) const;
  void reportResult();

  int32_t _sessionId;
  int32_t _sessionType;
  KZPLAT::WorkQueue* _workQueue;
  RosterManager* _rosterManager;
  LayoutBaseCallback* _callback;
  BandwidthTableSet* _bandwidthTables;
  CodecResourceManager* _codecResources;
  bool _isContent = false;
  // The calculator's tiles, and the tiles as asked at the receive level.
  std::vector<LayoutElement> _calculatedLayout;
  std::vector<LayoutElement> _expectedLayout;
  std::vector<LayoutElement> _currentLayout;
  ReceiveLevel _receiveLevel;
  // What the last result run's tiles were given: kept when only their order
  // changes.
  TileFunding _funding;
  SessionLayoutResultEx _result;
  std::unique_ptr<LayoutCalculatorBaseEx> _calculator;
  LayoutCalcParamEx _calcParam;
  uint64_t _lastStatisticsTime = 0;
  std::map<uint32_t, KZME::VideoRxStreamStatistics> _lastStatistics;
};

class LayoutPeople : public LayoutBase {
 public:
  LayoutPeople(int32_t sessionId, int32_t sessionType, KZPLAT::WorkQueue* workQueue, RosterManager* rosterManager,
               LayoutBaseCallback* callback);
  // Runs clear: the manager still receives the empty result.
  ~LayoutPeople() override;

  void init() override;
  void createCalculator() override;
  std::vector<LayoutElement> allocateBandwidth(std::vector<LayoutElement> tiles) override;
};

class LayoutContent : public LayoutBase {
 public:
  LayoutContent(int32_t sessionId, int32_t sessionType, KZPLAT::WorkQueue* workQueue, RosterManager* rosterManager,
                LayoutBaseCallback* callback);
  ~LayoutContent() override;

  void init() override;
  void createCalculator() override;
  std::vector<LayoutElement> allocateBandwidth(std::vector<LayoutElement> tiles) override;
};

}  // namespace KZSERVICE
