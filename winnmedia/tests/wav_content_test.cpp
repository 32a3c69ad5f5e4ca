/*
 * Checks WAV loading and conversion to the render format, using input files that the sox command
 * line tool makes at run time. The first test converts several rates, channel counts and sample
 * types, then compares the result with sox's own conversion by signal-to-noise ratio, because two
 * resamplers never agree bit for bit. The second covers a header that overstates its data size, a
 * file that isn't there, and null arguments. Both need sox on the path.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "audio_enhancement/source/WavFile.h"
#include "kzplat/tests/TestSupport.h"
#include "winnmedia/src/WavFileContent.h"
#include "winnmedia/tests/CaptureTestSupport.h"

using KZPLAT::test::runCommand;
using KZPLAT::test::TempDir;
using WinNMedia::WavFileContent;

namespace wavcontenttest {

// Target of each conversion; the sox references are written with the same rate, channel count and
// float samples so the two can be compared sample by sample.
const PCMFormat kRender{PCM_FORMAT_IEEE_FLOAT, 48000, 2, 0x3, 32, 32};

// Returns an empty vector if the file can't be opened or read, so callers must check the size
// before they trust a comparison.
std::vector<float> readFloatWav(const std::string& path) {
  WavFileIO wav{};
  std::vector<float> samples;
  if (WavFile_Open(&wav, path.c_str(), nullptr, 0, WAVFILE_MODE_READ) != WAVFILE_OK) return samples;
  samples.resize(WavFile_GetDataSize(&wav) / 4);
  // The count is in bytes, and the vector is then cut to what was really read.
  const int32_t read = WavFile_Read(&wav, samples.data(), uint32_t(samples.size() * 4));
  samples.resize(read > 0 ? size_t(read) / 4 : 0);
  WavFile_Close(&wav);
  return samples;
}

// Signal-to-noise ratio of `ours` against `reference` (interleaved stereo)
// at the best lag of ours, in frames, within the resampler's delay.
double bestSnrDb(const std::vector<float>& ours, const std::vector<float>& reference) {
  // Stays at this floor when the overlap is empty or the reference is silent, so such input fails
  // a minimum check.
  double best = -1e9;
  for (size_t lag = 0; lag < 200; ++lag) {
    double signal = 0, noise = 0;
    // Leave out the edges, where the two filters start and stop differently.
    for (size_t i = 400; i + 400 < reference.size() && i + lag * 2 < ours.size(); ++i) {
      // A frame is two floats, so stepping by lag * 2 keeps left against left and right against
      // right.
      const double d = ours[i + lag * 2] - reference[i];
      signal += double(reference[i]) * reference[i];
      noise += d * d;
    }
    // An exact match has zero noise; 300 dB stands in for the infinite ratio.
    if (signal > 0) best = std::max(best, noise > 0 ? 10 * std::log10(signal / noise) : 300.0);
  }
  return best;
}

class WavContentTest : public capturetest::CaptureTest {
 protected:
  TempDir dir{"vesk-wav"};
  std::string path(const std::string& name) { return dir.path() + "/" + name; }
};

}  // namespace wavcontenttest

using namespace wavcontenttest;

TEST_F(WavContentTest, RingTonesConvertAsSoxDoes) {
  const struct {
    const char* name;
    const char* format;  // sox output options
  } files[] = {
      {"8k_mono_16.wav", "-r 8000 -c 1 -b 16 -e signed-integer"},
      {"44k_stereo_float.wav", "-r 44100 -c 2 -b 32 -e floating-point"},
      {"48k_mono_16.wav", "-r 48000 -c 1 -b 16 -e signed-integer"},
      {"48k_stereo_float.wav", "-r 48000 -c 2 -b 32 -e floating-point"},
      {"44k_mono_float.wav", "-r 44100 -c 1 -b 32 -e floating-point"},
  };
  for (const auto& f : files) {
    SCOPED_TRACE(f.name);
    const std::string in = path(f.name), reference = path(std::string("ref_") + f.name);
    ASSERT_EQ(runCommand("sox -n " + std::string(f.format) + " " + in + " synth 0.5 sine 300 sine 1100 remix - gain -6 2>&1"), 0);
    ASSERT_EQ(runCommand("sox " + in + " -r 48000 -c 2 -b 32 -e floating-point " + reference + " 2>&1"), 0);
    WavFileContent* content = WinNMedia::WavFileContent_new(in.c_str());
    ASSERT_NE(content, nullptr);
    ASSERT_TRUE(WinNMedia::WavFileContent_resample(content, &kRender));
    EXPECT_EQ(memcmp(&content->convertedFormat, &kRender, sizeof(PCMFormat)), 0);
    const uint8_t* converted = content->convertedData;
    // An unchanged data pointer after a second call with the same format shows that the first
    // result was reused.
    EXPECT_TRUE(WinNMedia::WavFileContent_resample(content, &kRender));  // kept, not redone
    EXPECT_EQ(content->convertedData, converted);
    std::vector<float> ours(content->convertedBytes / 4);
    memcpy(ours.data(), content->convertedData, ours.size() * 4);
    const std::vector<float> theirs = readFloatWav(reference);
    // Half a second at 48000 Hz in stereo is about 48000 floats; this also stops the test if the
    // reference couldn't be read.
    ASSERT_GT(theirs.size(), 40000u);
    EXPECT_NEAR(double(ours.size()), double(theirs.size()), 0.02 * theirs.size());
    // 30 dB means the difference holds less than a thousandth of the signal's power.
    EXPECT_GT(bestSnrDb(ours, theirs), 30.0);
    WinNMedia::WavFileContent_free(content);
  }
}

TEST_F(WavContentTest, KeepsNoMoreThanTheFileHolds) {
  const std::string tone = path("tone.wav"), claim = path("claim.wav");
  ASSERT_EQ(runCommand("sox -n -r 8000 -c 1 -b 16 " + tone + " synth 0.1 sine 440 2>&1"), 0);
  std::ifstream src(tone, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(src)), std::istreambuf_iterator<char>());
  const size_t at = bytes.find("data");
  ASSERT_NE(at, std::string::npos);
  const uint32_t huge = 0x7FFFFFF0;
  // The chunk's 32-bit size follows its four-letter id, and the samples start 8 bytes after the
  // id.
  memcpy(&bytes[at + 4], &huge, 4);
  // The temporary stream closes at the end of this statement, so the bytes are on file before the
  // next open.
  std::ofstream(claim, std::ios::binary) << bytes;

  WavFileContent* content = WinNMedia::WavFileContent_new(claim.c_str());
  ASSERT_NE(content, nullptr);
  EXPECT_EQ(content->dataBytes, bytes.size() - at - 8);  // 1600 bytes, not 2 GB
  WinNMedia::WavFileContent_free(content);

  EXPECT_EQ(WinNMedia::WavFileContent_new(path("missing.wav").c_str()), nullptr);
  EXPECT_EQ(capturetest::countLines("WavFileContent_new open wav file("), 1u);
  EXPECT_FALSE(WinNMedia::WavFileContent_resample(nullptr, &kRender));
  EXPECT_EQ(capturetest::countLines("WavFileContent_resample bad parameters"), 1u);
  // Passes simply by returning without a crash.
  WinNMedia::WavFileContent_free(nullptr);
}
