// The receive chain's peak meter: a 300 ms peak hold per participant, swept
// after 1500 ms of silence, with every packet passed on unchanged.

#include <algorithm>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "kzplat/src/Clock.h"
#include "media_engine/include/EngineConfig.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/src/Audio/AudioPeakMeterProc.h"
#include "media_engine/tests/AudioSendTestSupport.h"

namespace peak_meter_test {

class AudioPeakMeterProcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock.advanceMs(20000);
    KZME::EngineConfig::getInstance().setAudioPeakMeterEnabled(true);
    out.attachTo(&meter);
  }
  void TearDown() override { KZME::EngineConfig::getInstance().setAudioPeakMeterEnabled(false); }

  // A packet of ssrc carrying the sender's level; csrc 0 means none.
  void put(uint32_t ssrc, uint32_t csrc, uint32_t level, uint64_t advanceMs = 0) {
    clock.advanceMs(advanceMs);
    KZME::SamplePtr s = KZME::createAudioSample(8);
    auto* p = s->getParam<KZME::AudioSampleParam>();
    p->ssrc = ssrc;
    p->csrc.clear();
    if (csrc != 0) p->csrc.push_back(csrc);
    p->energy = level;
    meter.putData(s, "rtp");
  }
  std::vector<std::pair<uint32_t, float>> meters() {
    KZME::PeakMeterList list;
    EXPECT_TRUE(meter.getPeakMeters(list));
    std::sort(list.begin(), list.end());
    return {list.begin(), list.end()};
  }

  KZPLAT::ManualClock clock;
  KZAF::AudioPeakMeterProc meter;
  aetest::Collector out;
};

TEST_F(AudioPeakMeterProcTest, HoldsThePeakForThreeHundredMs) {
  put(1, 0x1000, 10);
  put(1, 0x1000, 20, 40);
  put(1, 0x1000, 5, 40);
  EXPECT_EQ(meters(), (std::vector<std::pair<uint32_t, float>>{{0x1000, 20.f}}));
  put(1, 0x1000, 7, 259);  // 299 ms after the 20: still held
  EXPECT_EQ(meters(), (std::vector<std::pair<uint32_t, float>>{{0x1000, 20.f}}));
  put(1, 0x1000, 7, 1);  // 300 ms: replaced
  EXPECT_EQ(meters(), (std::vector<std::pair<uint32_t, float>>{{0x1000, 7.f}}));
  // Only the low byte of the level counts.
  put(1, 0x1000, 0x150, 300);
  EXPECT_EQ(meters(), (std::vector<std::pair<uint32_t, float>>{{0x1000, 80.f}}));
  EXPECT_EQ(out.count(), 6u);
}

TEST_F(AudioPeakMeterProcTest, KeysSilenceAndSweep) {
  put(7, 0x1041, 30);         // participant 0x1040
  put(7, 0x107F, 50, 10);     // same participant, low six bits differ
  put(0x2001, 0, 40, 10);     // no CSRC: the SSRC is the source (key 0x2000)
  put(0, 0, 60, 10);          // no source at all: not metered
  EXPECT_EQ(meters(), (std::vector<std::pair<uint32_t, float>>{{0x1040, 50.f}, {0x2000, 40.f}}));
  EXPECT_EQ(meter.meterCountForTest(), 2u);

  // Only 0x2000 keeps talking. 0x1040 leaves the list after 300 ms and the
  // map at the first sweep 1500 ms after its last peak.
  for (int i = 0; i < 20; ++i) put(0x2001, 0, 40, 100);
  EXPECT_EQ(meters(), (std::vector<std::pair<uint32_t, float>>{{0x2000, 40.f}}));
  EXPECT_EQ(meter.meterCountForTest(), 1u);
  EXPECT_EQ(out.count(), 24u);
}

TEST_F(AudioPeakMeterProcTest, OffPassesEverythingAndMetersNothing) {
  KZME::EngineConfig::getInstance().setAudioPeakMeterEnabled(false);
  for (int i = 0; i < 5; ++i) put(1, 0x1000, 40, 20);
  EXPECT_EQ(meter.meterCountForTest(), 0u);
  EXPECT_TRUE(meters().empty());
  EXPECT_EQ(out.count(), 5u);
}

TEST_F(AudioPeakMeterProcTest, ManySourcesStayBounded) {
  for (uint32_t i = 1; i <= 4 * KZAF::AudioPeakMeterProc::kMaxMeters; ++i) put(1, i << 6, 20, 1);
  EXPECT_EQ(meter.meterCountForTest(), KZAF::AudioPeakMeterProc::kMaxMeters);
}

}  // namespace peak_meter_test
