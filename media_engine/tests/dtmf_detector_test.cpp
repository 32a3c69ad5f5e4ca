// Received keys: the in-band resonator bank on 8 kHz tones, the detector
// decoding Opus packets of sox-made tones, and telephone events with their
// end packets, their 200 ms wait on the manual clock and malformed payloads.

#include <cmath>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opus/opus.h>

#include "audio_enhancement/source/Resampler.h"
#include "kzplat/src/Clock.h"
#include "kzplat/src/LogCapture.h"
#include "kzplat/tests/TestSupport.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/src/Audio/DTMFDetector.h"
#include "media_engine/tests/AudioSendTestSupport.h"

namespace dtmf_detector_test {

class KeySink : public KZAF::DTMFDetectorCallback {
 public:
  void onDTMFDetected(char key) override {
    std::lock_guard<std::mutex> lock(_lock);
    _keys.push_back(key);
  }
  std::string keys() {
    std::lock_guard<std::mutex> lock(_lock);
    return _keys;
  }

 private:
  std::mutex _lock;
  std::string _keys;
};

struct Noop {
  void run() {}
};

// Waits until every sample and task handed to the detector so far has run.
void drain(KZAF::DTMFDetector& detector) {
  Noop noop;
  detector.getWorkQueue()->settleTimersForTest();
  detector.getWorkQueue()->postAndWait("drain", false, &noop, &Noop::run);
}

// Two tones of amplitude 8000 each at 8 kHz.
std::vector<int16_t> tonePair(double low, double high, int samples, int start = 0) {
  std::vector<int16_t> out(size_t(samples), 0);
  for (int i = 0; i < samples; ++i) {
    const double t = double(start + i) / 8000.0;
    out[size_t(i)] = int16_t(8000 * std::sin(2 * M_PI * low * t) + 8000 * std::sin(2 * M_PI * high * t));
  }
  return out;
}

// Sample index (within `pcm`) of each reported key, feeding one sample at a time.
std::vector<std::pair<char, int>> detectEach(const std::vector<int16_t>& pcm) {
  KZAF::InBandDTMFDetector detector;
  std::vector<std::pair<char, int>> found;
  for (size_t i = 0; i < pcm.size(); ++i) {
    char key = 0;
    if (detector.detect(&pcm[i], 1, &key, 1) == 1) found.emplace_back(key, int(i));
  }
  return found;
}

TEST(InBandDTMFDetectorTest, ToneLengthsAndChanges) {
  const std::vector<int16_t> silence(800, 0);  // 100 ms
  auto join = [](std::initializer_list<std::vector<int16_t>> parts) {
    std::vector<int16_t> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  // '1' for 100 ms: once, about 77 ms after the tone begins.
  auto found = detectEach(join({silence, tonePair(697, 1209, 800), silence, silence}));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].first, '1');
  const double ms = (found[0].second - 800) / 8.0;
  EXPECT_GT(ms, 65);
  EXPECT_LT(ms, 90);
  // 30 ms is too short.
  EXPECT_TRUE(detectEach(join({silence, tonePair(697, 1209, 240), silence})).empty());
  // '1' straight into '2': both, in order.
  found = detectEach(join({silence, tonePair(697, 1209, 800), tonePair(697, 1336, 800, 800), silence}));
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].first, '1');
  EXPECT_EQ(found[1].first, '2');
  // Every key of the keypad, including the A-D column.
  const double rows[4] = {697, 770, 852, 941};
  const double columns[4] = {1209, 1336, 1477, 1633};
  const char* keypad = "123A456B789C*0#D";
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) {
      found = detectEach(join({silence, tonePair(rows[r], columns[c], 800), silence}));
      ASSERT_EQ(found.size(), 1u) << keypad[r * 4 + c];
      EXPECT_EQ(found[0].first, keypad[r * 4 + c]);
    }
  }
}

// The sox-made 8 kHz tone pairs (one synth effect per segment, played in
// turn between 100 ms of silence before and 200 ms after), brought to 48 kHz
// and cut into 20 ms Opus packets of payload type 99.
std::vector<KZME::SamplePtr> opusPacketsOf(const std::vector<std::string>& segments) {
  KZPLAT::test::TempDir dir;
  const std::string path = dir.path() + "/tones.raw";
  std::vector<int16_t> pcm8(800, 0);
  for (const std::string& synth : segments) {
    const std::string command = "sox -r 8000 -c 2 -n -r 8000 -c 1 -b 16 -e signed-integer " + path + " " + synth +
                                " remix 1v0.25,2v0.25";
    EXPECT_EQ(KZPLAT::test::runCommand(command), 0) << command;
    const std::string raw = KZPLAT::test::readFile(path);
    const size_t at = pcm8.size();
    pcm8.resize(at + raw.size() / 2);
    if (!raw.empty()) std::memcpy(&pcm8[at], raw.data(), raw.size() / 2 * 2);
  }
  pcm8.resize(pcm8.size() + 1600, 0);
  // Filter delay is flushed by the trailing silence.
  AudioResample* up = nullptr;
  const PCMFormat in = {PCM_FORMAT_PCM, 8000, 1, PcmFormat_DefaultChannelMask(1), 16, 16};
  const PCMFormat out = {PCM_FORMAT_PCM, 48000, 1, PcmFormat_DefaultChannelMask(1), 16, 16};
  EXPECT_EQ(AudioResample_Create(&up, &in, &out, AUDIO_RESAMPLE_QUALITY_MEDIUM, AUDIO_RESAMPLE_INT16), HR_S_OK);
  std::vector<int16_t> pcm48(pcm8.size() * 6 + 960);
  uint32_t consumed = 0, produced = 0;
  AudioResample_Process(up, pcm8.data(), uint32_t(pcm8.size() * 2), &consumed, pcm48.data(),
                        uint32_t(pcm48.size() * 2), &produced);
  AudioResample_Destroy(&up);
  pcm48.resize(produced / 2);
  int error = OPUS_OK;
  OpusEncoder* enc = opus_encoder_create(48000, 1, OPUS_APPLICATION_AUDIO, &error);
  EXPECT_EQ(error, OPUS_OK);
  opus_encoder_ctl(enc, OPUS_SET_BITRATE(64000));
  std::vector<KZME::SamplePtr> packets;
  uint8_t bytes[1500];
  for (size_t at = 0; at + 960 <= pcm48.size(); at += 960) {
    const int n = opus_encode(enc, &pcm48[at], 960, bytes, sizeof bytes);
    EXPECT_GT(n, 0);
    KZME::SamplePtr packet = KZME::createAudioSample(uint32_t(n));
    packet->writeData(0, bytes, uint32_t(n));
    auto* param = packet->getParam<KZME::AudioSampleParam>();
    param->type = 99;
    param->pts_ms = at / 48;
    packets.push_back(packet);
  }
  opus_encoder_destroy(enc);
  return packets;
}

TEST(DTMFDetectorTest, InBandKeysFromOpusPackets) {
  struct Case {
    const char* name;
    std::vector<std::string> segments;
    std::string keys;
  } cases[] = {
      {"'1' for 100 ms", {"synth 0.1 sine 697 sine 1209"}, "1"},
      {"'1' for 30 ms", {"synth 0.03 sine 697 sine 1209"}, ""},
      {"'1' then '2'", {"synth 0.1 sine 697 sine 1209", "synth 0.1 sine 697 sine 1336"}, "12"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeySink sink;
    KZAF::DTMFDetector detector(&sink, KZAF::DTMFDetector::kInBand, 48);
    EXPECT_EQ(detector.getName(), "DTMFDetector");
    aetest::Collector downstream;
    downstream.attachTo(&detector);
    detector.start();
    const auto packets = opusPacketsOf(c.segments);
    ASSERT_GT(packets.size(), 10u);
    for (const auto& p : packets) detector.putData(p, "rtp");
    drain(detector);
    EXPECT_EQ(sink.keys(), c.keys);
    // Every packet passes on untouched.
    const auto passed = downstream.samples();
    ASSERT_EQ(passed.size(), packets.size());
    for (size_t i = 0; i < passed.size(); ++i) EXPECT_EQ(passed[i], packets[i]);
    detector.stop();
  }
}

// Redundant blocks come ahead of each primary block; they repeat frames
// already heard and must not be decoded again. Here they carry another key:
// decoded, they would break every pattern after 20 ms and no key would come.
TEST(DTMFDetectorTest, InBandHearsPrimaryBlocksOnly) {
  KeySink sink;
  KZAF::DTMFDetector detector(&sink, KZAF::DTMFDetector::kInBand, 48);
  aetest::Collector downstream;
  downstream.attachTo(&detector);
  detector.start();
  const auto primary = opusPacketsOf({"synth 0.1 sine 697 sine 1209"});
  const auto redundant = opusPacketsOf({"synth 0.1 sine 697 sine 1336"});
  ASSERT_EQ(primary.size(), redundant.size());
  std::vector<KZME::SamplePtr> fed;
  for (size_t i = 0; i < primary.size(); ++i) {
    redundant[i]->getParam<KZME::AudioSampleParam>()->isRdt = 1;
    fed.push_back(redundant[i]);
    fed.push_back(primary[i]);
  }
  for (const auto& p : fed) detector.putData(p, "rtp");
  drain(detector);
  EXPECT_EQ(sink.keys(), "1");
  // The jitter buffer behind still gets every block.
  EXPECT_EQ(downstream.samples(), fed);
  detector.stop();
}

KZME::SamplePtr packetOf(int32_t pt, uint64_t timestamp, std::initializer_list<uint8_t> payload) {
  KZME::SamplePtr p = KZME::createAudioSample(uint32_t(std::max<size_t>(payload.size(), 1)));
  if (payload.size() > 0) p->writeData(0, payload.begin(), uint32_t(payload.size()));
  auto* param = p->getParam<KZME::AudioSampleParam>();
  param->type = pt;
  param->pts_ms = timestamp;
  return p;
}

KZME::SamplePtr eventOf(uint8_t event, bool end, uint64_t timestamp, uint16_t duration = 480) {
  return packetOf(119, timestamp, {event, uint8_t((end ? 0x80 : 0) | 10), uint8_t(duration >> 8), uint8_t(duration)});
}

class TelephoneEventTest : public ::testing::Test {
 protected:
  void SetUp() override {
    downstream.attachTo(&detector);
    detector.start();
  }
  void TearDown() override { detector.stop(); }
  void feed(const KZME::SamplePtr& p) {
    detector.putData(p, "rtp");
    drain(detector);
  }

  KZPLAT::ManualClock clock;
  KZPLAT::LogCapture logs;
  KeySink sink;
  KZAF::DTMFDetector detector{&sink, KZAF::DTMFDetector::kTelephoneEvent, 48};
  aetest::Collector downstream;
};

TEST_F(TelephoneEventTest, EndPacketReportsOnceAndLaterCopiesAreDropped) {
  for (int i = 0; i < 3; ++i) feed(eventOf(5, false, 1000));
  EXPECT_EQ(sink.keys(), "");
  feed(eventOf(5, true, 1000));
  EXPECT_EQ(sink.keys(), "5");
  feed(eventOf(5, true, 1000));
  feed(eventOf(5, true, 1000));
  EXPECT_EQ(sink.keys(), "5");
  EXPECT_EQ(logs.count("RFC2833DTMFDecoder::decode drop a dtmf packet timeStamp= 1000, lastTimeStamp=1000"), 2u);
  // A later key with a larger timestamp; event packets never pass on, audio does.
  feed(eventOf(11, true, 2000));
  EXPECT_EQ(sink.keys(), "5#");
  EXPECT_EQ(downstream.count(), 0u);
  KZME::SamplePtr opus = packetOf(99, 2020, {1, 2, 3});
  feed(opus);
  ASSERT_EQ(downstream.count(), 1u);
  EXPECT_EQ(downstream.samples()[0], opus);
  // No timer is left behind once everything was reported.
  clock.advanceMs(1000);
  drain(detector);
  EXPECT_EQ(sink.keys(), "5#");
}

TEST_F(TelephoneEventTest, WithoutEndPacketTheKeyComes200msAfterTheLastPacket) {
  feed(eventOf(7, false, 500));
  clock.advanceMs(150);
  feed(eventOf(7, false, 500));  // restarts the wait
  clock.advanceMs(150);
  drain(detector);
  EXPECT_EQ(sink.keys(), "");
  clock.advanceMs(49);
  drain(detector);
  EXPECT_EQ(sink.keys(), "");
  clock.advanceMs(1);
  drain(detector);
  EXPECT_EQ(sink.keys(), "7");
  // Out-of-order keys are reported in timestamp order.
  feed(eventOf(2, false, 900));
  feed(eventOf(1, true, 800));
  EXPECT_EQ(sink.keys(), "71");
  feed(eventOf(2, true, 900));
  EXPECT_EQ(sink.keys(), "712");
}

TEST_F(TelephoneEventTest, MalformedAndUnsupportedEventsAreDropped) {
  feed(eventOf(12, true, 100));
  EXPECT_TRUE(logs.contains("RFC2833DTMFDecoder::decode drop unsupported dtmf event 12"));
  // Short payloads: a peer must not make the decoder read past them.
  feed(packetOf(119, 200, {}));
  feed(packetOf(119, 300, {5}));
  feed(packetOf(119, 400, {5, 0x80}));
  feed(packetOf(119, 500, {5, 0x80, 0}));
  clock.advanceMs(500);
  drain(detector);
  EXPECT_EQ(sink.keys(), "");
  EXPECT_EQ(logs.count("drop a short dtmf packet"), 4u);
  EXPECT_EQ(downstream.count(), 0u);
  // The decoder still works afterwards.
  feed(eventOf(0, true, 600));
  EXPECT_EQ(sink.keys(), "0");
}

TEST_F(TelephoneEventTest, EventsWaitingBehindAnUnfinishedOneAreBounded) {
  // A hundred unfinished events within the wait: 64 are kept, the rest dropped.
  for (uint64_t i = 0; i < 100; ++i) detector.putData(eventOf(uint8_t(i % 10), false, 1000 + i * 10), "rtp");
  drain(detector);
  EXPECT_EQ(logs.count("RFC2833DTMFDecoder::decode drop a dtmf event, 64 waiting"), 36u);
  clock.advanceMs(200);
  drain(detector);
  EXPECT_EQ(sink.keys().size(), 64u);
}

// The in-band detector only listens: G.711 and an Opus packet its decoder
// refuses are not searched for keys but still reach the jitter buffer.
TEST(DTMFDetectorTest, InBandRefusesOtherPayloadTypesAndOtherModesPassEverything) {
  KZPLAT::LogCapture logs;
  {
    KeySink sink;
    KZAF::DTMFDetector detector(&sink, KZAF::DTMFDetector::kInBand, 8);
    aetest::Collector downstream;
    downstream.attachTo(&detector);
    detector.start();
    detector.putData(packetOf(0, 0, {0xFF, 0xFF}), "rtp");
    detector.putData(packetOf(99, 20, {0xFF, 0xFF, 0xFF}), "rtp");  // undecodable Opus
    drain(detector);
    EXPECT_EQ(downstream.count(), 2u);
    EXPECT_TRUE(logs.contains("DTMFDetector receive abnormal audio packet, received payload type is 0"));
    EXPECT_TRUE(logs.contains("DTMFDetector decode frame failed"));
    detector.stop();
  }
  KeySink sink;
  KZAF::DTMFDetector detector(&sink, 2, 8);
  aetest::Collector downstream;
  downstream.attachTo(&detector);
  detector.start();
  detector.putData(eventOf(1, true, 0), "rtp");
  detector.putData(packetOf(0, 0, {1}), "rtp");
  drain(detector);
  EXPECT_EQ(downstream.count(), 2u);
  EXPECT_EQ(sink.keys(), "");
  detector.stop();
}

}  // namespace dtmf_detector_test
