// The decoded-audio ring with its segment labels and played history, checked
// case by case and against a plain deque model under random operations.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <random>
#include <vector>

#include "media_engine/src/ana/PcmBuffer.h"

namespace {

using ANA::PcmBuffer;
using ANA::Segment;

// Each sample tells its own position, so a shifted or swapped copy shows up as a wrong value:
// pcmRamp(1500, 100) runs from 100 to 1599. Long ramps wrap in 16 bits.
std::vector<int16_t> pcmRamp(size_t n, int16_t start) {
  std::vector<int16_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = int16_t(start + int16_t(i));
  return v;
}

TEST(AnaPcmBufferTest, SegmentsJoinAndTailRunReachesHistory) {
  PcmBuffer buf(5760, 4800);
  std::vector<Segment> segs;
  buf.segments(960, segs);
  EXPECT_TRUE(segs.empty());
  // An empty buffer must report zero samples read rather than fail.
  int16_t dst[4] = {};
  EXPECT_EQ(buf.readHead(dst, 4), 0u);

  const std::vector<int16_t> block(960, 7);
  buf.appendTyped(block.data(), 960, ANA::kSegmentComfortNoise);
  // Neighbouring labels of one type are merged in the report but stored separately, hence one
  // segment of 1920 from segments() while liveSegmentCount() is 2.
  buf.appendTyped(block.data(), 960, ANA::kSegmentComfortNoise);
  EXPECT_EQ(buf.segments(4000), (std::vector<Segment>{{1920, ANA::kSegmentComfortNoise}}));
  EXPECT_EQ(buf.liveSegmentCount(), 2u);
  buf.clear();
  EXPECT_EQ(buf.newestHistory(), Segment());  // clear moves nothing into the history
  EXPECT_EQ(buf.tailRun(ANA::kSegmentComfortNoise), 0u);

  buf.appendTyped(block.data(), 960, ANA::kSegmentDecoded);
  buf.appendTyped(block.data(), 480, ANA::kSegmentExpanded);
  buf.appendTyped(block.data(), 960, ANA::kSegmentExpanded);
  EXPECT_EQ(buf.tailRun(ANA::kSegmentExpanded), 1440u);
  // With two types given, the run counts back through both: 960 + 480 expanded, then 960 decoded,
  // makes 2400. With the expanded type alone it stops at the decoded label, at 1440.
  EXPECT_EQ(buf.tailRun(ANA::kSegmentDecoded, ANA::kSegmentExpanded), 2400u);
  EXPECT_EQ(buf.segments(1000), (std::vector<Segment>{{960, ANA::kSegmentDecoded}, {40, ANA::kSegmentExpanded}}));

  // Reading fewer than all splits the covered segment into the history.
  std::vector<int16_t> out(2400);
  // The 1000 samples take the whole decoded label and 40 of the first expanded one, so two labels
  // enter the history and 440 + 960 samples still wait.
  EXPECT_EQ(buf.readHead(out.data(), 1000), 1000u);
  EXPECT_EQ(buf.newestHistory(), (Segment{40, ANA::kSegmentExpanded}));
  // One sample short of everything: the 440 go whole, the 960 is split into 959 played and 1
  // waiting.
  EXPECT_EQ(buf.dropHead(1399), 1399u);
  // The very last sample: played too, it joins the history (left out, audio
  // after played comfort noise was faded in from silence at every frame).
  EXPECT_EQ(buf.dropHead(1), 1u);
  EXPECT_EQ(buf.available(), 0u);
  EXPECT_EQ(buf.newestHistory(), (Segment{1, ANA::kSegmentExpanded}));
  // Nothing is waiting any more, so the run comes from the history alone: 1 + 959 + 440 + 40 =
  // 1440, ending at the played decoded label.
  EXPECT_EQ(buf.tailRun(ANA::kSegmentExpanded), 1440u);
}

TEST(AnaPcmBufferTest, CopyLastSeesNeverWrittenSamplesAsZero) {
  PcmBuffer buf(240000, 480000);
  // Filled with 5 beforehand, so the zeros found afterwards must have been written by copyLast.
  std::vector<int16_t> out(1536, 5);
  buf.copyLast(out.data(), 1536);
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](int16_t s) { return s == 0; }));
  const auto r = pcmRamp(100, 1);
  buf.appendTyped(r.data(), 100, ANA::kSegmentDecoded);
  buf.copyLast(out.data(), 1536);
  // The newest sample is at the end of the output: 100 written samples fill 1436 to 1535, and the
  // place just before them still reads as zero.
  EXPECT_EQ(out[1435], 0);
  EXPECT_TRUE(std::equal(r.begin(), r.end(), out.begin() + 1436));
}

// A stream's buffer starts small, doubles as audio piles up (a few copies,
// not one per write) and never passes its limit: past the live capacity the
// oldest waiting samples go and are counted, the newest stay.
TEST(AnaPcmBufferTest, StartsSmallGrowsByDoublingAndDropsTheOldestAtItsCap) {
  constexpr uint32_t kLive = 240000, kReserve = 480000;
  PcmBuffer buf(kLive, kReserve, PcmBuffer::Overflow::kDropOldest);
  EXPECT_EQ(buf.capacity(), int32_t(PcmBuffer::kInitialSamples));
  std::vector<int16_t> frame(960);
  int growths = 0;
  for (int i = 0; i < 300; ++i) {
    for (int k = 0; k < 960; ++k) frame[size_t(k)] = int16_t(i);
    const int32_t before = buf.capacity();
    // Appending and reserving take turns, so both ways of writing meet growth and the dropping of
    // old samples.
    if (i % 2 == 0) {
      buf.appendTyped(frame.data(), 960, ANA::kSegmentDecoded);
    } else {
      std::copy(frame.begin(), frame.end(), buf.reserveTyped(960, ANA::kSegmentDecoded));
    }
    if (buf.capacity() != before) ++growths;
    ASSERT_LE(buf.capacity(), int32_t(kLive + kReserve + 1));
  }
  EXPECT_LE(growths, 6);
  EXPECT_EQ(buf.available(), kLive);
  // 300 frames are 288000 samples. With room for 240000 waiting, 48000 must have been dropped and
  // counted.
  EXPECT_EQ(buf.overflowDropped(), 300u * 960u - kLive);
  int16_t oldest = -1;
  buf.readHead(&oldest, 1);
  // The 48000 dropped samples are 50 whole frames, so the oldest survivor carries frame number 300
  // - 250 = 50.
  EXPECT_EQ(oldest, int16_t(300 - kLive / 960));
  std::vector<int16_t> last(960);
  buf.copyLast(last.data(), 960);
  EXPECT_EQ(last[0], 299);
}

// Filling reserved samples across the end of the array must keep the audio
// that was just played right behind the read position.
TEST(AnaPcmBufferTest, ReserveTypedKeepsPlayedHistory) {
  PcmBuffer buf(2000, 1000);  // 3001 samples
  const auto played = pcmRamp(1500, 100);
  buf.appendTyped(played.data(), 1500, ANA::kSegmentDecoded);
  ASSERT_EQ(buf.capacity(), 3001);
  // Leaves 100 decoded samples waiting and 1400 played ones behind the read position, the part
  // that the reservation below must not overwrite.
  ASSERT_EQ(buf.dropHead(1400), 1400u);
  int16_t* slot = buf.reserveTyped(1600, ANA::kSegmentConcealed);  // 1500 + 1600 passes the end
  // Unchanged capacity shows that the request was met inside the same array. Had it grown, the
  // case of passing the array's end would not be tested.
  ASSERT_EQ(buf.capacity(), 3001);
  // The caller fills the slot as one straight run after reserveTyped has returned, although the
  // samples already count as available.
  for (int i = 0; i < 1600; ++i) slot[i] = int16_t(-i);
  ASSERT_EQ(buf.available(), 1700u);
  // Negative indices reach back into played audio: at(-1) is played[1399], the last sample
  // dropped, and at(-1000) is played[400].
  for (int k = 1; k <= 1000; ++k) ASSERT_EQ(buf.at(-k), played[size_t(1400 - k)]) << k;
  std::vector<int16_t> last(2700);
  // 2700 samples are 1000 played, 100 waiting decoded and 1600 reserved. The first 1100 are
  // therefore played[400] onwards, and the reserved ones start at index 1100.
  buf.copyLast(last.data(), 2700);
  EXPECT_TRUE(std::equal(played.begin() + 400, played.end(), last.begin()));
  EXPECT_EQ(last[1100], 0);
  EXPECT_EQ(last[2699], -1599);
  EXPECT_EQ(buf.segments(2000), (std::vector<Segment>{{100, ANA::kSegmentDecoded}, {1600, ANA::kSegmentConcealed}}));
}

TEST(AnaPcmBufferTest, TailOperationsAndRemoveTailType) {
  PcmBuffer buf(1000, 0);
  const auto r = pcmRamp(600, 0);
  buf.appendTyped(r.data(), 200, ANA::kSegmentDecoded);
  buf.appendTyped(r.data() + 200, 300, ANA::kSegmentExpanded);
  buf.appendTyped(r.data() + 500, 100, ANA::kSegmentExpanded);
  int16_t tail[50];
  // The popped tail comes out oldest first: of values 0 to 599 the last 50 are 550 to 599, so
  // tail[0] is 550. The newest label shrinks from 100 to 50.
  EXPECT_EQ(buf.popTail(tail, 50), 50u);
  EXPECT_EQ(tail[0], 550);
  EXPECT_EQ(buf.newestLive(), (Segment{50, ANA::kSegmentExpanded}));
  // Removal goes on across labels of the same type, 50 + 300, and stops at the decoded one. A
  // second call finds another type at the tail and removes nothing.
  EXPECT_EQ(buf.removeTailType(ANA::kSegmentExpanded), 350u);
  EXPECT_EQ(buf.available(), 200u);
  EXPECT_EQ(buf.removeTailType(ANA::kSegmentExpanded), 0u);
  // A request larger than what waits is cut to the 200 samples left.
  EXPECT_EQ(buf.dropTail(500), 200u);
  EXPECT_EQ(buf.newestLive(), Segment());
}

// A plain model: every sample ever written in position order, the live
// segments and the bounded history of labels.
class PcmModel {
 public:
  // The history bound is a number of labels, not samples: a reserve of 2000 gives 2000 / 960 + 1 =
  // 3. The stream starts as zeros because samples that were never written must read as zero.
  PcmModel(uint32_t live, uint32_t reserve) : _historyCap(reserve / 960 + 1) {
    stream.assign(size_t(live) + reserve + 1, 0);
  }

  // The last avail entries are waiting samples, and those before them have been played or cleared.
  std::deque<int16_t> stream;  // ends at the write position
  size_t avail = 0;
  int64_t junk = 0;  // samples just past the write position whose content is unknown
  std::deque<Segment> live;
  std::deque<Segment> history;

  void written(const int16_t* src, uint32_t n, int32_t growth) {
    stream.insert(stream.end(), src, src + n);
    avail += n;
    // Growth adds unknown samples past the write position and writing n samples covers that many
    // of them. With junk 0, a growth of 5000 and a write of 1000, 4000 remain unknown.
    junk = std::max<int64_t>(0, junk + growth - int64_t(n));
  }
  void pushLive(Segment s) {
    // Writes of zero samples occur in the random run and must leave no label.
    if (s.length > 0) live.push_back(s);
  }
  void pushHistory(Segment s) {
    if (history.size() == _historyCap) history.pop_front();
    history.push_back(s);
  }
  // Moves labels from waiting to played, splitting the one in which the read ends. With labels of
  // 100, 50 and 70, consuming 120 puts 100 and 20 into the history and leaves 30 and 70. The
  // stream is untouched, since played samples stay readable.
  void consumeHead(uint32_t len) {
    if (len >= avail) {
      avail = 0;
      for (const Segment& s : live) pushHistory(s);
      live.clear();
      return;
    }
    avail -= len;
    int32_t n = int32_t(len);
    while (!live.empty() && live.front().length < n) {
      n -= live.front().length;
      pushHistory(live.front());
      live.pop_front();
    }
    if (live.empty() || n == 0) return;
    if (live.front().length == n) {
      pushHistory(live.front());
      live.pop_front();
    } else {
      pushHistory(Segment{n, live.front().type});
      live.front().length -= n;
    }
  }
  // Unlike consumeHead, this discards labels without recording them in the history, because the
  // removed audio was never played. The samples leave the stream too, and their places past the
  // write position count as junk.
  void removeTail(uint32_t len) {
    stream.erase(stream.end() - len, stream.end());
    junk += len;
    if (len >= avail) {
      avail = 0;
      live.clear();
      return;
    }
    avail -= len;
    int32_t n = int32_t(len);
    while (!live.empty() && live.back().length < n) {
      n -= live.back().length;
      live.pop_back();
    }
    if (live.empty()) return;
    if (live.back().length == n) {
      live.pop_back();
    } else {
      live.back().length -= n;
    }
  }
  // Labels are merged in the result only; the live list keeps them apart, as the label-by-label
  // splitting and history checks depend on it. The count is cut to what is waiting.
  std::vector<Segment> segments(uint32_t count) const {
    std::vector<Segment> out;
    int64_t left = std::min<int64_t>(count, int64_t(avail));
    for (const Segment& s : live) {
      if (left <= 0) break;
      const int32_t len = int32_t(std::min<int64_t>(s.length, left));
      left -= len;
      if (!out.empty() && out.back().type == s.type) {
        out.back().length += len;
      } else {
        out.push_back(Segment{len, s.type});
      }
    }
    return out;
  }
  // The history is looked at only when every waiting label matches; a mismatch among the live ones
  // ends the run at once. For a single type, callers pass it twice.
  uint32_t tailRun(int32_t a, int32_t b) const {
    uint32_t run = 0;
    for (auto it = live.rbegin(); it != live.rend(); ++it) {
      if (it->type != a && it->type != b) return run;
      run += uint32_t(it->length);
    }
    for (auto it = history.rbegin(); it != history.rend(); ++it) {
      if (it->type != a && it->type != b) break;
      run += uint32_t(it->length);
    }
    return run;
  }

 private:
  size_t _historyCap;
};

TEST(AnaPcmBufferTest, MatchesDequeModelUnderRandomOperations) {
  constexpr uint32_t kLive = 3000;
  constexpr uint32_t kReserve = 2000;
  // The fixed seed makes a failing operation number reproducible.
  std::mt19937 rng(20261213);
  auto uniform = [&rng](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  PcmBuffer buf(kLive, kReserve);
  PcmModel model(kLive, kReserve);
  std::vector<int16_t> src(4000);
  std::vector<int16_t> got(80000);
  std::vector<Segment> segs;
  // The samples come from a plain xorshift: a distribution object per
  // sample made the sample fill, not the buffer, the test's run time.
  uint32_t noise = 20261213;

  for (int op = 0; op < 100000; ++op) {
    SCOPED_TRACE(op);
    const int32_t capBefore = buf.capacity();
    // Above 30000 waiting samples the choice is forced to 40, which lands in the readHead branch
    // below, so the backlog cannot keep growing.
    const int kind = model.avail > 30000 ? 40 : uniform(0, 99);
    const uint32_t n = uint32_t(uniform(0, 1500));
    for (uint32_t i = 0; i < n; ++i) {
      noise ^= noise << 13;
      noise ^= noise >> 17;
      noise ^= noise << 5;
      src[i] = int16_t(noise);
    }
    // Serves as the label for writes, the type to strip in removeTailType and the type asked of
    // tailRun in the checks after the operation.
    const int32_t type = uniform(1, 7);
    if (kind < 25) {
      buf.appendTyped(src.data(), n, type);
      model.written(src.data(), n, buf.capacity() - capBefore);
      model.pushLive(Segment{int32_t(n), type});
    } else if (kind < 38) {
      int16_t* slot = buf.reserveTyped(n, type);
      std::copy(src.begin(), src.begin() + n, slot);
      model.written(src.data(), n, buf.capacity() - capBefore);
      model.pushLive(Segment{int32_t(n), type});
    } else if (kind < 40) {
      // Another buffer whose content wraps around its own array end.
      PcmBuffer other(1000, 0);
      // Writing and then dropping up to 999 samples moves the start of the other buffer's content
      // along its array. That played part and its label must not be carried over by appendBuffer,
      // so the model below receives the waiting parts alone.
      const uint32_t offset = uint32_t(uniform(0, 999));
      other.appendTyped(src.data(), offset, 1);
      other.dropHead(offset);
      std::vector<int16_t> otherSamples;
      std::vector<Segment> otherLive;
      const int parts = uniform(0, 3);
      for (int p = 0; p < parts; ++p) {
        const uint32_t len = uint32_t(uniform(1, 400));
        const int32_t t = uniform(1, 7);
        other.appendTyped(src.data() + 400 * p, len, t);
        otherSamples.insert(otherSamples.end(), src.begin() + 400 * p, src.begin() + 400 * p + len);
        otherLive.push_back(Segment{int32_t(len), t});
      }
      buf.appendBuffer(other);
      model.written(otherSamples.data(), uint32_t(otherSamples.size()), buf.capacity() - capBefore);
      for (const Segment& s : otherLive) model.pushLive(s);
    } else if (kind < 62) {
      const uint32_t len = uint32_t(uniform(0, 2500));
      const uint32_t expected = std::min<uint32_t>(len, uint32_t(model.avail));
      ASSERT_EQ(buf.readHead(got.data(), len), expected);
      // Index of the oldest waiting sample, since the stream ends at the write position.
      const size_t first = model.stream.size() - model.avail;
      ASSERT_TRUE(std::equal(got.begin(), got.begin() + expected, model.stream.begin() + first));
      model.consumeHead(expected);
    } else if (kind < 68) {
      const uint32_t len = uint32_t(uniform(0, 2500));
      const uint32_t expected = std::min<uint32_t>(len, uint32_t(model.avail));
      ASSERT_EQ(buf.dropHead(len), expected);
      model.consumeHead(expected);
    } else if (kind < 78) {
      const uint32_t len = uint32_t(uniform(0, 1200));
      const uint32_t expected = std::min<uint32_t>(len, uint32_t(model.avail));
      ASSERT_EQ(buf.popTail(got.data(), len), expected);
      ASSERT_TRUE(std::equal(got.begin(), got.begin() + expected, model.stream.end() - expected));
      model.removeTail(expected);
    } else if (kind < 88) {
      uint32_t removed = 0;
      // The model strips whole labels from the tail until the type differs, and the sum must match
      // what the buffer reports.
      while (!model.live.empty() && model.live.back().type == type) {
        const uint32_t len = std::min<uint32_t>(uint32_t(model.live.back().length), uint32_t(model.avail));
        removed += len;
        model.removeTail(len);
      }
      ASSERT_EQ(buf.removeTailType(type), removed);
    } else if (kind < 93) {
      // The stream is not cut here: cleared samples must remain visible to copyLast, while their
      // labels vanish without entering the history.
      buf.clear();
      model.avail = 0;
      model.live.clear();
    } else if (kind < 94) {
      buf.reset();
      model.avail = 0;
      model.live.clear();
      // Declaring the whole array unknown brings the depth below to zero, so after a reset only
      // samples written since are compared. The history labels are expected to survive.
      model.junk = buf.capacity();
    } else {
      // The model does nothing here, because rearranging the array must not change samples or
      // labels.
      buf.linearize();
    }

    ASSERT_EQ(buf.available(), model.avail);
    ASSERT_EQ(buf.newestLive(), model.live.empty() ? Segment() : model.live.back());
    ASSERT_EQ(buf.newestHistory(), model.history.empty() ? Segment() : model.history.back());
    ASSERT_EQ(buf.tailRun(type), model.tailRun(type, type));
    ASSERT_EQ(buf.tailRun(type, 5), model.tailRun(type, 5));
    // Often more than is waiting, which also checks that the count is cut.
    const uint32_t segCount = uint32_t(uniform(0, 40000));
    buf.segments(segCount, segs);
    ASSERT_EQ(segs, model.segments(segCount));

    // Every sample that the ring still holds, played ones included.
    const int64_t depth = std::min<int64_t>(int64_t(model.stream.size() - model.avail),
                                            int64_t(buf.capacity()) - int64_t(model.avail) - model.junk);
    // Compares waiting samples plus known older ones, at most capacity - 1. Every 97th operation
    // checks all of them, the others no more than 3000, which keeps the run affordable.
    const uint32_t len = uint32_t(std::min<int64_t>({int64_t(model.avail) + std::max<int64_t>(depth, 0),
                                                     int64_t(buf.capacity()) - 1, op % 97 == 0 ? INT32_MAX : 3000}));
    buf.copyLast(got.data(), len);
    ASSERT_TRUE(std::equal(got.begin(), got.begin() + len, model.stream.end() - len))
        << "copyLast " << len << " kind " << kind << " avail " << model.avail << " junk " << model.junk << " cap "
        << buf.capacity() << " before " << capBefore;
    // Keeping twice the capacity loses nothing the checks need, as a comparison reaches back less
    // than one capacity.
    if (model.stream.size() > size_t(4 * buf.capacity())) {
      model.stream.erase(model.stream.begin(), model.stream.end() - 2 * buf.capacity());
    }
  }
  EXPECT_GT(buf.capacity(), int32_t(kLive + kReserve + 1));  // the array grew on the way
}

TEST(AnaPcmBufferTest, SegmentsMatchModelTable) {
  // Checked separately from the random run for clarity of failures.
  PcmBuffer buf(2000, 0);
  const std::vector<int16_t> z(3000, 0);
  buf.appendTyped(z.data(), 100, 1);
  buf.appendTyped(z.data(), 100, 1);
  buf.appendTyped(z.data(), 50, 2);
  buf.appendTyped(z.data(), 70, 1);
  struct Case {
    uint32_t count;
    std::vector<Segment> want;
  };
  // A count of 210 ends 10 samples into type 2, and 10000 is cut to the 320 present. The last 70
  // stay a separate segment although their type is 1 again, because only neighbours are merged.
  const std::vector<Case> cases = {
      {0, {}},
      {150, {{150, 1}}},
      {200, {{200, 1}}},
      {210, {{200, 1}, {10, 2}}},
      {10000, {{200, 1}, {50, 2}, {70, 1}}},
  };
  for (const Case& c : cases) EXPECT_EQ(buf.segments(c.count), c.want) << c.count;
}

}  // namespace
