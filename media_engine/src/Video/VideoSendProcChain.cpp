/*
 * Runs the sending side of one video session as a set of sub-chains, one per ssrc, that share a
 * capture source and one outlet: the network processor, the FEC processor or the socket processor.
 * Public calls that reach the sub-chains go through one shared work queue: commands post and
 * return, getters post and wait, and the _thread_safe methods do the work there. _param is guarded
 * by _mutex instead, because getParam also reads it on the caller's thread. An update compares the
 * new streams with the running sub-chains and then destroys, updates or builds them. Report rates
 * are differences against the snapshot left by the previous report call.
 */
#include "media_engine/src/Video/VideoSendProcChain.h"

#include <cinttypes>
#include <functional>
#include <string>

#include "kzplat/src/Clock.h"
#include "kzplat/src/Date.h"
#include "kzplat/src/Log.h"
#include "kzplat/src/WorkQueue.h"
#include "media_engine/include/MESharedThreads.h"
#include "media_engine/src/DeviceProxy/VideoCaptureSink.h"
#include "media_engine/src/Dump/DataDumper.h"
#include "media_engine/src/Network/BitrateControl.h"
#include "media_engine/src/Network/FECSendProcessor.h"
#include "media_engine/src/Video/VideoSendSubProcChain.h"

namespace KZVF {

namespace {

constexpr const char* kSendChainLogTag = "ME";

// Report intervals are measured on this clock. The report methods give up when it has not
// advanced, so an interval is never 0 and never wraps below it.
uint64_t wallClockMs() { return KZPLAT::Date::now().getMilliseconds(); }

// A counter that fell (the stream's sub-chain was rebuilt and counts from 0
// again) counts at its current value, never as a negative difference.
uint64_t counterGrowth(uint64_t current, uint64_t previous) {
  // From 1000 to 1200 the growth is 200; from 1000 to 50 it is 50; an unchanged counter gives 0.
  return current >= previous ? current - previous : current;
}

// elapsedMs must not be 0. Multiplying first keeps precision and the division rounds down: 45
// frames in 3000 ms give 15, 44 give 14.
uint32_t perSecond(uint64_t growth, uint64_t elapsedMs) {
  return static_cast<uint32_t>(growth * 1000 / elapsedMs);
}

// Needs a non-zero elapsedMs too. 250000 bytes in 2000 ms give 250000 * 8 * 1000 / 2000 = 1000000
// bits per second.
uint32_t bitsPerSecond(uint64_t byteGrowth, uint64_t elapsedMs) {
  return static_cast<uint32_t>(byteGrowth * 8 * 1000 / elapsedMs);
}

// The rate each stream's layers add up to: what the service's send-above-rate
// alarm and the reports' "set bw" judge the stream against. Logged with the
// platform clock whenever the streams are set, so that a call's log tells
// which rate was in force when; an empty list once the chain stops.
void logLayerRates(const std::string& chain, const KZME::VideoSendParam& param) {
  std::string rates;
  for (const KZME::VideoSendStreamParam& stream : param.streams) {
    // Each entry brings its own leading space, so the list follows the colon of the log line
    // directly, as in ": 7=500000 8=900000".
    rates += " " + std::to_string(static_cast<uint32_t>(stream.streamId)) + "=" +
             std::to_string(stream.getTotalBitrate());
  }
  KZPLAT::log(kSendChainLogTag, KZPLAT::kLogInfo, "VideoSendProcChain %s layer rates at=%" PRIu64 ":%s",
              chain.c_str(), KZPLAT::currentTimeMs(), rates.c_str());
}

// Logs entry on construction and exit on destruction, so early returns are traced as well. The
// name is held by reference and has to outlive the scope; the callers pass the chain's _name
// member.
struct ChainTrace {
  ChainTrace(const char* function, const std::string& name) : _function(function), _name(name) {
    KZPLAT::log(kSendChainLogTag, KZPLAT::kLogDebug, "%s enter (%s)", _function, _name.c_str());
  }
  ~ChainTrace() { KZPLAT::log(kSendChainLogTag, KZPLAT::kLogDebug, "%s exit (%s)", _function, _name.c_str()); }
  const char* _function;
  const std::string& _name;
};

// Turns two snapshots of one stream's running counters into rates over elapsedMs, which must not
// be 0. Without an earlier snapshot the counters are measured against zero, so the whole count so
// far is spread over the interval.
KZME::ReportVideoTxStatistics buildVideoTxReport(uint32_t ssrc, const KZME::VideoTxStreamStatistics& now,
                                                 const KZME::VideoTxStreamStatistics* before, uint64_t elapsedMs,
                                                 uint32_t configuredBitrate) {
  static const KZME::VideoTxStreamStatistics zero;
  const KZME::VideoTxStreamStatistics& prev = before ? *before : zero;
  const bool first = before == nullptr;
  KZME::ReportVideoTxStatistics r;
  r.isFirst = false;
  r.ssrc = ssrc;
  const KZME::VideoEncoderStatistics& enc = now.encoder;
  const KZME::RTPStreamStatistics& rtp = now.rtp;
  r.beforeFr = perSecond(counterGrowth(enc.inputCount, prev.encoder.inputCount), elapsedMs);
  r.afterFr = perSecond(counterGrowth(enc.outputCount, prev.encoder.outputCount), elapsedMs);
  r.setBw = configuredBitrate;
  r.actBw = bitsPerSecond(counterGrowth(enc.totalBytes, prev.encoder.totalBytes), elapsedMs);
  r.width = enc.width;
  r.height = enc.height;
  r.payloadType = enc.algorithmType;
  KZPLAT::log(kSendChainLogTag, KZPLAT::kLogDebug, "get video enc width %d height %d videoType= %d",
              static_cast<int>(enc.width), static_cast<int>(enc.height), enc.algorithmType);
  // This is the encoder's running total, not the growth over the interval as in the rates around
  // it.
  r.idr = static_cast<uint32_t>(enc.idrCount);
  r.t0 = perSecond(counterGrowth(enc.p0Count, prev.encoder.p0Count), elapsedMs);
  r.t1 = perSecond(counterGrowth(enc.p1Count, prev.encoder.p1Count), elapsedMs);
  r.t2 = perSecond(counterGrowth(enc.p2Count, prev.encoder.p2Count), elapsedMs);
  r.bw = bitsPerSecond(counterGrowth(rtp.s_bytes, prev.rtp.s_bytes), elapsedMs);
  r.totalNum = perSecond(counterGrowth(rtp.s_packets, prev.rtp.s_packets), elapsedMs);
  r.lost = static_cast<uint32_t>(counterGrowth(rtp.r_lostPackets, prev.rtp.r_lostPackets) * 1000 / 3000);
  r.jitter = rtp.r_jitter;
  // On a stream's first report these fields keep the values the report type starts with, as there
  // is no earlier snapshot to compare with.
  if (!first) {
    r.dropFr = perSecond(counterGrowth(enc.dropCount, prev.encoder.dropCount), elapsedMs);
    r.retransBw = bitsPerSecond(counterGrowth(rtp.s_retrans_bytes, prev.rtp.s_retrans_bytes), elapsedMs);
    r.probeBw = bitsPerSecond(counterGrowth(rtp.s_bytesProbe, prev.rtp.s_bytesProbe), elapsedMs);
    const uint64_t frames = counterGrowth(rtp.s_totalFrameNum, prev.rtp.s_totalFrameNum);
    // Mean delay per frame sent in the interval: a delay growth of 600 over 30 frames gives 20.
    // With no new frames the divisor is 1, which avoids dividing by zero.
    r.delay = static_cast<uint32_t>(counterGrowth(rtp.s_totalDelay, prev.rtp.s_totalDelay) / (frames ? frames : 1));
  }
  return r;
}

}  // namespace

// Builds the outlets on the calling thread and then waits for the queue to build the sub-chains.
// Nothing is started here; that is left to start().
VideoSendProcChain::VideoSendProcChain(const KZME::VideoSendParam& param,
                                       KZME::IVideoSendProcChainCallbacks* callbacks,
                                       KZNW::IRTCPSession* rtcpSession)
    : _name("vt" + std::to_string(param.basic.sessionID)),
      _param(param),
      _rtcpSession(rtcpSession),
      _callbacks(callbacks) {
  _dataSource = param.captureSink;
  // Without a sink in the parameters the chain falls back to the one for source 0.
  if (_dataSource == nullptr) {
    KZPLAT::log(kSendChainLogTag, KZPLAT::kLogDebug, "VideoSendProcChain use default");
    _dataSource = KZME::getVideoCaptureSink(0, 0);
  }
  const std::string& mediaId = param.basic.name;
  if (param.flags & kVideoSendFlagSocket) {
    KZME::SendSocketProcessorParam socketParam;
    socketParam.externalSocket = param.basic.extension;
    _socketProcessor = std::make_unique<KZNW::SendSocketProcessor>(mediaId + "_vsskt", &socketParam);
    _socketProcessor->update(&socketParam, &param.basic);
    _socketProcessor->setCallback(this);
  }
  if (param.flags & kVideoSendFlagFec) {
    _fecProcessor = std::make_unique<KZNW::FECSendProcessor>(mediaId + "_fecs", param.basic.localPayloadType);
    // The socket processor has to be built before this point, as it becomes the FEC processor's
    // downstream. Without the socket flag the FEC processor gets no downstream here.
    if (_socketProcessor) _fecProcessor->addDownstream(_socketProcessor.get());
  }
  // This comes last because the sub-chains built by init_thread_safe receive the processors made
  // above as their downstream.
  KZPLAT_POST_AND_WAIT(queue(), false, this, &VideoSendProcChain::init_thread_safe);
}

// The order matters: tear down on the queue, cut the callback from the network processor, drop
// what is still queued for this object, and only then give the network processor back.
VideoSendProcChain::~VideoSendProcChain() {
  KZPLAT_POST_AND_WAIT(queue(), true, this, &VideoSendProcChain::uninit_thread_safe);
  // The registered callback captures this, so it must be gone before the object is; a later key
  // frame request would otherwise reach a destroyed chain.
  if (_networkProcessor) _networkProcessor->setKeyFrameRequester(_keyFrameChannel, nullptr);
  // The key frame callback could still post between the teardown and its removal above, so tasks
  // for this object are dropped once more.
  queue().removeTasksOf(this);
  // A queue that no longer runs refused the task: nothing runs there now, so
  // the teardown happens here instead.
  if (!_uninitDone) uninit_thread_safe();
  // Released only when one was obtained, to pair with getNetworkProc in buildSubProcChain. The
  // sub-chains that were given this pointer are gone by now.
  if (_networkProcessor) KZNW::KZNetworkProcessorHolder::getInstance().releaseNetworkProc();
  _networkProcessor = nullptr;
}

// The sub-chain map has no lock: it is used on this queue, and outside it only by the destructor's
// fallback teardown.
KZPLAT::WorkQueue& VideoSendProcChain::queue() { return KZME::MESharedThreads::getInstance().getSharedQueue(); }

// --- Interface: posts ---------------------------------------------------------

bool VideoSendProcChain::start() {
  KZPLAT_POST(queue(), false, this, &VideoSendProcChain::start_thread_safe);
  // True means that the request was posted; the sub-chains may not have started yet.
  return true;
}

bool VideoSendProcChain::stop() {
  KZPLAT_POST(queue(), false, this, &VideoSendProcChain::stop_thread_safe);
  return true;
}

bool VideoSendProcChain::updateEx(const KZME::ProcChainParamEx& param) {
  // Parameters of another type are ignored and still answered with true, so the result does not
  // tell whether anything was applied.
  const auto* ex = dynamic_cast<const KZME::VideoSendParamEx*>(&param);
  if (ex == nullptr) return true;
  KZPLAT_POST(queue(), false, this, &VideoSendProcChain::update_thread_safe_ex, ex->value, ex->kind);
  return true;
}

bool VideoSendProcChain::update(const KZME::VideoSendParam& param) {
  KZPLAT_POST(queue(), false, this, &VideoSendProcChain::update_thread_safe, param);
  return true;
}

std::map<uint32_t, KZME::VideoTxStreamStatistics> VideoSendProcChain::getStatistics() {
  std::map<uint32_t, KZME::VideoTxStreamStatistics> out;
  // The task writes through a pointer to this local, which works only because the call waits. The
  // other getters that fill a local rely on the same thing.
  KZPLAT_POST_AND_WAIT(queue(), false, this, &VideoSendProcChain::getStatistics_thread_safe, &out);
  return out;
}

KZME::RTPStreamStatistics VideoSendProcChain::getKzRtpStatistics() {
  KZME::RTPStreamStatistics out;
  KZPLAT_POST_AND_WAIT(queue(), false, this, &VideoSendProcChain::getKzRtpStatistics_thread_safe, &out);
  return out;
}

std::vector<KZME::ReportVideoTxStatistics> VideoSendProcChain::getReportStatistics() {
  std::vector<KZME::ReportVideoTxStatistics> out;
  KZPLAT_POST_AND_WAIT(queue(), false, this, &VideoSendProcChain::getReportStatistics_thread_safe, &out);
  return out;
}

KZME::ReportKZUDPStatistics VideoSendProcChain::getKzRtpReportStatistics() {
  KZME::ReportKZUDPStatistics out;
  KZPLAT_POST_AND_WAIT(queue(), false, this, &VideoSendProcChain::getKzRtpReportStatistics_thread_safe, &out);
  return out;
}

KZME::VideoSendParam VideoSendProcChain::getParam() {
  // Hands out a copy, so that callers work on one consistent set of parameters without holding the
  // lock while an update replaces it.
  KZPLAT::AutoLock lock(&_mutex);
  return _param;
}

void VideoSendProcChain::updateRtpStatistics(KZME::RTPStreamStatisticsMap ownStreams) {
  KZPLAT_POST_AND_WAIT(queue(), false, this, &VideoSendProcChain::updateRtpStatistics_thread_safe,
                       std::move(ownStreams));
}

void VideoSendProcChain::requestIDR(uint32_t ssrc, bool fromSend) {
  KZPLAT_POST(queue(), false, this, &VideoSendProcChain::requestIDR_thread_safe, ssrc, fromSend);
}

void VideoSendProcChain::forceSendAllIDR() {
  KZPLAT_POST(queue(), false, this, &VideoSendProcChain::requestAllIDR_thread_safe, false);
}

void VideoSendProcChain::enableVidEncRD(bool enable) {
  (void)enable;
  KZPLAT::log(kSendChainLogTag, KZPLAT::kLogWarning, "VideoSendProcChain: enableVidEncRD is deprecated");
}

void VideoSendProcChain::onProbeRequestMessage(bool enable, uint32_t bandwidth, uint32_t a, bool b, uint64_t c) {
  KZPLAT_POST(queue(), false, this, &VideoSendProcChain::onProbeRequestMessage_thread_safe, enable, bandwidth, a, b,
              c);
}

void VideoSendProcChain::changedDataSource(int sourceId) {
  KZPLAT_POST(queue(), false, this, &VideoSendProcChain::changedDataSource_thread_safe, sourceId);
}

void VideoSendProcChain::updateNatAddr(const std::string& ip, uint16_t port) {
  KZPLAT::log(kSendChainLogTag, KZPLAT::kLogInfo, "VideoSendProcChain update NAT addr ip %s port %u", ip.c_str(),
              static_cast<unsigned>(port));
  if (_socketProcessor) _socketProcessor->updateNatAddr(ip, port);
}

void VideoSendProcChain::setTcp(bool enable) {
  KZPLAT_POST(queue(), false, this, &VideoSendProcChain::setTcp_thread_safe, enable);
}

KZME::StreamStatistics VideoSendProcChain::getStreamStatus() {
  KZME::StreamStatistics out{};
  KZPLAT_POST_AND_WAIT(queue(), false, this, &VideoSendProcChain::getStreamStatus_thread_safe, &out);
  return out;
}

void VideoSendProcChain::onNACKReceived(KZNW::IRTCPSession*, uint32_t mediaSsrc, const std::vector<uint16_t>& seqs) {
  KZPLAT_POST(queue(), false, this, &VideoSendProcChain::onNACKReceived_thread_safe, mediaSsrc, seqs);
}

void VideoSendProcChain::onRtpRetransReceived(KZNW::IRTCPSession*, uint32_t mediaSsrc,
                                              const std::vector<uint16_t>& seqs) {
  KZPLAT_POST(queue(), false, this, &VideoSendProcChain::onRtpRetransReceived_thread_safe, mediaSsrc, seqs);
}

void VideoSendProcChain::onFIRReceived(KZNW::IRTCPSession*, uint32_t ssrc) {
  // A receiver's key frame request for one stream takes the same path as requestIDR(ssrc, false),
  // so an unknown ssrc is logged and dropped on the queue.
  KZPLAT_POST(queue(), false, this, &VideoSendProcChain::requestIDR_thread_safe, ssrc, false);
}

void VideoSendProcChain::requestIDR() {
  // This is what the network processor's key frame callback calls. It asks every sub-chain with
  // fromSend set, whereas forceSendAllIDR passes false.
  KZPLAT_POST(queue(), false, this, &VideoSendProcChain::requestAllIDR_thread_safe, true);
}

std::vector<uint32_t> VideoSendProcChain::getSubChainSsrcs() {
  std::vector<uint32_t> out;
  KZPLAT_POST_AND_WAIT(queue(), false, this, &VideoSendProcChain::getSubChainSsrcs_thread_safe, &out);
  return out;
}

void VideoSendProcChain::withSubChain(uint32_t ssrc, const std::function<void(VideoSendSubProcChain*)>& fn) {
  // Passing the address of fn relies on the wait. fn runs on the queue and gets a null pointer for
  // an unknown ssrc; it should not keep the pointer, since a later update may destroy that
  // sub-chain.
  KZPLAT_POST_AND_WAIT(queue(), false, this, &VideoSendProcChain::withSubChain_thread_safe, ssrc, &fn);
}

KZME::VideoCaptureSink* VideoSendProcChain::getDataSource() {
  KZME::VideoCaptureSink* out = nullptr;
  KZPLAT_POST_AND_WAIT(queue(), false, this, &VideoSendProcChain::getDataSource_thread_safe, &out);
  return out;
}

// --- On "MESharedThread" ------------------------------------------------------

void VideoSendProcChain::init_thread_safe() {
  ChainTrace trace("KZVF::VideoSendProcChain::init_thread_safe", _name);
  std::vector<uint32_t> ssrcs;
  {
    // Only the ids are gathered under the lock. The sub-chains are built after it is released,
    // because buildSubProcChain calls getParam, which takes _mutex itself.
    KZPLAT::AutoLock lock(&_mutex);
    _param.sortLayers();
    for (const KZME::VideoSendStreamParam& stream : _param.streams) ssrcs.push_back(static_cast<uint32_t>(stream.streamId));
  }
  logLayerRates(_name, getParam());
  for (uint32_t ssrc : ssrcs) buildSubProcChain(ssrc);
  // Start of the first report interval, so the first rates are averaged over the time since the
  // chain was built.
  _lastReportTime = wallClockMs();
  _lastKzReportTime = _lastReportTime;
}

// Takes the chain apart from the users down to what they use. The sub-chains hold plain pointers
// to the FEC, socket or network processor, so they have to go before the processors are reset.
void VideoSendProcChain::uninit_thread_safe() {
  ChainTrace trace("KZVF::VideoSendProcChain::uninit_thread_safe", _name);
  queue().removeTasksOf(this);
  stop_thread_safe();
  _subChains.clear();
  if (_fecProcessor) {
    _fecProcessor->stop();
    // Unlinked while both processors still exist, so the FEC processor is not left pointing at a
    // destroyed socket processor.
    if (_socketProcessor) _fecProcessor->removeDownstream(_socketProcessor.get());
  }
  _fecProcessor.reset();
  _socketProcessor.reset();
  // Cleared only after stop_thread_safe, which needs the session to remove this object as an
  // observer.
  _rtcpSession = nullptr;
  // Tells the destructor that the teardown ran, so that it is not repeated on the destructor's own
  // thread.
  _uninitDone = true;
}

void VideoSendProcChain::start_thread_safe() {
  ChainTrace trace("KZVF::VideoSendProcChain::start_thread_safe", _name);
  if (_rtcpSession) _rtcpSession->addObserver(this);
  for (auto& item : _subChains) item.second->start();
  if (_fecProcessor) _fecProcessor->start();
  // From here on buildSubProcChain starts new sub-chains itself. Streams that arrive before the
  // start wait in the map and are started by the loop above.
  _started = true;
}

// Stopping is an update to an empty stream list, which destroys the sub-chains. _param is left
// without streams too, so a start after a stop has nothing to send until an update brings streams
// again.
void VideoSendProcChain::stop_thread_safe() {
  ChainTrace trace("KZVF::VideoSendProcChain::stop_thread_safe", _name);
  if (_fecProcessor) _fecProcessor->stop();
  KZME::VideoSendParam empty = getParam();
  empty.streams.clear();
  update_thread_safe(std::move(empty));
  if (_rtcpSession) _rtcpSession->removeObserver(this);
  for (auto& item : _subChains) item.second->stop();
  _started = false;
  if (KZME::DataDumper* dumper = KZME::DataDumper::getInstance(KZME::DumperSide_Vesk)) {
    dumper->requestFlushDumpFile("");
  }
}

KZNW::KZNetworkProcessorParam VideoSendProcChain::networkParam(const KZME::BasicParam& basic) const {
  // Starts from the parameters in force, so fields not set below keep their values.
  KZNW::KZNetworkProcessorParam network = _networkParam;
  // Encryption mode 4 selects authentication mode 2; every other mode selects 1.
  network.authMode = basic.encryptionMode == 4 ? 2 : 1;
  network.authKey = basic.txAuthKey;
  network.localIp = basic.localIp;
  network.localPort = basic.localPort;
  network.bindRetry = basic.socketOption;
  network.remoteIp = basic.remoteIp;
  network.remotePort = basic.remotePort;
  return network;
}

// Creates the sub-chain for a stream that must already be in _param. The private flag takes
// precedence: the sub-chain then gets the network processor and no downstream, even if FEC or
// socket processors exist. Otherwise the FEC processor is preferred over the socket processor.
void VideoSendProcChain::buildSubProcChain(uint32_t ssrc) {
  KZME::VideoSendParam param = getParam();
  if (param.findStream(static_cast<int>(ssrc)) == nullptr) {
    KZPLAT::log(kSendChainLogTag, KZPLAT::kLogError, "build sub procChain fail, invalid ssrc=%d",
                static_cast<int>(ssrc));
    return;
  }
  KZME::Processor* downstream = nullptr;
  KZNW::KZNetworkProcessor* network = nullptr;
  if (param.flags & kVideoSendFlagPrivate) {
    // Fetched when the first sub-chain needs it and shared by the later ones, so the start and the
    // callback registration happen once.
    if (_networkProcessor == nullptr) {
      _networkProcessor = KZNW::KZNetworkProcessorHolder::getInstance().getNetworkProc();
      _networkParam = networkParam(param.basic);
      if (_networkProcessor) {
        _networkProcessor->start();
        _networkProcessor->update(_networkParam);
        // Video the transport dropped for waiting too long leaves the
        // receiver unable to decode until the next key frame.
        _keyFrameChannel = static_cast<uint16_t>(param.basic.remoteRtpChannelId);
        // The callback only posts to the queue, so no sub-chain is touched on the thread that
        // calls it.
        _networkProcessor->setKeyFrameRequester(_keyFrameChannel, [this](uint16_t) { requestIDR(); });
      }
    }
    network = _networkProcessor;
  } else if (_fecProcessor) {
    downstream = _fecProcessor.get();
  } else {
    downstream = _socketProcessor.get();
  }
  auto subChain =
      std::make_unique<VideoSendSubProcChain>(_name, ssrc, param, _dataSource, downstream, _callbacks, network);
  VideoSendSubProcChain* built = subChain.get();
  _subChains[ssrc] = std::move(subChain);
  // A stream added to a running chain has missed start_thread_safe, so it is started here.
  if (_started) built->start();
}

void VideoSendProcChain::destroySubProcChain(uint32_t ssrc) {
  auto it = _subChains.find(ssrc);
  if (it == _subChains.end()) {
    KZPLAT::log(kSendChainLogTag, KZPLAT::kLogError, "destory sub procChain fail, invalid ssrc=%d",
                static_cast<int>(ssrc));
    return;
  }
  _subChains.erase(it);
}

// Stores the parameters, then brings the sub-chains in line with them, then the outlets. Also used
// by stop_thread_safe with an empty stream list.
void VideoSendProcChain::update_thread_safe(KZME::VideoSendParam newParam) {
  ChainTrace trace("KZVF::VideoSendProcChain::update_thread_safe", _name);
  {
    KZPLAT::AutoLock lock(&_mutex);
    _param = std::move(newParam);
    _param.sortLayers();
  }
  const KZME::VideoSendParam param = getParam();
  logLayerRates(_name, param);
  // Collected first and destroyed after the loop, because erasing from the map during the
  // iteration would invalidate the iterator.
  std::vector<uint32_t> gone;
  for (const auto& item : _subChains) {
    const KZME::VideoSendStreamParam* next = param.findStream(static_cast<int>(item.first));
    const KZME::VideoSendStreamParam& current = item.second->getStream();
    // A sub-chain survives only if source id, source number and encoder type are all unchanged. A
    // new bit rate alone is applied in place; a new encoder type for the same ssrc means a
    // rebuild, and its counters start again.
    const bool keep = next != nullptr && next->sourceId == current.sourceId &&
                      next->sourceNumber == current.sourceNumber && next->encoderType == current.encoderType;
    if (!keep) gone.push_back(item.first);
  }
  // Must come before the next loop: a stream whose source or encoder changed is then no longer
  // found there and is built afresh under the same ssrc.
  for (uint32_t ssrc : gone) destroySubProcChain(ssrc);
  for (const KZME::VideoSendStreamParam& stream : param.streams) {
    const uint32_t ssrc = static_cast<uint32_t>(stream.streamId);
    auto it = _subChains.find(ssrc);
    if (it != _subChains.end()) {
      it->second->update(param);
    } else {
      buildSubProcChain(ssrc);
    }
  }
  if (_networkProcessor) {
    const KZNW::KZNetworkProcessorParam next = networkParam(param.basic);
    // The network processor is updated only when one of the fields filled in by networkParam
    // differs, so a plain bit rate change leaves it alone. A field added there has to be compared
    // here as well.
    const bool changed = next.authMode != _networkParam.authMode || next.authKey != _networkParam.authKey ||
                         next.localIp != _networkParam.localIp || next.localPort != _networkParam.localPort ||
                         next.bindRetry != _networkParam.bindRetry || next.remoteIp != _networkParam.remoteIp ||
                         next.remotePort != _networkParam.remotePort;
    if (changed) {
      _networkParam = next;
      _networkProcessor->update(_networkParam);
    }
    // Sent with every update, as the FEC count is not among the compared fields.
    _networkProcessor->setFecnum(KZNW::kNetworkStreamVideo, static_cast<uint16_t>(param.basic.fecNum));
  }
  if (_fecProcessor) {
    KZME::FECSendProcessorParam fec;
    fec.fecOnRetrans = param.basic.fecOnRetrans ? 1 : 0;
    fec.fecNum = static_cast<uint16_t>(param.basic.fecNum);
    fec.payloadType = param.basic.localPayloadType;
    _fecProcessor->update(&fec);
  }
  // Only the basic parameters are passed on; the external socket was handed over in the
  // constructor.
  if (_socketProcessor) _socketProcessor->update(nullptr, &param.basic);
}

void VideoSendProcChain::update_thread_safe_ex(int bitrate, int kind) {
  // Kind 0 changes nothing; any other kind applies the bit rate.
  if (kind == 0) return;
  // Picks which of the two bit rate controls is adjusted: a dumpSideExternal of 0 means the Vesk
  // side, anything else the external side.
  const int side = getParam().basic.dumpSideExternal == 0 ? KZNW::BitrateControlSide_Vesk
                                                          : KZNW::BitrateControlSide_External;
  if (KZNW::BitrateControl* control = KZNW::BitrateControl::getInstance(side)) control->updateBitrate(bitrate);
  if (_networkProcessor) _networkProcessor->setBitrate(KZNW::kNetworkStreamVideo, static_cast<uint32_t>(bitrate));
}

void VideoSendProcChain::requestIDR_thread_safe(uint32_t ssrc, bool fromSend) {
  auto it = _subChains.find(ssrc);
  // Requests are queued, so an update ahead of this one may have removed the stream. An unknown
  // ssrc is therefore logged and dropped, as in the retransmission handlers below.
  if (it == _subChains.end()) {
    KZPLAT::log(kSendChainLogTag, KZPLAT::kLogError, "invalid req IDR ssrc=%u, fromSend=%d fail", ssrc,
                fromSend ? 1 : 0);
    return;
  }
  it->second->requestIDR(fromSend);
}

void VideoSendProcChain::requestAllIDR_thread_safe(bool fromSend) {
  for (auto& item : _subChains) item.second->requestIDR(fromSend);
}

void VideoSendProcChain::onNACKReceived_thread_safe(uint32_t ssrc, std::vector<uint16_t> seqs) {
  auto it = _subChains.find(ssrc);
  if (it == _subChains.end()) {
    KZPLAT::log(kSendChainLogTag, KZPLAT::kLogError, "invalid ssrc nack %u", ssrc);
    return;
  }
  it->second->retransmit(seqs);
}

void VideoSendProcChain::onRtpRetransReceived_thread_safe(uint32_t ssrc, std::vector<uint16_t> seqs) {
  auto it = _subChains.find(ssrc);
  if (it == _subChains.end()) {
    KZPLAT::log(kSendChainLogTag, KZPLAT::kLogError, "invalid rtp retrans ssrc = %u, ", ssrc);
    return;
  }
  it->second->rtpRetransmit(seqs);
}

void VideoSendProcChain::onProbeRequestMessage_thread_safe(bool enable, uint32_t bandwidth, uint32_t a, bool b,
                                                           uint64_t c) {
  if (_subChains.empty()) return;
  // The probe bandwidth is split in proportion to the configured bit rates. With streams of 300000
  // and 900000 and a bandwidth of 2000000 the weights are 0.25 and 0.75, giving 500000 and
  // 1500000.
  double sum = 0;
  for (const auto& item : _subChains) sum += static_cast<double>(item.second->getStream().getTotalBitrate());
  for (auto& item : _subChains) {
    // With no configured bit rate anywhere the streams share alike.
    const double weight = sum > 0 ? item.second->getStream().getTotalBitrate() / sum : 1.0 / _subChains.size();
    // The cast rounds down, so the shares can add up to slightly less than the bandwidth asked
    // for.
    const uint32_t share = static_cast<uint32_t>(static_cast<double>(bandwidth) * weight);
    item.second->enableProbe(enable, share, a, b, c);
  }
}

void VideoSendProcChain::changedDataSource_thread_safe(int sourceId) {
  KZME::VideoCaptureSink* sink = KZME::getVideoCaptureSink(0, sourceId);
  // Choosing the source already in use is a no-op, so the sub-chains are not disturbed.
  if (sink == _dataSource) return;
  KZPLAT::log(kSendChainLogTag, KZPLAT::kLogInfo, "VideoSendProcChain set datasource to %d", sourceId);
  for (auto& item : _subChains) item.second->changeDataSource(sourceId);
  // Remembered for sub-chains built later, which get their source from this member.
  _dataSource = sink;
}

void VideoSendProcChain::setTcp_thread_safe(bool useTcp) {
  if (_rtcpSession) _rtcpSession->setUseTcp(useTcp);
  if (_socketProcessor) _socketProcessor->useTcp(useTcp);
  for (auto& item : _subChains) item.second->setTcp(useTcp);
}

void VideoSendProcChain::getStreamStatus_thread_safe(KZME::StreamStatistics* out) {
  // Without a socket processor the caller keeps the zeroed structure set up in getStreamStatus.
  if (_socketProcessor) *out = _socketProcessor->getStreamStatus();
}

void VideoSendProcChain::updateRtpStatistics_thread_safe(KZME::RTPStreamStatisticsMap ownStreams) {
  // Replaces the whole map, so a stream missing from the new one gets no values from here in later
  // statistics.
  _rtpStatistics = std::move(ownStreams);
}

// Merges two sources: what each sub-chain counted itself, and the values last given to
// updateRtpStatistics for the same ssrc.
void VideoSendProcChain::collectStatistics(std::map<uint32_t, KZME::VideoTxStreamStatistics>& out) {
  const uint64_t fecBytes = _fecProcessor ? _fecProcessor->getBytesSent() : 0;
  for (auto& item : _subChains) {
    KZME::VideoTxStreamStatistics record;
    // Every sub-chain is given the same FEC byte count, since one FEC processor serves them all.
    item.second->getStatistics(record, fecBytes);
    out[item.first] = record;
  }
  for (auto& item : out) {
    auto peer = _rtpStatistics.find(item.first);
    // A stream without an entry keeps the values its sub-chain filled in.
    if (peer == _rtpStatistics.end()) continue;
    KZME::RTPStreamStatistics& rtp = item.second.rtp;
    rtp.s_roundTripTime = peer->second.s_roundTripTime;
    rtp.r_lostPackets = peer->second.r_lostPackets;
    rtp.r_fractionLost = peer->second.r_fractionLost;
    rtp.r_jitter = peer->second.r_jitter;
    rtp.r_maxSeq = peer->second.r_maxSeq;
  }
}

void VideoSendProcChain::getStatistics_thread_safe(std::map<uint32_t, KZME::VideoTxStreamStatistics>* out) {
  collectStatistics(*out);
}

// Each successful call closes the interval and opens the next one. Two callers polling this would
// therefore split the time between them and each see shorter intervals.
void VideoSendProcChain::getReportStatistics_thread_safe(std::vector<KZME::ReportVideoTxStatistics>* out) {
  const uint64_t now = wallClockMs();
  const uint64_t elapsed = now - _lastReportTime;
  // Leaves the list empty and the old snapshot in place, so the next call covers the longer
  // interval. This also guards the divisions by elapsed.
  if (now <= _lastReportTime) return;
  std::map<uint32_t, KZME::VideoTxStreamStatistics> current;
  collectStatistics(current);
  const KZME::VideoSendParam param = getParam();
  for (const auto& item : current) {
    // Stays 0, with a warning, when the parameters no longer hold the stream.
    uint32_t configured = 0;
    if (const KZME::VideoSendStreamParam* stream = param.findStream(static_cast<int>(item.first))) {
      configured = stream->getTotalBitrate();
    } else {
      KZPLAT::log(kSendChainLogTag, KZPLAT::kLogWarning, "get video enc param for %u fail", item.first);
    }
    auto before = _lastReport.find(item.first);
    out->push_back(buildVideoTxReport(item.first, item.second, before == _lastReport.end() ? nullptr : &before->second,
                                      elapsed, configured));
  }
  // Replacing the whole snapshot also forgets streams that are gone; one that returns is treated
  // as new.
  _lastReport = std::move(current);
  _lastReportTime = now;
}

void VideoSendProcChain::getKzRtpStatistics_thread_safe(KZME::RTPStreamStatistics* out) {
  // Without a network processor the caller's structure keeps its initial values.
  if (_networkProcessor) _networkProcessor->getStatistics(KZNW::kNetworkStreamVideo, out);
}

void VideoSendProcChain::getKzRtpReportStatistics_thread_safe(KZME::ReportKZUDPStatistics* out) {
  KZME::RTPStreamStatistics current;
  getKzRtpStatistics_thread_safe(&current);
  const uint64_t now = wallClockMs();
  // Same rule as for the stream reports: no progress of the clock means default values and an
  // unchanged snapshot.
  if (now <= _lastKzReportTime) return;
  const uint64_t elapsed = now - _lastKzReportTime;
  const KZME::RTPStreamStatistics& prev = _lastKzReport;
  out->sendBitrate = bitsPerSecond(counterGrowth(current.s_bytes, prev.s_bytes), elapsed);
  out->retransBitrate = bitsPerSecond(counterGrowth(current.s_retrans_bytes, prev.s_retrans_bytes), elapsed);
  out->probeBitrate = bitsPerSecond(counterGrowth(current.s_bytesProbe, prev.s_bytesProbe), elapsed);
  out->sendPacketRate = perSecond(counterGrowth(current.s_packets, prev.s_packets), elapsed);
  out->recvBitrate = bitsPerSecond(counterGrowth(current.r_bytes, prev.r_bytes), elapsed);
  out->recvRetransBitrate =
      bitsPerSecond(counterGrowth(current.r_totalRetransBytes, prev.r_totalRetransBytes), elapsed);
  out->recvProbeBitrate = bitsPerSecond(counterGrowth(current.r_bytesProbe, prev.r_bytesProbe), elapsed);
  out->recvPacketRate = perSecond(counterGrowth(current.r_packets, prev.r_packets), elapsed);
  // Averages the jitter of this report and the previous one: 30 now and 10 before give 20. Jitter
  // is a level, not a counter, so no difference is taken.
  out->jitter = (current.r_jitter + prev.r_jitter) >> 1;
  _lastKzReport = current;
  _lastKzReportTime = now;
}

void VideoSendProcChain::getSubChainSsrcs_thread_safe(std::vector<uint32_t>* out) {
  for (const auto& item : _subChains) out->push_back(item.first);
}

void VideoSendProcChain::withSubChain_thread_safe(uint32_t ssrc,
                                                  const std::function<void(VideoSendSubProcChain*)>* fn) {
  // The function is called in either case, with null when there is no such sub-chain, so the
  // caller can tell that the stream is missing.
  auto it = _subChains.find(ssrc);
  (*fn)(it == _subChains.end() ? nullptr : it->second.get());
}

void VideoSendProcChain::getDataSource_thread_safe(KZME::VideoCaptureSink** out) { *out = _dataSource; }

}  // namespace KZVF
