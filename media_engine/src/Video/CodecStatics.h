#pragma once

// Per-codec counters that every encoder and decoder wrapper keeps and logs
// about every five seconds. Each instance is used on its codec's thread only.

#include <cstdint>

namespace KZME {
class VideoSampleParam;
}

namespace KZVF {

class EncoderStatics {
 public:
  static constexpr int kHistory = 5;
  static constexpr int kLayers = 3;

  virtual ~EncoderStatics() = default;

  // A frame offered to the encoder; the count.
  uint32_t InputPoint();
  // An encoder output of `bytes` (0: skipped by the codec); the encoded
  // count. Samples rates once 1001 ms have passed since the last sample.
  // `output` gives the temporal layer (frameType); the two settings are the
  // encoder's configured total bit rate and frame rate, for the log line.
  uint32_t OutputPoint(bool key, uint32_t bytes, uint32_t encodeMs, const KZME::VideoSampleParam* output,
                       uint32_t settingBitrate, float settingFramerate);
  void clearPoint();
  void addRequiredKeyFrame() { ++_requiredKeyFrames; }
  void addStaticImageSkip() { ++_staticImageSkips; }
  void addBitrateSkip() { ++_bitrateSkips; }
  // Bits per second of the latest sample.
  uint32_t currentBitrate() const { return _currentBitrate; }

  uint32_t _inputFrames = 0;
  uint32_t _codecSkipped = 0;
  uint32_t _staticImageSkips = 0;
  uint32_t _bitrateSkips = 0;
  uint32_t _totalBytes = 0;
  uint32_t _layerBytes[kLayers] = {};
  uint32_t _encodedFrames = 0;
  uint32_t _layerFrames[kLayers] = {};
  uint32_t _totalEncodeMs = 0;
  uint32_t _requiredKeyFrames = 0;
  uint32_t _outputKeyFrames = 0;
  uint32_t _sampleIndex = 0;
  uint32_t _bitrates[kHistory] = {};
  uint32_t _outputFps[kHistory] = {};
  uint32_t _inputFps[kHistory] = {};
  uint32_t _encodeMs[kHistory] = {};
  uint32_t _intervals[kHistory] = {};
  uint32_t _currentBitrate = 0;
  uint64_t _lastSampleMs = 0;  // 0: no sample yet
  uint32_t _lastBytes = 0;
  uint32_t _lastFrames = 0;
  uint32_t _lastInputs = 0;
  uint32_t _lastEncodeMs = 0;
};

class DecoderStatics {
 public:
  static constexpr int kHistory = 5;

  DecoderStatics();
  virtual ~DecoderStatics() = default;

  // An input frame of `bytes`; the count.
  uint32_t InputPoint(uint32_t bytes);
  // A decoded picture: `data` (may be null) with rows of `stride` bytes and
  // `height` rows, checked for a frozen (static) picture; the decoded count.
  uint32_t OutputPoint(const uint8_t* data, uint32_t stride, uint32_t height, uint32_t decodeMs);
  void addRenderedFrame() { ++_renderedFrames; }
  void clearPoint();

  uint32_t crc32(const uint8_t* data, uint32_t length) const;

  uint32_t _crcTable[256];
  uint32_t _inputFrames = 0;
  uint32_t _inputBytes = 0;
  uint32_t _decodedFrames = 0;
  uint32_t _renderedFrames = 0;
  uint32_t _totalDecodeMs = 0;
  uint32_t _staticRun = 0;
  uint32_t _longestStaticRun = 0;
  uint32_t _staticRuns = 0;
  uint32_t _rowChecksums[3] = {};
  bool _haveChecksums = false;
  uint32_t _decodeMs[kHistory] = {};
  uint32_t _intervals[kHistory] = {};
  uint32_t _sampleIndex = 0;
  uint64_t _lastSampleMs = 0;  // 0: no sample yet
  uint32_t _lastFrames = 0;
  uint32_t _lastDecodeMs = 0;
};

}  // namespace KZVF
