/*
 * A repeating timer on the processor's queue drives statisticsCheck, which samples the machine,
 * refreshes one cache entry per session of the current call and then hands the record to the
 * observers. The two getters run on demand between passes: getStatistics asks the sessions
 * directly, while getStatisticsForAutomation reads the stream records the last pass cached. Both
 * depend on the conference set by setActiveConference. The shared members have no lock, so passes,
 * getters and observer changes must all run on that one queue.
 */
#include "service/src/statistics/StatisticsCollector.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "kzplat/src/Clock.h"
#include "kzplat/src/GenericMap.h"
#include "kzplat/src/Log.h"
#include "kzplat/src/SysResMonitor.h"
#include "media_engine/include/StatisticsExport.h"
#include "service/src/common/KZMessageProcessor.h"
#include "service/src/common/KZServiceType.h"
#include "service/src/conference/AVSession.h"
#include "service/src/conference/AVSessionManager.h"

namespace KZSERVICE {

// Default stream formatting keeps six significant digits, so 12.3456789 becomes "12.3457" and
// 1234567 becomes "1.23457e+06".
std::string floatToString(float value) {
  std::ostringstream text;
  text << value;
  return text.str();
}

// The same six digits apply here; the wider type adds no precision to the text.
std::string doubleToString(double value) {
  std::ostringstream text;
  text << value;
  return text.str();
}

StatisticsCollector::StatisticsCollector(KZMessageProcessor* processor, int32_t deviceType,
                                         KZPLAT::SysResMonitor* monitor)
    : _deviceType(deviceType), _processor(processor), _monitor(monitor) {
  // Without a processor no timer is posted, and a pass runs only when statisticsCheck is called
  // directly.
  if (_processor) {
    _timer = KZPLAT_POST_TIMER(*_processor->getWorkQueue(), kCheckIntervalMs, true, this,
                               &StatisticsCollector::statisticsCheck);
  }
}

StatisticsCollector::~StatisticsCollector() {
  // The repeating timer is cancelled before this object's tasks are removed, so that it cannot
  // queue another pass after the removal.
  if (_processor && _timer) {
    KZPLAT::WorkQueue* queue = _processor->getWorkQueue();
    queue->cancelTimer(_timer);
    queue->removeTasksOf(this);
  }
}

void StatisticsCollector::addObserver(StatisticsCollectorObserver* observer) {
  // Refusing a duplicate keeps each observer to one call per pass.
  if (hasObserver(observer)) {
    KZPLAT::log("KZSRV", KZPLAT::kLogInfo, "StatisticsCollector: observer %p already in list",
                static_cast<void*>(observer));
    return;
  }
  _observers.push_back(observer);
}

// Removing an observer that is not registered changes nothing.
void StatisticsCollector::removeObserver(StatisticsCollectorObserver* observer) { _observers.remove(observer); }

bool StatisticsCollector::hasObserver(const StatisticsCollectorObserver* observer) const {
  return std::find(_observers.begin(), _observers.end(), observer) != _observers.end();
}

// Only the state changes here. After a null conference the session cache keeps its entries until
// the next pass, when collectMediaStatistics clears it.
void StatisticsCollector::setActiveConference(const std::string& natType, const std::string& natAddr,
                                              AVSessionManager* conference) {
  _natType = natType;
  _natAddr = natAddr;
  _activeConference = conference;
  if (conference) {
    // Zero marks a call in progress; the end time is stamped only when the conference becomes
    // null.
    _callEndTime = 0;
    _inCall = true;
  } else {
    _inCall = false;
    _callEndTime = KZPLAT::currentTimeMs();
  }
}

KZPLAT::SysResMonitor& StatisticsCollector::monitor() {
  return _monitor ? *_monitor : KZPLAT::SysResMonitor::getInstance();
}

// The real distance shows only while a pass runs, because statisticsCheck makes both times equal
// at its end. With passes at 10000 and 10503, a caller inside the second gets 503, and a caller
// after it gets 1.
uint32_t StatisticsCollector::getCheckInterval() const {
  if (_prevCheckTime == 0) return kCheckIntervalMs;
  if (_curCheckTime == _prevCheckTime) return 1;
  const uint32_t interval = static_cast<uint32_t>(_curCheckTime - _prevCheckTime);
  // The result is kept above zero, so a caller can divide by it.
  return interval == 0 ? 1 : interval;
}

void StatisticsCollector::getResourceUsage(ResourceUsage* usage) {
  int32_t system = 0;
  int32_t process = 0;
  int32_t workingSet = 0;
  KZPLAT::SysResMonitor& source = monitor();
  source.getUsage(&system, &process, &workingSet);
  const int32_t extra = source.getExtraValue();
  // The fraction is cut off, not rounded: an extra value of 2560 gives 2.5 and is stored as 2.
  usage->privateMemoryMB = static_cast<uint32_t>(extra * 1.0 / 1024.0);
  usage->workingSetKiB = static_cast<uint32_t>(workingSet);
  usage->processCpu = static_cast<uint32_t>(process);
  usage->systemCpu = static_cast<uint32_t>(system);
}

void StatisticsCollector::statisticsCheck() {
  // The time is taken before any work, so that everything in this pass that asks getCheckInterval
  // gets the same distance.
  _curCheckTime = KZPLAT::currentTimeMs();
  statisticsCheckForResource();
  collectMediaStatistics();
  // An observer may unregister another (or itself) from its callback: each
  // is called only while it is still registered.
  const std::vector<StatisticsCollectorObserver*> observers(_observers.begin(), _observers.end());
  // The loop walks a copy because removing an observer from the list would invalidate an iterator
  // standing on it. An observer added during the loop gets its first call in the next pass.
  for (StatisticsCollectorObserver* observer : observers) {
    if (hasObserver(observer)) observer->onStatisticsUpdated(&_collected);
  }
  // This comes last: moved earlier, it would make getCheckInterval return 1 to the observers.
  _prevCheckTime = _curCheckTime;
}

void StatisticsCollector::updateTxRtpStatistics(AVSession& session) {
  _collected.videoRtp = session.getVideoTxRtpStatistics(PROCID_VTX);
  _collected.audioRtp = session.getAudioTxRtpStatistics(PROCID_ATX);
}

// Brings the cache in line with the call's session list, then refreshes each entry. The entry
// still holds the previous pass's streams when the checks start, which gives them something to
// compare with.
void StatisticsCollector::collectMediaStatistics() {
  std::map<std::string, SessionStatisticsCache>& cache = _collected.sessionCache;
  if (!_inCall || !_activeConference) {
    cache.clear();
    return;
  }
  const std::vector<int32_t> ids = _activeConference->getSessionIds();
  // Entries of sessions the call no longer has would hand their last
  // records (and a dangling session) to the observers for ever.
  for (auto it = cache.begin(); it != cache.end();) {
    // Cache keys are decimal texts, so each id is converted before comparing. With ids {0} and
    // keys "0" and "1", the entry "1" is erased.
    const bool listed = std::any_of(ids.begin(), ids.end(), [&](int32_t id) { return std::to_string(id) == it->first; });
    it = listed ? std::next(it) : cache.erase(it);
  }
  bool first = true;
  for (int32_t id : ids) {
    AVSession* session = _activeConference->findAVSession(id);
    // The lookup creates a missing entry, so a listed id has one even when no session is found for
    // it.
    SessionStatisticsCache& entry = cache[std::to_string(id)];
    const bool open = session && session->hasActiveProcChain();
    // A closed chain or a different session object makes the old streams useless for comparison.
    // Dropping them keeps the checks from measuring a new session against its predecessor's
    // counters. A newly created entry also takes this path, with its maps still empty.
    if (!open || entry.session != session) {
      entry.session = session;
      entry.videoTxStreams.clear();
      entry.videoRxStreams.clear();
      entry.audioTxStreams.clear();
      entry.audioRxStreams.clear();
    }
    if (first && session) updateTxRtpStatistics(*session);
    // Cleared even when the first id had no session, so a later session never stands in for the
    // first one's RTP figures.
    first = false;
    if (open) {
      session->getProcChainParams(entry.params);
      checkVideoTxAlarms(entry, session->getVideoTxStreamStatistics(PROCID_VTX));
      checkVideoRxAlarms(entry, session->getVideoRxStreamStatistics(PROCID_VRX));
      checkAudioTxStatistics(entry, session->getAudioTxStreamStatistics(PROCID_ATX));
      checkAudioAlarms(entry, session->getAudioRxStreamStatistics(PROCID_ARX));
    }
    if (session) {
      // Without an open chain the RTCP sessions are gone too; asking would
      // only log their absence every pass.
      uint64_t count = 0;
      // The count is rebuilt each pass as a total, not an increase: 120 audio and 80 video packets
      // give 200. A session without an open chain gets 0.
      if (open) {
        if (KZNW::IRTCPSession* audio = session->getAudioRtcpSession()) count += audio->getRecvPacketCount();
        if (KZNW::IRTCPSession* video = session->getVideoRtcpSession()) count += video->getRecvPacketCount();
      }
      entry.packetCount = count;
    }
  }
}

void StatisticsCollector::getStatistics(GeneralStatistics* statistics) {
  if (!statistics) return;
  // Filled before the call check, so the caller gets resource figures even when the record is
  // marked invalid. In that case the other fields keep what the caller passed in.
  getResourceUsage(&statistics->resourceUsage);
  if (!_inCall || !_activeConference) {
    statistics->valid = false;
    return;
  }
  statistics->code = 0;
  statistics->status = "Unknown";
  // A caller may reuse its record; clearing removes sessions of an earlier request.
  statistics->sessions.clear();
  bool first = true;
  for (int32_t id : _activeConference->getSessionIds()) {
    AVSession* session = _activeConference->findAVSession(id);
    // Sessions without an open chain get no element in the map at all, rather than an empty one.
    if (session && session->hasActiveProcChain()) {
      SessionStatisticsInfo& info = statistics->sessions[std::to_string(id)];
      session->getProcChainParams(info.params);
      info.streams = session->procChainManager().dumpStatistics();
    }
    if (first && session) session->getSendInfo(statistics->sendInfo);
    first = false;
  }
  _activeConference->dumpBandwidthInfo(statistics->bandwidthInfo);
  const ResourceUsage& usage = statistics->resourceUsage;
  KZPLAT::GenericMap figures;
  // Integer division turns KiB into whole MiB: 307200 becomes 300.
  figures.setInteger("memory", static_cast<int64_t>(usage.workingSetKiB / 1024));
  figures.setInteger("procCpu", static_cast<int64_t>(usage.processCpu));
  figures.setInteger("totalCpu", static_cast<int64_t>(usage.systemCpu));
  figures.setInteger("sampleCount", 0);  // one sample: the percentages stand as they are
  _activeConference->getResourceInfo(statistics->resourceInfo, figures);
  statistics->natType = _natType;
  statistics->natAddr = _natAddr;
  statistics->valid = true;
}

namespace {

// Empty text means no stream was exported; it yields an empty map without going through the JSON
// parser.
KZPLAT::GenericMap statsCollectorParsed(const std::string& text) {
  return text.empty() ? KZPLAT::GenericMap() : KZPLAT::jsonToGenericMap(text);
}

}  // namespace

void StatisticsCollector::getStatisticsForAutomation(std::string* text, bool summary) {
  // Without a conference the caller's text stays untouched, so it must not be read as a fresh
  // result.
  if (!text || !_activeConference) return;
  std::string arx;
  std::string atx;
  std::string vrx;
  std::string vtx;
  KZPLAT::GenericMap arxSummary;
  KZPLAT::GenericMap vrxSummary;
  for (int32_t id : _activeConference->getSessionIds()) {
    AVSession* session = _activeConference->findAVSession(id);
    if (!session || !session->hasActiveProcChain()) continue;
    // A session whose chain opened after the last pass may have no cache entry or streams yet, and
    // then adds nothing.
    const auto found = _collected.sessionCache.find(std::to_string(id));
    if (found == _collected.sessionCache.end()) continue;
    const SessionStatisticsCache& entry = found->second;
    if (!summary) {
      // Each export overwrites the one before. The maps are ordered by SSRC, so what remains is
      // the stream with the highest SSRC in the last session that has any.
      for (const auto& stream : entry.audioRxStreams) arx = KZME::exportAudioRxStatistics(stream.second);
      for (const auto& stream : entry.videoRxStreams) vrx = KZME::exportVideoRxStatistics(stream.second);
      for (const auto& stream : entry.audioTxStreams) atx = KZME::exportAudioTxStatistics(stream.second);
      for (const auto& stream : entry.videoTxStreams) vtx = KZME::exportVideoTxStatistics(stream.second);
      continue;
    }
    for (const auto& stream : entry.audioRxStreams) {
      KZPLAT::GenericMap play;
      play.setInteger("inputCount", static_cast<uint32_t>(stream.second.play.inputCount));
      KZPLAT::GenericMap rtp;
      rtp.setInteger("'r_packets", static_cast<uint32_t>(stream.second.rtp.r_packets));
      // Clearing first gives the summary the same rule as the full form: the last stream replaces
      // earlier ones.
      arxSummary.clear();
      arxSummary.setObject("play", play);
      arxSummary.setObject("rtp", rtp);
    }
    for (const auto& stream : entry.videoRxStreams) {
      KZPLAT::GenericMap channel;
      channel.setInteger("inputCount", static_cast<uint32_t>(stream.second.decoder.inputCount));
      KZPLAT::GenericMap decoder;
      decoder.setObject("Channel", channel);
      decoder.setInteger("height", static_cast<uint32_t>(stream.second.decoder.height));
      vrxSummary.clear();
      vrxSummary.setObject("decoder", decoder);
    }
  }
  KZPLAT::GenericMap result;
  // The summary covers only the receiving side, so ATX and VTX are given empty maps in that mode.
  result.setObject("ARX", summary ? arxSummary : statsCollectorParsed(arx));
  result.setObject("ATX", summary ? KZPLAT::GenericMap() : statsCollectorParsed(atx));
  result.setObject("VRX", summary ? vrxSummary : statsCollectorParsed(vrx));
  result.setObject("VTX", summary ? KZPLAT::GenericMap() : statsCollectorParsed(vtx));
  *text = KZPLAT::genericMapToJson(result);
}

}  // namespace KZSERVICE
