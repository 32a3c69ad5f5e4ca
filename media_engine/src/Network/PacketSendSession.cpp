/*
 * Packs frames into packets, queues them, and releases them at the pace a shared bitrate
 * controller allows. sendFrame fills the queue and flush empties it through trySend; when the
 * controller asks for a wait, a one-shot timer calls flush again. A packet gets its sequence
 * number only when it really leaves, followed by its duplicates and probe copies. An active probe
 * overrides the pacing, and ProbeRate decides how many copies fill the probed bitrate.
 */
#include "media_engine/src/Network/PacketSendSession.h"

#include <algorithm>
#include <cstring>

#include "kzplat/src/Assert.h"
#include "kzplat/src/Clock.h"
#include "kzplat/src/Log.h"
#include "media_engine/src/Network/BitrateControl.h"
#include "media_engine/src/Network/PacketUnpacker.h"
#include "media_engine/src/Network/VideoSendSession.h"
#include "media_engine/src/Network/VideoPktParser.h"

namespace KZNW {

namespace {

constexpr uint8_t kSendDuplicatedPayloadType = 99;
// Bytes counted per sent packet beyond its own: the network overhead and 4 more.
constexpr uint32_t kSendCountedOverhead = 36;
// Within each 1500 ms cycle the burst is on from just after 900 ms up to and including 1100 ms,
// about 200 ms.
constexpr uint64_t kProbeBurstCycleMs = 1500;
constexpr uint64_t kProbeBurstOpenMs = 900;
constexpr uint64_t kProbeBurstCloseMs = 1100;

// Stands in when no callback is set, so that _callback is never null and the send paths need no
// test.
class NullSendSessionCallback : public PacketSendSessionCallback {
 public:
  void sendRtpPacket(const std::shared_ptr<KZPLAT::Sample>&, bool) override {}
};

NullSendSessionCallback& nullSendSessionCallback() {
  static NullSendSessionCallback callback;
  return callback;
}

}  // namespace

// ---------------------------------------------------------------------------

void PacketSendState::stamp(const std::shared_ptr<KZPLAT::Sample>& packet) {
  PktParser::setSsrc(packet, ssrc);
  // Packets and their copies draw from this one counter, so the order of stamping must be the
  // order of sending.
  PktParser::setSequenceNumber(packet, sequence++);
}

void PacketSendState::numberOnQueue(const std::shared_ptr<KZPLAT::Sample>& packet) {
  if (!PktParser::hasExtension(packet)) return;
  // Each packet takes its own oriSeq, while pr0OriSeq advances only on priority 0. The others
  // carry the number of the last priority 0 packet: priorities 0, 1, 1, 0 with the counter at 5
  // give 5, 5, 5, 6. With the counter at 0, a packet of another priority gets 65535.
  VideoPktParser::setOriSeq(packet, oriSeq++);
  if (VideoPktParser::getPriority(packet) == 0) {
    VideoPktParser::setPr0OriSeq(packet, pr0OriSeq++);
  } else {
    VideoPktParser::setPr0OriSeq(packet, static_cast<uint16_t>(pr0OriSeq - 1));
  }
}

void PacketSendState::numberOnSend(const std::shared_ptr<KZPLAT::Sample>& packet) {
  if (!PktParser::hasExtension(packet)) return;
  const bool priorityZero = VideoPktParser::getPriority(packet) == 0;
  // Works like pr0OriSeq but at sending time. A retransmitted packet of another priority keeps the
  // hop it already carries, while one of priority 0 takes a new one.
  if (priorityZero) {
    VideoPktParser::setHop(packet, hop++);
  } else if (!VideoPktParser::isRetransmitted(packet)) {
    VideoPktParser::setHop(packet, static_cast<uint16_t>(hop - 1));
  }
}

// ---------------------------------------------------------------------------

void ProbeRate::init(int32_t newBitrate, uint16_t newDuration, uint8_t newMode) {
  // In burst mode the rate stays 0 until tick opens a burst; otherwise probing starts at once.
  // Calling init with zeros is how a probe is stopped.
  rate = newMode == kBursts ? 0 : newBitrate;
  bitrate = newBitrate;
  mode = newMode;
  duration = newDuration;
  // Zero marks that no packet has been seen yet; probeCopyCount then only starts its clock.
  lastTime = 0;
  credit = 0;
  startTime = KZPLAT::currentTimeMs();
  inBurst = false;
}

void ProbeRate::tick() {
  if (bitrate == 0 || mode != kBursts) return;
  const uint64_t now = KZPLAT::currentTimeMs();
  const uint64_t elapsed = now - startTime;
  // Past the duration the rate is left as it stands; the session's probe timer is what ends the
  // probe.
  if (elapsed > duration) return;
  const uint64_t phase = elapsed % kProbeBurstCycleMs;
  // An elapsed time of 2450 ms is 950 ms into the second cycle, so the burst is on; at 3100 ms the
  // phase is 100 and it is off.
  if (phase > kProbeBurstOpenMs && phase <= kProbeBurstCloseMs) {
    rate = bitrate;
    burstStartTime = now;
    inBurst = true;
  } else {
    rate = 0;
    burstEndTime = now;
    // Keeping lastTime current while the burst is off means its first packet earns credit for the
    // short gap since the last tick, not for the whole pause.
    lastTime = now;
    credit = 0;
    bitsCounted = 0;
    packetsCounted = 0;
    inBurst = false;
  }
}

int32_t ProbeRate::probeCopyCount(const std::shared_ptr<KZPLAT::Sample>& packet) {
  if (rate == 0) return 0;
  // Network overhead is included, so the rate is met in bits on the wire and not in packet bytes.
  const int64_t bits = (int64_t(packet->getUsedSize()) + PktParser::getNetworkOverhead()) * 8;
  const uint64_t now = KZPLAT::currentTimeMs();
  if (lastTime == 0) {
    lastTime = now;
    return 0;
  }
  bitsCounted += bits;
  packetsCounted += 1;
  // A clock that steps back earns nothing, and the cap keeps a long silence from turning into a
  // flood of copies.
  const uint64_t gap = std::min<uint64_t>(now >= lastTime ? now - lastTime : 0, kMaxCreditGapMs);
  // The credit is what the rate allowed since the last packet, less this packet. At 1000000 bit/s,
  // a 20 ms gap and an 8000-bit packet, 20000 - 8000 leaves 12000: one copy is due and 4000 bits
  // carry over. When media alone exceeds the rate, the credit goes negative and must be earned
  // back before any copy.
  credit += int64_t(rate) * int64_t(gap) / 1000 - bits;
  int32_t copies = 0;
  if (credit > 0) {
    copies = static_cast<int32_t>(credit / bits);
    credit -= copies * bits;
    bitsCounted += copies * bits;
    packetsCounted += copies;
  }
  lastTime = now;
  return copies;
}

// ---------------------------------------------------------------------------

std::unique_ptr<PacketSendSession> PacketSendSession::create(int payloadKind, uint32_t ssrc,
                                                             KZPLAT::WorkQueue* queue) {
  // Audio is handled first because its session needs the concrete PktBuilderAudio for its
  // redundancy settings, which the general builder interface would hide.
  if (payloadKind == kPayloadAudio) {
    return std::make_unique<AudioSendSession>(ssrc, queue, std::make_unique<PktBuilderAudio>());
  }
  std::unique_ptr<IPktBuilder> builder = createPktBuilder(payloadKind);
  KZPLAT_ASSERT(builder != nullptr && "rtpBuilder != NULL");
  // Where the assertion does not stop the program, the caller gets null and has to cope with
  // having no session.
  if (!builder) return nullptr;
  if (payloadKind == kPayloadVideo) return std::make_unique<VideoSendSession>(ssrc, queue, std::move(builder));
  return std::make_unique<PacketSendSession>(ssrc, queue, std::move(builder));
}

PacketSendSession::PacketSendSession(uint32_t ssrc, KZPLAT::WorkQueue* queue, std::unique_ptr<IPktBuilder> builder)
    : _callback(&nullSendSessionCallback()),
      _sendState(ssrc),
      _queue(queue),
      _probeRate(std::make_unique<ProbeRate>()),
      _builder(std::move(builder)) {}

PacketSendSession::~PacketSendSession() {
  // Timers and queued tasks call back into this object, so they must all be gone before its memory
  // is.
  cancelTimer(_sendTimer);
  cancelTimer(_probeTimer);
  cancelTimer(_startProbeTimer);
  if (_queue) _queue->removeTasksOf(this);
}

void PacketSendSession::cancelTimer(KZPLAT::WorkQueue::TimerId& timer) {
  if (timer && _queue) _queue->cancelTimer(timer);
  timer = nullptr;
}

void PacketSendSession::setCallback(PacketSendSessionCallback* callback) {
  _callback = callback ? callback : &nullSendSessionCallback();
}

void PacketSendSession::setBitrate(int32_t bitrate, bool useTimeWindow) {
  // trySend uses the bitrate only as a switch: above 0 it asks the shared controller, at 0 packets
  // leave unpaced.
  _bitrate = bitrate;
  _useTimeWindow = useTimeWindow;
}

void PacketSendSession::setSsrc(uint32_t ssrc) {
  // Kept twice: the atomic serves getStatistics on other threads, the copy in _sendState is what
  // gets stamped. Stamping happens on sending, so packets already queued go out with the new SSRC.
  _ssrc = ssrc;
  _sendState.ssrc = ssrc;
}

void PacketSendSession::setCsrc(uint32_t csrc) {
  _csrc = csrc;
  _sendState.csrc = csrc;
}

void PacketSendSession::setExternalStatus(bool external) {
  KZPLAT::log("ME", KZPLAT::kLogInfo, "setExternalStatus %d, this=%p", external ? 1 : 0, static_cast<void*>(this));
  _external = external;
}

PacketSendStatistics PacketSendSession::getStatistics() const {
  PacketSendStatistics s;
  s.ssrc = _ssrc.load(std::memory_order_relaxed);
  s.csrc = _csrc.load(std::memory_order_relaxed);
  s.packetsSent = _packetsSent.load(std::memory_order_relaxed);
  s.bytesSent = _bytesSent.load(std::memory_order_relaxed);
  s.probePackets = _probePackets.load(std::memory_order_relaxed);
  s.probeBytes = _probeBytes.load(std::memory_order_relaxed);
  s.retransmittedBytes = _retransmittedBytes.load(std::memory_order_relaxed);
  s.retransmittedPackets = _retransmittedPackets.load(std::memory_order_relaxed);
  return s;
}

void PacketSendSession::sendFrame(const std::shared_ptr<KZPLAT::Sample>& frame, uint16_t payloadType) {
  _built.clear();
  if (_builder) _builder->build(_built, frame, payloadType);
  // A builder may give no packets for a frame; there is then nothing new to flush.
  if (_built.empty()) return;
  enqueueList(_built);
  _built.clear();
  flush();
}

void PacketSendSession::retransmit(const std::set<uint16_t>& sequences) {
  for (uint16_t sequence : sequences) retransmitOne(sequence);
}

void PacketSendSession::rtpRetransmit(const std::set<uint16_t>& sequences) {
  for (uint16_t sequence : sequences) rtpRetransmitOne(sequence);
}

void PacketSendSession::clearQueue() {
  // A pending send timer is left running; its flush finds the queue empty and does nothing.
  _sendQueue.drain([](std::shared_ptr<KZPLAT::Sample>&) {});
  _queuedBytes = 0;
}

void PacketSendSession::enqueue(const std::shared_ptr<KZPLAT::Sample>& packet) {
  // trySend subtracts the same size on sending, so a packet's used size must not change while it
  // is queued.
  _queuedBytes += static_cast<int32_t>(packet->getUsedSize());
  _sendQueue.push_back(std::shared_ptr<KZPLAT::Sample>(packet));
}

void PacketSendSession::enqueueList(const SampleList& packets) {
  for (const auto& packet : packets) enqueue(packet);
}

void PacketSendSession::flush() {
  // A running send timer means the packet at the front is waiting its turn, so later ones must not
  // overtake it.
  while (!_sendQueue.empty() && _sendTimer == nullptr) {
    // Done for every packet, so that a burst can open or close in the middle of a long queue.
    _probeRate->tick();
    const std::shared_ptr<KZPLAT::Sample> packet = _sendQueue.front();
    // The packet leaves the queue only after trySend succeeds, so one that has to wait keeps its
    // place. For the same reason the callback must not flush or clear this queue from within
    // sendRtpPacket.
    if (!trySend(packet, _probeRate->isActive())) break;
    _sendQueue.take_front();
  }
}

bool PacketSendSession::trySend(const std::shared_ptr<KZPLAT::Sample>& packet, bool force) {
  const uint32_t size = packet->getUsedSize();
  if (_bitrate > 0) {
    if (_sendTimer != nullptr) return false;
    BitrateControl* pacer = _useTimeWindow ? TimeWindowBitrateControl::getInstance()
                                           : BitrateControl::getInstance(_external ? BitrateControlSide_External
                                                                                   : BitrateControlSide_Vesk);
    // A forced send still asks, so that the pacer sees the traffic; a wait
    // it answers leaves that packet uncounted.
    int32_t wait = pacer->getWaitTime(static_cast<int32_t>(size));
    if (force) wait = 0;
    // The packet is not yet stamped here, so a postponed one uses up no sequence number.
    if (wait > 0) {
      _lastWait = wait;
      _sendTimer = KZPLAT_POST_TIMER(*_queue, static_cast<uint32_t>(wait), false, this,
                                     &PacketSendSession::handleSendTimer);
      return false;
    }
  }
  // Stamped before its copies are made, so the packet has the lower sequence number and the copies
  // follow it.
  stamp(packet);
  _packetsSent.fetch_add(1, std::memory_order_relaxed);
  // A 1000-byte packet counts as 1036 bytes here; sendCopies counts the copies at their bare size.
  _bytesSent.fetch_add(uint64_t(size) + kSendCountedOverhead, std::memory_order_relaxed);
  _queuedBytes -= static_cast<int32_t>(size);

  // Only media the receiver can tell apart as probe filler is copied: a
  // telephone event (119) has no extension to carry the probe flag, and its
  // copy would be heard as one more event packet. The probe credit of its
  // time goes to the next media packet.
  const uint8_t payloadType = PktParser::getPayloadType(packet);
  const int32_t probes =
      _makesCopies && isCopyablePayloadType(payloadType) ? _probeRate->probeCopyCount(packet) : 0;
  const uint32_t duplicates = _makesCopies && payloadType == kSendDuplicatedPayloadType ? _duplicateCount : 0;
  // The copies are taken before the packet is handed on: from then on it is
  // the receiver's (a threaded stage may still hold it), never written again.
  prepareCopies(packet, duplicates, probes);
  sendNow(packet);
  sendCopies();
  return true;
}

bool PacketSendSession::isCopyablePayloadType(uint8_t payloadType) {
  return payloadType == 127 || payloadType == 126 || payloadType == kSendDuplicatedPayloadType;
}

std::shared_ptr<KZPLAT::Sample> PacketSendSession::copyPacket(const std::shared_ptr<KZPLAT::Sample>& packet) {
  // Allocated with the full capacity of the original, not just its used size, so the copy has the
  // same spare room behind its data.
  std::shared_ptr<KZPLAT::Sample> copy = KZME::createTimestampSample(packet->getSize());
  if (!copy || !copy->setUsedSize(packet->getUsedSize())) {
    KZPLAT::log("ME", KZPLAT::kLogError, "PacketSendSession: no copy of a %u-byte packet", packet->getUsedSize());
    return nullptr;
  }
  if (packet->getUsedSize() > 0) std::memcpy(copy->getData(), packet->getData(), packet->getUsedSize());
  // The time stamp travels with the copy because the stage's latency count reads it from there.
  if (const auto* stampParam = dynamic_cast<const KZME::TimestampParam*>(packet->getParam())) {
    copy->getParam<KZME::TimestampParam>()->timestamp = stampParam->timestamp;
  }
  return copy;
}

void PacketSendSession::prepareCopies(const std::shared_ptr<KZPLAT::Sample>& packet, uint32_t duplicates,
                                      int32_t probes) {
  _copies.clear();
  if (duplicates == 0 && probes <= 0) return;
  KZPLAT_ASSERT(isCopyablePayloadType(PktParser::getPayloadType(packet)));
  if (!isCopyablePayloadType(PktParser::getPayloadType(packet))) return;
  const bool withFlags = PktParser::hasExtension(packet);
  // Duplicates come first and probes after them: with 2 duplicates and 1 probe, copies 0 and 1
  // have the probe flag cleared and copy 2 has it set. The max keeps a negative count from
  // becoming a huge unsigned one.
  const uint64_t total = uint64_t(duplicates) + static_cast<uint64_t>(std::max(probes, 0));
  for (uint64_t i = 0; i < total; ++i) {
    std::shared_ptr<KZPLAT::Sample> copy = copyPacket(packet);
    // Running out of memory costs only the remaining copies; the packet itself is still sent.
    if (!copy) break;
    if (withFlags) PktParser::setProbe(copy, i >= duplicates);
    stamp(copy);
    if (withFlags) PktParser::setProbing(copy, _probeRate->isActive());
    _copies.push_back(std::move(copy));
  }
}

void PacketSendSession::sendCopies() {
  for (const auto& copy : _copies) {
    const uint64_t size = copy->getUsedSize();
    _packetsSent.fetch_add(1, std::memory_order_relaxed);
    // Duplicates and probes are counted alike as probe packets.
    _probePackets.fetch_add(1, std::memory_order_relaxed);
    _probeBytes.fetch_add(size, std::memory_order_relaxed);
    _bytesSent.fetch_add(size, std::memory_order_relaxed);
    // A copy of the packet as built, not as enciphered on its way out: it
    // is protected afresh like any packet (the payload cipher restarts for
    // every unit, so the bytes on the wire are those of a re-tagged copy).
    _callback->sendRtpPacket(copy, false);
  }
  _copies.clear();
}

void PacketSendSession::stamp(const std::shared_ptr<KZPLAT::Sample>& packet) { _sendState.stamp(packet); }

void PacketSendSession::sendNow(const std::shared_ptr<KZPLAT::Sample>& packet) {
  // Set only now because a probe may have started while the packet was queued. The copies were
  // taken earlier and got their own flag in prepareCopies.
  if (_probeRate->isActive() && PktParser::hasExtension(packet)) PktParser::setProbing(packet, true);
  _callback->sendRtpPacket(packet, false);
}

void PacketSendSession::setEnableProbe(bool enable, uint32_t bitrate, uint16_t duration, bool mode,
                                       uint64_t startTime) {
  // Any new request, a disabling one included, replaces a start that is still pending.
  cancelTimer(_startProbeTimer);
  // The signed low 32 bits of the difference: a start 300 ms ahead gives 300, one 50 ms past gives
  // -50 and starts at once. The start must lie within about 24 days of now for the sign to hold.
  const int32_t wait = static_cast<int32_t>(static_cast<uint32_t>(startTime - KZPLAT::currentTimeMs()));
  if (wait > 0 && enable) {
    KZPLAT::log("ME", KZPLAT::kLogInfo, "setEnableProbe wait time=%d", wait);
    _startProbeTimer = KZPLAT_POST_TIMER(*_queue, static_cast<uint32_t>(wait), false, this,
                                         &PacketSendSession::handleStartProbeTimer, enable, bitrate, duration, mode);
    return;
  }
  startProbe(enable, bitrate, duration, mode);
}

void PacketSendSession::startProbe(bool enable, uint32_t bitrate, uint16_t duration, bool mode) {
  // The platform timer refuses a zero interval: a probe that could never be
  // stopped by its timer is not started.
  if (enable && duration > 0) {
    KZPLAT::log("ME", KZPLAT::kLogInfo, "PacketSendSession start probe %d %d %d", static_cast<int>(bitrate),
                static_cast<int>(duration), mode ? 1 : 0);
    _probeRate->init(static_cast<int32_t>(bitrate), duration, mode ? ProbeRate::kBursts : ProbeRate::kContinuous);
    // The timer of a probe already running would otherwise end the new one too early.
    cancelTimer(_probeTimer);
    _probeTimer = KZPLAT_POST_TIMER(*_queue, duration, false, this, &PacketSendSession::handleProbeTimer);
    return;
  }
  // Reached on disabling and also for a duration of 0, so such a request stops a running probe.
  cancelTimer(_probeTimer);
  _probeRate->init(0, 0, 0);
}

void PacketSendSession::handleSendTimer() {
  // Must be cleared before flush, whose loop does not run while a timer is set; the queue would
  // stall otherwise.
  _sendTimer = nullptr;
  flush();
}

void PacketSendSession::handleProbeTimer() {
  // The one-shot timer has fired, so its handle is dropped before a later cancelTimer could use
  // it.
  _probeTimer = nullptr;
  _probeRate->init(0, 0, 0);
}

void PacketSendSession::handleStartProbeTimer(bool enable, uint32_t bitrate, uint16_t duration, bool mode) {
  _startProbeTimer = nullptr;
  startProbe(enable, bitrate, duration, mode);
}

// ---------------------------------------------------------------------------

AudioSendSession::AudioSendSession(uint32_t ssrc, KZPLAT::WorkQueue* queue, std::unique_ptr<PktBuilderAudio> builder)
    : PacketSendSession(ssrc, queue, std::unique_ptr<IPktBuilder>(builder.release())),
      _audioBuilder(static_cast<PktBuilderAudio*>(PacketSendSession::builder())) {}

// _audioBuilder is a borrowed pointer to the builder the base owns. The cast that made it holds
// because the constructor accepts nothing but a PktBuilderAudio.
void AudioSendSession::setRedundancyLevel(uint8_t level) {
  if (_audioBuilder) _audioBuilder->setRedundancyLevel(level);
}

void AudioSendSession::setPacketDuration(int32_t ms) {
  if (_audioBuilder) _audioBuilder->setPacketDuration(ms);
}

void AudioSendSession::setWithSecondary(int32_t withSecondary) {
  if (_audioBuilder) _audioBuilder->setWithSecondary(withSecondary);
}

void AudioSendSession::setRedundancySpacing(uint8_t spacing) {
  if (_audioBuilder) _audioBuilder->setRedundancySpacing(spacing);
}

// Builds through the concrete audio builder into the base's scratch list. Unlike the base version
// it flushes even when the frame gave no packet, which does nothing if the queue is empty. The
// list is cleared afterwards so that it keeps no packet alive.
void AudioSendSession::sendFrame(const std::shared_ptr<KZPLAT::Sample>& frame, uint16_t payloadType) {
  SampleList& built = buildScratch();
  built.clear();
  if (_audioBuilder) _audioBuilder->build(built, frame, payloadType);
  enqueueList(built);
  built.clear();
  flush();
}

}  // namespace KZNW

