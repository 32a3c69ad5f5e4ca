#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <type_traits>

namespace KZPLAT {
class GenericMap;
}

namespace KZME {

// Summary of the last values of one measure: sum, mean, extremes and
// (optionally) variance over a sliding window. A plain value type without a
// lock; its owner serialises every use.
//
// An addition first trims the window to `window` values and then appends, so
// up to window + 1 values are held afterwards. Readers (reports, exports and
// alarm thresholds) have always seen that many; keep it.
template <class T>
class ValueSummary {
  static_assert(std::is_arithmetic<T>::value && !std::is_same<T, bool>::value, "a summary holds numbers");
  static_assert(std::is_floating_point<T>::value || sizeof(T) <= 4,
                "integer values are at most 32 bits wide so that the 64-bit sum cannot overflow");

 public:
  // The sum keeps the sign of T: summing int values into an unsigned word
  // made the mean of negative values come out near 1.8e19. At most 2^32
  // values of at most 32 bits are held, so the 64-bit sum cannot overflow.
  using SumType = std::conditional_t<std::is_floating_point<T>::value, double,
                                     std::conditional_t<std::is_signed<T>::value, int64_t, uint64_t>>;

  explicit ValueSummary(uint32_t window = 0, bool computeVariance = false)
      : _window(window), _computeVariance(computeVariance) {}

  // Slides the window and recomputes every figure. Owner's thread.
  void add(T value) {
    while (_values.size() > size_t{_window} + 1) dropOldest();
    if (_values.size() > _window) {
      // A full window reuses the oldest value's slot: dropping and appending
      // would make the deque allocate a node every few hundred values on
      // paths that run per frame.
      _summary -= static_cast<SumType>(_values.front());
      std::move(_values.begin() + 1, _values.end(), _values.begin());
      _values.back() = value;
    } else {
      _values.push_back(value);
    }
    _summary += static_cast<SumType>(value);
    const double count = static_cast<double>(_values.size());
    _average = static_cast<double>(_summary) / count;
    const auto extremes = std::minmax_element(_values.begin(), _values.end());
    _min = *extremes.first;
    _max = *extremes.second;
    if (_computeVariance) {
      double squares = 0.0;
      for (T v : _values) {
        const double d = static_cast<double>(v) - _average;
        squares += d * d;
      }
      _var = squares / count;
      _stdVar = std::sqrt(_var);
    }
  }

  // Trims to the newest `window` values and keeps that size for later
  // additions; the figures other than the sum follow at the next addition.
  void setWindow(uint32_t window) {
    while (_values.size() > window) dropOldest();
    _window = window;
  }

  void setComputeVariance(bool on) { _computeVariance = on; }

  double getAverage() const { return _average; }
  double stdVar() const { return _stdVar; }
  double var() const { return _var; }
  SumType summary() const { return _summary; }
  T max() const { return _max; }
  T min() const { return _min; }
  // Number of values held.
  size_t size() const { return _values.size(); }
  uint32_t window() const { return _window; }
  bool computeVariance() const { return _computeVariance; }
  // The window, oldest first.
  const std::deque<T>& values() const { return _values; }
  // "size", "average", "stdVar", "var", "summary", "max", "min"; defined
  // for the int and unsigned summaries (StatisticsExport.cpp).
  KZPLAT::GenericMap toGenericMap() const;

 private:
  void dropOldest() {
    _summary -= static_cast<SumType>(_values.front());
    _values.pop_front();
  }

  std::deque<T> _values;
  uint32_t _window = 0;
  double _average = 0.0;
  double _stdVar = 0.0;
  double _var = 0.0;
  SumType _summary = 0;
  T _max = T();
  T _min = T();
  bool _computeVariance = false;
};

}  // namespace KZME
