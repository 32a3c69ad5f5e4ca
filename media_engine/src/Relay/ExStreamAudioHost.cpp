/*
 * Runs the transport of an audio relay: start makes an RTCP session and an RTP receiver from one
 * parameter set and routes a single SSRC to the dispatcher, and stop takes both down again. Audio
 * then flows from receiver to dispatcher without passing through the methods here. The transport's
 * own threads come back in through the notifications, which work on the copy links() returns and
 * not on the members that start and stop use. The dispatcher is made once and outlives each stop,
 * so updatePreview and updateSender work in either state.
 */
#include "media_engine/src/Relay/ExStreamAudioHost.h"

#include <list>
#include <utility>

#include "kzplat/src/Log.h"
#include "media_engine/src/Relay/RelayReport.h"

namespace KZRL {

namespace {

const char* const kAudioHostTag = "ME";

}  // namespace

ExStreamAudioHost::ExStreamAudioHost(const std::string& name, std::shared_ptr<RelayTransportFactory> factory)
    : _name(name), _factory(factory ? std::move(factory) : RelayTransportFactory::standard()) {
  KZPLAT::log(kAudioHostTag, KZPLAT::kLogInfo, "ExStreamAudioHost(%p): %s construct", (void*)this, _name.c_str());
  _dispatcher = std::make_shared<AudioStreamDispatcher>(name);
}

ExStreamAudioHost::~ExStreamAudioHost() {
  // Left registered, the session's queue would report to a destroyed host.
  if (_started) stop();
  KZPLAT::log(kAudioHostTag, KZPLAT::kLogInfo, "ExStreamAudioHost(%p): destruct", (void*)this);
}

void ExStreamAudioHost::setCallback(KZME::IExStreamAudioHostCallback* callback) {
  _callback = callback;
  KZPLAT::log(kAudioHostTag, KZPLAT::kLogInfo, "ExStreamAudioHost(%p): callback=%p", (void*)this, (void*)callback);
}

// Nothing is stored in the host until both transport objects exist, so a failed start leaves it
// stopped and start can be called again.
void ExStreamAudioHost::start(const KZME::BasicParam& b) {
  if (_started) {
    KZPLAT::log(kAudioHostTag, KZPLAT::kLogInfo, "ExStreamAudioHost(%p): already started", (void*)this);
    return;
  }
  KZNW::RTCPSessionParam rtcp;
  rtcp.name = std::to_string(b.sessionID);
  rtcp.mediaType = 0;
  rtcp.localAddr = b.localIp;
  rtcp.localPort = b.localRtcpPort;
  // The cast keeps the low 16 bits of a channel id: 65537 would become 1.
  rtcp.localChannelId = uint16_t(b.localRtcpChannelId);
  rtcp.remoteAddr = b.remoteIp;
  rtcp.remotePort = b.remoteRtcpPort;
  rtcp.remoteChannelId = uint16_t(b.remoteRtcpChannelId);
  rtcp.encryptionMode = b.encryptionMode;
  rtcp.encryptionKey = b.encryptionKey;
  rtcp.txToken = b.txAuthKey;
  rtcp.rxToken = b.rxAuthKey;
  rtcp.channelIdEnabled = b.cidEnable;
  rtcp.natEnabled = b.enableNat;
  std::shared_ptr<KZNW::IRTCPSession> session = _factory->createRTCPSession(rtcp, true);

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
  // The parameter block is moved away with this call, so its fields must be filled in above it.
  std::shared_ptr<KZNW::IPacketReceiveProcessor> receiver = _factory->createReceiver(
      _name + "_rtp", std::move(rx), 1, true, static_cast<KZNW::PacketReceiveProcessorCallback*>(this));
  // One of the two may exist without the other; a receiver left without a session is stopped
  // before its last reference goes.
  if (!session || !receiver) {
    KZPLAT::log(kAudioHostTag, KZPLAT::kLogError, "ExStreamAudioHost(%p): start failed", (void*)this);
    if (receiver) receiver->stop();
    return;
  }
  // Keys and address are set before the receiver is started further down, so it does not begin to
  // run without them.
  receiver->setSRTPMode(b.encryptionMode, b.encryptionKey, b.rxAuthKey);
  receiver->bindAddress(b.localIp, uint16_t(b.localPort), uint16_t(b.localRtpChannelId), b.socketOption);

  _rtcpSession = session;
  _rtpReceiver = receiver;
  {
    // The snapshot is filled before addObserver and the receiver's start, so the first
    // notification already finds both objects.
    std::lock_guard<std::mutex> guard(_linkMutex);
    _links.rtcpSession = session;
    _links.rtpReceiver = receiver;
  }
  _rtcpSession->addObserver(this);
  _rtpReceiver->start();
  _rtpReceiver->safeConnect({{KZPLAT::Nullable<unsigned>(kAudioSsrc), _dispatcher.get()}});
  _started = true;
  KZPLAT::log(kAudioHostTag, KZPLAT::kLogInfo, "ExStreamAudioHost(%p): started", (void*)this);
}

void ExStreamAudioHost::stop() {
  if (!_started) {
    KZPLAT::log(kAudioHostTag, KZPLAT::kLogInfo, "ExStreamAudioHost(%p): already stopped", (void*)this);
    return;
  }
  {
    // Emptied first: a notification that begins after this finds no session, while one already
    // running holds its own shared references until it returns.
    std::lock_guard<std::mutex> guard(_linkMutex);
    _links = Links();
  }
  // The session's queue may be asking the receiver for its status; once
  // removeObserver returns it is done with this host.
  _rtcpSession->removeObserver(this);
  _rtpReceiver->safeDisconnect({KZPLAT::Nullable<unsigned>(kAudioSsrc)});
  // Waits for the receiver's queue, the caller of the other notifications.
  _rtpReceiver->stop();
  // Both callers are finished by now, so the members can go; a later start builds new objects.
  _rtpReceiver.reset();
  _rtcpSession.reset();
  _started = false;
  KZPLAT::log(kAudioHostTag, KZPLAT::kLogInfo, "ExStreamAudioHost(%p): stopped", (void*)this);
}

void ExStreamAudioHost::updatePreview(KZME::IAudioPutHandler* preview) {
  KZPLAT::log(kAudioHostTag, KZPLAT::kLogInfo, "ExStreamAudioHost(%p): update preview %p", (void*)this,
              (void*)preview);
  _dispatcher->updatePreview(preview);
}

void ExStreamAudioHost::updateSender(KZME::IAudioPutHandler* sender) {
  KZPLAT::log(kAudioHostTag, KZPLAT::kLogInfo, "ExStreamAudioHost(%p): update sender %p", (void*)this,
              (void*)sender);
  _dispatcher->updateSender(sender);
}

// Returns copies of both pointers, so the caller can go on using the objects after the lock is
// released, even if stop empties the snapshot meanwhile.
ExStreamAudioHost::Links ExStreamAudioHost::links() {
  std::lock_guard<std::mutex> guard(_linkMutex);
  return _links;
}

void ExStreamAudioHost::onRtcpReportReceived(KZNW::IRTCPSession* /*session*/,
                                             const KZNW::RtpStatisticsMap& /*sendStatistics*/,
                                             const KZNW::RtpStatisticsMap& recvStatistics) {
  // One copy for the whole call keeps together the session and the receiver of the same start.
  const Links l = links();
  sendRelayReceiverReport(l.rtcpSession.get(), l.rtpReceiver.get(), recvStatistics);
}

void ExStreamAudioHost::onRecvAddrChange(const std::string& /*ip*/, uint16_t /*port*/) {
  KZPLAT::log(kAudioHostTag, KZPLAT::kLogWarning, "%s not implemented", "KZRL::ExStreamAudioHost::onRecvAddrChange");
}

void ExStreamAudioHost::onRtpRetransCacheTimeChange(uint32_t /*ssrc*/, uint32_t /*ms*/) {
  KZPLAT::log(kAudioHostTag, KZPLAT::kLogWarning, "%s not implemented",
              "KZRL::ExStreamAudioHost::onRtpRetransCacheTimeChange");
}

void ExStreamAudioHost::onRequestRetrans(uint32_t ssrc, const std::vector<uint16_t>& seqs) {
  KZPLAT::log(kAudioHostTag, KZPLAT::kLogInfo, "ExStreamAudioHost(%p): request retrans 1", (void*)this);
  const Links l = links();
  // The snapshot is empty before start and after stop; a request that comes then is dropped.
  if (!l.rtcpSession) return;
  l.rtcpSession->sendRetransReq(ssrc, seqs);
  KZPLAT::log(kAudioHostTag, KZPLAT::kLogInfo, "ExStreamAudioHost(%p): send retrans req", (void*)this);
}

}  // namespace KZRL
