#include "service/src/statistics/CDRBuilder.h"

#include <cinttypes>

#include "kzplat/src/Assert.h"
#include "kzplat/src/Log.h"

namespace KZSERVICE {

namespace {

constexpr const char* cdrBuilderLogTag = "KZSRV";
constexpr const char* cdrBuilderSource = "conference/CdrBuilder";

}  // namespace

void CDRBuilder::setCDRParam(int32_t param, const std::string& value) {
  if (!_report) return;
  CDRReport& r = *_report;
  switch (param) {
    case 4: r.meetingId = value; return;
    case 9: r.callerUri = value; return;
    case 10: r.calleeUri = value; return;
    case 12: r.callId = value; return;
    case 14: r.localType = value; return;
    case 19: r.disconnectReason = value; return;
    case 32: r.natType = value; return;
    case 33: r.natAddr = value; return;
    case 35: r.subType = value; return;
    default: break;
  }
  KZPLAT::assertFailed(cdrBuilderSource, __LINE__);
  KZPLAT::log(cdrBuilderLogTag, KZPLAT::kLogError, "unknown CDR param:%d, %s", param, value.c_str());
}

void CDRBuilder::setCDRParam(int32_t param, int64_t value) {
  CDRReport& r = *_report;
  switch (param) {
    case 6: r.callMode = static_cast<int32_t>(static_cast<uint32_t>(value)); return;
    case 13: r.callType = static_cast<int32_t>(static_cast<uint32_t>(value)); return;
    case 34: r.natSymmStep = static_cast<int32_t>(static_cast<uint32_t>(value)); return;
    case 16: r.connectTime = static_cast<uint64_t>(value); return;
    default: break;
  }
  KZPLAT::assertFailed(cdrBuilderSource, __LINE__);
  KZPLAT::log(cdrBuilderLogTag, KZPLAT::kLogError, "unknown CDR param:%d, %" PRId64, param, value);
}

void CDRBuilder::setCDRParam(int32_t param, bool value) {
  CDRReport& r = *_report;
  switch (param) {
    case 8: r.caller = value; return;
    case 15: r.callConnect = value; return;
    default: break;
  }
  KZPLAT::assertFailed(cdrBuilderSource, __LINE__);
  KZPLAT::log(cdrBuilderLogTag, KZPLAT::kLogError, "unknown CDR param:%d, %d", param, value ? 1 : 0);
}

void CDRBuilder::setCDRParam(int32_t param, const KZPLAT::GenericMap& entry) {
  CDRReport& r = *_report;
  std::vector<KZPLAT::GenericMap>* list = nullptr;
  switch (param) {
    case 24: list = &r.mediaMute; break;
    case 25: list = &r.recording; break;
    case 26: list = &r.callModeChange; break;
    case 27: list = &r.ice; break;
    case 29: list = &r.addCall; break;
    case 30: list = &r.addState; break;
    case 31: list = &r.reconn; break;
    default: break;
  }
  if (!list) {
    KZPLAT::assertFailed(cdrBuilderSource, __LINE__);
    KZPLAT::log(cdrBuilderLogTag, KZPLAT::kLogError, "unknown CDR param:%d", param);
    return;
  }
  list->push_back(entry);
}

void CDRBuilder::setCDRParam(int32_t param, const std::vector<KZPLAT::GenericMap>& list) {
  if (param == kVideoFreezeField) {
    _report->videoFreeze = list;
    return;
  }
  KZPLAT::assertFailed(cdrBuilderSource, __LINE__);
  KZPLAT::log(cdrBuilderLogTag, KZPLAT::kLogError, "unknown CDR param:%d, list", param);
}

void CDRReport::report(std::shared_ptr<KZPLAT::GenericMap>& out, MediaStatisticsBuilder* people,
                       MediaStatisticsBuilder* content, bool lastPiece) const {
  (void)people, (void)content;
  auto map = std::make_shared<KZPLAT::GenericMap>();
  map->setBoolean("last_piece", lastPiece);
  map->setObjectArray("video_freeze", videoFreeze);
  out = std::move(map);
}

}  // namespace KZSERVICE
