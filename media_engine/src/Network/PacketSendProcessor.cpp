/*
 * Turns encoded frames into protected RTP packets with the help of a send session. Public commands
 * go through runHandler to private handlers, which own the non-atomic state. A frame enters at
 * onProcessData, is queued in the session and returns packet by packet through sendRtpPacket, at
 * once or later from the session's pacing timer. Each delivered packet pushes the keepalive timer
 * back, so the regular keepalive fills only silence. The session pointer changes under
 * _sessionLock because getSendStatus may read it from another thread.
 */
#include "media_engine/src/Network/PacketSendProcessor.h"

#include <cstring>

#include "kzplat/src/Assert.h"
#include "kzplat/src/Clock.h"
#include "kzplat/src/Log.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/src/Dump/DataDumper.h"
#include "media_engine/src/Network/AudioPktParser.h"
#include "media_engine/src/Network/PacketUnpacker.h"
#include "media_engine/src/Network/PktParser.h"
#include "media_engine/src/Network/VideoPktParser.h"
#include "media_engine/src/Network/VideoSendSession.h"

namespace KZNW {

namespace {

constexpr uint32_t kSendLogGapMs = 5000;
constexpr uint32_t kSendLogFirstSamples = 5;
constexpr uint32_t kSendLogFirstPackets = 3;
constexpr int32_t kAudioHandleTimeHigh = 100;
constexpr int32_t kAudioHandleTimeLow = -10;
constexpr uint8_t kSendOpusPayloadType = 99;
constexpr uint16_t kDumpAddressPort = 5000;
// Encryption failures are logged once and then every this many.
constexpr uint64_t kEncryptFailureLogEvery = 100;

// A function-local static, so all stages in the process share one compressor. The latency one
// below works the same way and outlives the monitors that are given its address.
KZPLAT::EventCompressorOnlyCount& tooManyTasksCompressor() {
  static KZPLAT::EventCompressorOnlyCount compressor("TOO_MUCH_TASK_IN_RTP_SENDER_QUEUE", 1, 0);
  return compressor;
}

KZPLAT::EventCompressorOnlyCount& sendLatencyCompressor() {
  static KZPLAT::EventCompressorOnlyCount compressor("VIDEO_TX_SENDIN_LATANCY_EXCEED", 1, 0);
  return compressor;
}

// Payload types the stage accepts whatever its own: the raw data and the
// secondary stream.
bool acceptsPayloadType(int32_t type, uint16_t localPayloadType) {
  return type == -1 || type == localPayloadType || type == 119 || type == 98;
}

// The encoder's payload types whose frames may change their payload type.
bool followsFramePayloadType(uint16_t localPayloadType) {
  switch (localPayloadType) {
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

}  // namespace

// The record moves into the base and _param is a borrowed pointer to it. Members are initialised
// in declaration order, so _param must stay declared ahead of those that read it. createSession in
// turn needs _payloadKind.
PacketSendProcessor::PacketSendProcessor(const std::string& name, std::unique_ptr<KZME::RtpSendProcessorParam> param,
                                         int priority)
    : IPacketSendProcessor(name, std::move(param), priority),
      _param(static_cast<KZME::RtpSendProcessorParam*>(getParameter())),
      _dropZeroCsrc(_param->dropZeroCsrc),
      _keepAliveInterval(_param->keepAliveInterval),
      _payloadKind(PktParser::getPayloadMediaType(static_cast<uint8_t>(_param->localPayloadType))),
      _latencyMonitor(&sendLatencyCompressor(), std::string(), 30, 0, 500) {
  createSession();
  // The session is null when no packet builder exists for the payload kind, so users of _session
  // test it first.
  if (_session) {
    _session->setRetransmitEnabled(_param->retransmitEnabled);
    _session->setMaxSendDelay(_param->maxSendDelay);
  }
  KZPLAT::log("ME", KZPLAT::kLogInfo, "PktSendProc init cid %d", static_cast<int>(_param->cid));
}

PacketSendProcessor::~PacketSendProcessor() {
  // Stopping comes first, while the session still exists; the session then goes under the lock
  // that getSendStatus takes.
  stop();
  std::lock_guard<std::mutex> lock(_sessionLock);
  _session.reset();
}

void PacketSendProcessor::createSession() {
  // The session is built and given its callback before the lock is taken, so other threads never
  // see a half-prepared one. The swap destroys the old session together with its queued packets,
  // its timers and its numbering. If creation fails, the stage is left with no session.
  std::unique_ptr<PacketSendSession> session = PacketSendSession::create(_payloadKind, _param->ssrc, getWorkQueue());
  if (session) session->setCallback(this);
  std::lock_guard<std::mutex> lock(_sessionLock);
  _session = std::move(session);
}

void PacketSendProcessor::cancelTimer(KZPLAT::WorkQueue::TimerId& timer) {
  if (timer) getWorkQueue()->cancelTimer(timer);
  // A null handle means "not armed" to armKeepAliveTimer, so a cancelled timer must be cleared
  // here.
  timer = nullptr;
}

// --- Commands ----------------------------------------------------------------

PacketSendStatus PacketSendProcessor::getSendStatus() {
  // The lock keeps handleUpdate from destroying the session while its counters are copied. The
  // stage's own values are relaxed atomics read one by one, so together they need not describe a
  // single instant.
  PacketSendStatus status;
  {
    std::lock_guard<std::mutex> lock(_sessionLock);
    if (_session) {
      const PacketSendStatistics s = _session->getStatistics();
      status.ssrc = s.ssrc;
      status.packetsSent = s.packetsSent;
      status.bytesSent = s.bytesSent;
      status.probePackets = s.probePackets;
      status.probeBytes = s.probeBytes;
      status.retransmittedPackets = s.retransmittedPackets;
      status.retransmittedBytes = s.retransmittedBytes;
      // For other kinds of session the video fields keep their defaults.
      if (auto* video = dynamic_cast<VideoSendSession*>(_session.get())) {
        status.videoUnused = video->getUnused();
        status.videoDiscardCount = video->getDiscardCount();
      }
    }
  }
  status.handleTimeSum = _handleTimeSum.load(std::memory_order_relaxed);
  status.handleTimeCount = _handleTimeCount.load(std::memory_order_relaxed);
  status.encryptionOn = _encryptionOn.load(std::memory_order_relaxed);
  return status;
}

void PacketSendProcessor::retransmit(const std::vector<uint16_t>& sequences) {
  runHandler("&PacketSendProcessor::handleRetransmit", true, this, &PacketSendProcessor::handleRetransmit, sequences);
}

void PacketSendProcessor::rtpRetransmit(const std::vector<uint16_t>& sequences) {
  runHandler("&PacketSendProcessor::handleRtpRetransmit", true, this, &PacketSendProcessor::handleRtpRetransmit,
             sequences);
}

void PacketSendProcessor::setRelayMode(bool relayMode) {
  runHandler("&PacketSendProcessor::handleSetRelayMode", true, this, &PacketSendProcessor::handleSetRelayMode,
             relayMode);
}

void PacketSendProcessor::setSRTPMode(KZME::EncryptionMode mode, const std::vector<uint8_t>& cipherKey,
                                      const std::vector<uint8_t>& authKey) {
  runHandler("&PacketSendProcessor::handleSetSRTPMode", true, this, &PacketSendProcessor::handleSetSRTPMode, mode,
             cipherKey, authKey);
}

void PacketSendProcessor::enableProbe(bool enable, uint32_t bitrate, uint16_t duration, bool mode,
                                      uint64_t startTime) {
  runHandler("&PacketSendProcessor::handleEnableProbe", true, this, &PacketSendProcessor::handleEnableProbe, enable,
             bitrate, duration, mode, startTime);
}

void PacketSendProcessor::update(const KZME::RtpSendProcessorParam* param, const KZME::BasicParam* basic) {
  runHandler("&PacketSendProcessor::handleUpdate", true, this, &PacketSendProcessor::handleUpdate, param, basic);
}

void PacketSendProcessor::setBitrate(uint32_t bitrate, bool useTimeWindow) {
  // Zero is ignored, so the last bitrate stays in force. This also lets handleUpdate read a
  // _bitrate of 0 as "never set".
  if (bitrate == 0) return;
  runHandler("&PacketSendProcessor::handleSetBitrate", true, this, &PacketSendProcessor::handleSetBitrate, bitrate,
             useTimeWindow);
}

// --- Handlers ----------------------------------------------------------------

const std::set<uint16_t>& PacketSendProcessor::sequenceSet(const std::vector<uint16_t>& sequences) {
  // The returned reference is good until the next call. For {7, 5, 7} the set is {5, 7}. The order
  // is plain numeric, so around a wrap sequence 0 comes before 65535.
  _sequences.clear();
  _sequences.insert(sequences.begin(), sequences.end());
  return _sequences;
}

void PacketSendProcessor::handleRetransmit(const std::vector<uint16_t>& sequences) {
  if (_session) _session->retransmit(sequenceSet(sequences));
}

void PacketSendProcessor::handleRtpRetransmit(const std::vector<uint16_t>& sequences) {
  if (_session) _session->rtpRetransmit(sequenceSet(sequences));
}

void PacketSendProcessor::handleSetRelayMode(bool relayMode) { _relayMode = relayMode; }

void PacketSendProcessor::handleSetSRTPMode(KZME::EncryptionMode mode, const std::vector<uint8_t>& cipherKey,
                                            const std::vector<uint8_t>& authKey) {
  // Mode 0 returns before the keys are touched, so _encryption keeps what it had.
  if (mode == 0) {
    _encryptionOn = false;
    return;
  }
  _encryptionOn = _encryption.setKeys(cipherKey, authKey);
  _encryption.setCipherMode(EncryptionUtil::cipherModeForEncryptionMode(mode, _encryption.getCipherMode()));
}

void PacketSendProcessor::handleEnableProbe(bool enable, uint32_t bitrate, uint16_t duration, bool mode,
                                            uint64_t startTime) {
  KZPLAT::log("ME", KZPLAT::kLogInfo, "handleEnableProbe bw=%d", static_cast<int>(bitrate));
  if (_session) _session->setEnableProbe(enable, bitrate, duration, mode, startTime);
}

void PacketSendProcessor::handleUpdate(const KZME::RtpSendProcessorParam* param, const KZME::BasicParam* basic) {
  // Without a record nothing is applied, not even the encryption settings in `basic`.
  if (param == nullptr) return;
  _param->sendPayloadType = param->sendPayloadType;
  // The comparison is by payload type, not by kind: any change of type makes a new session, while
  // an unchanged type keeps the queue and the sequence numbers.
  if (param->localPayloadType != _param->localPayloadType) {
    _param->localPayloadType = param->localPayloadType;
    // Must be set before createSession, which picks the session class by it.
    _payloadKind = PktParser::getPayloadMediaType(static_cast<uint8_t>(_param->localPayloadType));
    createSession();
    // The new session carries on where the old one stood: retransmission
    // answers and pacing would otherwise stay off until set again.
    if (_session) {
      _session->setRetransmitEnabled(_param->retransmitEnabled);
      if (_bitrate != 0) _session->setBitrate(static_cast<int32_t>(_bitrate), _useTimeWindow);
    }
  }
  _dropZeroCsrc = param->dropZeroCsrc;
  _keepAliveInterval = param->keepAliveInterval;
  if (_session) {
    // A session made just above was built with the SSRC in _param, which this update leaves alone,
    // so the new SSRC takes effect only through this call.
    _session->setSsrc(param->ssrc);
    _session->setCsrc(param->csrc);
    _session->setRedundancyLevel(param->redundancyLevel);
    _session->setPacketDuration(param->packetDuration);
    _session->setWithSecondary(param->withSecondary);
    _session->setRedundancySpacing(param->redundancySpacing);
    _session->setDuplicateCount(param->duplicateCount);
    _session->setMaxSendDelay(param->maxSendDelay);
    // The flag that chooses the dumper in sendRtpPacket also chooses the BitrateControl instance
    // the session paces with.
    _session->setExternalStatus(_dumpSideExternal);
  }
  if (basic != nullptr) setSRTPMode(basic->encryptionMode, basic->encryptionKey, basic->txAuthKey);
}

void PacketSendProcessor::handleSetBitrate(uint32_t bitrate, bool useTimeWindow) {
  KZPLAT::log("ME", KZPLAT::kLogInfo, "PktSendProc set bw=%u", bitrate);
  _bitrate = bitrate;
  _useTimeWindow = useTimeWindow;
  if (_session) _session->setBitrate(static_cast<int32_t>(bitrate), useTimeWindow);
}

// --- Lifecycle and keepalive ---------------------------------------------------

void PacketSendProcessor::onStart() {
  // Sends one keepalive at once, without waiting for the first timer tick, and then one every 100
  // ms until the handler cancels the startup timer.
  handlertpKeepAliveTimer();
  _startupKeepAliveTimer = KZPLAT_POST_TIMER(*getWorkQueue(), kStartupKeepAliveMs, true, this,
                                             &PacketSendProcessor::handlertpKeepAliveTimer);
  KZPLAT::log("ME", KZPLAT::kLogInfo, "PktSendProc start ka timer.");
}

void PacketSendProcessor::onStop() {
  cancelTimer(_keepAliveTimer);
  cancelTimer(_startupKeepAliveTimer);
}

void PacketSendProcessor::handlertpKeepAliveTimer() {
  // Both keepalive timers land here, so an update that sets the interval to 0 silences them even
  // while they still fire.
  if (!isStarted() || _keepAliveInterval == 0) return;
  // A fresh keepalive each time: a threaded stage downstream may still hold
  // the previous one.
  std::shared_ptr<KZPLAT::Sample> keepAlive = KZME::createSample(kKeepAliveBufferSize);
  KZPLAT_ASSERT(keepAlive != nullptr);
  if (!keepAlive || !keepAlive->setUsedSize(kKeepAliveSize)) return;
  // Twelve bytes are just a fixed RTP header with no payload. sendRtpPacket recognises a keepalive
  // by its payload length of 0 and skips the dump, the send time and the latency count for it.
  std::memset(keepAlive->getData(), 0, kKeepAliveSize);
  // Goes past the session, so a keepalive takes no sequence number, waits for no pacing and is
  // missing from the session's statistics.
  sendRtpPacket(keepAlive, false);
  KZPLAT::log("ME", KZPLAT::kLogInfo, "PktSendProc send ka");
  _keepAliveCount += 1;
  // The test is "greater than", so it is the eleventh keepalive that ends the startup series. The
  // count is not set back on a restart: a stage started again after that sends one at once and one
  // at the first tick.
  if (_keepAliveCount > kStartupKeepAlives) cancelTimer(_startupKeepAliveTimer);
}

void PacketSendProcessor::armKeepAliveTimer() {
  if (_keepAliveInterval == 0) return;
  if (_keepAliveTimer == nullptr) {
    // The interval is in seconds and the timer takes milliseconds: 5 becomes 5000. Later packets
    // only restart the timer, so it fires after a whole interval in which nothing was delivered.
    _keepAliveTimer = KZPLAT_POST_TIMER(*getWorkQueue(), _keepAliveInterval * 1000, true, this,
                                        &PacketSendProcessor::handlertpKeepAliveTimer);
  } else {
    getWorkQueue()->restartTimer(_keepAliveTimer);
  }
}

// --- Frames in ---------------------------------------------------------------------

void PacketSendProcessor::checkQueueHealth() {
  const int tasks = getWorkQueue()->getPendingCount();
  const int timers = getWorkQueue()->getTimerCount();
  // The limits themselves are still accepted: 10 tasks and 5 timers pass, 11 tasks or 6 timers are
  // reported, as text such as "11:2".
  if (tasks <= kQueueTaskLimit && timers <= kQueueTimerLimit) return;
  KZPLAT::reportEvent(tooManyTasksCompressor(), std::to_string(tasks) + ":" + std::to_string(timers));
}

bool PacketSendProcessor::onProcessData(const KZME::SamplePtr& sample, const std::string& fromName) {
  // The counter is read before it is raised, so the check runs on samples 0, 20, 40 and so on.
  if (_packetCounter % kQueueCheckEvery == 0) checkQueueHealth();
  auto* description = dynamic_cast<KZME::MESampleParam*>(sample->getParam());
  // A sample without a description counts as type -1, which is accepted; it then goes on without
  // an SSRC or CSRC stamped into it.
  const int32_t type = description ? description->type : -1;

  // No lock is needed here: the session is swapped only on this queue. The SSRC is read from the
  // session for each frame, so one changed by an update applies from the next frame on.
  const PacketSendStatistics stats = _session ? _session->getStatistics() : PacketSendStatistics{};
  const uint32_t ssrc = stats.ssrc;
  uint32_t csrc = stats.csrc;
  // In relay mode the frame's own first CSRC is kept. It has to be read here, before the list is
  // cleared below.
  if (_relayMode && description && !description->csrc.empty()) csrc = description->csrc.front();

  // Counted before the type check, so refused samples advance the counter too.
  const uint32_t taken = _packetCounter++;
  const uint64_t pts = description ? description->pts_ms : 0;
  // After the first five samples a line appears when the pts is more than 5000 past the last
  // timestamp logged by sendRtpPacket. The subtraction is unsigned, so a pts behind it also logs:
  // 100 - 200 wraps to 4294967196.
  if (taken < kSendLogFirstSamples || static_cast<uint32_t>(pts) - _lastLoggedTimestamp > kSendLogGapMs) {
    KZPLAT::log("ME", KZPLAT::kLogInfo,
                "PktSendProc onProcessData entered! type=%s, pt=%d, locpt=%d size=%u, ssrc=%u, csrc=%u, ts=%llu  %u",
                fromName.c_str(), static_cast<int>(type), static_cast<int>(_param->localPayloadType),
                sample->getUsedSize(), ssrc, csrc, static_cast<unsigned long long>(pts), _lastLoggedTimestamp);
  }

  if (!acceptsPayloadType(type, _param->localPayloadType)) return false;
  uint16_t payloadType = _param->sendPayloadType;
  if (followsFramePayloadType(_param->localPayloadType)) {
    const auto* video = dynamic_cast<const KZME::VideoSampleParam*>(description);
    // An I420 sample is a raw picture, not an encoded frame, and is refused.
    if (video && video->fmt == KZME::kPixelFormatI420) return false;
    // The frame's type wins only while no remapping is configured. With local and send type both
    // 109, a frame of type 98 goes out as 98; with send type 111 it goes out as 111.
    if (_param->localPayloadType == _param->sendPayloadType && type != _param->localPayloadType) {
      KZPLAT::log("ME", KZPLAT::kLogInfo, "pt change from %d to %d", static_cast<int>(_param->localPayloadType),
                  static_cast<int>(type));
      // An unset type (-1) goes out as its low seven bits: 127.
      payloadType = static_cast<uint16_t>(type & 0x7F);
    }
  }

  if (description) {
    description->ssrc = ssrc;
    description->csrc.clear();
    // A CSRC of 0 is written like any other unless _dropZeroCsrc is set, in which case the list
    // stays empty.
    if (!(_dropZeroCsrc && csrc == 0)) description->csrc.push_back(csrc);
  }
  if (type == kTelephoneEventPayloadType && _payloadKind == kPayloadAudio) {
    sendTelephoneEvent(sample);
    return true;
  }
  // Without a session the frame is dropped but still reported as taken.
  if (_session) _session->sendFrame(sample, payloadType);
  return true;
}

void PacketSendProcessor::sendTelephoneEvent(const KZME::SamplePtr& sample) {
  // The audio builder would take the 4-byte event for an Opus frame and send
  // it at the stream's payload type, where no receiver looks for events.
  if (!_session) return;
  _eventPackets.clear();
  _eventBuilder.build(_eventPackets, sample, kTelephoneEventPayloadType);
  // The event joins the end of the session's queue, behind audio already waiting, and takes its
  // sequence number when it is sent.
  _session->enqueueList(_eventPackets);
  _eventPackets.clear();
  _session->flush();
}

// --- Packets out -------------------------------------------------------------------

void PacketSendProcessor::countHandleTime(const std::shared_ptr<KZPLAT::Sample>& packet) {
  const auto* stamp = dynamic_cast<const KZME::TimestampParam*>(packet->getParam());
  // Packets with no timestamp, or with 0, are left out of the average.
  if (stamp == nullptr || stamp->timestamp == 0) return;
  const uint32_t now = static_cast<uint32_t>(KZPLAT::currentTimeMs());
  // The signed result of a wrapping subtraction: a stamp slightly ahead of the clock gives a small
  // negative time, such as -10 for now = 1000 and a stamp of 1010.
  const int32_t handleTime = static_cast<int32_t>(now - static_cast<uint32_t>(stamp->timestamp));
  if (_payloadKind == kPayloadVideo) {
    const bool extended = PktParser::hasExtension(packet);
    // Only packets with the marker bit, normally the last of a frame, are measured, so a large
    // frame does not weigh more than a small one. Retransmissions and probes are skipped because
    // their age says nothing about the path of a fresh frame.
    if (!PktParser::getMarker(packet) ||
        (extended && (VideoPktParser::isRetransmitted(packet) || PktParser::isProbe(packet)))) {
      return;
    }
    _latencyMonitor.add(handleTime);
  } else if (PktParser::getPayloadType(packet) == kSendOpusPayloadType) {
    // Values outside -10 to 100 are logged but still go into the sums below.
    if (handleTime > kAudioHandleTimeHigh || handleTime < kAudioHandleTimeLow) {
      KZPLAT::log("ME", KZPLAT::kLogInfo, "PktSendProc too much audio handle time:%d, now=%u, ts=%u, pt=%d",
                  handleTime, now, PktParser::getTimestamp(packet), static_cast<int>(PktParser::getPayloadType(packet)));
    }
  } else {
    return;
  }
  // Sum and count are separate atomics, so a reader on another thread may see one updated before
  // the other.
  _handleTimeSum.fetch_add(handleTime, std::memory_order_relaxed);
  _handleTimeCount.fetch_add(1, std::memory_order_relaxed);
}

void PacketSendProcessor::sendRtpPacket(const std::shared_ptr<KZPLAT::Sample>& packet, bool retag) {
  const bool keepAlive = PktParser::getPayloadLength(packet) == 0;
  const uint32_t timestamp = keepAlive ? 0 : PktParser::getTimestamp(packet);
  // A keepalive counts as timestamp 0, and the unsigned difference makes a step back look large.
  // With 90000 logged last, the next keepalive is logged and moves the reference back to 0.
  if (_packetCounter < kSendLogFirstPackets || timestamp - _lastLoggedTimestamp > kSendLogGapMs) {
    KZPLAT::log("ME", KZPLAT::kLogInfo, "PktSendProc send size=%u pt=%d, ts=%u %s",
                PktParser::getPayloadLength(packet), static_cast<int>(PktParser::getPayloadType(packet)), timestamp,
                getName().c_str());
    _lastLoggedTimestamp = timestamp;
  }
  if (!keepAlive) {
    const KZME::DumpType kind = (_payloadKind == kPayloadAudio || _payloadKind == kPayloadSimpleAudio)
                                    ? KZME::DumpType_AudioOut
                                : _dumpKindAlternate ? KZME::DumpType_ContentOut
                                                     : KZME::DumpType_VideoOut;
    KZME::DataDumper* dumper = KZME::DataDumper::getInstance(_dumpSideExternal ? 1 : 0);
    // The record's texts would cost an allocation per packet: only when asked for.
    if (dumper != nullptr && dumper->dumps(kind)) {
      dumper->requestDump(packet, kind,
                          KZME::DumpParam(PktParser::getSsrc(packet), "127.0.0.1", kDumpAddressPort, "127.0.0.1",
                                          kDumpAddressPort));
    }
    // The send time is written as late as possible, yet before encryptPacket, which must get the
    // packet in its final form.
    const uint32_t now = static_cast<uint32_t>(KZPLAT::currentTimeMs());
    if (PktParser::hasExtension(packet)) {
      if (_payloadKind == kPayloadVideo) VideoPktParser::setVideoSendTime(packet, now);
      if (_payloadKind == kPayloadAudio) AudioPktParser::setSendTime(packet, now);
    }
  }
  // An event packet carries no audio blocks: it is protected as the
  // receiver reads it, by its own payload type.
  const bool event = !keepAlive && _payloadKind == kPayloadAudio &&
                     PktParser::getPayloadType(packet) == kTelephoneEventPayloadType;
  const int protectAs = event ? PktParser::getPayloadMediaType(kTelephoneEventPayloadType) : _payloadKind;
  // The session has already numbered and counted a media packet by now, so one dropped here leaves
  // a gap in the sequence numbers. It does not push the keepalive timer back either.
  if (_encryptionOn && !_encryption.encryptPacket(packet, protectAs, retag)) {
    // Never in clear what the call agreed to protect.
    if (_encryptFailures++ % kEncryptFailureLogEvery == 0) {
      KZPLAT::log("ME", KZPLAT::kLogInfo, "PktSendProc encrypt packt error");
    }
    return;
  }
  // Measured after encryption, so that the time spent on it is included. This relies on the
  // marker, payload type and extension flags still being readable in the encrypted packet.
  if (!keepAlive) countHandleTime(packet);
  KZPLAT_ASSERT(packet->getUsedSize() != 0);
  deliverData(packet);
  armKeepAliveTimer();
}

}  // namespace KZNW
