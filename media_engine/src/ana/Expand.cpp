/*
 * Extends the buffered signal by synthesising more of it, one pitch period per process call. The
 * first call after a reset analyses the last 32 ms of history for pitch lags, two stored periods,
 * a spectral envelope, a voiced share and a fading rate. Later calls reuse that analysis, drawing
 * fresh noise and moving between the lags so the repetition is less exact. Each call mixes voiced
 * and filtered noise parts, fades them, blends the start into the end of the history and appends
 * the rest to the output.
 */
#include "media_engine/src/ana/Expand.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "media_engine/src/ana/PcmBuffer.h"

namespace ANA {
namespace {

int lagBitCount(int value) {
  int bits = 0;
  while (value > 0) {
    ++bits;
    value >>= 1;
  }
  return bits;
}

int64_t expandEnergy64(const int16_t* x, int n) {
  int64_t e = 0;
  for (int i = 0; i < n; ++i) e += int32_t(x[i]) * x[i];
  return e;
}

}  // namespace

// The history is held by reference and must outlive this object. At 48 kHz the multiplier is 6 and
// the overlap 30 samples.
Expand::Expand(PcmBuffer& history, int32_t fs)
    : _history(history),
      _fs(fs),
      _fsMult(std::clamp(int(fs / 8000), 1, 6)),
      _overlap(5 * fs / 8000) {}

void Expand::reset() {
  // Enough to force a new analysis, which itself restores the mute, mix and lag state that is not
  // touched here.
  _firstExpand = true;
  _consecutiveExpands = 0;
  _maxLag = 0;
  _expandVectorLength = 0;
}

void Expand::setForNormalAfterExpand() {
  // The next process call stays on lag index 0. This has an effect only once an expansion has run,
  // because a first call's analysis overwrites all three fields.
  _currentLagIndex = 0;
  _lagIndexDirection = 0;
  _stopMuting = true;
}

void Expand::setForMergeAfterExpand() {
  // Stepping from -1 by +1 also brings the next process call to lag index 0.
  _currentLagIndex = -1;
  _lagIndexDirection = 1;
  _stopMuting = true;
}

void Expand::generateRandom(int n) {
  // The generator is asked for at most 256 values at a time; callers keep n within 1024.
  for (int done = 0; done < n; done += 256) _random.generate(size_t(std::min(256, n - done)), _randomOut + done);
}

void Expand::analyzeSignal() {
  const int fsMult = _fsMult;
  const int signalLength = 256 * fsMult;
  int16_t* signal = _signal;
  _history.copyLast(signal, uint32_t(signalLength));

  _lagIndexDirection = 1;
  _currentLagIndex = -1;
  _stopMuting = false;
  _random.reset();
  _consecutiveExpands = 0;
  _currentVoiceMixFactor = 16384;
  _muteFactor = 16384;
  _noise.setMuteFactor(0);

  // Pitch candidates from a 4 kHz auto-correlation.
  const DownsampleTable* table = downsampleTableFor(_fs);
  // Without a table the factor still leads to 4 kHz: 48000 / 12 = 4000. The 124 output samples
  // then cover 31 ms.
  const int factor = table ? table->factor : 2 * fsMult;
  int16_t down[124] = {};
  downsampleTo4k(signal + signalLength - 124 * factor, size_t(124 * factor), 124, _fs, false, down);
  const int16_t downMax = maxAbs16(down, 124);
  const int normShift = normBits32(downMax) - 16;
  if (downMax > 0 && normShift > 0) shiftVector16(down, 124, down, -normShift);
  int32_t corr32[54];
  // The second pointer starts 10 samples back and moves one further per lag, covering lags 10 to
  // 63 at 4 kHz. Index 0 is thus 2.5 ms, which is why 20 * fsMult is added to the peaks below.
  crossCorr(corr32, down + 64, down + 54, 60, 54, 6, -1);
  int16_t corr16[56] = {};
  shiftVector32To16(corr16, 54, corr32, std::max(0, 18 - normBits32(maxAbs32(corr32, 54))));
  int peakIndex[3];
  int16_t peakValue[3];
  peakDetect(corr16, 51, 3, fsMult, peakIndex, peakValue);

  // Refine each candidate by the smallest waveform distortion.
  int distLag[3];
  int32_t dist[3];
  const int16_t* lastChunk = signal + signalLength - 20 * fsMult;
  for (int i = 0; i < 3; ++i) {
    peakIndex[i] += 20 * fsMult;
    // Searches 0.5 ms to either side, kept between 2.5 ms and just under 15 ms: lags 120 to 719 at
    // 48 kHz. The upper limit keeps the comparison inside the copied signal.
    const int lo = std::max(20 * fsMult, peakIndex[i] - 4 * fsMult);
    const int hi = std::max(lo, std::min(peakIndex[i] + 4 * fsMult, 120 * fsMult - 1));
    distLag[i] = minDistortion(lastChunk, lo, hi, size_t(20 * fsMult), &dist[i]);
  }
  int distShift = 0;
  for (int i = 0; i < 3; ++i) distShift = std::max(distShift, 16 - normBits32(dist[i]));
  // All three share one shift, so their order by ratio is kept apart from rounding.
  for (int i = 0; i < 3; ++i) dist[i] >>= std::max(0, distShift);
  int best = 0;
  int64_t bestRatio = -1;
  for (int i = 0; i < 3; ++i) {
    int64_t ratio;
    if (dist[i] <= 0) {
      // No distortion is a perfect match and wins outright, unless the correlation peak is zero as
      // well, as in silence.
      ratio = peakValue[i] != 0 ? INT64_MAX : 0;
    } else {
      ratio = int64_t(peakValue[i]) * 65536 / dist[i];
    }
    if (ratio > bestRatio) {
      bestRatio = ratio;
      best = i;
    }
  }
  const int distortionLag = distLag[best];
  const int correlationLag = peakIndex[best];
  _maxLag = std::max(distortionLag, correlationLag);

  // Correlation coefficient between the last period and the one before.
  const int corrLength = std::max(std::min(distortionLag + 10, 120 * fsMult), 60 * fsMult);
  const int start = std::min(distortionLag, correlationLag);
  const int lags = std::abs(distortionLag - correlationLag) + 1;
  const int16_t* tail = signal + signalLength - corrLength;
  const int spanStart = signalLength - corrLength - (start + lags - 1);
  const int16_t spanMax = maxAbs16(signal + std::max(0, spanStart), size_t(signalLength - std::max(0, spanStart)));
  // Adds the bits of the largest square to those of the length and shifts away what exceeds 31. A
  // peak of 32767 and a length of 400 give 30 + 9 - 31 = 8. The energies below use the same shift,
  // so it cancels out in the coefficient.
  const int scale = std::max(0, (31 - normBits32(int32_t(spanMax) * spanMax)) + (31 - normBits32(corrLength)) - 31);
  int32_t lagCorr[2 * 4 * 6 + 2];
  crossCorr(lagCorr, tail, tail - start, size_t(corrLength), size_t(lags), scale, -1);
  const int bestLagOffset = argMax32(lagCorr, size_t(lags));
  const int bestIndex = bestLagOffset + start;
  const int32_t energyA = dotScaled(tail, tail, size_t(corrLength), scale);
  const int32_t energyB = dotScaled(tail - bestIndex, tail - bestIndex, size_t(corrLength), scale);
  int32_t corrCoefficient = 0;
  if (energyA > 0 && energyB > 0) {
    const int64_t c = std::max<int64_t>(0, lagCorr[bestLagOffset]);
    const uint64_t root = isqrt64(uint64_t(energyA) * uint64_t(energyB));
    // Scaled so that 16384 is full correlation; a negative correlation has already been raised to
    // 0.
    corrCoefficient = int32_t(std::min<int64_t>(16384, root ? (c << 14) / int64_t(root) : 16384));
  }

  // Expand vectors: the last period and the one before, level-matched.
  _expandVectorLength = std::min(_maxLag + _overlap, kMaxVector);
  const int16_t* vector1 = signal + signalLength - _expandVectorLength;
  const int16_t* vector2 = vector1 - distortionLag;
  const int64_t energy1 = expandEnergy64(vector1, _expandVectorLength);
  const int64_t energy2 = expandEnergy64(vector2, _expandVectorLength);
  int32_t amplitudeRatio;
  // Matching is tried only while the two energies are within a factor of four.
  if (energy1 / 4 < energy2 && energy1 > energy2 / 4) {
    // Amplitude ratio with 8192 as unity: equal energies give 8192, twice the energy gives 11585.
    // The shift by 26 can exceed 64 bits, hence the wider type.
    amplitudeRatio = int32_t(isqrt64(uint64_t((__int128(energy1) << 26) / std::max<int64_t>(energy2, 1))));
    amplitudeRatio = std::min(amplitudeRatio, 32767);
    std::memcpy(_expandVector0, vector1, size_t(_expandVectorLength) * sizeof(int16_t));
    affine(_expandVector1, vector2, int16_t(amplitudeRatio), 4096, 13, size_t(_expandVectorLength));
  } else {
    std::memcpy(_expandVector0, vector1, size_t(_expandVectorLength) * sizeof(int16_t));
    std::memcpy(_expandVector1, vector1, size_t(_expandVectorLength) * sizeof(int16_t));
    // Reaching this with energy1 / 4 < energy2 means the level fell sharply, so the ratio is fixed
    // at one half; a sharp rise gets two.
    amplitudeRatio = (energy1 / 4 < energy2 || energy2 == 0) ? 4096 : 16384;
  }

  if (distortionLag == correlationLag) {
    _expandLags[0] = _expandLags[1] = _expandLags[2] = distortionLag;
  } else {
    // The other two lags lie midway, the last rounded towards the correlation lag: 400 and 411
    // give 400, 405 and 406.
    _expandLags[0] = distortionLag;
    _expandLags[1] = (distortionLag + correlationLag) / 2;
    _expandLags[2] = distortionLag > correlationLag ? (distortionLag + correlationLag - 1) / 2
                                                     : (distortionLag + correlationLag + 1) / 2;
  }

  // Spectral envelope of the recent signal.
  const int lpcLength = 160 * fsMult;
  // The six leading zeros give lags 1 to 6 something to read before the first sample.
  int16_t padded[6 + 160 * 6] = {};
  std::memcpy(padded + 6, signal + signalLength - lpcLength, size_t(lpcLength) * sizeof(int16_t));
  const int16_t lpcMax = maxAbs16(padded + 6, size_t(lpcLength));
  const int lpcShift = std::max(0, 2 * (16 - normBits32(lpcMax)) + 7);
  int32_t autoCorr[7];
  crossCorr(autoCorr, padded + 6, padded + 6, size_t(lpcLength), 7, lpcShift, -1);
  int16_t reflection[6];
  bool stable = false;
  if (autoCorr[0] > 0) stable = levinson(autoCorr, _arFilter, reflection, 6) == 1;
  if (!stable) {
    // 4096 is 1.0 here, so this filter passes the noise through unshaped.
    _arFilter[0] = 4096;
    std::fill(_arFilter + 1, _arFilter + 7, int16_t(0));
  }

  // Noise seed.
  const int noiseLength = _overlap + (distortionLag < 40 ? 2 * distortionLag + 30 : distortionLag + 30);
  if (noiseLength <= 256) {
    std::memcpy(_randomOut, kRandomTable, size_t(noiseLength) * sizeof(int16_t));
  } else {
    std::memcpy(_randomOut, kRandomTable, 256 * sizeof(int16_t));
    _random.increaseIncrement(2);
    const int limit = std::min(noiseLength, 1024);
    for (int done = 256; done < limit; done += 256) {
      _random.generate(size_t(std::min(256, limit - done)), _randomOut + done);
    }
  }

  // Unvoiced excitation level.
  std::memcpy(_arFilterState, signal + signalLength - 6, sizeof(_arFilterState));
  int16_t residual[128];
  firQ12(signal + signalLength - 128, residual, _arFilter, 7, 128);
  const int prescale = maxAbs16(residual, 128) > 4000 ? 4 : 0;
  int32_t unvoicedEnergy = std::max(0, dotScaled(residual, residual, 128, prescale));
  int shift = normBits32(unvoicedEnergy) - 3;
  // An odd shift makes shift + 7 - prescale even, so the halving below is exact. The 7 stands for
  // the 128 residual samples; gain over scale comes to the residual's RMS divided by 8192.
  if ((shift & 1) == 0) shift -= 1;
  unvoicedEnergy = shift >= 0 ? int32_t(int64_t(unvoicedEnergy) << shift) : (unvoicedEnergy >> -shift);
  _arGain = int16_t(std::min<uint32_t>(isqrt32(uint32_t(std::max(0, unvoicedEnergy))), 32767));
  _arGainScale = int16_t(13 + (shift + 7 - prescale) / 2);

  // Voiced share from the correlation coefficient.
  const int32_t x = corrCoefficient;
  if (x > 7875) {
    const int64_t x2 = (int64_t(x) * x) >> 14;
    const int64_t x3 = (x2 * x) >> 14;
    // A cubic in the coefficient, where full correlation gives 16424 and is clamped to 16384,
    // entirely voiced.
    const int64_t mix = (-5179LL * 16384 + 19931LL * x - 16422LL * x2 + 5776LL * x3) / 4096;
    _voiceMixFactor = int16_t(std::clamp<int64_t>(mix, 0, 16384));
  } else {
    _voiceMixFactor = 0;
  }

  // How fast the expansion fades.
  int32_t slope;
  const int32_t r = amplitudeRatio;
  // Above 1.5 times the earlier level counts as an onset. A ratio of 16384 with lag 400 gives t =
  // 1310 and a slope of 655.
  if (r > 12288) {
    const int32_t t = div32By16((r - 8192) * 4096, sat16((int64_t(distortionLag) * r) >> 8));
    slope = r > 14746 ? (t + 1) / 2 : (t + 4) / 8;
    _onset = true;
  } else {
    slope = div32By16((8192 - r) * 128, int16_t(std::max(1, distortionLag)));
    // For ratios above 8192 the slope is negative at this point, but both branches replace it.
    // Strongly voiced, steady audio gets 0 and does not fade at first.
    if (_voiceMixFactor <= 13107) {
      slope = std::max(slope, 5243 / fsMult);
    } else if (r > 8028) {
      slope = 0;
    }
    _onset = false;
  }
  _muteSlope = sat16(slope / fsMult);
}

int Expand::process(PcmBuffer& out) {
  if (_firstExpand) {
    analyzeSignal();
    _firstExpand = false;
  } else {
    _random.increaseIncrement(2);
    generateRandom(std::min(_maxLag + _overlap, 1024));
  }
  if (_maxLag <= 0) return 0;

  // Successive calls visit indices 0, 1, 2, 1, 0 and so on, turning at either end.
  _currentLagIndex += _lagIndexDirection;
  if (_currentLagIndex <= 0) _lagIndexDirection = 1;
  if (_currentLagIndex >= 2) _lagIndexDirection = -1;
  _currentLagIndex = std::clamp(_currentLagIndex, 0, 2);
  const int currentLag = _expandLags[_currentLagIndex];
  const int length = std::min(_overlap + currentLag, _expandVectorLength);
  // Takes the end of the stored period. On the first expansion the piece therefore starts one lag
  // before the history's last overlap samples, which keeps the blend in phase.
  const int position = std::max(0, _expandVectorLength - length);

  // Voiced part: the stored periods, mixed by lag index.
  const int16_t* v0 = _expandVector0 + position;
  const int16_t* v1 = _expandVector1 + position;
  for (int i = 0; i < length; ++i) {
    if (_currentLagIndex == 0) {
      _voiced[i] = v0[i];
    } else if (_currentLagIndex == 1) {
      _voiced[i] = int16_t((3 * int32_t(v0[i]) + v1[i] + 2) >> 2);
    } else {
      _voiced[i] = int16_t((int32_t(v0[i]) + v1[i] + 1) >> 1);
    }
  }

  // Unvoiced part: noise through the signal's spectral envelope.
  int16_t* unvoiced = _unvoiced + 6;
  // The six values before the output are the filter's memory; carrying them over from the previous
  // call avoids a break in the noise.
  std::memcpy(_unvoiced, _arFilterState, sizeof(_arFilterState));
  int16_t scaledNoise[kMaxVector];
  const int gainScale = std::clamp<int>(_arGainScale, 0, 31);
  const int32_t add = gainScale > 0 ? int32_t(std::min<int64_t>(int64_t(1) << (gainScale - 1), INT32_MAX)) : 0;
  affine(scaledNoise, _randomOut, _arGain, add, gainScale, size_t(length));
  arQ12(scaledNoise, unvoiced, _arFilter, 7, size_t(length));
  std::memcpy(_arFilterState, unvoiced + length - 6, sizeof(_arFilterState));

  // Mix, moving from the current voiced share towards the analysed one.
  const int lagBits = lagBitCount(_maxLag);
  const int increment = _stopMuting ? 0 : (256 >> std::clamp(lagBits - 5, 0, 8));
  const int fadeShift = std::max(0, 8 - std::max(0, lagBits - 5));
  // The samples needed to reach the target at that increment: a lag of 411 has 9 bits, so the step
  // is 16 and going from 16384 to 12000 takes 274.
  const int fadeLength =
      std::clamp((int32_t(_currentVoiceMixFactor) - _voiceMixFactor) >> fadeShift, 0, length);
  crossFade(_voiced, unvoiced, size_t(fadeLength), _currentVoiceMixFactor, int16_t(increment), _mixed);
  if (increment != 0) {
    // Set exactly, since the ramp may stop short of the target through rounding or a short block.
    _currentVoiceMixFactor = _voiceMixFactor;
  }
  scaleAddRound(_voiced + fadeLength, _currentVoiceMixFactor, unvoiced + fadeLength,
                int16_t(16384 - _currentVoiceMixFactor), 14, _mixed + fadeLength, size_t(length - fadeLength));

  // After three expansions, and again after seven, the slope gets a higher minimum, so even steady
  // voiced audio begins to fade.
  if (_consecutiveExpands == 3) _muteSlope = std::max<int16_t>(_muteSlope, int16_t(1049 / _fsMult));
  if (_consecutiveExpands == 7) _muteSlope = std::max<int16_t>(_muteSlope, int16_t(2097 / _fsMult));

  // The first expansion of an onset is left at full level.
  if (_consecutiveExpands != 0 || !_onset) {
    affine(_mixed, _mixed, _muteFactor, 8192, 14, size_t(length));
    if (!_stopMuting) {
      muteRamp(_mixed, _muteSlope, size_t(length));
      const int64_t ramp = (int64_t(length) * _muteSlope + 8192) >> 6;
      // Carries the level reached here into the next call: length 430 and slope 218 give a ramp of
      // 1592, taking 16384 to 14792.
      int64_t gain = ((16384 - ramp) * _muteFactor + 8192) >> 14;
      // A factor that has stopped falling is forced to silence.
      if (_consecutiveExpands > 3 && gain >= _muteFactor) gain = 0;
      _muteFactor = int16_t(std::clamp<int64_t>(gain, 0, 16384));
    }
  }

  // Blend the start into the end of what is already buffered.
  const int overlap = std::min(_overlap, length);
  // The weights add up to 32768 at each step, for instance 31711 + 1057 at 48 kHz, so the blend
  // keeps its level.
  int32_t w1 = 31711, step = 1057;
  if (_fs == 8000) {
    w1 = 27307;
    step = 5461;
  } else if (_fs == 16000) {
    w1 = 29789;
    step = 2979;
  } else if (_fs == 32000) {
    w1 = 31208;
    step = 1560;
  }
  int32_t w2 = step;
  // The history must hold at least the overlap, as its last samples are rewritten in place.
  const int64_t base = int64_t(_history.available()) - overlap;
  for (int i = 0; i < overlap; ++i) {
    int16_t& s = _history.at(base + i);
    s = sat16((int64_t(s) * w1 + int64_t(_mixed[i]) * w2 + 16384) >> 15);
    w1 -= step;
    w2 += step;
  }

  // The overlap is already in the history, so only the rest is appended: 430 - 30 = 400, exactly
  // one lag.
  const int produced = length - overlap;
  out.appendTyped(_mixed + overlap, uint32_t(produced), kSegmentExpanded);
  _consecutiveExpands = std::min(200, _consecutiveExpands + 1);
  return produced;
}

}  // namespace ANA
