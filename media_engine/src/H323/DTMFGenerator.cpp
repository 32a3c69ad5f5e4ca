/*
 * Turns dialled keys into tone PCM or telephone-event packets for the outgoing audio path.
 * requestSendDMTFSignal renders each key completely on the calling thread and appends the result
 * to _pending; putData mixes or sends what is queued there and then passes the audio on. _mutex
 * guards _pending and is not held while rendering or delivering. The tone generator and the
 * resampler are used outside that lock, so key requests must not overlap.
 */
#include "media_engine/src/H323/DTMFGenerator.h"

#include <algorithm>
#include <cstring>

#include "audio_enhancement/source/audio_enhancement.h"
#include "kzplat/src/Assert.h"
#include "kzplat/src/Log.h"
#include "media_engine/include/MediaSample.h"

namespace KZAF {

namespace {

// Each value is 2*cos(2*pi*f/8000) scaled by 16384, the factor in the oscillator's recursion: 697
// Hz gives 1.7078 * 16384, about 27980. They hold for 8 kHz output only.
constexpr int kRowCoef[4] = {27980, 26956, 25701, 24218};          // 697, 770, 852, 941 Hz
constexpr int kColCoef[4] = {19073, 16325, 13085, 9315};           // 1209, 1336, 1477, 1633 Hz
constexpr char kKeypad[4][5] = {"123A", "456B", "789C", "*0#D"};  // row by row
constexpr int kOscillatorStart = 31000;
constexpr uint32_t kInBandRate = 8000;
constexpr uint32_t kOutRate = 48000;
constexpr int kEventPackets = 9;
constexpr uint8_t kEventVolume = 12;
constexpr uint32_t kEventSpacingMs = 300;

// k * y / 16384 with the rounding of the fixed-point oscillator.
int32_t mulQ14(int16_t k, int32_t y) {
  // The doubled y is split into 16-bit halves. The low half times the largest coefficient stays
  // below 27980 * 65536, about 1.83e9, and fits in int32_t. For k = y = 27980 the result is 47783.
  const int32_t y2 = y * 2;
  const int32_t low = static_cast<int32_t>(static_cast<uint32_t>(y2) & 0xFFFF);
  return ((low * k + 0x4000) >> 15) + k * (y2 >> 16) * 2;
}

bool isSentKey(char c) { return (c >= '0' && c <= '9') || c == '*' || c == '#'; }

// Valid only for characters that isSentKey lets through; digits map to 0..9.
uint8_t eventCode(char c) {
  if (c == '*') return 10;
  if (c == '#') return 11;
  return static_cast<uint8_t>(c - '0');
}

}  // namespace

void DTMFToneGenerator::coefficients(char key, int16_t* row, int16_t* column) {
  *row = 0;
  *column = 0;
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) {
      if (kKeypad[r][c] == key) {
        *row = static_cast<int16_t>(kRowCoef[r]);
        *column = static_cast<int16_t>(kColCoef[c]);
      }
    }
  }
}

// Setting _toneLeft to its full count is also what makes nextFrame restart the oscillators for
// this key.
void DTMFToneGenerator::load(char key) {
  _key = key;
  _keyCount = 1;
  _keyIndex = 0;
  _toneLeft = kToneFrames;
  _gapLeft = kGapFrames;
  _done = false;
}

// Each tone follows y[n] = k * y[n-1] - y[n-2], so a sample needs just the two before it and no
// sine call. For the 697 Hz row the first step is 47783 - 31000 = 16783.
int16_t DTMFToneGenerator::oscillate() {
  const int32_t r = mulQ14(_rowCoef, _rowY1) - _rowY2;
  const int32_t c = mulQ14(_colCoef, _colY1) - _colY2;
  // Each oscillator swings near full scale. The pair is taken down to about
  // a quarter of it: at full level the tone detector's fixed threshold lets
  // the filters beside a 770 Hz row fire too, and keys 4, 5 and 6 go unheard
  // (and mixed over speech the sum would clip).
  const int32_t out = (_rowCoef != 0 && _colCoef != 0) ? (r + c) >> 2 : r + c;
  // The older value has to be saved before the newer one replaces it.
  _rowY2 = _rowY1;
  _rowY1 = r;
  _colY2 = _colY1;
  _colY1 = c;
  return static_cast<int16_t>(out);
}

bool DTMFToneGenerator::nextFrame(int16_t* out) {
  while (_keyIndex < _keyCount) {
    // True only ahead of a key's first tone frame; later frames continue from the stored state, so
    // the wave does not jump at frame borders.
    if (_toneLeft == kToneFrames) {
      coefficients(_key, &_rowCoef, &_colCoef);
      _rowY1 = _rowCoef;
      _rowY2 = kOscillatorStart;
      _colY1 = _colCoef;
      _colY2 = kOscillatorStart;
    }
    if (_toneLeft > 0) {
      --_toneLeft;
      for (int i = 0; i < kFrameSamples; ++i) out[i] = oscillate();
      return true;
    }
    if (_gapLeft > 0) {
      --_gapLeft;
      std::memset(out, 0, kFrameSamples * sizeof(int16_t));
      return true;
    }
    _toneLeft = kToneFrames;
    _gapLeft = kGapFrames;
    ++_keyIndex;
  }
  // Reached on the sixth call after load, once three tone frames and two silent ones are out.
  _done = true;
  return false;
}

DTMFGenerator::DTMFGenerator(int dtmfMode, int sampleRate)
    : Processor("Processor"), _dtmfMode(dtmfMode) {
  if (_dtmfMode == kInBand) {
    const PCMFormat in = {PCM_FORMAT_PCM, kInBandRate, 1, PcmFormat_DefaultChannelMask(1), 16, 16};
    const PCMFormat out = {PCM_FORMAT_PCM, kOutRate, 1, PcmFormat_DefaultChannelMask(1), 16, 16};
    const HRESULT hr =
        AudioResample_Create(&_resampler, &in, &out, AUDIO_RESAMPLE_QUALITY_MEDIUM, AUDIO_RESAMPLE_INT16);
    KZPLAT_ASSERT(hr == HR_S_OK);
    if (hr != HR_S_OK) AudioResample_Destroy(&_resampler);
    _toneGenerator = std::make_unique<DTMFToneGenerator>();
  } else {
    _eventSampleRate = sampleRate > 0 ? sampleRate : 8000;
  }
}

DTMFGenerator::~DTMFGenerator() { AudioResample_Destroy(&_resampler); }

size_t DTMFGenerator::pendingCountForTest() {
  KZPLAT::AutoLock lock(&_mutex);
  return _pending.size();
}

void DTMFGenerator::requestSendDMTFSignal(const std::string& keys) {
  KZPLAT::log("ME", KZPLAT::kLogInfo, "DTMFGenerator::requestSendDMTFSignal dtmf str ='%s', dtmfMode = %d",
              keys.c_str(), _dtmfMode);
  // Nothing would ever send the keys of another mode: refuse them rather
  // than let them pile up.
  if (_dtmfMode != kInBand && _dtmfMode != kTelephoneEvent) {
    KZPLAT::log("ME", KZPLAT::kLogWarning, "DTMFGenerator::requestSendDMTFSignal no sending in dtmfMode %d",
                _dtmfMode);
    return;
  }
  for (char c : keys) {
    if (!isSentKey(c)) continue;
    if (_dtmfMode == kInBand) {
      queueInBandKey(c);
    } else {
      queueEventKey(c);
    }
  }
}

void DTMFGenerator::queueInBandKey(char key) {
  if (!_toneGenerator) return;
  constexpr int kMaxFrames = 10;
  int16_t pcm8k[DTMFToneGenerator::kFrameSamples * kMaxFrames];
  int16_t frame[DTMFToneGenerator::kFrameSamples] = {};
  int frames = 0;
  _toneGenerator->load(key);
  while (!_toneGenerator->done() && frames < kMaxFrames) {
    // The call that finds the key over leaves the last (silent) frame as it
    // was, and that frame is appended once more.
    _toneGenerator->nextFrame(frame);
    std::memcpy(pcm8k + frames * DTMFToneGenerator::kFrameSamples, frame, sizeof frame);
    ++frames;
  }
  // Five frames of the key and the repeated silent one are 1920 bytes in and 11520 out: 5760
  // samples, 120 ms at 48 kHz.
  const uint32_t inBytes = static_cast<uint32_t>(frames) * DTMFToneGenerator::kFrameSamples * 2;
  const uint32_t outBytes = inBytes * (kOutRate / kInBandRate);
  KZME::SamplePtr tone = KZME::createAudioSample(outBytes);
  HRESULT hr = E_POINTER;
  uint32_t consumed = 0;
  uint32_t produced = 0;
  if (tone && _resampler) {
    // Each key starts from a quiet filter; the filter's delay is flushed
    // with silence so that the whole key comes out.
    AudioResample_Reset(_resampler);
    hr = AudioResample_Process(_resampler, pcm8k, inBytes, &consumed, tone->getData(), outBytes, &produced);
    static const int16_t kSilence[64] = {};
    // Each round feeds 64 samples, 8 ms; the limit of 16 ends the loop if the resampler stops
    // giving output.
    for (int flush = 0; hr == HR_S_OK && produced < outBytes && flush < 16; ++flush) {
      uint32_t c = 0;
      uint32_t p = 0;
      hr = AudioResample_Process(_resampler, kSilence, sizeof kSilence, &c, tone->getData() + produced,
                                 outBytes - produced, &p);
      produced += p;
    }
  }
  // A key is queued whole or not at all.
  if (hr != HR_S_OK || consumed != inBytes || produced != outBytes) {
    KZPLAT::log("ME", KZPLAT::kLogWarning,
                "DTMFGenerator::requestSendDMTFSignal resample fail, hr = %d , uOutBufUsedBytes=%u, resampledSize=%d",
                static_cast<int>(hr), produced, static_cast<int>(outBytes));
    return;
  }
  tone->setUsedSize(outBytes);
  auto* param = tone->getParam<KZME::AudioSampleParam>();
  param->format = {PCM_FORMAT_PCM, kOutRate, 1, PcmFormat_DefaultChannelMask(1), 16, 16};
  KZPLAT::AutoLock lock(&_mutex);
  _pending.push_back(std::move(tone));
}

void DTMFGenerator::queueEventKey(char key) {
  const uint8_t code = eventCode(key);
  const uint32_t unitsPerMs = static_cast<uint32_t>(_eventSampleRate) / 1000;
  // Widened to 64 bits before multiplying, so the product does not wrap at 32. At 8000 Hz each key
  // starts 2400 units after the one before.
  const uint64_t timestamp = uint64_t(_eventCounter) * kEventSpacingMs * unitsPerMs;
  KZME::SamplePtr packets[kEventPackets];
  uint16_t duration = 0;
  for (int i = 0; i < kEventPackets; ++i) {
    // At 8000 Hz each growth adds 480 units: packets 0 to 2 carry 480, packets 3 to 5 carry 960,
    // 1440 and 1920, and packets 6 to 8 carry 2400 with the end bit. Repeating the first and last
    // state lets a receiver lose a packet and still see the key begin and end.
    const bool grows = i == 0 || (i >= 3 && i <= 6);
    if (grows) duration = static_cast<uint16_t>(duration + unitsPerMs * 60);
    KZME::SamplePtr packet = KZME::createAudioSample(4);
    // Nothing is queued yet and _eventCounter has not moved, so a failed allocation leaves no
    // partial event behind.
    if (!packet) return;
    const bool end = i >= 6;
    const uint8_t payload[4] = {code, static_cast<uint8_t>((end ? 0x80 : 0) | kEventVolume),
                                static_cast<uint8_t>(duration >> 8), static_cast<uint8_t>(duration & 0xFF)};
    packet->writeData(0, payload, 4);
    auto* param = packet->getParam<KZME::AudioSampleParam>();
    param->type = kEventPayloadType;
    // Here pts_ms holds units of the event clock, not milliseconds, and is the same for all nine
    // packets.
    param->pts_ms = timestamp;
    param->prob = i <= 2;  // the send stage's marker bit of a whole packet
    packets[i] = std::move(packet);
  }
  ++_eventCounter;
  KZPLAT::AutoLock lock(&_mutex);
  // All nine go in under one lock, so putData cannot pick up half an event.
  for (auto& p : packets) _pending.push_back(std::move(p));
  KZPLAT::log("ME", KZPLAT::kLogInfo,
              "DTMFGenerator::requestSendDMTFSignal insert packets for a dtmf key  into list to wait send, list size : "
              "%u",
              static_cast<unsigned>(_pending.size()));
}

// _mixPos survives between calls because a tone can span several audio frames; only this method
// uses it, so it needs no lock.
void DTMFGenerator::mixInBand(const KZME::SamplePtr& sample) {
  KZME::SamplePtr tone;
  {
    KZPLAT::AutoLock lock(&_mutex);
    if (_pending.empty()) return;
    // The mixer works on its own reference: a key queued meanwhile may move
    // the vector's storage.
    tone = _pending.front();
  }
  auto* pcm = reinterpret_cast<uint8_t*>(sample->getData());
  const uint32_t count = sample->getUsedSize() / 2;
  for (uint32_t i = 0; i < count; ++i) {
    // Checked before mixing, so a tone that ends exactly with a frame is removed on the next call.
    if (_mixPos >= tone->getUsedSize() / 2) {
      KZPLAT::AutoLock lock(&_mutex);
      if (!_pending.empty() && _pending.front() == tone) _pending.erase(_pending.begin());
      _mixPos = 0;
      if (_pending.empty()) return;
      tone = _pending.front();
    }
    int16_t in;
    int16_t add;
    std::memcpy(&in, pcm + i * 2, 2);
    std::memcpy(&add, tone->getData() + _mixPos * 2, 2);
    // A sum such as 30000 + 15000 is held at 32767 instead of wrapping to a negative value.
    const int32_t sum = std::clamp<int32_t>(int32_t(in) + add, -32768, 32767);
    const int16_t out = static_cast<int16_t>(sum);
    std::memcpy(pcm + i * 2, &out, 2);
    ++_mixPos;
  }
}

void DTMFGenerator::putData(const KZME::SamplePtr& sample, const std::string& fromName) {
  if (!sample) return;
  if (_dtmfMode == kTelephoneEvent) {
    {
      KZPLAT::AutoLock lock(&_mutex);
      _sending.clear();
      // Taking the whole list at once lets delivery run without the lock, so a slow receiver does
      // not block a key request.
      _sending.swap(_pending);
    }
    for (const auto& packet : _sending) {
      const uint8_t* p = packet->getData();
      KZPLAT::log("ME", KZPLAT::kLogInfo, "DTMFGenerator::addData send a 2833 dtmf(%u), isEnd=%d, isMark=%d", p[0],
                  (p[1] & 0x80) ? 1 : 0, packet->getParam<KZME::AudioSampleParam>()->prob ? 1 : 0);
      deliverDataAs(fromName, packet);
    }
    _sending.clear();
  } else if (_dtmfMode == kInBand) {
    mixInBand(sample);
  }
  deliverDataAs(fromName, sample);
}

}  // namespace KZAF
