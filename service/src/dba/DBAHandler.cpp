#include "service/src/dba/DBAHandler.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <limits>

#include "kzplat/src/Clock.h"
#include "kzplat/src/Log.h"
#include "service/src/common/EventArgRecords.h"
#include "service/src/common/KZMessageProcessor.h"

namespace KZSERVICE {

namespace {

const char kDbaLogTag[] = "KZSRV";
// The core's own top bitrate, which it starts its remote cap with.
constexpr uint32_t kNoRemoteCap = 8388608;

// Bit/s as the DBR's 16-bit field in units of 1024 bit/s. A maximum uplink
// setting can exceed the field (above 67 Mbit/s): the field saturates
// rather than wrapping to a small bitrate.
uint16_t dbrBitrateField(uint32_t bitrate) {
  const uint32_t units = bitrate >> 10;
  return units > 0xFFFF ? 0xFFFF : static_cast<uint16_t>(units);
}

uint16_t dbrDurationField(uint32_t durationMs) {
  return durationMs > 0xFFFF ? 0xFFFF : static_cast<uint16_t>(durationMs);
}

// 1.1 × the larger of two caps (truncated), as a limit of probe bitrates.
double probeLimit(uint32_t a, uint32_t b) { return 1.1 * (a > b ? a : b); }

// A received seq is newer than the last one when it lies ahead by less
// than 5535; anything else is a repetition or stale.
bool isNewerSeq(uint16_t seq, uint16_t last) {
  return seq != last && static_cast<uint16_t>(seq - last) < 5535;
}

}  // namespace

uint32_t compensateLoss(uint32_t value, uint32_t lossPercent, uint32_t cap) {
  // At 100 % or more the compensation has no meaning (and would divide by
  // zero or a negative number): the value stays uncompensated.
  double compensated = value;
  if (lossPercent < 100) compensated = value * 100.0 / (100 - lossPercent);
  if (compensated > cap) return cap;
  return static_cast<uint32_t>(compensated);
}

DBAHandler::DBAHandler(KZSERVICE::IDBACallback* owner, KZMessageProcessor* processor, uint32_t callId)
    : _owner(owner), _processor(processor), _callId(callId), _dba(DBA::createDBA(this)) {
  _processor->registerHandler(this, kMsgTMMBRReceived, &DBAHandler::onTMMBRReceived);
  _processor->registerHandler(this, kMsgDBRReceived, &DBAHandler::onDBRReceived);
}

DBAHandler::~DBAHandler() {
  // Subscriptions first (no event reaches us after this), then the timers
  // and queued tasks, and only then the core that they use.
  _processor->unregisterHandlers(this);
  cancelAllTimers();
  _processor->getWorkQueue()->removeTasksOf(this);
}

void DBAHandler::cancelTimer(KZPLAT::WorkQueue::TimerId* id) {
  // Timer ids are task addresses: a forgotten id must never be cancelled
  // later, when another timer may have the same address.
  if (*id) _processor->getWorkQueue()->cancelTimer(*id);
  *id = nullptr;
}

void DBAHandler::cancelAllTimers() {
  cancelTimer(&_spareTimerId);
  cancelTimer(&_maxUplinkTimerId);
  cancelTimer(&_uplinkStartTimerId);
  cancelTimer(&_probeTimerId);
}

void DBAHandler::start(DBAHandlerParam p) {
  log("DBA start");
  if (_started) {
    KZPLAT::log(kDbaLogTag, KZPLAT::kLogWarning, "DBA already started!");
    return;
  }
  log("DBA change network type to %d", static_cast<int>(p.networkType));
  _downlinkBitrate = p.startBitrate;
  _uplinkBitrate = _lastUplinkBitrate = p.uplinkStart;
  if (_dba) _dba->reset(p.startBitrate);
  _fed = false;
  setUserBandwidth(p);
  sendUplinkStartBwInd(_param.uplinkStart);
  _intervals = 0;
  _owner->onDownlinkBitrateChanged(_downlinkBitrate);
  _owner->onUplinkBitrateChanged(_lastUplinkBitrate);
  _owner->setUplinkBitrate(_lastUplinkBitrate);
  _owner->setDownlinkBitrate(_downlinkBitrate);
  if (_iceMode) _owner->sendBandwidthMessage(0, _downlinkBitrate, 0);
  _started = true;
}

void DBAHandler::stop() {
  log("DBA stop");
  if (!_started) {
    KZPLAT::log(kDbaLogTag, KZPLAT::kLogWarning, "DBA not started yet!");
    return;
  }
  cancelAllTimers();
  _processor->getWorkQueue()->removeTasksOf(this);
  _started = false;
  // Forgetting the last indication makes the next start send it again.
  _lastMaxUplinkBitrate = 0;
  _lastMaxUplinkValue = 0;
}

void DBAHandler::setUserBandwidth(DBAHandlerParam p) {
  if (p.userRx < p.bitrate1) {
    p.bitrate1 = p.userRx;
    if (_dba) _dba->setLocalMaxBitrate(p.userRx);
    if (_downlinkBitrate > p.userRx) _downlinkBitrate = p.userRx;
    log("DBA update bitrate1 as user set rx bw=%u", p.userRx);
  }
  if (p.userTx < p.maxUplink) {
    p.maxUplink = p.userTx;
    if (_uplinkBitrate > p.userTx) _uplinkBitrate = p.userTx;
    log("DBA update bitrate1 as user set tx bw=%u", p.userTx);
  }
  log("DBA change network type to %d", static_cast<int>(p.networkType));
  _param = p;
  if (_dba) _dba->setRateParam(_param.floorRate);
  applyBitrate1(_participants, _param.bitrate1);
  adjustUplink(_uplinkBitrate);
  sendMaxUplinkBwInd(_param.maxUplink, _param.maxUplinkValue);
}

void DBAHandler::applyBitrate1(uint32_t participants, uint32_t bitrate1) {
  // Unsigned on purpose: no participants gives (0 − 1) × 30400 + 38400 = 8000.
  const uint32_t minimum = participants < 4 ? (participants - 1u) * 30400u + 38400u : 99200u;
  if (_dba) {
    _dba->setMinBitrate(minimum);
    _dba->setOption(bitrate1);
  }
  log("DBA update bitrate1 set value=%u", bitrate1);
}

void DBAHandler::onParticipantNumChanged(uint32_t n) {
  if (n == _participants) return;
  _participants = n;
  applyBitrate1(n, _param.bitrate1);
  log("DBA update pvtx as participant num change to %d", static_cast<int>(n));
  adjustUplink(_uplinkBitrate);
}

void DBAHandler::adjustUplink(uint32_t uplink) {
  const uint32_t actual = compensateLoss(uplink, _uplinkLoss, _param.maxActualUplink);
  if (uplink != _lastUplinkBitrate && _started) _owner->setUplinkBitrate(uplink);
  if (actual != _lastActualUplink && _started) {
    log("DBA adj up actual = %u,bitrate = %u, toServer=%u, pnum=%u, ice=%u", actual, uplink, uplink, _participants,
        static_cast<unsigned>(_iceMode));
    _owner->onUplinkBitrateChanged(actual);
  }
  _lastUplinkBitrate = uplink;
  _lastActualUplink = actual;
}

void DBAHandler::onRecvParam(uint16_t type, uint16_t p1, uint16_t p2) {
  log("DBA recv param t=%u,p1=%u, p2=%u", type, p1, p2);
  if (type == 0 && _dba) _dba->setRemoteMaxBitrate(static_cast<uint32_t>(p2) * 1024u);
}

void DBAHandler::resetRemoteCap() {
  // The core's remote cap without a limit: the highest bitrate it knows.
  if (_dba) _dba->setRemoteMaxBitrate(kNoRemoteCap);
}

void DBAHandler::setAudioOnlyMode(bool on) {
  log("DBA setAudioOnlyMode %d", on ? 1 : 0);
  _audioOnly = on;
}

void DBAHandler::setInactiveMode(bool on) {
  log("DBA setInactiveMode %d", on ? 1 : 0);
  if (on == _inactive) return;
  if (on && _started) {
    log("DBA stop as call mode change to inactive");
    stop();
    _stoppedForInactive = true;
  }
  if (_inactive && !_started && _stoppedForInactive) {
    log("DBA start as call mode change from inactive");
    start(_param);
    _stoppedForInactive = false;
  }
  _inactive = on;
}

void DBAHandler::log(const char* format, ...) {
  char line[1024];  // longer lines are cut; vsnprintf always terminates
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  KZPLAT::log(kDbaLogTag, KZPLAT::kLogInfo, "%s", line);
}

void DBAHandler::onBitrateChanged(uint32_t bitrate) {
  if (bitrate != _downlinkBitrate) {
    log("DBA redv change to %d", static_cast<int>(bitrate));
    _downlinkChanged = true;
  }
  if (_iceMode) _owner->sendBandwidthMessage(0, bitrate, 0);
  _downlinkBitrate = bitrate;
}

void DBAHandler::onReceiveStatistics(const CallStatsSummary& s) {
  if (!_started) return;
  // rr is the retransmitted share of the received packets (reported only);
  // the flag says that video arrived in this interval, so that the start
  // phase does not end and peaks are not limited on audio alone.
  DBA::ReceiveStatistics in;
  in.num = s.rxPackets;
  in.lostNum = s.rxLost;
  in.size = s.rxBytes;
  in.rrNumerator = s.rxRetrans;
  in.rrDenominator = s.rxPackets;
  in.rtt = s.txRtt;
  in.jitter = s.rxJitter;
  in.qt = s.rxQueueTime;
  in.qtNum = s.rxExtraD;
  in.dbr = s.rxExtraA;
  in.flag = s.rxVideoPacketsDelta != 0;
  const uint64_t now = KZPLAT::currentTimeMs();
  in.time = now;
  // Steps that come in a burst after this queue stalled carry the same
  // counters: each was fed to the core as an interval in which nothing
  // arrived (rbr=0, no queue, no loss) and the next as one with several
  // intervals' bytes. Such a step is left to the next one, which measures
  // over the whole span.
  if (_dba && (!_fed || now - _lastFedMs >= DBA::defaultInterval() / 2)) {
    _dba->onReceiveStatistics(in);
    _lastFedMs = now;
    _fed = true;
  }

  DBA::DBAStatus status;
  if (_dba) _dba->getStatistics(&status);
  DBAStatusRecord record = buildRecord(s, status, now);
  record.rx = _downlinkBitrate;
  record.maxUplink = _lastMaxUplinkBitrate;
  _prevStatTime = now;

  char line[256];
  std::snprintf(line, sizeof line, "Tx:%4uk[%4uk,%4uk];%2u%%,%u,%u Rx:%4uk[%4uk,%4uk];%2u%%;%2u%%;%u;%u",
                record.txRate / 1024, record.tx / 1024, record.maxUplink / 1024, record.txLost, record.rtt,
                record.txJitter, record.erbr / 1024, record.rx / 1024, record.max / 1024, record.l, record.rr,
                record.jitter, record.qt);
  const uint32_t llal = recordStatus(record, line);

  if (_downlinkChanged) {
    _owner->onDownlinkBitrateChanged(compensateLoss(_downlinkBitrate, llal, _param.maxDownlink));
    _owner->setDownlinkBitrate(_downlinkBitrate);
    _downlinkChanged = false;
  }
}

void DBAHandler::onReceiveStatistics(const CallStatsSummary& s, const DBAStatusEx& ex) {
  // No start check: when the private transport adapts the call this handler
  // is never started, and this step is what fills the call's network figures
  // (round trip, loss and jitter read 0 in every statistics request while it
  // waited for a start). It touches no core.
  const uint64_t now = KZPLAT::currentTimeMs();
  DBAStatusRecord record = buildRecord(s, ex.status, now);
  if (ex.hasSendBitrate) record.tx = ex.sendBitrate;
  record.rx = ex.recvBitrate;
  record.maxUplink = ex.lastMaxUplink;
  const uint32_t tx2 = measureRate(s.txBytesProbe, &_prevTx2, now, 0);
  const uint32_t tx3 = measureRate(s.txRetransBytes, &_prevTx3, now, 0);
  const uint32_t rx2 = measureRate(s.rxBytesProbe, &_prevRx2, now, 0);
  const uint32_t rx3 = measureRate(s.rxRetransBytes, &_prevRx3, now, 0);
  _prevStatTime = now;

  char line[320];
  std::snprintf(line, sizeof line,
                "Tx:%4uk,%4uk,%4uk[%4uk,%4uk];%2u%%,%u,%u Rx:%4uk,%4uk,%4uk[%4uk,%4uk];%2u%%;%2u%%;%u;%u",
                record.txRate / 1024, tx2 / 1024, tx3 / 1024, record.tx / 1024, record.maxUplink / 1024,
                record.txLost, record.rtt, record.txJitter, record.erbr / 1024, rx2 / 1024, rx3 / 1024,
                record.rx / 1024, record.max / 1024, record.l, record.rr, record.jitter, record.qt);
  recordStatus(record, line);
}

DBAStatusRecord DBAHandler::buildRecord(const CallStatsSummary& s, const DBA::DBAStatus& status, uint64_t now) {
  DBAStatusRecord record;
  record.tx = _lastUplinkBitrate == 0 ? 1048576 : _uplinkBitrate;
  record.txLost = s.txLostPercent;
  record.erbr = status.erbr;
  record.l = status.l;
  record.el60 = status.el60;
  record.max = status.maxBitrate;
  record.rr = status.rr;
  record.jitter = status.jitter;
  record.rtt = status.rtt;
  record.txJitter = s.txJitter;
  record.qt = status.qt;
  record.txRate = measureRate(s.txTotalBytes, &_prevTxBytes, now, _lastUplinkBitrate);
  record.llal = status.llal;
  record.crtt = status.crtt;
  return record;
}

uint32_t DBAHandler::measureRate(uint64_t counter, uint64_t* previous, uint64_t now, uint32_t fallback) const {
  const uint64_t last = *previous;
  *previous = counter;
  if (counter < last || now <= _prevStatTime) return fallback;
  const uint64_t delta = counter - last;
  // A jump beyond what 64 bits hold after × 8000 saturates like any rate
  // beyond 32 bits.
  if (delta > std::numeric_limits<uint64_t>::max() / 8000) return std::numeric_limits<uint32_t>::max();
  const uint64_t rate = delta * 8 * 1000 / (now - _prevStatTime);
  return rate > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                     : static_cast<uint32_t>(rate);
}

uint32_t DBAHandler::recordStatus(const DBAStatusRecord& record, const std::string& line) {
  ++_intervals;
  _statistics.setInteger("txLost", record.txLost);
  _statistics.setInteger("rxLost", record.l);
  _statistics.setInteger("txJitter", record.txJitter);
  _statistics.setInteger("rxJitter", record.jitter);
  _statistics.setInteger("rtt", record.rtt);
  {
    KZPLAT::AutoLock lock(&_historyMutex);
    if (record.sameAs(_lastStatus)) {
      // A run of identical intervals keeps one line in every twenty-one.
      if (_repeatCount++ == 20) {
        addHistoryLine(line);
        _repeatCount = 0;
      }
    } else {
      _repeatCount = 0;
      addHistoryLine(line);
      _lastStatus = record;
    }
    if (_intervals % 20 == 0) {
      char mark[64];
      std::snprintf(mark, sizeof mark, "from start %llds",
                    static_cast<long long>(_intervals * DBA::defaultInterval() / 1000));
      addHistoryLine(mark);
    }
  }
  _netQuality.add(record);
  return record.llal;
}

void DBAHandler::addHistoryLine(const std::string& line) {
  // The cap holds for the "from start" marks too, so the history never
  // exceeds 101 lines.
  if (_history.size() > kHistoryLines) _history.pop_front();
  _history.push_back(line);
}

KZPLAT::GenericMap DBAHandler::getDetectBandwidth() {
  _statistics.setInteger("txDetectBw", _lastUplinkBitrate / 1024);
  _statistics.setInteger("rxDetectBw", _downlinkBitrate / 1024);
  return _statistics;
}

std::string DBAHandler::takeHistory() {
  KZPLAT::AutoLock lock(&_historyMutex);
  std::string text;
  for (const std::string& line : _history) {
    text += line;
    text += '\n';
  }
  _history.clear();
  return text;
}

void DBAHandler::sendDBRMsg(uint8_t subtype, uint16_t bitrate, uint16_t duration, uint16_t seq, uint8_t flag) {
  _owner->sendDBR(subtype, seq, bitrate, duration, flag);
}

void DBAHandler::sendDBR(bool probe, uint32_t bitrate, uint32_t durationMs, bool flag) {
  const uint8_t subtype = probe ? kDbrProbe : kDbrProbeStop;
  _lastSubtype = subtype;
  const uint16_t duration = dbrDurationField(durationMs);
  const uint8_t flagBit = flag ? 1 : 0;
  if (subtype == kDbrProbeStop) {
    // A stop must not be lost: five copies at once, all with the seq of the
    // probe they stop.
    for (int i = 0; i < 5; ++i) sendDBRMsg(subtype, dbrBitrateField(bitrate), duration, _seq, flagBit);
  } else {
    const double limit = probeLimit(_param.maxDownlink, _param.probeCap2);
    if (bitrate > limit) bitrate = static_cast<uint32_t>(limit);
    ++_seq;
    sendDBRMsg(subtype, dbrBitrateField(bitrate), duration, _seq, flagBit);
  }
  log("DBA send DBR, subtype=%d, seq=%d, bitrate=%d, duration=%d, new=%d", subtype, _seq, static_cast<int>(bitrate),
      duration, flagBit);
  cancelTimer(&_probeTimerId);
  _probeTimerId = KZPLAT_POST_TIMER(*_processor->getWorkQueue(), kDbrRepeatMs, false, this,
                                    &DBAHandler::handleDbrTimeout, subtype, dbrBitrateField(bitrate), duration, _seq,
                                    uint32_t{0}, flagBit);
}

void DBAHandler::handleDbrTimeout(uint8_t subtype, uint16_t bitrate, uint16_t duration, uint16_t seq, uint32_t count,
                                  uint8_t flag) {
  // This one-shot timer has fired: its id is spent.
  _probeTimerId = nullptr;
  sendDBRMsg(subtype, bitrate, duration, seq, flag);
  if (count <= 4) {
    _probeTimerId = KZPLAT_POST_TIMER(*_processor->getWorkQueue(), kDbrRepeatMs, false, this,
                                      &DBAHandler::handleDbrTimeout, subtype, bitrate, duration, seq, count + 1, flag);
  }
}

void DBAHandler::sendMaxUplinkBwInd(uint32_t bitrate, uint32_t value) {
  if (bitrate == _lastMaxUplinkBitrate && value == _lastMaxUplinkValue) {
    log("DBA send MAX uplink bw ind same with last, seq = %d, bitrate = %d", _maxUplinkSeq, static_cast<int>(bitrate));
    return;
  }
  ++_seq;
  const uint16_t field = dbrBitrateField(bitrate);
  sendDBRMsg(kDbrMaxUplink, field, 0, _seq, 0);
  _maxUplinkSeq = _seq;
  _lastMaxUplinkBitrate = bitrate;
  _lastMaxUplinkValue = value;
  log("DBA send MAX uplink bw ind, seq = %d, bitrate = %d", _seq, static_cast<int>(bitrate));
  cancelTimer(&_maxUplinkTimerId);
  _maxUplinkTimerId = KZPLAT_POST_TIMER(*_processor->getWorkQueue(), kDbrRepeatMs, true, this, &DBAHandler::sendDBRMsg,
                                        uint8_t{kDbrMaxUplink}, field, uint16_t{0}, _seq, uint8_t{0});
}

void DBAHandler::sendUplinkStartBwInd(uint32_t bitrate) {
  ++_seq;
  const uint16_t field = dbrBitrateField(bitrate);
  sendDBRMsg(kDbrUplinkStart, field, 0, _seq, 0);
  _uplinkStartSeq = _seq;
  log("DBA send uplink start bw ind, seq = %d, bitrate = %d", _seq, static_cast<int>(bitrate));
  cancelTimer(&_uplinkStartTimerId);
  _uplinkStartTimerId = KZPLAT_POST_TIMER(*_processor->getWorkQueue(), kDbrRepeatMs, true, this,
                                          &DBAHandler::sendDBRMsg, uint8_t{kDbrUplinkStart}, field, uint16_t{0}, _seq,
                                          uint8_t{0});
}

void DBAHandler::onTMMBRReceived(const KZPLAT::Event& event, KZPLAT::EvtArgument*) {
  if (!_started) return;
  TMMBRReceivedParam p;
  if (!readEventParam(event, &p)) return;
  if (static_cast<uint32_t>(p.confId) != _callId) return;
  // A service ends its limit with the largest bitrate a TMMBR carries
  // (4 Gbit/s), meaning "up to your own maximum": taken as it stands, it was
  // the uplink applied and reported as detected until the call's end.
  _uplinkBitrate = _param.maxUplink != 0 ? std::min(p.bitrate, _param.maxUplink) : p.bitrate;
  _uplinkLoss = p.overhead;
  log("DBA update pvtx as tmmbr %u, lost %d", p.bitrate, static_cast<int>(p.overhead));
  adjustUplink(_uplinkBitrate);
}

void DBAHandler::onDBRReceived(const KZPLAT::Event& event, KZPLAT::EvtArgument*) {
  if (!_started) return;
  DBRReceivedParam p;
  const char* name = event.getName() ? event.getName() : "";
  if (!event.args.getParam(name, &p)) {
    log("DBA get %s param failed", name);
    return;
  }
  if (static_cast<uint32_t>(p.confId) != _callId) {
    log("DBA wrong call id:%d, expected is:%d", p.confId, static_cast<int>(_callId));
    return;
  }
  uint32_t actual = static_cast<uint32_t>(p.bitrate) * 1024u;
  const double limit = probeLimit(_param.maxActualUplink, _param.maxActualUplink2);
  if (actual > limit) actual = static_cast<uint32_t>(limit);

  switch (p.subtype) {
    case kDbrProbe:
    case kDbrProbeStop:
      log("DBA Recv DBR, subtype=%d, seq=%d, bitrate=%d, actual br=%u, duration=%d, flag=%u", p.subtype, p.seq,
          p.bitrate, actual, p.duration, p.flag);
      if (isNewerSeq(p.seq, _lastRecvSeq)) {
        _lastRecvSeq = p.seq;
        if (p.subtype == kDbrProbe) {
          _owner->onProbeRequest(actual, p.duration, p.flag);
        } else {
          _owner->onProbeStop();
        }
      } else {
        log("DBA Recv DBR incorrect seq, last=%u, recv=%u", _lastRecvSeq, p.seq);
      }
      // Stale ones too: the peer repeats until it hears from us.
      sendDBRMsg(kDbrProbeAck, p.bitrate, p.duration, p.seq, p.flag);
      break;
    case kDbrProbeAck:
      // All originated DBRs share one counter: an acknowledgement that
      // arrives after a newer 4 or 6 no longer matches.
      if (p.seq == _seq) cancelTimer(&_probeTimerId);
      break;
    case kDbrMaxUplink:
      _param.bitrate1 = static_cast<uint32_t>(p.bitrate) * 1024u;
      log("DBA change network type to %d", static_cast<int>(_param.networkType));
      applyBitrate1(_participants, _param.bitrate1);
      adjustUplink(_uplinkBitrate);
      sendDBRMsg(kDbrMaxUplinkAck, p.bitrate, p.duration, p.seq, p.flag);
      break;
    case kDbrMaxUplinkAck:
      if (p.seq == _maxUplinkSeq) cancelTimer(&_maxUplinkTimerId);
      break;
    case kDbrUplinkStartAck:
      if (p.seq == _uplinkStartSeq) cancelTimer(&_uplinkStartTimerId);
      break;
    default:
      break;  // 6 and unknown subtypes get no answer
  }
}

}  // namespace KZSERVICE
