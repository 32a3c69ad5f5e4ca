#pragma once

#include <cstdint>
#include <string>

namespace KZSERVICE {

// One participant of one media session in the orderings of the roster
// manager. Equal by session and call URI: the participant id of a call URI
// may change between rosters, the identity does not.
struct RosterKey {
  int32_t sessionId = -1;
  int32_t sessionType = 0;  // 0 people, 1 content
  std::string callUri;
  uint32_t pid = 0;

  bool operator==(const RosterKey& other) const { return sessionId == other.sessionId && callUri == other.callUri; }
  bool operator!=(const RosterKey& other) const { return !(*this == other); }
};

}  // namespace KZSERVICE
