/*
 * Shares a client's video streams among several receivers. Each change of a request runs
 * recompute, which gives the receivers SSRCs, reports the wanted stream list through the callback
 * and hands the routing map to the dispatcher; this also works while the host is stopped. The
 * transport is routed separately: start connects no SSRC, and update later compares the given list
 * with the last one and connects or disconnects the difference. _mutex covers requests, maps and
 * transport ownership, while the transport's notifications use only the snapshot behind
 * _linkMutex.
 */
#include "media_engine/src/Relay/ExStreamVideoHost.h"

#include <cstdio>
#include <list>
#include <set>
#include <utility>

#include "kzplat/src/Log.h"
#include "media_engine/src/Relay/RelayReport.h"

namespace KZRL {

namespace {

const char* const kVideoHostTag = "ME";

// Each entry is formatted into a fixed buffer; snprintf cuts a line that would exceed 255
// characters.
std::string videoHostMapsText(const ExStreamVideoHost::RequestMap& requests,
                              const ExStreamVideoHost::DispatchMap& dispatch) {
  std::string text = "RequestMap:\n";
  char line[256];
  for (const auto& entry : requests) {
    const KZME::ExStreamVideoRequest& r = entry.second;
    std::snprintf(line, sizeof(line), "\t%p <-> (%ux%u, %.2ffps, %ulayers, %ubps)\n", (void*)entry.first, r.width,
                  r.height, double(r.framerate), r.layers, r.bitrate);
    text += line;
  }
  text += "DispatchMap:\n";
  for (const auto& entry : dispatch) {
    std::snprintf(line, sizeof(line), "\t%p <-> %u\n", (void*)entry.first, entry.second);
    text += line;
  }
  return text;
}

}  // namespace

ExStreamVideoHost::ExStreamVideoHost(const std::string& name, std::shared_ptr<RelayTransportFactory> factory)
    : _name(name),
      _dispatcher(new VideoStreamDispatcher(name)),
      _factory(factory ? std::move(factory) : RelayTransportFactory::standard()) {
  KZPLAT::log(kVideoHostTag, KZPLAT::kLogInfo, "ExStreamVideoHost(%p): %s construct, dispatcher:%p", (void*)this,
              _name.c_str(), (void*)_dispatcher.get());
}

// isStarted has given _mutex back by the time stop takes it.
ExStreamVideoHost::~ExStreamVideoHost() {
  // An owner that forgot stop would leave the receiver's thread calling
  // into a destroyed host.
  if (isStarted()) stop();
  KZPLAT::log(kVideoHostTag, KZPLAT::kLogInfo, "ExStreamVideoHost(%p): destruct", (void*)this);
}

// recompute calls the callback under the same lock, so once this returns no other thread is still
// inside the old callback.
void ExStreamVideoHost::setCallback(KZME::IExStreamVideoHostCallback* callback) {
  KZPLAT::AutoLock lock(&_mutex);
  _callback = callback;
  KZPLAT::log(kVideoHostTag, KZPLAT::kLogInfo, "ExStreamVideoHost(%p): callback=%p", (void*)this, (void*)callback);
}

// Takes only the basic part of the parameter. Streams listed in it are not connected here; that
// waits for update.
void ExStreamVideoHost::start(const KZME::ExStreamVideoHostParam& param) {
  KZPLAT::AutoLock lock(&_mutex);
  if (_started) {
    KZPLAT::log(kVideoHostTag, KZPLAT::kLogInfo, "ExStreamVideoHost(%p): already started", (void*)this);
    return;
  }
  const KZME::BasicParam& b = param.basic;
  KZNW::RTCPSessionParam rtcp;
  rtcp.name = std::to_string(b.sessionID);
  rtcp.mediaType = 1;
  rtcp.localAddr = b.localIp;
  rtcp.localPort = b.localRtcpPort;
  rtcp.localChannelId = uint16_t(b.localRtcpChannelId);
  rtcp.socketOption = b.socketOption ? 1 : 0;
  rtcp.remoteAddr = b.remoteIp;
  rtcp.remotePort = b.remoteRtcpPort;
  rtcp.remoteChannelId = uint16_t(b.remoteRtcpChannelId);
  rtcp.encryptionMode = b.encryptionMode;
  rtcp.encryptionKey = b.encryptionKey;
  rtcp.txToken = b.txAuthKey;
  rtcp.rxToken = b.rxAuthKey;
  rtcp.channelIdEnabled = b.cidEnable;
  rtcp.natEnabled = b.enableNat;
  rtcp.chainName = b.name;
  // The host alone owns session and receiver, and the snapshot below holds plain pointers. They
  // stay valid only because stop waits for both queues before it destroys the objects.
  std::unique_ptr<KZNW::IRTCPSession> session = _factory->createRTCPSession(rtcp, false);

  auto rx = std::make_unique<KZME::RtpReceiveProcessorParam>();
  rx->optionByteB = 1;
  rx->localChannelId = b.localRtpChannelId;
  rx->cidEnable = b.cidEnable;
  rx->localPayloadType = b.localPayloadType;
  rx->remotePayloadType = b.remotePayloadType;
  rx->payloadTypeCheck = b.ptCheck;
  rx->sessionId = b.sessionID;
  rx->remoteIp = b.remoteIp;
  rx->remotePort = uint16_t(b.remotePort);
  rx->retransEnable = uint8_t(b.enableFullRetrans);
  std::unique_ptr<KZNW::IPacketReceiveProcessor> receiver = _factory->createReceiver(
      _name + "_rtp", std::move(rx), 1, false, static_cast<KZNW::VideoPktReceiveProcessorCallback*>(this));
  // Nothing has been stored yet, so a failed start leaves the host stopped; a receiver made
  // without a session is stopped before it is destroyed.
  if (!session || !receiver) {
    KZPLAT::log(kVideoHostTag, KZPLAT::kLogError, "ExStreamVideoHost(%p): start failed", (void*)this);
    if (receiver) receiver->stop();
    return;
  }
  // Keys and address are in place before the receiver is started below.
  receiver->setSRTPMode(b.encryptionMode, b.encryptionKey, b.rxAuthKey);
  receiver->bindAddress(b.localIp, uint16_t(b.localPort), uint16_t(b.localRtpChannelId), b.socketOption);

  _rtcpSession = std::move(session);
  _rtpReceiver = std::move(receiver);
  {
    std::lock_guard<std::mutex> guard(_linkMutex);
    _links.rtcpSession = _rtcpSession.get();
    _links.rtpReceiver = _rtpReceiver.get();
  }
  // Registered once the snapshot is there, so the first report is answered.
  _rtcpSession->addObserver(this);
  _rtpReceiver->start();
  _started = true;
  KZPLAT::log(kVideoHostTag, KZPLAT::kLogInfo, "ExStreamVideoHost(%p): started", (void*)this);
}

void ExStreamVideoHost::update(const KZME::ExStreamVideoHostParam& param) {
  KZPLAT::AutoLock lock(&_mutex);
  updateValidReceivingStream(param);
  KZPLAT::log(kVideoHostTag, KZPLAT::kLogInfo, "ExStreamVideoHost(%p): updated", (void*)this);
}

// Holds _mutex while it waits for the two transport queues. A notification that took _mutex would
// therefore block stop for good, which is why they all go through links() instead.
void ExStreamVideoHost::stop() {
  KZPLAT::AutoLock lock(&_mutex);
  if (!_started) {
    KZPLAT::log(kVideoHostTag, KZPLAT::kLogInfo, "ExStreamVideoHost(%p): already stopped", (void*)this);
    return;
  }
  {
    std::lock_guard<std::mutex> guard(_linkMutex);
    // Notifications that begin after this find null and return. One already running still has the
    // plain pointers, so the waits below must come before the resets.
    _links = Links();
  }
  // The session's queue may be inside onRtcpReportReceived, asking the
  // receiver for its status: it must be done with the host before the
  // receiver goes. removeObserver returns only then.
  _rtcpSession->removeObserver(this);
  // Stopping waits for the receiver's queue, the only caller of the other
  // notifications, which may still send through the session.
  _rtpReceiver->stop();
  _rtpReceiver.reset();
  _rtcpSession.reset();
  // The next receiver routes nothing: the first update after a restart must
  // connect every listed SSRC again.
  _param.streams.clear();
  _started = false;
  // Any value but 1 lets recompute give out separate SSRCs again. The requests and the dispatch
  // map are kept, so the receivers need not ask again after a restart.
  _clientMaxStreamCount.store(0);
  KZPLAT::log(kVideoHostTag, KZPLAT::kLogInfo, "ExStreamVideoHost(%p): stopped", (void*)this);
}

// Adds or changes the request of one receiver. A new receiver is entered with a default request
// first, so the comparison below serves both cases; a first request equal to that default stays in
// the map without a recompute.
void ExStreamVideoHost::requestStream(KZME::IVideoPutHandler* receiver, const KZME::ExStreamVideoRequest& request) {
  KZPLAT::AutoLock lock(&_mutex);
  auto it = _requestMap.find(receiver);
  if (it == _requestMap.end()) {
    KZPLAT::log(kVideoHostTag, KZPLAT::kLogInfo, "ExStreamVideoHost(%p): A stream request %p: %s", (void*)this,
                (void*)receiver, request.toString().c_str());
    it = _requestMap.emplace(receiver, KZME::ExStreamVideoRequest()).first;
  } else {
    KZPLAT::log(kVideoHostTag, KZPLAT::kLogInfo, "ExStreamVideoHost(%p): M stream request %p: %s -> %s",
                (void*)this, (void*)receiver, it->second.toString().c_str(), request.toString().c_str());
  }
  // An unchanged request ends here, which spares the callback and the dispatcher a list they
  // already have.
  if (it->second == request) {
    KZPLAT::log(kVideoHostTag, KZPLAT::kLogInfo, "ExStreamVideoHost(%p): ignore stream request %p: %s -> %s, no changes",
                (void*)this, (void*)receiver, it->second.toString().c_str(), request.toString().c_str());
    return;
  }
  it->second = request;
  recompute();
}

// Once this returns, the map given to the dispatcher no longer contains the receiver. An unknown
// receiver is logged, but the recompute still runs and the list is reported again.
void ExStreamVideoHost::releaseStream(KZME::IVideoPutHandler* receiver) {
  KZPLAT::AutoLock lock(&_mutex);
  auto it = _requestMap.find(receiver);
  if (it == _requestMap.end()) {
    KZPLAT::log(kVideoHostTag, KZPLAT::kLogError, "ExStreamVideoHost(%p): D stream request %p failed", (void*)this,
                (void*)receiver);
  } else {
    KZPLAT::log(kVideoHostTag, KZPLAT::kLogInfo, "ExStreamVideoHost(%p): D stream request %p: %s", (void*)this,
                (void*)receiver, it->second.toString().c_str());
    _requestMap.erase(it);
  }
  recompute();
}

// Looks up the receiver's SSRC and asks the client for a key frame under it. A preview that shares
// a stream has the SSRC of the largest one, so its request refreshes that stream for both. Without
// a session or a map entry nothing is sent.
void ExStreamVideoHost::requestIDR(KZME::IVideoPutHandler* receiver) {
  KZPLAT::AutoLock lock(&_mutex);
  KZPLAT::log(kVideoHostTag, KZPLAT::kLogInfo, "ExStreamVideoHost(%p): request IDR, receiver:%p", (void*)this,
              (void*)receiver);
  if (!_rtcpSession) return;
  for (const auto& entry : _dispatchMap) {
    if (entry.first != receiver) continue;
    _rtcpSession->sendFIRFeedback({entry.second});
    KZPLAT::log(kVideoHostTag, KZPLAT::kLogInfo, "ExStreamVideoHost(%p): send FIR for receiver:%p with ssrc:%u",
                (void*)this, (void*)receiver, entry.second);
  }
}

// Stored without _mutex and without a recompute: the new count takes effect at the next request,
// release or update.
void ExStreamVideoHost::setClientMaxStreamCount(int32_t count) {
  KZPLAT::log(kVideoHostTag, KZPLAT::kLogInfo, "ExStreamVideoHost(%p): _clientMaxStreamCount = %d", (void*)this,
              count);
  _clientMaxStreamCount.store(count);
}

ExStreamVideoHost::DispatchMap ExStreamVideoHost::getDispatchMap() {
  KZPLAT::AutoLock lock(&_mutex);
  return _dispatchMap;
}

KZME::ExStreamVideoHostParam ExStreamVideoHost::getParam() {
  KZPLAT::AutoLock lock(&_mutex);
  return _param;
}

bool ExStreamVideoHost::isStarted() {
  KZPLAT::AutoLock lock(&_mutex);
  return _started;
}

// Rebuilds the whole assignment from _requestMap; the caller holds _mutex. Example, with S for
// kRelayFirstSsrc and no earlier map: A asks for 1920x1080, B for 1280x720, and P is a preview, in
// key order A, B, P. There are two own streams, so P gets none; A receives S, B receives S+1, and
// P is mapped to A's S. The client is told to produce two streams, while the dispatcher gets three
// entries.
void ExStreamVideoHost::recompute() {
  // 1. Sort the requests into previews and own streams; find the largest.
  std::string requestText;
  std::map<KZME::IVideoPutHandler*, KZME::ExStreamVideoRequest> previews;
  int ownCount = 0;
  int fullHdCount = 0;
  bool haveLargest = false;
  KZME::IVideoPutHandler* largestReceiver = nullptr;
  KZME::ExStreamVideoRequest largest;
  for (const auto& entry : _requestMap) {
    const KZME::ExStreamVideoRequest& r = entry.second;
    requestText += r.toString() + " ";
    if (r.isPreview) {
      previews.emplace(entry.first, r);
      continue;
    }
    ++ownCount;
    if (r.width == 1920 && r.height == 1080) ++fullHdCount;
    // A request wins if either side is larger, so 720x1280 replaces an earlier 1280x720. At equal
    // size the higher bitrate wins, and a full tie keeps the earlier one in key order.
    if (!haveLargest || largest.width < r.width || largest.height < r.height ||
        (largest.width == r.width && largest.height == r.height && largest.bitrate < r.bitrate)) {
      haveLargest = true;
      largestReceiver = entry.first;
      largest = r;
    }
  }
  KZPLAT::log(kVideoHostTag, KZPLAT::kLogInfo, "ExStreamVideoHost(%p): request = %s", (void*)this,
              requestText.c_str());
  // A preview has its own stream only beside at most one other that is not 1920x1080. One request
  // of 1280x720 allows it; one of 1920x1080, or two of 640x360, does not. When this is false there
  // is at least one own stream, so a largest one exists to share.
  const bool previewOwnStream = ownCount < 2 && fullHdCount == 0;
  KZPLAT::log(kVideoHostTag, KZPLAT::kLogInfo, "ExStreamVideoHost(%p): previewOwnStream = %d", (void*)this,
              int(previewOwnStream));

  // 3. Receivers with a stream of their own keep their SSRC while nobody
  // earlier took it.
  DispatchMap newMap;
  std::set<uint32_t> used;
  for (const auto& entry : _requestMap) {
    if (entry.second.isPreview && !previewOwnStream) continue;
    auto old = _dispatchMap.find(entry.first);
    // The insert is also the test: it fails if a receiver earlier in key order already claimed the
    // SSRC. That happens when several shared one before. If A and B both had S and may now differ,
    // A keeps S and B is marked with 0, meaning still to be assigned.
    if (old != _dispatchMap.end() && used.insert(old->second).second) {
      newMap[entry.first] = old->second;
    } else {
      newMap[entry.first] = 0;
    }
  }
  // 4. New ones get the lowest free SSRCs in key order.
  uint32_t candidate = kRelayFirstSsrc;
  for (auto& entry : newMap) {
    if (entry.second != 0) continue;
    while (used.count(candidate)) ++candidate;
    entry.second = candidate;
    used.insert(candidate);
  }
  // 5. A preview that gets no stream of its own watches the largest.
  if (!previewOwnStream && !previews.empty()) {
    const uint32_t shared = newMap.count(largestReceiver) ? newMap[largestReceiver] : 0;
    newMap[previews.begin()->first] = shared;
    KZPLAT::log(kVideoHostTag, KZPLAT::kLogInfo, "ExStreamVideoHost(%p): preview share %s, %d", (void*)this,
                largest.toString().c_str(), int(shared));
  }
  // 6. A client that encodes one stream sends everything under one SSRC.
  if (_clientMaxStreamCount.load() == 1) {
    for (auto& entry : newMap) {
      entry.second = kRelayFirstSsrc;
      KZPLAT::log(kVideoHostTag, KZPLAT::kLogInfo,
                  "ExStreamVideoHost(%p): max encode stream count is 1, set ssrc to 3000.", (void*)this);
    }
  }
  // Stored before the list is built, because the loop below reads the SSRCs from it.
  _dispatchMap = newMap;

  // 8. The list the client must produce; a shared preview adds nothing.
  KZME::ExStreamVideoHostParam reported = _param;
  reported.streams.clear();
  for (const auto& entry : _requestMap) {
    if (entry.second.isPreview && !previewOwnStream) continue;
    reported.streams.push_back({_dispatchMap[entry.first], entry.second});
  }
  // Called with _mutex held and before the dispatcher has the new map.
  if (_callback) _callback->onStreamListChanged(reported);

  _dispatcher->updateDispatchMap(_dispatchMap);
  KZPLAT::log(kVideoHostTag, KZPLAT::kLogInfo, "%s", videoHostMapsText(_requestMap, _dispatchMap).c_str());
}

// Connects what is new in the list and disconnects what is gone; the caller holds _mutex. If the
// last list was S and S+1 and the new one is S+1 and S+2, S+1 is struck from the disconnect list,
// S stays in it, and S+2 is connected.
void ExStreamVideoHost::updateValidReceivingStream(const KZME::ExStreamVideoHostParam& param) {
  // Without a receiver there is nothing to connect, and _param stays as it was, so the next update
  // after a start still sees the full difference.
  if (!_started) {
    KZPLAT::log(kVideoHostTag, KZPLAT::kLogInfo, "ExStreamVideoHost(%p): updateValidReceivingStream while not started",
                (void*)this);
    return;
  }
  std::list<KZPLAT::Nullable<unsigned>> disconnect;
  for (const KZME::ExStreamVideoStream& s : _param.streams) disconnect.push_back(s.ssrc);
  std::list<std::pair<KZPLAT::Nullable<unsigned>, KZME::Processor*>> connect;
  for (const KZME::ExStreamVideoStream& s : param.streams) {
    auto it = disconnect.begin();
    while (it != disconnect.end() && !(!it->isEmpty() && it->value() == s.ssrc)) ++it;
    if (it != disconnect.end()) {
      // Removes one entry per match, so an SSRC listed twice before and once now remains in the
      // disconnect list.
      disconnect.erase(it);
    } else {
      connect.emplace_back(s.ssrc, _dispatcher.get());
    }
  }
  // With one encoded stream the entries share an SSRC, and going from S, S to a single S leaves S
  // in the disconnect list although it is still wanted. Adding every listed SSRC to the connect
  // list brings it back.
  if (_clientMaxStreamCount.load() == 1) {
    for (const KZME::ExStreamVideoStream& s : param.streams) connect.emplace_back(s.ssrc, _dispatcher.get());
  }
  // Disconnecting comes first, so an SSRC that is in both lists ends up connected.
  _rtpReceiver->safeDisconnect(disconnect);
  _rtpReceiver->safeConnect(connect);
  // The base for the next comparison, and the source of the other fields in the list recompute
  // reports.
  _param = param;
}

// Copies plain pointers without keeping the objects alive. Use the result only inside a
// notification, whose end stop waits for.
ExStreamVideoHost::Links ExStreamVideoHost::links() {
  std::lock_guard<std::mutex> guard(_linkMutex);
  return _links;
}

void ExStreamVideoHost::onRtcpReportReceived(KZNW::IRTCPSession* /*session*/,
                                             const KZNW::RtpStatisticsMap& /*sendStatistics*/,
                                             const KZNW::RtpStatisticsMap& recvStatistics) {
  // Session and receiver are read in one step, so the pair belongs to the same start.
  const Links l = links();
  sendRelayReceiverReport(l.rtcpSession, l.rtpReceiver, recvStatistics);
}

void ExStreamVideoHost::onRecvAddrChange(const std::string& /*ip*/, uint16_t /*port*/) {
  KZPLAT::log(kVideoHostTag, KZPLAT::kLogWarning, "%s not implemented", "KZRL::ExStreamVideoHost::onRecvAddrChange");
}

void ExStreamVideoHost::onRtpRetransCacheTimeChange(uint32_t /*ssrc*/, uint32_t /*ms*/) {
  KZPLAT::log(kVideoHostTag, KZPLAT::kLogWarning, "%s not implemented",
              "KZRL::ExStreamVideoHost::onRtpRetransCacheTimeChange");
}

void ExStreamVideoHost::onRequestRetrans(uint32_t ssrc, const std::vector<uint16_t>& seqs) {
  KZPLAT::log(kVideoHostTag, KZPLAT::kLogInfo, "ExStreamVideoHost(%p): request retrans 1", (void*)this);
  const Links l = links();
  // Empty once stop has begun; the request is then dropped.
  if (!l.rtcpSession) return;
  l.rtcpSession->sendRetransReq(ssrc, seqs);
  KZPLAT::log(kVideoHostTag, KZPLAT::kLogInfo, "ExStreamVideoHost(%p): send retrans req", (void*)this);
}

// Same path as onRequestRetrans, but the missing packets are asked for with NACK feedback instead
// of a retransmission request.
void ExStreamVideoHost::onRequestNack(uint32_t ssrc, const std::vector<uint16_t>& seqs) {
  KZPLAT::log(kVideoHostTag, KZPLAT::kLogInfo, "ExStreamVideoHost(%p): request retrans 2", (void*)this);
  const Links l = links();
  if (!l.rtcpSession) return;
  l.rtcpSession->sendNACKFeedback(ssrc, seqs);
  KZPLAT::log(kVideoHostTag, KZPLAT::kLogInfo, "ExStreamVideoHost(%p): send nack feedback", (void*)this);
}

// The receiver already names the SSRC, so no dispatch map lookup is needed and, unlike requestIDR,
// this stays clear of _mutex.
void ExStreamVideoHost::onRequestIDR(uint32_t ssrc) {
  KZPLAT::log(kVideoHostTag, KZPLAT::kLogInfo, "ExStreamVideoHost(%p): PktRecv request IDR, ssrc:%u", (void*)this,
              ssrc);
  const Links l = links();
  if (!l.rtcpSession) return;
  l.rtcpSession->sendFIRFeedback({ssrc});
  KZPLAT::log(kVideoHostTag, KZPLAT::kLogInfo, "ExStreamVideoHost(%p): send FIR for ssrc:%u", (void*)this, ssrc);
}

}  // namespace KZRL
