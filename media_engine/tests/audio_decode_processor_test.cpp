// The receive chain's optional decode stage: Opus packets into 20 ms frames,
// refusals, speaker changes held for a second, the first-data report and the
// redundancy request sequence on the manual clock.

#include <cmath>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>
#include <opus/opus.h>

#include "kzplat/src/Clock.h"
#include "kzplat/src/LogCapture.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/src/Audio/AudioDec/AudioDecodeProcessor.h"
#include "media_engine/tests/AudioSendTestSupport.h"

namespace audio_decode_processor_test {

struct Request {
  uint32_t ssrc;
  uint8_t bw, rbw, num, max, ptime;
  uint16_t repeat;
};

class Recorder : public KZAF::AudioDecoderCallback {
 public:
  void onRequestRedundantMessagePackets(uint32_t ssrc, uint8_t bw, uint8_t rbw, uint8_t num, uint8_t max,
                                        uint8_t ptime, uint16_t repeat) override {
    requests.push_back({ssrc, bw, rbw, num, max, ptime, repeat});
  }
  void onStreamReceived() override { ++streamReceived; }
  void onActiveSpeakerChanged(uint32_t csrc) override { speakers.push_back(csrc); }

  std::vector<Request> requests;
  int streamReceived = 0;
  std::vector<uint32_t> speakers;
};

class OpusSource {
 public:
  OpusSource() {
    int error = OPUS_OK;
    _enc = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &error);
  }
  ~OpusSource() { opus_encoder_destroy(_enc); }
  KZME::SamplePtr next(uint32_t ssrc, uint32_t csrc = 0, int pt = 99) {
    int16_t pcm[960];
    for (int i = 0; i < 960; ++i, ++_n) pcm[i] = int16_t(6000 * std::sin(2 * M_PI * 440 * _n / 48000.0));
    uint8_t bytes[1500];
    const int n = opus_encode(_enc, pcm, 960, bytes, sizeof bytes);
    KZME::SamplePtr s = KZME::createAudioSample(uint32_t(n));
    s->writeData(0, bytes, uint32_t(n));
    auto* p = s->getParam<KZME::AudioSampleParam>();
    p->type = pt;
    p->ssrc = ssrc;
    p->csrc.clear();
    if (csrc) p->csrc.push_back(csrc);
    p->pts_ms = uint64_t(_n / 48);
    return s;
  }

 private:
  OpusEncoder* _enc = nullptr;
  long _n = 0;
};

class AudioDecodeProcessorTest : public ::testing::Test {
 protected:
  void SetUp() override { out.attachTo(&stage); }
  bool feed(uint32_t ssrc = 0x1000, uint32_t csrc = 0) {
    stage.putData(source.next(ssrc, csrc), "rtp");
    return out.count() > 0;
  }

  KZPLAT::ManualClock clock;
  KZPLAT::LogCapture logs;
  Recorder callback;
  KZAF::AudioDecodeProcessor stage{&callback, "AR_aDec"};
  aetest::Collector out;
  OpusSource source;
};

TEST_F(AudioDecodeProcessorTest, DecodesOpusIntoFramesAndRefusesTheRest) {
  for (int i = 0; i < 3; ++i) feed();
  ASSERT_EQ(out.count(), 3u);
  for (const auto& frame : out.samples()) {
    EXPECT_EQ(frame->getUsedSize(), 1920u);
    const auto* p = frame->getParam<KZME::AudioSampleParam>();
    EXPECT_EQ(p->type, -1);
    EXPECT_EQ(p->format.sampleRate, 48000u);
    EXPECT_EQ(p->ssrc, 0x1000u);
  }
  EXPECT_EQ(callback.streamReceived, 1);
  // Refused: another payload type, undecodable bytes.
  KZME::SamplePtr pcmu = source.next(0x1000, 0, 0);
  EXPECT_FALSE(stage.onProcessData(pcmu, "rtp"));
  EXPECT_TRUE(logs.contains("(AR_aDec) abnormal packet, pt=0, ssrc=4096"));
  KZME::SamplePtr junk = KZME::createAudioSample(4);
  const uint8_t bytes[] = {0xFF, 0xFF, 0xFF};
  junk->writeData(0, bytes, 3);
  junk->getParam<KZME::AudioSampleParam>()->type = 99;
  junk->getParam<KZME::AudioSampleParam>()->ssrc = 0x1000;
  EXPECT_FALSE(stage.onProcessData(junk, "rtp"));
  EXPECT_TRUE(logs.contains("(AR_aDec) dec fail"));
  EXPECT_EQ(out.count(), 3u);

  const KZME::AudioDecoderStatistics st = stage.getStatistics();
  EXPECT_EQ(st.processCount, 4u);
  EXPECT_EQ(st.outputCount, 3u);
  EXPECT_EQ(st.failNum, 1u);
  EXPECT_EQ(st.outNum, 3u);
  ASSERT_EQ(st.chainStatistics.size(), 1u);
  EXPECT_EQ(st.chainStatistics[0].inputCount, 4u);
  EXPECT_EQ(st.chainStatistics[0].sampleRate, 48000u);
  EXPECT_GT(st.totalSize, 0u);
  EXPECT_EQ(callback.streamReceived, 1);
  // A second SSRC gets a decoder of its own.
  feed(0x2000);
  EXPECT_EQ(stage.decoderCountForTest(), 2u);
  EXPECT_EQ(callback.streamReceived, 1);
}

TEST_F(AudioDecodeProcessorTest, SpeakerChangesAreHeldForASecond) {
  // The CSRC alternates every 500 ms: a change within a second of the last
  // reported one is logged and ignored, so A (0 ms) and B (1500 ms) are heard.
  const uint32_t csrcs[] = {0xA, 0xB, 0xA, 0xB, 0xA};
  for (uint32_t csrc : csrcs) {
    feed(0x1000, csrc);
    clock.advanceMs(500);
  }
  EXPECT_EQ(callback.speakers, (std::vector<uint32_t>{0xA, 0xB}));
  EXPECT_EQ(logs.count("abnormal active speaker interval"), 2u);
}

TEST_F(AudioDecodeProcessorTest, RedundancyRequestsStepDownToZero) {
  // The Opus decoder reports no redundancy, so the wanted number is 0.
  clock.advanceMs(20000);
  feed();
  EXPECT_TRUE(callback.requests.empty());  // 0 acknowledged from the start

  stage.updateParameter(48000, 12000, 4, 20, false, false);
  feed();
  ASSERT_EQ(callback.requests.size(), 1u);
  const Request& r = callback.requests[0];
  EXPECT_EQ(r.ssrc, 0x1000u);
  EXPECT_EQ(r.bw, 11);
  EXPECT_EQ(r.rbw, 2);
  EXPECT_EQ(r.num, 0);
  EXPECT_EQ(r.max, 4);
  EXPECT_EQ(r.ptime, 0);
  EXPECT_EQ(r.repeat, 0);
  // An equal update sends nothing.
  stage.updateParameter(48000, 12000, 4, 20, true, true);
  feed();
  EXPECT_EQ(callback.requests.size(), 1u);

  // The sender acknowledges 2: step down to 1, repeated each 100 ms until acknowledged.
  stage.setRedundantMessagePacketsResponse(0x1000, 2);
  clock.advanceMs(10000);
  feed();
  ASSERT_EQ(callback.requests.size(), 2u);
  EXPECT_EQ(callback.requests[1].num, 1);
  clock.advanceMs(50);
  feed();
  EXPECT_EQ(callback.requests.size(), 2u);
  clock.advanceMs(50);
  feed();
  ASSERT_EQ(callback.requests.size(), 3u);
  EXPECT_EQ(callback.requests[2].num, 1);
  // Acknowledged 1: nothing for 10 s, then 0.
  stage.setRedundantMessagePacketsResponse(0x1000, 1);
  feed();
  clock.advanceMs(9990);
  feed();
  EXPECT_EQ(callback.requests.size(), 3u);
  clock.advanceMs(20);
  feed();
  ASSERT_EQ(callback.requests.size(), 4u);
  EXPECT_EQ(callback.requests[3].num, 0);
  // Once 0 is acknowledged nothing more goes out.
  stage.setRedundantMessagePacketsResponse(0x1000, 0);
  for (int i = 0; i < 5; ++i) {
    clock.advanceMs(11000);
    feed();
  }
  EXPECT_EQ(callback.requests.size(), 4u);
  const KZME::AudioDecoderStatistics st = stage.getStatistics();
  EXPECT_EQ(st.sentRedundantPackageReq0, 2u);
  EXPECT_EQ(st.sentRedundantPackageReq1, 2u);
}

TEST_F(AudioDecodeProcessorTest, RequestFieldsAreClampedToTheirWidth) {
  struct Case {
    int32_t mainBw, rdtBw, ptime;
    uint8_t bw, rbw, pt;
  } cases[] = {
      {64000, 48000, 80, 15, 11, 3},   // the largest the chain allows
      {200000, 100000, 200, 15, 15, 3},  // beyond: the field's maximum, not wrapped
      {0, 0, 0, 0, 0, 0},               // below: 0
  };
  for (const Case& c : cases) {
    stage.updateParameter(c.mainBw, c.rdtBw, 4, c.ptime, false, false);
    const size_t before = callback.requests.size();
    feed();
    ASSERT_EQ(callback.requests.size(), before + 1);
    EXPECT_EQ(callback.requests.back().bw, c.bw);
    EXPECT_EQ(callback.requests.back().rbw, c.rbw);
    EXPECT_EQ(callback.requests.back().ptime, c.pt);
  }
}

}  // namespace audio_decode_processor_test
