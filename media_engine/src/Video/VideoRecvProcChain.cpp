/*
 * Runs the receiving side of a video call: one receive stage takes in packets and feeds a
 * sub-pipeline per stream, each with its own decoder and jitter stage. Parameter updates compare
 * the wanted stream list with the running one, and connect, delete or create sub-pipelines to
 * match. Requests raised by the stages come back here as callbacks and leave through the RTCP
 * session or the paired audio and send chains. Those pairings and the learned network address
 * share _pairLock, while the memory of key-frame requests has a lock of its own. Statistics are
 * gathered per SSRC and turned into per-interval reports by comparing them with the previous
 * snapshot.
 */
#include "media_engine/src/Video/VideoRecvProcChain.h"

#include <algorithm>
#include <set>

#include "kzplat/src/Assert.h"
#include "kzplat/src/Clock.h"
#include "kzplat/src/Log.h"
#include "kzplat/src/Utils.h"
#include "media_engine/include/EngineConfig.h"
#include "media_engine/include/IProcChainCallbacks.h"
#include "media_engine/include/IRTCPSession.h"
#include "media_engine/src/DeviceProxy/VideoRenderSource.h"
#include "media_engine/src/Dump/DataDumper.h"
#include "media_engine/src/Network/PacketOrderWindow.h"
#include "media_engine/src/Network/PacketReceiveProcessor.h"
#include "media_engine/src/Network/PacketReceiveSession.h"
#include "media_engine/src/Video/DecoderProcessor.h"
#include "media_engine/src/Video/VideoJitterProc.h"

namespace KZVF {

namespace {

constexpr char kVrxTag[] = "ME";
// Key-frame requests for one stream at least this far apart: a key frame
// takes a while to arrive on a narrow link, and every request meanwhile
// only asks the sender for another large picture that makes the link
// narrower still.
constexpr uint64_t kIdrRequestSpacingMs = 500;
// Streams whose last request is remembered; past it the memory restarts.
constexpr size_t kIdrRequestStreams = 64;

// A function-local static is built on first use and its initialization is thread-safe, so the lock
// is ready even for a caller that runs during static initialization.
std::mutex& vrxReceiveStageFactoryLock() {
  static std::mutex lock;
  return lock;
}

// Hands out a reference, so callers hold vrxReceiveStageFactoryLock() while they read or replace
// it. As long as it is empty, the constructor builds the standard receive stage.
VideoRecvProcChain::ReceiveStageFactory& vrxReceiveStageFactory() {
  static VideoRecvProcChain::ReceiveStageFactory factory;
  return factory;
}

// Both SSRCs empty, or both set and equal.
bool sameVrxSsrc(const KZPLAT::Nullable<unsigned>& a, const KZPLAT::Nullable<unsigned>& b) {
  // value() is read only once both sides are known to be set. An empty SSRC equals another empty
  // one, but not SSRC 0: empty against 0 gives false.
  if (a.isEmpty() || b.isEmpty()) return a.isEmpty() && b.isEmpty();
  return a.value() == b.value();
}

// A sub-pipeline is kept by an update that lists its SSRC, surface and text.
bool sameVrxStream(const KZME::VideoRecvSubParam& a, const KZME::VideoRecvSubParam& b) {
  // The same SSRC on another surface therefore counts as a different stream: updateSubPipelines
  // deletes the old sub-pipeline and builds a new one instead of updating it.
  return sameVrxSsrc(a.ssrc, b.ssrc) && a.surface == b.surface && a.deviceId == b.deviceId;
}

// The caller passes the first of eleven consecutive counters, ordered like the fields below. Each
// is cut to its low 32 bits.
void copyVrxPattern(const uint64_t* counters, KZME::NetLostPattern* pattern) {
  uint32_t* const fields[11] = {&pattern->netLost1,      &pattern->netLost2,      &pattern->netLost3,
                                &pattern->netLost4,      &pattern->netLost5,      &pattern->netLost6,
                                &pattern->netLost7,      &pattern->netLost8,      &pattern->netLost9_30,
                                &pattern->netLost31_100, &pattern->netLost100_unlimit};
  for (int i = 0; i < 11; ++i) *fields[i] = static_cast<uint32_t>(counters[i]);
}

}  // namespace

// The receive status of one stream into the RTP part of its record.
void copyVideoReceiveStatus(const KZNW::PacketReceiveSessionStatus& s, KZME::RTPStreamStatistics* rtp) {
  using C = KZNW::KZReceiveCounters;
  // Maps one running counter index onto the two arrays that hold the counters: index 6 is the last
  // entry of the first array, index 9 is entry 2 of the second.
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
  // The source value is signed. Without the clamp a negative one would turn into a huge unsigned
  // number.
  rtp->r_packetsExtra = static_cast<uint64_t>(std::max<int64_t>(s.probeBandwidth, 0));
  rtp->r_lostPackets = counter(C::kLost);
  rtp->r_networkTotalLost = counter(C::kLost);
  rtp->r_totalRetrans = s.retransBasePackets;
  rtp->r_totalRetransBytes = s.retransBaseBytes;
  rtp->r_totalPr0 = s.basePackets;
  rtp->r_jitter = s.jitter;
  rtp->r_maxSeq = s.sequencePosition;
  rtp->r_totalQueueTime = s.delayTrendSum;
  rtp->r_totalQueueCount = s.delayTrendCount;
  rtp->r_queueFigure = s.cacheTime;
  rtp->r_fecPkgNum = s.fecCounters[0];
  rtp->r_fecPkgLostNum = s.fecCounters[1];
  rtp->r_fecClcNum = s.fecCounters[2];
  rtp->r_fecRdtNum = s.fecCounters[3];
  rtp->r_fecLeftLost = s.fecCounter5;
  rtp->r_fecExtra = s.processorBytesReceived;
  rtp->r_networkPr0Lost = counter(C::kBaseLayerLost);
  rtp->r_logicTotalLost = counter(C::kHandlerDropped);
  rtp->r_logicPr0Lost = counter(C::kHandlerBaseDropped);
  rtp->r_lostCausedIDRNumber = counter(C::kIdrRequests);
  rtp->r_timeoutNumber = counter(C::kUseless);
  rtp->r_repeatPkgNumber = counter(C::kVideoDuplicates);
  rtp->r_firstValidateOutputInterval = s.firstOutputDelay;
  // The histogram index counts over both arrays, so 7 is taken off to get its place in the second
  // one. All eleven entries have to lie in that array, as copyVrxPattern walks straight on from
  // this address.
  copyVrxPattern(&s.counters7to39[C::kLossHistogram - 7], &rtp->downLinkePattern);
  copyVrxPattern(&s.counters7to39[C::kOriLossHistogram - 7], &rtp->uplinkPattern);
  rtp->r_netDuplicated = counter(C::kDuplicates);
  rtp->r_netMissOrder = counter(C::kOutOfOrder);
  rtp->r_uplinkTotalLost = counter(C::kOriLost);
  rtp->r_uplinkTotalPkg = counter(C::kOriPackets);
  rtp->r_dropFrameAsIdr = counter(C::kFramesSkipped);
  rtp->r_dropFrameAsLost = counter(C::kIncompleteFrames);
  rtp->r_dropFrameAsDep = counter(C::kDependencyDropped);
  rtp->r_dropFrameAsTimeout = counter(C::kUselessFirst);
  rtp->r_retransReqNum = counter(C::kRetransRequests);
  rtp->r_retransPktNum = counter(C::kRetransReceived);
  rtp->r_retransWorkNum = counter(C::kRetransDelivered);
  rtp->r_delayMin = s.frameDelayMin;
  rtp->r_delayMax = s.frameDelayMax;
  rtp->r_delayAverage = s.frameDelayAverage;
  rtp->r_delayStdVar = s.frameDelayStdDev;
  rtp->r_frameFigure = s.measuredFrames;
  rtp->r_flag0 = s.addressLearned != 0;
  rtp->r_flag1 = s.encryptionEnabled != 0;
}

namespace {

// Lists the SSRCs in their given order, repeats included, so that the log line shows what was
// passed: 5, 7, 5 gives "5 7 5 " and sets the duplicate flag. The flag is written on every call,
// so callers may reuse the variable.
std::string vrxSsrcListText(const std::vector<unsigned>& ssrcs, bool* duplicate) {
  std::string text;
  std::set<unsigned> seen;
  *duplicate = false;
  for (unsigned s : ssrcs) {
    text += std::to_string(s) + " ";
    if (!seen.insert(s).second) *duplicate = true;
  }
  return text;
}

// The increase of a counter, or its current value when it fell: a recreated
// stage restarts its counters while the stream runs on, and a plain
// difference would wrap into absurd rates.
uint64_t vrxIncrease(uint64_t now, uint64_t prev) { return now >= prev ? now - prev : now; }

}  // namespace

// Affects chains constructed afterwards; an existing chain keeps the receive stage it was built
// with. An empty factory brings the standard stage back.
void VideoRecvProcChain::setReceiveStageFactoryForTest(ReceiveStageFactory factory) {
  std::lock_guard<std::mutex> lock(vrxReceiveStageFactoryLock());
  vrxReceiveStageFactory() = std::move(factory);
}

// Builds the receive stage before the sub-pipelines, because updateSubPipelines connects their
// head processors to it. Without kFlagRtpReceive no such stage is made here, which is why the
// other methods test _rtpReceiver before using it. The callbacks and the RTCP session are kept as
// plain pointers and are not deleted by this class.
VideoRecvProcChain::VideoRecvProcChain(const KZME::VideoRecvParam& param,
                                       KZME::IVideoRecvProcChainCallbacks* callbacks,
                                       KZNW::IRTCPSession* rtcpSession)
    : _callbacks(callbacks), _rtcpSession(rtcpSession), _param(param) {
  _renderSource = param.renderSource ? param.renderSource : KZME::getVideoRenderSource(0, 0);
  _pushDataToRender = param.pushDataToRender;
  param.print();
  _sessionIdText = KZPLAT::intToString(param.basic.sessionID);
  _name = _sessionIdText + param.basic.name;
  takeCallbackFields(param);

  if (param.flags & kFlagRecording) {
    // No recording-source factory is built into this engine: the source
    // stays absent, but an empty id is still a caller's mistake.
    KZPLAT_ASSERT(!param.recordingSourceId.empty());
  }
  if (param.flags & kFlagRtpReceive) {
    // With the name "v" and session 3, _name is "3v" and the stage is called "v_rtp3v".
    const std::string name = param.basic.name + "_rtp" + _name;
    ReceiveStageFactory factory;
    {
      // The factory is copied under the lock and called after it is released. The mutex is not
      // recursive, so a factory that built another chain or set a new factory would otherwise
      // deadlock.
      std::lock_guard<std::mutex> lock(vrxReceiveStageFactoryLock());
      factory = vrxReceiveStageFactory();
    }
    if (factory) {
      _rtpReceiver = factory(name, buildReceiveParam(param, true));
    } else {
      auto* receiver = new KZNW::PacketReceiveProcessor(name, buildReceiveParam(param, true), 1, true);
      // The stage reports back into this chain through a raw pointer, so it must be gone before
      // the chain is; the destructor sees to that. A stage made by the factory is not given the
      // callback here.
      receiver->setCallback(static_cast<KZNW::VideoPktReceiveProcessorCallback*>(this));
      _rtpReceiver = receiver;
    }
    // A factory may return null; the chain then works as one without a receive stage.
    if (_rtpReceiver) {
      _rtpReceiver->_dumpSideExternal = param.basic.dumpSideExternal != 0;
      _rtpReceiver->_dumpKindAlternate = param.basic.sessionID == 1;
      _rtpReceiver->setSRTPMode(param.basic.encryptionMode, param.basic.encryptionKey, param.basic.rxAuthKey);
      _rtpReceiver->bindAddress(param.basic.localIp, uint16_t(param.basic.localPort),
                                uint16_t(param.basic.localRtpChannelId), param.basic.socketOption);
    }
  }
  updateSubPipelines(_param);
  // The first report's interval begins here, at construction, not at start().
  _lastReportTime = KZPLAT::currentTimeMs();
}

// Tears down from the source towards the sinks: the receive stage goes first because it holds
// routes into the sub-pipelines, and these go before the network processor they were given.
VideoRecvProcChain::~VideoRecvProcChain() {
  KZPLAT::log(kVrxTag, KZPLAT::kLogInfo, "%s enter", "KZVF::VideoRecvProcChain::~VideoRecvProcChain");
  KZPLAT::log(kVrxTag, KZPLAT::kLogInfo, "%s exit", "KZVF::VideoRecvProcChain::~VideoRecvProcChain");
  stop();
  if (_rtpReceiver) {
    // Stopped here once more because stop() returns early when the chain is not running, and then
    // leaves the receive stage untouched.
    _rtpReceiver->stop();
    delete _rtpReceiver;
    _rtpReceiver = nullptr;
  }
  if (_recordingSource) {
    _recordingSource->stop();
    delete _recordingSource;
    _recordingSource = nullptr;
  }
  for (VideoRecvSubPipleline* sub : _subPipelines) delete sub;
  _subPipelines.clear();
  if (_networkProcessor) {
    // The processor came from the holder and is given back to it rather than deleted.
    // setupNetworkProcessor takes it at most once per chain, so one release balances it.
    KZNW::KZNetworkProcessorHolder::getInstance().releaseNetworkProc();
    _networkProcessor = nullptr;
  }
}

// Copies out the parameters the callbacks need, so that onRecvAddrChange and onRequestIDR do not
// read _param while update() is overwriting it. A parameter newly used in a callback should be
// copied here too.
void VideoRecvProcChain::takeCallbackFields(const KZME::VideoRecvParam& p) {
  {
    std::lock_guard<std::mutex> lock(_pairLock);
    _enableNat = p.basic.enableNat;
    _enableKeepAlive = p.enableKeepAlive;
  }
  _dumpSideExternal = p.basic.dumpSideExternal != 0;
  _chainId = p.type;
}

// Makes the receive stage's record for both its creation and later updates. The session parameter
// is passed on only at construction and is 0 in an update; the identity fields, taken from the
// remote address, are filled only in an update. The caller owns the result.
std::unique_ptr<KZME::RtpReceiveProcessorParam> VideoRecvProcChain::buildReceiveParam(const KZME::VideoRecvParam& p,
                                                                                      bool atConstruction) const {
  auto r = std::make_unique<KZME::RtpReceiveProcessorParam>();
  r->optionByteA = uint8_t(p.basic.enableProbeMeasure);
  r->optionByteB = atConstruction ? 1 : 0;
  r->localChannelId = p.basic.localRtpChannelId;
  r->cidEnable = p.basic.cidEnable;
  r->sessionParam = atConstruction ? p.rtpSessionParam : 0;
  r->localPayloadType = p.basic.localPayloadType;
  r->remotePayloadType = p.basic.remotePayloadType;
  r->payloadTypeCheck = p.basic.ptCheck;
  r->sessionId = p.basic.sessionID;
  r->remoteIp = p.basic.remoteIp;
  r->remotePort = uint16_t(p.basic.remotePort);
  r->keepAliveInterval = p.keepAliveInterval;
  r->keepAliveEnable = p.enableKeepAlive;
  // A payload type of -1 means that none is set. The flag says so separately, while the raw value
  // is still copied into the field below.
  r->keepAlivePtUnset = p.keepAlivePt == -1;
  r->keepAlivePayloadType = p.keepAlivePt;
  r->retransEnable = uint8_t(p.basic.enableFullRetrans);
  if (!atConstruction) {
    r->identityText = p.basic.remoteIp;
    r->identityNumber = p.basic.remotePort;
  }
  return r;
}

// The first successful call takes the processor from the holder, starts it and gives it its
// settings. Later calls only bind the local address again, so the authentication and remote
// address in _netParam stay those of the first call.
void VideoRecvProcChain::setupNetworkProcessor(const KZME::VideoRecvParam& p) {
  if (!_networkProcessor) {
    _networkProcessor = KZNW::KZNetworkProcessorHolder::getInstance().getNetworkProc();
    // With no processor available nothing is stored, so the next update that has the
    // private-receive flag tries again.
    if (!_networkProcessor) return;
    _netParam.authMode = p.basic.encryptionMode == 4 ? 2 : 1;
    _netParam.authKey = p.basic.txAuthKey;
    _netParam.localIp = p.basic.localIp;
    _netParam.localPort = p.basic.localPort;
    _netParam.bindRetry = p.basic.socketOption;
    _netParam.remoteIp = p.basic.remoteIp;
    _netParam.remotePort = p.basic.remotePort;
    _networkProcessor->start();
    _networkProcessor->update(_netParam);
  }
  _networkProcessor->bindAddress(p.basic.localIp, uint16_t(p.basic.localPort), p.basic.socketOption);
}

// Works in a fixed order: find what is no longer listed, cut its routes, delete it, update or
// create the listed streams, connect the new ones, then start them if the chain runs. Both callers
// store the new parameters in _param first, because new sub-pipelines are built with _param.basic.
void VideoRecvProcChain::updateSubPipelines(const KZME::VideoRecvParam& newParamIn) {
  const KZME::VideoRecvParam newParam = newParamIn;
  std::list<KZPLAT::Nullable<unsigned>> removed;
  RouteList added;

  for (VideoRecvSubPipleline* sub : _subPipelines) {
    const KZME::VideoRecvSubParam current = sub->getSubParam();
    const bool listed = std::any_of(newParam.subParams.begin(), newParam.subParams.end(),
                                    [&current](const KZME::VideoRecvSubParam& s) { return sameVrxStream(s, current); });
    if (!listed) removed.push_back(current.ssrc);
  }

  if (newParam.flags & kFlagPrivateReceive) setupNetworkProcessor(newParam);

  std::vector<unsigned> listedSsrcs;
  for (const KZME::VideoRecvSubParam& s : newParam.subParams) {
    if (!s.ssrc.isEmpty()) listedSsrcs.push_back(s.ssrc.value());
  }
  bool duplicate = false;
  std::string text = vrxSsrcListText(listedSsrcs, &duplicate);
  if (duplicate) {
    KZPLAT::log(kVrxTag, KZPLAT::kLogError, "VideoRecvProcChain: update subpipelines, dup ssrcs in param [ %s ]!",
                text.c_str());
  }

  // Routes are cut before the sub-pipelines behind them are deleted; the other way round the
  // receive stage would still point at deleted head processors.
  if (!removed.empty()) {
    if (_recordingSource) _recordingSource->safeDisconnect(removed);
    if (_rtpReceiver) _rtpReceiver->safeDisconnect(removed);
  }
  // Deletion goes by SSRC alone, like the routes just cut. If two sub-pipelines share an SSRC and
  // only one of them is still listed, both are deleted here, and the loop below finds no match for
  // the listed one and builds it anew.
  for (const KZPLAT::Nullable<unsigned>& ssrc : removed) {
    for (auto it = _subPipelines.begin(); it != _subPipelines.end();) {
      if (sameVrxSsrc((*it)->getSsrc(), ssrc)) {
        delete *it;
        it = _subPipelines.erase(it);
      } else {
        ++it;
      }
    }
  }

  KZME::IAudioRecvProcChain* audio = nullptr;
  {
    // The pointer is read under the lock but handed on after it is released, so that no
    // sub-pipeline is called with _pairLock held.
    std::lock_guard<std::mutex> lock(_pairLock);
    audio = _audioRecvChain;
  }
  std::vector<VideoRecvSubPipleline*> created;
  for (const KZME::VideoRecvSubParam& s : newParam.subParams) {
    // The search includes sub-pipelines created earlier in this same loop, so an entry that
    // appears twice in the list updates the first one's sub-pipeline instead of building a second.
    auto match = std::find_if(_subPipelines.begin(), _subPipelines.end(),
                              [&s](VideoRecvSubPipleline* sub) { return sameVrxStream(sub->getSubParam(), s); });
    if (match != _subPipelines.end()) {
      (*match)->update(s, newParam.basic);
      continue;
    }
    auto* sub = new VideoRecvSubPipleline(s.ssrc, _rtcpSession, this, uint32_t(newParam.flags), s, _renderSource,
                                          newParam.pushDataToRender, _param.basic, _networkProcessor);
    sub->setAudioRecvProcChain(audio);
    sub->setRawDataInput(_rawDataInput);
    _subPipelines.push_back(sub);
    created.push_back(sub);
    added.emplace_back(s.ssrc, sub->getHeadProcessor());
  }

  if (!added.empty()) {
    if (_recordingSource) _recordingSource->safeConnect(added);
    if (_rtpReceiver) _rtpReceiver->safeConnect(added);
  }

  // Checks the result as well as the request. SSRC 5 listed twice with the same surface and text
  // ends as one sub-pipeline, and only the earlier message is logged; listed with two different
  // surfaces it ends as two, and both messages are.
  std::vector<unsigned> pipelineSsrcs;
  for (VideoRecvSubPipleline* sub : _subPipelines) {
    const KZPLAT::Nullable<unsigned>& ssrc = sub->getSsrc();
    if (!ssrc.isEmpty()) pipelineSsrcs.push_back(ssrc.value());
  }
  text = vrxSsrcListText(pipelineSsrcs, &duplicate);
  if (duplicate) {
    KZPLAT::log(kVrxTag, KZPLAT::kLogError, "VideoRecvProcChain: update subpipelines, dup ssrcs in subpipes [ %s ]!",
                text.c_str());
  }
  // Only what this update built starts: a stream it kept runs on. Starting
  // every sub-pipeline again restarted each kept one's stages, five log
  // lines and a warning apiece, at every change of the list (an 8-party call
  // reorders it at each change of active speaker, about once a second).
  if (_running) {
    for (VideoRecvSubPipleline* sub : created) sub->start();
  }
}

// The receive stage starts last, so that the sub-pipelines are already running when its first
// packets reach them. From here on updateSubPipelines starts what it creates.
bool VideoRecvProcChain::start() {
  _running = true;
  for (VideoRecvSubPipleline* sub : _subPipelines) sub->start();
  if (_recordingSource) _recordingSource->start();
  if (_rtpReceiver) _rtpReceiver->start();
  return true;
}

// The reverse of start(): the sources stop first, so that the sub-pipelines are not fed while they
// stop. A call on a stopped chain only logs and still returns true.
bool VideoRecvProcChain::stop() {
  if (!_running) {
    KZPLAT::log(kVrxTag, KZPLAT::kLogInfo, "VRX %p is not running!", static_cast<void*>(this));
    return true;
  }
  _running = false;
  if (_rtpReceiver) _rtpReceiver->stop();
  if (_recordingSource) _recordingSource->stop();
  for (VideoRecvSubPipleline* sub : _subPipelines) sub->stop();
  if (KZME::DataDumper* dumper = KZME::DataDumper::getInstance(0)) dumper->requestFlushDumpFile("");
  return true;
}

bool VideoRecvProcChain::update(const KZME::VideoRecvParam& param) {
  {
    std::lock_guard<std::mutex> lock(_pairLock);
    // An address learned while NAT was off was stored but not passed on; it is passed on when this
    // update switches NAT on. The test needs the old _enableNat, so it has to come before
    // takeCallbackFields overwrites it.
    if (param.basic.enableNat && !_enableNat && _videoSendChain && !_natIp.empty()) {
      _videoSendChain->updateNatAddr(_natIp, _natPort);
    }
  }
  _param = param;
  _param.print();
  takeCallbackFields(param);
  if (_rtpReceiver) {
    const auto record = buildReceiveParam(param, false);
    _rtpReceiver->update(*record);
    _rtpReceiver->bindAddress(param.basic.localIp, uint16_t(param.basic.localPort),
                              uint16_t(param.basic.localRtpChannelId), param.basic.socketOption);
    _rtpReceiver->setSRTPMode(param.basic.encryptionMode, param.basic.encryptionKey, param.basic.rxAuthKey);
  }
  updateSubPipelines(_param);
  return true;
}

void VideoRecvProcChain::onRtcpReport(KZME::RTPStreamStatisticsMap peerStreams) {
  // Replaces the whole snapshot: a stream absent from the newest report has no peer figures in the
  // next getStatistics().
  _rtpStreamStatistics = std::move(peerStreams);
}

KZME::VideoRecvParam VideoRecvProcChain::getParam() { return _param; }

void VideoRecvProcChain::setAudioRecvProcChain(KZME::IAudioRecvProcChain* chain) {
  // The jitter stages let go of the old chain's clock first; then a
  // retransmission-cache report in flight is waited for before the caller
  // may delete the old chain.
  for (VideoRecvSubPipleline* sub : _subPipelines) sub->setAudioRecvProcChain(chain);
  std::lock_guard<std::mutex> lock(_pairLock);
  _audioRecvChain = chain;
}

void VideoRecvProcChain::setVideoSendProcChain(KZME::IVideoSendProcChain* chain) {
  std::lock_guard<std::mutex> lock(_pairLock);
  _videoSendChain = chain;
  // Covers an address learned before the send chain was bound, when onRecvAddrChange had nobody to
  // give it to.
  if (_enableNat && _videoSendChain && !_natIp.empty()) _videoSendChain->updateNatAddr(_natIp, _natPort);
}

void VideoRecvProcChain::setLipSyncEnabled(bool enable) {
  for (VideoRecvSubPipleline* sub : _subPipelines) sub->setLipSyncEnabled(enable);
}

void VideoRecvProcChain::setRawDataInput(KZME::IRawDataReceiver* receiver) {
  // Kept as well as passed on, so that sub-pipelines created by a later update get the same
  // receiver.
  _rawDataInput = receiver;
  for (VideoRecvSubPipleline* sub : _subPipelines) sub->setRawDataInput(receiver);
}

void VideoRecvProcChain::setAvSyncOffset(int ms) {
  for (VideoRecvSubPipleline* sub : _subPipelines) sub->updateAudioVideoTimstampDelta(ms);
}

void VideoRecvProcChain::setTcp(bool enable) {
  // Works one way only: passing false changes nothing, so a chain switched to TCP stays on it.
  if (!enable) return;
  if (_rtcpSession) _rtcpSession->setUseTcp(true);
  if (_rtpReceiver) _rtpReceiver->useTcp(true);
  for (VideoRecvSubPipleline* sub : _subPipelines) sub->useTcp(true);
}

KZME::packetStreamStatistics VideoRecvProcChain::getStreamStatus() {
  KZME::packetStreamStatistics status;
  if (!_rtpReceiver) return status;
  const KZME::packetStreamStatistics received = _rtpReceiver->getStreamStatus();
  status.addressLearned = received.addressLearned;
  status.noStream = received.noStream;
  // Arriving packets alone do not count as receiving: at least one decoder must also have a good
  // frame to its name, shown by a time stamp other than 0. The first such decoder settles it.
  if (received.receiving) {
    for (VideoRecvSubPipleline* sub : _subPipelines) {
      DecoderProcessor* decoder = sub->getDecoder();
      if (decoder && decoder->getStatistics().lastGoodFrameTS != 0) {
        status.receiving = true;
        break;
      }
    }
  }
  return status;
}

// Sends one request naming all streams at once, with 0 for a sub-pipeline that has no SSRC. It
// neither obeys nor updates the spacing that onRequestIDR keeps.
void VideoRecvProcChain::requestAllIDR() {
  if (!_rtcpSession) return;
  std::vector<uint32_t> ssrcs;
  for (VideoRecvSubPipleline* sub : _subPipelines) {
    const KZPLAT::Nullable<unsigned>& s = sub->getSsrc();
    const uint32_t ssrc = s.isEmpty() ? 0 : s.value();
    KZPLAT::log(kVrxTag, KZPLAT::kLogInfo, "VRX %p onRequestAllIDR ssrc:%u", static_cast<void*>(this), ssrc);
    ssrcs.push_back(ssrc);
  }
  _rtcpSession->sendFIRFeedback(ssrcs);
}

void VideoRecvProcChain::onRecvAddrChange(const std::string& ip, uint16_t port) {
  std::lock_guard<std::mutex> lock(_pairLock);
  // Stored even when it is not passed on now: update() and setVideoSendProcChain() hand it over
  // later, once NAT is enabled or a send chain is bound.
  _natIp = ip;
  _natPort = port;
  if (_enableNat && !_enableKeepAlive && !ip.empty() && port != 0) {
    if (_videoSendChain) _videoSendChain->updateNatAddr(ip, port);
    return;
  }
  KZPLAT::log(kVrxTag, KZPLAT::kLogInfo, "VRX %p onRecvAddrChange enableNat:%d, enableKeepAlive=%d, _natPort=%u",
              static_cast<void*>(this), int(_enableNat), int(_enableKeepAlive), unsigned(port));
}

void VideoRecvProcChain::onRequestRetrans(uint32_t ssrc, const std::vector<uint16_t>& seqs) {
  if (_rtcpSession) _rtcpSession->sendRetransReq(ssrc, seqs);
}

void VideoRecvProcChain::onRtpRetransCacheTimeChange(uint32_t ssrc, uint32_t ms) {
  // Held during the call into the audio chain, so that setAudioRecvProcChain cannot return while
  // the old chain is still in use here.
  std::lock_guard<std::mutex> lock(_pairLock);
  if (_audioRecvChain) _audioRecvChain->setVideoDelay(ssrc, int(ms));
}

void VideoRecvProcChain::onRequestNack(uint32_t ssrc, const std::vector<uint16_t>& seqs) {
  if (_rtcpSession) _rtcpSession->sendNACKFeedback(ssrc, seqs);
}

// The error callback hears of every request that gets past the stress-test check, including those
// the spacing below then drops; the spacing limits only what is sent to the peer.
void VideoRecvProcChain::onRequestIDR(uint32_t ssrc) {
  if (KZME::EngineConfig::getInstance().isStressTest()) return;
  if (_callbacks) _callbacks->onVideoRecvError(ssrc, uint32_t(_chainId.load()));
  {
    std::lock_guard<std::mutex> lock(_idrLock);
    const uint64_t now = KZPLAT::currentTimeMs();
    auto last = _idrRequested.find(ssrc);
    // With requests at 1000, 1300 and 1500 ms, the one at 1300 is dropped (300 < 500) and the one
    // at 1500 passes. A dropped request leaves the stored time alone; if it moved it, a decoder
    // asking every 300 ms would get nothing through after its first request.
    if (last != _idrRequested.end() && now - last->second < kIdrRequestSpacingMs) return;
    // Bounds the map when many SSRCs come and go. The price is that a stream just forgotten may
    // send again sooner than the spacing allows.
    if (last == _idrRequested.end() && _idrRequested.size() >= kIdrRequestStreams) _idrRequested.clear();
    _idrRequested[ssrc] = now;
  }
  KZPLAT::log(kVrxTag, KZPLAT::kLogInfo, "VRX %p onRequestIDR ssrc:%u", static_cast<void*>(this), ssrc);
  if (_rtcpSession && !_dumpSideExternal) {
    _rtcpSession->sendFIRFeedback({ssrc});
    KZPLAT::log(kVrxTag, KZPLAT::kLogInfo, "VRX %p sendFIRFB ssrc:%u", static_cast<void*>(this), ssrc);
  }
}

void VideoRecvProcChain::onAiPacketReceived(const KZME::AIParam& record) {
  if (_callbacks) _callbacks->onAiFaceRecv(record);
}

void VideoRecvProcChain::onVideoStreamInfo(const KZME::VideoStreamInfo& info) {
  if (!_callbacks) return;
  KZME::VideoStreamInfo copy = info;
  _callbacks->onVideoStreamInfo(copy);
}

// An exact SSRC match wins wherever it stands in the list. Otherwise the sub-pipeline without an
// SSRC serves as the catch-all, the last one if there are several; with neither the result is
// null.
VideoRecvSubPipleline* VideoRecvProcChain::findSubPipeline(uint32_t ssrc) const {
  VideoRecvSubPipleline* withoutSsrc = nullptr;
  for (VideoRecvSubPipleline* sub : _subPipelines) {
    const KZPLAT::Nullable<unsigned>& s = sub->getSsrc();
    if (s.isEmpty()) {
      withoutSsrc = sub;
    } else if (s.value() == ssrc) {
      return sub;
    }
  }
  return withoutSsrc;
}

std::map<uint32_t, KZME::VideoRxStreamStatistics> VideoRecvProcChain::getStatistics() {
  std::map<uint32_t, KZME::VideoRxStreamStatistics> result;
  // Runs before any record is read, so that whatever the freeze check updates is part of this
  // snapshot.
  for (VideoRecvSubPipleline* sub : _subPipelines) sub->checkFreeze();
  std::vector<KZNW::PacketReceiveSessionStatus> status;
  if (_rtpReceiver) {
    _rtpReceiver->getStatus(&status);
  } else {
    for (VideoRecvSubPipleline* sub : _subPipelines) status.push_back(sub->getStatus());
  }
  if (status.empty()) {
    KZPLAT::log(kVrxTag, KZPLAT::kLogWarning, "VideoRecvProcChain::getStatistics, rtpStatus is empty");
    return result;
  }
  for (const KZNW::PacketReceiveSessionStatus& s : status) {
    KZME::VideoRxStreamStatistics record;
    auto peer = _rtpStreamStatistics.find(s.ssrc);
    if (peer != _rtpStreamStatistics.end()) record.rtp = peer->second;
    // Has to follow the copy of the peer's record: it overwrites the receive fields with local
    // figures and leaves the others as the peer reported them.
    copyVideoReceiveStatus(s, &record.rtp);
    // Several SSRCs may resolve to the same catch-all sub-pipeline, and their records then carry
    // the same decoder, jitter and render figures. Without a sub-pipeline the record has its RTP
    // part only.
    if (VideoRecvSubPipleline* sub = findSubPipeline(s.ssrc)) {
      if (DecoderProcessor* decoder = sub->getDecoder()) record.decoder = decoder->getStatistics();
      if (VideoJitterProc* jitter = sub->getJitter()) record.jitter = jitter->getStatistics();
      record.render = sub->getRenderStatistics();
    }
    result[s.ssrc] = record;
  }
  return result;
}

// Each successful call closes an interval and becomes the baseline of the next, so two callers
// would cut each other's intervals short. A second call within the same millisecond, or after the
// clock went back, returns nothing and leaves the baseline as it was.
std::vector<KZME::ReportVideoRxStatistics> VideoRecvProcChain::getReportStatistics() {
  const uint64_t now = KZPLAT::currentTimeMs();
  const uint64_t elapsed = now > _lastReportTime ? now - _lastReportTime : 0;
  if (elapsed == 0) return {};
  _lastReportTime = now;
  std::map<uint32_t, KZME::VideoRxStreamStatistics> current = getStatistics();
  std::vector<KZME::ReportVideoRxStatistics> reports = buildReports(current, _lastReport, elapsed);
  _lastReport = std::move(current);
  return reports;
}

// Compares two snapshots taken elapsed milliseconds apart. Streams found only in the older one get
// no report; those found only in the newer one are measured from zero.
std::vector<KZME::ReportVideoRxStatistics> VideoRecvProcChain::buildReports(
    const std::map<uint32_t, KZME::VideoRxStreamStatistics>& current,
    const std::map<uint32_t, KZME::VideoRxStreamStatistics>& last, uint64_t elapsed) {
  std::vector<KZME::ReportVideoRxStatistics> reports;
  if (elapsed == 0) return reports;
  // Events per second, rounded down: 45 in 2000 ms gives 22. Multiplying first keeps small counts
  // from being lost in the division.
  auto rate = [elapsed](uint64_t v) { return v * 1000 / elapsed; };
  // The decoder and jitter frame rates: difference and its product with
  // 1000 in 32 bits, as the report always took them.
  auto rate32 = [elapsed](uint64_t now, uint64_t prev) {
    // 60 frames in 2000 ms give 60000 / 2000 = 30. The 32-bit product holds up to an increase of
    // 4294967 and wraps beyond it.
    const uint32_t d = uint32_t(vrxIncrease(now, prev));
    return uint32_t(uint32_t(d * 1000u) / elapsed);
  };
  for (const auto& item : current) {
    const KZME::VideoRxStreamStatistics& cur = item.second;
    const KZME::RTPStreamStatistics& rtp = cur.rtp;
    const KZME::VideoDecoderStatistics& dec = cur.decoder;
    const KZME::VideoJitterStatistics& jit = cur.jitter;
    auto prevIt = last.find(item.first);
    const bool isNew = prevIt == last.end();
    // The same SSRC may carry another source than in the last snapshot. Its old network counters
    // are then no fair baseline, so most of the rates below start from zero.
    const bool sameSource = !isNew && prevIt->second.rtp.csrc == rtp.csrc;
    const KZME::VideoRxStreamStatistics empty;
    const KZME::VideoRxStreamStatistics& prev = isNew ? empty : prevIt->second;
    const KZME::RTPStreamStatistics& prtp = prev.rtp;

    KZME::ReportVideoRxStatistics r;
    r.isFirst = false;
    r.ssrc = item.first;
    r.csrc = rtp.csrc;
    if (sameSource) {
      // The rate can round down to 0 although the count grew, as 1 in 2000 ms does, so the
      // division below is guarded by the rate and not by the count.
      const uint64_t queueRate = rate(vrxIncrease(rtp.r_totalQueueCount, prtp.r_totalQueueCount));
      r.jitter = queueRate == 0 ? 0 : uint32_t(vrxIncrease(rtp.r_totalQueueTime, prtp.r_totalQueueTime) / queueRate);
      r.bitRate = uint32_t(vrxIncrease(KZNW::mediaBytesReceived(rtp), KZNW::mediaBytesReceived(prtp)) * 8 * 1000 / elapsed);
      r.recvNum = uint32_t(rate(vrxIncrease(rtp.r_packets, prtp.r_packets)));
      r.lost = uint32_t(rate(vrxIncrease(rtp.r_networkTotalLost, prtp.r_networkTotalLost)));
      r.retrans = uint32_t(rate(vrxIncrease(rtp.r_retransPktNum, prtp.r_retransPktNum)));
    } else {
      const uint64_t packetRate = rate(rtp.r_packets);
      // At least 1, because packets may have arrived while the queue count is still 0 or rounds
      // down to it.
      const uint64_t queueRate = std::max<uint64_t>(1, rate(rtp.r_totalQueueCount));
      r.jitter = packetRate == 0 ? 0 : uint32_t(rtp.r_totalQueueTime / queueRate);
      if (isNew) {
        r.bitRate = uint32_t(KZNW::mediaBytesReceived(rtp) * 8 * 1000 / elapsed);
      } else {
        const uint64_t bitrate =
            vrxIncrease(KZNW::mediaBytesReceived(rtp), KZNW::mediaBytesReceived(prtp)) * 8 * 1000 / elapsed;
        // After a change of source the byte difference may compare two unrelated counters. A
        // result above the limit is reported as 0 rather than as a spike.
        r.bitRate = bitrate > kMaxChangedSourceBitrate ? 0 : uint32_t(bitrate);
      }
      r.recvNum = uint32_t(packetRate);
      r.lost = uint32_t(rate(rtp.r_networkTotalLost));
      r.retrans = uint32_t(rate(rtp.r_retransReqNum));
    }
    r.firstOut = rtp.r_firstValidateOutputInterval;
    r.idrReq = uint32_t(rtp.r_lostCausedIDRNumber);
    if (!isNew) {
      r.oriLost = uint32_t(vrxIncrease(rtp.r_fecPkgLostNum, prtp.r_fecPkgLostNum));
      r.oriRecv = uint32_t(vrxIncrease(rtp.r_fecPkgNum, prtp.r_fecPkgNum));
      const uint64_t fecCount = vrxIncrease(rtp.r_fecClcNum, prtp.r_fecClcNum);
      // These two are averages over the interval's increase of r_fecClcNum; with no increase the
      // fields keep their defaults instead of dividing by zero.
      if (fecCount != 0) {
        r.fec = uint16_t(vrxIncrease(rtp.r_fecRdtNum, prtp.r_fecRdtNum) / fecCount);
        r.fecLost = uint16_t(vrxIncrease(rtp.r_fecLeftLost, prtp.r_fecLeftLost) / fecCount);
      }
    }
    r.delay0 = int32_t(rtp.r_delayAverage);
    r.delay1 = int32_t(rtp.r_delayMin);
    r.delay2 = int32_t(rtp.r_delayMax);
    r.delay3 = int32_t(rtp.r_delayStdVar);
    r.frame = rtp.r_frameFigure;

    // Decided by isNew and not by sameSource: the decoder and jitter counters are kept on this
    // side, so a change of source alone does not make their old values useless as a baseline.
    if (isNew) {
      r.beforeFr = uint32_t(rate(dec.inputCount));
      r.afterFr = uint32_t(rate(dec.outputCount));
      r.t0 = uint32_t(rate(dec.p0Count));
      r.t1 = uint32_t(rate(dec.p1Count));
      r.t2 = uint32_t(rate(dec.p2Count));
      r.jitterFr = uint32_t(rate(jit.outputCount));
      // With no frame released there is nothing to average, and the whole interval is reported as
      // out of sync.
      r.missSync0 = uint32_t(jit.outputCount == 0 ? elapsed : jit.missSyncDuration / jit.outputCount);
      r.averDiff = uint32_t(jit.outputCount == 0 ? 0 : jit.releaseJitterSum / jit.outputCount);
    } else {
      const KZME::VideoDecoderStatistics& pdec = prev.decoder;
      const KZME::VideoJitterStatistics& pjit = prev.jitter;
      r.beforeFr = rate32(dec.inputCount, pdec.inputCount);
      r.afterFr = rate32(dec.outputCount, pdec.outputCount);
      r.t0 = uint32_t(rate(vrxIncrease(dec.p0Count, pdec.p0Count)));
      r.t1 = uint32_t(rate(vrxIncrease(dec.p1Count, pdec.p1Count)));
      r.t2 = uint32_t(rate(vrxIncrease(dec.p2Count, pdec.p2Count)));
      r.jitterFr = rate32(jit.outputCount, pjit.outputCount);
      const uint32_t syncs = uint32_t(vrxIncrease(jit.syncReleaseCount, pjit.syncReleaseCount));
      const uint64_t missDuration = vrxIncrease(jit.missSyncDuration, pjit.missSyncDuration);
      // A signed total, not a counter: its difference may be negative.
      const int64_t missTotal = int64_t(jit.misssSyncTotal - pjit.misssSyncTotal);
      r.missSync0 = uint32_t(syncs == 0 ? elapsed : missDuration / syncs);
      r.missSync1 = int32_t(syncs == 0 ? int64_t(elapsed) : missTotal / int64_t(syncs));
      r.missSync2 = syncs;
      r.forceAudioDelay = jit.forceAudioDelay;
      r.renderDelay = jit.processDelay;
      r.sendIdrDelay = jit.idrAudioDelay;
      const uint32_t outputs = uint32_t(vrxIncrease(jit.outputCount, pjit.outputCount));
      r.averDiff = outputs == 0 ? 0 : uint32_t(vrxIncrease(jit.releaseJitterSum, pjit.releaseJitterSum) / outputs);
    }
    // The decoder figures from here on are copied as they stand, not as increases over the
    // interval.
    r.badNum = uint32_t(dec.badFrameCount);
    r.decIdrReq = uint32_t(dec.IDRRequestCount);
    r.maxFreeze = uint32_t(dec.maxFreezeTime);
    r.freezeStd = dec.freezeStdVar;
    r.width = dec.width;
    r.height = dec.height;
    r.payloadType = dec.videoType;
    r.idrRecv = uint32_t(dec.idrCount);
    r.maxVideoDelay = int32_t(jit.queueLengthVector.max());
    r.minVideoDelay = int32_t(jit.queueLengthVector.min());
    r.averQueueLength = jit.averageQueueLength;
    // Signed: video held behind its audio averages below 0, which a
    // conversion straight to unsigned leaves undefined; truncated, then
    // carried as its 32-bit pattern.
    r.programDelay = uint32_t(int64_t(jit.missSyncVector.getAverage()));
    reports.push_back(r);
  }
  return reports;
}

}  // namespace KZVF
