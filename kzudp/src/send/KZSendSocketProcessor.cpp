/*
 * Finishes a packet with its channel trailer, hands it to the raw sender at once or through a
 * pacing queue, and passes media and resends on as framed datagrams. The send statistics grow when
 * a packet is accepted, while the byte totals behind the periodic bitrate report grow in sendNow,
 * when it leaves. With pacing the two can differ by what is still queued.
 */
#include "kzudp/src/send/KZSendSocketProcessor.h"

#include "kzudp/src/KZBufferParam.h"
#include "kzudp/src/KZUDPPacket.h"

namespace KZUDP {

namespace {

// IP and UDP headers counted with every datagram.
constexpr uint64_t kDatagramOverhead = 28;

}  // namespace

KZSendSocketProcessor::KZSendSocketProcessor(const KZSocketProcessorParam& param, IKZUDPCallback* callback,
                                             KZUDPStatistics* statistics)
    : KZProcessor(param, callback, statistics), _param(param) {
  if (_param.pacingEnable) _flowSender = std::make_unique<FlowControlSender>(this);
}

// The pacing sender was given a pointer to this stage, so it goes first, while the other members
// still exist.
KZSendSocketProcessor::~KZSendSocketProcessor() { _flowSender.reset(); }

void KZSendSocketProcessor::setBitrate(uint32_t bitrate) {
  if (_flowSender) _flowSender->setBitrate(bitrate);
}

void KZSendSocketProcessor::handleData(KZProcessor*, const std::shared_ptr<KZPLAT::Sample>& packet) {
  if (!packet) return;
  auto* param = packet->getParam<KZBufferParam>();
  if (param == nullptr) return;
  if (param->channelId == 0) {
    if (_callback != nullptr) {
      _callback->log(3, "KZSendSocketProcessor error socketid=%d,seq=%u,istrans=%d,ismsg=%d,chanel=%u\n",
                     int(_socketId), unsigned(param->seq), int(param->isRetrans), int(param->isMsg),
                     unsigned(param->channelId));
    }
    return;
  }
  // Appended before the size is counted; a packet that cannot take the trailer is dropped
  // uncounted.
  if (!kzudpAppendChannelTrailer(packet, param->channelId)) return;
  // Set before deliver, because the probe stage tells sent datagrams from outgoing bodies by this
  // flag.
  param->framed = true;
  _statistics->sentBytes += packet->getUsedSize() + kDatagramOverhead;
  _statistics->sentPackets += 1;
  // Read before the hand-over: once posted, the pacing queue may send it at any time.
  const bool passOn = !param->isMsg && !param->isProbeCopy;
  if (_flowSender) {
    _flowSender->send(packet);
  } else {
    sendNow(packet);
  }
  if (passOn) deliver(packet);
}

void KZSendSocketProcessor::sendNow(const std::shared_ptr<KZPLAT::Sample>& datagram) {
  if (_param.sender == nullptr || !datagram) return;
  _param.sender->sendRawData(datagram);
  const uint64_t bytes = datagram->getUsedSize() + kDatagramOverhead;
  const auto* param = datagram->getParam<KZBufferParam>();
  _allBytes.current.fetch_add(bytes, std::memory_order_relaxed);
  if (param == nullptr) return;
  // A datagram with several flags counts in each matching total, so the parts need not add up to
  // the whole.
  if (param->isProbe) _probeBytes.current.fetch_add(bytes, std::memory_order_relaxed);
  if (param->isRetrans) _retransBytes.current.fetch_add(bytes, std::memory_order_relaxed);
  if (param->isMsg) _msgBytes.current.fetch_add(bytes, std::memory_order_relaxed);
}

void KZSendSocketProcessor::onTimer(uint64_t) {
  if (++_ticks < kReportTicks) return;
  _ticks = 0;
  uint64_t delta[4];
  uint64_t bitrate[4];
  ByteTotal* totals[4] = {&_allBytes, &_probeBytes, &_retransBytes, &_msgBytes};
  for (int i = 0; i < 4; ++i) {
    const uint64_t current = totals[i]->current.load(std::memory_order_relaxed);
    // The running total is not reset, so bytes added after the load show up in the next report.
    delta[i] = current - totals[i]->reported;
    totals[i]->reported = current;
    // Takes 500 ms between reports, so it must change together with kReportTicks: 125000 bytes
    // give 2000000 bit/s.
    bitrate[i] = delta[i] * 8000 / 500;
  }
  _statistics->sendBitrate = bitrate[0];
  if (_callback != nullptr) {
    _callback->log(0,
                   "Send Statistic socketId=%d,sendSize=%u,probeSize=%u,retransSize=%u,msgSize=%d,bw=%u,probebw=%u,"
                   "retransBw=%u,msgBw=%u",
                   int(_socketId), unsigned(delta[0]), unsigned(delta[1]), unsigned(delta[2]), int(delta[3]),
                   unsigned(bitrate[0]), unsigned(bitrate[1]), unsigned(bitrate[2]), unsigned(bitrate[3]));
  }
}

}  // namespace KZUDP
