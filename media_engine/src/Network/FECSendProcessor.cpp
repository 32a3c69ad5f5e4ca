/*
 * Runs outgoing packets past an FEC encoder while keeping their order. onProcessData either
 * delivers a packet itself or leaves it to the encoder, which hands packets back through
 * onFecPacket; both ways end in deliverData and add to the same byte count. A packet kept out of a
 * group it would otherwise have joined first forces that group out. With a redundancy count of 0
 * neither the packet path nor the timer calls the encoder, and packets pass straight through.
 */
#include "media_engine/src/Network/FECSendProcessor.h"

#include <cstring>

#include "kzplat/src/Assert.h"
#include "kzplat/src/Clock.h"
#include "kzplat/src/Log.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/src/Network/PktParser.h"
#include "media_engine/src/Network/VideoPktParser.h"

namespace KZNW {

namespace {

constexpr uint32_t kFecSendLogFirstPackets = 5;
constexpr uint32_t kFecSendLogGapMs = 3000;
constexpr uint32_t kFecCountedOverhead = 32;
constexpr uint32_t kKeepAliveZeroBytes = 8;

// Looks at the first 8 bytes only, so a longer packet that starts with 8 zeros counts too. An RTP
// packet cannot match, because its version bits make the first byte non-zero.
bool isKeepAlivePacket(const KZME::SamplePtr& packet) {
  if (packet->getUsedSize() < kKeepAliveZeroBytes) return false;
  const uint8_t* data = packet->getData();
  for (uint32_t i = 0; i < kKeepAliveZeroBytes; ++i) {
    if (data[i] != 0) return false;
  }
  return true;
}

}  // namespace

FECSendProcessor::FECSendProcessor(const std::string& name, int32_t payloadType,
                                   std::unique_ptr<FEC::IFecEncoder> encoder)
    : ThreadedProcessor(nullptr, name, false, 1),
      _payloadKind(PktParser::getPayloadMediaType(static_cast<uint8_t>(payloadType))) {
  // Posted now, it fires once the queue runs.
  _timer = KZPLAT_POST_TIMER(*getWorkQueue(), kFecTimerMs, true, this, &FECSendProcessor::onFecTimer);
  _encoder = encoder ? std::move(encoder) : FEC::createFecEncoder(this);
  KZPLAT::log("ME", KZPLAT::kLogInfo, "FECSendProcessor init");
}

FECSendProcessor::~FECSendProcessor() {
  // The stage is stopped, the timer cancelled and queued tasks removed before the encoder goes,
  // since onFecTimer and onProcessData both use it.
  stop();
  if (_timer) getWorkQueue()->cancelTimer(_timer);
  _timer = nullptr;
  getWorkQueue()->removeTasksOf(this);
  _encoder.reset();
}

void FECSendProcessor::update(const KZME::FECSendProcessorParam* param) {
  runHandler("&FECSendProcessor::handleUpdate", true, this, &FECSendProcessor::handleUpdate, param);
}

void FECSendProcessor::handleUpdate(const KZME::FECSendProcessorParam* param) {
  if (param == nullptr) return;
  _fecNum = param->fecNum;
  _fecOnRetrans = param->fecOnRetrans != 0;
  _payloadKind = PktParser::getPayloadMediaType(static_cast<uint8_t>(param->payloadType));
}

bool FECSendProcessor::onProcessData(const KZME::SamplePtr& packet, const std::string& fromName) {
  const uint32_t size = packet->getUsedSize();
  const bool rtp = size >= PktParser::kFixedHeaderLength;
  const uint32_t timestamp = rtp ? PktParser::getTimestamp(packet) : 0;
  const uint32_t taken = _packetCounter++;
  // Unsigned subtraction survives the 32-bit wrap: from 4294967000 to 2705 is 3001, which logs. A
  // timestamp that steps backwards gives a huge difference and logs as well.
  if (taken < kFecSendLogFirstPackets || timestamp - _lastLoggedTimestamp > kFecSendLogGapMs) {
    KZPLAT::log("ME", KZPLAT::kLogInfo, "FECSendProc onProcessData entered! type=%s, pt=%d, size=%u, ssrc=%u, ts=%llu",
                fromName.c_str(), rtp ? static_cast<int>(PktParser::getPayloadType(packet)) : -1, size,
                rtp ? PktParser::getSsrc(packet) : 0u, static_cast<unsigned long long>(timestamp));
    _lastLoggedTimestamp = timestamp;
  }
  KZPLAT_ASSERT(size != 0);
  const bool keepAlive = isKeepAlivePacket(packet);
  const uint64_t now = KZPLAT::currentTimeMs();
  const bool extended = rtp && PktParser::hasExtension(packet);
  const bool retransmitted = extended && VideoPktParser::isRetransmitted(packet);
  if (rtp && !keepAlive && PktParser::getMarker(packet) &&
      (_payloadKind != kPayloadVideo || !(retransmitted || (extended && PktParser::isProbe(packet))))) {
    // Takes the difference in 32 bits and then as signed, so a clock wrap or a timestamp slightly
    // ahead of the clock gives a small value, not a huge one.
    _handleTimeSum.fetch_add(static_cast<int32_t>(static_cast<uint32_t>(now) - timestamp), std::memory_order_relaxed);
  }

  bool passOn = true;
  bool offered = false;
  if (_fecNum > 0 && !keepAlive && rtp) {
    const bool probing = extended && PktParser::isProbing(packet);
    if (probing) _skipCount = kProbeSkipPackets;
    // A probing packet sets the count to 6 and uses one itself. The next four leave 4, 3, 2 and 1
    // and still bypass the encoder; the fifth reaches 0 and may be offered again.
    if (_skipCount > 0) --_skipCount;
    const uint8_t first = packet->getData()[0];
    // First bytes 0x80 to 0x9F mean RTP version 2 with the padding bit clear. The size limit
    // protects the cast to 16 bits below.
    if (!probing && _skipCount == 0 && first >= 0x80 && first <= 0x9F && size <= 0xFFFF && _encoder) {
      // Check-only for what FEC leaves out: with fecOnRetrans only
      // retransmitted packets enter groups.
      const bool checkOnly = _fecOnRetrans ? !retransmitted : false;
      offered = true;
      // True means the encoder did not keep the packet and it is delivered below; false means it
      // comes back through onFecPacket, so delivering it here too would send it twice.
      passOn = _encoder->encodePacket(packet->getData(), static_cast<uint16_t>(size), checkOnly, now, kFecTimeLimitMs,
                                      _fecNum);
      if (!passOn) _groupMayBeOpen = true;
    }
  }
  // A packet that would have joined the open group but may not (padded, as
  // enciphered packets often are; probing and the packets after it; a
  // keepalive) must not overtake that group's packets: the receiver would
  // take it for the first of its frame and the earlier ones as late.
  if (!offered && _groupMayBeOpen && _fecNum > 0 && _encoder && (!_fecOnRetrans || retransmitted)) {
    sendOpenGroup(now);
  }
  if (passOn) {
    _bytesSent.fetch_add(uint64_t(size) + kFecCountedOverhead, std::memory_order_relaxed);
    deliverData(packet);
  }
  return true;
}

// With now at 1000 the check runs at 1051, which is 51 ms after even a group opened this instant
// and so past the 50 ms limit.
void FECSendProcessor::sendOpenGroup(uint64_t now) {
  // A check at a time by which any open group has timed out closes it now.
  _encoder->encodePacket(nullptr, 0, true, now + kFecTimeLimitMs + 1, kFecTimeLimitMs, _fecNum);
  _groupMayBeOpen = false;
}

// Without this, a group would stay open when no further packet arrives to move the encoder on.
void FECSendProcessor::onFecTimer() {
  if (_fecNum > 0 && _encoder) {
    _encoder->encodePacket(nullptr, 0, true, KZPLAT::currentTimeMs(), kFecTimeLimitMs, _fecNum);
  }
}

// Copies the bytes into a new sample, so what goes downstream does not point into the encoder's
// memory. The byte count is raised before the allocation and so includes a packet dropped for want
// of a sample.
void FECSendProcessor::onFecPacket(const uint8_t* bytes, uint32_t length) {
  _bytesSent.fetch_add(uint64_t(length) + kFecCountedOverhead, std::memory_order_relaxed);
  KZME::SamplePtr packet = KZME::createSample(length);
  if (!packet || !packet->setUsedSize(length)) {
    KZPLAT::log("ME", KZPLAT::kLogError, "FECSendProc no sample for a %u-byte packet", length);
    return;
  }
  if (length > 0) std::memcpy(packet->getData(), bytes, length);
  deliverData(packet);
}

uint32_t FECSendProcessor::getTimestamp() { return static_cast<uint32_t>(KZPLAT::currentTimeMs()); }

void FECSendProcessor::onFecError(const char* text) {
  KZPLAT::log("ME", KZPLAT::kLogError, "FEC enc error:%s", text ? text : "");
}

}  // namespace KZNW
