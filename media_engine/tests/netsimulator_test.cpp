// Loss patterns (every mode, clamped and folded rates, the skip), and the
// network simulator on a stand-in socket: delay and bandwidth on the manual
// clock, the multiplex id passed through, registration rules, and receivers
// leaving while datagrams are being delivered.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kzplat/src/Clock.h"
#include "kzplat/src/RTCSocket.h"
#include "kzplat/tests/TestSupport.h"
#include "media_engine/src/Network/LossPattern.h"
#include "media_engine/src/Network/NetSimulator.h"

namespace {

using namespace KZNW;
using KZPLAT::Nullable;
namespace RS = KZPLAT::RTCSocket;

// ---------------------------------------------------------------- LossPattern

struct LossCase {
  const char* name;
  int32_t mode;
  uint32_t rate;
  int32_t expectMode;
  uint32_t minDrops;  // of 1000 packets after the skip
  uint32_t maxDrops;
};

TEST(LossPattern, DropsPerModeAndRate) {
  const LossCase cases[] = {
      {"off", 0, 50, 0, 0, 0},
      {"uniform 0 is off", 2, 0, 0, 0, 0},
      {"random 0 is off", 1, 0, 0, 0, 0},
      {"uniform 1", 2, 1, 2, 10, 10},
      {"uniform 20", 2, 20, 2, 200, 200},
      {"uniform 30", 2, 30, 2, 280, 320},
      {"uniform 50", 2, 50, 2, 500, 500},
      {"uniform 70", 2, 70, 2, 680, 720},
      {"uniform 99", 2, 99, 2, 990, 990},
      {"uniform 100", 2, 100, 2, 1000, 1000},
      {"uniform 150 clamped", 2, 150, 2, 1000, 1000},
      {"random 1", 1, 1, 1, 1, 30},
      {"random 50", 1, 50, 1, 430, 570},
      {"random 100", 1, 100, 1, 1000, 1000},
      {"random 150 clamped", 1, 150, 1, 1000, 1000},
      {"burst 3", 3, 3, 3, 31, 31},
      {"burst 20", 3, 20, 3, 140, 260},
      {"burst 80", 3, 80, 3, 740, 860},
      {"burst 99", 3, 99, 3, 989, 989},
      {"burst 100", 3, 100, 3, 1000, 1000},
      {"burst 150 clamped", 3, 150, 3, 1000, 1000},
      {"unknown mode", 9, 50, 9, 0, 0},
  };
  for (const LossCase& c : cases) {
    SCOPED_TRACE(c.name);
    LossPattern pattern;
    pattern.configure(c.mode, 20, c.rate);
    EXPECT_EQ(c.expectMode, pattern.getMode());
    EXPECT_LE(pattern.getRate(), 100u);
    for (int i = 0; i < 20; ++i) ASSERT_FALSE(pattern.shouldDrop()) << "skipped packet " << i;
    uint32_t drops = 0;
    for (int i = 0; i < 1000; ++i) drops += pattern.shouldDrop() ? 1 : 0;
    EXPECT_GE(drops, c.minDrops);
    EXPECT_LE(drops, c.maxDrops);
  }
}

TEST(LossPattern, IntervalsAndPositions) {
  LossPattern fresh;  // off until configured
  EXPECT_EQ(0, fresh.getMode());
  for (int i = 0; i < 200; ++i) ASSERT_FALSE(fresh.shouldDrop());

  LossPattern p;
  p.configure(2, 0, 20);
  EXPECT_EQ(std::vector<int32_t>({5}), p.getIntervals());
  for (uint32_t counter = 1; counter <= 100; ++counter) EXPECT_EQ(counter % 5 == 0, p.shouldDrop()) << counter;

  p.configure(2, 0, 30);
  EXPECT_EQ(std::vector<int32_t>({4, 15}), p.getIntervals());
  p.configure(2, 0, 70);  // the complement of 30
  EXPECT_EQ(std::vector<int32_t>({4, 15}), p.getIntervals());

  // 99 %: exactly the packet at each hundredth count passes.
  p.configure(2, 0, 99);
  for (uint32_t counter = 1; counter <= 300; ++counter) EXPECT_EQ(counter % 100 != 0, p.shouldDrop()) << counter;

  // Burst with a folded rate below 5: the first packets of each window.
  p.configure(3, 10, 3);
  std::vector<uint32_t> lost;
  for (uint32_t counter = 1; counter <= 230; ++counter)
    if (p.shouldDrop()) lost.push_back(counter);
  EXPECT_EQ(std::vector<uint32_t>({11, 12, 13, 110, 111, 112, 210, 211, 212}), lost);
}

// ---------------------------------------------------------------- NetSimulator

class FakeSocket : public RS::RTCSocket {
 public:
  explicit FakeSocket(bool multiplexed = false) : RS::RTCSocket("127.0.0.1", 40000, multiplexed, 0) {}
  int send(const void*, uint32_t length, int, const Nullable<uint16_t>&) override { return int(length); }
  int sendToRemote(const void*, uint32_t length, const Nullable<uint16_t>&) override { return int(length); }
  int sendTo(const void*, uint32_t length, const std::string&, int32_t, const Nullable<uint16_t>&) override {
    return int(length);
  }
  KZPLAT::Socket* getSocket() override { return nullptr; }
  void setRemote(const std::string&, int32_t) override {}
  std::string getRemoteIp() override { return ""; }
  int32_t getRemotePort() override { return 0; }
  void setTos(int) override {}
  bool receive() override { return false; }

  // As the factory thread does: under the socket's receiver lock.
  void feed(uint8_t id, uint32_t size = 100) {
    std::vector<uint8_t> bytes(size, 0);
    bytes[0] = id;
    deliverReceived("10.1.2.3", 5004, bytes.data(), size);
  }
};

struct Delivery {
  uint8_t id;
  std::string ip;
  uint16_t port;
  Nullable<uint16_t> multiplexId;
  uint64_t recvTime;
};

class Recorder : public SimReceiver {
 public:
  bool onDataReady(const SimSample& data, const std::string& fromIp, uint16_t fromPort,
                   const Nullable<uint16_t>& multiplexId) override {
    auto* param = dynamic_cast<RS::RtpBufferParam*>(data->getParam());
    std::lock_guard<std::mutex> lock(_mutex);
    _got.push_back({data->getData()[0], fromIp, fromPort, multiplexId, param ? param->recvTime : 0});
    return true;
  }
  std::vector<Delivery> got() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _got;
  }
  std::vector<uint8_t> ids() {
    std::vector<uint8_t> out;
    for (const Delivery& d : got()) out.push_back(d.id);
    return out;
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _got.size();
  }

 private:
  std::mutex _mutex;
  std::vector<Delivery> _got;
};

class NetSimulatorTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (sim.getSocket() == &socket) sim.unregisterSocket(&socket, &recorder);
  }
  void attach(int32_t mode, uint32_t rate, uint32_t bandwidth, int32_t window, int32_t hold) {
    sim.configure(mode, rate, bandwidth, window, hold);
    ASSERT_TRUE(sim.registerSocket(&socket, &recorder));
  }

  KZPLAT::ManualClock clock;
  FakeSocket socket;
  NetSimulator sim;
  Recorder recorder;
};

TEST_F(NetSimulatorTest, ProcessSimulatorsStartDisabled) {
  EXPECT_NE(&NetSimulator::receiveSide(), &NetSimulator::sendSide());
  EXPECT_FALSE(NetSimulator::receiveSide().isEnabled());
  EXPECT_FALSE(NetSimulator::sendSide().isEnabled());
  sim.setMode(true);
  EXPECT_TRUE(sim.isEnabled());
}

TEST_F(NetSimulatorTest, PassesThroughWithSenderAndMultiplexId) {
  attach(0, 0, 0, 0, 0);
  EXPECT_EQ(1u, socket.getReceiverCount());  // the simulator, not the recorder
  EXPECT_EQ(&socket, sim.getSocket());
  socket.feed(1);
  clock.advanceMs(30);
  socket.feed(2);
  auto sample = RS::allocateRecvSample(10);
  sample->writeData(0, "\x03", 1);
  sim.onDataReady(sample, "10.9.9.9", 6000, Nullable<uint16_t>(7));

  const auto got = recorder.got();
  ASSERT_EQ(3u, got.size());
  EXPECT_EQ(1, got[0].id);
  EXPECT_EQ("10.1.2.3", got[0].ip);
  EXPECT_EQ(5004, got[0].port);
  EXPECT_TRUE(got[0].multiplexId.isEmpty());
  EXPECT_EQ(2, got[1].id);
  EXPECT_EQ("10.9.9.9", got[2].ip);
  ASSERT_FALSE(got[2].multiplexId.isEmpty());
  EXPECT_EQ(7, got[2].multiplexId.value());
}

TEST_F(NetSimulatorTest, LossPatternAfterSkip) {
  attach(2, 50, 0, 0, 0);
  for (int i = 0; i < 120; ++i) socket.feed(uint8_t(i));
  const auto ids = recorder.ids();
  ASSERT_EQ(70u, ids.size());  // 20 skipped, then every other one
  for (int i = 0; i < 20; ++i) EXPECT_EQ(i, ids[i]);
  EXPECT_EQ(20, ids[20]);
  EXPECT_EQ(22, ids[21]);
}

TEST_F(NetSimulatorTest, DelayStageOnManualClock) {
  struct Case {
    int32_t window, hold;
    std::vector<size_t> deliveredAfterEach;  // one packet every 50 ms
  };
  const Case cases[] = {
      {0, 0, {1, 2, 3, 4, 5, 6, 7, 8}},
      {0, 200, {0, 0, 0, 0, 1, 2, 3, 4}},
      {100, 200, {1, 2, 2, 2, 2, 2, 4, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("window " + std::to_string(c.window) + " hold " + std::to_string(c.hold));
    NetSimulator local;
    Recorder rec;
    local.configure(0, 0, 0, c.window, c.hold);
    ASSERT_TRUE(local.registerSocket(&socket, &rec));
    const uint64_t start = clock.nowMs();
    for (size_t i = 0; i < c.deliveredAfterEach.size(); ++i) {
      socket.feed(uint8_t(i));
      EXPECT_EQ(c.deliveredAfterEach[i], rec.count()) << "after packet " << i;
      clock.advanceMs(50);
    }
    // Delivered in order, stamped with the time they left the simulator.
    const auto got = rec.got();
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(i, got[i].id);
      EXPECT_GE(got[i].recvTime, start + 50 * i);
    }
    if (c.hold == 200 && c.window == 0) {
      EXPECT_EQ(start + 200, got[0].recvTime);
    }
    local.unregisterSocket(&socket, &rec);
  }
}

TEST_F(NetSimulatorTest, BandwidthBudgetAndBacklog) {
  // 80 000 bit/s: 1000 bytes per 100 ms; each packet counts 468 + 32 bytes.
  attach(0, 0, 80000, 0, 0);
  for (int i = 0; i < 30; ++i) socket.feed(uint8_t(i), 468);
  EXPECT_EQ(std::vector<uint8_t>({0, 1}), recorder.ids());
  // Over a second of backlog loses the oldest: 19 packets (9500 bytes) stay.
  EXPECT_EQ(19u, sim.getLimitedCount());

  clock.advanceMs(99);
  socket.feed(30, 468);
  EXPECT_EQ(2u, recorder.count());  // the period is not over; 11 was dropped
  clock.advanceMs(1);
  socket.feed(31, 468);
  EXPECT_EQ(std::vector<uint8_t>({0, 1, 12, 13}), recorder.ids());

  sim.configure(0, 0, 0, 0, 0);  // unlimited again: the backlog is dropped
  EXPECT_EQ(0u, sim.getLimitedCount());
  socket.feed(40, 468);
  EXPECT_EQ(40, recorder.ids().back());
}

TEST_F(NetSimulatorTest, IdleCreditIsAtMostOneSecond) {
  // 80 000 bit/s: one second is 10 000 bytes, 20 packets of 468 + 32.
  attach(0, 0, 80000, 0, 0);
  socket.feed(0, 468);
  socket.feed(1, 468);  // the period's budget is used up
  ASSERT_EQ(2u, recorder.count());

  clock.advanceMs(3600 * 1000);  // an hour without traffic
  for (int i = 0; i < 60; ++i) socket.feed(uint8_t(2 + i), 468);
  EXPECT_EQ(2u + 20u, recorder.count());
}

TEST_F(NetSimulatorTest, RegistrationFollowsReceivers) {
  attach(0, 0, 0, 0, 0);
  Recorder second;
  ASSERT_TRUE(sim.registerSocket(&socket, &second));
  EXPECT_EQ(1u, socket.getReceiverCount());
  socket.feed(1);
  EXPECT_EQ(1u, second.count());
  sim.unregisterSocket(&socket, &second);
  EXPECT_EQ(1u, socket.getReceiverCount());
  sim.unregisterSocket(&socket, &recorder);
  EXPECT_EQ(0u, socket.getReceiverCount());
  EXPECT_EQ(nullptr, sim.getSocket());
  socket.feed(2);
  EXPECT_EQ(1u, recorder.count());
  // Registering again (another socket is fine once all have left).
  FakeSocket other;
  ASSERT_TRUE(sim.registerSocket(&other, &recorder));
  EXPECT_EQ(&other, sim.getSocket());
  sim.unregisterSocket(&other, &recorder);
  EXPECT_EQ(0u, other.getReceiverCount());
}

TEST_F(NetSimulatorTest, SecondSocketKeepsItsReceiver) {
  attach(0, 0, 0, 0, 0);
  FakeSocket other;
  Recorder second;
  EXPECT_DEBUG_DEATH(sim.registerSocket(&other, &second), "");
#ifdef NDEBUG
  // Not behind the simulator (it would get the first socket's data): on its
  // own socket, which it leaves again by the same call as ever.
  EXPECT_EQ(1u, other.getReceiverCount());
  EXPECT_EQ(1u, sim.getReceiverCount());
  other.feed(5);
  socket.feed(6);
  EXPECT_EQ(std::vector<uint8_t>({5}), second.ids());
  EXPECT_EQ(std::vector<uint8_t>({6}), recorder.ids());
  sim.unregisterSocket(&other, &second);
  EXPECT_EQ(0u, other.getReceiverCount());
  EXPECT_EQ(&socket, sim.getSocket());
#endif
}

// A receiver that takes others (or itself) out from inside its callback.
class Leaver : public Recorder {
 public:
  Leaver(NetSimulator* sim, FakeSocket* socket) : _sim(sim), _socket(socket) {}
  std::vector<SimReceiver*> toRemove;
  bool onDataReady(const SimSample& data, const std::string& fromIp, uint16_t fromPort,
                   const Nullable<uint16_t>& multiplexId) override {
    Recorder::onDataReady(data, fromIp, fromPort, multiplexId);
    for (SimReceiver* r : toRemove) _sim->unregisterSocket(_socket, r);
    toRemove.clear();
    return true;
  }

 private:
  NetSimulator* _sim;
  FakeSocket* _socket;
};

TEST_F(NetSimulatorTest, UnregisterFromInsideADelivery) {
  attach(0, 0, 0, 0, 0);
  Leaver leaver(&sim, &socket);
  ASSERT_TRUE(sim.registerSocket(&socket, &leaver));
  leaver.toRemove = {&recorder};
  socket.feed(1);
  const size_t recorderAfterFirst = recorder.count();
  EXPECT_LE(recorderAfterFirst, 1u);  // only if it came before the leaver
  socket.feed(2);
  EXPECT_EQ(recorderAfterFirst, recorder.count());
  EXPECT_EQ(2u, leaver.count());

  // The last receiver leaves while the socket is delivering to the
  // simulator: detaching must not wait for that delivery.
  leaver.toRemove = {&leaver};
  socket.feed(3);
  EXPECT_EQ(0u, socket.getReceiverCount());
  EXPECT_EQ(nullptr, sim.getSocket());
  socket.feed(4);
  EXPECT_EQ(3u, leaver.count());
}

// Counts calls made after its owner was told it had left.
class Guarded : public SimReceiver {
 public:
  bool onDataReady(const SimSample&, const std::string&, uint16_t, const Nullable<uint16_t>&) override {
    if (gone.load()) late.fetch_add(1);
    calls.fetch_add(1);
    return true;
  }
  std::atomic<bool> gone{false};
  std::atomic<int> calls{0};
  static std::atomic<int> late;
};
std::atomic<int> Guarded::late{0};

TEST_F(NetSimulatorTest, UnregisterWhileDelivering) {
  attach(0, 0, 0, 0, 0);  // keeps the simulator attached between rounds
  std::atomic<bool> stop{false};
  std::thread feeder([&] {
    uint8_t id = 0;
    while (!stop.load()) socket.feed(id++);
  });
  for (int round = 0; round < 200; ++round) {
    auto guarded = std::make_unique<Guarded>();
    ASSERT_TRUE(sim.registerSocket(&socket, guarded.get()));
    ASSERT_TRUE(KZPLAT::test::waitUntil([&] { return guarded->calls.load() > 0; }));
    sim.unregisterSocket(&socket, guarded.get());
    guarded->gone = true;
    guarded.reset();  // a late call would also be a use after free
    if (round % 50 == 0) {
      // The last receiver leaves, and comes back, under traffic.
      sim.unregisterSocket(&socket, &recorder);
      ASSERT_TRUE(sim.registerSocket(&socket, &recorder));
    }
  }
  stop = true;
  feeder.join();
  EXPECT_EQ(0, Guarded::late.load());
  EXPECT_EQ(1u, socket.getReceiverCount());
}

}  // namespace
