#include "media_engine/src/Message/UDPMessageManager.h"

#include <algorithm>
#include <cstring>

#include "kzplat/src/Clock.h"
#include "kzplat/src/Log.h"
#include "kzplat/src/SampleAllocator.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/src/Message/StreamMessages.h"
#include "media_engine/src/Message/UDPMsgMessage.h"
#include "media_engine/src/Message/UdpMessages.h"

namespace KZMG {

namespace {

constexpr const char* kUdpMsgManagerLogTag = "ME";
constexpr int kUdpMsgSentHeaderSize = 4;  // what this side writes: never an extension

// Ids are 16-bit and wrap: "older" is a negative difference.
int16_t udpMsgIdDistance(uint16_t id, uint16_t current) {
  return static_cast<int16_t>(static_cast<uint16_t>(id - current));
}

bool udpMsgFitsFragmentIndex(uint64_t bodyLength) {
  return bodyLength / UDPMessageManager::kFragmentBodySize + 1 <= uint64_t(UDPMessageManager::kMaxFragments);
}

void logUdpMsgTooManyFragments(int type, uint64_t bodyLength) {
  KZPLAT::log(kUdpMsgManagerLogTag, KZPLAT::kLogInfo,
              "udp msg type %d size %llu needs more than %d fragments, not sent", type,
              static_cast<unsigned long long>(bodyLength), UDPMessageManager::kMaxFragments);
}

}  // namespace

UDPMessageManager::SamplePtr UDPMessageManager::makeDatagram(uint32_t size) {
  SamplePtr sample = KZPLAT::SampleAllocator::allocate(std::max<uint32_t>(size, 1),
                                                       static_cast<uint32_t>(sizeof(KZME::MESampleParam)), 0);
  if (!sample || !sample->getData()) return nullptr;
  auto* param = sample->emplaceParam<KZME::MESampleParam>();
  if (!param) return nullptr;
  param->type = kSampleType;
  param->pts_ms = KZPLAT::currentWallTimeMs();
  return sample;
}

UDPMessageManager::UDPMessageManager(IUDPMessageManagerCallback* owner)
    : _owner(owner), _queue(std::make_unique<KZPLAT::WorkQueue>("udpMsg")) {
  for (int type = 0; type < kSessionCount; ++type) {
    _sendSessions[type] = std::make_unique<SendMsgSession>(owner, _queue.get(), type);
    _recvSessions[type] = std::make_unique<RecvMsgSession>(owner, type);
  }
  _queue->start(1);
}

UDPMessageManager::~UDPMessageManager() {
  // The queue goes quiet first: a resend timer or a queued task must not
  // reach a session (or the owner) while the sessions are being destroyed.
  stop();
}

void UDPMessageManager::stop() { _queue->stop(); }

void UDPMessageManager::flushForTest() {
  _queue->settleTimersForTest();
  KZPLAT_POST_AND_WAIT(*_queue, false, this, &UDPMessageManager::handleNoop);
}

void UDPMessageManager::sendMessage(UDPMsgMessage& message) {
  const int type = message._type;
  if (type < 0 || type >= kSessionCount) {
    KZPLAT::log(kUdpMsgManagerLogTag, KZPLAT::kLogInfo, "drop unkonw udp msg type %d", type);
    return;
  }
  const int size = message.size();
  if (size >= 0 && !udpMsgFitsFragmentIndex(uint64_t(size))) {
    logUdpMsgTooManyFragments(type, uint64_t(size));
    return;
  }
  SamplePtr sample = size >= 0 ? makeDatagram(static_cast<uint32_t>(size)) : nullptr;
  const int written = sample ? message.write(sample->getData(), sample->getSize()) : -1;
  if (written < 0 || !sample->setUsedSize(static_cast<uint32_t>(written))) {
    KZPLAT::log(kUdpMsgManagerLogTag, KZPLAT::kLogInfo, "write UDPMsgSendCommand to buffer fail!");
    return;
  }
  KZPLAT_POST(*_queue, false, this, &UDPMessageManager::handleSendUdpMessage, sample, type, message._overwritable);
}

void UDPMessageManager::onDataReceived(const SamplePtr& sample) {
  // What a peer sends must not pile up behind a busy queue.
  if (_queuedDatagrams.fetch_add(1, std::memory_order_relaxed) >= kMaxQueuedDatagrams) {
    _queuedDatagrams.fetch_sub(1, std::memory_order_relaxed);
    _droppedDatagrams.fetch_add(1, std::memory_order_relaxed);
    _unreportedDrops.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  KZPLAT_POST(*_queue, false, this, &UDPMessageManager::handleQueuedDatagram, sample);
}

void UDPMessageManager::handleQueuedDatagram(SamplePtr sample) {
  _queuedDatagrams.fetch_sub(1, std::memory_order_relaxed);
  // One line per burst of drops: the next datagram handled reports them.
  const uint64_t dropped = _unreportedDrops.exchange(0, std::memory_order_relaxed);
  if (dropped > 0) {
    KZPLAT::log(kUdpMsgManagerLogTag, KZPLAT::kLogWarning, "%llu udp msg datagrams dropped, queue full",
                static_cast<unsigned long long>(dropped));
  }
  handleOnDataReceived(std::move(sample));
}

void UDPMessageManager::resetRecvStatus() {
  KZPLAT_POST(*_queue, false, this, &UDPMessageManager::handleResetRecvStatus);
}

void UDPMessageManager::handleSendUdpMessage(SamplePtr sample, int type, bool overwrite) {
  _sendSessions[type]->submit(sample, overwrite);
}

void UDPMessageManager::handleOnDataReceived(SamplePtr sample) {
  UdpMsgHeader header;
  const uint8_t* data = sample ? sample->getData() : nullptr;
  if (!data || header.read(data, sample->getUsedSize()) < 0) {
    KZPLAT::log(kUdpMsgManagerLogTag, KZPLAT::kLogInfo, "parse udp message header fail!");
    return;
  }
  if (header.type >= kSessionCount) {
    KZPLAT::log(kUdpMsgManagerLogTag, KZPLAT::kLogInfo, "drop unkonw udp msg type %d", header.type);
    // Never answer an acknowledgement: two managers would keep acknowledging
    // each other's.
    if (!header.ack) acknowledge(header);
    return;
  }
  if (header.ack) {
    _sendSessions[header.type]->onAck(header.msgId, header.fragIndex);
    return;
  }
  _recvSessions[header.type]->onFragment(sample);
  acknowledge(header);
}

void UDPMessageManager::handleResetRecvStatus() {
  for (auto& session : _recvSessions) {
    KZPLAT::log(kUdpMsgManagerLogTag, KZPLAT::kLogInfo, "reset udp msg recv seq");
    session->markFresh();
  }
}

void UDPMessageManager::acknowledge(const UdpMsgHeader& header) {
  SamplePtr ack = makeDatagram(kUdpMsgSentHeaderSize);
  if (!ack) return;
  UdpMsgHeader answer = header;
  answer.ack = true;
  answer.extLen = 0;
  if (answer.write(ack->getData(), ack->getSize()) < 0 || !ack->setUsedSize(kUdpMsgSentHeaderSize)) return;
  if (_owner) _owner->onSendData(ack);
}

// ---- send session ----

UDPMessageManager::SendMsgSession::SendMsgSession(IUDPMessageManagerCallback* owner, KZPLAT::WorkQueue* queue, int type)
    : _owner(owner), _queue(queue), _type(type) {}

void UDPMessageManager::SendMsgSession::submit(const SamplePtr& body, bool overwrite) {
  if (!body) return;
  if (!udpMsgFitsFragmentIndex(body->getUsedSize())) {
    logUdpMsgTooManyFragments(_type, body->getUsedSize());
    return;
  }
  if (overwrite) {
    // An overwriting message replaces everything of its type and never
    // enters the ring.
    for (SamplePtr& waiting : _waiting) waiting.reset();
    _waitingHead = 0;
    _waitingCount = 0;
    reset();
    sendNow(body);
    return;
  }
  if (_waitingCount > 0) {
    if (_waitingCount == kWaitingCapacity) {
      KZPLAT::log(kUdpMsgManagerLogTag, KZPLAT::kLogInfo, "none overwritable msg queue full, drop msg type=%d", _type);
      _waiting[_waitingHead].reset();
      _waitingHead = (_waitingHead + 1) % kWaitingCapacity;
      --_waitingCount;
      reset();
      sendNow(_waiting[_waitingHead]);
    }
    _waiting[(_waitingHead + _waitingCount) % kWaitingCapacity] = body;
    ++_waitingCount;
    return;
  }
  _waitingHead = 0;
  _waiting[0] = body;
  _waitingCount = 1;
  sendNow(body);
}

void UDPMessageManager::SendMsgSession::reset() {
  _acked = 0;
  _resendCount = 0;
  _pending.clear();
  if (_timer) {
    _queue->cancelTimer(_timer);
    _timer = {};
  }
}

void UDPMessageManager::SendMsgSession::sendNow(const SamplePtr& body) {
  reset();
  ++_msgId;
  const uint32_t length = body->getUsedSize();
  KZPLAT::log(kUdpMsgManagerLogTag, KZPLAT::kLogInfo, "send udp msg type %d msgId %d size %d", _type, int(_msgId),
              int(length));
  // A body of an exact multiple of the fragment size ends with an empty
  // fragment, so the last-fragment bit always has a datagram to ride on.
  const uint32_t count = length / kFragmentBodySize + 1;
  const uint8_t* data = body->getData();
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t offset = i * kFragmentBodySize;
    const uint32_t part = std::min(kFragmentBodySize, length - offset);
    SamplePtr fragment = makeDatagram(kUdpMsgSentHeaderSize + kFragmentBodySize);
    UdpMsgHeader header;
    header.type = static_cast<uint8_t>(_type);
    header.msgId = _msgId;
    header.fragIndex = static_cast<uint16_t>(i);
    header.lastFragment = i + 1 == count;
    bool built = fragment && header.write(fragment->getData(), fragment->getSize()) > 0;
    if (built) {
      built = part > 0 ? fragment->writeData(kUdpMsgSentHeaderSize, data + offset, part)
                       : fragment->setUsedSize(kUdpMsgSentHeaderSize);
    }
    // A fragment that could not be made stays unacknowledged: the message is
    // then given up like one the peer never answers.
    _pending.push_back(built ? fragment : nullptr);
    if (built && _owner) _owner->onSendData(fragment);
  }
  _timer = KZPLAT_POST_TIMER(*_queue, kResendIntervalMs, true, this, &SendMsgSession::onRetransTimer);
}

void UDPMessageManager::SendMsgSession::finishHead() {
  if (_waitingCount == 0) return;
  _waiting[_waitingHead].reset();
  _waitingHead = (_waitingHead + 1) % kWaitingCapacity;
  --_waitingCount;
  if (_waitingCount > 0) sendNow(_waiting[_waitingHead]);
}

void UDPMessageManager::SendMsgSession::onRetransTimer() {
  if (_pending.empty()) return;
  if (_resendCount <= kMaxResendCount) {
    for (const SamplePtr& fragment : _pending) {
      if (fragment && _owner) _owner->onSendData(fragment);
    }
    const int32_t previous = _resendCount++;
    if (previous % 10 == 0) {
      KZPLAT::log(kUdpMsgManagerLogTag, KZPLAT::kLogInfo, "upd msg retrans %d times for type %d", _resendCount, _type);
    }
    return;
  }
  KZPLAT::log(kUdpMsgManagerLogTag, KZPLAT::kLogInfo, "upd msg exceed max trans times for type %d", _type);
  reset();
  finishHead();
}

void UDPMessageManager::SendMsgSession::onAck(uint16_t msgId, uint16_t fragIndex) {
  // Only an acknowledgement of the message in flight counts: one carrying a
  // newer id (a peer's bug, or a stray from before a restart) says nothing
  // about this message's fragments.
  if (udpMsgIdDistance(msgId, _msgId) < 0) return;
  if (fragIndex >= _pending.size()) {
    KZPLAT::log(kUdpMsgManagerLogTag, KZPLAT::kLogInfo, "incorrect seq for msg id %d, seq=%d, but max=%d", int(msgId),
                int(fragIndex), int(_pending.size()));
    return;
  }
  if (msgId != _msgId) return;
  if (_pending[fragIndex]) {
    ++_acked;
    _pending[fragIndex].reset();
  }
  if (_acked == static_cast<int32_t>(_pending.size())) {
    reset();
    finishHead();
  }
}

// ---- receive session ----

UDPMessageManager::RecvMsgSession::RecvMsgSession(IUDPMessageManagerCallback* owner, int type)
    : _owner(owner), _type(type) {}

void UDPMessageManager::RecvMsgSession::reset() {
  _fragments.clear();
  _received = 0;
  _expected = kNoExpectedCount;
  _bodySize = 0;
  if (!_fresh) ++_msgId;
}

void UDPMessageManager::RecvMsgSession::onFragment(const SamplePtr& fragment) {
  UdpMsgHeader header;
  const uint8_t* data = fragment ? fragment->getData() : nullptr;
  const int headerLength = data ? header.read(data, fragment->getUsedSize()) : -1;
  if (headerLength < 0) {
    KZPLAT::log(kUdpMsgManagerLogTag, KZPLAT::kLogInfo, "parse udp message error");
    return;
  }
  KZPLAT::log(kUdpMsgManagerLogTag, KZPLAT::kLogInfo, "recv udp msg type %d msgId %d seq %d last %d", int(header.type),
              int(header.msgId), int(header.fragIndex), int(header.lastFragment));
  if (_fresh) {
    reset();
    _fresh = 0;
    _msgId = header.msgId;
  } else {
    const int16_t distance = udpMsgIdDistance(header.msgId, _msgId);
    if (distance < 0) {
      KZPLAT::log(kUdpMsgManagerLogTag, KZPLAT::kLogInfo, "recv old udp msg idx=%d, cur=%d", int(header.msgId),
                  int(_msgId));
      return;
    }
    if (distance > 0) {
      reset();
      _msgId = header.msgId;
    }
  }

  const int32_t index = header.fragIndex;
  // A fragment at or past the announced end belongs to no message of this
  // id: stored, it would stand in for a missing one and complete the
  // message with a hole.
  if (index >= _expected) return;
  if (_fragments.size() < size_t(index) + 1) _fragments.resize(size_t(index) + 1);
  if (_fragments[index]) return;  // duplicate
  const int32_t bodyLength = static_cast<int32_t>(fragment->getUsedSize()) - headerLength;
  if (int64_t(_bodySize) + bodyLength > kMaxReceivedBodySize) {
    // The session has moved past this id: the rest of the message then
    // counts as old.
    KZPLAT::log(kUdpMsgManagerLogTag, KZPLAT::kLogInfo, "drop udp msg type %d msgId %d, body over %d bytes", _type,
                int(header.msgId), kMaxReceivedBodySize);
    reset();
    return;
  }
  _fragments[index] = fragment;
  if (header.lastFragment) _expected = index + 1;
  ++_received;
  _bodySize += bodyLength;

  if (_expected == kNoExpectedCount || _received < _expected) return;
  // Strays stored before the end was known sit past it: the message is
  // complete only when every slot below the end is filled.
  for (int32_t i = 0; i < _expected; ++i) {
    if (!_fragments[i]) return;
  }
  // Each stored fragment's header was read when it came in.
  auto bodyOf = [](const SamplePtr& part, const uint8_t*& body, size_t& length) {
    UdpMsgHeader partHeader;
    const int skip = partHeader.read(part->getData(), part->getUsedSize());
    body = part->getData() + skip;
    length = part->getUsedSize() - static_cast<uint32_t>(skip);
  };
  const uint8_t* body = nullptr;
  size_t length = 0;
  if (_expected == 1) {
    bodyOf(_fragments[0], body, length);
    deliver(body, length);
  } else {
    _joined.clear();
    for (int32_t i = 0; i < _expected; ++i) {
      bodyOf(_fragments[i], body, length);
      _joined.insert(_joined.end(), body, body + length);
    }
    deliver(_joined.data(), _joined.size());
    // A rare large message should not keep its buffer for the whole call.
    if (_joined.capacity() > 64 * 1024) std::vector<uint8_t>().swap(_joined);
  }
  reset();
}

namespace {

// Reads the body as message M and, when it reads, hands it to the owner.
template <class M>
void deliverUdpMsgAs(const uint8_t* body, size_t length, IUDPMessageManagerCallback* owner,
                     void (IUDPMessageManagerCallback::*report)(const M&)) {
  M message;
  if (message.read(body, length) < 0) return;
  if (owner) (owner->*report)(message);
}

}  // namespace

void UDPMessageManager::RecvMsgSession::deliver(const uint8_t* body, size_t length) {
  switch (_type) {
    case kUdpMsgRoster:
      deliverUdpMsgAs<RosterMessage>(body, length, _owner, &IUDPMessageManagerCallback::onRosterReceived);
      break;
    case kUdpMsgResetMsgSeq:
      deliverUdpMsgAs<ResetMsgSeqMessage>(body, length, _owner, &IUDPMessageManagerCallback::onResetMsgSeqReceived);
      break;
    case kUdpMsgMcuVideoRequest:
      deliverUdpMsgAs<MCUVideoRequestMessage>(body, length, _owner,
                                              &IUDPMessageManagerCallback::receiveMcuStreamRequest);
      break;
    case kUdpMsgConfParamNotif:
      deliverUdpMsgAs<ConfParamNotifMessage>(body, length, _owner, &IUDPMessageManagerCallback::onConfParamReceived);
      break;
    case kUdpMsgBroadcast:
      deliverUdpMsgAs<BroadcastMessage>(body, length, _owner, &IUDPMessageManagerCallback::onBroadcastReceived);
      break;
    case kUdpMsgUnicast:
      deliverUdpMsgAs<UnicastMessage>(body, length, _owner, &IUDPMessageManagerCallback::onUnicastReceived);
      break;
    case kUdpMsgSetSessionResource:
      deliverUdpMsgAs<SetSessionResourceMessage>(body, length, _owner,
                                                 &IUDPMessageManagerCallback::onSetSessionResourceReceived);
      break;
    case kUdpMsgBulkRoster:
      deliverUdpMsgAs<BulkRosterMessage>(body, length, _owner, &IUDPMessageManagerCallback::onBulkRosterReceived);
      break;
    default:
      break;  // assembled and acknowledged, but not something this side acts on
  }
}

}  // namespace KZMG
