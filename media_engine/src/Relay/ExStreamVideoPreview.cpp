/*
 * Builds and runs the decoding chain behind a preview. start makes the stages, wires them in the
 * order _decoderFramework selects (non-zero: jitter, decoder, output; zero: decoder, jitter,
 * output) and asks the host for the stream last. Frames then enter through onPutData, while the
 * decoder's notifications offer the output to the render source and pass key-frame requests back
 * to the host. stop takes this down from the feeding end. start, stop and onPutData each branch on
 * the framework and must agree on the order.
 */
#include "media_engine/src/Relay/ExStreamVideoPreview.h"

#include <cstdio>
#include <utility>

#include "kzplat/src/Log.h"
#include "media_engine/include/EngineConfig.h"
#include "media_engine/include/IExStreamHost.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/src/DeviceProxy/VideoRenderSource.h"
#include "media_engine/src/Relay/StreamDispatcher.h"
#include "media_engine/src/Video/BitstreamUtil.h"
#include "media_engine/src/Video/VideoJitterProc.h"
#include "media_engine/src/Video/VideoRenderProcessor.h"

namespace KZRL {

namespace {

// The address keeps two live previews with the same id apart: both may begin with exvstream_7_,
// but each ends in its own pointer.
std::string videoPreviewName(int32_t id, const void* self) {
  char address[32];
  std::snprintf(address, sizeof(address), "%p", self);
  return "exvstream_" + std::to_string(id) + "_" + address;
}

}  // namespace

ExStreamVideoPreview::ExStreamVideoPreview(int id) : _id(id) {
  KZME::EngineConfig::getInstance().getDecoderFramework(264, _decoderFramework);
  _name = videoPreviewName(_id, this);
  KZPLAT::log("ME", KZPLAT::kLogInfo, "ExStreamVideoPreview(%p): constructed with dectype:%d", (void*)this,
              _decoderFramework);
}

ExStreamVideoPreview::~ExStreamVideoPreview() {
  stop();
  KZPLAT::log("ME", KZPLAT::kLogInfo, "ExStreamVideoPreview(%p): destructed", (void*)this);
}

KZME::VideoRenderSource* ExStreamVideoPreview::renderSource() const {
  return _param.renderSource ? _param.renderSource : KZME::getVideoRenderSource(0, 0);
}

// The shared copy keeps the host alive while the caller uses it, even if stop clears _host
// meanwhile.
std::shared_ptr<KZME::IExStreamVideoHost> ExStreamVideoPreview::host() {
  std::lock_guard<std::mutex> lock(_hostMutex);
  return _host;
}

KZME::Processor* ExStreamVideoPreview::firstStageForTest() const {
  if (_decoderFramework != 0) return _jitter;
  return _decoder;
}

KZVF::AsyncDecoderProcessor* ExStreamVideoPreview::createDecoder(
    std::unique_ptr<KZME::VideoDecoderProcessorParam> record) {
  return KZVF::createAsyncDecoderProcessor(std::move(record), kDecoderName);
}

// Holds one frame: a newer one replaces the one still waiting, so the
// preview always shows the newest picture.
KZVF::VideoJitterProc* ExStreamVideoPreview::createJitter() { return new KZVF::VideoJitterProc(kJitterName, 0, 1); }

void ExStreamVideoPreview::start(const KZME::ExStreamVideoPreviewParam& param) {
  KZPLAT::log("ME", KZPLAT::kLogInfo, "ExStreamVideoPreview: %p param: %s", (void*)this, param.toString().c_str());
  if (_jitter || _decoder || _output) {
    // Building a second chain would orphan the running stages and leave the
    // host delivering to both.
    KZPLAT::log("ME", KZPLAT::kLogWarning, "ExStreamVideoPreview: %p already started, start refused", (void*)this);
    return;
  }
  _param = param;
  // Storing the fallback in _param lets the output stage, the later registration and the
  // unregistration in stop use the same source.
  if (_param.renderSource == nullptr) _param.renderSource = KZME::getVideoRenderSource(0, 0);

  auto record = std::make_unique<KZME::VideoDecoderProcessorParam>();
  record->debugPath = KZME::EngineConfig::getInstance().getMpDebugPath();
  record->name = kDecoderName;
  record->surface = static_cast<KZME::IDXVAVideoRender*>(_param.surface);
  record->width = static_cast<int32_t>(_param.width);
  record->height = static_cast<int32_t>(_param.height);
  record->payloadType = kDecoderPayloadType;
  // A null decoder does not fail start. With a non-zero framework the frames then end in the
  // jitter stage; with zero, onPutData finds no first stage and drops them.
  _decoder = createDecoder(std::move(record));
  if (_decoder) {
    _decoder->setCallback(this);
  } else {
    KZPLAT::log("ME", KZPLAT::kLogError, "ExStreamVideoPreview: %p no decoder", (void*)this);
  }

  _jitter = createJitter();
  _jitter->setLipSyncEnabled(false);

  _output = new KZVF::VideoOutputProcessor(_param.renderSource, _name, 0, 0, false);

  std::shared_ptr<KZME::IExStreamVideoHost> host = _param.host.empty() ? nullptr : _param.host.front();
  {
    // Set before any stage starts, since a running decoder may call onRequestIDR, which needs the
    // host.
    std::lock_guard<std::mutex> lock(_hostMutex);
    _host = host;
  }

  // Both branches attach the stages before starting them, and of jitter and decoder start the
  // downstream one first, so that it is running when the other begins to deliver.
  if (_decoderFramework != 0) {
    if (_decoder) {
      _decoder->attachTo(_jitter);
      _output->attachTo(_decoder);
      _decoder->start();
    }
    _jitter->start();
  } else {
    if (_decoder) {
      _jitter->attachTo(_decoder);
      _output->attachTo(_jitter);
    }
    _jitter->start();
    if (_decoder) _decoder->start();
  }

  // Comes last because frames may arrive on the receiver thread as soon as the host knows this
  // receiver, and onPutData needs the first stage in place.
  if (host) {
    KZME::ExStreamVideoRequest request;
    request.isPreview = true;
    request.width = _param.width;
    request.height = _param.height;
    request.bitrate = _param.bitrate;
    request.layers = _param.layers;
    request.framerate = _param.framerate;
    request.arbitraryResolution = _param.arbitraryResolution;
    host->requestStream(this, request);
  }
}

void ExStreamVideoPreview::stopJitter() {
  if (!_jitter) return;
  _jitter->stop();
  delete _jitter;
  _jitter = nullptr;
}

void ExStreamVideoPreview::stopDecoder() {
  if (!_decoder) return;
  _decoder->setCallback(nullptr);
  _decoder->stop();
  delete _decoder;
  _decoder = nullptr;
}

void ExStreamVideoPreview::stop() {
  KZME::VideoRenderSource* source = renderSource();
  std::shared_ptr<KZME::IExStreamVideoHost> host;
  {
    std::lock_guard<std::mutex> lock(_hostMutex);
    // After the swap, new key-frame requests find no host. The release below runs outside
    // _hostMutex, so a decoder thread calling host() is not blocked while the release waits for a
    // delivery.
    host.swap(_host);
  }
  // Releasing waits for a delivery in progress: no frame reaches a stage
  // after this.
  if (host) host->releaseStream(this);

  // A stage keeps pointers only to its downstreams: stopping each (its
  // thread joined) before it goes, upstream first, leaves nothing that
  // could deliver into a deleted stage.
  if (_decoderFramework != 0) {
    stopJitter();
    stopDecoder();
  } else {
    stopDecoder();
    stopJitter();
  }
  if (_output) {
    // The source was given the _output pointer at registration, so the name is withdrawn before
    // the stage is deleted.
    if (source) source->unRegisterHandler(_name);
    delete _output;
    _output = nullptr;
  }
  // Without this reset, a restart that reports the same stream, say SSRC 3000 at 640x360, would
  // match the old record in onVideoStreamInfoUpdated and the new output would not be registered.
  _streamInfo = StreamInfo();
}

void ExStreamVideoPreview::setPtsSource(KZME::IPtsSource* source) {
  // The binding is made on the jitter stage itself, so a call before start does nothing and each
  // start needs a new one.
  if (_jitter) _jitter->bindAudioPtsSource(source);
}

void ExStreamVideoPreview::onPutData(const std::string& /*sourceId*/, const std::shared_ptr<KZPLAT::Sample>& sample) {
  if (!sample) return;
  if (KZVF::isH264KeyFrame(sample->getData(), sample->getUsedSize())) {
    const auto* param = dynamic_cast<const KZME::VideoSampleParam*>(sample->getParam());
    KZPLAT::log("ME", KZPLAT::kLogInfo, "ExStreamVideoPreview: %p received IDR for ssrc:%u", (void*)this,
                param ? param->ssrc : 0u);
  }
  // Same choice as the wiring in start. The cast gives both branches a common pointer type, and a
  // null stage drops the frame.
  KZME::Processor* first = _decoderFramework != 0 ? static_cast<KZME::Processor*>(_jitter) : _decoder;
  if (first) first->putData(sample, kRelayVideoTag);
}

void ExStreamVideoPreview::onVideoStreamInfoUpdated(KZME::VideoStreamInfo info) {
  KZPLAT::log("ME", KZPLAT::kLogInfo, "ExStreamVideoPreview: %p onVideoInfoChanged, ssrc:%u, csrc:%u, %ux%u",
              (void*)this, info.ssrc, info.csrc, unsigned(info.width), unsigned(info.height));
  const StreamInfo next{info.ssrc, info.csrc, info.width, info.height};
  // A repeated report stops here; SSRC 3000 going from 640x360 to 1280x720 goes on and registers
  // the output again with the new size.
  if (next == _streamInfo) return;
  KZPLAT::log("ME", KZPLAT::kLogInfo,
              "ExStreamVideoPreview: %p stream (ssrc:%u, csrc:%u, %ux%u) -> (ssrc:%u, csrc:%u, %ux%u)", (void*)this,
              _streamInfo.ssrc, _streamInfo.csrc, _streamInfo.width, _streamInfo.height, next.ssrc, next.csrc,
              next.width, next.height);
  _streamInfo = next;
  KZPLAT::log("ME", KZPLAT::kLogInfo,
              "ExStreamVideoPreview: %p onVideoInfoChanged, call RS registerHandler to fire the onVideoSinkRequested "
              "evt",
              (void*)this);
  KZME::VideoRenderSource* source = renderSource();
  if (source) {
    source->registerHandler(_name, _output, _id, info.width, info.height, info.origWidth, info.origHeight, 0);
  }
}

void ExStreamVideoPreview::onRequestIDR(uint32_t /*ssrc*/) {
  if (std::shared_ptr<KZME::IExStreamVideoHost> h = host()) h->requestIDR(this);
}

void ExStreamVideoPreview::onDecoderDelay(int /*delayMs*/) {
  KZPLAT::log("ME", KZPLAT::kLogInfo, "ExStreamVideoPreview: ignore decoder delay");
}

}  // namespace KZRL
