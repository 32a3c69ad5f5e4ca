#include "media_engine/src/Transport/KZPacketReceiveSession.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "kzplat/src/Clock.h"
#include "kzplat/src/WorkQueue.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/src/Transport/KZSimpleVideoPacketHandler.h"
#include "media_engine/src/Transport/KZVideoPacketHandler.h"
#include "media_engine/tests/PrivateRecvTestPackets.h"

namespace private_receive_session_test {

using namespace KZNW;
using kzrecvtest::AudioFields;
using kzrecvtest::VideoFields;

std::vector<uint16_t> seqsOf(const std::vector<KZPktPtr>& packets) {
  std::vector<uint16_t> seqs;
  for (const KZPktPtr& p : packets) seqs.push_back(kzPktGetSeq(p));
  return seqs;
}

KZPktPtr kind5Packet(uint16_t seq, uint32_t extraId = 0) {
  VideoFields f;
  f.payloadType = 96;
  f.seq = seq;
  f.hasExtraId = extraId != 0;
  f.extraId = extraId;
  return kzrecvtest::videoPacket(f);
}

// Sequences into the base session (kind 5): what each packet releases, and
// the counter words that the window fills.
TEST(PrivateReceiveSession, OrderWindowReleasesAndCounts) {
  struct Case {
    const char* name;
    std::vector<uint16_t> in;
    std::vector<std::vector<uint16_t>> released;
    std::vector<std::pair<int, uint64_t>> counters;
  } cases[] = {
      {"reordered", {10, 12, 11, 13}, {{10}, {}, {11, 12}, {13}}, {{0, 0}, {30, 1}}},
      {"one lost", {10, 12, 13, 14, 15}, {{10}, {}, {}, {}, {12, 13, 14, 15}}, {{0, 1}, {7, 1}, {8, 0}}},
      {"duplicate", {10, 12, 12, 11}, {{10}, {}, {}, {11, 12}}, {{29, 1}, {0, 0}}},
      {"older than expected", {10, 11, 5, 12}, {{10}, {11}, {}, {12}}, {{0, 0}, {29, 0}}},
      {"gap of 40", {10, 51, 52, 53, 54}, {{10}, {}, {}, {}, {51, 52, 53, 54}}, {{0, 40}, {16, 1}, {15, 0}}},
      {"wraps", {65534, 65535, 1, 2, 0}, {{65534}, {65535}, {}, {}, {0, 1, 2}}, {{0, 0}, {30, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto session = KZPacketReceiveSession::create(kPayloadOther, nullptr);
    std::vector<KZPktPtr> ready;
    for (size_t i = 0; i < c.in.size(); ++i) {
      ready.clear();
      session->receivePacket(kind5Packet(c.in[i]), 0, ready);
      EXPECT_EQ(c.released[i], seqsOf(ready)) << "after packet " << i;
    }
    for (const auto& word : c.counters) EXPECT_EQ(word.second, session->getCounters()[word.first]) << word.first;
  }
}

TEST(PrivateReceiveSession, ExtraIdChangeFlushesTheWindow) {
  auto session = KZPacketReceiveSession::create(kPayloadOther, nullptr);
  std::vector<KZPktPtr> ready;
  session->receivePacket(kind5Packet(10), 0, ready);
  session->receivePacket(kind5Packet(12), 0, ready);
  ready.clear();
  // 12 waited behind the hole at 11: flushed with the hole counted as lost,
  // and the new source starts where it is.
  session->receivePacket(kind5Packet(500, 7), 0, ready);
  EXPECT_EQ(std::vector<uint16_t>{500}, seqsOf(ready));
  EXPECT_EQ(1u, session->getCounters()[KZReceiveCounters::kLost]);
  EXPECT_EQ(7u, session->getExtraId());
}

TEST(PrivateReceiveSession, ExtendedSequenceCountsWraps) {
  struct Case {
    std::vector<uint16_t> in;
    uint32_t expected;
  } cases[] = {
      {{40000}, 40000},
      {{65534, 65535, 0, 1, 65535, 2}, 65538},  // a late 65535 after the wrap adds nothing
      {{100, 100, 99, 101}, 101},
      {{65000, 200, 65100, 400}, 65536 + 400},
  };
  for (const Case& c : cases) {
    auto session = KZPacketReceiveSession::create(kPayloadOther, nullptr);
    std::vector<KZPktPtr> ready;
    for (uint16_t seq : c.in) session->receivePacket(kind5Packet(seq), 0, ready);
    EXPECT_EQ(c.expected, session->getExtendedSequence()) << c.in.size() << " packets from " << c.in[0];
    EXPECT_EQ(c.in.size(), session->getPacketCount());
  }
}

TEST(PrivateReceiveSession, AudioSessionsPassEveryPacket) {
  auto audio = KZPacketReceiveSession::create(kPayloadAudio, nullptr);
  std::vector<KZPktPtr> ready;
  for (uint16_t seq : {20, 22, 21}) {
    AudioFields f;
    f.seq = seq;
    f.blocks = {{40, 0, KZAudioBlock::kPrimary}, {38, 1, KZAudioBlock::kRedundant}, {0, 0, 0}};
    audio->receivePacket(kzrecvtest::audioPacket(f), 0, ready);
  }
  EXPECT_EQ((std::vector<uint16_t>{20, 22, 21}), seqsOf(ready));
  EXPECT_EQ(1u, audio->getCounters()[KZReceiveCounters::kOutOfOrder]);
  EXPECT_EQ(3u, audio->getPacketCount());
  EXPECT_EQ(3u, audio->getAudioEntryCount());
  EXPECT_EQ(40u, audio->getAudioFirstBlockLength());
  EXPECT_EQ(20u, audio->getAudioPrimaryDuration());

  // Plain audio counts nothing and follows the payload type.
  auto plain = KZPacketReceiveSession::create(kPayloadSimpleAudio, nullptr);
  ready.clear();
  VideoFields f;
  f.payloadType = 8;
  plain->receivePacket(kzrecvtest::videoPacket(f), 0, ready);
  EXPECT_EQ(1u, ready.size());
  EXPECT_EQ(0u, plain->getPacketCount());
  EXPECT_EQ(8u, plain->getLastPayloadType());
}

TEST(PrivateReceiveSession, ProcessPacketBuildsFramesAndMeasuresTheirDelay) {
  KZPLAT::ManualClock clock;
  auto session = KZPacketReceiveSession::create(kPayloadAudio, nullptr);
  std::vector<KZPktPtr> frames;
  AudioFields f;
  f.seq = 9;
  f.receiveMs = clock.nowMs() - 15;
  f.blocks = {{40, 0, KZAudioBlock::kPrimary}, {38, 1, KZAudioBlock::kRedundant}};
  session->processPacket(kzrecvtest::audioPacket(f), f.receiveMs, frames);
  ASSERT_EQ(2u, frames.size());
  EXPECT_EQ(38u, frames[0]->getUsedSize());
  EXPECT_EQ(40u, frames[1]->getUsedSize());
  EXPECT_EQ(2u, session->getFrameCount());
  EXPECT_EQ(15u, session->getFrameDelay().max());

  // Frames whose builder knows no receive time leave the summary alone.
  auto plain = KZPacketReceiveSession::create(kPayloadSimpleAudio, nullptr);
  VideoFields g;
  g.payloadType = 0;
  frames.clear();
  plain->processPacket(kzrecvtest::videoPacket(g), 0, frames);
  ASSERT_EQ(1u, frames.size());
  EXPECT_EQ(1u, plain->getFrameCount());
  EXPECT_EQ(0u, plain->getFrameDelay().max());

  // A payload of nothing is dropped before the session counts it.
  AudioFields empty;
  empty.blocks = {};
  frames.clear();
  session->processPacket(kzrecvtest::audioPacket(empty), 0, frames);
  EXPECT_TRUE(frames.empty());
  EXPECT_EQ(1u, session->getPacketCount());
}

// ---------------------------------------------------------------------------
// Video sessions on the manual clock.

struct RecordingSessionCallback : KZPacketReceiveSessionCallback {
  void onRequestIDR(uint32_t ssrc) override {
    std::lock_guard<std::mutex> lock(mutex);
    requests.push_back(ssrc);
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mutex);
    return requests.size();
  }
  std::mutex mutex;
  std::vector<uint32_t> requests;
};

class PrivateVideoSessionTest : public ::testing::Test {
 protected:
  void SetUp() override { queue.start(1); }
  void TearDown() override {
    onQueue([this] { session.reset(); });
    queue.stop();
  }
  void create(int kind) {
    onQueue([&] {
      session = KZPacketReceiveSession::create(kind, &queue);
      session->setCallback(&callback);
      session->setSsrc(0x1234);
    });
  }
  void onQueue(std::function<void()> fn) {
    task = std::move(fn);
    KZPLAT_POST_AND_WAIT(queue, false, this, &PrivateVideoSessionTest::runTask);
  }
  void runTask() { task(); }
  void advance(uint64_t ms) {
    clock.advanceMs(ms);
    queue.settleTimersForTest();
    onQueue([] {});
  }
  // Frames the packet completes.
  size_t give(const KZPktPtr& packet) { return frames(packet).size(); }
  std::vector<KZPktPtr> frames(const KZPktPtr& packet) {
    std::vector<KZPktPtr> out;
    onQueue([&] { session->processPacket(packet, clock.nowMs(), out); });
    return out;
  }
  uint64_t counter(int word) {
    uint64_t value = 0;
    onQueue([&] { value = session->getCounters()[word]; });
    return value;
  }

  KZPLAT::ManualClock clock;
  KZPLAT::WorkQueue queue{"private_video_session_test"};
  RecordingSessionCallback callback;
  std::function<void()> task;
  std::unique_ptr<KZPacketReceiveSession> session;
};

// Three packets of one layered key frame (or a delta frame) from `seq`.
std::vector<KZPktPtr> svcFrame(uint16_t seq, uint16_t origin, bool key, uint32_t ts, uint32_t extraId = 0) {
  std::vector<KZPktPtr> packets;
  for (int i = 0; i < 3; ++i) {
    VideoFields f;
    f.seq = static_cast<uint16_t>(seq + i);
    f.origin = static_cast<uint16_t>(origin + i);
    f.key = key;
    f.first = i == 0;
    f.marker = i == 2;
    f.timestamp = ts;
    f.ssrc = 0x1234;
    f.hasExtraId = extraId != 0;
    f.extraId = extraId;
    f.payload = {static_cast<uint8_t>(key ? 0x65 : 0x41), 0x88, static_cast<uint8_t>(i)};
    packets.push_back(kzrecvtest::videoPacket(f));
  }
  return packets;
}

TEST_F(PrivateVideoSessionTest, FirstPacketWithoutKeyFrameStartsRepeatingRequests) {
  create(kPayloadVideo);
  VideoFields f;
  f.seq = 10;
  f.first = true;
  EXPECT_EQ(0u, give(kzrecvtest::videoPacket(f)));
  advance(499);
  EXPECT_EQ(0u, callback.count());
  advance(1);
  EXPECT_EQ(1u, callback.count());
  advance(500);
  EXPECT_EQ(2u, callback.count());
  EXPECT_EQ(0x1234u, callback.requests[0]);

  // The second packet comes with the payload-type change from the start
  // value and is dropped; the third waits in the handler and re-arms the
  // timer with its 33 ms frame duration.
  f.seq = 11;
  EXPECT_EQ(0u, give(kzrecvtest::videoPacket(f)));
  f.seq = 12;
  EXPECT_EQ(0u, give(kzrecvtest::videoPacket(f)));
  advance(500);
  EXPECT_EQ(2u, callback.count());
  advance(33);
  EXPECT_EQ(3u, callback.count());
  advance(533);
  EXPECT_EQ(4u, callback.count());
  EXPECT_EQ(4u, counter(KZReceiveCounters::kIdrRequests));
}

TEST_F(PrivateVideoSessionTest, CompletedFramesStopTheRequests) {
  create(kPayloadVideo);
  const auto key = svcFrame(100, 500, true, 3000);
  EXPECT_EQ(0u, give(key[0]));
  EXPECT_EQ(0u, give(key[1]));
  EXPECT_EQ(1u, give(key[2]));
  const auto delta = svcFrame(103, 503, false, 6000);
  EXPECT_EQ(0u, give(delta[0]));
  EXPECT_EQ(0u, give(delta[1]));
  EXPECT_EQ(1u, give(delta[2]));
  advance(2000);
  EXPECT_EQ(0u, callback.count());
  uint32_t frames = 0;
  onQueue([&] { frames = session->getFrameCount(); });
  EXPECT_EQ(2u, frames);
}

TEST_F(PrivateVideoSessionTest, ExtraIdChangeResetsTheHandler) {
  create(kPayloadVideo);
  for (const KZPktPtr& p : svcFrame(100, 500, true, 3000, 5)) give(p);
  bool waiting = true;
  onQueue([&] { waiting = static_cast<KZVideoReceiveSession&>(*session).getHandler().isWaitingForKeyFrame(); });
  EXPECT_FALSE(waiting);

  // The next delta frame comes from another source: dropped, and the
  // handler waits for that source's key frame.
  const auto delta = svcFrame(103, 503, false, 6000, 6);
  EXPECT_EQ(0u, give(delta[0]));
  onQueue([&] {
    waiting = static_cast<KZVideoReceiveSession&>(*session).getHandler().isWaitingForKeyFrame();
    EXPECT_EQ(6u, session->getExtraId());
  });
  EXPECT_TRUE(waiting);
  EXPECT_EQ(0u, give(delta[1]));
  EXPECT_EQ(0u, give(delta[2]));
  size_t out = 0;
  for (const KZPktPtr& p : svcFrame(106, 506, true, 9000, 6)) out += give(p);
  EXPECT_EQ(1u, out);
}

// A relay names the source in the packets it forwards but not in those it
// carries inside FEC slices: a stream whose packets come both ways is one
// source, and its delta frames go on without a key frame. Another name is
// still a new source.
TEST_F(PrivateVideoSessionTest, PacketsNamingNoSourceKeepTheStreamsSource) {
  create(kPayloadVideo);
  // Each frame goes on as the stream's source (its sound is paired with its
  // pictures by that source), named in its own packets or not.
  std::vector<uint32_t> sources;
  const auto take = [&](const std::vector<KZPktPtr>& packets) {
    for (const KZPktPtr& p : packets) {
      for (const KZPktPtr& frame : frames(p)) {
        const auto* param = dynamic_cast<const KZME::MESampleParam*>(frame->getParam());
        ASSERT_NE(param, nullptr);
        sources.push_back(param->csrc.empty() ? param->ssrc : param->csrc.front());
      }
    }
  };
  take(svcFrame(100, 500, true, 3000, 5));
  take(svcFrame(103, 503, false, 6000));
  take(svcFrame(106, 506, false, 9000, 5));
  EXPECT_EQ(sources, (std::vector<uint32_t>{5, 5, 5}));
  size_t out = sources.size();
  EXPECT_EQ(0u, callback.count());
  for (const KZPktPtr& p : svcFrame(109, 509, false, 12000, 6)) out += give(p);
  EXPECT_EQ(3u, out);
  uint32_t extraId = 0;
  onQueue([&] { extraId = session->getExtraId(); });
  EXPECT_EQ(6u, extraId);
}

TEST_F(PrivateVideoSessionTest, ResetRequestLetsTheNextPacketRestartTheHandler) {
  create(kPayloadVideo);
  for (const KZPktPtr& p : svcFrame(100, 500, true, 3000)) give(p);
  onQueue([&] { session->requestReset(); });
  // A delta frame far ahead: without the reset it would wait behind the gap.
  size_t out = 0;
  const auto delta = svcFrame(900, 900, false, 6000);
  onQueue([&] { session->requestReset(); });
  for (const KZPktPtr& p : delta) out += give(p);
  bool waiting = false;
  onQueue([&] { waiting = static_cast<KZVideoReceiveSession&>(*session).getHandler().isWaitingForKeyFrame(); });
  EXPECT_TRUE(waiting);
  EXPECT_EQ(0u, out);
  out = 0;
  for (const KZPktPtr& p : svcFrame(903, 903, true, 9000)) out += give(p);
  EXPECT_EQ(1u, out);
}

// Media resuming after an outage, past a hole: the key frame is asked for
// with the first packet, not after the receive timeout's 533 ms (which made
// the picture come back 0.9 s after a 3 s outage). A hole that resends can
// still fill, a sender's pause (no hole) and a key frame's own packets ask
// for nothing.
TEST_F(PrivateVideoSessionTest, MediaResumingPastAnOutageAsksForAKeyFrameAtOnce) {
  struct Case {
    const char* name;
    uint16_t seq;  // of the first frame after the silence (the last one before ended at 105)
    uint32_t ts;   // the last one before was at 1033
    bool key;
    size_t asked;
  };
  const Case cases[] = {
      {"3 s outage", 195, 4033, false, 1},      {"1 s outage", 135, 2033, false, 1},
      {"short hole", 112, 1266, false, 0},      {"sender paused", 106, 4033, false, 0},
      {"key frame after it", 195, 4033, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    create(kPayloadVideo);
    {
      std::lock_guard<std::mutex> lock(callback.mutex);
      callback.requests.clear();
    }
    for (const KZPktPtr& p : svcFrame(100, 500, true, 1000)) give(p);
    for (const KZPktPtr& p : svcFrame(103, 503, false, 1033)) give(p);
    give(svcFrame(c.seq, static_cast<uint16_t>(c.seq + 400), c.key, c.ts)[0]);
    EXPECT_EQ(c.asked, callback.count());
    EXPECT_EQ(c.asked, counter(KZReceiveCounters::kIdrRequests));
    // Later packets of the stream ask nothing more by themselves.
    give(svcFrame(c.seq, static_cast<uint16_t>(c.seq + 400), c.key, c.ts)[1]);
    EXPECT_EQ(c.asked, callback.count());
  }
}

// A sender that restarts its numbering under the same SSRC (its encoder
// started over) sends lower numbers with newer pictures: the stream goes on
// from the new key frame at once. Refused as late, it froze the picture
// until 100 such packets had come (6 s on a 10 % loss road). A late resend
// of an old hole, or a late original, is still refused.
TEST_F(PrivateVideoSessionTest, ASenderNumberingAnewIsFollowedAtItsKeyFrame) {
  const auto resent = [](const KZPktPtr& packet) {
    packet->getParam<KZRtpBufferParam>()->resent = true;
    return packet;
  };
  struct Row {
    const char* what;
    uint16_t seq;  // of the next key frame; the stream had reached 1006
    uint32_t ts;   // the stream's newest picture was at 2066
    bool resend;
    size_t frames;
  };
  const Row rows[] = {
      {"numbering anew from 0", 0, 2099, false, 1},
      {"numbering anew just behind", 990, 2099, false, 1},
      {"a late original of an old picture", 1001, 2033, false, 0},
      {"a late resend of an old picture", 1000, 2000, true, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    create(kPayloadVideo);
    size_t out = 0;
    for (const KZPktPtr& p : svcFrame(1000, 1400, true, 2033)) out += give(p);
    for (const KZPktPtr& p : svcFrame(1003, 1403, false, 2066)) out += give(p);
    ASSERT_EQ(2u, out);
    out = 0;
    for (const KZPktPtr& p : svcFrame(row.seq, row.seq, true, row.ts)) out += give(row.resend ? resent(p) : p);
    EXPECT_EQ(row.frames, out);
    if (row.frames != 0) {
      out = 0;
      for (const KZPktPtr& p : svcFrame(static_cast<uint16_t>(row.seq + 3), static_cast<uint16_t>(row.seq + 3), false,
                                        row.ts + 33)) {
        out += give(p);
      }
      EXPECT_EQ(1u, out) << "the new stream's next picture";
    }
  }
}

// A stream stalls at t = 0 (a base-layer hole in a delta frame) and its
// answer, a key frame of `packets` packets, arrives from `from` one packet
// each `spacing` ms, the `late` ones at their own time (0: never). While
// the key frame visibly arrives, the receive timeout neither asks for
// another nor flushes it half repaired (each extra key frame queues behind
// the first on the same lossy road, and the flush refused the resends of
// its first packet as too old); a key frame gone quiet for one wait, or
// still trickling in past the bound, is asked for again every wait.
TEST_F(PrivateVideoSessionTest, AKeyFrameOnItsWayIsNeitherAskedAgainNorFlushed) {
  struct Late {
    int index;
    uint32_t at;  // 0: never comes
  };
  struct Row {
    const char* what;
    int packets;
    uint32_t from;
    uint32_t spacing;
    std::vector<Late> late;
    uint32_t until;
    size_t requests;  // the timeouts' requests up to `until`
    size_t frames;    // the key frame released
  };
  const Row rows[] = {
      // Requests at 533 only (before: 533, 1066, 1599).
      {"arriving over two timeouts", 30, 560, 40, {}, 1800, 1, 1},
      // Four answers lost (533 ... 2132); the fifth timeout at 2665 falls
      // between the copies and the resends of its first packet and a middle
      // one (before: the flush threw it away, the resends came too old).
      {"holes repaired late, across the fifth timeout", 20, 2140, 20, {{0, 2700}, {7, 2900}}, 3000, 4, 1},
      // Quiet from 940: asked again at 1599 and 2132 (before: also 1066).
      {"a hole never repaired", 20, 560, 20, {{5, 0}}, 2200, 3, 0},
      // Still trickling in, but its first packet came over 2 s ago at 2665:
      // asked at 533, 2665 and 3198.
      {"trickling in past the bound", 20, 560, 300, {{1, 0}}, 3300, 3, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    create(kPayloadVideo);
    {
      std::lock_guard<std::mutex> lock(callback.mutex);
      callback.requests.clear();
    }
    const uint64_t t0 = clock.nowMs();
    const auto stamped = [&](const KZPktPtr& p) {
      p->getParam<KZRtpBufferParam>()->receiveTimeMs = clock.nowMs();
      return p;
    };
    for (const KZPktPtr& p : svcFrame(100, 500, true, 1000)) give(stamped(p));
    const auto delta = svcFrame(103, 503, false, 1033);
    give(stamped(delta[1]));
    give(stamped(delta[2]));

    std::vector<std::pair<uint32_t, KZPktPtr>> arrivals;
    for (int i = 0; i < row.packets; ++i) {
      VideoFields f;
      f.seq = static_cast<uint16_t>(200 + i);
      f.origin = static_cast<uint16_t>(600 + i);
      f.key = true;
      f.first = i == 0;
      f.marker = i == row.packets - 1;
      f.timestamp = 3000;
      f.ssrc = 0x1234;
      f.payload = {0x65, 0x88, static_cast<uint8_t>(i)};
      uint32_t at = row.from + row.spacing * static_cast<uint32_t>(i);
      bool resend = false;
      for (const Late& late : row.late) {
        if (late.index == i) {
          at = late.at;
          resend = true;
        }
      }
      if (at == 0) continue;
      KZPktPtr p = kzrecvtest::videoPacket(f);
      p->getParam<KZRtpBufferParam>()->resent = resend;
      arrivals.emplace_back(at, p);
    }
    size_t frames = 0;
    for (uint32_t t = 1; t <= row.until; ++t) {
      advance(1);
      for (const auto& arrival : arrivals) {
        if (clock.nowMs() - t0 == arrival.first) frames += give(stamped(arrival.second));
      }
    }
    EXPECT_EQ(row.requests, callback.count());
    EXPECT_EQ(row.requests, counter(KZReceiveCounters::kIdrRequests));
    EXPECT_EQ(row.frames, frames);
  }
}

// Plain H.264 units: an SPS (key) or a non-IDR slice.
KZPktPtr avcPacket(uint16_t seq, bool key, bool marker, uint32_t extraId = 0) {
  VideoFields f;
  f.payloadType = 109;
  f.seq = seq;
  f.marker = marker;
  f.ssrc = 0x1234;
  f.hasExtraId = extraId != 0;
  f.extraId = extraId;
  f.payload = key ? kzrecvtest::Bytes{0x67, 0x42, 0x00, 0x1F} : kzrecvtest::Bytes{0x41, 0x9A, 0x02};
  return kzrecvtest::videoPacket(f);
}

TEST_F(PrivateVideoSessionTest, SimpleSessionKeyPacketRunsTheTimerStepAtOnce) {
  create(kPayloadSimpleVideo);
  EXPECT_EQ(1u, give(avcPacket(10, true, true)));
  EXPECT_EQ(1u, callback.count());
  EXPECT_EQ(1u, counter(KZReceiveCounters::kIdrRequests));
  // Frames complete: nothing more is asked for.
  EXPECT_EQ(0u, give(avcPacket(11, false, false)));
  EXPECT_EQ(1u, give(avcPacket(12, false, true)));
  advance(1000);
  EXPECT_EQ(1u, callback.count());
}

TEST_F(PrivateVideoSessionTest, SimpleSessionWaitsForAKeyPacket) {
  create(kPayloadSimpleVideo);
  onQueue([&] { session->setReceiveDelay(800); });
  EXPECT_EQ(0u, give(avcPacket(10, false, true)));
  advance(499);
  EXPECT_EQ(0u, callback.count());
  advance(1);
  EXPECT_EQ(1u, callback.count());
  advance(500);
  EXPECT_EQ(2u, callback.count());

  // A new source restarts the handler; its non-key packet is dropped.
  EXPECT_EQ(0u, give(avcPacket(40, false, true, 3)));
  std::vector<KZPktPtr> ready;
  EXPECT_EQ(1u, give(avcPacket(41, true, true, 3)));
  uint32_t extraId = 0;
  onQueue([&] { extraId = session->getExtraId(); });
  EXPECT_EQ(3u, extraId);
}

TEST_F(PrivateVideoSessionTest, SimpleSessionPacketsNamingNoSourceKeepTheStreamsSource) {
  create(kPayloadSimpleVideo);
  EXPECT_EQ(1u, give(avcPacket(10, true, true, 3)));
  EXPECT_EQ(1u, give(avcPacket(11, false, true)));
  EXPECT_EQ(1u, give(avcPacket(12, false, true, 3)));
  EXPECT_EQ(0u, give(avcPacket(13, false, true, 4)));
  uint32_t extraId = 0;
  onQueue([&] { extraId = session->getExtraId(); });
  EXPECT_EQ(4u, extraId);
}

}  // namespace private_receive_session_test
