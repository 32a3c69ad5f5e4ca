/*
 * Removes the speaker's echo from a microphone spectrum, bin by bin, with two filters per bin over
 * past speaker frames. EC_Process records the speaker value, subtracts both echo estimates,
 * outputs the smaller remainder, exchanges filters by their smoothed errors and then adapts one of
 * them, so a correction takes effect in the next frame. The frame counter gives the ring position
 * for all bins, which ties the history to one call per frame in stream order. The parallel runner
 * below does the same for several microphones that share one speaker signal, with one canceller
 * per pool worker.
 */
#include "audio_enhancement/source/EchoCanceller.h"

#include <math.h>
#include <string.h>

#include <new>

#include "audio_enhancement/source/AELogRoute.h"
#include "audio_enhancement/source/AlignedMemory.h"
#include "audio_enhancement/source/EchoCancellerKernels.h"
#include "audio_enhancement/source/ParallelProcessing.h"

// Per bin j of the band, with T its tap count and p = frame counter mod T:
// the speaker history is kept twice in a row (positions p and p + T are both
// written), so the T values from p + 1 to p + T are the history oldest
// first and one contiguous run. The filters are stored in that order too
// (index i weighs the value T - 1 - i frames back), which keeps both the
// filter products and the update contiguous loops.
struct EchoCanceller {
  const AEEchoCanceller::KernelTable* kernels;
  int32_t frameLen;
  int32_t bins;  // K
  float binHz;
  // b2k is the first bin of the upper range, which uses t2 taps instead of t1 and has its own step
  // and activity floor.
  int32_t lowBin, highBin, b2k;
  int32_t t1, t2;
  // Counted in taps. The history arrays hold two values per tap, so a bin starts there at twice
  // this offset.
  uint32_t* tapOffset;  // per bin: first tap in the filter arrays
  float* adaptiveRe;    // filters, split complex, reversed tap order
  float* adaptiveIm;
  float* storedRe;
  float* storedIm;
  float* historyRe;  // per bin 2T speaker values
  float* historyIm;
  float* historyPower;  // per bin T values of |X|^2, ring order
  // Sum of the bin's historyPower ring, kept up to date by adding the new value and subtracting
  // the one that leaves.
  float* refPowerSum;
  float* refPowerSmooth;
  float* errAdaptiveSmooth;
  float* errStoredSmooth;
  float* micPowerSmooth;
  float* micPower;
  float* refPower;
  float* outPower;
  float* tapEnergy;  // T1
  float micEnergy, refEnergy, outEnergy;
  float erleDb;
  // Lag in frames of the strongest stored tap; it keeps its last value while the echo reduction is
  // 2 dB or less.
  int32_t echoDelayTap;
  uint64_t frameCounter;
};

namespace {

// EC_Create also comes here with a partly built record, when some of these pointers are null. An
// array added to the struct belongs in this list too.
void ecRelease(EchoCanceller* ec) {
  void* blocks[] = {ec->tapOffset,         ec->adaptiveRe,      ec->adaptiveIm,     ec->storedRe,    ec->storedIm,
                    ec->historyRe,         ec->historyIm,       ec->historyPower,   ec->refPowerSum, ec->refPowerSmooth,
                    ec->errAdaptiveSmooth, ec->errStoredSmooth, ec->micPowerSmooth, ec->micPower,    ec->refPower,
                    ec->outPower,          ec->tapEnergy};
  for (void* block : blocks) AlignedFree(block);
  AlignedFree(ec);
}

float* ecFloats(size_t count) { return static_cast<float*>(AlignedMalloc(count * sizeof(float), 16)); }

// EC_Process makes the same choice in its bin loop, so the two must change together: the offsets
// and array sizes are laid out from this one.
inline uint32_t ecTaps(const EchoCanceller* ec, int32_t bin) { return uint32_t(bin < ec->b2k ? ec->t1 : ec->t2); }

void ecZeroFilter(float* re, float* im, uint32_t taps) {
  memset(re, 0, taps * sizeof(float));
  memset(im, 0, taps * sizeof(float));
}

void ecCopyFilter(float* dstRe, float* dstIm, const float* srcRe, const float* srcIm, uint32_t taps) {
  memcpy(dstRe, srcRe, taps * sizeof(float));
  memcpy(dstIm, srcIm, taps * sizeof(float));
}

}  // namespace

extern "C" EchoCanceller* EC_Create(int32_t frameLen, int32_t bins, float binHz, int32_t lowBin, int32_t highBin,
                                    int32_t historyMs) {
  // The negated comparison also turns away a NaN bin width. A valid band holds at least one bin.
  if (frameLen <= 0 || bins <= 0 || !(binHz > 0.0f) || lowBin < 0 || highBin <= lowBin || highBin > bins) {
    AE_LOG_ROUTE(2, "EC_Create: bad sizes (frame %d ms, %d bins of %.2f Hz, band %d..%d)\n", frameLen, bins,
                 double(binHz), lowBin, highBin);
    return nullptr;
  }
  // Whole frames only: 200 ms at 10 ms per frame gives 20 and 10 taps, while 30 ms at 20 ms gives
  // 1 and 0 and is refused below.
  const int32_t t1 = historyMs / frameLen, t2 = historyMs / 2 / frameLen;
  // Below two frames the upper band would get no tap at all, and the ring
  // position (frame counter mod taps) would divide by zero.
  if (t2 < 1) {
    AE_LOG_ROUTE(2, "EC_Create: a history of %d ms is below two frames of %d ms\n", historyMs, frameLen);
    return nullptr;
  }
  EchoCanceller* ec = static_cast<EchoCanceller*>(AlignedMalloc(sizeof(EchoCanceller), 16));
  if (!ec) return nullptr;
  ec->kernels = &AEEchoCanceller::activeKernels();
  ec->frameLen = frameLen;
  ec->bins = bins;
  ec->binHz = binHz;
  ec->lowBin = lowBin;
  ec->highBin = highBin;
  ec->b2k = int32_t(2000.0f / binHz);
  ec->t1 = t1;
  ec->t2 = t2;

  ec->tapOffset = static_cast<uint32_t*>(AlignedMalloc(size_t(bins) * sizeof(uint32_t), 16));
  size_t totalTaps = 0;
  if (ec->tapOffset) {
    // The filters lie back to back, and bins outside the band get no offset, so the table may be
    // read for band bins only. With b2k 40, a band of 2..100 and 20 or 10 taps, bin 40 starts at
    // 38 x 20 = 760, bin 41 at 770, and the total is 1360.
    for (int32_t j = lowBin; j < highBin; ++j) {
      ec->tapOffset[j] = uint32_t(totalTaps);
      totalTaps += ecTaps(ec, j);
    }
  }
  const size_t k = size_t(bins);
  ec->adaptiveRe = ecFloats(totalTaps);
  ec->adaptiveIm = ecFloats(totalTaps);
  ec->storedRe = ecFloats(totalTaps);
  ec->storedIm = ecFloats(totalTaps);
  // Twice the taps, because each speaker value is stored at p and again at p + T.
  ec->historyRe = ecFloats(2 * totalTaps);
  ec->historyIm = ecFloats(2 * totalTaps);
  ec->historyPower = ecFloats(totalTaps);
  ec->refPowerSum = ecFloats(k);
  ec->refPowerSmooth = ecFloats(k);
  ec->errAdaptiveSmooth = ecFloats(k);
  ec->errStoredSmooth = ecFloats(k);
  ec->micPowerSmooth = ecFloats(k);
  ec->micPower = ecFloats(k);
  ec->refPower = ecFloats(k);
  ec->outPower = ecFloats(k);
  ec->tapEnergy = ecFloats(size_t(t1));
  if (!ec->tapOffset || !ec->adaptiveRe || !ec->adaptiveIm || !ec->storedRe || !ec->storedIm || !ec->historyRe ||
      !ec->historyIm || !ec->historyPower || !ec->refPowerSum || !ec->refPowerSmooth || !ec->errAdaptiveSmooth ||
      !ec->errStoredSmooth || !ec->micPowerSmooth || !ec->micPower || !ec->refPower || !ec->outPower ||
      !ec->tapEnergy) {
    AE_LOG_ROUTE(2, "EC_Create: out of memory\n");
    ecRelease(ec);
    return nullptr;
  }
  return ec;
}

extern "C" void EC_Destroy(EchoCanceller* canceller) {
  if (canceller) ecRelease(canceller);
}

extern "C" void EC_Process(EchoCanceller* ec, const float* mic, const float* speaker, float* out) {
  AE_ASSERT(ec && mic && speaker && out);
  if (!ec || !mic || !speaker || !out) return;
  const AEEchoCanceller::KernelTable& kern = *ec->kernels;
  const uint64_t frame = ec->frameCounter;

  float micEnergy = 0.0f, refEnergy = 0.0f, outEnergy = 0.0f;
  // Spectra are interleaved as real, imaginary. The powers are needed in the loop below, for the
  // running sums and as the upper bound of the output.
  for (int32_t j = ec->lowBin; j < ec->highBin; ++j) {
    const float yr = mic[2 * j], yi = mic[2 * j + 1];
    const float xr = speaker[2 * j], xi = speaker[2 * j + 1];
    ec->micPower[j] = yr * yr + yi * yi;
    ec->refPower[j] = xr * xr + xi * xi;
    micEnergy += ec->micPower[j];
    refEnergy += ec->refPower[j];
  }

  for (int32_t j = ec->lowBin; j < ec->highBin; ++j) {
    const bool low = j < ec->b2k;
    const uint32_t taps = low ? uint32_t(ec->t1) : uint32_t(ec->t2);
    const float step = low ? 0.03f : 0.05f;
    const float activityFloor = low ? 1e-5f : 1e-6f;
    const uint32_t base = ec->tapOffset[j];
    // Taken per bin because the two ranges have different ring lengths.
    const uint32_t p = uint32_t(frame % taps);

    // The speaker value enters the history and its power the running sum.
    float* hRe = ec->historyRe + 2 * size_t(base);
    float* hIm = ec->historyIm + 2 * size_t(base);
    const float xr = speaker[2 * j], xi = speaker[2 * j + 1];
    // With T = 4, frame 5 has p = 1 and is written to positions 1 and 5. The run from 2 to 5 then
    // holds frames 2, 3, 4 and 5 without a wrap.
    hRe[p] = hRe[p + taps] = xr;
    hIm[p] = hIm[p + taps] = xi;
    float* powerRing = ec->historyPower + base;
    // The ring slot still holds the power from T frames ago, so it must be subtracted before the
    // next line overwrites it.
    ec->refPowerSum[j] += ec->refPower[j] - powerRing[p];
    powerRing[p] = ec->refPower[j];
    ec->refPowerSmooth[j] += (ec->refPowerSum[j] - ec->refPowerSmooth[j]) * 0.015f;
    ec->micPowerSmooth[j] += (ec->micPower[j] - ec->micPowerSmooth[j]) * step;

    const float* xRe = hRe + p + 1;
    const float* xIm = hIm + p + 1;
    float* waRe = ec->adaptiveRe + base;
    float* waIm = ec->adaptiveIm + base;
    float* wsRe = ec->storedRe + base;
    float* wsIm = ec->storedIm + base;
    float echo[4];
    // echo[0] and echo[1] are the adaptive filter's estimate, echo[2] and echo[3] the stored
    // filter's.
    kern.dualDot(waRe, waIm, wsRe, wsIm, xRe, xIm, taps, echo);
    const float yr = mic[2 * j], yi = mic[2 * j + 1];
    const float ear = yr - echo[0], eai = yi - echo[1];
    const float esr = yr - echo[2], esi = yi - echo[3];
    const float pa = ear * ear + eai * eai, ps = esr * esr + esi * esi;
    // Both errors and the microphone power are smoothed with the same step, so their ratios
    // compare like with like in the exchange below.
    ec->errAdaptiveSmooth[j] += (pa - ec->errAdaptiveSmooth[j]) * step;
    ec->errStoredSmooth[j] += (ps - ec->errStoredSmooth[j]) * step;

    // Whichever filter leaves less; never more than the microphone itself.
    float outR, outI, outP;
    // The choice uses this frame's powers, not the smoothed ones, and a tie goes to the stored
    // filter.
    if (pa < ps) {
      outR = ear, outI = eai, outP = pa;
    } else {
      outR = esr, outI = esi, outP = ps;
    }
    if (outP > ec->micPower[j]) {
      outR = yr, outI = yi, outP = ec->micPower[j];
    }
    // This bin's inputs have been read by now, so out may point at mic. Bins outside the band are
    // not written.
    out[2 * j] = outR;
    out[2 * j + 1] = outI;
    ec->outPower[j] = outP;
    outEnergy += outP;

    // Filter exchange: a diverged adaptive filter restarts from zero, a
    // clearly better one is kept; a stored filter that went bad is dropped,
    // one that is clearly better is taken back into adaptation.
    float& a = ec->micPowerSmooth[j];
    float& ra = ec->errAdaptiveSmooth[j];
    float& rs = ec->errStoredSmooth[j];
    if (ra > 8.0f * a) {
      ecZeroFilter(waRe, waIm, taps);
      // Clearing all three levels restarts the comparison on equal terms. The tests are strict, so
      // with zeros neither test on the stored filter can fire, and a bin makes at most one
      // exchange per frame.
      a = ra = rs = 0.0f;
    } else if (a > 8.0f * ra && rs > 2.0f * ra) {
      ecCopyFilter(wsRe, wsIm, waRe, waIm, taps);
      a = ra = rs = 0.0f;
    }
    float er = ear, ei = eai;
    if (rs > 8.0f * a) {
      ecZeroFilter(wsRe, wsIm, taps);
      a = ra = rs = 0.0f;
    } else if (a > 8.0f * rs && ra > 2.0f * rs) {
      ecCopyFilter(waRe, waIm, wsRe, wsIm, taps);
      a = ra = rs = 0.0f;
      // The adaptive filter now holds the stored weights, so the update has to use the error those
      // weights made.
      er = esr;
      ei = esi;
    }

    // Without enough speaker power in the history there is no echo to learn from, and the filter
    // stays as it is.
    if (ec->refPowerSum[j] > activityFloor) {
      // Dividing by the history power makes the step independent of loudness. The smoothed sum
      // lags behind, so it holds the step down for a while after a loud passage: sums of 0.02 and
      // 0.02 give mu = 12.5, but 0.02 and 0.08 give 5.
      const float norm = ec->refPowerSum[j] + ec->refPowerSmooth[j];
      const float mu = 0.5f / (norm > 1e-6f ? norm : 1e-6f);
      kern.update(waRe, waIm, xRe, xIm, taps, mu * er, mu * ei);
    }
  }

  ec->micEnergy = micEnergy;
  ec->refEnergy = refEnergy;
  ec->outEnergy = outEnergy;
  // The small constants keep the logarithm finite and make complete silence read as 0 dB. A
  // microphone energy of 1.0 against an output of 0.1 reads as 10 dB.
  ec->erleDb = 10.0f * log10f((micEnergy + 1e-10f) / (outEnergy + 1e-10f));
  if (ec->erleDb > 2.0f) {
    // The stored filters' energy per lag over the band up to 8 kHz: the lag
    // of the echo path in frames.
    memset(ec->tapEnergy, 0, size_t(ec->t1) * sizeof(float));
    // The bound is also kept within half the bins and the processed band, as offsets exist for
    // band bins only. If nothing is left, the energies stay zero and the lag becomes 0.
    int32_t last = int32_t(8000.0f / ec->binHz);
    if (last > ec->bins / 2) last = ec->bins / 2;
    if (last > ec->highBin) last = ec->highBin;
    for (int32_t j = ec->lowBin; j < last; ++j) {
      const uint32_t taps = ecTaps(ec, j);
      const float* re = ec->storedRe + ec->tapOffset[j];
      const float* im = ec->storedIm + ec->tapOffset[j];
      for (uint32_t m = 0; m < taps; ++m) {
        // Filters are stored oldest lag first, so lag m sits at taps - 1 - m. Upper bins add to
        // the first t2 lags only.
        const uint32_t i = taps - 1 - m;
        ec->tapEnergy[m] += re[i] * re[i] + im[i] * im[i];
      }
    }
    int32_t best = 0;
    for (int32_t m = 1; m < ec->t1; ++m) {
      // The strict comparison gives equal energies to the shorter lag.
      if (ec->tapEnergy[m] > ec->tapEnergy[best]) best = m;
    }
    ec->echoDelayTap = best;
  }
  // Advanced after the bin loop, since all bins must see the same frame number.
  ec->frameCounter = frame + 1;
}

// Points into the canceller: the values change with the next EC_Process, and the pointer ends with
// EC_Destroy.
extern "C" const float* EC_GetOutPower(const EchoCanceller* ec) { return ec ? ec->outPower : nullptr; }
extern "C" float EC_GetErleDb(const EchoCanceller* ec) { return ec ? ec->erleDb : 0.0f; }
extern "C" float EC_GetMicEnergy(const EchoCanceller* ec) { return ec ? ec->micEnergy : 0.0f; }
extern "C" float EC_GetRefEnergy(const EchoCanceller* ec) { return ec ? ec->refEnergy : 0.0f; }
extern "C" float EC_GetOutEnergy(const EchoCanceller* ec) { return ec ? ec->outEnergy : 0.0f; }
extern "C" int32_t EC_GetEchoDelayTap(const EchoCanceller* ec) { return ec ? ec->echoDelayTap : 0; }

extern "C" void EC_GetTaps(const EchoCanceller* ec, int32_t* t1, int32_t* t2) {
  if (t1) *t1 = ec ? ec->t1 : 0;
  if (t2) *t2 = ec ? ec->t2 : 0;
}

// Copies the filter with lag 0 first, the reverse of its storage order. re and im need room for
// the bin's tap count, at most t1; a return of 0 means nothing was written.
extern "C" int32_t EC_GetFilter(const EchoCanceller* ec, int32_t bin, bool stored, float* re, float* im) {
  if (!ec || !re || !im || bin < ec->lowBin || bin >= ec->highBin) return 0;
  const uint32_t taps = ecTaps(ec, bin);
  const float* srcRe = (stored ? ec->storedRe : ec->adaptiveRe) + ec->tapOffset[bin];
  const float* srcIm = (stored ? ec->storedIm : ec->adaptiveIm) + ec->tapOffset[bin];
  for (uint32_t m = 0; m < taps; ++m) {
    re[m] = srcRe[taps - 1 - m];
    im[m] = srcIm[taps - 1 - m];
  }
  return int32_t(taps);
}

// ---- parallel runner ----

struct EchoCancellerParallel {
  // A copy of the caller's pointer table. The cancellers themselves stay the caller's and must
  // outlive the runner.
  EchoCanceller** cancellers;
  int32_t count;
  ParallelProcessing* pool;
  // Inputs of the pass under way, stored before the pool starts.
  const float** mic;
  float** out;
  const float* speaker;
};

namespace {

void ecParallelRelease(EchoCancellerParallel* runner) {
  // The pool goes first, because its workers read the arrays freed after it.
  delete runner->pool;
  AlignedFree(runner->cancellers);
  AlignedFree(runner->mic);
  AlignedFree(runner->out);
  AlignedFree(runner);
}

}  // namespace

extern "C" EchoCancellerParallel* EC_ParallelCreate(EchoCanceller* const* cancellers, int32_t count) {
  if (!cancellers || count <= 0) return nullptr;
  auto* runner = static_cast<EchoCancellerParallel*>(AlignedMalloc(sizeof(EchoCancellerParallel), 16));
  if (!runner) return nullptr;
  const size_t bytes = size_t(count) * sizeof(void*);
  runner->cancellers = static_cast<EchoCanceller**>(AlignedMalloc(bytes, 16));
  runner->mic = static_cast<const float**>(AlignedMalloc(bytes, 16));
  runner->out = static_cast<float**>(AlignedMalloc(bytes, 16));
  runner->count = count;
  runner->pool = new (std::nothrow) ParallelProcessing(runner, &EC_ParallelWorker, count);
  if (!runner->cancellers || !runner->mic || !runner->out || !runner->pool) {
    AE_LOG_ROUTE(2, "EC_ParallelCreate: out of memory\n");
    ecParallelRelease(runner);
    return nullptr;
  }
  // The cancellers must be distinct: EC_Process changes its canceller, and two workers would
  // otherwise change the same one at once.
  for (int32_t i = 0; i < count; ++i) runner->cancellers[i] = cancellers[i];
  return runner;
}

extern "C" void EC_ParallelProcess(EchoCancellerParallel* runner, const float* const* mic, const float* speaker,
                                   float* const* out) {
  AE_ASSERT(runner && mic && speaker && out);
  if (!runner || !mic || !speaker || !out) return;
  // Workers read these fields after they are woken, so all of them must be set before Start. Wait
  // then holds the call until the pass is over, which is why storing the caller's pointers is
  // enough.
  for (int32_t i = 0; i < runner->count; ++i) {
    runner->mic[i] = mic[i];
    runner->out[i] = out[i];
  }
  runner->speaker = speaker;
  runner->pool->Start();
  runner->pool->Wait();
}

extern "C" bool EC_ParallelWorker(void* context, int index) {
  auto* runner = static_cast<EchoCancellerParallel*>(context);
  ParallelProcessing* pool = runner->pool;
  while (pool->IsRunning()) {
    pool->WaitForStart(index);
    // Checked again because the wait can also end when the pool shuts down, and then there is no
    // pass to process or to report as done.
    if (!pool->IsRunning()) break;
    EC_Process(runner->cancellers[index], runner->mic[index], runner->speaker, runner->out[index]);
    pool->SignalDone(index);
  }
  return true;
}

extern "C" void EC_ParallelDestroy(EchoCancellerParallel* runner) {
  if (runner) ecParallelRelease(runner);
}
