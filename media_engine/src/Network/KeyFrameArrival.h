#pragma once

// The key frame a video receive session is waiting on, as its packets come
// in: shared by the RTP and the private-transport packet handlers, whose
// sessions ask for no other key frame and throw none away while the one on
// its way is visibly arriving.

#include <cstdint>

namespace KZNW {

class KeyFrameArrival {
 public:
  // A packet of a key frame with this timestamp was taken at atMs. Frames no
  // newer than the last one released are done with; a newer key frame
  // replaces the one followed.
  void onKeyFramePacket(uint32_t timestamp, uint64_t atMs) {
    if (_hasReleased && static_cast<int32_t>(timestamp - _released) <= 0) return;
    if (!_arriving || static_cast<int32_t>(timestamp - _timestamp) > 0) {
      _arriving = true;
      _timestamp = timestamp;
      _firstMs = atMs;
      _lastMs = atMs;
    } else if (timestamp == _timestamp && atMs > _lastMs) {
      _lastMs = atMs;
    }
  }
  // A frame with this timestamp left the handler whole.
  void onReleased(uint32_t timestamp) {
    _hasReleased = true;
    _released = timestamp;
    if (_arriving && static_cast<int32_t>(timestamp - _timestamp) >= 0) _arriving = false;
  }
  void reset() {
    _arriving = false;
    _hasReleased = false;
  }
  // One of its packets was taken within quietMs of now and its first within
  // maxMs: a key frame that went quiet for a whole wait, or still trickles
  // in long after it began, is stalled and asked for again.
  bool arriving(uint64_t now, uint64_t quietMs, uint64_t maxMs) const {
    if (!_arriving) return false;
    const bool recent = _lastMs >= now || now - _lastMs < quietMs;
    const bool young = _firstMs >= now || now - _firstMs <= maxMs;
    return recent && young;
  }

 private:
  bool _arriving = false;
  uint32_t _timestamp = 0;
  uint64_t _firstMs = 0;
  uint64_t _lastMs = 0;
  bool _hasReleased = false;
  uint32_t _released = 0;
};

}  // namespace KZNW
