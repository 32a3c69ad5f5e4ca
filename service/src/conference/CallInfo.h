#pragma once

// The records the conference manager keeps per call and hands to the
// service listener with an incoming call and a conference-management change.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace KZSERVICE {

// What a call is: its far end, its mode and its last state. Built by the
// conference manager, kept by each conference.
struct CallInfo {
  std::string remoteName;
  std::string remoteUri;
  std::string remoteNumber;
  std::string remoteType;
  std::string localUri;
  std::map<std::string, std::vector<std::string>> channelMap;
  int32_t originMark = 512;  // 512 this terminal started or announced the call, -1 the far end did
  int32_t callType = 0;
  int32_t callMode = 0;
  int32_t callState = 0;
  int32_t spare = 0;
  int32_t contentStatus = 0;
  std::string stateReason;
  bool isCaller = false;
  std::string callExtra;
  std::string groupVc;
  std::string localType;
  bool autoAnswer = false;
  bool forceAutoAnswer = false;
  std::string triggerBy;
};

// The conference-management state each conference keeps (chairman, forced
// mutes and bans, roll call, venue check).
struct ConfMgmtState {
  bool isExisting = false;
  bool isChairmanMode = false;
  std::string chairmanUri;
  int32_t role = 0;
  bool dmute = false;
  bool dfecc = false;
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
  std::string isMuteSpeaker = "keep";
  std::string uriReason;
  std::string commonJson;
};

}  // namespace KZSERVICE
