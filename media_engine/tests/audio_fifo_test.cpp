#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kzplat/src/LogCapture.h"
#include "kzplat/tests/TestSupport.h"
#include "media_engine/src/Common/AudioFifo.h"

namespace KZME {
namespace {

PCMFormat pcm16(uint32_t rate, uint32_t channels) { return PcmFormat_Make(PCM_FORMAT_PCM, rate, channels); }
PCMFormat pcmFloat(uint32_t rate, uint32_t channels) { return PcmFormat_Make(PCM_FORMAT_IEEE_FLOAT, rate, channels); }

bool allZero(const std::vector<uint8_t>& bytes) {
  for (uint8_t b : bytes) {
    if (b) return false;
  }
  return true;
}

TEST(ByteRing, AllOrNothingAndWrapAround) {
  ByteRing ring(1000);
  std::vector<uint8_t> data(1000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 1);

  EXPECT_EQ(1u, ring.write(data.data(), 1));
  EXPECT_EQ(999u, ring.free());
  EXPECT_EQ(0u, ring.write(data.data(), 1000));  // one byte short: nothing
  EXPECT_EQ(1u, ring.used());
  EXPECT_EQ(999u, ring.write(data.data(), 999));
  EXPECT_EQ(1000u, ring.used());  // full: equal positions, different counters
  EXPECT_EQ(0u, ring.free());

  uint8_t first = 0;
  EXPECT_EQ(1u, ring.read(&first, 1));
  std::vector<uint8_t> out(1000);
  ASSERT_EQ(600u, ring.read(out.data(), 600));
  EXPECT_EQ(0, memcmp(out.data(), data.data(), 600));
  // 700 bytes from position 0 of the pattern go in at storage offset 0 after
  // the end: the write is split across the end of the storage.
  ASSERT_EQ(601u, ring.write(data.data(), 601));
  std::vector<uint8_t> rest(1100);
  ASSERT_EQ(1000u, ring.read(rest.data(), 1100));
  EXPECT_EQ(0, memcmp(rest.data(), data.data() + 600, 399));
  EXPECT_EQ(0, memcmp(rest.data() + 399, data.data(), 601));
  EXPECT_EQ(0u, ring.read(rest.data(), 1));
  EXPECT_EQ(0u, ring.used());
}

TEST(AudioFifo, ReadsBeforeInputAndAfterResetFail) {
  AudioFifo fifo;
  std::vector<uint8_t> out(1920, 0xAB);
  EXPECT_FALSE(fifo.read(out.data(), out.size(), pcm16(48000, 2)));
  EXPECT_TRUE(allZero(out));

  std::vector<uint8_t> second(48000 * 4 / 5, 1);  // 200 ms
  ASSERT_TRUE(fifo.write(second.data(), second.size(), pcm16(48000, 2)));
  EXPECT_TRUE(fifo.read(out.data(), out.size(), pcm16(48000, 2)));
  fifo.reset();
  std::fill(out.begin(), out.end(), 0xAB);
  EXPECT_FALSE(fifo.read(out.data(), out.size(), pcm16(48000, 2)));
  EXPECT_TRUE(allZero(out));

  // A format without bytes per frame is refused on both sides.
  EXPECT_FALSE(fifo.write(second.data(), second.size(), PCMFormat{}));
  ASSERT_TRUE(fifo.write(second.data(), second.size(), pcm16(48000, 2)));
  EXPECT_FALSE(fifo.read(out.data(), out.size(), PCMFormat{}));

  // The input ring takes whole writes only.
  AudioFifo full;
  std::vector<uint8_t> big(AudioFifo::kInputRingBytes - 4);
  EXPECT_TRUE(full.write(big.data(), big.size(), pcm16(48000, 2)));
  EXPECT_FALSE(full.write(big.data(), 8, pcm16(48000, 2)));
  EXPECT_TRUE(full.write(big.data(), 4, pcm16(48000, 2)));
}

// The first read waits for a tenth of a second of converted audio (19200
// bytes of 48 kHz stereo 16-bit); later reads take whatever there is.
TEST(AudioFifo, FirstReadWaitsForATenthOfASecond) {
  AudioFifo fifo;
  const PCMFormat format = pcm16(48000, 2);
  std::vector<uint8_t> block(1920, 0x11);  // 10 ms
  std::vector<uint8_t> out(19200);
  int blocks = 0;
  while (!fifo.read(out.data(), out.size(), format)) {
    ASSERT_TRUE(allZero(out));
    ASSERT_TRUE(fifo.write(block.data(), block.size(), format));
    ASSERT_LT(++blocks, 20);
  }
  // Equal rates pass straight through: exactly ten blocks make 19200 bytes.
  EXPECT_EQ(10, blocks);
  std::vector<uint8_t> small(4);
  ASSERT_TRUE(fifo.write(block.data(), block.size(), format));
  EXPECT_TRUE(fifo.read(small.data(), small.size(), format));
  EXPECT_FALSE(allZero(small));
}

// Writes `seconds` of a ramp in `in` in 10 ms blocks, reading 10 ms of `out`
// after each, and returns every byte read.
std::vector<uint8_t> pump(AudioFifo& fifo, const PCMFormat& in, const PCMFormat& out, double seconds,
                          const std::vector<uint8_t>* input = nullptr) {
  const uint32_t inFrame = PcmFormat_BytesPerFrame(&in);
  const uint32_t outFrame = PcmFormat_BytesPerFrame(&out);
  const uint32_t inBlock = in.sampleRate / 100 * inFrame;
  const uint32_t outBlock = out.sampleRate / 100 * outFrame;
  std::vector<uint8_t> ramp(inBlock);
  std::vector<uint8_t> block(outBlock);
  std::vector<uint8_t> all;
  const int blocks = static_cast<int>(seconds * 100);
  for (int b = 0; b < blocks; ++b) {
    if (input) {
      memcpy(ramp.data(), input->data() + static_cast<size_t>(b) * inBlock, inBlock);
    } else {
      for (uint32_t i = 0; i < inBlock; ++i) ramp[i] = static_cast<uint8_t>(b + i / inFrame);
    }
    EXPECT_TRUE(fifo.write(ramp.data(), inBlock, in));
    if (fifo.read(block.data(), outBlock, out)) all.insert(all.end(), block.begin(), block.end());
  }
  while (fifo.read(block.data(), outBlock, out) && !allZero(block)) all.insert(all.end(), block.begin(), block.end());
  return all;
}

// Wide frames: a step's input must fit the work buffer, and its output the
// output area, whatever the frame size.
TEST(AudioFifo, WideFramesStayWithinTheStepBuffers) {
  struct Case {
    PCMFormat in;
    PCMFormat out;
  };
  const Case cases[] = {
      {pcm16(48000, 8), pcm16(48000, 8)},
      {pcmFloat(48000, 2), pcmFloat(48000, 2)},
      {pcmFloat(16000, 2), pcmFloat(48000, 8)},
      {pcm16(44100, 8), pcmFloat(48000, 8)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.in.numChannels) + "ch -> " + std::to_string(c.out.numChannels) + "ch");
    AudioFifo fifo;
    // One large write (a quarter second): every step of the conversion runs
    // at its limit.
    std::vector<uint8_t> second(c.in.sampleRate / 4 * PcmFormat_BytesPerFrame(&c.in), 0);
    for (size_t i = 0; i + 1 < second.size(); i += 2) second[i + 1] = static_cast<uint8_t>(i);
    ASSERT_TRUE(fifo.write(second.data(), second.size(), c.in));
    const uint32_t outFrame = PcmFormat_BytesPerFrame(&c.out);
    std::vector<uint8_t> out(c.out.sampleRate / 4 * outFrame);
    ASSERT_TRUE(fifo.read(out.data(), out.size(), c.out));
    // All but the resampler's look-ahead came through.
    size_t filled = out.size();
    while (filled > 0 && out[filled - 1] == 0) --filled;
    EXPECT_GT(filled, out.size() * 95 / 100);
  }
}

TEST(AudioFifo, PartialFramesWaitForTheirRest) {
  AudioFifo fifo;
  const PCMFormat format = pcm16(48000, 2);
  std::vector<uint8_t> in(48000 * 4 / 5 + 3);  // 200 ms and three bytes
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i % 251);
  ASSERT_TRUE(fifo.write(in.data(), in.size(), format));
  std::vector<uint8_t> out(in.size());
  ASSERT_TRUE(fifo.read(out.data(), out.size(), format));
  ASSERT_TRUE(fifo.write(in.data(), 1, format));  // completes the frame
  std::vector<uint8_t> more(in.size());
  EXPECT_TRUE(fifo.read(more.data(), more.size(), format));
  EXPECT_FALSE(allZero(more));
}

TEST(AudioFifo, UnconvertiblePairIsDroppedWithOneLine) {
  KZPLAT::LogCapture log;
  AudioFifo fifo;
  PCMFormat in24 = pcm16(48000, 2);
  in24.bitsPerSample = 24;
  in24.containerSize = 24;
  std::vector<uint8_t> block(48000 * 6 / 5);
  std::vector<uint8_t> out(1920);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(fifo.write(block.data(), block.size(), in24));
    EXPECT_FALSE(fifo.read(out.data(), out.size(), pcm16(48000, 2)));
  }
  // The input is dropped, so the ring never fills up.
  EXPECT_EQ(1u, log.count("AudioFifo: no resampler"));
  // A convertible format afterwards works again.
  std::vector<uint8_t> second(48000 * 4 / 5, 3);
  ASSERT_TRUE(fifo.write(second.data(), second.size(), pcm16(48000, 2)));
  EXPECT_TRUE(fifo.read(out.data(), out.size(), pcm16(48000, 2)));
}

TEST(AudioFifo, FormatChangeRebuildsTheConverter) {
  AudioFifo fifo;
  const PCMFormat in = pcm16(48000, 1);
  std::vector<uint8_t> converted = pump(fifo, in, pcm16(48000, 1), 0.5);
  const size_t sameRate = converted.size();
  EXPECT_GT(sameRate, 48000u * 2 * 4 / 10);
  // After the reader asks for 16 kHz, a second's worth of 48 kHz input
  // yields a third of the bytes.
  fifo.reset();
  converted = pump(fifo, in, pcm16(16000, 1), 1.0);
  EXPECT_NEAR(16000.0 * 2, static_cast<double>(converted.size()), 16000 * 2 * 0.05);
}

// A 1 kHz tone written at 44.1 kHz comes out at 48 kHz with the frequency
// and level of the same tone made at 48 kHz by sox.
TEST(AudioFifo, ToneMatchesSoxAtTheReaderRate) {
  if (KZPLAT::test::runCommand("command -v sox >/dev/null 2>&1") != 0) KZPLAT_TEST_MISSING_TOOL("sox missing");
  KZPLAT::test::TempDir dir("fifo");
  const std::string in = dir.file("in.raw");
  const std::string ref = dir.file("ref.raw");
  const std::string tone = " -c 1 -b 16 -e signed-integer -t raw ";
  ASSERT_EQ(0, KZPLAT::test::runCommand("sox -n -r 44100" + tone + in + " synth 1 sine 1000 vol 0.5"));
  ASSERT_EQ(0, KZPLAT::test::runCommand("sox -n -r 48000" + tone + ref + " synth 1 sine 1000 vol 0.5"));
  const std::string inText = KZPLAT::test::readFile(in);
  const std::string refText = KZPLAT::test::readFile(ref);
  ASSERT_EQ(44100u * 2, inText.size());
  ASSERT_EQ(48000u * 2, refText.size());
  std::vector<uint8_t> input(inText.begin(), inText.end());

  AudioFifo fifo;
  const std::vector<uint8_t> out = pump(fifo, pcm16(44100, 1), pcm16(48000, 1), 1.0, &input);
  ASSERT_GT(out.size(), 48000u * 2 * 8 / 10);

  // Frequency by the rising zero crossings over a steady stretch, level by
  // the RMS of the same stretch (away from the filter's start).
  auto measure = [](const int16_t* samples, size_t begin, size_t end, double* hz, double* rms) {
    size_t firstCross = 0;
    size_t lastCross = 0;
    int crossings = 0;
    double power = 0;
    for (size_t i = begin; i < end; ++i) {
      power += static_cast<double>(samples[i]) * samples[i];
      if (samples[i - 1] < 0 && samples[i] >= 0) {
        if (crossings == 0) firstCross = i;
        lastCross = i;
        ++crossings;
      }
    }
    *hz = (crossings - 1) * 48000.0 / static_cast<double>(lastCross - firstCross);
    *rms = std::sqrt(power / static_cast<double>(end - begin));
  };
  double hz = 0;
  double rms = 0;
  double refHz = 0;
  double refRms = 0;
  measure(reinterpret_cast<const int16_t*>(out.data()), 4800, 4800 + 28800, &hz, &rms);
  measure(reinterpret_cast<const int16_t*>(refText.data()), 4800, 4800 + 28800, &refHz, &refRms);
  EXPECT_NEAR(refHz, hz, 0.5);
  EXPECT_NEAR(20 * std::log10(refRms), 20 * std::log10(rms), 0.2);  // dB
}

TEST(AudioFifoConcurrency, WriterAndReaderThreads) {
  AudioFifo fifo;
  const PCMFormat in = pcm16(32000, 2);
  const PCMFormat out = pcm16(48000, 2);
  const uint32_t inBlock = 320 * 4;
  const int blocks = 300;  // 3 s
  std::atomic<bool> writerDone{false};
  std::thread writer([&] {
    std::vector<uint8_t> block(inBlock, 0x40);
    for (int b = 0; b < blocks; ++b) {
      while (!fifo.write(block.data(), inBlock, in)) std::this_thread::yield();
    }
    writerDone = true;
  });
  size_t nonZeroBytes = 0;
  std::vector<uint8_t> block(480 * 4);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    const bool done = writerDone.load();
    if (fifo.read(block.data(), block.size(), out)) {
      size_t filled = 0;
      for (uint8_t b : block) filled += b != 0;
      nonZeroBytes += filled;
      if (done && filled == 0) break;
    } else {
      std::this_thread::yield();
    }
  }
  writer.join();
  // Three seconds at 48 kHz, less the resampler's look-ahead.
  EXPECT_GT(nonZeroBytes, 48000u * 4 * 3 * 95 / 100);
  EXPECT_LE(nonZeroBytes, 48000u * 4 * 3);
}

}  // namespace
}  // namespace KZME
