#include "media_engine/src/Network/NetSimulator.h"

#include <algorithm>
#include <utility>

#include "kzplat/src/Assert.h"
#include "kzplat/src/Clock.h"

namespace KZNW {

namespace {
using KZPLAT::RTCSocket::RtpBufferParam;
// Per-packet overhead the limiter counts on top of the used bytes.
constexpr uint32_t kSimPacketOverhead = 32;
// Length of one bandwidth period (ms).
constexpr int64_t kSimPeriodMs = 100;
// Backlog (ms at the bandwidth) above which the limiter drops its oldest packet.
constexpr uint64_t kSimMaxBacklogMs = 999;
// Most credit (ms at the bandwidth) that time without traffic earns.
constexpr int64_t kSimMaxCreditMs = 1000;
// Loss-pattern packets that always pass after a configuration.
constexpr uint32_t kSimLossSkip = 20;

RtpBufferParam* simBufferParam(const SimSample& sample) {
  return sample ? dynamic_cast<RtpBufferParam*>(sample->getParam()) : nullptr;
}
}  // namespace

NetSimulator::NetSimulator() : _socket(nullptr), _enabled(false), _attachedTo(nullptr), _attachBusy(false) {}

NetSimulator::~NetSimulator() = default;

NetSimulator& NetSimulator::receiveSide() {
  static NetSimulator simulator;
  return simulator;
}

NetSimulator& NetSimulator::sendSide() {
  static NetSimulator simulator;
  return simulator;
}

bool NetSimulator::isEnabled() const { return _enabled.load(std::memory_order_acquire); }

void NetSimulator::setMode(bool enabled) { _enabled.store(enabled, std::memory_order_release); }

void NetSimulator::configure(int32_t mode, uint32_t rate, uint32_t bandwidth, int32_t window, int32_t hold) {
  KZPLAT::AutoLock lock(&_lock);
  _lossPattern.configure(mode, kSimLossSkip, rate);
  _bandwidthLimiter.packets.clear();
  _bandwidthLimiter.counted = 0;
  _bandwidthLimiter.periodStart = 0;
  _bandwidthLimiter.bandwidth = bandwidth;
  _bandwidthLimiter.budget = static_cast<uint32_t>(uint64_t(bandwidth) * 100 / 8000);
  _bandwidthLimiter.queuedBytes = 0;
  _delayStage.window = window;
  _delayStage.hold = hold;
  _delayStage.baseTime = 0;
}

bool NetSimulator::registerSocket(KZPLAT::RTCSocket::RTCSocket* socket, SimReceiver* receiver) {
  if (socket == nullptr || receiver == nullptr) {
    KZPLAT_ASSERT(socket != nullptr && receiver != nullptr);
    return false;
  }
  enterCall(_controlling);
  bool behind = true;
  {
    KZPLAT::AutoLock lock(&_lock);
    if (_receivers.empty()) {
      KZPLAT_ASSERT(_socket == nullptr);
      _socket = socket;
    } else if (_socket != socket) {
      KZPLAT_ASSERT(_socket == socket);
      behind = false;
    }
    if (behind) _receivers.insert(receiver);
  }
  if (behind) {
    reconcileAttachment();
  } else {
    // Behind us it would get the other socket's packets; on its own socket
    // it at least gets its own, unsimulated.
    socket->addReceiver(receiver);
  }
  leaveCall(_controlling);
  return behind;
}

void NetSimulator::unregisterSocket(KZPLAT::RTCSocket::RTCSocket* socket, SimReceiver* receiver) {
  enterCall(_controlling);
  bool ours = true;
  {
    KZPLAT::AutoLock lock(&_lock);
    if (socket == nullptr || _socket != socket) {
      KZPLAT_ASSERT(_socket == socket);
      ours = false;
    } else {
      _receivers.erase(receiver);
      if (_receivers.empty()) _socket = nullptr;
    }
  }
  if (ours) {
    reconcileAttachment();
    // Delivery runs outside _lock on a snapshot of the receivers: the
    // receiver may be in the middle of a call, and its owner may free it
    // once we return.
    waitForOtherDeliveries();
  } else if (socket != nullptr && receiver != nullptr) {
    // Where registerSocket left a receiver of a second socket.
    socket->removeReceiver(receiver);
  }
  leaveCall(_controlling);
}

void NetSimulator::reconcileAttachment() {
  for (;;) {
    KZPLAT::RTCSocket::RTCSocket* from = nullptr;
    KZPLAT::RTCSocket::RTCSocket* to = nullptr;
    {
      KZPLAT::AutoLock lock(&_lock);
      KZPLAT::RTCSocket::RTCSocket* wanted = _receivers.empty() ? nullptr : _socket;
      // The thread already editing loops until the lists match.
      if (_attachBusy || wanted == _attachedTo) return;
      _attachBusy = true;
      from = _attachedTo;
      to = wanted;
    }
    // May wait until the socket's delivery pass ends (that pass may be
    // inside us, but never needs a lock this thread holds now).
    if (from != nullptr) from->removeReceiver(this);
    if (to != nullptr) to->addReceiver(this);
    {
      KZPLAT::AutoLock lock(&_lock);
      _attachedTo = to;
      _attachBusy = false;
    }
  }
}

void NetSimulator::enterCall(std::vector<std::thread::id>& list) {
  std::lock_guard<std::mutex> lock(_callLock);
  list.push_back(std::this_thread::get_id());
  _callDone.notify_all();
}

void NetSimulator::leaveCall(std::vector<std::thread::id>& list) {
  std::lock_guard<std::mutex> lock(_callLock);
  auto it = std::find(list.begin(), list.end(), std::this_thread::get_id());
  if (it != list.end()) list.erase(it);
  _callDone.notify_all();
}

void NetSimulator::waitForOtherDeliveries() {
  const std::thread::id self = std::this_thread::get_id();
  std::unique_lock<std::mutex> lock(_callLock);
  // Our own delivery (a receiver unregistering from its callback) cannot
  // end while we wait; nor can one that is itself inside register or
  // unregister (it may wait for us). Both re-check the receiver set before
  // their next call, so skipping them is safe.
  _callDone.wait(lock, [&] {
    for (const std::thread::id& t : _delivering) {
      if (t != self && std::find(_controlling.begin(), _controlling.end(), t) == _controlling.end()) return false;
    }
    return true;
  });
}

bool NetSimulator::releaseDelayed(SimPacket* out) {
  DelayStage& stage = _delayStage;
  if (stage.packets.empty()) return false;
  const SimPacket& oldest = stage.packets.front();
  if (stage.baseTime == 0) stage.baseTime = oldest.time;
  const int64_t sinceBase = int64_t(oldest.time - stage.baseTime);
  const int64_t span = int64_t(stage.packets.back().time - oldest.time);
  if (sinceBase < stage.window) {
    // Within the window after the base: no delay.
  } else if (span >= stage.hold) {
    stage.baseTime = oldest.time;
  } else {
    return false;
  }
  *out = std::move(stage.packets.front());
  stage.packets.pop_front();
  return true;
}

bool NetSimulator::periodAllows(uint64_t now) {
  BandwidthLimiter& bl = _bandwidthLimiter;
  if (bl.periodStart == 0) bl.periodStart = now;
  const int64_t elapsed = int64_t(now - bl.periodStart);
  if (bl.counted < int64_t(bl.budget)) {
    if (elapsed >= kSimPeriodMs) {
      bl.counted = 0;
      bl.periodStart = now;
    }
    return true;
  }
  if (elapsed < kSimPeriodMs) return false;
  // Time without traffic earns credit, but at most a second's worth of the
  // bandwidth in all: a long pause must not let an unlimited burst through.
  const int64_t earned = std::min<int64_t>(elapsed, kSimMaxCreditMs) * int64_t(bl.budget) / kSimPeriodMs;
  const int64_t lowest = int64_t(bl.budget) - int64_t(bl.bandwidth) * kSimMaxCreditMs / 8000;
  bl.counted = std::max(bl.counted - earned, lowest);
  bl.periodStart = now;
  return true;
}

bool NetSimulator::releaseLimited(SimPacket* out, uint64_t now) {
  BandwidthLimiter& bl = _bandwidthLimiter;
  if (bl.packets.empty()) return false;
  bool taken = false;
  if (bl.bandwidth == 0 || periodAllows(now)) {
    *out = std::move(bl.packets.front());
    bl.packets.pop_front();
    bl.queuedBytes -= uint64_t(out->size) + kSimPacketOverhead;
    if (bl.bandwidth == 0) return true;
    bl.counted += int64_t(out->size) + kSimPacketOverhead;
    taken = true;
  }
  // A backlog of more than a second at this bandwidth loses its oldest.
  if (!bl.packets.empty() && bl.queuedBytes * 8 * 1000 / bl.bandwidth > kSimMaxBacklogMs) {
    bl.queuedBytes -= uint64_t(bl.packets.front().size) + kSimPacketOverhead;
    bl.packets.pop_front();
  }
  return taken;
}

bool NetSimulator::onDataReady(const SimSample& data, const std::string& fromIp, uint16_t fromPort,
                               const KZPLAT::Nullable<uint16_t>& multiplexId) {
  enterCall(_delivering);
  std::vector<SimPacket> batch;
  std::vector<SimReceiver*> receivers;
  {
    KZPLAT::AutoLock lock(&_lock);
    if (data && !_lossPattern.shouldDrop()) {
      SimPacket packet;
      packet.sample = data;
      packet.fromIp = fromIp;
      packet.fromPort = fromPort;
      packet.multiplexId = multiplexId;
      const RtpBufferParam* param = simBufferParam(data);
      packet.time = param != nullptr ? param->recvTime : KZPLAT::currentTimeMs();
      packet.size = data->getUsedSize();
      _delayStage.packets.push_back(std::move(packet));
    }
    SimPacket packet;
    while (releaseDelayed(&packet)) {
      _bandwidthLimiter.queuedBytes += uint64_t(packet.size) + kSimPacketOverhead;
      _bandwidthLimiter.packets.push_back(std::move(packet));
    }
    const uint64_t now = KZPLAT::currentTimeMs();
    while (releaseLimited(&packet, now)) _released.push_back(std::move(packet));
    batch.swap(_released);
    if (!batch.empty()) receivers.assign(_receivers.begin(), _receivers.end());
  }

  const uint64_t now = KZPLAT::currentTimeMs();
  for (SimPacket& packet : batch) {
    if (RtpBufferParam* param = simBufferParam(packet.sample)) param->recvTime = now;
    for (SimReceiver* receiver : receivers) {
      {
        // One that left since the snapshot gets nothing more; unregisterSocket
        // waits for a call already made.
        KZPLAT::AutoLock lock(&_lock);
        if (_receivers.count(receiver) == 0) continue;
      }
      // The multiplex id as the socket gave it: absent stays absent.
      receiver->onDataReady(packet.sample, packet.fromIp, packet.fromPort, packet.multiplexId);
    }
  }
  leaveCall(_delivering);
  return true;
}

KZPLAT::RTCSocket::RTCSocket* NetSimulator::getSocket() {
  KZPLAT::AutoLock lock(&_lock);
  return _socket;
}

size_t NetSimulator::getReceiverCount() {
  KZPLAT::AutoLock lock(&_lock);
  return _receivers.size();
}

size_t NetSimulator::getDelayedCount() {
  KZPLAT::AutoLock lock(&_lock);
  return _delayStage.packets.size();
}

size_t NetSimulator::getLimitedCount() {
  KZPLAT::AutoLock lock(&_lock);
  return _bandwidthLimiter.packets.size();
}

}  // namespace KZNW
