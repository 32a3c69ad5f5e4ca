#pragma once

// The bandwidth and FEC calculator of one media direction: from the granted
// bandwidth, the measured loss and the delay figures it picks how many
// repair packets go with each group of media packets and which media bitrate
// is left. No timers, no thread, no clock: time comes in with each sample.
//
// Threading: the owner calls every operation from one thread (its queue);
// the callback runs on that thread, inside the update that causes it.
// Virtual operations are declared in their fixed slot order.

#include <cstddef>
#include <cstdint>

namespace DBA {

class IBWCCallback {
 public:
  // Called at the end of an update that changed the output repair count or
  // the output bitrate (kbit/s).
  virtual void onBwcStatistics(int32_t streamIndex, int32_t repairCount, int32_t bitrate) = 0;

 protected:
  ~IBWCCallback() = default;
};

// Copied at construction, in this order.
struct BwCalculatorConfig {
  int32_t streamIndex = 0;     // passed back in the callback
  int32_t window = 5;          // W of the tolerated residual loss
  int32_t storedValue = 200;   // kept, never read
  int32_t delayCap = 100;      // D, cap of the delay term
  int32_t groupSize = 10;      // n, media packets per repair group
  int32_t maxRepair = 30;      // largest repair count; 0 switches repair off
  IBWCCallback* callback = nullptr;  // not owned; outlives the calculator
};

// One update, in this order.
struct BwSample {
  int32_t bitrate = 0;    // c: bandwidth granted to the direction, kbit/s
  int32_t rateValue = 0;  // c2: read only as the ratio c2 / c
  double loss = 0;        // fraction
  uint32_t e = 0;
  uint32_t rtt = 0;       // ms
  uint64_t time = 0;      // ms
  uint32_t minBitrate = 0;  // bit/s
  uint32_t f1 = 0;
  uint32_t f2 = 0;
  uint32_t f3 = 0;        // drives the repair ceiling
};

// The 96-byte block that getBandwidth copies out.
struct BwcStatistics {
  int32_t delayFigure = 0;   // L + int(k0 x ratio)
  int32_t bitrate = 0;       // output bitrate after the hysteresis, kbit/s
  int32_t repairCount = 0;   // output repair count after the hysteresis
  int32_t maxRepair = 0;     // repair ceiling, truncated
  int32_t delayTerm = 0;     // L
  int32_t pct = 0;           // chosen bitrate x 100 / c
  int32_t k0 = 0;
  int32_t reserved = 0;
  double residualAvg = 0;    // residual loss % at the average loss and the chosen count
  double tolerated = 0;      // tolerated residual loss %
  double residualDesign = 0; // residual loss % at the design loss and the chosen count
  double lossAvg = 0;
  double ratio = 0;
  double zero1 = 0;
  double designLoss = 0;     // fraction
  double zero2 = 0;
};
static_assert(sizeof(BwcStatistics) == 96, "the output block is 96 bytes");
static_assert(offsetof(BwcStatistics, residualAvg) == 32 && offsetof(BwcStatistics, lossAvg) == 56 &&
                  offsetof(BwcStatistics, designLoss) == 80 && offsetof(BwcStatistics, zero2) == 88,
              "output block offsets");

class IBwCalculator {
 public:
  virtual ~IBwCalculator() = default;
  virtual void update(BwSample sample) = 0;
  // Copies the output block into out (the caller's storage).
  virtual void getBandwidth(BwcStatistics* out) = 0;
};

// Null when memory runs out; the caller deletes it.
IBwCalculator* createBwCalculator(const BwCalculatorConfig& config);

// The residual loss % after repair, R[p][k] for channel loss p % and k
// repair packets per group of 10 media packets, both 0..90 (clamped).
double residualLoss(int lossPercent, int repairCount);

}  // namespace DBA
