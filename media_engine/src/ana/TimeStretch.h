#pragma once
// Lengthens (PreemptiveExpand) or shortens (Accelerate) a block of speech by
// one pitch period, cross-fading across the seam. One thread at a time.

#include <cstddef>
#include <cstdint>

#include "kzplat/src/NoCopy.h"

namespace ANA {

class TimeStretch : public KZPLAT::NoCopy {
 public:
  enum Result { kSuccess = 0, kSuccessLowEnergy = 1, kNoStretch = 2, kError = -1 };

  explicit TimeStretch(int32_t fs = 48000);
  virtual ~TimeStretch() = default;

  // Stretches input[0 .. n) into out (room for n + 120 * fs / 8000 samples);
  // *outLength receives the output length. oldLength (PreemptiveExpand
  // only) is the part of the input already played out.
  int process(const int16_t* input, size_t n, size_t oldLength, int16_t* out, size_t* outLength);

  // The last stretch's pitch period and correlation (Q14).
  int peak() const { return _peak; }
  int16_t bestCorrelation() const { return _bestCorrelation; }

 protected:
  virtual void setPassiveSpeech(size_t n, size_t oldLength) = 0;
  virtual int checkAndStretch(const int16_t* input, size_t n, size_t oldLength, bool active, int16_t* out,
                              size_t* outLength) = 0;
  virtual bool inputTooShort(size_t n, size_t oldLength) const;

  int32_t _fs;
  int _fsMult;
  int _channels = 1;
  int16_t _maxInputValue = 0;
  int16_t _downsampled[110] = {};
  int16_t _autoCorrelation[51] = {};
  int _peak = 0;
  int16_t _bestCorrelation = 0;
};

class PreemptiveExpand : public TimeStretch {
 public:
  explicit PreemptiveExpand(int32_t fs = 48000) : TimeStretch(fs) {}

 protected:
  void setPassiveSpeech(size_t n, size_t oldLength) override;
  int checkAndStretch(const int16_t* input, size_t n, size_t oldLength, bool active, int16_t* out,
                      size_t* outLength) override;
  bool inputTooShort(size_t n, size_t oldLength) const override;

 private:
  size_t _oldDataLength = 0;
  int _overlapSamples = 30;
};

class Accelerate : public TimeStretch {
 public:
  explicit Accelerate(int32_t fs = 48000) : TimeStretch(fs) {}

 protected:
  void setPassiveSpeech(size_t n, size_t oldLength) override;
  int checkAndStretch(const int16_t* input, size_t n, size_t oldLength, bool active, int16_t* out,
                      size_t* outLength) override;
};

}  // namespace ANA
