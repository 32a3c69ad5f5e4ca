/*
 * Passes relayed media from the RTP receiver's thread to the registered consumers. Audio has two
 * fixed slots, sender and preview, while video looks up receivers by the SSRC each frame carries.
 * In both classes one mutex covers the delivery as well as the update operations, so an update
 * waits until a running delivery has finished.
 */
#include "media_engine/src/Relay/StreamDispatcher.h"

#include <cstring>

#include "kzplat/src/Log.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/src/DeviceProxy/AudioCaptureSink.h"
#include "media_engine/src/DeviceProxy/VideoCaptureSink.h"
#include "media_engine/src/Video/BitstreamUtil.h"

namespace KZRL {

const char* const kRelayAudioTag = "duvoderev";
const char* const kRelayVideoTag = "exvstream";

namespace {

// The first nine buffers and every hundredth.
bool isRelayBufferLogged(uint64_t count) { return count < 10 || count % 100 == 0; }

}  // namespace

AudioStreamDispatcher::AudioStreamDispatcher(const std::string& name) : KZME::Processor(name) {}

AudioStreamDispatcher::~AudioStreamDispatcher() = default;

void AudioStreamDispatcher::putData(const KZME::SamplePtr& sample, const std::string& /*fromName*/) {
  // fetch_add returns the old value, so the first buffer counts as 1; null samples are counted
  // too. Buffer 9 is logged, 10 is not, 100 is again.
  const uint64_t count = _counter.fetch_add(1, std::memory_order_relaxed) + 1;
  const bool logged = isRelayBufferLogged(count);
  if (logged) {
    KZPLAT::log("ME", KZPLAT::kLogInfo, "AudioStreamDispatcher: received buffer %llu", (unsigned long long)count);
  }
  if (!sample) return;
  const auto* param = dynamic_cast<const KZME::AudioSampleParam*>(sample->getParam());

  KZPLAT::AutoLock lock(&_mutex);
  // Redundant blocks repeat earlier frames: the send path wants each frame once.
  if (_sender && param && !param->isRdt) {
    if (logged) {
      KZPLAT::log("ME", KZPLAT::kLogInfo, "AudioStreamDispatcher: dispatch buffer %llu to sender:%p",
                  (unsigned long long)count, (void*)_sender);
    }
    // The whole payload: Opus frames run up to 1275 bytes, and a cut frame
    // would reach the call corrupted.
    const uint32_t length = sample->getUsedSize();
    KZME::SamplePtr copy = KZME::createAudioSampleFrom(length, param);
    // The order matters: the used size is set only after the bytes are written. An empty payload
    // skips the write and still goes out as an empty copy. A failure costs only the sender this
    // frame; the preview below still gets it.
    if (copy && (length == 0 || copy->writeData(0, sample->getData(), length)) && copy->setUsedSize(length)) {
      auto* copyParam = copy->getParam<KZME::AudioSampleParam>();
      // Describes the copy as one undivided block: for 120 bytes both lengths are 120 and the
      // offset is 0.
      copyParam->primaryLength = length;
      copyParam->secondaryLength = length;
      copyParam->secondaryOffset = 0;
      _sender->onPutData(kRelayAudioTag, copy);
    } else {
      KZPLAT::log("ME", KZPLAT::kLogError, "AudioStreamDispatcher: no buffer for %u bytes", length);
    }
  }
  // Unlike the sender, the preview also gets redundant blocks and samples without audio
  // parameters.
  if (_preview) {
    if (logged) {
      KZPLAT::log("ME", KZPLAT::kLogInfo, "AudioStreamDispatcher: dispatch buffer %llu to preview:%p",
                  (unsigned long long)count, (void*)_preview);
    }
    _preview->onPutData(kRelayAudioTag, sample);
  }
}

void AudioStreamDispatcher::updateSender(KZME::IAudioPutHandler* sender) {
  KZPLAT::AutoLock lock(&_mutex);
  _sender = sender;
  KZPLAT::log("ME", KZPLAT::kLogDebug, "AudioStreamDispatcher::updateSender %p", (void*)sender);
}

void AudioStreamDispatcher::updatePreview(KZME::IAudioPutHandler* preview) {
  KZPLAT::AutoLock lock(&_mutex);
  _preview = preview;
  KZPLAT::log("ME", KZPLAT::kLogDebug, "AudioStreamDispatcher::updatePreview %p", (void*)preview);
}

VideoStreamDispatcher::VideoStreamDispatcher(const std::string& name) : KZME::Processor(name) {}

VideoStreamDispatcher::~VideoStreamDispatcher() = default;

void VideoStreamDispatcher::putData(const KZME::SamplePtr& sample, const std::string& /*fromName*/) {
  if (!sample) return;
  const auto* param = dynamic_cast<const KZME::VideoSampleParam*>(sample->getParam());
  // Without video parameters there is no SSRC to route by, so the sample is dropped.
  if (!param) return;
  const uint32_t ssrc = param->ssrc;
  if (KZVF::isH264KeyFrame(sample->getData(), sample->getUsedSize())) {
    KZPLAT::log("ME", KZPLAT::kLogInfo, "VideoStreamDispatcher(%p): received IDR for ssrc:%u", (void*)this, ssrc);
  }
  KZPLAT::AutoLock lock(&_mutex);
  // The map is keyed by receiver, so each entry is checked: with two receivers on 3000 and one on
  // 3001, a frame for 3000 reaches the first two. An SSRC nobody asked for matches nothing and the
  // frame goes no further.
  for (const auto& entry : _dispatchMap) {
    if (entry.second == ssrc) entry.first->onPutData(kRelayVideoTag, sample);
  }
}

void VideoStreamDispatcher::updateDispatchMap(const DispatchMap& dispatchMap) {
  KZPLAT::AutoLock lock(&_mutex);
  // Replaces the whole map rather than merging: a receiver absent from the new one gets no more
  // frames, and an empty map ends delivery.
  _dispatchMap = dispatchMap;
  KZPLAT::log("ME", KZPLAT::kLogInfo, "VideoStreamDispatcher(%p): update dispatch map", (void*)this);
}

}  // namespace KZRL
