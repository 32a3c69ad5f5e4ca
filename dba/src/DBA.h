#pragma once

// The bandwidth adaptation core behind IDBA: measures, the decision that
// joins the decrease and increase sides, careful mode and the prober.

#include <cstdint>

#include "dba/include/IDBA.h"
#include "dba/src/DecreaseDecision.h"
#include "dba/src/EstimatorPhase.h"
#include "dba/src/IncreaseDecision.h"
#include "dba/src/ProbeHelper.h"
#include "dba/src/RateMeasures.h"
#include "dba/src/RateStatistics.h"
#include "dba/src/StableRateTracker.h"

namespace DBA {

class DBA final : public IDBA, public ProbeHelperCallback {
 public:
  static constexpr uint32_t kStartBitrate = 524288;
  static constexpr uint32_t kMinBitrate = 131072;
  static constexpr uint32_t kMaxBitrate = 8388608;
  static constexpr uint32_t kFloorRate = 153600;
  static constexpr uint32_t kCarefulIntervals = 240;
  // How long a recovery target is aimed at: 90 s without a standing queue.
  static constexpr uint32_t kRecoveryIntervals = 180;

  // callback is not owned and must outlive the core.
  explicit DBA(IDBACallback* callback);
  DBA(const DBA&) = delete;
  DBA& operator=(const DBA&) = delete;

  void reset(uint32_t startBitrate) override;
  void onReceiveStatistics(const ReceiveStatistics& in) override;
  void setRateParam(uint32_t floorRate) override;
  void setMinBitrate(uint32_t min) override;
  void setLocalMaxBitrate(uint32_t max) override;
  void setOption(uint32_t max) override;
  void setRemoteMaxBitrate(uint32_t max) override;
  void getStatistics(DBAStatus* out) override;
  uint32_t getState() override;
  uint32_t getValue() override;

  void onProbeStateChanged(bool start, uint32_t bitrate, uint32_t durationMs, bool flag) override;

  // This interval's measures (for tests).
  const RateMeasures& measures() const { return _measures; }
  // The phase the last interval left the estimate in.
  EstimatorPhase phase() const { return _phase; }

 private:
  uint32_t effectiveCap() const { return _localMaxBitrate < _remoteMaxBitrate ? _localMaxBitrate : _remoteMaxBitrate; }
  void updateRateStatistics(const ReceiveStatistics& in, uint32_t probingBitrate);
  int decide(uint32_t* probeRequest);
  void setCareful(bool careful);
  // Keeps the recovery target from this interval's decrease (0: none).
  void noteRecovery(uint32_t lower);
  // Lowers the bitrate to the effective cap and reports it when above.
  void applyCap();
  // Names the phase this interval left the estimate in (see
  // EstimatorPhase.h) and logs a change.
  void updatePhase();

  uint32_t _bitrate = kStartBitrate;
  uint32_t _minBitrate = kMinBitrate;
  uint32_t _localMaxBitrate = kMaxBitrate;
  uint32_t _remoteMaxBitrate = kMaxBitrate;
  uint32_t _referenceRate = 0;
  bool _firstDecision = true;
  IDBACallback* _callback;
  DBAStatus _status;
  RateStatistics _rateStatistics;
  RateMeasures _measures;
  StableRateTracker _stableRateTracker;
  ProbeHelper _probeHelper;
  DecreaseDecision _decrease;
  IncreaseDecision _increase;
  uint32_t _carefulCountdown = 0;
  // The bitrate before the latest run of decreases and the intervals since
  // it was set (recovery probing aims at it for a while).
  uint32_t _recoverTo = 0;
  uint32_t _recoverAge = 0;
  uint32_t _calmRate = 0;  // the received rate of the latest calm interval
  // The bitrate a drain fell from (the senders overran the link there) and
  // the one it fell to, which increases do not pass until a probe has
  // crossed well above the former (the link is wider than it was), or the
  // link has shown itself wide again (0: none).
  uint32_t _overranAt = 0;
  uint32_t _drainCeiling = 0;
  bool _lastWasDecrease = false;
  uint32_t _floorRate = kFloorRate;
  EstimatorPhase _phase = EstimatorPhase::kStart;
};

}  // namespace DBA
