// The control message manager on the manual clock: two managers back to back
// through scripted, lossy links, and hand-made datagrams into one manager.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kzplat/src/Clock.h"
#include "kzplat/src/LogCapture.h"
#include "kzplat/tests/TestSupport.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/src/Message/IUDPMessageManagerCallback.h"
#include "media_engine/src/Message/StreamMessages.h"
#include "media_engine/src/Message/UDPMessageManager.h"
#include "media_engine/src/Message/UdpMessages.h"

namespace message_manager_test {

using KZMG::UDPMessageManager;
using KZMG::UdpMsgHeader;
using Bytes = std::vector<uint8_t>;
using SamplePtr = std::shared_ptr<KZPLAT::Sample>;

// Exercises UDPMessageManager through its callback interface and its log lines. An Endpoint owns
// the view from outside one manager: it records each datagram the manager sends, then passes it to
// the peer unless a drop rule takes it, and it records what the manager delivers. The fixture
// joins two managers crosswise, and time moves only through advance(), which steps the manual
// clock and then flushes both queues until no more datagrams appear. Tests of the receiving side
// cut endB's link and feed datagrams built by hand. Rosters of an exact size with predictable
// contents make fragment limits and misplaced bytes visible.
Bytes encode(KZMG::UDPMsgMessage& message) {
  Bytes bytes(static_cast<size_t>(message.size()));
  EXPECT_EQ(message.write(bytes.data(), bytes.size()), static_cast<int>(bytes.size()));
  return bytes;
}

// A roster whose encoding is exactly `size` bytes, its texts filled with a
// pattern that depends on `total`, so that a misplaced or lost byte shows.
KZMG::RosterMessage rosterOfSize(int size, uint32_t total, bool overwritable = true) {
  KZMG::RosterMessage roster;
  roster.total = total;
  roster._overwritable = overwritable;
  // An entry takes between 16 and 16 + 7 x 255 = 1801 bytes, since a text's length has to fit its
  // single length byte.
  constexpr int kEntryFixed = 16;  // 9 fixed bytes and 7 length bytes
  constexpr int kEntryMax = kEntryFixed + 7 * 255;
  // What is left for entries after the fields of an empty roster.
  int text = size - roster.size();
  // Rounded up to the fewest entries that can hold the rest. With 3000 bytes left this is 4800 /
  // 1801 = 2 entries, and 2968 bytes of text remain after their fixed parts.
  const int entries = (text + kEntryMax - 1) / kEntryMax;
  text -= kEntryFixed * entries;
  uint32_t seed = total * 7;
  for (int e = 0; e < entries; ++e) {
    KZME::RosterInfo info;
    info.pid = total * 1000 + static_cast<uint32_t>(e);
    // Splits evenly over the entries still to come, so the last one takes any remainder. In the
    // example both get 1484 characters: five full texts of 255, one of 209 and one empty.
    int left = text / (entries - e);
    text -= left;
    for (std::string* field :
         {&info.deviceType, &info.epid, &info.disName, &info.assoId, &info.hidRea, &info.alias, &info.multiGroupInfo}) {
      const int n = std::min(255, left);
      left -= n;
      // The seed runs on across fields and entries, so neighbouring pieces differ and a swapped
      // fragment cannot compare equal by accident of a restart.
      for (int k = 0; k < n; ++k) field->push_back(static_cast<char>('a' + (seed++ % 26)));
    }
    roster.rosters.push_back(info);
  }
  // Catches sizes that cannot be built: a remainder of 1 to 15 bytes is too small for even an
  // empty entry.
  EXPECT_EQ(roster.size(), size);
  return roster;
}

// What a roster delivery carried (message objects are kept on the stack only).
struct RosterCopy {
  uint32_t total;
  std::vector<KZME::RosterInfo> rosters;
};

// The _overwritable flag is not compared. The lossy-link test depends on that: it sends rosters
// with the flag off and compares them with ones rebuilt using the default.
bool sameRoster(const RosterCopy& received, const KZMG::RosterMessage& sent) {
  return received.total == sent.total && received.rosters == sent.rosters;
}

// Builds the 4-byte header followed by the body. Nothing ties the arguments together, so tests can
// make stray indexes, missing last bits and acknowledgements that no manager would send at that
// moment.
SamplePtr datagram(int type, uint16_t msgId, int index, bool last, const Bytes& body, bool ack = false) {
  UdpMsgHeader header;
  header.type = static_cast<uint8_t>(type);
  header.msgId = msgId;
  header.fragIndex = static_cast<uint16_t>(index);
  header.lastFragment = last;
  header.ack = ack;
  SamplePtr sample = UDPMessageManager::makeDatagram(static_cast<uint32_t>(4 + body.size()));
  EXPECT_EQ(header.write(sample->getData(), sample->getSize()), 4);
  // The used size has to cover the header before the body is written at offset 4.
  EXPECT_TRUE(sample->setUsedSize(4));
  if (!body.empty()) {
    EXPECT_TRUE(sample->writeData(4, body.data(), static_cast<uint32_t>(body.size())));
  }
  return sample;
}

// Fragment `index` of a body cut as a sender cuts it.
SamplePtr fragmentOf(int type, uint16_t msgId, const Bytes& body, int index) {
  // The division plus one means a body of an exact multiple ends on an empty fragment: 1200 bytes
  // give 2 fragments, 3000 give 3. The last fragment is thus always shorter than a full one. The
  // index must be below this count, or the range taken below would start past the body.
  const size_t count = body.size() / UDPMessageManager::kFragmentBodySize + 1;
  const size_t from = static_cast<size_t>(index) * UDPMessageManager::kFragmentBodySize;
  const size_t to = std::min(body.size(), from + UDPMessageManager::kFragmentBodySize);
  return datagram(type, msgId, index, size_t(index) + 1 == count, Bytes(body.begin() + from, body.begin() + to));
}

// A record of one outgoing datagram: size includes the header, and atMs is the manual clock's time
// where a test has installed one.
struct Sent {
  UdpMsgHeader header;
  uint32_t size;
  uint64_t atMs;
  SamplePtr sample;
};

struct Delivery {
  int type;
  uint32_t tag;  // roster total, or the message's leading value
  bool operator==(const Delivery& o) const { return type == o.type && tag == o.tag; }
};

// One side's owner: records what its manager sends and delivers, and
// forwards each datagram to the peer manager unless the drop rule takes it.
class Endpoint : public KZMG::IUDPMessageManagerCallback {
 public:
  using DropRule = std::function<bool(const UdpMsgHeader&)>;

  // The pointer is not owned. Null cuts the link: datagrams are still recorded but go nowhere.
  void connect(UDPMessageManager* peer) {
    std::lock_guard<std::mutex> lock(_mutex);
    _peer = peer;
  }
  // A null rule lets everything through again. The rule runs with the mutex held, so it must not
  // call back into this endpoint.
  void setDropRule(DropRule rule) {
    std::lock_guard<std::mutex> lock(_mutex);
    _drop = std::move(rule);
  }
  std::vector<Sent> sent() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _sent;
  }
  // Filters a copy taken by sent(). It must not lock the mutex itself, because sent() does and
  // std::mutex cannot be locked twice by one thread.
  std::vector<Sent> sentData() const {
    std::vector<Sent> data;
    for (const Sent& s : sent()) {
      if (!s.header.ack) data.push_back(s);
    }
    return data;
  }
  std::vector<Sent> sentAcks() const {
    std::vector<Sent> acks;
    for (const Sent& s : sent()) {
      if (s.header.ack) acks.push_back(s);
    }
    return acks;
  }
  // Spares settle() from copying the whole list twice per round.
  size_t sentCount() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _sent.size();
  }
  std::vector<Delivery> deliveries() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _deliveries;
  }
  std::vector<RosterCopy> rosters() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _rosters;
  }
  std::vector<uint32_t> rosterTotals() const {
    std::vector<uint32_t> totals;
    for (const Delivery& d : deliveries()) {
      if (d.type == KZMG::kUdpMsgRoster) totals.push_back(d.tag);
    }
    return totals;
  }
  // Forgets the recordings only; the peer and the drop rule stay in force.
  void clear() {
    std::lock_guard<std::mutex> lock(_mutex);
    _sent.clear();
    _deliveries.clear();
    _rosters.clear();
  }

  void onSendData(const SamplePtr& sample) override {
    UdpMsgHeader header;
    EXPECT_GE(header.read(sample->getData(), sample->getUsedSize()), 4);
    UDPMessageManager* forward = nullptr;
    {
      std::lock_guard<std::mutex> lock(_mutex);
      // Recorded before the drop rule is asked, so sent() also lists datagrams the link loses.
      _sent.push_back({header, sample->getUsedSize(), KZPLAT::currentTimeMs(), sample});
      // The rule is asked once per datagram while a peer is connected, which lets rules count
      // calls to lose every second or third one.
      if (_peer && !(_drop && _drop(header))) forward = _peer;
    }
    // Called after the lock is released. If handling the datagram led back to this endpoint on the
    // same thread, a held lock would deadlock.
    if (forward) forward->onDataReceived(sample);
  }
  void onRosterReceived(const KZMG::RosterMessage& m) override {
    // record() takes the lock itself and so has to finish before the lock below is taken.
    record(KZMG::kUdpMsgRoster, m.total);
    std::lock_guard<std::mutex> lock(_mutex);
    _rosters.push_back({m.total, m.rosters});
  }
  void onBulkRosterReceived(const KZMG::BulkRosterMessage& m) override { record(KZMG::kUdpMsgBulkRoster, m.total); }
  void receiveMcuStreamRequest(const KZMG::MCUVideoRequestMessage& m) override {
    record(KZMG::kUdpMsgMcuVideoRequest, m.value16);
  }
  void onConfParamReceived(const KZMG::ConfParamNotifMessage& m) override {
    record(KZMG::kUdpMsgConfParamNotif, m.param.value1);
  }
  void onBroadcastReceived(const KZMG::BroadcastMessage& m) override { record(KZMG::kUdpMsgBroadcast, m.value); }
  void onSetSessionResourceReceived(const KZMG::SetSessionResourceMessage& m) override {
    record(KZMG::kUdpMsgSetSessionResource, m.resource.sessionId);
  }
  void onUnicastReceived(const KZMG::UnicastMessage& m) override { record(KZMG::kUdpMsgUnicast, m.value); }
  void onResetMsgSeqReceived(const KZMG::ResetMsgSeqMessage& m) override { record(KZMG::kUdpMsgResetMsgSeq, m.value); }

 private:
  void record(int type, uint32_t tag) {
    std::lock_guard<std::mutex> lock(_mutex);
    _deliveries.push_back({type, tag});
  }

  mutable std::mutex _mutex;
  UDPMessageManager* _peer = nullptr;
  DropRule _drop;
  std::vector<Sent> _sent;
  std::vector<Delivery> _deliveries;
  std::vector<RosterCopy> _rosters;
};

class UdpMessageManagerTest : public ::testing::Test {
 protected:
  // Crosswise: endA is the owner of manager a and forwards to b, endB the other way round.
  void SetUp() override {
    endA.connect(&b);
    endB.connect(&a);
  }
  void TearDown() override {
    // Neither queue may forward into a manager that is already gone.
    a.stop();
    b.stop();
  }

  // Runs both queues until a round moves no datagram.
  void settle() {
    // The round limit turns an endless exchange, such as two sides answering each other's
    // acknowledgements, into a failure instead of a hang.
    for (int round = 0; round < 200; ++round) {
      const size_t before = endA.sentCount() + endB.sentCount();
      a.flushForTest();
      b.flushForTest();
      // Flushing a may give b work and the reverse, so one pass is not enough; an unchanged total
      // means that neither side sent anything in this round.
      if (endA.sentCount() + endB.sentCount() == before) return;
    }
    ADD_FAILURE() << "the managers never went quiet";
  }
  // Moves time in one step. Tests that expect several resend passes call this once per interval.
  void advance(uint64_t ms) {
    clock.advanceMs(ms);
    settle();
  }
  // Bypasses endA, so neither its drop rule nor its recordings are involved.
  void injectIntoB(const SamplePtr& sample) {
    b.onDataReceived(sample);
    b.flushForTest();
  }

  KZPLAT::ManualClock clock;  // installed before the queues start, gone after they stop
  KZPLAT::LogCapture log;
  Endpoint endA;
  Endpoint endB;
  // Declared after the endpoints they point to, so they are destroyed before them.
  UDPMessageManager a{&endA};
  UDPMessageManager b{&endB};
};

// ---- the receiving side, fed by hand ----

struct Step {
  char op;  // 'F' fragment of message `id`, 'S' stray fragment (no last bit), 'R' reset the receive status
  uint16_t id;
  int index;
};

// The ids in the steps double as roster totals, so the delivered list can be compared directly
// with rosterTotals().
struct ReceiveCase {
  const char* name;
  int size;  // body bytes of every message (a roster whose total is its id)
  std::vector<Step> steps;
  std::vector<uint32_t> delivered;  // ids, in order
  const char* logged;               // a line that must appear, or null
};

TEST_F(UdpMessageManagerTest, ReceiveTable) {
  // After delivering an id the session expects the next one, which is the cur in the logged lines:
  // delivering 9 moves it to 10, and a late fragment of 8 is then old. Age is judged around the
  // 16-bit wrap, since 0 follows 65535 and a further 65535 counts as old although the number is
  // larger.
  const std::vector<ReceiveCase> cases = {
      {"3000 bytes in order", 3000, {{'F', 1, 0}, {'F', 1, 1}, {'F', 1, 2}}, {1}, nullptr},
      {"3000 bytes reversed", 3000, {{'F', 1, 2}, {'F', 1, 1}, {'F', 1, 0}}, {1}, nullptr},
      {"3000 bytes middle first", 3000, {{'F', 1, 1}, {'F', 1, 2}, {'F', 1, 0}}, {1}, nullptr},
      {"1200 bytes end on an empty fragment", 1200, {{'F', 1, 0}, {'F', 1, 1}}, {1}, nullptr},
      {"duplicates stored once", 3000, {{'F', 1, 0}, {'F', 1, 0}, {'F', 1, 2}, {'F', 1, 1}, {'F', 1, 2}}, {1}, nullptr},
      {"late copy of a delivered id", 100, {{'F', 7, 0}, {'F', 7, 0}}, {7}, "recv old udp msg idx=7, cur=8"},
      {"newer id abandons a partial one",
       3000,
       {{'F', 8, 0}, {'F', 8, 1}, {'F', 9, 0}, {'F', 9, 1}, {'F', 9, 2}, {'F', 8, 2}},
       {9},
       "recv old udp msg idx=8, cur=10"},
      {"lower id is old", 100, {{'F', 5, 0}, {'F', 2, 0}}, {5}, "recv old udp msg idx=2, cur=6"},
      {"reset status accepts a lower id",
       100,
       {{'F', 5, 0}, {'R', 0, 0}, {'F', 2, 0}, {'F', 3, 0}},
       {5, 2, 3},
       "reset udp msg recv seq"},
      {"ids wrap", 100, {{'F', 65535, 0}, {'F', 0, 0}, {'F', 65535, 0}}, {65535, 0}, "recv old udp msg idx=65535"},
      // A stray index at or past the announced end never stands in for a
      // missing fragment.
      {"stray after the last fragment",
       3000,
       {{'F', 1, 2}, {'S', 1, 3}, {'S', 1, 200}, {'F', 1, 0}, {'F', 1, 1}},
       {1},
       nullptr},
      {"stray before the last fragment", 3000, {{'S', 1, 5}, {'F', 1, 2}, {'F', 1, 1}, {'F', 1, 0}}, {1}, nullptr},
  };
  // Keeps the acknowledgements of the hand-fed managers from reaching a, which never sent
  // anything.
  endB.connect(nullptr);
  for (const ReceiveCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new manager per row, so that no expected id carries over from the row before.
    UDPMessageManager receiver(&endB);
    endB.clear();
    log.clear();
    std::vector<std::pair<uint16_t, int>> acked;
    for (const Step& step : c.steps) {
      SamplePtr sample;
      if (step.op == 'R') {
        receiver.resetRecvStatus();
      } else if (step.op == 'S') {
        sample = datagram(KZMG::kUdpMsgRoster, step.id, step.index, false, Bytes(10, 0xEE));
      } else {
        // Built anew for each step. The contents depend only on size and id, so fragments cut from
        // separate builds still fit together.
        KZMG::RosterMessage roster = rosterOfSize(c.size, step.id);
        sample = fragmentOf(KZMG::kUdpMsgRoster, step.id, encode(roster), step.index);
      }
      // A reset step sends no datagram and therefore expects no acknowledgement.
      if (sample) {
        receiver.onDataReceived(sample);
        acked.emplace_back(step.id, step.index);
      }
      // Flushed after each step, so that a reset takes effect between the datagrams around it and
      // not ahead of queued ones.
      receiver.flushForTest();
    }
    receiver.stop();

    EXPECT_EQ(endB.rosterTotals(), c.delivered);
    const std::vector<RosterCopy> rosters = endB.rosters();
    for (size_t i = 0; i < rosters.size() && i < c.delivered.size(); ++i) {
      // The totals alone would not reveal fragments joined in the wrong order; this compares the
      // contents.
      EXPECT_TRUE(sameRoster(rosters[i], rosterOfSize(c.size, c.delivered[i]))) << "roster " << i;
    }
    // Every data fragment is acknowledged, stale, duplicate and stray alike.
    std::vector<std::pair<uint16_t, int>> acks;
    for (const Sent& s : endB.sentAcks()) {
      // An acknowledgement is a bare header that repeats the type, id and index of the fragment it
      // answers.
      EXPECT_EQ(s.size, 4u);
      EXPECT_EQ(s.header.type, KZMG::kUdpMsgRoster);
      acks.emplace_back(s.header.msgId, s.header.fragIndex);
    }
    EXPECT_EQ(acks, acked);
    EXPECT_TRUE(endB.sentData().empty());
    if (c.logged) {
      EXPECT_TRUE(log.contains(c.logged)) << c.logged;
    }
  }
}

// Which types are reported, which are only assembled, which only
// acknowledged; a body that does not decode is dropped.
TEST_F(UdpMessageManagerTest, TypesAreReportedAssembledOrOnlyAcknowledged) {
  // Gives each reported type a body whose leading value is different, so that a delivery routed to
  // the wrong callback shows in its tag.
  auto validBody = [](int type) -> Bytes {
    switch (type) {
      case KZMG::kUdpMsgRoster: {
        KZMG::RosterMessage m = rosterOfSize(60, 40);
        return encode(m);
      }
      case KZMG::kUdpMsgResetMsgSeq: {
        KZMG::ResetMsgSeqMessage m;
        m.value = 1;
        return encode(m);
      }
      case KZMG::kUdpMsgMcuVideoRequest: {
        KZMG::MCUVideoRequestMessage m;
        m.value16 = 49;
        return encode(m);
      }
      case KZMG::kUdpMsgConfParamNotif: {
        KZMG::ConfParamNotifMessage m;
        m.param.value1 = 410;
        return encode(m);
      }
      case KZMG::kUdpMsgBroadcast: {
        KZMG::BroadcastMessage m;
        m.msg = "all";
        m.value = 14;
        return encode(m);
      }
      case KZMG::kUdpMsgUnicast: {
        KZMG::UnicastMessage m;
        m.value = 17;
        m.shortText = "s";
        m.longText = "l";
        return encode(m);
      }
      case KZMG::kUdpMsgSetSessionResource: {
        KZMG::SetSessionResourceMessage m;
        m.resource.sessionId = 22;
        return encode(m);
      }
      case KZMG::kUdpMsgBulkRoster: {
        KZMG::BulkRosterMessage m;
        m.total = 25;
        m.added.push_back(rosterOfSize(60, 3).rosters[0]);
        return encode(m);
      }
      default:
        return Bytes{0x00, 0x01, 0x02};
    }
  };
  // Type and expected tag; the tags match the values set in validBody above. Types not listed must
  // produce no delivery.
  const std::vector<std::pair<int, uint32_t>> reported = {{0, 40},  {3, 1},   {9, 49},  {10, 410},
                                                          {14, 14}, {17, 17}, {22, 22}, {25, 25}};
  endB.connect(nullptr);
  for (int type = 0; type < 32; ++type) {
    SCOPED_TRACE("type " + std::to_string(type));
    endB.clear();
    log.clear();
    const SamplePtr copy = datagram(type, 1, 0, true, validBody(type));
    // Sent twice with the same id: the copy must be acknowledged again but not delivered again.
    injectIntoB(copy);
    injectIntoB(copy);

    const auto it = std::find_if(reported.begin(), reported.end(), [&](const auto& r) { return r.first == type; });
    const std::vector<Delivery> expected =
        it == reported.end() ? std::vector<Delivery>{} : std::vector<Delivery>{{type, it->second}};
    EXPECT_EQ(endB.deliveries(), expected);
    const std::vector<Sent> acks = endB.sentAcks();
    ASSERT_EQ(acks.size(), 2u);
    for (const Sent& ack : acks) {
      EXPECT_EQ(ack.header.type, type);
      EXPECT_EQ(ack.header.msgId, 1);
      EXPECT_EQ(ack.header.fragIndex, 0);
    }
    if (type < UDPMessageManager::kSessionCount) {
      // Assembled: the session moved past the id, so the copy is old.
      EXPECT_EQ(log.count("recv old udp msg idx=1, cur=2"), 1u);
    } else {
      // Both copies are reported as unknown, because no session exists to remember the id.
      EXPECT_EQ(log.count("drop unkonw udp msg type " + std::to_string(type)), 2u);
      EXPECT_FALSE(log.contains("recv udp msg"));
      // An acknowledgement of an unknown type is not answered: two managers
      // would otherwise acknowledge each other's acknowledgements for ever.
      endB.clear();
      injectIntoB(datagram(type, 1, 0, true, Bytes{}, true));
      EXPECT_TRUE(endB.sent().empty());
    }
  }

  endB.clear();
  injectIntoB(datagram(KZMG::kUdpMsgRoster, 2, 0, true, Bytes{0x00, 0x01}));  // a roster cut short
  EXPECT_TRUE(endB.deliveries().empty());
  // Acknowledged although it does not decode: the answer confirms receipt of the fragment, so the
  // sender stops repeating a body that could never be read.
  EXPECT_EQ(endB.sentAcks().size(), 1u);
}

// A peer cannot make a receive session keep more than its bound: the message
// is abandoned and its later fragments count as old.
TEST_F(UdpMessageManagerTest, ReceivedBodyIsBounded) {
  endB.connect(nullptr);
  const Bytes big(8000, 0x11);
  // 1048576 / 8000 is 131, so 131 fragments fit and the next one goes over the bound. Large bodies
  // are needed here: 256 fragments of the sender's 1200 bytes reach only 307200.
  const int fit = UDPMessageManager::kMaxReceivedBodySize / 8000;
  // Runs up to and including fit, which makes 132 fragments; the last of them causes the message
  // to be abandoned.
  for (int i = 0; i <= fit; ++i) b.onDataReceived(datagram(KZMG::kUdpMsgRoster, 3, i, false, big));
  injectIntoB(datagram(KZMG::kUdpMsgRoster, 3, fit + 1, true, big));
  EXPECT_TRUE(log.contains("drop udp msg type 0 msgId 3, body over 1048576 bytes"));
  EXPECT_TRUE(log.contains("recv old udp msg idx=3, cur=4"));
  // The 132 fragments above and the late one, 133 in all: dropping the body does not stop the
  // acknowledgements.
  EXPECT_EQ(endB.sentAcks().size(), size_t(fit) + 2);
  EXPECT_TRUE(endB.deliveries().empty());
}

// A flood while "udpMsg" is busy queues no more than the bound; the rest
// are dropped, counted and reported once.
TEST(UdpMessageManagerFloodTest, AFloodWaitsInABoundedQueue) {
  class BusyEndpoint : public Endpoint {
   public:
    void onUnicastReceived(const KZMG::UnicastMessage& m) override {
      // Holds the manager's thread inside the delivery until the test opens the gate, so nothing
      // is taken from the queue during the flood.
      busy.pass();
      Endpoint::onUnicastReceived(m);
    }
    KZPLAT::test::Gate busy;
  };
  KZPLAT::LogCapture log;
  BusyEndpoint owner;
  UDPMessageManager manager(&owner);
  KZMG::UnicastMessage unicast;
  manager.onDataReceived(datagram(KZMG::kUdpMsgUnicast, 0, 0, true, encode(unicast)));
  // The unicast has to be out of the queue before the flood starts; otherwise it would take up a
  // place and the exact counts below would not hold.
  ASSERT_TRUE(owner.busy.waitEntered());
  // Acknowledges a message this manager never sent, so working off the queue later causes no
  // traffic.
  const SamplePtr ack = datagram(KZMG::kUdpMsgRoster, 9, 0, true, {}, true);
  constexpr uint32_t kFlood = 4 * UDPMessageManager::kMaxQueuedDatagrams;
  for (uint32_t i = 0; i < kFlood; ++i) manager.onDataReceived(ack);
  EXPECT_EQ(manager.getQueuedDatagrams(), UDPMessageManager::kMaxQueuedDatagrams);
  // With four times the bound sent, three quarters are dropped.
  EXPECT_EQ(manager.getDroppedDatagrams(), kFlood - UDPMessageManager::kMaxQueuedDatagrams);
  owner.busy.open();
  manager.flushForTest();
  EXPECT_EQ(manager.getQueuedDatagrams(), 0u);
  EXPECT_TRUE(log.contains("udp msg datagrams dropped, queue full"));
  manager.stop();
}

// ---- two managers back to back ----

struct FragmentCase {
  int size;
  std::vector<uint32_t> datagramSizes;  // empty: refused
};

TEST_F(UdpMessageManagerTest, FragmentsAndRefusesWhatTheIndexCannotCarry) {
  // 256 x 1200 - 1 bytes fill 255 fragments and leave 1199 bytes for the last, which makes 1203
  // with the header. One byte more would need an additional empty fragment.
  std::vector<uint32_t> largest(256, 1204);
  largest.back() = 1203;
  const std::vector<FragmentCase> cases = {
      {100, {104}},
      {1200, {1204, 4}},
      {3000, {1204, 1204, 604}},
      {256 * 1200 - 1, largest},  // index 255, the last the header can carry
      {256 * 1200, {}},           // would need index 256
  };
  uint32_t total = 0;
  for (const FragmentCase& c : cases) {
    SCOPED_TRACE(c.size);
    endA.clear();
    endB.clear();
    log.clear();
    KZMG::RosterMessage roster = rosterOfSize(c.size, ++total);
    a.sendMessage(roster);
    settle();

    std::vector<uint32_t> sizes;
    const std::vector<Sent> data = endA.sentData();
    // Fragments go out in index order, and the last bit is set on the final one only.
    for (size_t i = 0; i < data.size(); ++i) {
      sizes.push_back(data[i].size);
      EXPECT_EQ(data[i].header.fragIndex, i);
      EXPECT_EQ(data[i].header.lastFragment, i + 1 == data.size());
      EXPECT_EQ(data[i].header.type, KZMG::kUdpMsgRoster);
    }
    EXPECT_EQ(sizes, c.datagramSizes);
    if (c.datagramSizes.empty()) {
      EXPECT_TRUE(log.contains("udp msg type 0 size 307200 needs more than 256 fragments, not sent"));
      EXPECT_TRUE(endB.deliveries().empty());
      // A refused message is only logged; there is no roster or resend to examine.
      continue;
    }
    ASSERT_EQ(endB.rosters().size(), 1u);
    EXPECT_TRUE(sameRoster(endB.rosters()[0], roster));
    // Everything was acknowledged: nothing goes out again.
    advance(UDPMessageManager::kResendIntervalMs * 3);
    EXPECT_EQ(endA.sentData().size(), data.size());
  }
}

TEST_F(UdpMessageManagerTest, LossyLinkDeliversEveryMessageOnceAndInOrder) {
  // The counters live inside the stored rules: every third datagram from a and every second one
  // from b is lost, so data and acknowledgements both have to be repeated.
  endA.setDropRule([n = 0](const UdpMsgHeader&) mutable { return ++n % 3 == 0; });
  endB.setDropRule([n = 0](const UdpMsgHeader&) mutable { return ++n % 2 == 0; });
  const int sizes[] = {100, 3000, 1200, 2500, 40, 5000, 1199, 1201, 700, 3600};
  for (uint32_t i = 0; i < 10; ++i) {
    // Not overwritable, so a later roster does not throw out the ones still waiting.
    KZMG::RosterMessage roster = rosterOfSize(sizes[i], i + 1, false);
    a.sendMessage(roster);
  }
  KZMG::BroadcastMessage broadcast;
  broadcast.msg = "to everyone";
  broadcast.value = 77;
  broadcast._overwritable = false;
  a.sendMessage(broadcast);
  settle();
  // Stops as soon as the ten rosters and the broadcast have arrived; the step limit ends the loop
  // if one never does.
  for (int step = 0; step < 300 && endB.deliveries().size() < 11; ++step) advance(UDPMessageManager::kResendIntervalMs);

  EXPECT_EQ(endB.rosterTotals(), (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  const std::vector<RosterCopy> rosters = endB.rosters();
  for (size_t i = 0; i < rosters.size() && i < 10; ++i) {
    EXPECT_TRUE(sameRoster(rosters[i], rosterOfSize(sizes[i], uint32_t(i) + 1))) << i;
  }
  const std::vector<Delivery> deliveries = endB.deliveries();
  // Only the number of broadcasts is checked, not their place among the rosters.
  EXPECT_EQ(std::count(deliveries.begin(), deliveries.end(), Delivery{KZMG::kUdpMsgBroadcast, 77}), 1);
}

TEST_F(UdpMessageManagerTest, UnansweredMessageIsSent102TimesThenTheNextStarts) {
  endA.setDropRule([](const UdpMsgHeader&) { return true; });
  KZMG::RosterMessage first = rosterOfSize(100, 1, false);
  KZMG::RosterMessage second = rosterOfSize(100, 2, false);
  a.sendMessage(first);
  a.sendMessage(second);
  settle();
  // The first transmission happened in settle(), and these 101 passes add one each, which gives
  // 102.
  for (int pass = 0; pass < 101; ++pass) advance(UDPMessageManager::kResendIntervalMs);

  std::vector<Sent> data = endA.sentData();
  ASSERT_EQ(data.size(), 102u);
  for (size_t i = 0; i < data.size(); ++i) {
    EXPECT_EQ(data[i].header.msgId, 1);
    if (i > 0) {
      EXPECT_EQ(data[i].atMs - data[i - 1].atMs, UDPMessageManager::kResendIntervalMs);
    }
  }
  EXPECT_FALSE(log.contains("upd msg exceed max trans times"));
  EXPECT_TRUE(log.contains("upd msg retrans 101 times for type 0"));

  // Opened just before the pass that gives up on the first message, so the second one gets through
  // on its first transmission.
  endA.setDropRule(nullptr);
  advance(UDPMessageManager::kResendIntervalMs);
  EXPECT_TRUE(log.contains("upd msg exceed max trans times for type 0"));
  data = endA.sentData();
  ASSERT_EQ(data.size(), 103u);
  EXPECT_EQ(data.back().header.msgId, 2);
  // The first roster is lost for good; the receiver takes id 2 without having seen id 1.
  EXPECT_EQ(endB.rosterTotals(), std::vector<uint32_t>{2});
}

TEST_F(UdpMessageManagerTest, OverwritingMessageDiscardsTheWaitingOnesAndStaysReliable) {
  endA.setDropRule([](const UdpMsgHeader&) { return true; });
  for (uint32_t total = 1; total <= 3; ++total) {
    KZMG::RosterMessage queued = rosterOfSize(100, total, false);
    a.sendMessage(queued);
  }
  KZMG::RosterMessage overwriting = rosterOfSize(100, 4, true);
  a.sendMessage(overwriting);
  settle();
  // Out at once, without waiting for the one in flight.
  std::vector<Sent> data = endA.sentData();
  ASSERT_EQ(data.size(), 2u);
  EXPECT_EQ(data[0].header.msgId, 1);
  // The overwriting roster was the fourth one queued but carries id 2, so discarded messages use
  // up no id and the receiver sees no gap from them.
  EXPECT_EQ(data[1].header.msgId, 2);

  endA.setDropRule(nullptr);
  advance(UDPMessageManager::kResendIntervalMs);  // its first copy was lost
  // Long enough to show that neither the abandoned id 1 nor the acknowledged id 2 is sent again;
  // the total stays at three datagrams.
  for (int i = 0; i < 20; ++i) advance(UDPMessageManager::kResendIntervalMs);
  EXPECT_EQ(endB.rosterTotals(), std::vector<uint32_t>{4});
  data = endA.sentData();
  ASSERT_EQ(data.size(), 3u);
  EXPECT_EQ(data[2].header.msgId, 2);
}

TEST_F(UdpMessageManagerTest, FullWaitingRingDropsItsOldest) {
  endA.setDropRule([](const UdpMsgHeader&) { return true; });
  // One more than the ring holds. The twenty-first pushes out total 1, so totals 2 to 21 remain
  // and arrive in order.
  for (uint32_t total = 1; total <= 21; ++total) {
    KZMG::RosterMessage roster = rosterOfSize(100, total, false);
    a.sendMessage(roster);
  }
  settle();
  EXPECT_TRUE(log.contains("none overwritable msg queue full, drop msg type=0"));
  endA.setDropRule(nullptr);
  for (int step = 0; step < 100 && endB.deliveries().size() < 20; ++step) advance(UDPMessageManager::kResendIntervalMs);
  std::vector<uint32_t> expected;
  for (uint32_t total = 2; total <= 21; ++total) expected.push_back(total);
  EXPECT_EQ(endB.rosterTotals(), expected);
}

// An acknowledgement counts only for the message it names: one with a newer
// id must not end the message in flight.
TEST_F(UdpMessageManagerTest, AcknowledgementOfAnotherIdDoesNotCount) {
  // Without a peer no real acknowledgement comes back, so a sees only the ones made below.
  endA.connect(nullptr);
  KZMG::RosterMessage roster = rosterOfSize(3000, 1);
  a.sendMessage(roster);
  settle();
  ASSERT_EQ(endA.sentData().size(), 3u);
  // Acknowledgements reach A before its next resend pass.
  auto acknowledge = [&](uint16_t msgId, std::vector<int> indexes) {
    // Index 2 is the last fragment of the 3000-byte body, so its acknowledgement carries the last
    // bit as well.
    for (int index : indexes) a.onDataReceived(datagram(KZMG::kUdpMsgRoster, msgId, index, index == 2, {}, true));
    a.flushForTest();
  };

  acknowledge(2, {0, 1, 2});
  advance(UDPMessageManager::kResendIntervalMs);
  EXPECT_EQ(endA.sentData().size(), 6u);  // all three resent

  acknowledge(1, {1});
  advance(UDPMessageManager::kResendIntervalMs);
  // Fragment 1 is done, so the pass repeats 0 and 2 and the total goes from 6 to 8.
  EXPECT_EQ(endA.sentData().size(), 8u);  // the two unacknowledged ones

  acknowledge(1, {0, 2});
  // Acknowledgements add up over several passes: with 1 answered earlier and 0 and 2 now, the
  // message is complete and three more intervals send nothing.
  advance(UDPMessageManager::kResendIntervalMs * 3);
  EXPECT_EQ(endA.sentData().size(), 8u);
}

TEST_F(UdpMessageManagerTest, DatagramsCarryTheSampleDescription) {
  // Set before sending, to a value that can be told apart from the manual clock's own count,
  // because pts_ms is expected to hold wall time.
  clock.setWallTimeMs(1700000000123ull);
  KZMG::RosterMessage roster = rosterOfSize(100, 1);
  a.sendMessage(roster);
  settle();
  const std::vector<Sent> sent = endA.sentData();
  ASSERT_FALSE(sent.empty());
  // Looks at one data datagram from a and one acknowledgement from b, since both kinds must carry
  // the description.
  for (const Sent& s : {sent.front(), endB.sentAcks().front()}) {
    const auto* param = s.sample->getParam<KZME::MESampleParam>();
    ASSERT_NE(param, nullptr);
    EXPECT_EQ(param->type, UDPMessageManager::kSampleType);
    EXPECT_EQ(param->pts_ms, 1700000000123ull);
  }
}

}  // namespace message_manager_test
