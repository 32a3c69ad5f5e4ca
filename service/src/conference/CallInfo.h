#pragma once

// The call records the conference manager builds and each conference keeps,
// and the records it hands the service listener. Plain values, copied whole.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace KZSERVICE {

// What the service knows of one call.
struct CallInfo {
  std::string remoteName;    // the far end's display name (incoming calls)
  std::string remoteUri;     // the callee of an outgoing call, the caller of an incoming one
  std::string remoteNumber;  // the far end's number (incoming calls)
  std::string remoteType;    // the far end's device type text
  std::string localUri;      // the own URI the call uses
  // Further callees of the start or answer request (URI -> aliases), dialled
  // once the call connects and then emptied.
  std::map<std::string, std::vector<std::string>> channelMap;
  int32_t originMark = 512;  // 512: this side started or announced the call; -1: the far end did
  int32_t callType = 0;
  int32_t callMode = 0;      // KZSERVICE::CallMode
  int32_t callState = 0;     // the last Gandar::CallState, kept by the conference
  int32_t spare = 0;
  int32_t contentStatus = 0;  // 0 not sharing; 1 or 2 while content is shared
  std::string stateReason;    // the reason text of the last call state
  bool isCaller = false;
  std::string callExtra;  // carried, not read
  std::string groupVc;    // the group conference of an added callee
  std::string localType;
  bool autoAnswer = false;
  bool forceAutoAnswer = false;
  std::string triggerBy;
};

// An endpoint that the server adds to this side's calls.
struct CallAddingInfo {
  std::string remoteUri;
  std::string remoteType;
  std::string groupVc;
  int32_t callMode = 0;
  bool autoAnswer = false;
};

// The outcome of inviting one further callee.
struct ConfereeResult {
  std::string uri;
  bool isSuccess = false;
  std::string reason;
  int32_t callMode = 0;
};

// The conference-management state of a call as the server last described
// it.
struct ConfMgmtState {
  bool isExisting = false;
  bool isChairmanMode = false;
  std::string chairmanUri;
  int32_t role = 0;
  bool dmute = false;  // the audio mute is forced: the user may not change it
  bool dfecc = false;  // far-end camera control is forbidden
  bool dreserved = false;
  bool dcontent = false;
  bool dwb = false;
  bool drec = false;
  std::string layoutMode;
  int32_t layoutDuration = 0;
  bool isRollCall = false;
  std::string rollCallUri;
  int32_t rollCallPi = 0;
  bool isCheckVenue = false;
  std::string venueUri;
  int32_t venuePi = 0;
  std::string customizedLayout;
  std::string conferenceMode;
  std::string isMuteSpeaker = "keep";  // "on", "off" or "keep"
  std::string uriReason;
  std::string commonJson;
};

// One accessory (a paired device) of a call as the host reports it; the
// conference keeps the connected ones by id.
struct AccessoryState {
  std::string id;
  bool connected = false;
  std::string name;
  std::string info;
  int32_t kind = 0;
};

}  // namespace KZSERVICE
