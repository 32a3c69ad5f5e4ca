#include "media_engine/src/Transport/KZPacketSendProcessor.h"

#include "kzplat/src/Assert.h"
#include "kzplat/src/Clock.h"
#include "kzplat/src/Log.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/src/Network/PktParser.h"
#include "media_engine/src/Transport/KZPacketPacker.h"

namespace KZNW {

namespace {

constexpr uint32_t kPrivateSendLogFirstFrames = 5;
constexpr uint32_t kPrivateSendLogGapMs = 3000;
constexpr int32_t kPrivateAudioHandleTimeHigh = 100;
constexpr int32_t kPrivateAudioHandleTimeLow = -10;
constexpr uint16_t kPrivateOpusPayloadType = 99;
// Packets held back for want of a key are logged once, then every this many.
constexpr uint64_t kPrivateRefusedLogEvery = 100;

KZPLAT::EventCompressorOnlyCount& privateSendLatencyCompressor() {
  static KZPLAT::EventCompressorOnlyCount compressor("VIDEO_TX_SENDIN_LATANCY_EXCEED", 1, 0);
  return compressor;
}

// The encoder payload types whose unencoded pictures may reach this stage
// (the raw picture rides the same chain for local consumers); never sent.
bool privateSendDropsRawPictures(uint16_t payloadType) {
  switch (payloadType) {
    case 109:
    case 111:
    case 105:
    case 106:
    case 98:
      return true;
    default:
      return false;
  }
}

// Whether `ts` lies more than `gap` ms after `last`, across the 32-bit wrap.
bool privateSendLaterBy(uint32_t ts, uint32_t last, uint32_t gap) {
  return static_cast<int32_t>(ts - last) > static_cast<int32_t>(gap);
}

// Every packet the builders make carries one; a packet from elsewhere may not.
KZRtpBufferParam* privateSendBufferParam(const KZPktPtr& packet) {
  return dynamic_cast<KZRtpBufferParam*>(packet->getParam());
}

}  // namespace

KZPacketSendProcessor::KZPacketSendProcessor(const std::string& name,
                                             std::unique_ptr<KZME::RtpSendProcessorParam> param, int priority)
    : IPacketSendProcessor(name, param ? std::move(param) : std::make_unique<KZME::RtpSendProcessorParam>(),
                           priority),
      _param(static_cast<KZME::RtpSendProcessorParam*>(getParameter())),
      _keepAliveInterval(_param->keepAliveInterval),
      _payloadKind(PktParser::getPayloadMediaType(static_cast<uint8_t>(_param->localPayloadType))),
      _handleTimeAverager(&privateSendLatencyCompressor(), std::string(), 30, 0, 500) {
  createSession();
  KZPLAT::log("ME", KZPLAT::kLogInfo, "KZPktSendProc init cid %d", static_cast<int>(_param->cid));
}

KZPacketSendProcessor::~KZPacketSendProcessor() {
  stop();
  std::lock_guard<std::mutex> lock(_sessionLock);
  _session.reset();
}

void KZPacketSendProcessor::createSession() {
  std::unique_ptr<KZPacketSendSession> session = KZPacketSendSession::create(_payloadKind, getWorkQueue());
  if (session) {
    session->setCallback(this);
    session->setChannelId(_param->cid);
  }
  std::lock_guard<std::mutex> lock(_sessionLock);
  _session = std::move(session);
}

void KZPacketSendProcessor::cancelTimer(KZPLAT::WorkQueue::TimerId& timer) {
  if (timer) getWorkQueue()->cancelTimer(timer);
  timer = nullptr;
}

// --- Commands ----------------------------------------------------------------

PacketSendStatus KZPacketSendProcessor::getSendStatus() {
  PacketSendStatus status;
  std::lock_guard<std::mutex> lock(_sessionLock);
  if (!_session) return status;
  const KZPacketSendStatistics s = _session->getStatistics();
  status.ssrc = _session->getSsrc();
  status.packetsSent = s.packetsSent;
  status.bytesSent = s.bytesSent;
  status.handleTimeSum = _handleTimeSum.load(std::memory_order_relaxed);
  status.handleTimeCount = _handleTimeCount.load(std::memory_order_relaxed);
  status.encryptionOn = _encryptionMode.load(std::memory_order_relaxed) != 0 && !isEncryptionRefused();
  return status;
}

void KZPacketSendProcessor::retransmit(const std::vector<uint16_t>& /*sequences*/) {}
void KZPacketSendProcessor::rtpRetransmit(const std::vector<uint16_t>& /*sequences*/) {}
void KZPacketSendProcessor::setRelayMode(bool /*relayMode*/) {}
void KZPacketSendProcessor::enableProbe(bool /*enable*/, uint32_t /*bitrate*/, uint16_t /*duration*/, bool /*mode*/,
                                        uint64_t /*startTime*/) {}

void KZPacketSendProcessor::setSRTPMode(KZME::EncryptionMode mode, const std::vector<uint8_t>& cipherKey,
                                        const std::vector<uint8_t>& salt) {
  runHandler("&KZPacketSendProcessor::handleSetSRTPMode", false, this, &KZPacketSendProcessor::handleSetSRTPMode, mode,
             cipherKey, salt);
}

void KZPacketSendProcessor::update(const KZME::RtpSendProcessorParam* param, const KZME::BasicParam* basic) {
  runHandler("&KZPacketSendProcessor::handleUpdate", false, this, &KZPacketSendProcessor::handleUpdate, param, basic);
}

void KZPacketSendProcessor::setBitrate(uint32_t bitrate, bool useTimeWindow) {
  if (bitrate == 0) return;
  runHandler("&KZPacketSendProcessor::handleSetBitrate", false, this, &KZPacketSendProcessor::handleSetBitrate,
             bitrate, useTimeWindow);
}

// --- Handlers ----------------------------------------------------------------

void KZPacketSendProcessor::handleSetSRTPMode(KZME::EncryptionMode mode, const std::vector<uint8_t>& cipherKey,
                                              const std::vector<uint8_t>& /*salt*/) {
  if (mode == 0) return;
  _encryptionMode = mode;
  // Never a padded empty key: the stream stays silent rather than leave
  // enciphered with nothing or in clear (the refusal is logged by the cipher).
  const bool usable = _encryptor.setKey(cipherKey);
  if (!usable) {
    KZPLAT::log("ME", KZPLAT::kLogError, "KZPktSendProc %s: encryption mode %d has no usable key, media held back",
                getName().c_str(), static_cast<int>(mode));
  }
  _keyRefused = !usable;
  _encryptor.setCipher(KZEncryptionUtil::cipherForMode(mode, _encryptor.getCipher()));
}

void KZPacketSendProcessor::handleUpdate(const KZME::RtpSendProcessorParam* param, const KZME::BasicParam* basic) {
  if (param == nullptr) return;
  _param->sendPayloadType = param->sendPayloadType;
  if (param->localPayloadType != _param->localPayloadType) {
    _param->localPayloadType = param->localPayloadType;
    _payloadKind = PktParser::getPayloadMediaType(static_cast<uint8_t>(_param->localPayloadType));
    createSession();
  }
  _keepAliveInterval = param->keepAliveInterval;
  if (_session) {
    _session->setSsrc(param->ssrc);
    _session->setContributingSource(param->csrc);
    _session->setRedundantLevels(param->redundancyLevel);
    _session->setPacketTime(static_cast<uint32_t>(param->packetDuration));
    _session->setSecondaryEnabled(static_cast<uint32_t>(param->withSecondary));
    _session->setRedundantMode(param->redundancySpacing);
  }
  // Already on the queue (or inline before start): no second post.
  if (basic != nullptr) handleSetSRTPMode(basic->encryptionMode, basic->encryptionKey, basic->txAuthKey);
}

void KZPacketSendProcessor::handleSetBitrate(uint32_t bitrate, bool /*useTimeWindow*/) {
  if (!_session) return;
  KZPLAT::log("ME", KZPLAT::kLogInfo, "KZPktSendProc set bw=%u", bitrate);
  _session->setBitrate(bitrate);
}

// --- Lifecycle and keep-alives ---------------------------------------------------

void KZPacketSendProcessor::onStart() {
  handleRtpKeepAliveTimer();
  // Without an interval there is nothing for the start timer to send.
  if (_keepAliveInterval != 0 && _startKeepAliveCount <= kStartKeepAlives && _startKeepAliveTimer == nullptr) {
    _startKeepAliveTimer = KZPLAT_POST_TIMER(*getWorkQueue(), kStartKeepAliveMs, true, this,
                                             &KZPacketSendProcessor::handleRtpKeepAliveTimer);
  }
  KZPLAT::log("ME", KZPLAT::kLogInfo, "KZPktSendProc start ka timer.");
}

void KZPacketSendProcessor::onStop() {
  cancelTimer(_idleKeepAliveTimer);
  cancelTimer(_startKeepAliveTimer);
}

void KZPacketSendProcessor::handleRtpKeepAliveTimer() {
  if (!isStarted() || _keepAliveInterval == 0) return;
  // A fresh packet each time (a bare header of zeros): the transport writes
  // its own header in front of the one it is given, and may still hold the
  // previous keep-alive.
  KZPktPtr keepAlive = KZPacketPacker::createPacket(0);
  if (!keepAlive) return;
  onSendPacket(keepAlive, false);
  KZPLAT::log("ME", KZPLAT::kLogInfo, "KZPktSendProc send ka");
  ++_startKeepAliveCount;
  if (_startKeepAliveCount > kStartKeepAlives) cancelTimer(_startKeepAliveTimer);
}

// --- Frames in -----------------------------------------------------------------

bool KZPacketSendProcessor::onProcessData(const KZME::SamplePtr& sample, const std::string& fromName) {
  auto* description = dynamic_cast<KZME::MESampleParam*>(sample->getParam());
  ++_inputFrames;
  const uint64_t pts = description ? description->pts_ms : 0;
  if (_inputFrames <= kPrivateSendLogFirstFrames ||
      privateSendLaterBy(static_cast<uint32_t>(pts), _lastLoggedTimestamp, kPrivateSendLogGapMs)) {
    KZPLAT::log("ME", KZPLAT::kLogInfo,
                "KZPktSendProc onProcessData entered! type=%s, pt=%d, size=%u, ssrc=%u, csrc=%u, ts=%llu",
                fromName.c_str(), description ? static_cast<int>(description->type) : -1, sample->getUsedSize(),
                _session ? _session->getSsrc() : 0u, _session ? _session->getContributingSource() : 0u,
                static_cast<unsigned long long>(pts));
  }

  if (privateSendDropsRawPictures(_param->localPayloadType)) {
    const auto* video = dynamic_cast<const KZME::VideoSampleParam*>(description);
    if (video && video->fmt == KZME::kPixelFormatI420) return false;
  }
  if (!_session) return true;
  if (description && description->type == kKZPktEventPayloadType && _payloadKind == kPayloadAudio) {
    sendTelephoneEvent(sample, *description);
    return true;
  }
  if (description) {
    description->ssrc = _session->getSsrc();
    description->csrc.clear();
    description->csrc.push_back(_session->getContributingSource());
    description->type = _param->localPayloadType;
  }
  _session->sendFrame(sample);
  return true;
}

void KZPacketSendProcessor::sendTelephoneEvent(const KZME::SamplePtr& sample, const KZME::MESampleParam& description) {
  // Given to the audio builder the 4-byte event would leave as an Opus block
  // at the stream's payload type, where no receiver looks for events.
  KZPktPtr packet = KZPacketPacker::packRaw(sample->getData(), sample->getUsedSize(), kPayloadUnknown, &description,
                                            kKZPktEventPayloadType, _session->getSsrc());
  if (!packet) return;
  _session->sendPacket(packet);
}

// --- Packets out ---------------------------------------------------------------

void KZPacketSendProcessor::measureHandleTime(const KZPktPtr& packet, uint32_t bodyLength) {
  const KZRtpBufferParam* param = privateSendBufferParam(packet);
  const uint64_t arrival = param ? param->receiveTimeMs : 0;
  if (bodyLength == 0 || arrival == 0) return;
  const uint32_t now = static_cast<uint32_t>(KZPLAT::currentTimeMs());
  const int32_t handleTime = static_cast<int32_t>(now - static_cast<uint32_t>(arrival));
  if (_payloadKind == kPayloadVideo) {
    // One measure per frame: its last packet.
    if (!kzPktGetMarker(packet)) return;
    _handleTimeAverager.add(handleTime);
  } else {
    const uint8_t payloadType = kzPktGetPayloadType(packet);
    if (payloadType != kPrivateOpusPayloadType) return;
    if (handleTime > kPrivateAudioHandleTimeHigh || handleTime < kPrivateAudioHandleTimeLow) {
      KZPLAT::log("ME", KZPLAT::kLogInfo, "KZPktSendProc too much audio handle time:%d, now=%u, ts=%u, pt=%d",
                  handleTime, now, kzPktGetTimestamp(packet), static_cast<int>(payloadType));
    }
  }
  _handleTimeSum.fetch_add(handleTime, std::memory_order_relaxed);
  _handleTimeCount.fetch_add(1, std::memory_order_relaxed);
}

int KZPacketSendProcessor::cipherKind(const KZPktPtr& packet) const {
  // An event's digits are as private as the call's voice: its payload is
  // enciphered whole in counter mode, as the receiver reads it (the audio
  // rule would fail on a packet without audio blocks, and kind 0 is clear).
  if (_payloadKind == kPayloadAudio && kzPktGetPayloadType(packet) == kKZPktEventPayloadType) {
    return kPayloadVideo;
  }
  return _payloadKind;
}

void KZPacketSendProcessor::onSendPacket(const KZPktPtr& packet, bool /*flag*/) {
  const uint32_t bodyLength = kzPktGetBodyLength(packet);
  const uint32_t timestamp = kzPktGetTimestamp(packet);
  if (_inputFrames < kPrivateSendLogFirstFrames ||
      privateSendLaterBy(timestamp, _lastLoggedTimestamp, kPrivateSendLogGapMs)) {
    KZPLAT::log("ME", KZPLAT::kLogInfo, "KZPktSendProc send size=%u %s", bodyLength, getName().c_str());
    _lastLoggedTimestamp = timestamp;
  }
  if (_encryptionMode.load(std::memory_order_relaxed) != 0 && bodyLength != 0) {
    // Kind 0 travels in clear by design; every other kind is protected.
    if (_keyRefused.load(std::memory_order_relaxed) && _payloadKind != kPayloadUnknown) {
      if (_refusedPackets++ % kPrivateRefusedLogEvery == 0) {
        KZPLAT::log("ME", KZPLAT::kLogError, "KZPktSendProc %s: no usable key, %llu packets held back",
                    getName().c_str(), static_cast<unsigned long long>(_refusedPackets));
      }
      return;
    }
    // A packet that could not be enciphered never leaves in clear: it is
    // dropped and counted like one held back for want of a key.
    if (!_encryptor.encrypt(packet, cipherKind(packet))) {
      if (_encryptFailedPackets++ % kPrivateRefusedLogEvery == 0) {
        KZPLAT::log("ME", KZPLAT::kLogError, "KZPktSendProc encrypt packt error, %llu packets dropped",
                    static_cast<unsigned long long>(_encryptFailedPackets));
      }
      return;
    }
  }
  measureHandleTime(packet, bodyLength);
  KZPLAT_ASSERT(packet->getUsedSize() != 0);
  if (packet->getUsedSize() == 0) return;
  if (KZRtpBufferParam* param = privateSendBufferParam(packet)) {
    param->channelId = _session ? _session->getChannelId() : _param->cid;
    param->senderKind = static_cast<int8_t>(_payloadKind);
  }
  deliverData(packet);

  if (_keepAliveInterval == 0) return;
  if (_idleKeepAliveTimer != nullptr) {
    getWorkQueue()->restartTimer(_idleKeepAliveTimer);
  } else {
    _idleKeepAliveTimer = KZPLAT_POST_TIMER(*getWorkQueue(), _keepAliveInterval * 1000, true, this,
                                            &KZPacketSendProcessor::handleRtpKeepAliveTimer);
  }
}

}  // namespace KZNW
