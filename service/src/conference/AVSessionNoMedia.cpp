// The AV session's watch over arriving media: the no-media check on every
// statistics update and the two requests of the manager's change-MCU check.
#include <string>

#include "kzplat/src/GenericMap.h"
#include "kzplat/src/Log.h"
#include "media_engine/include/IRTCPSession.h"
#include "service/src/common/EventArgRecords.h"
#include "service/src/common/KZMessageProcessor.h"
#include "service/src/conference/AVSession.h"

namespace KZSERVICE {
namespace {

constexpr char noMediaLogTag[] = "KZSRV";
// Each check counts as this many milliseconds. No clock is read, so the silence measured is right
// only if the updates arrive at this interval.
constexpr int64_t noMediaCheckMs = 2000;
// Must be exceeded, not just reached: 7 silent checks make 14000 ms and pass, the 8th makes 16000
// ms and crosses the limit.
constexpr int64_t noMediaLimitMs = 15000;

}  // namespace

// The main session is watched while its audio receiving runs, any other session while it has an
// active chain and receives audio or video. A session missing from the cache is checked with an
// empty entry, so it counts as silent.
void AVSession::onStatisticsUpdated(const CollectedStatistics& statistics) {
  const bool arxRunning = _procChainManager.isARXStarted();
  const bool vrxRunning = _procChainManager.isVRXStarted();
  if (_isMainSession ? !arxRunning : !hasActiveProcChain()) return;
  const auto it = statistics.sessionCache.find(std::to_string(_sessionParam.sid));
  static const SessionStatisticsCache emptyEntry;
  const SessionStatisticsCache& entry = it == statistics.sessionCache.end() ? emptyEntry : it->second;
  if (_isMainSession || arxRunning || vrxRunning) checkNoMedia(entry);
}

// A session that does not exist adds 0, so a call with audio alone still gives a usable count.
int64_t AVSession::rtcpRecvCount() {
  int64_t count = 0;
  if (KZNW::IRTCPSession* audio = _procChainManager.getAudioRtcpSession()) {
    count += static_cast<int64_t>(audio->getRecvPacketCount());
  }
  if (KZNW::IRTCPSession* video = _procChainManager.getVideoRtcpSession()) {
    count += static_cast<int64_t>(video->getRecvPacketCount());
  }
  return count;
}

void AVSession::checkNoMedia(const SessionStatisticsCache& entry) {
  // 64-bit sums: 32-bit ones wrapped past 2^31 packets and read as silence,
  // which then ended a live call.
  int64_t total = 0;
  for (const auto& stream : entry.audioRxStreams) total += static_cast<int64_t>(stream.second.rtp.r_packets);
  for (const auto& stream : entry.videoRxStreams) total += static_cast<int64_t>(stream.second.rtp.r_packets);

  // An equal or a smaller total counts as silence. The smaller one still becomes the new base
  // below, so the next growth ends the silence.
  if (total > _lastRecvPackets) {
    _noMediaTicks = 0;
  } else {
    ++_noMediaTicks;
  }
  _lastRecvPackets = total;
  // Taken once per silence, at its second check, so RTCP from before that point does not count as
  // a sign of life later.
  if (_noMediaTicks == 2) _rtcpRecvBase = rtcpRecvCount();

  const int64_t duration = _noMediaTicks * noMediaCheckMs;
  if (duration > noMediaLimitMs) {
    KZPLAT::log(noMediaLogTag, KZPLAT::kLogInfo, "AVS_%d: no media exception, dur:%d", _sessionParam.sid,
                static_cast<int>(duration));
    // RTCP arriving since the base was taken suppresses the event. Without it the event is posted
    // again on each further silent check.
    const bool noRtcp = rtcpRecvCount() - _rtcpRecvBase == 0;
    if (noRtcp) {
      KZPLAT::Event event(kMsgNoMediaException);
      event.args.setParam(kMsgNoMediaException, EventNoMediaExceptionParam{_confIndex, _sessionParam.sid,
                                                                           static_cast<int32_t>(duration), noRtcp});
      _msgProcessor->post(event, nullptr);
    }
  }
  // Reported on every check in whole seconds, and as 0 when nobody else takes part.
  _videoMonitor.setNoMediaDuration(_sessionParam.sid,
                                   _participantCount == 0 ? 0 : static_cast<int32_t>(duration / 1000));
}

void AVSession::requestChangeMcu() {
  // Kept as a local value because address below refers into it.
  const ProcChainParamGroup params = _procChainManager.getProcChainParams();
  const std::string& address = params.audioSend.basic.remoteIp;
  KZPLAT::GenericMap command;
  command.setString("exclusiveMcu", address);
  // Logged, never printed: the process is the host's, and so is its
  // standard output.
  KZPLAT::log(noMediaLogTag, KZPLAT::kLogInfo, "######## ip = %s", address.c_str());
  KZPLAT::Event event(kMsgChangeMcuReq);
  event.args.setParam(kMsgChangeMcuReq,
                      EventChangeMcuReqParam{_confIndex, _sessionParam.sid, KZPLAT::genericMapToJson(command)});
  _msgProcessor->post(event, nullptr);
}

// Only posts the request; the connection itself is not touched here.
void AVSession::switchToTcp() {
  KZPLAT::log(noMediaLogTag, KZPLAT::kLogInfo, "AVS_%d: no media 12s, useTcp:%d", _sessionParam.sid, 1);
  KZPLAT::Event event(kMsgNoMediaUseTcp);
  kMsgNoMediaUseTcpParam record;
  record.useTcp = true;
  event.args.setParam(kMsgNoMediaUseTcp, record);
  _msgProcessor->post(event, nullptr);
}

}  // namespace KZSERVICE
