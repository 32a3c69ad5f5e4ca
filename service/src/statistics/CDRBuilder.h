#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kzplat/src/Date.h"
#include "kzplat/src/GenericMap.h"

namespace KZSERVICE {

class MediaStatisticsBuilder;

// The keys of the JSON call record and of its list entries. Every writer of
// the record (the conference manager, the conference, the report) spells
// them through these, so the uploaded record never carries two spellings.
namespace CDRKey {
inline constexpr char cdrVersion[] = "cdr_version";
inline constexpr char veskMachineType[] = "vesk_machine_type";
inline constexpr char sequenceNum[] = "sequence_num";
inline constexpr char lastPiece[] = "last_piece";
inline constexpr char caller[] = "caller";
inline constexpr char callerUri[] = "caller_uri";
inline constexpr char calleeUri[] = "callee_uri";
inline constexpr char callId[] = "call_id";
inline constexpr char moreUris[] = "more_uris";
inline constexpr char callConnect[] = "call_connect";
inline constexpr char callMode[] = "call_mode";
inline constexpr char callType[] = "call_type";
inline constexpr char localType[] = "local_type";
inline constexpr char callDisconnectReason[] = "call_disconnect_reason";
inline constexpr char meetingId[] = "meeting_id";
inline constexpr char natType[] = "nat_type";
inline constexpr char natAddr[] = "nat_addr";
inline constexpr char natSymmStep[] = "nat_symm_step";
inline constexpr char deviceModel[] = "device_model";
inline constexpr char netType[] = "net_type";
inline constexpr char netKey[] = "net_key";
inline constexpr char location[] = "location";
inline constexpr char firstVideo[] = "first_video";
inline constexpr char firstAudio[] = "first_audio";
inline constexpr char veskSubType[] = "vesk_sub_type";
inline constexpr char usedMediaFileDualstream[] = "used_media_file_dualstream";
inline constexpr char usedDesktopShareDualstream[] = "used_desktop_share_dualstream";
inline constexpr char netStrength[] = "net_strength";
inline constexpr char callDuration[] = "call_duration";
inline constexpr char time[] = "time";
inline constexpr char endTime[] = "end_time";
inline constexpr char duration[] = "duration";
inline constexpr char callModeChange[] = "call_mode_change";
inline constexpr char mediaMute[] = "media_mute";
inline constexpr char ice[] = "ice";
inline constexpr char recording[] = "recording";
inline constexpr char mpcall[] = "mpcall";
inline constexpr char addcall[] = "addcall";
inline constexpr char addstate[] = "addstate";
inline constexpr char reconn[] = "reconn";
inline constexpr char iceDropped[] = "ice_dropped";
inline constexpr char reconnDropped[] = "reconn_dropped";
inline constexpr char media[] = "media";
inline constexpr char mediaDualStream[] = "media_dual_stream";
inline constexpr char videoFreeze[] = "video_freeze";
// Inside list entries.
inline constexpr char mode[] = "mode";
inline constexpr char type[] = "type";
inline constexpr char flag[] = "flag";
inline constexpr char isMute[] = "isMute";
inline constexpr char mediaType[] = "media_type";
inline constexpr char recordStart[] = "record_start";
inline constexpr char user[] = "user";
inline constexpr char connecting[] = "connecting";
inline constexpr char connected[] = "connected";
inline constexpr char netChanged[] = "net_changed";
inline constexpr char participantId[] = "participant_id";
inline constexpr char videoTime[] = "video_time";
inline constexpr char layoutFreezeTime[] = "layout_freeze_time";
inline constexpr char otherFreezeTime[] = "other_freeze_time";
}  // namespace CDRKey

// The record's names of a call mode (0-8), a call type (0 p2p, 1 mp) and a
// media type (0 video, 2 audio). Modes and types come from calls the server
// sets up, so an unknown value is reported as a failed assertion but only
// ever answered with an empty text: it never stops the process. Any thread.
std::string cdrCallModeName(int32_t mode);
std::string cdrCallTypeName(int32_t type);
std::string cdrMediaTypeName(int32_t type);

// A call record on its way to the host: the record handed over as the
// argument of "kMsgInfoReport" (a copy travels in the event) and given to
// the listener's onInfoReport. Plain value, copied field by field.
struct CDRParam {
  // The four texts "UNKNOWN_...", id -1.
  CDRParam();
  // A freshly built record: type "CDR", module "SDK", id -1 (not stored).
  explicit CDRParam(const std::string& json);
  // A record read back from the call-record store, with its id and the time
  // text it was stored with.
  CDRParam(int32_t storedId, const std::string& json, const std::string& storedTime);
  CDRParam(const CDRParam&) = default;
  CDRParam& operator=(const CDRParam&) = default;
  virtual ~CDRParam() = default;

  std::string type;
  // Local time text of the record, YYYY-MM-DD hh:mm:ss.mmm.
  std::string time;
  std::string module;
  std::string content;
  // The record's JSON text.
  std::string details;
  KZPLAT::Date date;
  // The call-record store's id; -1 for a record that is not stored.
  int32_t id = -1;
};

// One call's detail record: the facts the call's owners write while the
// call runs, turned into the JSON call record by report when the call ends.
// Lives exactly as long as the call's AV session manager; "KZSRV_PROC" only,
// no lock.
struct CDRReport {
  CDRReport();

  std::string version = "1.3.1";
  bool caller = false;            // 8
  bool callConnect = false;       // 15, and set when the call's media connects
  uint64_t connectTime = 0;       // 16, monotonic ms of the media connect
  uint64_t creationTime = 0;      // ms since 1970 (UTC) when the record was made
  int32_t callMode = 0;           // 6
  int32_t callType = 0;           // 13
  std::string localType;          // 14
  std::string callerUri;          // 9
  std::string calleeUri;          // 10
  std::vector<std::string> moreUris;  // nothing fills it; reported empty
  std::string disconnectReason;   // 19
  std::string callId;             // 12
  std::string meetingId;          // 4
  std::string natType;            // 32
  std::string natAddr;            // 33
  int32_t natSymmStep = 0;        // 34
  std::string subType;            // 35
  // The first video and audio sink requests of the host, ms after the
  // media connected (written by the conference once, while 0), and the
  // first video request after the builder's start time.
  uint64_t firstVideoReqSinceStart = 0;
  uint64_t firstVideoReqSinceConnect = 0;
  uint64_t firstAudioReqSinceConnect = 0;
  // The call's content sources: a media file, a desktop (the conference).
  bool contentMediaFile = false;
  bool contentDesktop = false;
  int32_t sequenceNum = 0;
  std::vector<KZPLAT::GenericMap> mediaMute;       // 24
  std::vector<KZPLAT::GenericMap> recording;       // 25
  std::vector<KZPLAT::GenericMap> callModeChange;  // 26
  std::vector<KZPLAT::GenericMap> ice;             // 27
  std::vector<KZPLAT::GenericMap> addCall;         // 29
  std::vector<KZPLAT::GenericMap> addState;        // 30
  std::vector<KZPLAT::GenericMap> reconn;          // 31
  // What the peer drives (ICE steps, reconnections) is kept up to a bound per
  // report: the oldest entries stay, the later ones are only counted.
  static constexpr size_t kPeerEventLimit = 64;
  uint32_t iceDropped = 0;
  uint32_t reconnDropped = 0;
  std::vector<KZPLAT::GenericMap> videoFreeze;     // 36

  // The JSON call record that "kMsgCDRReport" carries, in out (never null
  // afterwards). people and content are the main and the content sessions'
  // statistics reporters and may be null (session missing); their media
  // statistics dictionaries restart once read. A call that ended with the
  // reason "JOIN_CONFERENCE" gives an empty map and leaves the record as it
  // was; otherwise the sequence number advances, the connect time moves to
  // now (a later report counts its duration from this one) and the reported
  // event lists are cleared. On "KZSRV_PROC".
  void report(std::shared_ptr<KZPLAT::GenericMap>& out, MediaStatisticsBuilder* people,
              MediaStatisticsBuilder* content, bool lastPiece);
};

// The owner of one call's detail record (a base of the call's AV session
// manager), filled on "KZSRV_PROC" by the call's owners through the
// numbered setters. A number a setter does not know is a programming error:
// it is reported and changes nothing.
class CDRBuilder {
 public:
  // The number of the video-freeze list among the record's fields.
  static constexpr int32_t kVideoFreezeField = 36;

  CDRBuilder();
  ~CDRBuilder();
  CDRBuilder(const CDRBuilder&) = delete;
  CDRBuilder& operator=(const CDRBuilder&) = delete;

  // The call's media connected at startTime (monotonic ms): the record's
  // connected flag and connect time.
  void setCallStarted(uint64_t startTime);
  bool isCallStarted() const { return _report && _report->callConnect; }
  uint64_t getCallStartTime() const { return _report ? _report->connectTime : 0; }

  // Texts: 4, 9, 10, 12, 14, 19, 32, 33, 35.
  void setCDRParam(int32_t param, const std::string& value);
  void setCDRParam(int32_t param, const char* value) { setCDRParam(param, std::string(value ? value : "")); }
  // Integers: 6, 13, 34 keep the low 32 bits; 16 keeps all 64.
  void setCDRParam(int32_t param, int64_t value);
  void setCDRParam(int32_t param, int32_t value) { setCDRParam(param, static_cast<int64_t>(value)); }
  // Flags: 8, 15.
  void setCDRParam(int32_t param, bool value);
  // One entry appended to list 24, 25, 26, 27, 29, 30 or 31.
  void setCDRParam(int32_t param, const KZPLAT::GenericMap& entry);
  // A whole list: 36 (video freeze) replaces the list.
  void setCDRParam(int32_t param, const std::vector<KZPLAT::GenericMap>& list);

  const CDRReport& getCDRReport() const { return *_report; }
  // The fields the call's owners fill directly (first media requests,
  // content flags) and the report step, which changes the record.
  CDRReport& editCDRReport() { return *_report; }

 private:
  std::unique_ptr<CDRReport> _report;
};

}  // namespace KZSERVICE
