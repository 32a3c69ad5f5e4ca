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

  // The most the next process() may take out, in samples, of speech and of
  // low-energy audio: as many whole pitch periods as fit, each one further
  // still matching the audio before the seam (speech) or as quiet as it
  // (low energy); of speech nothing when one period is more, of low-energy
  // audio one period whatever its length. 0 for both: one period, as
  // without a limit.
  void setCutLimit(size_t speechSamples, size_t quietSamples) {
    _speechLimit = speechSamples;
    _quietLimit = quietSamples;
  }

 protected:
  void setPassiveSpeech(size_t n, size_t oldLength) override;
  int checkAndStretch(const int16_t* input, size_t n, size_t oldLength, bool active, int16_t* out,
                      size_t* outLength) override;

 private:
  // Whole periods after the first that may go too (see setCutLimit).
  size_t furtherPeriods(const int16_t* input, size_t n, bool active, size_t limit) const;

  size_t _speechLimit = 0;
  size_t _quietLimit = 0;
};

}  // namespace ANA
