/*
 * Takes media datagrams from a socket and turns them into frames for the next stage. The socket's
 * callback filters by multiplex id and puts the datagram into the stage's own input; from there it
 * is offered to the FEC decoder, and what that declines, like the packets it recovers, goes
 * through one long RTP road that screens, decrypts, routes by SSRC and feeds a session per SSRC.
 * Public operations reach the same routes, sessions and parameters through handlers. Sockets are
 * made on start, or on a rebind while started, and teardown leaves the socket before it drops the
 * sessions.
 */
#include "media_engine/src/Network/PacketReceiveProcessor.h"

#include <algorithm>
#include <iterator>
#include <cinttypes>
#include <cstdio>
#include <mutex>
#include <unordered_map>

#include "kzplat/src/Assert.h"
#include "kzplat/src/Clock.h"
#include "kzplat/src/EventReport.h"
#include "kzplat/src/Log.h"
#include "kzplat/src/RTCSocketFactory.h"
#include "media_engine/include/EngineConfig.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/src/AI/AIParam.h"
#include "media_engine/src/Dump/DataDumper.h"
#include "media_engine/src/Network/NetSimulator.h"
#include "media_engine/src/Network/PacketUnpacker.h"
#include "media_engine/src/Network/ProbeBandwidthEstimator.h"
#include "media_engine/src/Network/VideoPktParser.h"

namespace KZNW {

namespace {

using KZPLAT::RTCSocket::RtpBufferParam;

constexpr uint32_t kNoStreamCheckMs = 1000;
constexpr uint32_t kRetransMonitorMs = 100;
// The count must exceed this, so the no-stream flag rises on the 41st idle tick in a row, about 41
// s at one tick a second.
constexpr int kNoStreamAfterTicks = 40;
// A strict bound as well: the receiving flag falls on the sixth idle tick.
constexpr int kNotReceivingAfterTicks = 5;
// Smallest change, up or down, that is passed on: after a reported 100, a cache time of 119 stays
// silent and 120 is reported.
constexpr uint32_t kCacheTimeReportStep = 20;
constexpr uint64_t kInLogIntervalMs = 2000;
// Bytes really sent out of the larger zeroed buffer; they are exactly an RTP fixed header with no
// payload behind it.
constexpr uint32_t kKeepAliveLength = 12;
constexpr uint32_t kKeepAliveSampleSize = 100;
// Payload types that pass the payload-type check of the own side: AI
// records and the secondary video type.
constexpr uint8_t kAiPayloadType = 35;
constexpr uint8_t kSecondaryVideoPayloadType = 98;
// Bytes of an invalid packet shown in its log line.
constexpr uint32_t kInvalidDumpBytes = 64;

// Misses of SSRCs without a route, shared by every receive stage.
struct RecvMissCounters {
  // Guards the table, since several processors can miss at the same time on their own threads.
  std::mutex lock;
  std::unordered_map<uint32_t, uint64_t> counts;
};
RecvMissCounters& recvMissCounters() {
  // A local static is built at the first call, and the language makes that safe against two
  // threads arriving together.
  static RecvMissCounters counters;
  return counters;
}

KZPLAT::EventCompressorOnlyCount& recvNoNextProcCompressor() {
  static KZPLAT::EventCompressorOnlyCount compressor("RTP_RECEIVE_CANNOT_FIND_NEXT_PROC", 1, 0);
  return compressor;
}

// A length of zero gives true without touching the data, so an empty datagram counts as a
// keepalive too.
bool recvAllZero(const uint8_t* data, uint32_t length) {
  for (uint32_t i = 0; i < length; ++i) {
    if (data[i] != 0) return false;
  }
  return true;
}

// The fixed header, the CSRC list and the extension lie inside the bytes.
bool recvHeaderFits(const RtpPacketPtr& packet) {
  const uint32_t used = PktParser::getUsedSize(packet);
  // The fixed length is tested first because the header length is worked out from fields inside
  // those bytes.
  return used >= PktParser::kFixedHeaderLength && PktParser::getHeaderLength(packet) <= used;
}

// The first CSRC if there is one, else the SSRC. It feeds log lines only; routes and sessions go
// by the SSRC.
uint32_t recvSourceId(const RtpPacketPtr& packet) {
  return PktParser::getCsrcCount(packet) > 0 ? PktParser::getCsrc(packet, 0) : PktParser::getSsrc(packet);
}

}  // namespace

// Ownership of param moves to the base class, and _param is just a typed view of it, valid as long
// as the base keeps it. The decoder and the session table get this object so that they can call
// back into it.
PacketReceiveProcessor::PacketReceiveProcessor(const std::string& name,
                                               std::unique_ptr<KZME::RtpReceiveProcessorParam> param, int priority,
                                               bool socks)
    : IPacketReceiveProcessor(std::unique_ptr<KZME::ProcessorParameter>(param.release()), name, true, priority),
      _param(static_cast<KZME::RtpReceiveProcessorParam*>(getParameter())),
      _fecDecoder(FEC::createFecDecoder(this)),
      _sessions(this),
      _socks(socks) {
  getWorkQueue()->setBusyThresholds(100, 20);
  // The filter value has to be set before any socket can deliver, as the socket's callback reads
  // it and not _param.
  refreshAcceptedMultiplexId();
  _frames.reserve(64);
  // Runs from construction on (a timer posted before the queue runs fires
  // once it does).
  _noStreamTimer = KZPLAT_POST_TIMER(*getWorkQueue(), kNoStreamCheckMs, true, this,
                                     &PacketReceiveProcessor::handleCheckNoStreamTimer);
}

PacketReceiveProcessor::~PacketReceiveProcessor() {
  KZPLAT::log("ME", KZPLAT::kLogInfo, "PacketReceiveProcessor destructor");
  // Order: leave the socket (onStop, or below when stopped), so that no
  // datagram arrives any more; stop the queue; then drop timers, sessions
  // and the decoder that tasks could still have used.
  stop();
  destroySocket();
  // Cancelled after stop(), because stop() posts this timer anew when the stage was running.
  getWorkQueue()->cancelTimer(_noStreamTimer);
  _noStreamTimer = nullptr;
  _packetCount = 0;
  _sessions.clear();
  _fecDecoder.reset();
}

// Adds this object as the target of the base's dispatch. The routes, sessions and flags have no
// lock of their own here, so an operation called from outside has to go through this rather than
// touch them directly.
template <class Fn, class... Args>
void PacketReceiveProcessor::runHandler(const char* name, Fn handler, Args&&... args) {
  ThreadedProcessor::runHandler(name, false, this, handler, std::forward<Args>(args)...);
}

// --- Public operations ------------------------------------------------------

void PacketReceiveProcessor::safeConnect(std::list<Route> routes) {
  runHandler("&PacketReceiveProcessor::handleSafeConnect", &PacketReceiveProcessor::handleSafeConnect, routes);
}

void PacketReceiveProcessor::safeDisconnect(std::list<KZPLAT::Nullable<unsigned>> ssrcs) {
  runHandler("&PacketReceiveProcessor::handleSafeDisconnect", &PacketReceiveProcessor::handleSafeDisconnect, ssrcs);
}

void PacketReceiveProcessor::bindAddress(const std::string& localIp, uint16_t localPort, uint16_t channelId,
                                         bool retry) {
  runHandler("&PacketReceiveProcessor::handleBindAddress", &PacketReceiveProcessor::handleBindAddress, localIp,
             localPort, channelId, retry);
}

// The handler writes into a local of this method, so this relies on runHandler coming back only
// after the handler has run.
KZME::packetStreamStatistics PacketReceiveProcessor::getStreamStatus() {
  KZME::packetStreamStatistics status;
  runHandler("&PacketReceiveProcessor::handleGetStreamStatus", &PacketReceiveProcessor::handleGetStreamStatus,
             &status);
  return status;
}

// Records are appended to whatever the vector already holds, and a null vector is ignored. The
// vector must stay alive until the handler is through.
void PacketReceiveProcessor::getStatus(std::vector<PacketReceiveSessionStatus>* status) {
  if (status == nullptr) return;
  runHandler("&PacketReceiveProcessor::handleGetStatus", &PacketReceiveProcessor::handleGetStatus, status);
}

void PacketReceiveProcessor::setSRTPMode(KZME::EncryptionMode mode, const std::vector<uint8_t>& cipherKey,
                                         const std::vector<uint8_t>& authKey) {
  runHandler("&PacketReceiveProcessor::handleSetSRTPMode", &PacketReceiveProcessor::handleSetSRTPMode, mode,
             cipherKey, authKey);
}

void PacketReceiveProcessor::update(const KZME::RtpReceiveProcessorParam& param) {
  runHandler("&PacketReceiveProcessor::handleUpdate", &PacketReceiveProcessor::handleUpdate, param);
}

void PacketReceiveProcessor::useTcp(bool useTcp) {
  runHandler("&PacketReceiveProcessor::handleUseTcp", &PacketReceiveProcessor::handleUseTcp, useTcp);
}

// The pointer is stored without ownership, so the callback has to outlive its use here.
void PacketReceiveProcessor::setCallback(PacketReceiveProcessorCallback* callback) {
  runHandler("&PacketReceiveProcessor::handleSetCallback", &PacketReceiveProcessor::handleSetCallback, callback);
}

void PacketReceiveProcessor::reset() {
  runHandler("&PacketReceiveProcessor::handleReset", &PacketReceiveProcessor::handleReset);
}

// --- Handlers -----------------------------------------------------------------

void PacketReceiveProcessor::handleSafeConnect(const std::list<Route>& routes) {
  for (const Route& route : routes) {
    if (route.first.isEmpty()) {
      KZPLAT::log("ME", KZPLAT::kLogInfo, "PktRecvProc safe conn ssrc=empty");
    } else {
      KZPLAT::log("ME", KZPLAT::kLogInfo, "PktRecvProc safe conn ssrc=%u", route.first.value());
    }
    // A later route for the same SSRC replaces the earlier one. An empty key is the wildcard that
    // findNextProcessor falls back on.
    _routes[route.first] = route.second;
  }
}

void PacketReceiveProcessor::handleSafeDisconnect(const std::list<KZPLAT::Nullable<unsigned>>& ssrcs) {
  for (const auto& ssrc : ssrcs) {
    if (ssrc.isEmpty()) {
      KZPLAT::log("ME", KZPLAT::kLogInfo, "PktRecvProc safe disconn s=empty");
      // The empty key names no SSRC, so the sessions to drop are found through the set of SSRCs
      // the wildcard has served.
      for (uint32_t served : _wildcardSsrcs) _sessions.remove(served);
      _wildcardSsrcs.clear();
    } else {
      KZPLAT::log("ME", KZPLAT::kLogInfo, "PktRecvProc safe disconn s=%u", ssrc.value());
      _sessions.remove(ssrc.value());
    }
    _routes.erase(ssrc);
  }
}

void PacketReceiveProcessor::handleBindAddress(const std::string& localIp, uint16_t localPort, uint16_t channelId,
                                               bool retry) {
  // The channel id is taken over before the address is compared, so a call that changes only the
  // id moves the filter and keeps the socket.
  _param->localChannelId = channelId;
  refreshAcceptedMultiplexId();
  KZPLAT::log("ME", KZPLAT::kLogInfo, "PktRecvProc update cid %d", static_cast<int>(channelId));
  if (localIp == _localIp && localPort == _localPort) return;
  destroySocket();
  _localIp = localIp;
  _localPort = localPort;
  _retry = retry;
  // Before the start only the address is kept; onStart makes the socket from it.
  if (isStarted()) createSocket();
}

void PacketReceiveProcessor::handleGetStreamStatus(KZME::packetStreamStatistics* status) {
  status->addressLearned = _addressLearned;
  status->noStream = _noStream;
  status->receiving = _receiving;
}

void PacketReceiveProcessor::handleGetStatus(std::vector<PacketReceiveSessionStatus>* status) {
  // One record per session, so without a session nothing is added. The address, bandwidth, byte
  // and FEC values belong to the whole processor and repeat in every record; they must not be
  // summed over the records.
  for (const auto& session : _sessions.sessions()) {
    PacketReceiveSessionStatus record;
    session->fillStatus(record);
    record.name = _localIp;
    record.localPort = _localPort;
    record.probeBandwidth = _probeBandwidth;
    record.processorBytesReceived = _recvBytes;
    std::copy(_fecCounters, _fecCounters + 4, record.fecCounters);
    // Only the low 16 bits fit the record, so a count of 65540 shows as 4.
    record.fecCounter5 = static_cast<uint16_t>(_fecCounters[4]);
    record.firstOutputDelay = static_cast<uint32_t>(_firstOutputDelay);
    record.addressLearned = _addressLearned ? 1 : 0;
    record.encryptionEnabled = _encryptionEnabled ? 1 : 0;
    status->push_back(std::move(record));
  }
}

void PacketReceiveProcessor::handleSetSRTPMode(KZME::EncryptionMode mode, const std::vector<uint8_t>& cipherKey,
                                               const std::vector<uint8_t>& authKey) {
  // Mode 0 turns decryption off and leaves the stored keys as they are. Packets are then screened
  // at their full size, with no tag taken off.
  if (mode == 0) {
    _encryptionEnabled = false;
    return;
  }
  _encryptionEnabled = _encryption.setKeys(cipherKey, authKey);
  _encryption.setCipherMode(EncryptionUtil::cipherModeForEncryptionMode(mode, _encryption.getCipherMode()));
}

void PacketReceiveProcessor::handleUpdate(const KZME::RtpReceiveProcessorParam& param) {
  // Has to come before the copying below, after which old and new values could no longer differ. A
  // new channel id or identity makes the sessions start their sequence tracking afresh.
  if (param.localChannelId != _param->localChannelId || param.identityText != _param->identityText ||
      param.identityNumber != _param->identityNumber) {
    _sessions.resetSeq();
  }
  // Only the fields listed here change. Others that this code reads, such as externalSocket,
  // retransEnable, payloadHandling and sessionParam, keep the values they had.
  _param->optionByteB = param.optionByteB;
  _param->localChannelId = param.localChannelId;
  _param->cidEnable = param.cidEnable;
  _param->localPayloadType = param.localPayloadType;
  _param->remotePayloadType = param.remotePayloadType;
  _param->payloadTypeCheck = param.payloadTypeCheck;
  _param->sessionId = param.sessionId;
  // createSocket reads this switch and the interval, so a change to either waits for the next
  // socket. The keepalive payload type and the remote address are read at each sending and apply
  // at once.
  _param->keepAliveEnable = param.keepAliveEnable;
  _param->keepAlivePtUnset = param.keepAlivePtUnset;
  _param->keepAlivePayloadType = param.keepAlivePayloadType;
  _param->remoteIp = param.remoteIp;
  _param->remotePort = param.remotePort;
  _param->keepAliveInterval = param.keepAliveInterval;
  _param->identityText = param.identityText;
  _param->identityNumber = param.identityNumber;
  // The channel id or its switch may have changed, so the copy read on the socket's thread is
  // renewed.
  refreshAcceptedMultiplexId();
}

void PacketReceiveProcessor::handleUseTcp(bool useTcp) {
  // Set before the socket is remade, because createSocket picks the protocol from it.
  _useTcp = useTcp;
  destroySocket();
  if (isStarted()) createSocket();
  KZPLAT::log("ME", KZPLAT::kLogInfo, "PktRecvProc create tcp socket, useTcp =%d", useTcp ? 1 : 0);
}

void PacketReceiveProcessor::handleSetCallback(PacketReceiveProcessorCallback* callback) {
  KZPLAT_ASSERT(callback != nullptr);
  if (callback == nullptr) return;
  _callback = callback;
  // Null when the callback is not a video one. Key frame requests and AI records then have no
  // receiver and are dropped.
  _videoCallback = dynamic_cast<VideoPktReceiveProcessorCallback*>(callback);
}

// Drops the sessions alone; routes, learned address and counters stay, and the next packet of an
// SSRC builds a new session.
void PacketReceiveProcessor::handleReset() {
  KZPLAT::log("ME", KZPLAT::kLogInfo, "PktRecvProc reset input sessoin");
  _sessions.clear();
}

void PacketReceiveProcessor::refreshAcceptedMultiplexId() {
  // The value -1 accepts any id. A real id is cut to 16 bits first, so it lies between 0 and 65535
  // and cannot be mistaken for -1. Relaxed order is enough, as no other data is published along
  // with it.
  _acceptedMultiplexId.store(_param->cidEnable ? static_cast<int32_t>(static_cast<uint16_t>(_param->localChannelId))
                                                : -1,
                             std::memory_order_relaxed);
}

// --- Lifecycle and sockets ------------------------------------------------------

void PacketReceiveProcessor::stop() {
  // Read before the base class stops, since the started state is gone afterwards.
  const bool wasStarted = isStarted();
  IPacketReceiveProcessor::stop();
  // The stopped queue let go of its timers; the no-stream check runs from
  // construction on, so it is posted again for the next start.
  if (wasStarted) {
    _noStreamTimer = KZPLAT_POST_TIMER(*getWorkQueue(), kNoStreamCheckMs, true, this,
                                       &PacketReceiveProcessor::handleCheckNoStreamTimer);
  }
}

void PacketReceiveProcessor::onStart() {
  // Lets media teach the address again after a restart, until the first keepalive arrives.
  _addressLearned = false;
  if (_socket != nullptr || _registeredOn != nullptr) return;
  // With neither an own address nor an external socket the stage starts without one; a later
  // bindAddress then makes it.
  if ((_localIp.empty() || _localPort == 0) && _param->externalSocket == nullptr) return;
  createSocket();
  // The null check keeps a second monitor from being posted beside one that is still running.
  if (_param->retransEnable && _monitorTimer == nullptr) {
    _monitorTimer = KZPLAT_POST_TIMER(*getWorkQueue(), kRetransMonitorMs, true, this,
                                      &PacketReceiveProcessor::handleRetransCacheMonitorTimer);
  }
}

void PacketReceiveProcessor::onStop() {
  // The socket goes first: nothing may arrive while the rest is taken down.
  destroySocket();
  getWorkQueue()->cancelTimer(_monitorTimer);
  // Must be null again, or the next onStart would take the monitor for running and post none.
  _monitorTimer = nullptr;
  // Starts the packet numbers over, so the first packets after a restart are logged in full again.
  _packetCount = 0;
  _sessions.clear();
}

// Uses the external socket if the parameters hold one, else makes its own. Only an own socket is
// stored in _socket, and that is the one destroySocket deletes; an external one stays with its
// owner. Registration comes last, as datagrams may arrive from that moment on.
void PacketReceiveProcessor::createSocket() {
  KZPLAT::RTCSocket::RTCSocket* socket = _param->externalSocket;
  if (socket == nullptr) {
    KZPLAT::RTCSocketParam param;
    param.localIP = _localIp;
    param.localPort = _localPort;
    param.recvWithMultipexId = _param->cidEnable;
    param.protocol = _useTcp ? 1 : 0;
    param.bindLocal = _retry;
    // SOCKS is asked for only when the socket does not use TCP.
    param.useSocks = !_useTcp && _socks;
    _socket = KZPLAT::RTCSocket::RTCSocketFactory::getInstance().makeSocket(param);
    KZPLAT::log("ME", KZPLAT::kLogInfo, "PktRecvProc create socket ip=%s, port=%d, cid=%d, raw=%p", _localIp.c_str(),
                static_cast<int>(_localPort), static_cast<int>(_param->localChannelId), static_cast<void*>(_socket));
    if (_socket == nullptr) {
      // The chain goes on without media on this stage rather than crash.
      KZPLAT::log("ME", KZPLAT::kLogError, "PktRecvProc no socket for ip=%s, port=%d", _localIp.c_str(),
                  static_cast<int>(_localPort));
      return;
    }
    socket = _socket;
  }
  NetSimulator& simulator = NetSimulator::receiveSide();
  // The simulator stands between socket and stage only when it is enabled and accepts the
  // registration; otherwise the stage registers directly. The outcome is kept because
  // destroySocket must undo it the same way.
  _registeredViaSimulator = simulator.isEnabled() && simulator.registerSocket(socket, this);
  if (!_registeredViaSimulator) socket->addReceiver(this);
  _registeredOn = socket;
  if (_param->keepAliveEnable && _keepAliveTimer == nullptr) {
    // The setting is in seconds and the timer wants milliseconds: 15 gives 15000, while 0 or a
    // negative value is raised to 1 and gives 1000.
    const uint32_t interval = static_cast<uint32_t>(std::max(1, _param->keepAliveInterval)) * 1000u;
    _keepAliveTimer = KZPLAT_POST_TIMER(*getWorkQueue(), interval, true, this,
                                        &PacketReceiveProcessor::handleKeepAliveTimer);
  }
}

// Signs off first and deletes second, so that no delivery can run on a deleted socket. The fields
// are cleared on the way, which lets onStop, the destructor and a rebind each call this without
// knowing who came before.
void PacketReceiveProcessor::destroySocket() {
  if (_registeredOn != nullptr) {
    // Both wait for a delivery to us in progress on the socket's thread.
    if (_registeredViaSimulator) {
      NetSimulator::receiveSide().unregisterSocket(_registeredOn, this);
    } else {
      _registeredOn->removeReceiver(this);
    }
    _registeredOn = nullptr;
    _registeredViaSimulator = false;
  }
  if (_socket != nullptr) {
    KZPLAT::log("ME", KZPLAT::kLogInfo, "PktRecvProc destroy socket %p", static_cast<void*>(_socket));
    KZPLAT::RTCSocket::RTCSocketFactory::getInstance().deleteSocket(_socket);
    _socket = nullptr;
  }
  // The keepalive goes with the socket it sends through; createSocket posts a new one once this
  // field is null.
  getWorkQueue()->cancelTimer(_keepAliveTimer);
  _keepAliveTimer = nullptr;
}

// Runs on the socket's thread, so it reads only the atomic filter value and leaves the rest to the
// stage's input, which leads to onProcessData. False means the datagram is not for this stage.
bool PacketReceiveProcessor::onDataReady(const std::shared_ptr<KZPLAT::Sample>& data, const std::string&, uint16_t,
                                         const KZPLAT::Nullable<uint16_t>& multiplexId) {
  const int32_t accepted = _acceptedMultiplexId.load(std::memory_order_relaxed);
  // With the filter on, a datagram that carries no id is refused as well as one with a different
  // id.
  if (accepted >= 0 && (multiplexId.isEmpty() || multiplexId.value() != static_cast<uint16_t>(accepted))) {
    return false;
  }
  putData(data, std::string());
  return true;
}

// --- Timers -------------------------------------------------------------------

void PacketReceiveProcessor::handleKeepAliveTimer() {
  KZPLAT::log("ME", KZPLAT::kLogInfo, "PktRecvProc send ka");
  uint8_t bytes[kKeepAliveSampleSize] = {};
  // When the type is unset all 12 bytes stay zero. Otherwise they form a bare RTP header: 0x80 is
  // version 2 without padding, extension or CSRCs, and the mask keeps the marker bit clear. The
  // receiving road here takes both forms for keepalives.
  if (!_param->keepAlivePtUnset) {
    bytes[0] = 0x80;
    bytes[1] = static_cast<uint8_t>(_param->keepAlivePayloadType & 0x7F);
    putU16BE(bytes + 2, _keepAliveSeq++);
  }
  // The external socket has precedence, as in createSocket.
  KZPLAT::RTCSocket::RTCSocket* socket = _param->externalSocket != nullptr ? _param->externalSocket : _socket;
  if (socket != nullptr) socket->sendTo(bytes, kKeepAliveLength, _param->remoteIp, _param->remotePort, {});
}

void PacketReceiveProcessor::handleCheckNoStreamTimer() {
  // Idle sessions go in every mode, not only under retransmission's monitor.
  _sessions.eraseExpired();
  pruneReportedCacheTimes();
  // The tick that sees traffic only clears the count. If packets stop right after a tick, the next
  // one ends here and idle counting starts with the one after it.
  if (_packetsSinceTick > 0) {
    _packetsSinceTick = 0;
    return;
  }
  if (++_idleTicks > kNoStreamAfterTicks) {
    // Counting begins again from zero. The receiving flag is not affected, since it already fell
    // at the sixth idle tick.
    _idleTicks = 0;
    _noStream = true;
  }
  if (_idleTicks > kNotReceivingAfterTicks) _receiving = false;
}

// Forgets the reported values of SSRCs that no longer have a session, so the map cannot outgrow
// the sessions and a returning SSRC starts from zero.
void PacketReceiveProcessor::pruneReportedCacheTimes() {
  for (auto it = _reportedCacheTimes.begin(); it != _reportedCacheTimes.end();) {
    // erase returns the following entry, which keeps the iterator valid when the current one goes.
    it = _sessions.find(it->first) != nullptr ? std::next(it) : _reportedCacheTimes.erase(it);
  }
}

void PacketReceiveProcessor::handleRetransCacheMonitorTimer() {
  _sessions.eraseExpired();
  pruneReportedCacheTimes();
  for (const auto& session : _sessions.sessions()) {
    const uint32_t cache = static_cast<uint32_t>(session->getCacheTime());
    // A new SSRC gets an entry of 0 here, so its first report comes once the cache time reaches
    // 20.
    uint32_t& reported = _reportedCacheTimes[session->getSsrc()];
    // Both values are unsigned, so the smaller is taken from the larger; the other way round would
    // wrap to a huge number.
    const uint32_t difference = cache > reported ? cache - reported : reported - cache;
    if (difference < kCacheTimeReportStep) continue;
    // The comparison is with the last reported value, not the last seen one. From 100, a step to
    // 110 is silent and a further one to 121 is reported, although each step is below 20.
    reported = cache;
    if (_callback != nullptr) _callback->onRtpRetransCacheTimeChange(session->getSsrc(), cache);
  }
}

// --- Session and FEC callbacks ----------------------------------------------------

void PacketReceiveProcessor::onRequestIDR(uint32_t ssrc) {
  // Without a video callback there is nobody to ask for a key frame, so the request ends in a log
  // line.
  if (_videoCallback == nullptr) {
    KZPLAT::log("ME", KZPLAT::kLogWarning, "PktRecvProc idr req without video callback p=%p, n=%s",
                static_cast<void*>(this), _name.c_str());
    return;
  }
  _videoCallback->onRequestIDR(ssrc);
}

void PacketReceiveProcessor::onRequestRetrans(uint32_t ssrc, const std::vector<uint16_t>& seqs) {
  if (_callback == nullptr) {
    KZPLAT::log("ME", KZPLAT::kLogWarning, "PktRecvProc rtp rt err p=%p, n=%s", static_cast<void*>(this),
                _name.c_str());
    return;
  }
  _callback->onRequestRetrans(ssrc, seqs);
}

// Called by the FEC decoder. The bytes are copied into a fresh sample that carries the same
// receive data as one from the socket, and go straight to processRtpPacket. They pass by
// onProcessData, so they neither count again as received bytes nor enter the decoder a second
// time.
bool PacketReceiveProcessor::onRecoveredPacket(const uint8_t* bytes, uint32_t length, const char* remoteAddress,
                                               uint16_t remotePort, uint64_t receiveTimeMs, uint64_t senderTime,
                                               uint16_t multiplexId) {
  // The upper bound is the size of the sample allocated below, so the copy always has room.
  if (length == 0 || length > kRecoveredSampleSize) {
    KZPLAT::log("ME", KZPLAT::kLogWarning, "PktRecvProc recovered pkt len=%u dropped", length);
    return false;
  }
  std::shared_ptr<KZPLAT::Sample> sample = KZPLAT::RTCSocket::allocateRecvSample(kRecoveredSampleSize);
  // Null both when the allocation fails and when the sample carries another kind of parameter;
  // either way the packet is dropped.
  auto* param = sample ? dynamic_cast<RtpBufferParam*>(sample->getParam()) : nullptr;
  if (param == nullptr || !sample->writeData(0, bytes, length)) return false;
  param->setSenderIp(remoteAddress != nullptr ? remoteAddress : "");
  param->senderPort = remotePort;
  param->recvTime = receiveTimeMs;
  param->multiplexId = multiplexId;
  return processRtpPacket(sample, KZPLAT::Nullable<uint64_t>(senderTime), true);
}

void PacketReceiveProcessor::onFecError(const char* text) {
  KZPLAT::log("ME", KZPLAT::kLogError, "FEC dec error:%s", text != nullptr ? text : "");
}

// --- The datagram road ----------------------------------------------------------

bool PacketReceiveProcessor::onProcessData(const KZME::SamplePtr& sample, const std::string&) {
  if (!sample) return false;
  const uint32_t size = sample->getUsedSize();
  // An empty datagram is no sign of a live stream, but it still adds its overhead to the byte
  // count below.
  if (size > 0) {
    ++_packetsSinceTick;
    _idleTicks = 0;
    _noStream = false;
    _receiving = true;
  }
  _recvBytes += size + kDatagramOverhead;

  const auto* param = dynamic_cast<const RtpBufferParam*>(sample->getParam());
  // The decoder takes a 16-bit length. Without the upper bound a size of 65537 would reach it as
  // 1.
  if (_fecDecoder && param != nullptr && size > 0 && size <= 0xFFFF) {
    uint64_t expected = 0;
    uint64_t lost = 0;
    uint16_t wholeGroup = 0;
    uint16_t redundancy = 0;
    if (_fecDecoder->decodePacket(sample->getData(), static_cast<uint16_t>(size), param->getSenderIp(),
                                  param->senderPort, param->recvTime, param->multiplexId, expected, lost, wholeGroup,
                                  redundancy)) {
      // The slots hold, in order, packets expected less those lost, packets lost, datagrams the
      // decoder took, and the sums of wholeGroup and redundancy. handleGetStatus relies on this
      // order.
      _fecCounters[0] += expected - lost;
      _fecCounters[1] += lost;
      _fecCounters[2] += 1;
      _fecCounters[3] += wholeGroup;
      _fecCounters[4] += redundancy;
      // The decoder has taken the datagram, so it must not run through the RTP road as well. What
      // the decoder puts out comes in through onRecoveredPacket.
      return true;
    }
  }
  return processRtpPacket(sample, KZPLAT::Nullable<uint64_t>(), false);
}

// Each check relies on the ones before it, so their order matters. The value is the sender's time
// and is filled only for packets from the FEC decoder. True means that a session took the packet,
// even if it gave out no frame yet.
bool PacketReceiveProcessor::processRtpPacket(const KZME::SamplePtr& sample, const KZPLAT::Nullable<uint64_t>& value,
                                              bool recovered) {
  if (!sample) return false;
  const auto* bufferParam = dynamic_cast<const RtpBufferParam*>(sample->getParam());
  // A sample without receive data goes on with an empty address, port 0 and the current time.
  const char* fromIp = bufferParam != nullptr ? bufferParam->getSenderIp() : "";
  const uint16_t fromPort = bufferParam != nullptr ? bufferParam->senderPort : 0;
  const uint64_t recvTime = bufferParam != nullptr ? bufferParam->recvTime : KZPLAT::currentTimeMs();
  const uint32_t size = PktParser::getUsedSize(sample);
  const bool headerFits = recvHeaderFits(sample);

  // Keepalive-like: all zero (no header needed) or a header without payload.
  if (recvAllZero(sample->getData(), size) || (headerFits && PktParser::getPayloadLength(sample) == 0)) {
    // The first keepalive is reported even if media had already taught the same address, because
    // from then on only keepalives can move it. Later ones are reported only when address or port
    // differ.
    if (!_addressLearned || _learnedIp != fromIp || _learnedPort != fromPort) {
      _addressLearned = true;
      _learnedIp = fromIp;
      _learnedPort = fromPort;
      KZPLAT::log("ME", KZPLAT::kLogInfo, "PktRecvProc nat change as ka %s:%d", fromIp, static_cast<int>(fromPort));
      if (_callback != nullptr) _callback->onRecvAddrChange(_learnedIp, fromPort);
    }
  }
  // Nothing below reads a field, nor learns from a datagram, before the
  // header is known to fit.
  if (!headerFits) return false;
  // Media teaches the address only until a keepalive has.
  if (!_addressLearned && (_learnedIp != fromIp || _learnedPort != fromPort)) {
    KZPLAT::log("ME", KZPLAT::kLogInfo, "PktRecvProc nat change to %s:%d", fromIp, static_cast<int>(fromPort));
    _learnedIp = fromIp;
    _learnedPort = fromPort;
    if (_callback != nullptr) _callback->onRecvAddrChange(_learnedIp, fromPort);
  }
  // Start of the span measured at the first frame given out; 0 stands for not yet set.
  if (_firstPacketTime == 0) _firstPacketTime = KZPLAT::currentWallTimeMs();
  // Counts each packet whose header fits, good or bad. The log limits below use this number, not a
  // count of failures.
  ++_packetCount;

  const uint32_t ssrc = PktParser::getSsrc(sample);
  // Without RTP handling a payload type 119 packet is handed on raw; every
  // other packet (the call's audio beside its telephone events) goes the
  // ordinary road.
  if (!_param->payloadHandling && PktParser::getPayloadType(sample) == kRawPayloadType) {
    std::shared_ptr<KZPLAT::Sample> raw = makeSample(sample);
    bool toDownstream = false;
    KZME::Processor* next = findNextProcessor(ssrc, &toDownstream);
    if (raw && next != nullptr) deliver(next, toDownstream, raw);
    // False although the packet may have been handed on, as no session was involved.
    return false;
  }

  uint8_t payloadType = PktParser::getPayloadType(sample);
  // Runs on the type as sent, before it is rewritten below. With 96 expected, a packet of type 98
  // still passes while _dumpSideExternal is false, and is refused when it is true.
  if (_param->payloadTypeCheck &&
      (_dumpSideExternal || (payloadType != kAiPayloadType && payloadType != kSecondaryVideoPayloadType)) &&
      payloadType != _param->remotePayloadType) {
    // Logs packets 1 to 9 and then only numbers divisible by 200, so a steady stream of a wrong
    // type cannot flood the log.
    if (_packetCount < 10 || _packetCount % 200 == 0) {
      KZPLAT::log("ME", KZPLAT::kLogWarning, "PktRecvProc inv pt=%d, exp=%d", payloadType,
                  static_cast<int>(_param->remotePayloadType));
    }
    return false;
  }
  // Writes the local type into the packet itself, so the session and later stages see that one.
  // From here on payloadType, and the media kind drawn from it, mean the local type; -1 leaves the
  // packet as it came.
  if (_param->localPayloadType != -1) {
    PktParser::setPayloadType(sample, static_cast<uint8_t>(_param->localPayloadType));
    payloadType = PktParser::getPayloadType(sample);
  }

  const int kind = PktParser::getPayloadMediaType(payloadType);
  // The kind decides what the extension must hold; screen it before any
  // extension field is read (the tag behind an enciphered packet is not
  // part of the packet yet).
  const bool screened =
      _encryptionEnabled
          ? size > EncryptionUtil::AUTH_TAG_LEN &&
                PktParser::screenRtpBytes(sample->getData(), size - EncryptionUtil::AUTH_TAG_LEN, kind, false)
          : PktParser::screenRtp(sample);
  // An enciphered packet no longer than its tag ends here too; testing that first keeps the
  // subtraction above from wrapping.
  if (!screened) {
    if (_packetCount < 20 || _packetCount % 100 == 0) {
      KZPLAT::log("ME", KZPLAT::kLogWarning, "PktRecvProc screen fail name=%s, pt=%d, size=%u", _name.c_str(),
                  payloadType, size);
    }
    return false;
  }

  // Packets 1 to 9 are logged, then at most one per 2000 ms of receive time.
  if (_packetCount < 10 || recvTime >= _lastInLogTime + kInLogIntervalMs) {
    _lastInLogTime = recvTime;
    KZPLAT::log("ME", KZPLAT::kLogInfo,
                "PktRecvProc in %p,type %u,size %d,ssrc=%u,csrc=%u,pt=%u,num=%u,cid=%u,ts=%u,seq=%u,r=%d,name=%s",
                static_cast<void*>(this), static_cast<unsigned>(kind), static_cast<int>(size), ssrc,
                recvSourceId(sample), static_cast<unsigned>(payloadType), _packetCount,
                static_cast<unsigned>(static_cast<uint16_t>(_param->localChannelId)), PktParser::getTimestamp(sample),
                static_cast<unsigned>(PktParser::getSequenceNumber(sample)),
                kind == kPayloadVideo ? static_cast<int>(VideoPktParser::getRotation(sample)) : 0, _name.c_str());
  }

  // Header-only packets have done their work by teaching the address above, so they end before
  // decryption and the sessions.
  if (PktParser::getPayloadLength(sample) == 0) {
    KZPLAT::log("ME", KZPLAT::kLogDebug, "PktRecvProc recv keep alive pkg");
    return false;
  }
  // Works on the sample in place, so the validity check, the dump and the session below all read
  // the decrypted packet.
  if (_encryptionEnabled && !_encryption.decryptPacket(sample, kind)) {
    if (_packetCount < 20 || _packetCount % 100 == 0) {
      KZPLAT::log("ME", KZPLAT::kLogWarning, "PktRecvProc decryptRtp err");
    }
    return false;
  }
  if (!PktParser::isValidRtp(sample)) {
    // Two hex digits for each of 64 bytes and one terminator, 129 characters in all.
    char hex[kInvalidDumpBytes * 2 + 1] = {};
    const uint32_t shown = std::min(PktParser::getUsedSize(sample), kInvalidDumpBytes);
    // Each call writes two digits and a terminator, which the next call overwrites; the last one
    // ends the string.
    for (uint32_t i = 0; i < shown; ++i) snprintf(hex + 2 * i, 3, "%02x", sample->getData()[i]);
    KZPLAT::log("ME", KZPLAT::kLogError, "PktRecvProc: invalid name=%s, data=%s", _name.c_str(), hex);
    return false;
  }

  const bool probe = kind == kPayloadVideo && PktParser::isProbe(sample);
  if (payloadType == kAiPayloadType) {
    // A record that cannot be parsed is passed over silently, and the packet goes on along the
    // ordinary road either way.
    KZME::AIParam record;
    if (AIPacketParser::parse(sample, record) && _videoCallback != nullptr) _videoCallback->onAiPacketReceived(record);
  }
  if (kind == kPayloadVideo && !value.isEmpty()) {
    // Only the low 32 bits of the sender's time are kept.
    VideoPktParser::setVideoSendTime(sample, static_cast<uint32_t>(value.value()));
  }
  // Comes before the route lookup, so packets that find no route are dumped as well.
  dumpPacket(sample, kind, ssrc, fromIp, fromPort);

  // A probe train measures the link whichever stream it comes on: a server
  // tops its trains up with copies of a stream this side may no longer take
  // (a layout that left the stream out under a narrow link), and measured
  // only where a stage took them, those trains showed no more than the audio
  // beside them, so the estimate never rose again.
  if ((kind == kPayloadAudio || kind == kPayloadVideo) && _param->optionByteA) {
    _probeBandwidth = ProbeBandwidthEstimator::getInstance().onPacket(PktParser::getUsedSize(sample), recvTime,
                                                                     PktParser::isProbing(sample));
  }

  bool toDownstream = false;
  KZME::Processor* next = findNextProcessor(ssrc, &toDownstream);
  if (next == nullptr) {
    // A probe copy of a stream not taken here is padding, not a lost route.
    if (!probe && !KZME::EngineConfig::getInstance().isStressTest()) countMiss(ssrc, kind);
    return false;
  }

  // A session is made for one kind, so the one this SSRC has is dropped and getOrCreate below
  // builds another.
  if (kind != _currentKind) {
    _sessions.remove(ssrc);
    _currentKind = kind;
  }

  PacketReceiveSessionInit init;
  init.sessionParam = _param->sessionParam;
  init.retransEnable = _param->retransEnable != 0;
  std::shared_ptr<PacketReceiveSession> session = _sessions.getOrCreate(ssrc, kind, getWorkQueue(), init);
  // A probe copy leaves the session's recovered mark as it was.
  if (kind == kPayloadVideo && !probe) session->setRecovered(recovered);
  _frames.clear();
  // One packet may yield no frame, one, or several at once, for instance when it closes a gap.
  session->process(sample, recvTime, _frames);
  if (kind == kPayloadVideo && _frames.size() > 4) {
    KZPLAT::log("ME", KZPLAT::kLogInfo, "PktRecvProc outSize=%d ssrc=%u,csrc=%u", static_cast<int>(_frames.size()),
                ssrc, recvSourceId(sample));
  }
  KZME::DataDumper* dumper = KZME::DataDumper::getInstance(_dumpSideExternal ? 1 : 0);
  const KZME::DumpType decKind = _dumpKindAlternate ? KZME::DumpType_ContentDec : KZME::DumpType_VideoDec;
  for (const auto& frame : _frames) {
    if ((kind == kPayloadVideo || kind == kPayloadSimpleVideo || kind == kPayloadOther) && dumper != nullptr &&
        dumper->dumps(decKind)) {
      dumper->requestDump(frame, decKind, KZME::DumpParam(ssrc));
    }
    // Time from the first packet with a fitting header to the first frame, as shown by
    // handleGetStatus.
    if (_firstOutputDelay == 0) _firstOutputDelay = KZPLAT::currentWallTimeMs() - _firstPacketTime;
    auto* description = dynamic_cast<KZME::MESampleParam*>(frame->getParam());
    if (description != nullptr) description->session = _param->sessionId;
    if (kind == kPayloadVideo || kind == kPayloadSimpleVideo) {
      // A dynamic_cast of null is null again, so the test below also covers a frame without a
      // media description.
      const auto* video = dynamic_cast<const KZME::VideoSampleParam*>(description);
      if (video != nullptr && video->isKeyFrame) {
        KZPLAT::log("ME", KZPLAT::kLogInfo, "PktRecvProc recv idr ssrc=%u,csrc=%u", ssrc, recvSourceId(sample));
      }
    }
    deliver(next, toDownstream, frame);
  }
  // Releases the samples now instead of holding them until the next packet, while the vector keeps
  // its capacity.
  _frames.clear();
  return true;
}

// Looks for a connected downstream, then the SSRC's own route, then the wildcard. This is more
// than a lookup: falling back on the wildcard can remove the session of another SSRC.
KZME::Processor* PacketReceiveProcessor::findNextProcessor(uint32_t ssrc, bool* toDownstream) {
  *toDownstream = hasDownstreams();
  // Here this is merely a non-null mark for found; deliver goes by the flag and does not use the
  // pointer.
  if (*toDownstream) return this;
  auto route = _routes.find(KZPLAT::Nullable<unsigned>(ssrc));
  // A route stored with a null processor counts as missing and falls through to the wildcard.
  if (route != _routes.end() && route->second != nullptr) return route->second;
  auto wildcard = _routes.find(KZPLAT::Nullable<unsigned>());
  if (wildcard == _routes.end() || wildcard->second == nullptr) return nullptr;
  // If SSRC 10 was served and 20 arrives, the session of 10 is removed and the set holds only 20;
  // further packets of 20 skip this step.
  if (_wildcardSsrcs.count(ssrc) == 0) {
    // The wildcard serves one SSRC at a time: the one it served before
    // loses its session.
    for (uint32_t served : _wildcardSsrcs) _sessions.remove(served);
    _wildcardSsrcs.clear();
    _wildcardSsrcs.insert(ssrc);
  }
  return wildcard->second;
}

// The pointer is used only when the flag is false, and must then be non-null; callers check it
// first.
void PacketReceiveProcessor::deliver(KZME::Processor* next, bool toDownstream, const KZME::SamplePtr& sample) {
  if (toDownstream) {
    deliverToFirstDownstream(std::string(), sample);
  } else {
    next->putData(sample, std::string());
  }
}

void PacketReceiveProcessor::countMiss(uint32_t ssrc, int kind) {
  RecvMissCounters& counters = recvMissCounters();
  uint64_t misses = 0;
  {
    std::lock_guard<std::mutex> lock(counters.lock);
    auto it = counters.counts.find(ssrc);
    if (it == counters.counts.end()) {
      // A sender inventing SSRCs must not grow the table without bound.
      if (counters.counts.size() >= kMissTableLimit) counters.counts.clear();
      it = counters.counts.emplace(ssrc, 0).first;
    }
    // Copied out under the lock, so that logging and reporting can run after it is released.
    misses = ++it->second;
  }
  // The first kMissReportAfter misses of an SSRC stay silent, which leaves room for packets that
  // arrive before their route. Clearing the full table starts this count over for every SSRC.
  if (misses <= kMissReportAfter) return;
  KZPLAT::log("ME", KZPLAT::kLogWarning, "PktRecvProc: find next err, s=%u, t=%d", ssrc, kind);
  KZPLAT::EventCompressorOnlyCount& compressor = recvNoNextProcCompressor();
  // The compressor is registered only when a report first needs it.
  if (!compressor.isRegistered()) {
    compressor.setRegistered();
    KZPLAT::EventReportManager::getInstance().registerCompressor(&compressor);
  }
  KZPLAT::EventReportManager::getInstance().report(&compressor, std::string());
}

// The table is shared by the whole process, so counts from an earlier test would carry over
// without this.
void PacketReceiveProcessor::resetMissCountersForTest() {
  std::lock_guard<std::mutex> lock(recvMissCounters().lock);
  recvMissCounters().counts.clear();
}

size_t PacketReceiveProcessor::missCounterCountForTest() {
  std::lock_guard<std::mutex> lock(recvMissCounters().lock);
  return recvMissCounters().counts.size();
}

void PacketReceiveProcessor::dumpPacket(const KZME::SamplePtr& packet, int kind, uint32_t ssrc, const char* fromIp,
                                        uint16_t fromPort) {
  // Both audio kinds go to the audio dump; for everything else _dumpKindAlternate picks between
  // the content and video dumps.
  const KZME::DumpType dumpKind = (kind == kPayloadAudio || kind == kPayloadSimpleAudio) ? KZME::DumpType_AudioIn
                                  : _dumpKindAlternate                                  ? KZME::DumpType_ContentIn
                                                                                        : KZME::DumpType_VideoIn;
  KZME::DataDumper* dumper = KZME::DataDumper::getInstance(_dumpSideExternal ? 1 : 0);
  // The record's texts would cost an allocation per packet: only when asked for.
  if (dumper == nullptr || !dumper->dumps(dumpKind)) return;
  dumper->requestDump(packet, dumpKind, KZME::DumpParam(ssrc, fromIp, fromPort, _localIp, _localPort));
}

}  // namespace KZNW
