#include "kzudp/src/send/KZFECSendProcessor.h"

#include "kzplat/src/Assert.h"
#include "kzplat/src/Clock.h"
#include "kzplat/src/SampleAllocator.h"

namespace KZUDP {

namespace {

// The encoder is given the low 32 bits of the millisecond clock.
uint64_t fecEncoderTime(uint64_t nowMs) { return nowMs & 0xFFFFFFFFu; }

constexpr uint32_t kFecOutputHeadroom = 100;
constexpr uint32_t kFecOutputTailRoom = 64;

}  // namespace

KZFECSendProcessor::KZFECSendProcessor(const KZFECProcessorParam& param, bool fecEnable, IKZUDPCallback* callback,
                                       KZUDPStatistics* statistics)
    : KZProcessor(param, callback, statistics),
      _param(param),
      _fecEnable(fecEnable),
      _encoder(NEW_FEC::createFecEncoder(this)) {}

KZFECSendProcessor::~KZFECSendProcessor() = default;

void KZFECSendProcessor::setFecNum(uint16_t fecNum) {
  _fecNum = fecNum;
  if (_callback != nullptr) _callback->log(0, "KZFECSendProcessor setFecnum=%u", unsigned(fecNum));
}

void KZFECSendProcessor::handleData(KZProcessor*, const std::shared_ptr<KZPLAT::Sample>& packet) {
  if (!packet) return;
  auto* param = packet->getParam<KZBufferParam>();
  if (param == nullptr) return;
  const uint64_t now = KZPLAT::currentTimeMs();
  if (!fecActive()) {
    // A group held from before FEC went off leaves first, or this packet
    // would overtake it.
    closeHeldGroup(now);
    deliver(packet);
    return;
  }
  param->isFec = true;
  pushPending(packet);
  ++_encodedCount;
  // A body longer than 16 bits can describe is refused like any packet above
  // the encoder's limit; the refusal hands back the sample, not these bytes.
  const uint32_t used = packet->getUsedSize();
  const uint16_t length = used > 0xFFFFu ? uint16_t(0xFFFFu) : uint16_t(used);
  _encoder->encodePacket(packet->getData(), length, fecEncoderTime(now), kGroupTimeLimitMs, _fecNum);
}

void KZFECSendProcessor::onTimer(uint64_t nowMs) {
  if (_pendingCount == 0) return;
  if (!fecActive()) {
    closeHeldGroup(nowMs);
    return;
  }
  // The encoder has no clock of its own: without this check an idle stream
  // would hold a group's last packets, a frame's marker among them.
  _encoder->encodePacket(nullptr, 0, fecEncoderTime(nowMs), kGroupTimeLimitMs, _fecNum);
}

void KZFECSendProcessor::closeHeldGroup(uint64_t nowMs) {
  if (_pendingCount == 0) return;
  // A time check one millisecond past now with no limit times out any group.
  _encoder->encodePacket(nullptr, 0, fecEncoderTime(nowMs) + 1, 0, _fecNum);
}

void KZFECSendProcessor::onFecPacket(const uint8_t* bytes, uint32_t length) {
  if (bytes == nullptr || length <= NEW_FEC::kNewFecHeaderSize) return;
  const bool redundant = (bytes[1] & 0x01) != 0;
  const uint8_t followCount = (bytes[NEW_FEC::kNewFecHeaderSize] >> 1) & 0x0F;

  KZBufferParam outParam = _savedParam;
  if (!redundant && _pendingCount > 0) {
    const auto& oldest = _pending[_pendingHead];
    outParam = *oldest->getParam<KZBufferParam>();
    if (followCount == 0) {
      _savedParam = outParam;
      popOldest();
    }
  }

  auto sample = KZPLAT::SampleAllocator::allocate(length + kFecOutputTailRoom, kKZUDPParamSize, kFecOutputHeadroom);
  KZPLAT_ASSERT(sample != nullptr);
  if (!sample) return;
  KZBufferParam* param = sample->emplaceParam<KZBufferParam>(outParam);
  if (param == nullptr || !sample->writeData(0, bytes, length)) return;
  _statistics->fecSentBytes += uint64_t(length) + 44;
  _statistics->fecSentPackets += 1;
  deliver(sample);
}

void KZFECSendProcessor::onUnprotectedPacket(const uint8_t*, uint32_t length) {
  // A refused packet is the one just given, so the newest entry; a group the
  // encoder could not slice comes back oldest first.
  const bool refused = length == 0 || length > NEW_FEC::kNewFecMaxPacketLength;
  std::shared_ptr<KZPLAT::Sample> packet = refused ? popNewest() : popOldest();
  if (!packet) return;
  packet->getParam<KZBufferParam>()->isFec = false;
  deliver(packet);
}

void KZFECSendProcessor::pushPending(const std::shared_ptr<KZPLAT::Sample>& packet) {
  if (_pendingCount == kPendingRoom) {
    // The encoder never holds this many; keep the list bounded all the same.
    KZPLAT_ASSERT(_pendingCount < kPendingRoom);
    popOldest();
  }
  _pending[(_pendingHead + _pendingCount) % kPendingRoom] = packet;
  ++_pendingCount;
}

std::shared_ptr<KZPLAT::Sample> KZFECSendProcessor::popOldest() {
  if (_pendingCount == 0) return nullptr;
  std::shared_ptr<KZPLAT::Sample> packet = std::move(_pending[_pendingHead]);
  _pendingHead = (_pendingHead + 1) % kPendingRoom;
  --_pendingCount;
  return packet;
}

std::shared_ptr<KZPLAT::Sample> KZFECSendProcessor::popNewest() {
  if (_pendingCount == 0) return nullptr;
  --_pendingCount;
  return std::move(_pending[(_pendingHead + _pendingCount) % kPendingRoom]);
}

}  // namespace KZUDP
