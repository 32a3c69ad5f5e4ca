/*
 * Carries PCM from a writer to a reader whose formats may differ. write only stores bytes and
 * notes a changed format; the conversion happens inside read, which rebuilds the resampler if
 * either format changed and then moves input to the output ring in blocks. The rings have no lock
 * of their own and rely on the FIFO's mutex.
 */
#include "media_engine/src/Common/AudioFifo.h"

#include <algorithm>
#include <cstring>

#include "audio_enhancement/source/audio_enhancement.h"
#include "kzplat/src/Log.h"

namespace KZME {

// --- ByteRing -----------------------------------------------------------------

ByteRing::ByteRing(uint32_t size) : _storage(new uint8_t[size]), _size(size) {}

// With size 10, counters 8 and 13 give positions 8 and 3, so 3 + 10 - 8 = 5 bytes. Counters 3 and
// 13 share position 3 but differ, which gives 10, a full ring.
uint32_t ByteRing::used() const {
  if (_readCounter == _writeCounter) return 0;
  const uint32_t r = static_cast<uint32_t>(_readCounter % _size);
  const uint32_t w = static_cast<uint32_t>(_writeCounter % _size);
  return r < w ? w - r : w + _size - r;
}

uint32_t ByteRing::write(const void* source, uint32_t length) {
  if (length == 0 || free() < length) return 0;
  const uint32_t w = static_cast<uint32_t>(_writeCounter % _size);
  // With size 10, position 8 and length 5, two bytes go to the end and three to the start.
  const uint32_t first = std::min(length, _size - w);
  const auto* bytes = static_cast<const uint8_t*>(source);
  memcpy(_storage.get() + w, bytes, first);
  memcpy(_storage.get(), bytes + first, length - first);
  _writeCounter += length;
  return length;
}

uint32_t ByteRing::peek(void* destination, uint32_t length) const {
  const uint32_t count = std::min(length, used());
  const uint32_t r = static_cast<uint32_t>(_readCounter % _size);
  const uint32_t first = std::min(count, _size - r);
  auto* bytes = static_cast<uint8_t*>(destination);
  memcpy(bytes, _storage.get() + r, first);
  memcpy(bytes + first, _storage.get(), count - first);
  return count;
}

uint32_t ByteRing::discard(uint32_t length) {
  const uint32_t count = std::min(length, used());
  _readCounter += count;
  return count;
}

uint32_t ByteRing::read(void* destination, uint32_t length) { return discard(peek(destination, length)); }

// Zeroing the counters also makes AudioFifo::read wait for its first tenth of a second again.
void ByteRing::clear() {
  _readCounter = 0;
  _writeCounter = 0;
}

// --- AudioFifo -----------------------------------------------------------------

namespace {

const char kFifoLogTag[] = "ME";

// 16-bit stereo gives 4. A result of 0 must be turned away by callers, since resampleAll divides
// by it.
uint32_t bytesPerFrame(const PCMFormat& format) { return format.containerSize / 8 * format.numChannels; }

}  // namespace

AudioFifo::AudioFifo() : _work(new uint8_t[kWorkBytes]), _outputArea(new uint8_t[kOutputAreaBytes]) {}

AudioFifo::~AudioFifo() { AudioResample_Destroy(&_resampler); }

bool AudioFifo::write(const void* data, uint32_t length, const PCMFormat& format) {
  KZPLAT::AutoLock lock(&_mutex);
  if (bytesPerFrame(format) == 0) return false;
  // The new format is kept even when the bytes then do not fit.
  if (!PcmFormat_Equal(&format, &_inputFormat)) {
    _inputFormat = format;
    _inputChanged = true;
  }
  return _inputRing.write(data, length) != 0;
}

bool AudioFifo::read(void* destination, uint32_t length, const PCMFormat& format) {
  memset(destination, 0, length);
  KZPLAT::AutoLock lock(&_mutex);
  const uint32_t outBytesPerFrame = bytesPerFrame(format);
  if (outBytesPerFrame == 0) return false;
  if (!PcmFormat_Equal(&format, &_outputFormat)) {
    _outputFormat = format;
    _outputChanged = true;
  }
  if (PcmFormat_Equal(&_inputFormat, &_zeroFormat)) return false;
  resampleAll();
  // For 48 kHz 16-bit stereo this is 4 * 4800 = 19200 bytes. The wait applies only while nothing
  // has been read; a later shortage does not bring it back.
  const uint64_t tenthOfSecond = static_cast<uint64_t>(outBytesPerFrame) * (format.sampleRate / 10);
  if (_outputRing.readCounter() == 0 && _outputRing.used() < tenthOfSecond) return false;
  _outputRing.read(destination, length);
  return true;
}

void AudioFifo::reset() {
  KZPLAT::AutoLock lock(&_mutex);
  _inputRing.clear();
  _outputRing.clear();
  // Zeroed formats make the next write and read count as format changes, so the resampler is
  // rebuilt even if the formats are the same as before.
  _inputFormat = _zeroFormat;
  _outputFormat = _zeroFormat;
}

void AudioFifo::resampleAll() {
  if (_inputChanged || _outputChanged) {
    _inputChanged = false;
    _outputChanged = false;
    _noResamplerLogged = false;
    AudioResample_Destroy(&_resampler);
    if (AudioResample_Create(&_resampler, &_inputFormat, &_outputFormat, AUDIO_RESAMPLE_QUALITY_MEDIUM,
                             AUDIO_RESAMPLE_FLOAT32) != S_OK) {
      // A failed creation may leave a half-built instance behind.
      AudioResample_Destroy(&_resampler);
    }
  }
  const uint32_t inFrameBytes = bytesPerFrame(_inputFormat);
  const uint32_t outFrameBytes = bytesPerFrame(_outputFormat);
  if (!_resampler) {
    // Input that cannot be converted would only fill the ring for good.
    if (!_noResamplerLogged) {
      KZPLAT::log(kFifoLogTag, KZPLAT::kLogError,
                  "AudioFifo: no resampler from %u Hz %u ch %u bit to %u Hz %u ch %u bit, input dropped",
                  _inputFormat.sampleRate, _inputFormat.numChannels, _inputFormat.containerSize,
                  _outputFormat.sampleRate, _outputFormat.numChannels, _outputFormat.containerSize);
      _noResamplerLogged = true;
    }
    _inputRing.clear();
    return;
  }
  // Whole frames only: a partial frame waits in the input ring for the rest
  // of its bytes, and the output area never takes more than it can hold.
  const uint32_t stepBytes = std::min(kStepFrames, kWorkBytes / inFrameBytes) * inFrameBytes;
  // A step is 4800 frames or what the work buffer holds: 19200 bytes for 4-byte frames, but 1200
  // frames for 32-byte ones.
  while (_inputRing.used() >= inFrameBytes) {
    // Limiting the room to the ring's free space matters because ByteRing::write is all or
    // nothing: a larger result would be lost whole.
    const uint32_t room = std::min(kOutputAreaBytes, _outputRing.free()) / outFrameBytes * outFrameBytes;
    if (room == 0) break;  // the reader has to drain first
    const uint32_t available = std::min(stepBytes, _inputRing.used() / inFrameBytes * inFrameBytes);
    // Peeked rather than read, because the resampler may use only part of the block; the unused
    // rest stays in the ring for the next turn.
    const uint32_t taken = _inputRing.peek(_work.get(), available);
    uint32_t consumed = 0;
    uint32_t produced = 0;
    if (AudioResample_Process(_resampler, _work.get(), taken, &consumed, _outputArea.get(), room, &produced) !=
        S_OK) {
      // Dropping the block also lets the loop end, since the same bytes would otherwise be tried
      // again.
      _inputRing.discard(taken);  // the block is lost
      continue;
    }
    _outputRing.write(_outputArea.get(), produced);
    _inputRing.discard(consumed);
    if (consumed == 0) break;  // no progress: the output area is the limit
  }
}

}  // namespace KZME
