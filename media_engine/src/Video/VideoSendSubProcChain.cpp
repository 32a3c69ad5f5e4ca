/*
 * Builds and runs the pipeline of one sent SSRC: an optional resampler, an optional encoder and a
 * packet sender, chosen by the flags in the parameters. The constructor links them back to front
 * and starts their threads, but pictures pass only after start() has registered with the capture
 * sink. From then on the sink calls onPutData, which hands the picture to the front stage, and
 * each stage delivers to the next until packets reach the shared downstream stages. The atomic
 * _started is the gate between the sink's deliveries and the control calls. The stages are owned
 * by _stages, and the typed pointers beside it are only aliases.
 */
#include "media_engine/src/Video/VideoSendSubProcChain.h"

#include <cinttypes>
#include <mutex>
#include <utility>

#include "kzplat/src/Assert.h"
#include "kzplat/src/Log.h"
#include "kzplat/src/Clock.h"
#include "media_engine/include/EngineConfig.h"
#include "media_engine/include/IProcChainCallbacks.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/src/Network/PacketSendProcessor.h"
#include "media_engine/src/Transport/KZNetworkProcessor.h"
#include "media_engine/src/Transport/KZPacketSendProcessor.h"
#include "media_engine/src/Video/MfxSession.h"
#include "media_engine/src/Video/VideoResampleProcessor.h"

namespace KZVF {

namespace {

constexpr const char* kSendSubChainLogTag = "ME";

// One lock guards both factory overrides below, the encoder's and the sender's. Being a
// function-local static, it is constructed on first use, whatever the order of static
// initialisation.
std::mutex& encoderFactoryLock() {
  static std::mutex lock;
  return lock;
}

// An empty function means no override, and the built-in encoder is created.
VideoSendSubProcChain::EncoderFactory& encoderFactoryOverride() {
  static VideoSendSubProcChain::EncoderFactory factory;
  return factory;
}

// Registration keys must differ between sub-chains of the same SSRC and
// chain (a rebuilt stream registers again before the sink forgets nothing).
std::atomic<uint64_t> nextSubChainSerial{1};

// The result doubles as the suffix of stage names: SSRC 1234 in a chain named "_a" gives "1234_a".
std::string subChainName(uint32_t ssrc, const std::string& chainName) {
  return std::to_string(static_cast<long>(ssrc)) + chainName;
}

// Null when the stream is not in param. Callers copy what they want to keep into _stream, so the
// pointer need not outlive param.
const KZME::VideoSendStreamParam* findStreamBySsrc(const KZME::VideoSendParam& param, uint32_t ssrc) {
  return param.findStream(static_cast<int>(ssrc));
}

VideoSendSubProcChain::SenderFactory& senderFactoryOverride() {
  static VideoSendSubProcChain::SenderFactory factory;
  return factory;
}

}  // namespace

// Takes effect for sub-chains built afterwards, since the override is read while a sender is
// created. Passing an empty function restores the built-in senders.
void VideoSendSubProcChain::setSenderFactoryForTest(SenderFactory factory) {
  std::lock_guard<std::mutex> lock(encoderFactoryLock());
  senderFactoryOverride() = std::move(factory);
}

std::unique_ptr<KZNW::IPacketSendProcessor> VideoSendSubProcChain::makeSender(
    bool privateSender, const std::string& name, std::unique_ptr<KZME::RtpSendProcessorParam> param) {
  // The override is copied under the lock and called outside it. The mutex is not recursive, so a
  // factory that itself sets an override would deadlock if it were called with the lock held.
  SenderFactory factory;
  {
    std::lock_guard<std::mutex> lock(encoderFactoryLock());
    factory = senderFactoryOverride();
  }
  if (factory) return factory(privateSender, name, std::move(param));
  if (privateSender) return std::make_unique<KZNW::KZPacketSendProcessor>(name, std::move(param), 1);
  return std::make_unique<KZNW::PacketSendProcessor>(name, std::move(param), 1);
}

void VideoSendSubProcChain::setEncoderFactoryForTest(EncoderFactory factory) {
  std::lock_guard<std::mutex> lock(encoderFactoryLock());
  encoderFactoryOverride() = std::move(factory);
}

// Stages are created in reverse order of the data path, because pushFront links a new stage to the
// one already in front. Each is started as soon as it is linked, so the stage it delivers to is
// running before it can produce anything. If ssrc has no entry in param, the constructor returns
// with no stage built. The handler key is the name plus a process-wide serial, for example
// "1234_a" and 7 give "1234_a7"; it reads _name, which therefore has to stay declared ahead of
// _handlerKey in the class.
VideoSendSubProcChain::VideoSendSubProcChain(const std::string& chainName, uint32_t ssrc,
                                             const KZME::VideoSendParam& param, KZME::VideoCaptureSink* dataSource,
                                             KZME::Processor* downstream,
                                             KZME::IVideoSendProcChainCallbacks* callbacks,
                                             KZNW::KZNetworkProcessor* networkProcessor)
    : _ssrc(ssrc),
      _name(subChainName(ssrc, chainName)),
      _handlerKey(_name + std::to_string(nextSubChainSerial.fetch_add(1))),
      _basic(param.basic),
      _dataSource(dataSource),
      _networkProcessor(networkProcessor),
      _callbacks(callbacks) {
  const KZME::VideoSendStreamParam* stream = findStreamBySsrc(param, ssrc);
  KZPLAT_ASSERT(stream != nullptr);
  if (stream == nullptr) return;
  _stream = *stream;
  const std::string& mediaId = param.basic.name;
  const bool external = param.basic.dumpSideExternal != 0;
  const bool mainSession = param.basic.sessionID == 1;
  // Applied before a stage is started, so its thread does not see these plain fields change.
  auto markStage = [&](KZME::ThreadedProcessor* stage) {
    stage->_dumpSideExternal = external;
    stage->_dumpKindAlternate = !mainSession;
  };

  if (param.flags & kVideoSendFlagPrivate) {
    KZPLAT::log(kSendSubChainLogTag, KZPLAT::kLogInfo, "VideoSendSubProcChain create kzrtp send controller");
    auto record = senderParam(param, *stream, true, false);
    // The record is moved into the sender on the next step, so a copy is kept for the update()
    // call further down.
    const KZME::RtpSendProcessorParam settings = *record;
    auto sender = makeSender(true, mediaId + "_kzRtpT" + _name, std::move(record));
    if (!sender) {
      KZPLAT::log(kSendSubChainLogTag, KZPLAT::kLogError, "VideoSendSubProcChain create kzrtp send controller error");
    } else {
      markStage(sender.get());
      if (downstream) sender->addDownstream(downstream);
      // The network processor gets the packets in addition to downstream, if both are given. It is
      // started before the sender so that the first packet finds it running. It is not owned here,
      // and this class does not stop it.
      if (_networkProcessor) {
        sender->addDownstream(_networkProcessor);
        _networkProcessor->start();
      }
      sender->update(&settings, &param.basic);
      sender->setBitrate(pacedBitrate(param, *stream), false);
      // The raw alias is taken before the move, which leaves the local pointer empty.
      _sender = sender.get();
      pushFront(std::move(sender));
      _sender->start();
    }
  }
  if (param.flags & kVideoSendFlagRtpSender) {
    KZPLAT::log(kSendSubChainLogTag, KZPLAT::kLogInfo, "VideoSendSubProcChain crate rtp send controller");
    auto record = senderParam(param, *stream, false, false);
    const KZME::RtpSendProcessorParam settings = *record;
    auto sender = makeSender(false, mediaId + "_rtp" + _name, std::move(record));
    if (sender) {
      markStage(sender.get());
      if (downstream) sender->addDownstream(downstream);
      sender->update(&settings, &param.basic);
      sender->setBitrate(pacedBitrate(param, *stream), false);
      _sender = sender.get();
      pushFront(std::move(sender));
      _sender->start();
    }
  }
  if (param.flags & kVideoSendFlagEncoder) {
    KZPLAT::log(kSendSubChainLogTag, KZPLAT::kLogInfo, "VideoSendSubProcChain crate encoder controller");
    KZME::VideoEncoderProcessorParam record = encoderParam(param, *stream);
    EncoderFactory factory;
    {
      std::lock_guard<std::mutex> lock(encoderFactoryLock());
      factory = encoderFactoryOverride();
    }
    const std::string name = mediaId + "_vEnc" + _name;
    // Either creator returns a raw pointer whose ownership passes to this code; the unique_ptr
    // given to pushFront takes it over.
    EncoderProcessor* encoder = factory ? factory(&record, name) : createEncoderProcessor(&record, name);
    if (encoder == nullptr) {
      KZPLAT::log(kSendSubChainLogTag, KZPLAT::kLogError, "VideoSendSubProcChain create encoderprocessor is null");
    } else {
      markStage(encoder);
      // Set before the encoder starts, so that a scene change found in the first pictures is not
      // lost.
      encoder->setCallback(this);
      _encoder = encoder;
      pushFront(std::unique_ptr<KZME::ThreadedProcessor>(encoder));
      _encoder->start();
    }
  }
  if (param.flags & kVideoSendFlagResampler) {
    KZPLAT::log(kSendSubChainLogTag, KZPLAT::kLogInfo, "VideoSendSubProcChain crate resampler controller");
    KZME::VideoResampleProcessorParam record;
    // Content streams are not cropped; other streams may be.
    record.crop = !stream->contentStream;
    record.arbitraryResolution = stream->arbitraryResolution;
    record.width = stream->width;
    record.height = stream->height;
    record.ssrc = ssrc;
    record.skip = resamplerSkip(*stream);
    auto resampler = std::make_unique<VideoResampleProcessor>(record, mediaId + "_rsp" + _name);
    markStage(resampler.get());
    _resampler = resampler.get();
    pushFront(std::move(resampler));
    _resampler->start();
  }
  // The front is the resampler if there is one, otherwise the encoder, otherwise the sender. With
  // no stage at all it is null, and onPutData drops what it gets.
  _firstStage = _stages.empty() ? nullptr : _stages.front().get();
  // The camera does not wait for us: on a starved machine its pictures would
  // queue here without end, each 1.4 MB at 720p and older by the time it is
  // worked on. The newest are the ones worth sending.
  if (_firstStage) _firstStage->boundWaitingSamples(kMaxWaitingPictures);
  // The stage threads already run at this point, but no picture is let in until start().
  _started.store(false, std::memory_order_release);
}

VideoSendSubProcChain::~VideoSendSubProcChain() {
  // Unregisters from the sink first, so that no new picture can enter while the stages are being
  // stopped.
  stop();
  // Every stage stops before any is deleted: an encoder still running would
  // otherwise deliver into a sender that is gone.
  for (auto& stage : _stages) stage->stop();
  // These point into _stages and are cleared before their targets go. The loop below then deletes
  // from the front, so a stage is gone before the one it delivers to.
  _firstStage = nullptr;
  _resampler = nullptr;
  _encoder = nullptr;
  _sender = nullptr;
  while (!_stages.empty()) _stages.pop_front();
}

// Takes ownership and makes the old front the new stage's downstream. Pushing sender, encoder,
// resampler in that order gives resampler -> encoder -> sender. A null stage is logged and leaves
// the chain unchanged where the assertion does not abort.
void VideoSendSubProcChain::pushFront(std::unique_ptr<KZME::ThreadedProcessor> stage) {
  if (!stage) {
    KZPLAT::log(kSendSubChainLogTag, KZPLAT::kLogError, "subprocChainPushFront with invalid controller");
    KZPLAT_ASSERT(false);
    return;
  }
  if (!_stages.empty()) stage->addDownstream(_stages.front().get());
  _stages.push_front(std::move(stage));
}

// Type 2 needs a hardware session and falls back to type 5 without one; other types pass through.
// The stored _stream keeps the requested type, and the comparisons with type 3 elsewhere are
// unaffected, since this mapping neither produces nor removes 3.
int VideoSendSubProcChain::effectiveEncoderType(const KZME::VideoSendStreamParam& stream) const {
  if (stream.encoderType == 2 && !isHardwareMfxSessionAvailable()) return 5;
  return stream.encoderType;
}

// Codec 265 has the fixed payload type 98, others the local type from _basic. As it reads the
// member and not the caller's parameters, _basic must be current before encoderParam or
// senderParam is called.
int VideoSendSubProcChain::payloadType(const KZME::VideoSendStreamParam& stream) const {
  return stream.codec == 265 ? 98 : _basic.localPayloadType;
}

bool VideoSendSubProcChain::resamplerSkip(const KZME::VideoSendStreamParam& stream) const {
  const int type = effectiveEncoderType(stream);
  if (type != stream.encoderType) {
    KZPLAT::log(kSendSubChainLogTag, KZPLAT::kLogWarning,
                "VideoSendSubProcChain(%u): no hardware encoder session, encoder type %d runs as %d", _ssrc,
                stream.encoderType, type);
  }
  // Scaling is skipped for codec 264 on encoder type 2, or when the source is in mode 3. The
  // effective type counts: a 264 stream that asks for type 2 but runs as 5 is resampled, unless
  // the source's mode says otherwise.
  const bool skip = (stream.codec == 264 && type == 2) || (_dataSource && _dataSource->getMode() == 3);
  return skip;
}

// Returns 0 when the stream opts out of pacing or send control is unset, otherwise the stream's
// total bitrate.
uint32_t VideoSendSubProcChain::pacedBitrate(const KZME::VideoSendParam& param,
                                             const KZME::VideoSendStreamParam& stream) const {
  if (stream.noPacing || param.sendControl.changed == 0) return 0;
  return stream.getTotalBitrate();
}

// Used both to create the encoder and to reconfigure it, so the two cannot drift apart.
KZME::VideoEncoderProcessorParam VideoSendSubProcChain::encoderParam(const KZME::VideoSendParam& param,
                                                                     const KZME::VideoSendStreamParam& stream) const {
  KZME::VideoEncoderProcessorParam record;
  VideoEncoderParameter& e = record.encoderParam;
  e.encoderType = effectiveEncoderType(stream);
  // Just the first host is handed on, as a pointer that the record does not own.
  e.host = stream.hosts.empty() ? nullptr : stream.hosts.front();
  e.algorithmType = payloadType(stream);
  int layer = 0;
  // Layers beyond the encoder's fixed array are ignored, which keeps the write in bounds. Entries
  // without a layer keep the record's defaults.
  for (const KZME::VideoSendLayerParam& l : stream.layers) {
    if (layer >= VideoEncoderParameter::kLayers) break;
    e.bitRate[layer++] = static_cast<int32_t>(l.bitrate);
  }
  e.height = stream.height;
  e.width = stream.width;
  e.frameRate = stream.getMaxFrameRate();
  // algorithmType holds the payload type, so the profile follows from the payload number: 106 and
  // 111 select high profile, while codec 265 with its 98 does not.
  e.highProfile = e.algorithmType == 106 || e.algorithmType == 111;
  e.multiSlice = false;
  e.highQualityI = false;
  e.rateControl = true;
  e.enableBFrame = false;
  e.videoPackMode = stream.packMode;
  e.isContentStream = stream.contentStream;
  e.contentScene = stream.sceneMode;
  // Turns a period in seconds into a count of frames, dropping the fraction: 2 at 15 fps gives 30,
  // and 1 at 7.5 fps gives 7.
  e.intraPeriod = static_cast<int32_t>(static_cast<float>(stream.intraPeriod) * e.frameRate);
  e.recordingStream = param.recordingStream;
  e.enableHighQualityVbr = param.enableHighQualityVbr;
  e.enableHighBw = param.enableHighBw;
  e.enableCbr = param.basic.enableCBR;
  e.arbitraryResolution = stream.arbitraryResolution;
  record.factoryText = KZME::EngineConfig::getInstance().getMpDebugPath();
  record.chainName = _name;
  record.ssrc = _ssrc;
  return record;
}

// forUpdate changes two fields. At creation a private sender gets the local payload type and the
// retransmit setting is filled in; in an update the payload type is the remote one and the
// retransmit setting keeps the record's default. Codec 265 sends 98 in either case.
std::unique_ptr<KZME::RtpSendProcessorParam> VideoSendSubProcChain::senderParam(
    const KZME::VideoSendParam& param, const KZME::VideoSendStreamParam& stream, bool privateSender,
    bool forUpdate) const {
  auto record = std::make_unique<KZME::RtpSendProcessorParam>();
  const KZME::BasicParam& basic = param.basic;
  record->ssrc = _ssrc;
  record->csrc = static_cast<uint32_t>(stream.secondId);
  record->dropZeroCsrc = true;
  record->keepAliveInterval = 20;
  record->cid = static_cast<uint16_t>(basic.remoteRtpChannelId);
  record->localPayloadType = static_cast<uint16_t>(payloadType(stream));
  if (stream.codec == 265) {
    record->sendPayloadType = 98;
  } else {
    record->sendPayloadType =
        static_cast<uint16_t>(privateSender && !forUpdate ? basic.localPayloadType : basic.remotePayloadType);
  }
  record->mediaId = _name;
  record->unusedFlag = basic.cidEnable;
  if (!forUpdate) record->retransmitEnabled = basic.enableFullRetrans ? 1 : 0;
  record->maxSendDelay = basic.maxPacketSendingQueueLen;
  return record;
}

// A null sink is accepted, so a sub-chain can be started without a source. Size and frame rate
// come from _stream, which must already hold the current settings.
void VideoSendSubProcChain::registerWith(KZME::VideoCaptureSink* sink) {
  if (sink == nullptr) return;
  const float frameRate = _stream.getMaxFrameRate();
  sink->registerHandler(_handlerKey, this, _stream.width, _stream.height, frameRate);
  KZPLAT::log(kSendSubChainLogTag, KZPLAT::kLogInfo, "register data source:%s, (%ux%u) %.1fps", _handlerKey.c_str(),
              static_cast<unsigned>(_stream.width), static_cast<unsigned>(_stream.height),
              static_cast<double>(frameRate));
}

void VideoSendSubProcChain::start() {
  if (isStarted()) return;
  KZPLAT::log(kSendSubChainLogTag, KZPLAT::kLogInfo, "start sub procChain (ssrc = %u)", _ssrc);
  // Encoder type 3 takes no pictures from the sink; its encoder is started directly instead. For
  // the other types a picture that arrives between registration and the store below is dropped by
  // onPutData.
  if (_stream.encoderType != 3) registerWith(_dataSource);
  _started.store(true, std::memory_order_release);
  if (_stream.encoderType == 3 && _encoder) _encoder->start();
  KZPLAT::log(kSendSubChainLogTag, KZPLAT::kLogInfo, "start sub procChain (ssrc = %u) success", _ssrc);
}

void VideoSendSubProcChain::stop() {
  if (!isStarted()) return;
  KZPLAT::log(kSendSubChainLogTag, KZPLAT::kLogInfo, "stop sub procChain (ssrc = %u)", _ssrc);
  if (_stream.encoderType != 3 && _dataSource) {
    // Waits for a delivery in progress; onPutData takes no lock of ours.
    _dataSource->unregisterHandler(_handlerKey);
    KZPLAT::log(kSendSubChainLogTag, KZPLAT::kLogInfo, "unregister data source:%s", _handlerKey.c_str());
  }
  _started.store(false, std::memory_order_release);
  // The sender's thread keeps running after stop(), so a probe in progress has to be ended
  // explicitly.
  if (_sender) _sender->enableProbe(false, 0, 0, false, 0);
  // Only a type 3 encoder is halted. Otherwise the stages stay up and idle, and a later start()
  // merely registers again.
  if (_stream.encoderType == 3 && _encoder) _encoder->stop();
  KZPLAT::log(kSendSubChainLogTag, KZPLAT::kLogInfo, "stop sub procChain (ssrc = %u) success", _ssrc);
}

// Called by the sink, possibly while a control call runs on the chain's queue. It therefore relies
// on the atomic _started and takes no lock, which lets unregisterHandler wait for it without a
// deadlock.
void VideoSendSubProcChain::onPutData(const std::string& sourceId, const std::shared_ptr<KZPLAT::Sample>& sample) {
  const bool described = sample && sample->getParam<KZME::VideoSampleParam>() != nullptr;
  KZPLAT_ASSERT(described);
  if (!described) return;
  if (!isStarted() || _firstStage == nullptr) return;
  const uint64_t count = _inputCount.fetch_add(1, std::memory_order_relaxed);
  // Logs often at first and rarely later: counts 0, 30, up to 270, then 900, 1800 and so on. Count
  // 300 matches neither half.
  if ((count < 300 && count % 30 == 0) || (count > 300 && count % 900 == 0)) {
    KZPLAT::log(kSendSubChainLogTag, KZPLAT::kLogInfo, "PVTX_SubProcChain(%u): input %" PRIu64 "th frames", _ssrc,
                count);
  }
  _firstStage->putData(sample, "captureInput");
}

// Forwarded on the encoder's calling thread. The scene is converted to unsigned, so -1 would
// arrive as 4294967295.
void VideoSendSubProcChain::onContentSceneChanged(uint32_t ssrc, int32_t scene) {
  if (_callbacks) _callbacks->onContentSceneChanged(ssrc, static_cast<uint32_t>(scene));
}

// Reconfigures the stages that exist; changed flags do not add or remove one, which takes a new
// sub-chain. If the stream is missing from param, nothing is changed.
void VideoSendSubProcChain::update(const KZME::VideoSendParam& param) {
  const KZME::VideoSendStreamParam* stream = findStreamBySsrc(param, _ssrc);
  KZPLAT_ASSERT(stream != nullptr);
  if (stream == nullptr) return;
  // Closes the gate while settings change, so pictures arriving meanwhile are dropped instead of
  // meeting half-applied parameters. The old state is kept for the end of the method.
  const bool wasStarted = _started.exchange(false, std::memory_order_acq_rel);
  // Must come before the encoder and sender records are built, because payloadType reads _basic.
  _basic = param.basic;
  if (_resampler) {
    const bool skip = resamplerSkip(*stream);
    KZPLAT::log(kSendSubChainLogTag, KZPLAT::kLogInfo, "VideoSendSubProcChain updateResampleProcessor isSkip = %d",
                skip ? 1 : 0);
    _resampler->setResamplerParam(stream->width, stream->height, skip, !stream->contentStream,
                                  stream->arbitraryResolution);
  }
  if (_encoder) _encoder->reconfigEncoder(encoderParam(param, *stream).encoderParam);
  if (_sender) {
    _sender->setBitrate(pacedBitrate(param, *stream), false);
    const auto record = senderParam(param, *stream, param.flags & kVideoSendFlagPrivate, true);
    _sender->update(record.get(), &param.basic);
  }
  _stream = *stream;
  // The handler is registered only while started, so a stopped sub-chain has nothing to update;
  // start() will register with the new _stream.
  if (wasStarted && _stream.encoderType != 3 && _dataSource) {
    KZPLAT::log(kSendSubChainLogTag, KZPLAT::kLogInfo, "update source id in VideoSendSubProcChain, id=%s",
                _handlerKey.c_str());
    _dataSource->updateHandler(_handlerKey, this, _stream.width, _stream.height, _stream.getMaxFrameRate());
  }
  // Restores the earlier state, so updating a stopped sub-chain does not start it.
  _started.store(wasStarted, std::memory_order_release);
}

// A request for a stopped sub-chain starts it first, so a key-frame request is also a way to bring
// a stream up. Without an encoder nothing more happens.
void VideoSendSubProcChain::requestIDR(bool fromSend) {
  if (!isStarted()) {
    KZPLAT::log(kSendSubChainLogTag, KZPLAT::kLogInfo, "request IDR ssrc = %u, start subprocChain", _ssrc);
    start();
  }
  if (_encoder) {
    KZPLAT::log(kSendSubChainLogTag, KZPLAT::kLogInfo, "request IDR ssrc = %u success", _ssrc);
    _encoder->requestKeyFrame(fromSend, true);
  }
}

void VideoSendSubProcChain::changeDataSource(int sourceId) {
  KZPLAT::log(kSendSubChainLogTag, KZPLAT::kLogInfo, "change sub procChain data source %d state %d", sourceId,
              isStarted() ? 1 : 0);
  if (_stream.encoderType == 3) return;
  KZME::VideoCaptureSink* sink = KZME::getVideoCaptureSink(0, sourceId);
  // A stopped sub-chain just remembers the new sink for start(). With the same sink the
  // registration is left alone. On a real change the old sink is left before the new one is
  // joined, so pictures of two sources do not mix.
  if (isStarted() && sink != _dataSource) {
    KZPLAT::log(kSendSubChainLogTag, KZPLAT::kLogInfo, "change data source");
    if (_dataSource) {
      _dataSource->unregisterHandler(_handlerKey);
      KZPLAT::log(kSendSubChainLogTag, KZPLAT::kLogInfo, "unregister data source:%s", _handlerKey.c_str());
    }
    registerWith(sink);
  }
  _dataSource = sink;
}

// Enabling is refused while stopped, but disabling still goes through, so a probe can be ended in
// either state.
void VideoSendSubProcChain::enableProbe(bool enable, uint32_t bandwidth, uint32_t a, bool b, uint64_t c) {
  if (!isStarted() && enable) {
    KZPLAT::log(kSendSubChainLogTag, KZPLAT::kLogWarning, "enableProbe not start");
  } else if (_sender) {
    _sender->enableProbe(enable, bandwidth, static_cast<uint16_t>(a), b, c);
  } else {
    KZPLAT::log(kSendSubChainLogTag, KZPLAT::kLogWarning, "enableProbe no sender");
  }
}

// Not tied to _started: the sender lives on after stop() and can still be asked for packets it
// sent earlier. Without a sender the request is dropped, as in rtpRetransmit below.
void VideoSendSubProcChain::retransmit(const std::vector<uint16_t>& sequences) {
  if (_sender) _sender->retransmit(sequences);
}

void VideoSendSubProcChain::rtpRetransmit(const std::vector<uint16_t>& sequences) {
  if (_sender) _sender->rtpRetransmit(sequences);
}

void VideoSendSubProcChain::setTcp(bool useTcp) {
  // The senders have no TCP switch of their own: the socket stage and the
  // RTCP session carry it.
  (void)useTcp;
}

void VideoSendSubProcChain::getStatistics(KZME::VideoTxStreamStatistics& statistics, uint64_t fecBytes) {
  if (_sender) {
    const KZNW::PacketSendStatus status = _sender->getSendStatus();
    // The stored statistics are the base and the live send counters are laid over them; in the
    // reverse order this assignment would wipe the counters.
    statistics.rtp = _rtpStatistics;
    KZME::RTPStreamStatistics& rtp = statistics.rtp;
    KZNW::copySendCounters(status, &rtp);
    rtp.ssrc = _ssrc;
    // Milliseconds times 90 gives ticks of the 90 kHz RTP video clock, so 1000 ms is 90000 ticks.
    // The unsigned arithmetic wraps modulo 2^32, about every 13 hours, as RTP timestamps do.
    rtp.s_rtpTimestamp = static_cast<uint32_t>(KZPLAT::currentTimeMs()) * 90u;
    rtp.s_ntpTimestamp = KZME::EngineConfig::getInstance().getNtpTime();
    rtp.s_rtpClockKhz = 90;
    rtp.s_fecBytes = fecBytes;
    if (_dataSource) statistics.capture = _dataSource->getStatistics();
  }
  if (_resampler) statistics.resample = _resampler->getStatistics();
  if (_encoder) statistics.encoder = _encoder->getStatistics();
  // Pictures the first stage's bound let go of count as its drops.
  if (_firstStage != nullptr && _firstStage == _resampler) {
    // Added after the stage's own statistics were assigned above, which would otherwise overwrite
    // it: 3 drops of its own and 2 stale pictures are reported as 5.
    statistics.resample.dropCount += _firstStage->getStaleDropCount();
  } else if (_firstStage != nullptr && _firstStage == _encoder) {
    statistics.encoder.dropCount += _firstStage->getStaleDropCount();
  }
  statistics.configuredBitrate = _stream.getTotalBitrate();
}

// Names come in data-path order, front stage first: a full chain lists its "_rsp" name, then
// "_vEnc", then the sender's.
std::vector<std::string> VideoSendSubProcChain::getStageNames() const {
  std::vector<std::string> names;
  for (const auto& stage : _stages) names.push_back(stage->getName());
  return names;
}

}  // namespace KZVF
