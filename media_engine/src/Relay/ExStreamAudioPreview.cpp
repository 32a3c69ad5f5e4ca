/*
 * Plays a relayed stream locally by joining a push side to a pull side: onPutData feeds the
 * adaptor stage, and onGetData makes the output stage draw from it and copies the result to the
 * playback buffer. The preview does not ask for playback in start; it registers with the render
 * source only when onStreamReceived reports a stream. start publishes the finished stages and only
 * then registers with the host, and stop goes the other way, cutting off the input before the
 * playback and the stages. Readers work on the copy that stages() returns.
 */
#include "media_engine/src/Relay/ExStreamAudioPreview.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include "kzplat/src/Log.h"
#include "media_engine/include/IExStreamHost.h"
#include "media_engine/src/Relay/StreamDispatcher.h"

namespace KZRL {

namespace {

// The object's address makes the name differ between two live previews with the same id, which
// matters because the render source handlers are registered and removed by this name. With id 7
// and an address printed as 0x1000 it is "duvoderev_7_0x1000".
std::string audioPreviewName(int32_t id, const void* self) {
  char address[32];
  std::snprintf(address, sizeof(address), "%p", self);
  return "duvoderev_" + std::to_string(id) + "_" + address;
}

}  // namespace

// Passing this from the initializer list only prints the address; no member is read before it is
// set.
ExStreamAudioPreview::ExStreamAudioPreview(int id) : _id(id), _name(audioPreviewName(id, this)) {
  KZPLAT::log("ME", KZPLAT::kLogInfo, "ExStreamAudioPreview(%p): constructed", (void*)this);
}

ExStreamAudioPreview::~ExStreamAudioPreview() {
  KZPLAT::log("ME", KZPLAT::kLogInfo, "ExStreamAudioPreview(%p): destructed", (void*)this);
  stop();
}

ExStreamAudioPreview::Stages ExStreamAudioPreview::stages() {
  std::lock_guard<std::mutex> lock(_stageMutex);
  return _stages;
}

bool ExStreamAudioPreview::isStartedForTest() {
  std::lock_guard<std::mutex> lock(_mutex);
  return _started;
}

std::shared_ptr<KZAF::AudioAdaptorProcessor> ExStreamAudioPreview::adaptorForTest() { return stages().adaptor; }

std::shared_ptr<KZAF::AudioOutputProcessor> ExStreamAudioPreview::outputForTest() { return stages().output; }

// May return null in an override: start then attaches nothing, and onGetData delivers silence.
std::shared_ptr<KZAF::AudioOutputProcessor> ExStreamAudioPreview::createOutput() {
  return std::make_shared<KZAF::AudioOutputProcessor>(_id, static_cast<KZAF::AudioOutputCallback*>(this), kOutputName);
}

void ExStreamAudioPreview::start(const KZME::ExStreamAudioPreviewParam& param) {
  std::lock_guard<std::mutex> lock(_mutex);
  if (_started) {
    KZPLAT::log("ME", KZPLAT::kLogInfo, "ExStreamAudioPreview(%p): alreay start", (void*)this);
    return;
  }
  KZPLAT::log("ME", KZPLAT::kLogInfo, "ExStreamAudioPreview(%p): started", (void*)this);
  // Kept because stop needs the same render source and start may be called with other parameters
  // later.
  _param = param;
  // The stages are built and attached in a local first, so a reader gets either none of them or
  // the finished pair.
  Stages next;
  next.adaptor = std::make_shared<KZAF::AudioAdaptorProcessor>(_id, false, uint8_t(0),
                                                               static_cast<KZAF::AudioAdaptorCallback*>(this),
                                                               kAdaptorName);
  next.output = createOutput();
  next.renderSource = _param.renderSource;
  if (next.output) next.output->attachTo(next.adaptor.get());
  // Reset before the stages are published, so no buffer can reach the adaptor ahead of it.
  next.adaptor->resetStreamReceived();
  {
    std::lock_guard<std::mutex> stageLock(_stageMutex);
    _stages = std::move(next);
  }
  _started = true;
  _host = _param.host;
  // Registered last: the first buffer may come at once and would be dropped if the stages were not
  // published yet.
  if (_host) _host->updatePreview(this);
}

void ExStreamAudioPreview::stop() {
  std::lock_guard<std::mutex> lock(_mutex);
  if (!_started) {
    KZPLAT::log("ME", KZPLAT::kLogInfo, "ExStreamAudioPreview(%p): alreay stoped", (void*)this);
    return;
  }
  KZPLAT::log("ME", KZPLAT::kLogInfo, "ExStreamAudioPreview(%p): stop", (void*)this);
  // The host first: once updatePreview returns no buffer is in delivery, so
  // no late first-stream notice can register the preview again after the
  // render source lets it go.
  if (_host) _host->updatePreview(nullptr);
  // The same choice as in onStreamReceived, so the name is removed from the source it was
  // registered with. This runs whether or not a stream ever arrived.
  KZME::AudioRenderSource* source = _param.renderSource ? _param.renderSource : KZME::getAudioRenderSource(0, 0);
  if (source) source->unregisterHandler(_name);
  Stages old;
  {
    std::lock_guard<std::mutex> stageLock(_stageMutex);
    old = std::move(_stages);
    // The move empties the two shared pointers but only copies the raw renderSource, so the
    // assignment is what clears that one.
    _stages = Stages();
  }
  // Detached outside _stageMutex, so readers are not held up; the local copy keeps both stages
  // alive for the call.
  if (old.output && old.adaptor) old.output->detachFrom(old.adaptor.get());
  // A reader still holding a copy keeps its stage until it is done.
  old = Stages();
  _started = false;
}

void ExStreamAudioPreview::onPutData(const std::string& /*sourceId*/, const std::shared_ptr<KZPLAT::Sample>& sample) {
  const std::shared_ptr<KZAF::AudioAdaptorProcessor> adaptor = stages().adaptor;
  if (adaptor && sample) adaptor->putData(sample, kRelayAudioTag);
}

void ExStreamAudioPreview::onPutLoopbackData(const std::string& /*sourceId*/,
                                             const std::shared_ptr<KZPLAT::Sample>& /*sample*/) {
  KZPLAT::log("ME", KZPLAT::kLogInfo, "ExStreamAudioPreview(%p): onPutLoopbackData - not implemented yet", (void*)this);
}

// The length counts bytes although the buffer is typed as float: 480 float samples are 1920. The
// result is true even when only silence was written.
bool ExStreamAudioPreview::onGetData(const std::string& /*sourceId*/, float* buffer, uint32_t length,
                                     const PCMFormat& format) {
  // One copy serves the whole call, so adaptor and output belong to the same start even if stop
  // runs in between.
  const Stages s = stages();
  KZME::SamplePtr data;
  if (s.output) {
    s.output->handleAudioOutFormatChanged(format);
    // A failed fill is only logged; the output stage is still asked for what it has, and the rest
    // becomes silence.
    if (s.adaptor && !s.output->fillFrom(*s.adaptor, length, KZME::renderQueuedMs())) {
      KZPLAT::log("ME", KZPLAT::kLogWarning, "AudioRecvProcChain::onGetData ana out data error!!!");
    }
    data = s.output->getData(length);
  }
  auto* dst = reinterpret_cast<uint8_t*>(buffer);
  // Checked only after the stages have run, so a call without a buffer still draws data from them.
  if (!dst) return true;
  // The destination holds exactly length bytes, whatever the stage handed out.
  uint32_t copied = 0;
  if (data && data->getData()) {
    // With length 1920 and 1280 bytes used, 1280 are copied and the last 640 zeroed; with 2560
    // used, the copy ends at 1920.
    copied = std::min(length, data->getUsedSize());
    std::memcpy(dst, data->getData(), copied);
  }
  // Zero bytes are 0.0f in every sample, which is silence.
  if (copied < length) std::memset(dst + copied, 0, length - copied);
  return true;
}

void ExStreamAudioPreview::onRequestRedundantMessagePackets(uint32_t /*ssrc*/, uint8_t /*bw*/, uint8_t /*rbw*/,
                                                            uint8_t /*num*/, uint8_t /*max*/, uint8_t /*ptime*/,
                                                            uint16_t /*repeat*/) {
  KZPLAT::log("ME", KZPLAT::kLogInfo, "ExStreamAudioPreview(%p): onRequestRedundantMessagePackets - not implemented yet",
              (void*)this);
}

void ExStreamAudioPreview::onStreamReceived() {
  KZPLAT::log("ME", KZPLAT::kLogInfo, "ExStreamAudioPreview(%p): onStreamReceived, register rdata source %s",
              (void*)this, _name.c_str());
  // Taken from the stages and not from _param, which would need _mutex, the lock stop holds while
  // it waits for a delivery to end.
  KZME::AudioRenderSource* source = stages().renderSource;
  if (source == nullptr) {
    KZPLAT::log("ME", KZPLAT::kLogWarning, "ExStreamAudioPreview(%p): no render source specified, use the default",
                (void*)this);
    source = KZME::getAudioRenderSource(0, 0);
  }
  if (source) source->registerHandler(_name, this);
}

void ExStreamAudioPreview::onActiveSpeakerChanged(uint32_t /*csrc*/) {
  KZPLAT::log("ME", KZPLAT::kLogInfo, "ExStreamAudioPreview(%p): onActiveSpeakerChanged - not implemented yet",
              (void*)this);
}

void ExStreamAudioPreview::onPacketLostReport() {
  KZPLAT::log("ME", KZPLAT::kLogInfo, "ExStreamAudioPreview(%p): onPacketLostReport - not implemented yet",
              (void*)this);
}

void ExStreamAudioPreview::onPayloadChanged(int32_t /*payloadType*/) {
  KZPLAT::log("ME", KZPLAT::kLogInfo, "ExStreamAudioPreview(%p): onPayloadChanged - not implemented yet", (void*)this);
}

void ExStreamAudioPreview::onBuzzerStateChanged(bool /*playing*/) {
  KZPLAT::log("ME", KZPLAT::kLogInfo, "ExStreamAudioPreview(%p): onBuzzerStateChanged - not implemented yet",
              (void*)this);
}

// An empty result means no time stamp is known, from either a missing adaptor or an adaptor
// without one; a time stamp of 0 is passed on as a real value.
KZPLAT::Nullable<uint32_t> ExStreamAudioPreview::getTimeStamp(uint32_t videoCsrc, bool log) {
  const std::shared_ptr<KZAF::AudioAdaptorProcessor> adaptor = stages().adaptor;
  if (!adaptor) return {};
  const std::optional<uint32_t> t = adaptor->getTimeStamp(videoCsrc, log);
  if (!t) return {};
  return *t;
}

}  // namespace KZRL
