/*
 * Turns a snapshot of call state into the ordered list of receive tiles for one layout round.
 * LayoutCalcParam gathers settings and round flags, and calculate() copies it into _param, which
 * the later steps read instead of taking arguments. Selection copies participants out of the
 * element map, and arrangement and allocation, supplied by derived calculators, then work on those
 * copies. The final cap lowers what allocation asked for, so the steps must run in that order.
 * Polling writes its advanced roster start back into _param, where getRosterRange() picks it up
 * after the calculation.
 */
#include "service/src/layout/LayoutCalculatorBase.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <set>

#include "kzplat/src/Assert.h"
#include "kzplat/src/Log.h"
#include "service/src/capability/CodecResourceManager.h"
#include "service/src/layout/ILayoutResourceManager.h"
#include "service/src/util/KZServiceSettings.h"
#include "service/src/util/SDKSettingsManager.h"
#include "service/src/util/SettingsKeyTable.h"

namespace KZSERVICE {

namespace {

const char* const layoutCalcLogTag = "KZSRV";
// Upper bound for the receive number that loadSettings() accepts; the assertion there also rejects
// 0.
constexpr uint32_t layoutMaxVisible = 55;

void appendCalcField(std::string& out, const char* key, const std::string& value) {
  out += key;
  out += value;
  out += ", ";
}

void appendCalcField(std::string& out, const char* key, uint64_t value) { appendCalcField(out, key, std::to_string(value)); }

void appendCalcField(std::string& out, const char* key, int64_t value) { appendCalcField(out, key, std::to_string(value)); }

void appendCalcFlag(std::string& out, const char* key, bool value) { appendCalcField(out, key, value ? "1" : "0"); }

// Returns a pointer into the map, so it stays valid only while that element remains there. A null
// map and an unknown pid both give null, which callers must check.
const LayoutElement* findElement(const std::map<uint32_t, LayoutElement>* elements, uint32_t pid) {
  if (elements == nullptr) return nullptr;
  auto it = elements->find(pid);
  return it != elements->end() ? &it->second : nullptr;
}

}  // namespace

// ---- The input record -------------------------------------------------------------

void LayoutCalcParam::init(const VideoCapability& capLimit) {
  // Neither this method nor resetRound() touches the element, current layout and speaker history
  // pointers, nor _settingsLoaded. Calling init() again therefore does not make the custom layout
  // toggle be read afresh.
  loadSettings();
  resetRound();
  _ssrcBase = 0;
  _recvBandwidth = 0;
  _contentSenderPid = 0;
  _participantNum = 0;
  _callMode = 0;
  _ice = false;
  _observing = false;
  _audioOnly = false;
  _recording = false;
  _contentShow = false;
  _contentThumbnail = false;
  _hasVideoContent = false;
  _contentPipeline = false;
  _whiteboard = false;
  _peerUri.clear();
  _capLimit = capLimit;
}

void LayoutCalcParam::loadSettings() {
  const SDKSettings& settings = SDKSettingsManager::getInstance().settings();
  // The custom layout toggle is latched on the first load and keeps that value for the life of the
  // record, while the settings below are read again on each call.
  if (!_settingsLoaded) {
    _customLayout = settings.get<bool>(SettingsKey::toggleCustomLayout);
    KZPLAT::log(layoutCalcLogTag, 2, "LM: isCustomLayout = %d", _customLayout ? 1 : 0);
  }
  _sysType = settings.get<int>(SettingsKey::KEY_SYS_TYPE);
  _screenNum = settings.get<unsigned int>(SettingsKey::screenNum);
  _visableNum = static_cast<uint32_t>(CodecResourceManager::getInstance()->getMaxVideoRecvNumber());
  _streamContentEnabled = settings.get<bool>(SettingsKey::streamContentEnabled);
  _layoutMode = KZServiceSettings::getLayoutMode(settings, SettingsKey::layoutMode);
  _uiResources = getLayoutUIResources();
  // A count of 0 means no limit by UI resources: maxCandidates() then goes by _visableNum alone.
  _resourceNum = static_cast<uint32_t>(_uiResources.size());
  KZPLAT_ASSERT(_layoutMode != KZServiceSettings::kLayoutModeNone);
  KZPLAT_ASSERT(_visableNum != 0 && _visableNum <= layoutMaxVisible);
  _settingsLoaded = true;
}

// Clears what one round decides: forced target, speaker, chairman, polling, roll call, venue check
// and roster range. Call facts such as _callMode, _peerUri and the content flags survive, so a
// caller that wants those cleared too needs init().
void LayoutCalcParam::resetRound() {
  _forceTargetPid = 0;
  _activeSpeakerPid = 0;
  _activeSpeakerTime = 0;
  _chairmanMode = false;
  _chairmanPolling = false;
  _chairmanUri.clear();
  _pollingMode = false;
  _pollingAuto = false;
  _pollingCount = 0;
  _pollingInterval = 0;
  _rollCall = false;
  _rollCallPid = 0;
  _checkVenue = false;
  _checkVenuePid = 0;
  _rosterStart = 0;
  _rosterCount = 0;
  _ignoreContent = false;
  _manualPolling = false;
}

std::string LayoutCalcParam::toString() const {
  std::string out;
  appendCalcField(out, "type:", int64_t{_sysType});
  appendCalcField(out, "mode:", int64_t{_layoutMode});
  out += "calc:";
  out += _calculator != nullptr ? _calculator->name() : std::string("N/A");
  out += ",";
  appendCalcField(out, "screenNum:", uint64_t{_screenNum});
  appendCalcField(out, "visableNum:", uint64_t{_visableNum});
  appendCalcField(out, "resourceNum:", uint64_t{_resourceNum});
  out += "roster:(" + std::to_string(_rosterStart) + ", " + std::to_string(_rosterCount) + "), ";
  appendCalcFlag(out, "cpa:", _contentPipeline);
  appendCalcFlag(out, "cse:", _streamContentEnabled);
  appendCalcFlag(out, "csa:", _hasVideoContent);
  appendCalcFlag(out, "cshow:", _contentShow);
  appendCalcFlag(out, "cthumb:", _contentThumbnail);
  appendCalcField(out, "cspid:", uint64_t{_contentSenderPid});
  appendCalcFlag(out, "wboard:", _whiteboard);
  appendCalcFlag(out, "chm:", _chairmanMode);
  appendCalcFlag(out, "cha:", _chairmanPolling);
  appendCalcFlag(out, "pom:", _pollingMode);
  appendCalcFlag(out, "poa:", _pollingAuto);
  appendCalcField(out, "pocnt:", uint64_t{_pollingCount});
  appendCalcField(out, "poitvl:", uint64_t{_pollingInterval});
  appendCalcField(out, "churi:", _chairmanUri);
  appendCalcField(out, "cmd:", int64_t{_callMode});
  appendCalcFlag(out, "ice:", _ice);
  appendCalcFlag(out, "obv:", _observing);
  appendCalcFlag(out, "auo:", _audioOnly);
  appendCalcFlag(out, "recod:", _recording);
  appendCalcField(out, "peer:", _peerUri);
  appendCalcField(out, "ssrc:", uint64_t{_ssrcBase});
  appendCalcField(out, "bw:", uint64_t{_recvBandwidth});
  appendCalcField(out, "force:", uint64_t{_forceTargetPid});
  appendCalcField(out, "speaker:", uint64_t{_activeSpeakerPid});
  appendCalcField(out, "speakerts:", _activeSpeakerTime);
  appendCalcFlag(out, "rollCall:", _rollCall);
  appendCalcField(out, "rollCallPid:", uint64_t{_rollCallPid});
  appendCalcFlag(out, "checkVenue:", _checkVenue);
  appendCalcField(out, "checkVenuePid:", uint64_t{_checkVenuePid});
  appendCalcField(out, "caplimit:", _capLimit.toString());
  appendCalcFlag(out, "custom:", _customLayout);
  // The key "mode:" appears twice in the output: the first is _layoutMode, this one is the mode
  // inside the custom layout.
  appendCalcField(out, "mode:", _customLayoutInfo.layoutMode);
  appendCalcFlag(out, "immediate:", _customLayoutInfo.immediate);
  appendCalcFlag(out, "ignoreContent: ", _ignoreContent);
  out += "req:[";
  for (size_t i = 0; i < _customLayoutInfo.req.size(); ++i) {
    if (i != 0) out += ",";
    out += "{" + KZSERVICE::toString(_customLayoutInfo.req[i]) + "}";
  }
  out += "]";
  // The key passed in must carry the opening brace, since only the closing one is added here. idOf
  // turns an item into text, which lets one helper print tiles, pids, resource ids and strings.
  auto appendIds = [&out](const char* key, const auto& items, auto idOf) {
    out += key;
    bool first = true;
    for (const auto& item : items) {
      if (!first) out += ",";
      first = false;
      out += idOf(item);
    }
    out += "}";
  };
  // A null list is left out entirely, while an empty one prints as "curlayout:{}", so the log
  // tells the two apart. The resource and subscription lists below are left out when empty.
  if (_currentLayout != nullptr) {
    appendIds(", curlayout:{", *_currentLayout, [](const LayoutElement& tile) { return std::to_string(tile._pid); });
  }
  if (_speakerHistory != nullptr) {
    appendIds(", history:{", *_speakerHistory, [](uint32_t pid) { return std::to_string(pid); });
  }
  if (!_uiResources.empty()) {
    appendIds(", uires:{", _uiResources, [](int32_t id) {
      char text[24];
      // The id is sign-extended to pointer width before printing. On a 64-bit platform -1 becomes
      // 0x followed by sixteen f digits, 18 characters plus the terminator, which fits the 24
      // bytes.
      snprintf(text, sizeof(text), "0x%" PRIxPTR, static_cast<uintptr_t>(static_cast<intptr_t>(id)));
      return std::string(text);
    });
  }
  if (!_subscribed.empty()) {
    appendIds(", subscribed:{", _subscribed, [](const std::string& text) { return text; });
  }
  return out;
}

// ---- Pipeline -----------------------------------------------------------------------

LayoutElementList LayoutCalculator::calculate(const LayoutCalcParam& param) {
  // Working on a copy lets selectPollingCandidate() move the roster start without changing the
  // caller's record. The copy holds pointers to the elements, current layout and history, so those
  // must outlive the call.
  _param = param;
  LayoutElementList out;
  selectCandidates(out);
  assignStates(out);
  arrangeCandidates(out);
  allocateCapabilities(out);
  // Must come last: allocation sets each tile's expected capability, and a cap applied earlier
  // would be overwritten by it.
  applyCapabilityLimit(out);
  return out;
}

void LayoutCalculator::getRosterRange(uint32_t& start, uint32_t& count) const {
  start = _param._rosterStart;
  count = _param._rosterCount;
}

// ---- Base selection -----------------------------------------------------------------

bool LayoutCalculator::containsPid(const LayoutElementList& tiles, uint32_t pid) {
  return std::any_of(tiles.begin(), tiles.end(), [pid](const LayoutElement& tile) { return tile._pid == pid; });
}

// Tries the special modes from strongest to weakest and returns at the first that applies:
// observing, roll call, venue check, chairman, polling. Only when none of them settles the choice
// are the participants sorted into categories and filled up to maxCandidates(). An inactive call,
// device detection or a null element map gives an empty layout.
void LayoutCalculator::selectCandidates(LayoutElementList& out) {
  KZPLAT_ASSERT(out.empty());
  out.clear();
  if (_param._callMode == CallMode_AV_Inactive || _param._callMode == CallMode_DeviceDetection) return;
  if (_param._elements == nullptr) return;
  const std::map<uint32_t, LayoutElement>& elements = *_param._elements;

  if (_param._sysType == 1 || _param._sysType == 2) {
    // On these two system types, content with sender pid 0 empties the people layout. With any
    // other sender pid, selection goes on as usual.
    if (_param._hasVideoContent && _param._contentSenderPid == 0) {
      KZPLAT::log(layoutCalcLogTag, 2, "LC::selectCandidates Android sharing content, people layout not display.");
      return;
    }
    KZPLAT::log(layoutCalcLogTag, 2,
                "LC::selectCandidates Android not in dualstream mode. hasVideoContent = %d, videoContentSender = %d. ",
                _param._hasVideoContent ? 1 : 0, _param._contentSenderPid);
  }

  // An observer sees only the peer, matched by id or by alias. If no element matches, the layout
  // is empty; there is no fallback to the categories.
  if (_param._observing) {
    for (const auto& entry : elements) {
      if (entry.second._id == _param._peerUri || entry.second._alias == _param._peerUri) out.push_back(entry.second);
    }
    return;
  }

  // A called participant who has no element (yet or any more) leaves the
  // tile shown so far on screen.
  auto selectCalled = [&](uint32_t pid) {
    const LayoutElement* called = findElement(_param._elements, pid);
    if (called == nullptr && _param._currentLayout != nullptr && !_param._currentLayout->empty()) {
      // The fallback takes only the pid from the shown tile and fetches the element again, so the
      // new tile carries current flags. If that participant has left as well, the layout becomes
      // empty.
      called = findElement(_param._elements, _param._currentLayout->front()._pid);
    }
    if (called != nullptr) out.push_back(*called);
  };
  if (_param._rollCall) {
    selectCalled(_param._rollCallPid);
    return;
  }
  if (_param._checkVenue) {
    selectCalled(_param._checkVenuePid);
    return;
  }

  // A chairman who has no element does not end the selection: control falls through to polling and
  // then to the categories. While the chairman is polling, this step is skipped altogether.
  if (_param._chairmanMode && !_param._chairmanPolling) {
    for (const auto& entry : elements) {
      if (entry.second._id == _param._chairmanUri) {
        out.push_back(entry.second);
        return;
      }
    }
  }

  if (_param._pollingMode) {
    selectPollingCandidate(out);
    return;
  }

  // Pids on screen now, gathered once so that the category test below is a set lookup for each
  // participant.
  std::set<uint32_t> current;
  if (_param._currentLayout != nullptr) {
    for (const LayoutElement& tile : *_param._currentLayout) current.insert(tile._pid);
  }
  std::vector<uint32_t> history;
  // Copied because fillFromCategory() erases the speakers it uses, and the shared history must not
  // change.
  if (_param._speakerHistory != nullptr) history = *_param._speakerHistory;
  // While content or a whiteboard is shown, forcing is ignored. A forced participant then lands in
  // the category that its other flags give it, for example kSpeaker or kAV.
  const bool noForce = _param._contentShow || _param._whiteboard;

  enum Category { kForceLayout, kForceFullScreen, kSpeaker, kCurrent, kQuorlan, kAV, kVideo, kAudio, kObserver, kCount };
  LayoutElementList categories[kCount];
  for (const auto& entry : elements) {
    const LayoutElement& element = entry.second;
    // The first matching test wins, so each participant lands in exactly one category. A speaker
    // who is already on screen counts as kSpeaker, not kCurrent, and one with both audio and video
    // muted who matches nothing earlier ends in kObserver.
    Category category;
    if (!noForce && element._pid == _param._forceTargetPid) {
      category = kForceLayout;
    } else if (!noForce && element._forceFullScreen) {
      category = kForceFullScreen;
    } else if (element._activeSpeaker) {
      category = kSpeaker;
    } else if (current.count(element._pid) != 0) {
      category = kCurrent;
    } else if (element._deviceType == DT_QUORLAN) {
      category = kQuorlan;
    } else if (!element._videoMuted && !element._audioMuted) {
      category = kAV;
    } else if (!element._videoMuted) {
      category = kVideo;
    } else if (!element._audioMuted) {
      category = kAudio;
    } else {
      category = kObserver;
    }
    categories[category].push_back(element);
  }

  // One limit covers all categories together. With a limit of 4, one speaker and two current
  // participants leave a single place for the kAV group, and the later categories get nothing.
  const uint32_t limit = maxCandidates();
  // Type-10 participants come before the current ones, so that one already
  // shown is filled as a current participant after the new type-10 ones.
  static const Category fillOrder[] = {kForceLayout, kForceFullScreen, kSpeaker, kQuorlan, kCurrent,
                                       kAV,          kVideo,           kAudio,   kObserver};
  for (Category category : fillOrder) {
    if ((category == kForceLayout || category == kForceFullScreen) && noForce) continue;
    fillFromCategory(categories[category], history, out, limit);
  }
}

// Makes two passes over one category: first in the order of the history, then in the category's
// own order. With limit 3, an empty out, members 4, 7, 9 and history 9, 4, the result is 9, 4, 7.
// Both the category and the history shrink as speakers are used.
void LayoutCalculator::fillFromCategory(LayoutElementList& category, std::vector<uint32_t>& history,
                                        LayoutElementList& out, uint32_t limit) {
  if (out.size() >= limit) return;
  for (auto id = history.begin(); id != history.end();) {
    auto member = std::find_if(category.begin(), category.end(),
                               [&](const LayoutElement& element) { return element._pid == *id; });
    // A speaker who belongs to another category stays in the history, so that a later call for
    // that category can still place them early.
    if (member == category.end() || containsPid(out, *id)) {
      ++id;
      continue;
    }
    // The copy has to be made before the erase, which invalidates member. Taking the iterator
    // returned by history.erase() keeps the loop valid in the same way.
    out.push_back(*member);
    category.erase(member);
    id = history.erase(id);
    if (out.size() >= limit) return;
  }
  for (const LayoutElement& element : category) {
    if (containsPid(out, element._pid)) continue;
    out.push_back(element);
    if (out.size() >= limit) return;
  }
}

// With 9 visible and 4 UI resources the start value is 4. Shown content on types 6, 7, 10 and 11
// cuts that to at most 3 when the sender pid is 0, otherwise to at most 8, which leaves 4 as it
// is. On other types content leaves one tile.
uint32_t LayoutCalculator::maxCandidates() const {
  uint32_t n = _param._visableNum;
  if (_param._resourceNum != 0) n = std::min(_param._resourceNum, _param._visableNum);
  // A custom layout is bound only by the visible number and the UI resources; the content and
  // observing caps below do not apply to it.
  if (_param._customLayout) return n;
  if (_param._contentShow || _param._whiteboard) {
    const int32_t type = _param._sysType;
    if (type == 6 || type == 7 || type == 10 || type == 11) {
      if (_param._hasVideoContent && _param._contentSenderPid == 0) {
        n = std::min(n, 3u);
      } else {
        // One place is taken off the visible number, not off n. The test for 0 keeps the unsigned
        // subtraction from wrapping round to a huge limit.
        n = std::min(n, _param._visableNum > 0 ? _param._visableNum - 1 : 0u);
      }
    } else {
      n = std::min(n, 1u);
    }
  }
  if (_param._observing) n = std::min(n, 1u);
  return n;
}

// Picks one participant: a preferred one beats one that is not, and among equals the lowest
// _rosterIndex wins, with the earlier map entry kept on a tie. Any other polling count is logged
// but still yields one tile. The element map must not be null, which selectCandidates() checks
// before calling.
void LayoutCalculator::selectPollingCandidate(LayoutElementList& out) {
  if (_param._pollingCount != 1) {
    KZPLAT::log(layoutCalcLogTag, 0, "LC::base calculator only support 1x1 polling");
  }
  const LayoutElement* chosen = nullptr;
  for (const auto& entry : *_param._elements) {
    const LayoutElement& element = entry.second;
    if (chosen == nullptr || (element._pollingPreferred && !chosen->_pollingPreferred) ||
        (element._pollingPreferred == chosen->_pollingPreferred && element._rosterIndex < chosen->_rosterIndex)) {
      chosen = &element;
    }
  }
  if (chosen != nullptr) out.push_back(*chosen);
  // Automatic polling moves the start on for the next round, after this round's choice is made.
  // With 5 participants, start 4 wraps to 0. A participant number of 0 is excluded because the
  // modulo would divide by zero.
  if (_param._pollingAuto && _param._participantNum != 0) {
    _param._rosterStart = (_param._rosterStart + 1) % _param._participantNum;
  }
}

void LayoutCalculator::assignStates(LayoutElementList& tiles) {
  assignStates(tiles, _param._audioOnly, _param._callMode);
}

void LayoutCalculator::assignStates(LayoutElementList& tiles, bool audioOnly, int32_t callMode) {
  // The order of the tests is the priority. Audio only covers the whole call and so hides each
  // tile's own flags, and a telephone participant whose video is muted shows as telephone, not as
  // mute.
  for (LayoutElement& tile : tiles) {
    if (audioOnly) {
      tile._state = kLayoutStateReceivedAudioOnly;
    } else if (callMode == CallMode_DeviceDetection) {
      tile._state = kLayoutStateDeviceDetection;
    } else if (tile._telephone || tile._deviceType == DT_PSTNGW) {
      tile._state = kLayoutStateTelephone;
    } else if (tile._observer) {
      tile._state = kLayoutStateObserving;
    } else if (tile._audioOnlyParticipant) {
      tile._state = kLayoutStateAudioOnly;
    } else if (tile._videoMuted) {
      tile._state = kLayoutStateMute;
    } else if (tile._state != kLayoutStateReceived) {
      tile._state = kLayoutStateIdle;
    }
  }
}

// ---- Capabilities -------------------------------------------------------------------

VideoCapability LayoutCalculator::restrictCapability(const VideoCapability& a, const VideoCapability& b,
                                                     uint32_t mask) {
  VideoCapability result = a;
  auto limit = [](int32_t& field, int32_t bound) {
    // A bound of 0 or less counts as not set and leaves the field alone.
    if (bound > 0) field = std::min(field, bound);
  };
  if (mask & VideoCapability::kWidth) limit(result.width, b.width);
  if (mask & VideoCapability::kHeight) limit(result.height, b.height);
  if (mask & VideoCapability::kBandwidth) limit(result.bandwidth, b.bandwidth);
  if (mask & VideoCapability::kLowerBandwidth) limit(result.lowerBandwidth, b.lowerBandwidth);
  if (mask & VideoCapability::kUpperBandwidth) limit(result.upperBandwidth, b.upperBandwidth);
  // A smaller picture may run faster than the limit's: the rate is limited
  // only at the limit's own size.
  if ((mask & VideoCapability::kFrameRate) && b.frameRate > 0.0f && result.width == b.width &&
      result.height == b.height && a.frameRate - b.frameRate > 0.01f) {
    result.frameRate = b.frameRate;
  }
  return result;
}

// One of the two comes back whole, never a mix of their fields. Between 1920x1080 at 15 and
// 1280x720 at 30 the second is returned, including its higher rate.
VideoCapability LayoutCalculator::smallerCapability(const VideoCapability& a, const VideoCapability& b) {
  return a.lessThan(b, VideoCapability::kFormat) ? a : b;
}

void LayoutCalculator::applyCapabilityLimit(LayoutElementList& tiles) {
  if (tiles.empty()) return;
  // The decoder maximum narrows only size and rate here; the bandwidth bounds come from _capLimit
  // alone. A limit of 1920x1080 at 30 with a decoder maximum of 1280x720 at 60 gives 1280x720 at
  // 30.
  const VideoCapability limit = restrictCapability(_param._capLimit, maxDecCap(), VideoCapability::kFormat);
  const uint32_t all = VideoCapability::kFormat | VideoCapability::kBandwidth | VideoCapability::kLowerBandwidth |
                       VideoCapability::kUpperBandwidth;
  for (LayoutElement& tile : tiles) tile.setExpected(restrictCapability(tile._expected, limit, all));
}

// Both sides must lie below a step's bounds, so one long side is enough to move up. A 400x300 view
// fails the second step on its height and gets 640x360. A q of 300 lowers the rate only at
// 1280x720 and 1920x1080; the smaller steps are at 15 already.
VideoCapability LayoutCalculator::wantedPeopleCapability(const CustomLayoutEntry& entry) {
  const bool capped = entry.q == 300;
  if (entry.w < 240 && entry.h < 120) return VideoCapability(160, 90, 15.0f);
  if (entry.w < 480 && entry.h < 270) return VideoCapability(320, 180, 15.0f);
  if (entry.w < 960 && entry.h < 540) return VideoCapability(640, 360, 15.0f);
  if (entry.w < 1600 && entry.h < 900) return VideoCapability(1280, 720, capped ? 15.0f : 30.0f);
  if (entry.w < 2480 && entry.h < 1620) return VideoCapability(1920, 1080, capped ? 15.0f : 60.0f);
  return VideoCapability(3840, 2160, 30.0f);
}

VideoCapability LayoutCalculator::wantedContentCapability(const CustomLayoutEntry& entry) {
  const bool capped = entry.q == 300;
  // Either side alone is enough for the larger format: a 1600x400 view asks for 1920x1080, a
  // 1599x899 view for 1280x720.
  return entry.w > 1599 || entry.h > 899 ? VideoCapability(1920, 1080, capped ? 15.0f : 30.0f)
                                         : VideoCapability(1280, 720, capped ? 5.0f : 30.0f);
}

// Without a resource manager the result is a default VideoCapability.
VideoCapability LayoutCalculator::maxDecCap() const {
  VideoCapability dec;
  if (_resourceManager != nullptr) _resourceManager->getMaxDecCap(dec);
  return dec;
}

VideoCapability LayoutCalculator::withTableBandwidth(VideoCapability cap, int32_t deviceType, int32_t tableKind,
                                                     bool capped) const {
  return withTableBandwidth(_resourceManager, cap, deviceType, tableKind, capped);
}

VideoCapability LayoutCalculator::withTableBandwidth(ILayoutResourceManager* resourceManager, VideoCapability cap,
                                                     int32_t deviceType, int32_t tableKind, bool capped) {
  // Any bandwidth that came in with cap is dropped first, so without a resource manager all three
  // values are 0.
  cap.bandwidth = 0;
  cap.lowerBandwidth = 0;
  cap.upperBandwidth = 0;
  if (resourceManager == nullptr) return cap;
  // The tables are looked up by size and rate, so cap must already be reduced to the format wanted
  // before it is passed in.
  cap.lowerBandwidth = resourceManager->getMin(cap.width, cap.height, cap.frameRate, deviceType, tableKind);
  cap.upperBandwidth = capped ? cap.lowerBandwidth
                              : resourceManager->getMax(cap.width, cap.height, cap.frameRate, deviceType, tableKind);
  return cap;
}

void LayoutCalculator::expectTile(LayoutElement& tile, const VideoCapability& cap, int32_t maxKind,
                                  int32_t minKind) {
  tile._maxTableKind = maxKind;
  tile._minTableKind = minKind;
  tile.setExpected(cap);
  // The tile is a copy of a participant's element, so a UI resource left in that element is
  // cleared here.
  tile._uiResource = 0;
}

// ---- Arrangement --------------------------------------------------------------------

bool LayoutCalculator::swapTiles(LayoutElementList& tiles, int i, int j) {
  const int size = static_cast<int>(tiles.size());
  if (i < 0 || j < 0 || i >= size || j >= size) return false;
  if (i != j) std::swap(tiles[i], tiles[j]);
  return true;
}

// Works on a separate list and swaps it in at the end, so tiles is unchanged when false is
// returned. With a current layout of 5, 8, 2 and tiles 2, 9, 5, participants 5 and 2 get their old
// places and 9 takes the free middle one: 5, 9, 2.
bool LayoutCalculator::placeByCurrentLayout(LayoutElementList& tiles) const {
  const size_t n = tiles.size();
  // Old positions beyond the new number of tiles are ignored; a participant shown there is placed
  // like a newcomer.
  const size_t m = _param._currentLayout != nullptr ? std::min(_param._currentLayout->size(), n) : 0;
  std::vector<bool> placed(n, false);
  std::vector<bool> filled(n, false);
  LayoutElementList result(n, LayoutElement(_resourceManager));
  for (size_t j = 0; j < m; ++j) {
    const uint32_t pid = (*_param._currentLayout)[j]._pid;
    for (size_t i = 0; i < n; ++i) {
      if (!placed[i] && tiles[i]._pid == pid) {
        result[j] = tiles[i];
        placed[i] = true;
        filled[j] = true;
        break;
      }
    }
  }
  // Each filled position has used up exactly one tile, so as many unplaced tiles as free positions
  // remain. The cursor only moves forward, which keeps the newcomers in their selection order.
  size_t next = 0;
  for (size_t j = 0; j < n; ++j) {
    if (filled[j]) continue;
    while (next < n && placed[next]) ++next;
    if (next == n) return false;
    result[j] = tiles[next];
    placed[next] = true;
  }
  tiles.swap(result);
  return true;
}

void LayoutCalculator::keepPositions(LayoutElementList& tiles) {
  if (_param._callMode == CallMode_AV_Inactive || tiles.size() < 2) return;
  uint32_t ffPid = 0;
  uint32_t asPid = 0;
  // Looked up before the tiles are moved, because the first match in selection order counts and
  // placement changes that order.
  for (const LayoutElement& tile : tiles) {
    if (ffPid == 0 && tile._forceFullScreen) ffPid = tile._pid;
    if (asPid == 0 && tile._activeSpeaker) asPid = tile._pid;
  }
  const bool placed = placeByCurrentLayout(tiles);
  KZPLAT_ASSERT(placed);
  // A forced target that has no tile does not fall back to the full-screen participant or the
  // speaker: nobody is then moved to the front.
  const uint32_t chosen = _param._forceTargetPid != 0 ? _param._forceTargetPid : (ffPid != 0 ? ffPid : asPid);
  bool chosenFound = false;
  if (chosen != 0) {
    for (size_t i = 0; i < tiles.size(); ++i) {
      if (tiles[i]._pid == chosen) {
        // A swap, not a shift, so only two tiles change place. With 5, 9, 2, 7 and speaker 2, the
        // result is 2, 9, 5, 7, and participant 5 moves to where 2 was.
        swapTiles(tiles, 0, static_cast<int>(i));
        chosenFound = true;
        break;
      }
    }
  }
  LayoutElementList quorlans;
  LayoutElementList others;
  // Splits the rest into two groups, each keeping its order. If 7 in the order 2, 9, 5, 7 is
  // DT_QUORLAN and 2 is the chosen one, the final order is 2, 7, 9, 5.
  for (const LayoutElement& tile : tiles) {
    if (chosenFound && tile._pid == chosen) continue;
    (tile._deviceType == DT_QUORLAN ? quorlans : others).push_back(tile);
  }
  if (quorlans.empty()) return;
  LayoutElementList arranged;
  arranged.reserve(tiles.size());
  // The chosen tile is at the front because of the swap above; it was left out of both groups so
  // that it is not added twice.
  if (chosenFound) arranged.push_back(tiles.front());
  arranged.insert(arranged.end(), quorlans.begin(), quorlans.end());
  arranged.insert(arranged.end(), others.begin(), others.end());
  tiles.swap(arranged);
}

}  // namespace KZSERVICE
