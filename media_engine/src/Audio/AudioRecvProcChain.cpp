/*
 * Builds the audio receive path out of stages chosen by flag bits, runs it, and answers the render
 * source that pulls sound from it. Packets go from the receiver through the optional meter and
 * DTMF stages to the decoder and adaptor; in the other direction onGetData pulls frames from the
 * adaptor through the output stage into the device buffer. The chain owns its stages and links
 * them in the order they are appended. It joins the render source only when a stage reports media,
 * and leaves it after the packet stages have stopped. Statistics of all stages are merged per
 * ssrc, and reports are differences between two such snapshots.
 */
#include "media_engine/src/Audio/AudioRecvProcChain.h"

#include <algorithm>
#include <cstring>

#include "kzplat/src/Assert.h"
#include "kzplat/src/Clock.h"
#include "kzplat/src/ElapsedTimeProbe.h"
#include "kzplat/src/Log.h"
#include "media_engine/include/EngineConfig.h"
#include "media_engine/include/IProcChainCallbacks.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/src/Audio/AudioPeakMeterProc.h"
#include "media_engine/src/Audio/AudioSendProcChain.h"
#include "media_engine/src/Audio/DataReceiverWrapper.h"
#include "media_engine/src/Dump/DataDumper.h"
#include "media_engine/src/Network/MeUtil.h"
#include "media_engine/src/Network/PacketOrderWindow.h"
#include "media_engine/src/Network/PacketReceiveProcessor.h"
#include "media_engine/src/Network/PacketReceiveSession.h"

namespace KZAF {

namespace {

// Bits of AudioRecvParam::flags, read in the constructor to decide which stages exist. Private
// receive wins when both receive bits are set, because the constructor tests it first.
constexpr int kFlagOutput = 0x1;
constexpr int kFlagAdaptor = 0x2;
constexpr int kFlagDecode = 0x4;
constexpr int kFlagRtpReceive = 0x8;
constexpr int kFlagDtmf = 0x20;
constexpr int kFlagRecording = 0x40;
constexpr int kFlagPeakMeter = 0x80;
constexpr int kFlagPrivateReceive = 0x100;

// Rate per second of a counter over `elapsedMs`; a counter below its previous
// value (a restarted stream) counts from zero.
uint64_t ratePerSecond(uint64_t current, uint64_t previous, uint64_t elapsedMs) {
  // With 150 now, 100 before and 2000 ms between them this gives 50 * 1000 / 2000 = 25 per second.
  // elapsedMs must not be zero; buildReports returns early in that case.
  const uint64_t delta = current >= previous ? current - previous : current;
  return delta * 1000 / elapsedMs;
}

// Same restart rule as ratePerSecond, without the division by time: 130 after 100 gives 30, while
// 30 after 100 also gives 30, since the counter is taken to have started again.
uint64_t increase(uint64_t current, uint64_t previous) { return current >= previous ? current - previous : current; }

// Returns a pointer into the caller's statistics, valid only as long as that snapshot lives, or
// null when the stream has no entry. Callers must handle null: an ssrc can be known to the
// receiver before the adaptor lists it.
const KZME::AudioFlowControlProcChainStatistics* findFlow(const KZME::ANAStatistics& ana, uint32_t ssrc) {
  for (const auto& entry : ana.flowControl) {
    if (entry.ssrc == ssrc) return &entry;
  }
  return nullptr;
}

const KZME::AudioDecoderProcChainStatistics* findDecoderEntry(const KZME::AudioDecoderStatistics& dec, uint32_t ssrc) {
  for (const auto& entry : dec.chainStatistics) {
    if (entry.ssrc == ssrc) return &entry;
  }
  return nullptr;
}

// Reads exactly 11 consecutive counters, so the pointer must be the start of a whole histogram.
// The order of the field table is the mapping: loss runs of 1 to 8, then 9 to 30, 31 to 100, and
// longer. Changing the order would silently shift the buckets.
void copyPattern(const uint64_t* counters, KZME::NetLostPattern* pattern) {
  uint32_t* const fields[11] = {&pattern->netLost1,      &pattern->netLost2,      &pattern->netLost3,
                                &pattern->netLost4,      &pattern->netLost5,      &pattern->netLost6,
                                &pattern->netLost7,      &pattern->netLost8,      &pattern->netLost9_30,
                                &pattern->netLost31_100, &pattern->netLost100_unlimit};
  for (int i = 0; i < 11; ++i) *fields[i] = static_cast<uint32_t>(counters[i]);
}

}  // namespace

// Writes only the locally measured fields and the identity of the stream. Whatever it does not
// assign keeps its value, and getStatistics relies on that: it fills the record from the peer's
// RTCP report first and then lays these values over it.
void AudioRecvProcChain::copyReceiveStatus(const KZNW::PacketReceiveSessionStatus& s, KZME::RTPStreamStatistics* rtp) {
  using C = KZNW::KZReceiveCounters;
  // The session keeps its counters in two arrays, and this hides the split: index 5 reads
  // counters0to6[5], index 9 reads counters7to39[2]. An index must lie in 0 to 39.
  auto counter = [&s](int index) -> uint64_t {
    return index < 7 ? s.counters0to6[index] : s.counters7to39[index - 7];
  };
  rtp->isSender = false;
  rtp->ssrc = s.ssrc;
  rtp->csrc = s.sourceId;
  rtp->r_bytes = s.bytesReceived;
  rtp->r_packets = s.packetsReceived;
  rtp->r_bytesProbe = s.probeBytes;
  rtp->r_packetsProbe = s.probePackets;
  // Clamped before the cast, since a negative bandwidth would otherwise turn into a huge unsigned
  // number.
  rtp->r_packetsExtra = static_cast<uint64_t>(std::max<int64_t>(s.probeBandwidth, 0));
  rtp->r_payloadtype = s.lastPayloadType;
  rtp->r_primarylen = s.primaryLength;
  rtp->r_blocknum = s.redundancyCount;
  rtp->r_ptime = s.audioDuration;
  rtp->r_repeats = s.repeatState;
  rtp->r_lostPackets = counter(C::kLost);
  rtp->r_networkTotalLost = counter(C::kLost);
  rtp->r_jitter = s.jitter;
  rtp->r_maxSeq = s.sequencePosition;
  rtp->r_totalQueueTime = s.delayTrendSum;
  rtp->r_totalQueueCount = s.delayTrendCount;
  rtp->r_fecExtra = s.processorBytesReceived;
  rtp->r_networkPr0Lost = counter(C::kBaseLayerLost);
  rtp->r_logicTotalLost = counter(C::kHandlerDropped);
  rtp->r_logicPr0Lost = counter(C::kHandlerBaseDropped);
  rtp->r_lostCausedIDRNumber = counter(C::kIdrRequests);
  rtp->r_timeoutNumber = counter(C::kUseless);
  rtp->r_repeatPkgNumber = counter(C::kVideoDuplicates);
  rtp->r_firstValidateOutputInterval = s.firstOutputDelay;
  // copyPattern needs a raw pointer, so the lambda cannot be used and the offset of 7 is
  // subtracted by hand. This holds only while both histograms lie entirely in the second array.
  copyPattern(&s.counters7to39[C::kLossHistogram - 7], &rtp->downLinkePattern);
  copyPattern(&s.counters7to39[C::kOriLossHistogram - 7], &rtp->uplinkPattern);
  rtp->r_netDuplicated = counter(C::kDuplicates);
  rtp->r_netMissOrder = counter(C::kOutOfOrder);
  rtp->r_uplinkTotalLost = counter(C::kOriLost);
  rtp->r_uplinkTotalPkg = counter(C::kOriPackets);
  rtp->r_retransReqNum = counter(C::kRetransRequests);
  rtp->r_flag1 = s.encryptionEnabled != 0;
}

// The order of the blocks below is the order of the data path, because appendStage links each new
// stage to the one before it. Stages whose flag is not set stay null, which is why the other
// methods test every stage pointer before use.
AudioRecvProcChain::AudioRecvProcChain(const KZME::AudioRecvParam& param,
                                       KZME::IAudioRecvProcChainCallbacks* callbacks,
                                       KZNW::IRTCPSession* rtcpSession)
    : _callbacks(callbacks), _rtcpSession(rtcpSession), _param(param) {
  // The address of the member makes the id unique among living chains, even when two share a
  // session id. The render source knows the chain by this string, so it must stay the same from
  // registration to unregistration.
  _mediaId = std::to_string(param.basic.sessionID) + "_audio_receive_" +
             std::to_string(reinterpret_cast<uintptr_t>(&_mediaId));
  _renderSource = param.renderSource;
  KZPLAT::log("ME", KZPLAT::kLogInfo, "construct AudioRecvProcChain mediaId=%s, mediaKey=%d", _mediaId.c_str(),
              _renderSource ? int(_renderSource->getSourceKey()) : -1);
  // Without a source of its own the chain uses the one for (0, 0). The log line above runs before
  // this and so shows -1 in that case.
  if (_renderSource == nullptr) _renderSource = KZME::getAudioRenderSource(0, 0);

  const KZME::AudioRecvParam& p = param;
  const std::string& n = p.basic.name;
  auto& config = KZME::EngineConfig::getInstance();
  if (p.flags & kFlagRecording) {
    // No recording source is built into this engine: the stage is absent.
    KZPLAT_ASSERT(!p.recordingPath.empty());
  }
  if (p.flags & kFlagPrivateReceive) {
    _networkProcessor = KZNW::KZNetworkProcessorHolder::getInstance().getNetworkProc();
    // Remembered apart from the pointer, so that the destructor gives back a reference only if one
    // was obtained here.
    _networkProcessorTaken = _networkProcessor != nullptr;
    auto receiver = std::make_unique<KZNW::KZPacketRecvProcessor>(n + "_aKzRtpX", buildReceiveParam(p, false),
                                                                  static_cast<KZNW::IKZPacketRecvProcessorCallback*>(this));
    receiver->setSRTPMode(p.basic.encryptionMode, p.basic.encryptionKey, p.basic.rxAuthKey);
    // Both pointers name the same object: _privateReceiver keeps the concrete type for
    // registration, _recvProcessor serves the code common to both receivers. Ownership passes to
    // _stages, so neither pointer may be deleted on its own.
    _privateReceiver = receiver.get();
    _recvProcessor = receiver.release();
    appendStage(_recvProcessor);
    fillNetParam(p);
    if (_networkProcessor) {
      _networkProcessor->start();
      _networkProcessor->update(_netParam);
      // The type and channel used for registration are kept, since a later update can change what
      // the receiver reports, while unregistering must name the pair it was registered under.
      _registeredType = _privateReceiver->getRtpDataType();
      _registeredChannel = _privateReceiver->getChannelId();
      _networkProcessor->registerReceiver(_privateReceiver, _registeredType, _registeredChannel);
      _receiverRegistered = true;
    }
  } else if (p.flags & kFlagRtpReceive) {
    auto receiver = std::make_unique<KZNW::PacketReceiveProcessor>(n + "_Rtp", buildReceiveParam(p, true), 1, true);
    receiver->_dumpSideExternal = p.basic.dumpSideExternal != 0;
    receiver->_dumpKindAlternate = p.basic.sessionID == 1;
    receiver->setCallback(this);
    receiver->setSRTPMode(p.basic.encryptionMode, p.basic.encryptionKey, p.basic.rxAuthKey);
    receiver->bindAddress(p.basic.localIp, uint16_t(p.basic.localPort), uint16_t(p.basic.localRtpChannelId),
                          p.basic.socketOption);
    _recvProcessor = receiver.release();
    appendStage(_recvProcessor);
  }
  // Placed ahead of the decoder because it works on the description that comes with each received
  // packet, not on decoded sound.
  if (p.flags & kFlagPeakMeter) {
    _peakMeter = new AudioPeakMeterProc();
    appendStage(_peakMeter);
  }
  if (p.flags & kFlagDtmf) {
    // The chain itself is the detector's callback, so a detected key comes back through
    // onDTMFDetected. The sample rate is looked up from the local payload type.
    _dtmfDetector = new DTMFDetector(this, p.dtmfMode, KZNW::MeUtil::getSampleRateByPt(p.basic.localPayloadType));
    appendStage(_dtmfDetector);
  }
  if (p.flags & kFlagDecode) {
    _decoder = new AudioDecodeProcessor(this, n + "_aDec");
    _decoder->setEnableDump(config.getAudioConfig("enableAudioCodecDump") != 0);
    appendStage(_decoder);
  }
  if (p.flags & kFlagAdaptor) {
    _adaptor = new AudioAdaptorProcessor(p.basic.sessionID, p.audioCodec.encMode != 0, uint8_t(p.testEnhance), this,
                                         n + "_aFc");
    // In spite of its name, send() takes the extra delay in milliseconds here; setExtraDelay uses
    // the same call to change it later.
    _adaptor->send(p.extraDelay);
    _adaptor->enableTsConvert(p.tsConvert);
    _adaptor->enableLocalAS(p.localActiveSpeaker);
    _adaptor->enableSsrcCheck(p.ssrcCheck);
    appendStage(_adaptor);
  }
  if (p.flags & kFlagOutput) {
    _output = new AudioOutputProcessor(p.basic.sessionID, this, n + "_aOut");
    _output->enableSpeakerTest(config.getAudioConfig("enableSpeakerTest") != 0);
    _output->handleAudioDump(config.getAudioConfig("enableAudioIODump") != 0);
    appendStage(_output);
  }
  // Makes the first report cover the time since construction, not the time since the clock's zero.
  _lastReportTime = KZPLAT::currentTimeMs();
}

AudioRecvProcChain::~AudioRecvProcChain() {
  KZPLAT::log("ME", KZPLAT::kLogInfo, "destruct AudioRecvProcChain meida id %s", _mediaId.c_str());
  // Stages stop first: once no packet moves, nothing can register the chain
  // with the render source again after it was unregistered below.
  stop();
  // Has to happen while the receiver still exists: the shared network processor was given its raw
  // pointer, and the stage loop below deletes it.
  if (_receiverRegistered) unregisterPrivateReceiver();
  // Repeated here because stop() returns early when the chain is not running and then does not
  // reach its own unregistration.
  if (_renderSource) _renderSource->unregisterHandler(_mediaId);
  // The wrapper was built with a pointer to the adaptor, so it goes before the stages are deleted.
  _rawDataWrapper.reset();
  // Threaded stages are stopped before any stage is deleted.
  if (_recvProcessor) _recvProcessor->stop();
  if (_dtmfDetector) _dtmfDetector->stop();
  while (!_stages.empty()) {
    KZME::Processor* first = _stages.front();
    _stages.pop_front();
    // Stages go from front to back, and each is unlinked from its successor while both are still
    // alive. After the pop, front() is that successor; the last stage has none.
    if (!_stages.empty()) first->removeDownstream(_stages.front());
    delete first;
  }
  // Only a chain that took the shared processor gives a reference back.
  if (_networkProcessorTaken) KZNW::KZNetworkProcessorHolder::getInstance().releaseNetworkProc();
  _networkProcessor = nullptr;
}

// Takes ownership: the destructor deletes whatever is in the list. The first stage has nothing to
// attach to and becomes the head of the path.
void AudioRecvProcChain::appendStage(KZME::Processor* stage) {
  if (!_stages.empty()) stage->attachTo(_stages.back());
  _stages.push_back(stage);
}

// Shared by the constructor and update(), so a parameter change goes through the same mapping as
// the initial setup. The caller owns the result.
std::unique_ptr<KZME::RtpReceiveProcessorParam> AudioRecvProcChain::buildReceiveParam(const KZME::AudioRecvParam& p,
                                                                                      bool rtpStage) const {
  auto r = std::make_unique<KZME::RtpReceiveProcessorParam>();
  // The probe setting is passed on only when rtpStage is true; otherwise the option is 0 whatever
  // the parameters say.
  r->optionByteA = rtpStage ? uint8_t(p.basic.enableProbeMeasure) : 0;
  r->optionByteB = 0;
  r->localChannelId = p.basic.localRtpChannelId;
  r->cidEnable = p.basic.cidEnable;
  r->localPayloadType = p.basic.localPayloadType;
  r->remotePayloadType = p.basic.remotePayloadType;
  r->payloadTypeCheck = p.basic.ptCheck;
  r->sessionId = p.basic.sessionID;
  r->remoteIp = p.basic.remoteIp;
  r->remotePort = uint16_t(p.basic.remotePort);
  r->keepAliveEnable = p.enableKeepAlive;
  // A keep-alive payload type of -1 means that none was configured. The raw value is still copied
  // below, so the flag is what tells a reader whether to use it.
  r->keepAlivePtUnset = p.keepAlivePt == -1;
  r->keepAlivePayloadType = p.keepAlivePt;
  // False in a single case: the DTMF stage is requested and works in telephone-event mode. Every
  // other combination, including DTMF in another mode, leaves it true.
  r->payloadHandling = !((p.flags & kFlagDtmf) && p.dtmfMode == DTMFDetector::kTelephoneEvent);
  return r;
}

void AudioRecvProcChain::fillNetParam(const KZME::AudioRecvParam& p) {
  // Encryption mode 4 selects authentication mode 2; all other modes use 1.
  _netParam.authMode = p.basic.encryptionMode == 4 ? 2 : 1;
  _netParam.authKey = p.basic.txAuthKey;
  _netParam.localIp = p.basic.localIp;
  _netParam.localPort = p.basic.localPort;
  _netParam.bindRetry = p.basic.socketOption;
  _netParam.remoteIp = p.basic.remoteIp;
  _netParam.remotePort = p.basic.remotePort;
}

// Can be called repeatedly: the flag is cleared at the end, so a second call does nothing. It uses
// the remembered type and channel, not the receiver's present ones.
void AudioRecvProcChain::unregisterPrivateReceiver() {
  if (_networkProcessor && _privateReceiver && _receiverRegistered) {
    _networkProcessor->unRegisterReceiver(_privateReceiver, _registeredType, _registeredChannel);
  }
  _receiverRegistered = false;
}

// Calling it on a running chain changes nothing and still returns true. The receiver starts after
// the wrapper, the RTCP observer, the detector and the adaptor reset, so that packets find the
// rest of the chain ready.
bool AudioRecvProcChain::start() {
  KZPLAT::log("ME", KZPLAT::kLogInfo, "AudioRecvProcChain::start, media id=%s", _mediaId.c_str());
  if (_running) {
    KZPLAT::log("ME", KZPLAT::kLogInfo, "AudioRecvProcChain is running!");
    return true;
  }
  _running = true;
  if (_rawDataWrapper) _rawDataWrapper->start();
  if (_rtcpSession) _rtcpSession->addObserver(this);
  if (_dtmfDetector) _dtmfDetector->start();
  if (_adaptor) _adaptor->resetStreamReceived();
  if (_recvProcessor) _recvProcessor->start();
  _lateGetCount = 0;
  // Zero means that there was no earlier pull. Without this reset the whole time the chain was
  // stopped would count as one late pull in onGetData.
  _lastGetTime = 0;
  return true;
}

bool AudioRecvProcChain::stop() {
  if (!_running) {
    KZPLAT::log("ME", KZPLAT::kLogInfo, "AudioRecvProcChain is not running!");
    return true;
  }
  KZPLAT::log("ME", KZPLAT::kLogInfo, "AudioRecvProcChain stop, media id=%s", _mediaId.c_str());
  // Taken off first, so that the session stops reporting to a chain that is shutting down.
  if (_rtcpSession) _rtcpSession->removeObserver(this);
  // Both threaded stages stop before the render source lets go of the
  // chain: a packet still in flight could otherwise register it again.
  if (_recvProcessor) _recvProcessor->stop();
  if (_dtmfDetector) _dtmfDetector->stop();
  if (_renderSource) _renderSource->unregisterHandler(_mediaId);
  if (_rawDataWrapper) _rawDataWrapper->stop();
  _running = false;
  // An instance may not exist, in which case there is nothing to flush.
  if (KZME::DataDumper* dumper = KZME::DataDumper::getInstance(0)) dumper->requestFlushDumpFile("");
  return true;
}

// Passes new settings to the stages that exist. It neither adds nor removes stages, so a change of
// the flag bits alone does not reshape the chain. The lock also keeps getParam and the NAT
// handling from seeing a half-applied change.
bool AudioRecvProcChain::update(const KZME::AudioRecvParam& param) {
  std::lock_guard<std::recursive_mutex> lock(_lock);
  if (param == _param) {
    KZPLAT::log("ME", KZPLAT::kLogInfo, "AudioRecvProcChain update, param not change, retrun");
    return true;
  }
  KZPLAT::log("ME", KZPLAT::kLogInfo, "AudioRecvProcChain update, media id=%s", _mediaId.c_str());
  const KZME::BasicParam& b = param.basic;
  if (_recvProcessor) {
    const auto receiveParam = buildReceiveParam(param, true);
    // Must come before the registration check below, which asks the receiver for its type and
    // channel and has to see the values that result from the new parameters.
    _recvProcessor->update(*receiveParam);
    _recvProcessor->setSRTPMode(b.encryptionMode, b.encryptionKey, b.rxAuthKey);
    _recvProcessor->bindAddress(b.localIp, uint16_t(b.localPort), uint16_t(b.localRtpChannelId), b.socketOption);
    if (_privateReceiver && _networkProcessor) {
      const KZNW::RtpDataType type = _privateReceiver->getRtpDataType();
      const uint16_t channel = _privateReceiver->getChannelId();
      // Registration is renewed only when the pair differs or none is in place. The old pair is
      // removed before the remembered values are overwritten, because unregisterPrivateReceiver
      // reads them.
      if (!_receiverRegistered || type != _registeredType || channel != _registeredChannel) {
        unregisterPrivateReceiver();
        _registeredType = type;
        _registeredChannel = channel;
        _networkProcessor->registerReceiver(_privateReceiver, type, channel);
        _receiverRegistered = true;
      }
      _networkProcessor->bindAddress(b.localIp, uint16_t(b.localPort), b.socketOption);
    }
  }
  const KZME::AudioCodecParam& c = param.audioCodec;
  if (_decoder) {
    KZPLAT::log("ME", KZPLAT::kLogInfo, "AudioRecvProcChain::update, %s, decode music = %d", _decoder->getName().c_str(),
                c.encMode);
    _decoder->updateParameter(c.bitrate, c.redundantBitrate, c.maxRedundant, c.ptime, param.localSendMute,
                              c.encMode != 0);
  }
  if (_adaptor) {
    KZPLAT::log("ME", KZPLAT::kLogInfo, "AudioRecvProcChain::update, %s, flow control music = %d",
                _adaptor->getName().c_str(), c.encMode);
    _adaptor->updateParameter(uint32_t(c.bitrate), uint32_t(c.redundantBitrate), uint32_t(c.maxRedundant),
                              uint32_t(c.ptime), param.localSendMute, c.encMode != 0, param.allowedRepeats,
                              uint8_t(param.testEnhance));
    _adaptor->enableTsConvert(param.tsConvert);
    _adaptor->enableSsrcCheck(param.ssrcCheck);
  }
  // An address learned while NAT was off was only stored; switching NAT on hands it to the send
  // chain now. The test needs the old setting, so _param may be replaced only afterwards.
  if (b.enableNat && !_param.basic.enableNat && _sendChain && !_natIp.empty()) {
    _sendChain->updateNatAddr(_natIp, _natPort);
  }
  _param = param;
  return true;
}

// The send chain can arrive after the remote address was learned, so a stored address is delivered
// at once when NAT is on. The pointer is not owned, and null detaches the peer.
void AudioRecvProcChain::setPeerProcChain(KZME::IAudioSendProcChain* chain) {
  std::lock_guard<std::recursive_mutex> lock(_lock);
  _sendChain = chain;
  if (_param.basic.enableNat && _sendChain && !_natIp.empty()) _sendChain->updateNatAddr(_natIp, _natPort);
}

void AudioRecvProcChain::setRawDataInput(KZME::IRawDataReceiver* receiver) {
  // The old wrapper goes first, whatever follows, so a null receiver simply switches raw input
  // off. Without an adaptor no new wrapper is made, as there would be nothing to feed.
  _rawDataWrapper.reset();
  if (receiver && _adaptor) {
    _rawDataWrapper = std::make_unique<KZME::DataReceiverWrapper>(0, receiver, _adaptor);
    // start() has already run in this case and would not start the new wrapper; on a stopped chain
    // the next start() does it.
    if (_running) _rawDataWrapper->start();
  }
}

KZME::AudioRecvParam AudioRecvProcChain::getParam() {
  std::lock_guard<std::recursive_mutex> lock(_lock);
  return _param;
}

// The map arrives by value and is moved in, replacing the previous report as a whole.
// getStatistics later merges it by ssrc.
void AudioRecvProcChain::onRtcpReport(KZME::RTPStreamStatisticsMap peerStreams) {
  std::lock_guard<std::recursive_mutex> lock(_lock);
  _rtpStreamStatistics = std::move(peerStreams);
}

// Empty both without an adaptor and when the adaptor has no time for this source, so the caller
// cannot tell the two apart.
KZPLAT::Nullable<uint32_t> AudioRecvProcChain::getTimeStamp(uint32_t videoCsrc, bool log) {
  if (!_adaptor) return {};
  const std::optional<uint32_t> t = _adaptor->getTimeStamp(videoCsrc, log);
  if (!t) return {};
  return *t;
}

void AudioRecvProcChain::setExtraDelay(int ms) {
  if (_adaptor) _adaptor->send(ms);
}

void AudioRecvProcChain::setLipSyncDelay(uint32_t csrc, int ms) {
  if (_adaptor) _adaptor->setLipSyncDelay(csrc, ms);
}

void AudioRecvProcChain::setVideoDelay(uint32_t csrc, int ms) {
  if (_adaptor) _adaptor->setVideoDelay(csrc, ms);
}

std::map<uint32_t, int32_t> AudioRecvProcChain::getAudioWallClocks() {
  return _adaptor ? _adaptor->getAudioWallClocks() : std::map<uint32_t, int32_t>{};
}

void AudioRecvProcChain::startPlaySound(const std::string& file) {
  if (_output) _output->postStartPlaySound(file);
}

void AudioRecvProcChain::stopPlaySound(const std::string& file) {
  if (_output) _output->postStopPlaySound(file);
}

void AudioRecvProcChain::setTcp(bool enable) {
  // Works in one direction only: false leaves the transport as it is.
  if (!enable) return;
  if (_rtcpSession) _rtcpSession->setUseTcp(true);
  if (_recvProcessor) _recvProcessor->useTcp(true);
}

KZME::packetStreamStatistics AudioRecvProcChain::getStreamStatus() {
  return _recvProcessor ? _recvProcessor->getStreamStatus() : KZME::packetStreamStatistics{};
}

// The peer confirmed a request for redundancy. Decoder and adaptor each get the confirmed count
// for the ssrc, as both are configured with redundancy settings in update().
void AudioRecvProcChain::onARRAckReceived(KZNW::IRTCPSession* session, uint32_t mediaSsrc, uint8_t count) {
  (void)session;
  KZPLAT::log("ME", KZPLAT::kLogInfo, "AudioRecvProcChain ARR ack, ssrc=%u, num=%u", mediaSsrc, unsigned(count));
  if (_decoder) _decoder->setRedundantMessagePacketsResponse(mediaSsrc, count);
  if (_adaptor) _adaptor->handleSetRedundantMessagePacketsResponse(mediaSsrc, count);
}

// The device's pull. Length is in bytes of the given format, although the buffer is typed as
// float. It returns true even when nothing could be played, because the buffer is then filled with
// silence.
bool AudioRecvProcChain::onGetData(const std::string& sourceId, float* buffer, uint32_t length,
                                   const PCMFormat& format) {
  (void)sourceId;
  // Timed by hand: a named probe would allocate its name on every pull.
  const uint64_t startUs = KZPLAT::currentTimeUs();
  const uint64_t now = startUs / 1000;
  // Passed on with every pull, so a device that changes its format is followed before any frame is
  // converted for this block.
  if (_output) _output->handleAudioOutFormatChanged(format);
  const uint32_t frameBytes = PcmFormat_BytesPerFrame(&format);
  const uint64_t last = _lastGetTime.load();
  if (last != 0 && format.sampleRate != 0 && frameBytes != 0) {
    // Playing time of the requested block: 1920 bytes of 48 kHz mono 16-bit sound are 1920 * 1000
    // / (2 * 48000) = 20 ms. A gap of more than one and a half times that, here above 30 ms,
    // counts as late and shows up as glitchCount in the statistics.
    const uint64_t expected = uint64_t(length) * 1000 / (uint64_t(frameBytes) * format.sampleRate);
    if (now - last > expected * 3 / 2) ++_lateGetCount;
  }
  _lastGetTime = now;
  {
    // A lock of its own for the play counter, so counting does not wait for update(), which holds
    // _lock while it reconfigures the stages.
    std::lock_guard<std::mutex> lock(_playLock);
    _playStatistics.increaseInputCount();
  }
  KZME::SamplePtr data;
  if (_output) {
    // Fills the ring up to the requested length, counting what the device still has queued as
    // delay. A failure is only logged: the ring may already hold enough for getData to succeed.
    if (_adaptor && !_output->fillFrom(*_adaptor, length, KZME::renderQueuedMs())) {
      KZPLAT::log("ME", KZPLAT::kLogWarning, "AudioRecvProcChain::onGetData ana out data error!!!");
    }
    data = _output->getData(length);
  }
  uint8_t* dst = reinterpret_cast<uint8_t*>(buffer);
  if (data && data->getData()) {
    const uint32_t copied = std::min(length, data->getUsedSize());
    std::memcpy(dst, data->getData(), copied);
    // A sample shorter than the request is padded with zeros, so the device never plays leftovers
    // from an earlier block.
    if (copied < length) std::memset(dst + copied, 0, length - copied);
  } else if (dst) {
    // Nothing buffered yet: the device plays silence, not stale memory.
    std::memset(dst, 0, length);
  }
  const uint64_t elapsedMs = (KZPLAT::currentTimeUs() - startUs) / 1000;
  if (elapsedMs > kSlowPullMs) {
    KZPLAT::log("ME", KZPLAT::kLogInfo, "AudioRecvProcChain too much get data time=%llu",
                static_cast<unsigned long long>(elapsedMs));
  }
  return true;
}

bool AudioRecvProcChain::onGetPeakMeters(KZME::PeakMeterList& meters) {
  // Content sources have no per-person levels, so the request is refused before the meter is
  // looked at.
  if (_renderSource && _renderSource->getSourceKey() == KZME::kSourceKeyContent) {
    KZPLAT::log("ME", KZPLAT::kLogWarning, "AudioRecvProcChain::onGetPeakMeters only work for people streams");
    return false;
  }
  return _peakMeter ? _peakMeter->getPeakMeters(meters) : false;
}

// Moves the path forward without a device: it fixes the format at 48 kHz mono, fills the ring with
// no device delay and discards the sample it takes out. The discarded read keeps the ring from
// filling up over repeated calls.
void AudioRecvProcChain::output() {
  KZPLAT::ElapsedTimeProbe probe("AudioRecvProcChain::output");
  if (!_output) return;
  _output->handleAudioOutFormatChanged(PcmFormat_Make(PCM_FORMAT_PCM, 48000, 1));
  const bool ok = !_adaptor || _output->fillFrom(*_adaptor, kOutputPullBytes, 0);
  if (!ok) KZPLAT::log("ME", KZPLAT::kLogWarning, "AudioRecvProcChain::output ana get data error!!!");
  if (ok) _output->getData(kOutputPullBytes);
}

void AudioRecvProcChain::onRecvAddrChange(const std::string& ip, uint16_t port) {
  std::lock_guard<std::recursive_mutex> lock(_lock);
  // Stored even when it is not forwarded, since setPeerProcChain and update() can deliver it
  // later, once there is a send chain or NAT is switched on.
  _natIp = ip;
  _natPort = port;
  const bool nat = _param.basic.enableNat;
  const bool keepAlive = _param.enableKeepAlive;
  // Forwarded straight away only with NAT on, keep-alive off and a complete address. All other
  // cases end in the log line below.
  if (nat && !keepAlive && !ip.empty() && port != 0) {
    if (_sendChain) _sendChain->updateNatAddr(ip, port);
    return;
  }
  KZPLAT::log("ME", KZPLAT::kLogInfo, "AudioRecvProcChain %p onRecvAddrChange enableNat:%d, enableKeepAlive=%d, _natPort=%u",
              static_cast<void*>(this), int(nat), int(keepAlive), unsigned(port));
}

void AudioRecvProcChain::onRequestRedundantMessagePackets(uint32_t ssrc, uint8_t bw, uint8_t rbw, uint8_t num,
                                                          uint8_t max, uint8_t ptime, uint16_t repeat) {
  // The request travels to the sender as RTCP feedback. The host callback is told afterwards, also
  // when there is no RTCP session to carry it.
  if (_rtcpSession) _rtcpSession->sendARRFeedback(ssrc, bw, rbw, num, max, ptime, repeat);
  if (_callbacks) _callbacks->onSendARR(num, repeat);
}

void AudioRecvProcChain::onStreamReceived() {
  KZPLAT::log("ME", KZPLAT::kLogInfo, "AudioRecvProcChain receive media, id=%s", _mediaId.c_str());
  // From here on the render source can call onGetData. The handler is known by _mediaId, the same
  // key that stop() and the destructor use to remove it.
  if (_renderSource) _renderSource->registerHandler(_mediaId, this);
}

void AudioRecvProcChain::onActiveSpeakerChanged(uint32_t csrc) {
  KZPLAT::log("ME", KZPLAT::kLogInfo, "AudioRecvProcChain new active speadr ssr=%u", csrc);
  if (_callbacks) _callbacks->onActiveSpeakerChanged(csrc);
}

void AudioRecvProcChain::onPayloadChanged(int32_t payloadType) {
  KZPLAT::log("ME", KZPLAT::kLogInfo, "AudioRecvProcChain new pt=%u", unsigned(payloadType));
  if (_callbacks) _callbacks->onAudioPayloadChanged(uint32_t(payloadType));
}

void AudioRecvProcChain::onBuzzerStateChanged(bool start) {
  KZPLAT::log("ME", KZPLAT::kLogInfo, "AudioRecvProcChain onBuzzerStateChanged %s", start ? "start" : "stop");
  // _lock keeps the send chain pointer from being exchanged by setPeerProcChain while it is in use
  // here.
  std::lock_guard<std::recursive_mutex> lock(_lock);
  if (!_sendChain) return;
  // Howling detection would take the buzzer for howling: both sides are off
  // while it sounds. Another implementation of the send interface has only
  // the switch for both sides at once.
  if (auto* engineChain = dynamic_cast<AudioSendProcChain*>(_sendChain)) {
    engineChain->enableMicHowlingDetection(!start);
    engineChain->enableSpkHowlingDetection(!start);
  } else {
    _sendChain->enableHowlingDetect(!start);
  }
}

void AudioRecvProcChain::onDTMFDetected(char key) {
  KZPLAT::log("ME", KZPLAT::kLogInfo, "AudioRecvProcChain::onDTMFDetected: key=%c", key);
  if (_callbacks) _callbacks->onDTMFDetected(key);
}

// Takes one snapshot per stage and combines them by ssrc. The two locks are held one after the
// other and only for a copy, so the stages are queried and the records built without blocking a
// pull or an update.
std::map<uint32_t, KZME::AudioRxStreamStatistics> AudioRecvProcChain::getStatistics() {
  std::map<uint32_t, KZME::AudioRxStreamStatistics> result;
  if (!_recvProcessor) return result;
  std::vector<KZNW::PacketReceiveSessionStatus> status;
  _recvProcessor->getStatus(&status);
  std::map<uint32_t, KZME::RTPStreamStatistics> peer;
  {
    std::lock_guard<std::recursive_mutex> lock(_lock);
    peer = _rtpStreamStatistics;
  }
  KZME::AudioPlayStatistics play;
  {
    std::lock_guard<std::mutex> lock(_playLock);
    play = _playStatistics;
  }
  const KZME::AudioDecoderStatistics decoder = _decoder ? _decoder->getStatistics() : KZME::AudioDecoderStatistics{};
  const KZME::ANAStatistics ana = _adaptor ? _adaptor->getStatistics() : KZME::ANAStatistics{};
  const KZME::AudioOutputStatistics out = _output ? _output->getStatistics() : KZME::AudioOutputStatistics{};
  for (const auto& s : status) {
    // An ssrc of 0 marks a session without an identified stream, and it would only add a
    // meaningless record.
    if (s.ssrc == 0) continue;
    KZME::AudioRxStreamStatistics record;
    auto it = peer.find(s.ssrc);
    // The peer's values go in first, and the local measurements then overwrite the fields they
    // cover. In the opposite order the peer's record would erase them.
    if (it != peer.end()) record.rtp = it->second;
    copyReceiveStatus(s, &record.rtp);
    record.glitchCount = _lateGetCount.load();
    // Decoder, adaptor, output and play figures describe the whole chain and are repeated in each
    // stream's record. buildReports later picks the entries of a single stream out of them by
    // ssrc.
    record.decoder = decoder;
    record.flowControl = ana;
    record.output = out;
    record.play = play;
    result[s.ssrc] = record;
  }
  return result;
}

std::vector<KZME::ReportAudioRxStatistics> AudioRecvProcChain::getReportStatistics() {
  const uint64_t now = KZPLAT::currentTimeMs();
  // A clock that stood still or went backwards gives 0. The method then returns no reports and
  // keeps the previous snapshot, so the next call covers the whole period.
  const uint64_t elapsed = now > _lastReportTime ? now - _lastReportTime : 0;
  if (elapsed == 0) return {};
  std::map<uint32_t, KZME::AudioRxStreamStatistics> current = getStatistics();
  std::vector<KZME::ReportAudioRxStatistics> reports = buildReports(current, _lastReport, elapsed);
  // Moved only after the reports are built, since they need the old and the new snapshot together.
  // Streams that have disappeared drop out of the history here.
  _lastReport = std::move(current);
  _lastReportTime = now;
  return reports;
}

// Works only on its arguments, apart from logging. A stream found in both snapshots is reported by
// its increase; one seen for the first time has its totals treated as if they had all come within
// this interval.
std::vector<KZME::ReportAudioRxStatistics> AudioRecvProcChain::buildReports(
    const std::map<uint32_t, KZME::AudioRxStreamStatistics>& current,
    const std::map<uint32_t, KZME::AudioRxStreamStatistics>& last, uint64_t elapsed) {
  std::vector<KZME::ReportAudioRxStatistics> reports;
  if (elapsed == 0) return reports;
  for (const auto& item : current) {
    const KZME::AudioRxStreamStatistics& cur = item.second;
    const KZME::RTPStreamStatistics& rtp = cur.rtp;
    KZME::ReportAudioRxStatistics r;
    r.ssrc = item.first;
    r.csrc = rtp.csrc;
    r.jitter = rtp.r_jitter;
    r.firstOutput = rtp.r_firstValidateOutputInterval;
    r.payloadType = uint32_t(rtp.r_payloadtype);
    r.primaryLength = rtp.r_primarylen;
    // With 40 ms packets one block is taken off the count: 3 becomes 2, whereas at 20 ms it stays
    // 3. The test for more than 0 prevents an unsigned wrap.
    r.fecBlockNum = rtp.r_ptime == 40 && rtp.r_blocknum > 0 ? rtp.r_blocknum - 1 : rtp.r_blocknum;
    r.ptime = rtp.r_ptime;
    r.repeatNum = uint16_t(rtp.r_repeats);
    r.networkLostTotalRate = uint32_t(rtp.r_networkTotalLost * 1000 / elapsed);
    r.rtpFlag = uint8_t(rtp.r_flag1);
    r.outputEnergy = uint32_t(cur.output.outputEnergy.getAverage());
    const KZME::AudioDecoderProcChainStatistics* decEntry = findDecoderEntry(cur.decoder, item.first);
    auto prevIt = last.find(item.first);
    if (prevIt != last.end()) {
      const KZME::AudioRxStreamStatistics& prev = prevIt->second;
      const uint64_t media = KZNW::mediaBytesReceived(rtp);
      const uint64_t prevMedia = KZNW::mediaBytesReceived(prev.rtp);
      // Bytes over milliseconds to bits per second: 10000 more bytes in 2000 ms are 10000 * 8 *
      // 1000 / 2000 = 40000. Multiplying first keeps the fraction that an early integer division
      // would lose.
      uint64_t bitrate = increase(media, prevMedia) * 8 * 1000 / elapsed;
      if (bitrate > kMaxBitrate || media < prevMedia) {
        const uint64_t total = media * 8 * 1000 / elapsed;
        KZPLAT::log("ME", KZPLAT::kLogInfo,
                    "AudioRecvProcChain:: actualBitRate %d currentIter.r_bytes =%llu lastIter.r_bytes = %llu",
                    int(bitrate), static_cast<unsigned long long>(rtp.r_bytes),
                    static_cast<unsigned long long>(prev.rtp.r_bytes));
        bitrate = total;
      }
      r.bitRate = uint32_t(bitrate);
      r.lost = uint32_t(ratePerSecond(rtp.r_networkTotalLost, prev.rtp.r_networkTotalLost, elapsed));
      r.packets = uint32_t(ratePerSecond(rtp.r_packets, prev.rtp.r_packets, elapsed));
      r.decodeFailRate = uint32_t(ratePerSecond(cur.decoder.failNum, prev.decoder.failNum, elapsed));
      r.redundantLevelRate = uint32_t(ratePerSecond(cur.decoder.rdtNum, prev.decoder.rdtNum, elapsed));
      const KZME::AudioFlowControlProcChainStatistics* flow = findFlow(cur.flowControl, item.first);
      const KZME::AudioFlowControlProcChainStatistics* prevFlow = findFlow(prev.flowControl, item.first);
      if (flow) {
        const KZME::AudioFlowControlProcChainStatistics empty;
        // A stream the adaptor did not list last time is compared with zeros, so its relative
        // values equal its totals.
        const KZME::AudioFlowControlProcChainStatistics& pf = prevFlow ? *prevFlow : empty;
        r.anaSsrc = flow->ssrc;
        r.anaCsrc = flow->csrc;
        r.ex = flow->ex;
        r.vex = flow->vex;
        r.lipS = flow->lipS;
        const uint64_t calls = increase(flow->delayCount, pf.delayCount);
        // Averages cover only the calls since the last report: a delay sum grown by 600 over 10
        // calls gives 60. With no calls the fields keep their defaults, which also avoids a
        // division by zero.
        if (calls > 0) {
          r.delayAvg = int32_t(increase(flow->delaySum, pf.delaySum) / calls);
          r.anaJitter = int32_t(increase(flow->jitterSum, pf.jitterSum) / calls);
        }
        // Scales by 20 per 960 units, multiplying first: 480 gives 480 * 20 / 960 = 10, where
        // dividing first would give 0. The total fields use the running amount, the relative ones
        // below only its increase.
        r.stretchTotal = int32_t(flow->stretchAmount * 20 / 960);
        r.compressTotal = int32_t(flow->compressAmount * 20 / 960);
        r.dropTotal = int32_t(flow->dropAmount * 20 / 960);
        r.stretchRelative = int32_t(increase(flow->stretchAmount, pf.stretchAmount) * 20 / 960);
        r.compressRelative = int32_t(increase(flow->compressAmount, pf.compressAmount) * 20 / 960);
        r.dropRelative = int32_t(increase(flow->dropAmount, pf.dropAmount) * 20 / 960);
        r.redundant = int32_t(increase(flow->redundantCount, pf.redundantCount));
        r.probe = int32_t(increase(flow->probeCount, pf.probeCount));
        r.fixD = flow->fixD;
        r.merD = flow->merD;
      }
      if (decEntry) {
        const KZME::AudioDecoderProcChainStatistics* prevDec = findDecoderEntry(prev.decoder, item.first);
        r.decodeInfo[0] = decEntry->sampleRate;
        r.decodeInfo[1] = decEntry->decodeInfo0;
        r.decodeInfo[2] = decEntry->decodeInfo1;
        r.decodeInfo[3] = decEntry->decodeInfo2;
        // Differences to the previous decoder entry, or the full values when the stream had none.
        // The sample rate in decodeInfo[0] is a state and not a counter, so it has no difference.
        r.decodeInfoDiff[0] = decEntry->decodeInfo0 - (prevDec ? prevDec->decodeInfo0 : 0);
        r.decodeInfoDiff[1] = decEntry->decodeInfo1 - (prevDec ? prevDec->decodeInfo1 : 0);
        r.decodeInfoDiff[2] = decEntry->decodeInfo2 - (prevDec ? prevDec->decodeInfo2 : 0);
      }
    } else {
      // No earlier record, so totals are divided by the interval: 40 lost in 2000 ms are reported
      // as 20 per second. The flow-control and decoder details stay at their defaults until the
      // next report.
      r.lost = uint32_t(rtp.r_networkTotalLost * 1000 / elapsed);
      r.packets = uint32_t(rtp.r_packets * 1000 / elapsed);
      r.decodeFailRate = uint32_t(cur.decoder.failNum * 1000 / elapsed);
      r.redundantLevelRate = uint32_t(cur.decoder.rdtNum * 1000 / elapsed);
      const uint64_t bitrate = KZNW::mediaBytesReceived(rtp) * 8 * 1000 / elapsed;
      // An implausibly high first value is only logged and still reported.
      if (bitrate > kMaxBitrate) {
        KZPLAT::log("ME", KZPLAT::kLogInfo, "AudioRecvProcChain:: actualBitRate %d ", int(bitrate));
      }
      r.bitRate = uint32_t(bitrate);
    }
    reports.push_back(r);
  }
  return reports;
}

}  // namespace KZAF
