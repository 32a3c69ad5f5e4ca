/*
 * Turns the stream requests of the server and of the local preview, the encoder capabilities and
 * the send bandwidth into the set of video streams a session sends, and hands the result to the
 * callback. Setters store their input and call bump(); calculate() runs the calculator when
 * _changeSeq and _calcSeq differ, holds back a larger picture, fits the result to the preview and
 * ends in buildAndReport(). There the chosen streams get SSRCs in _assignedStreams, which later
 * calls read to see what is being sent. The calculator holds pointers to the floor tables, so they
 * are renewed before it is used.
 */
#include "service/src/vom/VomManager.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>

#include "kzplat/src/Assert.h"
#include "kzplat/src/Clock.h"
#include "kzplat/src/Log.h"
#include "media_engine/include/EngineConfig.h"
#include "service/src/capability/BandwidthTable.h"
#include "service/src/capability/CodecResourceManager.h"
#include "service/src/exstream/ExstreamManager.h"
#include "service/src/util/SDKSettingsManager.h"
#include "service/src/util/SettingsKeyTable.h"
#include "service/src/vom/VomCalculator.h"

namespace KZSERVICE {
namespace {

constexpr char kVomManagerSource[] = "..\\..\\src\\vom\\VomManager";
constexpr int32_t kPayloadTypeH264 = 106;
constexpr int32_t kPayloadTypeH265 = 98;
constexpr int32_t kSessionContent = 1;

SDKSettings& vomSettings() { return SDKSettingsManager::getInstance().settings(); }

// Axis lookups that answer -1 without an assertion: sizes and rates from
// the host and the server reach them.
int32_t axisResolutionIndex(int64_t width, int64_t height) {
  // Both sides must match one axis entry exactly; a size between two entries is not rounded to a
  // neighbour.
  for (int32_t i = 0; i < BandwidthTable::kAxisSize; ++i) {
    if (BandwidthTable::resolutionWidth(i) == width && BandwidthTable::resolutionHeight(i) == height) return i;
  }
  return -1;
}

// The comparison is exact on floats, so a rate has to reach here as the same float the axis holds.
// Callers with a rate in hundredths divide by 100.0f first.
int32_t axisFrameRateIndex(float framesPerSecond) {
  for (int32_t i = 0; i < BandwidthTable::kAxisSize; ++i) {
    if (BandwidthTable::frameRate(i) == framesPerSecond) return i;
  }
  return -1;
}

// A stream id is a cell of the table: resolution index times 6 plus frame rate index. Resolution 4
// with rate 4 gives 28, and 21 is resolution 3 with rate 3. If either axis has no match there is
// no cell.
int32_t capabilityStreamId(const VideoCapability& cap) {
  int32_t resolution = axisResolutionIndex(cap.width, cap.height);
  int32_t frameRate = axisFrameRateIndex(cap.frameRate);
  return (resolution < 0 || frameRate < 0) ? kNoStreamId : resolution * 6 + frameRate;
}

// Layer bitrate shares by layer count, lowest layer first.
constexpr double kLayerShares[3][3] = {{1.0, 0.0, 0.0}, {0.666, 0.334, 0.0}, {0.5, 0.3, 0.2}};

// Removes, for each stream of the codec, the first capability of the same
// resolution: what stays is free for another stream.
std::vector<int32_t> freeCapabilities(const std::vector<int32_t>& caps, const std::set<Stream>& streams,
                                      int32_t codec) {
  // Works on a copy and matches by resolution alone, so the frame rate part of the id plays no
  // role. With capabilities {28, 21} and one stream of id 27, the stream takes 28 (both resolution
  // 4) and {21} stays free. A stream without a capability of its own resolution takes none.
  std::vector<int32_t> free = caps;
  for (const Stream& stream : streams) {
    if (stream.codec != codec || free.empty()) continue;
    auto it = std::find_if(free.begin(), free.end(), [&](int32_t cap) {
      return streamResolution(cap) == streamResolution(stream.streamId);
    });
    if (it != free.end()) free.erase(it);
  }
  return free;
}

// The largest picture among the streams (resolution index), -1 for none.
int32_t largestResolution(const std::set<Stream>& streams) {
  int32_t largest = -1;
  for (const Stream& stream : streams) largest = std::max(largest, streamResolution(stream.streamId));
  return largest;
}

}  // namespace

// The reset() in the constructor reads the encoder groups and can already call
// onVOMEncoderCapabilityChanged, so the callback object must be ready before the manager is built.
// The content scene is set here because reset() leaves it alone.
VomManager::VomManager(uint32_t sessionId, int32_t sessionType, IVideoOutManagerCallback* callback)
    : _sessionId(sessionId), _sessionType(sessionType), _callback(callback) {
  _contentScene = 2;
  KZPLAT::log(kVomLogTag, KZPLAT::kLogInfo, "VOM: construct, session:%d", _sessionId);
  reset();
}

VomManager::~VomManager() {
  KZPLAT::log(kVomLogTag, KZPLAT::kLogInfo, "VOM: destruct, session:%d", _sessionId);
}

// Asks the table set at each call and keeps no pointer, because a rebuild frees the old table.
// Callers check for null before use.
IBandwidthTable* VomManager::sendTable264() const {
  return BandwidthTableSet::getInstance()->getSendTable(_sessionType);
}

IBandwidthTable* VomManager::sendTable265() const {
  return BandwidthTableSet::getInstance()->getSend265Table(_sessionType);
}

// Gives the wrapper the current base table at each call, so go through this method and not
// straight to _floors264 or _floors265, whose base may have been replaced by a rebuild.
SpendFloorTable& VomManager::floorTable(int32_t codec) const {
  if (codec == kCodec265) {
    _floors265.setBase(sendTable265());
    return _floors265;
  }
  _floors264.setBase(sendTable264());
  return _floors264;
}

// The refresh has to follow the rebuild directly: between the two steps the calculator still
// points at wrappers whose base table may be gone.
void VomManager::rebuildSendTable() {
  BandwidthTableSet::getInstance()->rebuildSendTable(_sessionType);
  refreshCalculatorTables();
}

// The table set frees a table when it rebuilds it; the calculator must never
// keep a pointer across that.
void VomManager::refreshCalculatorTables() const {
  if (!_calculator) return;
  _calculator->setBandwidthTable(&floorTable(kCodec264));
  _calculator->setBandwidthTable265(&floorTable(kCodec265));
}

// Returns the session to its starting state. The host request, the external device, the base
// parameters and the assigned streams are kept, and _caps264 still holds the old list when
// updateCapabilities() compares it with the new one.
void VomManager::reset() {
  SDKSettings& settings = vomSettings();
  _sysType = settings.get<int>(SettingsKey::KEY_SYS_TYPE);
  _isContent = false;
  if (_sessionType == kSessionContent) {
    _resFpsMode = 0;
    _isContent = true;
  } else {
    _resFpsMode = settings.get<int>(SettingsKey::ResolutionFrameratePriorityMode);
  }

  _hasBaseVtxParam = _vtxParamUpdating = _procChainRunning = _exStreamContent = _hasContent = false;
  _sendBandwidth = 0;
  _requests.clear();
  _arbitraryResolution = _recordingStream = false;
  // The two counters start out different, so the first calculate() cannot take the path for an
  // unchanged state.
  _changeSeq = 1;
  _calcSeq = 0;
  _stepUpSince.reset();
  _sendingSince.reset();
  _floors264.clear();
  _floors265.clear();
  _sentFormats.clear();

  _result.skipVtxParam = _result.procChainRunning = false;
  _result.expectedBandwidth = kDefaultExpectedBandwidth;
  _result.vtxParam = _baseVtxParam;
  _result.assignments.clear();

  _codecResourceManager = CodecResourceManager::getInstance();

  IBandwidthTable* table = sendTable264();
  for (int32_t resolution = 0; resolution < BandwidthTable::kAxisSize; ++resolution) {
    _minBandwidthByResolution[resolution] = 0;
  }
  // Finds the smallest positive minimum of each resolution row, with 0 meaning none found yet.
  // Minima 0, 300 and 200 in one row give 200: the 0 is skipped, 300 fills the empty entry and 200
  // replaces it. Without a table all entries stay 0.
  for (int32_t cell = 0; table && cell < kStreamIdCount; ++cell) {
    int32_t minimum = table->getMinBandwidth(cell);
    if (minimum <= 0) continue;
    int32_t& entry = _minBandwidthByResolution[streamResolution(cell)];
    if (entry == 0 || entry > minimum) entry = minimum;
  }

  updateCapabilities();

  // The calculator is created once and survives later resets; after that just its table pointers
  // are renewed.
  if (!_calculator) _calculator = std::make_unique<VOMCalculator>(&floorTable(kCodec264), &floorTable(kCodec265));
  refreshCalculatorTables();
}

namespace {

// The stream ids of the encoder groups, in their order; a group off the
// table axes is reported and skipped.
std::vector<int32_t> capabilityStreamIds(const VideoCapabilityList& groups, bool h265) {
  std::vector<int32_t> ids;
  for (const VideoCapability& cap : groups) {
    int32_t id = capabilityStreamId(cap);
    if (id == kNoStreamId) {
      KZPLAT::assertFailed(kVomManagerSource, h265 ? 895 : 855);
      if (h265) {
        KZPLAT::log(kVomLogTag, KZPLAT::kLogError, "VOM: invalid enc capability265 %s", cap.toString().c_str());
      } else {
        KZPLAT::log(kVomLogTag, KZPLAT::kLogError, "VOM: invalid enc capability %s", cap.toString().c_str());
      }
      continue;
    }
    ids.push_back(id);
  }
  return ids;
}

}  // namespace

// Reads the encoder groups again and tells the callback about H.264. True is reported when the
// list goes from empty to filled, while false is reported at each update that finds it empty, so
// the receiver must accept repeats. During the callback _caps264 still holds the old list, and
// H.265 changes are not reported.
void VomManager::updateCapabilities() {
  VideoCapabilityList groups264;
  VideoCapabilityList groups265;
  if (_codecResourceManager) {
    groups264 = _codecResourceManager->getEncGroups(_sessionType);
    groups265 = _codecResourceManager->getEncGroups265(_sessionType);
  }
  std::vector<int32_t> caps264 = capabilityStreamIds(groups264, false);
  if (_callback) {
    if (!caps264.empty() && _caps264.empty()) _callback->onVOMEncoderCapabilityChanged(_sessionId, true);
    if (caps264.empty()) _callback->onVOMEncoderCapabilityChanged(_sessionId, false);
  }
  _caps264 = std::move(caps264);
  _caps265 = capabilityStreamIds(groups265, true);
}

void VomManager::onEncoderResourceChanged() {
  KZPLAT::log(kVomLogTag, KZPLAT::kLogInfo, "VOM: encoder resource changed, session:%d", _sessionId);
  updateCapabilities();
  bump();
}

// The capabilities are read again for a different device only, but the table is rebuilt and the
// state bumped even when the same device is set again.
void VomManager::setExDevice(const KZME::ExVideoDeviceSource& device) {
  if (device != _exDevice) {
    _exDevice = device;
    updateCapabilities();
  }
  rebuildSendTable();
  bump();
}

// The frame rate comes in hundredths, so 3000 means 30 frames per second. Input off the axes is
// logged and answered with kNoStreamId, which callers store as a request without a cell.
int32_t VomManager::ConvertToStreamId(uint32_t width, uint32_t height, uint32_t frameRate100) {
  int32_t resolution = axisResolutionIndex(width, height);
  int32_t frameRate = axisFrameRateIndex(static_cast<float>(frameRate100) / 100.0f);
  if (resolution < 0 || frameRate < 0) {
    KZPLAT::log(kVomLogTag, KZPLAT::kLogError, "ConvertToStreamId invalid parameter: res=%ux%u, fps=%u", width,
                height, frameRate100);
    return kNoStreamId;
  }
  return resolution * 6 + frameRate;
}

// Takes the size the local preview wants. It is ignored while an external device is set, and a
// zero in any of the four values produces an empty request, which is how the preview's wish is
// withdrawn. The rate is kept in bit/s: 1500 kbps becomes 1500000.
void VomManager::updateHostRequestStream(int32_t codec, uint32_t width, uint32_t height, uint32_t frameRate100,
                                         uint32_t kbps) {
  if (!_exDevice.deviceId.empty()) return;
  const int32_t codecNumber = codec == kCodec265 ? kCodec265 : kCodec264;
  SendStreamRequest request;
  if (width != 0 && height != 0 && frameRate100 != 0 && kbps != 0) {
    request.ids[codecNumber] = ConvertToStreamId(width, height, frameRate100);
    request.bandwidth = clampToInt32(static_cast<int64_t>(kbps) * 1000);
    request.count = 1;
  }
  if (request != _hostRequest) {
    KZPLAT::log(kVomLogTag, KZPLAT::kLogInfo, "VOM: hostRequest changed to : %s", request.toString().c_str());
    _hostRequest = request;
    bump();
  }
  rebuildSendTable();
}

std::set<SendStreamRequest> VomManager::parseMCURequests(const std::vector<MCUStreamReq>& requests) const {
  std::set<SendStreamRequest> parsed;
  for (const MCUStreamReq& mcuRequest : requests) {
    int32_t id264 = kNoStreamId;
    int32_t id265 = kNoStreamId;
    for (const MCUStreamReq::Resolution& entry : mcuRequest.resolutions) {
      int32_t id = kNoStreamId;
      int32_t width = 0, height = 0;
      uint32_t frameRate100 = 0;
      if (!KZME::levelToResolution(entry.resolution, width, height)) {
        KZPLAT::log(kVomLogTag, KZPLAT::kLogError, "VOM: MCUREQ error, invalid resolution. %s",
                    mcuRequest.toString().c_str());
      } else if (!KZME::levelToBitrate(entry.frameRate, frameRate100)) {
        KZPLAT::log(kVomLogTag, KZPLAT::kLogError, "VOM: MCUREQ error, invalid framerate. %s",
                    mcuRequest.toString().c_str());
      } else {
        id = ConvertToStreamId(static_cast<uint32_t>(width), static_cast<uint32_t>(height), frameRate100);
      }
      if (entry.payloadType == kPayloadTypeH264) {
        id264 = id;
      } else if (entry.payloadType == kPayloadTypeH265 && !_caps265.empty()) {
        id265 = id;
      }
    }
    for (const MCUStreamReq::Bandwidth& entry : mcuRequest.bandwidths) {
      // Server numbers are unchecked: kbps x 1000 and large weights saturate
      // instead of wrapping into negative bandwidths and counts.
      SendStreamRequest request(id264, id265, clampToInt32(static_cast<int64_t>(entry.kbps) * 1000),
                                clampToInt32(entry.weight));
      // Requests that compare equal are merged by adding their counts: weights 2 and 3 become one
      // request with count 5. The old element must be erased first, since set elements cannot be
      // changed and insert() would otherwise keep the old count.
      auto existing = parsed.find(request);
      if (existing != parsed.end()) {
        request.count = clampToInt32(static_cast<int64_t>(request.count) + existing->count);
        parsed.erase(existing);
      }
      parsed.insert(request);
    }
  }
  return parsed;
}

// The flags come from the masks of all requests together: a single request with bit 1 turns
// recording on, and a single one with bit 2 turns arbitrary resolution off for the session,
// whatever the setting says. An empty list leaves both off.
void VomManager::updateMCURequestStreams(const std::vector<MCUStreamReq>& requests) {
  bool arbitrary = !requests.empty() && vomSettings().get<bool>(SettingsKey::enableArbitraryResolutionNew);
  bool recording = false;
  KZPLAT::log(kVomLogTag, KZPLAT::kLogInfo, "VOM: arbitraryResoultion default=%d", arbitrary);
  for (const MCUStreamReq& request : requests) {
    if (request.mask & 1) recording = true;
    if (request.mask & 2) {
      arbitrary = false;
      KZPLAT::log(kVomLogTag, KZPLAT::kLogInfo, "VOM: arbitraryResoultion set=false");
    }
  }
  bool changed = false;
  if (recording != _recordingStream) {
    _recordingStream = recording;
    changed = true;
  }
  if (arbitrary != _arbitraryResolution) {
    _arbitraryResolution = arbitrary;
    changed = true;
  }

  // The counts are compared separately because find() alone does not tell two requests apart by
  // their count. A repeated identical message therefore causes no bump and no new calculation.
  std::set<SendStreamRequest> old = std::move(_requests);
  _requests = parseMCURequests(requests);
  bool same = old.size() == _requests.size();
  for (auto it = old.begin(); same && it != old.end(); ++it) {
    auto found = _requests.find(*it);
    same = found != _requests.end() && found->count == it->count;
  }
  if (changed || !same) bump();
}

void VomManager::updateMCURequestFlags(bool recording, bool arbitraryResolution) {
  bool changed = false;
  if (recording != _recordingStream) {
    _recordingStream = recording;
    changed = true;
  }
  if (arbitraryResolution != _arbitraryResolution) {
    _arbitraryResolution = arbitraryResolution;
    changed = true;
  }
  if (changed) bump();
}

// Opens an update that lasts until updateEncoderParamFinished(); in between, results are reported
// with skipVtxParam set. The smallest SSRC of the receive entries becomes the base for numbering
// the streams sent. It is 0 when no entry has one.
void VomManager::updateEncoderParam(const VideoSendParamEx& param) {
  KZPLAT::log(kVomLogTag, KZPLAT::kLogInfo, "VOM: update base vtx param, session:%d", _sessionId);
  _hasBaseVtxParam = true;
  _vtxParamUpdating = true;
  _baseVtxParam = param;
  bump();
  bool found = false;
  uint32_t smallest = 0;
  for (const KZME::VideoRecvSubParam& entry : param.svcRecvEntries) {
    if (entry.ssrc.isEmpty()) {
      KZPLAT::log(kVomLogTag, KZPLAT::kLogWarning, "VOM: svc entry without ssrc skipped, session:%d", _sessionId);
      continue;
    }
    // The flag is needed because smallest starts at 0, and no SSRC could be below that.
    if (!found || entry.ssrc.value() < smallest) smallest = entry.ssrc.value();
    found = true;
  }
  // SSRCs counted from another base must not be handed on, so the old assignments are dropped and
  // assignSsrcs() numbers the streams afresh.
  if (smallest != _baseSsrc) {
    _baseSsrc = smallest;
    _assignedStreams.clear();
  }
}

void VomManager::updateEncoderParamFinished() {
  KZPLAT::log(kVomLogTag, KZPLAT::kLogInfo, "VOM: update base vtx param finished, session:%d", _sessionId);
  _vtxParamUpdating = false;
  bump();
}

void VomManager::updateDualStreamType(int32_t type) {
  if (!_isContent) return;
  _exStreamContent = type == 2;
  bump();
}

void VomManager::updateHasContent(bool hasContent) {
  if (hasContent == _hasContent) return;
  KZPLAT::log(kVomLogTag, KZPLAT::kLogInfo, "VOM: updateHasContent hasContent %d->%d, session:%d", _hasContent,
              hasContent, _sessionId);
  _hasContent = hasContent;
  bump();
}

void VomManager::onProcChainStateChanged(bool running, bool hasContent) {
  if (running != _procChainRunning) {
    KZPLAT::log(kVomLogTag, KZPLAT::kLogInfo, "VOM: procChain state %d->%d, session:%d", _procChainRunning, running,
                _sessionId);
    _procChainRunning = running;
    // The requests belong to the run that ended. With the list empty, a restarted chain sends
    // nothing until the server asks again.
    if (!running) _requests.clear();
    bump();
  }
  if (hasContent != _hasContent) {
    KZPLAT::log(kVomLogTag, KZPLAT::kLogInfo, "VOM: procChain hasContent %d->%d, session:%d", _hasContent,
                hasContent, _sessionId);
    _hasContent = hasContent;
    bump();
  }
}

void VomManager::setSendBandwidth(uint32_t bps) {
  if (bps == _sendBandwidth) return;
  _sendBandwidth = bps;
  bump();
}

// The order matters: the capabilities are adjusted for this run, the calculator chooses,
// holdBackStepUp() may replace the choice, and the preview adjustment works on whatever is left.
// The report comes last because it assigns SSRCs to the final streams.
void VomManager::calculate() {
  // With no change the chosen streams stand, but the parameters are built and reported again with
  // the settings read anew.
  if (_changeSeq == _calcSeq) {
    buildAndReport();
    return;
  }
  _result.expectedBandwidth = kDefaultExpectedBandwidth;
  // Clearing first makes a stopped chain, missing base parameters or an empty request list report
  // no streams. That early return leaves _calcSeq behind, so the next call comes through here
  // again.
  _result.streams.clear();
  if (!_procChainRunning || !_hasBaseVtxParam || _requests.empty()) {
    buildAndReport();
    return;
  }

  std::vector<int32_t> caps264 = _caps264;
  std::vector<int32_t> caps265 = _caps265;
  // Fixed cells for this system type: 28 is resolution 4 with rate 4, 21 is resolution 3 with rate
  // 3.
  if (_isContent && _exStreamContent && _sysType == 5) caps264 = {28, 21};
  if (_isContent && _exStreamContent) {
    if (std::shared_ptr<ExstreamSession> session = ExstreamManager::getInstance().getActiveSession()) {
      // Sorted ascending before the cut, so the lowest ids are kept: {34, 28, 21} with a limit of
      // 2 becomes {21, 28}. A negative count from the session is treated as 0 and leaves no
      // capability.
      std::sort(caps264.begin(), caps264.end());
      const size_t limit = static_cast<size_t>(std::max(session->getClientMaxStreamCount(), 0));
      if (caps264.size() > limit) caps264.resize(limit);
    }
  }
  if (!_isContent && (_hasContent || _requests.size() > 1)) {
    caps264 = _caps264;
    // Lowers 34 (resolution 5, rate 4) and 29 (resolution 4, rate 5) to 28, resolution 4 with rate
    // 4. The number of capabilities stays the same, so {34, 21} becomes {28, 21}.
    for (int32_t& id : caps264) {
      if (id == 34 || id == 29) id = 28;
    }
  }
  if (!_isContent && _hasContent && !_caps265.empty()) {
    caps265 = _caps265;
    // The sort puts the highest id last, and that one is given up while there is content. If it
    // was the single entry, the list becomes empty and H.265 is not used in this run.
    std::sort(caps265.begin(), caps265.end());
    caps265.pop_back();
  }

  _calculator->setCapabilities(caps264, caps265);
  // The table set may have rebuilt its tables since the last run, so the pointers are renewed
  // right before use.
  refreshCalculatorTables();
  int32_t expected = 0;
  _calculator->calculate(clampToInt32(_sendBandwidth), _resFpsMode, _requests, _result.streams, expected);
  // The default acts as a lower limit: a smaller expectation is not reported. The value belongs to
  // the unrestricted calculation and stays even if the larger picture is held back next.
  if (expected > static_cast<int32_t>(kDefaultExpectedBandwidth)) _result.expectedBandwidth = expected;
  holdBackStepUp(caps264, caps265);

  if (!_isContent && _exDevice.deviceId.empty()) {
    if (_hostRequest.id264() != kNoStreamId) {
      adjustForHostRequest(kCodec264);
    } else if (_hostRequest.id265() != kNoStreamId) {
      adjustForHostRequest(kCodec265);
    } else {
      adjustForHostRequest(kCodec264);
    }
  }

  buildAndReport();
  _calcSeq = _changeSeq;
  KZPLAT::log(kVomLogTag, KZPLAT::kLogInfo, "VOM: calc result:\n%s", toString().c_str());
}

// Checks that a stream of the codec covers each request after the host stream was put in. The host
// stream counts just at its full format, while other streams may also serve a request with their
// top temporal layers dropped. With no requests the answer is true.
bool VomManager::hostStreamServesRequests(int32_t codec, const Stream& hostStream) const {
  for (const SendStreamRequest& request : _requests) {
    bool served = false;
    for (const Stream& stream : _result.streams) {
      if (stream.codec != codec) continue;
      if (stream.streamId == hostStream.streamId) {
        served = _calculator->calcScore(stream, request) > 0.0;
      } else {
        for (const Stream& sub : _calculator->getSubStreams(stream)) {
          if (_calculator->calcScore(sub, request) > 0.0) {
            served = true;
            break;
          }
        }
      }
      if (served) break;
    }
    if (!served) return false;
  }
  return true;
}

// Fits the stream of the preview's resolution to the preview. If it already has the bandwidth, at
// most its frame rate is raised. Otherwise the host format is tried in its place and kept if it
// fits the send bandwidth and serves the requests. Failing that, the stream moves to another free
// capability, or the old stream is put back when there is none.
void VomManager::adjustForHostRequest(int32_t codec) {
  std::set<Stream>& streams = _result.streams;
  const int32_t hostId = _hostRequest.id(codec);
  const int32_t hostBandwidth = _hostRequest.bandwidth;
  IBandwidthTable* table = codec == kCodec265 ? sendTable265() : sendTable264();
  const std::vector<int32_t>& caps = codec == kCodec265 ? _caps265 : _caps264;
  // The range check is needed because the host id can be kNoStreamId and must not reach the table
  // as an index.
  auto minimum = [&](int32_t id) { return (table && id >= 0 && id < kStreamIdCount) ? table->getMinBandwidth(id) : 0; };
  auto maximum = [&](int32_t id) { return (table && id >= 0 && id < kStreamIdCount) ? table->getMaxBandwidth(id) : 0; };

  auto match = std::find_if(streams.begin(), streams.end(), [&](const Stream& s) {
    return s.codec == codec && streamResolution(s.streamId) == streamResolution(hostId);
  });
  // Without a stream of that resolution the result stays as it is; the search for a free
  // capability decides just whether a line is logged.
  if (match == streams.end()) {
    std::vector<int32_t> free = freeCapabilities(caps, streams, codec);
    bool fits = std::any_of(free.begin(), free.end(),
                            [&](int32_t cap) { return streamResolution(cap) >= streamResolution(hostId); });
    if (!fits) {
      KZPLAT::log(kVomLogTag, KZPLAT::kLogInfo, "VOM: remaining encoder capabilities do not match local preview %s",
                  _hostRequest.toString().c_str());
    }
    return;
  }
  KZPLAT::log(kVomLogTag, KZPLAT::kLogInfo, "VOM: local preview %s matches %s", _hostRequest.toString().c_str(),
              match->toString().c_str());
  // A copy, because set elements are const and erasing the match ends the iterator and any
  // reference into it.
  const Stream old = *match;
  if (old.bandwidth >= hostBandwidth) {
    // The resolutions are equal here, so a higher id means a higher frame rate. A stream 27 with a
    // preview 28 becomes 28 and keeps its bandwidth.
    if (old.streamId < hostId) {
      Stream raised = old;
      raised.streamId = hostId;
      streams.erase(match);
      streams.insert(raised);
    }
    return;
  }

  Stream hostStream = old;
  hostStream.streamId = hostId;
  hostStream.layers = (table && hostId >= 0 && hostId < kStreamIdCount) ? table->getLevel(hostId) : 0;
  hostStream.bandwidth = hostBandwidth;
  KZPLAT::log(kVomLogTag, KZPLAT::kLogInfo, "VOM: result modified for local preview, check remote requests: %s",
              hostStream.toString().c_str());
  streams.erase(match);
  streams.insert(hostStream);

  const bool fits = static_cast<int64_t>(hostStream.bandwidth) <= static_cast<int64_t>(_sendBandwidth);
  if (fits && hostStreamServesRequests(codec, hostStream)) return;
  KZPLAT::log(kVomLogTag, KZPLAT::kLogInfo, "VOM: modified result does not match all requests, modify again");

  // Carry the old stream on another free capability at or below its id.
  std::vector<int32_t> free = freeCapabilities(caps, streams, codec);
  bool found = false;
  Stream carrier = old;
  // Takes the first capability not above the old id and walks down to the nearest cell with a
  // positive minimum, since other cells carry no stream. With old id 28 and free {34, 21}, 34 is
  // passed over and the walk starts at 21. The bandwidth is cut to what that cell can use. The
  // host stream's own capability is already out of the free list.
  for (int32_t cap : free) {
    if (cap > old.streamId) continue;
    for (int32_t id = cap; id >= 1; --id) {
      if (minimum(id) > 0) {
        carrier.streamId = id;
        carrier.bandwidth = std::min(old.bandwidth, maximum(id));
        found = true;
        break;
      }
    }
    if (found) break;
  }
  if (!found) {
    KZPLAT::log(kVomLogTag, KZPLAT::kLogInfo, "VOM: encoder not enough, revert result");
    streams.erase(hostStream);
    streams.insert(old);
    return;
  }
  int64_t total = static_cast<int64_t>(old.bandwidth) + carrier.bandwidth;
  for (const Stream& stream : streams) total += stream.bandwidth;
  if (total <= static_cast<int64_t>(_sendBandwidth)) {
    KZPLAT::log(kVomLogTag, KZPLAT::kLogInfo, "VOM: remaining encoder matches requests, add %s",
                carrier.toString().c_str());
  } else {
    KZPLAT::log(kVomLogTag, KZPLAT::kLogInfo, "VOM: remaining encoder added with smallest bandwidth %s",
                carrier.toString().c_str());
  }
  streams.insert(carrier);
  streams.erase(hostStream);
}

// Delays the move to a larger picture than the one now sent. The send bandwidth has to stay above
// the floor times the margin for the whole dwell time; until then the result is replaced by one
// limited to the present resolution. Content sessions, a first start with nothing sent, and
// results that are not larger pass unchanged and clear the timer.
void VomManager::holdBackStepUp(const std::vector<int32_t>& caps264, const std::vector<int32_t>& caps265) {
  const int32_t sent = largestResolution(_assignedStreams);
  if (_isContent || sent < 0 || largestResolution(_result.streams) <= sent) {
    _stepUpSince.reset();
    return;
  }
  int64_t floor = 0;
  for (const Stream& stream : _result.streams) {
    if (streamResolution(stream.streamId) <= sent) continue;
    // When several streams grow, the highest floor counts, so the bandwidth has to be enough for
    // the most demanding one.
    floor = std::max<int64_t>(floor, floorTable(stream.codec).stepUpFloor(stream.streamId));
  }
  const uint64_t now = KZPLAT::currentTimeMs();
  // One calculation below the margin throws away the time already waited; the dwell starts again
  // from zero when the margin is next met.
  if (static_cast<double>(_sendBandwidth) < static_cast<double>(floor) * kStepUpMargin) {
    _stepUpSince.reset();
  } else if (!_stepUpSince) {
    _stepUpSince = now;
  }
  // stepUpDueMs() has a value here because _stepUpSince is set. Once it is due, the larger result
  // stands and the timer is cleared for the next step.
  if (_stepUpSince && now >= *stepUpDueMs()) {
    _stepUpSince.reset();
    return;
  }
  // The same calculation with no capability above the picture sent.
  const int32_t ceiling = sent * 6 + 5;
  auto limited = [ceiling](std::vector<int32_t> caps) {
    for (int32_t& id : caps) id = std::min(id, ceiling);
    return caps;
  };
  KZPLAT::log(kVomLogTag, KZPLAT::kLogInfo, "VOM: larger picture held back, send bandwidth %u, floor %lld, %s",
              _sendBandwidth, static_cast<long long>(floor), _stepUpSince ? "waiting" : "short of the margin");
  // The lowered lists do not outlast this run, as calculate() sets the full ones again each time
  // it reaches the calculator.
  _calculator->setCapabilities(limited(caps264), limited(caps265));
  // This expectation is dropped on purpose of the code path: the reported one remains that of the
  // unlimited calculation.
  int32_t expected = 0;
  _calculator->calculate(clampToInt32(_sendBandwidth), _resFpsMode, _requests, _result.streams, expected);
}

// The later of two moments: the end of the dwell, and the earliest step-up allowed after the
// session began sending. It is empty while no step-up waits, either because none is wanted or
// because the bandwidth is short of the margin.
std::optional<uint64_t> VomManager::stepUpDueMs() const {
  if (!_stepUpSince) return std::nullopt;
  const uint64_t dwelt = *_stepUpSince + kStepUpDwellMs;
  return _sendingSince ? std::max(dwelt, *_sendingSince + kFirstStepUpAfterMs) : dwelt;
}

// The wait may have been cancelled since the wake-up was planned. If it still runs, the bump makes
// calculate() work through holdBackStepUp() again instead of just repeating its report.
void VomManager::onStepUpDue() {
  if (_stepUpSince) bump();
}

// Learns what the encoder really spends on a format. Measured rates are summed over a window, and
// the average goes to the codec's floor table with the lowest target of that time. Returns true
// when the table took a new floor, and bumps so that the next calculation uses it. SSRCs not being
// sent and content sessions are ignored.
bool VomManager::noteEncoderSpend(uint32_t ssrc, uint32_t bitsPerSecond, float framesPerSecond) {
  auto found = _sentFormats.find(ssrc);
  if (found == _sentFormats.end() || _isContent) return false;
  auto stream = std::find_if(_assignedStreams.begin(), _assignedStreams.end(),
                             [ssrc](const Stream& s) { return s.ssrc == ssrc; });
  if (stream == _assignedStreams.end() || stream->streamId < 0 || stream->streamId >= kStreamIdCount) return false;
  SentFormat& format = found->second;
  const uint64_t now = KZPLAT::currentTimeMs();
  // Restarts the sums but leaves windowStartMs to the callers, which set it according to whether
  // the stream has settled.
  const auto restartWindow = [&format, now, target = stream->bandwidth] {
    format.lastNoteMs = now;
    format.bits = format.frames = 0.0;
    format.lowestTarget = target;
  };
  // The interval that ends now began at the previous figures: the window
  // starts there, once the stream has settled.
  if (now < format.sinceMs + kSpendSettleMs || !format.windowStartMs) {
    // During the settle time the window stays unopened. The first call after it opens the window,
    // and the figures passed with that call are not counted.
    if (now >= format.sinceMs + kSpendSettleMs) format.windowStartMs = now;
    restartWindow();
    return false;
  }
  // Rates are weighted by the length of their interval, as calls need not come evenly. 1000000
  // bit/s for 2 s and 400000 for 1 s make 2400000 bits, or 800000 bit/s over the 3 s.
  const double seconds = static_cast<double>(now - format.lastNoteMs) / 1000.0;
  format.bits += bitsPerSecond * seconds;
  format.frames += framesPerSecond * seconds;
  // The target can change during a window, because a new calculation keeps the measurement going
  // as long as id and codec stay the same.
  format.lowestTarget = std::min(format.lowestTarget, stream->bandwidth);
  format.lastNoteMs = now;
  const uint64_t window = now - *format.windowStartMs;
  if (window < kSpendWindowMs) return false;
  const double windowSeconds = static_cast<double>(window) / 1000.0;
  const int64_t spent = static_cast<int64_t>(format.bits / windowSeconds);
  const double frameRate = format.frames / windowSeconds;
  // Copied before restartWindow() overwrites it. The next window starts where this one ended,
  // leaving no gap between them.
  const int32_t target = format.lowestTarget;
  format.windowStartMs = now;
  restartWindow();

  const int32_t id = stream->streamId;
  // An encoder that delivered too few frames spent less than the format costs at its nominal rate,
  // so the window says nothing about the floor and is dropped.
  if (frameRate < kSpendFrameRateShare * BandwidthTable::frameRate(streamFrameRate(id))) return false;
  SpendFloorTable& floors = floorTable(stream->codec);
  if (!floors.noteSpend(id, spent, target)) return false;
  KZPLAT::log(kVomLogTag, KZPLAT::kLogInfo, "VOM: encoder spends %lld bps on %s at a target of %d, floor %d",
              static_cast<long long>(spent), streamIdText(id, false).c_str(), target, floors.getMinBandwidth(id));
  bump();
  return true;
}

// The assignments are derived from the parameters just built, so what is announced matches what is
// sent; keep this order.
void VomManager::buildAndReport() {
  _result.skipVtxParam = _vtxParamUpdating;
  _result.procChainRunning = _procChainRunning;
  _result.vtxParam = buildVideoSendParam();
  _result.assignments = buildAssignments(_result.vtxParam);
  if (_callback) _callback->storeSessionResult(_sessionId, _result);
}

// Gives the chosen streams their SSRCs, keeping those in use wherever a stream continues. A
// matched pair leaves both lists, so an SSRC is handed on once. The codec is not compared: a
// stream that changes codec at the same id keeps its SSRC.
void VomManager::assignSsrcs() {
  std::vector<Stream> rest(_result.streams.begin(), _result.streams.end());
  std::set<Stream> next;
  std::set<uint32_t> used;
  // Old streams hand their SSRC on first to a stream of the same id, then
  // to one of the same resolution.
  auto handOver = [&](auto sameKind) {
    for (auto old = _assignedStreams.begin(); old != _assignedStreams.end() && !rest.empty();) {
      auto partner = std::find_if(rest.begin(), rest.end(), [&](const Stream& s) { return sameKind(s, *old); });
      if (partner == rest.end()) {
        ++old;
        continue;
      }
      partner->ssrc = old->ssrc;
      next.insert(*partner);
      rest.erase(partner);
      used.insert(old->ssrc);
      old = _assignedStreams.erase(old);
    }
  };
  // Exact ids go first so that a closer match is not taken away. With old streams 27 and 28 and a
  // new 28, matching by resolution alone could hand it the SSRC of 27.
  handOver([](const Stream& s, const Stream& o) { return s.streamId == o.streamId; });
  handOver([](const Stream& s, const Stream& o) {
    return streamResolution(s.streamId) == streamResolution(o.streamId);
  });
  for (Stream& stream : rest) {
    // New streams are numbered from the base plus the resolution index. With base 1000, resolution
    // 3 gets 1003, or 1009 if that is taken. Steps of 6 keep the six resolutions from running into
    // each other's numbers.
    uint32_t ssrc = _baseSsrc + static_cast<uint32_t>(std::max(streamResolution(stream.streamId), 0));
    while (used.count(ssrc)) ssrc += 6;
    stream.ssrc = ssrc;
    used.insert(ssrc);
    next.insert(stream);
  }
  _assignedStreams = std::move(next);
}

// Builds the encoder parameters from the base parameters and the chosen streams. It also changes
// state: it assigns the SSRCs, notes when sending began and renews the formats noteEncoderSpend()
// measures against.
VideoSendParamEx VomManager::buildVideoSendParam() {
  std::shared_ptr<KZME::IExStreamVideoHost> source;
  if (_exStreamContent) {
    if (std::shared_ptr<ExstreamSession> session = ExstreamManager::getInstance().getActiveSession()) {
      source = session->getVideoHost();
    }
  }
  SDKSettings& settings = vomSettings();
  VideoSendParamEx param = _baseVtxParam;
  param.recordingStream = _recordingStream;
  param.enableHighQualityVbr = settings.get<bool>(SettingsKey::enableHighQualityVBR);
  param.enableHighBw = settings.get<bool>(SettingsKey::enableHighBandwidth);

  assignSsrcs();
  const uint64_t now = KZPLAT::currentTimeMs();
  // Set at the first stream sent and cleared by reset() alone, so a pause without streams does not
  // restart the waiting time for the first step-up.
  if (!_assignedStreams.empty() && !_sendingSince) _sendingSince = now;
  std::map<uint32_t, SentFormat> formats;
  for (const Stream& stream : _assignedStreams) {
    auto before = _sentFormats.find(stream.ssrc);
    // An SSRC that keeps id and codec keeps its running measurement. A changed format starts with
    // a new settle time, and SSRCs no longer sent drop out because the map is built anew.
    const bool same = before != _sentFormats.end() && before->second.streamId == stream.streamId &&
                      before->second.codec == stream.codec;
    SentFormat format;
    if (same) {
      format = before->second;
    } else {
      format.streamId = stream.streamId;
      format.codec = stream.codec;
      format.sinceMs = now;
    }
    formats[stream.ssrc] = format;
  }
  _sentFormats = std::move(formats);
  IBandwidthTable* table264 = sendTable264();
  IBandwidthTable* table265 = sendTable265();
  for (const Stream& stream : _assignedStreams) {
    KZME::VideoSendStreamParam sp;
    if (_exStreamContent) {
      sp.encoderType = 3;
    } else if (stream.codec == kCodec264) {
      sp.encoderType = table264 ? table264->getEncoderKind() : 0;
    } else if (stream.codec == kCodec265) {
      sp.encoderType = table265 ? table265->getEncoderKind() : 0;
    } else {
      sp.encoderType = 0;
    }
    if (source) sp.hosts.push_back(source);
    sp.streamId = static_cast<int>(stream.ssrc);
    sp.codec = stream.codec;
    // Clamped to 0..5 because the axis lookups take an index, and an id off the table would lead
    // outside them.
    const int32_t resolution = std::min(std::max(streamResolution(stream.streamId), 0), 5);
    const int32_t frameRateIndex = std::min(std::max(streamFrameRate(stream.streamId), 0), 5);
    sp.width = static_cast<uint16_t>(BandwidthTable::resolutionWidth(resolution));
    sp.height = static_cast<uint16_t>(BandwidthTable::resolutionHeight(resolution));
    const float axisFrameRate = BandwidthTable::frameRate(frameRateIndex);
    // The stream's own rate loses any fraction here, while the layers below are computed from the
    // exact axis value.
    sp.frameRate = static_cast<int>(static_cast<unsigned>(axisFrameRate));
    sp.contentStream = _isContent;
    sp.arbitraryResolution = _arbitraryResolution;
    if (!_exStreamContent) {
      sp.sourceId = _exDevice.deviceId;
      sp.sourceNumber = _exDevice.cid;
    }
    const int32_t layerCount = stream.layers;
    const int64_t bandwidth = std::max(stream.bandwidth, 0);
    // Each layer up doubles the frame rate, and the bitrates are shares that add up to the whole.
    // Three layers at 30 frames and 1000000 bit/s give 7.5, 15 and 30 frames with 500000, 300000
    // and 200000 bit/s. A layer count outside 1..3 yields a stream without layers.
    for (int32_t i = 0; layerCount >= 1 && layerCount <= 3 && i < layerCount; ++i) {
      KZME::VideoSendLayerParam layer;
      layer.frameRate = axisFrameRate / static_cast<float>(1 << (layerCount - 1 - i));
      layer.bitrate = static_cast<unsigned>(static_cast<double>(bandwidth) * kLayerShares[layerCount - 1][i]);
      sp.layers.push_back(layer);
    }
    if (_isContent) sp.sceneMode = _contentScene;
    param.streams.push_back(std::move(sp));
  }
  return param;
}

std::vector<StreamAssignment> VomManager::buildAssignments(const VideoSendParamEx& param) const {
  std::vector<StreamAssignment> assignments;
  for (const KZME::VideoSendStreamParam& sp : param.streams) {
    StreamAssignment assignment;
    assignment.ssrc = static_cast<uint32_t>(sp.streamId);
    assignment.resolutionLevel = KZME::resolutionToLevel(sp.width, sp.height);
    const float maxFrameRate = sp.getMaxFrameRate();
    assignment.frameRateLevel = KZME::bitrateToLevel(static_cast<uint32_t>(maxFrameRate * 100.0f));
    assignment.payloadType = sp.codec == kCodec265 ? kPayloadTypeH265 : kPayloadTypeH264;
    std::vector<KZME::VideoSendLayerParam> layers(sp.layers.begin(), sp.layers.end());
    if ((_sysType == 5 || _sysType == 14) && layers.size() != 2) {
      // These systems announce every stream with two layers.
      const int32_t top = static_cast<int32_t>(maxFrameRate);
      // Two thirds go to the lower layer at half the rate: 900000 bit/s at 30 frames becomes
      // 600000 at 15 and 300000 at 30. The total must be taken from the stream, since the layer
      // copy is overwritten next.
      const uint64_t total = sp.getTotalBitrate();
      layers.assign(2, KZME::VideoSendLayerParam());
      layers[0].frameRate = static_cast<float>(top / 2);
      layers[0].bitrate = static_cast<unsigned>(total * 2 / 3);
      layers[1].frameRate = static_cast<float>(top);
      layers[1].bitrate = static_cast<unsigned>(total / 3);
    }
    uint64_t cumulative = 0;
    for (size_t i = 0; i < 3; ++i) {
      if (i >= layers.size()) {
        assignment.kbps[i] = 0;
        continue;
      }
      // The announced figures are running sums, unlike the layers' own shares: 500000, 300000 and
      // 200000 are announced as 500, 800 and 1000 kbps. The added 50 makes up for bits lost when
      // shares are cut to whole numbers, so 999999 still gives 1000. Missing layers are 0.
      cumulative += layers[i].bitrate;
      assignment.kbps[i] = static_cast<uint16_t>((cumulative + 50) / 1000);
    }
    // Inserting at the front reverses the order, so the last stream of the parameters is announced
    // first.
    assignments.insert(assignments.begin(), assignment);
  }
  return assignments;
}

// A change counts if the old or the new scene is 2: going from 2 to 1 is taken, from 0 to 1 is
// ignored. The stored result is patched and reported without a new calculation, and later results
// pick the scene up from _contentScene. Returns true when the result was reported.
bool VomManager::onContentSceneChanged(int32_t scene) {
  if (!_isContent) return false;
  if ((_contentScene != 2 && scene != 2) || scene == _contentScene) return false;
  _contentScene = scene;
  for (KZME::VideoSendStreamParam& sp : _result.vtxParam.streams) sp.sceneMode = scene;
  if (!_callback) return false;
  _callback->storeSessionResult(_sessionId, _result);
  return true;
}

int32_t VomManager::getRequestBandwidth(int32_t resolution) const {
  IBandwidthTable* table = sendTable264();
  int32_t largest = 0;
  for (const SendStreamRequest& request : _requests) {
    const int32_t id = request.id264();
    // A request without an H.264 id names no cell.
    if (id < 0 || id >= kStreamIdCount || streamResolution(id) != resolution) continue;
    const int32_t cap = table ? table->getMaxBandwidth(id) : 0;
    // A request counts up to the most its cell can use. Requests of 3000000 and 1000000 on a cell
    // with maximum 2000000 give 2000000. Without a table the answer is 0.
    largest = std::max(largest, std::min(request.bandwidth, cap));
  }
  return largest;
}

// Answers from the minima reset() gathered, not from the current table. An index off the axis is
// reported as a programming error, unlike sizes from outside, which get a quiet -1.
int32_t VomManager::getMinBandwidth(int32_t resolution) const {
  if (resolution < 0 || resolution >= BandwidthTable::kAxisSize) {
    KZPLAT::assertFailed(kVomManagerSource, 368);
    return 0;
  }
  auto it = _minBandwidthByResolution.find(resolution);
  return it == _minBandwidthByResolution.end() ? 0 : it->second;
}

std::set<int32_t> VomManager::getRequestedResolutions() const {
  std::set<int32_t> resolutions;
  for (const SendStreamRequest& request : _requests) resolutions.insert(streamResolution(request.id264()));
  return resolutions;
}

int32_t VomManager::getAudioBandwidth() const {
  IBandwidthTable* table = sendTable264();
  return table ? table->getAudioBandwidth() : 0;
}

// Describes the last result for the log and works out again which stream serves which request,
// because the calculator does not return that pairing.
std::string VomManager::toString() const {
  std::ostringstream text;
  text << "--------------------"
       << "\n         sid: " << _sessionId << "\n  ResFpsMode: " << _resFpsMode << "\n       bw: "
       << digitGroups(_sendBandwidth) << "bps";
  auto capList = [&](const char* label, const std::vector<int32_t>& caps) {
    text << label;
    for (size_t i = 0; i < caps.size(); ++i) text << (i ? ", " : "") << "(" << streamIdText(caps[i], false) << ")";
    text << "]";
  };
  capList("\n    cap264: [", _caps264);
  capList("\n    cap265: [", _caps265);
  text << "\n         streams: [";
  bool first = true;
  for (const Stream& stream : _result.streams) {
    text << (first ? "" : ", ") << stream.toString();
    first = false;
  }
  text << "]";

  // A codec-framework change may have rebuilt the tables since the last
  // calculation.
  refreshCalculatorTables();
  const bool localPreview = !_isContent && _exDevice.deviceId.empty();
  std::set<Stream> candidates;
  for (const Stream& stream : _result.streams) {
    candidates.insert(stream);
    // The stream the preview shows is offered at its full format alone, the same rule
    // hostStreamServesRequests() applies.
    if (localPreview && _hostRequest.id(stream.codec) == stream.streamId) continue;
    for (const Stream& sub : _calculator->getSubStreams(stream)) candidates.insert(sub);
  }
  text << "\n         details: ";
  first = true;
  for (const SendStreamRequest& request : _requests) {
    if (!first) text << "\n" << std::string(18, ' ');
    first = false;
    text << "request: " << request.toString(true, false) << ", ";
    const Stream* best = nullptr;
    double bestScore = 0.0;
    // The pointer to the best candidate stays valid since the set does not change in this loop. A
    // score of 0 is no match, and of equal scores the first in set order wins.
    for (const Stream& candidate : candidates) {
      if (static_cast<int64_t>(candidate.bandwidth) > static_cast<int64_t>(_sendBandwidth)) continue;
      double score = _calculator->calcDetailScore(candidate, request);
      if (score > bestScore) {
        bestScore = score;
        best = &candidate;
      }
    }
    if (best) {
      text << "matched: " << best->toString(true, false);
    } else if (request.bandwidth <= 0 || candidates.empty()) {
      text << "N/A";
    } else {
      // The star marks that no candidate scored for this request; the stream printed is merely the
      // first one in the set.
      text << "matched: " << candidates.begin()->toString(true, false) << "*";
    }
  }
  if (localPreview) text << "\n         localpreview: " << _hostRequest.toString();
  text << "\n--------------------";
  return text.str();
}

}  // namespace KZSERVICE
