// What an AV session reports of its statistics: the quality summary and
// the statistics start message to the conference server, the network dump
// upload, the call record's network section and the answers to the
// statistics collector's queries.
#include <string>
#include <vector>

#include "kzplat/src/Clock.h"
#include "kzplat/src/GenericMap.h"
#include "kzplat/src/Log.h"
#include "media_engine/include/EngineConfig.h"
#include "media_engine/include/IProcChain.h"
#include "media_engine/include/StatisticsText.h"
#include "media_engine/include/ControlMessageRecords.h"
#include "service/src/common/IKZServiceListener.h"
#include "service/src/common/KZMessageProcessor.h"
#include "service/src/common/NetworkMonitor.h"
#include "service/src/conference/AVSession.h"
#include "service/src/util/SDKSettingsManager.h"
#include "service/src/util/SettingsKeyTable.h"

namespace KZSERVICE {
namespace {

// Goes into the start message and, through _statisticsStartFlag, into the startFlag of the
// statistics sent after it.
constexpr uint8_t statisticsStartFlagValue = 8;
constexpr char statsLogTagOfSession[] = "KZSRV";
constexpr uint32_t netDumpCollectDelayMs = 10000;
constexpr uint32_t poorPlcPct = 5;         // above: poor
constexpr uint32_t poorPixelRatioPct = 60;  // below: poor
constexpr int64_t netDumpVersion = 2;

// The fallback stands in only for a key that is not there: a stored empty text comes back empty,
// not as "unknown".
std::string statsTextOr(const char* key, const char* fallback) {
  SDKSettings& settings = SDKSettingsManager::getInstance().settings();
  return settings.hasKey(key) ? settings.getString(key) : std::string(fallback);
}

KZME::McuStatistics::Stream mcuStreamOf(const MediaStatisticsSummary::Resolution& resolution) {
  KZME::McuStatistics::Stream stream;
  stream.width = static_cast<uint16_t>(resolution.width);
  stream.height = static_cast<uint16_t>(resolution.height);
  stream.streamCount = static_cast<uint8_t>(resolution.streamCount);
  stream.frameRate = static_cast<uint8_t>(resolution.frameRate);
  return stream;
}

// Copies the summary field by field, so a new figure reaches the server only once it has a line
// here too. The casts narrow to the record's fields: one byte for lipSync and the energies, two
// for the freeze times.
KZME::McuStatistics mcuStatisticsOf(const MediaStatisticsSummary& summary, const char* streamKind) {
  KZME::McuStatistics out;
  out.startFlag = summary.startFlag;
  out.lipSync = static_cast<uint8_t>(summary.lipSync);
  out.captureEnergy = static_cast<uint8_t>(summary.captureEnergy);
  out.audioRecvDelay = summary.audioRecvDelay;
  out.renderEnergy = static_cast<uint8_t>(summary.renderEnergy);
  out.audioSendDelay = summary.audioSendDelay;
  out.plcPct = summary.plcPct;
  out.audioRecvLost = summary.audioRecvLost;
  for (const MediaStatisticsSummary::Resolution& r : summary.recvResolutions) out.recvStreams.push_back(mcuStreamOf(r));
  for (const MediaStatisticsSummary::Resolution& r : summary.sendResolutions) out.sendStreams.push_back(mcuStreamOf(r));
  out.videoSendDelay = summary.videoSendDelay;
  out.videoRecvDelay = summary.videoRecvDelay;
  out.videoRecvLost = summary.videoRecvLost;
  out.videoRecvJitter = summary.recvJitter;
  out.peopleRxPxRatio = summary.pvrxPxRatio;
  out.contentRxPxRatio = summary.cvrxPxRatio;
  out.maxLayoutFreezeTime = static_cast<uint16_t>(summary.maxLayoutFreezeTime);
  out.maxOtherFreezeTime = static_cast<uint16_t>(summary.maxOtherFreezeTime);
  out.audioDownLinkBw = summary.audioDownLinkBw;
  out.videoDownLinkBw = summary.vidoeDownLinkBw;
  out.upLinkTotalBw = summary.upLinkTotalBw;
  out.downLinkTotalBw = summary.downLinkTotalBw;
  out.downMinExpectedBw = summary.downMinExpectedBw;
  out.downMaxExpectedBw = summary.downMaxExpectedBw;
  out.upExpectedBw = summary.upExpectedBw;
  out.streamKind = streamKind;
  return out;
}

}  // namespace

// One statistics step: it narrows the figures to this session's streams, feeds them to
// _mediaStatistics and _summarizer, and decides from the summary on the network dump, the start
// message and the statistics message, in that order.
void AVSession::collectNetStatus(const CollectedStatistics& statistics, const MediaStatisticsSnapshot& figures,
                                 bool reportFlag, const ParticipantMap& participants) {
  const std::string pairing = statsTextOr(SettingsKey::deviceParingId, "");
  // A pairing id keeps the reports going without chains; only without one does an idle session
  // stop here, before its state is touched.
  if (pairing.empty()) {
    // The main session is judged by its audio chains alone: while neither ATX nor ARX is started
    // it counts as idle, whatever its video does.
    const bool idle = _isMainSession ? !_procChainManager.isATXStarted() && !_procChainManager.isARXStarted()
                                     : !hasActiveProcChain();
    if (idle) return;
  }

  MediaStatisticsSnapshot snapshot = figures;
  const auto entry = statistics.sessionCache.find(std::to_string(_sessionParam.sid));
  if (entry != statistics.sessionCache.end()) {
    snapshot.videoTxStreams = entry->second.videoTxStreams;
    snapshot.videoRxStreams = entry->second.videoRxStreams;
    snapshot.audioTxStreams = entry->second.audioTxStreams;
    snapshot.audioRxStreams = entry->second.audioRxStreams;
  } else {
    // Without a cache entry the lists are emptied, or streams that came in with figures would
    // count as this session's.
    snapshot.videoTxStreams.clear();
    snapshot.videoRxStreams.clear();
    snapshot.audioTxStreams.clear();
    snapshot.audioRxStreams.clear();
  }
  snapshot.videoTxRtp = statistics.videoRtp;
  snapshot.audioTxRtp = statistics.audioRtp;
  std::vector<uint32_t> targets;
  targets.reserve(participants.size());
  for (const auto& participant : participants) targets.push_back(participant.first);

  _mediaStatistics->update(snapshot);
  MediaStatisticsSummary summary = _summarizer->update(snapshot, targets);

  // Either sign is enough, and the limits themselves still pass: plcPct 5 with a ratio of 60
  // starts nothing, 6 or 59 does. The timer handle also marks a pending collection, so further
  // poor steps do not start a second one.
  if ((summary.plcPct > poorPlcPct || summary.pvrxPxRatio < poorPixelRatioPct) && !_netDumpTimer) {
    _netDumpTimer = _msgProcessor->getWorkQueue()->postTimer("&AVSession::uploadNetStatusDump", netDumpCollectDelayMs,
                                                             false, this, &AVSession::uploadNetStatusDump, false);
  }
  // Sent with the first summary, on request, or when the pairing id has changed; storing the new
  // id makes one change trigger it once.
  if (summary.index == 1 || reportFlag || pairing != _pairingId) {
    _pairingId = pairing;
    sendStatisticsStart();
  }
  // A content session without chains can get this far when a pairing id is set: it may send the
  // start message but no figures.
  if (_sessionParam.sType == 1 && !hasActiveProcChain()) return;
  // Read after sendStatisticsStart(), so the first summary already carries the 8 set there.
  summary.startFlag = static_cast<uint8_t>(_statisticsStartFlag);
  if (KZME::IMessageProcChain* chain = messageChain()) {
    chain->sendStatistics(mcuStatisticsOf(summary, _sessionParam.sType == 0 ? "people" : "content"));
  }
}

// Reads the settings afresh on each call, so a changed pairing id or version goes out with the
// next one. Missing version and machine texts are sent as "unknown", missing ids as empty text.
void AVSession::sendStatisticsStart() {
  SDKSettings& settings = SDKSettingsManager::getInstance().settings();
  KZME::StatisticsStartParam start;
  start.reserved = 0;
  start.flag = statisticsStartFlagValue;
  start.netType = static_cast<uint8_t>(
      settings.hasKey(SettingsKey::KEY_NET_TYPE) ? settings.get<int>(SettingsKey::KEY_NET_TYPE) : 0);
  start.sysType = static_cast<uint8_t>(settings.get<int>(SettingsKey::KEY_SYS_TYPE));
  start.deviceId = statsTextOr(SettingsKey::deviceId, "");
  start.swVersion = statsTextOr(SettingsKey::KEY_SW_VERSION, "unknown");
  start.osVersion = statsTextOr(SettingsKey::KEY_OS_VERSION, "unknown");
  start.pairingId = statsTextOr(SettingsKey::deviceParingId, "");
  start.machineType = statsTextOr(SettingsKey::KEY_VESK_MACHINE_TYPE, "unknown");
  _statisticsStartFlag = statisticsStartFlagValue;
  if (KZME::IMessageProcChain* chain = messageChain()) chain->sendStatisticsStartToMcu(start);
}

// Works in two steps on _netDump: false collects the engine's dump and ends the wait, true
// completes and uploads what was collected. With nothing collected, the upload only logs.
void AVSession::uploadNetStatusDump(bool upload) {
  const int32_t sid = _sessionParam.sid;
  if (!upload) {
    // Emptied first so that nothing of an earlier collection, such as the timestamp an upload
    // added, stays among the new data.
    _netDump.clear();
    KZME::EngineConfig::getInstance().getDumpStatusAndReset(_netDump);
    if (_netDumpTimer) {
      _msgProcessor->getWorkQueue()->cancelTimer(_netDumpTimer);
      // A handle left set would keep collectNetStatus() from starting another timer at the next
      // poor score.
      _netDumpTimer = {};
    }
    KZPLAT::log(statsLogTagOfSession, KZPLAT::kLogInfo, "AVS_%d: collect data as the score is low", sid);
    return;
  }
  if (_netDump.size() == 0) {
    KZPLAT::log(statsLogTagOfSession, KZPLAT::kLogInfo, "AVS_%d: will not dump rtp header as no data", sid);
    return;
  }
  if (_netDump.getType("data") == KZPLAT::GenericMap::kTypeString && _netDump.getString("data").size() > 1) {
    KZPLAT::log(statsLogTagOfSession, KZPLAT::kLogInfo, "AVS_%d: will not dump rtp header as multi point confrence",
                sid);
    return;
  }
  _netDump.setString("deviceId", statsTextOr(SettingsKey::deviceId, ""));
  // Set at the upload, so it tells when the dump was sent, not when it was collected.
  _netDump.setString("timestamp", std::to_string(KZPLAT::currentTimeMs()));
  _netDump.setString("netType", statsTextOr(SettingsKey::KEY_NET_TYPE, ""));
  _netDump.setString("netKey", statsTextOr(SettingsKey::KEY_NET_KEY, ""));
  _netDump.setInteger("version", netDumpVersion);
  // The listener gets the dump nested in one JSON object:
  // {"collection":"rtpHeaderDump","content":{...}}.
  KZPLAT::GenericMap record;
  record.setString("collection", "rtpHeaderDump");
  record.setObject("content", _netDump);
  KZPLAT::log(statsLogTagOfSession, KZPLAT::kLogInfo, "AVS_%d: upload rtp header", sid);
  if (_listener) _listener->onCollectionUpload(KZPLAT::genericMapToJson(record));
}

void AVSession::reportNetworkStatus(KZPLAT::GenericMap& map) {
  _mediaStatistics->toMap(map);
  // The media statistics may have nothing to say yet: start from an empty
  // network object rather than reading one that is not there.
  KZPLAT::GenericMap network;
  if (map.getType("network") == KZPLAT::GenericMap::kTypeObject) network = map.getObject("network");
  const PingStatistics ping = NetworkMonitor::getInstance()->getPingStatistics();
  // Without a ping sample the map stays as the media statistics filled it; zeros here would read
  // as a measured, perfect network.
  if (ping.samples == 0) return;
  KZPLAT::GenericMap pingMap;
  pingMap.setDecimal("avr", ping.average);
  pingMap.setDecimal("min", ping.minimum);
  pingMap.setDecimal("max", ping.maximum);
  pingMap.setDecimal("std", ping.spread);
  pingMap.setDecimal("lost", ping.loss);
  network.setObject("ping", pingMap);
  map.setObject("network", network);
}

// Replaces what out held. The four sections come from a single dump of the chain manager, under a
// first line such as "Stat for session 1".
void AVSession::dumpStatistics(std::string& out) {
  const ProcChainReportStatistics statistics = _procChainManager.dumpStatistics();
  out = "Stat for session " + std::to_string(_sessionParam.sid) + "\n";
  out += KZME::formatAudioRecvStatistics(statistics.audioRecv);
  out += KZME::formatAudioSendStatistics(statistics.audioSend);
  out += KZME::formatVideoRecvStatistics(statistics.videoRecv);
  out += KZME::formatVideoSendStatistics(statistics.videoSend);
}

void AVSession::getProcChainParams(ProcChainParamGroup& out) { out = _procChainManager.getProcChainParams(); }

void AVSession::getSendInfo(SendReportStatistics& out) { out = _procChainManager.getSendReportStatistics(); }

}  // namespace KZSERVICE
