/*
 * Takes message packets, puts the fragments of each type back together and passes acknowledgements
 * and finished messages to the socket. handleData reads the header and picks the channel by type;
 * the channel stores fragments by index until all up to the last are there, then complete() joins
 * the bodies, parses them and calls back through onUdpMessage. A channel works on one message id
 * at a time, and that id only moves forward, in 16-bit wrapping order.
 */
#include "kzudp/src/recv/KZMsgRecvProcessor.h"

#include <climits>

#include "kzplat/src/SampleAllocator.h"
#include "kzudp/src/KZBufferParam.h"

namespace KZUDP {

namespace {

std::unique_ptr<KZUDPMessage> makeMessage(uint8_t type) {
  switch (type) {
    case kKZUDPMsgRetransReq:
      return std::make_unique<KZRetransReqMessage>();
    case kKZUDPMsgProbeReq:
      return std::make_unique<KZProbeReqMessage>();
    case kKZUDPMsgTMMBR:
      return std::make_unique<KZTMMBRMessage>();
    default:
      return nullptr;
  }
}

}  // namespace

// INT_MAX stands for an end not yet known, so neither the range check nor the completeness check
// in onFragment can hit it before a last fragment arrives.
KZMsgRecvChannel::KZMsgRecvChannel(uint8_t type, KZMsgRecvCallBack* callback, IKZUDPCallback* logger)
    : _expected(INT_MAX), _callback(callback), _logger(logger), _type(type) {}

void KZMsgRecvChannel::clear() {
  _fragments.clear();
  _received = 0;
  _expected = INT_MAX;
  _totalBytes = 0;
}

void KZMsgRecvChannel::onFragment(const std::shared_ptr<KZPLAT::Sample>& fragment) {
  KZUDPMsgHeader header;
  const int headerLength = readMsgHeader(fragment->getData(), static_cast<int32_t>(fragment->getUsedSize()), &header);
  if (headerLength < 0) {
    _logger->log(2, "KZMsgRecvProcessor parse udp message error,type=%d", static_cast<int>(_type));
    return;
  }
  // The first message may carry any id, so there is nothing to compare it with.
  if (_first) {
    clear();
    _curId = header.msgId;
    _first = false;
    _oversizeLogged = false;
  } else {
    // The wrapping difference orders ids across the 16-bit wrap: id 2 after 65534 gives 4 and is
    // newer, while 65534 after 2 gives 65532 and is old.
    const uint16_t age = static_cast<uint16_t>(header.msgId - _curId);
    if (age >= 0x8000) {
      _logger->log(0, "KZMsgRecvProcessor recv old msg idx=%d, cur=%d,type=%d", static_cast<int>(header.msgId),
                   static_cast<int>(_curId), static_cast<int>(_type));
      return;
    }
    if (age != 0) {
      clear();
      _curId = header.msgId;
      _oversizeLogged = false;
    }
  }
  // A fragment at or past the end a last fragment announced belongs to no
  // slot of this message.
  const uint32_t index = header.index;
  if (index >= _expected) return;
  // Transport messages fit one fragment; a peer that keeps sending more
  // never gets them kept.
  if (index >= kMaxFragments) {
    if (!_oversizeLogged) {
      _logger->log(1, "KZMsgRecvProcessor drop fragment of msg idx=%d,type=%d: index %u past the limit of %u",
                   static_cast<int>(header.msgId), static_cast<int>(_type), index, kMaxFragments);
      _oversizeLogged = true;
    }
    return;
  }
  if (_fragments.size() <= index) _fragments.resize(index + 1);
  // A repeated fragment must not be counted again, or _received would reach _expected with a slot
  // still empty.
  if (_fragments[index]) return;
  // A fragment may be as long as a datagram: the body is bounded in bytes,
  // or four of them would make a request of 128 000 numbers.
  const uint32_t bodyLength = fragment->getUsedSize() - static_cast<uint32_t>(headerLength);
  // _totalBytes never exceeds kMaxMessageBytes, so the subtraction cannot wrap. With 3600 bytes
  // held, a body of 1200 still fits and one of 1201 does not.
  if (bodyLength > kMaxMessageBytes - _totalBytes) {
    if (!_oversizeLogged) {
      _logger->log(1, "KZMsgRecvProcessor drop fragment of msg idx=%d,type=%d: %u bytes past the limit of %u",
                   static_cast<int>(header.msgId), static_cast<int>(_type), _totalBytes + bodyLength,
                   kMaxMessageBytes);
      _oversizeLogged = true;
    }
    return;
  }
  _fragments[index] = fragment;
  ++_received;
  _totalBytes += bodyLength;
  if (header.last) {
    // With fragments 0 and 3 stored, a last fragment at index 1 sets _expected to 2; dropping 3
    // takes _received from 3 to 2, and the message is complete.
    _expected = index + 1;
    // Strays stored past the end before the last fragment came are no part
    // of the message.
    for (uint32_t i = _expected; i < _fragments.size(); ++i) {
      if (!_fragments[i]) continue;
      --_received;
      _totalBytes -= _fragments[i]->getUsedSize() - static_cast<uint32_t>(msgHeaderLengthOf(_fragments[i]));
    }
    if (_fragments.size() > _expected) _fragments.resize(_expected);
  }
  if (_received == _expected) complete();
}

// Parses the header again, as the slots keep whole packets. Stored fragments passed the same parse
// in onFragment.
int KZMsgRecvChannel::msgHeaderLengthOf(const std::shared_ptr<KZPLAT::Sample>& fragment) {
  KZUDPMsgHeader header;
  return readMsgHeader(fragment->getData(), static_cast<int32_t>(fragment->getUsedSize()), &header);
}

void KZMsgRecvChannel::complete() {
  // An empty body still gets a buffer of one byte; read() is given offset, which is then 0, not
  // the buffer's size.
  auto buffer = KZPLAT::SampleAllocator::allocate(_totalBytes != 0 ? _totalBytes : 1, kKZUDPParamSize, 0);
  auto* param = buffer ? buffer->emplaceParam<KZBufferParam>() : nullptr;
  if (param != nullptr) {
    param->isMsg = true;
    bool whole = true;
    uint32_t offset = 0;
    for (const auto& fragment : _fragments) {
      const int headerLength = fragment ? msgHeaderLengthOf(fragment) : -1;
      if (headerLength < 0) {
        whole = false;
        break;
      }
      const uint32_t bodyLength = fragment->getUsedSize() - static_cast<uint32_t>(headerLength);
      if (bodyLength != 0 && !buffer->writeData(offset, fragment->getData() + headerLength, bodyLength)) {
        whole = false;
        break;
      }
      offset += bodyLength;
    }
    std::unique_ptr<KZUDPMessage> message = makeMessage(_type);
    if (whole && message && message->read(buffer->getData(), static_cast<int32_t>(offset)) >= 0) {
      // The message is destroyed when complete() returns, so the receiver has to copy what it
      // wants to keep.
      _callback->onUdpMessage(*message);
    }
  }
  clear();
  // Moving past the finished id makes its late duplicates old: after message 7 the current id is
  // 8, and another 7 has age 65535. This also holds for a message that failed to parse, so it is
  // not tried again.
  ++_curId;
}

KZMsgRecvProcessor::KZMsgRecvProcessor(const KZMsgProcessorParam& param, IKZUDPCallback* callback,
                                       KZUDPStatistics* statistics, IKZRecvSocket* socket)
    : KZProcessor(param, callback, statistics), _socket(socket) {
  // The array index is the type, which handleData relies on after its range check.
  for (int type = 0; type < kChannelCount; ++type) {
    _channels[type] = std::make_unique<KZMsgRecvChannel>(static_cast<uint8_t>(type), this, callback);
  }
}

void KZMsgRecvProcessor::handleData(KZProcessor*, const std::shared_ptr<KZPLAT::Sample>& packet) {
  if (!packet) return;
  auto* param = packet->getParam<KZBufferParam>();
  if (param == nullptr || !param->isMsg) return;
  KZUDPMsgHeader header;
  if (readMsgHeader(packet->getData(), static_cast<int32_t>(packet->getUsedSize()), &header) < 0) {
    _callback->log(2, "KZMsgRecvProcessor parse udp message header fail!");
    return;
  }
  if (header.type >= kChannelCount) {
    _callback->log(0, "KZMsgRecvProcessor drop unknow udp msg type %d,msgId=%d,buffersize=%d",
                   static_cast<int>(header.type), static_cast<int>(header.msgId),
                   static_cast<int>(packet->getUsedSize()));
    return;
  }
  // Acknowledgements go straight to the socket; they are neither reassembled nor acknowledged in
  // turn.
  if (header.isAck) {
    _socket->onAck(header);
    return;
  }
  _channels[header.type]->onFragment(packet);
  // Sent whatever onFragment did with the packet, so duplicates and old ids are acknowledged too
  // and the peer can stop resending them.
  if (header.needAck) _socket->sendAck(header);
}

void KZMsgRecvProcessor::onUdpMessage(const KZUDPMessage& message) { _socket->onMessage(message); }

}  // namespace KZUDP
