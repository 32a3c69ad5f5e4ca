// The per-source buffer of the decision stage: gap filling, early and
// overflowing frames, the local reserve, the energy window, backlog trimming
// and the per-channel speaking counts.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media_engine/src/Audio/AudioDecision/AudioInputStream.h"
#include "media_engine/tests/AudioSendTestSupport.h"

namespace {

using KZAF::AudioInputStream;

// The defaults describe a local source with no channel of its own (cid -1), so each test spells
// out just the values it depends on.
KZME::AudioDeviceSource streamSource(bool local = true, int dt = 0, int et = 0, int cid = -1) {
  KZME::AudioDeviceSource s;
  s.di = "mic";
  s.local = local;
  s.dt = dt;
  s.et = et;
  s.cid = cid;
  return s;
}

// 960 samples at 48 kHz last 20 ms when taken as one channel, which is why consecutive timestamps
// in these tests lie 20 apart.
KZME::SamplePtr streamFrameAt(uint64_t ts) { return aetest::pcmSample(std::vector<int16_t>(960, 100), 48000, ts); }

// Empties the stream: it reads until getBuf returns null. Check queue counts before calling it.
std::vector<uint64_t> drainStream(AudioInputStream& s) {
  std::vector<uint64_t> ts;
  while (auto f = s.getBuf(false)) ts.push_back(f->getParam<KZME::AudioSampleParam>()->pts_ms);
  return ts;
}

// With filling on, missing 20 ms slots are filled with silence. In the first case a frame at 1060
// against reference 1000 adds 1000, 1020 and 1040. In the second, four slots are missing before
// 1080, but five frames are already queued and filling stops at seven of nine, so two are added
// and 1080 becomes the eighth. In the last case 1015 is 5 ms ahead of the expected 1020 and keeps
// its own timestamp.
TEST(AudioInputStreamTest, PutPlacesFramesOnTheTimeline) {
  struct Case {
    const char* name;
    bool silenceFilling;
    int64_t reference;
    std::vector<uint64_t> puts;
    std::vector<uint64_t> queued;  // timestamps in the queue, oldest first
    int silence;
  } cases[] = {
      {"first frame after the reference", true, 1000, {1060}, {1000, 1020, 1040, 1060}, 3},
      {"gap capped two below capacity", true, 900, {900, 920, 940, 960, 980, 1080},
       {900, 920, 940, 960, 980, 1000, 1020, 1080}, 2},
      {"no filling for a single source", false, 1000, {1060, 1160}, {1060, 1160}, 0},
      {"15 ms early is dropped, 5 ms early kept", true, 1000, {1000, 985, 1015}, {1000, 1015}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AudioInputStream s(streamSource(), 9, false, 2, "adin");
    s.setSilenceFilling(c.silenceFilling);
    for (uint64_t ts : c.puts) s.putBuf(streamFrameAt(ts), c.reference);
    EXPECT_EQ(s.silenceFrames(), c.silence);
    EXPECT_EQ(drainStream(s), c.queued);
  }
}

TEST(AudioInputStreamTest, FullQueueDropsAndReserveHoldsBack) {
  AudioInputStream local(streamSource(true), 9, false, 2, "adin");
  local.setSilenceFilling(false);
  local.setLocalReserve(2);
  // Both frames fall within the reserve of two, so none is available; with four queued, two are.
  for (int i = 0; i < 2; ++i) local.putBuf(streamFrameAt(20 * i), 0);
  EXPECT_EQ(local.availableCount(), 0);
  for (int i = 2; i < 4; ++i) local.putBuf(streamFrameAt(20 * i), 0);
  EXPECT_EQ(local.availableCount(), 2);
  // Eight more puts make twelve in total, but the queue holds nine, so the newest kept frame is
  // number 8, at 8 * 20 = 160.
  for (int i = 4; i < 12; ++i) local.putBuf(streamFrameAt(20 * i), 0);
  EXPECT_EQ(local.queueCount(), 9);
  EXPECT_EQ(drainStream(local).back(), 160u);  // the frames after the ninth were dropped

  AudioInputStream remote(streamSource(false), 7, false, 2, "adin");
  remote.setLocalReserve(2);  // only for local sources
  remote.putBuf(streamFrameAt(0), 0);
  EXPECT_EQ(remote.availableCount(), 1);
}

TEST(AudioInputStreamTest, EnergyWindowAndBacklogTrim) {
  AudioInputStream s(streamSource(), 9, false, 2, "adin");
  int average = 0;
  for (int i = 0; i < 3; ++i) average = s.updateEnergy(1, 60);
  EXPECT_EQ(average, -30);
  // Both averages equal the level minus 90. Ten updates at 80 must push out all three at 60, or
  // the result would stay below -10.
  for (int i = 0; i < 10; ++i) average = s.updateEnergy(1, 80);
  EXPECT_EQ(average, -10);
  EXPECT_EQ(s.lastVoice(), 1);

  // Two frames stay available for 50 reads: the 50th read skips one.
  AudioInputStream lag(streamSource(false), 9, false, 2, "adin");
  lag.setSilenceFilling(false);
  uint64_t ts = 0;
  // Three frames are queued up front; the loop below then puts one and reads one per round, so the
  // backlog cannot shrink without a skip.
  for (int i = 0; i < 3; ++i, ts += 20) lag.putBuf(streamFrameAt(ts), 0);
  std::vector<uint64_t> read;
  for (int i = 0; i < 50; ++i, ts += 20) {
    lag.putBuf(streamFrameAt(ts), 0);
    read.push_back(lag.getBuf(true)->getParam<KZME::AudioSampleParam>()->pts_ms);
  }
  EXPECT_EQ(read[48], 48u * 20);
  // Without the skip this read would return 49 * 20 = 980; that frame is discarded and 1000 comes
  // out.
  EXPECT_EQ(read[49], 50u * 20);
}

TEST(AudioInputStreamTest, SourceClampsChannelsAndSpeakingCounts) {
  // Out-of-range settings are raised to their minimum: weight 0 becomes 1 and et -3 becomes 0.
  KZME::AudioDeviceSource raw = streamSource(true, 0, -3, 5);
  raw.weight = 0;
  AudioInputStream s(raw, 9, false, 2, "adin");
  EXPECT_EQ(s.weight(), 1);
  EXPECT_EQ(s.et(), 0);
  EXPECT_EQ(s.channel(), 5);
  s.setChannel(2);  // only arrays follow the best channel
  EXPECT_EQ(s.channel(), 5);
  s.putBuf(streamFrameAt(0), 0);
  EXPECT_EQ(s.getBuf(false)->getParam<KZME::AudioSampleParam>()->deviceChannel, 5u);

  // A cid of 1000 marks an array: its channel starts at 0 rather than at the cid, and setChannel
  // takes effect.
  AudioInputStream array(streamSource(true, 0, 2, 1000), 9, false, 2, "adin");
  EXPECT_EQ(array.channel(), 0);
  EXPECT_EQ(array.priorityHold(), 25);
  array.setChannel(3);
  EXPECT_EQ(array.channel(), 3);

  int best = 0, valid = 0, frames = 0, speaking = 0;
  EXPECT_FALSE(array.getActiveBestChoiceChannelInfo(8, &best, &valid, &frames, &speaking));
  for (int i = 0; i < 8; ++i) {
    array.countChannelFrame(1, 1, 70);
    // Channel 2 is loud in just two of its eight frames, so channel 1 wins with eight.
    array.countChannelFrame(2, 1, i < 2 ? 70 : 20);  // quiet frames do not count
  }
  ASSERT_TRUE(array.getActiveBestChoiceChannelInfo(8, &best, &valid, &frames, &speaking));
  EXPECT_EQ(best, 1);
  EXPECT_EQ(valid, 8);
  EXPECT_EQ(frames, 8);
  EXPECT_EQ(speaking, 2);
  array.clearChannelActivity();
  EXPECT_FALSE(array.getActiveBestChoiceChannelInfo(8, &best, &valid, &frames, &speaking));
}

}  // namespace
