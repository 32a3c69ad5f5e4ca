/*
 * Divides the call's send bandwidth among the per-session managers, lets them calculate and passes
 * the outcome to the conference callback. Most operations store an input and then run
 * recalculate(), which splits the total, hands out the shares, calculates, publishes and arms the
 * step-up timer. Managers deliver through storeSessionResult() into _newResults; publishResults()
 * compares that with _publishedResults and reports the differences. Callbacks may re-enter the
 * adaptor, so state is written before a call and sessions are looked up again after it. Two
 * one-shot timers feed back into the same path: one for content without bandwidth, one for delayed
 * step-ups.
 */
#include "service/src/capability/VideoOutManagerAdaptor.h"

#include <algorithm>
#include <optional>
#include <sstream>

#include "kzplat/src/Clock.h"
#include "kzplat/src/Log.h"
#include "service/src/capability/CodecResourceManager.h"
#include "service/src/capability/VideoCapability.h"
#include "service/src/common/EventArgRecords.h"
#include "service/src/common/KZMessageProcessor.h"
#include "service/src/util/SDKSettingsManager.h"
#include "service/src/util/SettingsKeyTable.h"

namespace KZSERVICE {

namespace {

const char videoOutAdaptorLogTag[] = "KZSRV";

constexpr int32_t kPeopleSession = 0;
constexpr int32_t kContentSession = 1;
constexpr int32_t kPeopleMedia = 0;
constexpr int32_t kContentMedia = 1;
// The encoder-capability callback numbers content video 2, while the mute path uses 1, so the two
// constants cannot replace each other.
constexpr int32_t kContentCapabilityMedia = 2;
// The smallest resolution level each kind of session must be able to send.
constexpr int32_t kPeopleBaseLevel = 1;   // 320x180
constexpr int32_t kContentBaseLevel = 3;  // 1280x720
// In bit/s and compared with a strict less-than: at exactly 2048000 the normal split stands.
constexpr uint32_t kLowBandwidthContentPreferLimit = 2048000;
// Added to the content session's audio bandwidth when content runs out of bandwidth in a call mode
// other than 0 and 3.
constexpr uint32_t kContentOnlyExtraBandwidth = 20000;
// Reported as the expected total when the sessions' expectations add up to 0, so the callback is
// not given a 0.
constexpr uint32_t kDefaultExpectedTotal = 256000;

// Brings the 64-bit arithmetic of the split back to 32 bits by clamping instead of wrapping: -5
// becomes 0 and 5000000000 becomes 4294967295.
uint32_t toBitrate(int64_t value) {
  if (value <= 0) return 0;
  return value >= static_cast<int64_t>(UINT32_MAX) ? UINT32_MAX : static_cast<uint32_t>(value);
}

// Two announcement lists are the same assignment when they hold equal
// records in any order.
bool sameAssignment(const std::vector<StreamAssignment>& a, const std::vector<StreamAssignment>& b) {
  // The size test must come first: this form of is_permutation takes no end for the second list
  // and would read past a shorter one. Duplicates count, so {x, x, y} differs from {x, y, y}.
  return a.size() == b.size() && std::is_permutation(a.begin(), a.end(), b.begin());
}

// The engine's equality of send parameters leaves out each stream's content
// scene; a scene change alone must still reach the encoder chain.
bool sameVtxParam(const VideoSendParamEx& a, const VideoSendParamEx& b) {
  if (!(a == b)) return false;
  // The form with both end iterators returns false for lists of different length, so neither is
  // read past its end.
  return std::equal(a.streams.begin(), a.streams.end(), b.streams.begin(), b.streams.end(),
                    [](const KZME::VideoSendStreamParam& x, const KZME::VideoSendStreamParam& y) {
                      return x.sceneMode == y.sceneMode;
                    });
}

SDKSettings& adaptorSettings() { return SDKSettingsManager::getInstance().settings(); }

using SplitMap = std::map<uint32_t, uint32_t>;

}  // namespace

// Stores the pointers without creating a manager; managers arrive with onAVSessionCreated(), and
// no share is handed out before the first operation that recalculates.
VideoOutManagerAdaptor::VideoOutManagerAdaptor(int32_t confIndex, KZMessageProcessor* processor,
                                               IVideoOutManagerAdaptorCallback* callback)
    : _confIndex(confIndex), _processor(processor), _callback(callback) {
  KZPLAT::log(videoOutAdaptorLogTag, KZPLAT::kLogInfo, "VOMA::construct(), %p, version: %s",
              static_cast<void*>(this), kVersion);
}

VideoOutManagerAdaptor::~VideoOutManagerAdaptor() {
  KZPLAT::log(videoOutAdaptorLogTag, KZPLAT::kLogInfo, "VOMA::destruct(), %p", static_cast<void*>(this));
  // Goes before the cancelling below because a callback may re-enter the adaptor and arm a timer,
  // which the following lines then still catch.
  publishResults();
  stopContentTimer();
  if (_stepUpTimer && _processor) _processor->getWorkQueue()->cancelTimer(_stepUpTimer);
  if (_processor) _processor->getWorkQueue()->removeTasksOf(this);
}

// The pointer is borrowed from _managers and dies with onAVSessionDestoried(), so fetch it again
// after anything that may have called the conference.
VomManager* VideoOutManagerAdaptor::getManager(uint32_t sessionId) const {
  auto it = _managers.find(sessionId);
  return it == _managers.end() ? nullptr : it->second.get();
}

// The format must hold exactly one %d, since the session id is passed to it as an int.
VomManager* VideoOutManagerAdaptor::findManager(uint32_t sessionId, const char* noManagerFormat) const {
  VomManager* manager = getManager(sessionId);
  if (!manager) KZPLAT::log(videoOutAdaptorLogTag, KZPLAT::kLogError, noManagerFormat, static_cast<int>(sessionId));
  return manager;
}

// An unknown session yields -1, which matches neither people (0) nor content (1), so callers can
// compare without a separate check.
int32_t VideoOutManagerAdaptor::sessionType(uint32_t sessionId) const {
  auto it = _sessionInfo.find(sessionId);
  return it == _sessionInfo.end() ? -1 : it->second.sType;
}

void VideoOutManagerAdaptor::onAVSessionCreated(const SessionMuteState& session) {
  const uint32_t sessionId = static_cast<uint32_t>(session.sid);
  // A repeated creation leaves the first manager and its stored session info untouched.
  if (_managers.count(sessionId)) {
    KZPLAT::log(videoOutAdaptorLogTag, KZPLAT::kLogWarning,
                "VOMA::onAVSessionCreated(), manager for session %d already created", session.sid);
    return;
  }
  _managers[sessionId] = std::make_unique<VomManager>(sessionId, session.sType, this);
  _sessionInfo[sessionId] = session;
  // The share stays 0 until the next recalculate(). The entry itself matters too: the
  // low-bandwidth rule in splitBandwidth() looks for key 0 to learn whether that session exists.
  _split[sessionId] = 0;
}

// The per-session maps are cleared together, so that no later publish or split meets a session
// without a manager. Nothing is recalculated here; the other sessions keep their shares until the
// next operation.
void VideoOutManagerAdaptor::onAVSessionDestoried(uint32_t sessionId) {
  if (!findManager(sessionId, "VOMA::onAVSessionDestoried(), manager for session %d not found")) return;
  _managers.erase(sessionId);
  _sessionInfo.erase(sessionId);
  _split.erase(sessionId);
  _newResults.erase(sessionId);
  _publishedResults.erase(sessionId);
}

void VideoOutManagerAdaptor::onVTXProcChainStateChanged(uint32_t sessionId, bool started) {
  KZPLAT::log(videoOutAdaptorLogTag, KZPLAT::kLogInfo, "VOMA::onVTXProcChainStateChanged() enter, session:%d, %d",
              static_cast<int>(sessionId), started);
  // Updated before the managers are told, because the new value is passed both to the session's
  // own manager and to all the others, and the split below depends on it.
  if (sessionType(sessionId) == kContentSession) _contentActive = started;
  VomManager* manager =
      findManager(sessionId, "VOMA::onVTXProcChainStateChanged(), manager for session %d not found");
  if (!manager) return;
  manager->onProcChainStateChanged(started, _contentActive);
  for (auto& entry : _managers) entry.second->updateHasContent(_contentActive);
  recalculate();
}

// The mode does not enter the split itself. It decides in checkNetCauseMute() whether people video
// can be muted, and in processContentNoBandwidth() whether the total is replaced.
void VideoOutManagerAdaptor::updateCallMode(int32_t mode) {
  KZPLAT::log(videoOutAdaptorLogTag, KZPLAT::kLogInfo, "VOMA::updateCallMode() enter, %d -> %d", _callMode, mode);
  _callMode = mode;
  recalculate();
}

void VideoOutManagerAdaptor::updateDualStreamType(int32_t type) {
  KZPLAT::log(videoOutAdaptorLogTag, KZPLAT::kLogInfo, "VOMA::updateDualStreamType() enter, type: %d", type);
  for (auto& entry : _managers) entry.second->updateDualStreamType(type);
  recalculate();
  KZPLAT::log(videoOutAdaptorLogTag, KZPLAT::kLogInfo, "VOMA::updateDualStreamType() exit");
}

// A total of 0 is accepted and gives every session a share of 0.
void VideoOutManagerAdaptor::updateSendBandwidth(uint32_t bitrate) {
  KZPLAT::log(videoOutAdaptorLogTag, KZPLAT::kLogInfo, "VOMA::updateSendBandwidth() enter, %u -> %u", _sendBandwidth,
              bitrate);
  _sendBandwidth = bitrate;
  recalculate();
}

uint32_t VideoOutManagerAdaptor::getSessionSendBandwidth(uint32_t sessionId) const {
  auto it = _split.find(sessionId);
  return it == _split.end() ? 0 : it->second;
}

// param is both input and output: the manager takes it in, recalculate() publishes, and the
// published parameters are copied back to the caller.
void VideoOutManagerAdaptor::updateEncoderParam(uint32_t sessionId, VideoSendParamEx& param) {
  KZPLAT::log(videoOutAdaptorLogTag, KZPLAT::kLogInfo, "VOMA::updateEncoderParam() enter, session:%d",
              static_cast<int>(sessionId));
  VomManager* manager = findManager(sessionId, "VOMA::updateEncoderParam() no manager for %d session");
  if (!manager) return;
  manager->updateEncoderParam(param);
  recalculate();
  KZPLAT::log(videoOutAdaptorLogTag, KZPLAT::kLogInfo, "VOMA: retrieve vtx param for udpate");
  // Without a published entry param stays as the manager call left it. When a result has
  // skipVtxParam set, publishResults() stores its parameters before comparing, so an already
  // running chain gets them through this copy and not through onVtxParamChanged().
  auto published = _publishedResults.find(sessionId);
  if (published != _publishedResults.end()) param = published->second.vtxParam;
  // The publishing above may have ended the session.
  if (VomManager* still = getManager(sessionId)) still->updateEncoderParamFinished();
  KZPLAT::log(videoOutAdaptorLogTag, KZPLAT::kLogInfo, "VOMA::updateEncoderParam() exit");
}

void VideoOutManagerAdaptor::updateHostRequestStream(uint32_t sessionId, int32_t codecId, uint32_t width,
                                                     uint32_t height, uint32_t frameRate, uint32_t bandwidth) {
  KZPLAT::log(videoOutAdaptorLogTag, KZPLAT::kLogInfo,
              "VOMA::updateHostRequestStream() enter, sid=%d codecId=%d, width=%d, height=%d, framerate=%d, "
              "bandwidth=%d",
              static_cast<int>(sessionId), codecId, static_cast<int>(width), static_cast<int>(height),
              static_cast<int>(frameRate), static_cast<int>(bandwidth));
  VomManager* manager = findManager(sessionId, "VOMA::updateHostRequestStream() no manager for %d session");
  if (!manager) return;
  manager->updateHostRequestStream(codecId == kCodec265 ? kCodec265 : kCodec264, width, height, frameRate, bandwidth);
  recalculate();
  KZPLAT::log(videoOutAdaptorLogTag, KZPLAT::kLogInfo, "VOMA::updateHostRequestStream() exit");
}

void VideoOutManagerAdaptor::updateMCURequestStreams(uint32_t sessionId, const std::vector<MCUStreamReq>& requests) {
  KZPLAT::log(videoOutAdaptorLogTag, KZPLAT::kLogInfo, "VOMA::updateMCURequestStreams() enter, session:%d, size:%d",
              static_cast<int>(sessionId), static_cast<int>(requests.size()));
  VomManager* manager = findManager(sessionId, "VOMA::updateMCURequestStreams() no manager for %d session");
  if (!manager) return;
  manager->updateMCURequestStreams(requests);
  bool recording = false;
  bool arbitrary = false;
  // With an empty list the setting is not read and both flags go to the manager as false.
  if (!requests.empty()) {
    arbitrary = adaptorSettings().get<bool>(SettingsKey::enableArbitraryResolutionNew);
    KZPLAT::log(videoOutAdaptorLogTag, KZPLAT::kLogInfo, "VOMA: arbitraryResolution default=%d", arbitrary);
  }
  // One request is enough to set a flag for the whole session. With the setting on, masks 1 and 2
  // in two requests, or a single mask 3, give recording true and arbitrary false.
  for (const MCUStreamReq& request : requests) {
    if (request.mask & 1) recording = true;
    if (request.mask & 2) {
      arbitrary = false;
      KZPLAT::log(videoOutAdaptorLogTag, KZPLAT::kLogInfo, "VOMA: arbitraryResolution set=false");
    }
  }
  // Requests and flags both reach the manager before the one recalculation, so it does not
  // calculate new requests with old flags.
  manager->updateMCURequestFlags(recording, arbitrary);
  recalculate();
  KZPLAT::log(videoOutAdaptorLogTag, KZPLAT::kLogInfo, "VOMA::updateMCURequestStreams() exit");
}

void VideoOutManagerAdaptor::setExDevice(uint32_t sessionId, const KZME::ExVideoDeviceSource& device) {
  std::ostringstream text;
  text << "di:" << device.deviceId << ",si:" << device.cid << ",ct:" << device.codecType << ",mRes:" << device.maxHeight
       << ",mFR:" << device.maxFrameRate;
  KZPLAT::log(videoOutAdaptorLogTag, KZPLAT::kLogInfo, "VOMA::setExDevice() enter, session:%d, exDevice:%s",
              static_cast<int>(sessionId), text.str().c_str());
  VomManager* manager = findManager(sessionId, "VOMA::setExDevice() no manager for session:%d");
  if (!manager) return;
  // Only a people session with a named device changes the shared encoder capabilities. For other
  // sessions, or an empty device id, the device still goes to the manager below.
  if (!device.deviceId.empty() && sessionType(sessionId) == kPeopleSession) {
    // Rounds the device to one of two picture sizes and two frame rates: height 720 at 25 fps
    // becomes 1920x1080 at 30, height 1440 at 60 fps becomes 3840x2160 at 60.
    const VideoCapability capability(device.maxHeight <= 1080 ? 1920 : 3840, device.maxHeight <= 1080 ? 1080 : 2160,
                                     device.maxFrameRate > 30.0f ? 60.0f : 30.0f);
    std::map<int, VideoCapability> capabilities;
    // Type 1 fills H.264, 2 fills H.265 and 3 both; another value leaves the map empty, and the
    // empty map is still handed on.
    if (device.codecType == 1 || device.codecType == 3) capabilities[kCodec264] = capability;
    if (device.codecType == 2 || device.codecType == 3) capabilities[kCodec265] = capability;
    KZPLAT::log(videoOutAdaptorLogTag, KZPLAT::kLogInfo, "VOMA::call setExDeviceEncCap start");
    if (CodecResourceManager* resources = CodecResourceManager::getInstance()) {
      resources->setExDeviceEncCap(capabilities);
    }
  }
  manager->setExDevice(device);
  recalculate();
  KZPLAT::log(videoOutAdaptorLogTag, KZPLAT::kLogInfo, "VOMA::setExDevice() exit");
}

void VideoOutManagerAdaptor::handleEncResChanged() {
  KZPLAT::log(videoOutAdaptorLogTag, KZPLAT::kLogInfo, "VOMA::handleEncResChanged() enter");
  // All managers are told before the single recalculation, so none calculates while another still
  // has to hear of the change.
  for (auto& entry : _managers) entry.second->onEncoderResourceChanged();
  recalculate();
  KZPLAT::log(videoOutAdaptorLogTag, KZPLAT::kLogInfo, "VOMA::handleEncResChanged() exit");
}

void VideoOutManagerAdaptor::reset(uint32_t sessionId) {
  VomManager* manager = findManager(sessionId, "VOMA::reset() no manager for %d session");
  if (manager) manager->reset();
}

void VideoOutManagerAdaptor::onContentSceneChanged(int32_t scene, uint32_t ssrc) {
  KZPLAT::log(videoOutAdaptorLogTag, KZPLAT::kLogInfo, "VOMA::onContentSceneChanged() enter, scene:%d, ssrc:%u", scene,
              ssrc);
  // The ids are copied because publishResults() may call back into the adaptor and change
  // _sessionInfo, which would break a loop running over it.
  std::vector<uint32_t> contentSessions;
  for (const auto& entry : _sessionInfo) {
    if (entry.second.sType == kContentSession) contentSessions.push_back(entry.first);
  }
  for (uint32_t sessionId : contentSessions) {
    VomManager* manager = getManager(sessionId);
    // A scene change does not affect the split, so a publish without recalculation is enough. It
    // gets through because sameVtxParam() also compares each stream's scene.
    if (manager && manager->onContentSceneChanged(scene)) publishResults();
  }
}

void VideoOutManagerAdaptor::storeSessionResult(uint32_t sessionId, const VomResult& result) {
  // Only stores. A newer result replaces one not yet published, and the conference hears nothing
  // until publishResults() runs.
  _newResults[sessionId] = result;
}

void VideoOutManagerAdaptor::onVOMEncoderCapabilityChanged(uint32_t sessionId, bool hasCapability) {
  KZPLAT::log(videoOutAdaptorLogTag, KZPLAT::kLogInfo, "VOMA::onVOMEncoderCapabilityChanged() enter, sessionid %d, %d",
              static_cast<int>(sessionId), hasCapability);
  // Goes straight to the callback without waiting for publishResults(); changes in people sessions
  // are logged and not forwarded.
  if (sessionType(sessionId) == kContentSession && _callback) {
    _callback->onEncoderCapabilityChanged(kContentCapabilityMedia, hasCapability);
  }
}

// The order matters: managers need their shares before they calculate, publishing waits until all
// have calculated so that the expected total covers the whole set, and the timer is armed last
// from the due times this calculation left.
void VideoOutManagerAdaptor::recalculate() {
  splitBandwidth();
  for (auto& entry : _managers) entry.second->calculate();
  publishResults();
  armStepUpTimer();
}

void VideoOutManagerAdaptor::armStepUpTimer() {
  // One timer serves all managers, so a pending one is kept. Once it fires, processStepUpDue()
  // recalculates and the next due time is armed from there.
  if (_stepUpTimer || !_processor) return;
  std::optional<uint64_t> due;
  // Finds the earliest due time. With managers due at 1500 and 1000 and the clock at 900, the
  // delay is 100 ms.
  for (const auto& entry : _managers) {
    const std::optional<uint64_t> at = entry.second->stepUpDueMs();
    if (at && (!due || *at < *due)) due = at;
  }
  if (!due) return;
  const uint64_t now = KZPLAT::currentTimeMs();
  // A due time already passed gives a delay of 0; the plain unsigned subtraction would wrap to a
  // huge value.
  const uint32_t delay = static_cast<uint32_t>(*due > now ? *due - now : 0);
  _stepUpTimer = KZPLAT_POST_TIMER(*_processor->getWorkQueue(), delay, false, this,
                                   &VideoOutManagerAdaptor::processStepUpDue);
}

void VideoOutManagerAdaptor::processStepUpDue() {
  // Must be cleared before recalculate(), since armStepUpTimer() returns at once while an id is
  // set and later step-ups would get no timer.
  _stepUpTimer = 0;
  for (auto& entry : _managers) entry.second->onStepUpDue();
  recalculate();
}

namespace {

// The sessions of one kind that have requested streams, in session id order,
// as the bandwidth split sees them.
struct SplitGroup {
  // Amounts are signed 64-bit so that sums over sessions do not wrap and differences from the
  // total can be compared directly.
  struct Member {
    uint32_t sessionId = 0;
    // The number of requested levels, used as the session's weight in shareByLevels().
    int64_t levels = 0;
    int64_t base = 0;    // minimum bandwidth of the kind's base level
    int64_t minSum = 0;  // minimum bandwidths over the requested levels
    int64_t maxSum = 0;  // highest usable bandwidths over the requested levels
  };
  using Amount = int64_t Member::*;

  std::vector<Member> members;

  bool empty() const { return members.empty(); }
  size_t size() const { return members.size(); }
  // The member pointer picks the field, so the same loops serve base, minSum and maxSum.
  int64_t sum(Amount amount) const {
    int64_t total = 0;
    for (const Member& m : members) total += m.*amount;
    return total;
  }

  // Each session gets its amount while what is left covers it; a session
  // that does not fit gets nothing and the next is tried. Returns the rest.
  int64_t fitEach(Amount amount, int64_t total, SplitMap& split) const {
    // With amounts of 300k, 500k and 100k and a total of 450k, the first takes 300k, the second is
    // passed over, the third takes 100k, and 50k is returned.
    for (const Member& m : members) {
      if (m.*amount > total) continue;
      // Adds to the share instead of replacing it, so it relies on splitBandwidth() having zeroed
      // the shares first.
      split[m.sessionId] = toBitrate(static_cast<int64_t>(split[m.sessionId]) + m.*amount);
      total -= m.*amount;
    }
    return total;
  }

  // Each session in turn gets its amount until the total runs out; the one
  // where it runs out gets the rest. Returns what is left.
  int64_t fillInOrder(Amount amount, int64_t total, SplitMap& split) const {
    // With amounts of 300k, 500k and 100k and a total of 450k, the shares are 300k, 150k and 0,
    // and nothing is left. Unlike fitEach() it overwrites earlier shares, so it has to run before
    // shareByLevels().
    for (const Member& m : members) {
      const int64_t give = std::max<int64_t>(std::min(m.*amount, total), 0);
      split[m.sessionId] = toBitrate(give);
      total -= give;
    }
    return total;
  }

  // What is left goes to the sessions in proportion to their level counts.
  void shareByLevels(int64_t left, SplitMap& split) const {
    const int64_t levelCount = sum(&Member::levels);
    if (levelCount <= 0 || left <= 0) return;
    // Integer division: 1000 left over for level counts 1 and 2 gives 333 per level, so 333 and
    // 666 are added and the last 1 stays unassigned.
    const int64_t perLevel = left / levelCount;
    for (const Member& m : members) {
      split[m.sessionId] = toBitrate(static_cast<int64_t>(split[m.sessionId]) + perLevel * m.levels);
    }
  }

  // The group alone: a single session takes everything; several get their
  // base levels while the total is below their sum, else their minimum sums
  // with the rest shared by levels.
  void splitAlone(int64_t total, SplitMap& split) const {
    if (members.size() == 1) {
      split[members.front().sessionId] = toBitrate(total);
    } else if (total < sum(&Member::base)) {
      fitEach(&Member::base, total, split);
    } else {
      // The inner call sets the minimum sums and the outer one adds the rest on top. Two sessions
      // with minimum sums of 200k and level counts 1 and 3 get 300k and 500k out of 800k.
      shareByLevels(fillInOrder(&Member::minSum, total, split), split);
    }
  }
};

}  // namespace

void VideoOutManagerAdaptor::splitBandwidth() {
  const int64_t total = _sendBandwidth;
  // Sessions left out below, for want of requested streams or because content is inactive, keep
  // this 0, and the adding helpers need a clean start.
  for (auto& entry : _split) entry.second = 0;

  VomManager* people = nullptr;
  VomManager* content = nullptr;
  // Takes the first manager of each kind in session id order, for the mute check alone. A missing
  // one is logged and the split goes on.
  for (const auto& entry : _managers) {
    const int32_t type = sessionType(entry.first);
    if (type == kPeopleSession && !people) people = entry.second.get();
    if (type == kContentSession && !content) content = entry.second.get();
  }
  if (!people) {
    KZPLAT::log(videoOutAdaptorLogTag, KZPLAT::kLogError,
                "VOMA::splitBandwidth() no found manager for peopele session");
  }
  if (!content) {
    KZPLAT::log(videoOutAdaptorLogTag, KZPLAT::kLogError,
                "VOMA::splitBandwidth() no found manager for content session");
  }
  // Judges by the call's total and not by the shares, so it can run before they are worked out.
  checkNetCauseMute(people, content);

  SplitGroup peopleGroup;
  SplitGroup contentGroup;
  for (const auto& entry : _managers) {
    const int32_t type = sessionType(entry.first);
    if (type != kPeopleSession && type != kContentSession) continue;
    const std::set<int32_t> levels = entry.second->getRequestedResolutions();
    if (levels.empty()) continue;
    SplitGroup::Member member;
    member.sessionId = entry.first;
    member.levels = static_cast<int64_t>(levels.size());
    // The base level counts whether or not the session requested it.
    member.base = entry.second->getMinBandwidth(type == kContentSession ? kContentBaseLevel : kPeopleBaseLevel);
    for (int32_t level : levels) {
      member.minSum += entry.second->getMinBandwidth(level);
      member.maxSum += entry.second->getRequestBandwidth(level);
    }
    (type == kContentSession ? contentGroup : peopleGroup).members.push_back(member);
  }

  using Member = SplitGroup::Member;
  SplitMap& split = _split;
  if (_contentActive && !contentGroup.empty() && !peopleGroup.empty()) {
    // With people base 100k and minimum 300k, and content base 400k, minimum 600k and maximum
    // 1500k, people/content get 0/450k of 450k, 100k/500k of 600k, 200k/600k of 800k, 300k/900k of
    // 1200k and 500k/1500k of 2000k.
    if (peopleGroup.size() == 1 && contentGroup.size() == 1) {
      const Member& p = peopleGroup.members.front();
      const Member& c = contentGroup.members.front();
      int64_t peopleShare = 0;
      int64_t contentShare = 0;
      // Both base levels do not fit, so people get nothing. checkNetCauseMute() compares the total
      // with the same kind of sum when it mutes people.
      if (total < p.base + c.base) {
        contentShare = total;
      } else if (total < p.base + c.minSum) {
        peopleShare = p.base;
        contentShare = total - p.base;
      } else if (total < p.minSum + c.minSum) {
        // Content holds its minimum while people grow; the branch above guarantees that the
        // difference is at least the people base.
        peopleShare = total - c.minSum;
        contentShare = c.minSum;
      } else if (total < p.minSum + c.maxSum) {
        peopleShare = p.minSum;
        contentShare = total - p.minSum;
      } else {
        // Content is capped at its highest usable bandwidth, and all the excess goes to people
        // without an upper limit.
        peopleShare = total - c.maxSum;
        contentShare = c.maxSum;
      }
      split[p.sessionId] = toBitrate(peopleShare);
      split[c.sessionId] = toBitrate(contentShare);
    } else {
      const int64_t contentMin = contentGroup.sum(&Member::minSum);
      const int64_t contentMax = contentGroup.sum(&Member::maxSum);
      const int64_t peopleMin = peopleGroup.sum(&Member::minSum);
      if (total < contentGroup.sum(&Member::base) + peopleGroup.sum(&Member::base)) {
        // Base levels for as many content sessions as fit, then the remainder by level count;
        // people stay at 0.
        contentGroup.shareByLevels(contentGroup.fitEach(&Member::base, total, split), split);
      } else if (total < contentMin) {
        contentGroup.fillInOrder(&Member::minSum, total, split);
      } else {
        // Content first; people share what it leaves.
        SplitGroup::Amount contentAmount = &Member::maxSum;
        SplitGroup::Amount peopleAmount = &Member::maxSum;
        if (total < contentMin + peopleMin) {
          contentAmount = &Member::minSum;
          peopleAmount = &Member::minSum;
        } else if (total < contentMax + peopleMin) {
          peopleAmount = &Member::minSum;
        }
        // The inner call fills content first, and what it returns is the budget for people.
        // Anything beyond the people amounts stays unassigned.
        peopleGroup.fillInOrder(peopleAmount, contentGroup.fillInOrder(contentAmount, total, split), split);
      }
    }
  } else if (_contentActive && !contentGroup.empty()) {
    contentGroup.splitAlone(total, split);
  } else if (!peopleGroup.empty()) {
    // Reached when content is inactive or requests nothing, so people divide the whole total and
    // content sessions stay at 0.
    peopleGroup.splitAlone(total, split);
  }

  KZPLAT::log(videoOutAdaptorLogTag, KZPLAT::kLogInfo, "VOMA: bwsplit t:%u, p0:%u, c1:%u", _sendBandwidth,
              getSessionSendBandwidth(0), getSessionSendBandwidth(1));

  // Replaces the shares of sessions 0 and 1 by 20 and 80 percent of a low total, provided session
  // 1 got something above: 1000000 becomes 200000 and 800000.
  if (adaptorSettings().get<bool>(SettingsKey::enableLowBandwidthContentPrefer) &&
      _sendBandwidth < kLowBandwidthContentPreferLimit && getSessionSendBandwidth(1) != 0) {
    const uint32_t peopleShare = static_cast<uint32_t>(static_cast<uint64_t>(_sendBandwidth) * 2 / 10);
    const uint32_t contentShare = static_cast<uint32_t>(static_cast<uint64_t>(_sendBandwidth) * 8 / 10);
    // The check keeps operator[] from creating a share for a session 0 that does not exist.
    if (split.count(0)) split[0] = peopleShare;
    split[1] = contentShare;
    KZPLAT::log(videoOutAdaptorLogTag, KZPLAT::kLogInfo,
                "VOMA: bwsplit result for low bandwidth content prefer. t:%u, p:%u, c:%u", _sendBandwidth,
                peopleShare, contentShare);
  }

  // Hands out every share, zeros included; the calculate() calls that follow in recalculate() work
  // from these values.
  for (auto& entry : _managers) entry.second->setSendBandwidth(getSessionSendBandwidth(entry.first));
}

// Compares the total with what each kind needs and acts on changes only, so repeated
// recalculations with the same verdict post no further events. A missing manager counts as needing
// 0.
void VideoOutManagerAdaptor::checkNetCauseMute(VomManager* people, VomManager* content) {
  const int64_t total = _sendBandwidth;
  const int64_t peopleAudio = people ? people->getAudioBandwidth() : 0;
  const int64_t peopleBase = people ? people->getMinBandwidth(kPeopleBaseLevel) : 0;
  const int64_t contentBase = content ? content->getMinBandwidth(kContentBaseLevel) : 0;
  const int64_t contentAudio = content ? content->getAudioBandwidth() : 0;

  // Content that stops being active loses its mute here, which also stops the content timer.
  const bool contentMute = _contentActive && total < contentAudio;
  if (contentMute != _contentMuted) {
    _contentMuted = contentMute;
    setNetCauseMute(kContentMedia, contentMute);
  }
  // Only these call modes send people video that a lack of bandwidth can mute.
  if (_callMode != 0 && _callMode != 3) return;
  // With active content, bases of 100k and 400k mute people below 500k; exactly 500k does not.
  // Without it, the people session's audio bandwidth is the limit. In other call modes the
  // previous state is kept.
  const bool peopleMute = _contentActive ? total < peopleBase + contentBase : total < peopleAudio;
  if (peopleMute != _peopleMuted) {
    _peopleMuted = peopleMute;
    setNetCauseMute(kPeopleMedia, peopleMute);
  }
}

// People mutes and unmutes are posted at once. A content mute starts a delay of
// kContentNoBandwidthDelayMs, and an unmute within it cancels the timer, so short dips raise no
// event.
void VideoOutManagerAdaptor::setNetCauseMute(int32_t media, bool mute) {
  if (media == kPeopleMedia) {
    if (_processor) {
      EventNetCauseMuteParam param;
      param.confId = _confIndex;
      param.mute = mute;
      param.media = kPeopleMedia;
      _processor->post(makeServiceEvent(kMsgNetCauseMute, param), nullptr);
    }
    KZPLAT::log(videoOutAdaptorLogTag, KZPLAT::kLogInfo, "VOMA: runAsync net caused mute %d for media:%d", mute,
                media);
    return;
  }
  if (!mute) {
    stopContentTimer();
    return;
  }
  // A running timer is not restarted, so the delay counts from the moment the mute began.
  if (_contentTimer || !_processor) return;
  _contentTimer = KZPLAT_POST_TIMER(*_processor->getWorkQueue(), kContentNoBandwidthDelayMs, false, this,
                                    &VideoOutManagerAdaptor::processContentNoBandwidth);
  KZPLAT::log(videoOutAdaptorLogTag, KZPLAT::kLogInfo, "VOMA: start content bandwidth exception timer");
}

void VideoOutManagerAdaptor::stopContentTimer() {
  if (!_contentTimer) return;
  // Cancelling a one-shot timer that already ran is harmless.
  if (_processor) _processor->getWorkQueue()->cancelTimer(_contentTimer);
  _contentTimer = 0;
  KZPLAT::log(videoOutAdaptorLogTag, KZPLAT::kLogInfo, "VOMA: stop content bandwidth exception timer");
}

void VideoOutManagerAdaptor::processContentNoBandwidth() {
  // Session 1 is preferred; otherwise the first content session that has a manager is taken.
  VomManager* content = getManager(1);
  if (!content) {
    for (const auto& entry : _sessionInfo) {
      if (entry.second.sType != kContentSession) continue;
      content = getManager(entry.first);
      if (content) break;
    }
  }
  if (!content) {
    KZPLAT::log(videoOutAdaptorLogTag, KZPLAT::kLogError,
                "VOMA::splitBandwidth() no found manager for content session");
  }
  // Resets the timer id; while it is set, setNetCauseMute() would refuse to start the timer for a
  // later mute.
  stopContentTimer();
  if (_processor) {
    EventDualStreamNoBandwidthParam param;
    param.confId = _confIndex;
    _processor->post(makeServiceEvent(kMsgDualStreamNoBandwidth, param), nullptr);
  }
  // In modes 0 and 3 the posted event is all that happens; the other modes also get a replaced
  // total below.
  if (_callMode == 0 || _callMode == 3) return;
  KZPLAT::log(videoOutAdaptorLogTag, KZPLAT::kLogInfo,
              "VOMA: reset txbandwidth and trigger calculator for content only mode");
  // With an audio bandwidth of 64000 the total becomes 84000, no longer below that session's audio
  // need, so the recalculation can lift the content mute. The value stands until the next
  // updateSendBandwidth().
  _sendBandwidth = content ? toBitrate(static_cast<int64_t>(content->getAudioBandwidth()) + kContentOnlyExtraBandwidth)
                           : 0;
  recalculate();
}

void VideoOutManagerAdaptor::publishResults() {
  // Ids are copied first because callbacks in the loop may add or remove results; a session
  // removed meanwhile is skipped.
  std::vector<uint32_t> sessions;
  for (const auto& entry : _newResults) sessions.push_back(entry.first);

  uint64_t total = 0;
  for (uint32_t sessionId : sessions) {
    // A callback below may reach back into the adaptor: look the session up
    // again each time and keep no reference across a call.
    auto found = _newResults.find(sessionId);
    if (found == _newResults.end()) continue;
    const VomResult next = found->second;
    // Sessions whose chain is not running count towards the expected total too.
    total += next.expectedBandwidth;

    // A session published for the first time gets a default entry. The reference is not used after
    // a callback, since the session may be gone by then.
    VomResult& old = _publishedResults[sessionId];
    if (next.skipVtxParam) {
      KZPLAT::log(videoOutAdaptorLogTag, KZPLAT::kLogInfo, "VOMA: skip vtx param for udpate");
      // Makes the comparison below find no change, so a chain that was already running gets no
      // onVtxParamChanged(); updateEncoderParam() returns the parameters to its caller instead.
      old.vtxParam = next.vtxParam;
    }
    if (next.procChainRunning) {
      // Equality counts only if the chain was already running; the first result after a start goes
      // out even when it matches the last one.
      const bool paramUnchanged = old.procChainRunning && sameVtxParam(next.vtxParam, old.vtxParam);
      // A result with skipVtxParam has its announcements sent again even if they are the same.
      const bool assignmentUnchanged =
          old.procChainRunning && !next.skipVtxParam && sameAssignment(next.assignments, old.assignments);
      // Stored before the callbacks, so that a nested publish compares with the new state and does
      // not report the same change twice.
      old = next;
      if (paramUnchanged) {
        KZPLAT::log(videoOutAdaptorLogTag, KZPLAT::kLogInfo, "VOMA: vtx param is not changed, session:%d",
                    static_cast<int>(sessionId));
      } else if (_callback) {
        _callback->onVtxParamChanged(sessionId, next.vtxParam);
      }
      if (assignmentUnchanged) {
        KZPLAT::log(videoOutAdaptorLogTag, KZPLAT::kLogInfo, "VOMA: assignment is not changed, session:%d",
                    static_cast<int>(sessionId));
      } else if (_callback) {
        _callback->sendVtxStreamInfo(sessionId, next.assignments);
      }
    } else if (old.procChainRunning) {
      // A stopped chain withdraws its announcements once; the cleared flag silences later passes
      // and makes the next start send everything again.
      old.procChainRunning = false;
      if (_callback) _callback->sendVtxStreamInfo(sessionId, {});
    }
  }

  const uint32_t expected =
      total == 0 ? kDefaultExpectedTotal : static_cast<uint32_t>(std::min<uint64_t>(total, UINT32_MAX));
  // The stored value starts at 0 and expected is at least 1, so the first publish with a callback
  // reports. Without a callback the stored value is left alone.
  if (expected != _lastExpectedSendBandwidth && _callback) {
    KZPLAT::log(videoOutAdaptorLogTag, KZPLAT::kLogInfo, "VOMA: update expected bandwidth %u -> %u",
                _lastExpectedSendBandwidth, expected);
    _lastExpectedSendBandwidth = expected;
    _callback->onExpectedSendBandwidthChanged(expected);
  }
}

void VideoOutManagerAdaptor::onEncoderStatistics(const VideoTxStatistics& statistics) {
  bool changed = false;
  for (const auto& [sessionId, streams] : statistics) {
    auto manager = _managers.find(sessionId);
    if (manager == _managers.end()) continue;
    for (const VideoTxStreamSummary& stream : streams) {
      // The compound assignment does not short-circuit, so every stream's figures reach its
      // manager even after one has reported a change.
      changed |= manager->second->noteEncoderSpend(stream.ssrc, stream.encodeBitrate, stream.encodeFrameRate);
    }
  }
  // One recalculation covers all streams, and none runs when no manager reported a change.
  if (changed) recalculate();
}

std::string VideoOutManagerAdaptor::dumpStatistics(const VideoTxStatistics& statistics) const {
  std::ostringstream text;
  text << "========== VideoOutPut Statistics: TotalTxBw:" << _sendBandwidth
       << ", TotalTxBwExp:" << _lastExpectedSendBandwidth << " ===========\n";
  // Walks the published streams, not the reported ones: a session without statistics is left out,
  // and a published stream without a matching SSRC gets a short notice instead of figures.
  for (const auto& entry : _publishedResults) {
    const uint32_t sessionId = entry.first;
    auto encoders = statistics.find(sessionId);
    if (encoders == statistics.end()) continue;
    text << "---------- session: " << sessionId << ", txBandwidth:" << getSessionSendBandwidth(sessionId)
         << " ----------\n";
    for (const KZME::VideoSendStreamParam& stream : entry.second.vtxParam.streams) {
      const uint32_t ssrc = static_cast<uint32_t>(stream.streamId);
      text << "ssrc:" << ssrc << ",res:(" << stream.width << "x" << stream.height << "),setfps:" << stream.frameRate
           << ",setbw:" << stream.getTotalBitrate() / 1000 << "kb,layers:" << stream.layers.size() << ",";
      auto match = std::find_if(encoders->second.begin(), encoders->second.end(),
                                [&](const VideoTxStreamSummary& s) { return s.ssrc == ssrc; });
      if (match == encoders->second.end()) {
        text << "no video statistics\n\n";
        continue;
      }
      text << "IFrame:" << match->keyFrames << ",T0:T1:T2:(" << match->layerFrames[0] << ":" << match->layerFrames[1]
           << ":" << match->layerFrames[2] << "),capfps:" << match->captureFrameRate
           << ",encfps:" << match->encodeFrameRate << ",encbw:" << match->encodeBitrate / 1000
           << "kb,rtpbw:" << match->rtpBitrate / 1000 << "kb\n\n";
    }
    text << "calc reuslt description:\n";
    if (VomManager* manager = getManager(sessionId)) text << manager->toString() << "\n";
  }
  return text.str();
}

}  // namespace KZSERVICE
