/*
 * Gathers the facts of one call and turns them into the map behind its JSON call record.
 * CDRBuilder owns a single CDRReport, and its setCDRParam overloads route a numbered value to a
 * field or an entry to an event list. The report step writes fields, duration and lists into a
 * fresh map, then empties the lists that describe one period, so it can run again during the same
 * call and cover only newer events. CDRParam wraps the finished JSON text with its labels and
 * time, and the name functions turn numeric modes and types into the record's words.
 */
#include "service/src/statistics/CDRBuilder.h"

#include <cinttypes>

#include "kzplat/src/Assert.h"
#include "kzplat/src/Clock.h"
#include "kzplat/src/Log.h"
#include "kzplat/src/Utils.h"
#include "service/src/conference/MediaStatisticsBuilder.h"
#include "service/src/util/SDKSettingsManager.h"
#include "service/src/util/SettingsKeyTable.h"

namespace KZSERVICE {

namespace {

constexpr const char* cdrLogTag = "KZSRV";
constexpr const char* cdrBuilderSource = "conference/CdrBuilder";
constexpr const char* cdrNamesSource = "statistics/Cdr";
// The record's times are shown in the call-record service's own zone.
constexpr int16_t cdrRecordHourOffset = 8;
constexpr char cdrJoinConferenceReason[] = "JOIN_CONFERENCE";
constexpr char cdrNetworkSignalStrengthKey[] = "keyNetworkSignalStrength";

// The offset is asked for on each call, so the text follows the machine's current zone, unlike the
// start and end times in report, which use cdrRecordHourOffset.
std::string cdrLocalTimeText(const KZPLAT::Date& date) {
  return date.toString(static_cast<int16_t>(KZPLAT::Date::localHourOffset()));
}

// Writes a reported event list under its key when it holds anything, then
// forgets it: a later report of the same record carries only what came since.
void moveCdrListInto(KZPLAT::GenericMap& out, const char* key, std::vector<KZPLAT::GenericMap>& list) {
  if (list.empty()) return;
  out.setObjectArray(key, list);
  list.clear();
}

// A zero count writes no key, so the key's presence alone tells that entries were lost. The reset
// goes with clearing the matching list: both begin the next period from nothing.
void moveCdrDroppedInto(KZPLAT::GenericMap& out, const char* key, uint32_t& dropped) {
  if (dropped == 0) return;
  out.setInteger(key, dropped);
  dropped = 0;
}

}  // namespace

// --- Names ----------------------------------------------------------------------------------

std::string cdrCallModeName(int32_t mode) {
  // The position is the mode number, so the order must stay: 4 gives "tel", 8 gives
  // "device_detection". A new name belongs at the end, where the size-based bound below picks it
  // up.
  static const char* const names[] = {"audio_video", "audio_only",   "observer",    "observered",      "tel",
                                      "emergency",   "content_only", "av_inactive", "device_detection"};
  if (mode >= 0 && mode < static_cast<int32_t>(sizeof(names) / sizeof(names[0]))) return names[mode];
  KZPLAT::assertFailed(cdrNamesSource, __LINE__);
  return std::string();
}

std::string cdrCallTypeName(int32_t type) {
  if (type == 0) return "p2p";
  if (type == 1) return "mp";
  KZPLAT::assertFailed(cdrNamesSource, __LINE__);
  return std::string();
}

std::string cdrMediaTypeName(int32_t type) {
  // The numbers are not consecutive: 1 has no name and ends in the assertion and the empty text.
  if (type == 0) return "video";
  if (type == 2) return "audio";
  KZPLAT::assertFailed(cdrNamesSource, __LINE__);
  return std::string();
}

// --- CDRParam -----------------------------------------------------------------------------

CDRParam::CDRParam()
    : type("UNKNOWN_TYPE"),
      module("UNKNOWN_MODULE"),
      content("UNKNOWN_CONTENT"),
      details("UNKNOWN_DETAILS"),
      date(KZPLAT::Date::now()) {
  // Filled in the body because time is declared before date: in the initializer list it would be
  // built from a date not yet constructed.
  time = cdrLocalTimeText(date);
}

CDRParam::CDRParam(const std::string& json)
    : type("CDR"), module("SDK"), content("CDR"), details(json), date(KZPLAT::Date::now()) {
  time = cdrLocalTimeText(date);
}

// Keeps the stored time text, while date is the moment of reading back, so the two normally differ
// for a stored record.
CDRParam::CDRParam(int32_t storedId, const std::string& json, const std::string& storedTime)
    : type("CDR"),
      time(storedTime),
      module("SDK"),
      content("CDR"),
      details(json),
      date(KZPLAT::Date::now()),
      id(storedId) {}

// --- CDRBuilder -----------------------------------------------------------------------------

CDRReport::CDRReport() : creationTime(KZPLAT::Date::now().getMilliseconds()) {}

CDRBuilder::CDRBuilder() : _report(std::make_unique<CDRReport>()) {}

CDRBuilder::~CDRBuilder() { _report.reset(); }

// Sets flag and time together, because report counts a duration from connectTime as soon as
// callConnect is true. The time must come from the clock that KZPLAT::currentTimeMs reads, since
// report subtracts one from the other.
void CDRBuilder::setCallStarted(uint64_t startTime) {
  if (!_report) return;
  _report->callConnect = true;
  _report->connectTime = startTime;
}

void CDRBuilder::setCDRParam(int32_t param, const std::string& value) {
  if (!_report) return;
  CDRReport& r = *_report;
  // A known number returns from its case, so only an unknown one reaches the assertion and the log
  // line after the switch.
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
  KZPLAT::log(cdrLogTag, KZPLAT::kLogError, "unknown CDR param:%d, %s", param, value.c_str());
}

void CDRBuilder::setCDRParam(int32_t param, int64_t value) {
  CDRReport& r = *_report;
  switch (param) {
    // Going through uint32_t keeps just the low 32 bits: 0x100000002 becomes 2. The connect time
    // below needs its full width.
    case 6: r.callMode = static_cast<int32_t>(static_cast<uint32_t>(value)); return;
    case 13: r.callType = static_cast<int32_t>(static_cast<uint32_t>(value)); return;
    case 34: r.natSymmStep = static_cast<int32_t>(static_cast<uint32_t>(value)); return;
    case 16: r.connectTime = static_cast<uint64_t>(value); return;
    default: break;
  }
  KZPLAT::assertFailed(cdrBuilderSource, __LINE__);
  KZPLAT::log(cdrLogTag, KZPLAT::kLogError, "unknown CDR param:%d, %" PRId64, param, value);
}

void CDRBuilder::setCDRParam(int32_t param, bool value) {
  CDRReport& r = *_report;
  switch (param) {
    case 8: r.caller = value; return;
    // Changes the flag alone; connectTime stays as it is, unlike in setCallStarted.
    case 15: r.callConnect = value; return;
    default: break;
  }
  KZPLAT::assertFailed(cdrBuilderSource, __LINE__);
  KZPLAT::log(cdrLogTag, KZPLAT::kLogError, "unknown CDR param:%d, %d", param, value ? 1 : 0);
}

void CDRBuilder::setCDRParam(int32_t param, const KZPLAT::GenericMap& entry) {
  CDRReport& r = *_report;
  // The switch only picks the target list; the append is shared below. A non-null dropped marks a
  // list with a bound, so lists without a counter grow until report empties them, if it does.
  std::vector<KZPLAT::GenericMap>* list = nullptr;
  uint32_t* dropped = nullptr;
  switch (param) {
    case 24: list = &r.mediaMute; break;
    case 25: list = &r.recording; break;
    case 26: list = &r.callModeChange; break;
    case 27: list = &r.ice; dropped = &r.iceDropped; break;
    case 29: list = &r.addCall; break;
    case 30: list = &r.addState; break;
    case 31: list = &r.reconn; dropped = &r.reconnDropped; break;
    default: break;
  }
  if (!list) {
    KZPLAT::assertFailed(cdrBuilderSource, __LINE__);
    KZPLAT::log(cdrLogTag, KZPLAT::kLogError, "unknown CDR param:%d", param);
    return;
  }
  // With 64 entries held, the 65th is counted instead of stored. Once report has emptied the list
  // and zeroed the count, entries are accepted again.
  if (dropped != nullptr && list->size() >= CDRReport::kPeerEventLimit) {
    // One line at the first drop of a report and at every hundredth.
    if ((*dropped)++ % 100 == 0) {
      // The test used the count before the increment, so these lines show 1, 101, 201 and so on.
      KZPLAT::log(cdrLogTag, KZPLAT::kLogWarning, "CDR param %d: list full, %u entries dropped", param,
                  static_cast<unsigned>(*dropped));
    }
    return;
  }
  list->push_back(entry);
}

void CDRBuilder::setCDRParam(int32_t param, const std::vector<KZPLAT::GenericMap>& list) {
  if (param == kVideoFreezeField) {
    // Replaces the earlier list, so the caller must pass the complete list each time and not just
    // the new entries.
    _report->videoFreeze = list;
    return;
  }
  KZPLAT::assertFailed(cdrBuilderSource, __LINE__);
  KZPLAT::log(cdrLogTag, KZPLAT::kLogError, "unknown CDR param:%d", param);
}

// --- Report ---------------------------------------------------------------------------------

void CDRReport::report(std::shared_ptr<KZPLAT::GenericMap>& out, MediaStatisticsBuilder* people,
                       MediaStatisticsBuilder* content, bool lastPiece) {
  auto map = std::make_shared<KZPLAT::GenericMap>();
  // Shared with the caller before anything can return, so the early exit still hands over an empty
  // map, and later writes through m reach the caller.
  out = map;
  KZPLAT::log(cdrLogTag, KZPLAT::kLogInfo, "CDRReport::report enter");
  // Must come before any change to the record: a call ending this way uses up no sequence number
  // and keeps its lists and connect time.
  if (disconnectReason == cdrJoinConferenceReason) {
    KZPLAT::log(cdrLogTag, KZPLAT::kLogInfo, "CDRReport::report return as callDisReason");
    return;
  }

  SDKSettings& settings = SDKSettingsManager::getInstance().settings();
  KZPLAT::GenericMap& m = *map;
  m.setString(CDRKey::cdrVersion, version);
  const std::string machineType = settings.getString(SettingsKey::KEY_VESK_MACHINE_TYPE);
  // This key is left out when the text is empty, while the other texts are written even if empty.
  if (!machineType.empty()) m.setString(CDRKey::veskMachineType, machineType);
  // The first written piece carries 0, the next 1, so gaps show a lost piece.
  m.setInteger(CDRKey::sequenceNum, sequenceNum++);
  m.setBoolean(CDRKey::lastPiece, lastPiece);
  m.setBoolean(CDRKey::caller, caller);
  m.setString(CDRKey::callerUri, callerUri);
  m.setString(CDRKey::calleeUri, calleeUri);
  m.setString(CDRKey::callId, callId);
  m.setStringArray(CDRKey::moreUris, moreUris);
  m.setBoolean(CDRKey::callConnect, callConnect);
  m.setString(CDRKey::callMode, cdrCallModeName(callMode));
  m.setString(CDRKey::callType, cdrCallTypeName(callType));
  m.setString(CDRKey::localType, localType);
  m.setString(CDRKey::callDisconnectReason, disconnectReason);
  m.setString(CDRKey::meetingId, meetingId);
  m.setString(CDRKey::natType, natType);
  m.setString(CDRKey::natAddr, natAddr);
  m.setInteger(CDRKey::natSymmStep, natSymmStep);
  m.setString(CDRKey::deviceModel, settings.getString(SettingsKey::KEY_DEVICE_MODEL));
  m.setString(CDRKey::netType, settings.getString(SettingsKey::KEY_NET_TYPE));
  m.setString(CDRKey::netKey, settings.getString(SettingsKey::KEY_NET_KEY));
  m.setString(CDRKey::location, settings.getString(SettingsKey::location));
  m.setInteger(CDRKey::firstVideo, static_cast<int64_t>(firstVideoReqSinceConnect));
  m.setInteger(CDRKey::firstAudio, static_cast<int64_t>(firstAudioReqSinceConnect));
  m.setString(CDRKey::veskSubType, subType);
  m.setBoolean(CDRKey::usedMediaFileDualstream, contentMediaFile);
  m.setBoolean(CDRKey::usedDesktopShareDualstream, contentDesktop);
  // Read from the status manager's settings, not from the SDK settings used above, and turned from
  // text into a number.
  m.setInteger(CDRKey::netStrength, KZPLAT::stringToInt(SDKStatusManager::getInstance().settings().getString(
                                        cdrNetworkSignalStrengthKey)));

  KZPLAT::GenericMap duration;
  // The start is the record's creation in every piece, even though the duration below covers only
  // the time since the previous piece.
  duration.setString(CDRKey::time, KZPLAT::Date::fromMilliseconds(creationTime).toSecondString(cdrRecordHourOffset));
  duration.setString(CDRKey::endTime, KZPLAT::Date::now().toSecondString(cdrRecordHourOffset));
  int64_t seconds = 0;
  if (callConnect) {
    const uint64_t now = KZPLAT::currentTimeMs();
    // Whole seconds plus one, so a connected call never reports 0: 400 ms gives 1 and 2500 ms
    // gives 3. A call that never connected keeps 0.
    seconds = static_cast<int64_t>((now - connectTime) / 1000 + 1);
    // Uses the same reading as the subtraction, so no time between two pieces is lost or counted
    // twice.
    connectTime = now;
  }
  duration.setInteger(CDRKey::duration, seconds);
  m.setObject(CDRKey::callDuration, duration);

  moveCdrListInto(m, CDRKey::callModeChange, callModeChange);
  moveCdrListInto(m, CDRKey::mediaMute, mediaMute);
  moveCdrListInto(m, CDRKey::ice, ice);
  moveCdrDroppedInto(m, CDRKey::iceDropped, iceDropped);
  moveCdrListInto(m, CDRKey::recording, recording);
  // States travel only beside new calls: with addCall empty the whole mpcall object is left out
  // and the states wait for a later piece.
  if (!addCall.empty()) {
    // The member states stay: they describe the callees added so far, not
    // one reporting period.
    KZPLAT::GenericMap mpcall;
    mpcall.setObjectArray(CDRKey::addcall, addCall);
    if (!addState.empty()) mpcall.setObjectArray(CDRKey::addstate, addState);
    m.setObject(CDRKey::mpcall, mpcall);
    addCall.clear();
  }
  moveCdrListInto(m, CDRKey::reconn, reconn);
  moveCdrDroppedInto(m, CDRKey::reconnDropped, reconnDropped);

  // A missing session or a call that is not connected leaves the key out and does not touch the
  // reporter, whose statistics restart once read.
  if (people && callConnect) {
    KZPLAT::GenericMap media;
    people->reportNetworkStatus(media);
    m.setObject(CDRKey::media, media);
  }
  if (content && callConnect) {
    KZPLAT::GenericMap media;
    content->reportNetworkStatus(media);
    m.setObject(CDRKey::mediaDualStream, media);
  }
  // Written even when empty and not cleared: the list goes into each piece until the setter
  // replaces it.
  m.setObjectArray(CDRKey::videoFreeze, videoFreeze);
}

}  // namespace KZSERVICE
