#pragma once

// A PCM hand-over between a producer that appends audio in the format it
// decodes and a consumer that pulls audio in the format it plays: the raw
// input waits in one ring and is converted, when the reader asks, into a
// second ring in the reader's format.

#include <cstdint>
#include <memory>

#include "audio_enhancement/source/PcmFormat.h"
#include "kzplat/src/Mutex.h"
#include "kzplat/src/NoCopy.h"

struct AudioResample;

namespace KZME {

// A fixed-size byte ring. Positions are the ever-growing read and write
// counters modulo the size, so a full ring (equal positions, different
// counters) needs no flag. No lock: its owner serialises every use.
class ByteRing : public KZPLAT::NoCopy {
 public:
  // Allocates the storage once.
  explicit ByteRing(uint32_t size);

  // All or nothing: `length` when it fits (copied in at most two pieces
  // across the end), else 0 and nothing copied.
  uint32_t write(const void* source, uint32_t length);
  // Takes min(length, used) bytes and returns their count.
  uint32_t read(void* destination, uint32_t length);
  // Copies min(length, used) bytes without taking them.
  uint32_t peek(void* destination, uint32_t length) const;
  // Takes min(length, used) bytes without copying them.
  uint32_t discard(uint32_t length);
  void clear();

  uint32_t used() const;
  uint32_t free() const { return _size - used(); }
  uint32_t size() const { return _size; }
  uint64_t readCounter() const { return _readCounter; }
  uint64_t writeCounter() const { return _writeCounter; }

 private:
  std::unique_ptr<uint8_t[]> _storage;
  const uint32_t _size;
  uint64_t _readCounter = 0;
  uint64_t _writeCounter = 0;
};

// Every operation may be called on any thread and holds the FIFO's mutex for
// its whole body, the conversion done inside read included.
class AudioFifo : public KZPLAT::NoCopy {
 public:
  static constexpr uint32_t kInputRingBytes = 384000;
  static constexpr uint32_t kOutputRingBytes = 1536000;
  // One conversion step: at most this many input frames, a work buffer and
  // an output area of these sizes (no allocation per step).
  static constexpr uint32_t kStepFrames = 4800;
  static constexpr uint32_t kWorkBytes = 38400;
  static constexpr uint32_t kOutputAreaBytes = 153600;

  AudioFifo();
  ~AudioFifo();

  // Appends `length` bytes in `format` (a changed format rebuilds the
  // resampler at the next read). All or nothing: false when the input ring
  // lacks room, or when the format has no bytes per frame.
  bool write(const void* data, uint32_t length, const PCMFormat& format);
  // Fills `destination` with zeros, then with up to `length` bytes of
  // converted audio in `format`. False before any input, before the first
  // tenth of a second of converted audio has gathered (until the first
  // successful read), and for a format with no bytes per frame; a short
  // ring still gives true with the rest left zero.
  bool read(void* destination, uint32_t length, const PCMFormat& format);
  // Empties both rings and forgets both formats; the resampler stays until
  // the next format change.
  void reset();

 private:
  // Converts what the input ring holds into the output ring. Under _mutex.
  void resampleAll();

  AudioResample* _resampler = nullptr;
  bool _inputChanged = false;
  bool _outputChanged = false;
  // Set when a format pair is refused by the resampler; cleared when it is
  // rebuilt, so the refusal is logged once per pair.
  bool _noResamplerLogged = false;
  ByteRing _inputRing{kInputRingBytes};
  ByteRing _outputRing{kOutputRingBytes};
  PCMFormat _inputFormat = {};
  PCMFormat _outputFormat = {};
  const PCMFormat _zeroFormat = {};
  KZPLAT::Mutex _mutex;
  std::unique_ptr<uint8_t[]> _work;
  std::unique_ptr<uint8_t[]> _outputArea;
};

}  // namespace KZME
