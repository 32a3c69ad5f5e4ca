#pragma once

// The service's shared enumerations and records, their text forms (used in
// log lines) and the equality that change detection relies on.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace KZSERVICE {

// ---- Enumerations ---------------------------------------------------------

enum CallMode : int32_t {
  CallMode_AudioVideo = 0,
  CallMode_AudioOnly = 1,
  CallMode_Observer = 2,
  CallMode_Observed = 3,
  CallMode_Tel = 4,
  CallMode_Emergency = 5,
  CallMode_ContentOnly = 6,
  CallMode_AV_Inactive = 7,
  CallMode_DeviceDetection = 8
};

// Call enumerations carried by the facade's commands; the conference manager
// and the dual-stream manager interpret them, the facade passes them on.
enum NetWorkType : int32_t {};
enum FeatureId : int32_t {};
// 0 audio, 1 video, 2 audio (the conference's mute), 3 content.
enum MediaType : int32_t {};
// 0 by the user (the only reason a host may give besides 5).
enum MuteReason : int32_t { MuteReason_ByUser = 0 };
enum CallEventType : int32_t {};
enum FECCCommand : int32_t {};
enum DualStreamMode : int32_t {};
// 2 is sent with mode 3 whatever mode the host gives.
enum DualStreamType : int32_t {};

// Device type of a participant or endpoint.
enum DeviceType : int32_t {
  DT_SOFT = 0,
  DT_HARD = 1,
  DT_BROWSER = 2,
  DT_TEL = 3,
  DT_RECORD = 4,
  DT_DESKTOP = 5,
  DT_H323GW = 6,
  DT_TORVE = 7,
  DT_TVBOX = 8,
  DT_CONFNO = 9,
  DT_QUORLAN = 10,
  DT_WECHAT = 11,
  DT_PSTNGW = 12,
  DT_TRANSEP = 13,
  DT_WEBRTC = 14
};

// State of a view (tile) of a layout.
enum LayoutState : int32_t {
  kLayoutStateIdle = 0,
  kLayoutStateObserving = 1,
  kLayoutStateMute = 2,
  kLayoutStateRequesting = 3,
  kLayoutStateNoBandwidth = 4,
  kLayoutStateNoDecoder = 5,
  kLayoutStateReceived = 6,
  kLayoutStateTelephone = 7,
  kLayoutStateAudioOnly = 8,
  kLayoutStateReceivedAudioOnly = 9,
  kLayoutStateDeviceDetection = 10,
  kLayoutStateNoCpuResource = 11
};

// Media direction of a processing chain or stream; also the service's
// processing-chain ids of a media session (PROCID_ALL: every chain).
enum RtpStreamType : int32_t {
  PROCID_ATX = 0,     // audio send
  PROCID_ARX = 1,     // audio receive
  PROCID_VTX = 2,     // video send
  PROCID_VRX = 3,     // video receive
  PROCID_FECCTX = 4,  // far-end camera control send
  PROCID_FECCRX = 5,  // far-end camera control receive
  PROCID_ALL = 6
};

// Text forms of the enumerations: static texts, any thread. Values outside
// an enumeration give its unknown text; for call modes and layout states
// (which only the program itself produces) that is also a platform
// assertion, for device types (which peers send) an error line.
const char* callModeToString(int32_t callMode);            // "CallMode_UNKNOWN"
const char* callStateToString(int32_t callState);          // Gandar::CallState; "UNKNOWN" (also for 8)
const char* deviceTypeName(int32_t deviceType);            // "DT_UNKNOWN", logs "invalid device type %d"
const char* layoutStateToString(int32_t layoutState);      // "kLayoutStateUnknown"
const char* rtpStreamTypeToString(int32_t rtpStreamType);  // "Unknown"
// The processing-chain id's name in the chain manager's logs: "PROCID_ATX"
// ... "PROCID_ALL"; "PROCID_UNKNOWN" outside 0..6.
const char* getProcIdName(int32_t procId);
// The text boolean: "true" or "false".
const char* boolToString(bool value);

// ---- Records ----------------------------------------------------------------

// A media session of a call and its four local mutes.
struct AVSessionParam {
  int32_t sid = 0;
  int32_t sType = 0;  // 0 people, 1 content
  bool isAtxMute = false;
  bool isArxMute = false;
  bool isVtxMute = false;
  bool isVrxMute = false;
};
// The same record in the AV-session notifications.
using SessionMuteState = AVSessionParam;

// Conference information for the host.
struct ConfInfo {
  struct SessionInfo {
    int32_t sid = 0;
    int32_t sType = 0;
    int32_t endpointCount = 0;
    bool operator==(const SessionInfo& other) const {
      return sid == other.sid && sType == other.sType && endpointCount == other.endpointCount;
    }
    bool operator!=(const SessionInfo& other) const { return !(*this == other); }
  };
  std::string chairManUrl;
  uint32_t participantCount = 0;
  bool isAnnotationEnable = false;
  std::vector<SessionInfo> sessionInfos;

  bool operator==(const ConfInfo& other) const;
  bool operator!=(const ConfInfo& other) const { return !(*this == other); }
};

// One view of a custom layout (a view request of the layout calculators).
struct CustomLayoutEntry {
  bool reqFace = false;
  int32_t sid = 0;
  uint32_t pid = 0;
  uint32_t w = 0;
  uint32_t h = 0;
  int32_t p = 200;
  int32_t q = 200;  // 300 caps the view's rate
  std::string ed;   // external device id
};

// A custom layout from the host.
struct CustomLayoutInfo {
  int32_t customId = 0;
  bool immediate = false;
  std::string layoutMode;  // "Multi720P", "MxN", "1+N"
  std::vector<CustomLayoutEntry> req;
};

// External stream server: its sessions.
struct ExStreamState {
  struct Session {
    uint32_t id = 0;
    std::string name;  // empty until the client sends one
  };
  std::vector<Session> sessions;
};

// External stream server: the host's views (opaque handles).
struct ExStreamUIResource {
  std::vector<void*> views;
};

// External stream server: a video that appeared or went.
struct ExStreamVideoInfo {
  uint32_t ssrc = 0;
  int32_t width = 0;
  int32_t height = 0;
  int32_t sid = 0;
  int32_t sourceKey = 0;
  std::string sourceId;
  void* viewId = nullptr;  // a view of ExStreamUIResource
};

// One participant of one media session in a roster.
struct RosterElement {
  uint32_t rosterIndex = 0;
  uint32_t pid = 0;
  uint32_t orientation = 0;
  int32_t deviceType = -1;
  std::string callUri;
  std::string displayName;
  std::string alias;
  int32_t mr = 0;
  bool tl = false;
  bool ob = false;
  bool ao = false;
  bool audioMute = false;
  bool videoMute = false;
  bool forceFocus = false;
  bool rq = false;
  bool annotationEnabled = true;
  bool maj = true;
  bool contentActive = false;  // carried, not compared
  std::string extraInfo;       // carried, not compared

  bool operator==(const RosterElement& other) const;
  bool operator!=(const RosterElement& other) const { return !(*this == other); }
};

// Participant id -> element.
using RosterElementMap = std::map<uint32_t, RosterElement>;

// The roster the host is shown: one element map for all people sessions and
// one for all content sessions.
struct RosterInfo {
  int32_t confId = 0;
  uint32_t subscribeSequence = 0;
  int32_t callmode = 0;
  int32_t participantsNum = 0;
  uint32_t activeSpeakerPid = 0;
  bool hasOtherParticipants = false;
  RosterElementMap peopleElements;
  int32_t contentTotalNum = 0;
  uint32_t contentSenderPid = 0;
  bool forceContent = false;
  bool peopleFollowupContent = false;
  bool recvingVideoContent = false;
  RosterElementMap contentElements;
  uint32_t selfPid = 0;

  bool operator==(const RosterInfo& other) const;
  bool operator!=(const RosterInfo& other) const { return !(*this == other); }
};

// The same roster with one element map per session.
struct RosterInfoEx {
  uint32_t subscribeSequence = 0;
  int32_t callmode = 0;
  int32_t participantsNum = 0;
  uint32_t activeSpeakerPid = 0;
  bool hasOtherParticipants = false;
  std::map<int32_t, RosterElementMap> sessionElements;  // session id -> elements
  int32_t contentTotalNum = 0;
  uint32_t contentSenderPid = 0;
  bool forceContent = false;
  bool peopleFollowupContent = false;
  bool recvingVideoContent = false;
  uint32_t selfPid = 0;

  // True when some session holds an element of that participant.
  bool hasPid(uint32_t pid) const;

  bool operator==(const RosterInfoEx& other) const;
  bool operator!=(const RosterInfoEx& other) const { return !(*this == other); }
};

// The conference-management state a session's layout follows (chairman,
// polling, roll call, venue check). Copied whole.
struct ConfMgmtInfo {
  int32_t chairmanRole = 0;
  bool isChairmanMode = false;
  std::string chairmanUri;
  std::string pollingMode;  // "AXB": A x B tiles per page
  int32_t pollingTime = 0;  // s
  bool isRollCall = false;
  std::string rollCallUri;
  uint32_t rollCallPid = 0;
  bool isCheckVenue = false;
  std::string venueUri;
  uint32_t venuePid = 0;
};

// The host's roster subscription. Copied whole.
struct RosterSubscription {
  std::vector<std::string> subscribed;
  int32_t sequence = 0;
};

// One tile of a layout result.
struct SDKLayoutElement {
  int32_t sid = 0;
  uint32_t pid = 0;
  uint32_t ssrc = 0;
  uint32_t orientation = 0;
  uint32_t width = 0;  // received size
  uint32_t height = 0;
  uint32_t oriWidth = 0;  // unscaled source size
  uint32_t oriHeight = 0;
  int32_t type = 0;  // device type
  std::string name;  // base64 of the display name
  std::string id;    // call URI
  std::string alias;
  std::string dataSource;
  bool content = false;
  bool aMute = false;
  bool vMute = false;
  bool activeSpeaker = false;
  bool chairman = false;
  int32_t layoutState = kLayoutStateIdle;
  int32_t ownerState = kLayoutStateIdle;
  void* uiResource = nullptr;
  int32_t vMuteReason = 0;
  std::string exDeviceId;

  bool operator==(const SDKLayoutElement& other) const;
  bool operator!=(const SDKLayoutElement& other) const { return !(*this == other); }
};

struct SDKLayoutResult {
  bool hasContent = false;
  bool showContent = false;
  bool hasVideoContent = false;
  bool delayReport2UI = false;  // not compared
  int32_t participantsCount = 0;
  std::vector<SDKLayoutElement> participants;
  int32_t reason = 0;  // not compared

  bool operator==(const SDKLayoutResult& other) const;
  bool operator!=(const SDKLayoutResult& other) const { return !(*this == other); }
};

// One view of the UI result of the pre-layout front.
struct UILayoutInfo {
  int32_t sid = 0;
  uint32_t pid = 0;  // not compared
  int32_t sType = 0;
  uint32_t feccOri = 0;
  uint32_t w = 0;
  uint32_t h = 0;
  uint32_t oriW = 0;
  uint32_t oriH = 0;
  int32_t type = 0;  // device type
  std::string name;
  std::string callUri;
  std::string alias;
  std::string dataSourceId;
  bool aMute = false;
  bool vMute = false;
  bool activeSpeaker = false;
  int32_t layoutState = kLayoutStateIdle;
  void* uiResource = nullptr;
  int32_t vMuteReason = 0;
  std::string exDeviceId;

  bool operator==(const UILayoutInfo& other) const;
  bool operator!=(const UILayoutInfo& other) const { return !(*this == other); }
};

struct UILayoutResult {
  std::vector<UILayoutInfo> layoutInfos;

  bool operator==(const UILayoutResult& other) const { return layoutInfos == other.layoutInfos; }
  bool operator!=(const UILayoutResult& other) const { return !(*this == other); }
};

// The host's layout request in roster terms. Every member starts defined
// (zero, false, empty).
struct UIViewBasicInfo {
  int32_t resolution = 0;  // 0 to 5
  int32_t quality = 0;
  bool reqFace = false;
  std::string renderDeviceId;
  std::string uiDefineData;
};

struct UICommonReqElement {
  int32_t sid = 0;
  std::string callUri;  // empty when the view is not pinned to a participant
  UIViewBasicInfo uiSubViewInfo;
};

struct UICommonReq {
  std::vector<UICommonReqElement> reqList;
  bool changeActiveSeakerWindow = false;
  std::vector<std::string> callUriOrderListByConfMgmt;
};

struct UIAutoPollingReq {
  int32_t pollingCommand = 0;   // 0 start, 1 stop, 2 pause, 3 resume
  int32_t pollingInterval = 0;  // ms
  std::vector<UIViewBasicInfo> reqList;
  std::vector<std::string> pollingCallUriList;
};

struct UIManualPollingElement {
  UIViewBasicInfo basicInfo;
  int32_t pollingCommand = 0;
  int32_t pollingInterval = 0;
  std::vector<std::string> pollingCallUriList;
};

struct UIManualPollingReq {
  std::vector<UIManualPollingElement> reqList;
};

struct UILayoutReq {
  int32_t layoutMode = 0;  // 0 normal or paging, 1 automatic polling, 2 manual polling
  int32_t pageIndex = 0;
  int32_t maxViewCountPerPage = 0;
  UICommonReq commonReq;
  UIAutoPollingReq autoPolling;
  UIManualPollingReq manualPolling;
  bool isRealtime = false;
};

// The host's layout configuration: its layout mode and its render
// resources (the first field of an entry is the resource id).
enum LayoutMode : int32_t {};
struct UILaoyoutResource {
  int64_t resourceId = 0;
};

// ---- Text forms of the records (any thread) ---------------------------------

std::string sessionMuteStateToString(const AVSessionParam& param);
std::string toString(const AVSessionParam& param);
std::string toString(const ConfInfo& info);
std::string toString(const CustomLayoutEntry& entry);
std::string toString(const CustomLayoutInfo& info);
std::string toString(const ExStreamState& state);
std::string toString(const ExStreamUIResource& resource);
std::string toString(const ExStreamVideoInfo& info);
std::string toString(const RosterElement& element);
std::string toString(const RosterInfo& info);
std::string toString(const RosterInfoEx& info);
std::string toString(const SDKLayoutElement& element);
std::string toString(const SDKLayoutResult& result);
std::string toString(const UILayoutInfo& info);
std::string toString(const UILayoutResult& result);
// One tile of a layout result as the host sees it; sessionType is the
// tile's session kind (0 people, 1 content).
UILayoutInfo toUILayoutInfo(const SDKLayoutElement& element, int32_t sessionType);
std::string toString(const UIViewBasicInfo& info);
std::string toString(const UICommonReqElement& element);
std::string toString(const UICommonReq& req);
std::string toString(const UIAutoPollingReq& req);
std::string toString(const UIManualPollingElement& element);
std::string toString(const UIManualPollingReq& req);
std::string toString(const UILayoutReq& req);

}  // namespace KZSERVICE
