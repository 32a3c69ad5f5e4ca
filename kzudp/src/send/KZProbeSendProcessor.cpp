/*
 * Handles a packet differently before and after framing. Unframed, it is counted by the builder,
 * flagged as probe traffic or not, and delivered onward; framed, it may enter the builder's
 * history and goes no further. Separately, the builder calls sendProbeCopy, which turns a history
 * datagram back into a plain body and delivers it to be framed anew.
 */
#include "kzudp/src/send/KZProbeSendProcessor.h"

#include "kzplat/src/SampleAllocator.h"
#include "kzudp/src/KZBufferParam.h"
#include "kzudp/src/KZUDPPacket.h"

namespace KZUDP {

namespace {
// Wire bytes of a body counted before framing: IP and UDP, header, trailers.
constexpr uint64_t kProbeStageBodyOverhead = 44;
// Room behind a copy's body for the trailers, and in front of it for the header.
constexpr uint32_t kProbeCopyTailRoom = 64;
constexpr uint32_t kProbeCopyHeadroom = 50;
constexpr uint32_t kProbeCopyTrailersLength = kKZUDPAuthTrailerLength + kKZUDPChannelTrailerLength;
}  // namespace

KZProbeSendProcessor::KZProbeSendProcessor(const KZProbeProcessorParam& param, IKZUDPCallback* callback,
                                           KZUDPStatistics* statistics, KZProbeBuilder* builder)
    : KZProcessor(param, callback, statistics), _param(param), _builder(builder) {
  if (_builder != nullptr) _builder->registerSender(_socketId, this);
}

KZProbeSendProcessor::~KZProbeSendProcessor() {
  if (_builder != nullptr) _builder->unregisterSender(_socketId);
}

void KZProbeSendProcessor::handleData(KZProcessor*, const std::shared_ptr<KZPLAT::Sample>& packet) {
  if (!packet) return;
  KZBufferParam* param = packet->getParam<KZBufferParam>();
  if (param == nullptr) return;
  if (param->framed) {
    // Messages, filler and resends stay out, so filler is made from first-time media alone.
    if (!param->isMsg && !param->isProbeCopy && !param->isRetrans && _builder != nullptr) {
      _builder->addToHistory(packet);
    }
    return;
  }
  if (_builder != nullptr) _builder->count(packet);
  // Both flags are written on either branch, so no earlier marking survives in a packet that
  // passes again.
  if (_builder != nullptr && _builder->isMarking()) {
    param->isProbe = true;
    param->isProbeCopy = false;
    if (_statistics != nullptr) {
      _statistics->probeSentBytes += packet->getUsedSize() + kProbeStageBodyOverhead;
      ++_statistics->probeSentPackets;
    }
  } else {
    param->isProbe = false;
    param->isProbeCopy = false;
  }
  deliver(packet);
}

// Delivers directly instead of going through handleData, whose count call would add the filler to
// the media tally that the builder tops up from.
void KZProbeSendProcessor::sendProbeCopy(const std::shared_ptr<KZPLAT::Sample>& datagram, bool flag) {
  if (!datagram || (!flag && (_builder == nullptr || !_builder->isMarking()))) return;
  const KZBufferParam* source = datagram->getParam<KZBufferParam>();
  const int headerLength = kzudpGetHeaderLength(datagram);
  const uint32_t length = datagram->getUsedSize();
  // Checked before the subtraction below, which is unsigned and would wrap for a datagram shorter
  // than its framing.
  if (source == nullptr || headerLength < 0 || length < uint32_t(headerLength) + kProbeCopyTrailersLength) return;
  const uint32_t bodyLength = length - uint32_t(headerLength) - kProbeCopyTrailersLength;
  auto copy = KZPLAT::SampleAllocator::allocate(length + kProbeCopyTailRoom, kKZUDPParamSize, kProbeCopyHeadroom);
  if (!copy || copy->getData() == nullptr) return;
  KZBufferParam* param = copy->emplaceParam<KZBufferParam>(*source);
  if (param == nullptr) return;
  if (bodyLength > 0 && !copy->writeData(0, datagram->getData() + headerLength, bodyLength)) return;
  param->isProbe = true;
  param->isProbeCopy = true;
  param->isRetrans = false;
  // The parameters were copied from a framed datagram, so this must be cleared for the copy to get
  // a header and trailers again.
  param->framed = false;
  if (_statistics != nullptr) {
    _statistics->probeSentBytes += bodyLength + kProbeStageBodyOverhead;
    ++_statistics->probeSentPackets;
  }
  deliver(copy);
}

}  // namespace KZUDP
