/*
 * Converts server endpoints to roster elements, answers lookups on them and sorts them into the
 * display categories. buildSessionRosters filters an endpoint map and appends the survivors to a
 * session; the session and summary lookups then scan those lists linearly, the summary going
 * through its sessions in ascending id. The three classifyRosters forms share one routine that
 * gives each element exactly one place: the listed keys, the page or one of the eight categories.
 * The functions keep no state between calls, so results depend only on the arguments and the
 * stored lists.
 */
#include "service/src/prelayout/RosterSummary.h"

#include <algorithm>

#include "kzplat/src/Log.h"

namespace KZSERVICE {

namespace {

const char* const rosterLogTag = "KZSRV";

// The result points into the vector and is valid only until that vector changes; null when no
// element has the pid.
const RosterElement* findRosterByPid(const std::vector<RosterElement>& rosters, uint32_t pid) {
  for (const RosterElement& element : rosters) {
    if (element.pid == pid) return &element;
  }
  return nullptr;
}

const RosterElement* findRosterByCallUri(const std::vector<RosterElement>& rosters, const std::string& callUri) {
  for (const RosterElement& element : rosters) {
    if (element.callUri == callUri) return &element;
  }
  return nullptr;
}

// Takes unsigned values, so the signed callmode is formatted separately in toString; a negative
// one would print as a huge number here.
void appendRosterField(std::string& out, const char* key, uint64_t value) {
  out += key;
  out += std::to_string(value);
}

}  // namespace

RosterElement rosterElementFromParticipant(const ParticipantInfo& endpoint) {
  RosterElement element;
  element.rosterIndex = endpoint.index;
  element.pid = endpoint.pid;
  element.orientation = static_cast<uint32_t>(endpoint.ori);
  element.deviceType = endpoint.deviceType;
  element.callUri = endpoint.deviceId;
  element.displayName = endpoint.displayName;
  element.alias = endpoint.alias;
  element.mr = endpoint.vmr;
  element.tl = endpoint.isTel;
  element.ob = endpoint.ob;
  // Needs both low bits, while videoMute below needs only the lowest. A value of 3 sets both
  // fields, 1 sets videoMute alone and 2 sets neither.
  element.ao = (endpoint.videoMute & 3) == 3;
  element.audioMute = (endpoint.audioMute & 1) != 0;
  element.videoMute = (endpoint.videoMute & 1) != 0;
  element.forceFocus = endpoint.ff;
  element.rq = endpoint.po;
  element.annotationEnabled = endpoint.ae;
  element.contentActive = endpoint.la;
  element.extraInfo = endpoint.extra;
  return element;
}

// Appends without clearing, and only ever sets hasOtherPids to true, so the caller passes a fresh
// session and resets the flag once before going through all sessions.
void buildSessionRosters(const ParticipantMap& endpoints, RostersInSession& session, bool& hasOtherPids) {
  for (const auto& entry : endpoints) {
    const ParticipantInfo& endpoint = entry.second;
    // Has to come before the flag is set: an endpoint dropped here leaves hasOtherPids as it was,
    // one dropped by the two tests below does not.
    if (!endpoint.hi.empty() || endpoint.hd || endpoint.deviceType == DT_RECORD) continue;
    hasOtherPids = true;
    if (endpoint.audioMute == 3 && endpoint.videoMute == 3) continue;
    // With an empty da the endpoint stays in the roster, and classification later finds it both
    // audio and video muted.
    if (endpoint.audioMute == 3 && endpoint.videoMute == 1 && !endpoint.da.empty()) continue;
    session.rosters.push_back(rosterElementFromParticipant(endpoint));
  }
}

// ---- RostersInSession -------------------------------------------------------------

bool RostersInSession::operator==(const RostersInSession& other) const {
  return sessionId == other.sessionId && total == other.total && rosters == other.rosters;
}

int32_t RostersInSession::getEndpointCount() const {
  // The server's total may be 0 (or missing); a people session without it
  // still has no fewer than no endpoints.
  // Compared before subtracting: the total comes from the server and may be
  // the lowest int.
  if (sessionType == 0) return total > 0 ? total - 1 : 0;
  // A content session's total is passed on unchanged, own endpoint included.
  return total;
}

// An empty result means either no such pid or an element without a call URI; callers cannot tell
// these apart.
std::string RostersInSession::getCallUriByPid(int32_t pid) const {
  const RosterElement* element = findRosterByPid(rosters, static_cast<uint32_t>(pid));
  return element != nullptr ? element->callUri : std::string();
}

bool RostersInSession::getPidByCallUri(const std::string& callUri, uint32_t& pid) const {
  const RosterElement* element = findRosterByCallUri(rosters, callUri);
  if (element == nullptr) return false;
  // Written only on a match; on failure the caller's value stays.
  pid = element->pid;
  return true;
}

bool RostersInSession::hasCallUri(const std::string& callUri) const {
  return findRosterByCallUri(rosters, callUri) != nullptr;
}

bool RostersInSession::getParticipant(uint32_t pid, RosterElement& element) const {
  const RosterElement* found = findRosterByPid(rosters, pid);
  if (found == nullptr) return false;
  // A copy, so the caller may keep it after the roster is replaced.
  element = *found;
  return true;
}

bool RostersInSession::isAnnotationEnabled(uint32_t pid) const {
  const RosterElement* found = findRosterByPid(rosters, pid);
  return found != nullptr && found->annotationEnabled;
}

bool RostersInSession::getContentSender(RosterKey& key) const {
  const RosterElement* sender = nullptr;
  // A lone element is the sender whatever its flags say. An empty list falls through both loops
  // and returns false.
  if (rosters.size() == 1) {
    sender = &rosters.front();
  } else {
    // The whole list is searched for forced focus before contentActive is considered at all. With
    // A active and B forcing focus, B is the sender although A comes first.
    for (const RosterElement& element : rosters) {
      if (element.forceFocus) {
        sender = &element;
        break;
      }
    }
    if (sender == nullptr) {
      for (const RosterElement& element : rosters) {
        if (element.contentActive) {
          sender = &element;
          break;
        }
      }
    }
  }
  if (sender == nullptr) return false;
  key.sessionId = sessionId;
  // Fixed to content rather than copied from the session, so the caller has to check that this is
  // a content session, as the roster manager does.
  key.sessionType = 1;
  key.callUri = sender->callUri;
  key.pid = sender->pid;
  return true;
}

bool RostersInSession::checkRosterRangeExist(const std::string& selfUri,
                                             const std::vector<std::string>& callUris) const {
  KZPLAT::log(rosterLogTag, 2, "PreLayoutManager: RostersInSession checkRosterRangeExist selfUri:%s", selfUri.c_str());
  for (const std::string& callUri : callUris) {
    // The own call URI passes whether or not it has an element. An empty list is therefore true,
    // as is one naming only the own endpoint.
    if (callUri == selfUri) continue;
    if (!hasCallUri(callUri)) {
      KZPLAT::log(rosterLogTag, 2, "PreLayoutManager: RostersInSession checkRosterRangeExist roster not exist");
      return false;
    }
  }
  return true;
}

bool RostersInSession::checkIndexRangeExist(uint32_t start, uint32_t end) const {
  // The end is exclusive: [2, 4) needs indices 2 and 3. With start at or above end nothing is
  // checked and the answer is true.
  for (uint32_t index = start; index < end; ++index) {
    bool found = std::any_of(rosters.begin(), rosters.end(),
                             [index](const RosterElement& element) { return element.rosterIndex == index; });
    if (!found) return false;
  }
  return true;
}

// Compares session and pid, not the call URI as RosterKey equality does, so a speaker recorded
// with a different or empty call URI still counts as recent.
bool RostersInSession::isRecentSpeaker(const std::vector<RosterKey>& recent, const RosterKey& key) {
  return std::any_of(recent.begin(), recent.end(), [&key](const RosterKey& entry) {
    return entry.sessionId == key.sessionId && entry.pid == key.pid;
  });
}

std::string toString(const RostersInSession& session) {
  std::string out;
  for (const RosterElement& element : session.rosters) {
    out += "\t{";
    out += toString(element);
    out += "}\n";
  }
  return out;
}

// ---- Ordering categories ----------------------------------------------------------

namespace {

// What sets a form apart before the category table.
struct RosterClassification {
  // Points to the caller's list; null means that form B is not in use.
  const std::vector<std::string>* listedUris = nullptr;  // form B
  bool paged = false;                                    // form C
  uint32_t start = 0;
  uint32_t length = 0;
};

bool containsText(const std::vector<std::string>& texts, const std::string& text) {
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// Walks the roster once and gives each element the first place that fits. The lists and listed are
// appended to, so out should be fresh for each session; page is set up anew.
void classifyWith(const RostersInSession& session, const RosterClassification& form,
                  const std::vector<std::string>& forcedUris, const std::vector<RosterKey>& recentSpeakers,
                  RosterCategories& out) {
  // Sized up front, so a roster index maps straight to a slot and gaps keep default keys with
  // session id -1 and an empty call URI.
  if (form.paged) out.page.assign(form.length, RosterKey());
  for (const RosterElement& element : session.rosters) {
    RosterKey key;
    key.sessionId = session.sessionId;
    key.sessionType = session.sessionType;
    key.callUri = element.callUri;
    key.pid = element.pid;
    // Taken out before the categories, so a listed element does not appear in the ordered lists as
    // well, even when it is pinned.
    if (form.listedUris != nullptr && containsText(*form.listedUris, element.callUri)) {
      out.listed.push_back(std::move(key));
      continue;
    }
    // Unsigned: the window never wraps past the end of the index range.
    if (form.paged && element.rosterIndex >= form.start && element.rosterIndex - form.start < form.length) {
      // The offset is below length by the test above. With start 10 and length 5, index 12 lands
      // in slot 2 and index 15 goes on to the categories. A second element with the same index
      // replaces the first.
      out.page[element.rosterIndex - form.start] = std::move(key);
      continue;
    }
    // Zero-based, so category 0 here is category 1 of the header.
    size_t category;
    // The order of the tests is the priority: a pinned participant who is also speaking stays
    // pinned, and mute state matters only when nothing earlier matched.
    if (containsText(forcedUris, element.callUri)) {
      category = 0;
    } else if (element.forceFocus) {
      category = 1;
    } else if (RostersInSession::isRecentSpeaker(recentSpeakers, key)) {
      // front() is valid because a recent speaker was just found in the list. This test compares
      // call URIs, so a pid match alone does not bring a key to the front.
      if (key == recentSpeakers.front()) {
        // Only the newest speaker is moved ahead; the others keep roster order. With roster A B C,
        // A and C recent and C newest, the list becomes C A.
        out.lists[2].insert(out.lists[2].begin(), std::move(key));
        continue;
      }
      category = 2;
    } else if (element.deviceType == DT_QUORLAN) {
      category = 3;
    } else if (!element.videoMute && !element.audioMute) {
      category = 4;
    } else if (element.audioMute && !element.videoMute) {
      category = 5;
    } else if (element.videoMute && !element.audioMute) {
      category = 6;
    } else {
      // Both muted is all that remains after the three tests above.
      category = 7;
    }
    out.lists[category].push_back(std::move(key));
  }
}

}  // namespace

void classifyRosters(const RostersInSession& session, const std::vector<std::string>& forcedUris,
                     const std::vector<RosterKey>& recentSpeakers, RosterCategories& out) {
  classifyWith(session, RosterClassification(), forcedUris, recentSpeakers, out);
}

void classifyRosters(const RostersInSession& session, const std::vector<std::string>& callUris,
                     const std::vector<std::string>& forcedUris, const std::vector<RosterKey>& recentSpeakers,
                     RosterCategories& out) {
  RosterClassification form;
  form.listedUris = &callUris;
  classifyWith(session, form, forcedUris, recentSpeakers, out);
}

void classifyRosters(const RostersInSession& session, uint32_t start, uint32_t length,
                     const std::vector<std::string>& forcedUris, const std::vector<RosterKey>& recentSpeakers,
                     RosterCategories& out) {
  RosterClassification form;
  form.paged = true;
  form.start = start;
  form.length = length;
  classifyWith(session, form, forcedUris, recentSpeakers, out);
}

// ---- RosterSummary ----------------------------------------------------------------

bool RosterSummary::operator==(const RosterSummary& other) const {
  // The sequence takes part, so a roster with a new subscribeSequence counts as a change even when
  // all else is equal.
  return subscribeSequence == other.subscribeSequence && callmode == other.callmode && pidNum == other.pidNum &&
         asPid == other.asPid && hasOtherPids == other.hasOtherPids && sessions == other.sessions &&
         contentNum == other.contentNum && contentSenderPid == other.contentSenderPid &&
         annotationEnabled == other.annotationEnabled && forceContent == other.forceContent &&
         peopleFollowupContent == other.peopleFollowupContent && recvVideoContent == other.recvVideoContent &&
         selfPid == other.selfPid;
}

std::string RosterSummary::getCallUriByPid(int32_t pid) const {
  for (const auto& entry : sessions) {
    std::string callUri = entry.second.getCallUriByPid(pid);
    // An empty call URI counts as not found, so a later session with the same pid can still supply
    // one.
    if (!callUri.empty()) return callUri;
  }
  return std::string();
}

bool RosterSummary::hasCallUri(const std::string& callUri) const {
  return std::any_of(sessions.begin(), sessions.end(),
                     [&callUri](const auto& entry) { return entry.second.hasCallUri(callUri); });
}

bool RosterSummary::getPidByCallUri(const std::string& callUri, uint32_t& pid) const {
  // Without a match in any session, pid is left as the caller set it. If several sessions know the
  // call URI, the lowest session id supplies the pid.
  if (!hasCallUri(callUri)) return false;
  for (const auto& entry : sessions) {
    if (entry.second.getPidByCallUri(callUri, pid)) return true;
  }
  return false;
}

// Log text; the flags are widened to integers and print as 0 or 1. annotationEnabled takes part in
// the comparison but is not printed, so two unequal summaries can give the same text.
std::string toString(const RosterSummary& summary) {
  std::string out = "callmode:" + std::to_string(summary.callmode);
  appendRosterField(out, ", subscribeSequence:", summary.subscribeSequence);
  appendRosterField(out, "\nP roster info: pidNum:", summary.pidNum);
  appendRosterField(out, ", asPid:", summary.asPid);
  appendRosterField(out, ", hasOtherPids:", summary.hasOtherPids);
  appendRosterField(out, "\nC roster info: recvVideoContent:", summary.recvVideoContent);
  appendRosterField(out, ", contentSenderPid:", summary.contentSenderPid);
  appendRosterField(out, ", forceContent:", summary.forceContent);
  appendRosterField(out, ", contentNum:", summary.contentNum);
  appendRosterField(out, ", peopleFollowupContent:", summary.peopleFollowupContent);
  appendRosterField(out, "\nselfPid:", summary.selfPid);
  out += "\nselfUri:";
  out += summary.selfUri;
  out += '\n';
  for (const auto& entry : summary.sessions) {
    out += "sid:" + std::to_string(entry.first) + "\n";
    out += toString(entry.second);
    out += '\n';
  }
  return out;
}

}  // namespace KZSERVICE
