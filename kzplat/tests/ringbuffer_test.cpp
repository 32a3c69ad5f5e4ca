/*
 * Tests a fixed-capacity byte queue in three ways: a traced sequence around the end of the
 * storage, random operations against a deque, and one writer thread with one reader thread. Reads
 * and writes are all or nothing: 0 means done, 1 means too few bytes stored and 2 means no room. A
 * refused call changes nothing, which the model and the retry loops depend on.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <numeric>
#include <random>
#include <thread>
#include <vector>

#include "kzplat/src/RingBuffer.h"

TEST(RingBuffer, WrapsAndRefusesWhatDoesNotFit) {
  KZPLAT::RingBuffer ring(10, "ring");
  std::vector<uint8_t> in(11);
  std::iota(in.begin(), in.end(), 1);
  uint8_t out[10] = {};

  EXPECT_EQ(ring.write(in.data(), 8), 0);       // 1..8
  EXPECT_EQ(ring.read(out, 6), 0);              // 1..6
  EXPECT_EQ(ring.write(in.data() + 8, 3), 0);   // 9, 10 at the end, 11 wraps
  EXPECT_EQ(ring.write(in.data(), 4), 0);       // 1..4 after it
  EXPECT_EQ(ring.getStoredBytes(), 9u);
  EXPECT_EQ(ring.read(out, 10), 1);             // only 9 stored: nothing taken
  ASSERT_EQ(ring.read(out, 9), 0);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 9), (std::vector<uint8_t>{7, 8, 9, 10, 11, 1, 2, 3, 4}));
  // One byte more than the capacity, so it is refused even though the buffer is empty.
  EXPECT_EQ(ring.write(in.data(), 11), 2);
  EXPECT_EQ(ring.getStoredBytes(), 0u);

  // A full buffer, read around the end without an output, then reset.
  EXPECT_EQ(ring.write(in.data(), 10), 0);
  EXPECT_EQ(ring.write(in.data(), 1), 2);
  // A null output drops the bytes but still frees their space.
  EXPECT_EQ(ring.read(nullptr, 4), 0);
  EXPECT_EQ(ring.getStoredBytes(), 6u);
  ring.reset();
  EXPECT_EQ(ring.getStoredBytes(), 0u);
  EXPECT_EQ(ring.read(out, 1), 1);
  EXPECT_EQ(ring.write(in.data(), 10), 0);
  ASSERT_EQ(ring.read(out, 10), 0);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 10), std::vector<uint8_t>(in.begin(), in.begin() + 10));
}

// Random writes and reads of every size against a plain queue of bytes.
TEST(RingBuffer, MatchesQueueModel) {
  const uint32_t capacity = 37;
  KZPLAT::RingBuffer ring(capacity, "model");
  std::deque<uint8_t> model;
  std::mt19937 rng(20240611);
  uint8_t next = 0;
  for (int op = 0; op < 20000; ++op) {
    // Lengths run from 0 to 39, so 38 and 39 exceed the capacity and can never fit.
    const uint32_t length = rng() % (capacity + 3);
    if (rng() % 2 == 0) {
      std::vector<uint8_t> data(length);
      for (auto& b : data) b = next++;
      const bool fits = model.size() + length <= capacity;
      ASSERT_EQ(ring.write(data.data(), length), fits ? 0 : 2) << "op " << op;
      // After a refused write the counter goes back by the length, so the stored bytes stay one
      // unbroken sequence.
      if (fits) model.insert(model.end(), data.begin(), data.end());
      else next = static_cast<uint8_t>(next - length);
    } else {
      const bool enough = model.size() >= length;
      const bool discard = rng() % 5 == 0;
      std::vector<uint8_t> out(length);
      ASSERT_EQ(ring.read(discard ? nullptr : out.data(), length), enough ? 0 : 1) << "op " << op;
      if (enough) {
        if (!discard) {
          ASSERT_TRUE(std::equal(out.begin(), out.end(), model.begin())) << "op " << op;
        }
        model.erase(model.begin(), model.begin() + length);
      }
    }
    ASSERT_EQ(ring.getStoredBytes(), model.size()) << "op " << op;
  }
}

// One writing and one reading thread: every byte arrives once, in order.
TEST(RingBuffer, WriterAndReaderThreads) {
  KZPLAT::RingBuffer ring(64, "threads");
  const uint32_t total = 200000;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::atomic<bool> timedOut{false};
  std::thread writer([&] {
    uint32_t sent = 0;
    while (sent < total && !timedOut) {
      uint8_t chunk[13];
      // Chunk sizes vary from 1 to 13 and the reader's from 1 to 7, so chunks meet the end of the
      // 64 bytes at shifting offsets; the minimum trims the last chunk to the total.
      const uint32_t n = std::min<uint32_t>(1 + sent % 13, total - sent);
      // Each byte is the low eight bits of its position, for example 300 gives 44, so the reader
      // can check order without shared data.
      for (uint32_t i = 0; i < n; ++i) chunk[i] = static_cast<uint8_t>(sent + i);
      if (ring.write(chunk, n) == 0) sent += n;
      else std::this_thread::yield();
    }
  });
  uint32_t received = 0;
  // Collected in a flag, because a fatal assertion here would leave with the writer still
  // joinable, and destroying such a thread ends the program.
  bool inOrder = true;
  while (received < total) {
    if (std::chrono::steady_clock::now() > deadline) {
      // Tells the writer to give up; it would otherwise retry on a full buffer forever and the
      // join would hang.
      timedOut = true;
      break;
    }
    uint8_t chunk[7];
    const uint32_t n = std::min<uint32_t>(1 + received % 7, total - received);
    if (ring.read(chunk, n) != 0) {
      std::this_thread::yield();
      continue;
    }
    for (uint32_t i = 0; i < n; ++i) inOrder = inOrder && chunk[i] == static_cast<uint8_t>(received + i);
    received += n;
  }
  writer.join();
  EXPECT_FALSE(timedOut);
  EXPECT_TRUE(inOrder);
  EXPECT_EQ(ring.getStoredBytes(), 0u);
}
