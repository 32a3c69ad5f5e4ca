#pragma once

#include <cstdint>
#include <vector>

#include "dba/include/IBwCalculator.h"

namespace DBA {

// A histogram whose weights decay with every sample and always sum to 1;
// it answers the first bin at which the running sum reaches its quantile.
class DecayingHistogram {
 public:
  DecayingHistogram(int bins, float decay, float quantile);
  // Adds bin (clamped to the last) with the quantile raised by offset.
  void add(int bin, double offset);
  int quantileIndex() const { return _index; }

 private:
  std::vector<float> _weights;
  int _bins;
  float _decay;
  float _quantile;
  int _index = 0;
};

class BwCalculator final : public IBwCalculator {
 public:
  explicit BwCalculator(const BwCalculatorConfig& config);
  void update(BwSample sample) override;
  void getBandwidth(BwcStatistics* out) override;

 private:
  // Fills the search terms of the block; returns the repair count and sets b.
  int search(double designLoss, int32_t c, int32_t c2, uint32_t minBitrate, int32_t* b);

  BwCalculatorConfig _config;
  BwcStatistics _out;
  uint64_t _time = 0;
  uint64_t _lastBitrateChange = 0;
  uint64_t _lastBitrateFall = 0;
  // The output's share of the granted bandwidth at the last fall.
  double _shareAtFall = 1.0;
  uint64_t _lastRepairChange = 0;
  double _eAvg = 5.0;
  static constexpr int32_t k0 = 10;
  double _lossFast = 0;
  double _lossAvg = 0;
  double _rttAvg = 0;
  DecayingHistogram _lossHist{91, 0.97f, 0.8f};
  DecayingHistogram _rttHist{31, 0.98f, 0.9f};
  double _repairCeiling = 0;
  uint32_t _f1 = 0;
  uint32_t _f2 = 0;
  uint32_t _f3 = 0;
};

}  // namespace DBA
