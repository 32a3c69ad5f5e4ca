/*
 * Carries camera control and conference control messages over one RTP channel. Received samples
 * come from the receive stage into putData(), which hands them to the camera control handlers or
 * to the message manager; the manager then calls back the on...Received() methods, which pass the
 * content to the owner's callbacks. Outgoing control messages are built here and given to the
 * manager, whose samples return through onSendData() to the send stage and on to the socket stage,
 * while camera control skips the manager. Settings are an immutable snapshot that update()
 * replaces under a lock. Messages are sent only after start() has started the stages.
 */
#include "media_engine/src/Message/H224ProcChain.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "kzplat/src/Clock.h"
#include "kzplat/src/Log.h"
#include "kzplat/src/SampleAllocator.h"
#include "media_engine/include/ControlMessageRecords.h"
#include "media_engine/include/EngineConfig.h"
#include "media_engine/include/IProcChainCallbacks.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/src/Audio/RtpReceiveProcessorParam.h"
#include "media_engine/src/Message/FeccMessage.h"
#include "media_engine/src/Message/Fields/StatisticsData.h"
#include "media_engine/src/Message/H281FrameUnpacker.h"
#include "media_engine/src/Message/HdlcFramer.h"
#include "media_engine/src/Message/StreamMessages.h"
#include "media_engine/src/Message/UdpMessages.h"
#include "media_engine/src/Network/IPacketSendProcessor.h"
#include "media_engine/src/Network/PacketReceiveProcessor.h"
#include "media_engine/src/Network/PacketSendProcessor.h"
#include "media_engine/src/Network/SendSocketProcessor.h"

namespace KZMG {

namespace {

constexpr char h224LogTag[] = "ME";
constexpr int h224StagePriority = 1;
// A payload is shown in full up to this many bytes: more than any H.224 or
// HDLC frame of ours, while a peer's oversized datagram cannot make a line
// without end.
constexpr size_t h224HexLogLimit = 512;

// "%02X " per byte.
std::string h224HexText(const uint8_t* data, size_t length) {
  static const char digits[] = "0123456789ABCDEF";
  // A 600-byte payload gives 512 groups of three characters and then "...", 1539 characters in
  // all, which fits the 1540 reserved below.
  const size_t shown = std::min(length, h224HexLogLimit);
  std::string text;
  text.reserve(shown * 3 + 4);
  for (size_t i = 0; i < shown; ++i) {
    text += digits[data[i] >> 4];
    text += digits[data[i] & 0x0F];
    text += ' ';
  }
  if (shown < length) text += "...";
  return text;
}

// An empty sample of the given capacity, zeroed, described as type 100 with
// the wall clock as its time; empty when no memory could be had.
KZME::SamplePtr h224Sample(uint32_t capacity) {
  // The parameter size asked for here is that of the description emplaced below, so both must name
  // the same type.
  KZME::SamplePtr sample =
      KZPLAT::SampleAllocator::allocate(capacity, static_cast<uint32_t>(sizeof(KZME::MESampleParam)), 0);
  if (!sample || sample->getData() == nullptr) return nullptr;
  auto* description = sample->emplaceParam<KZME::MESampleParam>();
  if (description == nullptr) return nullptr;
  description->type = H224ProcChain::kSampleType;
  description->pts_ms = KZPLAT::currentWallTimeMs();
  // The whole capacity is cleared, not just the part a message will fill. The used size is not set
  // here: each caller sets it once it knows how many bytes it wrote.
  std::memset(sample->getData(), 0, capacity);
  return sample;
}

// Ids 7, 8 and 9 become "7,8,9"; an empty list gives an empty text. The comma depends on the text
// so far, so an item rendered as nothing at the front gets no separator.
template <class List, class Render>
std::string h224Joined(const List& list, Render render) {
  std::string text;
  for (const auto& item : list) {
    if (!text.empty()) text += ",";
    text += render(item);
  }
  return text;
}

// Reads exactly three rates, so kbps must hold at least three entries.
std::string streamAssignmentText(const KZSERVICE::StreamAssignment& a) {
  return "ssrc:" + std::to_string(a.ssrc) + ",res:" + std::to_string(a.resolutionLevel) +
         ",fr:" + std::to_string(a.frameRateLevel) + ",pt:" + std::to_string(a.payloadType) + ",bw:[" +
         std::to_string(a.kbps[0]) + "," + std::to_string(a.kbps[1]) + "," + std::to_string(a.kbps[2]) + "]";
}

// Levels shown as pixels and whole frames per second (the frame-rate level's
// table holds hundredths of a frame per second).
std::string streamRequestText(const KZSERVICE::StreamRequest& r) {
  std::string text = "ssrc:" + std::to_string(r.ssrc) + ",pid:" + std::to_string(r.pid) +
                     ",bw:" + std::to_string(r.kbps);
  for (const KZSERVICE::StreamRequest::Level& level : r.levels) {
    // Zeroed first, so that an output the lookup leaves untouched is logged as 0 and not as an
    // indeterminate value. The same goes for hundredths below.
    int32_t width = 0;
    int32_t height = 0;
    KZME::levelToResolution(level.resolution, width, height);
    uint32_t hundredths = 0;
    KZME::levelToBitrate(level.frameRate, hundredths);
    // The division drops the fraction: 2997 hundredths is logged as 29.
    text += "[res:" + std::to_string(width) + "_" + std::to_string(height) + ",fr:" +
            std::to_string(hundredths / 100) + ",pt:" + std::to_string(level.codec) + "] ";
  }
  return text;
}

std::string layoutText(const KZME::UdpLayoutInfo& layout) {
  std::string text = "layout = [" + std::to_string(layout.value1) + "," + std::to_string(layout.value2) + "," +
                     std::to_string(layout.value32) + "] video mixer info =";
  for (const KZME::VideoMixerInfo& mixer : layout.mixers) {
    text += " [" + std::to_string(mixer.value) + "," + std::to_string(mixer.values[0]) + "," +
            std::to_string(mixer.values[1]) + "," + std::to_string(mixer.values[2]) + "," +
            std::to_string(mixer.values[3]) + "]";
  }
  return text;
}

// Shared by the constructor and configureReceiveStage(), so a new receive setting added here
// reaches both the first setup and later updates.
std::unique_ptr<KZME::RtpReceiveProcessorParam> h224ReceiveParam(const KZME::H224Param& p) {
  auto param = std::make_unique<KZME::RtpReceiveProcessorParam>();
  param->localChannelId = p.basic.localRtpChannelId;
  param->localPayloadType = p.basic.localPayloadType;
  param->remotePayloadType = p.basic.remotePayloadType;
  param->payloadTypeCheck = p.basic.ptCheck;
  param->remoteIp = p.basic.remoteIp;
  param->remotePort = static_cast<uint16_t>(p.basic.remotePort);
  param->keepAliveEnable = p.enableKeepAlive != 0;
  param->keepAlivePayloadType = p.keepAlivePt;
  // -1 stands for "no keep-alive payload type". The line above copies the number as it is, so this
  // flag is what tells an unset type from a real one.
  param->keepAlivePtUnset = p.keepAlivePt == -1;
  param->cidEnable = p.basic.cidEnable;
  return param;
}

// The send counterpart of h224ReceiveParam(), also used both at construction and on update.
std::unique_ptr<KZME::RtpSendProcessorParam> h224SendParam(const KZME::H224Param& p) {
  auto param = std::make_unique<KZME::RtpSendProcessorParam>();
  param->ssrc = 0;
  param->csrc = 0;
  // Negative intervals become 0 before the cast; without that, -1 would turn into 4294967295.
  param->keepAliveInterval = static_cast<uint32_t>(std::max(0, p.keepAliveInterval));
  // Only the low 16 bits of the remote channel id are kept. update() treats a change of this id as
  // a change of peer, just like a new remote address or port.
  param->cid = static_cast<uint16_t>(p.basic.remoteRtpChannelId);
  param->localPayloadType = static_cast<uint16_t>(p.basic.localPayloadType);
  param->sendPayloadType = static_cast<uint16_t>(p.basic.remotePayloadType);
  // Only a label for the send stage: the session id in decimal reads better
  // in its lines than a one-byte text.
  param->mediaId = std::to_string(p.basic.sessionID);
  return param;
}

// Standard mode serves one direction: the receive side skips encryption
// unless it is the receiving one, the send side is left alone when it is.
bool h224ConfiguresReceive(const KZME::H224Param& p) { return !p.standardFecc || p.standardFeccRecv; }
// Outside standard mode both functions return true. In standard mode exactly one does: the receive
// one when standardFeccRecv is set, this one when it is not.
bool h224ConfiguresSend(const KZME::H224Param& p) { return !(p.standardFecc && p.standardFeccRecv); }

// The start and update messages of a media session carry the same fields.
template <class Message>
Message mediaSessionMessage(int sessionId, bool atxMute, bool arxMute, bool vtxMute, bool vrxMute) {
  Message message;
  // The session id travels in one byte, so 260 is sent as 4. sendStopMediaSession() cuts it the
  // same way, which keeps the ids of start, update and stop in agreement.
  message.sessionId = static_cast<uint8_t>(sessionId);
  message.atxMute = atxMute ? 1 : 0;
  message.arxMute = arxMute ? 1 : 0;
  message.vtxMute = vtxMute ? 1 : 0;
  message.vrxMute = vrxMute ? 1 : 0;
  return message;
}

}  // namespace

// Creates the three stages and wires them as receive stage, this object, send stage, socket stage;
// start() sets the RTP stages going. The callbacks pointer may be null, as each use in the methods
// below checks it first. It is not deleted here, so the object behind it must outlive the chain.
H224ProcChain::H224ProcChain(const KZME::H224Param& param, KZME::IMessageProcChainCallbacks* callbacks)
    : Processor("Processor"),
      _callbacks(callbacks),
      _param(std::make_shared<const KZME::H224Param>(param)),
      _msgManager(this) {
  const KZME::BasicParam& basic = param.basic;

  _recvProcessor = std::make_unique<KZNW::PacketReceiveProcessor>(basic.name + "h224_rtp_recv",
                                                                  h224ReceiveParam(param), h224StagePriority, true);
  _recvProcessor->setCallback(this);
  _recvProcessor->_dumpSideExternal = basic.dumpSideExternal != 0;
  _recvProcessor->bindAddress(basic.localIp, static_cast<uint16_t>(basic.localPort),
                              static_cast<uint16_t>(basic.localRtpChannelId), basic.socketOption);
  // The address is bound in either case; only the encryption keys depend on the direction served.
  if (h224ConfiguresReceive(param)) {
    _recvProcessor->setSRTPMode(basic.encryptionMode, basic.encryptionKey, basic.txAuthKey);
  }
  // Makes this object the next stage after the receive stage, which is how received samples get to
  // putData().
  attachTo(_recvProcessor.get());

  KZME::SendSocketProcessorParam socketParam;
  socketParam.externalSocket = basic.extension;
  // socketParam is a local passed by address, so the socket stage may use it only during this call
  // and the update below, and must not hold on to the pointer.
  _socketProcessor = std::make_unique<KZNW::SendSocketProcessor>("h224_skt", &socketParam);
  _socketProcessor->update(&socketParam, &basic);

  std::unique_ptr<KZME::RtpSendProcessorParam> sendParam = h224SendParam(param);
  // The copy is needed because sendParam is moved into the send stage by the next statement, while
  // update() at the end of the constructor still needs the same values.
  const KZME::RtpSendProcessorParam sendSettings = *sendParam;
  _sendProcessor = std::make_unique<KZNW::PacketSendProcessor>(basic.name + "h224_send_rtp", std::move(sendParam),
                                                               h224StagePriority);
  _sendProcessor->_dumpSideExternal = basic.dumpSideExternal != 0;
  // Data flows opposite to the way these calls read: what this object delivers goes to the send
  // stage, and what that stage delivers goes to the socket stage.
  _socketProcessor->attachTo(_sendProcessor.get());
  _sendProcessor->attachTo(this);
  if (h224ConfiguresSend(param)) _sendProcessor->update(&sendSettings, &basic);
}

H224ProcChain::~H224ProcChain() {
  // Order matters: with the receive stage stopped nothing new reaches the
  // manager; with the manager stopped no resend reaches the send stage; only
  // then the send stage stops and the stages are unwired and deleted.
  _recvProcessor->stop();
  _msgManager.stop();
  _sendProcessor->stop();
  detachFrom(_recvProcessor.get());
  _sendProcessor->detachFrom(this);
  _socketProcessor->detachFrom(_sendProcessor.get());
  _recvProcessor.reset();
  _sendProcessor.reset();
  _socketProcessor.reset();
}

// The lock covers only the copying of the pointer. The caller then works on a snapshot that stays
// alive and unchanged even if update() installs a new one meanwhile, so a method that needs
// consistent settings should call this once and keep the result.
H224ProcChain::ParamPtr H224ProcChain::currentParam() const {
  std::lock_guard<std::mutex> lock(_paramLock);
  return _param;
}

// The copy is made outside the lock, which is sound because the snapshot is const and the
// temporary pointer keeps it alive until the copy is done.
KZME::H224Param H224ProcChain::getParam() const { return *currentParam(); }

// --- Stage settings ------------------------------------------------------------

void H224ProcChain::configureReceiveStage(const KZME::H224Param& param) {
  const KZME::BasicParam& basic = param.basic;
  _recvProcessor->update(*h224ReceiveParam(param));
  // Binds again on every update that serves the receive side, even when the local address is the
  // same as before.
  _recvProcessor->bindAddress(basic.localIp, static_cast<uint16_t>(basic.localPort),
                              static_cast<uint16_t>(basic.localRtpChannelId), basic.socketOption);
  // No direction test is needed here: update() calls this method only when h224ConfiguresReceive()
  // holds.
  _recvProcessor->setSRTPMode(basic.encryptionMode, basic.encryptionKey, basic.txAuthKey);
}

void H224ProcChain::configureSendStage(const KZME::H224Param& param) {
  const std::unique_ptr<KZME::RtpSendProcessorParam> sendParam = h224SendParam(param);
  _sendProcessor->update(sendParam.get(), &param.basic);
  // Null because no socket parameters are rebuilt on an update; those are handed over only in the
  // constructor. The basic settings, with the remote address, are passed on in full.
  _socketProcessor->update(nullptr, &param.basic);
}

// --- Lifecycle -------------------------------------------------------------------

bool H224ProcChain::start() {
  // The receive stage starts first, so it is already running when the messages sent below draw an
  // answer.
  if (_recvProcessor) _recvProcessor->start();
  if (_sendProcessor) _sendProcessor->start();
  const ParamPtr param = currentParam();
  // Standard mode opens by announcing the client list and then the extra capabilities. The other
  // mode tells the peer to restart its message sequence instead. Both need the send stage running,
  // hence the place after the two starts.
  if (param->standardFecc) {
    if (_sendProcessor) {
      sendStandardFeccClientList();
      sendStandardFeccExtraCapabilities();
    }
  } else {
    sendResetMsgSeq(param->rtpRetrans);
  }
  return true;
}

// Stops the two RTP stages but not the message manager, which is stopped in the destructor. Like
// start() and update(), it returns true whatever the stages report.
bool H224ProcChain::stop() {
  if (_recvProcessor) _recvProcessor->stop();
  if (_sendProcessor) _sendProcessor->stop();
  return true;
}

// Installs the new settings, then passes them to the stages that the mode uses. A new remote
// address, port or channel id counts as a new peer and also resets the message state; a change of,
// say, only the encryption key does not.
bool H224ProcChain::update(const KZME::H224Param& param) {
  const ParamPtr next = std::make_shared<const KZME::H224Param>(param);
  bool addressChanged = false;
  {
    std::lock_guard<std::mutex> lock(_paramLock);
    // A reference into the current snapshot, so the comparison must be finished before _param is
    // replaced: the assignment may free the old settings. Doing both under one lock also makes
    // each of two concurrent updates compare against the very settings it replaces.
    const KZME::BasicParam& old = _param->basic;
    addressChanged = old.remoteIp != param.basic.remoteIp || old.remotePort != param.basic.remotePort ||
                     old.remoteRtpChannelId != param.basic.remoteRtpChannelId;
    _param = next;
  }
  // The receive status belongs to the old peer, whose message sequence says nothing about the new
  // one's.
  if (addressChanged) _msgManager.resetRecvStatus();
  if (_recvProcessor) {
    if (h224ConfiguresReceive(param)) configureReceiveStage(param);
    if (addressChanged) _recvProcessor->reset();
  }
  if (_sendProcessor && h224ConfiguresSend(param)) configureSendStage(param);
  // Comes last, after the send stage has been given the new address; sent earlier, these messages
  // would still go to the old peer.
  if (addressChanged) sendResetMsgSeq(param.rtpRetrans);
  return true;
}

void H224ProcChain::sendResetMsgSeq(bool rtpRetrans) {
  ResetMsgSeqMessage message;
  // The version field is one byte wide, so only the low 8 bits of the engine's version number are
  // sent.
  message.version = static_cast<uint8_t>(KZME::getEngineVersionNumber());
  message.value = rtpRetrans ? 1 : 0;
  // The same message is handed over several times, so that one lost packet does not lose the
  // reset. A receiver therefore has to cope with repeats; onResetMsgSeqReceived() does, as it
  // merely resets again.
  for (int i = 0; i < kResetMsgSeqRepeat; ++i) _msgManager.sendMessage(message);
}

void H224ProcChain::useTcp(bool enable) {
  // Both directions are switched together, so sending and receiving use the same transport.
  if (_socketProcessor) _socketProcessor->useTcp(enable);
  if (_recvProcessor) _recvProcessor->useTcp(enable);
}

// --- Receive -----------------------------------------------------------------------

void H224ProcChain::putData(const KZME::SamplePtr& sample, const std::string&) {
  // Entry point for received samples, on the thread of whoever calls it. One snapshot of the
  // settings is taken and passed to the handlers, so an update() in the middle of a packet cannot
  // mix old and new settings.
  if (!sample) return;
  const ParamPtr param = currentParam();
  // In standard mode every packet is taken as a camera control frame; the header tests below are
  // not made and nothing reaches the message manager.
  if (param->standardFecc) {
    onStandardFECCMessagePacketReceived(sample, *param);
    return;
  }
  const uint8_t* data = sample->getData();
  const size_t length = sample->getUsedSize();
  // The leading bytes decide among three outcomes: a camera control header goes to the fecc
  // handler, a discard header is dropped without a log line, and anything else is left to the
  // message manager.
  if (FeccMessage::beginsWithHeader(data, length)) {
    onFeccMessagePacketReceived(sample, *param);
  } else if (!FeccMessage::beginsWithDiscardHeader(data, length)) {
    onDataToManager(sample);
  }
}

void H224ProcChain::onDataToManager(const KZME::SamplePtr& sample) { _msgManager.onDataReceived(sample); }

void H224ProcChain::onFeccMessagePacketReceived(const KZME::SamplePtr& sample, const KZME::H224Param& param) {
  FeccMessage message;
  // A packet that has the right header but cannot be parsed is logged at debug level and dropped;
  // the callback is not called.
  if (!message.read(sample->getData(), sample->getUsedSize())) {
    KZPLAT::log(h224LogTag, KZPLAT::kLogDebug, "the fecc Message Packet Received error");
    return;
  }
  // The callback runs synchronously inside putData(), so a slow one holds up the thread that
  // delivers packets.
  if (_callbacks) {
    _callbacks->onFeccRequestReceived(message.ssrc, message.action, message.value, message.timeout,
                                      param.basic.dumpSideExternal != 0);
  }
  KZPLAT::log(h224LogTag, KZPLAT::kLogInfo, "The fecc msg received with ssrc %d action %d, value %d, timeout %d.",
              static_cast<int>(message.ssrc), message.action, message.value, message.timeout);
}

void H224ProcChain::onStandardFECCMessagePacketReceived(const KZME::SamplePtr& sample,
                                                        const KZME::H224Param& param) {
  const uint8_t* data = sample->getData();
  const size_t length = sample->getUsedSize();
  KZPLAT::log(h224LogTag, KZPLAT::kLogInfo, "H224ProcChain:onStandardFECCMessagePacketReceived origin data=%s",
              h224HexText(data, length).c_str());
  // frame below points either into the sample or into this stack buffer. Both are valid only
  // during this call, so neither may be kept by what is called from here.
  uint8_t unframed[kFeccBufferSize] = {};
  const uint8_t* frame = data;
  size_t frameLength = length;
  if (param.hdlcFraming) {
    // On success frameLength is the length without the framing, replacing the length of the
    // packet. On failure the packet is dropped, as its raw bytes are not a frame that the parser
    // could use.
    if (!HdlcFramer::unpack(data, length, unframed, sizeof(unframed), &frameLength)) {
      KZPLAT::log(h224LogTag, KZPLAT::kLogWarning, "the hdlc fecc Message Packet Received error");
      return;
    }
    frame = unframed;
  }
  KZPLAT::log(h224LogTag, KZPLAT::kLogInfo, "H224ProcChain:onStandardFECCMessagePacketReceived H281Buffer data=%s",
              h224HexText(frame, frameLength).c_str());

  H281Message message;
  // Only a parsed frame with both action and value non-zero is a camera command. Everything else,
  // a failed parse included, falls through to the switch on cmeAnswer, so a peer's request for our
  // client list, which carries no action, gets its reply there.
  if (H281FrameUnpacker::parse(frame, frameLength, &message) && message.action != 0 && message.value != 0) {
    if (_callbacks) {
      // Standard frames yield no ssrc of their own here, so the fixed kStandardFeccSsrc is
      // reported in its place.
      _callbacks->onFeccRequestReceived(kStandardFeccSsrc, message.action, message.value, message.timeout,
                                        param.basic.dumpSideExternal != 0);
    }
    KZPLAT::log(h224LogTag, KZPLAT::kLogInfo,
                "onStandardFECCMessagePacketReceived The fecc msg received with action %d, value %d, timeout %d.",
                message.action, message.value, message.timeout);
    return;
  }
  // cmeAnswer names the reply that the peer is due. It is sent at once, on the receiving thread;
  // with no reply due, the packet counts as an error.
  switch (message.cmeAnswer) {
    case H281Message::kCmeClientList:
      sendStandardFeccClientList();
      break;
    case H281Message::kCmeExtraCapabilities:
      sendStandardFeccExtraCapabilities();
      break;
    default:
      KZPLAT::log(h224LogTag, KZPLAT::kLogWarning, "the fecc Message Packet Received error");
      break;
  }
}

void H224ProcChain::onRecvAddrChange(const std::string& ip, uint16_t port) {
  const ParamPtr param = currentParam();
  // Follows the address that packets really come from, so that replies get back through a NAT.
  // This happens only with NAT support on, keep-alive off, and a usable address: an empty ip or
  // port 0 leaves the send address alone, and the event is only logged.
  if (param->basic.enableNat && param->enableKeepAlive == 0 && !ip.empty() && port != 0) {
    if (_socketProcessor) _socketProcessor->updateNatAddr(ip, port);
    return;
  }
  KZPLAT::log(h224LogTag, KZPLAT::kLogInfo, "H224ProcChain::onRecvAddrChange,enableNat:%d, enableKeepAlive=%d, port=%u",
              param->basic.enableNat ? 1 : 0, param->enableKeepAlive, static_cast<unsigned>(port));
}

// --- Camera control send -------------------------------------------------------------

bool H224ProcChain::sendFecc(uint32_t ssrc, int32_t action, int32_t value, int32_t timeout) {
  KZPLAT::log(h224LogTag, KZPLAT::kLogInfo, "send fecc msg, ssrc=%u, acton=%d, value=%d, timeout = %d", ssrc, action,
              value, timeout);
  // Standard mode has its own frame format, built by the method called here. The rest of this
  // method serves the other mode.
  if (currentParam()->standardFecc) return onsendStandardFECC(ssrc, action, value, timeout);
  FeccMessage message;
  message.ssrc = ssrc;
  // Action, value and timeout are one byte each in the message, so larger numbers lose their high
  // bits: a timeout of 256 is sent as 0. The log line above shows the full values.
  message.action = static_cast<uint8_t>(action);
  message.value = static_cast<uint8_t>(value);
  message.timeout = static_cast<uint8_t>(timeout);
  KZME::SamplePtr sample = h224Sample(FeccMessage::kSize);
  if (!sample) return false;
  sample->setUsedSize(static_cast<uint32_t>(message.write(sample->getData(), sample->getSize())));
  // Goes straight to the attached send stage and not through the message manager, so the manager's
  // resending does not cover camera commands. The true returned below means handed on, not
  // received by the peer.
  deliverData(sample);
  return true;
}

// The ssrc is left unnamed because the standard request has no place for it.
bool H224ProcChain::onsendStandardFECC(uint32_t, int32_t action, int32_t value, int32_t timeout) {
  KZPLAT::log(h224LogTag, KZPLAT::kLogInfo, "onsendStandardFECC send fecc msg action %d, value %d, timeout %d.",
              action, value, timeout);
  H281Request request;
  request.action = static_cast<KZNW::FECCAction>(action);
  request.value = static_cast<KZNW::FECCValue>(value);
  request.timeout = timeout;
  KZME::SamplePtr frame = h224Sample(kFeccBufferSize);
  size_t length = 0;
  // The null test must come first, as the build call uses the sample's memory. Either failure
  // gives false and sends nothing.
  if (!frame || !H281FrameUnpacker::buildAction(request, frame->getData(), frame->getSize(), &length)) {
    KZPLAT::log(h224LogTag, KZPLAT::kLogWarning, "H224ProcChain::onsendStandardFECC pack fecc Message error");
    return false;
  }
  frame->setUsedSize(static_cast<uint32_t>(length));
  // Framing follows the settings current at this moment, which may be newer than those sendFecc()
  // looked at when it chose this path.
  return deliverStandardFrame(frame, currentParam()->hdlcFraming, "H224ProcChain:onsendStandardFECC");
}

// Sent unasked by start() and again whenever the peer requests it. There is no result to return,
// so when no sample can be had or the frame cannot be built, nothing is sent.
void H224ProcChain::sendStandardFeccClientList() {
  KZPLAT::log(h224LogTag, KZPLAT::kLogInfo, "H224ProcChain sendStandardFeccClientList");
  KZME::SamplePtr frame = h224Sample(kFeccBufferSize);
  size_t length = 0;
  if (!frame || !H281FrameUnpacker::buildClientList(frame->getData(), frame->getSize(), &length)) return;
  frame->setUsedSize(static_cast<uint32_t>(length));
  deliverStandardFrame(frame, currentParam()->hdlcFraming, "H224ProcChain sendStandardFeccClientList");
}

// Same pattern as the client list, which start() sends just before this one.
void H224ProcChain::sendStandardFeccExtraCapabilities() {
  KZPLAT::log(h224LogTag, KZPLAT::kLogInfo, "H224ProcChain sendStandardFeccExtraCapabilities");
  KZME::SamplePtr frame = h224Sample(kFeccBufferSize);
  size_t length = 0;
  if (!frame || !H281FrameUnpacker::buildExtraCapabilities(frame->getData(), frame->getSize(), &length)) return;
  frame->setUsedSize(static_cast<uint32_t>(length));
  deliverStandardFrame(frame, currentParam()->hdlcFraming, "H224ProcChain sendStandardFeccExtraCapabilities");
}

// Last step for all three kinds of standard frame. The frame's used size must be set beforehand,
// since it decides how many bytes are logged, framed and sent.
bool H224ProcChain::deliverStandardFrame(const KZME::SamplePtr& frame, bool hdlcFraming, const char* logPrefix) {
  KZPLAT::log(h224LogTag, KZPLAT::kLogInfo, "%s H281Buffer data=%s", logPrefix,
              h224HexText(frame->getData(), frame->getUsedSize()).c_str());
  // Without framing this is the same sample and not a copy.
  KZME::SamplePtr out = frame;
  if (hdlcFraming) {
    // Framing makes the data longer, so it is packed into a sample of its own and the source stays
    // intact while it is read. If the packing fails, nothing is sent, not even the unframed bytes.
    out = h224Sample(kFeccBufferSize);
    size_t packedLength = 0;
    if (!out ||
        !HdlcFramer::pack(frame->getData(), frame->getUsedSize(), out->getData(), out->getSize(), &packedLength)) {
      KZPLAT::log(h224LogTag, KZPLAT::kLogWarning, "%s hdlc framing error", logPrefix);
      return false;
    }
    out->setUsedSize(static_cast<uint32_t>(packedLength));
  }
  // Logged a second time because these are the bytes handed to the send stage; with framing on
  // they differ from the first line.
  KZPLAT::log(h224LogTag, KZPLAT::kLogInfo, "%s real data=%s", logPrefix,
              h224HexText(out->getData(), out->getUsedSize()).c_str());
  deliverData(out);
  return true;
}

// --- Control messages ------------------------------------------------------------------

void H224ProcChain::sendForceLayoutReq(const std::vector<uint32_t>& participantIds) {
  KZPLAT::log(h224LogTag, KZPLAT::kLogInfo, "H224ProcChain::sendForceLayoutReq {%s}",
              h224Joined(participantIds, [](uint32_t id) { return std::to_string(id); }).c_str());
  ForceLayoutMessage message;
  message.pids = participantIds;
  // message is a local, so sendMessage() has to be done with it by the time it returns. The same
  // holds for the other send methods below.
  _msgManager.sendMessage(message);
}

void H224ProcChain::sendForceRosterReq(const std::vector<uint32_t>& endpointIds, uint32_t sequence) {
  KZPLAT::log(h224LogTag, KZPLAT::kLogInfo, "H224ProcChain::sendForceRosterReq seq:%u, {%s}", sequence,
              h224Joined(endpointIds, [](uint32_t id) { return std::to_string(id); }).c_str());
  ForcedRosterMessage message;
  message.epids.reserve(endpointIds.size());
  // This message carries its ids as decimal text and not as integers: 1001 becomes "1001".
  for (uint32_t id : endpointIds) message.epids.push_back(std::to_string(id));
  _msgManager.sendMessage(message);
}

void H224ProcChain::sendLayoutPollingReq(int startIdx, int number) {
  KZPLAT::log(h224LogTag, KZPLAT::kLogInfo, "H224ProcChain::sendLayoutPollingReq startIdx:%d, number:%d", startIdx,
              number);
  LayoutPollingMessage message;
  // The start index is cut to 16 bits and the count to 8, so a count of 256 would go out as 0.
  // Callers need to keep within 65535 and 255.
  message.startIdx = static_cast<uint16_t>(startIdx);
  message.number = static_cast<uint8_t>(number);
  _msgManager.sendMessage(message);
}

void H224ProcChain::sendFecReq(bool fecOnRetrans, int fecNum) {
  KZPLAT::log(h224LogTag, KZPLAT::kLogInfo, "H224ProcChain::sendFecReq fecOnRetrans:%d, fecNum:%d",
              fecOnRetrans ? 1 : 0, fecNum);
  FecReqMessage message;
  message.fecOnRetrans = fecOnRetrans;
  // The field is unsigned, so callers should pass no negative count: -1 would become 4294967295.
  message.fecNum = static_cast<uint32_t>(fecNum);
  _msgManager.sendMessage(message);
}

void H224ProcChain::sendStatisticsStartToMcu(const KZME::StatisticsStartParam& start) {
  StatisticsStartToMcu message;
  message.param = start;
  _msgManager.sendMessage(message);
}

void H224ProcChain::sendStatistics(const KZME::McuStatistics& statistics) {
  StatisticsMessage message;
  // fill() sets every field except the text, each cut to its width on the wire, so no range checks
  // are needed here.
  message._data.fill(statistics);
  _msgManager.sendMessage(message);
}

// An empty list is not skipped: it still logs the begin and end lines and sends a message without
// assignments.
void H224ProcChain::sendUdpStreamAssignment(const std::vector<KZSERVICE::StreamAssignment>& assignments) {
  KZPLAT::log(h224LogTag, KZPLAT::kLogInfo, "H224ProcChain::sendUdpStreamAssignment begin");
  for (const KZSERVICE::StreamAssignment& assignment : assignments) {
    KZPLAT::log(h224LogTag, KZPLAT::kLogInfo, "StreamInfo(%s)", streamAssignmentText(assignment).c_str());
  }
  KZPLAT::log(h224LogTag, KZPLAT::kLogInfo, "H224ProcChain::sendUdpStreamAssignment end");
  VideoAssignmentMessage message;
  message.assignments = assignments;
  _msgManager.sendMessage(message);
}

void H224ProcChain::sendUdpStreamRequest(const std::vector<KZSERVICE::StreamRequest>& requests,
                                         const KZME::UdpLayoutInfo& layout) {
  KZPLAT::log(h224LogTag, KZPLAT::kLogInfo, "H224ProcChain::sendUdpStreamRequest begin");
  for (const KZSERVICE::StreamRequest& request : requests) {
    KZPLAT::log(h224LogTag, KZPLAT::kLogInfo, "StreamReq(%s)", streamRequestText(request).c_str());
  }
  KZPLAT::log(h224LogTag, KZPLAT::kLogInfo, "StreamReq(layoutinfo %s)", layoutText(layout).c_str());
  KZPLAT::log(h224LogTag, KZPLAT::kLogInfo, "H224ProcChain::sendUdpStreamRequest end");
  VideoRequestMessage message;
  message.requests = requests;
  // Marks the layout as part of the message. The overload below sets neither this flag nor a
  // layout, so the two calls differ only in that part.
  message.hasLayout = true;
  message.layout = layout;
  _msgManager.sendMessage(message);
}

void H224ProcChain::sendUdpStreamRequest(const std::vector<KZSERVICE::StreamRequest>& requests) {
  KZPLAT::log(h224LogTag, KZPLAT::kLogInfo, "H224ProcChain::sendUdpStreamRequest begin");
  for (const KZSERVICE::StreamRequest& request : requests) {
    KZPLAT::log(h224LogTag, KZPLAT::kLogInfo, "StreamReq(%s)", streamRequestText(request).c_str());
  }
  KZPLAT::log(h224LogTag, KZPLAT::kLogInfo, "H224ProcChain::sendUdpStreamRequest end");
  VideoRequestMessage message;
  message.requests = requests;
  _msgManager.sendMessage(message);
}

void H224ProcChain::sendUdpConfParam(const KZME::UdpConfParam& param) {
  const std::string values =
      std::to_string(param.type) + "," + std::to_string(param.value1) + "," + std::to_string(param.value2);
  KZPLAT::log(h224LogTag, KZPLAT::kLogInfo, "H224ProcChain::sendUdpConfParam, param=(%s)", values.c_str());
  ConfParamNotifMessage message;
  message.param = param;
  _msgManager.sendMessage(message);
}

void H224ProcChain::sendEventReport(const std::vector<KZME::EventInfo>& events) {
  EvnetReportMessage message;
  message.events = events;
  // Works on the message's own copy of the events, so the caller's list is untouched and whatever
  // it held in reserved is not sent.
  for (KZME::EventInfo& event : message.events) event.reserved = 0;
  _msgManager.sendMessage(message);
}

void H224ProcChain::sendBroadcast(uint8_t type, const std::string& text) {
  KZPLAT::log(h224LogTag, KZPLAT::kLogInfo, "H224ProcChain::sendBroadcast, param=(%s)", text.c_str());
  BroadcastMessage message;
  message.msg = text;
  // onBroadcastReceived() reads the same two fields back, value as the type and msg as the text.
  message.value = type;
  _msgManager.sendMessage(message);
}

void H224ProcChain::sendAudioRequest(const std::vector<KZME::AudioRequestItem>& items, bool flag) {
  KZPLAT::log(h224LogTag, KZPLAT::kLogInfo, "H224ProcChain::sendAudioRequest begin");
  for (const KZME::AudioRequestItem& item : items) {
    KZPLAT::log(h224LogTag, KZPLAT::kLogInfo, "AudioReq(pid:%d,solo:%d)", static_cast<int>(item.pid),
                item.solo ? 1 : 0);
  }
  KZPLAT::log(h224LogTag, KZPLAT::kLogInfo, "H224ProcChain::sendAudioRequest end");
  AudioRequestMessage message;
  message.items = items;
  // One flag applies to the whole request and not to single items. The log lines above show only
  // the items.
  message.flag = flag;
  _msgManager.sendMessage(message);
}

void H224ProcChain::sendStartMediaSession(int sessionId, bool atxMute, bool arxMute, bool vtxMute, bool vrxMute) {
  KZPLAT::log(h224LogTag, KZPLAT::kLogInfo,
              "H224ProcChain::sendStartMediaSession, param: sessionId=%d, atxMute=%d, arxMute=%d, vtxMute=%d, "
              "vrxMute=%d",
              sessionId, atxMute ? 1 : 0, arxMute ? 1 : 0, vtxMute ? 1 : 0, vrxMute ? 1 : 0);
  // The message type has to be named, as it cannot be deduced from the arguments. The four mutes
  // are all bool, so swapping two of them would compile without complaint; the order is audio tx,
  // audio rx, video tx, video rx.
  auto message = mediaSessionMessage<StartMediaSessionMessage>(sessionId, atxMute, arxMute, vtxMute, vrxMute);
  _msgManager.sendMessage(message);
}

void H224ProcChain::sendUpdateMediaSession(int sessionId, bool atxMute, bool arxMute, bool vtxMute, bool vrxMute) {
  KZPLAT::log(h224LogTag, KZPLAT::kLogInfo,
              "H224ProcChain::sendUpdateMediaSession, param: sessionId=%d, atxMute=%d, arxMute=%d, vtxMute=%d, "
              "vrxMute=%d",
              sessionId, atxMute ? 1 : 0, arxMute ? 1 : 0, vtxMute ? 1 : 0, vrxMute ? 1 : 0);
  // Differs from the start message only in its type; all four mute states are sent again, not just
  // the changed ones.
  auto message = mediaSessionMessage<UpdateMediaSessionMessage>(sessionId, atxMute, arxMute, vtxMute, vrxMute);
  _msgManager.sendMessage(message);
}

void H224ProcChain::sendStopMediaSession(int sessionId) {
  KZPLAT::log(h224LogTag, KZPLAT::kLogInfo, "H224ProcChain::sendStopMediaSession, param: sessionId=%d", sessionId);
  StopMediaSessionMessage message;
  message.sessionId = static_cast<uint8_t>(sessionId);
  _msgManager.sendMessage(message);
}

// --- From the control message manager ("udpMsg") -----------------------------------------

void H224ProcChain::onSendData(const std::shared_ptr<KZPLAT::Sample>& sample) {
  // Takes the manager's samples, resends included, directly into the send stage. The destructor
  // stops the manager before it deletes that stage, so no late resend can arrive here afterwards.
  if (_sendProcessor) _sendProcessor->putData(sample, std::string());
}

void H224ProcChain::onRosterReceived(const RosterMessage& message) {
  if (_callbacks) _callbacks->onEPMapReceived(message.rosters, message.total);
}

void H224ProcChain::onBulkRosterReceived(const BulkRosterMessage& message) {
  if (_callbacks) {
    // The numeric mode becomes a bool for the callback: 0 gives true and every other value gives
    // false.
    _callbacks->onBulkRosterReceived(message.mode == 0, message.added, message.changed, message.removed,
                                     message.total);
  }
}

void H224ProcChain::receiveMcuStreamRequest(const MCUVideoRequestMessage& message) {
  KZPLAT::log(h224LogTag, KZPLAT::kLogInfo, "H224ProcChain::receiveMcuStreamRequest begin");
  for (const KZSERVICE::MCUStreamReq& request : message.requests) {
    KZPLAT::log(h224LogTag, KZPLAT::kLogInfo, "MCUStreamReq(%s)", request.toString().c_str());
  }
  // Called between the two log lines, so the end line also shows that the callback has returned.
  if (_callbacks) _callbacks->onMcuStreamRequestReceived(message.requests);
  KZPLAT::log(h224LogTag, KZPLAT::kLogInfo, "H224ProcChain::receiveMcuStreamRequest end");
}

void H224ProcChain::onConfParamReceived(const ConfParamNotifMessage& message) {
  if (_callbacks) _callbacks->onConfParamReceived(message.param.type, message.param.value1, message.param.value2);
}

void H224ProcChain::onBroadcastReceived(const BroadcastMessage& message) {
  if (_callbacks) _callbacks->onBroadcastRecv(message.value, message.msg);
}

void H224ProcChain::onSetSessionResourceReceived(const SetSessionResourceMessage& message) {
  if (_callbacks) _callbacks->onSetSessionResourceReceived(message.resource);
}

void H224ProcChain::onUnicastReceived(const UnicastMessage& message) {
  if (_callbacks) _callbacks->onUnicastRecv(message.shortText, message.longText);
}

void H224ProcChain::onResetMsgSeqReceived(const ResetMsgSeqMessage&) {
  KZPLAT::log(h224LogTag, KZPLAT::kLogInfo, "reset recv seq as recv mcu msg");
  // Runs inside a callback from the manager and calls back into it, so the manager must not hold a
  // non-recursive lock that the reset also takes. Nothing is sent in reply, which keeps two ends
  // from answering each other's resets without end.
  _msgManager.resetRecvStatus();
}

}  // namespace KZMG
