/*
 * Negotiates bandwidth with the far side: parameter records, received messages and core callbacks
 * come in, bitrate targets and messages go out. Records pass through applyParam() into _param,
 * whose kept values later cap received bitrates and outgoing probes. A bitrate from the far side
 * goes through adjustUp(), which caps it, compensates for loss and tells the owner when the result
 * changes. Outgoing requests and indications share the counter _dbrSeq, and their last numbers are
 * kept to match acknowledgements. DBR and TMMBR messages are ignored until start() has run, which
 * raises _started last so that its own setup stays silent.
 */
#include "kzudp/src/dba/DBAHandler.h"

#include <cstdarg>
#include <cstdio>
#include <limits>

namespace KZUDP {

namespace {

// A probe larger than 1.1 times the larger of two limits is cut down to it.
uint32_t limitProbe(uint32_t bitrate, uint32_t limitA, uint32_t limitB) {
  // Only the larger limit counts, and two zeros mean no limit. With limits of 1000000 and 500000 a
  // probe of 1200000 is cut to 1100000, while 1050000 passes unchanged.
  const uint32_t m = limitA > limitB ? limitA : limitB;
  if (m > 0 && bitrate > 1.1 * m) return static_cast<uint32_t>(1.1 * m);
  return bitrate;
}

// The 16-bit wire field in units of 1024 bit/s; a bitrate past its range
// saturates instead of wrapping to a tiny value.
uint16_t toKbitUnits(uint32_t bitrate) {
  // The division drops the remainder, so 1500 bit/s travels as 1 and is read back as 1024.
  const uint32_t units = bitrate / 1024;
  return units > 0xFFFF ? 0xFFFF : static_cast<uint16_t>(units);
}

}  // namespace

uint32_t lossCompensatedBitrate(uint32_t bitrate, uint32_t lossPercent) {
  // Keeps the unsigned 100 - lossPercent below from reaching zero or wrapping.
  if (lossPercent >= 100) return bitrate;
  // Computed in double because bitrate * 100 overflows 32 bits from about 43 Mbit/s. 1000000 at 20
  // % loss gives 1250000.
  const double compensated = static_cast<double>(bitrate) * 100.0 / static_cast<double>(100 - lossPercent);
  // The range is tested before the cast, since converting a double too large for the integer type
  // is undefined.
  return compensated >= static_cast<double>(std::numeric_limits<uint32_t>::max())
             ? std::numeric_limits<uint32_t>::max()
             : static_cast<uint32_t>(compensated);
}

// An empty factory yields no core instead of a throwing call. The factory receives this while the
// members declared after _core are still uninitialised, so it may keep the pointer but must not
// call back yet.
DBAHandler::DBAHandler(IKZUDPCallback* owner, IKZDBAHandlerCallBack* transport, const CoreFactory& createCore)
    : _owner(owner), _transport(transport), _core(createCore ? createCore(this) : nullptr) {
  if (_core == nullptr) _owner->log(2, "DBA core not created, adaptation disabled");
}

DBAHandler::~DBAHandler() { delete _core; }

void DBAHandler::applyParam(const KZME::DBAParam& param) {
  // Handled ahead of the command, so the reset takes effect whether the record starts, stops or
  // updates the endpoint.
  if (param.has(KZME::DBAParam::kVideoRecvClosed) && param.get(KZME::DBAParam::kVideoRecvClosed) == 1) resetRecvSeq();
  if (!param.has(KZME::DBAParam::kEnable)) {
    // Also reached while stopped: the values are stored and a later start() falls back on them.
    update(param);
  } else if (param.get(KZME::DBAParam::kEnable) == 0) {
    stop();
  } else if (_started) {
    update(param);
  } else {
    start(param);
  }
}

void DBAHandler::start(const KZME::DBAParam& param) {
  // The record's values where present, else those kept from earlier updates.
  auto value = [&](ParamIndex index) {
    // Record fields count from 1 and _param from 0, the same shift update() uses.
    const auto field = static_cast<KZME::DBAParam::Field>(index + 1);
    return param.has(field) ? static_cast<uint32_t>(param.get(field)) : _param[index];
  };
  const uint32_t startBitrate = value(kStartBitrate);
  const uint32_t localMax = value(kLocalMax);
  const uint32_t uplinkStart = value(kUplinkStart);
  _owner->log(0, "DBA start,startBitrate=%u,maxBitrate1=%u,uplinkStart=%u", startBitrate, localMax, uplinkStart);
  if (_started) {
    _owner->log(0, "DBA already started!");
    return;
  }
  // Set before update(), which may lower _redv and _serverBitrate to the user's caps and feeds
  // _serverBitrate to adjustUp().
  _redv = startBitrate;
  _uplinkTarget = uplinkStart;
  _serverBitrate = uplinkStart;
  if (_core != nullptr) {
    _core->reset(startBitrate);
    _core->setLocalMaxBitrate(localMax);
  }
  update(param);
  // Reads the merged value, so a start bitrate kept from an earlier record is announced too. Zero
  // means there is nothing to announce.
  if (_param[kUplinkStart] != 0) sendStartIndication(_param[kUplinkStart]);
  // Read only now, so a cap applied by update() or a change the core reported during the setup is
  // already in both values.
  _owner->onDbaRedvBitrate(_redv);
  _owner->onDbaBitrate(_uplinkTarget);
  // Raised last: until here adjustUp() updates the targets without calling the owner, which
  // therefore gets the one report above.
  _started = true;
}

void DBAHandler::stop() {
  _owner->log(0, "DBA stop");
  if (!_started) {
    _owner->log(0, "DBA not started yet!");
    return;
  }
  _started = false;
  // Forgetting the last indication lets the next start() send the same maximum again, which
  // sendMaxIndication() would otherwise drop as a repeat. Parameters and sequence numbers survive
  // the stop.
  _lastIndBitrate = 0;
  _lastIndExtra = 0;
}

void DBAHandler::update(const KZME::DBAParam& param) {
  // Fields missing from the record keep their earlier value, so a record may carry just the
  // changes.
  for (int i = 0; i < kParamCount; ++i) {
    const auto field = static_cast<KZME::DBAParam::Field>(i + 1);
    if (param.has(field)) _param[i] = static_cast<uint32_t>(param.get(field));
  }
  if (param.has(KZME::DBAParam::kExtra)) _tmmbrMode = static_cast<uint32_t>(param.get(KZME::DBAParam::kExtra));
  if (param.hasName) _name = param.name;

  // A user maximum of 0 is no limit set, as for every other cap: taken as a
  // cap it would stop the media.
  const uint32_t userMax = _param[kUserMax];
  // This step can only lower the stored maximum. After 2000000 was cut to 1000000, a user maximum
  // of 1500000 leaves 1000000 in place until a record brings a new kLocalMax value.
  if (param.has(KZME::DBAParam::kDownMaxByUser) && userMax != 0 && userMax < _param[kLocalMax]) {
    _param[kLocalMax] = userMax;
    if (_core != nullptr) _core->setLocalMaxBitrate(userMax);
    if (_redv > userMax) _redv = userMax;
    _owner->log(0, "DBA update maxbitrate1 as user set bw=%u", userMax);
  }
  bool indicationDue = false;
  const uint32_t loweredMax = _param[kLoweredMax];
  if (param.has(KZME::DBAParam::kUpMaxByUser) && loweredMax != 0 && loweredMax < _param[kUplinkMax]) {
    _param[kUplinkMax] = loweredMax;
    // The stored server bitrate follows the cap down, so the adjustUp() further below cannot bring
    // the old, higher value back.
    if (_serverBitrate > loweredMax) _serverBitrate = loweredMax;
    indicationDue = true;
  }
  // The service sends this field as a flag: whether the far side announced
  // a cap of its own, which then reaches the core through the far side's
  // messages. Without one the core gets its default remote cap back.
  if (param.has(KZME::DBAParam::kRemoteCapPresent) && param.get(KZME::DBAParam::kRemoteCapPresent) == 0) {
    if (_core != nullptr) _core->setRemoteMaxBitrate(kDefaultRemoteMax);
    _owner->log(0, "DBA update maxbitrate2 set bw=%u", kDefaultRemoteMax);
  }
  if (param.has(KZME::DBAParam::kDownMin)) {
    if (_core != nullptr) _core->setRateParam(_param[kCrossLimit]);
    _owner->log(0, "DBA update crosslimit set bw=%u", _param[kCrossLimit]);
  }
  if (param.has(KZME::DBAParam::kRecvParticipantBitrate)) {
    if (_core != nullptr) {
      _core->setMinBitrate(_param[kMinBitrate]);
      _core->setOption(_param[kLocalMax]);
    }
    _owner->log(0, "DBA update minbitrate set bw=%u,maxbitrate1notchangecurrent set bw=%u", _param[kMinBitrate],
                _param[kLocalMax]);
    // Runs the last server bitrate through the caps again, so that caps changed by this record
    // show in the uplink target.
    adjustUp(_serverBitrate);
  }
  // Placed last so that one message covers both causes and carries the final maximum.
  if (_tmmbrMode == 0 && (indicationDue || param.has(KZME::DBAParam::kUpMax))) {
    sendMaxIndication(_param[kUplinkMax], _param[kIndicationExtra]);
  }
}

void DBAHandler::onDBR(const KZProbeReqMessage& message) {
  if (!_started) {
    _owner->log(0, "DBA not start,ignore dbr");
    return;
  }
  const uint16_t s = message.seq;
  const uint16_t k = message.bitrate;
  const uint32_t b = limitProbe(static_cast<uint32_t>(k) * 1024, _param[kTargetCap], _param[kRecvProbeLimit]);
  switch (message.subtype) {
    case kProbeRequest:
    case kProbeStop: {
      _owner->log(0, "DBA Recv Msg DBR, subtype=%d, seq=%d, bitrate=%d, actual br=%u, duration=%d, flag=%u",
                  message.subtype, s, k, b, message.duration, message.flag ? 1u : 0u);
      // The 16-bit difference survives the counter's wrap: after 65530, number 4 is 10 ahead and
      // accepted, while 65529 is 65535 ahead and taken as old. After resetRecvSeq() the numbers 0
      // to 5533 are accepted.
      const uint16_t ahead = static_cast<uint16_t>(s - _lastRecvSeq);
      if (s == _lastRecvSeq || ahead >= 5535) {
        _owner->log(0, "DBA Recv Msg DBR incorrect seq, last=%u, recv=%u", _lastRecvSeq, s);
      } else {
        if (message.subtype == kProbeRequest) {
          // With the flag set, subtype 1 and sequence 7 this is 1 + 256 + 458752 = 459009.
          const uint32_t packed = (message.flag ? 1u : 0u) | (static_cast<uint32_t>(message.subtype) << 8) |
                                  (static_cast<uint32_t>(s) << 16);
          _transport->enableProbe(b, message.duration, packed);
        } else {
          _transport->disableProbe();
        }
        _lastRecvSeq = s;
      }
      // Repeated and old requests are answered as well, so a sender whose acknowledgement got lost
      // still receives one, though the probe is not started again. The echo carries the requested
      // bitrate, not the capped one.
      echo(message, kProbeAck);
      _owner->log(0, "DBA Send Msg probe ack, bitrate = %d, seq = %d,flag=%d", k, s, message.flag ? 1 : 0);
      break;
    }
    case kProbeAck:
      if (s == _dbrSeq) _owner->log(0, "DBA Recv Msg DBR probe ack, seq=%u", s);
      break;
    case kMaxIndication:
      // The far side's maximum replaces the stored one and stays until a record or another
      // indication changes it.
      _param[kLocalMax] = static_cast<uint32_t>(k) * 1024;
      if (_core != nullptr) {
        _core->setMinBitrate(_param[kMinBitrate]);
        _core->setOption(_param[kLocalMax]);
      }
      adjustUp(_serverBitrate);
      _owner->log(0, "DBA Recv Msg DBR max ind, bitrate = %d,seq=%u", k, s);
      echo(message, kMaxIndicationAck);
      _owner->log(0, "DBA Send Msg max ind ack, bitrate = %d, seq = %d", k, s);
      break;
    case kMaxIndicationAck:
      if (s == _lastIndSeq) _owner->log(0, "DBA Recv Msg DBR max ind ack, seq=%u", s);
      break;
    case kStartIndication:
      _owner->log(0, "DBA Recv Msg start ind=%u kbps,seq=%u", k, s);
      if (_core != nullptr) {
        // The limits follow the reset, the same order start() uses.
        _core->reset(static_cast<uint32_t>(k) * 1024);
        _core->setMinBitrate(_param[kMinBitrate]);
        _core->setLocalMaxBitrate(_param[kLocalMax]);
      }
      echo(message, kStartIndicationAck);
      _owner->log(0, "DBA Send Msg start ind ack, bitrate = %d, seq = %d", k, s);
      break;
    case kStartIndicationAck:
      if (s == _lastStartIndSeq) _owner->log(0, "DBA Recv DBR start ind ack, seq=%u", s);
      break;
    default:
      break;
  }
}

void DBAHandler::onTMMBR(uint32_t bitrate, uint16_t contLost) {
  if (!_started) {
    _owner->log(0, "DBA not start,ignore tmmbr");
    return;
  }
  // Both values are stored first because adjustUp() reads _contLost, and update() later reuses
  // _serverBitrate.
  _serverBitrate = bitrate;
  _contLost = contLost;
  _owner->log(0, "DBA Recv Msg tmmbr bitrate=%u, contLost=%u", bitrate, static_cast<unsigned>(contLost));
  adjustUp(_serverBitrate);
}

void DBAHandler::sendTMMBR(uint32_t bitrate, uint16_t contLost) {
  _owner->log(0, "DBA Send Msg tmmbr bitrate=%u, contLost=%u", bitrate, static_cast<unsigned>(contLost));
  KZTMMBRMessage message;
  message.bitrate = bitrate;
  message.contLost = contLost;
  message.overwrite = true;
  message.reliable = true;
  _transport->sendDbaMessage(message);
}

void DBAHandler::log(const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  // Longer text is cut to 1023 characters. It then goes to the owner as an argument, not as a
  // format, so percent signs in it stay harmless.
  vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  _owner->log(0, "%s %s", text, _name.c_str());
}

void DBAHandler::onBitrateChanged(uint32_t bitrate) {
  if (bitrate != _redv) {
    _owner->log(0, "DBA redv change to %d", static_cast<int>(bitrate));
    // Raised on a change but not lowered when the value repeats, so a change stays visible until
    // the adaptation step clears it.
    _bitrateChanged = true;
  }
  _redv = bitrate;
}

void DBAHandler::sendDBR(bool probe, uint32_t bitrate, uint32_t durationMs, bool flag) {
  const uint16_t duration = durationMs > 0xFFFF ? 0xFFFF : static_cast<uint16_t>(durationMs);
  uint8_t subtype;
  if (probe) {
    subtype = kProbeRequest;
    // Only the probe's bitrate is capped here; the receiver applies its own two limits again in
    // onDBR().
    bitrate = limitProbe(bitrate, _param[kReportCap], _param[kOwnProbeLimit]);
    ++_dbrSeq;
    sendDBRMessage(kProbeRequest, flag, bitrate, duration, _dbrSeq, true);
  } else {
    // Stops go unacknowledged, so several copies make one arrive.
    subtype = kProbeStop;
    ++_dbrSeq;
    // All copies carry one sequence number, so a receiver that checks numbers as onDBR() does acts
    // on the first and treats the others as repeats.
    for (int i = 0; i < 5; ++i) sendDBRMessage(kProbeStop, flag, bitrate, duration, _dbrSeq, false);
  }
  _owner->log(0, "DBA Send Msg DBR, subtype=%d, seq=%d, bitrate=%d, duration=%d, new=%d", subtype, _dbrSeq,
              static_cast<int>(bitrate), static_cast<int>(durationMs), flag ? 1 : 0);
}

// Caps first, compensates for loss second, then applies the target cap. A bitrate of 900000 with a
// server cap of 800000 and 20 % loss gives c = 800000 and r = 1000000; a target cap of 950000
// makes p = 950000.
void DBAHandler::adjustUp(uint32_t bitrate) {
  const uint32_t serverCap = _param[kServerCap];
  const uint32_t c = (serverCap != 0 && bitrate >= serverCap) ? serverCap : bitrate;
  // A received TMMBR carries any 16-bit loss value.
  const uint32_t r = lossCompensatedBitrate(c, _contLost);
  // A target cap of 0 is no cap, as for the other caps: taken literally the
  // uplink target would be 0.
  const uint32_t targetCap = _param[kTargetCap];
  const uint32_t p = (targetCap != 0 && targetCap < r) ? targetCap : r;
  // The owner hears of a target only when it differs from the previous one and the endpoint is
  // running.
  if (p != _lastReportedTarget && _started) {
    _owner->onDbaBitrate(p);
    _owner->log(0, "DBA adj up bitrate = %u,actual=%u,toServer=%u", c, p, bitrate);
  }
  // Keeps the value before loss compensation, while the owner was given p.
  _uplinkTarget = c;
  _lastReportedTarget = p;
}

void DBAHandler::sendMaxIndication(uint32_t bitrate, uint32_t extra) {
  // extra takes part in this comparison but is not sent: changing it alone is enough to repeat the
  // indication.
  if (bitrate == _lastIndBitrate && extra == _lastIndExtra) {
    _owner->log(0, "DBA send MAX uplink bw ind same with last, seq = %d, bitrate = %d", _lastIndSeq,
                static_cast<int>(bitrate));
    return;
  }
  ++_dbrSeq;
  sendDBRMessage(kMaxIndication, false, bitrate, 0, _dbrSeq, true);
  _lastIndBitrate = bitrate;
  _lastIndExtra = extra;
  _lastIndSeq = _dbrSeq;
  _owner->log(0, "DBA send MAX uplink bw ind, seq = %d, bitrate = %d", _dbrSeq, static_cast<int>(bitrate));
}

void DBAHandler::sendStartIndication(uint32_t bitrate) {
  ++_dbrSeq;
  sendDBRMessage(kStartIndication, false, bitrate, 0, _dbrSeq, true);
  // Kept apart from _lastIndSeq so that each kind of acknowledgement is matched with its own
  // request.
  _lastStartIndSeq = _dbrSeq;
  _owner->log(0, "DBA Send Msg uplink start bw ind, bitrate = %d, seq = %d", static_cast<int>(bitrate), _dbrSeq);
}

void DBAHandler::sendDBRMessage(uint8_t subtype, bool flag, uint32_t bitrate, uint16_t duration, uint16_t seq,
                                bool reliable) {
  KZProbeReqMessage message;
  message.subtype = subtype;
  message.flag = flag;
  message.bitrate = toKbitUnits(bitrate);
  message.duration = duration;
  message.seq = seq;
  message.overwrite = false;
  message.reliable = reliable;
  _transport->sendDbaMessage(message);
}

void DBAHandler::echo(const KZProbeReqMessage& received, uint8_t subtype) {
  KZProbeReqMessage ack;
  ack.subtype = subtype;
  ack.flag = received.flag;
  // Copied in wire units, so the sender gets back exactly the number it sent, without a second
  // rounding.
  ack.bitrate = received.bitrate;
  ack.duration = received.duration;
  ack.seq = received.seq;
  ack.overwrite = false;
  ack.reliable = false;
  _transport->sendDbaMessage(ack);
}

}  // namespace KZUDP
