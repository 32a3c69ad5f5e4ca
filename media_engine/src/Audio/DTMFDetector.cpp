/*
 * Finds dialled keys in received audio packets and reports each through the DTMFDetectorCallback.
 * The mode given at construction picks one of two paths in onProcessData. The in-band path decodes
 * the packet, resamples it to 8 kHz and feeds a filter bank whose state runs on from packet to
 * packet. The telephone-event path keeps events sorted by timestamp and reports them oldest first,
 * driven by both arriving packets and a timer. That timer points back at the decoder, so it has to
 * be cancelled before the decoder goes.
 */
#include "media_engine/src/Audio/DTMFDetector.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "audio_enhancement/source/Resampler.h"
#include "kzplat/src/Assert.h"
#include "kzplat/src/Clock.h"
#include "kzplat/src/Log.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/src/Audio/AudioDec/AudioDecoder.h"

namespace KZAF {

namespace {
constexpr int32_t kOpusPayloadType = 99;
// 300 ms of 48 kHz mono 16-bit: room for any packet the decoders produce.
constexpr uint32_t kDecodeBytes = 28800;
constexpr uint32_t kDetectRate = 8000;
// A key needs 522 samples of a steady pattern, so 16 keys take about a second of 8 kHz audio, far
// more than the 300 ms buffer holds.
constexpr int kMaxKeysPerPacket = 16;
// The 522nd consecutive sample of a pattern reports its key.
constexpr int32_t kHoldCount = 520;
constexpr int32_t kMaxThreshold = 409;
}  // namespace

// -4096 * cos(2 pi f / 8000), truncated, for 697, 770, 852, 941, 1209,
// 1336, 1477 and 1633 Hz.
const int32_t InBandDTMFDetector::kCoefficients[kFilters] = {-3497, -3369, -3212, -3027, -2384, -2040, -1635, -1164};

// The table index is the filter pattern itself: bits 0 to 3 are the rows, bits 4 to 7 the columns.
// Row 1 with column 1 gives 0x02 | 0x20 = 0x22, the key '5'. Patterns with no tone, a single tone
// or more than two keep '?' and report nothing.
InBandDTMFDetector::InBandDTMFDetector() {
  std::memset(_keyTable, '?', sizeof _keyTable);
  static const char kKeys[4][4] = {{'1', '2', '3', 'A'}, {'4', '5', '6', 'B'}, {'7', '8', '9', 'C'}, {'*', '0', '#', 'D'}};
  for (int row = 0; row < 4; ++row) {
    for (int column = 0; column < 4; ++column) _keyTable[(1 << row) | (0x10 << column)] = kKeys[row][column];
  }
}

int InBandDTMFDetector::detect(const int16_t* samples, size_t count, char* keys, int maxKeys) {
  int found = 0;
  for (size_t i = 0; i < count && found < maxKeys; ++i) {
    // The shift leaves 13 bits, -4096 to 4095. A filter's state can grow to about 99 times a sine
    // at its own frequency, so the product with 4014 below comes near 1.64 billion, just inside 32
    // bits; unshifted samples would overflow it.
    const int32_t x = samples[i] >> 3;
    // A running mean in which each sample weighs 1/128. From 0, a steady magnitude of 1000 gives
    // 7, then (7 * 127 + 1000) >> 7 = 14.
    _globalLevel = (_globalLevel * 127 + std::abs(x)) >> 7;
    for (int k = 0; k < kFilters; ++k) {
      // t is 4014/4096, about 0.98, of the difference between input and state, and y is the small
      // rest. At the filter's own frequency the state comes back inverted, so y settles near twice
      // the input; away from it y stays small. The narrow rest is what makes the filter selective.
      const int32_t t = ((x - _a[k]) * 4014) >> 12;
      const int32_t u = x + t;
      const int32_t v = ((u - _b[k]) * kCoefficients[k]) >> 12;
      const int32_t y = x - _a[k] - t;
      _a[k] = _b[k] + v;
      _b[k] = u + v;
      _level[k] = (_level[k] * 63 + std::abs(y)) >> 6;
    }
    // A tone must stand out from the signal's overall level, but in loud audio 409 is enough: a
    // level of 1000 gives 409, a level of 50 gives 50. The strict comparison below keeps silence,
    // where both sides are 0, at pattern 0.
    const int32_t threshold = std::min(_globalLevel, kMaxThreshold);
    int32_t pattern = 0;
    for (int k = 0; k < kFilters; ++k) {
      if (_level[k] > threshold) pattern |= 1 << k;
    }
    // The sample that changes the pattern is its first and sets the count to 0; the 521st one
    // after it compares 520 and reports. The count then moves past 520, so a held key is not
    // repeated, while one differing sample starts it over.
    if (pattern != _lastPattern) {
      _count = 0;
      _lastPattern = pattern;
    } else if (_count++ == kHoldCount && _keyTable[pattern] != '?') {
      keys[found++] = _keyTable[pattern];
    }
  }
  return found;
}

RFC2833DTMFDecoder::RFC2833DTMFDecoder(RFC2833DTMFDecoderCallback* callback, KZPLAT::WorkQueue* queue)
    : _callback(callback), _queue(queue) {}

RFC2833DTMFDecoder::~RFC2833DTMFDecoder() { cancelTimer(); }

// Clearing the id makes a second call do nothing.
void RFC2833DTMFDecoder::cancelTimer() {
  if (_timer && _queue) _queue->cancelTimer(_timer);
  _timer = {};
}

void RFC2833DTMFDecoder::decode(const KZME::SamplePtr& packet) {
  const auto* param = packet ? dynamic_cast<const KZME::MESampleParam*>(packet->getParam()) : nullptr;
  if (param == nullptr) return;
  const uint64_t timestamp = param->pts_ms;
  // The packets of one event share its timestamp, so repeats arriving after the key was reported
  // stop here instead of reporting it again. The count check lets a first event with timestamp 0
  // through, as _lastTimestamp also starts at 0.
  if (_outputCount > 0 && timestamp <= _lastTimestamp) {
    KZPLAT::log("ME", KZPLAT::kLogWarning, "RFC2833DTMFDecoder::decode drop a dtmf packet timeStamp= %u, lastTimeStamp=%u",
                uint32_t(timestamp), uint32_t(_lastTimestamp));
    return;
  }
  // A peer decides the payload length: an event needs all four bytes.
  if (packet->getUsedSize() < 4 || packet->getData() == nullptr) {
    KZPLAT::log("ME", KZPLAT::kLogWarning, "RFC2833DTMFDecoder::decode drop a short dtmf packet, size=%u",
                packet->getUsedSize());
    return;
  }
  const uint8_t* bytes = packet->getData();
  const uint8_t event = bytes[0];
  // Bytes 05 8A 03 20 mean event 5, ended, duration 800. The duration is only logged.
  const bool ended = (bytes[1] & 0x80) != 0;
  const uint32_t duration = (uint32_t(bytes[2]) << 8) | bytes[3];
  KZPLAT::log("ME", KZPLAT::kLogDebug, "RFC2833DTMFDecoder::decode receive event=%u, E=%u, duration=%u, timeStamp=%u",
              unsigned(event), unsigned(ended), duration, uint32_t(timestamp));
  char key = 0;
  if (event <= 9) {
    key = char('0' + event);
  } else if (event == 10) {
    key = '*';
  } else if (event == 11) {
    key = '#';
  } else {
    KZPLAT::log("ME", KZPLAT::kLogWarning, "RFC2833DTMFDecoder::decode drop unsupported dtmf event %u", unsigned(event));
    return;
  }
  const uint64_t now = KZPLAT::currentTimeMs();
  // _events stays in ascending timestamp order. With 100 and 300 waiting, 200 goes in before 300,
  // while another 300 only refreshes its entry and restarts its wait, even when the list is full.
  auto it = std::find_if(_events.begin(), _events.end(), [&](const Event& e) { return e.timestamp >= timestamp; });
  if (it != _events.end() && it->timestamp == timestamp) {
    it->lastReceiveTime = now;
    it->ended = ended;
  } else if (_events.size() >= kMaxEvents) {
    // Events wait behind an unfinished one for at most 200 ms; a peer sending
    // more in that time than anyone can dial loses the excess.
    KZPLAT::log("ME", KZPLAT::kLogWarning, "RFC2833DTMFDecoder::decode drop a dtmf event, %u waiting",
                unsigned(_events.size()));
    return;
  } else {
    _events.insert(it, Event{key, timestamp, ended, now});
  }
  outputDtmfKey();
}

void RFC2833DTMFDecoder::onTimer() {
  // The one-shot timer is spent: its id must not be cancelled any more.
  _timer = {};
  outputDtmfKey();
}

// Walks from the oldest event and stops at the first one still open, so a finished key behind it
// waits and keys come out in dialling order.
void RFC2833DTMFDecoder::outputDtmfKey() {
  if (_events.empty()) return;
  const uint64_t now = KZPLAT::currentTimeMs();
  size_t reported = 0;
  for (; reported < _events.size(); ++reported) {
    const Event& e = _events[reported];
    // A clock that stepped back counts as no time elapsed; the unsigned difference would otherwise
    // be huge and end the event at once.
    const uint64_t elapsed = now >= e.lastReceiveTime ? now - e.lastReceiveTime : 0;
    if (!e.ended && elapsed < kEndWaitMs) {
      // Replaces any earlier timer so that only one is pending. With 150 ms elapsed, the new one
      // runs for the remaining 50 ms.
      cancelTimer();
      if (_queue) {
        _timer = _queue->postTimer("&RFC2833DTMFDecoder::outputDtmfKey", uint32_t(kEndWaitMs - elapsed), false, this,
                                   &RFC2833DTMFDecoder::onTimer);
      }
      break;
    }
    KZPLAT::log("ME", KZPLAT::kLogDebug, "RFC2833DTMFDecoder::outputDtmfKey output %c", e.key);
    if (_callback) _callback->onDtmfKey(e.key);
    ++_outputCount;
    _lastTimestamp = e.timestamp;
  }
  _events.erase(_events.begin(), _events.begin() + long(reported));
}

// Only the chosen mode's helper is created; with any other mode value packets simply pass through.
DTMFDetector::DTMFDetector(DTMFDetectorCallback* callback, int mode, int clockKHz)
    : KZME::ThreadedProcessor(nullptr, "DTMFDetector", false, 1), _callback(callback), _mode(mode), _clockKHz(clockKHz) {
  if (_mode == kInBand) {
    _inBand = std::make_unique<InBandDTMFDetector>();
  } else if (_mode == kTelephoneEvent) {
    _rfc2833 = std::make_unique<RFC2833DTMFDecoder>(this, getWorkQueue());
  }
}

DTMFDetector::~DTMFDetector() {
  stop();
  _rfc2833.reset();
  // The map holds raw handles, which its own destruction would not release.
  for (auto& entry : _resamplers) AudioResample_Destroy(&entry.second.handle);
}

void DTMFDetector::onStop() {
  if (_rfc2833) _rfc2833->cancelTimer();
}

void DTMFDetector::onDtmfKey(char key) {
  if (_callback) _callback->onDTMFDetected(key);
}

bool DTMFDetector::onProcessData(const KZME::SamplePtr& sample, const std::string& fromName) {
  (void)fromName;
  // Telephone events arrive raw from the receive stage, with the common
  // media parameters only.
  const auto* param = sample ? dynamic_cast<const KZME::MESampleParam*>(sample->getParam()) : nullptr;
  if (param == nullptr) return false;
  if (_mode == kTelephoneEvent) {
    if (param->type == kEventPayloadType) {
      _rfc2833->decode(sample);
      return true;
    }
  } else if (_mode == kInBand) {
    // The detector only listens: a packet it cannot decode (another codec,
    // an Opus frame its own decoder refuses) is still the call's audio.
    processInBand(sample);
  }
  deliverData(sample);
  return true;
}

void DTMFDetector::processInBand(const KZME::SamplePtr& sample) {
  const auto* audio = sample->getParam<KZME::AudioSampleParam>();
  if (audio == nullptr) return;
  const int32_t pt = audio->type;
  if (pt != kOpusPayloadType) {
    KZPLAT::log("ME", KZPLAT::kLogWarning, "DTMFDetector receive abnormal audio packet, received payload type is %d", pt);
    return;
  }
  // The receive stage hands on each packet's redundant blocks ahead of its
  // primary one; they repeat frames already heard (a packet's own frame at
  // a lower rate among them). Decoded too, they would play every frame
  // twice into the tone detector, and no key would hold long enough to be
  // heard. The jitter buffer behind uses them; the detector passes them on.
  if (audio->isRdt != 0) return;
  // A decoder is kept per payload type because its state spans packets. A failed creation is
  // stored as null too, so later packets log the error without trying again.
  auto decoder = _decoders.find(pt);
  if (decoder == _decoders.end()) {
    KZPLAT::log("ME", KZPLAT::kLogInfo, "DTMFDetector get new audio decoder for payload type is %d", pt);
    decoder = _decoders.emplace(pt, createAudioDecoder(pt, 0, false)).first;
  }
  if (!decoder->second) {
    KZPLAT::log("ME", KZPLAT::kLogError, "DTMFDetector request audio decoder for payload type %d failed", pt);
    return;
  }
  if (!_decoded) _decoded = KZME::createAudioSample(kDecodeBytes);
  if (!_decoded || !decoder->second->decode(sample, _decoded)) {
    KZPLAT::log("ME", KZPLAT::kLogError, "DTMFDetector decode frame failed");
    return;
  }
  detectInBand(_decoded, pt);
}

void DTMFDetector::detectInBand(const KZME::SamplePtr& decoded, int32_t pt) {
  const uint32_t rate = getAudioSampleRate(pt);
  if (rate == 0) return;
  Resampler& resampler = _resamplers[pt];
  if (resampler.handle == nullptr) {
    KZPLAT::log("ME", KZPLAT::kLogInfo, "DTMFDetector getAudioResampler for payload type is %d", pt);
    const PCMFormat in = {PCM_FORMAT_PCM, rate, 1, PcmFormat_DefaultChannelMask(1), 16, 16};
    const PCMFormat out = {PCM_FORMAT_PCM, kDetectRate, 1, PcmFormat_DefaultChannelMask(1), 16, 16};
    const HRESULT hr =
        AudioResample_Create(&resampler.handle, &in, &out, AUDIO_RESAMPLE_QUALITY_MEDIUM, AUDIO_RESAMPLE_INT16);
    KZPLAT_ASSERT(hr == HR_S_OK);
    if (hr != HR_S_OK) {
      AudioResample_Destroy(&resampler.handle);
      return;
    }
    resampler.inRate = rate;
  }
  // Both sizes are rounded down to whole 16-bit samples. At 48 kHz, 20 ms is 1920 bytes and gives
  // 1920 * 8000 / 48000 = 320 bytes, 160 samples.
  const uint32_t inBytes = decoded->getUsedSize() / 2 * 2;
  const uint32_t wanted = uint32_t(uint64_t(inBytes) * kDetectRate / rate) / 2 * 2;
  if (_resampled.size() < wanted / 2) _resampled.resize(wanted / 2);
  uint32_t consumed = 0;
  uint32_t produced = 0;
  const HRESULT hr = AudioResample_Process(resampler.handle, decoded->getData(), inBytes, &consumed,
                                           _resampled.data(), wanted, &produced);
  // Anything but a complete conversion skips the packet for detection; the filters and the hold
  // count then carry on from the packet before.
  if (hr != HR_S_OK || consumed != inBytes || produced != wanted) {
    KZPLAT::log("ME", KZPLAT::kLogWarning,
                "DTMFDetector resample fail, hr = %d , uInBufUsedBytes=%u, usedSize=%u, uOutBufUsedBytes=%u, "
                "resampledSize=%d",
                int(hr), consumed, inBytes, produced, int(wanted));
    return;
  }
  char keys[kMaxKeysPerPacket];
  // With 160 samples per 20 ms packet, a key is reported during the fourth packet of its tone,
  // which works only because detect keeps its state.
  const int found = _inBand->detect(_resampled.data(), produced / 2, keys, kMaxKeysPerPacket);
  for (int i = 0; i < found; ++i) {
    if (_callback) _callback->onDTMFDetected(keys[i]);
  }
}

}  // namespace KZAF
