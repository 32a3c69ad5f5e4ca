#include <algorithm>

#include "media_engine/include/MediaSample.h"
#include "media_engine/src/ana/AnaLogger.h"
#include "media_engine/src/ana/AudioProcess.h"
#include "media_engine/src/ana/LogicController.h"
#include "media_engine/src/ana/Modules.h"
#include "media_engine/src/ana/PacketParam.h"

namespace ANA {

namespace {

// Decodes packets until `minSamples` wait in the PCM buffer. `what` names
// the caller in the log lines.
bool fillTo(AudioProcess& process, uint32_t minSamples, const char* noData, const char* failed) {
  while (process.pcmBuffer().available() < minSamples) {
    PacketRef packet;
    // A gap is the concealment's to cross: popping it here would pass over
    // a packet that may still come.
    if (process.jitterBuffer().state() != JitterBuffer::kStateExpected || !process.jitterBuffer().pop(packet) ||
        !packet) {
      ANA_LOG(0, "%s", noData);
      return false;
    }
    if (!process.decoder() || !process.decoder()->decodeToBuffer(*packet, process.pcmBuffer())) {
      ANA_LOG(3, "%s", failed);
      return false;
    }
  }
  return true;
}

}  // namespace

bool ConcealmentModule::process(int32_t) {
  JitterBuffer& jb = _process.jitterBuffer();
  ANA_LOG(3, "plc in time=%d", jb.getTime());
  PacketRef packet;
  while (!jb.empty()) {
    if (jb.pop(packet) && packet) break;
    packet.reset();
  }
  if (packet && _process.decoder() && _process.decoder()->decodeToBuffer(*packet, _process.pcmBuffer())) {
    ANA_LOG(3, "plc out true time=%d", jb.getTime());
    return true;
  }
  ANA_LOG(3, "plc out false time=%d", jb.getTime());
  return false;
}

ExpandModule::ExpandModule(AudioProcess& process)
    : _process(process), _expand(process.pcmBuffer(), 48000), _merge(_expand, process.pcmBuffer(), 48000) {}

void ExpandModule::reset() {
  _expand.reset();
  _out.reset();
}

bool ExpandModule::process() {
  _out.reset();
  const int n = _expand.process(_out);
  ANA_LOG(3, "doExpand result: size=%u, curFactor=%.2f", unsigned(n), _expand.muteFactor() / 16384.0);
  _process.pcmBuffer().appendBuffer(_out);
  return true;
}

bool ExpandModule::merge() {
  PacketRef packet;
  bool merged = false;
  if (_process.jitterBuffer().pop(packet) && packet && _process.decoder()) {
    uint32_t count = IDecoder::kMaxFrameSamples;
    if (_process.decoder()->decode(*packet, _decoded, count) && count > 0) {
      PcmBuffer& pcm = _process.pcmBuffer();
      const uint32_t before = pcm.available();
      const uint32_t expanded = std::min(pcm.tailRun(kSegmentExpanded), before);
      if (before - expanded + count < LogicController::kReadySamples) {
        // The merge would put the packet over the expansion still waiting
        // and leave less than a frame needs: the next frame would expand
        // and merge again, half synthetic, for as long as the level stays
        // this low (30-74 frames at a time on a clean G.711 stream). The
        // packet goes after the expansion instead, which is played: the
        // merge handler cross-fades the seam.
        pcm.appendTyped(_decoded, count, kSegmentDecoded);
        _expand.reset();
        return true;
      }
      int16_t factor = _expand.muteFactor();
      _merge.process(_decoded, count, &factor);
      ANA_LOG(3, "merge data. output pcm old=%d, pcmnew=%d, factor=%.2f", int(before), int(pcm.available()),
              factor / 16384.0);
      merged = true;
    }
  }
  _expand.reset();
  return merged;
}

bool StretchModule::doStretch(int32_t mode) {
  PcmBuffer& pcm = _process.pcmBuffer();
  const uint32_t removed = pcm.removeTailType(kSegmentComfortNoise);
  ANA_LOG(3, "do stretch: remove %d cng data", int(removed));
  if (!fillTo(_process, kMinSamples, "doStretch: no data in decodeOneFrame\n",
              "doStretch: Decode fail in decodeOneFrame\n")) {
    return false;
  }
  if (mode == 1) {
    const int jbMs = _process.jitterBuffer().getTime();
    const uint64_t interval = jbMs <= 400 ? 3 : (jbMs <= 600 ? 4 : 5);
    if (_stretched && _process.frameCounter() - _lastFrame < interval) return true;
    _stretched = true;
    _lastFrame = _process.frameCounter();
  }
  const uint32_t available = pcm.available();
  const uint32_t n = std::min<uint32_t>(available, kArraySamples - kMaxGrowth);
  pcm.copyLast(_in, n);
  size_t outLength = n;
  if (_stretch.process(_in, n, 0, _out, &outLength) == TimeStretch::kError || outLength > kArraySamples) {
    outLength = n;
  }
  if (outLength == n) {
    ANA_LOG(3, "no stretch");
    return true;
  }
  pcm.dropTail(n);
  pcm.appendTyped(_out, uint32_t(outLength), kSegmentStretched);
  ANA_LOG(3, "stretch %d samples at %d", int(outLength) - int(n), int(available - n));
  return true;
}

bool CompressModule::doCompress() {
  PcmBuffer& pcm = _process.pcmBuffer();
  const uint32_t removed = pcm.removeTailType(kSegmentComfortNoise);
  ANA_LOG(3, "doCompress: remove %d cng data", int(removed));
  if (!fillTo(_process, kMinSamples, "doCompress: get data fail in decodeOneFrame\n",
              "doCompress: Decode fail in decodeOneFrame\n")) {
    return false;
  }
  const int32_t excessMs = _process.controller().fastDrainMs();
  if (excessMs > 0) {
    drainCut(excessMs);
    return true;
  }
  if (_autoRate) {
    const int jbMs = std::min(_process.jitterBuffer().getTime(), 2500);
    _rate = 0.6 - (2500 - jbMs) * 0.3 / 2500;
  }
  const double d = _rate == 0 ? 0 : 1.0 / _rate;
  uint64_t k = uint64_t(d);
  _fraction += d - double(k);
  if (_fraction > 1) {
    _fraction -= 1;
    ++k;
  }
  if (_process.frameCounter() - _lastFrame < k) return true;
  _lastFrame = _process.frameCounter();
  _accelerate.setCutLimit(0, 0);
  cut(nullptr);
  return true;
}

void CompressModule::drainCut(int32_t excessMs) {
  const uint64_t frame = _process.frameCounter();
  const uint64_t frames = std::min<uint64_t>(frame - _budgetFrame, 16);
  _budgetFrame = frame;
  _budget = uint32_t(std::min<uint64_t>(_budget + frames * 960 * kDrainSpeechPercent / 100, kDrainSpeechCutSamples));
  // One cut a frame: the decisions of a frame come back here after each.
  if (frame == _lastDrainCutFrame) return;
  const uint32_t excess = uint32_t(std::min<int64_t>(int64_t(excessMs) * 48, kArraySamples));
  _accelerate.setCutLimit(std::min(_budget, excess), std::min(kDrainQuietCutSamples, excess));
  uint32_t removed = 0;
  const int result = cut(&removed);
  if (removed == 0) return;
  _lastDrainCutFrame = frame;
  // The ordinary pacing, once the drain is over, counts from here.
  _lastFrame = frame;
  // Audio too quiet to be speech is not charged.
  if (result == TimeStretch::kSuccess) _budget -= std::min(_budget, removed);
}

int CompressModule::cut(uint32_t* removed) {
  PcmBuffer& pcm = _process.pcmBuffer();
  const uint32_t available = pcm.available();
  const uint32_t n = std::min<uint32_t>(available, kArraySamples);
  pcm.copyLast(_in, n);
  size_t outLength = n;
  const int result = _accelerate.process(_in, n, 0, _out, &outLength);
  if (result == TimeStretch::kError || outLength >= n) {
    ANA_LOG(3, "no compress");
    return TimeStretch::kNoStretch;
  }
  if (removed != nullptr) *removed = n - uint32_t(outLength);
  pcm.dropTail(n);
  pcm.appendTyped(_out, uint32_t(outLength), kSegmentCompressed);
  ANA_LOG(3, "compress %d samples at %d", int(n) - int(outLength), int(available - n));
  return result;
}

bool DataDropperModule::doDrop(int32_t limitMs, int32_t& dropped) {
  JitterBuffer& jb = _process.jitterBuffer();
  dropped = 0;
  do {
    PacketRef packet;
    if (jb.pop(packet) && packet) dropped += int32_t(payloadBytes(*packet) / 2);
  } while (!jb.empty() && jb.getTime() > limitMs - 200);
  ANA_LOG(3, "doDrop %d samples", dropped);
  return true;
}

bool TransitionModule::onTransition(int32_t from, int32_t) {
  if (from == 3) cacheRule(100);
  if (from == 7) cacheRule(80);
  return true;
}

void TransitionModule::cacheRule(int32_t x) {
  // Holding packets back builds a fuller buffer where a talk spurt starts.
  // Inside speech the packets waiting are the very audio the expansion stood
  // in for: holding them would play more concealment while they wait.
  const PacketParam* next = _cache.empty() ? _process.jitterBuffer().front() : _cache.front();
  if (_stalledRelease && next != nullptr && seqAfter(next->seq, _stalledReleaseUpTo)) _stalledRelease = false;
  const bool released = _stalledRelease && next != nullptr;
  if (next != nullptr && (released || !_process.jitterBuffer().followsPause(*next, kTalkSpurtPauseMs))) {
    putCacheDataBack();
    return;
  }
  const int32_t h = int32_t(_process.pcmBuffer().tailRun(kSegmentComfortNoise, kSegmentExpanded));
  if (h > x * 48) {
    int32_t e = h / 48 - x;
    // Widened: a peer's timestamps can put either span near INT32_MAX.
    if (int64_t(_cache.getTime()) + _process.jitterBuffer().getTime() > 200) {
      e = std::min(1000, int32_t((e - 200) * 0.4 + 200));
    }
    if (cacheWithLimit(e)) return;
  }
  // Played time rather than the wall clock: the rule is about how much
  // audio went out since, and the playout decides alike however fast it runs.
  const uint64_t now = _process.frameCounter() * 20;
  if (_putBackOnce && now - _lastPutBackMs < 500 && cacheWithLimit(400)) return;
  _putBackOnce = true;
  _lastPutBackMs = now;
  putCacheDataBack();
}

bool TransitionModule::cacheWithLimit(int32_t limitMs) {
  JitterBuffer& jb = _process.jitterBuffer();
  const int cacheBefore = _cache.getTime();
  const int jbBefore = jb.getTime();
  ANA_LOG(2, "cacheDataAsLimit time=%d/%d", cacheBefore, jbBefore);
  if (int64_t(cacheBefore) + jbBefore > limitMs) {
    ANA_LOG(2, "cacheDataAsLimit exit time=%d/%d", cacheBefore, jbBefore);
    return false;
  }
  int32_t moved = 0;
  while (!jb.empty()) {
    PacketRef packet;
    jb.popFront(packet);
    if (!packet) continue;
    if (const PacketParam* p = packetParamOf(packet.get())) moved += p->durationMs;
    _cache.push(packet);
  }
  if (moved > 0) _lastHeldFrame = _process.frameCounter();
  if (moved > 0) {
    ANA_LOG(2,
            "TransitionModule cache data, ssrc=%u, csrc=%u, total=%dms, cacheAll=%d, cj=%u/%u, newcj=%u/%u",
            _process.ssrc(), _process.csrc(), moved, limitMs, unsigned(cacheBefore), unsigned(jbBefore),
            unsigned(_cache.getTime()), unsigned(jb.getTime()));
  }
  ANA_LOG(2, "cacheDataAsLimit exit time=%d/%d", _cache.getTime(), jb.getTime());
  return true;
}

bool TransitionModule::holdLate(const PacketRef& packet) {
  if (!_cache.push(packet)) return false;
  _lastHeldFrame = _process.frameCounter();
  return true;
}

void TransitionModule::releaseStalledHold() {
  if (_cache.empty() || (_process.frameCounter() - _lastHeldFrame) * 20 <= uint64_t(kHoldStallMs)) return;
  ANA_LOG(1, "TransitionModule hold stalled for %llu frames, ssrc=%u",
          static_cast<unsigned long long>(_process.frameCounter() - _lastHeldFrame), _process.ssrc());
  _stalledRelease = true;
  _stalledReleaseUpTo = _cache.back()->seq;
  // A release as the cache rule's own: the half second after it counts alike.
  _putBackOnce = true;
  _lastPutBackMs = _process.frameCounter() * 20;
  putCacheDataBack();
}

bool TransitionModule::putCacheDataBack() {
  JitterBuffer& jb = _process.jitterBuffer();
  ANA_LOG(2, "putCacheDataBack time=%d/%d", _cache.getTime(), jb.getTime());
  int moved = 0;
  while (!_cache.empty()) {
    PacketRef packet;
    _cache.popFront(packet);
    if (!packet) continue;
    jb.putBack(packet);
    ++moved;
  }
  if (moved > 0) ANA_LOG(1, "TransitionModule put %d cache data back! ssrc=%u", moved, _process.ssrc());
  _cache.clearDataStatus();
  ANA_LOG(2, "putCacheDataBack exit time=%d/%d", _cache.getTime(), jb.getTime());
  return true;
}

}  // namespace ANA
