/*
 * Keeps one tile's identity, roster flags, wanted capability and received stream in step as events
 * arrive. Roster updates refresh the flags, setExpected records what a calculator wants and moves
 * the tile to idle or requesting, and the sink callbacks move it between requesting and received.
 * These methods share _state, _sourceId and the stream size, so the order in which they compare
 * and overwrite them matters. Each setExpected also clears the SSRC, which has to be assigned
 * again before isRequesting can be true.
 */
#include "service/src/layout/LayoutElement.h"

#include <vector>

#include "kzplat/src/Assert.h"
#include "kzplat/src/Log.h"
#include "service/src/layout/ILayoutResourceManager.h"

namespace KZSERVICE {

namespace {

const char* const layoutElementLogTag = "KZSRV";

}  // namespace

void LayoutElement::initFromParticipant(const ParticipantInfo& participant) {
  // The pid has to be set first, because updateFromParticipant asserts that it matches.
  _pid = participant.pid;
  updateFromParticipant(participant);
}

void LayoutElement::updateFromParticipant(const ParticipantInfo& participant) {
  KZPLAT_ASSERT(_pid == participant.pid);
  // The device id, not the pid, tells whether someone else is behind the tile. While it stays the
  // same, the stream, the expectation and the table kinds survive the update.
  if (_id != participant.deviceId) {
    setIdentity(participant.deviceType, participant.deviceId, participant.displayName, participant.alias);
    _maxTableKind = 200;
    _minTableKind = 200;
    _expected = VideoCapability();
    _state = kLayoutStateIdle;
    _ssrc = 0;
    _width = 0;
    _height = 0;
    _sourceId.clear();
    _uiResource = 0;
  }
  _rosterIndex = participant.index;
  _orientation = static_cast<uint32_t>(participant.ori);
  _telephone = participant.isTel;
  _observer = participant.ob;
  // Audio-only needs both low bits, while the video mute flag needs only the lowest: 3 sets both
  // flags, 1 sets only the mute flag and 2 sets neither.
  _audioOnlyParticipant = (participant.videoMute & 3) == 3;
  _audioMuted = (participant.audioMute & 1) != 0;
  _videoMuted = (participant.videoMute & 1) != 0;
  _forceFullScreen = participant.ff;
  _pollingPreferred = participant.po;
  _muteReason = participant.vmr;
}

void LayoutElement::setIdentity(int32_t deviceType, const std::string& id, const std::string& name,
                                const std::string& alias) {
  _deviceType = deviceType;
  _id = id;
  _name = name;
  _alias = alias;
  // The manager sets both again for whoever is behind the tile now.
  _chairman = false;
  _activeSpeaker = false;
}

// The pid is neither checked nor changed, so the caller has to pass the entry that belongs to this
// tile.
void LayoutElement::updateFromRosterEntry(const RosterElement& roster) {
  setIdentity(roster.deviceType, roster.callUri, roster.displayName, roster.alias);
  _rosterIndex = roster.rosterIndex;
  _orientation = roster.orientation;
  _telephone = roster.tl;
  _observer = roster.ob;
  _audioOnlyParticipant = roster.ao;
  _audioMuted = roster.audioMute;
  _videoMuted = roster.videoMute;
  _forceFullScreen = roster.forceFocus;
  _pollingPreferred = roster.rq;
  _muteReason = roster.mr;
}

void LayoutElement::logVsr(int level, const char* suffix, const std::string& sourceId, uint32_t width,
                           uint32_t height, uint32_t pid) const {
  KZPLAT::log(layoutElementLogTag, level, "LE: %s at state (%s, %s, %ux%u, %u) receive (%s, %ux%u, %u)%s",
              _name.c_str(), stateText(), _sourceId.c_str(), _width, _height, _pid, sourceId.c_str(), width, height,
              pid, suffix);
}

void LayoutElement::takeStream(const std::string& sourceId, uint32_t width, uint32_t height, uint32_t sinkWidth,
                               uint32_t sinkHeight) {
  _width = width;
  _height = height;
  _sinkWidth = sinkWidth;
  _sinkHeight = sinkHeight;
  _sourceId = sourceId;
}

bool LayoutElement::onVideoSinkRequested(const std::string& sourceId, uint32_t pid, uint32_t width, uint32_t height,
                                         uint32_t sinkWidth, uint32_t sinkHeight) {
  if (pid != _pid) return false;
  // A sink size of 0 falls back to the stream's own, each side separately: a 1280x720 stream with
  // sink 0x360 is stored as 1280x360.
  if (sinkWidth == 0) sinkWidth = width;
  if (sinkHeight == 0) sinkHeight = height;
  KZPLAT::log(layoutElementLogTag, 2, "LE: %s before vsr %s, (%s, %ux%u, %u)", _name.c_str(), stateText(),
              _sourceId.c_str(), _width, _height, _pid);
  bool changed = false;
  switch (_state) {
    case kLayoutStateIdle:
    case kLayoutStateRequesting:
      // A sink that arrives while the tile is idle is accepted like an expected one; only the log
      // text differs.
      logVsr(3, _state == kLayoutStateIdle ? " - state is IDLE!!!" : "", sourceId, width, height, pid);
      takeStream(sourceId, width, height, sinkWidth, sinkHeight);
      _state = kLayoutStateReceived;
      _reportedState = kLayoutStateReceived;
      changed = true;
      break;
    case kLayoutStateReceived:
      if (sourceId != _sourceId) {
        logVsr(1, ", sourceID unmatched, overwrite", sourceId, width, height, pid);
        changed = true;
      } else {
        logVsr(3, "", sourceId, width, height, pid);
        // Compared before takeStream overwrites the old values. A new sink size alone is stored
        // but does not count as a change.
        changed = width != _width || height != _height;
      }
      takeStream(sourceId, width, height, sinkWidth, sinkHeight);
      // If _reportedState is not yet received, even a repeated, identical request counts as a
      // change, once.
      if (_reportedState != kLayoutStateReceived) {
        _reportedState = kLayoutStateReceived;
        changed = true;
      }
      break;
    default:
      // In the other states, such as muted or audio-only, the request leaves the tile as it was
      // and false is returned.
      logVsr(3, ", invalid state", sourceId, width, height, pid);
      break;
  }
  KZPLAT::log(layoutElementLogTag, 2, "LE: %s after vsr %s, (%s, %ux%u, %u)", _name.c_str(), stateText(),
              _sourceId.c_str(), _width, _height, _pid);
  return changed;
}

bool LayoutElement::onVideoSinkReleased(const std::string& sourceId) {
  // A late release of a replaced source is ignored: after source b has overwritten a, releasing a
  // leaves b in place.
  if (sourceId != _sourceId) return false;
  if (_state == kLayoutStateReceived) {
    KZPLAT::log(layoutElementLogTag, 2, "LE: %s at state (%s, %s, %ux%u, %u) remove %s", _name.c_str(), stateText(),
                _sourceId.c_str(), _width, _height, _pid, sourceId.c_str());
    clearStream();
    _state = kLayoutStateRequesting;
    KZPLAT::log(layoutElementLogTag, 2, "LE: %u trans to requesting by stream removed", _pid);
    return true;
  }
  // Outside the received state the leftover stream data is still cleared, but the state stays and
  // the caller sees no change.
  clearStream();
  KZPLAT::log(layoutElementLogTag, 2, "LE: %s at state (%s, %s, %ux%u, %u) remove %s, invalid state", _name.c_str(),
              stateText(), _sourceId.c_str(), _width, _height, _pid, sourceId.c_str());
  return false;
}

void LayoutElement::setSinkSize(uint32_t pid, uint32_t sinkWidth, uint32_t sinkHeight) {
  if (pid != _pid) return;
  _sinkWidth = sinkWidth;
  _sinkHeight = sinkHeight;
}

void LayoutElement::setExpected(const VideoCapability& cap) {
  // The SSRC belongs to the previous request, so it is dropped in every state, even when the same
  // capability is asked for again.
  _ssrc = 0;
  switch (_state) {
    // Tiles in these states take no video: the wanted capability is thrown away and the state is
    // kept, so a calculator cannot bring them back to requesting.
    case kLayoutStateMute:
    case kLayoutStateAudioOnly:
    case kLayoutStateObserving:
    case kLayoutStateTelephone:
    case kLayoutStateReceivedAudioOnly:
      _expected = VideoCapability();
      _sourceId.clear();
      return;
    default:
      break;
  }
  _expected = cap;
  if (hasExpectedResolution()) {
    // A tile already receiving keeps its stream and state when only the wanted size changes; any
    // other starts waiting with the old stream data cleared.
    if (_state != kLayoutStateReceived) {
      clearStream();
      _state = kLayoutStateRequesting;
    }
  } else {
    // Without a resolution the tile goes idle, even if it was receiving.
    _sourceId.clear();
    _state = kLayoutStateIdle;
  }
}

void LayoutElement::clearStream() {
  _width = 0;
  _height = 0;
  _sourceId.clear();
}

void LayoutElement::allocateUIResource() {
  if (_resourceManager == nullptr) {
    KZPLAT::log(layoutElementLogTag, 0, "LE: %s allocate ui resource failed, no valid layout resource manager.",
                _name.c_str());
    return;
  }
  // The lookup uses the current SSRC, which setExpected has set to 0, so a new one should be
  // assigned before this call. Only the first resource returned is used.
  const std::vector<int32_t> resources = _resourceManager->allocateUIResources(_ssrc);
  if (!resources.empty()) _uiResource = resources.front();
}

bool LayoutElement::hasExpectedResolution() const {
  return _expected.width > 0 && _expected.height > 0 && _expected.frameRate > 0.0f;
}

// Stricter than the test in setExpected: 640x360 at 15 frames with bandwidth 0 puts the tile in
// the requesting state but is not valid here.
bool LayoutElement::hasValidExpectation() const { return hasExpectedResolution() && _expected.bandwidth > 0; }

// Looks at the expectation and the SSRC, not at _state, so it can also be true for a tile that is
// already receiving.
bool LayoutElement::isRequesting() const { return hasValidExpectation() && _ssrc > 0; }

}  // namespace KZSERVICE
