/*
 * Connects the sockets with bandwidth adaptation and probing. A received datagram is checked,
 * matched to a socket by its channel id, given its parameter and passed to the socket's receive
 * side; a packet to send is first copied into a sample with room for headers and trailers.
 * onDbaTimer feeds receive counters to the adaptation core and reports the resulting bitrate,
 * while the adaptation's own messages leave through sendDbaMessage and the peer's arrive in
 * onSocketMessage. Readers on other threads see only what the last publish copied.
 */
#include "kzudp/src/KZUDP.h"

#include <new>
#include <string>

#include "kzplat/src/Clock.h"
#include "kzplat/src/SampleAllocator.h"
#include "kzudp/src/KZBufferParam.h"
#include "kzudp/src/KZUDPPacket.h"

namespace KZUDP {

namespace {

// Room around a packet handed to the send chain: the FEC and KZUDP headers
// in front, the trailers behind.
constexpr uint32_t kTransportSendHeadroom = 64;
constexpr uint32_t kTransportSendTailRoom = 64;
// The fixed part of a private media packet's header.
constexpr uint32_t kPrivateHeaderLength = 12;

// The lower index holds the low half: words 1 and 2 give 0x200000001. Both low and low + 1 must
// lie inside the array.
uint64_t wordPair(const KZUDPDBAInput& input, size_t low) {
  return uint64_t(input.words[low]) | (uint64_t(input.words[low + 1]) << 32);
}

}  // namespace

// Stands in for a missing owner callback, so every stage may log.
class KZUDP::SilentCallback : public IKZUDPCallback {
 public:
  void onNotify(uint32_t, uint32_t) override {}
  void onDbaBitrate(uint32_t) override {}
  void onDbaRedvBitrate(uint32_t) override {}
  void log(int, const char*, ...) override {}
};

// Members are built in the order of their declaration, so _silent exists before _callback may
// point to it, and _callback is set before the adaptation and probe objects take it.
KZUDP::KZUDP(const KZUDPCreateParam& param, const DBAHandler::CoreFactory& createCore)
    : _silent(param.callback == nullptr ? std::make_unique<SilentCallback>() : nullptr),
      _param(param),
      _callback(param.callback != nullptr ? param.callback : _silent.get()),
      _dbaHandler(_callback, this, createCore),
      _probeCollector(_callback),
      _probeBuilder(_callback) {
  _param.callback = _callback;
  publish();
}

KZUDP::~KZUDP() {
  // Done here and not left to member destruction, which would destroy the publish lock and the
  // published copies before the sockets.
  _sockets.clear();
  _param.authKey.assign(_param.authKey.size(), 0);
}

KZUDPSocket* KZUDP::getSocket(int32_t socketId) {
  auto it = _sockets.find(socketId);
  return it == _sockets.end() ? nullptr : it->second.get();
}

void KZUDP::onTimer(uint64_t nowMs) {
  for (auto& entry : _sockets) entry.second->onTimer(nowMs);
  _probeBuilder.onTimer(nowMs);
  publish();
}

void KZUDP::onRecvData(const std::shared_ptr<KZPLAT::Sample>& datagram, uint64_t receiveTimeMs, const char* ip,
                       uint16_t port) {
  if (!datagram || datagram->getData() == nullptr) return;
  const uint8_t* const data = datagram->getData();
  const uint32_t length = datagram->getUsedSize();
  // Nothing is read before the length is known to hold both trailers and
  // the header the datagram announces.
  if (length < kKZUDPHeaderLength + kKZUDPAuthTrailerLength + kKZUDPChannelTrailerLength) return;
  uint16_t channelId = 0;
  if (!kzudpCheckChannelTrailer(data, length, &channelId)) return;
  // The channel trailer is the outermost part and is cut off here. The authentication trailer
  // stays in the packet for the later tag check, so only the header check leaves it out of the
  // length.
  const uint32_t inner = length - kKZUDPChannelTrailerLength;
  if (kzudpHeaderLength(data, inner - kKZUDPAuthTrailerLength) < 0) return;

  KZUDPSocket* socket = nullptr;
  for (auto& entry : _sockets) {
    // The sockets are tried in id order, so the lowest id wins if several accept the channel.
    if (entry.second->accepts(channelId)) {
      socket = entry.second.get();
      break;
    }
  }
  if (socket == nullptr) return;
  // Packets and bytes are counted once the tag check passed ("socket_recv").
  std::shared_ptr<KZPLAT::Sample> packet = datagram;
  // A datagram whose parameter area is too small is copied into a new sample. Otherwise the
  // caller's own sample is shortened and gets the parameter, so it is changed in place.
  if (datagram->getParamSize() < kKZUDPParamSize) {
    packet = KZPLAT::SampleAllocator::allocate(inner, kKZUDPParamSize, 0);
    if (!packet || !packet->writeData(0, data, inner)) return;
  } else if (!packet->setUsedSize(inner)) {
    return;
  }
  auto* param = packet->emplaceParam<KZBufferParam>();
  if (param == nullptr) return;
  param->channelId = channelId;
  param->setIp(ip);
  param->port = port;
  param->time = receiveTimeMs;
  const uint8_t flags = kzudpGetFlags(packet);
  param->isRetrans = (flags & kKZUDPFlagRetrans) != 0;
  param->isFec = (flags & kKZUDPFlagFec) != 0;
  param->isProbe = (flags & kKZUDPFlagProbe) != 0;
  param->isProbeCopy = (flags & kKZUDPFlagProbeCopy) != 0;
  param->isMsg = (flags & kKZUDPFlagMsg) != 0;
  param->seq = kzudpGetSeq(packet);
  param->socketId = socket->getId();
  socket->receive(packet);
  publish();
}

int32_t KZUDP::createSocket(const KZUDPSocketParam* param) {
  if (param == nullptr) return 0;
  // Ids start at 1, which leaves 0 to report failure. The id of a deleted socket is not given out
  // again.
  const int32_t id = _nextSocketId++;
  KZProcChainParam chainParam;
  chainParam.socket = *param;
  chainParam.rawSender = _param.rawSender;
  chainParam.callback = _callback;
  chainParam.key.assign(_param.authKey.begin(), _param.authKey.end());
  chainParam.mode = static_cast<uint32_t>(_param.authMode);
  chainParam.socketId = static_cast<uint32_t>(id);
  std::unique_ptr<KZUDPSocket> socket(new (std::nothrow)
                                          KZUDPSocket(chainParam, this, &_probeCollector, &_probeBuilder));
  if (!socket) return 0;
  _sockets.emplace(id, std::move(socket));
  {
    std::lock_guard<std::mutex> lock(_publishMutex);
    // publish only updates entries that exist and never adds one. Without this insert
    // getStatistics would keep returning false for the new socket.
    _publishedStatistics.emplace(id, KZUDPStatistics());
  }
  return id;
}

void KZUDP::deleteSocket(int32_t socketId) {
  auto it = _sockets.find(socketId);
  if (it == _sockets.end()) return;
  _sockets.erase(it);
  // Only the published copy needs the lock, as _sockets is used on the owner's queue alone. Until
  // this erase a reader may still get the socket's last counters.
  std::lock_guard<std::mutex> lock(_publishMutex);
  _publishedStatistics.erase(socketId);
}

void KZUDP::sendData(int32_t socketId, const std::shared_ptr<KZPLAT::Sample>& packet, uint16_t channelId,
                     uint16_t priority) {
  KZUDPSocket* socket = getSocket(socketId);
  if (socket == nullptr || socket->sendChain() == nullptr || !packet) return;
  const uint32_t used = packet->getUsedSize();
  // The payload is copied, so the caller's sample stays as it was. For 1000 used bytes this asks
  // for 1064 bytes and an offset of 64.
  auto sample =
      KZPLAT::SampleAllocator::allocate(used + kTransportSendTailRoom, kKZUDPParamSize, kTransportSendHeadroom);
  if (!sample || sample->getSize() == 0) return;
  if (used != 0 && !sample->writeData(0, packet->getData(), used)) return;
  auto* param = sample->emplaceParam<KZBufferParam>();
  if (param == nullptr) return;
  param->channelId = channelId;
  param->priority = priority;
  param->time = KZPLAT::currentTimeMs();
  // The private media header's frame time (bytes 4-7), big-endian: the
  // packets of one frame share it.
  if (used >= kPrivateHeaderLength) {
    const uint8_t* header = sample->getData();
    param->hasFrame = true;
    // Bytes 00 01 86 A0 give 100000. A packet shorter than the fixed header skips this and belongs
    // to no frame.
    param->frameTime = uint32_t(header[4]) << 24 | uint32_t(header[5]) << 16 | uint32_t(header[6]) << 8 | header[7];
  }
  param->socketId = static_cast<uint32_t>(socketId);
  socket->send(sample);
  publish();
}

void KZUDP::registerReceiver(int32_t socketId, IKZDataReceiver* receiver, uint16_t channelId) {
  if (KZUDPSocket* socket = getSocket(socketId)) socket->dispatcher().addReceiver(receiver, channelId);
}

void KZUDP::unRegisterReceiver(int32_t socketId, IKZDataReceiver* receiver, uint16_t channelId) {
  if (KZUDPSocket* socket = getSocket(socketId)) socket->dispatcher().removeReceiver(receiver, channelId);
}

void KZUDP::setAuthMode(const std::vector<uint8_t>& key, const int32_t* mode) {
  // Kept for sockets created later, while the loop below updates the existing ones. A null mode
  // leaves the current mode in force and changes only the key.
  _param.authKey = key;
  if (mode != nullptr) _param.authMode = *mode;
  const std::string keyText(key.begin(), key.end());
  for (auto& entry : _sockets) entry.second->setAuthMode(keyText, static_cast<uint32_t>(_param.authMode));
}

void KZUDP::resetRecvProcChain() {
  for (auto& entry : _sockets) entry.second->resetRecvChain();
}

bool KZUDP::getStatistics(int32_t socketId, KZUDPStatistics* statistics) {
  std::lock_guard<std::mutex> lock(_publishMutex);
  auto it = _publishedStatistics.find(socketId);
  if (it == _publishedStatistics.end()) return false;
  // With a null pointer the call only tells whether the socket has an entry.
  if (statistics != nullptr) *statistics = it->second;
  return true;
}

void KZUDP::updateDbaParam(KZUDPDBAParam param) {
  _dbaHandler.applyParam(param);
  publish();
}

void KZUDP::onDbaTimer(const KZUDPDBAInput* input) {
  DBA::IDBA* const core = _dbaHandler.core();
  if (input == nullptr || !_dbaHandler.started() || core == nullptr) return;
  // Must be read before the core gets the new counters, or there would be no old value to compare
  // with.
  const uint32_t before = core->getValue();

  DBA::ReceiveStatistics in;
  in.num = wordPair(*input, 0);
  in.lostNum = wordPair(*input, 2);
  in.size = wordPair(*input, 4);
  in.rrNumerator = wordPair(*input, 6);
  // The pairs do not follow each other without gaps: this one starts at word 10, and words 8 and 9
  // are not used here.
  in.rrDenominator = wordPair(*input, 10);
  in.rtt = input->words[31];
  in.jitter = input->words[12];
  in.qt = wordPair(*input, 14);
  in.qtNum = wordPair(*input, 16);
  in.time = wordPair(*input, 44);
  in.dbr = input->words[18];
  in.flag = input->words[42] != 0 || input->words[43] != 0;
  core->onReceiveStatistics(in);
  // Taken after the core has processed the input, so the loss used below and the published status
  // belong to this step.
  core->getStatistics(&_dbaSnapshot);

  const uint32_t loss = _dbaSnapshot.l;
  // The old value is raw and this one is compensated, so loss that alters the result counts as a
  // change even when the core's own bitrate stays the same.
  const uint32_t compensated = lossCompensatedBitrate(core->getValue(), loss);
  // A change the core reported since the last step (a lowered cap) is still
  // to be reported, even when this step leaves the bitrate where it was.
  _dbaHandler.setBitrateChanged(_dbaHandler.bitrateChanged() || before != compensated);
  if (_dbaHandler.bitrateChanged() && _dbaHandler.tmmbrMode()) {
    // The peer is sent the core's raw bitrate; only the owner's report below is loss compensated
    // and capped.
    _dbaHandler.sendTMMBR(core->getValue(), static_cast<uint16_t>(loss));
  }
  if (_dbaHandler.bitrateChanged()) {
    uint32_t report = lossCompensatedBitrate(_dbaHandler.currentBitrate(), loss);
    // A cap of 0 is no cap.
    const uint32_t cap = _dbaHandler.reportCap();
    // A report of 1200000 with a cap of 1000000 becomes 1000000; with a cap of 0 it stays 1200000.
    if (cap != 0 && cap < report) report = cap;
    _callback->onDbaRedvBitrate(report);
    // Cleared only after both the message and the report have tested it. Clearing it earlier would
    // lose the report.
    _dbaHandler.clearBitrateChanged();
  }
  publish();
}

void KZUDP::getDbaStatus(KZSERVICE::DBAStatusEx* status) {
  if (status == nullptr) return;
  std::lock_guard<std::mutex> lock(_publishMutex);
  *status = _publishedDbaStatus;
}

void KZUDP::setBitrate(int32_t socketId, uint32_t bitrate) {
  KZUDPSocket* socket = getSocket(socketId);
  if (socket != nullptr && socket->sendChain() != nullptr) socket->sendChain()->setBitrate(bitrate);
}

void KZUDP::setFecNum(int32_t socketId, uint16_t fecNum) {
  KZUDPSocket* socket = getSocket(socketId);
  if (socket != nullptr && socket->sendChain() != nullptr) socket->sendChain()->setFecNum(fecNum);
}

void KZUDP::sendDbaMessage(const KZUDPMessage& message) {
  for (auto& entry : _sockets) {
    // Only the first socket of type 1, in id order, sends the message, so it leaves once. Without
    // such a socket it is dropped.
    if (entry.second->getSocketParam().type == 1) {
      entry.second->sendMessage(message);
      return;
    }
  }
}

// Probing starts only if the wanted bitrate is above what all sockets together send now, or if the
// low byte of packed is not 0. With sockets sending 300000 and 250000, a probe at 500000 is
// refused unless it is windowed.
void KZUDP::enableProbe(uint32_t bitrate, uint32_t durationMs, uint32_t packed) {
  uint32_t actual = 0;
  for (auto& entry : _sockets) actual += static_cast<uint32_t>(entry.second->statistics().sendBitrate);
  const bool windowed = (packed & 0xFF) != 0;
  if (actual < bitrate || windowed) {
    // Limits the value before narrowing: 70000 becomes 65535, where a bare cast would give 4464.
    const uint16_t duration = durationMs > 0xFFFF ? 0xFFFF : static_cast<uint16_t>(durationMs);
    _probeBuilder.enableProbe(true, bitrate, duration, windowed);
  } else {
    _callback->log(0, "probe biterae lesss than actual p=%u, act=%u", bitrate, actual);
  }
}

void KZUDP::disableProbe() { _probeBuilder.enableProbe(false, 0, 0, false); }

// The type alone selects the cast, so a message must carry the type of its real class. Other types
// are ignored.
void KZUDP::onSocketMessage(const KZUDPMessage& message) {
  if (message.type == kKZUDPMsgProbeReq) {
    _dbaHandler.onDBR(static_cast<const KZProbeReqMessage&>(message));
  } else if (message.type == kKZUDPMsgTMMBR) {
    const auto& tmmbr = static_cast<const KZTMMBRMessage&>(message);
    _dbaHandler.onTMMBR(tmmbr.bitrate, tmmbr.contLost);
  }
}

// Joins the core's statistics from the last adaptation step with the handler's present bitrates,
// so the latter can be newer than the former.
KZSERVICE::DBAStatusEx KZUDP::dbaStatusNow() const {
  KZSERVICE::DBAStatusEx status;
  status.status = _dbaSnapshot;
  // The service's record names these by what it reads: the server bitrate
  // is non-zero once the endpoint knows an uplink, which is then the target.
  status.hasSendBitrate = _dbaHandler.serverBitrate();
  status.sendBitrate = _dbaHandler.uplinkTarget();
  status.recvBitrate = _dbaHandler.currentBitrate();
  status.lastMaxUplink = _dbaHandler.lastIndicationBitrate();
  return status;
}

void KZUDP::publish() {
  // Built before the lock is taken, which keeps the time short for which readers wait.
  const KZSERVICE::DBAStatusEx dbaStatus = dbaStatusNow();
  std::lock_guard<std::mutex> lock(_publishMutex);
  // Both maps are sorted by id, so one pass matches them. With sockets 1 and 3 and published
  // entries 1, 2 and 3, the inner loop steps over 2.
  auto out = _publishedStatistics.begin();
  for (auto& entry : _sockets) {
    while (out != _publishedStatistics.end() && out->first < entry.first) ++out;
    if (out != _publishedStatistics.end() && out->first == entry.first) out->second = entry.second->statistics();
  }
  _publishedDbaStatus = dbaStatus;
}

// Returns null for a null parameter or when the object cannot be allocated.
IKZUDP* createKZUDP(const KZUDPCreateParam* param) {
  if (param == nullptr) return nullptr;
  return new (std::nothrow) KZUDP(*param);
}

}  // namespace KZUDP
