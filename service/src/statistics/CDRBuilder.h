#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kzplat/src/GenericMap.h"

namespace KZSERVICE {

class MediaStatisticsBuilder;

// A finished call record on its way to the host ("kMsgInfoReport").
struct CDRParam {
  virtual ~CDRParam() = default;
  KZPLAT::GenericMap record;
};


// The facts of one call's detail record that the call's owners write by
// parameter number, and the step that turns them into the JSON call record.
struct CDRReport {
  bool caller = false;            // 8
  bool callConnect = false;       // 15
  uint64_t connectTime = 0;       // 16
  int32_t callMode = 0;           // 6
  int32_t callType = 0;           // 13
  std::string localType;          // 14
  std::string callerUri;          // 9
  std::string calleeUri;          // 10
  std::string disconnectReason;   // 19
  std::string callId;             // 12
  std::string meetingId;          // 4
  std::string natType;            // 32
  std::string natAddr;            // 33
  int32_t natSymmStep = 0;        // 34
  std::string subType;            // 35
  std::vector<KZPLAT::GenericMap> mediaMute;       // 24
  std::vector<KZPLAT::GenericMap> recording;       // 25
  std::vector<KZPLAT::GenericMap> callModeChange;  // 26
  std::vector<KZPLAT::GenericMap> ice;             // 27
  std::vector<KZPLAT::GenericMap> addCall;         // 29
  std::vector<KZPLAT::GenericMap> addState;        // 30
  std::vector<KZPLAT::GenericMap> reconn;          // 31
  std::vector<KZPLAT::GenericMap> videoFreeze;     // 36
  // The first media requests of the host, ms after the call record's start
  // and after the call connected; 0 until the first one.
  uint64_t firstVideoReqSinceStart = 0;
  uint64_t firstVideoReqSinceConnect = 0;
  uint64_t firstAudioReqSinceConnect = 0;
  // The call shared content: a media file, a desktop.
  bool contentMediaFile = false;
  bool contentDesktop = false;

  // The JSON call record that "kMsgCDRReport" carries; people and content
  // may be null (session missing), and out stays empty when there is nothing
  // to report. So far it writes the last-piece flag and the video-freeze
  // list; the call-record work adds the remaining keys and the sessions'
  // media statistics. On "KZSRV_PROC".
  void report(std::shared_ptr<KZPLAT::GenericMap>& out, MediaStatisticsBuilder* people,
              MediaStatisticsBuilder* content, bool lastPiece) const;
};

// The call-detail record of one call, filled on "KZSRV_PROC" by the call's
// owners through the numbered setters. A number a setter does not know is a
// programming error: it is reported and changes nothing.
class CDRBuilder {
 public:
  // The number of the video-freeze list among the record's fields.
  static constexpr int32_t kVideoFreezeField = 36;

  CDRBuilder() : _report(std::make_unique<CDRReport>()) {}
  ~CDRBuilder() = default;

  // Media started at startTime (platform clock, ms).
  void setCallStarted(uint64_t startTime) {
    _started = true;
    _startTime = startTime;
  }
  bool isCallStarted() const { return _started; }
  uint64_t getCallStartTime() const { return _startTime; }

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
  // The fields the call's owners fill directly (the first media requests).
  CDRReport& editCDRReport() { return *_report; }

 private:
  bool _started = false;
  uint64_t _startTime = 0;
  std::unique_ptr<CDRReport> _report;
};

}  // namespace KZSERVICE
