// Video packet handlers and video receive sessions: key-frame waits, the
// jump to a complete key frame, layer dependencies, the layer wait behind a
// base-layer hole, endless old packets, and the sessions' restarts, key
// frame requests on the manual clock and retransmission requests.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <utility>
#include <vector>

#include "kzplat/src/Clock.h"
#include "kzplat/src/LogCapture.h"
#include "kzplat/src/WorkQueue.h"
#include "media_engine/src/Network/PacketReceiveSessionManager.h"
#include "media_engine/src/Network/VideoPktParser.h"
#include "media_engine/src/Network/VideoReceiveSession.h"
#include "media_engine/tests/RtpTestPackets.h"

namespace {

using namespace KZNW;
using rtptest::Bytes;

// One kind-1 packet: RTP sequence = oriSeq unless given.
struct VideoSpec {
  uint16_t ori = 0;
  uint16_t pr0 = 0;
  int priority = 0;
  bool first = false;
  bool marker = false;
  bool idr = false;
  uint32_t ts = 0;
  uint64_t recvTime = 0;
  uint8_t pt = 98;
  bool retransmitted = false;
  bool probe = false;
  uint32_t redundantMs = 0;
  uint32_t sendTime = 0;
  int seq = -1;
};

RtpPacketPtr vrPacket(const VideoSpec& v) {
  rtptest::RtpFields fields;
  fields.pt = v.pt;
  fields.seq = static_cast<uint16_t>(v.seq >= 0 ? v.seq : v.ori);
  fields.ts = v.ts;
  fields.marker = v.marker;
  fields.extensionWords = 3;
  fields.payload = rtptest::Bytes{0x41, 1, 2, 3};
  fields.recvTime = v.recvTime;
  auto p = rtptest::makeRtp(fields);
  VideoPktParser::setOriSeq(p, v.ori);
  VideoPktParser::setPr0OriSeq(p, v.pr0);
  VideoPktParser::setPriority(p, static_cast<uint8_t>(v.priority));
  VideoPktParser::setFirst(p, v.first);
  VideoPktParser::setIdr(p, v.idr);
  VideoPktParser::setRetransmitted(p, v.retransmitted);
  PktParser::setProbe(p, v.probe);
  if (v.redundantMs) VideoPktParser::setRedundantDuration(p, v.redundantMs);
  VideoPktParser::setVideoSendTime(p, v.sendTime);
  return p;
}

// A whole frame of n packets from `ori` on; base-layer frames number pr0
// along with ori, layer frames keep the given pr0.
std::vector<RtpPacketPtr> vrFrame(uint16_t ori, int n, int priority, bool idr, uint16_t pr0, uint32_t ts,
                                  uint64_t recvTime = 0) {
  std::vector<RtpPacketPtr> frame;
  for (int i = 0; i < n; ++i) {
    VideoSpec v;
    v.ori = static_cast<uint16_t>(ori + i);
    v.pr0 = static_cast<uint16_t>(priority == 0 ? pr0 + i : pr0);
    v.priority = priority;
    v.first = i == 0;
    v.marker = i == n - 1;
    v.idr = idr;
    v.ts = ts;
    v.recvTime = recvTime;
    frame.push_back(vrPacket(v));
  }
  return frame;
}

std::vector<uint16_t> oriSeqs(const std::vector<RtpPacketPtr>& packets) {
  std::vector<uint16_t> seqs;
  for (const auto& p : packets) seqs.push_back(VideoPktParser::getOriSeq(p));
  return seqs;
}

// Runs test code on a started queue, where the handlers' and sessions'
// timers run too, so that both touch them from one thread.
class OnQueue {
 public:
  OnQueue() : queue("video_receive_test") { queue.start(1); }
  ~OnQueue() { queue.stop(); }
  void run(std::function<void()> body) { KZPLAT_POST_AND_WAIT(queue, false, this, &OnQueue::call, std::move(body)); }
  KZPLAT::WorkQueue queue;

 private:
  void call(const std::function<void()>& body) { body(); }
};

struct VideoRecordingCallback : PacketReceiveSessionCallback {
  std::vector<uint32_t> idr;
  std::vector<std::vector<uint16_t>> retrans;
  void onRequestIDR(uint32_t ssrc) override { idr.push_back(ssrc); }
  void onRequestRetrans(uint32_t, const std::vector<uint16_t>& seqs) override { retrans.push_back(seqs); }
};

// --- VideoPacketHandler -----------------------------------------------------

// A handler that has delivered an IDR frame of oriSeq 0-1 (pr0 0-1).
struct StartedHandler {
  explicit StartedHandler(KZPLAT::WorkQueue* queue = nullptr, bool retrans = false) : handler(queue) {
    handler.setStatistics(&stats);
    handler.setRetransmission(retrans);
    const auto idr = vrFrame(0, 2, 0, true, 0, 100);
    handler.reset(idr[0]);
    feed(idr);
    EXPECT_EQ((std::vector<uint16_t>{0, 1}), oriSeqs(out));
    out.clear();
  }
  void feed(const std::vector<RtpPacketPtr>& packets, uint64_t now = 0) {
    for (const auto& p : packets) {
      handler.onPacket(p);
      handler.process(now, out);
    }
  }
  KZReceiveCounters stats;
  VideoPacketHandler handler;
  std::vector<RtpPacketPtr> out;
};

TEST(VideoPacketHandlerTest, FrameOrderingTable) {
  struct Case {
    const char* name;
    std::function<void(StartedHandler&)> feed;
    std::vector<uint16_t> delivered;
    std::vector<std::pair<int, uint64_t>> counters;
  };
  const Case cases[] = {
      {"in order across the layers",
       [](StartedHandler& h) {
         h.feed(vrFrame(2, 2, 1, false, 1, 200));  // layer 1 on the IDR
         h.feed(vrFrame(4, 3, 0, false, 2, 300));  // next base frame
       },
       {2, 3, 4, 5, 6},
       {{KZReceiveCounters::kHandlerDropped, 0}}},
      {"reordered packets wait for their frame",
       [](StartedHandler& h) {
         auto f = vrFrame(2, 3, 0, false, 2, 200);
         h.feed({f[2], f[0], f[1]});
       },
       {2, 3, 4},
       {{KZReceiveCounters::kHandlerDropped, 0}}},
      {"duplicate of a pending packet",
       [](StartedHandler& h) {
         auto f = vrFrame(2, 3, 0, false, 2, 200);
         h.feed({f[1], f[1], f[0], f[2]});
       },
       {2, 3, 4},
       {{KZReceiveCounters::kVideoDuplicates, 1}}},
      {"old packet is useless, and a frame start among them too",
       [](StartedHandler& h) { h.feed(vrFrame(0, 2, 0, true, 0, 100)); },
       {},
       {{KZReceiveCounters::kUseless, 2}, {KZReceiveCounters::kUselessFirst, 1}}},
      {"IDR frame behind a hole jumps it; dropped packets and timestamps counted",
       [](StartedHandler& h) {
         h.feed(vrFrame(3, 2, 0, false, 3, 300));  // frame 2 (ori/pr0 2) lost
         h.feed(vrFrame(5, 1, 0, false, 5, 400));
         h.feed(vrFrame(6, 2, 0, true, 6, 500));
       },
       {6, 7},
       {{KZReceiveCounters::kHandlerDropped, 3},
        {KZReceiveCounters::kHandlerBaseDropped, 3},
        {KZReceiveCounters::kFramesSkipped, 2},
        {KZReceiveCounters::kBaseLayerLost, 1}}},
      {"two layer-1 frames in a row: the second fails the dependency check",
       [](StartedHandler& h) {
         h.feed(vrFrame(2, 1, 1, false, 1, 200));
         h.feed(vrFrame(3, 2, 1, false, 1, 300));
       },
       {2},
       {{KZReceiveCounters::kDependencyDropped, 1}, {KZReceiveCounters::kHandlerDropped, 2}}},
      {"layer-2 frame that does not follow the last frame is dropped",
       [](StartedHandler& h) {
         h.feed(vrFrame(2, 1, 2, false, 1, 200));  // follows ori 1: kept
         h.feed(vrFrame(5, 1, 2, false, 1, 300));  // ori 3-4 missing
       },
       {2},
       {{KZReceiveCounters::kDependencyDropped, 1}}},
      {"a layer frame whose head is lost is dropped as incomplete",
       [](StartedHandler& h) {
         auto layer = vrFrame(2, 2, 1, false, 1, 200);
         h.feed({layer[1]});  // ori 2, its first packet, never comes
         h.feed(vrFrame(4, 2, 0, false, 2, 300));
       },
       {4, 5},
       {{KZReceiveCounters::kIncompleteFrames, 1}, {KZReceiveCounters::kHandlerDropped, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartedHandler h;
    c.feed(h);
    EXPECT_EQ(c.delivered, oriSeqs(h.out));
    for (const auto& [index, value] : c.counters) EXPECT_EQ(value, h.stats[index]) << "counter " << index;
  }
}

TEST(VideoPacketHandlerTest, WaitsForAnIdrFrameAfterReset) {
  KZPLAT::LogCapture log;
  KZReceiveCounters stats;
  VideoPacketHandler handler(nullptr);
  handler.setStatistics(&stats);
  auto p = vrFrame(10, 2, 0, false, 10, 100);
  handler.reset(p[0]);
  std::vector<RtpPacketPtr> out;
  for (int frame = 0; frame < 4; ++frame) {
    for (const auto& packet : vrFrame(static_cast<uint16_t>(10 + 2 * frame), 2, 0, false,
                                      static_cast<uint16_t>(10 + 2 * frame), 100 + frame)) {
      handler.onPacket(packet);
      handler.process(0, out);
    }
  }
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(handler.isWaitingIdr());
  EXPECT_GE(log.count("wait IDR but not"), 5u);
  for (const auto& packet : vrFrame(18, 3, 0, true, 18, 200)) {
    handler.onPacket(packet);
    handler.process(0, out);
  }
  EXPECT_EQ((std::vector<uint16_t>{18, 19, 20}), oriSeqs(out));
  EXPECT_FALSE(handler.isWaitingIdr());
  EXPECT_EQ(8u, stats[KZReceiveCounters::kHandlerDropped]);
  EXPECT_EQ(4u, stats[KZReceiveCounters::kFramesSkipped]);
}

TEST(VideoPacketHandlerTest, LayerPacketBehindABaseHoleWaitsOnlyWithRetransmission) {
  for (const bool retrans : {false, true}) {
    SCOPED_TRACE(retrans ? "retransmission on" : "retransmission off");
    KZPLAT::ManualClock clock;
    OnQueue q;
    std::unique_ptr<StartedHandler> h;
    const uint64_t now = clock.nowMs();
    q.run([&] {
      h = std::make_unique<StartedHandler>(&q.queue, retrans);
      // A layer-2 frame sets the layer history, so that a layer-1 frame
      // start is contiguous only when nothing is missing in front of it.
      h->feed(vrFrame(2, 1, 2, false, 1, 200, now), now);
      h->feed(vrFrame(3, 1, 0, false, 2, 300, now), now);  // timely base packet
      ASSERT_EQ((std::vector<uint16_t>{2, 3}), oriSeqs(h->out));
      h->out.clear();
      h->feed(vrFrame(5, 1, 1, false, 2, 400, now), now);  // ori 4 lost
    });
    if (!retrans) {
      EXPECT_EQ((std::vector<uint16_t>{5}), oriSeqs(h->out));
      EXPECT_FALSE(h->handler.hasLayerWaitTimer());
      q.run([&] { h.reset(); });
      continue;
    }
    EXPECT_TRUE(h->out.empty());
    EXPECT_TRUE(h->handler.hasLayerWaitTimer());
    clock.advanceMs(VideoPacketHandler::kNoneT0WaitMs - 1);
    q.run([&] { h->handler.process(clock.nowMs(), h->out); });
    EXPECT_TRUE(h->out.empty());
    clock.advanceMs(1);
    q.run([&] { h->handler.process(clock.nowMs(), h->out); });
    EXPECT_FALSE(h->handler.isBaseLayerTimely());
    EXPECT_EQ((std::vector<uint16_t>{5}), oriSeqs(h->out));
    // A reset withdraws a pending layer wait: the handler may go right after.
    q.run([&] {
      h->feed(vrFrame(6, 1, 0, false, 3, 500, clock.nowMs()), clock.nowMs());
      h->feed(vrFrame(8, 1, 1, false, 3, 600, clock.nowMs()), clock.nowMs());
      EXPECT_TRUE(h->handler.hasLayerWaitTimer());
      h->handler.reset(vrFrame(9, 1, 0, true, 4, 700)[0]);
      EXPECT_FALSE(h->handler.hasLayerWaitTimer());
      h.reset();
    });
    clock.advanceMs(VideoPacketHandler::kNoneT0WaitMs);
    q.run([] {});
  }
}

TEST(VideoPacketHandlerTest, HundredOldPacketsInARowStartOver) {
  KZPLAT::LogCapture log;
  StartedHandler h;
  h.feed(vrFrame(100, 2, 0, false, 2, 200));
  ASSERT_EQ(2u, h.out.size());
  for (int i = 0; i < VideoPacketHandler::kUselessResetRun - 1; ++i) {
    h.feed({vrPacket({static_cast<uint16_t>(50)})});
  }
  EXPECT_FALSE(h.handler.isWaitingIdr());
  EXPECT_EQ(99u, h.stats[KZReceiveCounters::kUseless]);
  // Old probes do not count towards the run.
  VideoSpec probe;
  probe.ori = 50;
  probe.probe = true;
  h.feed({vrPacket(probe)});
  EXPECT_FALSE(h.handler.isWaitingIdr());
  h.feed({vrPacket({static_cast<uint16_t>(50)})});
  EXPECT_TRUE(h.handler.isWaitingIdr());
  EXPECT_EQ(50u, h.handler.expectedOriSeq());
  EXPECT_TRUE(log.contains("VideoPacketHandler too much timeout pkt, reset seq"));
  EXPECT_EQ(1u, h.handler.pendingCount());
}

TEST(VideoPacketHandlerTest, AStreamFarBehindStartsOverAtOnce) {
  // After frames up to oriSeq 201 (timestamp 200), a sender's stream starts
  // anew under the same SSRC at oriSeq 0: only an original packet far
  // enough behind, or one of a later time than anything taken, restarts the
  // handler; the rest stays old and useless. A key frame start is taken at
  // once; a new stream's P frame (its key frame start lost on the way) starts
  // the wait for a key frame there, and the key frame asked for then follows.
  enum Outcome { kOld, kKeyFrame, kWaitsForKeyFrame };
  struct Row {
    const char* what;
    uint16_t ori;
    bool idr;
    bool retransmitted;
    uint32_t ts;
    Outcome outcome;
  };
  const uint16_t expected = 202;
  const uint16_t nearest = static_cast<uint16_t>(expected - VideoPacketHandler::kRestartDistance + 1);
  const Row rows[] = {
      {"a new stream's key frame", 0, true, false, 300, kKeyFrame},
      {"just at the restart distance", static_cast<uint16_t>(expected - VideoPacketHandler::kRestartDistance), true,
       false, 150, kKeyFrame},
      // The stream before it ran a moment only (a switch early in a call).
      {"a new stream's key frame a few packets behind", static_cast<uint16_t>(expected - 5), true, false, 300,
       kKeyFrame},
      {"a late key frame within reordering reach", nearest, true, false, 150, kOld},
      {"a late key frame of the newest time taken", nearest, true, false, 200, kOld},
      {"a resent old key frame", 0, true, true, 300, kOld},
      {"a new stream's P frame", 0, false, false, 300, kWaitsForKeyFrame},
      {"a new stream's P frame far behind", 0, false, false, 150, kWaitsForKeyFrame},
      {"a late P frame within reordering reach", nearest, false, false, 150, kOld},
      {"a resent old P frame", 0, false, true, 300, kOld},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    KZPLAT::LogCapture log;
    StartedHandler h;
    h.feed(vrFrame(2, 200, 0, false, 2, 200));
    ASSERT_EQ(200u, h.out.size());
    ASSERT_EQ(expected, h.handler.expectedOriSeq());
    h.out.clear();
    const uint64_t restarts = h.handler.restarts();
    auto frame = vrFrame(row.ori, 2, 0, row.idr, row.ori, row.ts);
    for (auto& p : frame) VideoPktParser::setRetransmitted(p, row.retransmitted);
    h.feed(frame);
    const uint16_t next = static_cast<uint16_t>(row.ori + 2);
    switch (row.outcome) {
      case kKeyFrame:
        EXPECT_EQ((std::vector<uint16_t>{row.ori, static_cast<uint16_t>(row.ori + 1)}), oriSeqs(h.out));
        EXPECT_TRUE(log.contains("VideoPacketHandler stream restarted at IDR"));
        EXPECT_EQ(0u, h.stats[KZReceiveCounters::kUseless]);
        EXPECT_EQ(restarts + 1, h.handler.restarts());
        // The new stream goes on from there.
        h.feed(vrFrame(next, 2, 0, false, next, 333));
        EXPECT_EQ(4u, h.out.size());
        break;
      case kWaitsForKeyFrame:
        EXPECT_TRUE(h.out.empty());
        EXPECT_TRUE(log.contains("VideoPacketHandler stream restarted without its IDR start"));
        EXPECT_EQ(0u, h.stats[KZReceiveCounters::kUseless]);
        EXPECT_EQ(restarts + 1, h.handler.restarts());
        EXPECT_TRUE(h.handler.isWaitingIdr());
        EXPECT_EQ(row.ori, h.handler.expectedOriSeq());
        // The key frame asked for comes, and the stream goes on from it.
        h.feed(vrFrame(next, 2, 0, true, next, 400));
        h.feed(vrFrame(static_cast<uint16_t>(next + 2), 2, 0, false, static_cast<uint16_t>(next + 2), 433));
        EXPECT_EQ((std::vector<uint16_t>{next, static_cast<uint16_t>(next + 1), static_cast<uint16_t>(next + 2),
                                         static_cast<uint16_t>(next + 3)}),
                  oriSeqs(h.out));
        break;
      case kOld:
        EXPECT_TRUE(h.out.empty());
        EXPECT_EQ(2u, h.stats[KZReceiveCounters::kUseless]);
        EXPECT_EQ(expected, h.handler.expectedOriSeq());
        EXPECT_EQ(restarts, h.handler.restarts());
        break;
    }
  }
}

}  // namespace

namespace {

// --- SimpleVideoPacketHandler -------------------------------------------------

// A plain H.264 packet whose payload is one NAL unit of `nalType`.
RtpPacketPtr h264Packet(uint16_t seq, uint8_t nalType, uint32_t ts, bool marker, uint8_t pt = 109) {
  rtptest::RtpFields fields;
  fields.pt = pt;
  fields.seq = seq;
  fields.ts = ts;
  fields.marker = marker;
  fields.payload = {static_cast<uint8_t>(0x60 | nalType), 0x11, 0x22};
  return rtptest::makeRtp(fields);
}

std::vector<uint16_t> rtpSeqs(const std::vector<RtpPacketPtr>& packets) {
  std::vector<uint16_t> seqs;
  for (const auto& p : packets) seqs.push_back(PktParser::getSequenceNumber(p));
  return seqs;
}

TEST(SimpleVideoPacketHandlerTest, KeyFramesStartTheStreamAndJumpHoles) {
  KZReceiveCounters stats;
  SimpleVideoPacketHandler handler;
  handler.setStatistics(&stats);
  std::vector<RtpPacketPtr> out;
  auto feed = [&](std::vector<RtpPacketPtr> packets) {
    for (const auto& p : packets) {
      handler.insert(p);
      handler.process(out);
    }
  };
  // A typical encoder's first access unit: SEI between the parameter sets
  // and the IDR slice belongs to the key frame.
  auto sps = h264Packet(0, 7, 0, false);
  handler.reset(sps);
  feed({sps, h264Packet(1, 8, 0, false), h264Packet(2, 6, 0, false), h264Packet(3, 5, 0, true)});
  EXPECT_EQ((std::vector<uint16_t>{0, 1, 2, 3}), rtpSeqs(out));
  EXPECT_FALSE(handler.isWaitingKey());
  out.clear();

  feed({h264Packet(4, 1, 40, true)});
  EXPECT_EQ((std::vector<uint16_t>{4}), rtpSeqs(out));
  out.clear();
  // 5 and 6 are lost: the P frame behind them waits, the key frame after it
  // (starting with an SPS) comes out at once.
  feed({h264Packet(7, 1, 120, true)});
  EXPECT_TRUE(out.empty());
  feed({h264Packet(8, 7, 160, false), h264Packet(9, 8, 160, false), h264Packet(10, 5, 160, true)});
  EXPECT_EQ((std::vector<uint16_t>{8, 9, 10}), rtpSeqs(out));
  out.clear();
  feed({h264Packet(11, 1, 200, true), h264Packet(11, 1, 200, true)});
  EXPECT_EQ((std::vector<uint16_t>{11}), rtpSeqs(out));
  EXPECT_EQ(1u, stats[KZReceiveCounters::kUseless]);  // the second 11 is already old

  // While waiting for a key frame, other packets stop the walk.
  out.clear();
  auto p = h264Packet(20, 1, 300, true);
  handler.reset(p);
  feed({p, h264Packet(21, 1, 340, true)});
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(handler.isWaitingKey());
}

// A sender that never sets the marker: frames end where the timestamp
// changes without a gap, for both handlers; a gap still holds the frame.
TEST(VideoPacketHandlerTest, MarkerlessFramesEndAtTheNextTimestamp) {
  StartedHandler h;
  std::vector<RtpPacketPtr> packets;
  for (uint16_t frame = 0; frame < 300; ++frame) {
    for (int i = 0; i < 2; ++i) {
      VideoSpec v;
      v.ori = static_cast<uint16_t>(2 + 2 * frame + i);
      v.pr0 = v.ori;
      v.first = i == 0;
      v.ts = 200 + frame * 3000u;
      packets.push_back(vrPacket(v));
    }
  }
  h.feed(packets);
  EXPECT_EQ(2u * 299, h.out.size());  // the last frame waits for what follows it
  EXPECT_LE(h.handler.readyCount(), 2u);

  SimpleVideoPacketHandler simple;
  std::vector<RtpPacketPtr> out;
  auto sps = h264Packet(0, 7, 0, true);
  simple.reset(sps);
  simple.insert(sps);
  simple.process(out);
  ASSERT_EQ(1u, out.size());
  for (uint16_t seq = 1; seq < 600; ++seq) {
    simple.insert(h264Packet(seq, 1, (seq + 1) / 2 * 3000u, false));  // two packets a frame
    simple.process(out);
  }
  EXPECT_EQ(1u + 598, out.size());
  // A gap in front of the timestamp change: nothing leaves.
  out.clear();
  simple.insert(h264Packet(601, 1, 301 * 3000u, false));
  simple.insert(h264Packet(602, 1, 302 * 3000u, false));
  simple.process(out);
  EXPECT_TRUE(out.empty());
}

// What waits behind a hole, or for a key frame, is bounded; while waiting
// for a key frame only the newest key frame start and what follows it stay.
TEST(SimpleVideoPacketHandlerTest, WaitingPacketsAreBounded) {
  {
    StartedHandler h;
    for (uint16_t ori = 3; ori < 3 + 3 * kMaxWaitingPackets; ++ori) {  // 2 never comes
      h.handler.onPacket(vrFrame(ori, 1, 0, false, ori, ori * 10u)[0]);
      h.handler.process(0, h.out);
    }
    EXPECT_LE(h.handler.pendingCount(), kMaxWaitingPackets);
    EXPECT_GT(h.stats[KZReceiveCounters::kHandlerDropped], 0u);
  }
  KZReceiveCounters stats;
  SimpleVideoPacketHandler handler;
  handler.setStatistics(&stats);
  std::vector<RtpPacketPtr> out;
  auto feed = [&](const RtpPacketPtr& p) {
    handler.insert(p);
    handler.process(out);
  };
  // Behind a hole.
  handler.reset(h264Packet(0, 7, 0, true));
  feed(h264Packet(0, 7, 0, true));
  ASSERT_EQ(1u, out.size());
  for (uint32_t seq = 2; seq < 2 + 3 * kMaxWaitingPackets; ++seq) feed(h264Packet(seq, 1, seq * 10, true));
  EXPECT_LE(handler.pendingCount(), kMaxWaitingPackets);

  // Waiting for a key frame: P frames pile up until a key frame starts.
  out.clear();
  auto first = h264Packet(10000, 1, 0, true);
  handler.reset(first);
  for (uint32_t seq = 10000; seq < 10000 + 3 * kMaxWaitingPackets; ++seq) feed(h264Packet(seq, 1, seq * 10, true));
  EXPECT_TRUE(out.empty());
  EXPECT_LE(handler.pendingCount(), kMaxWaitingPackets);
  const uint16_t key = static_cast<uint16_t>(10000 + 3 * kMaxWaitingPackets);
  feed(h264Packet(key, 7, key * 10u, false));
  EXPECT_EQ(1u, handler.pendingCount());
  feed(h264Packet(key + 1, 8, key * 10u, false));
  feed(h264Packet(key + 2, 5, key * 10u, true));
  EXPECT_EQ((std::vector<uint16_t>{key, static_cast<uint16_t>(key + 1), static_cast<uint16_t>(key + 2)}),
            rtpSeqs(out));
  EXPECT_FALSE(handler.isWaitingKey());
}

TEST(SimpleVideoPacketHandlerTest, TimeoutWithManyPendingSkipsTheHole) {
  SimpleVideoPacketHandler handler;
  std::vector<RtpPacketPtr> out;
  auto key = h264Packet(0, 5, 0, true);
  handler.reset(key);
  handler.insert(key);
  handler.process(out);
  ASSERT_EQ(1u, out.size());
  out.clear();
  // Packet 1 is lost; 49 one-packet P frames wait behind it.
  for (uint16_t seq = 2; seq < 51; ++seq) handler.insert(h264Packet(seq, 1, seq * 40u, true));
  handler.onTimeout(out);
  EXPECT_TRUE(out.empty());
  handler.insert(h264Packet(51, 1, 51 * 40u, true));
  handler.onTimeout(out);
  // The hole is given up; frames behind it do not follow the last delivered
  // one and are dropped until a key frame.
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(0u, handler.pendingCount());
  handler.insert(h264Packet(52, 1, 52 * 40u, true));
  handler.insert(h264Packet(53, 5, 53 * 40u, true));
  handler.process(out);
  EXPECT_EQ((std::vector<uint16_t>{53}), rtpSeqs(out));
}

TEST(VideoPacketHandlerTest, ATimeoutKeepsARecentKeyFrameWaitingForItsRest) {
  // A key frame (oriSeq 0-2) whose middle packet is lost, a P frame (3-4)
  // behind it, then the receive timeout: a recent key frame keeps waiting
  // and the resent packet completes both frames; one older than the
  // skip-ahead age is given up, and the resend comes too late.
  for (const uint64_t age : {uint64_t{632}, VideoPacketHandler::kSkipAheadMaxAgeMs + 1}) {
    SCOPED_TRACE(age);
    KZPLAT::ManualClock clock;
    VideoPacketHandler handler(nullptr);
    handler.setRetransmission(true);
    std::vector<RtpPacketPtr> out;
    const uint64_t start = clock.nowMs();
    auto key = vrFrame(0, 3, 0, true, 0, 100, start);
    handler.reset(key[0]);
    for (const auto& p : {key[0], key[2]}) {
      handler.onPacket(p);
      handler.process(start, out);
    }
    for (const auto& p : vrFrame(3, 2, 0, false, 3, 166, start + 66)) {
      handler.onPacket(p);
      handler.process(start + 66, out);
    }
    ASSERT_TRUE(out.empty());
    clock.advanceMs(age);
    handler.onTimeout(out);
    EXPECT_TRUE(out.empty());
    VideoPktParser::setRetransmitted(key[1], true);
    handler.onPacket(key[1]);
    handler.process(clock.nowMs(), out);
    if (age < VideoPacketHandler::kSkipAheadMaxAgeMs) {
      EXPECT_EQ((std::vector<uint16_t>{0, 1, 2, 3, 4}), oriSeqs(out));
    } else {
      EXPECT_TRUE(out.empty());
    }
  }
}

// --- Video receive sessions ------------------------------------------------

struct SessionRig {
  KZPLAT::ManualClock clock;
  OnQueue q;
  VideoRecordingCallback callback;
  std::unique_ptr<PacketReceiveSessionManager> manager;
  std::shared_ptr<PacketReceiveSession> session;
  SampleList frames;

  SessionRig(int kind, PacketReceiveSessionInit init = {}) {
    q.run([&] {
      manager = std::make_unique<PacketReceiveSessionManager>(&callback);
      session = manager->getOrCreate(7, kind, &q.queue, init);
    });
  }
  ~SessionRig() {
    q.run([&] {
      session.reset();
      manager.reset();
    });
  }
  void feed(const std::vector<RtpPacketPtr>& packets) {
    q.run([&] {
      for (const auto& p : packets) session->process(p, clock.nowMs(), frames);
    });
  }
  size_t idrAfter(uint64_t ms) {
    clock.advanceMs(ms);
    q.run([] {});
    return callback.idr.size();
  }
  VideoReceiveSession& video() { return dynamic_cast<VideoReceiveSession&>(*session); }
  // A stream up to oriSeq 39: a key frame, then 19 two-packet pictures 40
  // ms apart, all drawn. Returns how many were drawn (20).
  size_t feedStreamUpToOri39() {
    feed(vrFrame(0, 2, 0, true, 0, 0));
    for (uint16_t ori = 2; ori < 40; ori += 2) feed(vrFrame(ori, 2, 0, false, ori, ori * 20));
    return frames.size();
  }
};

TEST(VideoReceiveSessionTest, FirstPacketNotIdrIsDroppedAndKeyFramesAreAskedForAtOnceThenEveryWait) {
  // The stream shows itself without a key frame: asked for at once, then
  // every 500 ms while no frame completes.
  KZPLAT::LogCapture log;
  SessionRig rig(kPayloadVideo);
  rig.feed(vrFrame(5, 2, 0, false, 5, 100));
  EXPECT_TRUE(rig.frames.empty());
  EXPECT_TRUE(log.contains("VideoReceiveSession wait IDR. ori=5, first"));
  EXPECT_EQ(1u, rig.callback.idr.size());
  EXPECT_EQ(1u, rig.idrAfter(499));
  EXPECT_EQ(2u, rig.idrAfter(1));
  EXPECT_EQ(3u, rig.idrAfter(500));
  EXPECT_EQ(4u, rig.idrAfter(500));
  EXPECT_TRUE(log.contains("VideoReceiveSession req IDR after wait 500ms"));
  EXPECT_EQ(4u, rig.session->getStatistics()[KZReceiveCounters::kIdrRequests]);

  rig.feed(vrFrame(7, 3, 0, true, 7, 200));
  ASSERT_EQ(1u, rig.frames.size());
  EXPECT_FALSE(rig.video().hasReceiveTimer());
  EXPECT_EQ(4u, rig.idrAfter(5000));
}

TEST(VideoReceiveSessionTest, TheFirstKeyFrameCountsWhateverOrderItsPacketsCome) {
  // The stream's first key frame (oriSeq 0-3) in several arrival orders:
  // a session that starts on a later packet of it still takes its head,
  // and the P frame behind it follows at once, no key frame asked for.
  // A resent head is no reordering: the P frame shows the key frame lost,
  // and a fresh one is asked for at once.
  struct Row {
    std::vector<int> order;
    bool resentHead;
    size_t frames;
  };
  const Row rows[] = {
      {{0, 1, 2, 3}, false, 2},
      {{1, 0, 2, 3}, false, 2},
      {{2, 3, 1, 0}, false, 2},
      {{1, 2, 3, 0}, true, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.order));
    SessionRig rig(kPayloadVideo);
    const auto idr = vrFrame(0, 4, 0, true, 0, 100);
    VideoPktParser::setRetransmitted(idr[0], row.resentHead);
    for (int i : row.order) rig.feed({idr[static_cast<size_t>(i)]});
    EXPECT_TRUE(rig.callback.idr.empty());
    rig.feed(vrFrame(4, 2, 0, false, 4, 166));
    EXPECT_EQ(row.frames, rig.frames.size());
    EXPECT_EQ(row.frames == 0 ? 1u : 0u, rig.callback.idr.size());
    if (row.frames != 0) {
      EXPECT_EQ(0u, rig.idrAfter(1000));
    }
  }
}

TEST(VideoReceiveSessionTest, LongerRedundantDurationsExtendTheArmedWait) {
  SessionRig rig(kPayloadVideo);
  // IDR frame start: armed with 0 first, then with each packet's duration
  // unless a longer one is armed already.
  int longest = 0;
  uint16_t ori = 0;
  for (const uint32_t ms : {66u, 330u, 165u}) {
    VideoSpec v;
    v.ori = ori;
    v.pr0 = ori;
    v.first = ori == 0;
    v.idr = true;
    v.redundantMs = ms;
    auto packet = vrPacket(v);
    const int duration = static_cast<int>(VideoPktParser::getRedundantDuration(packet));
    longest = std::max(longest, duration);
    rig.feed({packet});
    ++ori;
    EXPECT_EQ(longest, rig.video().armedWait()) << ms;
  }
  ASSERT_GT(longest, 300);
  const uint64_t wait = static_cast<uint64_t>(longest) + 500;
  EXPECT_EQ(0u, rig.idrAfter(wait - 1));
  EXPECT_EQ(1u, rig.idrAfter(1));
  EXPECT_EQ(1u, rig.idrAfter(wait - 1));
  EXPECT_EQ(2u, rig.idrAfter(1));
}

TEST(VideoReceiveSessionTest, MediaResumingPastTheRetransmissionHorizonAsksForAKeyFrameAtOnce) {
  // After a delivered IDR frame (oriSeq 0-1, sent at 0 ms) and a P frame
  // (2-3, 33 ms), one P frame arrives: only a hole that no resend can fill
  // any more (packets missing, sent past the sender's horizon) asks at once,
  // and asks for no resend of the hole.
  struct Row {
    const char* what;
    uint16_t ori;
    uint32_t sendTime;
    bool idr;
    size_t asked;
    bool resendAsked;
  };
  const uint32_t past = 33 + kVideoRetransmitHorizonMs + 1;
  const Row rows[] = {
      {"outage: a hole and a long silence", 90, 3000, false, 1, false},
      {"a hole just past the horizon", 90, past, false, 1, false},
      {"a hole within the horizon: a resend can fill it", 6, past - 1, false, 0, true},
      {"a long pause with nothing missing", 4, 3000, false, 0, false},
      {"a key frame after the outage starts anew itself", 90, 3000, true, 0, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    PacketReceiveSessionInit init;
    init.retransEnable = true;
    SessionRig rig(kPayloadVideo, init);
    auto sentAt = [](std::vector<RtpPacketPtr> packets, uint32_t ms) {
      for (auto& p : packets) VideoPktParser::setVideoSendTime(p, ms);
      return packets;
    };
    rig.feed(sentAt(vrFrame(0, 2, 0, true, 0, 0), 0));
    rig.feed(sentAt(vrFrame(2, 2, 0, false, 2, 33), 33));
    ASSERT_EQ(2u, rig.frames.size());
    rig.clock.advanceMs(5);  // a new request round
    rig.feed(sentAt(vrFrame(row.ori, 2, 0, row.idr, row.ori, row.sendTime), row.sendTime));
    EXPECT_EQ(row.asked, rig.callback.idr.size());
    EXPECT_EQ(row.asked, rig.session->getStatistics()[KZReceiveCounters::kIdrRequests]);
    EXPECT_EQ(row.resendAsked, !rig.callback.retrans.empty());
  }
}

TEST(VideoReceiveSessionTest, AKeyFrameOnItsWayIsNeitherAskedAgainNorSkipped) {
  // A stream stalls at t = 0 (a base-layer hole in a P frame) and its
  // answer, a key frame of `packets` packets, arrives from `from` one packet
  // each `spacing` ms, the `late` ones resent at their own time (0: never).
  // While the key frame visibly arrives, the receive timeout neither asks
  // for another nor skips ahead past it half repaired (each extra key frame
  // queues behind the first on the same lossy road, and the skip refused
  // the resend of its first packet as too old); a key frame gone quiet for
  // one wait, or still trickling in past the bound, is asked for again.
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
    size_t frames;    // the key frame extracted
  };
  const Row rows[] = {
      // Asked at 533 only (before: 533, 1066, 1599).
      {"arriving over two timeouts", 30, 560, 40, {}, 1800, 1, 1},
      // The answer to the second request; the timeout at 1599 falls between
      // its copies and the resends of its first packet and a middle one.
      {"holes repaired late, across a timeout", 20, 1100, 20, {{0, 1700}, {7, 1900}}, 2100, 2, 1},
      // Quiet from 940: asked again at 1599 and 2132 (before: also 1066).
      {"a hole never repaired", 20, 560, 20, {{5, 0}}, 2200, 3, 0},
      // Still trickling in, but its first packet came over 2 s ago at 2665:
      // asked at 533, 2665 and 3198.
      {"trickling in past the bound", 20, 560, 300, {{1, 0}}, 3300, 3, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    PacketReceiveSessionInit init;
    init.retransEnable = true;
    SessionRig rig(kPayloadVideo, init);
    const uint64_t t0 = rig.clock.nowMs();
    const auto stamped = [&](std::vector<RtpPacketPtr> packets) {
      for (auto& p : packets) p->getParam<KZPLAT::RTCSocket::RtpBufferParam>()->recvTime = rig.clock.nowMs();
      return packets;
    };
    rig.feed(stamped(vrFrame(0, 2, 0, true, 0, 0)));
    ASSERT_EQ(1u, rig.frames.size());
    rig.feed(stamped({vrFrame(2, 2, 0, false, 2, 3000)[1]}));

    std::vector<std::pair<uint32_t, RtpPacketPtr>> arrivals;
    const auto key = vrFrame(10, row.packets, 0, true, 10, 9000);
    for (int i = 0; i < row.packets; ++i) {
      uint32_t at = row.from + row.spacing * static_cast<uint32_t>(i);
      for (const Late& late : row.late) {
        if (late.index != i) continue;
        at = late.at;
        VideoPktParser::setRetransmitted(key[static_cast<size_t>(i)], true);
      }
      if (at != 0) arrivals.emplace_back(at, key[static_cast<size_t>(i)]);
    }
    for (uint32_t t = 1; t <= row.until; ++t) {
      rig.idrAfter(1);
      for (const auto& arrival : arrivals) {
        if (rig.clock.nowMs() - t0 == arrival.first) rig.feed(stamped({arrival.second}));
      }
    }
    EXPECT_EQ(row.requests, rig.callback.idr.size());
    EXPECT_EQ(row.requests, rig.session->getStatistics()[KZReceiveCounters::kIdrRequests]);
    EXPECT_EQ(1 + row.frames, rig.frames.size());
  }
}

TEST(VideoReceiveSessionTest, PayloadTypeSwitchWaitsForTheNextIdr) {
  KZPLAT::LogCapture log;
  SessionRig rig(kPayloadVideo);
  auto frame = [](uint16_t ori, int n, bool idr, uint8_t pt, uint32_t ts) {
    auto packets = vrFrame(ori, n, 0, idr, ori, ts);
    for (auto& p : packets) PktParser::setPayloadType(p, pt);
    return packets;
  };
  rig.feed(frame(0, 2, true, 105, 0));
  rig.feed(frame(2, 2, false, 105, 40));
  EXPECT_EQ(2u, rig.frames.size());
  rig.feed(frame(4, 2, false, 106, 80));
  rig.feed(frame(6, 2, false, 106, 120));
  EXPECT_EQ(2u, rig.frames.size());
  EXPECT_TRUE(log.contains("VideoReceiveSession old pt=105, new=106"));
  EXPECT_TRUE(log.contains("VideoReceiveSession wait IDR, ori=4, csrc change"));
  rig.feed(frame(8, 2, true, 106, 160));
  rig.feed(frame(10, 2, false, 106, 200));
  EXPECT_EQ(4u, rig.frames.size());
}

TEST(VideoReceiveSessionTest, MissingPacketsAreAskedForFiveTimes) {
  PacketReceiveSessionInit init;
  init.retransEnable = true;
  SessionRig rig(kPayloadVideo, init);
  for (uint16_t seq : {10, 11, 14}) {
    rig.clock.advanceMs(2);
    rig.feed(vrFrame(seq, 1, 0, seq == 10, seq, seq));
  }
  ASSERT_EQ(5u, rig.callback.retrans.size());
  for (const auto& request : rig.callback.retrans) EXPECT_EQ((std::vector<uint16_t>{12, 13}), request);
  EXPECT_EQ(1u, rig.session->getStatistics()[KZReceiveCounters::kRetransRequests]);
}

TEST(VideoReceiveSessionTest, AStreamStartedAnewHasItsHolesAskedFor) {
  // 40 packets of a stream, then one started anew under the same SSRC (the
  // sender moved to another picture size): its key frame at 0-2 loses 1,
  // which is asked for, and the key frame is drawn once it comes.
  PacketReceiveSessionInit init;
  init.retransEnable = true;
  SessionRig rig(kPayloadVideo, init);
  ASSERT_EQ(20u, rig.feedStreamUpToOri39());
  ASSERT_TRUE(rig.callback.retrans.empty());
  auto key = vrFrame(0, 3, 0, true, 0, 1000);
  rig.clock.advanceMs(5);
  rig.feed({key[0]});
  rig.clock.advanceMs(5);  // a new request round
  rig.feed({key[2]});
  ASSERT_FALSE(rig.callback.retrans.empty());
  EXPECT_EQ((std::vector<uint16_t>{1}), rig.callback.retrans.back());
  VideoPktParser::setRetransmitted(key[1], true);
  rig.feed({key[1]});
  EXPECT_EQ(21u, rig.frames.size());
}

TEST(VideoReceiveSessionTest, AStreamStartedAnewWithoutADecodableKeyFrameAsksForOneAtOnce) {
  // A stream up to oriSeq 39 (timestamp 780), then one started anew under
  // the same SSRC (a resolution switch at the relay) whose key frame (0-2,
  // timestamp 1000) comes in part: a packet of a later picture, which is no
  // key frame, shows it lost or incomplete, and a key frame is asked for at
  // once; a whole or merely reordered key frame asks for none, nor does a
  // hole with nothing behind it yet (the receive timeout's). The
  // request is not repeated before the timeout, and the key frame asked for
  // brings the picture back.
  struct Row {
    const char* what;
    std::vector<int> arrivals;  // 0-2: the key frame's packets, 3-5: P frames
    size_t frames;
    size_t askedAtOnce;
  };
  const Row rows[] = {
      {"its key frame whole", {0, 1, 2, 3}, 2, 0},
      {"its key frame's packets reordered", {1, 0, 2, 3}, 2, 0},
      {"a hole in its key frame, nothing behind it", {0, 2}, 0, 0},
      {"a hole in its key frame, then a later picture", {0, 2, 3, 4, 5}, 0, 1},
      {"its key frame's start lost", {1, 2, 3, 4}, 0, 1},
      {"its key frame lost whole", {3, 4, 5}, 0, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    PacketReceiveSessionInit init;
    init.retransEnable = true;
    SessionRig rig(kPayloadVideo, init);
    ASSERT_EQ(20u, rig.feedStreamUpToOri39());
    rig.frames.clear();
    std::vector<RtpPacketPtr> stream = vrFrame(0, 3, 0, true, 0, 1000);
    for (uint16_t ori = 3; ori < 6; ++ori) stream.push_back(vrFrame(ori, 1, 0, false, ori, 1000 + (ori - 2) * 66)[0]);
    rig.clock.advanceMs(20);
    for (int i : row.arrivals) rig.feed({stream[static_cast<size_t>(i)]});
    EXPECT_EQ(row.frames, rig.frames.size());
    EXPECT_EQ(row.askedAtOnce, rig.callback.idr.size());
    if (row.frames != 0) {
      EXPECT_EQ(0u, rig.idrAfter(5000));
      continue;
    }
    // The receive timeout goes on asking, its wait after the request (or
    // the arming).
    const uint64_t wait = static_cast<uint64_t>(rig.video().armedWait() + VideoReceiveSession::kReceiveTimeoutExtraMs);
    EXPECT_EQ(row.askedAtOnce, rig.idrAfter(wait - 1));
    EXPECT_EQ(row.askedAtOnce + 1, rig.idrAfter(1));
    rig.feed(vrFrame(6, 2, 0, true, 6, 1500));
    rig.feed(vrFrame(8, 1, 0, false, 8, 1566));
    EXPECT_EQ(2u, rig.frames.size());
    EXPECT_EQ(row.askedAtOnce + 1, rig.idrAfter(5000));
  }
}

TEST(VideoReceiveSessionTest, StreamStartsAskAtOnceAtMostEveryHalfSecond) {
  // A peer that switches the payload type on every packet, each time with
  // no key frame, for a second: a start asks at once only 500 ms after the
  // last such request; the receive timeout adds its own every 500 ms.
  SessionRig rig(kPayloadVideo);
  rig.feed(vrFrame(0, 2, 0, true, 0, 0));
  ASSERT_EQ(1u, rig.frames.size());
  for (int i = 1; i <= 100; ++i) {
    rig.clock.advanceMs(10);
    auto packet = vrFrame(static_cast<uint16_t>(2 + i), 1, 0, false, static_cast<uint16_t>(2 + i),
                          static_cast<uint32_t>(i * 10))[0];
    PktParser::setPayloadType(packet, i % 2 == 0 ? 98 : 99);
    rig.feed({packet});
  }
  EXPECT_GE(rig.callback.idr.size(), 2u);
  EXPECT_LE(rig.callback.idr.size(), 4u);
}

TEST(VideoReceiveSessionTest, ResetSeqRestartsOnTheNextPacket) {
  SessionRig rig(kPayloadVideo);
  rig.feed(vrFrame(0, 2, 0, true, 0, 0));
  ASSERT_EQ(1u, rig.frames.size());
  rig.q.run([&] { rig.manager->resetSeq(); });
  // Whatever comes next restarts the handler, which then waits for an IDR.
  rig.feed(vrFrame(500, 2, 0, false, 500, 40));
  rig.feed(vrFrame(502, 2, 0, true, 502, 80));
  EXPECT_EQ(2u, rig.frames.size());
}

TEST(SimpleVideoReceiveSessionTest, KeyFirstPacketAsksForAKeyFrameAtOnce) {
  for (const bool keyFirst : {true, false}) {
    SCOPED_TRACE(keyFirst ? "key first" : "P frame first");
    PacketReceiveSessionInit init;
    init.sessionParam = 800;
    SessionRig rig(kPayloadSimpleVideo, init);
    rig.feed({h264Packet(0, keyFirst ? 7 : 1, 0, false)});
    EXPECT_EQ(keyFirst ? 1u : 0u, rig.callback.idr.size());
    // Repeats every max(session parameter, 500) ms while nothing completes.
    const size_t base = rig.callback.idr.size();
    EXPECT_EQ(base, rig.idrAfter(499));
    EXPECT_EQ(base + 1, rig.idrAfter(1));
    EXPECT_EQ(base + 2, rig.idrAfter(500));
    if (!keyFirst) continue;
    rig.feed({h264Packet(1, 8, 0, false), h264Packet(2, 5, 0, true)});
    EXPECT_EQ(1u, rig.frames.size());
    EXPECT_EQ(base + 2, rig.idrAfter(5000));
  }
}

}  // namespace
