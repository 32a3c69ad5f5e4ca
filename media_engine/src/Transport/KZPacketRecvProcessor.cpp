#include "media_engine/src/Transport/KZPacketRecvProcessor.h"

#include <cinttypes>
#include <cstring>

#include "kzplat/src/Clock.h"
#include "kzplat/src/Log.h"
#include "kzudp/src/KZBufferParam.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/src/Network/PktParser.h"

namespace KZNW {

namespace {

// Payload types handed on as they come: 35 carries the far end's analysis
// records and bypasses the session; 98 keeps its own number.
constexpr uint8_t kRecvAiInfoPayloadType = 35;
constexpr uint8_t kRecvKeptPayloadType = 98;

bool isAllZero(const KZPktPtr& packet) {
  const uint8_t* bytes = packet->getData();
  const uint32_t used = packet->getUsedSize();
  for (uint32_t i = 0; i < used; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

// Gives the sample the packet parameter in place: in its parameter area,
// or in the parameter and offset areas together (the data stays where it
// is). False when neither has room.
bool placeRecvParam(KZPLAT::Sample& sample) {
  constexpr uint32_t needed = kKZRtpParamSize;
  if (sample.getParamSize() >= needed) return sample.emplaceParam<KZRtpBufferParam>() != nullptr;
  const uint32_t front = sample.getParamSize() + sample.getOffsetSize();
  if (front < needed) return false;
  // The new layout writes its check word behind zero used bytes, on the
  // packet's first bytes: keep them.
  const uint32_t used = sample.getUsedSize();
  uint8_t head[sizeof(uint32_t)] = {};
  const uint32_t kept = used < sizeof(head) ? used : static_cast<uint32_t>(sizeof(head));
  if (kept > 0) std::memcpy(head, sample.getData(), kept);
  if (!sample.reset(needed, front - needed)) return false;
  if (kept > 0) std::memcpy(sample.getData(), head, kept);
  if (!sample.setUsedSize(used)) return false;
  return sample.emplaceParam<KZRtpBufferParam>() != nullptr;
}

}  // namespace

KZPacketRecvProcessor::KZPacketRecvProcessor(const std::string& name,
                                             std::unique_ptr<KZME::RtpReceiveProcessorParam> param,
                                             IKZPacketRecvProcessorCallback* callback)
    : IPacketReceiveProcessor(std::unique_ptr<KZME::ProcessorParameter>(
                                  param ? param.release() : new KZME::RtpReceiveProcessorParam()),
                              name, true, 1),
      _param(static_cast<KZME::RtpReceiveProcessorParam*>(getParameter())),
      _callback(callback) {
  _payloadKind.store(PktParser::getPayloadMediaType(static_cast<uint8_t>(_param->localPayloadType & 0x7F)),
                     std::memory_order_relaxed);
  _channelId.store(static_cast<uint16_t>(_param->localChannelId), std::memory_order_relaxed);
  _session = KZPacketReceiveSession::create(getRtpDataType(), getWorkQueue());
  _session->setCallback(this);
  _session->setSsrc(0);
}

KZPacketRecvProcessor::~KZPacketRecvProcessor() {
  stop();
  // The session's timers live on the now stopped queue; the session cancels
  // them as it goes.
  _session.reset();
}

void KZPacketRecvProcessor::onData(const std::shared_ptr<KZPLAT::Sample>& packet, uint64_t receiveTimeMs,
                                   uint16_t channelId, const char*, uint16_t) {
  if (!packet || packet->getData() == nullptr || !isStarted()) return;
  // Read before the transport's parameter makes room for ours.
  const auto* transportParam = dynamic_cast<const KZUDP::KZBufferParam*>(packet->getParam());
  const bool resent = transportParam != nullptr && transportParam->isRetrans;
  KZPktPtr queued = packet;
  if (!placeRecvParam(*queued)) {
    queued = kzPktAllocate(packet->getUsedSize() + kCopySlack);
    if (!queued) return;
    if (packet->getUsedSize() > 0 && !queued->writeData(0, packet->getData(), packet->getUsedSize())) return;
  }
  auto* param = queued->getParam<KZRtpBufferParam>();
  param->receiveTimeMs = receiveTimeMs;
  param->channelId = channelId;
  param->priority = 0;
  param->resent = resent;
  putData(queued, _name);
}

void KZPacketRecvProcessor::onStart() {}

void KZPacketRecvProcessor::onStop() {}

uint8_t KZPacketRecvProcessor::effectivePayloadType(const KZPktPtr& packet) const {
  const uint8_t payloadType = kzPktGetPayloadType(packet);
  if (!_param->payloadTypeCheck || payloadType == kRecvAiInfoPayloadType || payloadType == kRecvKeptPayloadType) {
    return payloadType;
  }
  return static_cast<uint8_t>(_param->localPayloadType & 0x7F);
}

void KZPacketRecvProcessor::logInvalid(const KZPktPtr& packet) {
  static const char kHex[] = "0123456789abcdef";
  char text[2 * kInvalidLogBytes + 4];
  const uint32_t used = packet->getUsedSize();
  const uint32_t shown = used < kInvalidLogBytes ? used : kInvalidLogBytes;
  const uint8_t* bytes = packet->getData();
  size_t at = 0;
  for (uint32_t i = 0; i < shown; ++i) {
    text[at++] = kHex[bytes[i] >> 4];
    text[at++] = kHex[bytes[i] & 0x0F];
  }
  if (shown < used) {
    text[at++] = '.';
    text[at++] = '.';
  }
  text[at] = '\0';
  KZPLAT::log("ME", KZPLAT::kLogError, "KZPktRecvProc: invalid name=%s, data=%s", _name.c_str(), text);
}

bool KZPacketRecvProcessor::checkPacket(const KZPktPtr& packet, int kind) {
  // Each step reads only what the earlier ones showed the packet holds: the
  // SSRC, the extension length and the descriptor of a short packet would
  // otherwise be read past its end or as zero.
  if (isAllZero(packet)) {
    KZPLAT::log("ME", KZPLAT::kLogError, "KZPktRecvProc: empty Packet name=%s", _name.c_str());
    return false;
  }
  if (!kzPktIsLengthValid(packet)) {
    logInvalid(packet);
    return false;
  }
  if (kzPktGetHeaderLength(packet) <= packet->getUsedSize() && kzPktGetBodyLength(packet) == 0) {
    // The keep-alive: a header alone.
    KZPLAT::log("ME", KZPLAT::kLogError, "KZPktRecvProc: empty Packet name=%s", _name.c_str());
    return false;
  }
  if (!kzPktIsWellFormed(packet, kind)) {
    logInvalid(packet);
    return false;
  }
  return true;
}

bool KZPacketRecvProcessor::onProcessData(const KZME::SamplePtr& packet, const std::string&) {
  if (!packet || packet->getData() == nullptr) return false;
  if (getRtpDataType() == kPayloadAudio && kzPktIsLengthValid(packet) &&
      kzPktGetPayloadType(packet) == kKZPktEventPayloadType) {
    return takeTelephoneEvent(packet);
  }
  // The kind the packet is treated as is known from its first byte, which a
  // packet that passed the length check holds.
  const uint8_t payloadType = kzPktIsLengthValid(packet) ? effectivePayloadType(packet) : 0;
  const int kind = PktParser::getPayloadMediaType(payloadType);
  if (!checkPacket(packet, kind)) return false;

  const uint32_t ssrc = kzPktGetSsrc(packet);
  if (_ssrcFilter != 0 && ssrc != _ssrcFilter) return false;
  // Without a filter (the audio chain sets none) the status names the
  // stream that arrives: a status of SSRC 0 is no stream to the chain, and
  // its receiver reports then carried no block about it, so the sender
  // never learnt its loss, jitter or round trip.
  if (_ssrcFilter == 0) _session->setSsrc(ssrc);

  if (_firstPacketTime == 0) _firstPacketTime = KZPLAT::currentWallTimeMs();
  ++_packetCount;
  if (payloadType != kzPktGetPayloadType(packet)) kzPktSetPayloadType(packet, payloadType);

  const auto* bufferParam = packet->getParam<KZRtpBufferParam>();
  const uint64_t receiveTime = bufferParam != nullptr ? bufferParam->receiveTimeMs : KZPLAT::currentTimeMs();
  if (_packetCount < 10 || _packetCount % 100 == 0) {
    KZPLAT::log("ME", KZPLAT::kLogInfo,
                "KZPktRecvProc in %p, type %u, size %d, ssrc=%u, csrc=%u, pt=%u, num=%u, cid=%u, ts=%u, seq = %u, "
                "name=%s",
                static_cast<void*>(this), static_cast<unsigned>(kind), static_cast<int>(packet->getUsedSize()), ssrc,
                kzPktGetExtraId(packet), static_cast<unsigned>(payloadType), _packetCount,
                static_cast<unsigned>(_param->localChannelId), kzPktGetTimestamp(packet),
                static_cast<unsigned>(kzPktGetSeq(packet)), _name.c_str());
    if (kind == kPayloadVideo) {
      KZPLAT::log("ME", KZPLAT::kLogInfo, "KZPktRecvProc in rotation = %d", static_cast<int>(kzPktGetRotation(packet)));
    }
  }

  if (_encryptionMode != 0 && !_decryptor.decrypt(packet, kind)) {
    if (_packetCount < 20 || _packetCount % 100 == 0) KZPLAT::log("ME", KZPLAT::kLogError, "KZPktRecvProc dec err");
    return false;
  }

  if (payloadType == kRecvAiInfoPayloadType) {
    deliverDataAs(_name, packet);
    return true;
  }
  const int ownKind = getRtpDataType();
  if (kind != ownKind) {
    KZPLAT::log("ME", KZPLAT::kLogError, "KZPktRecvProc pt err, exp=%d, act=%d, pt=%d", ownKind, kind,
                static_cast<int>(payloadType));
    return false;
  }

  _session->setReceiveDelay(static_cast<uint32_t>(_param->sessionParam));
  _frames.clear();
  _session->processPacket(packet, receiveTime, _frames);
  for (const KZPktPtr& frame : _frames) {
    if (!frame) continue;
    if (_firstFrameDelay == 0) _firstFrameDelay = KZPLAT::currentWallTimeMs() - _firstPacketTime;
    if (auto* param = dynamic_cast<KZME::MESampleParam*>(frame->getParam())) param->session = _param->sessionId;
    deliverDataAs(_name, frame);
  }
  _frames.clear();
  return true;
}

bool KZPacketRecvProcessor::takeTelephoneEvent(const KZPktPtr& packet) {
  // Only a chain that reads events asks for them raw; anywhere else the
  // event would reach the decoder as an audio block.
  if (_param->payloadHandling) return false;
  if (!kzPktIsWellFormed(packet, kPayloadUnknown)) {
    logInvalid(packet);
    return false;
  }
  const uint32_t ssrc = kzPktGetSsrc(packet);
  if (_ssrcFilter != 0 && ssrc != _ssrcFilter) return false;
  // The sender enciphers an event's whole payload in counter mode.
  if (_encryptionMode != 0 && !_decryptor.decrypt(packet, kPayloadVideo)) return false;
  const uint32_t offset = kzPktGetPayloadOffset(packet);
  const uint32_t length = packet->getUsedSize() > offset ? packet->getUsedSize() - offset : 0;
  KZME::SamplePtr event = KZME::createAudioSample(length);
  if (!event || (length > 0 && !event->writeData(packet->getData() + offset, length))) return false;
  auto* param = event->getParam<KZME::AudioSampleParam>();
  if (param == nullptr) return false;
  param->type = kKZPktEventPayloadType;
  param->pts_ms = kzPktGetTimestamp(packet);
  param->prob = kzPktGetMarker(packet);
  param->ssrc = ssrc;
  param->session = _param->sessionId;
  deliverDataAs(_name, event);
  return true;
}

void KZPacketRecvProcessor::bindAddress(const std::string&, uint16_t, uint16_t, bool) {}

KZME::packetStreamStatistics KZPacketRecvProcessor::getStreamStatus() { return {}; }

void KZPacketRecvProcessor::useTcp(bool) {}

void KZPacketRecvProcessor::getStatus(std::vector<PacketReceiveSessionStatus>* status) {
  if (status == nullptr) return;
  runHandler("&KZPacketRecvProcessor::handleGetStatus", true, this, &KZPacketRecvProcessor::handleGetStatus, status);
}

void KZPacketRecvProcessor::handleGetStatus(std::vector<PacketReceiveSessionStatus>* status) {
  if (!_session) return;
  const KZPacketReceiveSession& session = *_session;
  PacketReceiveSessionStatus record;
  record.frameDelayMin = session.getFrameDelay().min();
  record.frameDelayMax = session.getFrameDelay().max();
  record.frameDelayAverage = static_cast<uint32_t>(session.getFrameDelay().getAverage());
  record.frameDelayStdDev = static_cast<uint32_t>(session.getFrameDelay().stdVar());
  record.measuredFrames = session.getFrameCount();
  record.firstOutputDelay = static_cast<uint32_t>(_firstFrameDelay);
  record.sequencePosition = session.getExtendedSequence();
  record.ssrc = session.getSsrc();
  record.sourceId = session.getExtraId();
  record.packetsReceived = session.getPacketCount();
  record.bytesReceived = session.getByteCount();
  record.primaryLength = session.getAudioFirstBlockLength();
  record.redundancyCount = session.getAudioEntryCount();
  record.audioDuration = session.getAudioPrimaryDuration();
  record.jitter = session.getJitter();
  for (int i = 0; i < 7; ++i) record.counters0to6[i] = session.getCounters()[i];
  status->push_back(std::move(record));
}

void KZPacketRecvProcessor::setSRTPMode(KZME::EncryptionMode mode, const std::vector<uint8_t>& key,
                                        const std::vector<uint8_t>& salt) {
  runHandler("&KZPacketRecvProcessor::handleSetSRTPMode", true, this, &KZPacketRecvProcessor::handleSetSRTPMode,
             mode, key, salt);
}

void KZPacketRecvProcessor::handleSetSRTPMode(KZME::EncryptionMode mode, const std::vector<uint8_t>& key,
                                              const std::vector<uint8_t>&) {
  _encryptionMode = mode;
  _decryptor.setKey(key);
  _decryptor.setCipher(KZEncryptionUtil::cipherForMode(mode, _decryptor.getCipher()));
}

void KZPacketRecvProcessor::update(const KZME::RtpReceiveProcessorParam& param) {
  runHandler("&KZPacketRecvProcessor::handleUpdate", true, this, &KZPacketRecvProcessor::handleUpdate, param);
}

void KZPacketRecvProcessor::handleUpdate(const KZME::RtpReceiveProcessorParam& param) {
  // A stage made before its chain knew the peer learns the peer's address
  // with the first update: that names the sender it has been receiving, and
  // restarting there would hold the picture until the next key frame.
  const bool peerKnown = !_param->identityText.empty() || _param->identityNumber != 0;
  const bool peerChanged =
      peerKnown && (param.identityText != _param->identityText || param.identityNumber != _param->identityNumber);
  if (param.localChannelId != _param->localChannelId || peerChanged) {
    if (_session) _session->requestReset();
  }
  KZME::RtpReceiveProcessorParam& own = *_param;
  own.optionByteA = param.optionByteA;
  own.localChannelId = param.localChannelId;
  own.cidEnable = param.cidEnable;
  own.localPayloadType = param.localPayloadType;
  own.remotePayloadType = param.remotePayloadType;
  own.payloadTypeCheck = param.payloadTypeCheck;
  own.sessionId = param.sessionId;
  own.remoteIp = param.remoteIp;
  own.remotePort = param.remotePort;
  own.keepAliveInterval = param.keepAliveInterval;
  own.keepAliveEnable = param.keepAliveEnable;
  own.keepAlivePtUnset = param.keepAlivePtUnset;
  own.keepAlivePayloadType = param.keepAlivePayloadType;
  own.identityText = param.identityText;
  own.identityNumber = param.identityNumber;
  _payloadKind.store(PktParser::getPayloadMediaType(static_cast<uint8_t>(own.localPayloadType & 0x7F)),
                     std::memory_order_relaxed);
  _channelId.store(static_cast<uint16_t>(own.localChannelId), std::memory_order_relaxed);
}

void KZPacketRecvProcessor::setSSRC(uint32_t ssrc) {
  runHandler("&KZPacketRecvProcessor::handleSetSSRC", true, this, &KZPacketRecvProcessor::handleSetSSRC, ssrc);
}

void KZPacketRecvProcessor::handleSetSSRC(uint32_t ssrc) {
  _ssrcFilter = ssrc;
  if (_session) _session->setSsrc(ssrc);
  KZPLAT::log("ME", KZPLAT::kLogInfo, "handleSetSSRC ssrc=%u,this=%ld", ssrc,
              static_cast<long>(reinterpret_cast<intptr_t>(this)));
}

void KZPacketRecvProcessor::onRequestIDR(uint32_t ssrc) {
  if (_callback != nullptr) _callback->onRequestIDR(ssrc);
}

}  // namespace KZNW
