#pragma once

// The descriptions that travel in the parameter area of every media sample,
// the functions that make a sample with a description in place, and the
// capture source keys.
//
// Descriptions are plain values with no lock: the producer fills one before
// handing the sample on, the receiving thread then reads it. Only aiParam is
// shared between samples (a shared pointer, safe to copy on any thread).

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>

#include "audio_enhancement/source/PcmFormat.h"
#include "kzplat/src/Sample.h"

namespace KZME {

struct AIParam;  // media_engine/src/AI/AIParam.h

// Source keys of capture sinks and render sources.
enum SourceKey : int32_t {
  kSourceKeyDefault = 0,    // camera
  kSourceKeyMediaFile = 1,  // media file
  kSourceKeyContent = 2,    // screen or window sharing
  kSourceKeyExStream = 3,   // external stream service
};

// "default", "mediafile", "content", "exstream"; "[bad]" for anything else.
const char* sourceKeyName(int32_t key);

// Pixel format codes of VideoSampleParam::fmt used by the framework.
enum PixelFormatCode : int32_t {
  kPixelFormatUnset = 0,
  kPixelFormatRGB24 = 1,
  kPixelFormatRGB32 = 3,
  kPixelFormatYUY2 = 4,
  kPixelFormatI420 = 6,  // what every other raw format is converted to
  kPixelFormatNV12 = 8,
  kPixelFormatHWBuffer = 10,  // KZVF::HWVideoBufferParam, no payload bytes
  kPixelFormatH264 = 11,      // H.264 elementary stream
};

// Contributing sources of a sample, held inline: a description is rebuilt in
// every pooled buffer, so it must not allocate. RTP carries at most 15.
class CsrcList {
 public:
  static constexpr size_t kCapacity = 15;
  using const_iterator = const uint32_t*;
  using iterator = uint32_t*;

  CsrcList() = default;
  CsrcList(std::initializer_list<uint32_t> values) {
    for (uint32_t v : values) push_back(v);
  }

  size_t size() const { return _count; }
  bool empty() const { return _count == 0; }
  // False (nothing stored) when already full.
  bool push_back(uint32_t value) {
    if (_count >= kCapacity) return false;
    _values[_count++] = value;
    return true;
  }
  void pop_back() {
    if (_count) --_count;
  }
  void clear() { _count = 0; }
  // The list must not be empty.
  uint32_t front() const { return _values[0]; }
  uint32_t back() const { return _values[_count ? _count - 1 : 0]; }
  uint32_t operator[](size_t i) const { return _values[i]; }
  uint32_t& operator[](size_t i) { return _values[i]; }
  const_iterator begin() const { return _values; }
  const_iterator end() const { return _values + _count; }
  iterator begin() { return _values; }
  iterator end() { return _values + _count; }

  bool operator==(const CsrcList& other) const {
    if (_count != other._count) return false;
    for (size_t i = 0; i < _count; ++i) {
      if (_values[i] != other._values[i]) return false;
    }
    return true;
  }
  bool operator!=(const CsrcList& other) const { return !(*this == other); }

 private:
  uint32_t _values[kCapacity] = {};
  size_t _count = 0;
};

// Timing and stream identity common to audio and video.
class MESampleParam : public KZPLAT::BaseSampleParam {
 public:
  MESampleParam() = default;
  MESampleParam(const MESampleParam&) = default;
  MESampleParam& operator=(const MESampleParam&) = default;
  ~MESampleParam() override = default;

  // "{type:..,pts_ms:..,...,session:..}"; csrc shows its first element only.
  virtual std::string toString() const;

  int32_t type = -1;  // payload type or kind; -1 unset
  uint64_t pts_ms = 0;
  uint64_t pts_ns = 0;  // part of the presentation time below 1 ms, in ns
  int64_t dts = 0;
  uint32_t ssrc = 0;
  CsrcList csrc{0};
  uint32_t txTs = 0;
  uint32_t rxTs = 0;  // engine ms clock at entry (capture) or network arrival
  uint64_t dbTs = 0;
  bool prob = false;    // probe
  int32_t session = 0;  // receive session index
};

// One video frame.
class VideoSampleParam : public MESampleParam {
 public:
  VideoSampleParam() = default;
  VideoSampleParam(const VideoSampleParam&) = default;
  VideoSampleParam& operator=(const VideoSampleParam&) = default;
  ~VideoSampleParam() override = default;

  // The base text followed by "{seq:..,w:..,...,IDR:<dbTs>,probe:<prob>}".
  std::string toString() const override;

  uint16_t seq = 0;
  uint32_t stride = 0;  // of the first plane
  uint16_t w = 0;       // bit 15 may carry the capture marker until the sink clears it
  uint16_t h = 0;
  uint16_t orig_w = 0;
  uint16_t orig_h = 0;
  uint16_t sarW = 1;
  uint16_t sarH = 1;
  uint16_t rotation = 0;
  uint16_t renderCount = 0;
  uint8_t captureFlag = 0;
  int32_t fmt = kPixelFormatUnset;
  uint8_t isKeyFrame = 0;
  uint32_t frameType = 0;  // priority class 0, 1 or 2
  uint8_t auxFlag = 0;
  uint8_t fromMediaFile = 0;
  uint8_t auxFlag2 = 0;
  uint32_t auxValue = 0;
  uint64_t jitterInTime = 0;
  uint32_t frameIndex = 0;
  // Set by the jitter stage on a frame it pushed out of a full queue with
  // data missing; the decoding stage drops it and waits for a key frame.
  uint8_t jitterDrop = 0;
  uint32_t idrQueueTime = 0;
  uint8_t idrQueueTimeValid = 0;
  uint32_t staticImageId = 0;
  std::shared_ptr<AIParam> aiParam;
};

// One block of audio.
class AudioSampleParam : public MESampleParam {
 public:
  AudioSampleParam() = default;
  AudioSampleParam(const AudioSampleParam&) = default;
  AudioSampleParam& operator=(const AudioSampleParam&) = default;
  ~AudioSampleParam() override = default;

  // Integer PCM, rate 0, mono, mask 0x4, 16 valid and 16 container bits.
  PCMFormat format = {PCM_FORMAT_PCM, 0, 1, 0x4, 16, 16};
  uint16_t oriSeq = 0;
  uint16_t seqAux = 0;
  uint8_t audioFlag = 1;
  int32_t vad = -1;  // -1 not determined, 0 no voice, >= 1 voice
  uint32_t energy = 0;
  uint32_t primaryLength = 0;
  uint32_t secondaryLength = 0;
  uint32_t secondaryOffset = 0;
  int32_t auxIndex = -1;
  uint8_t isRdt = 0;
  uint8_t frameFlag = 0;
  uint8_t encMode = 0;  // the encoder's mode for the frame: 0 voice, 1 music
  uint32_t deviceChannel = 0;
};

}  // namespace KZME

namespace KZVF {

// A hardware frame buffer object; the description that holds it owns it.
class HWVideoBuffer {
 public:
  virtual ~HWVideoBuffer() = default;
};

// A video frame whose pixels live in a hardware buffer (format 10; the
// sample's payload is empty). Not copyable: the buffer has one owner, and a
// copy would delete it twice. A copy of the video fields alone is made by
// copying as KZME::VideoSampleParam.
class HWVideoBufferParam : public KZME::VideoSampleParam {
 public:
  HWVideoBufferParam() = default;
  HWVideoBufferParam(const HWVideoBufferParam&) = delete;
  HWVideoBufferParam& operator=(const HWVideoBufferParam&) = delete;
  // Deletes hwBuffer when set.
  ~HWVideoBufferParam() override = default;

  std::unique_ptr<HWVideoBuffer> hwBuffer;
};

}  // namespace KZVF

namespace KZME {

// Sample makers. Each returns a sample whose parameter area (sizeof the
// description) holds a freshly constructed description, or an empty pointer
// when no memory could be had. Any thread. The payload of a new sample is
// empty until the caller writes it.

// A bare KZPLAT::BaseSampleParam.
std::shared_ptr<KZPLAT::Sample> createSample(uint32_t size, uint32_t offsetSize = 0);
// A default VideoSampleParam; from the sample pool when it is enabled.
std::shared_ptr<KZPLAT::Sample> createVideoSample(uint32_t size, uint32_t offsetSize = 0);
// As createVideoSample, but never from the pool.
std::shared_ptr<KZPLAT::Sample> createVideoSampleUnpooled(uint32_t size, uint32_t offsetSize = 0);
// A default KZVF::HWVideoBufferParam, never from the pool: releasing the
// frame frees its hardware buffer and analysis record at once.
std::shared_ptr<KZPLAT::Sample> createHWVideoSample(uint32_t size, uint32_t offsetSize = 0);
// A copy of the video fields of sourceParam (the payload is not copied).
// A null source is a programming error: asserted, and an empty pointer.
std::shared_ptr<KZPLAT::Sample> createVideoSampleFrom(uint32_t size, const VideoSampleParam* sourceParam,
                                                      uint32_t offsetSize = 0);
// A default AudioSampleParam.
std::shared_ptr<KZPLAT::Sample> createAudioSample(uint32_t size, uint32_t offsetSize = 0);
// A copy of sourceParam; a null source as for createVideoSampleFrom.
std::shared_ptr<KZPLAT::Sample> createAudioSampleFrom(uint32_t size, const AudioSampleParam* sourceParam,
                                                      uint32_t offsetSize = 0);

}  // namespace KZME
