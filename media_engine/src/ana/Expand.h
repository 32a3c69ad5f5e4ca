#pragma once
// Synthesises audio for missing packets from the recent signal: pitch
// repetition mixed with noise shaped by the signal's own spectrum,
// progressively muted. Also the background-noise model that Expand consults.
// One thread at a time (the owning audio process's getData thread).

#include <cstdint>

#include "kzplat/src/NoCopy.h"
#include "media_engine/src/ana/SignalKernels.h"

namespace ANA {

class PcmBuffer;

// ANA never estimates the noise: the model stays uninitialised and supplies
// silence; Expand only sets its mute factor.
class BackgroundNoise {
 public:
  virtual ~BackgroundNoise() = default;
  bool initialized() const { return _initialized; }
  int16_t muteFactor() const { return _muteFactor; }
  void setMuteFactor(int16_t value) { _muteFactor = value; }

  // The model's parameters, one channel; ANA keeps their start values.
  int32_t _energy = 2500;
  int32_t _maxEnergy = 0;
  int32_t _energyUpdateThreshold = 500000;
  int32_t _lowEnergyUpdateThreshold = 0;
  int16_t _filterState[8] = {};
  int16_t _filter[9] = {4096};
  int16_t _muteFactor = 0;
  int16_t _scale = 20000;
  int16_t _scaleShift = 24;
  bool _initialized = false;
  int32_t _mode = 0;
};

class Expand : public KZPLAT::NoCopy {
 public:
  static constexpr int kMaxVector = 960;

  // Reads the played and waiting audio of `history` (the audio process's
  // buffer), which must outlive the Expand.
  Expand(PcmBuffer& history, int32_t fs = 48000);
  virtual ~Expand() = default;

  virtual void reset();
  // Appends one period (the current lag) of expanded audio, type expanded,
  // to `out`, and blends its first overlap samples into the end of the
  // history buffer. Returns the number of samples appended.
  virtual int process(PcmBuffer& out);
  virtual void setForNormalAfterExpand();
  virtual void setForMergeAfterExpand();
  virtual int overlapLength() const { return _overlap; }

  int16_t muteFactor() const { return _muteFactor; }
  int maxLag() const { return _maxLag; }
  int expandLag(int i) const { return _expandLags[i]; }
  int currentLagIndex() const { return _currentLagIndex; }
  int consecutiveExpands() const { return _consecutiveExpands; }
  int16_t voiceMixFactor() const { return _voiceMixFactor; }
  int16_t muteSlope() const { return _muteSlope; }
  bool onset() const { return _onset; }
  const BackgroundNoise& backgroundNoise() const { return _noise; }

 private:
  void analyzeSignal();
  void generateRandom(int n);

  RandomVector _random;
  PcmBuffer& _history;
  bool _firstExpand = true;
  int32_t _fs;
  int _fsMult;
  int _consecutiveExpands = 0;
  BackgroundNoise _noise;
  int _overlap;
  int _maxLag = 0;
  int _expandLags[3] = {0, 0, 0};
  int _lagIndexDirection = 0;
  int _currentLagIndex = 0;
  bool _stopMuting = false;
  int16_t _muteFactor = 16384;
  int16_t _arFilter[7] = {4096, 0, 0, 0, 0, 0, 0};
  int16_t _arFilterState[6] = {};
  int16_t _arGain = 0;
  int16_t _arGainScale = 0;
  int16_t _voiceMixFactor = 0;
  int16_t _currentVoiceMixFactor = 16384;
  int16_t _expandVector0[kMaxVector] = {};
  int16_t _expandVector1[kMaxVector] = {};
  int _expandVectorLength = 0;
  bool _onset = false;
  int16_t _muteSlope = 0;

  // Work areas, kept here so an expansion allocates nothing.
  int16_t _signal[256 * 6] = {};
  int16_t _randomOut[1024] = {};
  int16_t _voiced[kMaxVector] = {};
  int16_t _unvoiced[6 + kMaxVector] = {};
  int16_t _mixed[kMaxVector] = {};
};

}  // namespace ANA
