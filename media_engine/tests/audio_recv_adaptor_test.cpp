// The network-adaptation stage of the audio receive chain over the real
// jitter buffer: what it reports to the chain, what it hands the buffer, the
// delay targets it sets, the play clock it offers the video side and its
// statistics.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kzplat/src/Clock.h"
#include "kzplat/src/LogCapture.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/src/Audio/AudioAdaptor/AudioAdaptorProcessor.h"
#include "media_engine/src/Common/TimestampConverter.h"
#include "media_engine/src/Network/FrameBuilder.h"
#include "media_engine/src/ana/PacketParam.h"
#include "media_engine/tests/RtpTestPackets.h"

namespace adaptor_test {

constexpr int32_t kSession = 42;
constexpr uint8_t kMuLawLoud = 0x80;

struct Event {
  enum Kind { kPayload, kSpeaker, kStream } kind;
  uint32_t value;
  bool operator==(const Event& o) const { return kind == o.kind && value == o.value; }
};

std::ostream& operator<<(std::ostream& os, const Event& e) {
  static const char* const names[] = {"payload", "speaker", "stream"};
  return os << names[e.kind] << " " << e.value;
}

class RecordingCallback : public KZAF::AudioAdaptorCallback {
 public:
  void onRequestRedundantMessagePackets(uint32_t, uint8_t, uint8_t, uint8_t, uint8_t, uint8_t, uint16_t) override {
    ++requests;
  }
  void onPayloadChanged(int32_t pt) override { add({Event::kPayload, static_cast<uint32_t>(pt)}); }
  void onActiveSpeakerChanged(uint32_t csrc) override { add({Event::kSpeaker, csrc}); }
  void onStreamReceived() override { add({Event::kStream, 0}); }

  std::vector<Event> take(Event::Kind kind) {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<Event> out;
    for (const Event& e : events)
      if (e.kind == kind) out.push_back(e);
    return out;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex);
    events.clear();
  }

  std::atomic<int> requests{0};

 private:
  void add(Event e) {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(e);
  }
  std::mutex mutex;
  std::vector<Event> events;
};

// Keeps the last frame the stage delivered.
class FrameSink : public KZME::Processor {
 public:
  FrameSink() : Processor("call_aOut") {}
  void putData(const KZME::SamplePtr& sample, const std::string&) override {
    last = sample;
    ++frames;
  }
  KZME::SamplePtr last;
  int frames = 0;
};

struct Pkt {
  int32_t pt = 0;
  uint32_t ssrc = 1;
  std::vector<uint32_t> csrc;  // empty: the receive path puts the SSRC there
  uint16_t seq = 0;
  uint64_t pts = 0;
  uint32_t rxTs = 0;
  uint8_t mark = 0;
  int32_t redundancy = 0;
  int32_t session = kSession;
};

KZME::SamplePtr audioPacket(const Pkt& k) {
  KZME::SamplePtr s = KZME::createAudioSample(160 + 16);
  std::vector<uint8_t> payload(160, kMuLawLoud);
  s->writeData(0, payload.data(), 160);
  auto* p = s->getParam<KZME::AudioSampleParam>();
  p->type = k.pt;
  p->ssrc = k.ssrc;
  p->csrc.clear();
  for (uint32_t c : k.csrc) p->csrc.push_back(c);
  p->oriSeq = k.seq;
  p->seqAux = k.seq;
  p->pts_ms = k.pts;
  p->rxTs = k.rxTs;
  p->audioFlag = k.mark;
  p->auxIndex = k.redundancy;
  p->session = k.session;
  p->energy = 160;
  return s;
}

class AudioAdaptorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock.advanceMs(20000);
    stage.resetStreamReceived();
    sink.attachTo(&stage);
  }

  // count G.711 packets of one participant, 20 ms apart, a pull after each.
  void stream(uint32_t ssrc, uint32_t csrc, int count, bool pull = true, uint8_t mark = 0) {
    Stream& st = streams[ssrc];
    for (int i = 0; i < count; ++i) {
      Pkt k;
      k.ssrc = ssrc;
      k.csrc.assign(1, csrc);
      k.seq = st.seq++;
      k.pts = st.pts;
      st.pts += 20;
      k.rxTs = static_cast<uint32_t>(clock.nowMs());
      k.mark = mark;
      stage.putData(audioPacket(k), "call_Rtp");
      if (pull) stage.outputData();
      clock.advanceMs(20);
    }
  }

  const KZME::AudioFlowControlProcChainStatistics* statsOf(const KZME::ANAStatistics& s, uint32_t ssrc) {
    for (const auto& r : s.flowControl)
      if (r.ssrc == ssrc) return &r;
    return nullptr;
  }

  struct Stream {
    uint16_t seq = 100;
    uint64_t pts = 40000;
  };
  std::map<uint32_t, Stream> streams;
  KZPLAT::ManualClock clock;
  RecordingCallback callback;
  KZAF::AudioAdaptorProcessor stage{kSession, false, 0, &callback, "call_aFc"};
  FrameSink sink;
};

TEST_F(AudioAdaptorTest, PayloadChangesAreReportedOnceAndCameraControlIsRefused) {
  Pkt k;
  for (int32_t pt : {0, 0, 99, 99, 0}) {
    k.pt = pt;
    k.seq++;
    EXPECT_TRUE(stage.onProcessData(audioPacket(k), "call_Rtp"));
  }
  k.pt = 100;
  EXPECT_FALSE(stage.onProcessData(audioPacket(k), "call_Rtp"));
  EXPECT_EQ(callback.take(Event::kPayload), (std::vector<Event>{{Event::kPayload, 0},
                                                                {Event::kPayload, 99},
                                                                {Event::kPayload, 0},
                                                                {Event::kPayload, 100}}));
  // The stream is reported once per start.
  EXPECT_EQ(callback.take(Event::kStream).size(), 1u);
  stage.resetStreamReceived();
  EXPECT_TRUE(stage.onProcessData(audioPacket(Pkt{}), "call_Rtp"));
  EXPECT_EQ(callback.take(Event::kStream).size(), 2u);
}

// A sample without audio parameters is dropped, not read.
TEST_F(AudioAdaptorTest, PacketWithoutAudioParametersIsDropped) {
  KZME::SamplePtr plain = KZME::createSample(64);
  ASSERT_NE(plain, nullptr);
  EXPECT_FALSE(stage.onProcessData(plain, "call_Rtp"));
  EXPECT_FALSE(stage.onProcessData(nullptr, "call_Rtp"));
  EXPECT_TRUE(callback.take(Event::kStream).empty());
  EXPECT_TRUE(callback.take(Event::kPayload).empty());
}

TEST_F(AudioAdaptorTest, PacketsReachTheJitterBufferAsItsRecord) {
  Pkt k;
  k.ssrc = 7;
  k.csrc.assign(1, 0x1234);
  k.seq = 555;
  k.pts = (1ull << 32) + 4000;
  k.rxTs = 20000;
  KZME::SamplePtr s = audioPacket(k);
  ASSERT_TRUE(stage.onProcessData(s, "call_Rtp"));
  const ANA::PacketParam* p = ANA::packetParamOf(s.get());
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->ssrc, 7u);
  EXPECT_EQ(p->csrc, 0x1234u);
  EXPECT_EQ(p->timestamp, 4000u);
  EXPECT_EQ(p->netRecvTimestamp, 20000u);
  EXPECT_EQ(p->payloadType, 0);
  EXPECT_EQ(p->seq, 555);
  EXPECT_EQ(p->size, 160);
  EXPECT_EQ(p->durationMs, 20);
}

// G.711 as the RTP receive stage builds it: the buffer sees when each packet
// arrived, so its jitter estimate works on real arrival times.
TEST_F(AudioAdaptorTest, G711FromTheReceiveStageKeepsItsArrivalTime) {
  KZNW::FrameBuilderStdAudio builder;
  for (uint16_t i = 0; i < 5; ++i) {
    rtptest::RtpFields fields;
    fields.pt = 8;
    fields.seq = static_cast<uint16_t>(300 + i);
    fields.ts = 160u * i;
    fields.ssrc = 0x77;
    fields.payload = rtptest::Bytes(160, 0xD5);
    fields.recvTime = 20000 + 20u * i;
    KZNW::SampleList out;
    builder.build(rtptest::makeRtp(fields), out);
    ASSERT_EQ(out.size(), 1u);
    out[0]->getParam<KZME::AudioSampleParam>()->session = kSession;
    ASSERT_TRUE(stage.onProcessData(out[0], "call_Rtp"));
    const ANA::PacketParam* p = ANA::packetParamOf(out[0].get());
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->netRecvTimestamp, 20000u + 20u * i);
    EXPECT_EQ(p->seq, 300 + i);
    EXPECT_EQ(p->payloadType, 8);
    stage.outputData();
  }
  const KZME::ANAStatistics stats = stage.getStatistics();
  const auto* r = statsOf(stats, 0x77);
  ASSERT_NE(r, nullptr);
  EXPECT_GT(r->packets, 0u);
}

// SSRC 0 never reaches the buffer while the check is on, yet its CSRC counts
// as heard; with the check off it plays.
TEST_F(AudioAdaptorTest, SsrcZeroIsKeptFromTheBufferWhileChecked) {
  struct Case {
    bool check;
    bool played;
  };
  for (const Case c : {Case{true, false}, Case{false, true}}) {
    SCOPED_TRACE(c.check);
    stage.resetStreamReceived();
    streams.clear();
    stage.enableSsrcCheck(c.check);
    stream(0, 0x100, 6);
    const KZME::ANAStatistics stats = stage.getStatistics();
    EXPECT_EQ(statsOf(stats, 0) != nullptr, c.played);
    EXPECT_EQ(stage.getAudioCSRC(0x100, false), std::optional<uint32_t>(0x100));
  }
}

TEST_F(AudioAdaptorTest, ActiveSpeakerFollowsTheMarks) {
  struct Step {
    uint32_t csrc;
    uint8_t mark;
    uint32_t rxTs;
  };
  struct Case {
    const char* name;
    bool localAS;
    std::vector<Step> steps;
    std::vector<uint32_t> changes;
  };
  const Case cases[] = {
      {"marked speakers replace each other a second apart at most",
       false,
       {{10, 1, 100}, {10, 1, 120}, {20, 1, 140}, {20, 1, 1100}, {30, 1, 1120}, {30, 1, 2100}, {0, 1, 2160}},
       {10, 20, 30}},
      {"three marked at once, interleaved packet by packet",
       false,
       {{10, 1, 100}, {20, 1, 107}, {30, 1, 114}, {10, 1, 120}, {20, 1, 1107}, {30, 1, 1114}, {10, 1, 1120},
        {20, 1, 1900}, {30, 1, 2110}},
       {10, 20, 30}},
      {"without local AS nothing ends a speaker", false, {{10, 1, 100}, {10, 0, 120}, {30, 0, 5000}}, {10}},
      {"local AS: unmarked packet of the speaker ends it", true, {{10, 1, 100}, {20, 0, 120}, {10, 0, 140}}, {10, 0}},
      {"local AS: no mark for over a second", true, {{10, 1, 100}, {20, 0, 1100}, {20, 0, 1101}}, {10, 0}},
      {"local AS: a new mark restarts the speaker", true, {{10, 1, 100}, {10, 0, 120}, {10, 1, 140}}, {10, 0, 10}},
      // Arrival stamps are 32-bit milliseconds: the hold and the timeout
      // count across their wrap as anywhere else.
      {"speakers replace each other across the wrap",
       false,
       {{10, 1, 0xFFFFFF00u}, {20, 1, 0xFFFFFFF0u}, {20, 1, 900}, {30, 1, 920}},
       {10, 20}},
      {"local AS: no mark for over a second across the wrap", true, {{10, 1, 0xFFFFFF00u}, {20, 0, 1000}}, {10, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingCallback cb;
    KZAF::AudioAdaptorProcessor s(kSession, false, 0, &cb, "call_aFc");
    s.resetStreamReceived();
    s.enableLocalAS(c.localAS);
    uint16_t seq = 0;
    for (const Step& st : c.steps) {
      Pkt k;
      k.csrc.assign(1, st.csrc);
      k.mark = st.mark;
      k.rxTs = st.rxTs;
      k.seq = seq++;
      s.onProcessData(audioPacket(k), "call_Rtp");
    }
    std::vector<uint32_t> got;
    for (const Event& e : cb.take(Event::kSpeaker)) got.push_back(e.value);
    EXPECT_EQ(got, c.changes);
  }
}

// The delay targets handed to the buffer, as it reports them applied.
TEST_F(AudioAdaptorTest, DelayCompensationFollowsModesAndDelays) {
  struct Case {
    const char* name;
    bool mute, music;
    int32_t lipSync, video, extra;
    int32_t comM, comF;
  };
  const Case cases[] = {
      {"plain: one packet", false, false, 0, 0, 0, 20, 0},
      // The lip-sync delay adds to the buffer's target, whatever its own need.
      {"lip sync", false, false, 35, 0, 0, 20, 35},
      {"mute with lip sync 40", true, false, 40, 0, 0, 200, 40},
      {"mute with lip sync 150", true, false, 150, 0, 0, 200, 150},
      {"lip sync beside the extra delay", false, false, 50, 0, 250, 20, 300},
      {"music with video delay 100", false, true, 0, 100, 0, 20, 900},
      {"extra delay above video delay", false, false, 0, 100, 250, 20, 250},
      {"video delay capped at 300", false, false, 0, 500, 0, 20, 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stage.updateParameter(48000, 8000, 4, 20, c.mute, c.music, 2, 0);
    // Another participant's CSRC differing only in its low bits sets the delays.
    stage.setLipSyncDelay(0x2001, c.lipSync);
    stage.setVideoDelay(0x2002, c.video);
    stage.send(c.extra);
    // A gap of over a second sends the values again even when unchanged.
    clock.advanceMs(1100);
    streams[0x2005].pts += 1100;
    stream(0x2005, 0x2000, 3);
    const KZME::ANAStatistics stats = stage.getStatistics();
    const auto* r = statsOf(stats, 0x2005);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->merD, c.comM);
    EXPECT_EQ(r->fixD, c.comF);
    EXPECT_EQ(r->ex, c.extra);
    EXPECT_EQ(r->vex, std::min(c.video, 300));
    EXPECT_EQ(r->lipS, c.lipSync);
  }
}

// Through a relay a participant's sound comes under an SSRC of the relay's
// and names the participant in its CSRC, which the delays are kept by: the
// report of that stream carries them as the buffer's target does.
TEST_F(AudioAdaptorTest, ARelayedStreamReportsItsParticipantsDelays) {
  stage.updateParameter(48000, 8000, 4, 20, false, false, 2, 0);
  stage.setLipSyncDelay(0x100, 49);
  stage.setVideoDelay(0x100, 80);
  stream(0x5E000100, 0x100, 3);
  const KZME::ANAStatistics stats = stage.getStatistics();
  const auto* r = statsOf(stats, 0x5E000100);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->fixD, 80 + 49);
  EXPECT_EQ(r->lipS, 49);
  EXPECT_EQ(r->vex, 80);
}

TEST_F(AudioAdaptorTest, UnchangedCompensationIsResentOnlyAfterASecondOfSilence) {
  KZPLAT::LogCapture logs;
  const char* const line = "update delay compensation for ssrc 1 ";
  stream(1, 1, 30, false);
  EXPECT_EQ(logs.count(line), 1u);
  // Opus packets of unknown redundancy leave the compensation alone.
  Pkt k;
  k.pt = 99;
  k.redundancy = -1;
  k.pts = 40000 + 3000;
  stage.onProcessData(audioPacket(k), "call_Rtp");
  EXPECT_EQ(logs.count(line), 1u);
  // Packets 999 ms apart in media time, then 1000 ms.
  streams[1].pts += 979;
  stream(1, 1, 1, false);
  EXPECT_EQ(logs.count(line), 1u);
  streams[1].pts += 980;
  stream(1, 1, 1, false);
  EXPECT_EQ(logs.count(line), 2u);
  // A changed value goes at once; a restart forgets what was sent.
  stage.setLipSyncDelay(1, 120);
  stream(1, 1, 1, false);
  EXPECT_EQ(logs.count(line), 3u);
  stage.resetStreamReceived();
  stream(1, 1, 1, false);
  EXPECT_EQ(logs.count(line), 4u);
}

// An extra delay given before the start is forgotten by the start.
TEST_F(AudioAdaptorTest, ExtraDelayBeforeStartIsCleared) {
  stage.send(400);
  stage.resetStreamReceived();
  stream(1, 1, 3);
  const KZME::ANAStatistics stats = stage.getStatistics();
    const auto* r = statsOf(stats, 1);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->ex, 0);
  EXPECT_EQ(r->fixD, 0);
}

TEST_F(AudioAdaptorTest, PlayClockForTheVideoSide) {
  EXPECT_FALSE(stage.getTimeStamp(0x40, true).has_value());
  stream(1, 0x47, 10);
  const std::optional<uint32_t> raw = stage.adaptorForTest()->getPlayTimestamp(0x47);
  ASSERT_TRUE(raw.has_value());
  // The video CSRC of the participant differs in its low six bits; the last
  // frame left 20 ms ago with nothing queued after it: its end is heard now.
  EXPECT_EQ(stage.getTimeStamp(0x41, true), std::optional<uint32_t>(*raw + 20));
  EXPECT_FALSE(stage.getTimeStamp(0x81, true).has_value());
  EXPECT_EQ(stage.getAudioWallClocks(), (std::map<uint32_t, int32_t>{{0x47, static_cast<int32_t>(*raw)}}));
  // Converted: the smallest heard CSRC, its time at the G.711 clock of 8 per ms.
  stage.enableTsConvert(true);
  EXPECT_EQ(stage.getTimeStamp(0x81, false), std::optional<uint32_t>(*raw / 8 + 20));
}

// The time given to the video side is that of the sound heard now: a frame
// that waits 45 ms behind the output stage and the device is not heard yet,
// and the heard time moves on in real time up to that frame's end.
TEST_F(AudioAdaptorTest, PlayClockIsTheSoundHeardNow) {
  stream(1, 0x47, 10);
  stream(1, 0x47, 1, false);
  ASSERT_TRUE(stage.outputData(45));
  const std::optional<uint32_t> start = stage.adaptorForTest()->getPlayTimestamp(0x47);
  ASSERT_TRUE(start.has_value());
  EXPECT_EQ(stage.getTimeStamp(0x40, false), std::optional<uint32_t>(*start - 45));
  clock.advanceMs(30);
  EXPECT_EQ(stage.getTimeStamp(0x40, false), std::optional<uint32_t>(*start - 15));
  clock.advanceMs(500);  // no pull since: the device stalled
  EXPECT_EQ(stage.getTimeStamp(0x40, false), std::optional<uint32_t>(*start + 20));
}

// Every participant heard lately gives its pictures a clock, whatever the
// number of talkers; one not heard for over two seconds gives none, and the
// others keep theirs.
TEST_F(AudioAdaptorTest, EveryTalkerHeardGivesItsPicturesAClock) {
  const uint32_t kTalkers = 7;
  auto participant = [](uint32_t i) { return (i + 1) << 6; };
  // Each talker's packet of the same 20 ms, then one pull.
  auto round = [&](uint32_t talkers) {
    for (uint32_t i = 0; i < talkers; ++i) {
      Stream& st = streams[10 + i];
      Pkt k;
      k.ssrc = 10 + i;
      k.csrc.assign(1, participant(i) | 0x3);
      k.seq = st.seq++;
      k.pts = st.pts;
      st.pts += 20;
      k.rxTs = static_cast<uint32_t>(clock.nowMs());
      stage.putData(audioPacket(k), "call_Rtp");
    }
    stage.outputData();
    clock.advanceMs(20);
  };
  for (int r = 0; r < 50; ++r) round(kTalkers);
  auto clocks = [&]() {
    std::vector<uint32_t> found;
    for (uint32_t i = 0; i < kTalkers; ++i)
      if (stage.getTimeStamp(participant(i) | 0x1, false).has_value()) found.push_back(i);
    return found;
  };
  EXPECT_EQ(clocks(), (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(stage.getAudioWallClocks().size(), kTalkers);
  // The last talker goes quiet; the others talk on for 2.1 s.
  for (int r = 0; r < 105; ++r) round(kTalkers - 1);
  EXPECT_EQ(clocks(), (std::vector<uint32_t>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(stage.getAudioWallClocks().size(), kTalkers - 1);
}

// Without traffic the heard CSRCs are forgotten at the 60th clock query.
TEST_F(AudioAdaptorTest, IdleCsrcSetIsClearedByClockQueries) {
  stream(1, 0x47, 10);
  for (int i = 0; i < 59; ++i) stage.getTimeStamp(0x40, false);
  EXPECT_TRUE(stage.getTimeStamp(0x40, false).has_value());  // 60th: packets came since the last check
  for (int i = 0; i < 59; ++i) stage.getTimeStamp(0x40, false);
  EXPECT_FALSE(stage.getTimeStamp(0x40, false).has_value());
  EXPECT_FALSE(stage.getAudioCSRC(0x40, false).has_value());
}

TEST_F(AudioAdaptorTest, OutputFramesCarryTheMixAndItsPosition) {
  stream(1, 1, 10);
  ASSERT_NE(sink.last, nullptr);
  EXPECT_EQ(sink.frames, 10);
  EXPECT_EQ(sink.last->getUsedSize(), 1920u);
  const auto* p = dynamic_cast<KZME::AudioSampleParam*>(sink.last->getParam());
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->format.sampleRate, 48000u);
  EXPECT_EQ(p->format.numChannels, 1u);
  EXPECT_EQ(p->session, kSession);
  EXPECT_EQ(static_cast<uint32_t>(p->pts_ms), *stage.adaptorForTest()->getPlayTimestamp(1));
  EXPECT_GE(p->pts_ms, 40000u);
}

// Each field of the buffer's per-stream record lands in its report field.
TEST_F(AudioAdaptorTest, StatisticsMapTheBufferRecords) {
  stream(1, 1, 20);
  stream(2, 2, 5);
  const KZME::ANAStatistics stats = stage.getStatistics();
  const std::vector<ANA::ProcessStatistics> ana = stage.adaptorForTest()->getStatistics();
  ASSERT_EQ(stats.flowControl.size(), ana.size());
  uint64_t packets = 0, calls = 0;
  for (const ANA::ProcessStatistics& a : ana) {
    const auto* r = statsOf(stats, a.ssrc);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->csrc, 0u);
    EXPECT_EQ(r->decodedSamples, a.decodedSamples);
    EXPECT_EQ(r->stretchAmount, a.stretchedSamples);
    EXPECT_EQ(r->compressAmount, a.compressedSamples);
    EXPECT_EQ(r->concealedSamples, a.concealedSamples);
    EXPECT_EQ(r->expandedSamples, a.expandedSamples);
    EXPECT_EQ(r->cngSamples, a.cngSamples);
    EXPECT_EQ(r->dropAmount, a.droppedSamples);
    EXPECT_EQ(r->sizeSum, a.sizeSum);
    EXPECT_EQ(r->packets, a.packets);
    EXPECT_EQ(r->jitterSum, a.targetSum);
    EXPECT_EQ(r->delaySum, a.levelSum);
    EXPECT_EQ(r->delayCount, a.getDataCalls);
    EXPECT_EQ(r->probeCount, a.probePackets);
    EXPECT_EQ(r->redundantCount, a.rdtPackets);
    EXPECT_EQ(r->rdtStored, a.rdtStored);
    EXPECT_EQ(r->csrcDuplicates, a.csrcDuplicates);
    EXPECT_EQ(r->fixD, a.comF);
    EXPECT_EQ(r->merD, a.comM);
    packets += a.packets;
    calls += a.getDataCalls;
  }
  EXPECT_EQ(stats.inputCount, packets);
  EXPECT_EQ(stats.outputCount, calls);
  EXPECT_GT(packets, 0u);
}

TEST(TimestampConverterTest, ConvertsAcrossAWrap) {
  KZME::TimestampConverter c;
  EXPECT_EQ(c.toMilliseconds(123456), 123456);  // 1000 Hz: unchanged
  c.setRate(44100);
  struct Step {
    uint32_t in;
    int32_t out;
  };
  const Step steps[] = {
      {0xFFFF0000u, static_cast<int32_t>(0xFFFF0000u / 44)},
      {0xFFFF0000u + 44 * 10, static_cast<int32_t>(0xFFFF0000u / 44) + 10},
      {0x00000100u, static_cast<int32_t>(0xFFFF0000u / 44) + 10 + (0x10100 - 440) / 44},
      {0x00000100u - 88, static_cast<int32_t>(0xFFFF0000u / 44) + 10 + (0x10100 - 440) / 44 - 2},
  };
  for (const Step& s : steps) EXPECT_EQ(c.toMilliseconds(static_cast<int32_t>(s.in)), s.out) << s.in;
  c.setRate(8000);
  EXPECT_EQ(c.toMilliseconds(800), 100);
  c.setRate(500);  // below a kHz: nothing to divide by
  EXPECT_EQ(c.toMilliseconds(800), 800);
}

// The video side reads the clock while the stage restarts and packets and
// pulls run.
TEST_F(AudioAdaptorTest, ClockQueriesDuringRestartsPacketsAndPulls) {
  std::atomic<bool> done{false};
  std::thread video([&] {
    while (!done) {
      (void)stage.getTimeStamp(0x40, false);
      (void)stage.getAudioWallClocks();
      (void)stage.getStatistics();
      std::this_thread::yield();
    }
  });
  std::thread session([&] {
    for (int i = 0; i < 20 && !done; ++i) {
      stage.resetStreamReceived();
      stage.setVideoDelay(0x40, i * 10);
      stage.send(i);
      stage.updateParameter(48000, 8000, 4, 20, i % 2 == 0, false, 2, 0);
      std::this_thread::yield();
    }
  });
  uint16_t seq = 0;
  for (int i = 0; i < 400; ++i) {
    Pkt k;
    k.pt = i % 2 ? 0 : 99;
    k.csrc.assign(1, 0x41);
    k.seq = seq++;
    k.pts = 40000 + 20u * i;
    k.rxTs = 20000 + 20u * i;
    k.mark = 1;
    stage.putData(audioPacket(k), "call_Rtp");
    stage.outputData();
  }
  session.join();
  done = true;
  video.join();
  EXPECT_GE(sink.frames, 400);
}

}  // namespace adaptor_test
