#include "audio_enhancement/source/Drc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

namespace {

PCMFormat drcFormat(uint32_t type, uint32_t rate, uint32_t channels) {
  const uint32_t bits = type == PCM_FORMAT_IEEE_FLOAT ? 32 : 16;
  return PCMFormat{type, rate, channels, PcmFormat_DefaultChannelMask(channels), bits, bits};
}

struct DrcDeleter {
  void operator()(Drc* d) const { Drc_Free(d); }
};
using DrcPtr = std::unique_ptr<Drc, DrcDeleter>;

// Runs `x` (interleaved) through the limiter in blocks of the given frame
// counts, cycling through them.
template <class T>
std::vector<T> drcRunBlocks(Drc* drc, std::vector<T> x, uint32_t channels, const std::vector<uint32_t>& blocks) {
  size_t at = 0;
  for (size_t b = 0; at < x.size(); ++b) {
    const uint32_t n = static_cast<uint32_t>(std::min<size_t>(blocks[b % blocks.size()], (x.size() - at) / channels));
    Drc_Process(drc, x.data() + at, n);
    at += size_t{n} * channels;
  }
  return x;
}

TEST(Drc, CreateAcceptsOnlyItsFormats) {
  struct Case {
    const char* what;
    PCMFormat format;
    bool ok;
  };
  const Case cases[] = {
      {"16-bit mono", drcFormat(PCM_FORMAT_PCM, 48000, 1), true},
      {"float 8 channels", drcFormat(PCM_FORMAT_IEEE_FLOAT, 48000, 8), true},
      {"9 channels", drcFormat(PCM_FORMAT_IEEE_FLOAT, 48000, 9), false},
      {"24-bit", PCMFormat{PCM_FORMAT_PCM, 48000, 1, 4, 24, 24}, false},
      {"16 bits in 32", PCMFormat{PCM_FORMAT_PCM, 48000, 1, 4, 16, 32}, false},
      {"invalid", PCMFormat{PCM_FORMAT_PCM, 0, 1, 4, 16, 16}, false},
  };
  for (const Case& c : cases) {
    DrcPtr drc(Drc_Create(&c.format, 1.0f, 0.99f));
    EXPECT_EQ(drc != nullptr, c.ok) << c.what;
  }
  EXPECT_EQ(Drc_Create(nullptr, 1.0f, 0.99f), nullptr);
  EXPECT_EQ(Drc_Free(nullptr), 0);
  Drc_Process(nullptr, nullptr, 10);
  Drc_SetLevel(nullptr, 5);
}

// Below the knee the output is the input delayed by one analysis frame (48
// frames at 48 kHz), whatever the block sizes: calls shorter than a frame,
// a 480-frame call followed by a larger one that grows the buffer, and
// single frames all carry every frame through.
TEST(Drc, DelaysByOneAnalysisFrame) {
  for (uint32_t channels : {1u, 2u}) {
    SCOPED_TRACE(channels);
    const PCMFormat f = drcFormat(PCM_FORMAT_PCM, 48000, channels);
    DrcPtr drc(Drc_Create(&f, 1.0f, 0.99f));
    ASSERT_NE(drc, nullptr);
    std::vector<int16_t> x(48000 * channels);
    for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<int16_t>(((i * 7919) % 20001) - 10000);
    const std::vector<int16_t> y = drcRunBlocks(drc.get(), x, channels, {480, 960, 10, 1, 47, 48, 4000, 333});
    for (size_t i = 0; i < 48 * channels; ++i) ASSERT_EQ(y[i], 0) << i;
    for (size_t i = 48 * channels; i < y.size(); ++i) ASSERT_EQ(y[i], x[i - 48 * channels]) << i;
  }
}

// Constant input settles where the knee line puts it, and never goes above
// the ceiling on the way. Float input above full scale with a gain at or
// below the knee is held by the ceiling alone (the knee line would divide by
// zero or turn over there).
TEST(Drc, SettlesOnTheKneeLine) {
  struct Case {
    const char* what;
    uint32_t type;
    float gain, limit, input, settled;
    uint32_t block = 480;
  };
  const float kneeGain = 0.9f * 0.5f;  // exactly the threshold of limit 0.5
  const Case cases[] = {
      {"0.5, gain 1.2, limit 0.5", PCM_FORMAT_IEEE_FLOAT, 1.2f, 0.5f, 0.5f, 0.46f},
      {"0.5, gain 1.2, limit 0.5, calls shorter than 1 ms", PCM_FORMAT_IEEE_FLOAT, 1.2f, 0.5f, 0.5f, 0.46f, 10},
      {"full scale, gain 1, limit 0.99", PCM_FORMAT_IEEE_FLOAT, 1.0f, 0.99f, 1.0f, 0.99f * 0.9999f},
      {"16-bit full scale, gain 1, limit 0.99", PCM_FORMAT_PCM, 1.0f, 0.99f, 32767 / 32768.f, 0.99f * 0.9999f},
      {"linear region, gain 2", PCM_FORMAT_IEEE_FLOAT, 2.0f, 0.99f, 0.1f, 0.2f},
      {"limit above the cap", PCM_FORMAT_IEEE_FLOAT, 1.0f, 3.0f, 1.0f, 0.9999f * 0.9999f},
      {"float 2.0, gain below the knee", PCM_FORMAT_IEEE_FLOAT, 0.5f, 0.99f, 2.0f, 0.99f * 0.9999f},
      {"float 2.0, gain at the knee", PCM_FORMAT_IEEE_FLOAT, kneeGain, 0.5f, 2.0f, 0.5f * 0.9999f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const PCMFormat f = drcFormat(c.type, 48000, 2);
    DrcPtr drc(Drc_Create(&f, c.gain, c.limit));
    ASSERT_NE(drc, nullptr);
    std::vector<float> out;
    if (c.type == PCM_FORMAT_PCM) {
      std::vector<int16_t> x(48000 * 2, static_cast<int16_t>(std::lround(c.input * 32768)));
      for (int16_t v : drcRunBlocks(drc.get(), x, 2, {c.block})) out.push_back(v / 32768.f);
    } else {
      std::vector<float> x(48000 * 2, c.input);
      out = drcRunBlocks(drc.get(), x, 2, {c.block});
    }
    float peak = 0;
    for (float v : out) {
      ASSERT_TRUE(std::isfinite(v));
      peak = std::max(peak, std::fabs(v));
    }
    EXPECT_LE(peak, std::max(std::min(c.limit, 0.9999f), c.settled) + 1e-6f);
    for (size_t i = out.size() - 960; i < out.size(); ++i) ASSERT_NEAR(out[i], c.settled, 2e-4f) << i;
  }
}

// A peak entering the look-ahead window lowers the gain over the segment
// before it, so the peak itself comes out already under the ceiling.
TEST(Drc, LookAheadAttenuatesBeforeThePeak) {
  const PCMFormat f = drcFormat(PCM_FORMAT_IEEE_FLOAT, 48000, 1);
  DrcPtr drc(Drc_Create(&f, 1.0f, 0.5f));
  std::vector<float> x(9600, 0.1f);
  std::fill(x.begin() + 4800, x.end(), 1.0f);
  const std::vector<float> y = drcRunBlocks(drc.get(), x, 1, {480});
  const size_t step = 4800 + 48;  // where the step leaves the delay line
  EXPECT_NEAR(y[step - 100], 0.1f, 1e-6f);
  EXPECT_LT(y[step - 10], 0.09f);
  EXPECT_LT(y[step - 1], 0.06f);
  for (size_t i = step; i < y.size(); ++i) ASSERT_LE(y[i], 0.5f * 0.9999f + 1e-6f) << i;
}

// Levels 1..9 scale the creation gain and ceiling (ceiling capped); others
// are ignored. Seen on a small signal (gain only) and a loud one (ceiling).
TEST(Drc, SetLevelScalesGainAndCeiling) {
  struct Case {
    int level;
    float quiet, loud;  // settled outputs for inputs 0.01 and 0.5
  };
  // Base gain 0.5, limit 0.9. Level 9: gain 0.5 x 10^0.8, ceiling 0.9999
  // (not 0.9 x 10^0.8): 0.5 in lands on the knee line at 0.92996.
  const float up = 0.5f * std::pow(10.f, 0.8f);
  const Case cases[] = {{0, 0.005f, 0.25f},         {10, 0.005f, 0.25f},         {5, 0.005f, 0.25f},
                        {9, 0.01f * up, 0.92996f}, {1, 0.005f / 6.3095734f, 0.5f / 6.3095734f * 0.5f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    const PCMFormat f = drcFormat(PCM_FORMAT_IEEE_FLOAT, 48000, 1);
    DrcPtr drc(Drc_Create(&f, 0.5f, 0.9f));
    Drc_SetLevel(drc.get(), c.level);
    const std::vector<float> quiet = drcRunBlocks(drc.get(), std::vector<float>(9600, 0.01f), 1, {480});
    EXPECT_NEAR(quiet.back(), c.quiet, 1e-5f);
    const std::vector<float> loud = drcRunBlocks(drc.get(), std::vector<float>(48000, 0.5f), 1, {480});
    EXPECT_NEAR(loud.back(), c.loud, 1e-4f);
  }
}

}  // namespace
