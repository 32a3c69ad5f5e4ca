/*
 * Turns the callbacks of one AV session's media chains, control messages and RTCP sessions into
 * events for the service's message processor. A callback fills a record, usually with the ids
 * given to the constructor, and passes it to publishMediaEvent, which wraps it in an event and
 * posts it. Roster callbacks first convert the engine's entries through shared helpers for device
 * type and mute state. The callbacks store nothing in the object, so they depend on no order among
 * themselves.
 */
#include "service/src/conference/AVSessionProxy.h"

#include <climits>
#include <cmath>
#include <utility>

#include "kzplat/src/Event.h"
#include "kzplat/src/Log.h"
#include "service/src/common/EventArgRecords.h"
#include "service/src/common/KZMessageProcessor.h"
#include "service/src/common/MediaEventRecords.h"
#include "service/src/util/KZServiceTypeConverter.h"

namespace KZSERVICE {

namespace {

const char proxyLogTag[] = "KZSRV";

// Selects the processor's entry point, post or postUrgent. Key frame requests, active speaker
// changes, ARR, audio payload changes and DTMF digits go urgently, the other events normally.
enum class Posting { kNormal, kUrgent };

// Builds the event, stores the record under `key` (the event's own name
// unless given) and hands a copy to the processor, which queues it on
// "KZSRV_PROC".
template <class T>
void publishMediaEvent(KZMessageProcessor* processor, const char* name, const T& record,
                       Posting posting = Posting::kNormal, const char* key = nullptr) {
  KZPLAT::Event event(name);
  // Whoever handles the event has to ask for the record under this same key. A different key
  // matters only for the bulk roster, which is stored under another event's name.
  event.args.setParam(key ? key : name, record);
  if (posting == Posting::kUrgent) {
    processor->postUrgent(event, nullptr);
  } else {
    processor->post(event, nullptr);
  }
}

// Truncated towards zero. Out of the int32 range the nearest bound, and 0
// for a value that is not a number: converting those is undefined.
int32_t wholeDecibels(float volumeDB) {
  // Has to be tested first: comparisons with NaN are false, so it would pass both bounds and reach
  // the conversion.
  if (std::isnan(volumeDB)) return 0;
  if (volumeDB <= -2147483648.0f) return INT32_MIN;
  // The bound is 2^31 because a float cannot hold INT32_MAX exactly. Values inside the range lose
  // their fraction, so -12.7 becomes -12.
  if (volumeDB >= 2147483648.0f) return INT32_MAX;
  return static_cast<int32_t>(volumeDB);
}

// The two mute flag bytes as one two-bit state.
uint8_t twoBitState(uint8_t low, uint8_t high) { return static_cast<uint8_t>((high << 1) | low); }

// The roster's device type: the name table's number, -1 for a name it lacks.
int32_t rosterDeviceType(const std::string& text) {
  // The converter's own marker for an unknown name is replaced, so records carry -1 whatever value
  // that marker has.
  const int32_t type = KZServiceTypeConverter::deviceTypeFromString(text);
  return type == KZServiceTypeConverter::kUnknownDeviceType ? -1 : type;
}

// The bulk form has plain mute flags made from flag4 and flag5 alone. With flag4 at 0 and flag6 at
// 1 audioMute is false here, whereas the endpoint map's entry holds 2.
UdpBulkRosterEntry toBulkRosterEntry(const KZME::RosterInfo& endpoint) {
  UdpBulkRosterEntry entry;
  entry.pid = endpoint.pid;
  entry.deviceType = rosterDeviceType(endpoint.deviceType);
  entry.deviceId = endpoint.epid;
  entry.displayName = endpoint.disName;
  entry.alias = endpoint.alias;
  entry.audioMute = endpoint.flag4 != 0;
  entry.videoMute = endpoint.flag5 != 0;
  return entry;
}

}  // namespace

// One line of log text for a roster entry. Most short keys match the field names that
// onEPMapReceived fills, which helps when comparing a log with a record.
std::string endpointToString(const KZME::RosterInfo& e) {
  auto flag = [](uint8_t value) { return value != 0 ? std::string("1") : std::string("0"); };
  // Only the alias's tail is logged.
  const std::string aliasTail = e.alias.size() > 5 ? e.alias.substr(e.alias.size() - 5) : e.alias;
  std::string text = "{";
  text += "dt:" + e.deviceType + ",";
  text += "di:" + e.epid + ",";
  text += "dn:" + e.disName + ",";
  text += "da:" + e.assoId + ",";
  text += "pi:" + std::to_string(e.pid) + ",";
  text += "ob:" + flag(e.flag0) + ",";
  text += "ff:" + flag(e.flag1) + ",";
  text += "la:" + flag(e.flag2) + ",";
  text += "hd:" + flag(e.flag8) + ",";
  text += "po:" + flag(e.flag9) + ",";
  text += "ori:" + std::to_string(e.code) + ",";
  // The state needs flag bytes of 0 or 1: flag4 = 1 with flag6 = 0 gives 1, the reverse gives 2,
  // both give 3. to_string widens the byte to int, so a digit is written and not a character.
  text += "am:" + std::to_string(twoBitState(e.flag4, e.flag6)) + ",";
  text += "vm:" + std::to_string(twoBitState(e.flag5, e.flag7)) + ",";
  text += "vmr=" + std::to_string(e.level4) + ",";
  text += "hi:" + e.hidRea + ",";
  text += "al:***" + aliasTail + ",";
  text += "ae:" + flag(e.flag3) + ",";
  text += "mr:" + std::to_string(e.value) + "}";
  return text;
}

// The processor is used without a null check on each publication, so it must be valid and must
// remain so for as long as callbacks can arrive.
AVSessionProxy::AVSessionProxy(KZMessageProcessor* msgProcessor, int32_t confId, int32_t sessionId, int32_t sType)
    : _msgProcessor(msgProcessor), _confId(confId), _sessionId(sessionId), _sType(sType) {}

AVSessionProxy::~AVSessionProxy() = default;

// --- Video send chain --------------------------------------------------------

void AVSessionProxy::onContentSceneChanged(uint32_t ssrc, uint32_t scene) {
  // The record takes scene before ssrc, the reverse of the parameters. Both are 32-bit numbers, so
  // swapping them would compile without complaint.
  publishMediaEvent(_msgProcessor, kMsgContentSceneChanged, ContentSceneChangedParam{scene, ssrc});
}

void AVSessionProxy::onRequestKeyFrame(uint32_t value, bool flag) {
  // This record names the session by type and has no session id, unlike the receive error below.
  publishMediaEvent(_msgProcessor, kMsgRequestKeyFrame, RequestKeyFrameParam{_confId, _sType, value, flag},
                    Posting::kUrgent);
}

// --- Video receive chain -----------------------------------------------------

void AVSessionProxy::onVideoRecvError(uint32_t first, uint32_t second) {
  publishMediaEvent(_msgProcessor, kMsgVideoRecvError,
                    VideoRecvErrorParam{_confId, _sessionId, _sType, first, second});
}

void AVSessionProxy::onAiFaceRecv(const KZME::AIParam& face) {
  // Filled field by field, since the record's result is set up from chosen members of the engine's
  // structure. A new member there does not reach the service until it is added here.
  AiFaceRecvParam record;
  record.confId = _confId;
  record.sessionId = _sessionId;
  record.sType = _sType;
  record.result.tag = face.tag;
  record.result.tagIndex = face.tagIndex;
  record.result.type = face.type;
  record.result.seq = face.seq;
  record.result.faces = face.faces;
  publishMediaEvent(_msgProcessor, kMsgAiFaceRecv, record);
}

void AVSessionProxy::onVideoStreamInfo(KZME::VideoStreamInfo& info) {
  // The parameter is a reference, so the caller's object is changed too. For session type 1 a
  // source id of 0 is published as 1; other types pass through unchanged.
  if (_sType == 1) ++info.sourceId;
  publishMediaEvent(_msgProcessor, kMsgVideoStreamInfo, info);
}

// --- Audio send chain --------------------------------------------------------

void AVSessionProxy::onHowlingDetected(bool detected) {
  publishMediaEvent(_msgProcessor, kMsgHowlingDetected, HowlingDetectedParam{_sessionId, _sType, detected});
}

void AVSessionProxy::onMicClippingDetected() {
  publishMediaEvent(_msgProcessor, kMsgMicClippingDetected, MicClippingDetectedParam{_sessionId});
}

void AVSessionProxy::onSetMicVolumeRequest(float volumeDB) {
  // The service's record holds whole decibels; the fraction is dropped.
  publishMediaEvent(_msgProcessor, kMsgSetMicVolumeRequest,
                    MicVolumeRequestParam{_sessionId, _sType, wholeDecibels(volumeDB)});
}

void AVSessionProxy::onBestMicChangeRequest(uint32_t bestMic) {
  // Here the record's number is signed while the callback's is not, hence the explicit cast, which
  // braces would otherwise reject as narrowing.
  publishMediaEvent(_msgProcessor, kMsgBestMicChangeRequest,
                    BestMicChangeRequestParam{_sessionId, _sType, static_cast<int32_t>(bestMic)});
}

void AVSessionProxy::onAudioInputException(uint8_t exception) {
  // The record is shared with the capture callback, whose key field this
  // publisher leaves 0.
  publishMediaEvent(_msgProcessor, kMsgAudioInputException,
                    AudioInputExceptionParam{_sessionId, _sType, 0, exception});
}

void AVSessionProxy::onMicOutEnergyReport(uint32_t energy) {
  publishMediaEvent(_msgProcessor, kMsgMicOutEnergyReport,
                    MicOutEnergyReport{_sessionId, static_cast<int32_t>(energy)});
}

void AVSessionProxy::onActiveAudioDeviceSrcChanged(const KZME::AudioDeviceSource& source, uint32_t value) {
  // Carries the session id but no session type, so a handler has to tell sessions apart by id.
  publishMediaEvent(_msgProcessor, kMsgActiveAudioDeviceSrcChanged,
                    ActiveAudioDeviceSrcChanged{_sessionId, source, value});
}

void AVSessionProxy::onUpLinkBandwidthChange(uint32_t bandwidth) {
  // Both directions share one event and one record. The third field tells them apart: 0 for the
  // uplink here, 1 for the downlink below.
  publishMediaEvent(_msgProcessor, kMsgBandwidthChange, BandwidthChangeParam{_confId, _sessionId, 0, bandwidth});
}

void AVSessionProxy::onDownLinkBandwidthChange(uint32_t bandwidth) {
  publishMediaEvent(_msgProcessor, kMsgBandwidthChange, BandwidthChangeParam{_confId, _sessionId, 1, bandwidth});
}

// --- Audio receive chain -----------------------------------------------------

void AVSessionProxy::onActiveSpeakerChanged(uint32_t ssrc) {
  // The low six bits of the ssrc are cleared, so 0x1234567F is published as 0x12345640. Sources
  // that differ only in those bits are reported as the same speaker, and a handler must mask its
  // own ssrc before comparing.
  publishMediaEvent(_msgProcessor, kMsgActiveSpeakerChanged,
                    ActiveSpeakerChangedParam{_confId, _sessionId, _sType, ssrc & 0xFFFFFFC0u}, Posting::kUrgent);
}

void AVSessionProxy::onSendARR(uint32_t num, uint32_t repeat) {
  publishMediaEvent(_msgProcessor, kMsgSendARR, SendARRParam{_confId, _sessionId, _sType, num, repeat},
                    Posting::kUrgent);
}

void AVSessionProxy::onAudioPayloadChanged(uint32_t payloadType) {
  publishMediaEvent(_msgProcessor, kMsgAudioPaylaodChanged,
                    AudioPayloadChangedParam{_confId, _sessionId, _sType, payloadType}, Posting::kUrgent);
}

void AVSessionProxy::onDTMFDetected(char digit) {
  // Only the digit travels; the event does not say which conference or session it came from.
  publishMediaEvent(_msgProcessor, kMsgDTMFDetected, DTMFDetectedParam{digit}, Posting::kUrgent);
}

// --- H.224 control-message chain ---------------------------------------------

void AVSessionProxy::onFeccRequestReceived(uint32_t ssrc, uint32_t action, uint32_t value, uint32_t timeout,
                                           bool flag) {
  publishMediaEvent(_msgProcessor, kMsgFeccRequestReceived,
                    FeccRequestReceivedParam{_confId, _sessionId, _sType, ssrc, action, value, timeout, flag});
}

// Logs and converts the whole list into a single event. Entries keep the order received, and an
// empty list is published as well, with total as given.
void AVSessionProxy::onEPMapReceived(std::vector<KZME::RosterInfo> endpoints, uint32_t total) {
  KZPLAT::log(proxyLogTag, KZPLAT::kLogInfo, "EPMap: cid:%d, sid:%d, total:%u, subSeq:%u, curnum:%u", _confId,
              _sessionId, total, 0u, static_cast<unsigned>(endpoints.size()));
  UdpRosterParam record;
  record.confId = _confId;
  record.sessionId = _sessionId;
  record.sType = _sType;
  record.total = total;
  // The list is not split into parts here, so the sequence number is fixed at 0, as in the log
  // line above.
  record.subSeq = 0;
  record.entries.reserve(endpoints.size());
  for (size_t i = 0; i < endpoints.size(); ++i) {
    const KZME::RosterInfo& e = endpoints[i];
    KZPLAT::log(proxyLogTag, KZPLAT::kLogInfo, "\t%s", endpointToString(e).c_str());
    ParticipantInfo entry;
    entry.deviceType = rosterDeviceType(e.deviceType);
    entry.displayName = e.disName;
    entry.alias = e.alias;
    entry.deviceId = e.epid;
    entry.da = e.assoId;
    entry.hi = e.hidRea;
    entry.pid = e.pid;
    // The position in the received list, starting at 0.
    entry.index = static_cast<uint32_t>(i);
    entry.ori = e.code;
    // Unlike the yes-or-no fields below, the mute fields keep two flags each, so values from 0 to
    // 3 can occur and a handler should not compare them with 1 alone.
    entry.audioMute = twoBitState(e.flag4, e.flag6);
    entry.videoMute = twoBitState(e.flag5, e.flag7);
    entry.vmr = e.level4;
    entry.ob = e.flag0 != 0;
    // Relies on the conversion above. An unknown device type is -1 and so does not count as a
    // telephone.
    entry.isTel = entry.deviceType == 3;  // "tel"
    entry.ff = e.flag1 != 0;
    entry.la = e.flag2 != 0;
    entry.hd = e.flag8 != 0;
    entry.po = e.flag9 != 0;
    entry.ae = e.flag3 != 0;
    entry.extra = e.multiGroupInfo;
    // The entry is not used after this, so its strings can be moved and not copied.
    record.entries.push_back(std::move(entry));
  }
  publishMediaEvent(_msgProcessor, kMsgUdpRosterReceived, record);
}

// Publishes an incremental roster: new and changed participants as converted entries, deleted ones
// as bare numbers. Whether it replaces the roster or amends it is left to the handler, which gets
// isFull unchanged.
void AVSessionProxy::onBulkRosterReceived(bool isFull, const std::vector<KZME::RosterInfo>& added,
                                          const std::vector<KZME::RosterInfo>& changed,
                                          const std::vector<uint32_t>& deleted, uint32_t total) {
  KZPLAT::log(proxyLogTag, KZPLAT::kLogInfo,
              "BulkRoster: cid:%d, sid:%d, isFull:%d, addSize:%d, chgSize:%d, delSize:%d, total:%u", _confId,
              _sessionId, isFull ? 1 : 0, static_cast<int>(added.size()), static_cast<int>(changed.size()),
              static_cast<int>(deleted.size()), total);
  // This type differs from the endpoint map's record although both are stored under the same key.
  // A handler must go by the event's name to know which of the two it is reading.
  UdpBulkRosterParam record;
  record.confId = _confId;
  record.sessionId = _sessionId;
  record.isFull = isFull;
  record.total = total;
  record.added.reserve(added.size());
  for (const KZME::RosterInfo& e : added) record.added.push_back(toBulkRosterEntry(e));
  record.changed.reserve(changed.size());
  for (const KZME::RosterInfo& e : changed) record.changed.push_back(toBulkRosterEntry(e));
  record.deleted = deleted;
  // Its subscribers read the record under the endpoint map's name.
  publishMediaEvent(_msgProcessor, kMsgUdpBulkRosterReceived, record, Posting::kNormal, kMsgUdpRosterReceived);
}

void AVSessionProxy::onMcuStreamRequestReceived(std::vector<MCUStreamReq> requests) {
  UdpMcuStreamRequestReceivedParam record;
  record.confId = _confId;
  record.sessionId = _sessionId;
  record.sType = _sType;
  // The list was taken by value, so it can be moved into the record without touching the caller's
  // data.
  record.requests = std::move(requests);
  publishMediaEvent(_msgProcessor, kMsgUdpMcuStreamRequestReceived, record);
}

void AVSessionProxy::onConfParamReceived(uint16_t type, uint16_t value1, uint16_t value2) {
  publishMediaEvent(_msgProcessor, kMsgUdpConfParamReceived,
                    UdpConfParamReceivedParam{_confId, _sessionId, _sType, type, value1, value2});
}

void AVSessionProxy::onBroadcastRecv(uint32_t type, const std::string& msg) {
  publishMediaEvent(_msgProcessor, kMsgBroadcastRecv, BroadcastRecvParam{_confId, _sessionId, _sType, type, msg});
}

void AVSessionProxy::onSetSessionResourceReceived(const KZME::SessionResource& resource) {
  // Identifies the conference only. The record has no session id, and neither has the unicast
  // message's below.
  publishMediaEvent(_msgProcessor, kMsgUdpSetSessionResourceReceived,
                    UdpSetSessionResourceReceivedParam{_confId, resource});
}

void AVSessionProxy::onUnicastRecv(const std::string& shortString, const std::string& longString) {
  publishMediaEvent(_msgProcessor, kMsgUnicastRecv, UnicastRecvParam{_confId, shortString, longString});
}

// --- RTCP sessions -----------------------------------------------------------

void AVSessionProxy::onRtcpReportReceived(KZNW::IRTCPSession* session, const KZNW::RtpStatisticsMap& sendStatistics,
                                          const KZNW::RtpStatisticsMap& recvStatistics) {
  // The session goes in as the pointer received, and nothing here extends its life. As the event
  // is handled later from a queue, the session must still exist when a handler uses it; the same
  // holds for the other RTCP events below.
  publishMediaEvent(_msgProcessor, kMsgRtcpReportReceived,
                    RtcpReportReceivedParam{_confId, _sessionId, _sType, session, sendStatistics, recvStatistics});
}

void AVSessionProxy::onTMMBRReceived(KZNW::IRTCPSession* session, uint32_t ssrc, uint32_t bitrate,
                                     uint16_t overhead) {
  publishMediaEvent(_msgProcessor, kMsgTMMBRReceived,
                    TMMBRReceivedParam{_confId, _sessionId, _sType, session, ssrc, bitrate, overhead});
}

void AVSessionProxy::onTMMBNReceived(KZNW::IRTCPSession* session, uint32_t ssrc, uint32_t bitrate,
                                     uint16_t overhead) {
  // Uses the same record type as the TMMBR event, so only the event's name separates a
  // notification from a request.
  publishMediaEvent(_msgProcessor, kMsgTMMBNReceived,
                    TMMBRReceivedParam{_confId, _sessionId, _sType, session, ssrc, bitrate, overhead});
}

// Published under the SFR event with just the media ssrc and the count. The two package levels,
// the redundancy maximum and the ptime level are dropped, so a handler cannot act on them.
void AVSessionProxy::onARRReqReceived(KZNW::IRTCPSession* session, uint32_t mediaSsrc, uint8_t /*mainPkgLevel*/,
                                      uint8_t /*redundantPkgLevel*/, uint8_t count, uint8_t /*maxRedundantNum*/,
                                      uint8_t /*ptimeLevel*/) {
  publishMediaEvent(_msgProcessor, kMsgSFRReceived,
                    SFRReceivedParam{_confId, _sessionId, _sType, session, mediaSsrc, count});
}

void AVSessionProxy::onDBRReceived(KZNW::IRTCPSession* session, uint8_t dbrType, uint16_t sequence,
                                   uint16_t bitrate, uint16_t duration, uint8_t flag) {
  // Sequence, bitrate, duration and flag are forwarded as received, without a range check or a
  // change of unit.
  publishMediaEvent(_msgProcessor, kMsgDBRReceived,
                    DBRReceivedParam{_confId, _sessionId, _sType, session, dbrType, sequence, bitrate, duration, flag});
}

}  // namespace KZSERVICE
