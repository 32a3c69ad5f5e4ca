/*
 * Runs the RTCP side of one media session: it sends reports and feedback, and it parses what
 * arrives and hands it to the observers. onDataReady only filters a datagram and posts it; the
 * parsing and the statistics it changes run on the RTCP work queue, so the two sides share nothing
 * but atomics. _sendStatistics holds our own streams, _recvStatistics the peers that sent a sender
 * report, and _reportedOnly the counters of received streams without one. Outgoing packets all
 * pass through sendPacket, which encrypts them and picks the socket. open() must come before
 * sending, since sendPacket reads the socket, remote and tokens from there.
 */
#include "media_engine/src/Network/RTCPSession.h"

#include <algorithm>
#include <iterator>
#include <cinttypes>

#include "kzplat/src/Clock.h"
#include "kzplat/src/Log.h"
#include "kzplat/src/RTCSocket.h"
#include "kzplat/src/RTCSocketFactory.h"
#include "kzplat/src/Utils.h"
#include "media_engine/include/EngineConfig.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/include/RtcpWorkQueue.h"
#include "media_engine/src/Dump/DataDumper.h"
#include "media_engine/src/Network/NetSimulator.h"

namespace KZNW {
namespace {

const char* const kSessionLogTag = "ME";
const char* const kMediaTypeNames[] = {"Audio", "Video", "Content", "Unknown"};

KZPLAT::WorkQueue& rtcpQueue() { return RtcpWorkQueue::getInstance().getWorkQueue(); }

// The keepalive is exactly kKeepaliveSize zero bytes. It can't be mistaken for RTCP, whose first
// byte carries version 2 and so is never 0. The sender uses this test to leave keepalives out of
// the dump, the receiver to skip parsing.
bool isKeepaliveDatagram(const uint8_t* data, size_t size) {
  if (size != RTCPSession::kKeepaliveSize) return false;
  for (size_t i = 0; i < size; ++i)
    if (data[i] != 0) return false;
  return true;
}

// The middle 32 bits of a 32.32 NTP time: the compact form of LSR and DLSR.
uint32_t ntpMiddle(uint64_t ntp) { return static_cast<uint32_t>(ntp >> 16); }

// The receive counters a report block remembers between reports.
void rememberCounters(KZME::RTPStreamStatistics& remembered, const KZME::RTPStreamStatistics& current,
                      uint8_t fraction) {
  // These values are the baseline for the next report block, which carries only the loss since
  // this one. The s_ fields and r_ntpTimestamp come from the peer's sender report and must stay
  // untouched here.
  remembered.r_bytes = current.r_bytes;
  remembered.r_packets = current.r_packets;
  remembered.r_lostPackets = current.r_lostPackets;
  remembered.r_fecPkgNum = current.r_fecPkgNum;
  remembered.r_fecPkgLostNum = current.r_fecPkgLostNum;
  remembered.r_maxSeq = current.r_maxSeq;
  remembered.r_jitter = current.r_jitter;
  remembered.r_fractionLost = fraction;
}

// Fraction of `loss` in `expected` in 1/256, as a report block carries it:
// 0 for a negative loss (duplicates) or nothing expected, and at most 255,
// so that losing everything never wraps round to "nothing lost".
uint8_t fractionLost(int64_t loss, int64_t expected) {
  if (loss < 0 || expected <= 0) return 0;
  // 5 lost of 100 expected give 1280 / 100 = 12. All 100 lost give 256, which would become 0 in a
  // byte without the limit below.
  const int64_t fraction = (loss * 256) / expected;
  return static_cast<uint8_t>(std::min<int64_t>(fraction, 255));
}

// bitrate = mantissa << exponent, kept to 32 bits.
uint32_t tmmbBitrate(const RTCPTmmbEntry& entry) {
  // 1000 with exponent 10 gives 1,024,000 bit/s. Both callers let only exponents below 16 through,
  // so a 32-bit mantissa stays within the 64 bits of the shift and the result is then cut to 32.
  const uint64_t bitrate = uint64_t(entry.mantissa) << entry.exponent;
  return static_cast<uint32_t>(std::min<uint64_t>(bitrate, 0xFFFFFFFFu));
}

}  // namespace

RTCPSession::RTCPSession(const RTCPSessionParam& param, bool useSocks)
    : _useSocks(useSocks), _observers(this) {
  KZPLAT::log(kSessionLogTag, KZPLAT::kLogInfo, "construct RTCPSession:");
  // Log lines name the session even when its set-up fails.
  _param.name = param.name;
  _param.mediaType = param.mediaType;
}

// A failed socket set-up doesn't end the call: keys and the keepalive timer are still set, but
// _param keeps only the name and media type, so that a later update() can bring the session up.
// _param is taken over before setupKeepalive because that call sends a packet at once, and
// sendPacket reads the remote address, token and channel from _param.
void RTCPSession::open(const RTCPSessionParam& param) {
  if (!setupSocket(param)) {
    KZPLAT::log(kSessionLogTag, KZPLAT::kLogError, "RTCP %s %s, construct RTCPSession fail", name(),
                mediaTypeName());
    detach();
    releaseOwnSocket();
  }
  setupEncryption(param);
  if (_attached) _param = param;
  setupKeepalive(param.keepaliveInterval);
}

RTCPSession::~RTCPSession() {
  // Off the socket first: once that returned no delivery runs or starts, so
  // nothing can post a task for us after the removal below.
  detach();
  // The queue may still hold datagrams posted before detach() returned. They carry this object's
  // pointer and must go before its members do.
  rtcpQueue().removeTasksOf(this);
  cancelKeepalive();
  releaseOwnSocket();
}

const char* RTCPSession::mediaTypeName() const {
  const int32_t type = _param.mediaType;
  return kMediaTypeNames[type >= 0 && type < 3 ? type : 3];
}

// ---- socket

void RTCPSession::attach(KZPLAT::RTCSocket::RTCSocket* socket) {
  // _attachedViaSimulator records which way we were registered, because the simulator can be
  // switched on or off before detach() runs and the removal has to take the same way back.
  NetSimulator& simulator = NetSimulator::receiveSide();
  if (simulator.isEnabled()) {
    // False: the simulator serves another socket and left us on ours.
    _attachedViaSimulator = simulator.registerSocket(socket, this);
  } else {
    _attachedViaSimulator = false;
    socket->addReceiver(this);
  }
  _attached = socket;
}

// Harmless to call twice, since _attached is cleared at the end. It calls into _attached, which
// may be our own socket, so it has to run before releaseOwnSocket().
void RTCPSession::detach() {
  if (_attached == nullptr) return;
  if (_attachedViaSimulator) {
    NetSimulator::receiveSide().unregisterSocket(_attached, this);
  } else {
    // Also when the simulator was switched on meanwhile: it never had us.
    _attached->removeReceiver(this);
  }
  _attached = nullptr;
  _attachedViaSimulator = false;
}

// Call detach() first: _attached may point to this socket and isn't cleared here.
void RTCPSession::releaseOwnSocket() {
  if (_ownSocket == nullptr) return;
  KZPLAT::RTCSocket::RTCSocketFactory::getInstance().deleteSocket(_ownSocket);
  _ownSocket = nullptr;
}

// Brings the socket in line with param and is used for the first set-up, for updates, for a change
// of protocol and for a learned NAT address. An external socket replaces our own; otherwise the
// own socket is kept as long as its local address and port still fit. On failure it returns false
// with _param unchanged, though the old socket may already be gone.
bool RTCPSession::setupSocket(const RTCPSessionParam& param) {
  if (param.externalSocket != nullptr) {
    if (_attached != param.externalSocket) {
      detach();
      releaseOwnSocket();
      attach(param.externalSocket);
    }
  } else {
    if (param.localAddr.empty() || param.localPort == 0) {
      KZPLAT::log(kSessionLogTag, KZPLAT::kLogError, "RTCP %s %s, update media socket fail, inv addr", name(),
                  mediaTypeName());
      return false;
    }
    // A new local address or port needs a new socket. A new remote alone is set on the existing
    // one further down, so the local port stays the same for the peer.
    if (_ownSocket != nullptr &&
        (_ownSocket->getLocalIp() != param.localAddr || _ownSocket->getRequestedPort() != param.localPort)) {
      detach();
      releaseOwnSocket();
    }
    if (_ownSocket == nullptr) {
      detach();  // from an external socket we used until now
      KZPLAT::RTCSocketParam socketParam;
      socketParam.localIP = param.localAddr;
      socketParam.localPort = param.localPort;
      socketParam.recvWithMultipexId = param.channelIdEnabled;
      socketParam.protocol = _useTcp ? 1 : 0;
      // The proxy is used for UDP only; a TCP socket is made without it even when the session was
      // constructed with useSocks.
      socketParam.useSocks = _useSocks && !_useTcp;
      _ownSocket = KZPLAT::RTCSocket::RTCSocketFactory::getInstance().makeSocket(socketParam);
      if (_ownSocket == nullptr) {
        KZPLAT::log(kSessionLogTag, KZPLAT::kLogError, "RTCP %s %s, create media socket fail", name(),
                    mediaTypeName());
        return false;
      }
      _ownSocket->setRemote(param.remoteAddr, param.remotePort);
      KZPLAT::log(kSessionLogTag, KZPLAT::kLogInfo, "RTCPSession set dst, ip=%s, port=%u", param.remoteAddr.c_str(),
                  static_cast<unsigned>(param.remotePort));
      attach(_ownSocket);
    } else if (param.remoteAddr != _param.remoteAddr || param.remotePort != _param.remotePort) {
      _ownSocket->setRemote(param.remoteAddr, param.remotePort);
      KZPLAT::log(kSessionLogTag, KZPLAT::kLogInfo, "RTCPSession update dst, ip=%s, port=%u",
                  param.remoteAddr.c_str(), static_cast<unsigned>(param.remotePort));
    }
  }
  // Only what describes the socket and its addresses is stored. Tokens, keepalive interval and the
  // other settings are left to open() and update(), which take over the whole param once the
  // set-up has succeeded.
  _param.localAddr = param.localAddr;
  _param.localPort = param.localPort;
  _param.remoteAddr = param.remoteAddr;
  _param.remotePort = param.remotePort;
  _param.localChannelId = param.localChannelId;
  _param.remoteChannelId = param.remoteChannelId;
  _param.externalSocket = param.externalSocket;
  // Copies for onDataReady, which runs outside the work queue and must not read _param while it
  // changes here.
  _multiplexed.store(param.channelIdEnabled, std::memory_order_relaxed);
  _localChannelId.store(param.localChannelId, std::memory_order_relaxed);
  return true;
}

void RTCPSession::setupEncryption(const RTCPSessionParam& param) {
  // Each direction has its own token and therefore its own helper: _checker decrypts what arrives
  // with the rx token, _protector encrypts what leaves with the tx token. Mode and key are the
  // same for both. Whether a direction is encrypted at all is decided elsewhere, by an empty or
  // set token in _param.
  for (EncryptionUtil* util : {&_checker, &_protector}) {
    util->setCipherMode(EncryptionUtil::cipherModeForEncryptionMode(param.encryptionMode, util->getCipherMode()));
  }
  _checker.setKeys(param.encryptionKey, param.rxToken);
  _protector.setKeys(param.encryptionKey, param.txToken);
}

// An unchanged interval leaves the running timer alone, so frequent updates neither shift its
// phase nor send extra keepalives. A changed one restarts it, and 0 or less leaves it off.
void RTCPSession::setupKeepalive(int32_t interval) {
  if (interval != _keepaliveInterval) {
    _keepaliveInterval = interval;
    cancelKeepalive();
  }
  if (interval > 0 && _keepaliveTimer == nullptr) {
    _keepaliveTimer = KZPLAT_POST_TIMER(rtcpQueue(), static_cast<uint32_t>(interval), true, this,
                                        &RTCPSession::keepAliveTimerHandler);
    // The first keepalive doesn't wait for a whole interval, so a NAT on the way opens its mapping
    // right after the set-up.
    sendKeepaliveMessagePacket();
  }
}

void RTCPSession::cancelKeepalive() {
  if (_keepaliveTimer == nullptr) return;
  rtcpQueue().cancelTimer(_keepaliveTimer);
  _keepaliveTimer = nullptr;
}

void RTCPSession::update(const RTCPSessionParam& param) {
  KZPLAT::log(kSessionLogTag, KZPLAT::kLogInfo,
              "RTCP %s %s, update rtcp, old param: local=%s:%d remote=%s:%d cid=%u/%u keepalive=%d nat=%d", name(),
              mediaTypeName(), _param.localAddr.c_str(), _param.localPort, _param.remoteAddr.c_str(),
              _param.remotePort, static_cast<unsigned>(_param.localChannelId),
              static_cast<unsigned>(_param.remoteChannelId), _param.keepaliveInterval, _param.natEnabled ? 1 : 0);
  RTCPSessionParam wanted = param;
  // A learned NAT address wins over the one the caller passes. Otherwise each update would turn us
  // back to the signalled address, and the next datagram wouldn't correct it, because
  // onDataReadyImpl compares its source with _natAddr and would see no change.
  if (!_natAddr.empty()) {
    wanted.remoteAddr = _natAddr;
    wanted.remotePort = _natPort;
  }
  const bool socketOk = setupSocket(wanted);
  setupEncryption(wanted);
  setupKeepalive(wanted.keepaliveInterval);
  // Has to follow setupSocket, which finds a changed remote by comparing with the old _param. When
  // the socket failed, the old settings stay here although the keys and the keepalive interval
  // above are already the new ones.
  if (socketOk) _param = wanted;
  KZPLAT::log(kSessionLogTag, KZPLAT::kLogInfo,
              "RTCP %s %s, uupdate rtcp, new param: local=%s:%d remote=%s:%d cid=%u/%u keepalive=%d nat=%d", name(),
              mediaTypeName(), _param.localAddr.c_str(), _param.localPort, _param.remoteAddr.c_str(),
              _param.remotePort, static_cast<unsigned>(_param.localChannelId),
              static_cast<unsigned>(_param.remoteChannelId), _param.keepaliveInterval, _param.natEnabled ? 1 : 0);
}

// The choice is remembered even while a shared socket is in use, and applies to the next socket
// this session creates for itself.
void RTCPSession::setUseTcp(bool useTcp) {
  _useTcp = useTcp;
  // A shared socket is its owner's: not ours to release or replace.
  if (_param.externalSocket != nullptr) return;
  // Released on purpose before the set-up: setupSocket compares only addresses and ports, finds
  // them unchanged and would keep the socket of the old protocol.
  detach();
  releaseOwnSocket();
  // The set-up gives the new socket its remote whatever its protocol: a UDP
  // socket without one would send nowhere.
  if (setupSocket(_param)) {
    KZPLAT::log(kSessionLogTag, KZPLAT::kLogInfo, "RTCP %s %s, create media tcp socket success, proto type = %d",
                name(), mediaTypeName(), useTcp ? 1 : 0);
  } else {
    KZPLAT::log(kSessionLogTag, KZPLAT::kLogError, "RTCP %s %s, create media socket fail", name(), mediaTypeName());
  }
}

// ---- observers and statistics

void RTCPSession::addObserver(IRTCPSessionObserver* observer) { _observers.add(observer); }

void RTCPSession::removeObserver(IRTCPSessionObserver* observer) { _observers.remove(observer); }

// Forgets the streams of both directions and the open bitrate requests, but not the packet
// counters of dumpStatistics. Until the next sendReport with send statistics, ownSsrc() is 0, and
// a TMMBN for an earlier request finds no match.
void RTCPSession::resetStat() {
  _sendStatistics.clear();
  _recvStatistics.clear();
  _reportedOnly.clear();
  _receivedSsrcs.clear();
  _pendingTmmbr.clear();
}

// Feedback names the first known send stream as its sender. A session that only receives has none
// and signs with 0.
uint32_t RTCPSession::ownSsrc() const { return _sendStatistics.empty() ? 0 : _sendStatistics.begin()->first; }

// Cut to 32 bits, as the time-sync packets carry it. Only differences of such values are
// meaningful; they stay right when the clock wraps.
uint32_t RTCPSession::nowMs32() const { return static_cast<uint32_t>(KZPLAT::currentTimeMs()); }

uint64_t RTCPSession::ntpNow() const { return KZME::EngineConfig::getInstance().getNtpTime(); }

uint64_t RTCPSession::ntpAt(uint64_t timeMs) const { return KZME::EngineConfig::getInstance().getNtpTimeAt(timeMs); }

void RTCPSession::dumpStatistics() {
  // Logs what was counted since the previous call, not the totals; the snapshot at the end is the
  // base for the next line.
  std::array<uint64_t, kCounterCount> d;
  for (size_t i = 0; i < kCounterCount; ++i) d[i] = _counters[i] - _dumpedCounters[i];
  KZPLAT::log(kSessionLogTag, KZPLAT::kLogInfo,
              "RTCP send:rr=%" PRIu64 ",sr=%" PRIu64 ",nack=%" PRIu64 ",retrans=%" PRIu64 ",tmmbr=%" PRIu64
              ",fir=%" PRIu64 ",arr=%" PRIu64 ",ts=%" PRIu64 ",as=%" PRIu64 ",ms=%" PRIu64 "  recv:rr=%" PRIu64
              ",sr=%" PRIu64 ",,seds=%" PRIu64 ",bye=%" PRIu64 ",nack=%" PRIu64 ",tmmbr=%" PRIu64 ",tmmbn=%" PRIu64
              ",fir=%" PRIu64 ",arr=%" PRIu64 ",dbr=%" PRIu64 ",retrans=%" PRIu64 ",ts=%" PRIu64 ",ms=%" PRIu64
              ",ay=%" PRIu64 " type=%d, name=%s",
              d[kSentRr], d[kSentSr], d[kSentNack], d[kSentRetrans], d[kSentTmmbr], d[kSentFir], d[kSentArr],
              d[kSentTimeSync], d[kSentAudioSync], d[kSentMediaSync], d[kRecvRr], d[kRecvSr], d[kRecvSdes],
              d[kRecvBye], d[kRecvNack], d[kRecvTmmbr], d[kRecvTmmbn], d[kRecvFir], d[kRecvArr], d[kRecvDbr],
              d[kRecvRetrans], d[kRecvTimeSync], d[kRecvMediaSync], d[kRecvAudioSync], _param.mediaType, name());
  _dumpedCounters = _counters;
}

// ---- sending

int RTCPSession::sendPacket(const std::vector<uint8_t>& bytes, uint32_t ssrc) {
  KZPLAT::RTCSocket::RTCSocket* socket = _param.externalSocket;
  if (socket == nullptr) {
    socket = _ownSocket;
    if (socket == nullptr) {
      KZPLAT::log(kSessionLogTag, KZPLAT::kLogError, "RTCPSession send socket null");
      return -1;
    }
    if (_param.remoteAddr.empty() || _param.remoteAddr == "0.0.0.0" || _param.remotePort == 0) {
      KZPLAT::log(kSessionLogTag, KZPLAT::kLogWarning, "RTCP %s %s, invalid remote addr", name(), mediaTypeName());
      return -1;
    }
  }
  const uint32_t length = static_cast<uint32_t>(bytes.size());
  // The extra room is for protectRtcp, which lengthens the packet in place; that is why the used
  // size is read again for the send below.
  std::shared_ptr<KZPLAT::Sample> sample = KZME::createSample(length + EncryptionUtil::getReserve());
  if (!sample || !sample->writeData(0, bytes.data(), length)) return -1;
  sample->setUsedSize(length);

  if (!isKeepaliveDatagram(bytes.data(), bytes.size())) {
    KZME::DataDumper* dumper = KZME::DataDumper::getInstance(KZME::DumperSide_Vesk);
    if (dumper) {
      dumper->requestDump(sample, KZME::DumpType_RtcpOut,
                          KZME::DumpParam(ssrc, _param.localAddr, static_cast<uint16_t>(_param.localPort),
                                          _param.remoteAddr, static_cast<uint16_t>(_param.remotePort)));
    }
  }
  // Tells the keepalive tick that the session is not idle. It is set before encryption and
  // sending, so an attempt that fails there counts as traffic too.
  _sent = true;
  if (!_param.txToken.empty() && !_protector.protectRtcp(sample)) {
    KZPLAT::log(kSessionLogTag, KZPLAT::kLogError, "RTCPSession send pretect rtcp fail");
    return -1;
  }
  // The peer's channel id, which it compares with its own local one, as onDataReady does here.
  // Without channel ids the value stays empty.
  KZPLAT::Nullable<uint16_t> multiplexId;
  if (_param.channelIdEnabled) multiplexId = static_cast<uint16_t>(_param.remoteChannelId);
  return socket->send(sample->getData(), sample->getUsedSize(), _param.dscp, multiplexId);
}

namespace {

// The codec's standard packets serialise, its own feedback records write.
template <class Packet>
auto writePacket(Packet& packet, std::vector<uint8_t>& out, int) -> decltype(packet.write(out)) {
  return packet.write(out);
}
// The unnamed last argument only ranks the two overloads. The caller passes 0, an int, so the
// version with write() wins for a packet that has it; for others its return type doesn't compile,
// it drops out, and this one is chosen through the conversion to long.
template <class Packet>
int writePacket(Packet& packet, std::vector<uint8_t>& out, long) {
  return packet.serialize(out);
}

}  // namespace

template <class Packet>
void RTCPSession::sendOne(Packet& packet, uint32_t dumpSsrc, Counter counter) {
  // The buffer is shared by the senders to save an allocation per packet. sendPacket copies the
  // bytes, so it is free again on return. A packet that can't be written is dropped, and only a
  // successful send is counted; kCounterCount stands for no counter at all.
  _packetBuffer.clear();
  if (writePacket(packet, _packetBuffer, 0) < 0) return;
  if (sendPacket(_packetBuffer, dumpSsrc) >= 0 && counter != kCounterCount) count(counter);
}

bool RTCPSession::fillReportBlock(uint32_t ssrc, const KZME::RTPStreamStatistics& current, RTCPReportBlock* block) {
  // The entry of the stream's own last SR; a stream whose sender has sent no
  // SR borrows the LSR and SR arrival of the first sender we know, but keeps
  // its counters apart so that the lender's next block stays its own.
  KZME::RTPStreamStatistics* remembered = nullptr;
  // Two sources are needed: `remembered` gives the counters of this stream's previous block,
  // `lastSr` the sender report to which LSR and the delay refer. Normally both are the same entry.
  const KZME::RTPStreamStatistics* lastSr = nullptr;
  auto own = _recvStatistics.find(ssrc);
  if (own != _recvStatistics.end()) {
    remembered = &own->second;
    lastSr = &own->second;
  } else if (_recvStatistics.empty()) {
    KZPLAT::log(kSessionLogTag, KZPLAT::kLogWarning, "RTCP %s %s, skip rr, an no sr ssrc=%d", name(),
                mediaTypeName(), static_cast<int>(ssrc));
    return false;
  } else {
    lastSr = &_recvStatistics.begin()->second;
    // The first use creates an empty entry, so the first block covers everything since the stream
    // began. noteReceivedStreams drops it when the stream ends, and handleSr moves it over when a
    // sender report arrives.
    remembered = &_reportedOnly[ssrc];
  }

  // Take 100 to 190 packets received and 5 to 15 lost: 10 lost of 100 expected, a fraction of 25.
  // If FEC lost 12 of 40 in the same time, its 12 exceeds the 10 and the block carries 12 * 256 /
  // 40 = 76. The counts decide, not the ratios. The cast to signed keeps a falling loss count
  // negative, and fractionLost turns that into 0.
  const int64_t lost1 = static_cast<int64_t>(current.r_lostPackets - remembered->r_lostPackets);
  const int64_t expected1 = static_cast<int64_t>(current.r_packets - remembered->r_packets) + lost1;
  const int64_t lost2 = static_cast<int64_t>(current.r_fecPkgLostNum - remembered->r_fecPkgLostNum);
  const int64_t expected2 = static_cast<int64_t>(current.r_fecPkgNum - remembered->r_fecPkgNum) + lost2;
  const bool fecWorse = lost2 > lost1;
  const uint8_t fraction = fractionLost(fecWorse ? lost2 : lost1, fecWorse ? expected2 : expected1);

  block->ssrc = ssrc;
  block->fractionLost = fraction;
  // The total counts media packets only, also when the fraction above was taken from FEC.
  block->cumulativeLost = static_cast<int32_t>(current.r_lostPackets);
  block->extendedHighestSeq = current.r_maxSeq;
  block->jitter = current.r_jitter;
  block->lastSr = ntpMiddle(lastSr->s_ntpTimestamp);
  // Time since that sender report arrived, in 1/65536 s: 1.5 s become 98,304. The peer subtracts
  // it to get the round trip without our holding time.
  block->delaySinceLastSr = ntpMiddle(ntpNow() - lastSr->r_ntpTimestamp);
  // Last, because the differences above need the old counters. From here on the block counts as
  // sent; a second call with the same statistics would report no loss.
  rememberCounters(*remembered, current, fraction);
  return true;
}

// Adds one chunk per send stream behind the reports already in the buffer. A session without send
// streams adds nothing, and its receiver report goes out alone.
void RTCPSession::appendSdes(std::vector<uint8_t>& out) {
  if (_sendStatistics.empty()) return;
  SourceDescriptionMessagePacket sdes;
  for (const auto& entry : _sendStatistics) sdes.chunks.push_back({entry.first, entry.second.cname});
  sdes.serialize(out);
}

// The received SSRCs are noted first, so that the pruning knows which senders belong to live
// streams before any block is filled from their entries.
void RTCPSession::sendReport(const RtpStatisticsMap& sendStatistics, const RtpStatisticsMap& recvStatistics) {
  noteReceivedStreams(recvStatistics);
  sendReports(sendStatistics, recvStatistics);
}

void RTCPSession::noteReceivedStreams(const RtpStatisticsMap& recvStatistics) {
  // Rebuilt from each report. Until the next one, handleSr and the pruning judge by this set which
  // senders we receive media from.
  _receivedSsrcs.clear();
  for (const auto& entry : recvStatistics) _receivedSsrcs.insert(entry.first);
  // Counters remembered for a stream we no longer receive have no use.
  for (auto it = _reportedOnly.begin(); it != _reportedOnly.end();) {
    it = _receivedSsrcs.count(it->first) ? std::next(it) : _reportedOnly.erase(it);
  }
  pruneOtherSenders(kMaxOtherSenders);
}

// Limits the senders we hear reports from but receive no media from. Those silent for longer than
// kOtherSenderIdleMs go first; if more than `keep` are left, the oldest follow one by one. Streams
// we receive are neither counted nor removed. sendReport and handleSr both come through here.
void RTCPSession::pruneOtherSenders(size_t keep) {
  const uint64_t now = ntpNow();
  // Milliseconds to 32.32 fixed point: 1000 ms become 1 << 32, one second. The shift comes before
  // the division so that fractions of a second survive.
  const uint64_t idle = (uint64_t(kOtherSenderIdleMs) << 32) / 1000;
  size_t others = 0;
  for (auto it = _recvStatistics.begin(); it != _recvStatistics.end();) {
    if (_receivedSsrcs.count(it->first)) {
      ++it;
    } else if (now - it->second.r_ntpTimestamp > idle) {
      it = _recvStatistics.erase(it);
    } else {
      ++others;
      ++it;
    }
  }
  // A peer naming ever new SSRCs in its SRs keeps no more than `keep` of
  // them; the ones whose last SR is oldest go first.
  while (others > keep) {
    auto oldest = _recvStatistics.end();
    for (auto it = _recvStatistics.begin(); it != _recvStatistics.end(); ++it) {
      if (_receivedSsrcs.count(it->first)) continue;
      if (oldest == _recvStatistics.end() || it->second.r_ntpTimestamp < oldest->second.r_ntpTimestamp) oldest = it;
    }
    uint64_t heldBack = 0;
    if (_senderLog.allow(KZPLAT::currentTimeMs(), &heldBack)) {
      KZPLAT::log(kSessionLogTag, KZPLAT::kLogWarning,
                  "RTCP %s %s, too many senders, forget ssrc=%u (%" PRIu64 " more since the last line)", name(),
                  mediaTypeName(), static_cast<unsigned>(oldest->first), heldBack);
    }
    _recvStatistics.erase(oldest);
    --others;
  }
}

// Spreads the blocks over as many packets as they need within one datagram, because a report's
// count field has only five bits. The first is the given sender report or, without one, a receiver
// report; the rest go into further receiver reports. That first packet is written even with no
// blocks, as a compound packet has to start with a report. After false, `out` may hold a part and
// must not be sent.
bool RTCPSession::appendReports(std::vector<uint8_t>& out, SenderReportMessagePacket* sr, uint32_t reporter,
                                const std::vector<RTCPReportBlock>& blocks) {
  size_t next = std::min(blocks.size(), kMaxBlocksPerReport);
  if (sr != nullptr) {
    sr->reportBlocks.assign(blocks.begin(), blocks.begin() + next);
    if (sr->serialize(out) < 0) return false;
  } else {
    ReceiverReportMessagePacket rr;
    rr.ssrc = reporter;
    rr.reportBlocks.assign(blocks.begin(), blocks.begin() + next);
    if (rr.serialize(out) < 0) return false;
  }
  while (next < blocks.size()) {
    const size_t end = std::min(blocks.size(), next + kMaxBlocksPerReport);
    ReceiverReportMessagePacket rr;
    rr.ssrc = reporter;
    rr.reportBlocks.assign(blocks.begin() + next, blocks.begin() + end);
    if (rr.serialize(out) < 0) return false;
    next = end;
  }
  return true;
}

std::vector<RTCPReportBlock> RTCPSession::fillReportBlocks(const RtpStatisticsMap& recvStatistics) {
  // Filling a block refreshes the counters it remembers: once per round, or
  // every report after the first would see no loss.
  std::vector<RTCPReportBlock> blocks;
  for (const auto& entry : recvStatistics) {
    RTCPReportBlock block;
    if (fillReportBlock(entry.first, entry.second, &block)) {
      blocks.push_back(block);
    } else {
      KZPLAT::log(kSessionLogTag, KZPLAT::kLogWarning, "RTCP %s %s, fill rr fail ssrc=%d", name(), mediaTypeName(),
                  static_cast<int>(entry.first));
    }
  }
  return blocks;
}

// Used for streams we only receive and for the keepalive of a sender that fell silent. An empty
// block list is fine and gives a report that only shows we are alive.
void RTCPSession::sendReceiverReport(const std::vector<RTCPReportBlock>& blocks) {
  _packetBuffer.clear();
  const uint32_t reporter = ownSsrc();
  if (!appendReports(_packetBuffer, nullptr, reporter, blocks)) return;
  appendSdes(_packetBuffer);
  if (sendPacket(_packetBuffer, reporter) >= 0) count(kSentRr);
}

void RTCPSession::sendReports(const RtpStatisticsMap& sendStatistics, const RtpStatisticsMap& recvStatistics) {
  // Filled once and repeated in the sender report of each stream below, since a second filling
  // would find no new loss.
  const std::vector<RTCPReportBlock> blocks = fillReportBlocks(recvStatistics);
  if (sendStatistics.empty()) {
    if (blocks.empty()) {
      KZPLAT::log(kSessionLogTag, KZPLAT::kLogWarning, "RTCP %s %s, no rr needs send", name(), mediaTypeName());
      return;
    }
    sendReceiverReport(blocks);
    return;
  }

  // Every stream is known before the first datagram, so that each carries
  // the same SDES chunks.
  for (const auto& entry : sendStatistics) {
    auto it = _sendStatistics.find(entry.first);
    if (it == _sendStatistics.end()) {
      _sendStatistics[entry.first] = entry.second;
    } else {
      // Only the four send fields are refreshed. Replacing the entry would wipe what the peer
      // reported about this stream (loss, jitter, round trip, FIR number) and the cname it was
      // first announced with.
      it->second.s_bytes = entry.second.s_bytes;
      it->second.s_packets = entry.second.s_packets;
      it->second.s_rtpTimestamp = entry.second.s_rtpTimestamp;
      it->second.s_ntpTimestamp = entry.second.s_ntpTimestamp;
    }
  }
  for (const auto& entry : sendStatistics) {
    uint64_t ntp = entry.second.s_ntpTimestamp;
    uint32_t rtp = entry.second.s_rtpTimestamp;
    // The far end takes the report's time for the moment it left: the time
    // the report waited since the statistics were read (on a busy host,
    // hundreds of ms on this queue) would count in the round trip it
    // answers with. Both times move together, so lip sync keeps its pair.
    const uint64_t now = ntpNow();
    // If a report waited 200 ms, a 90 kHz stream moves its RTP time on by 18,000 along with 200 ms
    // of NTP time. Whole milliseconds are used so that both steps describe the same span. A stream
    // with clock 0 keeps the times it was read with.
    if (entry.second.s_rtpClockKhz != 0 && now > ntp) {
      const uint64_t waitedMs = (now - ntp) / KZME::EngineConfig::kNtpUnitsPerMs;
      ntp += waitedMs * KZME::EngineConfig::kNtpUnitsPerMs;
      rtp += static_cast<uint32_t>(waitedMs * entry.second.s_rtpClockKhz);
      // The stored entry gets the times that really went out, so observers see the same pair as
      // the peer.
      KZME::RTPStreamStatistics& kept = _sendStatistics[entry.first];
      kept.s_ntpTimestamp = ntp;
      kept.s_rtpTimestamp = rtp;
    }
    SenderReportMessagePacket sr;
    sr.senderInfo.ssrc = entry.first;
    sr.senderInfo.ntpMsw = static_cast<uint32_t>(ntp >> 32);
    sr.senderInfo.ntpLsw = static_cast<uint32_t>(ntp);
    sr.senderInfo.rtpTimestamp = rtp;
    // The report has 32-bit fields, so both totals wrap there while the statistics go on counting
    // in full.
    sr.senderInfo.packetCount = static_cast<uint32_t>(entry.second.s_packets);
    sr.senderInfo.octetCount = static_cast<uint32_t>(entry.second.s_bytes);
    _packetBuffer.clear();
    if (!appendReports(_packetBuffer, &sr, entry.first, blocks)) continue;
    appendSdes(_packetBuffer);
    if (sendPacket(_packetBuffer, entry.first) >= 0) count(kSentSr);
  }
}

// Packs sequence numbers into pairs of a first number and a 16-bit mask for the 16 that follow it.
// Generic NACK and the retransmission request use the same pairs and differ only in the packet
// around them and the counter.
void RTCPSession::sendNackPairs(uint32_t mediaSsrc, const std::vector<uint16_t>& seqs, bool retransmission) {
  if (seqs.empty()) {
    KZPLAT::log(kSessionLogTag, KZPLAT::kLogWarning,
                retransmission ? "RTCP %s %s, send rtp lost feedback invalid param"
                               : "RTCP %s %s, send nack fail, invalid param",
                name(), mediaTypeName());
    return;
  }
  // The packing needs ascending order, which the caller need not provide. Numbers on both sides of
  // the wrap, such as 65535 and 0, simply land in two pairs.
  std::vector<uint16_t> sorted(seqs);
  std::sort(sorted.begin(), sorted.end());
  std::vector<RTCPNackPair> pairs;
  RTCPNackPair pair{sorted[0], 0};
  // 100, 101, 103 and 120 give the pair 100 with bits 0 and 2 set, mask 0x0005; 120 is 20 away,
  // more than the mask reaches, and opens a second pair. A duplicate has distance 0 and is
  // skipped.
  for (size_t i = 1; i < sorted.size(); ++i) {
    const int d = int(sorted[i]) - int(pair.pid);
    if (d <= 0) continue;
    if (d > 16) {
      pairs.push_back(pair);
      pair = RTCPNackPair{sorted[i], 0};
    } else {
      pair.blp = static_cast<uint16_t>(pair.blp | (1u << (d - 1)));
    }
  }
  pairs.push_back(pair);

  if (retransmission) {
    RetransReqFeedbackPacket packet;
    packet.senderSsrc = ownSsrc();
    packet.mediaSsrc = mediaSsrc;
    packet.pairs = std::move(pairs);
    sendOne(packet, mediaSsrc, kSentRetrans);
  } else {
    GenericNACKMessagePacket packet;
    packet.senderSsrc = ownSsrc();
    packet.mediaSsrc = mediaSsrc;
    packet.pairs = std::move(pairs);
    sendOne(packet, mediaSsrc, kSentNack);
  }
}

void RTCPSession::sendNACKFeedback(uint32_t mediaSsrc, const std::vector<uint16_t>& seqs) {
  sendNackPairs(mediaSsrc, seqs, false);
}

void RTCPSession::sendRetransReq(uint32_t mediaSsrc, const std::vector<uint16_t>& seqs) {
  sendNackPairs(mediaSsrc, seqs, true);
}

void RTCPSession::sendTMMBRFeedback(uint32_t ssrc, uint32_t bitrate, uint16_t overhead) {
  TMMBRMessagePacket packet;
  packet.senderSsrc = ownSsrc();
  packet.mediaSsrc = 0;
  RTCPTmmbEntry entry;
  entry.ssrc = ssrc;
  entry.exponent = 10;
  // Rounds down to a multiple of 1024: 1,000,000 bit/s become 976 and reach the peer as 999,424.
  // The fixed exponent of 10 stays below the 16 at which the receiving side stops converting.
  entry.mantissa = bitrate / 1024;
  entry.overhead = overhead;
  packet.entries.push_back(entry);
  // Kept until a TMMBN repeats exactly this entry. A newer request for the same SSRC replaces it,
  // so the answer to the older one no longer matches.
  _pendingTmmbr[ssrc] = entry;
  sendOne(packet, ssrc, kSentTmmbr);
}

void RTCPSession::sendFIRFeedback(const std::vector<uint32_t>& ssrcs) {
  FIRMessagePacket packet;
  packet.senderSsrc = ownSsrc();
  packet.mediaSsrc = 0;
  std::string listed;
  for (uint32_t ssrc : ssrcs) {
    RTCPFirEntry entry;
    entry.ssrc = ssrc;
    auto it = _recvStatistics.find(ssrc);
    if (it != _recvStatistics.end()) {
      // Each request takes the next number, because a FIR with an unchanged number counts as a
      // repeat of the same request. The byte wraps from 255 to 0.
      entry.sequence = static_cast<uint8_t>(it->second.r_lastFirSeq++);
    } else if (_recvStatistics.empty()) {
      KZPLAT::log(kSessionLogTag, KZPLAT::kLogWarning, "RTCP %s %s, send fir, ssrc=%d, no sr yet", name(),
                  mediaTypeName(), static_cast<int>(ssrc));
      entry.sequence = 0;
    } else {
      // A stream whose sender has sent no report borrows the first known sender's number and
      // advances it, much as fillReportBlock borrows its times.
      entry.sequence = static_cast<uint8_t>(_recvStatistics.begin()->second.r_lastFirSeq++);
    }
    packet.entries.push_back(entry);
    listed += std::to_string(ssrc);
    listed += ' ';
  }
  sendOne(packet, ssrcs.empty() ? 0 : ssrcs[0], kSentFir);
  KZPLAT::log(kSessionLogTag, KZPLAT::kLogInfo, "RTCP %s %s, send fir %s", name(), mediaTypeName(), listed.c_str());
}

void RTCPSession::sendARRFeedback(uint32_t mediaSsrc, uint8_t mainPkgLevel, uint8_t redundantPkgLevel, uint8_t count,
                                  uint8_t maxRedundantNum, uint8_t ptimeLevel, uint16_t extraLevel) {
  // These are the ranges the callers have to keep; nothing is clamped here.
  KZPLAT_ASSERT(count <= 4 && redundantPkgLevel <= 15 && mainPkgLevel <= 15 && extraLevel <= 3);
  ARRRequestFeedbackPacket packet;
  packet.senderSsrc = ownSsrc();
  packet.mediaSsrc = mediaSsrc;
  // The braces fill ARRFields by position, and its order differs from the parameters: count comes
  // first, then the two levels.
  static_cast<ARRFields&>(packet) = {count, mainPkgLevel, redundantPkgLevel, maxRedundantNum, ptimeLevel, extraLevel};
  sendOne(packet, mediaSsrc, kSentArr);
}

void RTCPSession::sendARRAckFeedback(uint32_t mediaSsrc, uint8_t mainPkgLevel, uint8_t redundantPkgLevel,
                                     uint8_t count, uint8_t maxRedundantNum, uint8_t /*ptimeLevel*/,
                                     uint16_t /*extraLevel*/) {
  KZPLAT_ASSERT(count <= 4 && redundantPkgLevel <= 15 && mainPkgLevel <= 15);
  ARRAckFeedbackPacket packet;
  packet.senderSsrc = ownSsrc();
  packet.mediaSsrc = mediaSsrc;
  // The acknowledgement carries no ptime or extra level.
  static_cast<ARRFields&>(packet) = {count, mainPkgLevel, redundantPkgLevel, maxRedundantNum, 0, 0};
  sendOne(packet, mediaSsrc, kCounterCount);  // not counted
}

void RTCPSession::sendDBRRequest(uint8_t dbrType, uint16_t sequence, uint16_t bitrate, uint16_t duration,
                                 bool flag) {
  DBRFeedbackPacket packet;
  packet.dbrType = dbrType;
  packet.sequence = sequence;
  packet.bitrate = bitrate;
  packet.duration = duration;
  packet.flag = flag;
  sendOne(packet, 0, kSentDbr);
}

void RTCPSession::sendTimeSyncRequest(uint16_t identifier, uint32_t t0) {
  TimeSyncFeedbackPacket packet;
  // Type 0 asks, type 1 is the answer that handleTimeSync builds from it, and type 2 carries the
  // audio sync map instead of a measurement.
  packet.timeSyncType = 0;
  packet.identifier = identifier;
  packet.t0 = t0;
  sendOne(packet, 0, kSentTimeSync);
}

void RTCPSession::sendAudioSyncMap(uint16_t identifier, uint32_t value, const std::map<uint32_t, uint32_t>& syncMap) {
  TimeSyncFeedbackPacket packet;
  packet.timeSyncType = 2;
  packet.identifier = identifier;
  packet.value = value;
  packet.syncMap = syncMap;
  sendOne(packet, 0, kSentAudioSync);
}

void RTCPSession::sendMediaSync(uint32_t mediaSsrc, uint32_t value, uint8_t byteValue) {
  MediaSyncFeedbackPacket packet;
  packet.senderSsrc = ownSsrc();
  packet.mediaSsrc = mediaSsrc;
  packet.value = value;
  packet.byteValue = byteValue;
  sendOne(packet, mediaSsrc, kSentMediaSync);
}

// Acts only if nothing left since the previous tick. Before the first sender report it sends the
// zero datagram; with known send streams it sends a receiver report instead, so the peer also gets
// fresh loss figures.
void RTCPSession::sendKeepaliveMessagePacket() {
  if (!_sent) {
    if (_sendStatistics.empty()) {
      const std::vector<uint8_t> zeros(kKeepaliveSize, 0);
      if (sendPacket(zeros, 0) >= 0) count(kSentKeepalive);
    } else {
      // Nothing was sent for a whole tick: our streams stopped sending. A
      // sender report now could only repeat the last one's time, which the
      // far end takes for the time it left: the round trip it then gave us
      // counted the whole tick and more, 5 s at least. A receiver report
      // leaves the far end's last sender report, and the delay since it,
      // true. Filling the blocks refreshes the map they are filled from: a
      // copy.
      const RtpStatisticsMap recv = _recvStatistics;
      sendReceiverReport(fillReportBlocks(recv));
    }
  }
  // Also clears the mark that sendPacket has just set for the keepalive itself. Left set, it would
  // pass for traffic and every second tick of an idle session would stay silent.
  _sent = false;
}

void RTCPSession::keepAliveTimerHandler() { sendKeepaliveMessagePacket(); }

// ---- receiving

bool RTCPSession::onDataReady(const std::shared_ptr<KZPLAT::Sample>& datagram, const std::string& fromIp,
                              uint16_t fromPort, const KZPLAT::Nullable<uint16_t>& multiplexId) {
  // Runs on the thread that delivers the datagram, so it may touch only the atomics. False means
  // that the datagram was not taken.
  if (!datagram) return false;
  // With channel ids several sessions can share a socket; a datagram with no id or a foreign one
  // is not ours.
  if (_multiplexed.load(std::memory_order_relaxed) &&
      (multiplexId.isEmpty() || multiplexId.value() != _localChannelId.load(std::memory_order_relaxed))) {
    return false;
  }
  // What a peer sends must not pile up behind a busy queue.
  if (_queuedDatagrams.fetch_add(1, std::memory_order_relaxed) >= kMaxQueuedDatagrams) {
    // The slot was claimed before the test, so threads arriving together can't all pass on the
    // same old count. A refused datagram gives its slot back.
    _queuedDatagrams.fetch_sub(1, std::memory_order_relaxed);
    _droppedDatagrams.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  KZPLAT_POST(rtcpQueue(), false, this, &RTCPSession::onQueuedDatagram, datagram, fromIp, fromPort);
  return true;
}

void RTCPSession::onQueuedDatagram(std::shared_ptr<KZPLAT::Sample> datagram, std::string fromIp, uint16_t fromPort) {
  // The slot is freed before the handling, so the limit counts waiting datagrams only.
  _queuedDatagrams.fetch_sub(1, std::memory_order_relaxed);
  // One line per burst of drops: the next datagram handled reports them.
  const uint64_t dropped = _droppedDatagrams.exchange(0, std::memory_order_relaxed);
  if (dropped > 0) {
    KZPLAT::log(kSessionLogTag, KZPLAT::kLogWarning, "RTCP %s %s, %" PRIu64 " datagrams dropped, queue full", name(),
                mediaTypeName(), dropped);
  }
  onDataReadyImpl(std::move(datagram), std::move(fromIp), fromPort);
}

void RTCPSession::onDataReadyImpl(std::shared_ptr<KZPLAT::Sample> datagram, std::string fromIp, uint16_t fromPort) {
  _recvDatagrams.fetch_add(1, std::memory_order_relaxed);
  const auto* received = dynamic_cast<const KZPLAT::RTCSocket::RtpBufferParam*>(datagram->getParam());
  // The socket's receive time is preferred, because the wait on the work queue would otherwise
  // count in the round trip and in the delay we report. A missing or zero stamp falls back to the
  // current time.
  const uint64_t arrivalMs = received && received->recvTime != 0 ? received->recvTime : KZPLAT::currentTimeMs();
  const uint64_t arrivalNtp = ntpAt(arrivalMs);

  // Comes before anything else is read from the datagram. With a token set, only a datagram that
  // passes may change the remote address below or reach a parser.
  if (!_param.rxToken.empty() && !_checker.unprotectRtcp(datagram)) {
    KZPLAT::log(kSessionLogTag, KZPLAT::kLogError, "rtcp auth fail");
    return;
  }

  if (_param.natEnabled && fromIp != _natAddr && fromPort != _natPort) {
    KZPLAT::log(kSessionLogTag, KZPLAT::kLogInfo, "RTCPSession udpate NAT ip=%s, port=%u", fromIp.c_str(),
                static_cast<unsigned>(fromPort));
    _natAddr = fromIp;
    _natPort = fromPort;
    // setupSocket gets a changed copy and points the socket and _param at the source address.
    // _natAddr and _natPort keep it apart from _param, so that update() can restore it later.
    RTCPSessionParam learned = _param;
    learned.remoteAddr = fromIp;
    learned.remotePort = fromPort;
    setupSocket(learned);
  }

  const uint8_t* data = datagram->getData();
  const size_t size = datagram->getUsedSize();
  // Tested after the NAT step, so a bare keepalive is enough to teach us a new address.
  if (isKeepaliveDatagram(data, size)) return;

  std::set<uint32_t> ssrcs;
  size_t pos = 0;
  // A datagram can hold several packets back to back. Each round reads one header, hands the
  // packet to its handler together with all the bytes left, and moves on by its length. The
  // handlers also collect the SSRCs they meet for the dump at the end.
  while (pos < size) {
    const uint8_t* packet = data + pos;
    const size_t left = size - pos;
    RTCPHeader header;
    if (header.parse(packet, left) < 0) {
      KZPLAT::log(kSessionLogTag, KZPLAT::kLogWarning, "RTCP %s %s, rtcp parse recv packet fail", name(),
                  mediaTypeName());
      break;
    }
    int consumed = 0;
    Handled result;
    switch (header.packetType) {
      case kRtcpSr:
        result = handleSr(packet, left, ssrcs, &consumed, arrivalNtp);
        break;
      case kRtcpRr:
        result = handleRr(packet, left, ssrcs, &consumed, arrivalNtp);
        break;
      case kRtcpSdes:
        result = handleSdes(packet, left, ssrcs, &consumed);
        break;
      case kRtcpBye:
        result = handleBye(packet, left, ssrcs, &consumed);
        break;
      case kRtcpRtpFb:
        // In feedback packets the header's count field holds the message format instead of a
        // number of entries, so it selects the handler here.
        if (header.count == kRtcpFmtNack) result = handleNack(packet, left, ssrcs, &consumed);
        else if (header.count == kRtcpFmtTmmbr) result = handleTmmbr(packet, left, ssrcs, &consumed);
        else if (header.count == kRtcpFmtTmmbn) result = handleTmmbn(packet, left, ssrcs, &consumed);
        else result = skipPacket(packet, left, &consumed);
        break;
      case kRtcpPsFb:
        if (header.count == kRtcpFmtFir) result = handleFir(packet, left, ssrcs, &consumed);
        else if (header.count == kRtcpFmtAppFeedback)
          result = handleAppFeedback(packet, left, ssrcs, &consumed, arrivalMs);
        else result = skipPacket(packet, left, &consumed);
        break;
      default:
        result = skipPacket(packet, left, &consumed);
        break;
    }
    // After a failed packet the start of the next one can't be relied on, so the rest of the
    // datagram is left. What earlier packets changed stays in force.
    if (result == Handled::kFailed) {
      KZPLAT::log(kSessionLogTag, KZPLAT::kLogError, "RTCP %s %s, rtcp handle recv packet fail", name(),
                  mediaTypeName());
      break;
    }
    // A parser may stop short of the declared length (a profile extension
    // behind the report blocks, a sync map longer than its count says): the
    // next packet begins where the declared length ends.
    const size_t advance = std::max<size_t>(static_cast<size_t>(consumed), header.length);
    // No progress would loop for ever, and a length beyond the remaining bytes would leave the
    // buffer.
    if (advance == 0 || advance > left) break;
    pos += advance;
  }

  KZME::DataDumper* dumper = KZME::DataDumper::getInstance(KZME::DumperSide_Vesk);
  if (dumper) {
    std::vector<uint32_t> ids(ssrcs.begin(), ssrcs.end());
    // A datagram that named no stream is filed under SSRC 0 instead of being lost from the dump.
    if (ids.empty()) ids.push_back(0);
    dumper->requestDump(datagram, KZME::DumpType_RtcpIn,
                        KZME::DumpParam(ids, fromIp, fromPort, _param.localAddr,
                                        static_cast<uint16_t>(_param.localPort)));
  }
}

template <class Packet>
bool RTCPSession::parsePacket(Packet& packet, const uint8_t* data, size_t size, int* consumed, const char* what) {
  *consumed = packet.parse(data, size);
  // Leaves the number of bytes read in *consumed for the loop in onDataReadyImpl; a negative value
  // means failure. A null `what` keeps this function's own log line away, and the loop still logs
  // the failure.
  if (*consumed >= 0) return true;
  if (what) {
    KZPLAT::log(kSessionLogTag, KZPLAT::kLogError, "RTCP %s %s, parse rtcp %s packet fail", name(), mediaTypeName(),
                what);
  }
  return false;
}

// Steps over a packet type or format we don't handle, so that those behind it are still read. It
// fails only when the header is unreadable or declares more than is left, as then there is no next
// position.
RTCPSession::Handled RTCPSession::skipPacket(const uint8_t* data, size_t size, int* consumed) {
  RTCPHeader header;
  if (header.parse(data, size) < 0) {
    KZPLAT::log(kSessionLogTag, KZPLAT::kLogError, "RTCP %s %s, parse rtcp header fail", name(), mediaTypeName());
    return Handled::kFailed;
  }
  if (header.length > size) {
    KZPLAT::log(kSessionLogTag, KZPLAT::kLogError, "RTCP %s %s, inv rtcp len=%zu, exp=%u", name(), mediaTypeName(),
                size, header.length);
    return Handled::kFailed;
  }
  // Only the skipped packet, cut short, and not for every one of a
  // datagram of tiny packets.
  uint64_t heldBack = 0;
  if (_skipLog.allow(KZPLAT::currentTimeMs(), &heldBack)) {
    const std::string dump = KZPLAT::hexDump(data, std::min<size_t>(header.length, kSkippedDumpBytes));
    if (heldBack == 0) {
      KZPLAT::log(kSessionLogTag, KZPLAT::kLogInfo, "RTCP %s %s, rtcp skip unsupported packet %u, %s", name(),
                  mediaTypeName(), static_cast<unsigned>(header.packetType), dump.c_str());
    } else {
      KZPLAT::log(kSessionLogTag, KZPLAT::kLogInfo,
                  "RTCP %s %s, rtcp skip unsupported packet %u, %s (%" PRIu64 " more since the last line)", name(),
                  mediaTypeName(), static_cast<unsigned>(header.packetType), dump.c_str(), heldBack);
    }
  }
  *consumed = static_cast<int>(header.length);
  return Handled::kOk;
}

RTCPSession::Handled RTCPSession::handleSr(const uint8_t* data, size_t size, std::set<uint32_t>& ssrcs,
                                           int* consumed, uint64_t arrivalNtp) {
  SenderReportMessagePacket sr;
  if (!parsePacket(sr, data, size, consumed, "sr")) return Handled::kFailed;
  count(kRecvSr);
  const uint32_t ssrc = sr.senderInfo.ssrc;
  ssrcs.insert(ssrc);
  auto it = _recvStatistics.find(ssrc);
  if (it == _recvStatistics.end()) {
    KZME::RTPStreamStatistics entry;
    // Counters a report already remembered for this stream move in with it.
    auto reported = _reportedOnly.find(ssrc);
    if (reported != _reportedOnly.end()) {
      // Keeps the baseline of the blocks already sent. Starting from zero, the next block would
      // report the whole past loss of the stream a second time.
      entry = reported->second;
      _reportedOnly.erase(reported);
    }
    entry.isSender = false;
    entry.ssrc = ssrc;
    // Makes room for one before inserting, so the limit holds afterwards. Done after the
    // insertion, the new entry, which has no arrival time yet, would look like the oldest. A
    // stream we receive needs no room.
    if (!_receivedSsrcs.count(ssrc)) pruneOtherSenders(kMaxOtherSenders - 1);
    it = _recvStatistics.emplace(ssrc, entry).first;
  }
  KZME::RTPStreamStatistics& entry = it->second;
  entry.s_bytes = sr.senderInfo.octetCount;
  entry.s_packets = sr.senderInfo.packetCount;
  entry.s_ntpTimestamp = (uint64_t(sr.senderInfo.ntpMsw) << 32) | sr.senderInfo.ntpLsw;
  entry.s_rtpTimestamp = sr.senderInfo.rtpTimestamp;
  // Together with the sender's own NTP time this arrival time feeds LSR and the delay in our next
  // report block.
  entry.r_ntpTimestamp = arrivalNtp;
  // Before the observers are called, so that they see the round trip and loss this very report
  // brought.
  handleReportBlocks(sr.reportBlocks, arrivalNtp);
  for (const RTCPReportBlock& block : sr.reportBlocks) ssrcs.insert(block.ssrc);
  _observers.onRtcpReportReceived(_sendStatistics, _recvStatistics);
  return Handled::kOk;
}

RTCPSession::Handled RTCPSession::handleRr(const uint8_t* data, size_t size, std::set<uint32_t>& ssrcs,
                                           int* consumed, uint64_t arrivalNtp) {
  ReceiverReportMessagePacket rr;
  if (!parsePacket(rr, data, size, consumed, "rr")) return Handled::kFailed;
  count(kRecvRr);
  ssrcs.insert(rr.ssrc);
  for (const RTCPReportBlock& block : rr.reportBlocks) ssrcs.insert(block.ssrc);
  // A receiver report creates no entry for its sender; only the blocks about our own streams leave
  // a trace.
  handleReportBlocks(rr.reportBlocks, arrivalNtp);
  _observers.onRtcpReportReceived(_sendStatistics, _recvStatistics);
  return Handled::kOk;
}

void RTCPSession::handleReportBlocks(const std::vector<RTCPReportBlock>& blocks, uint64_t arrivalNtp) {
  for (const RTCPReportBlock& block : blocks) {
    auto it = _sendStatistics.find(block.ssrc);
    // A peer also reports on streams that others send; blocks that don't concern one of ours are
    // passed over.
    if (it == _sendStatistics.end()) continue;
    KZME::RTPStreamStatistics& entry = it->second;
    entry.r_fractionLost = block.fractionLost;
    // The total is signed and goes below 0 when duplicates outnumber losses. Widening it as signed
    // first keeps -3 readable as -3 when the field is later taken as signed.
    entry.r_lostPackets = static_cast<uint64_t>(static_cast<int64_t>(block.cumulativeLost));
    entry.r_maxSeq = block.extendedHighestSeq;
    entry.r_jitter = block.jitter;
    // 0 means that the peer had no sender report from us when it wrote the block, so there is
    // nothing to measure. The stored 0 can thus mean an unknown round trip as well as a very short
    // one.
    if (block.lastSr == 0) {
      entry.s_roundTripTime = 0;
    } else {
      // Arrival time minus the time our report left minus the peer's holding time, in 1/65536 s. A
      // rest of 6554 gives 6554 * 1000 >> 16 = 100 ms. The unsigned arithmetic stays right when
      // the 16-bit seconds wrap.
      const uint32_t elapsed = ntpMiddle(arrivalNtp) - block.lastSr - block.delaySinceLastSr;
      // Each side counts time at its own granularity (we take arrivals in
      // whole ms): an answer whose hold comes out a little above what our
      // clock shows leaves a round trip just below 0, which read 65 535 ms.
      entry.s_roundTripTime =
          static_cast<int32_t>(elapsed) < 0 ? 0u : static_cast<uint32_t>((uint64_t{elapsed} * 1000u) >> 16);
    }
  }
}

RTCPSession::Handled RTCPSession::handleSdes(const uint8_t* data, size_t size, std::set<uint32_t>& ssrcs,
                                             int* consumed) {
  SourceDescriptionMessagePacket sdes;
  if (!parsePacket(sdes, data, size, consumed, "sdes")) return Handled::kFailed;
  count(kRecvSdes);
  bool changed = false;
  for (const RTCPSdesChunk& chunk : sdes.chunks) {
    ssrcs.insert(chunk.ssrc);
    auto it = _recvStatistics.find(chunk.ssrc);
    // Names are kept only for senders already known from a sender report. In a compound packet
    // that report comes before the SDES, so a new sender is in the map by now; a peer that only
    // receives is passed over.
    if (it == _recvStatistics.end()) {
      KZPLAT::log(kSessionLogTag, KZPLAT::kLogInfo, "RTCP %s %s, inv sde ssrc=%d", name(), mediaTypeName(),
                  static_cast<int>(chunk.ssrc));
      continue;
    }
    if (it->second.cname != chunk.cname) {
      it->second.cname = chunk.cname;
      changed = true;
    }
  }
  // One call for the whole packet, and none when the names are repeated unchanged, as they are
  // with each regular report.
  if (changed) _observers.onRtcpReportReceived(_sendStatistics, _recvStatistics);
  return Handled::kOk;
}

RTCPSession::Handled RTCPSession::handleBye(const uint8_t* data, size_t size, std::set<uint32_t>& ssrcs,
                                            int* consumed) {
  ByeMessagePacket bye;
  if (!parsePacket(bye, data, size, consumed, "bye")) return Handled::kFailed;
  count(kRecvBye);
  for (uint32_t ssrc : bye.ssrcs) {
    ssrcs.insert(ssrc);
    // Both places are cleared, so a stream that returns under the same SSRC starts with a fresh
    // baseline. Our own send streams are not touched.
    _reportedOnly.erase(ssrc);
    if (_recvStatistics.erase(ssrc) > 0) {
      KZPLAT::log(kSessionLogTag, KZPLAT::kLogInfo, "RTCP %s %s, remove recv stata for ssrc=%d", name(),
                  mediaTypeName(), static_cast<int>(ssrc));
    } else {
      KZPLAT::log(kSessionLogTag, KZPLAT::kLogInfo, "RTCP %s %s, remove recv stata for ssrc=%d falied", name(),
                  mediaTypeName(), static_cast<int>(ssrc));
    }
  }
  return Handled::kOk;
}

RTCPSession::Handled RTCPSession::handleNack(const uint8_t* data, size_t size, std::set<uint32_t>& ssrcs,
                                             int* consumed) {
  GenericNACKMessagePacket nack;
  if (!parsePacket(nack, data, size, consumed, "nack")) return Handled::kFailed;
  count(kRecvNack);
  ssrcs.insert(nack.mediaSsrc);
  // The pairs are expanded into single sequence numbers only if someone is there to use them.
  if (_observers.isEmpty()) {
    KZPLAT::log(kSessionLogTag, KZPLAT::kLogWarning, "RTCP %s %s, nack is ignored", name(), mediaTypeName());
  } else {
    _observers.onNACKReceived(nack.mediaSsrc, expandNackPairs(nack.pairs));
  }
  return Handled::kOk;
}

RTCPSession::Handled RTCPSession::handleTmmbr(const uint8_t* data, size_t size, std::set<uint32_t>& ssrcs,
                                              int* consumed) {
  TMMBRMessagePacket tmmbr;
  if (!parsePacket(tmmbr, data, size, consumed, "tmmbr")) return Handled::kFailed;
  count(kRecvTmmbr);
  for (const RTCPTmmbEntry& entry : tmmbr.entries) {
    ssrcs.insert(entry.ssrc);
    // SSRC 0 is accepted without a lookup. An unknown SSRC is only logged: the request still
    // reaches the observers and is still acknowledged.
    if (entry.ssrc != 0 && _sendStatistics.find(entry.ssrc) == _sendStatistics.end()) {
      KZPLAT::log(kSessionLogTag, KZPLAT::kLogError, "RTCP %s %s, tmmbr request source ssrc=%d not found", name(),
                  mediaTypeName(), static_cast<int>(entry.ssrc));
    }
    // An exponent of 16 or more is not converted. The observers then get the largest 32-bit value,
    // in effect no limit, while handleTmmbn leaves such an entry out.
    uint32_t bitrate = 0xFFFFFFFFu;
    if (entry.exponent < 16) {
      bitrate = tmmbBitrate(entry);
    } else {
      KZPLAT::log(kSessionLogTag, KZPLAT::kLogWarning, "RTCP %s %s, tmmbr request out of range exp=%d", name(),
                  mediaTypeName(), static_cast<int>(entry.exponent));
    }
    _observers.onTMMBRReceived(entry.ssrc, bitrate, static_cast<uint16_t>(entry.overhead));
  }
  TMMBNMessagePacket tmmbn;
  tmmbn.senderSsrc = ownSsrc();
  tmmbn.mediaSsrc = 0;
  // The entries go back unchanged, because the requester drops its pending request only if
  // exponent, mantissa and overhead are all equal.
  tmmbn.entries = tmmbr.entries;
  std::vector<uint8_t> answer;
  tmmbn.serialize(answer);
  if (sendPacket(answer, ownSsrc()) >= 0) count(kSentTmmbr);
  return Handled::kOk;
}

RTCPSession::Handled RTCPSession::handleTmmbn(const uint8_t* data, size_t size, std::set<uint32_t>& ssrcs,
                                              int* consumed) {
  TMMBNMessagePacket tmmbn;
  if (!parsePacket(tmmbn, data, size, consumed, "tmmbn")) return Handled::kFailed;
  count(kRecvTmmbn);
  for (const RTCPTmmbEntry& entry : tmmbn.entries) {
    ssrcs.insert(entry.ssrc);
    // A request is settled only by an entry equal in all three values. One that differs, for
    // instance the answer to a request since replaced, leaves the newer one pending; the observers
    // are told the bitrate in either case.
    auto pending = _pendingTmmbr.find(entry.ssrc);
    if (pending == _pendingTmmbr.end()) {
      KZPLAT::log(kSessionLogTag, KZPLAT::kLogWarning, "RTCP %s %s, no matching TMMBR ssrc=%d", name(),
                  mediaTypeName(), static_cast<int>(entry.ssrc));
    } else if (pending->second.exponent == entry.exponent && pending->second.mantissa == entry.mantissa &&
               pending->second.overhead == entry.overhead) {
      _pendingTmmbr.erase(pending);
      KZPLAT::log(kSessionLogTag, KZPLAT::kLogInfo, "RTCP %s %s, removed pending TMMBR ssrc=%d", name(),
                  mediaTypeName(), static_cast<int>(entry.ssrc));
    } else {
      KZPLAT::log(kSessionLogTag, KZPLAT::kLogWarning, "RTCP %s %s, skip remving pending TMMBRssrc=%d", name(),
                  mediaTypeName(), static_cast<int>(entry.ssrc));
    }
    if (entry.exponent < 16) {
      _observers.onTMMBNReceived(entry.ssrc, tmmbBitrate(entry), static_cast<uint16_t>(entry.overhead));
    } else {
      KZPLAT::log(kSessionLogTag, KZPLAT::kLogError, "RTCP %s %s, tmmbn invalid exp=%d", name(), mediaTypeName(),
                  static_cast<int>(entry.exponent));
    }
  }
  return Handled::kOk;
}

RTCPSession::Handled RTCPSession::handleFir(const uint8_t* data, size_t size, std::set<uint32_t>& ssrcs,
                                            int* consumed) {
  FIRMessagePacket fir;
  if (!parsePacket(fir, data, size, consumed, "fir")) return Handled::kFailed;
  count(kRecvFir);
  if (fir.entries.empty()) KZPLAT::log(kSessionLogTag, KZPLAT::kLogWarning, "empty FIR!");
  for (const RTCPFirEntry& entry : fir.entries) {
    ssrcs.insert(entry.ssrc);
    auto it = _sendStatistics.find(entry.ssrc);
    if (it != _sendStatistics.end()) {
      // In a send entry this field holds the last number the peer asked with; in a receive entry
      // the same field numbers the requests we send.
      it->second.r_lastFirSeq = entry.sequence;
    } else {
      KZPLAT::log(kSessionLogTag, KZPLAT::kLogWarning, "RTCP %s %s, fir not find ssrc=%d", name(), mediaTypeName(),
                  static_cast<int>(entry.ssrc));
    }
    if (_observers.isEmpty()) KZPLAT::log(kSessionLogTag, KZPLAT::kLogWarning, "fir observer empty");
    // The observers get each entry, whether or not its SSRC was found above.
    _observers.onFIRReceived(entry.ssrc);
  }
  return Handled::kOk;
}

RTCPSession::Handled RTCPSession::handleAppFeedback(const uint8_t* data, size_t size, std::set<uint32_t>& ssrcs,
                                                    int* consumed, uint64_t arrivalMs) {
  AppFeedbackMessagePacket head;
  // This first pass only reads the subtype and the media SSRC. The chosen case parses the same
  // bytes again with its own packet type, and that second pass sets *consumed.
  if (head.parse(data, size) < 0) {
    KZPLAT::log(kSessionLogTag, KZPLAT::kLogError, "RTCP %s %s, parse rtcp app feedback packet fail", name(),
                mediaTypeName());
    return Handled::kFailed;
  }
  if (head.mediaSsrc != 0) ssrcs.insert(head.mediaSsrc);
  switch (head.subType) {
    case kAppFeedbackArrRequest: {
      ARRRequestFeedbackPacket packet;
      if (!parsePacket(packet, data, size, consumed, "ARRR feedback")) return Handled::kFailed;
      count(kRecvArr);
      _observers.onARRReqReceived(packet.mediaSsrc, packet.mainPkgLevel, packet.redundantPkgLevel, packet.count,
                                  packet.maxRedundantNum, packet.ptimeLevel);
      return Handled::kOk;
    }
    case kAppFeedbackArrAck: {
      ARRAckFeedbackPacket packet;
      if (!parsePacket(packet, data, size, consumed, "ARRA feedback")) return Handled::kFailed;
      _observers.onARRAckReceived(packet.mediaSsrc, packet.count);
      return Handled::kOk;
    }
    case kAppFeedbackDbr: {
      DBRFeedbackPacket packet;
      if (!parsePacket(packet, data, size, consumed, "DBR")) return Handled::kFailed;
      count(kRecvDbr);
      _observers.onDBRReceived(packet.dbrType, packet.sequence, packet.bitrate, packet.duration,
                               packet.flag ? 1 : 0);
      return Handled::kOk;
    }
    case kAppFeedbackTimeSync:
      return handleTimeSync(data, size, consumed, arrivalMs);
    case kAppFeedbackRetransReq: {
      RetransReqFeedbackPacket packet;
      if (!parsePacket(packet, data, size, consumed, "nack")) return Handled::kFailed;
      count(kRecvRetrans);
      if (_observers.isEmpty()) {
        KZPLAT::log(kSessionLogTag, KZPLAT::kLogWarning, "RTCP %s %s, nack is ignored", name(), mediaTypeName());
      } else {
        _observers.onRtpRetransReceived(packet.mediaSsrc, expandNackPairs(packet.pairs));
      }
      return Handled::kOk;
    }
    case kAppFeedbackMediaSync: {
      MediaSyncFeedbackPacket packet;
      if (!parsePacket(packet, data, size, consumed, nullptr)) return Handled::kFailed;
      count(kRecvMediaSync);
      _observers.onMediaSyncReceived(packet.mediaSsrc, packet.byteValue, packet.value);
      return Handled::kOk;
    }
    default:
      KZPLAT::log(kSessionLogTag, KZPLAT::kLogError, "RTCP %s %s, parse rtcp APP feedback packet fail", name(),
                  mediaTypeName());
      // Unlike an unknown packet type, which skipPacket steps over, an unknown subtype counts as a
      // failure and ends the handling of the datagram.
      return Handled::kFailed;
  }
}

RTCPSession::Handled RTCPSession::handleTimeSync(const uint8_t* data, size_t size, int* consumed,
                                                 uint64_t arrivalMs) {
  TimeSyncFeedbackPacket packet;
  if (!parsePacket(packet, data, size, consumed, "Timesync")) return Handled::kFailed;
  count(kRecvTimeSync);
  const uint32_t now = nowMs32();
  switch (packet.timeSyncType) {
    case 0: {
      // The requester matches answers to requests by their identifier.
      TimeSyncFeedbackPacket response;
      response.timeSyncType = 1;
      response.identifier = packet.identifier;
      response.t0 = packet.t0;
      response.sendTime = now;
      // The time the request spent with us, from its arrival at the socket until now, so that the
      // requester can take it out of the round trip.
      response.holdTime = now - static_cast<uint32_t>(arrivalMs);
      std::vector<uint8_t> answer;
      if (response.write(answer) >= 0) sendPacket(answer, 0);
      break;
    }
    case 1: {
      // Half the round trip without the peer's holding time. A request sent at 1000, answered
      // after 10 ms and back at 1090 gives (1090 - 1000 - 10) / 2 = 40 ms. The cast to signed
      // keeps a slightly negative result small instead of huge.
      const int32_t delay = static_cast<int32_t>(now - packet.t0 - packet.holdTime) >> 1;
      _observers.onTimeSyncReceived(packet.identifier, now, packet.sendTime, delay);
      break;
    }
    case 2:
      _observers.onAudioSyncMapReceived(packet.identifier, now, packet.value, packet.syncMap);
      break;
    default:
      break;  // counted, nothing else
  }
  return Handled::kOk;
}

}  // namespace KZNW
