// The core in a closed loop with a link model: a sender that obeys the
// bitrate and the probe requests (padding to the probe's rate and marking
// its trains, as a conference server does), a bottleneck of capacity C with
// a drop-tail queue and optional random loss, and the receiver's cumulative
// statistics every 500 ms.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "dba/include/IDBA.h"
#include "dba/tests/DbaTestSupport.h"

namespace dba_closed_loop_test {

constexpr uint32_t kPacketBytes = 1200;
constexpr uint32_t kSmallPacketBytes = 200;
constexpr uint32_t kBaseRttMs = 40;

class Link : public dba_test::RecordingCallback {
 public:
  Link(double capacity, double randomLoss, uint32_t seed) : _capacity(capacity), _loss(randomLoss), _rng(seed) {
    _dba.reset(DBA::createDBA(this));
  }
  // The core reports to this object.
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // The sender's side of the callback: media at the bitrate, probes on top
  // of nothing (the probe bitrate replaces the media bitrate while it runs).
  void onBitrateChanged(uint32_t bitrate) override {
    RecordingCallback::onBitrateChanged(bitrate);
    _bitrate = bitrate;
  }
  void sendDBR(bool probe, uint32_t bitrate, uint32_t durationMs, bool flag) override {
    RecordingCallback::sendDBR(probe, bitrate, durationMs, flag);
    _probeRate = bitrate;
    _probeUntil = probe ? _now + durationMs : 0;
  }

  void setCapacity(double capacity) { _capacity = capacity; }
  // The link takes capacity ms into the next interval.
  void setCapacityIn(uint64_t ms, double capacity) {
    _capacityAt = _now + ms;
    _nextCapacity = capacity;
  }
  void setRandomLoss(double loss) { _loss = loss; }
  // The sender's media come to at most this much whatever the bitrate (its
  // encoder at its limit); 0: no ceiling. Probes still top them up.
  void setSendCeiling(double rate) { _ceiling = rate; }
  // The sender's media come to this share of the bitrate (a relay whose
  // limit toward the receiver is worked out from the estimate, and whose
  // streams fill it only in steps); 1: all of it. Probes still top them up.
  void setSendShare(double share) { _share = share; }
  // The sender pads for no probe (its machine too busy).
  void ignoreProbes(bool ignore) { _ignoreProbes = ignore; }
  // The queue holds this many bytes instead of 200 ms of the link (0: back
  // to that).
  void setQueueBytes(double bytes) { _queueBytes = bytes; }
  // What the sender sends whatever the bitrate (audio, which does not
  // follow the estimate).
  void setLeastRate(double rate) { _leastRate = rate; }
  void setMinBitrate(uint32_t min) { _dba->setMinBitrate(min); }
  // Each packet's measured queueing time also varies by up to this (a jittery path:
  // its queueing time reads above zero even on an idle link).
  void setJitterMs(uint32_t ms) { _jitterMs = ms; }
  // The receiving side reads at only share of the link's rate for ms (its
  // machine starved of CPU, or a relay on it seldom scheduled): what crosses
  // the link meanwhile waits, and what is left arrives at once when the stall
  // ends, late by as long as it waited. The link itself stays as wide as it
  // was.
  void stallDelivery(uint64_t ms, double share) {
    _heldUntil = _now + ms;
    _readShare = share;
  }
  // Starts over at bitrate, as a call's owner does.
  void restart(uint32_t bitrate) {
    _dba->reset(bitrate);
    _bitrate = bitrate;
  }
  // Stands in for a layout that follows the estimate: the floor rate is the
  // want of the shown layout (floors from the largest down), which steps
  // down one layout a second while the bitrate lies under its floor and
  // back up after 5 s at the larger one's floor.
  void followLayouts(std::vector<uint32_t> floors) {
    _layouts = std::move(floors);
    _layout = 0;
    _dba->setRateParam(_layouts[0]);
  }
  uint32_t floorRate() const { return _layouts.empty() ? 0 : _layouts[_layout]; }
  double capacity() const { return _capacity; }
  uint32_t bitrate() const { return _dba->getValue(); }
  uint64_t lost() const { return _stats.lostNum; }
  uint64_t received() const { return _stats.num; }
  uint64_t nowMs() const { return _now; }
  // Queueing delay a packet joining the queue now would see, ms.
  double queueDelayMs() const { return _queuedBytes * 8000.0 / _capacity; }
  // The longest queueing delay a packet joining the queue saw in the last
  // interval, ms.
  double peakQueueDelayMs() const { return _peakQueueMs; }
  // Mean queueing time of the packets received in the last interval.
  uint32_t lastIntervalQueueMs() const { return _lastIntervalQt; }

  // Runs 500 ms of traffic and one statistics step.
  void interval() {
    _peakQueueMs = 0;
    const uint64_t sizeBefore = _stats.size;
    // The server marks a train of the padding, and the receiver reports the
    // rate it arrived at (0 between probes): an interval the probe ran
    // through reports what crossed in it.
    bool probedThrough = _now < _probeUntil && !_ignoreProbes;
    for (int ms = 0; ms < 500; ++ms) {
      tick();
      _peakQueueMs = std::max(_peakQueueMs, queueDelayMs());
    }
    probedThrough = probedThrough && _now <= _probeUntil;
    _stats.dbr = probedThrough ? static_cast<uint32_t>((_stats.size - sizeBefore) * 16) : 0;
    _stats.time = _now;
    _stats.rtt = kBaseRttMs + static_cast<uint32_t>(queueDelayMs());
    const uint64_t qtNum = _stats.qtNum - _lastQtNum;
    _lastIntervalQt = qtNum == 0 ? 0 : static_cast<uint32_t>((_stats.qt - _lastQt) / qtNum);
    _lastQt = _stats.qt;
    _lastQtNum = _stats.qtNum;
    _dba->onReceiveStatistics(_stats);
    if (!_layouts.empty()) followEstimate();
  }

 private:
  struct Packet {
    uint64_t enqueuedMs;
    uint32_t bytes;
  };

  void followEstimate() {
    const uint32_t b = bitrate();
    _below = b < _layouts[_layout] ? _below + 1 : 0;
    _above = _layout > 0 && b >= _layouts[_layout - 1] ? _above + 1 : 0;
    if (_below >= 2 && _layout + 1 < _layouts.size()) {
      ++_layout;
      _below = 0;
    } else if (_above >= 10) {
      --_layout;
      _above = 0;
    } else {
      return;
    }
    _dba->setRateParam(_layouts[_layout]);
  }

  void receive(const Packet& p) {
    ++_stats.num;
    _stats.size += p.bytes;
    _stats.qt += _now - p.enqueuedMs + (_jitterMs ? _rng() % (_jitterMs + 1) : 0);
    ++_stats.qtNum;
  }

  void send(uint32_t bytes) {
    const double queueLimitBytes = _queueBytes > 0 ? _queueBytes : _capacity * 0.2 / 8;  // 200 ms
    if (_loss > 0 && _uniform(_rng) < _loss) {
      ++_stats.lostNum;
    } else if (_queuedBytes + bytes > queueLimitBytes) {
      ++_stats.lostNum;
    } else {
      _queue.push_back({_now, bytes});
      _queuedBytes += bytes;
    }
  }

  void tick() {
    ++_now;
    if (_capacityAt != 0 && _now >= _capacityAt) {
      _capacity = _nextCapacity;
      _capacityAt = 0;
    }
    const double media = _ceiling > 0 ? std::min(_share * _bitrate, _ceiling) : _share * _bitrate;
    const double rate = std::max(_now < _probeUntil && !_ignoreProbes ? double(_probeRate) : media, _leastRate);
    // The least rate goes in small packets, as audio does, the rest in
    // full ones.
    _toSend += (rate - _leastRate) / 1000.0;
    _toSendSmall += _leastRate / 1000.0;
    while (_toSend >= kPacketBytes * 8) {
      _toSend -= kPacketBytes * 8;
      send(kPacketBytes);
    }
    while (_toSendSmall >= kSmallPacketBytes * 8) {
      _toSendSmall -= kSmallPacketBytes * 8;
      send(kSmallPacketBytes);
    }
    _credit += _capacity / 1000.0;
    while (!_queue.empty() && _credit >= _queue.front().bytes * 8.0) {
      const Packet p = _queue.front();
      _queue.pop_front();
      _queuedBytes -= p.bytes;
      _credit -= p.bytes * 8.0;
      if (_now < _heldUntil) {
        _held.push_back(p);
      } else {
        receive(p);
      }
    }
    if (_now < _heldUntil) {
      _readCredit += _capacity * _readShare / 1000.0;
      while (!_held.empty() && _readCredit >= _held.front().bytes * 8.0) {
        _readCredit -= _held.front().bytes * 8.0;
        receive(_held.front());
        _held.pop_front();
      }
    } else {
      _readCredit = 0;
      for (const Packet& p : _held) receive(p);
      _held.clear();
    }
    // An idle link banks no capacity beyond one packet.
    if (_queue.empty() && _credit > kPacketBytes * 8.0) _credit = kPacketBytes * 8.0;
  }

  double _capacity;
  uint64_t _capacityAt = 0;
  double _nextCapacity = 0;
  double _queueBytes = 0;
  double _loss;
  std::mt19937 _rng;
  std::uniform_real_distribution<double> _uniform{0.0, 1.0};
  std::unique_ptr<DBA::IDBA> _dba;
  uint32_t _bitrate = 524288;
  double _leastRate = 0;
  double _ceiling = 0;
  double _share = 1;
  bool _ignoreProbes = false;
  uint32_t _jitterMs = 0;
  uint32_t _probeRate = 0;
  uint64_t _probeUntil = 0;
  uint64_t _now = 0;
  double _toSend = 0;
  double _toSendSmall = 0;
  double _credit = 0;
  std::deque<Packet> _queue;
  uint64_t _queuedBytes = 0;
  DBA::ReceiveStatistics _stats;
  uint64_t _lastQt = 0;
  uint64_t _lastQtNum = 0;
  uint32_t _lastIntervalQt = 0;
  double _peakQueueMs = 0;
  uint64_t _heldUntil = 0;
  std::deque<Packet> _held;
  double _readShare = 0;
  double _readCredit = 0;
  std::vector<uint32_t> _layouts;
  size_t _layout = 0;
  int _below = 0;
  int _above = 0;
};

struct Figures {
  double settleS = -1;       // first time the bitrate lies within 0.5..1.1 C
  double lowestUse = 0;      // lowest bitrate / C over the 60 s after settling
  double meanUse = 0;        // mean bitrate / C over the 60 s after settling
  double meanDelayMs = 0;    // mean queueing time over those 60 s
  double dropBelowS = -1;    // after C falls to a third: time until the bitrate is below it
  double drainedS = -1;      // ... and until the queue is nearly empty
  double recoverS = -1;      // after C returns: time until the bitrate is above 0.6 C
  double lostAfterReturn = 0;  // share of the packets lost in the 30 s after C returns
};

// Runs up to `intervals` steps; returns the seconds until done() held, or -1.
template <class Done>
double runUntil(Link& link, int intervals, Done done) {
  const uint64_t start = link.nowMs();
  for (int i = 0; i < intervals; ++i) {
    link.interval();
    if (done()) return (link.nowMs() - start) / 1000.0;
  }
  return -1;
}

Figures runScenario(double c, int settleIntervals, int recoverIntervals) {
  Figures f;
  Link link(c, 0, 1);
  f.settleS = runUntil(link, settleIntervals,
                       [&] { return link.bitrate() >= 0.5 * c && link.bitrate() <= 1.1 * c; });
  if (f.settleS < 0) return f;
  double use = 0, delay = 0;
  f.lowestUse = 1e9;
  for (int i = 0; i < 120; ++i) {
    link.interval();
    use += link.bitrate() / c;
    delay += link.lastIntervalQueueMs();
    f.lowestUse = std::min(f.lowestUse, link.bitrate() / c);
  }
  f.meanUse = use / 120;
  f.meanDelayMs = delay / 120;

  link.setCapacity(c / 3);
  // The bitrate never goes below the core's default minimum.
  const double target = std::max(c / 3, 131072.0 + 1);
  f.dropBelowS = runUntil(link, 240, [&] { return link.bitrate() < target; });
  if (f.dropBelowS >= 0) {
    const double drained = runUntil(link, 120, [&] { return link.queueDelayMs() < 20; });
    if (drained >= 0) f.drainedS = f.dropBelowS + drained;
  }

  link.setCapacity(c);
  const uint64_t lost = link.lost(), received = link.received();
  const uint64_t returned = link.nowMs();
  f.recoverS = runUntil(link, recoverIntervals, [&] { return link.bitrate() > 0.6 * c; });
  while (link.nowMs() < returned + 30000) link.interval();
  const double lostNow = double(link.lost() - lost);
  f.lostAfterReturn = lostNow / (lostNow + double(link.received() - received));
  return f;
}

void print(const char* name, const Figures& f) {
  std::printf("%s: settled after %.1f s, mean use %.2f C (lowest %.2f), mean delay %.0f ms, below C/3 after %.1f s, "
              "drained after %.1f s, recovered after %.1f s, %.1f %% lost in the 30 s after\n",
              name, f.settleS, f.meanUse, f.lowestUse, f.meanDelayMs, f.dropBelowS, f.drainedS, f.recoverS,
              100 * f.lostAfterReturn);
}

// Bounds that catch unit, sign and wiring faults. A fall to a third of C
// is followed within 3 s: a call's sender must be under a narrowed link
// that soon, not flood it while its estimate steps down a few per cent at a
// time. At 300 kbit/s the bitrate cannot follow C/3 = 100 kbit/s at all:
// the default minimum is 131072, so that run only has to reach the minimum
// (through the floor rate, which an overrun link does not stop), and its
// queue cannot drain.
struct Bounds {
  double c;
  int settleIntervals;
  double dropS;   // below C/3 (or at the minimum) within
  double drainS;  // queue under 20 ms within, from the drop; < 0: not asserted
};

TEST(DbaClosedLoop, FollowsTheBottleneck) {
  const Bounds cases[] = {
      {1000000, 180, 3, 6},
      {300000, 180, 3, -1},
      {4000000, 300, 3, 6},
  };
  for (const Bounds& b : cases) {
    SCOPED_TRACE(b.c);
    const Figures f = runScenario(b.c, b.settleIntervals, 240);
    char name[32];
    std::snprintf(name, sizeof name, "%.0f kbit/s", b.c / 1000);
    print(name, f);
    ASSERT_GE(f.settleS, 0) << "never within 0.5..1.1 C";
    EXPECT_GE(f.meanUse, 0.6);
    EXPECT_LE(f.meanUse, 1.05);
    EXPECT_LT(f.meanDelayMs, 150);
    ASSERT_GE(f.dropBelowS, 0) << "never followed C down";
    EXPECT_LE(f.dropBelowS, b.dropS);
    if (b.drainS >= 0) {
      EXPECT_GE(f.drainedS, 0) << "the queue never drained";
      EXPECT_LE(f.drainedS, b.drainS);
    }
    ASSERT_GE(f.recoverS, 0) << "never recovered to 0.6 C";
    EXPECT_LE(f.recoverS, 15);
  }
}

// A narrow spell (the link at a fifth for 20 s) and the link back: the
// estimate must leave the low rate again by probing, and reach most of
// what it had before the spell within 15 s. A recovery probe's train
// measures the link's width while it is narrow, and the probe's own rate
// (in whole packets, a few per cent under it) once it is back: judged
// against a fixed 1.15 times the width for a probe at 1.2 times it, the
// first probe after the return read as the link still narrow at 1 Mbit/s,
// was stopped, and the estimate came back after 26.5 s.
TEST(DbaClosedLoop, RecoversAfterANarrowSpell) {
  for (double c : {1000000.0, 3000000.0}) {
    SCOPED_TRACE(c);
    Link link(c, 0, 3);
    for (int i = 0; i < 120; ++i) link.interval();
    double before = 0;
    for (int i = 0; i < 20; ++i) {
      link.interval();
      before += link.bitrate() / 20.0;
    }
    link.setCapacity(c / 5);
    for (int i = 0; i < 40; ++i) link.interval();
    const uint32_t narrow = link.bitrate();
    link.setCapacity(c);
    const uint64_t lost = link.lost(), received = link.received();
    const double back = runUntil(link, 60, [&] { return link.bitrate() >= 0.8 * before; });
    const double lostNow = double(link.lost() - lost);
    std::printf("%.0f kbit/s: %.0f before, %u in the spell, 80 %% again after %.1f s, %.1f %% lost until then\n",
                c / 1000, before, narrow, back, 100 * lostNow / (lostNow + double(link.received() - received)));
    ASSERT_GE(back, 0) << "never back to 80 % of " << before << " (at " << link.bitrate() << ")";
    EXPECT_LE(back, 15);
  }
}

// The phases the log names along a narrow spell: the start, steady once
// settled, an overrun at the narrowing, the narrow spell behind it, a
// recovery probe once the link is back, its climb, and steady again. Each
// rule belongs to one of them, so a log that names them wrongly (a narrow
// spell read as steady, a recovery never left) misleads whoever tunes them.
TEST(DbaClosedLoop, TheLogNamesThePhasesOfANarrowSpell) {
  Link link(2000000, 0, 3);
  const auto phasesSince = [&](size_t from) {
    std::vector<std::string> seen;
    for (size_t i = from; i < link.lines.size(); ++i) {
      const std::string& line = link.lines[i];
      const size_t arrow = line.find(" -> ");
      if (line.rfind("DBA phase ", 0) != 0 || arrow == std::string::npos) continue;
      seen.push_back(line.substr(arrow + 4, line.find(',', arrow) - arrow - 4));
    }
    return seen;
  };
  const auto firstOf = [](const std::vector<std::string>& seen, const char* phase) {
    return std::find(seen.begin(), seen.end(), phase) - seen.begin();
  };
  for (int i = 0; i < 120; ++i) link.interval();
  std::vector<std::string> seen = phasesSince(0);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), "steady");
  const size_t spell = link.lines.size();
  link.setCapacity(400000);
  for (int i = 0; i < 40; ++i) link.interval();
  seen = phasesSince(spell);
  ASSERT_FALSE(seen.empty()) << "the narrowing changed no phase";
  EXPECT_EQ(seen.front(), "overrun");
  EXPECT_EQ(seen.back(), "narrow");
  const size_t back = link.lines.size();
  link.setCapacity(2000000);
  for (int i = 0; i < 60; ++i) link.interval();
  seen = phasesSince(back);
  std::string order;
  for (const std::string& p : seen) order += p + " ";
  std::printf("phases after the link's return: %s\n", order.c_str());
  const size_t recovery = firstOf(seen, "recovery"), climb = firstOf(seen, "climb");
  ASSERT_LT(recovery, seen.size()) << order;
  EXPECT_LT(recovery, climb) << order;
  EXPECT_EQ(seen.back(), "steady") << order;
}

// A stall (the link at 40 kbit/s, as when the receiving machine is starved
// of CPU) takes the estimate under what the peer's audio alone sends (a
// least rate that does not follow the estimate) on a lossy link, jittery or
// not. The estimate must climb back to most of what it had within 15 s of
// the stall's end, though the peer then sends more than the estimate; a
// call that starts stalled has no rate to go back to and must still find
// most of the link.
TEST(DbaClosedLoop, RecoversFromBelowWhatThePeerSendsAnyway) {
  struct Case {
    uint32_t jitterMs;
    int wholeIntervals;  // before the stall
    int stallIntervals;
    double boundS;
  };
  const double c = 1000000;
  for (const Case& k : {Case{0, 140, 20, 15}, Case{60, 140, 20, 15}, Case{60, 140, 8, 15}, Case{60, 140, 200, 45},
                        Case{60, 0, 20, 90}}) {
    SCOPED_TRACE(k.jitterMs);
    SCOPED_TRACE(k.stallIntervals);
    Link link(c, 0.05, 11);
    link.setLeastRate(70000);
    link.setMinBitrate(32000);
    link.setJitterMs(k.jitterMs);
    // The mean estimate over the last 10 s before the stall, else the link.
    double before = k.wholeIntervals == 0 ? c : 0;
    for (int i = 0; i < k.wholeIntervals; ++i) {
      link.interval();
      if (i >= k.wholeIntervals - 20) before += link.bitrate() / 20.0;
    }
    link.setCapacity(40000);
    for (int i = 0; i < k.stallIntervals; ++i) link.interval();
    const uint32_t low = link.bitrate();
    link.setCapacity(c);
    const double back = runUntil(link, 240, [&] { return link.bitrate() >= 0.8 * before; });
    std::printf("jitter %u ms, stall %.0f s after %.0f s: %.0f before, %u after the stall, 80 %% again after %.1f s\n",
                k.jitterMs, k.stallIntervals / 2.0, k.wholeIntervals / 2.0, before, low, back);
    ASSERT_LT(low, 70000u) << "the stall did not take the estimate under the audio";
    EXPECT_GE(back, 0) << "still at " << link.bitrate() << " after 120 s";
    EXPECT_LE(back, k.boundS);
  }
}

// A spell at 50 kbit/s of 4 s on a lossy, jittery path whose queue holds
// seconds of it (64 KB, as a relay's does), then the link back: the queue
// drains at once and nothing stands after it. The estimate must climb back
// as soon as the queue has gone, not wait out 3 s of a queue's readings as
// though the link were still narrow (80 % again 7.5 s after the spell
// then; with the receiver's video off meanwhile, a call froze for 4-5 s
// beyond the spell).
// The climb goes by probes whose measure the random loss moves by a tenth:
// over 60 seeds it took 5.5 s for most, 6.0 s for one or two (which ones
// changes with anything that changes what is sent).
TEST(DbaClosedLoop, ClimbsBackOnceASpellsQueueHasDrained) {
  for (uint32_t seed : {12u, 13u, 14u}) {
    SCOPED_TRACE(seed);
    Link link(1000000, 0.05, seed);
    link.setLeastRate(70000);
    link.setMinBitrate(32000);
    link.setJitterMs(60);
    link.setQueueBytes(64000);
    double before = 0;
    for (int i = 0; i < 140; ++i) {
      link.interval();
      if (i >= 120) before += link.bitrate() / 20.0;
    }
    link.setCapacity(50000);
    for (int i = 0; i < 8; ++i) link.interval();
    const uint32_t low = link.bitrate();
    link.setCapacity(1000000);
    const double back = runUntil(link, 60, [&] { return link.bitrate() >= 0.8 * before; });
    std::printf("seed %u: %.0f before, %u after the spell, 80 %% again after %.1f s\n", seed, before, low, back);
    ASSERT_LT(low, 70000u) << "the spell did not take the estimate under the audio";
    ASSERT_GE(back, 0) << "still at " << link.bitrate() << " after 30 s";
    EXPECT_LE(back, 5.5);
  }
}

// A call that starts on a narrow link: the start phase's probe must stop
// rising at the first sign that the path cannot carry it, not flood it.
TEST(DbaClosedLoop, StartProbeOnANarrowLinkEndsEarly) {
  for (double c : {500000.0, 1000000.0}) {
    SCOPED_TRACE(c);
    Link link(c, 0, 5);
    for (int i = 0; i < 12; ++i) link.interval();
    std::printf("%.0f kbit/s: %llu packets lost in the first 6 s\n", c / 1000,
                static_cast<unsigned long long>(link.lost()));
    // Raised from twice the bitrate, it stops after one interval above the
    // link: 33 packets lost at 500 kbit/s, 40 at 1 Mbit/s. Straight at the
    // cap (8 Mbit/s) it ran into the queue for about a second (415 and
    // 365); through the whole start phase it lost several thousand.
    EXPECT_LT(link.lost(), 100u);
  }
}

TEST(DbaClosedLoop, RandomLossKeepsMostOfTheLink) {
  for (double c : {300000.0, 1000000.0, 4000000.0}) {
    SCOPED_TRACE(c);
    Link link(c, 0.03, 7);
    for (int i = 0; i < 180; ++i) link.interval();
    double lowest = 1e9, use = 0;
    for (int i = 0; i < 120; ++i) {
      link.interval();
      lowest = std::min(lowest, link.bitrate() / c);
      use += link.bitrate() / c / 120;
    }
    std::printf("%.0f kbit/s with 3 %% random loss, from 90 s for 60 s: mean use %.2f C, lowest %.2f C\n", c / 1000,
                use, lowest);
    EXPECT_GT(lowest, 0.5);
  }
}

// The layouts of a 4-party call and the least the peers send (their
// audio), on a link the estimate starts far above, as a call's owner starts it.
void makeFourPartyCall(Link& link) {
  link.restart(2220032);
  link.setLeastRate(70000);
  link.setMinBitrate(99200);
  link.followLayouts({602280, 435960, 343560, 251160, 153720});
}

// Four parties on a 1 Mbit/s downlink whose receiver reads at a quarter of
// the link for 1.5 s now and then (a busy machine: the host or the relay
// beside it seldom scheduled), the link as wide as before. The estimate must
// not take the stall for a narrow link: the layout it feeds would drop to
// smaller pictures and fewer streams, which a call pays for with frozen
// video. Before, each stall took the estimate to 220-225 kbit/s and the
// layout to its smallest.
TEST(DbaClosedLoop, ADeliveryStallIsNoNarrowLink) {
  struct Case {
    const char* name;
    std::vector<int> stallsAt;  // intervals
  };
  for (const Case& k : {Case{"just after the start phase", {12}}, Case{"settled", {40}},
                        Case{"twice, settled", {40, 51}}}) {
    SCOPED_TRACE(k.name);
    Link link(1000000, 0, 13);
    makeFourPartyCall(link);
    uint32_t lowest = UINT32_MAX, lowestFloor = UINT32_MAX;
    for (int i = 0; i < k.stallsAt.back() + 60; ++i) {
      for (int at : k.stallsAt) {
        if (i == at) link.stallDelivery(1500, 0.25);
      }
      link.interval();
      if (i >= k.stallsAt.front()) {
        lowest = std::min(lowest, link.bitrate());
        lowestFloor = std::min(lowestFloor, link.floorRate());
      }
    }
    std::printf("stall %s: lowest estimate %u, lowest layout floor %u\n", k.name, lowest, lowestFloor);
    EXPECT_GE(lowest, 602280u);
    EXPECT_EQ(lowestFloor, 602280u);
  }
}

// The same call on a link whose queue holds 64 KB (half a second, as a
// relay's does), its receiver reading at a quarter of the link for 1.5 s
// just after the start phase: the fall stops just above the floor, and the
// estimate must climb back to most of the link once the stall is over. The
// start phase's fall is the only rate to go back to there (its probe keeps
// the path from calm before it, and the queue it leaves after it); without
// it the estimate stayed just above the floor until the next regular probe,
// 24.5 s after the stall (3.5 s with it).
TEST(DbaClosedLoop, AStallJustAfterTheStartPhaseIsClimbedBackFrom) {
  Link link(1000000, 0, 13);
  makeFourPartyCall(link);
  link.setQueueBytes(64000);
  for (int i = 0; i < 12; ++i) link.interval();
  link.stallDelivery(1500, 0.25);
  uint32_t lowest = UINT32_MAX;
  const double back = runUntil(link, 80, [&] {
    lowest = std::min(lowest, link.bitrate());
    return lowest < 700000 && link.bitrate() >= 800000;
  });
  std::printf("stall after the start phase: lowest estimate %u, 80 %% of the link again %.1f s after it\n", lowest,
              back);
  ASSERT_LT(lowest, 700000u) << "the stall no longer takes the estimate down: the test shows nothing";
  ASSERT_GE(back, 0) << "still at " << link.bitrate() << " after 40 s";
  EXPECT_LE(back, 8);
}

// A link that drops what exceeds it without queueing it (a policer, or a
// queue of a packet or two): loss without delay is all it shows. The
// estimate must learn it, both when the link narrows to it in a settled call
// and when the receiver stalls for a second in the start phase and its
// catch-up burst reads as twice the link. Before, it never did: the loss
// only asked for a probe, whose padding the link dropped as well, and the
// estimate stayed at 1.9-2.0 Mbit/s over a 1 Mbit/s link losing half of
// what was sent for the rest of the call.
TEST(DbaClosedLoop, ALinkThatDropsWithoutQueueingIsLearnt) {
  struct Case {
    const char* name;
    double capacityBefore;  // until interval 40
    int stallAt;            // interval of a 1 s stall of the receiver, -1 none
    double boundS;          // under the link within, from interval 40 or the start
  };
  for (const Case& k :
       {Case{"narrowed from 3 Mbit/s", 3000000, -1, 8}, Case{"a stall in the start phase", 1000000, 3, 8}}) {
    SCOPED_TRACE(k.name);
    Link link(k.capacityBefore, 0, 19);
    makeFourPartyCall(link);
    link.setQueueBytes(2 * kPacketBytes);
    const int from = k.stallAt >= 0 ? 0 : 40;
    double underS = -1;
    for (int i = 0; i < 80; ++i) {
      if (i == 40) link.setCapacity(1000000);
      if (i == k.stallAt) link.stallDelivery(1000, 0);
      link.interval();
      if (i >= from && underS < 0 && link.bitrate() <= 1050000) underS = (i - from + 1) / 2.0;
    }
    const uint64_t lost = link.lost(), received = link.received();
    for (int i = 0; i < 40; ++i) link.interval();
    const double lostNow = double(link.lost() - lost);
    const double share = lostNow / (lostNow + double(link.received() - received));
    std::printf("%s: at the link or under it after %.1f s, %.1f %% lost from 40 s to 60 s, estimate %u\n", k.name, underS,
                100 * share, link.bitrate());
    EXPECT_GE(underS, 0) << "never under the link";
    EXPECT_LE(underS, k.boundS);
    EXPECT_LT(share, 0.05);
  }
}

// A two-party call whose peer sends 300 kbit/s of media under a 2.22 Mbit/s
// estimate. Then the receiver loses nearly half of what comes for 3 s (its
// own machine starved: what it could not read was lost), and the loss asks
// for a probe. Either the peer's machine is starved too and pads for no
// probe, or it pads and the receiver loses the padding as it loses the
// media. Neither is a link dropping what exceeds it, nor a link narrower
// than the estimate: what the receiver lost was lost whatever the rate.
// Before, the estimate fell to 0.9 times what crossed (2.22 Mbit/s to
// 189-591 kbit/s in the calls that showed it) and, once that was mended, in
// 18 of 40 seeds to about 300 kbit/s through the limit to the peak received
// since the probe; with the padding sent, the policer's fall took it to
// 0.58 of what it was.
TEST(DbaClosedLoop, AStarvedPeersMissingProbeIsNoNarrowLink) {
  struct Case {
    const char* name;
    bool peerPads;
  };
  for (const Case& k : {Case{"the peer pads for no probe", false}, Case{"the peer pads the probe", true}}) {
    int fell = 0;
    for (uint32_t seed = 1; seed <= 40; ++seed) {
      SCOPED_TRACE(testing::Message() << k.name << ", seed " << seed);
      Link link(10000000, 0, seed);
      link.restart(2220032);
      link.setSendCeiling(300000);
      for (int i = 0; i < 30; ++i) link.interval();
      const uint32_t before = link.bitrate();
      ASSERT_GE(before, 2000000u);
      const size_t probes = link.probes.size();
      link.ignoreProbes(!k.peerPads);
      link.setRandomLoss(0.45);
      uint32_t lowest = UINT32_MAX;
      for (int i = 0; i < 6; ++i) {
        link.interval();
        lowest = std::min(lowest, link.bitrate());
      }
      link.setRandomLoss(0);
      for (int i = 0; i < 60; ++i) {
        link.interval();
        lowest = std::min(lowest, link.bitrate());
      }
      ASSERT_GT(link.probes.size(), probes) << "the loss asked for no probe: the test shows nothing";
      EXPECT_GE(lowest, uint32_t(before * 0.9)) << "estimate " << before << " before the loss";
      if (lowest < uint32_t(before * 0.9)) ++fell;
    }
    std::printf("starved receiver, %s: the estimate fell in %d of 40 seeds\n", k.name, fell);
  }
}

// The same call on a link that does narrow, to half for 20 s: the estimate
// must still go under it within 2.5 s (1.5 s while any fall went below the
// floor at once, as a stall's did), and one layout step down must do, not a
// cascade of them.
TEST(DbaClosedLoop, ANarrowedLinkTakesTheLayoutOneStepDown) {
  Link link(1000000, 0, 17);
  makeFourPartyCall(link);
  for (int i = 0; i < 40; ++i) link.interval();
  link.setCapacity(500000);
  double underS = -1;
  uint32_t lowest = UINT32_MAX, lowestFloor = UINT32_MAX;
  for (int i = 1; i <= 40; ++i) {
    link.interval();
    if (underS < 0 && link.bitrate() < 500000) underS = i / 2.0;
    lowest = std::min(lowest, link.bitrate());
    lowestFloor = std::min(lowestFloor, link.floorRate());
  }
  std::printf("link at half: under it after %.1f s, lowest estimate %u, lowest layout floor %u\n", underS, lowest,
              lowestFloor);
  ASSERT_GE(underS, 0);
  EXPECT_LE(underS, 2.5);
  EXPECT_GE(lowestFloor, 435960u);
}

// Four parties whose peers send about twice what a narrow spell of 20 s
// will carry, under a 2.22 Mbit/s estimate on a 3 Mbit/s link with a 64 KB
// queue (a second at 500 kbit/s, as a relay's is). Once the drop's own
// queue has drained, the probes that look for the link's return must not
// fill it again: the first recovery probe went straight to the rate before
// the spell and stopped only when the queue stood at 0.9 s, and a call's
// video froze for 2.1-2.6 s behind it. The link back, the estimate must
// still reach most of what the peers sent before. Behind a relay whose
// limit follows the estimate (the media at 70 % of it) the first recovery
// probe, stopped as its queue formed, made a one-interval queue episode
// that wiped the width the spell had shown, and the second went to twice
// the link: a queue of 0.9 s, which the receivers' audio buffers then kept
// for the rest of the spell.
TEST(DbaClosedLoop, ProbesInANarrowSpellKeepItsQueueShort) {
  struct Case {
    double narrow;
    double sent;   // what the peers send before the spell
    double share;  // what they send, to the estimate
    uint32_t jitterMs;
    uint32_t seed;
  };
  for (const Case& k : {Case{500000, 950000, 1.0, 0, 29}, Case{1000000, 1900000, 1.0, 0, 29},
                        Case{500000, 950000, 0.7, 10, 37}, Case{500000, 950000, 0.7, 10, 38},
                        Case{1000000, 1900000, 0.7, 10, 37}}) {
    SCOPED_TRACE(testing::Message() << k.narrow << " share " << k.share << " seed " << k.seed);
    Link link(3000000, 0, k.seed);
    makeFourPartyCall(link);
    link.setQueueBytes(64000);
    link.setSendCeiling(k.sent);
    link.setSendShare(k.share);
    link.setJitterMs(k.jitterMs);
    for (int i = 0; i < 40; ++i) link.interval();
    link.setCapacity(k.narrow);
    bool drained = false;
    double worstMs = 0;
    uint64_t lostFrom = 0;
    for (int i = 0; i < 40; ++i) {
      link.interval();
      if (drained) worstMs = std::max(worstMs, link.peakQueueDelayMs());
      if (!drained && link.queueDelayMs() < 50) {
        drained = true;
        lostFrom = link.lost();
      }
    }
    const uint64_t lostInSpell = link.lost() - lostFrom;
    link.setCapacity(3000000);
    const double back = runUntil(link, 60, [&] { return k.share * link.bitrate() >= 0.8 * k.sent; });
    std::printf("%.0f kbit/s spell, senders at %.1f of the estimate: after the drop's queue drained, the queue "
                "reached %.0f ms and %llu packets were lost; 80 %% again %.1f s after the spell\n",
                k.narrow / 1000, k.share, worstMs, static_cast<unsigned long long>(lostInSpell), back);
    ASSERT_TRUE(drained) << "the drop's queue never drained";
    EXPECT_EQ(lostInSpell, 0u);
    EXPECT_LE(worstMs, 400);
    ASSERT_GE(back, 0) << "still at " << link.bitrate() << " after 30 s";
    EXPECT_LE(back, 15);
  }
}

// The same call's link dropping from 3 to 0.5 Mbit/s at any moment of an
// interval: the estimate must fall in the first interval that shows the
// queue growing past a standing one. A drop early in an interval shows part
// of its queue there (57 ms of queueing in a call's, 231 ms in the next);
// waiting for the 2 s average as well held the fall back by one more
// interval, and the relay's limit reached the senders half a second later,
// through a queue half a second longer. An interval whose standing queue
// appears from nothing while what crosses falls to the link's rate is
// enough: a drop at an interval's start is followed at its end, one late in
// an interval at the next one's (1 000 and 1 050-1 200 ms when a second
// interval had to confirm it). One interval's queue that came with no less
// crossing is no narrow link.
TEST(DbaClosedLoop, ADropIsFollowedWhileItsQueueBuilds) {
  struct Case {
    uint64_t atMs;  // into an interval
    double boundMs;
  };
  for (const Case& k : {Case{0, 500}, Case{150, 1000}, Case{300, 750}, Case{450, 750}}) {
    SCOPED_TRACE(k.atMs);
    Link link(3000000, 0, 31);
    makeFourPartyCall(link);
    link.setQueueBytes(64000);
    link.setSendCeiling(950000);
    for (int i = 0; i < 40; ++i) link.interval();
    const uint32_t before = link.bitrate();
    link.setCapacityIn(k.atMs, 500000);
    const double fell = runUntil(link, 20, [&] { return link.bitrate() < before; });
    const double fellMs = fell * 1000 - static_cast<double>(k.atMs);
    std::printf("drop %llu ms into an interval: the estimate fell %.0f ms after it\n",
                static_cast<unsigned long long>(k.atMs), fellMs);
    ASSERT_GE(fell, 0) << "never fell";
    EXPECT_LE(fellMs, k.boundMs);
  }
}

// What a relay whose limit toward the receiver follows the estimate lets
// four parties send toward it: 70 % of the estimate, 950 kbit/s at most.
double sentBehindARelay(const Link& link) { return std::min(0.7 * link.bitrate(), 950000.0); }

// That call on a 3 Mbit/s link with a 64 KB queue for 22 s; returns the
// mean of what was sent over its last 10 s.
double settleBehindARelay(Link& link) {
  makeFourPartyCall(link);
  link.setQueueBytes(64000);
  link.setSendShare(0.7);
  link.setSendCeiling(950000);
  double before = 0;
  for (int i = 0; i < 44; ++i) {
    link.interval();
    if (i >= 24) before += sentBehindARelay(link) / 20.0;
  }
  return before;
}

// Four parties behind a relay whose limit toward the receiver follows the
// estimate: the media reach only 70 % of it, so what arrives after a narrow
// spell holds the estimate's growth back as much as the link would. The
// spell's recovery probes lifted the estimate to about what arrived before
// it; then the next probe waited out the regular schedule (15-20 s), and
// the media stayed at 60-70 % of their rate before the spell. Probes that
// the link carried whole must be followed by the next step soon.
TEST(DbaClosedLoop, ClimbsBackBehindARelayThatFollowsTheEstimate) {
  Link link(3000000, 0, 37);
  const double before = settleBehindARelay(link);
  const auto sent = [&] { return sentBehindARelay(link); };
  link.setCapacity(500000);
  for (int i = 0; i < 40; ++i) link.interval();
  const uint32_t low = link.bitrate();
  link.setCapacity(3000000);
  const double back = runUntil(link, 60, [&] { return sent() >= 0.8 * before; });
  std::printf("%.0f sent before the spell, estimate %u in it, 80 %% sent again after %.1f s (estimate %u)\n", before,
              low, back, link.bitrate());
  ASSERT_GE(back, 0) << "still at " << link.bitrate() << " after 30 s";
  EXPECT_LE(back, 12);
}

// The same call, its link back 250 ms after the spell's second recovery
// probe was stopped. Each stopped probe doubled the wait for the next, and
// the next came 12 s after the stopped one, the link wide all the while
// (80 % sent again 14.5 s after the spell). A queue that the link's
// return empties in a burst shows it wide again: the probes stopped under
// the narrow link hold nothing back from then on. A recovery probe now
// stays a step above the width the spell showed, and the queue it leaves
// when stopped (about 0.3 s, where it was 0.9 s at twice the link) drains
// on the link's return without a burst to tell it from a narrow link's
// drain: that return is found by the next recovery probe, spaced by the
// two stopped ones, and the climb after it (5.5 s here before; a link back
// later in the spell is found as soon as before, one back within 3 s of
// the first stopped probe 3 s later, the climb going up by steps of the
// width where the second probe went to twice the link).
TEST(DbaClosedLoop, ALinkBackJustAfterAStoppedProbeIsProbedSoon) {
  Link link(3000000, 0, 37);
  const double before = settleBehindARelay(link);
  const auto sent = [&] { return sentBehindARelay(link); };
  link.setCapacity(500000);
  const auto stops = [&] {
    return std::count_if(link.probes.begin(), link.probes.end(), [](const auto& p) { return !p.probe; });
  };
  const auto stopsBefore = stops();
  ASSERT_GE(runUntil(link, 60, [&] { return stops() == stopsBefore + 2; }), 0) << "no second stopped probe";
  link.setCapacityIn(250, 3000000);
  const double back = runUntil(link, 60, [&] { return sent() >= 0.8 * before; });
  std::printf("link back 250 ms after a stopped probe: 80 %% sent again after %.1f s (estimate %u)\n", back,
              link.bitrate());
  ASSERT_GE(back, 0) << "still at " << link.bitrate() << " after 30 s";
  EXPECT_LE(back, 18);
}

// Four parties behind a relay that follows the estimate, on a 1 Mbit/s link
// from the call's start (a 512 ms queue). Once the estimate has found the
// link, each probe above it only fills the queue: the media arrive half a
// second late and the audio conceals. A probe the link carried whole lifted
// the estimate, and each increase started the next probe at once, 15 %
// above the new bitrate, while the queue the last one left was still
// growing (in a call: 957, 1 091, 1 140 kbit/s in 1.5 s, its queue at 126
// ms when the third began and at 290 ms when it stopped).
TEST(DbaClosedLoop, ProbesOnALinkAtItsWidthKeepItsQueueShort) {
  // On a jittery path the queueing time reads above zero on an idle link:
  // that is the path's own level, not a probe's queue, and the probes must
  // still find the link.
  for (uint32_t jitterMs : {0u, 60u}) {
    SCOPED_TRACE(jitterMs);
    Link link(1000000, 0, 41);
    makeFourPartyCall(link);
    link.setQueueBytes(64000);
    link.setSendShare(0.7);
    link.setSendCeiling(950000);
    link.setJitterMs(jitterMs);
    for (int i = 0; i < 20; ++i) link.interval();
    double worstMs = 0;
    const uint64_t lost = link.lost();
    double use = 0;
    for (int i = 0; i < 240; ++i) {
      link.interval();
      worstMs = std::max(worstMs, link.peakQueueDelayMs());
      use += link.bitrate() / 1000000.0 / 240;
    }
    std::printf("1 Mbit/s link from the start, jitter %u ms: over 2 minutes after the first 10 s the queue reached "
                "%.0f ms, %llu packets lost, mean estimate %.2f of the link\n",
                jitterMs, worstMs, static_cast<unsigned long long>(link.lost() - lost), use);
    EXPECT_LE(worstMs, 150);
    EXPECT_EQ(link.lost(), lost);
    EXPECT_GE(use, 0.85);
  }
}

// Four or six parties on a link that narrows from 3 to 0.5 Mbit/s for 20 s
// behind a relay's queue (64 KB, a second at 0.5 Mbit/s), with senders that
// do not follow the estimate to the bit: what they send comes to a share
// above it (retransmissions, headers, an encoder over its target), and
// their audio goes whatever the estimate (six parties: five streams of
// audio, half the narrow link). Held just above the layout's floor, which
// such senders overran, the estimate left a queue of most of a second
// standing for the whole spell, and every stream came that late. From 5 s
// into the spell the queue must stay short, each 5 s's median well under
// conversational delay, whatever the seed.
TEST(DbaClosedLoop, AQueueTheSendersKeepUpIsDrained) {
  struct Case {
    const char* name;
    double share;      // what the senders send, to the estimate
    double leastRate;  // their audio
    uint32_t seed;
  };
  for (const Case& k : {Case{"4 parties, senders 10 % over", 1.10, 70000, 43},
                        Case{"4 parties, senders 10 % over, another seed", 1.10, 70000, 44},
                        Case{"4 parties, senders 5 % over", 1.05, 70000, 43},
                        Case{"6 parties' audio, senders 5 % over", 1.05, 250000, 43},
                        Case{"6 parties' audio, senders 5 % over, another seed", 1.05, 250000, 44}}) {
    SCOPED_TRACE(k.name);
    Link link(3000000, 0, k.seed);
    makeFourPartyCall(link);
    link.setQueueBytes(64000);
    link.setSendShare(k.share);
    link.setLeastRate(k.leastRate);
    link.setJitterMs(10);
    for (int i = 0; i < 40; ++i) link.interval();
    link.setCapacity(500000);
    for (int i = 0; i < 10; ++i) link.interval();
    double worstMedianMs = 0;
    std::vector<uint32_t> window;
    for (int i = 0; i < 30; ++i) {
      link.interval();
      window.push_back(link.lastIntervalQueueMs());
      if (window.size() == 10) {
        std::nth_element(window.begin(), window.begin() + 5, window.end());
        worstMedianMs = std::max(worstMedianMs, double(window[5]));
        window.clear();
      }
    }
    std::printf("%s: from 5 s into a 500 kbit/s spell, the worst 5-s median queue %.0f ms (estimate %u)\n", k.name,
                worstMedianMs, link.bitrate());
    EXPECT_LE(worstMedianMs, 200);
  }
}

// Parties behind a 64 KB queue on a link that narrows from 3 to 0.5 Mbit/s
// for 25 s, their audio going whatever the estimate and their video at a
// share of it (a relay that follows it, or senders above it). Once the
// drop's own queue has gone, the recovery probes that look for the link's
// return are what queues: each went 1.3 times above the width the spell had
// shown and ran until its queue stood at 150 ms, leaving 300 ms that the
// media, close under the link, took 2-3 s to drain, and each such spike
// restarted the receivers' audio buffers' wait. A probe above a width just
// measured must go a small step up, stop as its queue grows, and leave
// the media room to drain it.
TEST(DbaClosedLoop, RecoveryProbesOnALinkStillNarrowLeaveShortQueues) {
  struct Case {
    const char* name;
    double leastRate;  // the other parties' audio
    double share;      // what their video sends, to the estimate
    uint32_t seed;
  };
  for (const Case& k : {Case{"2 parties", 35000, 1.0, 43}, Case{"4 parties", 70000, 1.0, 43},
                        Case{"4 parties, senders a tenth over", 70000, 1.1, 44},
                        Case{"4 parties behind a relay", 70000, 0.7, 37},
                        Case{"6 parties, senders 5 % over", 250000, 1.05, 43},
                        Case{"6 parties, senders 5 % over, another seed", 250000, 1.05, 45}}) {
    SCOPED_TRACE(k.name);
    Link link(3000000, 0, k.seed);
    makeFourPartyCall(link);
    link.setQueueBytes(64000);
    link.setSendShare(k.share);
    link.setSendCeiling(950000);
    link.setLeastRate(k.leastRate);
    link.setJitterMs(10);
    for (int i = 0; i < 40; ++i) link.interval();
    link.setCapacity(500000);
    for (int i = 0; i < 10; ++i) link.interval();
    const size_t probesBefore = link.probes.size();
    bool drained = false;
    double worstMs = 0;
    for (int i = 0; i < 40; ++i) {
      link.interval();
      if (drained) worstMs = std::max(worstMs, link.peakQueueDelayMs());
      drained = drained || link.queueDelayMs() < 50;
    }
    const auto recoveryProbes = std::count_if(link.probes.begin() + probesBefore, link.probes.end(),
                                              [](const auto& p) { return p.probe && p.durationMs == 2000; });
    std::printf("%s: from 5 s into a 500 kbit/s spell, %d recovery probes, the queue reached %.0f ms\n", k.name,
                static_cast<int>(recoveryProbes), worstMs);
    ASSERT_TRUE(drained) << "the drop's queue never drained";
    ASSERT_GE(recoveryProbes, 2) << "too few recovery probes to show anything";
    EXPECT_LE(worstMs, 150);
  }
}

// Four parties whose layout keeps asking for 499 kbit/s (it does not step
// down under the estimate) when their link falls from 3 to 0.5 Mbit/s, the
// senders' media and audio a little over the link. The estimate falls to
// just above the floor and is held there, over a link that carries a little
// less: the queue stands and grows. The drain's step, due after 2.5 s,
// was set aside while the queue limit proposed a deeper fall, which the
// hold then blocked whole, and the queue stood 5-7 s.
TEST(DbaClosedLoop, AQueueHeldAboveTheLayoutsFloorIsDrained) {
  struct Case {
    double share;
    uint32_t seed;
  };
  for (const Case& k : {Case{1.0, 43}, Case{1.0, 44}, Case{1.05, 43}, Case{1.05, 45}}) {
    SCOPED_TRACE(testing::Message() << "share " << k.share << " seed " << k.seed);
    Link link(3000000, 0, k.seed);
    makeFourPartyCall(link);
    link.followLayouts({498960});
    link.setQueueBytes(64000);
    link.setSendShare(k.share);
    link.setSendCeiling(525000);
    link.setLeastRate(70000);
    link.setJitterMs(10);
    for (int i = 0; i < 40; ++i) link.interval();
    link.setCapacity(500000);
    double lastLongS = -1;
    for (int i = 1; i <= 30; ++i) {
      link.interval();
      if (link.peakQueueDelayMs() >= 150) lastLongS = i * 0.5;
    }
    std::printf("share %.2f seed %u: the queue last reached 150 ms %.1f s after the drop (estimate %u)\n", k.share,
                k.seed, lastLongS, link.bitrate());
    EXPECT_LE(lastLongS, 6.0);
  }
}

}  // namespace dba_closed_loop_test
