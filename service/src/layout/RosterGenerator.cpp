/*
 * Turns each roster update into two stored forms and tells the owner only when something in them
 * differs. An update builds new elements from the participants, takes each one's predecessor out
 * of a copy of the old map, and reads additions, edits and departures from what matched and what
 * stayed behind. Counts, content sender and active speaker are then worked out on top, and a
 * change flag per form decides whether the callback runs. Nothing is reported before both a roster
 * and a call mode have arrived; flags raised earlier wait until then.
 */
#include "service/src/layout/RosterGenerator.h"

#include <algorithm>

#include "kzplat/src/Log.h"
#include "service/src/prelayout/RosterSummary.h"
#include "service/src/util/SDKSettingsManager.h"
#include "service/src/util/SettingsKeyTable.h"

namespace KZSERVICE {

namespace {

const char* const rosterGeneratorLogTag = "KZSRV";

// How one session's participants become elements of a form.
struct ElementRules {
  bool plainContent = false;  // plain form, content map: the element id is pid + 1
  bool extended = false;      // extended form: maj and contentActive are kept
  bool sessionMajor = true;   // maj of an element the old map does not have
};

// The content sender as the form records it.
struct ContentSender {
  uint32_t pid = 0;
  bool recving = false;
  bool forced = false;

  // A forcing participant always takes over; a sending one only while no
  // sender is known.
  void offer(uint32_t elementPid, bool forceFocus, bool sending) {
    // With several forcing participants the last one offered wins, while among merely sending ones
    // the first wins. Offering 4 (sending), 6 (forcing), 8 (forcing), 9 (sending) in that order
    // ends with 8, forced.
    if (forceFocus || (sending && pid == 0)) {
      recving = true;
      pid = elementPid;
      forced = forceFocus;
    }
  }
};

// Builds the elements of the participants that a layout shows into built,
// taking each one's old element out of old (what stays there has left).
// True when an element was added or changed. Sets hasOther for every
// participant that is neither hidden, on hold nor a recorder.
bool buildRosterElements(RosterElementMap& old, const ParticipantMap& participants, const ElementRules& rules,
                         RosterElementMap& built, bool& hasOther, ContentSender* sender) {
  RostersInSession shown;
  buildSessionRosters(participants, shown, hasOther);
  bool changed = false;
  for (RosterElement& element : shown.rosters) {
    // Has to come before the two assignments below: it reads contentActive before the plain form
    // clears it, and it adds the 1 itself because element.pid is not shifted yet.
    if (sender != nullptr) {
      sender->offer(rules.plainContent ? element.pid + 1 : element.pid, element.forceFocus, element.contentActive);
    }
    if (rules.plainContent) element.pid += 1;
    if (!rules.extended) element.contentActive = false;
    // Looked up only after the shift, since the old plain content map is keyed by the shifted id
    // too.
    auto previous = old.find(element.pid);
    // The flag is carried over because onMajorSessionChanged sets it on the stored elements only;
    // without the copy each roster update would undo the switch.
    if (rules.extended) element.maj = previous != old.end() ? previous->second.maj : rules.sessionMajor;
    if (previous != old.end()) {
      if (previous->second != element) changed = true;
      // Matched elements leave old, so after the last session the caller can read a non-empty old
      // as "someone left". With old {3, 4} and only 3 still present, 4 remains.
      old.erase(previous);
    } else {
      changed = true;
    }
    built[element.pid] = std::move(element);
  }
  return changed;
}

bool dispatcherClient() {
  return SDKSettingsManager::getInstance().settings().getString(SettingsKey::KEY_VESK_MACHINE_TYPE) ==
         "WinDispatcherClient";
}

// The pointer refers into the caller's map and is valid only as long as that entry is; null means
// the session has no summary.
const SessionRosterSummary* summaryOf(const SessionRosterSummaries& summaries, int32_t sessionId) {
  auto it = summaries.find(sessionId);
  return it != summaries.end() ? &it->second : nullptr;
}

}  // namespace

int32_t countLaidOutParticipants(const ParticipantMap& participants) {
  int32_t count = 0;
  for (const auto& [pid, p] : participants) {
    if (!p.hi.empty() || p.deviceType == DT_RECORD) continue;
    if (p.audioMute == 3 && p.videoMute == 3 && p.deviceType != DT_DESKTOP) continue;
    // Unlike the rule above, this one also excludes desktop endpoints.
    if (p.audioMute == 3 && p.videoMute == 1 && !p.da.empty()) continue;
    ++count;
  }
  return count;
}

// For a laid-out count of 3, a valid number 5 gives 4, or 5 on a dispatcher client. A valid 1
// gives 0 on other clients and so falls back to 3, as does an invalid number. The subtraction is
// done in 64 bits so that the lowest int32_t cannot overflow.
int32_t participantsNumFrom(bool hasValidNum, int32_t number, int32_t laidOutCount) {
  int64_t count = laidOutCount;
  if (hasValidNum) {
    count = dispatcherClient() ? number : int64_t{number} - 1;
    // A valid 0 must not turn into -1.
    count = std::max<int64_t>(count, 0);
  }
  if (count == 0) count = laidOutCount;
  return static_cast<int32_t>(std::min<int64_t>(count, INT32_MAX));
}

// The setting is read once here; afterwards only update() changes whether the host gets rosters.
// The callback is used without a null check, so it must be a real object.
RosterGenerator::RosterGenerator(int32_t confId, RosterGeneratorCallback* callback)
    : _needRoster(SDKSettingsManager::getInstance().settings().get<bool>(SettingsKey::uiNeedRoster)),
      _callback(callback) {
  _info.confId = confId;
  KZPLAT::log(rosterGeneratorLogTag, 2, "RGen: construct, needRoster = %d", _needRoster ? 1 : 0);
}

RosterGenerator::~RosterGenerator() { KZPLAT::log(rosterGeneratorLogTag, 2, "RGen: destruct"); }

void RosterGenerator::onParticipantsChanged(const SessionParticipants& participants,
                                            const SessionRosterSummaries& summaries, uint32_t sequence) {
  KZPLAT::log(rosterGeneratorLogTag, 2, "RGen: onParticipantsChanged");
  // Kept for the comparison near the end, which catches changes that the element checks do not
  // look at.
  const RosterInfo before = _info;
  _info.subscribeSequence = sequence;
  _info.hasOtherParticipants = false;
  ContentSender sender;
  const SessionRosterSummary* session0 = summaryOf(summaries, 0);
  // Without an own id in the summary, the one learned earlier stays.
  if (session0 != nullptr && session0->hasSelfPid) _info.selfPid = session0->selfPid;

  // Working copies, because buildRosterElements erases from them while the stored maps must
  // survive in case nothing changed.
  RosterElementMap oldPeople = _info.peopleElements;
  RosterElementMap oldContent = _info.contentElements;
  RosterElementMap people;
  RosterElementMap content;
  bool peopleChanged = false;
  bool contentChanged = false;
  int32_t peopleCount = 0;
  int32_t contentCount = 0;
  const SessionRosterSummary* peopleSummary = nullptr;
  const SessionRosterSummary* contentSummary = nullptr;
  for (const auto& [sessionId, list] : participants) {
    // Sessions of the same kind share one old and one new map, so departures are known only after
    // the loop. The counts and summaries, however, come from sessions 0 and 1 alone.
    if (_callback->getSessionType(sessionId) != 0) {
      ElementRules rules;
      rules.plainContent = true;
      contentChanged |= buildRosterElements(oldContent, list, rules, content, _info.hasOtherParticipants, &sender);
      if (sessionId == 1) {
        contentCount = countLaidOutParticipants(list);
        contentSummary = summaryOf(summaries, sessionId);
      }
    } else {
      peopleChanged |= buildRosterElements(oldPeople, list, ElementRules(), people, _info.hasOtherParticipants, nullptr);
      if (sessionId == 0) {
        peopleCount = countLaidOutParticipants(list);
        peopleSummary = summaryOf(summaries, sessionId);
      }
    }
  }
  // A leftover in oldPeople is a departure, which peopleChanged alone would miss. If neither
  // holds, the stored map stays and the flag is not raised.
  if (peopleChanged || !oldPeople.empty()) {
    _info.peopleElements = std::move(people);
    _infoChanged = true;
  }
  if (contentChanged || !oldContent.empty()) {
    _info.contentElements = std::move(content);
    _infoChanged = true;
  }

  const bool peopleValid = peopleSummary != nullptr && peopleSummary->hasValidNum;
  int32_t number = participantsNumFrom(peopleValid, peopleValid ? peopleSummary->participantNum : 0, peopleCount);
  // Last resort when the summary gives no usable number and session 0 has nobody to lay out: count
  // the elements of all people sessions.
  if (number == 0) number = static_cast<int32_t>(_info.peopleElements.size());
  _info.participantsNum = number;

  _info.contentSenderPid = sender.pid;
  _info.recvingVideoContent = sender.recving;
  _info.forceContent = sender.forced;
  const SessionRosterSummary* session1 = summaryOf(summaries, 1);
  // contentStopped overrides even a forced sender, whereas contentStoppedUnlessForced yields to
  // one. The test reads forceContent, so it must follow the assignment from sender above.
  if (session1 != nullptr &&
      (session1->contentStopped || (session1->contentStoppedUnlessForced && !_info.forceContent))) {
    _info.contentSenderPid = 0;
    _info.recvingVideoContent = false;
    _info.forceContent = session1->contentStopped;
  }
  _info.contentTotalNum =
      contentSummary != nullptr && contentSummary->hasValidNum ? contentSummary->participantNum : contentCount;

  // Marks the first roster as changed even if it is empty, so that the host gets an initial
  // report.
  if (!_initialized) {
    _initialized = true;
    _infoChanged = true;
  }
  if (_info != before) _infoChanged = true;
  // Needs the new people map in place, and must precede the notification so that the report
  // carries the matching speaker.
  updateActiveSpeaker();
  notifyRosterChanged();
}

void RosterGenerator::onParticipantsChangedEx(const SessionParticipants& participants,
                                              const SessionRosterSummaries& summaries, uint32_t sequence) {
  KZPLAT::log(rosterGeneratorLogTag, 2, "RGen: onParticipantsChangedEx");
  const RosterInfoEx before = _infoEx;
  _infoEx.subscribeSequence = sequence;
  _infoEx.hasOtherParticipants = false;
  // Sessions are visited by ascending id, so the lowest one that knows the own id decides; with
  // none, the earlier value stays.
  for (const auto& [sessionId, summary] : summaries) {
    if (summary.hasSelfPid) {
      _infoEx.selfPid = summary.selfPid;
      break;
    }
  }

  std::map<int32_t, RosterElementMap> sessions;
  int32_t peopleCount = 0;
  for (const auto& [sessionId, list] : participants) {
    KZPLAT::log(rosterGeneratorLogTag, 2, "RGen:sessionParticipantMap sid=%d, partiNum=%lu", sessionId,
                static_cast<unsigned long>(list.size()));
    ElementRules rules;
    rules.extended = true;
    rules.sessionMajor = sessionId == 0 || sessionId == 1;
    if (sessionId == 0) peopleCount = countLaidOutParticipants(list);
    // Each session is compared with its own old map, unlike in the plain form, so the same
    // participant can have an element in several sessions, each with its own maj.
    auto previous = before.sessionElements.find(sessionId);
    RosterElementMap old = previous != before.sessionElements.end() ? previous->second : RosterElementMap();
    RosterElementMap built;
    const bool changed = buildRosterElements(old, list, rules, built, _infoEx.hasOtherParticipants, nullptr);
    // A session not seen before counts as a change even when it has no elements. One that is gone
    // from participants is not visited; its elements go when the new map replaces the old.
    if (changed || !old.empty() || previous == before.sessionElements.end()) _infoExChanged = true;
    KZPLAT::log(rosterGeneratorLogTag, 2, "RGen:sessionRosterElementsMap sid=%d, rosterElemNum=%lu", sessionId,
                static_cast<unsigned long>(built.size()));
    sessions[sessionId] = std::move(built);
  }
  _infoEx.sessionElements = std::move(sessions);

  const SessionRosterSummary* peopleSummary = summaryOf(summaries, 0);
  const SessionRosterSummary* contentSummary = summaryOf(summaries, 1);
  const bool peopleValid = peopleSummary != nullptr && peopleSummary->hasValidNum;
  const bool contentValid = contentSummary != nullptr && contentSummary->hasValidNum;

  size_t peopleIds = 0;
  size_t contentIds = 0;
  ContentSender sender;
  auto people = _infoEx.sessionElements.find(0);
  if (people != _infoEx.sessionElements.end()) peopleIds = people->second.size();
  auto content = _infoEx.sessionElements.find(1);
  if (content != _infoEx.sessionElements.end()) {
    contentIds = content->second.size();
    // Elements come by ascending pid, so the highest forcing pid wins, else the lowest sending
    // one. The ids here are not shifted by 1 as in the plain form.
    for (const auto& [pid, element] : content->second) sender.offer(pid, element.forceFocus, element.contentActive);
  }
  _infoEx.contentSenderPid = sender.pid;
  _infoEx.recvingVideoContent = sender.recving;
  _infoEx.forceContent = sender.forced;

  // Raises the fallback count to the number of elements: 3 laid out but 5 elements gives 5. A
  // valid server number that stays above 0 after the adjustment still takes precedence.
  peopleCount = std::max<int32_t>(peopleCount, static_cast<int32_t>(std::min<size_t>(peopleIds, INT32_MAX)));
  _infoEx.participantsNum = participantsNumFrom(peopleValid, peopleValid ? peopleSummary->participantNum : 0, peopleCount);
  _infoEx.contentTotalNum =
      contentValid ? contentSummary->participantNum : static_cast<int32_t>(std::min<size_t>(contentIds, INT32_MAX));

  // The plain form, built first, has already marked the first roster; a
  // new session marks the extended form changed.
  _initialized = true;
  if (_infoEx != before) _infoExChanged = true;
  updateActiveSpeakerEx();
  notifyRosterExChanged();
}

// The id is remembered even if no element has it yet; later roster updates look it up again, so a
// speaker announced before joining the roster appears once the element arrives.
void RosterGenerator::onActiveSpeakerChanged(uint32_t pid) {
  _activeSpeakerPid = pid;
  updateActiveSpeaker();
  notifyRosterChanged();
  updateActiveSpeakerEx();
  notifyRosterExChanged();
}

// Both notifications run even when the mode equals the stored one, because the first call opens
// the gate in notifyChanged and releases changes that were waiting for it.
void RosterGenerator::onCallModeChanged(int32_t mode) {
  _callModeKnown = true;
  if (mode != _info.callmode) {
    _info.callmode = mode;
    _infoChanged = true;
  }
  notifyRosterChanged();
  notifyRosterExChanged();
}

// Afterwards the participant's element is major in the given session and in no other. With pid 7
// in sessions 0 and 2 and major session 2, the element in 0 loses the flag and the one in 2 gains
// it. An unknown session changes nothing, and the plain form is not touched.
void RosterGenerator::onMajorSessionChanged(uint32_t pid, int32_t majorSessionId) {
  KZPLAT::log(rosterGeneratorLogTag, 2, "onMajorSessionChanged, pid=%d, msi=%d", static_cast<int>(pid),
              majorSessionId);
  if (_infoEx.sessionElements.count(majorSessionId) == 0) {
    KZPLAT::log(rosterGeneratorLogTag, 2, "RosterGenerator::onMajorSessionChanged not found major session %d",
                majorSessionId);
    return;
  }
  for (auto& [sessionId, elements] : _infoEx.sessionElements) {
    auto element = elements.find(pid);
    if (element == elements.end()) continue;
    const bool major = sessionId == majorSessionId;
    if (element->second.maj != major) {
      element->second.maj = major;
      _infoExChanged = true;
    }
  }
  notifyRosterExChanged();
}

uint32_t RosterGenerator::findParticipantByCallUrl(const std::string& uri) const {
  for (const auto& [sessionId, elements] : _infoEx.sessionElements) {
    for (const auto& [pid, element] : elements) {
      if (element.callUri == uri) return pid;
    }
  }
  return 0;
}

// Ignores whether the host wants rosters and leaves the change flag alone, so a pending change is
// still reported later in the usual way.
void RosterGenerator::requestRoster() {
  if (_initialized && _callModeKnown) {
    _callback->onRosterChanged(_info);
  } else {
    KZPLAT::log(rosterGeneratorLogTag, 1, "RGen: info is not initialized");
  }
}

// Forces a report of the plain form only; the extended one goes out just if it has a change
// pending. Both still require that rosters are wanted.
void RosterGenerator::subscribeRoster() {
  KZPLAT::log(rosterGeneratorLogTag, 2, "RGen: requestRoster");
  _infoChanged = true;
  notifyRosterChanged();
  notifyRosterExChanged();
}

// Turning rosters on reports the plain form again, plus the extended one if it changed in the
// meantime. Turning them off can instead trigger a count notice from notifyRosterChanged.
void RosterGenerator::update(bool needRoster) {
  KZPLAT::log(rosterGeneratorLogTag, 2, "RGen:: update, needRoster = %d", _needRoster ? 1 : 0);
  if (needRoster == _needRoster) return;
  _needRoster = needRoster;
  _infoChanged = true;
  notifyRosterChanged();
  notifyRosterExChanged();
}

void RosterGenerator::willDestoried() {
  KZPLAT::log(rosterGeneratorLogTag, 2, "RGen: willDestoried");
  _info.contentSenderPid = 0;
  _info.activeSpeakerPid = 0;
  _info.recvingVideoContent = false;
  _info.hasOtherParticipants = false;
  _info.peopleElements.clear();
  _infoEx.contentSenderPid = 0;
  _infoEx.activeSpeakerPid = 0;
  _infoEx.recvingVideoContent = false;
  _infoEx.hasOtherParticipants = false;
  _infoEx.sessionElements.clear();
  // Raised without comparing, so that the last report goes out even if the forms were empty
  // already. The conditions in notifyChanged still apply.
  _infoChanged = true;
  _infoExChanged = true;
  notifyRosterChanged();
  notifyRosterExChanged();
}

// Shows 0 while the remembered speaker is not among the people elements, but keeps
// _activeSpeakerPid, so the speaker returns when the element does.
void RosterGenerator::updateActiveSpeaker() {
  const uint32_t pid =
      _activeSpeakerPid != 0 && _info.peopleElements.count(_activeSpeakerPid) != 0 ? _activeSpeakerPid : 0;
  if (pid != _info.activeSpeakerPid) {
    _info.activeSpeakerPid = pid;
    _infoChanged = true;
  }
}

void RosterGenerator::updateActiveSpeakerEx() {
  const uint32_t pid = _activeSpeakerPid != 0 && _infoEx.hasPid(_activeSpeakerPid) ? _activeSpeakerPid : 0;
  if (pid != _infoEx.activeSpeakerPid) {
    _infoEx.activeSpeakerPid = pid;
    _infoExChanged = true;
  }
}

// The format must take exactly one string. The host receives a reference to the live form, which
// later operations alter, so it has to copy what it wants to keep.
template <class Info>
void RosterGenerator::notifyChanged(bool& changed, const char* format, const Info& info,
                                    void (RosterGeneratorCallback::*report)(const Info&)) {
  if (!_initialized || !_callModeKnown) {
    KZPLAT::log(rosterGeneratorLogTag, 1, "RGen: info is not initialized");
    return;
  }
  // Returning here leaves the flag set, so changes gathered while rosters are off are reported
  // once they are turned on.
  if (!_needRoster || !changed) return;
  KZPLAT::log(rosterGeneratorLogTag, 2, format, toString(info).c_str());
  // Cleared before the call because the callback is synchronous: if it re-enters the generator and
  // causes a new change, clearing afterwards would wipe that change.
  changed = false;
  (_callback->*report)(info);
}

void RosterGenerator::notifyRosterChanged() {
  notifyChanged(_infoChanged, "RGen: info changed:\n%s", _info, &RosterGeneratorCallback::onRosterChanged);
  // The change flag stays set for the roster the host may turn on later.
  if (_needRoster || !_initialized || !_callModeKnown || _info.participantsNum == _noticedParticipantsNum) return;
  // Stored before the callback so that a nested call with the same count does not notify twice.
  // Counts of 4, 4 and 5 produce notices for 4 and 5 only.
  _noticedParticipantsNum = _info.participantsNum;
  KZPLAT::log(rosterGeneratorLogTag, 2, "RGen: roster notice, participantsNum = %d", _noticedParticipantsNum);
  _callback->onRosterNotice(_noticedParticipantsNum);
}

void RosterGenerator::notifyRosterExChanged() {
  notifyChanged(_infoExChanged, "RGen: Ex info changed:\n%s", _infoEx, &RosterGeneratorCallback::onRosterExChanged);
}

}  // namespace KZSERVICE
