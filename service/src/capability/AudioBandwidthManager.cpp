#include "service/src/capability/AudioBandwidthManager.h"

#include <algorithm>
#include <string>

#include "kzplat/src/Log.h"
#include "media_engine/include/EngineConfig.h"
#include "service/src/common/EventArgRecords.h"
#include "service/src/common/KZMessageProcessor.h"
#include "service/src/util/SDKSettingsManager.h"
#include "service/src/util/SettingsKeyTable.h"

namespace KZSERVICE {

namespace {

const char kAudioBandwidthLogTag[] = "KZSRV";

// Whole-packet repetition allowed at a bandwidth.
uint32_t allowedRepeats(uint32_t bandwidth) {
  if (bandwidth <= 300000) return 0;
  if (bandwidth <= 500000) return 1;
  return 2;
}

// A table row: the threshold is a x o + b (a may be 0.5 or 1.5); the first
// row whose threshold the bandwidth reaches applies, the last row always.
struct ChoiceRow {
  double overheads;
  uint32_t base;
  uint32_t enc;
  uint32_t maxRedundant;
  uint32_t ptime;
  bool redundancyOn;
};

template <size_t N>
const ChoiceRow& pickRow(const ChoiceRow (&rows)[N], uint32_t bandwidth, uint32_t overhead) {
  for (size_t i = 0; i + 1 < N; ++i) {
    // Thresholds are whole numbers for the overheads in use, so one double
    // comparison gives the result of the 32-bit ones and of the halved ones.
    const double threshold = rows[i].overheads * overhead + rows[i].base;
    if (bandwidth >= threshold) return rows[i];
  }
  return rows[N - 1];
}

constexpr ChoiceRow kUplinkMusic[] = {{1, 144000, 48000, 2, 20, false},
                                      {1, 96000, 48000, 1, 20, false},
                                      {0.5, 72000, 36000, 1, 40, false},
                                      {0, 0, 36000, 0, 40, false}};
// Each row's threshold is what its choice sends: the encoder's rate, one
// more whole frame at that rate per redundancy level (the copies are earlier
// primary frames, in every class) and the packets' overhead. The rows were
// once drawn for a 12 kbit/s copy plus a same-packet copy of every frame,
// neither of which is sent: four levels at 24 kbit/s take 120 kbit/s of
// payload, which a link of 84 kbit/s above the overhead was let carry.
constexpr ChoiceRow kUplinkSpeech[] = {{1, 120000, 24000, 4, 20, true},  {1, 96000, 24000, 3, 20, true},
                                       {1, 72000, 24000, 2, 20, true},   {0.5, 72000, 24000, 2, 40, true},
                                       {0.5, 48000, 24000, 1, 40, true}, {1, 24000, 12000, 1, 20, false},
                                       {0.5, 24000, 12000, 1, 40, false}, {0, 0, 12000, 0, 40, false}};

constexpr ChoiceRow kDownlinkMusic1[] = {{1, 144000, 48000, 2, 20, false},
                                         {1, 96000, 48000, 1, 20, false},
                                         {0.5, 72000, 36000, 1, 40, false},
                                         {0, 0, 36000, 0, 40, false}};
constexpr ChoiceRow kDownlinkMusic2[] = {{2, 192000, 48000, 2, 20, false},
                                         {2, 144000, 48000, 1, 20, false},
                                         {1, 108000, 36000, 1, 40, false},
                                         {0, 0, 36000, 0, 40, false}};
constexpr ChoiceRow kDownlinkMusic3[] = {{3, 240000, 48000, 2, 20, false},
                                         {3, 192000, 48000, 1, 20, false},
                                         {1.5, 144000, 36000, 1, 40, false},
                                         {0, 0, 36000, 0, 40, false}};
constexpr ChoiceRow kDownlinkSpeech1[] = {{1, 72000, 24000, 4, 20, false},   {1, 60000, 24000, 3, 20, false},
                                          {1, 48000, 24000, 2, 20, false},   {0.5, 48000, 24000, 2, 40, false},
                                          {0.5, 36000, 24000, 1, 40, false}, {0.5, 24000, 12000, 1, 40, false},
                                          {0, 0, 12000, 0, 40, false}};
constexpr ChoiceRow kDownlinkSpeech2[] = {{2, 84000, 24000, 4, 20, false}, {2, 72000, 24000, 3, 20, false},
                                          {2, 60000, 24000, 2, 20, false}, {1, 60000, 24000, 2, 40, false},
                                          {1, 48000, 24000, 1, 40, false}, {1, 36000, 12000, 1, 40, false},
                                          {0, 0, 12000, 0, 40, false}};
// 1.5 o rows: (3 x o) >> 1 equals 1.5 x o for the even overheads in use.
constexpr ChoiceRow kDownlinkSpeech3[] = {{3, 96000, 24000, 4, 20, false},   {3, 84000, 24000, 3, 20, false},
                                          {1.5, 84000, 24000, 3, 40, false}, {1.5, 72000, 24000, 2, 40, false},
                                          {1.5, 60000, 24000, 1, 40, false}, {1.5, 48000, 12000, 1, 40, false},
                                          {0, 0, 12000, 0, 40, false}};

AudioBandwidthManager::Choice toChoice(const ChoiceRow& row, uint32_t red) {
  return {row.enc, red, row.maxRedundant, row.ptime, row.redundancyOn};
}

// Received speech streams with their copies take at most this share of the
// downlink (one part in so many); the rest is the video's. The loss of a
// narrow link is its own congestion, which more copies only deepen, and the
// video they crowd out freezes.
constexpr uint32_t kSpeechDownlinkParts = 3;

}  // namespace

AudioBandwidthManager::AudioBandwidthManager(int32_t session, int32_t type, KZMessageProcessor* processor,
                                             AudioBandwidthManagerCallback* callback)
    : _processor(processor), _callback(callback), _session(session), _type(type) {
  if (_type == 1) {
    _uplinkMusicMode = true;
    _downlinkMusicMode = true;
  } else {
    _uplinkMusicMode = KZME::EngineConfig::getInstance().isAudioMusicMode();
  }
  const SDKSettings& settings = SDKSettingsManager::getInstance().settings();
  const bool sysTypeMusic =
      settings.hasKey(SettingsKey::KEY_SYS_TYPE) && settings.get<int>(SettingsKey::KEY_SYS_TYPE) == 5;
  _defaultEncBitrate = (sysTypeMusic || _uplinkMusicMode) ? 48000 : 24000;
  if (settings.hasKey(SettingsKey::enableLowBwModel)) _lowBwMode = settings.get<bool>(SettingsKey::enableLowBwModel);

  _sendParam.audioCodec.bitrate = static_cast<int>(_defaultEncBitrate);
  _sendParam.audioCodec.maxRedundant = 4;
  // A copy is a whole frame at the encoder's rate, as the table's rows hold.
  _sendParam.audioCodec.redundantBitrate = static_cast<int>(_defaultEncBitrate);
  _sendParam.audioCodec.ptime = 20;
  _sendParam.audioCodec.encMode = _uplinkMusicMode ? 1 : 0;
  // The audio send chain runs without secondary blocks (see mergeSendParam);
  // a record this manager sends before any chain merged holds the same.
  _sendParam.sendControl.secondaryEnable = 0;

  KZPLAT::log(kAudioBandwidthLogTag, KZPLAT::kLogInfo,
              "AudioBandwidthManager::AudioBandwidthManager session = %d, uplinkMusicMode = %d, "
              "downlinkMusicMode = %d, lowBwMode = %d",
              _session, _uplinkMusicMode, _downlinkMusicMode, _lowBwMode);
  if (_processor) {
    _processor->registerHandler(this, kMsgSFRReceived, &AudioBandwidthManager::onSFRReceived);
    _processor->registerHandler(this, kMsgSendARR, &AudioBandwidthManager::onSendARR);
  }
}

AudioBandwidthManager::~AudioBandwidthManager() {
  if (_processor) {
    _processor->unregisterHandlers(this);
    _processor->getWorkQueue()->removeTasksOf(this);
  }
}

void AudioBandwidthManager::setAudioMode(bool on) {
  _audioMode = on;
  _overhead = on ? 25600 : 22400;
}

void AudioBandwidthManager::setMaxAudioNum(uint32_t num) { _maxAudioNum = num; }

AudioBandwidthManager::Choice AudioBandwidthManager::uplinkChoice(uint32_t bandwidth, bool music) const {
  if (music) {
    const ChoiceRow& row = pickRow(kUplinkMusic, bandwidth, _overhead);
    return toChoice(row, row.enc);
  }
  if (_lowBwMode && bandwidth <= _overhead + 512000) return {12000, 12000, 1, 40, false};
  const ChoiceRow& row = pickRow(kUplinkSpeech, bandwidth, _overhead);
  return toChoice(row, row.enc);
}

AudioBandwidthManager::Choice AudioBandwidthManager::downlinkChoice(uint32_t bandwidth, uint32_t streams,
                                                                    bool music) const {
  if (music) {
    const ChoiceRow& row = streams <= 1   ? pickRow(kDownlinkMusic1, bandwidth, _overhead)
                           : streams == 2 ? pickRow(kDownlinkMusic2, bandwidth, _overhead)
                                          : pickRow(kDownlinkMusic3, bandwidth, _overhead);
    return toChoice(row, row.enc);
  }
  if (_lowBwMode && bandwidth <= _overhead + 512000) return {12000, 12000, 1, 40, false};
  const ChoiceRow& row = streams <= 1   ? pickRow(kDownlinkSpeech1, bandwidth, _overhead)
                         : streams == 2 ? pickRow(kDownlinkSpeech2, bandwidth, _overhead)
                                        : pickRow(kDownlinkSpeech3, bandwidth, _overhead);
  // The senders' copies are their primary frames (no lighter copy in any
  // class), so a level the receiver asks for costs the encoder's rate: the
  // speech tables were drawn for a 12 kbit/s copy.
  return toChoice(row, row.enc);
}

AudioBandwidthManager::Choice AudioBandwidthManager::recvChoice(uint32_t bandwidth) const {
  const uint32_t streams = recvStreamCount();
  Choice c = downlinkChoice(bandwidth, streams, _downlinkMusicMode);
  if (_downlinkMusicMode) return c;
  const uint64_t share = bandwidth / kSpeechDownlinkParts;
  // Every unmuted speaker's stream arrives with the levels this receiver
  // asks for, not only the first few the table counts: a server that
  // forwards five speakers brought five streams' copies into the third
  // meant for three (two levels at 1 Mbit/s, nearly half the link).
  const uint64_t n = std::max<uint32_t>(unmutedStreamCount(), 1);
  const uint64_t overhead = c.ptime == 40 ? _overhead / 2 : _overhead;
  while (c.maxRedundant > 0 && n * (uint64_t{c.enc} + uint64_t{c.maxRedundant} * c.red + overhead) > share) {
    --c.maxRedundant;
  }
  return c;
}

uint32_t AudioBandwidthManager::unmutedStreamCount() const {
  uint32_t count = 0;
  for (const auto& entry : _epMap) {
    if ((entry.second.audioMute & 1) == 0) ++count;
  }
  // An empty map means nobody is listed yet: count one speaker. A listed
  // roster in which everybody is muted counts none.
  if (count == 0 && _epMap.empty()) count = 1;
  return count;
}

uint32_t AudioBandwidthManager::recvStreamCount() const { return std::min(unmutedStreamCount(), _maxAudioNum); }

void AudioBandwidthManager::storeSendChoice(const Choice& c, uint32_t allowed, uint16_t repeatNum) {
  KZME::AudioCodecParam& codec = _sendParam.audioCodec;
  KZME::SendControlParam& control = _sendParam.sendControl;
  codec.bitrate = static_cast<int>(c.enc);
  codec.maxRedundant = static_cast<int>(c.maxRedundant);
  codec.redundantBitrate = static_cast<int>(c.red);
  codec.ptime = static_cast<int>(c.ptime);
  codec.encMode = _uplinkMusicMode ? 1 : 0;
  control.changed = 1;
  control.ptime = static_cast<int>(c.ptime);
  control.redundancyOn = c.redundancyOn ? 1 : 0;
  control.allowedRepeats = static_cast<uint16_t>(allowed);
  control.repeatNum = repeatNum;
  if (_callback) _callback->onAudioSendParamChanged(_session, &_sendParam);
}

void AudioBandwidthManager::updateUplinkeBandwidthFromDBA(uint32_t bandwidth) {
  const uint32_t allowed = allowedRepeats(bandwidth);
  _sendParam.sendControl.bandwidth = static_cast<int>(bandwidth);
  const Choice c = uplinkChoice(bandwidth, _uplinkMusicMode);
  KZPLAT::log(kAudioBandwidthLogTag, KZPLAT::kLogInfo,
              "AudioBandwidthManager updateUplinkeBandwidthFromDBA,bandwidht=%u, set encBitrate=%u, "
              "maxRedundant=%u, redundantBw=%u, ptime=%u",
              bandwidth, c.enc, c.maxRedundant, c.red, c.ptime);
  const KZME::AudioCodecParam& codec = _sendParam.audioCodec;
  if (static_cast<uint32_t>(codec.bitrate) == c.enc && static_cast<uint32_t>(codec.maxRedundant) == c.maxRedundant &&
      static_cast<uint32_t>(codec.redundantBitrate) == c.red && static_cast<uint32_t>(codec.ptime) == c.ptime &&
      _sendParam.sendControl.allowedRepeats == allowed) {
    return;
  }
  storeSendChoice(c, allowed, static_cast<uint16_t>(std::min<uint32_t>(_sendParam.sendControl.repeatNum, allowed)));
}

void AudioBandwidthManager::updateUplinkeRepeats(uint32_t bandwidth, uint16_t number) {
  const uint32_t allowed = allowedRepeats(bandwidth);
  const uint32_t n = std::min<uint32_t>(number, allowed);
  _sendParam.sendControl.bandwidth = static_cast<int>(bandwidth);
  // Only the Opus payload has a redundancy table to choose from.
  Choice c = KZME::isOpusPayloadType(_sendParam.basic.localPayloadType) ? uplinkChoice(bandwidth, _uplinkMusicMode)
                                                                        : Choice{0, 0, 0, 20, true};
  if (n >= 1) {
    c.enc = c.red = _uplinkMusicMode ? 36000 : 12000;
    c.redundancyOn = false;
  }
  KZPLAT::log(kAudioBandwidthLogTag, KZPLAT::kLogInfo,
              "AudioBandwidthManager updateUplinkeRepeats,bandwidht=%u, set encBitrate=%u, maxRedundant=%u, "
              "redundantBw=%u, ptime=%u, repeatNumber=%u",
              bandwidth, c.enc, c.maxRedundant, c.red, c.ptime, n);
  if (n == _sendParam.sendControl.repeatNum && allowed == _sendParam.sendControl.allowedRepeats) return;
  storeSendChoice(c, allowed, static_cast<uint16_t>(n));
}

void AudioBandwidthManager::updateDownlinkBandwidthFromDBA(uint32_t bandwidth) {
  const uint32_t allowed = allowedRepeats(bandwidth);
  const Choice c = recvChoice(bandwidth);
  KZME::AudioCodecParam& codec = _recvParam.audioCodec;
  KZPLAT::log(kAudioBandwidthLogTag, KZPLAT::kLogInfo,
              "AudioBandwidthManager updateDownlinkBandwidthFromDBA, session = %d, music = %d, set bandwidth = %u "
              "encBitrate=%u, maxRedundant=%u, redundantBw=%u",
              _session, codec.encMode, bandwidth, c.enc, c.maxRedundant, c.red);
  const int music = _downlinkMusicMode ? 1 : 0;
  if (static_cast<uint32_t>(codec.bitrate) == c.enc && static_cast<uint32_t>(codec.maxRedundant) == c.maxRedundant &&
      static_cast<uint32_t>(codec.redundantBitrate) == c.red && static_cast<uint32_t>(codec.ptime) == c.ptime &&
      _recvParam.allowedRepeats == allowed && codec.encMode == music) {
    return;
  }
  codec.bitrate = static_cast<int>(c.enc);
  codec.maxRedundant = static_cast<int>(c.maxRedundant);
  codec.redundantBitrate = static_cast<int>(c.red);
  codec.ptime = static_cast<int>(c.ptime);
  codec.encMode = music;
  _recvParam.allowedRepeats = static_cast<uint16_t>(allowed);
  if (_callback) _callback->onAudioRecvParamChanged(_session, &_recvParam);
}

uint32_t AudioBandwidthManager::getSendAudioBandwidth() const {
  const KZME::AudioCodecParam& codec = _sendParam.audioCodec;
  // Every copy a packet carries is a whole frame at the encoder's rate: one
  // per redundancy level, and the packet's own frame again only when the
  // chain sends secondary blocks (its switch, not the table's
  // redundancy-on flag, decides that). Counting copies that are not sent
  // took their room from the uplink's video.
  const uint32_t enc = static_cast<uint32_t>(codec.bitrate);
  const uint32_t p = std::min(_sfrCount, static_cast<uint32_t>(codec.maxRedundant));
  uint32_t a = p * enc + enc + (codec.ptime == 40 ? _overhead / 2 : _overhead);
  if (_sendParam.sendControl.secondaryEnable) a += enc;
  return a * (_sendParam.sendControl.repeatNum + 1u);
}

uint32_t AudioBandwidthManager::getRecvAudioBandwidth() const {
  const KZME::AudioCodecParam& codec = _recvParam.audioCodec;
  const uint32_t a = std::min(_arrNum, static_cast<uint32_t>(codec.maxRedundant));
  const uint32_t b = static_cast<uint32_t>(codec.redundantBitrate);
  const uint32_t c = static_cast<uint32_t>(codec.bitrate);
  const uint32_t n = recvStreamCount();
  uint32_t first;
  uint32_t further;
  if (codec.ptime == 40) {
    first = a * b + c + _overhead / 2;
    further = _overhead / 2 + b;
  } else {
    first = a * b + c + _overhead;
    further = (a + 1) * b + _overhead;
  }
  // Unsigned on purpose: with no unmuted stream (n = 0) the total is the
  // first stream less one further stream.
  const uint32_t total = first + further * (n - 1);
  KZPLAT::log(kAudioBandwidthLogTag, KZPLAT::kLogDebug, "AudioBandwidthManager recv audio bw=%u", total);
  return total * (_arrRepeat + 1);
}

uint32_t AudioBandwidthManager::getRecvEncBitrate() const { return static_cast<uint32_t>(_recvParam.audioCodec.bitrate); }
uint32_t AudioBandwidthManager::getSendEncBitrate() const { return static_cast<uint32_t>(_sendParam.audioCodec.bitrate); }

uint32_t AudioBandwidthManager::getSendRedundantPayload() const {
  const KZME::AudioCodecParam& codec = _sendParam.audioCodec;
  return std::min(_sfrCount, static_cast<uint32_t>(codec.maxRedundant)) * static_cast<uint32_t>(codec.bitrate);
}

uint32_t AudioBandwidthManager::getRecvRedundantPayload() const {
  const KZME::AudioCodecParam& codec = _recvParam.audioCodec;
  return std::min(_arrNum, static_cast<uint32_t>(codec.maxRedundant)) * static_cast<uint32_t>(codec.redundantBitrate);
}

void AudioBandwidthManager::mergeRecvParam(AudioRecvParamEx& param) {
  const KZME::AudioCodecParam& mine = _recvParam.audioCodec;
  param.audioCodec.bitrate = mine.bitrate;
  param.audioCodec.maxRedundant = mine.maxRedundant;
  param.audioCodec.redundantBitrate = mine.redundantBitrate;
  param.audioCodec.ptime = mine.ptime;
  param.audioCodec.encMode = mine.encMode;
  _recvParam = param;
}

void AudioBandwidthManager::mergeSendParam(AudioSendParamEx& param) {
  const KZME::AudioCodecParam& mine = _sendParam.audioCodec;
  // The secondary switch stays the chain's. A packet's secondary block is a
  // copy of the packet's own frame, which the packet's loss takes with it:
  // it protects nothing, yet doubles every speech packet's payload, so on a
  // narrow link each sender's stream took some 60 kbit/s instead of 37 and
  // the copies of five senders crowded a receiver's video out. Protection
  // comes from the redundant blocks of earlier frames, which follow loss.
  const int secondary = param.sendControl.secondaryEnable;
  param.sendControl = _sendParam.sendControl;
  param.sendControl.secondaryEnable = secondary;
  param.audioCodec.bitrate = mine.bitrate;
  param.audioCodec.maxRedundant = mine.maxRedundant;
  param.audioCodec.redundantBitrate = mine.redundantBitrate;
  param.audioCodec.ptime = mine.ptime;
  param.audioCodec.encMode = mine.encMode;
  _sendParam = param;
}

void AudioBandwidthManager::setEPMap(const ParticipantMap& map) {
  if (&map != &_epMap) _epMap = map;
}

void AudioBandwidthManager::onSFRReceived(const KZPLAT::Event& event, KZPLAT::EvtArgument*) {
  const char* name = event.getName() ? event.getName() : "";
  KZPLAT::log(kAudioBandwidthLogTag, KZPLAT::kLogInfo, "AVSession: received event %s", name);
  SFRReceivedParam p;
  if (!event.args.getParam(name, &p)) {
    KZPLAT::log(kAudioBandwidthLogTag, KZPLAT::kLogWarning, "get %s param failed", name);
    return;
  }
  const uint32_t before = getSendAudioBandwidth();
  // A request for no levels gets none: the chain sends none, so the
  // figure counts none (counted as one, every sender reserved a copy's rate
  // that no packet carried).
  _sfrCount = p.number;
  _sendParam.sendControl.sfrValue = p.number;
  if (getSendAudioBandwidth() != before && _callback) _callback->onAudioSendBandwidthChanged(_session);
}

void AudioBandwidthManager::onSendARR(const KZPLAT::Event& event, KZPLAT::EvtArgument*) {
  const char* name = event.getName() ? event.getName() : "";
  SendARRParam p;
  if (!event.args.getParam(name, &p)) {
    KZPLAT::log(kAudioBandwidthLogTag, KZPLAT::kLogWarning, "get %s param failed", name);
    return;
  }
  KZPLAT::log(kAudioBandwidthLogTag, KZPLAT::kLogInfo, "AudioBandwidthManager handleSendARR num=%u, repeat=%d", p.num,
              static_cast<int>(p.repeat));
  const uint32_t before = getRecvAudioBandwidth();
  _arrNum = p.num ? p.num : 1;
  _arrRepeat = p.repeat;
  if (getRecvAudioBandwidth() != before && _callback) _callback->onAudioRecvBandwidthChanged(_session);
}

}  // namespace KZSERVICE
