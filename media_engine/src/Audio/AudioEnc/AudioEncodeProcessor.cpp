/*
 * Turns PCM samples of varying format and length into encoded frames of fixed length.
 * onProcessData converts each input through toEncoderFormat, gathers the bytes in _frameBuffer,
 * cuts off whole frames and delivers what encodeFrame makes of each. The setters post tasks whose
 * handlers change the encoder, bitrate, mode and redundancy that the data path uses. Values shared
 * with other threads are atomic, or guarded by _statisticsLock in the case of the statistics. PCM
 * can be encoded only after setPayloadType has led to an encoder.
 */
#include "media_engine/src/Audio/AudioEnc/AudioEncodeProcessor.h"

#include <algorithm>
#include <cstring>

#include "audio_enhancement/source/audio_enhancement.h"
#include "kzplat/src/Assert.h"
#include "kzplat/src/Clock.h"
#include "kzplat/src/Log.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/src/Audio/AudioDataCountLog.h"

namespace KZAF {

AudioEncodeProcessor::AudioEncodeProcessor(std::string name)
    : NoneThreadProcessor(std::move(name)), _inName(_name + "(in)"), _outName(_name + "(out)"), _queue("audioEnc") {
  _queue.start(1);
  _vadTimer = _queue.postTimer("&AudioEncodeProcessor::getInputVadCount", kVadReportIntervalMs, true, this,
                               &AudioEncodeProcessor::getInputVadCount);
}

AudioEncodeProcessor::~AudioEncodeProcessor() {
  // The timer calls back into this object, so it is cancelled and its queue stopped before any
  // member is destroyed.
  if (_vadTimer) _queue.cancelTimer(_vadTimer);
  _queue.stop();
  AudioResample_Destroy(&_resampler);
}

// Runs on the timer's queue and only raises a flag. The next successful encodeFrame takes it and
// passes it to the voice count, so the statistics are not touched from here.
void AudioEncodeProcessor::getInputVadCount() { _vadReportDue.store(true); }

void AudioEncodeProcessor::setBitrate(int32_t bps) {
  postTask(KZME_MAKE_TASK(this, &AudioEncodeProcessor::handleSetBitrate, bps));
}

void AudioEncodeProcessor::setEncMode(bool music) {
  postTask(KZME_MAKE_TASK(this, &AudioEncodeProcessor::handleSetEncMode, music));
}

void AudioEncodeProcessor::setMaxRedundant(uint32_t packets) {
  postTask(KZME_MAKE_TASK(this, &AudioEncodeProcessor::handleSetMaxRedundant, packets));
}

void AudioEncodeProcessor::setPayloadType(int32_t payloadType) {
  _payloadType.store(payloadType);
  // An unsupported type is only logged: it is still stored and posted, and PCM is refused if no
  // encoder comes of it.
  if (payloadType != kAudioPayloadOpus && payloadType != kAudioPayloadStereo) {
    KZPLAT::log("ME", KZPLAT::kLogError, "Audio:: (%s) unsupprted payload type: %d!", _name.c_str(), payloadType);
  }
  postTask(KZME_MAKE_TASK(this, &AudioEncodeProcessor::handleSetPayloadType, payloadType));
}

void AudioEncodeProcessor::setRedundantBitrate(int32_t bps) {
  postTask(KZME_MAKE_TASK(this, &AudioEncodeProcessor::handleSetRedundantBitrate, bps));
}

void AudioEncodeProcessor::onARRReq(uint32_t ssrc, uint32_t mainPkgLevel, uint32_t redundantPkgLevel, uint32_t count,
                                    uint32_t maxRedundantNum) {
  (void)ssrc;
  (void)mainPkgLevel;
  (void)redundantPkgLevel;
  (void)maxRedundantNum;
  postTask(KZME_MAKE_TASK(this, &AudioEncodeProcessor::handleSetRedundantMessagePacketsRequest, count));
}

KZME::AudioEncoderStatistics AudioEncodeProcessor::getStatistics() {
  KZPLAT::AutoLock lock(&_statisticsLock);
  return _statistics;
}

// The value is kept even without an encoder, because handleSetPayloadType hands it to the next one
// it makes.
void AudioEncodeProcessor::handleSetBitrate(int32_t bps) {
  if (bps == _bitrate) return;
  if (_holder && _holder->encoder) {
    KZPLAT::log("ME", KZPLAT::kLogInfo, "AudioEncodeProcessor bw=%d", bps);
    _holder->encoder->setBitrate(bps);
  }
  _bitrate = bps;
}

void AudioEncodeProcessor::handleSetEncMode(bool music) {
  _encMode = music ? 1 : 0;
  if (_holder && _holder->encoder) _holder->encoder->setMode(music);
}

void AudioEncodeProcessor::handleSetMaxRedundant(uint32_t packets) {
  KZPLAT::log("ME", KZPLAT::kLogInfo, "AudioEncodeProcessor handleSetMaxRedundant pktNum=%u", packets);
  _maxRedundant = packets;
  _redundantBase = 0;
  applyRedundancy();
}

void AudioEncodeProcessor::handleSetRedundantBitrate(int32_t bps) {
  if (bps == _redundantBitrate) return;
  _redundantBitrate = bps;
  if (_holder && _holder->encoder) _holder->encoder->setRedundantBitrate(bps);
}

void AudioEncodeProcessor::handleSetRedundantMessagePacketsRequest(uint32_t count) {
  KZPLAT::log("ME", KZPLAT::kLogInfo, "AudioEncodeProcessor handleSetRedundantMessagePacketsReques rdt=%u", count);
  _redundantRequested = count;
  applyRedundancy();
  KZPLAT::AutoLock lock(&_statisticsLock);
  _statistics.increaseRedundantPackageReq(static_cast<int>(count));
}

// Applies the larger of request and base, capped by the maximum: with base 0 and maximum 4, a
// request for 6 gives 4 and one for 2 gives 2. Without an encoder the inputs are kept for a later
// call.
void AudioEncodeProcessor::applyRedundancy() {
  if (!_holder || !_holder->encoder) return;
  const uint32_t wanted = std::min(_maxRedundant, std::max(_redundantRequested, _redundantBase));
  _appliedRedundancy = static_cast<int32_t>(wanted);
  _holder->encoder->setRedundancy(static_cast<int32_t>(wanted));
}

void AudioEncodeProcessor::handleSetPayloadType(int32_t payloadType) {
  // The same type with a working encoder is left alone, which keeps the encoder's state; if there
  // is no encoder, creation is tried again.
  if (_holder && _holder->encoder && _holder->payloadType == payloadType) return;
  if (_resampler && _holder &&
      audioSampleRateForPayload(_holder->payloadType) != audioSampleRateForPayload(payloadType)) {
    AudioResample_Destroy(&_resampler);
  }
  auto holder = std::make_unique<EncoderHolder>();
  holder->payloadType = payloadType;
  holder->encoder = createAudioEncoder(payloadType, _dumpEnabled.load());
  const uint32_t channels = audioChannelsForPayload(payloadType);
  // This is the target of toEncoderFormat and the basis of the frame size. Samples are 16-bit,
  // which the factor 2 in onProcessData's time sums depends on.
  holder->format = {PCM_FORMAT_PCM, audioSampleRateForPayload(payloadType), channels,
                    PcmFormat_DefaultChannelMask(channels), 16, 16};
  _holder = std::move(holder);
  if (_holder->encoder) {
    KZPLAT::log("ME", KZPLAT::kLogInfo, "AudioEncodeProcessor pt=%d", payloadType);
    _holder->encoder->setBitrate(_bitrate);
    _holder->encoder->setRedundancy(0);
    _appliedRedundancy = 0;
    // A mode chosen before the encoder existed still applies to it.
    if (_encMode) _holder->encoder->setMode(true);
  }
  KZPLAT::AutoLock lock(&_statisticsLock);
  _statistics.audioType = payloadType;
}

KZME::SamplePtr AudioEncodeProcessor::toEncoderFormat(const KZME::SamplePtr& sample) {
  const auto* param = sample->getParam<KZME::AudioSampleParam>();
  const PCMFormat& target = _holder->format;
  if (PcmFormat_Equal(&param->format, &target)) return sample;
  // A later change of input format gets a resampler of its own.
  if (_resampler && !PcmFormat_Equal(&param->format, &_resamplerInput)) AudioResample_Destroy(&_resampler);
  if (_resampler == nullptr) {
    if (!ValidatePCMFormat(&param->format) ||
        AudioResample_Create(&_resampler, &param->format, &target, AUDIO_RESAMPLE_QUALITY_MEDIUM,
                             AUDIO_RESAMPLE_INT16) != HR_S_OK) {
      KZPLAT_ASSERT(false);
      AudioResample_Destroy(&_resampler);
      return nullptr;
    }
    _resamplerInput = param->format;
  }
  const uint32_t inFrameBytes = PcmFormat_BytesPerFrame(&param->format);
  const uint32_t outFrameBytes = PcmFormat_BytesPerFrame(&target);
  const int32_t outFrames = AudioResample_GetOutputSize(_resampler, static_cast<int32_t>(sample->getUsedSize() / inFrameBytes));
  const uint32_t outBytes = static_cast<uint32_t>(std::max(outFrames, 0)) * outFrameBytes;
  KZME::SamplePtr out = KZME::createAudioSampleFrom(std::max(outBytes, 1u), param);
  KZPLAT_ASSERT(out != nullptr);
  if (!out) return nullptr;
  // The parameters come from the input, so the format has to be replaced; onProcessData reads rate
  // and channels from it.
  out->getParam<KZME::AudioSampleParam>()->format = target;
  uint32_t consumed = 0;
  uint32_t produced = 0;
  // Cuts off a trailing partial frame: 1922 bytes in 4-byte frames become 480 frames, or 1920
  // bytes.
  const uint32_t inBytes = sample->getUsedSize() / inFrameBytes * inFrameBytes;
  if (AudioResample_Process(_resampler, sample->getData(), inBytes, &consumed, out->getData(), outBytes, &produced) ==
          HR_S_OK &&
      produced > 0) {
    out->setUsedSize(produced);
  }
  return out;
}

bool AudioEncodeProcessor::onProcessData(const KZME::SamplePtr& sample, const std::string& fromName) {
  (void)fromName;
  if (!sample) return false;
  ++_inputCount;
  logAudioDataCount(_inName.c_str(), _inputCount);
  {
    KZPLAT::AutoLock lock(&_statisticsLock);
    _statistics.increaseInputCount();
  }
  const auto* inParam = sample->getParam<KZME::AudioSampleParam>();
  if (inParam == nullptr) return false;
  if (inParam->type == _payloadType.load()) {
    deliverData(sample);
    return true;
  }
  const bool encodable = inParam->type == -1 && _holder && _holder->encoder;
  KZPLAT_ASSERT(encodable);
  if (!encodable) return false;

  KZME::SamplePtr pcm = toEncoderFormat(sample);
  if (!pcm) return false;
  const auto* pcmParam = pcm->getParam<KZME::AudioSampleParam>();
  const uint32_t channels = std::max<uint32_t>(pcmParam->format.numChannels, 1);
  const uint32_t rate = std::max<uint32_t>(pcmParam->format.sampleRate, 1);
  const uint32_t frameBytes =
      PcmFormat_BytesPerFrame(&_holder->format) * audioFrameSamplesForPayload(_holder->payloadType, _holder->format.sampleRate);
  // A 1920-byte frame at 48000 Hz mono gives 1920 * 1000 / (48000 * 2 * 1) = 20 ms.
  const uint64_t frameMs = uint64_t(frameBytes) * 1000 / (uint64_t(rate) * 2 * channels);
  const uint32_t bytes = pcm->getUsedSize();

  if (_frameBuffer.size() < _frameBufferFill + bytes) _frameBuffer.resize((size_t(_frameBufferFill) + bytes) * 2);
  if (bytes > 0) std::memcpy(_frameBuffer.data() + _frameBufferFill, pcm->getData(), bytes);
  // Must be taken before the fill grows: it is the time still waiting from earlier inputs, by
  // which the first frame starts before this input.
  const uint64_t leftoverMs = uint64_t(_frameBufferFill) * 1000 / (uint64_t(rate) * 2 * channels);
  _frameBufferFill += bytes;

  if (_frameBufferFill < frameBytes) {
    // The voice flag has to outlast the return, as this input's audio goes out in a later frame.
    if (inParam->vad != -1) _lastVad = inParam->vad;
    return true;
  }
  // One input can yield several frames or none: 50 ms into an empty buffer gives two 20 ms frames
  // and leaves 10 ms behind.
  for (uint64_t k = 0; _frameBufferFill >= frameBytes; ++k) {
    KZME::SamplePtr frame = KZME::createAudioSampleFrom(frameBytes, pcmParam);
    KZPLAT_ASSERT(frame != nullptr);
    if (!frame) return false;
    frame->writeData(0, _frameBuffer.data(), frameBytes);
    auto* frameParam = frame->getParam<KZME::AudioSampleParam>();
    // The pts belongs to the frame's first byte. Two 10 ms inputs at 1000 and 1010 make one 20 ms
    // frame: the leftover is 10, so 1010 + 0 * 20 - 10 = 1000.
    frameParam->pts_ms = inParam->pts_ms + k * frameMs - leftoverMs;
    if (inParam->vad != -1) {
      // A frame spanning two inputs counts as voice if either had it: 1 then 0 gives 1. The value
      // -1 must stay out of the OR, since all its bits are set.
      frameParam->vad = inParam->vad | (_lastVad == -1 ? 0 : _lastVad);
      _lastVad = inParam->vad;
    }
    _frameBufferFill -= frameBytes;
    // The rest moves to the front because each frame is cut from offset 0; the two ranges can
    // overlap, hence memmove.
    if (_frameBufferFill > 0) std::memmove(_frameBuffer.data(), _frameBuffer.data() + frameBytes, _frameBufferFill);

    KZME::SamplePtr encoded;
    if (encodeFrame(frame, &encoded)) {
      ++_outputCount;
      logAudioDataCount(_outName.c_str(), _outputCount);
      deliverData(encoded);
    } else {
      KZPLAT::log("ME", KZPLAT::kLogError, "Audio:: AudioEncodeProcessor::onProcessData encode frame failed");
    }
  }
  return true;
}

// Encodes outside the lock, so getStatistics does not wait for the encoder. Process count and time
// include failed encodes, while byte, output and voice counts need a non-empty result.
bool AudioEncodeProcessor::encodeFrame(const KZME::SamplePtr& frame, KZME::SamplePtr* encoded) {
  {
    KZPLAT::AutoLock lock(&_statisticsLock);
    _statistics.markProcessStart();
  }
  const uint64_t begin = KZPLAT::currentTimeMs();
  KZME::SamplePtr out = KZME::createAudioSampleFrom(kOutputBytes, frame->getParam<KZME::AudioSampleParam>());
  KZPLAT_ASSERT(out != nullptr);
  if (!out) return false;
  const int result = _holder->encoder->encode(frame, out);
  auto* param = out->getParam<KZME::AudioSampleParam>();
  param->type = _holder->payloadType;
  param->encMode = _encMode;
  {
    KZPLAT::AutoLock lock(&_statisticsLock);
    _statistics.increaseProcessCount();
    _statistics.addProcessTime(KZPLAT::currentTimeMs() - begin);
  }
  if (result != 0) {
    KZPLAT::log("ME", KZPLAT::kLogError, "Audio:: (%s) encode frame failed", _name.c_str());
    return false;
  }
  if (out->getUsedSize() == 0) {
    if (_holder->payloadType != kAudioPayloadStereo) {
      KZPLAT::log("ME", KZPLAT::kLogWarning, "Audio:: (%s) encode frame len is 0!", _name.c_str());
    }
    return false;
  }
  // Taken only after the failure returns, so a due report waits for a frame that counts. exchange
  // reads and clears in one step, so a timer tick cannot be lost in between.
  const bool reportNow = _vadReportDue.exchange(false);
  {
    KZPLAT::AutoLock lock(&_statisticsLock);
    _statistics.markProcessEnd();
    _statistics.addTotalByte(out);
    _statistics.increaseOutputCount();
    _statistics.countInputVad(param->vad != 0, reportNow);
  }
  *encoded = std::move(out);
  return true;
}

}  // namespace KZAF
