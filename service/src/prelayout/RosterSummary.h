#pragma once

// The call's roster as the roster manager keeps it: per-session roster
// elements with the session's endpoint total, and the call-wide summary that
// is compared and reported to the pre-layout manager. Plain values, used on
// "KZSRV_PROC" only.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "service/src/common/KZServiceType.h"
#include "service/src/common/ParticipantInfo.h"
#include "service/src/prelayout/RosterKey.h"

namespace KZSERVICE {

// The roster element of one endpoint, field by field ("maj" keeps its
// initial true).
RosterElement rosterElementFromParticipant(const ParticipantInfo& endpoint);

// The roster elements of one session.
class RostersInSession {
 public:
  RostersInSession() = default;
  RostersInSession(int32_t sessionId, int32_t sessionType, int32_t total)
      : total(total), sessionId(sessionId), sessionType(sessionType) {}

  // Equal by session id, total and the elements in order; the session type
  // takes no part.
  bool operator==(const RostersInSession& other) const;
  bool operator!=(const RostersInSession& other) const { return !(*this == other); }

  // Elements are searched in list order; the first match answers.
  // The endpoints the session shows to others: a people session does not
  // count the own endpoint, and never goes below 0.
  int32_t getEndpointCount() const;
  uint32_t getRosterCount() const { return static_cast<uint32_t>(rosters.size()); }
  std::string getCallUriByPid(int32_t pid) const;
  bool getPidByCallUri(const std::string& callUri, uint32_t& pid) const;
  bool hasCallUri(const std::string& callUri) const;
  bool getParticipant(uint32_t pid, RosterElement& element) const;
  bool isAnnotationEnabled(uint32_t pid) const;
  // The content sender of a content session: the only element, else the
  // first forcing focus, else the first sending content; false (key
  // untouched) when none qualifies.
  bool getContentSender(RosterKey& key) const;
  // Every call URI of the list but the own one has an element.
  bool checkRosterRangeExist(const std::string& selfUri, const std::vector<std::string>& callUris) const;
  // Every roster index of [start, end) has an element.
  bool checkIndexRangeExist(uint32_t start, uint32_t end) const;
  static bool isRecentSpeaker(const std::vector<RosterKey>& recent, const RosterKey& key);

  std::vector<RosterElement> rosters;
  int32_t total = 0;
  int32_t sessionId = 0;
  int32_t sessionType = 0;  // 0 people, 1 content
};

// "\t{<element>}\n" per element.
std::string toString(const RostersInSession& session);

// The ordering categories of one people session's elements: 1 pinned (call
// URI among the forced ones), 2 forced focus, 3 recent speaker (the newest
// one at the front), 4 device type 10, 5 unmuted, 6 audio muted, 7 video
// muted, 8 both muted; the first match wins, roster order within each.
struct RosterCategories {
  static constexpr size_t kCount = 8;
  std::vector<RosterKey> lists[kCount];
  // Form B: the elements whose call URI is listed, ahead of category 1.
  std::vector<RosterKey> listed;
  // Form C: one key per index of the window, default keys where the roster
  // has no element of that index.
  std::vector<RosterKey> page;
};

// Form A: the categories alone.
void classifyRosters(const RostersInSession& session, const std::vector<std::string>& forcedUris,
                     const std::vector<RosterKey>& recentSpeakers, RosterCategories& out);
// Form B: elements whose call URI is in callUris go to out.listed first.
void classifyRosters(const RostersInSession& session, const std::vector<std::string>& callUris,
                     const std::vector<std::string>& forcedUris, const std::vector<RosterKey>& recentSpeakers,
                     RosterCategories& out);
// Form C: elements whose roster index lies in [start, start + length) take
// their place in out.page (which gets length entries) first.
void classifyRosters(const RostersInSession& session, uint32_t start, uint32_t length,
                     const std::vector<std::string>& forcedUris, const std::vector<RosterKey>& recentSpeakers,
                     RosterCategories& out);

// The call-wide roster summary.
struct RosterSummary {
  uint32_t subscribeSequence = 0;
  int32_t callmode = 0;
  uint32_t pidNum = 0;
  uint32_t asPid = 0;
  bool hasOtherPids = false;
  std::map<int32_t, RostersInSession> sessions;
  uint32_t contentNum = 0;
  uint32_t contentSenderPid = 0;
  bool annotationEnabled = false;
  bool forceContent = false;
  bool peopleFollowupContent = false;
  bool recvVideoContent = false;
  uint32_t selfPid = 0;
  std::string selfUri;

  // Every field but selfUri: a change of the own call URI alone is not news.
  bool operator==(const RosterSummary& other) const;
  bool operator!=(const RosterSummary& other) const { return !(*this == other); }

  // Sessions are asked in ascending id.
  std::string getCallUriByPid(int32_t pid) const;
  bool hasCallUri(const std::string& callUri) const;
  bool getPidByCallUri(const std::string& callUri, uint32_t& pid) const;
};

std::string toString(const RosterSummary& summary);

// Appends the session's elements from its endpoint map, in ascending
// participant id. Endpoints on hold, recorders and hidden ones are left out;
// every other endpoint sets hasOtherPids, even one then left out for being
// fully muted (audio 3 with video 3, or audio 3, video 1 and an "ae" text).
void buildSessionRosters(const ParticipantMap& endpoints, RostersInSession& session, bool& hasOtherPids);

}  // namespace KZSERVICE
