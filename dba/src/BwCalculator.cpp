#include "dba/src/BwCalculator.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <new>

namespace DBA {

namespace {

constexpr int kResidualRows = 91;
// How long after the last fall, and after the last rise, a bitrate rise waits.
constexpr uint64_t kRiseAfterFallMs = 10000;
constexpr uint64_t kRiseAfterRiseMs = 2000;

using ResidualTable = std::array<std::array<double, kResidualRows>, kResidualRows>;

ResidualTable buildResidualTable() {
  ResidualTable table{};
  for (int p = 0; p < kResidualRows; ++p) {
    const double q = p / 100.0;
    for (int k = 0; k < kResidualRows; ++k) {
      const int n = 10 + k;
      double sum = 0;
      double binom = 1;  // C(n, j), advanced with j
      for (int j = 1; j <= n; ++j) {
        binom = binom * (n - j + 1) / j;
        if (j <= k) continue;
        sum += binom * std::pow(q, j) * std::pow(1 - q, n - j) * j / n;
      }
      table[p][k] = std::round(100.0 * sum * 100.0) / 100.0;
    }
  }
  return table;
}

const ResidualTable& residualTable() {
  static const ResidualTable table = buildResidualTable();
  return table;
}

// Uplink loss reaches 0.99 and downlink loss 1.0 (and a peer may report
// anything), while the table ends at 90 %: indexes are held inside it.
int clampIndex(double value) {
  if (!(value > 0)) return 0;
  if (value >= kResidualRows - 1) return kResidualRows - 1;
  return static_cast<int>(value);
}

// int(x) for figures that may be infinite or undefined when a term is 0.
int32_t toInt(double value) {
  if (!std::isfinite(value)) return 0;
  if (value >= 2147483647.0) return 2147483647;
  if (value <= -2147483648.0) return -2147483647 - 1;
  return static_cast<int32_t>(value);
}

double overheadFactor(int32_t b, int k) {
  static constexpr double factors[7][3] = {{1.05, 1.1, 1.15}, {1.1, 1.15, 1.2}, {1.15, 1.2, 1.25},
                                           {1.2, 1.25, 1.3},  {1.25, 1.3, 1.35}, {1.3, 1.35, 1.4},
                                           {1.4, 1.45, 1.5}};
  static constexpr int32_t above[6] = {2000, 1000, 500, 300, 200, 100};
  int row = 6;
  for (int i = 0; i < 6; ++i) {
    if (b > above[i]) {
      row = i;
      break;
    }
  }
  const int column = k <= 4 ? 0 : (k <= 9 ? 1 : 2);
  return factors[row][column];
}

}  // namespace

double residualLoss(int lossPercent, int repairCount) {
  return residualTable()[std::clamp(lossPercent, 0, 90)][std::clamp(repairCount, 0, 90)];
}

DecayingHistogram::DecayingHistogram(int bins, float decay, float quantile)
    : _weights(bins, 0.0f), _bins(bins), _decay(decay), _quantile(quantile) {
  _weights[0] = 1.0f;
}

void DecayingHistogram::add(int bin, double offset) {
  float total = 0;
  for (float& w : _weights) {
    w *= _decay;
    total += w;
  }
  _weights[std::clamp(bin, 0, _bins - 1)] += 1.0f - _decay;
  total += 1.0f - _decay;
  float diff = 1.0f - total;
  for (int i = 0; i < _bins && diff != 0.0f; ++i) {
    const float step = std::min(_weights[i] / 16.0f, std::fabs(diff));
    if (diff > 0) {
      _weights[i] += step;
      diff -= step;
    } else {
      _weights[i] -= step;
      diff += step;
    }
  }
  const double target = _quantile + offset;
  double running = 0;
  _index = _bins - 1;
  for (int i = 0; i < _bins; ++i) {
    running += _weights[i];
    if (running >= target) {
      _index = i;
      break;
    }
  }
}

BwCalculator::BwCalculator(const BwCalculatorConfig& config) : _config(config) {}

void BwCalculator::getBandwidth(BwcStatistics* out) {
  if (out) *out = _out;
}

int BwCalculator::search(double designLoss, int32_t c, int32_t c2, uint32_t minBitrate, int32_t* bOut) {
  const int g = std::max(clampIndex(designLoss * 100 + 0.5), clampIndex(_lossAvg * 100 + 0.5));
  const int h = clampIndex(_lossAvg * 100 + 0.5);
  const ResidualTable& r = residualTable();
  const int n = _config.groupSize;
  const int ceiling = static_cast<int>(_repairCeiling);
  const double rateShare = static_cast<double>(c2) / c;
  const int32_t floorKbps = static_cast<int32_t>(minBitrate / 1024);
  int32_t b = c;
  double m = 0;
  int k = 0;
  for (;; ++k) {
    const int kr = std::min(k, kResidualRows - 1);
    b = toInt((1 - r[h][kr] / 100) * c * n / (n + k));
    if (k >= 1) b = toInt(b / overheadFactor(b, k));
    const double bytesPerWindow = static_cast<double>(b) * rateShare * 1024 * 0.125 / 1000 * _config.window;
    m = bytesPerWindow > 0 ? 1 / bytesPerWindow : HUGE_VAL;
    if (m * 100 >= r[g][kr]) break;
    if (k >= ceiling) break;
    if (b < floorKbps) {
      b = floorKbps;
      break;
    }
  }
  const int kr = std::min(k, kResidualRows - 1);
  int32_t delayTerm = 0;
  if (k >= 1) {
    const double bytesPerMs = static_cast<double>(b) * 1024 * 0.125 / 1000;
    delayTerm = bytesPerMs > 0 ? std::min(toInt(10000 / bytesPerMs), _config.delayCap) : _config.delayCap;
  }
  const double ratio = std::log(m) / std::log(r[g][kr] / 100) - 1;
  _out.delayTerm = delayTerm;
  _out.delayFigure = delayTerm + toInt(k0 * ratio);
  _out.residualAvg = r[h][kr];
  _out.tolerated = m * 100;
  _out.residualDesign = r[g][kr];
  _out.ratio = ratio;
  *bOut = b;
  return k;
}

void BwCalculator::update(BwSample s) {
  _time = s.time;
  if (_out.bitrate == 0) _out.bitrate = s.bitrate;

  _rttAvg = 0.9 * _rttAvg + 0.1 * s.rtt;
  _rttHist.add(static_cast<int>(std::min<uint64_t>((uint64_t{s.rtt} + 5) / 10, 1u << 20)), 0);

  _f1 = s.f1;
  _f2 = s.f2;
  _f3 = s.f3;
  _lossAvg = 0.9 * _lossAvg + 0.1 * s.loss;
  _lossFast = 0.7 * _lossFast + 0.3 * s.loss;
  _eAvg = 0.9 * _eAvg + 0.1 * s.e;

  const double maxRepair = _config.maxRepair;
  if (_eAvg > 50) {
    _repairCeiling = maxRepair;
  } else {
    if (s.f3 > 150) {
      _repairCeiling += 1;
    } else if (s.f3 > 100) {
      _repairCeiling += 0.4;
    } else if (s.f3 > 80) {
      _repairCeiling += 0.2;
    } else if (s.f3 > 20) {
      _repairCeiling -= 0.2;
    } else {
      _repairCeiling -= 0.3;
    }
    _repairCeiling = std::max(0.0, std::min(_repairCeiling, maxRepair));
  }

  const int lossBin = clampIndex((s.loss + 0.005) * 100);
  const double t = std::min(300.0, std::max({10.0 * _rttHist.quantileIndex(), _rttAvg, _eAvg}));
  const double u = t < 100 ? 0 : (t - 100) * 0.15 / 200;
  _lossHist.add(lossBin, u);
  const double designLoss = _lossHist.quantileIndex() / 100.0;

  int32_t b = s.bitrate;
  int k = 0;
  if (int64_t{s.bitrate} * 1024 > int64_t{s.minBitrate}) k = search(designLoss, s.bitrate, s.rateValue, s.minBitrate, &b);

  bool changed = false;
  const auto elapsed = [this](uint64_t since) { return _time > since ? _time - since : 0; };
  // A rise waits 10 s after the last fall so that rate and repair settle,
  // but not from under the least rate the video needs: held there, the
  // video stays off (a sender muted below its floor, a receiver asking for
  // none) for 10 s after a link that starved for a moment is back. A rise
  // after a rise waits only as long as a rise of the repair count does:
  // held 10 s as well, a receiver whose estimate climbed back in steps
  // after a narrow spell (542, then 837 kbit/s 3 s later) passed the second
  // step on 10 s after the first, and the layout it feeds kept the small
  // pictures for 16 s after the link was back.
  // What settles is the share of the granted bandwidth that loss and repair
  // leave to the media, so within those 10 s the grant itself is still
  // followed up at the share the fall left: a sender limited by a server
  // just after a narrow spell (300 kbit/s, then 323, 405, 474, 560k over
  // 6 s, no loss) kept its 224 kbit/s for 10 s, one picture size and half
  // the frame rate below what its limit allowed.
  const bool underFloor = int64_t{_out.bitrate} * 1024 < int64_t{s.minBitrate};
  const bool riseSpaced = elapsed(_lastBitrateChange) > kRiseAfterRiseMs;
  int32_t rise = b;
  if (b > _out.bitrate && !underFloor && elapsed(_lastBitrateFall) <= kRiseAfterFallMs) {
    rise = std::min(b, toInt(_shareAtFall * s.bitrate));
  }
  if (b < _out.bitrate) {
    _lastBitrateFall = _time;
    _shareAtFall = s.bitrate > 0 ? static_cast<double>(b) / s.bitrate : 1.0;
    _out.bitrate = b;
    _lastBitrateChange = _time;
    changed = true;
  } else if (rise > _out.bitrate && (underFloor || riseSpaced)) {
    _out.bitrate = rise;
    _lastBitrateChange = _time;
    changed = true;
  }
  if ((k < _out.repairCount && elapsed(_lastRepairChange) > 10000) ||
      (k > _out.repairCount && elapsed(_lastRepairChange) > 2000)) {
    _out.repairCount = k;
    _lastRepairChange = _time;
    changed = true;
  }

  _out.pct = s.bitrate > 0 ? static_cast<int32_t>(int64_t{b} * 100 / s.bitrate) : 1;
  _out.k0 = k0;
  _out.lossAvg = _lossAvg;
  _out.designLoss = designLoss;
  _out.maxRepair = static_cast<int32_t>(_repairCeiling);
  _out.reserved = 0;
  _out.zero1 = 0;
  _out.zero2 = 0;

  if (changed && _config.callback) {
    _config.callback->onBwcStatistics(_config.streamIndex, _out.repairCount, _out.bitrate);
  }
}

IBwCalculator* createBwCalculator(const BwCalculatorConfig& config) {
  // The histograms allocate in the constructor, so a nothrow new alone
  // would still throw.
  try {
    return new BwCalculator(config);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace DBA
