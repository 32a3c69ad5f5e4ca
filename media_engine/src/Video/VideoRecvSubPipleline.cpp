/*
 * Builds the chain of stages for one received video stream from a flag word and runs it as a unit.
 * The constructor links the stages in a fixed order and stores them in one owning vector; typed
 * pointers beside it stay null for stages that were not built, so callers test them first. Media
 * flows from stage to stage, while the stages' callbacks return here and become render source
 * registrations, delay figures for the jitter stage or calls to the chain. A stream report
 * registers the picture, checkFreeze withdraws and restores it, and stop withdraws it until the
 * decoder reports again. Stages are started and stopped outside the stream lock, which guards only
 * the shared stream state.
 */
#include "media_engine/src/Video/VideoRecvSubPipleline.h"

#include <memory>
#include <utility>

#include "kzplat/src/Assert.h"
#include "kzplat/src/Clock.h"
#include "kzplat/src/Log.h"
#include "media_engine/include/EngineConfig.h"
#include "media_engine/include/IProcChain.h"
#include "media_engine/include/IPtsSource.h"
#include "media_engine/include/IRTCPSession.h"
#include "media_engine/include/VideoRenderInterfaces.h"
#include "media_engine/src/Audio/DataReceiverWrapper.h"
#include "media_engine/src/DeviceProxy/VideoRenderSource.h"
#include "media_engine/src/Transport/KZNetworkProcessor.h"
#include "media_engine/src/Video/VideoJitterProc.h"

namespace KZVF {

namespace {

// The renderer a stream record carries: the host hands a D3D renderer, whose
// plain render interface is its first base.
KZME::IDXVAVideoRender* surfaceOf(const KZME::VideoRecvSubParam& sub) {
  // The cast is unchecked, so the host must really pass this type. A null surface stays null, and
  // the constructor tests for that when it sets _shownAtOutput.
  return static_cast<KZME::IDXVAVideoRender*>(sub.surface);
}

// Fields shared by the record the private receive stage is built with and
// the one an update hands it.
std::unique_ptr<KZME::RtpReceiveProcessorParam> privateReceiveRecord(const KZME::BasicParam& common) {
  // Each call makes a new record, because the two users treat it differently: construction gives
  // it away to the receive stage, while update changes several fields and only lends it for the
  // call.
  auto record = std::make_unique<KZME::RtpReceiveProcessorParam>();
  record->optionByteB = 1;
  record->localChannelId = common.localRtpChannelId;
  record->cidEnable = false;
  record->sessionParam = 0;
  record->localPayloadType = common.localPayloadType;
  record->remotePayloadType = common.remotePayloadType;
  record->payloadTypeCheck = common.ptCheck;
  record->sessionId = common.sessionID;
  record->remoteIp = common.remoteIp;
  record->remotePort = static_cast<uint16_t>(common.remotePort);
  record->retransEnable = 0;
  return record;
}

}  // namespace

// _expectedPid starts from the requested pid, so a first update with the same pid and no request
// flag leaves the decoder alone.
VideoRecvSubPipleline::VideoRecvSubPipleline(KZPLAT::Nullable<unsigned> ssrc, KZNW::IRTCPSession* rtcpSession,
                                             VideoRecvSubPiplelineOwner* chain, uint32_t flags,
                                             const KZME::VideoRecvSubParam& sub,
                                             KZME::VideoRenderSource* renderSource, bool pushDataToRender,
                                             const KZME::BasicParam& common,
                                             KZNW::KZNetworkProcessor* networkProcessor)
    : Processor("Processor"),
      _ssrc(ssrc),
      _expectedPid(static_cast<uint32_t>(sub.pid)),
      _flags(flags),
      _rtcpSession(rtcpSession),
      _chain(chain),
      _renderSource(renderSource),
      _subParam(sub),
      _networkProcessor(networkProcessor) {
  // Without a chain the object stays an empty shell: no stage is linked, getHeadProcessor returns
  // null and setRawDataInput refuses a tap.
  if (_chain == nullptr) {
    KZPLAT::log("ME", KZPLAT::kLogError, "VRX_Sub:(%u) invalid procChain", ssrcOrZero());
    KZPLAT_ASSERT(_chain != nullptr);
    return;
  }
  _sessionIdText = std::to_string(common.sessionID);
  // With session 1, name "v" and SSRC 1234, chainName is "1v", _name is "1v_1234" and the jitter
  // stage is called "v_vJit12341v". _name is also the key of the render source registration, so
  // register and unregister calls must use the same text.
  const std::string chainName = _sessionIdText + common.name;
  const std::string ssrcText = std::to_string(ssrcOrZero());
  _name = chainName + "_" + ssrcText;
  _mediaName = common.name;
  const std::string suffix = ssrcText + chainName;
  const bool dumpExternal = common.dumpSideExternal != 0;
  const bool dumpAlternate = common.sessionID == 1;

  // The order of these blocks is the order of the data path, whatever the flags' numeric values.
  // Moving a block moves its stage in the chain.
  if (_flags & kFlagPrivateReceive) buildPrivateReceive(common);
  if (_flags & kFlagAiFace) {
    _aiReceiver = new KZNW::AIFaceRecvProcessor(_mediaName + "_vKzAIX" + suffix,
                                                static_cast<KZNW::IAIFaceRecvProcessorCallback*>(this));
    link(_aiReceiver);
  }
  if (_flags & kFlagJitter) {
    _jitter = new VideoJitterProc(_mediaName + "_vJit" + suffix, ssrcOrZero(), kJitterLimit);
    _jitter->_dumpSideExternal = dumpExternal;
    _jitter->_dumpKindAlternate = dumpAlternate;
    _jitter->updateRtpSampleRate(static_cast<uint32_t>(common.rtpSampleRate));
    _jitter->enableLipsync(sub.lipSync);
    // The stream's own lip sync setting and the engine-wide switch reach the jitter stage
    // separately; setLipSyncEnabled later changes only the second.
    _jitter->setLipSyncEnabled(KZME::EngineConfig::getInstance().isAVSyncEnabled());
    link(_jitter);
  }
  if (_flags & kFlagDecoder) buildDecoder(common, _mediaName + "_vDec" + suffix);
  if (_flags & kFlagParamAdaptor) {
    _paramAdaptor = new RtpVideoParamAdaptorProcessor(_mediaName + "_vPad");
    link(_paramAdaptor);
  }
  if (_flags & kFlagOutput) {
    // The output stage gets _name as its source id, the text registerLocked also uses, so a pull
    // under that name passes the check in onGetData.
    _output = new VideoOutputProcessor(_renderSource, _name, ssrcOrZero(), _streamSsrc, pushDataToRender);
    // The picture is shown as it leaves here: lip sync counts the time
    // from the jitter stage's release to this point.
    if (_jitter && (_flags & kFlagDecoder)) _output->setObserver(_jitter);
    link(_output);
  }
  if (_flags & kFlagRender) {
    // No typed pointer is kept, as the stage is only needed through _stages. It is built even with
    // a null surface: it then draws nothing but still reports the frame interval through
    // onRenderDelay.
    link(new VideoRenderProcessor(surfaceOf(sub), static_cast<VideoRenderProcessorCallback*>(this), true));
  }
  // All four conditions must hold. If one fails, for example because a surface was given,
  // onRenderDelay passes the render stage's figures on to the jitter stage.
  _shownAtOutput = _output != nullptr && pushDataToRender && _renderSource != nullptr && surfaceOf(sub) == nullptr;
  // This also catches a chain that asked for a decoder alone and whose decoder could not be
  // created, since buildDecoder then links nothing.
  if (_stages.empty()) {
    KZPLAT::log("ME", KZPLAT::kLogError, "VRX_Sub:(%u) no stage for flags 0x%x", ssrcOrZero(), _flags);
    KZPLAT_ASSERT(!_stages.empty());
  }
}

VideoRecvSubPipleline::~VideoRecvSubPipleline() {
  stop();
  // Registered at construction: a pipeline never started must not leave the
  // network processor holding a receiver about to be deleted.
  unRegisterReceiver();
  // The tap was built on the last stage, so it has to go while that stage still exists.
  delete _rawDataWrapper;
  _rawDataWrapper = nullptr;
  // Undoes the links in a pass of its own before anything is deleted. With stages A, B, C it
  // detaches C from B and B from A, and only then deletes C, B and A. The first stage has no
  // predecessor in the list, hence the check.
  for (auto it = _stages.rbegin(); it != _stages.rend(); ++it) {
    auto next = std::next(it);
    if (next != _stages.rend()) (*it)->detachFrom(*next);
  }
  for (auto it = _stages.rbegin(); it != _stages.rend(); ++it) delete *it;
  _stages.clear();
}

// Takes ownership of the stage and attaches it to the current last one, so the order of calls is
// the order of the data. The first stage linked becomes the head processor.
void VideoRecvSubPipleline::link(KZME::Processor* stage) {
  if (!_stages.empty()) stage->attachTo(_stages.back());
  _stages.push_back(stage);
}

void VideoRecvSubPipleline::buildPrivateReceive(const KZME::BasicParam& common) {
  _kzReceiver = new KZNW::KZPacketRecvProcessor(_mediaName + "_vKzRtpX" + std::to_string(ssrcOrZero()) +
                                                    _sessionIdText + common.name,
                                                privateReceiveRecord(common),
                                                static_cast<KZNW::IKZPacketRecvProcessorCallback*>(this));
  // The SSRC and the keys are set before registerReceiver makes the stage known to the network
  // processor, so packets handed over from then on meet a configured stage.
  _kzReceiver->setSSRC(ssrcOrZero());
  _kzReceiver->setSRTPMode(common.encryptionMode, common.encryptionKey, common.rxAuthKey);
  link(_kzReceiver);
  registerReceiver();
}

void VideoRecvSubPipleline::registerReceiver() {
  // A repeated call does nothing, which lets both construction and start register without checking
  // each other.
  if (_kzReceiver == nullptr || _networkProcessor == nullptr || _receiverRegistered) return;
  // The pair is remembered because update can change the stage's own values, and the withdrawal
  // has to name the pair the registration was made under.
  _registeredType = _kzReceiver->getRtpDataType();
  _registeredChannel = _kzReceiver->getChannelId();
  _networkProcessor->registerReceiver(_kzReceiver, _registeredType, _registeredChannel);
  _receiverRegistered = true;
}

void VideoRecvSubPipleline::unRegisterReceiver() {
  if (_kzReceiver == nullptr || _networkProcessor == nullptr || !_receiverRegistered) return;
  _networkProcessor->unRegisterReceiver(_kzReceiver, _registeredType, _registeredChannel);
  _receiverRegistered = false;
}

void VideoRecvSubPipleline::buildDecoder(const KZME::BasicParam& common, const std::string& name) {
  auto record = std::make_unique<KZME::VideoDecoderProcessorParam>();
  record->pid = static_cast<uint32_t>(_subParam.pid);
  record->width = _subParam.width;
  record->height = _subParam.height;
  record->surface = surfaceOf(_subParam);
  record->debugPath = KZME::EngineConfig::getInstance().getMpDebugPath();
  record->sessionId = _sessionIdText;
  record->payloadType = common.localPayloadType;
  record->ssrc = ssrcOrZero();
  record->idrIntervalSec = static_cast<uint32_t>(_subParam.idrInterval);
  AsyncDecoderProcessor* decoder = createAsyncDecoderProcessor(std::move(record), name);
  // The pipeline carries on without a decoder: _decoder stays null, and the next stage built is
  // linked straight to the one before. Every later use of _decoder must therefore keep its null
  // check.
  if (decoder == nullptr) {
    KZPLAT::log("ME", KZPLAT::kLogError, "VRX_Sub:(%u) create decoderprocessor is null", ssrcOrZero());
    return;
  }
  // Set before the stage is linked and started, so the first stream report already finds its
  // receiver.
  decoder->setCallback(static_cast<DecoderProcessorCallback*>(this));
  decoder->_dumpSideExternal = common.dumpSideExternal != 0;
  decoder->_dumpKindAlternate = common.sessionID == 1;
  _decoder = decoder;
  link(_decoder);
}

bool VideoRecvSubPipleline::start() {
  uint32_t expected;
  bool wasStarted;
  {
    KZPLAT::AutoLock lock(&_streamMutex);
    expected = _expectedPid;
    wasStarted = _started;
  }
  KZPLAT::log("ME", KZPLAT::kLogInfo, "VRX_Sub:(%u) csrc %u enter start", ssrcOrZero(), expected);
  // A second start only warns and then goes through the whole sequence again, unlike stop, which
  // returns early. The receiver registration is skipped in that case because it is still in place.
  if (wasStarted) KZPLAT::log("ME", KZPLAT::kLogWarning, "VRX_Sub:(%u) csrc %u already started", ssrcOrZero(), expected);
  // Starts from the consuming end towards the network: tap, decoder, jitter stage, then the
  // receiver, so each stage runs before the one that feeds it.
  if (_rawDataWrapper) _rawDataWrapper->start();
  if (_decoder) _decoder->start();
  if (_jitter) _jitter->start();
  if (_kzReceiver) {
    // A stop withdrew the stage from the network processor; a start must
    // give it its packets again.
    registerReceiver();
    _kzReceiver->start();
  }
  {
    KZPLAT::AutoLock lock(&_streamMutex);
    // _handlerRegistered is left as it is, because the decoder is already running and may have
    // reported its stream before this point.
    _started = true;
    _frozen = false;
  }
  KZPLAT::log("ME", KZPLAT::kLogInfo, "VRX_Sub:(%u) csrc %u exit start", ssrcOrZero(), expected);
  return true;
}

bool VideoRecvSubPipleline::stop() {
  uint32_t expected;
  bool wasStarted;
  {
    KZPLAT::AutoLock lock(&_streamMutex);
    expected = _expectedPid;
    wasStarted = _started;
  }
  KZPLAT::log("ME", KZPLAT::kLogInfo, "VRX_Sub:(%u) csrc %u enter stop", ssrcOrZero(), expected);
  // Stopping an idle pipeline counts as success, so the destructor can call stop in any state.
  if (!wasStarted) {
    KZPLAT::log("ME", KZPLAT::kLogWarning, "VRX_Sub:(%u) csrc %u already stopped", ssrcOrZero(), expected);
    return true;
  }
  // The reverse of start: the packet supply is cut first, then the stages stop in the direction of
  // the data, so none is fed by a stage that is still running.
  if (_kzReceiver) {
    unRegisterReceiver();
    _kzReceiver->stop();
  }
  // The stages stop before the lock is taken: their last callbacks may
  // still be waiting for it.
  if (_jitter) _jitter->stop();
  if (_decoder) _decoder->stop();
  if (_rawDataWrapper) _rawDataWrapper->stop();
  {
    KZPLAT::AutoLock lock(&_streamMutex);
    // Comes after the decoder's stop, so a registration made by a last stream report during that
    // stop is undone here as well.
    if (_handlerRegistered) {
      KZPLAT::log("ME", KZPLAT::kLogInfo, "VRX_Sub:(%u) unRegisterHandler %s", ssrcOrZero(), _name.c_str());
      unRegisterLocked();
      _handlerRegistered = false;
    }
    _started = false;
    _frozen = false;
    // Zero means that no stream has been reported since the stop, and update then skips its
    // registration. The sizes are kept until the next report overwrites them.
    _sourceId = 0;
  }
  KZPLAT::log("ME", KZPLAT::kLogInfo, "VRX_Sub:(%u) csrc %u exit stop", ssrcOrZero(), expected);
  return true;
}

// Passes on the stream fields as they stand, so a caller must write them first, under the same
// lock. It may be called again for a name already registered, as after a size change; no
// withdrawal comes between. The why text only ends up in the log.
void VideoRecvSubPipleline::registerLocked(const char* why) {
  KZPLAT::log("ME", KZPLAT::kLogInfo, "VRX_Sub:(%u) registerHandler %s%s", ssrcOrZero(), _name.c_str(), why);
  if (_renderSource == nullptr) return;
  _renderSource->registerHandler(_name, _output, static_cast<int32_t>(_sourceId), static_cast<int32_t>(_width),
                                 static_cast<int32_t>(_height), static_cast<int32_t>(_origWidth),
                                 static_cast<int32_t>(_origHeight), static_cast<int32_t>(ssrcOrZero()));
}

void VideoRecvSubPipleline::unRegisterLocked() {
  if (_renderSource) _renderSource->unRegisterHandler(_name);
}

void VideoRecvSubPipleline::update(const KZME::VideoRecvSubParam& sub, const KZME::BasicParam& common) {
  {
    KZPLAT::AutoLock lock(&_subParamMutex);
    _subParam = sub;
  }
  uint32_t previousPid;
  {
    KZPLAT::AutoLock lock(&_streamMutex);
    previousPid = _expectedPid;
  }
  const uint32_t pid = static_cast<uint32_t>(sub.pid);
  // A changed size alone is stored in _subParam but does not reach the decoder; that takes a new
  // pid or isrequesting. With pid 7 before and after and no request, only the receive settings
  // below are renewed.
  if (pid != previousPid || sub.isrequesting) {
    KZPLAT::log("ME", KZPLAT::kLogInfo, "VRX_Sub:(%u) exppid %u -> %u, requesting:%d", ssrcOrZero(), previousPid,
                pid, sub.isrequesting ? 1 : 0);
    {
      KZPLAT::AutoLock lock(&_streamMutex);
      _expectedPid = pid;
    }
    if (_decoder) {
      // Waits for the decoding stage's queue: no lock of ours is held, as the
      // stage's stream report takes it.
      KZME::VideoDecoderProcessorParam record;
      record.pid = pid;
      record.width = sub.width;
      record.height = sub.height;
      record.surface = surfaceOf(sub);
      // Lets the decoder act on a request even when the pid has not changed.
      record.force = sub.isrequesting;
      record.idrIntervalSec = static_cast<uint32_t>(sub.idrInterval);
      record.ssrc = ssrcOrZero();
      _decoder->reconfigDecoder(record);
    }
    KZPLAT::AutoLock lock(&_streamMutex);
    // Registers at once only if the decoder already delivers the expected source. After a change
    // from 7 to 9 with _sourceId still 7 nothing happens here; the report that brings source 9
    // registers it.
    if (_sourceId != 0 && _sourceId == _expectedPid && _output) registerLocked(" - for update");
  }
  if (_kzReceiver) {
    auto record = privateReceiveRecord(common);
    // From here the record departs from the one used at construction: these fields are set only on
    // an update, so a new receive setting must be placed with care for which of the two calls
    // needs it.
    record->optionByteB = 0;
    record->cidEnable = common.cidEnable;
    record->keepAliveEnable = true;
    record->keepAlivePtUnset = false;
    record->retransEnable = common.enableFullRetrans ? 1 : 0;
    record->identityText = common.remoteIp;
    record->identityNumber = common.remotePort;
    _kzReceiver->update(*record);
    _kzReceiver->setSRTPMode(common.encryptionMode, common.encryptionKey, common.rxAuthKey);
    // If the channel moved from 3 to 4, the withdrawal still names 3 and the new registration
    // reads 4 from the stage. While stopped nothing is registered, and the next start picks up the
    // current values.
    if (_receiverRegistered &&
        (_kzReceiver->getRtpDataType() != _registeredType || _kzReceiver->getChannelId() != _registeredChannel)) {
      unRegisterReceiver();
      registerReceiver();
    }
  }
}

void VideoRecvSubPipleline::setAudioRecvProcChain(KZME::IAudioRecvProcChain* chain) {
  if (_jitter) _jitter->bindAudioPtsSource(chain ? chain->getPtsSource() : nullptr);
}

void VideoRecvSubPipleline::setRawDataInput(KZME::IRawDataReceiver* receiver) {
  // The old tap goes first on every path, so there is at most one, and a call that fails below
  // still leaves none.
  delete _rawDataWrapper;
  _rawDataWrapper = nullptr;
  if (_stages.empty() || _stages.back() == nullptr) {
    KZPLAT::log("ME", KZPLAT::kLogWarning, "VRX_Sub:(%u) no last channel for raw data", ssrcOrZero());
    return;
  }
  if (receiver == nullptr) {
    if (_decoder) _decoder->setWithRawData(false);
    return;
  }
  KZME::Processor* last = _stages.back();
  KZPLAT::log("ME", KZPLAT::kLogInfo, "VRX_Sub:(%u) assosiate with last channel %s", ssrcOrZero(),
              last->getName().c_str());
  _rawDataWrapper = new KZME::DataReceiverWrapper((_flags & kFlagDecoder) ? 4 : 3, receiver, last);
  if (_decoder) _decoder->setWithRawData(true);
  bool started;
  {
    KZPLAT::AutoLock lock(&_streamMutex);
    started = _started;
  }
  // A tap set while the stream runs would otherwise stay silent until the
  // next start.
  if (started) _rawDataWrapper->start();
}

void VideoRecvSubPipleline::setLipSyncEnabled(bool enable) {
  if (_jitter) _jitter->setLipSyncEnabled(enable);
}

void VideoRecvSubPipleline::updateAudioVideoTimstampDelta(int delta) {
  if (_jitter) _jitter->updateAudioVideoTimstampDelta(delta);
}

void VideoRecvSubPipleline::useTcp(bool enable) {
  if (_kzReceiver) _kzReceiver->useTcp(enable);
}

void VideoRecvSubPipleline::checkFreeze() {
  if (_decoder == nullptr) return;
  const KZME::VideoDecoderStatistics statistics = _decoder->getStatistics();
  // Before the first decoded picture there is no good frame to measure from, and no picture to
  // withdraw.
  if (statistics.outputCount == 0) return;
  const uint64_t now = KZPLAT::currentTimeMs();
  // The values are unsigned, so a timestamp ahead of now would wrap to a huge gap; it counts as 0
  // instead. A last frame at 10000 and a check at 13500 give 3500, which is over the limit of
  // 3000.
  const uint64_t gap = now > statistics.lastGoodFrameTS ? now - statistics.lastGoodFrameTS : 0;
  const unsigned long long frames = statistics.outputCount;
  KZPLAT::AutoLock lock(&_streamMutex);
  if (_frozen) {
    // Entering needs more than kFreezeMs and leaving needs less, so a gap of exactly 3000 changes
    // nothing either way.
    if (gap < kFreezeMs) {
      _frozen = false;
      if (_handlerRegistered) {
        KZPLAT::log("ME", KZPLAT::kLogInfo, "VRX_Sub:(%u) (%u, %ux%u) ft: %llu fc:%llu exit freezed mode",
                    ssrcOrZero(), _streamSsrc, _width, _height, static_cast<unsigned long long>(gap), frames);
        registerLocked("");
      }
    }
    return;
  }
  if (gap <= kFreezeMs) return;
  // Only a source that is no longer the expected one is withdrawn. If the expected source stalls,
  // its last picture stays registered and _frozen stays false, so the log line below repeats at
  // each check.
  if (_expectedPid != _sourceId) {
    _frozen = true;
    // _handlerRegistered stays true after the withdrawal. It is what tells the exit branch above
    // that there is a picture to register again.
    if (_handlerRegistered) {
      KZPLAT::log("ME", KZPLAT::kLogInfo, "VRX_Sub:(%u) (%u, %ux%u) ft: %llu fc: %llu enter freezed mode",
                  ssrcOrZero(), _streamSsrc, _width, _height, static_cast<unsigned long long>(gap), frames);
      KZPLAT::log("ME", KZPLAT::kLogInfo, "VRX_Sub:(%u) unRegisterHandler %s", ssrcOrZero(), _name.c_str());
      unRegisterLocked();
    }
  } else {
    KZPLAT::log("ME", KZPLAT::kLogInfo, "VRX_Sub:(%u) (%u, %ux%u) ft: %llu fc: %llu enter freezed mode silently",
                ssrcOrZero(), _streamSsrc, _width, _height, static_cast<unsigned long long>(gap), frames);
  }
}

KZNW::PacketReceiveSessionStatus VideoRecvSubPipleline::getStatus() {
  if (_kzReceiver == nullptr) return {};
  std::vector<KZNW::PacketReceiveSessionStatus> status;
  _kzReceiver->getStatus(&status);
  // Only the first record of the stage's list is used; an empty list gives the same default record
  // as a missing stage.
  return status.empty() ? KZNW::PacketReceiveSessionStatus{} : status.front();
}

KZME::VideoRecvSubParam VideoRecvSubPipleline::getSubParam() {
  KZPLAT::AutoLock lock(&_subParamMutex);
  return _subParam;
}

KZME::VideoRenderStatistics VideoRecvSubPipleline::getRenderStatistics() {
  KZPLAT::AutoLock lock(&_renderStatisticsMutex);
  return _renderStatistics;
}

VideoRecvSubPipleline::StreamState VideoRecvSubPipleline::getStreamState() {
  // One lock covers all the fields, so the source, the sizes and the flags in the copy belong to
  // the same moment.
  KZPLAT::AutoLock lock(&_streamMutex);
  StreamState state;
  state.streamSsrc = _streamSsrc;
  state.sourceId = _sourceId;
  state.expectedPid = _expectedPid;
  state.width = _width;
  state.height = _height;
  state.origWidth = _origWidth;
  state.origHeight = _origHeight;
  state.handlerRegistered = _handlerRegistered;
  state.frozen = _frozen;
  state.started = _started;
  return state;
}

void VideoRecvSubPipleline::onVideoStreamInfoUpdated(KZME::VideoStreamInfo info) {
  // With a known SSRC, a report for another stream is dropped before it touches any state. A
  // pipeline built without an SSRC accepts whichever stream the decoder reports.
  if (!_ssrc.isEmpty() && _ssrc.value() != info.ssrc) {
    KZPLAT::log("ME", KZPLAT::kLogError, "VRX_Sub:(%u): received video stream with ssrc = %u", ssrcOrZero(),
                info.ssrc);
    return;
  }
  {
    // The lock ends before the chain is told, so the chain can call getStreamState from its
    // callback without a deadlock.
    KZPLAT::AutoLock lock(&_streamMutex);
    KZPLAT::log("ME", KZPLAT::kLogInfo, "VRX_Sub:(%u) onVideoStreamChanged (%u, %ux%u) -> (%u, %ux%u) ",
                ssrcOrZero(), _streamSsrc, _width, _height, info.ssrc, unsigned(info.width), unsigned(info.height));
    _streamSsrc = info.ssrc;
    _width = info.width;
    _height = info.height;
    _origWidth = info.origWidth;
    _origHeight = info.origHeight;
    _sourceId = info.sourceId;
    registerLocked("");
    _handlerRegistered = true;
  }
  // The chain's owner may change its copy; ours stays as reported.
  if (_chain) _chain->onVideoStreamInfo(info);
}

void VideoRecvSubPipleline::onRequestIDR(uint32_t ssrc) {
  if (_chain) _chain->onRequestIDR(ssrc);
}

void VideoRecvSubPipleline::onDecoderDelay(int delayMs) {
  // The delay goes to one place only: the local jitter stage if there is one, otherwise out
  // through the RTCP session.
  if (_jitter) {
    _jitter->updateDecoderDelay(delayMs);
  } else if (_rtcpSession) {
    _rtcpSession->sendMediaSync(ssrcOrZero(), static_cast<uint32_t>(delayMs), 0);
  }
}

void VideoRecvSubPipleline::onRenderDelay(int ms) {
  // Without a renderer the render stage reports the frame interval, the
  // wait of a renderer that pulls the latest picture at its own pace. A
  // picture pushed to the host as it leaves the output is shown then: taken
  // as a delay, the interval (70-200 ms at 5-15 frames/s) had the jitter
  // stage release every frame that much ahead of its sound.
  if (_shownAtOutput) return;
  if (_jitter) _jitter->updateRenderDelay(ms);
}

void VideoRecvSubPipleline::onAiFaceRecv(KZME::AIParam& param) {
  if (_chain) _chain->onAiPacketReceived(param);
}

void VideoRecvSubPipleline::onReceiveNotify(uint32_t csrc, uint32_t ms) {
  if (_chain) _chain->onRtpRetransCacheTimeChange(csrc, ms);
}

}  // namespace KZVF
