/*
 * Models the encoder's output as a leaky bucket: PostProcess adds each frame's bytes, drains at
 * the bit rate and picks a skip level, and shouldSkipFrame plays that level's pattern out.
 * needIFrame holds key-frame requests until a time that PostProcess pushes back after a content
 * key frame. checkStaticImage separately counts repeated image ids. Reset has to come first, since
 * frame skipping and static detection stay off until then. Nothing here locks, so calls must not
 * overlap.
 */
#include "media_engine/src/Video/FrameLevelCodingOptimizer.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "kzplat/src/Clock.h"
#include "kzplat/src/Log.h"

namespace KZVF {

namespace {

struct SkipPattern {
  uint16_t skip;
  uint16_t total;
};

// Indexed by level: the first `skip` frames of every `total` are dropped, so level 5 drops two and
// codes three. Levels 7 and 8 share a pattern.
constexpr SkipPattern kSkipLevels[FrameLevelCodingOptimizer::kMaxSkipLevel + 1] = {
    {0, 0}, {1, 12}, {1, 6}, {1, 4}, {1, 3}, {2, 5}, {2, 3}, {4, 5}, {4, 5}, {14, 15}, {28, 29}, {58, 59}, {88, 89}};

// Buffer multiples (of 50 ms at the target rate) that levels 1..12 exceed.
constexpr uint32_t kLevelMultiples[FrameLevelCodingOptimizer::kMaxSkipLevel] = {1,  2,  3,  6,  8,  10,
                                                                                 12, 14, 16, 18, 40, 60};

// The integer part of a non-negative value, held to the uint32 range.
uint32_t wholeUnsigned(double value) {
  // Written as a negation so that NaN also gives 0; casting NaN or an out-of-range double to an
  // integer is undefined.
  if (!(value > 0)) return 0;
  if (value >= double(std::numeric_limits<uint32_t>::max())) return std::numeric_limits<uint32_t>::max();
  return uint32_t(value);
}

int32_t clampToInt32(int64_t value) {
  return int32_t(std::min<int64_t>(std::max<int64_t>(value, std::numeric_limits<int32_t>::min()),
                                   std::numeric_limits<int32_t>::max()));
}

}  // namespace

void FrameLevelCodingOptimizer::logSettings(const char* what) const {
  KZPLAT::log("ME", KZPLAT::kLogInfo,
              "FrameLevelCodingOptimizer: %s Average FrameSize %d, bit rate %d, frame rate %f, enableFrameRC %d, "
              "content %d, enable Scene analyze %d, I frame response delay threshold %d",
              what, int(averageFrameSize), int(bitRate), double(frameRate), enableFrameRC, content,
              enableSceneAnalyze, int(idrDelayThreshold));
}

// Restarts the skip pattern but leaves the buffer fullness, its drain time and the key-frame gate
// alone, so bytes already counted carry over a rate change.
void FrameLevelCodingOptimizer::Reset(uint32_t newBitRate, float newFrameRate, bool frameRC, bool isContent) {
  initialised = true;
  bitRate = newBitRate;
  frameRate = newFrameRate;
  enableFrameRC = frameRC;
  content = isContent;
  // A frame rate of 0 (or less) has no frame size: the key-frame cost rule
  // then stays off instead of dividing by it.
  averageFrameSize = frameRate > 0 ? wholeUnsigned(double(bitRate) / double(frameRate) / 8.0) : 0;
  skipLevel = 0;
  skipFramesInCycle = 0;
  totalFramesInCycle = 0;
  cycleCount = 0;
  skipLeft = 0;
  framesLeft = 0;
  cyclesLeft = 0;
  // Counted in frames, at least 7: 30 frames/s gives 30 frames or one second, 5 frames/s gives 7
  // frames or 1400 ms.
  idrDelayThreshold = wholeUnsigned(std::max(double(frameRate), 7.0));
  logSettings("Reset");
}

void FrameLevelCodingOptimizer::EnableFrameRC(bool enable) {
  enableFrameRC = enable;
  logSettings("EnableFrameRC");
}

uint64_t FrameLevelCodingOptimizer::framesAsMs(uint32_t frames) const {
  const double rate = frameRate > 0 ? double(frameRate) : 30.0;
  return uint64_t(double(frames) * 1000.0 / rate);
}

// A request that comes too early stays pending, so this has to be called for later frames too,
// with false, for it to come due. Requests made while waiting merge into one key frame.
bool FrameLevelCodingOptimizer::needIFrame(bool requested) {
  // The wait runs on the clock, not on pictures: counted in pictures at the
  // configured rate, a camera delivering half of it (a small machine's 15
  // frames/s under 30) doubled the wait for every requested key frame, a
  // receiver's first picture among them.
  const uint64_t now = KZPLAT::currentTimeMs();
  if (requested) {
    idrPending = true;
    KZPLAT::log("ME", KZPLAT::kLogInfo, "FrameLevelCodingOptimizer: need I frame, encoder will set IDR in %d ms",
                int(idrAllowedAtMs > now ? idrAllowedAtMs - now : 0));
  }
  if (idrPending && now >= idrAllowedAtMs) {
    idrAllowedAtMs = now + framesAsMs(idrDelayThreshold);
    idrPending = false;
    return true;
  }
  return false;
}

// Returns 2 for a key frame due now, 1 for an image repeated for longer than about a second's
// worth of frames, else 0. At 30 frames/s the 31st counted repeat gives 1. Id 0 never counts as a
// repeat.
int FrameLevelCodingOptimizer::checkStaticImage(uint32_t imageId, bool idrNow, bool lastHadOutput,
                                                bool framesSinceIdr) {
  int result = 0;
  if (initialised) {
    if (idrNow) {
      staticCount = 0;
      result = 2;
    }
    if (imageId == lastImageId && imageId != 0) {
      ++staticCount;
      // The count cannot start until the previous frame produced output, so repeats of a picture
      // that was never coded are not taken as static.
      if (!lastHadOutput && staticCount == 1) staticCount = 0;
    } else {
      if (staticCount > 2) {
        KZPLAT::log("ME", KZPLAT::kLogInfo, "FrameLevelCodingOptimizer(%p) last continue static image %d",
                    static_cast<void*>(this), int(staticCount));
      }
      staticCount = 0;
    }
    if (!idrNow && framesSinceIdr && staticCount > wholeUnsigned(frameRate)) result = 1;
  }
  lastImageId = imageId;
  // Counting goes on while scene analysis is off; only the result is held back.
  return enableSceneAnalyze ? result : 0;
}

void FrameLevelCodingOptimizer::loadLevel(uint32_t level) {
  skipFramesInCycle = kSkipLevels[level].skip;
  totalFramesInCycle = kSkipLevels[level].total;
  uint32_t cycles = 1;
  // Repeats the pattern for about a second: at 30 frames/s level 2 runs 30 / 6 = 5 cycles, and
  // level 12 is raised from 0 to 1. Level 0 has a total of 0 and must not reach the division.
  if (level != 0) cycles = std::max<uint32_t>(1, std::min<uint32_t>(wholeUnsigned(frameRate) / totalFramesInCycle, 0xFFFF));
  cycleCount = uint16_t(cycles);
  skipLeft = skipFramesInCycle;
  framesLeft = totalFramesInCycle;
  cyclesLeft = cycleCount;
}

bool FrameLevelCodingOptimizer::PostProcess(uint32_t frameBytes, bool isKeyFrame) {
  // The bytes of 50 ms at the target rate: 2 Mbit/s gives 12500.
  const uint32_t vbvSize = uint32_t(uint64_t(bitRate) * 5 / 100 / 8);
  const uint64_t now = KZPLAT::currentTimeMs();
  if (isKeyFrame && content && averageFrameSize != 0) {
    const uint32_t cost = frameBytes / averageFrameSize;
    // An expensive key frame delays the next one by its cost in average frames, capped at 60. At 2
    // Mbit/s and 30 frames/s the average is 8333 bytes, so a 400000-byte key frame costs 48
    // frames, or 1600 ms. This applies even with frame rate control off.
    idrAllowedAtMs = now + framesAsMs(std::min<uint32_t>(std::max(cost, idrDelayThreshold), 60));
  }
  if (!initialised || !enableFrameRC) return false;

  int64_t fullness = int64_t(vbvFullness) + frameBytes;
  if (lastDrainTimeMs != 0) {
    // 64-bit: at 8 Mbit/s the product passes 2^32 after about half a second.
    const uint64_t elapsed = now > lastDrainTimeMs ? now - lastDrainTimeMs : 0;
    fullness -= int64_t(uint64_t(bitRate) * elapsed / 1000 / 8);
  }
  lastDrainTimeMs = now;
  if (isKeyFrame) {
    // A key frame is credited with a few average frames, two at 30 frames/s and none below 15, so
    // its normal size weighs less towards skipping.
    const int64_t n = frameRate > 0.01f ? int64_t(double(frameRate) / 30.0 * 2.0) : 2;
    fullness -= n * int64_t(averageFrameSize);
  }
  // Held at 0, so a quiet spell does not build up credit for a later burst.
  vbvFullness = clampToInt32(std::max<int64_t>(fullness, 0));

  uint32_t level = 0;
  // Searched from the top, so the highest exceeded level wins: 40000 bytes against a size of 12500
  // passes 3 times but not 6 times, giving level 3.
  for (uint32_t k = kMaxSkipLevel; k >= 1; --k) {
    if (uint64_t(vbvFullness) > uint64_t(kLevelMultiples[k - 1]) * vbvSize) {
      level = k;
      break;
    }
  }
  // Keeps the current level until the buffer is empty, so skipping does not flicker around the
  // first threshold. This must precede the reset below, which clears skipLevel: a finished pattern
  // then compares as level 0 and the held level is loaded again.
  if (skipLevel != 0 && vbvFullness > 0 && level == 0) level = skipLevel;
  if (cyclesLeft == 0) {
    skipLevel = 0;
    skipLeft = 0;
    framesLeft = 0;
    cyclesLeft = 0;
  }
  // A higher level takes over at once and an empty buffer ends skipping early, but a merely lower
  // level waits until the running cycles are used up.
  if (level > skipLevel || (level == 0 && skipLevel != 0)) {
    KZPLAT::log("ME", KZPLAT::kLogInfo,
                "FrameLevelCodingOptimizer: PostProcess setting bitrate %d, vbv size %d, skip threshold %d, average "
                "frame len %d, new skip level %d",
                int(bitRate), int(vbvFullness), int(vbvSize), int(averageFrameSize), int(level));
    loadLevel(level);
    KZPLAT::log("ME", KZPLAT::kLogInfo,
                "FrameLevelCodingOptimizer: PostProcess set new skip level %d from old skip level %d, "
                "skipFramesInCycle %d, totalFramesInCycle %d, cycleCount %d",
                int(level), int(skipLevel), int(skipFramesInCycle), int(totalFramesInCycle), int(cycleCount));
    skipLevel = level;
    return true;
  }
  return false;
}

bool FrameLevelCodingOptimizer::shouldSkipFrame() {
  if (!initialised || !enableFrameRC) return false;
  const bool skip = skipLeft > 0;
  if (skip) --skipLeft;
  if (framesLeft > 0) --framesLeft;
  // The pattern is reloaded even as the last cycle is used up; it then runs on until PostProcess
  // sees cyclesLeft at 0 and clears or replaces it.
  if (framesLeft == 0 && cyclesLeft > 0) {
    skipLeft = skipFramesInCycle;
    framesLeft = totalFramesInCycle;
    --cyclesLeft;
  }
  return skip;
}

}  // namespace KZVF
