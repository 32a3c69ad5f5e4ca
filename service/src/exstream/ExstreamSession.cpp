/*
 * Turns the bytes of one client connection into typed messages, answers them, and starts and stops
 * the relay objects that carry the client's video and audio. Bytes enter through onData, pass the
 * assembler and handleMessage, and replies leave through sendMessage, which queues them and writes
 * what the socket takes; pumpOutput sends the rest later. Other messages are dropped until a
 * handshake has been accepted. A stream request fills _videoParam and _audioParam, from which
 * startStream starts the hosts, and endStream stops them again. Once breakConnection has set
 * _sendBroken, the session neither handles input nor sends.
 */
#include "service/src/exstream/ExstreamSession.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstddef>
#include <cstdio>

#include "kzplat/src/Clock.h"
#include "kzplat/src/LocalAddress.h"
#include "kzplat/src/TCPClientSock.h"
#include "kzplat/src/WorkQueue.h"
#include "media_engine/include/ChainFactory.h"
#include "media_engine/src/DeviceProxy/AudioRenderSource.h"
#include "service/src/exstream/ExstreamLog.h"
#include "service/src/util/SDKSettingsManager.h"
#include "service/src/util/SettingsKeyTable.h"

namespace KZSERVICE {

namespace {

// One local port serves video and audio, RTP and RTCP alike, so the four channel numbers below are
// what differs between the flows and must stay distinct.
constexpr uint16_t exsReceivePort = 9000;
constexpr int exsVideoPayload = 106;
constexpr int exsAudioPayload = 99;
constexpr int exsVideoRtpChannel = 10000;
constexpr int exsVideoRtcpChannel = 10001;
constexpr int exsAudioRtpChannel = 10002;
constexpr int exsAudioRtcpChannel = 10003;

// Typed look-ups that refuse a missing key or another JSON kind instead of
// reaching the map's asserting getters.
bool exsReadInteger(const KZPLAT::GenericMap& message, const char* key, int64_t& out) {
  // On refusal out keeps its former value, which is why onData can preset type to 0 before
  // calling.
  if (message.getType(key) != KZPLAT::GenericMap::kTypeInteger) return false;
  out = message.getInteger(key);
  return true;
}

bool exsReadInt32(const KZPLAT::GenericMap& message, const char* key, int32_t& out) {
  int64_t value = 0;
  // The range is tested before the cast, so 2147483648 is refused instead of wrapping to a
  // negative number.
  if (!exsReadInteger(message, key, value) || value < INT32_MIN || value > INT32_MAX) return false;
  out = static_cast<int32_t>(value);
  return true;
}

// Ports and channels are 16-bit: a value outside is answered like 0.
bool exsReadPort(const KZPLAT::GenericMap& message, const char* key, int& out) {
  int64_t value = 0;
  if (!exsReadInteger(message, key, value)) return false;
  // Still returns true, so a bad value leads to an error answer and not to a closed session as a
  // missing key does: port 70000 becomes 0, which exsCheckRecord turns into -3.
  out = (value < 0 || value > 0xFFFF) ? 0 : static_cast<int>(value);
  return true;
}

bool exsReadText(const KZPLAT::GenericMap& message, const char* key, std::string& out) {
  if (message.getType(key) != KZPLAT::GenericMap::kTypeString) return false;
  out = message.getString(key);
  return true;
}

bool exsReadBoolean(const KZPLAT::GenericMap& message, const char* key, bool& out) {
  if (message.getType(key) != KZPLAT::GenericMap::kTypeBoolean) return false;
  out = message.getBoolean(key);
  return true;
}

// Leading decimal digits, as atoi reads them; saturates.
int exsVersionNumber(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = false;
  // The index steps over either sign, but only a minus sets negative.
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  int64_t value = 0;
  // Stops at the first other character: "12b" gives 12, and text without a leading number gives 0.
  // Clamping after each digit keeps the next multiplication by ten far inside 64 bits, and the
  // negated result still fits an int.
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    if (value > INT32_MAX) value = INT32_MAX;
  }
  return static_cast<int>(negative ? -value : value);
}

// At most three parts; missing ones are 0.
void exsSplitVersion(const std::string& version, int parts[3]) {
  parts[0] = parts[1] = parts[2] = 0;
  size_t start = 0;
  for (int i = 0; i < 3 && start <= version.size(); ++i) {
    const size_t dot = i < 2 ? version.find('.', start) : std::string::npos;
    const std::string part = version.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    parts[i] = exsVersionNumber(part);
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
}

// The sender description shared by the video and the audio record.
bool exsReadSender(const KZPLAT::GenericMap& message, const std::string& clientIp, const char* payloadKey,
                   const char* rtpChannelKey, const char* rtcpChannelKey, KZME::BasicParam& record) {
  std::string senderIp;
  int32_t payload = 0;
  bool srtp = false;
  // The chain stops at the first missing or mistyped key and leaves the record half filled, so
  // callers pass a local record and drop it on false. IP and ports are common to video and audio;
  // only the payload and channel keys differ.
  if (!exsReadText(message, "senderIP", senderIp) || !exsReadInt32(message, payloadKey, payload) ||
      !exsReadPort(message, "senderRtpPort", record.remotePort) ||
      !exsReadPort(message, rtpChannelKey, record.remoteRtpChannelId) ||
      !exsReadPort(message, "senderRtcpPort", record.remoteRtcpPort) ||
      !exsReadPort(message, rtcpChannelKey, record.remoteRtcpChannelId) ||
      !exsReadBoolean(message, "srtpEnable", srtp)) {
    return false;
  }
  // An empty senderIP means the address the connection came from. If that is empty too,
  // exsCheckRecord answers -2.
  record.remoteIp = senderIp.empty() ? clientIp : senderIp;
  record.remotePayloadType = payload;
  record.encryptionMode = srtp ? 1 : 0;
  record.encryptionKey.clear();
  record.txAuthKey.clear();
  record.rxAuthKey.clear();
  // The three keys are required only with encryption on. An empty key passes here and is answered
  // with -5 later, while an absent one fails the whole message.
  if (srtp) {
    std::string key;
    std::string tx;
    std::string rx;
    if (!exsReadText(message, "srtpKey", key) || !exsReadText(message, "authKeyTx", tx) ||
        !exsReadText(message, "authKeyRx", rx)) {
      return false;
    }
    record.encryptionKey.assign(key.begin(), key.end());
    record.txAuthKey.assign(tx.begin(), tx.end());
    record.rxAuthKey.assign(rx.begin(), rx.end());
  }
  record.ptCheck = true;
  record.cidEnable = true;
  record.enableNat = true;
  record.ice = false;
  record.enableFullRetrans = true;
  record.maxPacketSendingQueueLen = 3000;
  record.rtpSampleRate = 0;
  return true;
}

// Gives the errorCode of the type 1 answer, 0 meaning usable. The first failing test decides: a
// record with both a zero port and a zero channel yields -3, not -4.
int32_t exsCheckRecord(const KZME::BasicParam& record) {
  if (record.remoteIp.empty()) return -2;
  if (record.remotePort == 0 || record.remoteRtcpPort == 0) return -3;
  if (record.remoteRtpChannelId == 0 || record.remoteRtcpChannelId == 0) return -4;
  if (record.encryptionMode != 0 &&
      (record.encryptionKey.empty() || record.txAuthKey.empty() || record.rxAuthKey.empty())) {
    return -5;
  }
  return 0;
}

// Largest first: 1920x1080 comes before 1280x720, and at equal size 30 frames come before 15.
// Equal streams compare false both ways, as a sort's ordering must.
bool exsStreamOrder(const KZME::ExStreamVideoStream& a, const KZME::ExStreamVideoStream& b) {
  if (a.request.width != b.request.width) return a.request.width > b.request.width;
  if (a.request.height != b.request.height) return a.request.height > b.request.height;
  if (a.request.framerate != b.request.framerate) return a.request.framerate > b.request.framerate;
  return a.request.bitrate > b.request.bitrate;
}

// The frame rate as the client reads it: the float's short decimal form
// (29.97, not 29.969999313354492).
double exsFrameRate(float framerate) {
  // Seven significant digits take at most 13 characters, as in -1.234567e-38, so the buffer
  // suffices. Both conversions follow the same locale, so a decimal comma would be read back
  // correctly too.
  char text[32];
  std::snprintf(text, sizeof text, "%.7g", static_cast<double>(framerate));
  return std::strtod(text, nullptr);
}

}  // namespace

// The list is empty. C++ has no zero-length arrays, so one null fills it, and the separate count
// of 0 keeps decideMode from looking at it. An added type must be counted as well.
const char* const ExstreamSession::kForwardOnlyMachineTypes[] = {nullptr};
const size_t ExstreamSession::kForwardOnlyMachineTypeCount = 0;

// The four functions call the engine each time a session is built, whereas the two render sources
// are looked up once, here, and shared by the sessions built from this factory.
ExstreamRelayFactory ExstreamRelayFactory::engine() {
  ExstreamRelayFactory relays;
  relays.videoHost = [](const std::string& name) {
    return std::shared_ptr<KZME::IExStreamVideoHost>(KZME::createExStreamVideoHost(name));
  };
  relays.audioHost = [](const std::string& name) {
    return std::shared_ptr<KZME::IExStreamAudioHost>(KZME::createExStreamAudioHost(name));
  };
  relays.videoPreview = [](uint32_t id) {
    return std::shared_ptr<KZME::IExStreamVideoPreview>(KZME::createExStreamVideoPreview(static_cast<int>(id)));
  };
  relays.audioPreview = [](uint32_t id) {
    return std::shared_ptr<KZME::IExStreamAudioPreview>(KZME::createExStreamAudioPreview(static_cast<int>(id)));
  };
  relays.videoRenderSource = KZME::getVideoRenderSource(0, 3);
  relays.audioRenderSource = KZME::getAudioRenderSource(0, 2);
  return relays;
}

// A session without a connection or relay objects. The code tests for each of them before use, so
// its methods can be called, but messages it would send are dropped.
ExstreamSession::ExstreamSession(uint32_t id) : _id(id), _sendBuffer(new uint8_t[kSendBufferSize]) {}

ExstreamSession::ExstreamSession(uint32_t id, KZPLAT::TCPClientSock* socket, IExStreamVideoSessionCallbacks* manager,
                                 KZPLAT::WorkQueue* queue, const ExstreamRelayFactory& relays)
    : _id(id),
      _socket(socket),
      _sendBuffer(new uint8_t[kSendBufferSize]),
      _manager(manager),
      _queue(queue),
      _videoRenderSource(relays.videoRenderSource),
      _audioRenderSource(relays.audioRenderSource) {
  SDKSettings& settings = SDKSettingsManager::getInstance().settings();
  // Read once: a later change of the setting does not affect decideMode for this session.
  _machineType = settings.getString(SettingsKey::KEY_VESK_MACHINE_TYPE);

  // An empty factory function leaves its object null, and later uses test for that, so video or
  // audio can be absent on its own.
  if (relays.videoHost) _videoHost = relays.videoHost("exshost_v_" + std::to_string(_id));
  if (_videoHost) _videoHost->setCallback(this);
  if (relays.videoPreview) _videoPreview = relays.videoPreview(_id);
  if (relays.audioHost) _audioHost = relays.audioHost("exshost_a_" + std::to_string(_id));
  if (_audioHost) _audioHost->setCallback(this);
  if (relays.audioPreview) _audioPreview = relays.audioPreview(_id);
  // Must follow the creation of both previews, since the video preview takes its time stamp source
  // from the audio preview, or null without one.
  if (_videoPreview) _videoPreview->setPtsSource(_audioPreview ? _audioPreview->getPtsSource() : nullptr);
  exstreamLog(KZPLAT::kLogInfo, "ExstreamSession(%u): constructed", _id);
}

ExstreamSession::~ExstreamSession() {
  // The hosts first, so that no list change arrives any more (the host
  // calls back under the lock its setCallback takes); then the list
  // changes already posted for this session, which must not run on it.
  if (_videoHost) _videoHost->setCallback(nullptr);
  if (_audioHost) _audioHost->setCallback(nullptr);
  if (_queue) _queue->removeTasksOf(this);
  // Each preview goes before the host it was started with.
  _videoPreview.reset();
  _videoHost.reset();
  _audioPreview.reset();
  _audioHost.reset();
  _sendBuffer.reset();
  if (_socket || _manager) exstreamLog(KZPLAT::kLogInfo, "ExstreamSession(%u): destructed", _id);
}

void ExstreamSession::onData(const uint8_t* data, uint32_t count) {
  if (_sendBroken) return;
  _received.clear();
  // On failure the messages already assembled from the same read are dropped unhandled.
  if (_assembler.assemble(data, count, _received) < 0) {
    _received.clear();
    if (_manager) _manager->onSessionError(_id, -1);
    return;
  }
  for (const KZPLAT::GenericMap& message : _received) {
    int64_t type = 0;
    exsReadInteger(message, "type", type);
    exstreamLog(KZPLAT::kLogInfo, "ExstreamSession(%u): received message %d", _id, static_cast<int>(type));
    // Skipping here also bypasses the message count, so traffic before an accepted handshake does
    // not satisfy checkHeartbeat.
    if (!_handshakeDone && type != 10) continue;
    if (!handleMessage(static_cast<int>(type), message)) {
      exstreamLog(KZPLAT::kLogError, "ExstreamSession(%u): message %d lacks a key or has a key of another kind",
                  _id, static_cast<int>(type));
      // message refers into this vector, so it must not be used after the clear and the loop must
      // end. The manager may forget the session during the callback; the caller's own copy keeps
      // it alive until onData returns.
      _received.clear();
      if (_manager) _manager->onSessionError(_id, -1);
      return;
    }
    ++_messageCount;
    // A client that cannot be answered any more is not served either.
    if (_sendBroken) break;
  }
  _received.clear();
}

// Returns false only for a missing or mistyped key, which makes onData report an error; a refused
// request is answered with a code and returns true. Answers carry the request's type plus one, as
// 0 gets 1 and 12 gets 13. Type 5 is the client's reply to the type 4 stream list.
bool ExstreamSession::handleMessage(int type, const KZPLAT::GenericMap& message) {
  switch (type) {
    case 10:
      return handleHandshake(message);
    case 0:
      return handleStreamRequest(message);
    case 2:
      endStream();
      sendAnswer(3, 0);
      return true;
    case 5:
      return handleStreamResponse(message);
    case 6:
      return handleDisplayName(message);
    case 8:
      // Changes no state, but like any handled message it counts for checkHeartbeat.
      sendAnswer(9, 0);
      return true;
    case 12:
      return handleStreamCount(message);
    default:
      // 3 and types outside the catalogue: nothing to do or answer.
      return true;
  }
}

bool ExstreamSession::handleHandshake(const KZPLAT::GenericMap& message) {
  std::string clientVersion;
  if (!exsReadText(message, "clientVersion", clientVersion)) return false;
  int client[3];
  int own[3];
  exsSplitVersion(clientVersion, client);
  exsSplitVersion(kVersion, own);
  int code = 0;
  // If the own version were 2.1.0, client 3.1.0 would get 1794 and not be admitted, 2.4.0 would
  // get 1793 yet be admitted, and 2.1.9 would get 0. The third part is only logged.
  if (client[0] != own[0]) {
    code = 1794;
  } else if (client[1] != own[1]) {
    code = 1793;
    _handshakeDone = true;
  } else {
    _handshakeDone = true;
  }
  exstreamLog(KZPLAT::kLogInfo, "ExstreamSession(%u): dockerVer:%d.%d.%d, clientVer:%d.%d.%d, err:%d", _id, own[0],
              own[1], own[2], client[0], client[1], client[2], code);
  KZPLAT::GenericMap answer;
  answer.setInteger("type", 11);
  answer.setInteger("errorCode", code);
  answer.setString("dockVersion", kVersion);
  sendMessage(answer);
  return true;
}

bool ExstreamSession::handleStreamRequest(const KZPLAT::GenericMap& message) {
  const std::string clientIp = _socket ? _socket->getRemoteIp() : std::string();
  // A fresh record each time: the name's suffix is appended once, not once
  // per request.
  KZME::BasicParam video;
  video.sessionID = static_cast<int>(_id);
  video.name += "videoexsream";
  if (!exsReadSender(message, clientIp, "senderPayload", "senderRtpChannel", "senderRtcpChannel", video)) {
    return false;
  }
  // Replaces only the basic part; the stream list from the last handleStreamListChanged stays.
  _videoParam.basic = video;
  const int32_t videoCode = exsCheckRecord(_videoParam.basic);

  int32_t audioCode = 0;
  // Audio is optional: if any of these keys is absent the request counts as video only. Once all
  // three are present, a value of the wrong kind fails the whole message.
  if (!message.hasKey("senderAudioPayload") || !message.hasKey("senderAudioRtpChannel") ||
      !message.hasKey("senderAudioRtcpChannel")) {
    exstreamLog(KZPLAT::kLogInfo, "ExstreamSession(%u): no auduio stream, can't retrieve audio sender info", _id);
    _hasAudio = false;
  } else {
    KZME::BasicParam audio;
    audio.sessionID = static_cast<int>(_id);
    audio.name += "audioexsreama";
    if (!exsReadSender(message, clientIp, "senderAudioPayload", "senderAudioRtpChannel", "senderAudioRtcpChannel",
                       audio)) {
      return false;
    }
    _hasAudio = true;
    _audioParam = audio;
    audioCode = exsCheckRecord(_audioParam);
  }

  // A video error takes precedence over an audio one. Either way no stream starts, and returning
  // true keeps the connection open for another request.
  if (videoCode != 0) {
    sendAnswer(1, videoCode);
    return true;
  }
  if (_hasAudio && audioCode != 0) {
    sendAnswer(1, audioCode);
    return true;
  }

  // The cast loses nothing: exsReadPort limits ports to 0 through 65535, and 0 has been refused
  // above.
  const std::string localIp =
      KZPLAT::getLocalIpToward(_videoParam.basic.remoteIp, static_cast<uint16_t>(_videoParam.basic.remotePort));
  // The audio record is filled even without audio, because startStream hands it to the audio host
  // in either case.
  for (KZME::BasicParam* record : {&_videoParam.basic, &_audioParam}) {
    record->localIp = localIp;
    record->localPort = exsReceivePort;
    record->localRtcpPort = exsReceivePort;
    record->socketOption = true;
  }
  _videoParam.basic.localRtpChannelId = exsVideoRtpChannel;
  _videoParam.basic.localRtcpChannelId = exsVideoRtcpChannel;
  _videoParam.basic.localPayloadType = exsVideoPayload;
  _audioParam.localRtpChannelId = exsAudioRtpChannel;
  _audioParam.localRtcpChannelId = exsAudioRtcpChannel;
  _audioParam.localPayloadType = exsAudioPayload;

  KZPLAT::GenericMap answer;
  answer.setInteger("type", 1);
  answer.setInteger("errorCode", 0);
  answer.setString("receiverIP", localIp);
  answer.setInteger("receiverRtpPort", exsReceivePort);
  answer.setInteger("receiverRtcpPort", exsReceivePort);
  answer.setInteger("receiverPayload", exsVideoPayload);
  answer.setInteger("receiverRtpChannel", exsVideoRtpChannel);
  answer.setInteger("receiverRtcpChannel", exsVideoRtcpChannel);
  if (_hasAudio) {
    answer.setInteger("receiverAudioPayload", exsAudioPayload);
    answer.setInteger("receiverAudioRtpChannel", exsAudioRtpChannel);
    answer.setInteger("receiverAudioRtcpChannel", exsAudioRtcpChannel);
  }
  // Goes out or into the queue before the stream starts, so the client gets type 1 ahead of any
  // type 4 list this start brings about.
  sendMessage(answer);
  startStream();
  return true;
}

ExstreamSession::DisplayMode ExstreamSession::decideMode(void** view) {
  bool forwardOnly = false;
  for (size_t i = 0; i < kForwardOnlyMachineTypeCount; ++i) {
    // The null test must come first, as comparing a std::string with a null pointer is undefined.
    if (kForwardOnlyMachineTypes[i] && _machineType == kForwardOnlyMachineTypes[i]) forwardOnly = true;
  }
  void* surface = nullptr;
  // Without a manager, or without a surface from it, the stream is forwarded. view is written only
  // in preview mode, so callers must preset it.
  if (forwardOnly || !_manager || !_manager->getPreviewSurface(&surface)) return DisplayMode::kForward;
  if (view) *view = surface;
  return DisplayMode::kPreview;
}

std::string ExstreamSession::renderSourceId() const {
  char token[32];
  std::snprintf(token, sizeof token, "%p", static_cast<const void*>(this));
  // The id and the object's address do not change during the session's life, so endStream can
  // rebuild the very name that startStream registered.
  return "exvstream_" + std::to_string(_id) + "_" + token;
}

void ExstreamSession::startStream() {
  if (_videoHost) {
    // The previous client's stream leaves the relay port and channels
    // before this one's hosts take them.
    if (_manager) _manager->onStreamStarted(_id);
    _videoHost->start(_videoParam);
    void* view = nullptr;
    // Remembered so that endStream undoes what was really started, even if the preview surface has
    // come or gone since.
    _streamMode = decideMode(&view);
    if (_streamMode == DisplayMode::kForward) {
      exstreamLog(KZPLAT::kLogInfo, "ExstreamSession: forward stream to meeting. local preview will not display.");
      if (_videoRenderSource) {
        // The render source gets a plain pointer to this session. endStream must therefore run
        // before the session is destroyed, since the destructor does not unregister it.
        _videoRenderSource->registerHandler(renderSourceId(), this, static_cast<int32_t>(_id), 1920, 1080, 1920,
                                            1080, 0);
      }
    } else if (_videoPreview) {
      SDKSettings& settings = SDKSettingsManager::getInstance().settings();
      KZME::ExStreamVideoPreviewParam preview;
      preview.width = 1920;
      preview.height = 1080;
      preview.layers = 3;
      preview.bitrate = 4000000;
      preview.framerate = 30.0f;
      preview.arbitraryResolution = settings.get<bool>(SettingsKey::enableArbitraryResolutionNew);
      preview.surface = view;
      preview.renderSource = _videoRenderSource;
      preview.host.push_back(_videoHost);
      exstreamLog(KZPLAT::kLogInfo, "clear local preview.");
      // Wipes the former picture before the new preview draws. The void pointer must have been
      // made from an IExStreamView pointer, because static_cast checks nothing.
      if (view) static_cast<IExStreamView*>(view)->clear(0, 0, 0);
      _videoPreview->start(preview);
    }
  }
  // Audio has no forward mode: its host and preview start whichever way the video goes.
  if (_audioHost) {
    _audioHost->start(_audioParam);
    if (_audioPreview) {
      KZME::ExStreamAudioPreviewParam preview;
      preview.renderSource = _audioRenderSource;
      preview.host = _audioHost;
      _audioPreview->start(preview);
    }
  }
}

void ExstreamSession::onStreamListChanged(const KZME::ExStreamVideoHostParam& param) {
  // The host calls under its own lock: posting without waiting keeps the
  // queue (which may be calling into the host) from waiting on it, and
  // keeps every send on the queue's thread.
  if (_queue) KZPLAT_POST(*_queue, false, this, &ExstreamSession::handleStreamListChanged, param);
}

void ExstreamSession::handleStreamListChanged(KZME::ExStreamVideoHostParam param) {
  // Replaces the whole record, basic part included, by the host's. handleStreamResponse later
  // gives this sorted version back to the host.
  _videoParam = std::move(param);
  // Stable, so streams equal in all four values keep the host's order.
  std::stable_sort(_videoParam.streams.begin(), _videoParam.streams.end(), exsStreamOrder);
  std::vector<KZPLAT::GenericMap> streams;
  streams.reserve(_videoParam.streams.size());
  // One stream that disallows it makes the answer false for the whole list; an empty list reports
  // true.
  bool arbitrary = true;
  for (const KZME::ExStreamVideoStream& stream : _videoParam.streams) {
    KZPLAT::GenericMap entry;
    entry.setInteger("ssrc", static_cast<int64_t>(stream.ssrc));
    entry.setInteger("width", stream.request.width);
    entry.setInteger("height", stream.request.height);
    entry.setInteger("bitrate", stream.request.bitrate);
    entry.setDecimal("framerate", exsFrameRate(stream.request.framerate));
    streams.push_back(std::move(entry));
    if (!stream.request.arbitraryResolution) arbitrary = false;
  }
  KZPLAT::GenericMap message;
  message.setInteger("type", 4);
  message.setObjectArray("streams", streams);
  message.setBoolean("arbitraryResolution", arbitrary);
  sendMessage(message);
}

bool ExstreamSession::handleStreamResponse(const KZPLAT::GenericMap& message) {
  int64_t code = 0;
  if (!exsReadInteger(message, "errorCode", code)) return false;
  // The list reaches the host only after the client has accepted it. Another code changes nothing
  // and leaves the connection open.
  if (code == 0) {
    if (_videoHost) _videoHost->update(_videoParam);
    exstreamLog(KZPLAT::kLogInfo, "ExstreamSession: stream response OK");
  }
  return true;
}

bool ExstreamSession::handleDisplayName(const KZPLAT::GenericMap& message) {
  std::string name;
  if (!exsReadText(message, "displayName", name)) return false;
  // Stored before the manager is told, so a name read during the callback is already the new one.
  _displayName = name;
  if (_manager) _manager->onSessionChanged(_id);
  sendAnswer(7, 0);
  return true;
}

bool ExstreamSession::handleStreamCount(const KZPLAT::GenericMap& message) {
  int32_t count = 0;
  if (!exsReadInt32(message, "clientMaxStreamCount", count)) return false;
  // Only 1 to 3 are stored; with other counts the field keeps its former value. The host gets the
  // number as sent, so 5 reaches it without changing the field.
  if (count > 0 && count < 4) _clientMaxStreamCount.store(count);
  if (_videoHost) _videoHost->setClientMaxStreamCount(count);
  sendAnswer(13, 0);
  return true;
}

void ExstreamSession::endStream() {
  if (_videoHost) {
    if (_manager) _manager->onStreamStopped(_id);
    // With no mode recorded, as when no stream was started, the mode is worked out afresh to
    // choose which side to release.
    const DisplayMode mode = _streamMode != DisplayMode::kNone ? _streamMode : decideMode(nullptr);
    if (mode == DisplayMode::kForward) {
      if (_videoRenderSource) _videoRenderSource->unRegisterHandler(renderSourceId());
    } else if (_videoPreview) {
      _videoPreview->stop();
    }
    // Stopped after the handler or preview that draws on it has been released.
    _videoHost->stop();
  }
  _streamMode = DisplayMode::kNone;
  if (_audioHost) {
    _audioHost->stop();
    if (_audioPreview) _audioPreview->stop();
  }
}

// Ends the stream from this side: the client is told with type 2, and its type 3 reply needs no
// handling. When the client asks first, handleMessage calls endStream directly and answers 3.
void ExstreamSession::stopStream() {
  endStream();
  KZPLAT::GenericMap message;
  message.setInteger("type", 2);
  sendMessage(message);
}

void ExstreamSession::sendAnswer(int type, int64_t errorCode) {
  KZPLAT::GenericMap answer;
  answer.setInteger("type", type);
  answer.setInteger("errorCode", errorCode);
  sendMessage(answer);
}

void ExstreamSession::sendMessage(const KZPLAT::GenericMap& message) {
  // Passed in as the buffer's capacity and returned as the encoded length.
  uint32_t size = _sendBufferSize;
  if (!_sendBuffer || !MessageAssembler::encodeMessage(message, _sendBuffer.get(), size)) {
    exstreamLog(KZPLAT::kLogError, "ExstreamSession: encode message failed");
    return;
  }
  if (_socket == nullptr || _sendBroken) {
    exstreamLog(KZPLAT::kLogError, "ExstreamSession: send message failed");
    return;
  }
  // Bounds the memory a client that does not read can tie up. Reaching the limit exactly is still
  // accepted; one byte more ends the connection.
  if (queuedBytes() + size > kMaxQueuedBytes) {
    breakConnection("its unread messages overflow");
    exstreamLog(KZPLAT::kLogError, "ExstreamSession: send message failed");
    return;
  }
  // The progress clock restarts only when nothing was waiting. Otherwise the first message after a
  // long quiet spell would be measured from the last old send, and pumpOutput could time it out at
  // once.
  if (queuedBytes() == 0) {
    _outQueue.clear();
    _outHead = 0;
    _lastSendProgressMs = KZPLAT::currentTimeMs();
  } else if (_outHead > 0) {
    // Drops the part already sent so the vector does not keep growing: with 100 bytes held and 60
    // sent, the last 40 move to the front.
    _outQueue.erase(_outQueue.begin(), _outQueue.begin() + static_cast<std::ptrdiff_t>(_outHead));
    _outHead = 0;
  }
  _outQueue.insert(_outQueue.end(), _sendBuffer.get(), _sendBuffer.get() + size);
  if (!flushOutput()) {
    breakConnection("a send failed");
    exstreamLog(KZPLAT::kLogError, "ExstreamSession: send message failed");
    return;
  }
  // Success means accepted, not delivered: some or all bytes may still wait for pumpOutput.
  exstreamLog(KZPLAT::kLogInfo, "ExstreamSession: send message succeed (%u bytes)", size);
}

bool ExstreamSession::flushOutput() {
  while (queuedBytes() > 0) {
    uint32_t sent = 0;
    if (!_socket->send(_outQueue.data() + _outHead, queuedBytes(), sent)) {
      // errno must be read directly after the failed send, before another call can change it. A
      // full socket buffer is no failure; the rest stays queued.
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    // Without this exit a send that takes nothing would loop forever.
    if (sent == 0) return true;
    _outHead += sent;
    _lastSendProgressMs = KZPLAT::currentTimeMs();
  }
  _outQueue.clear();
  _outHead = 0;
  return true;
}

// False tells the caller to close this client. A session without a socket has nothing to send and
// passes.
bool ExstreamSession::pumpOutput(uint64_t nowMs) {
  if (_socket == nullptr) return true;
  if (_sendBroken) return false;
  if (!flushOutput()) {
    breakConnection("a send failed");
    return false;
  }
  // Written as a sum because flushOutput may just have set the progress time later than nowMs:
  // with 1000 and 1003, the unsigned difference would wrap to a huge value and close a healthy
  // connection.
  if (queuedBytes() > 0 && nowMs >= _lastSendProgressMs + kDrainTimeoutMs) {
    breakConnection("it has not read for too long");
    return false;
  }
  return true;
}

void ExstreamSession::breakConnection(const char* reason) {
  if (_sendBroken) return;
  // Logged before the queue is cleared, while the unsent count is still known.
  exstreamLog(KZPLAT::kLogError, "ExstreamSession(%u): closing the connection: %s (%u bytes unsent)", _id, reason,
              queuedBytes());
  // No callback is made from here, as handlers may still be running further up the stack;
  // pumpOutput's false result reports the break.
  _sendBroken = true;
  _outQueue.clear();
  // clear alone would keep the memory allocated.
  _outQueue.shrink_to_fit();
  _outHead = 0;
  // The peer sees the end now, whatever the server does with the session.
  if (_socket->isOpen()) ::shutdown(_socket->getHandle(), SHUT_RDWR);
}

bool ExstreamSession::checkHeartbeat() {
  // Passes if at least one message was handled since the previous call. Checked every 6000 ms, a
  // client whose last message came just after the check at 6000 passes at 12000 and fails at
  // 18000.
  if (_messageCount > 0) {
    exstreamLog(KZPLAT::kLogError, "ExstreamSession(%u): heartbeat %u", _id, _messageCount);
    _messageCount = 0;
    return true;
  }
  exstreamLog(KZPLAT::kLogError, "ExstreamSession(%u): heartbeat timeout", _id);
  return false;
}

bool ExstreamSession::onGetData(const std::string& sourceId, std::shared_ptr<KZPLAT::Sample>& sample) {
  (void)sourceId;
  (void)sample;
  // sample is left as the caller passed it, so true does not mean that one was filled in.
  return true;
}

}  // namespace KZSERVICE
