#include "kzudp/src/send/KZFlowControlProcessor.h"

#include <algorithm>

#include "kzplat/src/Clock.h"
#include "kzudp/src/KZBufferParam.h"
#include "kzudp/src/KZUDPInterfaces.h"

namespace KZUDP {

namespace {
// IP and UDP 28, KZUDP header 8 and the two trailers 8, for a body counted
// before framing.
constexpr int64_t kFlowStageWireOverhead = 44;
constexpr double kFlowStageProbeFactor = 0.83;
// A packet may go on credit while the reserve covers at least this share of it.
constexpr double kFlowStageCreditShare = 0.5;
constexpr int64_t kFlowStageTickMs = 20;
}  // namespace

KZFlowControlProcessor::KZFlowControlProcessor(const KZFlowCtrProcessorParam& param, IKZUDPCallback* callback,
                                               KZUDPStatistics* statistics)
    : KZProcessor(param, callback, statistics), _param(param) {}

int64_t KZFlowControlProcessor::cost(const std::shared_ptr<KZPLAT::Sample>& packet) {
  int64_t bytes = int64_t(packet->getUsedSize()) + kFlowStageWireOverhead;
  const KZBufferParam* param = packet->getParam<KZBufferParam>();
  if (param != nullptr && param->isProbe) bytes = static_cast<int64_t>(static_cast<double>(bytes) * kFlowStageProbeFactor);
  return bytes;
}

void KZFlowControlProcessor::setBitrate(uint32_t bitrate) {
  _bitrate = bitrate;
  // In 64 bits: b x 20 wraps a 32-bit product above 214 Mbit/s.
  const int64_t budget = static_cast<int64_t>(uint64_t(bitrate) * kFlowStageTickMs / 8000);
  if (_budgetPerTick <= 0) {
    _curReserveSize = budget;
  } else {
    _curReserveSize = static_cast<int64_t>(static_cast<double>(_curReserveSize) *
                                           (static_cast<double>(budget) / static_cast<double>(_budgetPerTick)));
  }
  _budgetPerTick = budget;
  if (_callback != nullptr) {
    _callback->log(0, "KZFlowControlProcessor setBitrate = %u,curReserveSize=%u", bitrate,
                   static_cast<uint32_t>(_curReserveSize));
  }
  if (bitrate == 0) passQueued();
}

void KZFlowControlProcessor::setEnable(bool enable) {
  _enable = enable;
  if (!enable) passQueued();
}

// Without pacing no tick drains the queue any more: what waits there would
// wait for good while later packets overtook it.
void KZFlowControlProcessor::passQueued() {
  while (_head < _queue.size()) {
    const std::shared_ptr<KZPLAT::Sample> packet = std::move(_queue[_head].packet);
    ++_head;
    deliver(packet);
  }
  _queue.clear();
  _head = 0;
}

bool KZFlowControlProcessor::trySend(const std::shared_ptr<KZPLAT::Sample>& packet) {
  const int64_t bytes = cost(packet);
  if (bytes <= _curReserveSize) {
    _curReserveSize -= bytes;
  } else if (static_cast<double>(_curReserveSize) >= static_cast<double>(bytes) * kFlowStageCreditShare) {
    _debt = bytes - _curReserveSize;
    _curReserveSize = 0;
  } else {
    return false;
  }
  noteSent(packet);
  deliver(packet);
  return true;
}

bool KZFlowControlProcessor::dropMedia(const std::shared_ptr<KZPLAT::Sample>& packet, uint16_t priority,
                                       bool anyPriority) {
  const KZBufferParam* param = packet->getParam<KZBufferParam>();
  if (param == nullptr || param->isMsg || (!anyPriority && (param->priority != priority || param->isProbe))) {
    return false;
  }
  ++_dropPktNum;
  if (param->isRetrans) ++_statistics->pacingDroppedResends;
  _dropPktSize += static_cast<int32_t>(int64_t(packet->getUsedSize()) + kFlowStageWireOverhead);
  return true;
}

void KZFlowControlProcessor::dropPriority(uint16_t priority) {
  auto keep = std::remove_if(_queue.begin() + static_cast<std::ptrdiff_t>(_head), _queue.end(),
                             [&](const Queued& queued) { return dropMedia(queued.packet, priority, false); });
  _queue.erase(keep, _queue.end());
}

// A real-time call gains nothing from media that waited this long: it goes,
// of every layer, while transport messages stay. Each channel's encoder is
// asked for a key frame once per stretch of such drops, since what follows
// the dropped frames cannot be decoded without one.
KZFlowControlProcessor::ChannelState& KZFlowControlProcessor::channelState(uint16_t channelId) {
  ChannelState* oldest = &_channels[0];
  for (ChannelState& state : _channels) {
    if (state.used && state.channelId == channelId) return state;
    if (!state.used) {
      state = ChannelState();
      state.used = true;
      state.channelId = channelId;
      return state;
    }
    if (state.lastUseMs < oldest->lastUseMs) oldest = &state;
  }
  // More channels than a socket carries: the one idle longest gives way.
  *oldest = ChannelState();
  oldest->used = true;
  oldest->channelId = channelId;
  return *oldest;
}

bool KZFlowControlProcessor::inDroppedFrame(const KZBufferParam& param) {
  if (param.isMsg || !param.hasFrame) return false;
  const ChannelState& state = channelState(param.channelId);
  return state.dropping && state.droppedFrame == param.frameTime;
}

// A real-time call gains nothing from media that waited this long: it goes,
// of every layer, while transport messages stay. A frame goes whole: the
// rest of a frame one of whose packets went is dropped with it, queued or
// still to come, while a frame whose first packets already left is let
// finish. Each channel's encoder is asked for a key frame, since what follows
// the dropped frames cannot be decoded without one.
void KZFlowControlProcessor::dropStale(uint64_t nowMs) {
  if (getQueueSize() == 0) return;
  size_t end = _head;
  while (end < _queue.size() && nowMs > _queue[end].queuedAtMs + kMaxQueueAgeMs) ++end;
  if (end == _head) return;
  bool dropped = false;
  for (size_t i = _head; i < end; ++i) {
    const std::shared_ptr<KZPLAT::Sample>& packet = _queue[i].packet;
    const KZBufferParam* param = packet->getParam<KZBufferParam>();
    if (param == nullptr || param->isMsg) continue;
    ChannelState& state = channelState(param->channelId);
    state.lastUseMs = nowMs;
    // The frame on its way out finishes.
    if (param->hasFrame && state.sending && state.sentFrame == param->frameTime) continue;
    if (param->hasFrame) {
      state.dropping = true;
      state.droppedFrame = param->frameTime;
    }
    dropped = true;
  }
  if (!dropped) return;
  const auto first = _queue.begin() + static_cast<std::ptrdiff_t>(_head);
  auto keep = std::remove_if(first, _queue.end(), [&](const Queued& queued) {
    const KZBufferParam* param = queued.packet->getParam<KZBufferParam>();
    const bool stale = nowMs > queued.queuedAtMs + kMaxQueueAgeMs;
    if (param == nullptr || param->isMsg) return false;
    ChannelState& state = channelState(param->channelId);
    if (param->hasFrame) {
      if (state.sending && state.sentFrame == param->frameTime) return false;
      if (!(state.dropping && state.droppedFrame == param->frameTime) && !stale) return false;
      // Older frames of the channel queued behind are stale as well.
    } else if (!stale) {
      return false;
    }
    if (!dropMedia(queued.packet, 0, true)) return false;
    askKeyFrame(state, nowMs);
    ++_statistics->pacingDroppedPackets;
    return true;
  });
  _queue.erase(keep, _queue.end());
}

// Once per stretch of drops, and again once media of the channel flowed
// since and the bound's time passed: the encoder's answer may itself have
// been dropped.
void KZFlowControlProcessor::askKeyFrame(ChannelState& state, uint64_t nowMs) {
  if (state.asked && !(state.flowedSinceAsk && nowMs >= state.askedAtMs + kMaxQueueAgeMs)) return;
  state.asked = true;
  state.flowedSinceAsk = false;
  state.askedAtMs = nowMs;
  if (_callback != nullptr) _callback->onNotify(kKZUDPNotifyKeyFrameNeeded, state.channelId);
}

void KZFlowControlProcessor::noteSent(const std::shared_ptr<KZPLAT::Sample>& packet) {
  const KZBufferParam* param = packet->getParam<KZBufferParam>();
  // A probe copy repeats an older packet: no frame of its own.
  if (param == nullptr || param->isMsg || param->isProbeCopy) return;
  ChannelState& state = channelState(param->channelId);
  state.lastUseMs = KZPLAT::currentTimeMs();
  state.sending = param->hasFrame;
  state.sentFrame = param->frameTime;
  if (state.dropping && (!param->hasFrame || param->frameTime != state.droppedFrame)) state.dropping = false;
  state.flowedSinceAsk = true;
}

void KZFlowControlProcessor::drain(uint64_t nowMs) {
  // Stale frames go before any of their packets leave.
  dropStale(nowMs);
  while (_head < _queue.size()) {
    // A copy: a downstream stage may hand the packet back into the chain.
    const std::shared_ptr<KZPLAT::Sample> packet = _queue[_head].packet;
    if (!trySend(packet)) break;
    _queue[_head].packet.reset();
    ++_head;
  }
  if (_head == _queue.size()) {
    _queue.clear();
    _head = 0;
  } else if (_head > 0 && _head >= _queue.size() / 2) {
    _queue.erase(_queue.begin(), _queue.begin() + static_cast<std::ptrdiff_t>(_head));
    _head = 0;
  }
  if (getQueueSize() == 0) {
    // The queue caught up: a later stretch of drops asks again.
    for (ChannelState& state : _channels) state.asked = false;
  }
  if (getQueueSize() > kDropThreshold) dropPriority(2);
  if (getQueueSize() > kDropThreshold) dropPriority(1);
}

void KZFlowControlProcessor::handleData(KZProcessor*, const std::shared_ptr<KZPLAT::Sample>& packet) {
  if (!packet) return;
  if (_bitrate == 0 || !_enable) {
    deliver(packet);
    return;
  }
  const uint64_t now = KZPLAT::currentTimeMs();
  const KZBufferParam* param = packet->getParam<KZBufferParam>();
  if (param != nullptr && inDroppedFrame(*param) && dropMedia(packet, 0, true)) {
    ++_statistics->pacingDroppedPackets;
    return;
  }
  _queue.push_back({packet, now});
  drain(now);
  if (getQueueSize() >= kOverflowReport && _callback != nullptr) {
    _callback->log(3, "KZFlowControlProcessor buffer size is over,size=%d", static_cast<int>(getQueueSize()));
  }
}

void KZFlowControlProcessor::onTimer(uint64_t) {
  if (++_tickCount >= kReportTicks) {
    if ((_dropPktNum > 0 || getQueueSize() >= kOverflowReport) && _callback != nullptr) {
      _callback->log(0, "KZFlowControlProcessor dropPktNum=%d,dropPktSize=%d,bufSize=%u", _dropPktNum, _dropPktSize,
                     static_cast<uint32_t>(getQueueSize()));
    }
    _tickCount = 0;
    _dropPktNum = 0;
    _dropPktSize = 0;
    // Credit left unspent for half a second is forgotten.
    if (_curReserveSize > 0 && _debt == 0) _curReserveSize = 0;
  }
  if (_bitrate == 0 || !_enable) return;
  _curReserveSize += _budgetPerTick;
  if (_debt > _curReserveSize) {
    _debt -= _curReserveSize;
    return;
  }
  if (_debt > 0) {
    _curReserveSize -= _debt;
    _debt = 0;
  }
  drain(KZPLAT::currentTimeMs());
}

}  // namespace KZUDP
