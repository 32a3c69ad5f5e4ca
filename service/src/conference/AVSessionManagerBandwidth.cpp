// The AV session manager's part in bandwidth adaptation: the adaptation
// configuration from the settings store, the callbacks of the adaptation
// handler and of the bandwidth manager, the probe split, and the
// operations through which the conference passes limits and call modes.
// With the new RTP path the decisions reach the private transport as
// KZME::DBAParam records through the first session's audio send chain;
// otherwise the service's own adaptation handler takes them.
#include <algorithm>
#include <cinttypes>

#include "kzplat/src/Clock.h"
#include "kzplat/src/Log.h"
#include "kzudp/include/DBARecords.h"
#include "media_engine/include/IRTCPSession.h"
#include "service/src/common/MediaEventRecords.h"
#include "service/src/conference/AVSessionManager.h"
#include "service/src/statistics/NetworkIndicator.h"
#include "service/src/util/SDKSettingsManager.h"
#include "service/src/util/SettingsKeyTable.h"

namespace KZSERVICE {
namespace {

constexpr char bwLogTag[] = "KZSRV";
// An audio chain is probed at its own rate plus at most one step, so that most of a large probe is
// left to video. The step shrinks from 131072 to 81920 bit/s when the probe flag is set and the
// call already sends more than 225280 bit/s.
constexpr uint32_t probeStep = 131072;
constexpr uint32_t probeStepHigh = 81920;
constexpr uint32_t probeHighActual = 225280;
constexpr uint32_t probeWindowMs = 500;
// Lowest maximum an active call with video may be given by onExpectedBitrateChanged; inactive and
// audio-only calls keep smaller values.
constexpr uint32_t expectedFloor = 524288;
constexpr int32_t defaultMaxRecvVideo = 4;

SDKSettings& bwSettings() { return SDKSettingsManager::getInstance().settings(); }

// The configuration's words in the order the handler and DBAParam share.
constexpr uint32_t DBAHandlerParam::*const dbaConfigWords[] = {
    &DBAHandlerParam::enable,        &DBAHandlerParam::uplinkStart,      &DBAHandlerParam::maxUplink,
    &DBAHandlerParam::maxActualUplink, &DBAHandlerParam::userTx,         &DBAHandlerParam::maxActualUplink2,
    &DBAHandlerParam::maxUplinkValue, &DBAHandlerParam::bitrate1,        &DBAHandlerParam::maxDownlink,
    &DBAHandlerParam::startBitrate,  &DBAHandlerParam::floorRate,        &DBAHandlerParam::userRx,
    &DBAHandlerParam::probeCap2,     &DBAHandlerParam::networkType};
// The array index doubles as the DBAParam field number in configDBAParam, so a word inserted or
// moved here shifts the fields after it. The asserts check the two counts; the order has to be
// kept by hand.
static_assert(sizeof(dbaConfigWords) / sizeof(dbaConfigWords[0]) == 14, "fourteen configuration words");
static_assert(KZME::DBAParam::kConfigFields == 13, "DBAParam carries the first thirteen words");

// The configuration words by their meaning here.
constexpr auto cfgUpStart = &DBAHandlerParam::uplinkStart;
constexpr auto cfgUpMax = &DBAHandlerParam::maxUplink;
constexpr auto cfgUpDevMax = &DBAHandlerParam::maxActualUplink;
constexpr auto cfgUpMaxByUser = &DBAHandlerParam::userTx;
constexpr auto cfgUpExpected = &DBAHandlerParam::maxActualUplink2;
constexpr auto cfgUpMin = &DBAHandlerParam::maxUplinkValue;
constexpr auto cfgDownMax = &DBAHandlerParam::bitrate1;
constexpr auto cfgDownDevMax = &DBAHandlerParam::maxDownlink;
constexpr auto cfgDownStart = &DBAHandlerParam::startBitrate;
constexpr auto cfgDownMin = &DBAHandlerParam::floorRate;
constexpr auto cfgDownMaxByUser = &DBAHandlerParam::userRx;
constexpr auto cfgDownExpected = &DBAHandlerParam::probeCap2;
// This is the fourteenth word, one past what DBAParam carries, so configDBAParam leaves it out.
// The network type reaches the adaptation handler through _dbaConfig, and the sessions through
// setNetType.
constexpr auto cfgNetType = &DBAHandlerParam::networkType;

// Default bitrates in bit/s for a group of system types. The DevMax values are fallbacks, used
// when the settings give no protect ceiling.
struct SysTypeBitrates {
  int32_t sysTypes[4];  // 0 ends the list
  uint32_t upStart, upMax, upDevMax, downStart, downMax, downDevMax;
};
constexpr SysTypeBitrates sysTypeBitrates[] = {
    {{6, 7, 10, 11}, 2220032, 2220032, 3268608, 2220032, 2547712, 3596288},
    {{13, 0, 0, 0}, 4317184, 4317184, 4317184, 4317184, 4644864, 4644864},
    {{14, 0, 0, 0}, 2220032, 2220032, 8388608, 2547712, 2547712, 8388608},
    {{5, 0, 0, 0}, 2220032, 2220032, 3596288, 2547712, 2547712, 3596288},
    {{12, 0, 0, 0}, 2220032, 2220032, 3268608, 2547712, 2547712, 3596288},
};
// Taken for a system type that no row lists, 0 included, because 0 is the filler in the type
// lists.
constexpr SysTypeBitrates otherSysTypeBitrates = {{0, 0, 0, 0}, 647168, 1171456, 2220032, 1499136, 1499136, 2547712};

// The first matching row wins, so a type should stand in one row. Type 7 finds the first row and
// type 9 falls through to otherSysTypeBitrates. The reference stays valid because it points into
// constant tables.
const SysTypeBitrates& bitratesOfSysType(int32_t sysType) {
  for (const SysTypeBitrates& row : sysTypeBitrates) {
    for (int32_t type : row.sysTypes) {
      if (type != 0 && type == sysType) return row;
    }
  }
  return otherSysTypeBitrates;
}

// A ceiling rate (kbit/s) shifted to bit/s, then limited by a limit kept in bit/s.
uint32_t dbaCeilingOf(const char* ceilingKey, const char* limitKey) {
  // The two settings use different units: a ceiling of 2048 kbit/s becomes 2097152 bit/s, and a
  // limit of 1500000 then brings the result down to 1500000. A limit of 0 gives 0.
  SDKSettings& settings = bwSettings();
  const uint32_t ceiling = static_cast<uint32_t>(settings.get<int>(ceilingKey)) << 10;
  const uint32_t limit = settings.get<unsigned int>(limitKey);
  return std::min(ceiling, limit);
}

// Shifts a kbit/s setting to bit/s. An absent key gives 0, the same as a key set to 0, and
// loadDBAConfig reads 0 as a request for the system type's default.
uint32_t dbaProtectCeilingOf(const char* key) {
  SDKSettings& settings = bwSettings();
  return settings.hasKey(key) ? settings.get<unsigned int>(key) << 10 : 0;
}

}  // namespace

// Copies by index, casting i straight to a DBAParam field, so the result is a full configuration
// record. Callers that change a few words build an empty DBAParam and set those words alone.
KZME::DBAParam AVSessionManager::configDBAParam() const {
  KZME::DBAParam param;
  for (size_t i = 0; i < KZME::DBAParam::kConfigFields; ++i) {
    param.set(static_cast<KZME::DBAParam::Field>(i), static_cast<int32_t>(_dbaConfig.*dbaConfigWords[i]));
  }
  return param;
}

// The map is ordered, so this is the lowest session id: the people session when it exists,
// otherwise whichever id comes next. That differs from getMajorAVSession, which considers ids 0
// and 1 only. Callers must handle null.
AVSession* AVSessionManager::firstSessionOr(const char* what) {
  if (_avSessions.empty()) {
    KZPLAT::log(bwLogTag, KZPLAT::kLogWarning, "AVSessionManager_%d: %s skipped, no AVS", _callIndex, what);
    return nullptr;
  }
  return _avSessions.begin()->second.get();
}

// Overwrites the user ceilings, start rates, maxima and device maxima, so values that
// updateDBAParam, onExpectedBitrateChanged or the TransAssist calls put there are replaced when
// the next audio chain opens. The minimum and expected words are left as they were.
void AVSessionManager::loadDBAConfig() {
  SDKSettings& settings = bwSettings();
  const std::string enableText = settings.getString(SettingsKey::enableDba);
  // The match is exact: any other text, an empty string or "TRUE" included, leaves adaptation off.
  _enableDba = enableText == "true" || enableText == "1";
  _dbaConfig.*cfgNetType = static_cast<uint32_t>(settings.get<int>(SettingsKey::KEY_NET_TYPE));
  _dbaConfig.*cfgUpMaxByUser = dbaCeilingOf(SettingsKey::upLinkCeilingRate, SettingsKey::KEY_DBA_UP_LINK_LIMIT);
  _dbaConfig.*cfgDownMaxByUser = dbaCeilingOf(SettingsKey::downLinkCeilingRate, SettingsKey::KEY_DBA_DOWN_LINK_LIMIT);
  _dbaConfig.*cfgUpDevMax = dbaProtectCeilingOf(SettingsKey::upLinkProtectCeilingRate);
  _dbaConfig.*cfgDownDevMax = dbaProtectCeilingOf(SettingsKey::downLinkProtectCeilingRate);

  const SysTypeBitrates& row = bitratesOfSysType(settings.get<int>(SettingsKey::KEY_SYS_TYPE));
  _dbaConfig.*cfgUpStart = row.upStart;
  _dbaConfig.*cfgUpMax = row.upMax;
  _dbaConfig.*cfgDownStart = row.downStart;
  _dbaConfig.*cfgDownMax = row.downMax;
  // The row's device maximum fills in only where the protect ceiling gave 0, so a configured
  // ceiling wins even if it is lower than the row's value.
  if (_dbaConfig.*cfgUpDevMax == 0) _dbaConfig.*cfgUpDevMax = row.upDevMax;
  if (_dbaConfig.*cfgDownDevMax == 0) _dbaConfig.*cfgDownDevMax = row.downDevMax;

  const int32_t maxRecvVideo =
      settings.hasKey(SettingsKey::maxRecvVideo) ? settings.get<int>(SettingsKey::maxRecvVideo) : defaultMaxRecvVideo;
  if (maxRecvVideo <= 0) {
    // A setting of 0 or less would make the count of small videos negative.
    KZPLAT::log(bwLogTag, KZPLAT::kLogWarning, "AVSessionManager_%d: maxRecvVideo %d taken as 1", _callIndex,
                maxRecvVideo);
    _maxRecvSmallVideoNum = 0;
  } else {
    // One of the received videos is not counted as small: a setting of 4, which is also the
    // default for a missing key, gives 3. setAudioOnlyMode builds its floor from this count.
    _maxRecvSmallVideoNum = maxRecvVideo - 1;
  }
}

// Picks one of three ways to run. The configuration is loaded first because all of them read it,
// and the load also decides _enableDba.
void AVSessionManager::startBandwidthAdaptation(AVSession* session) {
  loadDBAConfig();
  // With adaptation off nothing will report bitrates later, so the user ceilings are passed once
  // through the same callbacks the adaptation would use, and the bandwidth manager still gets both
  // limits.
  if (!_enableDba) {
    onUplinkBitrateChanged(_dbaConfig.*cfgUpMaxByUser);
    onDownlinkBitrateChanged(_dbaConfig.*cfgDownMaxByUser);
  } else if (_enableNewRtp) {
    // The record goes to the session whose audio chain has just opened, not to the first session
    // of the map.
    session->setDBAParam(configDBAParam());
  } else if (!_dbaHandler.isStarted()) {
    // A handler that already runs is not started again when a further audio chain opens. The
    // reloaded words stay in _dbaConfig until the next setUserBandwidth or start hands them over.
    _dbaHandler.start(_dbaConfig);
  }
}

void AVSessionManager::restartAfterRenegotiation(AVSession* session) {
  if (_enableNewRtp) {
    if (AVSession* first = firstSessionOr("DBA restart")) {
      DBAStatusEx status;
      first->getDbaStats(&status);
      // The maximum can only rise here, and the start rate follows it. With a maximum of 2220032
      // and a reported 3000000 both become 3000000; with a reported 1000000 both are 2220032. The
      // status is read before the stop record goes out, so it describes the adaptation that is
      // about to end.
      _dbaConfig.*cfgUpMax = std::max(_dbaConfig.*cfgUpMax, status.status.bitrate);
      _dbaConfig.*cfgUpStart = _dbaConfig.*cfgUpMax;
      first->resetRecvProcChain();
      KZME::DBAParam stop;
      stop.set(KZME::DBAParam::kVideoRecvClosed, 1);
      stop.set(KZME::DBAParam::kEnable, 0);
      first->setDBAParam(stop);
      // The restart needs the whole configuration, not just the enable flag, because the maximum
      // and start rate were changed above. The enable and video-closed fields are set outright to
      // undo what the stop record set.
      KZME::DBAParam restart = configDBAParam();
      restart.set(KZME::DBAParam::kVideoRecvClosed, 0);
      restart.set(KZME::DBAParam::kEnable, 1);
      first->setDBAParam(restart);
    }
  } else {
    _dbaHandler.resetRemoteCap();
    _dbaHandler.stop();
    // Same rule as on the new RTP path, with the handler's own current bitrate as the figure. The
    // new words must be stored before start, which takes the configuration as its argument.
    _dbaConfig.*cfgUpMax = std::max(_dbaConfig.*cfgUpMax, _dbaHandler.getCurrentBitrate());
    _dbaConfig.*cfgUpStart = _dbaConfig.*cfgUpMax;
    _dbaHandler.start(_dbaConfig);
  }
  // Sessions 0 and 1 are left out, and each extra media session is announced again through the
  // session given by the caller rather than through itself.
  for (auto& entry : _avSessions) {
    if (entry.first != 0 && entry.first != 1) session->sendStartMediaSession(entry.second->getSessionParam());
  }
  // The reminder state is sent whether it is on or off, while the bulk roster request below goes
  // out only when the setting exists and is true.
  session->sendUdpConfParam(6, _inOutReminder ? 1 : 0, 0);
  SDKSettings& settings = bwSettings();
  if (settings.hasKey(SettingsKey::uiNeedBulkRoster) && settings.get<bool>(SettingsKey::uiNeedBulkRoster)) {
    session->sendUdpConfParam(9, 1, 0);
  }
}

// --- IDBACallback ---------------------------------------------------------------

void AVSessionManager::onProbeRequest(uint32_t bitrate, uint16_t duration, uint8_t flag) {
  // Remembered before the checks below, so the fields also hold a request that is then refused.
  // onProbeStop clears the bitrate alone.
  _probeBitrate = static_cast<int32_t>(bitrate);
  _probeParam = duration;
  _probeFlag = flag != 0;
  const bool flagOn = flag != 0;

  // What the call sends now, over all sessions with a started audio or video send chain. The sum
  // is 64 bits wide so that many 32-bit rates cannot wrap it.
  uint64_t actual = 0;
  for (auto& entry : _avSessions) {
    AVSession& session = *entry.second;
    if (session.procChainManager().isATXStarted()) actual += _bandwidthManager.getAudioSendBandwidth(entry.first);
    if (session.procChainManager().isVTXStarted()) actual += session.getVideoSendBitrate();
  }
  // A probe has to exceed the current rate to add anything. With the flag set it goes ahead
  // regardless, and the chains are then probed at their present rates because nothing remains to
  // share.
  if (bitrate <= actual && !flagOn) {
    KZPLAT::log(bwLogTag, KZPLAT::kLogWarning, "Conf_%d: probe biterae lesss than actual p=%u, act=%u", _callIndex,
                bitrate, static_cast<unsigned>(actual));
    return;
  }
  // The values are unsigned, so a plain subtraction would wrap to a huge number when a flagged
  // probe is below the actual rate. Example without the flag: a request of 1300000 with audio at
  // 64000 and one video at 1000000 leaves 236000 to distribute.
  uint64_t remaining = bitrate > actual ? bitrate - actual : 0;
  uint32_t step = probeStep;
  if (flagOn && actual > probeHighActual) step = probeStepHigh;
  // Computed once, so every chain of this probe gets the same deadline, 500 ms from now.
  const uint64_t deadline = KZPLAT::currentTimeMs() + probeWindowMs;

  uint32_t videoSenders = 0;
  for (auto& entry : _avSessions) {
    AVSession& session = *entry.second;
    if (session.procChainManager().isATXStarted()) {
      const uint32_t own = _bandwidthManager.getAudioSendBandwidth(entry.first);
      uint64_t extra;
      // Audio chains are served first, in session id order. In the example audio takes the full
      // step and is probed at 64000 + 131072 = 195072, leaving 104928. Once the remainder is used
      // up, later audio chains are still probed, at their own rate.
      if (remaining > step) {
        extra = step;
        remaining -= step;
      } else {
        extra = remaining;
        remaining = 0;
      }
      session.sendProbe(true, true, static_cast<uint32_t>(own + extra), duration, flagOn, deadline);
    }
    if (session.procChainManager().isVTXStarted() && session.getVideoSendBitrate() > 0) ++videoSenders;
  }
  // Returning here also keeps the division below from dividing by zero.
  if (videoSenders == 0) return;
  // Video chains split what audio left in equal parts, and the division drops any fraction. In the
  // example the single video is probed at 1000000 + 104928 = 1104928, so both probes add up to the
  // requested 1300000. The loop below skips the same chains that were left out of the count: not
  // started, or sending 0.
  const uint64_t share = remaining / videoSenders;
  for (auto& entry : _avSessions) {
    AVSession& session = *entry.second;
    if (!session.procChainManager().isVTXStarted()) continue;
    const uint32_t own = session.getVideoSendBitrate();
    if (own == 0) continue;
    session.sendProbe(false, true, static_cast<uint32_t>(own + share), duration, flagOn, deadline);
  }
}

void AVSessionManager::onProbeStop() {
  for (auto& entry : _avSessions) {
    AVSession& session = *entry.second;
    // Stops go to every started send chain, including a video chain at 0 bit/s that onProbeRequest
    // passed over.
    if (session.procChainManager().isATXStarted()) session.sendProbe(true, false, 0, 0, false, 0);
    if (session.procChainManager().isVTXStarted()) session.sendProbe(false, false, 0, 0, false, 0);
  }
  _probeBitrate = 0;
}

void AVSessionManager::onUplinkBitrateChanged(uint32_t bitrate) {
  // On this path the callback itself records the applied uplink; setUplinkBitrate is the other
  // place that stores it. The bandwidth manager is told on both paths.
  if (_enableNewRtp) _dbaUplink = bitrate;
  _bandwidthManager.onUplinkBandwidthChanged(bitrate);
}

void AVSessionManager::onDownlinkBitrateChanged(uint32_t bitrate) {
  if (_enableNewRtp) {
    _dbaDownlink = bitrate;
    if (AVSession* major = getMajorAVSession()) {
      // The conference parameter is in units of 1024 bit/s, so 2220032 is sent as 2168. Without a
      // major session only this message is lost: the value is already stored and still reaches the
      // bandwidth manager.
      major->sendUdpConfParam(3, static_cast<int32_t>(bitrate >> 10), 0);
    } else {
      KZPLAT::log(bwLogTag, KZPLAT::kLogWarning, "AVSessionManager_%d: DBA downlink not sent, no active AVS",
                  _callIndex);
    }
  }
  _bandwidthManager.onDownlinkBandwidthChanged(bitrate);
}

void AVSessionManager::sendBandwidthMessage(uint32_t a, uint32_t b, uint32_t c) {
  // The last value is narrowed to 16 bits, so only its low 16 bits are sent. Without an RTCP
  // session the message is dropped without a log line.
  if (KZNW::IRTCPSession* rtcp = getMajorRtcpSession()) rtcp->sendTMMBRFeedback(a, b, static_cast<uint16_t>(c));
}

void AVSessionManager::sendDBR(uint8_t subtype, uint16_t seq, uint16_t bitrate, uint16_t duration, uint8_t flag) {
  KZNW::IRTCPSession* rtcp = getMajorRtcpSession();
  if (!rtcp) {
    KZPLAT::log(bwLogTag, KZPLAT::kLogError, "AVSessionManager_%d: DBA send dbr not find rtcp seesion", _callIndex);
    return;
  }
  rtcp->sendDBRRequest(subtype, seq, bitrate, duration, flag != 0);
}

void AVSessionManager::setUplinkBitrate(uint32_t bitrate) { _dbaUplink = bitrate; }
void AVSessionManager::setDownlinkBitrate(uint32_t bitrate) { _dbaDownlink = bitrate; }

// --- IBandwidthManagerCallback ---------------------------------------------------------

void AVSessionManager::onSendBandwidthChanged(uint32_t bitrate) {
  // A missing people session costs only the monitor update; the stored figure and the network
  // indicator still follow the change.
  if (AVSession* main = mainSessionOr("AVSessionManager_%d: send bandwidth change skipped, no active AVS(P)")) {
    main->setMonitorSendBandwidth(static_cast<int32_t>(bitrate));
  }
  _sendBandwidth = bitrate;
  if (_networkIndicator) _networkIndicator->setVideoActualUpLinkBw(bitrate);
}

void AVSessionManager::onRecvBandwidthChanged(uint32_t bitrate) {
  if (AVSession* main = mainSessionOr("AVSessionManager_%d: recv bandwidth change skipped, no active AVS(P)")) {
    main->setMonitorRecvBandwidth(static_cast<int32_t>(bitrate));
  }
  _recvBandwidth = bitrate;
  if (_networkIndicator) _networkIndicator->setVideoActualDownLinkBw(bitrate);
}

void AVSessionManager::onAudioSendFiguresChanged(int32_t sid, const AudioSendParamEx* param) {
  if (!param) return;
  AVSession* session = findAVSession(sid);
  if (!session) {
    KZPLAT::log(bwLogTag, KZPLAT::kLogWarning, "AVSessionManager_%d: audio send figures skipped, no AVS %d",
                _callIndex, sid);
    return;
  }
  session->updateAudioSendBw(*param);
  // The entry is created on first use, after the session check, so an unknown id leaves no figures
  // behind. The figures are read back from the bandwidth manager instead of being worked out from
  // the parameter.
  BandwidthFigures& figures = _bwFigures[sid];
  figures.sendTotal = _bandwidthManager.getAudioSendBandwidth(sid);
  figures.sendPayload = _bandwidthManager.getAudioSendPayloadBitrate(sid);
  figures.sendCodec = _bandwidthManager.getAudioSendCodecBitrate(sid);
  if (_networkIndicator) _networkIndicator->setAudioActualUpLinkBw(static_cast<uint32_t>(figures.sendTotal));
}

void AVSessionManager::onAudioRecvFiguresChanged(int32_t sid, const AudioRecvParamEx* param) {
  if (!param) return;
  AVSession* session = findAVSession(sid);
  if (!session) {
    KZPLAT::log(bwLogTag, KZPLAT::kLogWarning, "AVSessionManager_%d: audio recv figures skipped, no AVS %d",
                _callIndex, sid);
    return;
  }
  session->updateAudioRecvParam(*param);
  BandwidthFigures& figures = _bwFigures[sid];
  figures.recvTotal = _bandwidthManager.getAudioRecvBandwidth(sid);
  figures.recvPayload = _bandwidthManager.getAudioRecvPayloadBitrate(sid);
  figures.recvCodec = _bandwidthManager.getAudioRecvCodecBitrate(sid);
  if (_networkIndicator) _networkIndicator->setAudioActualDownLinkBw(static_cast<uint32_t>(figures.recvTotal));
}

void AVSessionManager::onFecSendParam(int32_t kind, uint16_t fecNum, int32_t flag) {
  // Kind 1 sends a request through the major session alone, while kind 0 sets FEC on the sending
  // side of every session. Other kinds are ignored.
  if (kind == 1) {
    AVSession* major = getMajorAVSession();
    if (!major) {
      KZPLAT::log(bwLogTag, KZPLAT::kLogError, "AVSessionManager_%d, FEC send Param not find active AVS", _callIndex);
      return;
    }
    major->sendFecReq(flag != 0, fecNum);
  } else if (kind == 0) {
    for (auto& entry : _avSessions) entry.second->setSendFec(flag != 0, fecNum);
  }
}

void AVSessionManager::onExpectedBitrateChanged(int32_t direction, uint32_t maximum, uint32_t minimum) {
  // A maximum of 300000 becomes 524288 in an active call with video and stays 300000 when the call
  // is inactive or audio-only. The minimum is passed on as given.
  if (maximum < expectedFloor && !_isInactive && !_audioOnlyMode) maximum = expectedFloor;
  if (direction == 0) {
    KZPLAT::log(bwLogTag, KZPLAT::kLogInfo, "AVSessionManager_%d: DBA exp vtx change to max:%d, min:%d", _callIndex,
                static_cast<int>(maximum), static_cast<int>(minimum));
    if (_enableNewRtp) {
      if (AVSession* first = firstSessionOr("DBA exp vtx")) {
        KZME::DBAParam param;
        param.set(KZME::DBAParam::kUpMax, static_cast<int32_t>(maximum));
        param.set(KZME::DBAParam::kUpMin, static_cast<int32_t>(minimum));
        first->setDBAParam(param);
      }
    }
    _dbaConfig.*cfgUpMax = maximum;
    _dbaConfig.*cfgUpMin = minimum;
    // The handler takes the whole configuration, so the new words have to be stored first. The new
    // RTP path above sends its own record and does not depend on that order.
    if (!_enableNewRtp) _dbaHandler.setUserBandwidth(_dbaConfig);
    // The user ceiling still caps the expectation: a maximum of 2220032 under a ceiling of 1048576
    // gives 1048576.
    _upMaxExpectedBw = static_cast<int32_t>(std::min(_dbaConfig.*cfgUpMax, _dbaConfig.*cfgUpMaxByUser));
    KZPLAT::log(bwLogTag, KZPLAT::kLogDebug, "tx upLinkMax = %d ByUser =%d upMaxExpectedBw=%d",
                static_cast<int>(_dbaConfig.*cfgUpMax), static_cast<int>(_dbaConfig.*cfgUpMaxByUser),
                _upMaxExpectedBw);
  } else if (direction == 1) {
    KZPLAT::log(bwLogTag, KZPLAT::kLogInfo, "AVSessionManager_%d: DBA exp vrx change to %d, min:%d", _callIndex,
                static_cast<int>(maximum), static_cast<int>(minimum));
    if (AVSession* major = getMajorAVSession()) {
      // The receive direction also has to be told to the server, in units of 1024 bit/s; the floor
      // of 524288 goes out as 512. The send direction has no such message.
      major->sendUdpConfParam(1, static_cast<int32_t>(maximum >> 10), 0);
      if (_enableNewRtp) {
        KZME::DBAParam param;
        param.set(KZME::DBAParam::kDownMax, static_cast<int32_t>(maximum));
        param.set(KZME::DBAParam::kDownMin, static_cast<int32_t>(minimum));
        major->setDBAParam(param);
      }
    }
    _dbaConfig.*cfgDownMax = maximum;
    _dbaConfig.*cfgDownMin = minimum;
    if (!_enableNewRtp) _dbaHandler.setUserBandwidth(_dbaConfig);
    _downMaxExpectedBw = static_cast<int32_t>(std::min(_dbaConfig.*cfgDownMax, _dbaConfig.*cfgDownMaxByUser));
    KZPLAT::log(bwLogTag, KZPLAT::kLogDebug, "rx downmax = %d  ByUser =%d downMaxExpectedBw=%d",
                static_cast<int>(_dbaConfig.*cfgDownMax), static_cast<int>(_dbaConfig.*cfgDownMaxByUser),
                _downMaxExpectedBw);
    _rxMinExpected = static_cast<int32_t>(minimum);
  }
}

void AVSessionManager::onSessionBandwidthChanged(int32_t kind, uint32_t bitrate) {
  if (kind == 1) {
    if (AVSession* major = getMajorAVSession()) {
      major->sendUdpConfParam(2, static_cast<int32_t>(bitrate >> 10), 0);
    } else {
      KZPLAT::log(bwLogTag, KZPLAT::kLogWarning, "AVSessionManager_%d: session bandwidth not sent, no active AVS",
                  _callIndex);
    }
  } else if (kind == 0) {
    for (auto& entry : _avSessions) entry.second->setAudioBandwidth(static_cast<int32_t>(bitrate));
  }
}

void AVSessionManager::onVideoBandwidthChanged(int32_t direction, uint32_t bitrate) {
  // The direction serves as the kind: 1 reports the bitrate to the server, 0 hands it to every
  // session as the audio share.
  onSessionBandwidthChanged(direction, bitrate);
}

// --- Operations for the conference -------------------------------------------------------

void AVSessionManager::updateDBAParam(int32_t upUser, int32_t downUser) {
  // Without a people session the new limits are not stored either, so the caller has to repeat
  // them once the session exists.
  if (!mainSessionOr("AVSessionManager_%d: update DBAParam falied, no active AVS(P)", KZPLAT::kLogError)) return;
  if (_enableNewRtp) {
    if (AVSession* first = firstSessionOr("DBA user bandwidth")) {
      KZME::DBAParam param;
      param.set(KZME::DBAParam::kUpMaxByUser, upUser);
      param.set(KZME::DBAParam::kDownMaxByUser, downUser);
      first->setDBAParam(param);
    }
  }
  _dbaConfig.*cfgUpMaxByUser = static_cast<uint32_t>(upUser);
  _dbaConfig.*cfgDownMaxByUser = static_cast<uint32_t>(downUser);
  if (!_enableNewRtp) _dbaHandler.setUserBandwidth(_dbaConfig);
}

void AVSessionManager::setNetType(int32_t netType) {
  // The monitors of all sessions are told directly. On the new RTP path this is the only place the
  // change goes at once, because the adaptation record has no field for the network type.
  for (auto& entry : _avSessions) entry.second->setMonitorNetType(netType);
  _dbaConfig.*cfgNetType = static_cast<uint32_t>(netType);
  if (!_enableNewRtp) _dbaHandler.setUserBandwidth(_dbaConfig);
}

void AVSessionManager::onTransAssistDown(uint32_t minimum, uint32_t maximum) {
  if (_networkIndicator) {
    // The indicator and the monitor get the expectation limited by the user's settings, while the
    // adaptation and the bandwidth manager below get the unlimited maximum.
    uint32_t cap = dbaCeilingOf(SettingsKey::downLinkCeilingRate, SettingsKey::KEY_DBA_DOWN_LINK_LIMIT);
    if (maximum < cap) cap = maximum;
    _networkIndicator->setVideoExpectedDownLinkBw(cap);
    if (AVSession* main = mainSessionOr("AVSessionManager_%d: expected recv bandwidth skipped, no active AVS(P)")) {
      main->setMonitorExpectedRecvBandwidth(static_cast<int32_t>(cap));
    }
  }
  _dbaConfig.*cfgDownExpected = maximum;
  // The device maximum must not lie below the expected rate, so it is raised but not lowered:
  // 2547712 becomes 3000000 for an expectation of 3000000 and stays there when 1000000 follows.
  // loadDBAConfig sets it back.
  if (maximum > _dbaConfig.*cfgDownDevMax) _dbaConfig.*cfgDownDevMax = maximum;
  if (_enableNewRtp) {
    if (AVSession* first = firstSessionOr("TransAssist down")) {
      KZME::DBAParam param;
      param.set(KZME::DBAParam::kDownExpected, static_cast<int32_t>(_dbaConfig.*cfgDownExpected));
      param.set(KZME::DBAParam::kDownDevMax, static_cast<int32_t>(_dbaConfig.*cfgDownDevMax));
      first->setDBAParam(param);
    }
  }
  KZPLAT::log(bwLogTag, KZPLAT::kLogInfo, "TransAssist_%d: down exp to max:%d, min:%d, devMax:%d", _callIndex,
              static_cast<int>(maximum), static_cast<int>(minimum), static_cast<int>(_dbaConfig.*cfgDownDevMax));
  _bandwidthManager.setDownlinkExpectedBitrate(maximum, minimum);
}

void AVSessionManager::onTransAssistUp(uint32_t bitrate) {
  if (_networkIndicator) {
    uint32_t cap = dbaCeilingOf(SettingsKey::upLinkCeilingRate, SettingsKey::KEY_DBA_UP_LINK_LIMIT);
    if (bitrate < cap) cap = bitrate;
    // Without content the indicator and the monitor judge the send side
    // against a fixed expectation.
    if (_contentFlag == 0) cap = 300000;
    _networkIndicator->setVideoExpectedUpLinkBw(cap);
    if (AVSession* main = mainSessionOr("AVSessionManager_%d: expected send bandwidth skipped, no active AVS(P)")) {
      main->setMonitorExpectedSendBandwidth(static_cast<int32_t>(cap));
    }
  }
  _dbaConfig.*cfgUpExpected = bitrate;
  // Same raise-only rule as for the downlink, and the record below carries both words so that the
  // transport sees them change together.
  if (bitrate > _dbaConfig.*cfgUpDevMax) _dbaConfig.*cfgUpDevMax = bitrate;
  if (_enableNewRtp) {
    if (AVSession* first = firstSessionOr("TransAssist up")) {
      KZME::DBAParam param;
      param.set(KZME::DBAParam::kUpExpected, static_cast<int32_t>(_dbaConfig.*cfgUpExpected));
      param.set(KZME::DBAParam::kUpDevMax, static_cast<int32_t>(_dbaConfig.*cfgUpDevMax));
      first->setDBAParam(param);
    }
  }
  KZPLAT::log(bwLogTag, KZPLAT::kLogInfo, "TransAssist_%d: up exp to %d, devMax to %d", _callIndex,
              static_cast<int>(bitrate), static_cast<int>(_dbaConfig.*cfgUpDevMax));
  _bandwidthManager.setUplinkExpectedBitrate(bitrate);
}

void AVSessionManager::updateCallMode(bool inactive) {
  if (_enableNewRtp) {
    if (!_avSessions.empty()) {
      AVSession* first = _avSessions.begin()->second.get();
      if (inactive) {
        KZPLAT::log(bwLogTag, KZPLAT::kLogInfo, "DBA stop as call mode change to inactive");
        KZME::DBAParam param;
        param.set(KZME::DBAParam::kEnable, 0);
        first->setDBAParam(param);
      } else if (_isInactive) {
        KZPLAT::log(bwLogTag, KZPLAT::kLogInfo, "DBA start as call mode change from inactive");
        first->setDBAParam(configDBAParam());
      }
    }
  } else {
    _dbaHandler.setInactiveMode(inactive);
  }
  // Stored after the comparison above, which needs the old value. It also decides whether
  // onExpectedBitrateChanged applies its floor.
  _isInactive = inactive;
  if (AVSession* people = findAVSession(0)) people->changeInactive(inactive);
  // Content is told it is active in either mode; only the people session follows the call into
  // inactivity.
  if (AVSession* content = findAVSession(1)) content->changeInactive(false);
  if (inactive) cancelChangeMcuTimer();
}

void AVSessionManager::setAudioOnlyMode(bool on) {
  if (_enableNewRtp) {
    if (AVSession* first = firstSessionOr("audio-only mode")) {
      KZME::DBAParam param;
      // The floor grows with the number of small videos: 3 of them give 3 * 12000 + 70400 =
      // 106400. Switching the mode off sends 0.
      param.set(KZME::DBAParam::kAudioOnlyFloor, on ? _maxRecvSmallVideoNum * 12000 + 70400 : 0);
      first->setDBAParam(param);
    }
  } else {
    _dbaHandler.setAudioOnlyMode(on);
  }
  _audioOnlyMode = on;
}

void AVSessionManager::handleBandwidthChange(const KZPLAT::Event& event, KZPLAT::EvtArgument*) {
  KZPLAT::log(bwLogTag, KZPLAT::kLogInfo, "AVSessionManager_%d: handle BandwidthChange", _callIndex);
  BandwidthChangeParam param;
  if (!event.args.getParam(kMsgBandwidthChange, &param)) {
    KZPLAT::log(bwLogTag, KZPLAT::kLogError, "get %s param failed", kMsgBandwidthChange);
    return;
  }
  // The message names its call, and one meant for another call must not change this one's limits.
  if (param.confId != _callIndex) {
    KZPLAT::log(bwLogTag, KZPLAT::kLogError, "AVSessionManager_%d: invalid BandwidthChangeParam confId:%d",
                _callIndex, param.confId);
    return;
  }
  if (param.direction == 0) {
    KZPLAT::log(bwLogTag, KZPLAT::kLogError, "AVSessionManager_%d: UpLinkBandwidthChange confId:%d,bandwidth=%u",
                _callIndex, param.confId, param.bandwidth);
    // An announced bandwidth takes the same route as a result of the adaptation, so the stored
    // figures, the server message and the bandwidth manager stay in step.
    onUplinkBitrateChanged(param.bandwidth);
  } else if (param.direction == 1) {
    KZPLAT::log(bwLogTag, KZPLAT::kLogError, "AVSessionManager_%d: DownLinkBandwidthChange confId:%d,bandwidth=%u",
                _callIndex, param.confId, param.bandwidth);
    onDownlinkBitrateChanged(param.bandwidth);
  }
}

}  // namespace KZSERVICE
