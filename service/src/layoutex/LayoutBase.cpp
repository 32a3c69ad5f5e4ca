/*
 * Keeps the calculator input of one session, turns it into receive tiles and turns the tiles into
 * the session's result. Updates write input fields; calculateExpectedLayout hands a copy of them
 * to the calculator and thins its tiles by the receive level, adaptToShare may thin them again for
 * another share, and generateResult funds the expected tiles, gives them SSRCs and UI resources
 * and makes them the current layout. The order counts, as each step reads the tiles the one before
 * it left. Sink changes stand outside that run: they edit the current tiles and report at once.
 * The people and content classes supply the calculator and the bandwidth plan.
 */
#include "service/src/layoutex/LayoutBase.h"

#include <algorithm>

#include "kzplat/src/Clock.h"
#include "kzplat/src/Log.h"
#include "kzplat/src/Utils.h"
#include "service/src/capability/BandwidthTable.h"
#include "service/src/capability/CodecResourceManager.h"
#include "service/src/layout/ReceiveBandwidth.h"
#include "service/src/layout/ReceiveStreams.h"
#include "service/src/layoutex/LayoutCalculatorEx.h"
#include "service/src/prelayout/RosterManager.h"
#include "service/src/util/SDKSettingsManager.h"
#include "service/src/util/SettingsKeyTable.h"

namespace KZSERVICE {

namespace {

const char* const layoutBaseLogTag = "KZSRV";
const char* const layoutBaseLogPrefix = "LayoutManagerEx";

// An overflow entry for a participant the layout has no decoder for.
SDKLayoutElement noDecoderEntry(int32_t sessionId, uint32_t pid, const RosterElement& roster) {
  SDKLayoutElement e;
  e.sid = sessionId;
  e.pid = pid;
  // SSRC 0 because no stream stands behind the entry: it goes into the SDK result only, never into
  // the tiles or the stream requests.
  e.ssrc = 0;
  e.orientation = roster.orientation;
  e.type = roster.deviceType;
  // The name travels in base64, an empty one stays empty; the call URI and the alias are passed on
  // as they are.
  e.name = roster.displayName.empty() ? std::string()
                                      : KZPLAT::base64Encode(roster.displayName.data(), roster.displayName.size());
  e.id = roster.callUri;
  e.alias = roster.alias;
  e.aMute = roster.audioMute;
  e.vMute = roster.videoMute;
  e.vMuteReason = roster.mr;
  e.layoutState = kLayoutStateNoCpuResource;
  e.ownerState = kLayoutStateNoCpuResource;
  return e;
}

}  // namespace

LayoutBase::LayoutBase(int32_t sessionId, int32_t sessionType, KZPLAT::WorkQueue* workQueue,
                       RosterManager* rosterManager, LayoutBaseCallback* callback)
    : _sessionId(sessionId),
      _sessionType(sessionType),
      _workQueue(workQueue),
      _rosterManager(rosterManager),
      _callback(callback),
      _bandwidthTables(BandwidthTableSet::getInstance()),
      _codecResources(CodecResourceManager::getInstance()) {
  // Needs _codecResources, which the initializer list has set by now. Within this constructor the
  // virtual call reaches LayoutBase's own getMaxDecCap, not an override.
  VideoCapability dec;
  getMaxDecCap(dec);
  _calcParam.reset(dec);
}

LayoutBase::~LayoutBase() = default;

// ---- Resource interface -----------------------------------------------------------------

void LayoutBase::getMaxDecCap(VideoCapability& cap) { cap = _codecResources->getMaxDecCap(_sessionType); }

void LayoutBase::getMaxDecCap265(VideoCapability& cap) { cap = _codecResources->getMaxDecCap265(_sessionType); }

// The device type plays no part; the session type alone selects the audio rate.
int32_t LayoutBase::getAudioBandwidth(int32_t) { return _bandwidthTables->getAudioBandwidth(_sessionType); }

// getMin and getMax share one lookup and differ in its first argument: false asks for the lower
// bound, true for the upper.
int32_t LayoutBase::getMin(int32_t width, int32_t height, float frameRate, int32_t deviceType, int32_t tableKind) {
  return sessionReceiveBandwidth(false, _sessionType, width, height, frameRate, deviceType, tableKind,
                                 layoutBaseLogPrefix);
}

int32_t LayoutBase::getMax(int32_t width, int32_t height, float frameRate, int32_t deviceType, int32_t tableKind) {
  return sessionReceiveBandwidth(true, _sessionType, width, height, frameRate, deviceType, tableKind,
                                 layoutBaseLogPrefix);
}

std::vector<int32_t> LayoutBase::allocateUIResources(uint32_t ssrc) {
  // Without a callback the list is empty. With one, the manager gets the session's start SSRC
  // beside the stream's own.
  if (_callback == nullptr) return {};
  return _callback->allocateUIResources(_sessionId, _calcParam.ssrc, ssrc);
}

// ---- Updates ----------------------------------------------------------------------------

bool LayoutBase::hasCalculatorFor(const char* operation) const {
  // clear drops the calculator, so updates that arrive after it are turned away here and leave the
  // input record as it was.
  if (_calculator != nullptr) return true;
  KZPLAT::log(layoutBaseLogTag, 0, "LayoutManagerEx: %s, uninitialized calculaotor", operation);
  return false;
}

void LayoutBase::reportResult() {
  if (_callback != nullptr) _callback->onSessionResultChanged(_sessionId, _result);
}

void LayoutBase::setMaxRxCapRestriction(const VideoCapability& cap) {
  if (!hasCalculatorFor("KZSERVICE::LayoutBase::setMaxRxCapRestriction")) return;
  // Takes effect with the next calculation, where the calculator combines it with the decoder
  // limit of the session type.
  _calcParam.caplimit = cap;
}

void LayoutBase::updateCallMode(int32_t mode) {
  if (!hasCalculatorFor("KZSERVICE::LayoutBase::updateCallMode")) return;
  _calcParam.cmd = mode;
  // Both flags are derived anew on each call, so a mode change also clears them. Mode 2 gives obv
  // 1 and auo 0, mode 1 gives obv 0 and auo 1 in a people session, and any other mode clears both;
  // a content session never gets auo.
  _calcParam.obv = mode == 2;
  _calcParam.auo = !_isContent && mode == 1;
}

void LayoutBase::updateDecoderParam(const VideoRecvParamEx& param) {
  if (!hasCalculatorFor("KZSERVICE::LayoutBase::updateDecoderParam")) return;
  // The sub-parameters describe the tiles and come from the result run, not from the caller. They
  // are moved out before the assignment overwrites them and put back after it, so a new parameter
  // set does not drop the streams being received.
  std::vector<KZME::VideoRecvSubParam> kept = std::move(_result.recvParam.subParams);
  _result.recvParam = param;
  _result.recvParam.subParams = std::move(kept);
  // The first stream id becomes the start SSRC that generateResult hands to the SSRC allocation.
  _calcParam.ssrc = static_cast<uint32_t>(param.firstStreamId);
  _calcParam.ice = param.basic.ice;
  // A session without a bandwidth yet starts at 512000 bps, so that its tiles can be funded; a
  // rate already recorded by updateRecvBandwidth stays.
  if (_calcParam.bw == 0) _calcParam.bw = 512000;
  reportResult();
}

void LayoutBase::updateRecvBandwidth(uint32_t bps) {
  if (!hasCalculatorFor("KZSERVICE::LayoutBase::updateRecvBandwidth")) return;
  _calcParam.bw = bps;
}

void LayoutBase::updateStreamContentState(bool state, uint32_t pid) {
  if (!hasCalculatorFor("KZSERVICE::LayoutBase::updateStreamContentState")) return;
  // With stream content switched off in the settings the three content fields keep their values,
  // so the SDK result goes on reporting the earlier content state.
  if (!_calcParam.cse) {
    KZPLAT::log(layoutBaseLogTag, 1, "LayoutManagerEx: ignore stream content state, not supported");
    return;
  }
  _calcParam.csa = state;
  // The people calculator compares its entries with this pid: the matching participant gets no
  // people tile, but still uses up a place.
  _calcParam.cspid = pid;
  _calcParam.cshow = state;
}

void LayoutBase::updateWhiteboardState(bool on) {
  if (!hasCalculatorFor("KZSERVICE::LayoutBase::updateWhiteboardState")) return;
  _calcParam.wboard = on;
}

void LayoutBase::onDecoderResoruceChanged() {
  if (!hasCalculatorFor("KZSERVICE::LayoutBase::onDecoderResoruceChanged")) return;
  // A content session keeps the limit of one tile that its init set; only the people session
  // follows the receive limit.
  if (!_isContent) _calcParam.visableNum = _codecResources->getMaxVideoRecvNumber();
  // Renews the expected tiles only. The current layout and the reported result stay until
  // generateResult runs.
  calculateExpectedLayout();
}

// Needs no calculator, so the entries are recorded even after clear. Loading the settings does not
// touch them either, and a later init lays out from them.
void LayoutBase::customLayout(const CustomLayoutInfo& info) { _calcParam.custom = info; }

void LayoutBase::onVideoSinkRequested(const std::string& sourceId, uint32_t pid, uint32_t width, uint32_t height,
                                      uint32_t sinkWidth, uint32_t sinkHeight) {
  if (!hasCalculatorFor("KZSERVICE::LayoutBase::onVideoSinkRequested")) return;
  bool taken = false;
  for (LayoutElement& tile : _currentLayout) {
    // The loop does not stop at the first taker: each current tile is offered the sink.
    if (tile.onVideoSinkRequested(sourceId, pid, width, height, sinkWidth, sinkHeight)) taken = true;
  }
  // The next layout keeps the sink size of the participant's view.
  for (LayoutElement& tile : _expectedLayout) tile.setSinkSize(pid, sinkWidth, sinkHeight);
  // Nothing is reported when no current tile took the sink, but the expected tiles have been given
  // the size by then.
  if (!taken) {
    KZPLAT::log(layoutBaseLogTag, 1, "LayoutManagerEx::onVideoSinkRequested(), %d, %s (%ux%u) for %u not handled",
                _sessionId, sourceId.c_str(), width, height, pid);
    return;
  }
  // Only the SDK part is rebuilt. Receive parameters and stream requests stay as the last result
  // run made them, so a sink change alone asks for no other stream.
  _result.sdkResult = buildSDKLayoutResult(_currentLayout);
  reportResult();
}

void LayoutBase::onVideoSinkReleased(const std::string& sourceId) {
  if (!hasCalculatorFor("KZSERVICE::LayoutBase::onVideoSinkReleased")) return;
  bool taken = false;
  // Works on the current tiles only; unlike a request, a release leaves the expected tiles alone.
  for (LayoutElement& tile : _currentLayout) {
    if (tile.onVideoSinkReleased(sourceId)) taken = true;
  }
  if (!taken) {
    KZPLAT::log(layoutBaseLogTag, 1, "LayoutManagerEx::onVideoSinkReleased(), %d, %s not handled", _sessionId,
                sourceId.c_str());
    return;
  }
  _result.sdkResult = buildSDKLayoutResult(_currentLayout);
  reportResult();
}

// ---- Calculation and result ---------------------------------------------------------------

void LayoutBase::calculateExpectedLayout() {
  const uint64_t start = KZPLAT::currentTimeMs();
  // The pointer to the current layout is set on this copy, so the stored input record never
  // carries it.
  LayoutCalcParamEx input = _calcParam;
  input.curlayout = &_currentLayout;
  KZPLAT::log(layoutBaseLogTag, 2, "LayoutManagerEx: sessionId:%d calcparam: { %s }", _sessionId,
              input.toString().c_str());
  if (_calculator != nullptr) {
    // The calculator's tiles are kept beside the thinned ones, so that adaptToShare can apply
    // another level without a new calculation. A content session is always taken at level 0.
    _calculatedLayout = _calculator->calculate(input);
    _expectedLayout = ReceiveLevel::apply(_calculatedLayout, _isContent ? 0 : _receiveLevel.level(), *this);
  } else {
    // Both tile lists keep their former contents in this case, which is why clear has to empty
    // them itself.
    KZPLAT::log(layoutBaseLogTag, 0, "LayoutManagerEx: uninitialized calculator!");
  }
  KZPLAT::log(layoutBaseLogTag, 2, "LayoutManagerEx::calculateExpectedLayout(), sessionId:%d, used %llums", _sessionId,
              static_cast<unsigned long long>(KZPLAT::currentTimeMs() - start));
}

bool LayoutBase::adaptToShare(uint32_t share) {
  if (_isContent || _calculator == nullptr) return false;
  const SplitRules rules{layoutBaseLogPrefix, false};
  // Gives the bandwidth the tiles need at least at a level: two tiles with floors of 300000 and
  // 200000 make 500000. It starts from the calculated tiles each time, as thinning the expected
  // ones would stack one level on another.
  auto need = [this, &rules](int level) {
    uint32_t sum = 0;
    for (const LayoutElement& tile : ReceiveLevel::apply(_calculatedLayout, level, *this)) {
      sum += expectedTileMinimum(_bandwidthTables, _sessionType, tile, rules);
    }
    return sum;
  };
  // The level object decides from the share, the deepest level these tiles allow, the need per
  // level and the time. When it stays put, the expected tiles are still right and nothing is
  // redone.
  if (!_receiveLevel.update(share, ReceiveLevel::deepest(_calculatedLayout), need, KZPLAT::currentTimeMs())) {
    return false;
  }
  _expectedLayout = ReceiveLevel::apply(_calculatedLayout, _receiveLevel.level(), *this);
  return true;
}

void LayoutBase::generateResult(SessionLayoutResultEx& result) {
  const uint64_t start = KZPLAT::currentTimeMs();
  std::vector<LayoutElement> tiles = _expectedLayout;
  // Funding is shared out anew only when the earlier one cannot be kept. The record then holds the
  // bandwidth, the tiles as asked and the tiles as funded, which the next run compares against.
  if (!keepFundingOfReorder(tiles, _calcParam.bw, _funding)) {
    tiles = allocateBandwidth(_expectedLayout);
    _funding = TileFunding{_calcParam.bw, _expectedLayout, tiles};
  }
  // Must run before the current layout is replaced, since the allocation looks at the tiles shown
  // so far. It also comes before the UI resources, which are requested by SSRC.
  tiles = allocateSSRCResrouces(std::move(tiles), _currentLayout, _calcParam.ssrc);
  // Unlike the first generation, a tile of an external device gets a UI
  // resource too.
  for (LayoutElement& tile : tiles) tile.allocateUIResource();
  // The new tiles come from the expected layout or the funding record, while the sink sizes in use
  // live in the current tiles. They are carried over by pid; a participant new to the layout keeps
  // what its tile holds.
  for (LayoutElement& tile : tiles) {
    auto same = std::find_if(_currentLayout.begin(), _currentLayout.end(),
                             [&tile](const LayoutElement& c) { return c._pid == tile._pid; });
    if (same != _currentLayout.end()) {
      tile._sinkWidth = same->_sinkWidth;
      tile._sinkHeight = same->_sinkHeight;
    }
  }
  // From here on the builders read the new tiles; sink updates and quality measurements will use
  // them until the next run.
  _currentLayout = std::move(tiles);
  _result.recvParam = buildTileRecvParam(_result.recvParam, _currentLayout);
  StreamRequestRules rules;
  getMaxDecCap265(rules.cap265);
  rules.needUIResource = _calcParam.mode == 1;
  rules.h265OnlyFrom1080 = false;
  _result.streamRequests = buildTileStreamRequests(_currentLayout, rules);
  _result.sdkResult = buildSDKLayoutResult(_currentLayout);
  // The caller receives the result as a copy; this run does not go through the callback.
  result = _result;
  KZPLAT::log(layoutBaseLogTag, 2, "LayoutManagerEx::generateResult(), session %d, used %llums", _sessionId,
              static_cast<unsigned long long>(KZPLAT::currentTimeMs() - start));
}

std::vector<LayoutElement> LayoutBase::allocateSSRCResrouces(std::vector<LayoutElement> tiles,
                                                             const std::vector<LayoutElement>& current,
                                                             uint32_t startSsrc) {
  // The larger of the two counts, and at least 0, so that a negative count cannot turn into a huge
  // unsigned window. Resource count 0 and visible count 9 give 9.
  const uint64_t window = static_cast<uint64_t>(std::max({_calcParam.resourceNum, _calcParam.visableNum, 0}));
  return allocateReceiveSsrcs(std::move(tiles), current, startSsrc, _calcParam.ice, window,
                              SsrcRules{layoutBaseLogPrefix, true});
}

SDKLayoutResult LayoutBase::buildSDKLayoutResult(const std::vector<LayoutElement>& tiles) {
  SDKLayoutResult result;
  // Tiles beyond the visible count are not listed: with a count of 4 and 6 tiles the first 4
  // appear. A negative count lists none.
  const size_t limit = std::min<size_t>(static_cast<size_t>(std::max(_calcParam.visableNum, 0)), tiles.size());
  for (size_t i = 0; i < limit; ++i) {
    SDKLayoutElement e = sdkLayoutElementOf(_sessionId, tiles[i]);
    e.oriWidth = tiles[i]._sinkWidth;
    e.oriHeight = tiles[i]._sinkHeight;
    result.participants.push_back(std::move(e));
  }

  const std::vector<CustomLayoutEntry>& entries = _calcParam.custom.req;
  if (_sessionType == 0 && entries.size() > static_cast<size_t>(std::max(_calcParam.visableNum, 0))) {
    const int maxRecv = SDKSettingsManager::getInstance().settings().get<int>(SettingsKey::maxRecvVideo);
    KZPLAT::log(layoutBaseLogTag, 2,
                "LayoutManagerEx: %d, customlayout element size:%d, maxVisibleNum:%d, will set some elements to "
                "nodecoder.",
                _sessionId, static_cast<int>(entries.size()), static_cast<int>(_calcParam.visableNum));
    for (const CustomLayoutEntry& entry : entries) {
      // The setting caps the whole list, tiles included. With 4 tiles listed, a setting of 6 and 8
      // entries, at most 2 entries without a decoder are added. The signed comparison also ends
      // the loop at once for a negative setting.
      if (static_cast<int64_t>(result.participants.size()) >= maxRecv) break;
      if (_rosterManager == nullptr) break;
      // A content session's entry names a content stream, which this session
      // does not show.
      if (_rosterManager->getSessionType(entry.sid) == 1) continue;
      // Compared by pid against the growing list, so a participant named by two entries is added
      // once.
      const bool listed = std::any_of(result.participants.begin(), result.participants.end(),
                                      [&entry](const SDKLayoutElement& e) { return e.pid == entry.pid; });
      if (listed) continue;
      RosterElement roster;
      // An entry whose participant is not in the roster is passed over and uses up no place.
      if (!_rosterManager->getParticipant(entry.sid, entry.pid, roster)) continue;
      result.participants.push_back(noDecoderEntry(_sessionId, entry.pid, roster));
    }
  }

  result.hasContent = _calcParam.csa;
  result.showContent = _calcParam.cshow;
  result.hasVideoContent = _calcParam.csa;
  result.delayReport2UI = false;
  result.participantsCount = _calcParam.participantNum;
  result.reason = 0;
  KZPLAT::log(layoutBaseLogTag, 2, "LayoutManagerEx: buildSDKLayoutResult() participantsCount:%d",
              result.participantsCount);
  return result;
}

void LayoutBase::clear() {
  // The next change run lays out from the expected layout even without a
  // calculator: kept, it would ask again for the cleared session's tiles.
  _calculatedLayout.clear();
  _expectedLayout.clear();
  _currentLayout.clear();
  _calculator.reset();
  // Built from the now empty current layout, so the receive parameters lose their tiles too. The
  // report comes last, when all parts of the result agree.
  _result.recvParam = buildTileRecvParam(_result.recvParam, _currentLayout);
  _result.streamRequests.clear();
  _result.sdkResult = SDKLayoutResult();
  reportResult();
}

// ---- Statistics -----------------------------------------------------------------------------

LayoutQuality LayoutBase::getLayoutQuality(const std::map<uint32_t, KZME::VideoRxStreamStatistics>& statistics) {
  // No other method uses the last time and statistics, and clear leaves them as they are.
  return measureLayoutQuality(_currentLayout, statistics, _lastStatisticsTime, _lastStatistics);
}

std::string LayoutBase::dumpStatistics(const std::vector<VideoRxStreamSummary>& statistics) const {
  auto flag = [](bool v) { return v ? "1" : "0"; };
  std::string out = "---------- session: " + std::to_string(_sessionId) + ", rxBandwidth:" +
                    std::to_string(_calcParam.bw) + " ----------\n";
  out += std::string("sContent:") + flag(_calcParam.cshow) + ", vContent:" + flag(_calcParam.csa) +
         ", pcount: " + std::to_string(_calcParam.participantNum) +
         ", calculator:" + (_calculator != nullptr ? _calculator->name() : std::string("unknown")) + "\n\n";
  out += dumpTileStatistics(_currentLayout, statistics);
  return out;
}

// ---- People and content -----------------------------------------------------------------------

LayoutPeople::LayoutPeople(int32_t sessionId, int32_t sessionType, KZPLAT::WorkQueue* workQueue,
                           RosterManager* rosterManager, LayoutBaseCallback* callback)
    : LayoutBase(sessionId, sessionType, workQueue, rosterManager, callback) {
  // Run from here and not from the base constructor, where the subclass's overrides cannot be
  // reached yet.
  init();
}

// Must happen in the subclass destructor, while the object is still whole. It reports through the
// callback, so the callback has to outlive the layout.
LayoutPeople::~LayoutPeople() { clear(); }

void LayoutPeople::init() {
  _isContent = false;
  _calcParam.load();
  createCalculator();
}

void LayoutPeople::createCalculator() {
  // Destroys the old calculator before the new one is built, so two never exist at once.
  _calculator.reset();
  _calculator = std::make_unique<LayoutCalculatorPeopleEx>(this, _rosterManager);
}

std::vector<LayoutElement> LayoutPeople::allocateBandwidth(std::vector<LayoutElement> tiles) {
  return allocateTileBandwidth(std::move(tiles), _calcParam.bw, *this, peopleBandwidthPlan(false),
                               layoutBaseLogPrefix);
}

LayoutContent::LayoutContent(int32_t sessionId, int32_t sessionType, KZPLAT::WorkQueue* workQueue,
                             RosterManager* rosterManager, LayoutBaseCallback* callback)
    : LayoutBase(sessionId, sessionType, workQueue, rosterManager, callback) {
  init();
}

LayoutContent::~LayoutContent() { clear(); }

void LayoutContent::init() {
  _isContent = true;
  _calcParam.load();
  // Has to follow load, which sets the count to the general receive limit.
  _calcParam.visableNum = 1;
  createCalculator();
}

void LayoutContent::createCalculator() {
  _calculator.reset();
  _calculator = std::make_unique<LayoutCalculatorContentEx>(this, _rosterManager);
}

std::vector<LayoutElement> LayoutContent::allocateBandwidth(std::vector<LayoutElement> tiles) {
  // The layout passes itself as the resource manager, so the rates come from getMin and getMax for
  // this session's type.
  return allocateTileBandwidth(std::move(tiles), _calcParam.bw, *this, contentBandwidthPlan(), layoutBaseLogPrefix);
}

}  // namespace KZSERVICE
