#pragma once

// The service side of bandwidth adaptation for one call: feeds the call's
// statistics to the adaptation core, turns its receive bitrate into downlink
// updates, keeps and loss-compensates the uplink bitrate, and runs the DBR
// dialogue with the peer (probe requests and stops, maximum uplink and uplink
// start indications, their acknowledgements and repetitions).
//
// Threading: every operation runs on "KZSRV_PROC" (the owner calls there,
// the two service events are dispatched there, the repetitions are timers of
// that queue), except takeHistory, which may be called on any thread.

#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "dba/include/IDBA.h"
#include "kzplat/src/Event.h"
#include "kzplat/src/EvtArgument.h"
#include "kzplat/src/GenericMap.h"
#include "kzplat/src/Mutex.h"
#include "kzplat/src/WorkQueue.h"
#include "service/src/common/CallStatsSummary.h"
#include "service/src/dba/IDBACallback.h"

namespace KZSERVICE {

class KZMessageProcessor;

// The bandwidth settings the owner passes by value to start and
// setUserBandwidth; bit/s unless said. The owner fills it by position.
struct DBAHandlerParam {
  uint32_t enable = 0;           // the owner's own value; not read here
  uint32_t uplinkStart = 0;      // start send bitrate, sent as the uplink start indication
  uint32_t maxUplink = 0;        // sent as the maximum uplink indication
  uint32_t maxActualUplink = 0;  // cap of the loss-compensated uplink (and, with maxActualUplink2, of received probes)
  uint32_t userTx = 0;           // send bandwidth set by the user
  uint32_t maxActualUplink2 = 0;
  uint32_t maxUplinkValue = 0;   // second value of the maximum uplink indication
  uint32_t bitrate1 = 0;         // stored as the core's local cap without applying it
  uint32_t maxDownlink = 0;      // cap of the downlink report (and, with probeCap2, of sent probes)
  uint32_t startBitrate = 0;     // start receive bitrate
  uint32_t floorRate = 0;        // the core's floor rate
  uint32_t userRx = 0;           // receive bandwidth set by the user
  uint32_t probeCap2 = 0;
  uint32_t networkType = 0;      // only logged
};
static_assert(sizeof(DBAHandlerParam) == 14 * 4, "fourteen words");

// One interval's summary; the receive measures are the core's.
struct DBAStatusRecord {
  uint32_t tx = 0;      // send bitrate
  uint32_t txLost = 0;  // send loss, %
  uint32_t erbr = 0;
  uint32_t rx = 0;  // receive bitrate
  uint32_t l = 0;   // receive loss, %
  uint32_t el60 = 0;
  uint32_t max = 0;  // the core's effective cap
  uint32_t rr = 0;
  uint32_t jitter = 0;
  uint32_t rtt = 0;
  uint32_t txJitter = 0;
  uint32_t qt = 0;
  uint32_t txRate = 0;  // measured send rate
  uint32_t maxUplink = 0;
  uint32_t llal = 0;
  uint32_t crtt = 0;

  // The fields a repeated history line is recognised by.
  bool sameAs(const DBAStatusRecord& o) const {
    return tx == o.tx && txLost == o.txLost && rx == o.rx && l == o.l && rr == o.rr && rtt == o.rtt &&
           jitter == o.jitter && txJitter == o.txJitter && maxUplink == o.maxUplink && llal == o.llal &&
           crtt == o.crtt;
  }
};

// How often a call's intervals showed receive jitter above 200 or receive
// loss above 5 %.
struct NetworkQualityCounters {
  uint64_t total = 0;
  uint64_t highJitter = 0;
  uint64_t highLoss = 0;

  void add(const DBAStatusRecord& record) {
    ++total;
    if (record.jitter > 200) ++highJitter;
    if (record.l > 5) ++highLoss;
  }
  // More than 5 % of the intervals had either; false before any interval.
  bool isPoor() const { return highJitter * 100 > total * 5 || highLoss * 100 > total * 5; }
};

// value × 100 / (100 − lossPercent), truncated, limited by cap; a loss of
// 100 % or more leaves the value uncompensated (still limited by cap).
uint32_t compensateLoss(uint32_t value, uint32_t lossPercent, uint32_t cap);

class DBAHandler final : public DBA::IDBACallback {
 public:
  // DBR subtypes.
  enum : uint8_t {
    kDbrProbe = 1,
    kDbrProbeStop = 2,
    kDbrProbeAck = 3,
    kDbrMaxUplink = 4,
    kDbrMaxUplinkAck = 5,
    kDbrUplinkStart = 6,
    kDbrUplinkStartAck = 7,
  };
  static constexpr uint32_t kDbrRepeatMs = 500;
  static constexpr size_t kHistoryLines = 100;  // more than this, and the oldest goes before a new one

  // owner and processor are not owned and outlive the handler. Subscribes
  // to "kMsgTMMBRReceived" and "kMsgDBRReceived".
  DBAHandler(KZSERVICE::IDBACallback* owner, KZMessageProcessor* processor, uint32_t callId);
  // Unsubscribes, cancels every timer and drops every queued task of the
  // handler before the core goes: nothing of it runs afterwards. On
  // "KZSRV_PROC", or on another thread while none of its tasks runs.
  ~DBAHandler();
  DBAHandler(const DBAHandler&) = delete;
  DBAHandler& operator=(const DBAHandler&) = delete;

  void start(DBAHandlerParam p);
  void stop();
  void setUserBandwidth(DBAHandlerParam p);
  void setAudioOnlyMode(bool on);
  void setInactiveMode(bool on);
  void onParticipantNumChanged(uint32_t n);
  void onRecvParam(uint16_t type, uint16_t p1, uint16_t p2);
  // Drops the remote receive cap an earlier onRecvParam set (the media
  // path changed).
  void resetRemoteCap();
  // The uplink bitrate before loss compensation.
  uint32_t getCurrentBitrate() const { return _uplinkBitrate; }
  // The 500 ms statistics step while the core runs in this handler.
  void onReceiveStatistics(const CallStatsSummary& s);
  // The step while adaptation runs in the private transport: history and
  // statistics from the transport's status; the handler's core is not touched.
  void onReceiveStatistics(const CallStatsSummary& s, const DBAStatusEx& status);
  void resetRecvSeq() { _lastRecvSeq = 0xFFFF; }
  bool isStarted() const { return _started; }
  // A copy of the statistics map with "txDetectBw" and "rxDetectBw" (kbit/s) set.
  KZPLAT::GenericMap getDetectBandwidth();
  // Every history line followed by "\n"; empties the history. Any thread.
  std::string takeHistory();
  bool isNetworkPoor() const { return _netQuality.isPoor(); }
  uint32_t getLastQt() const { return _lastStatus.qt; }
  uint32_t getLastCrtt() const { return _lastStatus.crtt; }

  // The core's callbacks.
  void log(const char* format, ...) override __attribute__((format(printf, 2, 3)));
  void onBitrateChanged(uint32_t bitrate) override;
  void sendDBR(bool probe, uint32_t bitrate, uint32_t durationMs, bool flag) override;

  // The DBR exchange. bitrate is in units of 1024 bit/s where the wire's
  // field is meant.
  void sendDBRMsg(uint8_t subtype, uint16_t bitrate, uint16_t duration, uint16_t seq, uint8_t flag);
  void handleDbrTimeout(uint8_t subtype, uint16_t bitrate, uint16_t duration, uint16_t seq, uint32_t count,
                        uint8_t flag);
  void sendMaxUplinkBwInd(uint32_t bitrate, uint32_t value);
  void sendUplinkStartBwInd(uint32_t bitrate);
  void onTMMBRReceived(const KZPLAT::Event& event, KZPLAT::EvtArgument* extra);
  void onDBRReceived(const KZPLAT::Event& event, KZPLAT::EvtArgument* extra);

 private:
  void applyBitrate1(uint32_t participants, uint32_t bitrate1);
  void adjustUplink(uint32_t uplink);
  // Cancels the timer behind *id (if any) and forgets it.
  void cancelTimer(KZPLAT::WorkQueue::TimerId* id);
  void cancelAllTimers();
  // The status step shared by both statistics variants: history, statistics
  // map, network quality. Returns llal.
  uint32_t recordStatus(const DBAStatusRecord& record, const std::string& line);
  // With _historyMutex held.
  void addHistoryLine(const std::string& line);
  // The record's fields that both statistics variants take alike (rx and
  // maxUplink are the caller's); measures the send rate.
  DBAStatusRecord buildRecord(const CallStatsSummary& s, const DBA::DBAStatus& status, uint64_t now);
  // Send rate of the interval from a cumulative byte counter; fallback when
  // the counter went back or the clock stood still.
  uint32_t measureRate(uint64_t counter, uint64_t* previous, uint64_t now, uint32_t fallback) const;

  KZSERVICE::IDBACallback* _owner;  // the base DBA::IDBACallback hides the plain name here
  KZMessageProcessor* _processor;
  uint32_t _callId;
  std::unique_ptr<DBA::IDBA> _dba;
  bool _started = false;
  KZPLAT::WorkQueue::TimerId _probeTimerId = nullptr;
  KZPLAT::WorkQueue::TimerId _maxUplinkTimerId = nullptr;
  KZPLAT::WorkQueue::TimerId _uplinkStartTimerId = nullptr;
  KZPLAT::WorkQueue::TimerId _spareTimerId = nullptr;  // cancelled with the others; nothing posts it yet
  uint16_t _seq = 0;
  uint16_t _maxUplinkSeq = 0;
  uint16_t _uplinkStartSeq = 0;
  uint32_t _downlinkBitrate = 1150976;
  bool _downlinkChanged = false;
  uint32_t _uplinkBitrate = 585728;  // before loss compensation ("pvtx")
  uint32_t _lastUplinkBitrate = 524288;
  uint32_t _uplinkLoss = 0;
  uint16_t _lastRecvSeq = 0xFFFF;
  uint32_t _lastActualUplink = 0;
  KZPLAT::Mutex _historyMutex;
  std::list<std::string> _history;  // guarded by _historyMutex
  uint64_t _intervals = 0;
  KZPLAT::GenericMap _statistics;
  DBAStatusRecord _lastStatus;
  uint32_t _repeatCount = 0;
  // Previous cumulative counters of the rate computations: sent bytes, then
  // the private transport's two further send and two further receive counters.
  uint64_t _prevTxBytes = 0;
  uint64_t _prevTx2 = 0;
  uint64_t _prevTx3 = 0;
  uint64_t _prevRx2 = 0;
  uint64_t _prevRx3 = 0;
  uint64_t _prevStatTime = 0;
  // When the core was last fed (steps closer than half an interval after it
  // are not fed), and whether it has been since the start.
  uint64_t _lastFedMs = 0;
  bool _fed = false;
  bool _iceMode = false;
  uint32_t _participants = 0;
  NetworkQualityCounters _netQuality;
  DBAHandlerParam _param;
  uint8_t _lastSubtype = kDbrProbeStop;
  bool _stoppedForInactive = false;
  uint32_t _lastMaxUplinkBitrate = 8388608;
  uint32_t _lastMaxUplinkValue = 0;
  bool _audioOnly = false;
  bool _inactive = false;
};

}  // namespace KZSERVICE
