#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audio_enhancement/tests/AeInternals.h"
#include "audio_enhancement/tests/AeLogCapture.h"

namespace {

constexpr int32_t kMicN = 480;

struct MicSelRun {
  MicSelector* sel = nullptr;
  std::vector<std::vector<float>> spectra;
  std::vector<const float*> pointers;
  std::vector<float> main = std::vector<float>(2 * kMicN + 2);
  MicSelRun(int32_t mode, int32_t preferred, int32_t channels) {
    EXPECT_EQ(MicSel_Create(&sel, mode, preferred, channels, 48000, kMicN, 398, 2), S_OK);
    for (int32_t c = 0; c < channels; ++c) spectra.emplace_back(2 * kMicN + 2, float(c));
    for (const auto& s : spectra) pointers.push_back(s.data());
  }
  ~MicSelRun() { MicSel_Destroy(sel); }
  // Frames of the given per-channel energies over a common noise energy;
  // returns the channel whose spectrum was copied in the last frame.
  int32_t select(const std::vector<float>& energies, int frames, bool nearEndOnly = true, float noise = 1e-6f) {
    const std::vector<float> noises(energies.size(), noise);
    for (int i = 0; i < frames; ++i) {
      MicSel_Select(sel, pointers.data(), main.data(), energies.data(), noises.data(), nearEndOnly);
    }
    return int32_t(main[7]);
  }
};

// Learning and switching: a louder qualifying channel takes over once it
// is twice as loud; equal energies never switch; far-end frames change
// neither the energies nor the choice.
TEST(MicSelectorTest, SwitchesToTheLoudestWithHysteresis) {
  MicSelRun run(2, -1, 3);
  EXPECT_EQ(run.select({1e-2f, 1e-2f, 1e-2f}, 100), 0);
  EXPECT_EQ(MicSel_GetBest(run.sel), 0);
  EXPECT_EQ(run.select({1e-2f, 1.9e-2f, 1e-2f}, 200), 0);  // less than twice
  EXPECT_EQ(run.select({1e-2f, 1e-2f, 3e-2f}, 50), 2);
  EXPECT_EQ(MicSel_GetBest(run.sel), 2);

  const float before = MicSel_GetSpeechEnergy(run.sel, 0);
  EXPECT_EQ(run.select({1.0f, 0.0f, 0.0f}, 100, false), 2);
  EXPECT_EQ(MicSel_GetSpeechEnergy(run.sel, 0), before);

  // Channels that do not stand 10 times above their noise never qualify.
  MicSelRun quiet(2, -1, 2);
  EXPECT_EQ(quiet.select({1e-3f, 1e-1f}, 100, true, 2e-2f), 0);
}

// With channel 1 preferred and the talker nearer channel 0, the switch to
// 0 waits until channel 1 has failed to qualify for 100 ms (10 frames) and
// channel 0 is twice as loud; channel 1 qualifying again brings it back.
TEST(MicSelectorTest, HoldsThePreferredChannel) {
  MicSelRun run(2, 1, 2);
  EXPECT_EQ(run.select({0.0f, 1e-2f}, 100), 1);   // only P qualifies: P
  EXPECT_EQ(run.select({1e-1f, 1e-2f}, 100), 1);  // P still qualifies: held
  // Channel 1 falls silent: its smoothed energy drops below 1e-4 in the
  // 40th frame (1e-2 x 0.891^40), and the hold runs out 9 frames later.
  int frames = 0;
  while (run.select({1e-1f, 0.0f}, 1) == 1 && frames < 200) ++frames;
  EXPECT_EQ(frames, 48);
  // Back to P once it is twice as loud as the other channel.
  EXPECT_EQ(run.select({1e-2f, 1e-1f}, 100), 1);
}

// Mode 3 (source localization with the best microphone) never switches and
// reports -1; the channel copied stays channel 0. A non-switching update
// still learns and switches for the caller.
TEST(MicSelectorTest, OtherModesReportNone) {
  MicSelRun run(3, -1, 2);
  EXPECT_EQ(run.select({1e-3f, 1.0f}, 100), 0);
  EXPECT_EQ(MicSel_GetBest(run.sel), -1);
  const float energies[2] = {1e-3f, 1.0f}, noise[2] = {1e-6f, 1e-6f};
  int32_t best = 0;
  for (int i = 0; i < 50; ++i) best = MicSel_Update(run.sel, energies, noise, true);
  EXPECT_EQ(best, 1);
  EXPECT_EQ(MicSel_GetBest(run.sel), -1);
}

TEST(MicSelectorTest, RefusesBadChannels) {
  MicSelector* sel = nullptr;
  EXPECT_EQ(MicSel_Create(&sel, 2, -1, 9, 48000, kMicN, 398, 2), E_INVALIDARG);
  EXPECT_EQ(MicSel_Create(&sel, 2, -1, 0, 48000, kMicN, 398, 2), E_INVALIDARG);
  EXPECT_EQ(MicSel_Create(nullptr, 2, -1, 2, 48000, kMicN, 398, 2), E_POINTER);
  // A preferred channel past the last one is logged and taken as none.
  aetest::AeLogCapture log;
  MicSelRun run(2, 5, 2);
  EXPECT_TRUE(log.contains("preferred channel 5"));
  EXPECT_EQ(run.select({1e-3f, 1.0f}, 100), 1);
}

}  // namespace
