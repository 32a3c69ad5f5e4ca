#include "kzudp/src/send/FlowControlSender.h"

#include "kzplat/src/Clock.h"
#include "kzudp/src/KZUDPPacket.h"

namespace KZUDP {

namespace {
// IP and UDP header bytes that each datagram adds on the wire.
constexpr uint32_t kFlowSenderIpUdpOverhead = 28;
// Probe traffic is paced as this share of its size, so that a probe burst
// leaves a little faster than the media it tops up.
constexpr double kFlowSenderProbeFactor = 0.83;
constexpr int kFlowSenderNormalPriority = 1;
}  // namespace

FlowControlSender::FlowControlSender(IFlowCtrlSenderCallBack* callback)
    : _callback(callback), _queue("kzflowCtrl") {
  _queue.start(kFlowSenderNormalPriority);
}

FlowControlSender::~FlowControlSender() {
  // The queue goes first: once it stopped, no task or timer touches the
  // pending list, which then goes with the members, unsent.
  _queue.removeTasksOf(this);
  _queue.stop();
}

void FlowControlSender::send(const std::shared_ptr<KZPLAT::Sample>& datagram) {
  KZPLAT_POST(_queue, false, this, &FlowControlSender::onSendData, datagram);
}

void FlowControlSender::setBitrate(uint32_t bitrate) {
  KZPLAT::AutoLock lock(&_mutex);
  _bitrate = bitrate;
}

void FlowControlSender::flushForTest() {
  _queue.settleTimersForTest();
  KZPLAT_POST_AND_WAIT(_queue, false, this, &FlowControlSender::handleNoop);
}

void FlowControlSender::onSendData(std::shared_ptr<KZPLAT::Sample> datagram) {
  KZPLAT::AutoLock lock(&_mutex);
  if (!trySend(datagram)) _pending.push_back(std::move(datagram));
}

void FlowControlSender::onFlowCtrlTimer() {
  KZPLAT::AutoLock lock(&_mutex);
  _queue.cancelTimer(_timer);
  _timer = nullptr;
  while (_pendingHead < _pending.size()) {
    if (!trySend(_pending[_pendingHead])) break;
    _pending[_pendingHead].reset();
    ++_pendingHead;
  }
  if (_pendingHead == _pending.size()) {
    _pending.clear();
    _pendingHead = 0;
  } else if (_pendingHead >= _pending.size() / 2) {
    _pending.erase(_pending.begin(), _pending.begin() + static_cast<std::ptrdiff_t>(_pendingHead));
    _pendingHead = 0;
  }
}

uint32_t FlowControlSender::waitMs(const std::shared_ptr<KZPLAT::Sample>& datagram) {
  if (_bitrate == 0) return 0;
  const uint64_t now = KZPLAT::currentTimeMs();
  const uint64_t due = _lastSendTime + static_cast<uint64_t>(_gap);
  if (now < due) return static_cast<uint32_t>(due - now);
  uint64_t wireSize = uint64_t(datagram->getUsedSize()) + kFlowSenderIpUdpOverhead;
  if (kzudpIsProbe(datagram)) wireSize = static_cast<uint64_t>(static_cast<double>(wireSize) * kFlowSenderProbeFactor);
  uint64_t gap = wireSize * 8000 / _bitrate;
  // One millisecond less: the timer fires on the next whole millisecond,
  // which would otherwise add up to a slower rate than configured.
  if (gap > 1) --gap;
  _gap = static_cast<int32_t>(gap);
  _lastSendTime = now;
  return 0;
}

bool FlowControlSender::trySend(const std::shared_ptr<KZPLAT::Sample>& datagram) {
  if (_timer != nullptr) return false;
  const uint32_t wait = waitMs(datagram);
  if (wait != 0) {
    _timer = KZPLAT_POST_TIMER(_queue, wait, false, this, &FlowControlSender::onFlowCtrlTimer);
    return false;
  }
  if (_callback != nullptr) _callback->sendNow(datagram);
  return true;
}

}  // namespace KZUDP
