#pragma once

// The call requests that the conference layer hands the signalling call
// control: a call to place and a call to answer. Plain values, copied whole
// into the tasks that carry them.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace Gandar {

// One channel a call asks for. The whole record is the channel: records
// that differ in id or in name are two channels, equal ones are one.
struct CallChannel {
  int32_t id = -1;
  std::string name;

  bool operator<(const CallChannel& other) const { return std::tie(id, name) < std::tie(other.id, other.name); }
  bool operator==(const CallChannel& other) const { return id == other.id && name == other.name; }
};

// An outgoing call. The service fills most members from the host's call
// parameters (the generic-map key follows each member).
struct MakeCallParams {
  std::string requestText;  // the request as JSON text, when it came as JSON or a map
  int32_t callIndex = -1;   // "call_index"
  std::string callId;       // "call_id"
  bool endExistingCall = true;
  std::string localDisplayName;  // "local_display_name"
  std::string localUri;          // filled by the conference manager when empty
  std::string calleeUri;         // "callee_uri": the dial string
  std::string calleeNumber;      // "callee_number"
  std::string password;          // "password"
  std::vector<std::string> calleeUriAlias;                   // "callee_uri_alias"
  std::map<std::string, std::vector<std::string>> groupCall;  // "group_call": URI -> aliases
  int32_t callMode = 0;           // "call_mode"
  std::string append;             // "append"
  std::string localType;          // "local_type"
  std::string liveId;             // "live_id"
  std::string associatedEntity;   // "associated_entity"
  std::string hideId;             // "hide_id"
  std::string reportText;
  std::string monitorMode;                 // "monitorMode"
  std::set<CallChannel> channelList;       // "channelList"
  std::string scheduledEventId;            // "scheduledEventId"
};

// An answer to an incoming call.
struct AnswerCallParams {
  std::string requestText;
  int32_t callIndex = -1;        // "call_index"
  std::string localDisplayName;  // "local_display_name"
  std::string calleeUri;         // "callee_uri": the remote's URI
  int32_t callMode = 0;          // "call_mode"
  bool replace = false;          // "replace"
  std::string associatedEntity;  // "associated_entity"
  std::string hideId;            // "hide_id"
  std::set<CallChannel> channelList;  // "channelList"
};

// The dial request of an answer: its index, display name, callee, call mode,
// associated entity, hide id, channels and request text; everything else
// keeps the defaults of a new request (`replace` is not carried over).
inline MakeCallParams makeCallParamsFromAnswer(const AnswerCallParams& answer) {
  MakeCallParams params;
  params.requestText = answer.requestText;
  params.callIndex = answer.callIndex;
  params.localDisplayName = answer.localDisplayName;
  params.calleeUri = answer.calleeUri;
  params.callMode = answer.callMode;
  params.associatedEntity = answer.associatedEntity;
  params.hideId = answer.hideId;
  params.channelList = answer.channelList;
  return params;
}

}  // namespace Gandar
