/*
 * Runs a surveillance call: a table of cameras keyed by request id, in which each camera holds a
 * slot (SSRC and view handle) from a fixed pool. Start and stop requests fill and empty the table,
 * and media parameters open the chains of AV session 0. The roster then adds a video sub-stream
 * per listed camera to one shared receive record, which is handed to the video chain again after a
 * change. Renderer requests find their camera by the participant id that the roster stored, so the
 * roster has to come first. Table changes go to the listener as one JSON layout.
 */
#include "service/src/conference/Surveillance.h"

#include <algorithm>
#include <set>

#include "gandar/source/ProcChainParams.h"
#include "gandar/source/Transformer.h"
#include "kzplat/src/GenericMap.h"
#include "kzplat/src/Log.h"
#include "media_engine/include/ChainParams.h"
#include "media_engine/include/StreamRequest.h"
#include "service/src/common/EventArgRecords.h"
#include "service/src/common/IKZServiceListener.h"
#include "service/src/common/KZMessageProcessor.h"
#include "service/src/conference/SurveillanceManager.h"
#include "service/src/util/KZServiceSettings.h"
#include "service/src/util/KZServiceTypeConverter.h"
#include "service/src/util/SDKSettingsManager.h"
#include "service/src/util/SettingsKeyTable.h"

namespace KZSERVICE {

namespace {

constexpr const char* survLogTag = "KZSRV";
constexpr const char* survChainLabel = "surv";

// Signalling's chain ids of the surveillance call's chains.
constexpr int32_t survSignallingAudioRecv = 1;
constexpr int32_t survSignallingVideoRecv = 3;
constexpr int32_t survSignallingCameraControl = 6;
// A camera's watch as signalling reports it.
constexpr int32_t survWatchSucceeded = 3;
constexpr int32_t survWatchFailed = 4;

// What a camera's stream is opened with and asked for.
constexpr int survStreamWidth = 1920;
constexpr int survStreamHeight = 1080;
constexpr int survStreamBitrate = 8290304;
constexpr uint16_t survStreamRequestKbps = 8096;
const std::vector<StreamRequest::Level> survStreamLevels = {{4, 5, 106}, {4, 5, 98}};

// A camera's request id: the key of the camera table and its URI in the
// watch conference's roster.
std::string survRequestId(const Gandar::SurvTarget& target) { return Gandar::Transformer::buildSurveillanceUri(target); }

}  // namespace

Surveillance::Surveillance(int32_t callIndex, ISurveillanceCallback* manager, KZMessageProcessor* msgProcessor,
                           IKZServiceListener* listener)
    : AVSessionManager(callIndex, msgProcessor, listener), _manager(manager) {
  _msgProcessor->registerHandler(this, kMsgUdpRosterReceived, &Surveillance::handleUdpRoster);
  _msgProcessor->registerHandler(this, kMsgVideoSinkRequested, &Surveillance::handleVideoSinkRequested);
  _msgProcessor->registerHandler(this, kMsgVideoSinkReleased, &Surveillance::handleVideoSinkReleased);
  // The chains opened later all belong to this session 0, so it has to exist before any media
  // parameters arrive.
  AVSessionParam session;
  session.sid = 0;
  session.sType = 0;
  createAVSession(session);
  KZPLAT::log(survLogTag, KZPLAT::kLogInfo, "Surveillance_%d: constuct, this = %p", _callIndex,
              static_cast<void*>(this));

  const std::set<int32_t> resources = KZServiceSettings::getUIResources();
  int32_t slots = SDKSettingsManager::getInstance().settings().get<int>(SettingsKey::maxRecvVideo);
  // UI resources, when there are some, cap the pool: a setting of 16 with 4 resources gives 4
  // slots. A negative setting is compared as 0, since a direct cast to size_t would make it huge,
  // and the loop below then creates no slot.
  if (!resources.empty() && static_cast<size_t>(std::max(slots, 0)) > resources.size()) {
    slots = static_cast<int32_t>(resources.size());
  }
  auto resource = resources.begin();
  for (int32_t i = 0; i < slots; ++i) {
    int32_t viewHandle = 0;
    // After the cap above, handles run out only when no resources are configured at all; every
    // slot then carries view handle 0.
    if (resource != resources.end()) viewHandle = *resource++;
    // The SSRC and the handle stay paired for the life of the call, and consecutive SSRCs keep the
    // cameras' streams distinct in the shared receive record.
    _slotPool.emplace_back(kFirstSlotSsrc + i, viewHandle);
  }
}

// Order: no event reaches the object once its handlers are gone; the base
// then stops its own timers and tasks, writes the final call record and
// deletes AV session 0 with its chains.
Surveillance::~Surveillance() {
  KZPLAT::log(survLogTag, KZPLAT::kLogInfo, "Surveillance_%d: destuct enter, this = %p", _callIndex,
              static_cast<void*>(this));
  _msgProcessor->unregisterHandlers(this);
  KZPLAT::log(survLogTag, KZPLAT::kLogInfo, "Surveillance_%d: destuct, this = %p", _callIndex,
              static_cast<void*>(this));
}

// ---- Requests of the manager ---------------------------------------------------

void Surveillance::startSurveillances(std::vector<Gandar::SurvTarget>& list) {
  // The list is also the result: cameras already in progress and those without a free slot are
  // erased, so on return it holds only the newly entered and the retried ones.
  for (auto it = list.begin(); it != list.end();) {
    const std::string id = survRequestId(*it);
    auto found = _layoutMap.find(id);
    if (found != _layoutMap.end()) {
      // Only a failed camera may be asked for again. Its entry still owns its slot, so the retry
      // succeeds even when the pool is empty and keeps the same SSRC and view handle.
      if (found->second.status != SurvIpcState::kFailed) {
        KZPLAT::log(survLogTag, KZPLAT::kLogWarning, "Surveillance::startSurveillances, surReq(%s) already exist!",
                    id.c_str());
        it = list.erase(it);
        continue;
      }
      KZPLAT::log(survLogTag, KZPLAT::kLogWarning, "Surveillance::startSurveillances, retry surReq(%s)!", id.c_str());
      found->second.status = SurvIpcState::kRequested;
      ++it;
      continue;
    }
    if (_slotPool.empty()) {
      KZPLAT::log(survLogTag, KZPLAT::kLogWarning,
                  "Surveillance::startSurveillances, no enough resource for surReq(%s)", id.c_str());
      it = list.erase(it);
      continue;
    }
    SurvIpcState state;
    state.target = *it;
    state.displayName = it->displayName;
    // Slots are taken from the front and given back at the end, so a released SSRC is reused only
    // after the slots that were already free.
    state.ssrc = _slotPool.front().first;
    state.viewHandle = _slotPool.front().second;
    _slotPool.erase(_slotPool.begin());
    _layoutMap.emplace(id, std::move(state));
    ++it;
  }
  if (!list.empty()) reportLayout();
}

void Surveillance::stopSuvrveillances(std::vector<Gandar::SurvTarget>& list) {
  bool streamsRemoved = false;
  // Cameras that are not in the table are erased from the list, so on return it names just those
  // removed here.
  for (auto it = list.begin(); it != list.end();) {
    const std::string id = survRequestId(*it);
    auto found = _layoutMap.find(id);
    if (found == _layoutMap.end()) {
      KZPLAT::log(survLogTag, KZPLAT::kLogWarning, "Surveillance::stopSuvrveillances, surreq(%s) not found!",
                  id.c_str());
      it = list.erase(it);
      continue;
    }
    const SurvIpcState& state = found->second;
    if (_mediaReady && (state.status == SurvIpcState::kReceiving || state.status == SurvIpcState::kViewed)) {
      // The removal stands before the "or" on purpose: the other way round, once one stream had
      // been removed, short-circuiting would skip the call for the following cameras.
      streamsRemoved = removeSubStream(state.ssrc) || streamsRemoved;
    }
    // The slot goes back before the erase because state refers into the entry that the erase
    // destroys.
    _slotPool.emplace_back(state.ssrc, state.viewHandle);
    _layoutMap.erase(found);
    ++it;
  }
  if (_mediaReady) {
    // An empty record means there is no camera stream left to receive, so the chains are closed
    // instead of being updated with nothing.
    if (!_vrxParam || _vrxParam->subParams.empty()) {
      // The camera-control chain goes with the receive chains: it was opened
      // with them, and the next media parameters open all three again.
      closeProcChain(0, PROCID_ARX);
      closeProcChain(0, PROCID_VRX);
      closeProcChain(0, PROCID_FECCTX);
      // With the flag cleared, the next media parameters open and start the chains instead of
      // updating closed ones, and rosters change no streams until then.
      _mediaReady = false;
      _vrxParam.reset();
      KZPLAT::log(survLogTag, KZPLAT::kLogInfo,
                  "Surveillance::stopSuvrveillances,  no connected surv exist, clear vrxParam");
    } else if (streamsRemoved) {
      // One update after the loop covers all streams removed in it, so stopping three cameras
      // reconfigures the video chain once.
      updateProcChain(0, PROCID_VRX, _vrxParam);
    }
  }
  if (!list.empty()) reportLayout();
}

void Surveillance::onIpcSurvConnectStateChanged(const Gandar::SurvTarget& target, int32_t state) {
  // Intermediate watch states are dropped here; only the two final outcomes change the table.
  if (state != survWatchSucceeded && state != survWatchFailed) return;
  KZPLAT::log(survLogTag, KZPLAT::kLogInfo, "onIpcSurvConnectStateChanged");
  const std::string id = survRequestId(target);
  auto found = _layoutMap.find(id);
  if (found == _layoutMap.end()) {
    KZPLAT::log(survLogTag, KZPLAT::kLogWarning, "%s : not found survReqId(%s) in layoutMap",
                "KZSERVICE::Surveillance::onIpcSurvConnectStateChanged", id.c_str());
    return;
  }
  SurvIpcState& ipc = found->second;
  // The comparison below depends on the numeric order of the states: receiving has to be greater
  // than watched, or a late success report would set a running camera back.
  if (state == survWatchSucceeded) {
    // A camera that already receives keeps its status.
    if (ipc.status <= SurvIpcState::kWatched) ipc.status = SurvIpcState::kWatched;
  } else {
    ipc.status = SurvIpcState::kFailed;
  }
  reportLayout();
}

void Surveillance::onSurvMediaParamReady(const std::map<int32_t, Gandar::ProcChainParams*>& params) {
  // Translates signalling's chain ids into processing-chain ids and converts each record for the
  // engine. An entry that is null, of another id or not convertible is skipped, and the remaining
  // ones are still handled.
  for (const auto& entry : params) {
    if (entry.second == nullptr) {
      KZPLAT::log(survLogTag, KZPLAT::kLogError,
                  "Surveillance::onSurvMediaParamReady, ProcID:%d find ProcChainParams is NULL!", entry.first);
      continue;
    }
    int32_t procId = 0;
    switch (entry.first) {
      case survSignallingAudioRecv:
        procId = PROCID_ARX;
        break;
      case survSignallingVideoRecv:
        procId = PROCID_VRX;
        break;
      case survSignallingCameraControl:
        procId = PROCID_FECCTX;
        break;
      default:
        continue;
    }
    std::shared_ptr<KZME::ProcChainParam> engine = KZServiceTypeConverter::toEngineParam(
        *entry.second, procId, KZServiceTypeConverter::toMediaSessionType(entry.first), 0, survChainLabel, nullptr,
        nullptr);
    if (!engine) {
      KZPLAT::log(survLogTag, KZPLAT::kLogError, "Surveillance: procChain %d not opened, no usable media parameters",
                  procId);
      continue;
    }
    // Keeps a shared reference to the record given to the chain. The roster and stop handling edit
    // its sub-streams and pass the same object to updateProcChain, so it has to stay the current
    // one.
    if (procId == PROCID_VRX) _vrxParam = std::dynamic_pointer_cast<KZME::VideoRecvParam>(engine);
    // The flag is read for every entry but set only after the loop, so that all chains of the
    // first parameter set are opened rather than the first opened and the rest updated.
    if (_mediaReady) {
      updateProcChain(0, procId, engine);
    } else {
      openProcChain(0, procId, engine);
      // The camera-control chain starts with its opening.
      if (procId != PROCID_FECCTX) startProcChain(0, procId);
    }
  }
  KZPLAT::log(survLogTag, KZPLAT::kLogInfo, "Surveillance::onSurvMediaParamReady, create vrxParam");
  _mediaReady = true;
}

int32_t Surveillance::findSurvIpc(const Gandar::SurvTarget& target) const {
  auto found = _layoutMap.find(survRequestId(target));
  // A camera that is not in the table is reported as 0, without an error.
  return found == _layoutMap.end() ? 0 : found->second.status;
}

void Surveillance::onProcChainStateChanged(AVSession* session, int32_t procId, bool started) {
  // The base class handles the change first; the manager is then told about the video receive
  // chain only, and may be null.
  AVSessionManager::onProcChainStateChanged(session, procId, started);
  if (procId == PROCID_VRX && _manager) _manager->onSurveillanceVideoRunning(started);
}

// ---- Events ------------------------------------------------------------------------

void Surveillance::handleUdpRoster(const KZPLAT::Event& event, KZPLAT::EvtArgument*) {
  KZPLAT::log(survLogTag, KZPLAT::kLogInfo, "Conf_ % d: handle udp EPMap", _callIndex);
  UdpRosterParam roster;
  if (!event.args.getParam(kMsgUdpRosterReceived, &roster)) {
    KZPLAT::log(survLogTag, KZPLAT::kLogError, "Conf_ % d: get %s param failed", _callIndex, kMsgUdpRosterReceived);
    return;
  }
  // The participant map is updated for a roster of any session, but only session 0 carries the
  // cameras, so other rosters end here.
  if (!updateEPMap(roster) || roster.sessionId != 0) return;
  if (!_vrxParam || !_mediaReady) {
    KZPLAT::log(survLogTag, KZPLAT::kLogError, "Surveillance::handleUdpRoster, vrxParam is still NULL, ignore it");
    return;
  }

  bool changed = false;
  std::vector<StreamRequest> requests;
  // Device ids named by this roster, including those unknown to the table; the second loop uses
  // them to find cameras that have disappeared.
  std::set<std::string> listed;
  for (const ParticipantInfo& entry : roster.entries) {
    listed.insert(entry.deviceId);
    // The roster's device id is looked up as a request id, so it has to match the URI built by
    // survRequestId exactly.
    auto found = _layoutMap.find(entry.deviceId);
    if (found == _layoutMap.end()) {
      KZPLAT::log(survLogTag, KZPLAT::kLogWarning, "Surveillance::handleUdpRoster : roster( %s) not found in layoutMap",
                  entry.deviceId.c_str());
      continue;
    }
    SurvIpcState& ipc = found->second;
    // Stored on each roster because handleVideoSinkRequested has only the participant id to find
    // the camera with.
    ipc.participantId = static_cast<int32_t>(entry.pid);
    ipc.displayName = entry.displayName;
    // Only a camera without a sub-stream gets one. A repeated roster therefore adds no duplicate
    // SSRC and does not turn a viewed camera back to receiving.
    if (!hasSubStream(ipc.ssrc)) {
      ipc.status = SurvIpcState::kReceiving;
      KZME::VideoRecvSubParam stream;
      stream.ssrc = static_cast<unsigned>(ipc.ssrc);
      stream.pid = ipc.participantId;
      stream.width = survStreamWidth;
      stream.height = survStreamHeight;
      stream.bitrate = survStreamBitrate;
      // The host's view handle travels as the stream's render target.
      stream.surface = reinterpret_cast<void*>(static_cast<intptr_t>(ipc.viewHandle));
      _vrxParam->subParams.push_back(stream);
      changed = true;
    }
    // Built for each listed camera in the table, not just for new ones, so a repeated roster asks
    // for the running streams again.
    StreamRequest request;
    request.ssrc = static_cast<uint32_t>(ipc.ssrc);
    request.pid = entry.pid;
    request.kbps = survStreamRequestKbps;
    request.anyCapability = true;
    request.levels = survStreamLevels;
    requests.push_back(std::move(request));
  }
  for (auto& entry : _layoutMap) {
    SurvIpcState& ipc = entry.second;
    // A camera that is only requested or watched has not been given a stream by a roster yet, so
    // its absence does not count as a failure.
    if (ipc.status != SurvIpcState::kReceiving && ipc.status != SurvIpcState::kViewed) continue;
    if (listed.count(entry.first) != 0) continue;
    // The entry and its slot remain in the table, which lets startSurveillances retry the camera
    // later; only its stream leaves the receive record.
    ipc.status = SurvIpcState::kFailed;
    removeSubStream(ipc.ssrc);
    changed = true;
  }
  if (!requests.empty()) {
    if (AVSession* session = findAVSession(0)) session->sendStreamReq(requests);
  }
  if (changed) {
    reportLayout();
    // The chain gets additions and removals of both loops in one update. An unchanged roster does
    // not touch it.
    updateProcChain(0, PROCID_VRX, _vrxParam);
  }
}

void Surveillance::handleVideoSinkRequested(const KZPLAT::Event& event, KZPLAT::EvtArgument*) {
  VideoSinkRequestedParam request;
  if (!readEventParam(event, &request)) return;
  if (request.key != 0) return;
  KZPLAT::log(survLogTag, KZPLAT::kLogInfo, "Surveillance_%d: handle video sink request key=%d, id=%s", _callIndex,
              request.key, request.id.c_str());
  for (auto& entry : _layoutMap) {
    SurvIpcState& ipc = entry.second;
    if (ipc.participantId != request.pid) continue;
    ipc.status = SurvIpcState::kViewed;
    // The id is remembered because the later release carries no participant id; a newer request
    // for the same camera overwrites it.
    ipc.dataSourceId = request.id;
    reportLayout();
    return;
  }
}

// The release names only the data source, so the camera is the one whose
// renderer request stored that id.
void Surveillance::handleVideoSinkReleased(const KZPLAT::Event& event, KZPLAT::EvtArgument*) {
  VideoSinkReleasedParam release;
  if (!readEventParam(event, &release)) return;
  // An empty id has to be refused: cameras whose renderer was released hold an empty id too, and
  // the first of them would match.
  if (release.key != 0 || release.id.empty()) return;
  for (auto& entry : _layoutMap) {
    SurvIpcState& ipc = entry.second;
    if (ipc.dataSourceId != release.id) continue;
    // A camera the roster has dropped meanwhile stays failed.
    if (ipc.status == SurvIpcState::kViewed) ipc.status = SurvIpcState::kReceiving;
    // Cleared so that a second release with the same id finds no camera and causes no further
    // report.
    ipc.dataSourceId.clear();
    reportLayout();
    return;
  }
}

// ---- Helpers -------------------------------------------------------------------------

void Surveillance::reportLayout() {
  // Sends the complete table each time, not the difference, so the listener can replace what it
  // holds. Without a listener nothing is built.
  if (!_listener) return;
  std::vector<KZPLAT::GenericMap> cameras;
  cameras.reserve(_layoutMap.size());
  for (const auto& entry : _layoutMap) {
    const SurvIpcState& ipc = entry.second;
    KZPLAT::GenericMap camera;
    camera.setString("enterpriseID", ipc.target.enterpriseID);
    camera.setString("platformID", ipc.target.platformID);
    camera.setString("deviceID", ipc.target.deviceID);
    camera.setString("quorlanID", ipc.target.quorlanID);
    camera.setString("playbackID", ipc.target.playbackID);
    camera.setInteger("status", ipc.status);
    camera.setInteger("viewHandler", ipc.viewHandle);
    camera.setString("displayName", ipc.displayName);
    camera.setString("dataSourceID", ipc.dataSourceId);
    camera.setInteger("participantId", ipc.participantId);
    cameras.push_back(std::move(camera));
  }
  KZPLAT::GenericMap report;
  report.setInteger("survId", _callIndex);
  report.setObjectArray("layoutList", cameras);
  _listener->onSurveillanceLayoutChanged(KZPLAT::genericMapToJson(report));
}

bool Surveillance::hasSubStream(int32_t ssrc) const {
  if (!_vrxParam) return false;
  // The table keeps SSRCs signed while the stream records hold them unsigned; converting once
  // makes the comparison below one of equal types.
  const unsigned wanted = static_cast<unsigned>(ssrc);
  return std::any_of(_vrxParam->subParams.begin(), _vrxParam->subParams.end(),
                     [wanted](const KZME::VideoRecvSubParam& stream) { return stream.ssrc == wanted; });
}

// Changes only the record; the running chain learns of it with the caller's next updateProcChain.
// The result tells whether a stream was really there, which stopSuvrveillances uses to avoid a
// needless update.
bool Surveillance::removeSubStream(int32_t ssrc) {
  if (!_vrxParam) return false;
  const unsigned wanted = static_cast<unsigned>(ssrc);
  std::vector<KZME::VideoRecvSubParam>& streams = _vrxParam->subParams;
  const size_t before = streams.size();
  // remove_if moves the kept streams to the front and erase cuts off the rest, so their order is
  // preserved.
  streams.erase(std::remove_if(streams.begin(), streams.end(),
                               [wanted](const KZME::VideoRecvSubParam& stream) { return stream.ssrc == wanted; }),
                streams.end());
  return streams.size() != before;
}

}  // namespace KZSERVICE
