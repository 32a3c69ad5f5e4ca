#include "media_engine/src/Transport/KZNetworkProcessor.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <utility>

#include "kzplat/src/Clock.h"
#include "kzplat/src/Log.h"
#include "kzplat/src/RTCSocket.h"
#include "kzplat/src/SampleAllocator.h"
#include "kzudp/src/KZBufferParam.h"
#include "kzudp/src/KZUDPPacket.h"
#include "media_engine/src/Transport/KZPktHeader.h"

namespace KZNW {

namespace {

// The interval of the transport's clock.
constexpr uint32_t kNetworkTimerIntervalMs = 20;

std::mutex& networkTransportFactoryLock() {
  static std::mutex lock;
  return lock;
}

KZNetworkProcessor::TransportFactory& networkTransportFactory() {
  static KZNetworkProcessor::TransportFactory factory;
  return factory;
}

KZUDP::IKZUDP* makeNetworkTransport(const KZUDP::KZUDPCreateParam* param) {
  KZNetworkProcessor::TransportFactory factory;
  {
    std::lock_guard<std::mutex> lock(networkTransportFactoryLock());
    factory = networkTransportFactory();
  }
  return factory ? factory(param) : KZUDP::createKZUDP(param);
}

long receiverText(const KZUDP::IKZDataReceiver* receiver) {
  return static_cast<long>(reinterpret_cast<intptr_t>(receiver));
}

}  // namespace

void KZNetworkProcessor::setTransportFactoryForTest(TransportFactory factory) {
  std::lock_guard<std::mutex> lock(networkTransportFactoryLock());
  networkTransportFactory() = std::move(factory);
}

KZNetworkProcessor::KZNetworkProcessor() : ThreadedProcessor(nullptr, "kzNetWork", false, 1) {}

KZNetworkProcessor::~KZNetworkProcessor() {
  KZPLAT::log("ME", KZPLAT::kLogInfo, "release KZNetworkProcessor , this=%p", static_cast<void*>(this));
  // The socket goes first: leaving it waits for a delivery in progress, and
  // afterwards no datagram is queued. Stopping the queue then drops what is
  // queued (datagrams, packets, timer runs) and waits for the task under
  // way, so nothing runs on the transport while it is deleted. Sends from
  // the transport's pacing queues find no socket meanwhile.
  if (_socketThread) _socketThread->destroySocket();
  stop();
  getWorkQueue()->cancelTimer(_timerId);
  _timerId = {};
  if (_kzudp) {
    for (const int32_t id : _socketIds) _kzudp->deleteSocket(id);
  }
  _transport.store(nullptr, std::memory_order_release);
  _kzudp.reset();
  _socketThread.reset();
  _socketIds.clear();
  _videoSocketId.store(-1, std::memory_order_release);
  _audioSocketId.store(-1, std::memory_order_release);
}

// --- Control operations -------------------------------------------------------

void KZNetworkProcessor::update(const KZNetworkProcessorParam& param) {
  runHandler("&KZNetworkProcessor::handleUpdate", true, this, &KZNetworkProcessor::handleUpdate, param);
}

void KZNetworkProcessor::bindAddress(const std::string& localIp, uint16_t localPort, bool retry) {
  runHandler("&KZNetworkProcessor::handleBindAddress", true, this, &KZNetworkProcessor::handleBindAddress, localIp,
             localPort, retry);
}

void KZNetworkProcessor::registerReceiver(KZUDP::IKZDataReceiver* receiver, RtpDataType type, uint16_t channelId) {
  runHandler("&KZNetworkProcessor::handleRegisterReceiver", true, this, &KZNetworkProcessor::handleRegisterReceiver,
             receiver, type, channelId);
}

void KZNetworkProcessor::unRegisterReceiver(KZUDP::IKZDataReceiver* receiver, RtpDataType type, uint16_t channelId) {
  runHandler("&KZNetworkProcessor::handleUnRegisterReceiver", true, this,
             &KZNetworkProcessor::handleUnRegisterReceiver, receiver, type, channelId);
}

void KZNetworkProcessor::setBitrate(int32_t streamType, uint32_t bitrate) {
  runHandler("&KZNetworkProcessor::handleSetBitrate", true, this, &KZNetworkProcessor::handleSetBitrate, streamType,
             bitrate);
}

void KZNetworkProcessor::setFecnum(int32_t streamType, uint16_t fecNum) {
  runHandler("&KZNetworkProcessor::handleSetFecnum", true, this, &KZNetworkProcessor::handleSetFecnum, streamType,
             fecNum);
}

void KZNetworkProcessor::resetRecvProcChain() {
  runHandler("&KZNetworkProcessor::handleResetRecvProcChain", true, this,
             &KZNetworkProcessor::handleResetRecvProcChain);
}

void KZNetworkProcessor::updateDbaParam(KZUDP::KZUDPDBAParam param) {
  runHandler("&KZNetworkProcessor::handleUpdateDbaParam", true, this, &KZNetworkProcessor::handleUpdateDbaParam,
             param);
}

void KZNetworkProcessor::dbaTimer(const KZUDP::KZUDPDBAInput& input) {
  runHandler("&KZNetworkProcessor::handleDbaTimer", true, this, &KZNetworkProcessor::handleDbaTimer, input);
}

// --- Handlers (on the queue) ----------------------------------------------------

void KZNetworkProcessor::handleUpdate(const KZNetworkProcessorParam& param) {
  if (!_kzudp) {
    _param.authMode = param.authMode;
    _param.authKey = param.authKey;
    _param.useTcp = param.useTcp;
    createTransport();
  }
  if (_param.callback == nullptr) _param.callback = param.callback;

  // An empty key or address and a zero port mean "unchanged", so an update
  // that carries only some of the values never blanks the others.
  const bool keyChanged = !param.authKey.empty() && param.authKey != _param.authKey;
  if (keyChanged || param.authMode != _param.authMode) {
    if (!param.authKey.empty()) _param.authKey = param.authKey;
    _param.authMode = param.authMode;
    setAuthMode(_param.authKey, _param.authMode);
  }

  const uint16_t localPort = static_cast<uint16_t>(param.localPort);
  if ((!param.localIp.empty() && param.localIp != _param.localIp) ||
      (localPort != 0 && localPort != static_cast<uint16_t>(_param.localPort)) || param.bindRetry != _param.bindRetry) {
    if (!param.localIp.empty()) _param.localIp = param.localIp;
    if (localPort != 0) _param.localPort = localPort;
    _param.bindRetry = param.bindRetry;
    handleBindAddress(_param.localIp, static_cast<uint16_t>(_param.localPort), _param.bindRetry);
  }

  const uint16_t remotePort = static_cast<uint16_t>(param.remotePort);
  if ((!param.remoteIp.empty() && param.remoteIp != _param.remoteIp) ||
      (remotePort != 0 && remotePort != static_cast<uint16_t>(_param.remotePort))) {
    if (!param.remoteIp.empty()) _param.remoteIp = param.remoteIp;
    if (remotePort != 0) _param.remotePort = remotePort;
    if (_socketThread) _socketThread->changeDstAddress(_param.remoteIp, static_cast<uint16_t>(_param.remotePort));
  }
}

void KZNetworkProcessor::createTransport() {
  // A failed creation is tried again on the next update: the socket thread
  // made the first time stays.
  if (!_socketThread) _socketThread.reset(new SocketThread(_param.useTcp, this));
  KZUDP::KZUDPCreateParam createParam;
  createParam.rawSender = _socketThread.get();
  createParam.callback = this;
  createParam.authKey = _param.authKey;
  createParam.authMode = _param.authMode;
  KZUDP::IKZUDP* transport = makeNetworkTransport(&createParam);
  if (transport == nullptr) {
    KZPLAT::log("ME", KZPLAT::kLogError, "create kzUdp fail");
    return;
  }
  _kzudp.reset(transport);

  KZUDP::KZUDPSocketParam video;
  video.fecEnable = true;
  video.retransEnable = true;
  video.flowCtrlEnable = true;
  video.pacingEnable = true;
  video.type = 0;
  const int32_t videoId = _kzudp->createSocket(&video);
  _socketIds.push_back(videoId);
  _videoSocketId.store(videoId, std::memory_order_release);

  KZUDP::KZUDPSocketParam audio;
  audio.type = 1;  // the transport's adaptation messages leave on it
  const int32_t audioId = _kzudp->createSocket(&audio);
  _socketIds.push_back(audioId);
  _audioSocketId.store(audioId, std::memory_order_release);

  _transport.store(transport, std::memory_order_release);
  if (!_timerId) {
    _timerId =
        KZPLAT_POST_TIMER(*getWorkQueue(), kNetworkTimerIntervalMs, true, this, &KZNetworkProcessor::handleTimer);
  }
}

void KZNetworkProcessor::setAuthMode(const std::vector<uint8_t>& key, int32_t mode) {
  if (!_kzudp) return;
  KZPLAT::log("ME", KZPLAT::kLogInfo, "change auth mode=%d", mode);
  _kzudp->setAuthMode(key, &mode);
}

void KZNetworkProcessor::handleBindAddress(const std::string& localIp, uint16_t localPort, bool retry) {
  if (_socketThread) _socketThread->updateMediaSocket(localIp, localPort, retry);
}

int32_t KZNetworkProcessor::receiverSocketId(const char* action, const KZUDP::IKZDataReceiver* receiver,
                                             RtpDataType type, uint16_t channelId) const {
  const int32_t socketId = _kzudp ? socketIdOfDataType(type) : -1;
  if (socketId < 0) {
    KZPLAT::log("ME", KZPLAT::kLogInfo, "%s invalid %s, RtpDataType=%d,channelId=%d,receiver=%ld", action,
                _kzudp ? "socketid" : "kzudp", static_cast<int>(type), static_cast<int>(channelId),
                receiverText(receiver));
    return -1;
  }
  KZPLAT::log("ME", KZPLAT::kLogInfo, "%s socketId=%d,channelId=%d,receiver=%ld", action, static_cast<int>(socketId),
              static_cast<int>(channelId), receiverText(receiver));
  return socketId;
}

void KZNetworkProcessor::handleRegisterReceiver(KZUDP::IKZDataReceiver* receiver, RtpDataType type,
                                                uint16_t channelId) {
  const int32_t socketId = receiverSocketId("addReceiver", receiver, type, channelId);
  if (socketId < 0) return;
  _kzudp->registerReceiver(socketId, receiver, channelId);
  ++_channelRefs[channelId];
}

void KZNetworkProcessor::handleUnRegisterReceiver(KZUDP::IKZDataReceiver* receiver, RtpDataType type,
                                                  uint16_t channelId) {
  const int32_t socketId = receiverSocketId("removeReceiver", receiver, type, channelId);
  if (socketId < 0) return;
  _kzudp->unRegisterReceiver(socketId, receiver, channelId);
  auto it = _channelRefs.find(channelId);
  if (it == _channelRefs.end()) return;
  if (it->second > 1) {
    --it->second;
  } else {
    _channelRefs.erase(it);
  }
}

void KZNetworkProcessor::handleSetBitrate(int32_t streamType, uint32_t bitrate) {
  if (!_kzudp) return;
  const int32_t socketId = socketIdOfStreamType(streamType);
  if (socketId > 0) _kzudp->setBitrate(socketId, bitrate);
}

void KZNetworkProcessor::handleSetFecnum(int32_t streamType, uint16_t fecNum) {
  if (!_kzudp) return;
  const int32_t socketId = socketIdOfStreamType(streamType);
  if (socketId > 0) _kzudp->setFecNum(socketId, fecNum);
}

void KZNetworkProcessor::handleResetRecvProcChain() {
  if (!_kzudp) return;
  KZPLAT::log("ME", KZPLAT::kLogInfo, "reset kzudp recv chain");
  _kzudp->resetRecvProcChain();
}

void KZNetworkProcessor::handleUpdateDbaParam(const KZUDP::KZUDPDBAParam& param) {
  if (_kzudp) _kzudp->updateDbaParam(param);
}

void KZNetworkProcessor::handleDbaTimer(const KZUDP::KZUDPDBAInput& input) {
  if (_kzudp) _kzudp->onDbaTimer(&input);
}

void KZNetworkProcessor::handleTimer() {
  if (_kzudp) _kzudp->onTimer(KZPLAT::currentTimeMs());
}

// --- Data -----------------------------------------------------------------------

bool KZNetworkProcessor::onProcessData(const KZME::SamplePtr& sample, const std::string&) {
  return sendPacket(sample);
}

bool KZNetworkProcessor::sendPacket(const KZME::SamplePtr& sample) {
  // Shorter than the fixed header it is no private packet, and its payload
  // type would read as 0 (an audio kind).
  if (!_kzudp || !sample || sample->getUsedSize() < kKZPktFixedHeaderLength) return false;
  const uint8_t payloadType = kzPktGetPayloadType(sample);
  const auto* param = dynamic_cast<const KZRtpBufferParam*>(sample->getParam());
  // A packet goes on the socket of the stream that sent it. Each socket
  // numbers what it sends, and the peer tracks those numbers per socket of
  // its own, which it picks by the channel. A video stream's keep-alive
  // (payload type 0, an audio kind) left on the audio socket, under its
  // numbers, on the video channel: the peer's video socket counted the
  // numbers between as lost and asked for them again, and the probes that
  // copy the newest datagrams sent that keep-alive by the dozen (a quarter
  // to four fifths of a call's first probe read as loss). Telephone events
  // belong to the audio stream whose channel they carry.
  int kind = PktParser::getPayloadMediaType(payloadType);
  if (payloadType == kKZPktEventPayloadType) kind = kPayloadAudio;
  if (param != nullptr && param->senderKind > kPayloadUnknown) kind = param->senderKind;
  const int32_t socketId = socketIdOfDataType(kind);
  if (socketId < 0) return false;
  _kzudp->sendData(socketId, sample, param != nullptr ? param->channelId : 0, param != nullptr ? param->priority : 0);
  return true;
}

void KZNetworkProcessor::onDataReady(const std::shared_ptr<KZPLAT::Sample>& sample, uint64_t receiveTimeMs,
                                     const std::string& ip, uint16_t port, uint16_t channelId) {
  if (!sample) return;
  if (!isStarted()) {
    handleDataReady(ownCopy(*sample), receiveTimeMs, ip, port, channelId);
    return;
  }
  // Whatever arrives on the shared media socket, from anyone, waits here
  // before any check: past the bound it is dropped, not queued.
  if (_queuedDatagrams.fetch_add(1, std::memory_order_relaxed) >= kMaxQueuedDatagrams) {
    _queuedDatagrams.fetch_sub(1, std::memory_order_relaxed);
    _droppedDatagrams.fetch_add(1, std::memory_order_relaxed);
    _unreportedDrops.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // A queue that stops meanwhile refuses the task: the datagram goes, and
  // so does the queue that counted it.
  getWorkQueue()->post("&KZNetworkProcessor::handleQueuedDatagram", false, this,
                       &KZNetworkProcessor::handleQueuedDatagram, ownCopy(*sample), receiveTimeMs, ip, port,
                       channelId);
}

std::shared_ptr<KZPLAT::Sample> KZNetworkProcessor::ownCopy(const KZPLAT::Sample& sample) {
  // The socket offers one sample to every receiver of the port, so it is
  // never written. This copy is the transport's own: it has the parameter
  // room the transport works in and room for the channel trailer, so the
  // transport uses it in place.
  const uint32_t length = sample.getUsedSize();
  auto copy = KZPLAT::SampleAllocator::allocate(length + KZUDP::kKZUDPChannelTrailerLength, KZUDP::kKZUDPParamSize, 0);
  if (!copy || (length != 0 && !copy->writeData(0, sample.getData(), length))) return nullptr;
  return copy;
}

void KZNetworkProcessor::handleQueuedDatagram(const std::shared_ptr<KZPLAT::Sample>& sample, uint64_t receiveTimeMs,
                                              const std::string& ip, uint16_t port, uint16_t channelId) {
  _queuedDatagrams.fetch_sub(1, std::memory_order_relaxed);
  // One line per burst of drops: the next datagram handled reports them.
  const uint64_t dropped = _unreportedDrops.exchange(0, std::memory_order_relaxed);
  if (dropped > 0) {
    KZPLAT::log("ME", KZPLAT::kLogWarning, "kzNetWork: %llu datagrams dropped, receive queue full",
                static_cast<unsigned long long>(dropped));
  }
  handleDataReady(sample, receiveTimeMs, ip, port, channelId);
}

void KZNetworkProcessor::handleDataReady(const std::shared_ptr<KZPLAT::Sample>& sample, uint64_t receiveTimeMs,
                                         const std::string& ip, uint16_t port, uint16_t channelId) {
  if (!_kzudp || !sample || _channelRefs.find(channelId) == _channelRefs.end()) return;
  // The socket removed the trailer on receipt; the transport reads the
  // channel from it again.
  if (!KZPLAT::RTCSocket::appendMultiplexTrailer(*sample, channelId)) return;
  _kzudp->onRecvData(sample, receiveTimeMs, ip.c_str(), port);
}

// --- Transport callbacks ----------------------------------------------------------

void KZNetworkProcessor::onNotify(uint32_t first, uint32_t second) {
  if (first != KZUDP::kKZUDPNotifyKeyFrameNeeded) return;
  const uint16_t channelId = static_cast<uint16_t>(second);
  std::lock_guard<std::mutex> lock(_keyFrameRequesterLock);
  const auto it = _keyFrameRequesters.find(channelId);
  const bool requested = it != _keyFrameRequesters.end();
  KZPLAT::log("ME", KZPLAT::kLogInfo, "kzNetWork: media of channel %u waited too long and was dropped, key frame %s",
              second, requested ? "requested" : "not requested (no requester)");
  if (requested) it->second(channelId);
}

void KZNetworkProcessor::setKeyFrameRequester(uint16_t channelId, KeyFrameRequester requester) {
  std::lock_guard<std::mutex> lock(_keyFrameRequesterLock);
  if (requester) {
    _keyFrameRequesters[channelId] = std::move(requester);
  } else {
    _keyFrameRequesters.erase(channelId);
  }
}

void KZNetworkProcessor::onDbaBitrate(uint32_t bitrate) {
  if (_param.callback != nullptr) _param.callback->onUpLinkBandwidthChange(bitrate);
}

void KZNetworkProcessor::onDbaRedvBitrate(uint32_t bitrate) {
  if (_param.callback != nullptr) _param.callback->onDownLinkBandwidthChange(bitrate);
}

void KZNetworkProcessor::log(int level, const char* format, ...) {
  int platformLevel = KZPLAT::kLogInfo;
  switch (level) {
    case 0:
      platformLevel = KZPLAT::kLogInfo;
      break;
    case 1:
      platformLevel = KZPLAT::kLogWarning;
      break;
    case 2:
      platformLevel = KZPLAT::kLogError;
      break;
    default:
      return;
  }
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  KZPLAT::log("ME", platformLevel, "%s", text);
}

// --- Statistics -------------------------------------------------------------------

void KZNetworkProcessor::getStatistics(int32_t streamType, KZME::RTPStreamStatistics* statistics) {
  if (statistics == nullptr) return;
  const int32_t socketId = socketIdOfStreamType(streamType);
  KZUDP::IKZUDP* transport = _transport.load(std::memory_order_acquire);
  if (socketId <= 0 || transport == nullptr) return;
  KZUDP::KZUDPStatistics counters;
  if (!transport->getStatistics(socketId, &counters)) return;
  KZME::RTPStreamStatistics& s = *statistics;
  s.s_bytes = counters.sentBytes;
  s.s_packets = counters.sentPackets;
  s.s_fecBytes = counters.fecSentBytes;
  s.s_retrans_bytes = counters.retransSentBytes;
  s.s_retrans_packets = counters.retransSentPackets;
  s.s_bytesProbe = counters.probeSentBytes;
  s.s_packetsProbe = counters.probeSentPackets;
  s.r_bytes = counters.recvBytes;
  // The numbered packets (media, FEC, resends, probes): the population the
  // missing count below is of. The transport's messages carry no number, so
  // a lost one is never found missing; counted as received they diluted the
  // loss (a call under 10 % loss, whose receiver got a retransmission
  // request for every fifth media packet, reported 7 %).
  s.r_packets = counters.recvPackets > counters.msgRecvPackets ? counters.recvPackets - counters.msgRecvPackets : 0;
  s.r_fecExtra = counters.fecRecvBytes;
  s.r_fecPkgNum = counters.fecRecvPackets;
  s.r_totalRetrans = counters.retransRecvPackets;
  s.r_retransPktNum = counters.retransRecvPackets;
  s.r_bytesProbe = counters.probeRecvBytes;
  s.r_packetsExtra = counters.probeRecvBitrate;
  s.r_packetsProbe = counters.probeRecvPackets;
  s.r_retransReqNum = counters.retransReqSent;
  s.r_retransWorkNum = counters.unused25;
  // The loss of the road, as a receiver's RTP statistics count it: what the
  // receive side repaired was lost all the same, and the adaptation and the
  // reported loss read this field (counting only what was never repaired,
  // a call under 10 % random loss reported 0 %).
  s.r_lostPackets = counters.missingPackets;
  s.r_networkTotalLost = counters.missingPackets;
  s.r_logicTotalLost = counters.lostPackets;
  s.r_fecPkgLostNum = counters.unused27;
  // Packets the FEC rebuilt: a field no report or export reads on this path.
  s.r_fecClcNum = counters.fecRecoveredPackets;
  s.r_jitter = counters.jitter;
  s.r_totalQueueTime = counters.jitterAccum;
  s.r_totalQueueCount = counters.jitterCount;
}

void KZNetworkProcessor::getDbaStatus(KZSERVICE::DBAStatusEx* status) {
  KZUDP::IKZUDP* transport = _transport.load(std::memory_order_acquire);
  if (status != nullptr && transport != nullptr) transport->getDbaStatus(status);
}

int32_t KZNetworkProcessor::socketIdOfDataType(int type) const {
  switch (type) {
    case kPayloadVideo:
    case kPayloadSimpleVideo:
    case kPayloadOther:
      return _videoSocketId.load(std::memory_order_acquire);
    case kPayloadAudio:
    case kPayloadSimpleAudio:
      return _audioSocketId.load(std::memory_order_acquire);
    default:
      return -1;
  }
}

int32_t KZNetworkProcessor::socketIdOfStreamType(int32_t streamType) const {
  if (streamType == kNetworkStreamVideo) return _videoSocketId.load(std::memory_order_acquire);
  if (streamType == kNetworkStreamAudio) return _audioSocketId.load(std::memory_order_acquire);
  return -1;
}

// --- Holder ---------------------------------------------------------------------

KZNetworkProcessorHolder& KZNetworkProcessorHolder::getInstance() {
  // Never destroyed: chains may release it from threads that outlive statics.
  static KZNetworkProcessorHolder* holder = new KZNetworkProcessorHolder();
  return *holder;
}

KZNetworkProcessor* KZNetworkProcessorHolder::getNetworkProc() {
  KZPLAT::AutoLock lock(&_lock);
  if (_processor) {
    ++_refNum;
    return _processor.get();
  }
  _processor.reset(new KZNetworkProcessor());
  _refNum = 1;
  KZPLAT::log("ME", KZPLAT::kLogInfo, "getNetworkProc refNum=%d", static_cast<int>(_refNum));
  return _processor.get();
}

void KZNetworkProcessorHolder::releaseNetworkProc() {
  KZPLAT::AutoLock lock(&_lock);
  if (!_processor) {
    KZPLAT::log("ME", KZPLAT::kLogInfo, "noNetworkProc");
    return;
  }
  if (--_refNum < 1) {
    _processor.reset();
    _refNum = 0;
  }
}

}  // namespace KZNW
