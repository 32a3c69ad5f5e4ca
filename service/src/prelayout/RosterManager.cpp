/*
 * Turns endpoint maps and speaker events into a call-wide summary, and turns that summary into a
 * display order that moves participants as little as it can. Roster and speaker events rewrite
 * _rosterSummary and call the callback synchronously when the result differs from a copy taken
 * beforehand. The ordering calls classify the people sessions of that summary, using the speaker
 * history, and merge the lists against the previous order, which they then replace. Session types
 * come from updateSessions, so it has to run before the rosters that depend on them; an unknown
 * session counts as a people session.
 */
#include "service/src/prelayout/RosterManager.h"

#include <functional>
#include <unordered_map>

#include "kzplat/src/Log.h"
#include "service/src/capability/CodecResourceManager.h"

namespace KZSERVICE {

namespace {

const char* const rosterManagerLogTag = "KZSRV";

// Keys are equal by session and call URI; so is their hash.
struct RosterKeyHash {
  // The pid stays out of the hash because equality ignores it: a key whose pid changed between
  // rosters must still find its previous position in buildOrder.
  size_t operator()(const RosterKey& key) const {
    return std::hash<std::string>()(key.callUri) * 31u + static_cast<size_t>(static_cast<uint32_t>(key.sessionId));
  }
};

}  // namespace

// Form A sets nothing; form B lists call URIs; form C pages a window.
struct RosterManager::OrderForm {
  // Borrowed from the caller for one ordering call. Non-null selects form B even when the list is
  // empty.
  const std::vector<std::string>* listedUris = nullptr;
  // A flag of its own, since start 0 with length 0 is a valid, empty window.
  bool paged = false;
  uint32_t start = 0;
  uint32_t length = 0;
};

// The callback may be null and is tested before each call. The history gets its size limit here,
// before any speaker can be added.
RosterManager::RosterManager(KZPLAT::WorkQueue* workQueue, IRosterManagerCallback* callback)
    : _callback(callback), _activeSpeakerHistory(workQueue) {
  reloadSettings();
}

// Index 0 is the content senders and 1 to 8 the categories, matching the lists array of
// buildOrder. The index is not checked, so it must stay below 9.
std::vector<RosterKey>* RosterManager::lastKeys(size_t index) {
  std::vector<RosterKey>* lists[] = {&_lastContentKeys,    &_lastPinnedKeys,  &_lastForcedKeys,
                                     &_lastSpeakerKeys,    &_lastDeviceTypeKeys, &_lastUnmutedKeys,
                                     &_lastAudioMutedKeys, &_lastVideoMutedKeys, &_lastAllMutedKeys};
  static_assert(sizeof(lists) / sizeof(lists[0]) == RosterCategories::kCount + 1, "content senders and 8 categories");
  return lists[index];
}

// Replaces the whole map. A RostersInSession stores its type when it is built, so a type changed
// here reaches getEndpointCount only with the next roster, while the queries of this class see it
// at once.
void RosterManager::updateSessions(const std::map<int32_t, SessionMuteState>& sessions) { _sessionParamMap = sessions; }

int32_t RosterManager::getSessionType(int32_t sessionId) const {
  auto it = _sessionParamMap.find(sessionId);
  return it != _sessionParamMap.end() ? it->second.sType : 0;
}

void RosterManager::reloadSettings() {
  const int recv = CodecResourceManager::getInstance()->getMaxVideoRecvNumber();
  // The history holds twice the number of receivable videos: 9 gives 18. A negative count is taken
  // as 0 before the conversion to unsigned, where it would become a huge limit.
  _activeSpeakerHistory.setMaxSize(static_cast<uint32_t>(recv > 0 ? recv : 0) * 2);
}

void RosterManager::onParticipantsChanged(const EndpointMaps& endpoints, const EndpointStates& states,
                                          uint32_t sequence) {
  // A full copy, because the fields are rewritten in place and the report at the end depends on
  // the difference.
  const RosterSummary before = _rosterSummary;
  RosterSummary& summary = _rosterSummary;
  // These fields are rebuilt from nothing on each roster. asPid, callmode and
  // peopleFollowupContent are not touched here and carry over.
  summary.contentSenderPid = 0;
  summary.annotationEnabled = false;
  summary.recvVideoContent = false;
  summary.hasOtherPids = false;
  summary.forceContent = false;
  summary.subscribeSequence = sequence;
  // The first session, in ascending id, that knows the own pid supplies the identity. If none
  // does, the previous selfPid and selfUri stay.
  for (const auto& [sessionId, state] : states) {
    if (state.self.pid != 0) {
      summary.selfPid = state.self.pid;
      summary.selfUri = state.self.deviceId;
      break;
    }
  }
  for (const auto& [sessionId, endpointMap] : endpoints) {
    auto state = states.find(sessionId);
    // A session without a state gets total 0, which getEndpointCount reports as 0 endpoints.
    RostersInSession session(sessionId, getSessionType(sessionId), state != states.end() ? state->second.total : 0);
    buildSessionRosters(endpointMap, session, summary.hasOtherPids);
    summary.sessions[sessionId] = std::move(session);
  }

  uint32_t people = 0;
  uint32_t content = 0;
  // Runs after the loop above so that it sees the finished sessions. With several content
  // sessions, the sender of the highest session id remains in the summary.
  for (const auto& [sessionId, session] : summary.sessions) {
    if (sessionId == 0) {
      people += static_cast<uint32_t>(session.getEndpointCount());
    } else if (getSessionType(sessionId) == 1) {
      content += static_cast<uint32_t>(session.getEndpointCount());
      RosterKey sender;
      if (session.getContentSender(sender)) {
        summary.contentSenderPid = sender.pid;
        summary.annotationEnabled = session.isAnnotationEnabled(sender.pid);
      }
    }
  }
  // The larger of the two counts, not their sum. A people total of 6 gives 5 without the own
  // endpoint; beside a content total of 3, pidNum is 5.
  summary.pidNum = people > content ? people : content;
  summary.contentNum = content;

  // The own endpoint sends the content: nothing is received.
  auto ownContent = states.find(1);
  if (ownContent != states.end() && (ownContent->second.self.ff || ownContent->second.self.la)) {
    summary.contentSenderPid = 0;
    summary.recvVideoContent = false;
    summary.forceContent = ownContent->second.self.ff;
  }

  // The history is updated before the callback, since the receiver may ask for a new order from
  // inside it.
  _activeSpeakerHistory.onRosterInfoChanged(summary);
  KZPLAT::log(rosterManagerLogTag, 2, "PreLayoutManager: RosterManager rosterInfoEx %s", toString(summary).c_str());
  if (summary != before && _callback != nullptr) _callback->onRosterInfoChanged(_rosterSummary);
}

void RosterManager::onActiveSpeakerChanged(int32_t sessionId, uint32_t pid) {
  const RosterSummary before = _rosterSummary;
  auto session = _rosterSummary.sessions.find(sessionId);
  if (session == _rosterSummary.sessions.end()) {
    KZPLAT::log(rosterManagerLogTag, 0,
                "PreLayoutManager: RosterManager onActiveSpeakerChanged, session id not exist, cannot update "
                "activespeaker. sid:%d, pid:%d",
                sessionId, static_cast<int>(pid));
    // An unknown session changes nothing: no history entry, no asPid and no callback.
    return;
  }
  RosterKey key;
  key.sessionId = sessionId;
  key.sessionType = getSessionType(sessionId);
  // Empty when the pid has no element in this session; the speaker is recorded all the same.
  key.callUri = session->second.getCallUriByPid(static_cast<int32_t>(pid));
  key.pid = pid;
  _activeSpeakerHistory.addActiveSpeaker(key);
  _rosterSummary.asPid = pid;
  // A repeated report of the same pid reaches the history but leaves the summary equal, so the
  // callback is not called.
  if (_rosterSummary != before && _callback != nullptr) _callback->onRosterInfoChanged(_rosterSummary);
}

// ---- Ordering ------------------------------------------------------------------------------

void RosterManager::getSortedRosterKeys(const ForcedCallUris& forced, std::vector<RosterKey>& sorted) {
  KZPLAT::log(rosterManagerLogTag, 2, "PreLayoutManager: RosterManager getSortedRosterKeys enter.");
  sortRosterKeys(OrderForm(), forced, nullptr, sorted);
}

void RosterManager::getSortedRosterKeys(const std::vector<std::string>& callUris, const ForcedCallUris& forced,
                                        std::vector<RosterKey>& listed, std::vector<RosterKey>& sorted) {
  OrderForm form;
  form.listedUris = &callUris;
  sortRosterKeys(form, forced, &listed, sorted);
}

void RosterManager::getSortedRosterKeys(uint32_t start, uint32_t length, const ForcedCallUris& forced,
                                        std::vector<RosterKey>& page, std::vector<RosterKey>& sorted) {
  OrderForm form;
  form.paged = true;
  form.start = start;
  form.length = length;
  sortRosterKeys(form, forced, &page, sorted);
}

// Common path of the three forms. extra must be non-null for forms B and C and must not be the
// same vector as sorted. Each form replaces the position cache, so a participant diverted to extra
// has no previous position in the next ordering.
void RosterManager::sortRosterKeys(const OrderForm& form, const ForcedCallUris& forced, std::vector<RosterKey>* extra,
                                   std::vector<RosterKey>& sorted) {
  sorted.clear();
  if (extra != nullptr) extra->clear();
  std::vector<RosterKey> lists[RosterCategories::kCount + 1];
  getContentSenders(lists[0]);
  // Taken once before the loop, so that all sessions are classified against the same speakers.
  const std::vector<RosterKey> recent = _activeSpeakerHistory.getRecentSpeakers();
  static const std::vector<std::string> noCallUris;
  for (const auto& [sessionId, session] : _rosterSummary.sessions) {
    // Content sessions contribute only their sender, already in lists[0].
    if (getSessionType(sessionId) != 0) continue;
    auto pinned = forced.find(sessionId);
    const std::vector<std::string>& uris = pinned != forced.end() ? pinned->second : noCallUris;
    // Each session classifies on its own: its newest speaker leads its own
    // category 3 list, which follows the earlier sessions'.
    RosterCategories categories;
    if (form.listedUris != nullptr) {
      classifyRosters(session, *form.listedUris, uris, recent, categories);
      extra->insert(extra->end(), categories.listed.begin(), categories.listed.end());
    } else if (form.paged) {
      classifyRosters(session, form.start, form.length, uris, recent, categories);
      extra->insert(extra->end(), categories.page.begin(), categories.page.end());
    } else {
      classifyRosters(session, uris, recent, categories);
    }
    for (size_t i = 0; i < RosterCategories::kCount; ++i) {
      // Shifted by one because slot 0 belongs to the content senders.
      lists[i + 1].insert(lists[i + 1].end(), categories.lists[i].begin(), categories.lists[i].end());
    }
  }
  buildOrder(lists, sorted);
}

// Each list fills one contiguous block of positions, in list order. Content senders and pinned
// keys are always appended afresh; the later categories go through merge, which moves keys only
// within their block.
void RosterManager::buildOrder(std::vector<RosterKey> (&lists)[RosterCategories::kCount + 1],
                               std::vector<RosterKey>& sorted) {
  std::map<int32_t, RosterKey> order;
  int32_t pos = 0;
  auto append = [&order, &pos](const std::vector<RosterKey>& keys) {
    for (const RosterKey& key : keys) order[pos++] = key;
  };

  if (_lastOrder.empty()) {
    for (const std::vector<RosterKey>& keys : lists) append(keys);
  } else {
    // The first previous position of every key, found by key.
    std::unordered_map<RosterKey, int32_t, RosterKeyHash> previous;
    previous.reserve(_lastOrder.size());
    // emplace keeps an existing entry, and the map runs in ascending position, so a duplicate key
    // keeps its lowest position.
    for (const auto& [position, key] : _lastOrder) previous.emplace(key, position);

    // Places one category in the block of n positions from pos. prevStart and prevCount describe
    // the block the same category had last time. Previous order A B C D, new keys A E C D: A, C
    // and D return to 0, 2 and 3, and E takes the free position 1.
    auto merge = [&](const std::vector<RosterKey>& keys, int64_t prevStart, int64_t prevCount) {
      if (keys.empty()) return;
      const int64_t n = static_cast<int64_t>(keys.size());
      // When the old and new blocks lie apart, the list is simply appended in its own order.
      if (prevStart + prevCount < pos || pos + n < prevStart) {
        append(keys);
        return;
      }
      const int32_t blockStart = pos;
      std::vector<bool> placed(keys.size(), false);
      for (size_t i = 0; i < keys.size(); ++i) {
        auto found = previous.find(keys[i]);
        if (found == previous.end()) continue;
        const int32_t p = found->second;
        // The old position counts only inside the new block and while still free; the second test
        // catches duplicate keys. The lookup covers the whole previous order, so a key from
        // another category may also keep its position.
        if (p < blockStart || p >= blockStart + n || order.count(p) != 0) continue;
        order[p] = keys[i];
        placed[i] = true;
      }
      // n keys share n positions, so the scan for free ones cannot leave the block. Previous A B C
      // D, new keys A C D: A and C stay at 0 and 2, D at 3 is outside, and fills 1.
      int32_t free = blockStart;
      for (size_t i = 0; i < keys.size(); ++i) {
        if (placed[i]) continue;
        while (order.count(free) != 0) ++free;
        order[free] = keys[i];
      }
      pos = static_cast<int32_t>(blockStart + n);
    };

    append(lists[0]);
    append(lists[1]);
    // Blocks 0 and 1 are already appended, so the old start of category 2 lies behind both of
    // their previous sizes.
    int64_t prevStart = static_cast<int64_t>(_lastContentKeys.size() + _lastPinnedKeys.size());
    for (size_t category = 2; category < RosterCategories::kCount + 1; ++category) {
      const int64_t prevCount = static_cast<int64_t>(lastKeys(category)->size());
      if (category == 3 && pos == 0 && !lists[3].empty()) {
        // Nothing ahead of the speakers: the newest one takes the first tile.
        order[0] = lists[3].front();
        pos = 1;
        // The remaining speakers merge from position 1, so none of them can reclaim position 0.
        merge(std::vector<RosterKey>(lists[3].begin() + 1, lists[3].end()), prevStart, prevCount);
      } else {
        merge(lists[category], prevStart, prevCount);
      }
      prevStart += prevCount;
    }
  }

  sorted.reserve(order.size());
  for (const auto& [position, key] : order) sorted.push_back(key);
  // Only now may the previous lists be overwritten, since the merges above read their sizes.
  for (size_t i = 0; i < RosterCategories::kCount + 1; ++i) *lastKeys(i) = std::move(lists[i]);
  _lastOrder = std::move(order);
}

// ---- Queries --------------------------------------------------------------------------------

bool RosterManager::checkRosterExist(const std::map<int32_t, std::vector<std::string>>& callUris) const {
  KZPLAT::log(rosterManagerLogTag, 2, "PreLayoutManager: RosterManager checkRosterExist");
  for (const auto& [sessionId, uris] : callUris) {
    auto session = _rosterSummary.sessions.find(sessionId);
    // A session without a roster is skipped and does not make the answer false.
    if (session == _rosterSummary.sessions.end()) continue;
    if (!session->second.checkRosterRangeExist(_rosterSummary.selfUri, uris)) return false;
  }
  return true;
}

bool RosterManager::checkRosterRangeExist(uint32_t start, uint32_t end) const {
  KZPLAT::log(rosterManagerLogTag, 2, "PreLayoutManager: RosterManager checkRosterRangeExist");
  for (const auto& [sessionId, session] : _rosterSummary.sessions) {
    // One people session covering the whole range is enough. An empty range is true as soon as a
    // people session exists.
    if (getSessionType(sessionId) == 0 && session.checkIndexRangeExist(start, end)) return true;
  }
  return false;
}

bool RosterManager::getContentSender(RosterKey& key) const {
  for (const auto& [sessionId, session] : _rosterSummary.sessions) {
    // The first content session with a sender answers; key is written only on success.
    if (getSessionType(sessionId) == 1 && session.getContentSender(key)) return true;
  }
  return false;
}

void RosterManager::getContentSenders(std::vector<RosterKey>& keys) const {
  keys.clear();
  for (const auto& [sessionId, session] : _rosterSummary.sessions) {
    RosterKey key;
    if (getSessionType(sessionId) == 1 && session.getContentSender(key)) keys.push_back(std::move(key));
  }
}

std::string RosterManager::getCallUriByPid(int32_t pid) const { return _rosterSummary.getCallUriByPid(pid); }

bool RosterManager::getPidByCallUri(const std::string& callUri, uint32_t& pid) const {
  return _rosterSummary.getPidByCallUri(callUri, pid);
}

bool RosterManager::hasCallUri(const std::string& callUri) const { return _rosterSummary.hasCallUri(callUri); }

int32_t RosterManager::getPeopleCount() const {
  // Session id 0 alone is counted, without the own endpoint.
  auto session = _rosterSummary.sessions.find(0);
  return session != _rosterSummary.sessions.end() ? session->second.getEndpointCount() : 0;
}

uint32_t RosterManager::getRosterCount() const {
  uint32_t count = 0;
  // Counts elements, not people: a participant with an element in two sessions counts twice.
  for (const auto& [sessionId, session] : _rosterSummary.sessions) count += session.getRosterCount();
  return count;
}

bool RosterManager::getParticipant(int32_t sessionId, uint32_t pid, RosterElement& element) const {
  auto session = _rosterSummary.sessions.find(sessionId);
  return session != _rosterSummary.sessions.end() && session->second.getParticipant(pid, element);
}

bool RosterManager::isLatestActiveSpeaker(const RosterKey& key) const {
  return _activeSpeakerHistory.isLatestActiveSpeaker(key);
}

bool RosterManager::isLatestActiveSpeaker(int32_t sessionId, uint32_t pid) const {
  return _activeSpeakerHistory.isLatestActiveSpeaker(sessionId, pid);
}

}  // namespace KZSERVICE
