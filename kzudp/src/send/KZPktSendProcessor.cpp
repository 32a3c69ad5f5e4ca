/*
 * Stamps each outgoing packet's param with a sequence value, and a message's also with a channel,
 * then copies sequence and flags into a new header unless the packet is already framed, and passes
 * it on.
 */
#include "kzudp/src/send/KZPktSendProcessor.h"

#include "kzudp/src/KZBufferParam.h"
#include "kzudp/src/KZUDPPacket.h"

namespace KZUDP {

KZPktSendProcessor::KZPktSendProcessor(const KZPktProcessorParam& param, IKZUDPCallback* callback,
                                       KZUDPStatistics* statistics)
    : KZProcessor(param, callback, statistics), _param(param) {}

void KZPktSendProcessor::handleData(KZProcessor*, const std::shared_ptr<KZPLAT::Sample>& packet) {
  if (!packet) return;
  auto* param = packet->getParam<KZBufferParam>();
  if (param == nullptr) return;
  if (!param->isMsg) {
    _lastMediaChannel = param->channelId;
    // Messages take no number from this counter, so media packets 7 and 8 stay consecutive with a
    // message between them.
    param->seq = _mediaSeq++;
  } else {
    if (!hasMessageChannel()) return;
    // The peer reads a message packet's sequence field as the socket id.
    param->seq = static_cast<uint16_t>(_socketId);
    // Until media has gone out on a nonzero channel, messages use the receive channel.
    param->channelId = _lastMediaChannel != 0 ? _lastMediaChannel : _receiveChannel;
  }
  if (!param->framed) {
    // The setters below write into this header, so it must come first.
    if (!kzudpInitHeader(packet, 0)) return;
    kzudpSetSeq(packet, param->seq);
    kzudpSetRetrans(packet, param->isRetrans);
    kzudpSetFec(packet, param->isFec);
    kzudpSetProbe(packet, param->isProbe);
    kzudpSetProbeCopy(packet, param->isProbeCopy);
    kzudpSetMsg(packet, param->isMsg);
  }
  deliver(packet);
}

}  // namespace KZUDP
