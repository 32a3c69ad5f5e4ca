/*
 * Keeps running totals of frames, bytes and codec time for one codec and turns them into rates
 * held in a ring of five slots. Sampling is driven by OutputPoint: when an interval has passed, it
 * subtracts the totals saved in the `_last...` fields from the current ones, writes one slot and
 * saves the totals again. InputPoint adds to the totals that the next sample reads, so it should
 * run before the matching OutputPoint. On the decoder side, OutputPoint also compares checksums of
 * a few rows with the previous picture to spot a frozen one. clearPoint logs the totals and starts
 * the count anew.
 */
#include "media_engine/src/Video/CodecStatics.h"

#include <algorithm>

#include "kzplat/src/Clock.h"
#include "kzplat/src/Log.h"
#include "media_engine/include/MediaSample.h"

namespace KZVF {

namespace {

// Five intervals of this length fill the ring, so the wrap that triggers the long log line comes
// after at least 5 x 1001 = 5005 ms.
constexpr uint64_t kStaticsSampleMs = 1001;

// True for counts 1 to 9 and then for 1800, 3600 and so on, which at 30 frames a second is one
// line a minute.
bool staticsLogCount(uint32_t count) { return count < 10 || count % 1800 == 0; }

// Rates are computed in 64 bits: bytes x 8000 passes 2^32 at about
// 4.3 Mbit/s over one second.
uint32_t staticsRate(uint32_t delta, uint64_t scale, uint64_t elapsedMs) {
  // The interval must not be 0; the callers divide by at least 1001. With scale 8000 (8 bits x
  // 1000 ms), 125000 bytes in 1001 ms give 999000 bit/s; with scale 1000 the same formula gives
  // frames per second.
  const uint64_t rate = uint64_t(delta) * scale / elapsedMs;
  // A rate too large for 32 bits is held at the maximum instead of wrapping to a small, believable
  // number.
  return rate > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(rate);
}

}  // namespace

uint32_t EncoderStatics::InputPoint() {
  ++_inputFrames;
  if (staticsLogCount(_inputFrames)) {
    KZPLAT::log("ME", KZPLAT::kLogInfo, "EncoderStatics InputPoint: got %d input image", _inputFrames);
  }
  return _inputFrames;
}

// An output of 0 bytes counts as a codec skip and leaves the key-frame, byte and time totals
// alone, but it still reaches the sampling step, so intervals keep closing while the codec skips.
uint32_t EncoderStatics::OutputPoint(bool key, uint32_t bytes, uint32_t encodeMs,
                                     const KZME::VideoSampleParam* output, uint32_t settingBitrate,
                                     float settingFramerate) {
  if (bytes > 0) {
    if (key) ++_outputKeyFrames;
    _totalBytes += bytes;
    // Without an output description the frame is booked on layer 0. A layer of 3 or more is left
    // out of the per-layer arrays but still enters the totals, so the layer figures can add up to
    // less than the total.
    const uint32_t layer = output ? output->frameType : 0;
    if (layer < kLayers) {
      _layerBytes[layer] += bytes;
      ++_layerFrames[layer];
    }
    ++_encodedFrames;
    _totalEncodeMs += encodeMs;
  } else {
    ++_codecSkipped;
  }
  const uint64_t now = KZPLAT::currentTimeMs();
  bool wrapped = false;
  // The first call has no earlier totals to subtract, so it just saves the baseline; the first
  // slot is filled one interval later.
  if (_lastSampleMs == 0 || now - _lastSampleMs >= kStaticsSampleMs) {
    if (_lastSampleMs != 0) {
      const uint64_t elapsed = now - _lastSampleMs;
      // Unsigned subtraction stays right when a total wraps past 2^32: a saved 4294967290 and a
      // current 10 give 16. The byte total relies on this after 4 GiB.
      const uint32_t frames = _encodedFrames - _lastFrames;
      _bitrates[_sampleIndex] = staticsRate(_totalBytes - _lastBytes, 8000, elapsed);
      _outputFps[_sampleIndex] = staticsRate(frames, 1000, elapsed);
      _inputFps[_sampleIndex] = staticsRate(_inputFrames - _lastInputs, 1000, elapsed);
      // Average codec time per frame within this interval, not since the start. An interval made
      // up of skips has no frames and records 0 instead of dividing by it.
      _encodeMs[_sampleIndex] = frames ? (_totalEncodeMs - _lastEncodeMs) / frames : 0;
      _intervals[_sampleIndex] = static_cast<uint32_t>(std::min<uint64_t>(elapsed, UINT32_MAX));
      _currentBitrate = _bitrates[_sampleIndex];
      // The index names the slot to be written next. After the fifth sample it returns to 0, and
      // at that moment slots 0 to 4 run from oldest to newest.
      if (++_sampleIndex >= kHistory) {
        _sampleIndex = 0;
        wrapped = true;
      }
    }
    // Saved together, so that the next sample's differences all cover the same stretch of time.
    _lastSampleMs = now;
    _lastBytes = _totalBytes;
    _lastFrames = _encodedFrames;
    _lastInputs = _inputFrames;
    _lastEncodeMs = _totalEncodeMs;
  }
  // Logs once five new slots have been written, and on every output while fewer than ten frames
  // have come in, so that start-up can be followed closely.
  if (wrapped || _inputFrames < 10) {
    KZPLAT::log("ME", KZPLAT::kLogInfo,
                "EncoderStatics OutputPoint: index %d total got %d frames, encode %d frames(%d %d %d for each layer), "
                "generate %d bytes(%d %d %d for each layer), codec skipped %d frames (%d static img, %d bitrate "
                "over), required IDR %d, output IDR %d, sampling interval %d %d %d %d %d ms, cur setting bitrate %d, "
                "latest bitrates: %d %d %d %d %d bps, cur setting framerate %f, latest framerate(out,in): (%d, %d) "
                "(%d, %d) (%d, %d) (%d, %d) (%d, %d), ave enctime:  %d %d %d %d %d ms",
                _sampleIndex, _inputFrames, _encodedFrames, _layerFrames[0], _layerFrames[1], _layerFrames[2],
                _totalBytes, _layerBytes[0], _layerBytes[1], _layerBytes[2], _codecSkipped, _staticImageSkips,
                _bitrateSkips, _requiredKeyFrames, _outputKeyFrames, _intervals[0], _intervals[1], _intervals[2],
                _intervals[3], _intervals[4], settingBitrate, _bitrates[0], _bitrates[1], _bitrates[2], _bitrates[3],
                _bitrates[4], static_cast<double>(settingFramerate), _outputFps[0], _inputFps[0], _outputFps[1],
                _inputFps[1], _outputFps[2], _inputFps[2], _outputFps[3], _inputFps[3], _outputFps[4], _inputFps[4],
                _encodeMs[0], _encodeMs[1], _encodeMs[2], _encodeMs[3], _encodeMs[4]);
  }
  return _encodedFrames;
}

// The totals must be logged before the reset, which replaces every field with its default. That
// includes the sample time, so the next OutputPoint saves a new baseline rather than measuring
// across the gap.
void EncoderStatics::clearPoint() {
  KZPLAT::log("ME", KZPLAT::kLogInfo,
              "EncoderStatics clearPoint: index %d total got %d frames, encode %d frames(%d %d %d for each layer), "
              "generate %d bytes(%d %d %d for each layer), codec skipped %d frames, required IDR %d, output IDR %d, "
              "latest bitrates: %d %d %d %d %d bps, latest framerate(out,in): (%d, %d) (%d, %d) (%d, %d) (%d, %d) "
              "(%d, %d)",
              _sampleIndex, _inputFrames, _encodedFrames, _layerFrames[0], _layerFrames[1], _layerFrames[2],
              _totalBytes, _layerBytes[0], _layerBytes[1], _layerBytes[2], _codecSkipped, _requiredKeyFrames,
              _outputKeyFrames, _bitrates[0], _bitrates[1], _bitrates[2], _bitrates[3], _bitrates[4], _outputFps[0],
              _inputFps[0], _outputFps[1], _inputFps[1], _outputFps[2], _inputFps[2], _outputFps[3], _inputFps[3],
              _outputFps[4], _inputFps[4]);
  *this = EncoderStatics();
}

// Precomputes the reflected CRC-32 table: each byte value is run through eight shift steps with
// the polynomial 0xEDB88320, so that crc32 needs one lookup per byte.
DecoderStatics::DecoderStatics() {
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    _crcTable[n] = c;
  }
}

uint32_t DecoderStatics::crc32(const uint8_t* data, uint32_t length) const {
  // Start value and final inversion are those of the common CRC-32; a length of 0 therefore
  // returns 0.
  uint32_t c = 0xFFFFFFFFu;
  for (uint32_t i = 0; i < length; ++i) c = _crcTable[(c ^ data[i]) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

uint32_t DecoderStatics::InputPoint(uint32_t bytes) {
  ++_inputFrames;
  _inputBytes += bytes;
  if (staticsLogCount(_inputFrames)) {
    KZPLAT::log("ME", KZPLAT::kLogInfo,
                "DecoderStatics InputPoint: total got %d frames, got %d bytes, output %d frames, rend %d frames",
                _inputFrames, _inputBytes, _decodedFrames, _renderedFrames);
  }
  return _inputFrames;
}

uint32_t DecoderStatics::OutputPoint(const uint8_t* data, uint32_t stride, uint32_t height, uint32_t decodeMs) {
  // The checked rows are height/2-1, height/4-1 and 3*height/4-1: a picture
  // of fewer than 4 rows has no row height/4-1, so it is not checked.
  if (data != nullptr && height >= 4) {
    // Rows near the middle and the two quarter points: a height of 720 gives 359, 179 and 539, and
    // the smallest checked height, 4, gives 1, 0 and 2. The buffer must hold every full stride up
    // to the last of these rows.
    const uint32_t rows[3] = {height / 2 - 1, height / 4 - 1, (height / 4) * 3 - 1};
    uint32_t sums[3];
    for (int i = 0; i < 3; ++i) sums[i] = crc32(data + uint64_t(rows[i]) * stride, stride);
    // The flag keeps the first picture from being compared with the zeroed checksums. The run
    // counts repeats, so five identical pictures in a row make a run of 4.
    if (_haveChecksums && std::equal(sums, sums + 3, _rowChecksums)) {
      ++_staticRun;
      _longestStaticRun = std::max(_longestStaticRun, _staticRun);
    } else {
      // A static run is counted when a changed picture ends it, so one still going on is not in
      // the total yet.
      if (_staticRun > 0) {
        ++_staticRuns;
        // Logs runs 1, 11, 21 and so on, then clears the maximum: the value logged at run 11 is
        // the longest of runs 2 to 11.
        if (_staticRuns % 10 == 1) {
          KZPLAT::log("ME", KZPLAT::kLogInfo,
                      "DecoderStatics: OutPutPoint: got %d frmaes, output %d frames, meet %d times static image, max "
                      "static image count %d",
                      _inputFrames, _decodedFrames, _staticRuns, _longestStaticRun);
          _longestStaticRun = 0;
        }
      }
      _staticRun = 0;
      // Stored just on a change, since after a match the saved values are already equal.
      std::copy(sums, sums + 3, _rowChecksums);
      _haveChecksums = true;
    }
  }
  ++_decodedFrames;
  _totalDecodeMs += decodeMs;
  const uint64_t now = KZPLAT::currentTimeMs();
  bool wrapped = false;
  if (_lastSampleMs == 0 || now - _lastSampleMs >= kStaticsSampleMs) {
    if (_lastSampleMs != 0) {
      const uint32_t frames = _decodedFrames - _lastFrames;
      _decodeMs[_sampleIndex] = frames ? (_totalDecodeMs - _lastDecodeMs) / frames : 0;
      _intervals[_sampleIndex] = static_cast<uint32_t>(std::min<uint64_t>(now - _lastSampleMs, UINT32_MAX));
      if (++_sampleIndex >= kHistory) {
        _sampleIndex = 0;
        wrapped = true;
      }
    }
    _lastSampleMs = now;
    _lastFrames = _decodedFrames;
    _lastDecodeMs = _totalDecodeMs;
  }
  if (wrapped || _inputFrames < 10) {
    KZPLAT::log("ME", KZPLAT::kLogInfo,
                "DecoderStatics OutputPoint: index %d total got %d frames, got %d bytes, decode %d frames, rend %d "
                "frames, sampling interval %d %d %d %d %d ms, ave dectime:  %d %d %d %d %d ms",
                _sampleIndex, _inputFrames, _inputBytes, _decodedFrames, _renderedFrames, _intervals[0], _intervals[1],
                _intervals[2], _intervals[3], _intervals[4], _decodeMs[0], _decodeMs[1], _decodeMs[2], _decodeMs[3],
                _decodeMs[4]);
  }
  return _decodedFrames;
}

// Resets field by field, because assigning a new object would rebuild the 256-entry checksum
// table.
void DecoderStatics::clearPoint() {
  KZPLAT::log("ME", KZPLAT::kLogInfo,
              "DecoderStatics clearPoint: total got %d frames, got %d bytes, output %d frames, rend %d frames, meet %d "
              "times static image, max static image count %d",
              _inputFrames, _inputBytes, _decodedFrames, _renderedFrames, _staticRuns, _longestStaticRun);
  // The checksum table stays.
  _inputFrames = _inputBytes = _decodedFrames = _renderedFrames = _totalDecodeMs = 0;
  _staticRun = _longestStaticRun = _staticRuns = 0;
  std::fill(_rowChecksums, _rowChecksums + 3, 0u);
  // Makes the next picture a new reference instead of a possible repeat of one seen before the
  // reset.
  _haveChecksums = false;
  std::fill(_decodeMs, _decodeMs + kHistory, 0u);
  std::fill(_intervals, _intervals + kHistory, 0u);
  _sampleIndex = 0;
  _lastSampleMs = 0;
  _lastFrames = _lastDecodeMs = 0;
}

}  // namespace KZVF
