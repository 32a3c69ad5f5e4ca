/*
 * Checks the PCM format helpers, the sample conversions between channel layouts, and the WAV
 * reader and writer. The small helpers at the top build formats and assemble RIFF files byte by
 * byte, so that the reader meets inputs the writer would not produce and the writer's output is
 * compared with independently built bytes. Files also cross over to other programs: sox and
 * ffprobe inspect what the writer made, and the reader opens what sox and ffmpeg made. Those tests
 * need the three tools on the path. A WavFileIO record is zeroed or created, opened for one
 * direction, used and closed, and may then be opened again.
 */
#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "audio_enhancement/source/audio_enhancement.h"
#include "kzplat/tests/TestSupport.h"

using KZPLAT::test::TempDir;

namespace {

// The container does not follow `bits`: asking for 24 bits alone would leave a 16-bit container,
// which is invalid, so callers pass both. The mask comes from the library, whose values
// ChannelMasksAndExtensibleNeed pins down.
PCMFormat pwPcm(uint32_t rate, uint32_t channels, uint32_t bits = 16, uint32_t container = 16) {
  return PCMFormat{PCM_FORMAT_PCM, rate, channels, PcmFormat_DefaultChannelMask(channels), bits, container};
}

// Both widths are fixed at 32, as the validity rule accepts no other width for float.
PCMFormat pwFloat(uint32_t rate, uint32_t channels) {
  return PCMFormat{PCM_FORMAT_IEEE_FLOAT, rate, channels, PcmFormat_DefaultChannelMask(channels), 32, 32};
}

// A shell command's exit status, with its output and errors collected.
int pwRun(const std::string& command, std::string* output = nullptr) {
  // Errors are merged into the output, so a caller that compares the whole text also fails on a
  // stray warning.
  return KZPLAT::test::runCommand(command + " 2>&1", output);
}

// A failed ASSERT leaves this helper, not the calling test. The length comes from the string's
// size, so zero bytes inside it are written too.
void pwWriteFile(const std::string& path, const std::string& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
}

// Low byte first, as RIFF stores numbers: 0x1234 becomes 34 12.
std::string pwLe16(uint32_t v) { return std::string{char(v & 0xFF), char((v >> 8) & 0xFF)}; }
std::string pwLe32(uint32_t v) { return pwLe16(v & 0xFFFF) + pwLe16(v >> 16); }
// Adds no pad byte after an odd body; a caller that wants a well-formed file appends it, because
// the chunk's size field must not count it.
std::string pwChunk(const char* id, const std::string& body) { return std::string(id, 4) + pwLe32(uint32_t(body.size())) + body; }
// The RIFF size covers "WAVE" and the chunks but not the first eight bytes, so an empty chunk list
// gives 4.
std::string pwRiff(const std::string& chunks) { return "RIFF" + pwLe32(uint32_t(4 + chunks.size())) + "WAVE" + chunks; }

// A fmt body field by field: tag, channels, rate, block align, bits; the
// byte rate follows from them.
std::string pwFmtBody(uint32_t tag, uint32_t channels, uint32_t rate, uint32_t blockAlign, uint32_t bits) {
  // These fields come to 16 bytes, the short PCM form without a cbSize field.
  return pwLe16(tag) + pwLe16(channels) + pwLe32(rate) + pwLe32(rate * blockAlign) + pwLe16(blockAlign) +
         pwLe16(bits);
}

std::string pwGuidBytes(const GUID& g) {
  // The first three fields are little-endian numbers, while Data4 is a plain byte sequence and is
  // copied as it stands.
  std::string s = pwLe32(g.Data1) + pwLe16(g.Data2) + pwLe16(g.Data3);
  s.append(reinterpret_cast<const char*>(g.Data4), 8);
  return s;
}

std::string pwExtensibleBody(uint32_t channels, uint32_t bits, uint32_t validBits, const GUID& sub) {
  // The 16 base bytes, the cbSize field and the 22 bytes it announces (valid bits, channel mask,
  // GUID) make a 40-byte body. Two channels of 16 bits give a block align of 2 * 16 / 8 = 4. Rate
  // and mask are fixed, since no caller varies them.
  return pwFmtBody(WAVE_FORMAT_EXTENSIBLE, channels, 48000, channels * bits / 8, bits) + pwLe16(22) +
         pwLe16(validBits) + pwLe32(3) + pwGuidBytes(sub);
}

// Opens a reader; the status, and the open reader through `wav`.
int pwOpenReader(WavFileIO* wav, const std::string& path) {
  // A reader takes its format from the file, so none is passed in.
  return WavFile_Open(wav, path.c_str(), nullptr, 0, WAVFILE_MODE_READ);
}

}  // namespace

TEST(PcmFormat, ValidityRule) {
  // The limits are tested from both sides: 384000 Hz passes and 384001 fails, 16 channels pass and
  // 17 fail, 1 bit passes and 0 fails.
  struct Case {
    PCMFormat format;
    bool valid;
  } cases[] = {
      {pwPcm(48000, 2), true},
      {pwFloat(44100, 1), true},
      {pwPcm(384000, 16, 24, 32), true},
      {pwPcm(1, 1, 1, 8), true},
      {PCMFormat{2, 48000, 2, 3, 16, 16}, false},  // unknown type
      {pwPcm(48000, 0), false},
      {pwPcm(48000, 17), false},
      {pwPcm(0, 1), false},
      {pwPcm(384001, 1), false},
      {pwPcm(48000, 1, 0, 16), false},
      {pwPcm(48000, 1, 24, 16), false},   // container below bits
      {pwPcm(48000, 1, 12, 12), false},   // container not whole bytes
      {PCMFormat{PCM_FORMAT_IEEE_FLOAT, 48000, 1, 4, 16, 32}, false},  // float must be 32 bits
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ValidatePCMFormat(&c.format), c.valid)
        << c.format.formatType << " " << c.format.sampleRate << " " << c.format.numChannels << " "
        << c.format.bitsPerSample << "/" << c.format.containerSize;
  }
  EXPECT_FALSE(ValidatePCMFormat(nullptr));
}

TEST(PcmFormat, ChannelMasksAndExtensibleNeed) {
  // Indexed by channel count. Each non-zero mask has as many bits set as there are channels, for
  // example 0x33 for four; 0, 9 and 10 channels have no default and give 0.
  const uint32_t masks[] = {0, 0x4, 0x3, 0x7, 0x33, 0x37, 0x3F, 0x13F, 0x63F, 0, 0};
  for (uint32_t n = 0; n < 11; ++n) EXPECT_EQ(PcmFormat_DefaultChannelMask(n), masks[n]) << n;

  struct Case {
    uint32_t bits, channels;
    bool needs;
  } cases[] = {{16, 6, true}, {24, 2, true}, {16, 2, false}, {8, 1, false}, {12, 1, true}, {32, 2, true}};
  // Among these cases, a width other than 8 or 16 bits is enough to need the extensible record,
  // and so are six channels at 16 bits.
  for (const Case& c : cases) EXPECT_EQ(PcmFormat_NeedsExtensible(c.bits, c.channels), c.needs) << c.bits << "/" << c.channels;
}

TEST(PcmFormat, WaveFormatConversions) {
  // 24 valid bits in 32-bit containers: the plain record carries the valid
  // bits, the extensible one the container in both fields.
  const PCMFormat in24 = pwPcm(48000, 2, 24, 32);
  WAVEFORMATEX wfx;
  PcmFormat_ToWaveFormat(&in24, &wfx);
  EXPECT_EQ(wfx.wFormatTag, WAVE_FORMAT_PCM);
  EXPECT_EQ(wfx.wBitsPerSample, 24);
  // Derived from the valid bits: 2 channels * 24 / 8 = 6 bytes, and 6 * 48000 = 288000 bytes per
  // second.
  EXPECT_EQ(wfx.nBlockAlign, 6);
  EXPECT_EQ(wfx.nAvgBytesPerSec, 288000u);
  EXPECT_EQ(wfx.cbSize, 0);

  WAVEFORMATEXTENSIBLE ext;
  PcmFormat_ToWaveFormatExtensible(&in24, &ext);
  EXPECT_EQ(ext.Format.wFormatTag, WAVE_FORMAT_EXTENSIBLE);
  EXPECT_EQ(ext.Format.wBitsPerSample, 32);
  EXPECT_EQ(ext.Samples.wValidBitsPerSample, 32);
  // Derived from the container: 2 * 32 / 8 = 8 bytes, and 8 * 48000 = 384000 bytes per second.
  EXPECT_EQ(ext.Format.nBlockAlign, 8);
  EXPECT_EQ(ext.Format.nAvgBytesPerSec, 384000u);
  EXPECT_EQ(ext.Format.cbSize, 22);
  EXPECT_EQ(ext.dwChannelMask, 3u);
  EXPECT_TRUE(ext.SubFormat == KSDATAFORMAT_SUBTYPE_PCM);

  // Back again: extensible keeps the mask and sub-format, plain tags get the
  // default mask.
  struct Case {
    PCMFormat format;
    bool extensible;
  } cases[] = {{pwPcm(16000, 1), false},
               {pwFloat(48000, 2), false},
               {pwFloat(48000, 6), true},
               {PCMFormat{PCM_FORMAT_PCM, 44100, 4, 0x33, 32, 32}, true}};
  // In these formats the valid bits equal the container. Either record carries a single width, so
  // 24 bits in 32 could not come back equal.
  for (const Case& c : cases) {
    PCMFormat back = {};
    if (c.extensible) {
      PcmFormat_ToWaveFormatExtensible(&c.format, &ext);
      PcmFormat_FromWaveFormat(&ext.Format, &back);
    } else {
      PcmFormat_ToWaveFormat(&c.format, &wfx);
      EXPECT_EQ(wfx.wFormatTag, c.format.formatType == PCM_FORMAT_PCM ? WAVE_FORMAT_PCM : WAVE_FORMAT_IEEE_FLOAT);
      PcmFormat_FromWaveFormat(&wfx, &back);
    }
    EXPECT_TRUE(PcmFormat_Equal(&back, &c.format)) << c.format.numChannels;
    EXPECT_EQ(PcmFormat_BytesPerFrame(&back), c.format.numChannels * c.format.containerSize / 8);
  }
  // Equality includes the channel mask: two formats that differ in nothing else are unequal.
  PCMFormat a = pwPcm(48000, 2), b = a;
  b.channelMask = 0;
  EXPECT_FALSE(PcmFormat_Equal(&a, &b));
}

TEST(Interleave, FloatToInt16Paths) {
  // Nine samples: the first eight form the fast path's group (rounded and
  // saturated), the ninth is its tail (clamped and truncated).
  struct Case {
    // Inputs are scaled by 32768, so 1.0 lands one past the largest int16 and is clamped to 32767.
    // 1.6 / 32768 scales to 1.6, which rounds to 2 but truncates to 1; the negative value gives -2
    // and -1. NaN becomes 0 on both paths, and infinities go to the ends of the range.
    float in;
    int16_t fastGroup, truncated;
  } cases[] = {
      {1.0f, 32767, 32767},           {-1.0f, -32768, -32768},     {2.5f, 32767, 32767},
      {-3.0f, -32768, -32768},        {1.6f / 32768, 2, 1},        {-1.6f / 32768, -2, -1},
      {0.5f, 16384, 16384},           {NAN, 0, 0},                 {-NAN, 0, 0},
      {INFINITY, 32767, 32767},       {-INFINITY, -32768, -32768}, {1000.4f / 32768, 1000, 1000},
  };
  for (const Case& c : cases) {
    float src[9];
    // The same value fills all nine places, so each position of the group and the tail is tested
    // with it.
    for (float& s : src) s = c.in;
    int16_t fast[9], plain[9];
    Interleave_FloatToInt16(fast, src, 9, true);
    Interleave_FloatToInt16(plain, src, 9, false);
    for (int i = 0; i < 8; ++i) {
      EXPECT_EQ(fast[i], c.fastGroup) << c.in;
      EXPECT_EQ(plain[i], c.truncated) << c.in;
    }
    EXPECT_EQ(fast[8], c.truncated) << c.in;
    EXPECT_EQ(plain[8], c.truncated) << c.in;
  }

  const int16_t ints[] = {-32768, -1, 0, 1, 16384, 32767};
  float floats[6], fastFloats[6];
  Interleave_Int16ToFloat(floats, ints, 6, false);
  Interleave_Int16ToFloat(fastFloats, ints, 6, true);
  for (int i = 0; i < 6; ++i) {
    // Dividing by 32768 maps -32768 to exactly -1 and keeps 32767 just below 1. The fast path must
    // give identical floats, not merely close ones.
    EXPECT_FLOAT_EQ(floats[i], ints[i] / 32768.0f);
    EXPECT_EQ(floats[i], fastFloats[i]);
  }
}

TEST(Interleave, ChannelLayouts) {
  // Three-channel frames.
  const float f3[] = {0.5f, 0.25f, 9.0f, -1.0f, 0.0f, 9.0f};
  // The third channel holds 99 (9.0 in the float data) as a marker: the mono and stereo
  // conversions use the first two channels, so it must not influence their results.
  const int16_t i3[] = {-3, 0, 99, 101, 100, 99, -32768, -32768, 99};
  float fOut[4] = {};
  int16_t iOut[6] = {};

  Interleave_FloatToMono(fOut, f3, 2, 3);
  // Mono is the mean of the first two channels: (0.5 + 0.25) / 2 = 0.375.
  EXPECT_FLOAT_EQ(fOut[0], 0.375f);
  EXPECT_FLOAT_EQ(fOut[1], -0.5f);
  Interleave_Int16ToMono(iOut, i3, 3, 3);
  // -3 + 0 shifted right by one is -2, where a division would give -1.
  EXPECT_EQ(iOut[0], -2);  // arithmetic shift rounds toward minus infinity
  EXPECT_EQ(iOut[1], 100);
  // The sum here is -65536, which does not fit 16 bits, so the addition has to be done in a wider
  // type.
  EXPECT_EQ(iOut[2], -32768);

  Interleave_FloatToStereo(fOut, f3, 2, 3);
  EXPECT_EQ(std::vector<float>(fOut, fOut + 4), (std::vector<float>{0.5f, 0.25f, -1.0f, 0.0f}));
  Interleave_Int16ToStereo(iOut, i3, 3, 3);
  EXPECT_EQ(std::vector<int16_t>(iOut, iOut + 6), (std::vector<int16_t>{-3, 0, 101, 100, -32768, -32768}));

  // Copying into wider frames leaves the extra channels alone.
  int16_t wide[8];
  for (int16_t& s : wide) s = 7;
  // Two frames go from three channels to four, so indexes 3 and 7 keep their 7.
  Interleave_CopyChannelsInt16(wide, i3, 2, 3, 4);
  EXPECT_EQ(std::vector<int16_t>(wide, wide + 8), (std::vector<int16_t>{-3, 0, 99, 7, 101, 100, 99, 7}));
  float narrow[2];
  // Narrowing picks the first channel of each frame; unlike the mono conversion it mixes nothing.
  Interleave_CopyChannelsFloat(narrow, f3, 2, 3, 1);
  EXPECT_EQ(std::vector<float>(narrow, narrow + 2), (std::vector<float>{0.5f, -1.0f}));
}

TEST(Interleave, ToMultiLeavesUpperChannels) {
  const float mono[] = {0.5f, -0.25f};
  const int16_t stereo[] = {100, -200, 300, -400};
  // The scratch buffer has the output's sample type: int16 for the PCM calls, float for the float
  // calls.
  int16_t scratch[8];
  float fScratch[8];

  int16_t out6[12];
  for (int16_t& s : out6) s = 77;
  // A mono sample goes to the first two channels of its frame: 0.5 becomes 16384 at indexes 0 and
  // 1, while the four 77s after it show that the upper channels are not cleared.
  Interleave_MonoFloatToMulti(out6, mono, scratch, 2, 6, PCM_FORMAT_PCM, false);
  EXPECT_EQ(std::vector<int16_t>(out6, out6 + 12),
            (std::vector<int16_t>{16384, 16384, 77, 77, 77, 77, -8192, -8192, 77, 77, 77, 77}));

  float f4[8];
  for (float& s : f4) s = 5.0f;
  Interleave_StereoInt16ToMulti(f4, stereo, fScratch, 2, 4, PCM_FORMAT_IEEE_FLOAT, false);
  EXPECT_EQ(std::vector<float>(f4, f4 + 8), (std::vector<float>{100 / 32768.0f, -200 / 32768.0f, 5, 5,
                                                                300 / 32768.0f, -400 / 32768.0f, 5, 5}));

  for (int16_t& s : out6) s = 77;
  // Input and output types agree here, so the values arrive unscaled. Three-channel frames fill
  // only the first six elements of the buffer.
  Interleave_StereoInt16ToMulti(out6, stereo, scratch, 2, 3, PCM_FORMAT_PCM, false);
  EXPECT_EQ(std::vector<int16_t>(out6, out6 + 6), (std::vector<int16_t>{100, -200, 77, 300, -400, 77}));

  const int16_t monoInt[] = {-5, 6};
  for (float& s : f4) s = 5.0f;
  Interleave_MonoInt16ToMulti(f4, monoInt, fScratch, 2, 3, PCM_FORMAT_IEEE_FLOAT, false);
  EXPECT_EQ(std::vector<float>(f4, f4 + 6),
            (std::vector<float>{-5 / 32768.0f, -5 / 32768.0f, 5, 6 / 32768.0f, 6 / 32768.0f, 5}));

  const float stereoFloat[] = {0.25f, -0.5f};
  float f3[3] = {5, 5, 5};
  // The fast flag must not change values when no conversion to int16 is involved.
  Interleave_StereoFloatToMulti(f3, stereoFloat, fScratch, 1, 3, PCM_FORMAT_IEEE_FLOAT, true);
  EXPECT_EQ(std::vector<float>(f3, f3 + 3), (std::vector<float>{0.25f, -0.5f, 5}));
}

TEST(Interleave, ResamplerOutputStage) {
  // Internal data: P = min(I, O) channels; values chosen so that the plain
  // path (truncation) and the fast path (rounding) differ.
  const float kInternal[] = {1.6f / 32768, -1.6f / 32768, 0.5f, 2.0f, -0.25f, 0.125f,
                             1.6f / 32768, 1.6f / 32768, 1.6f / 32768};
  // The stage has no fast flag, so the channel counts decide the path: wider output truncates,
  // output no wider than the input takes the fast path. In "3 to 4", frame two reads 2.0, -0.25
  // and 0.125 and gives 32767, -8192 and 4096, leaving channel four at 77. In "2 to 1", nine
  // frames of one channel make nine samples, so the first 1.6 rounds to 2 and the last truncates
  // to 1.
  struct Case {
    const char* name;
    uint32_t in, out, internalType, outType, frames;
    std::vector<int16_t> expected;  // 16-bit output; 77 marks untouched channels
  } cases[] = {
      {"stereo to 4, plain", 2, 4, PCM_FORMAT_IEEE_FLOAT, PCM_FORMAT_PCM, 2, {1, -1, 77, 77, 16384, 32767, 77, 77}},
      {"mono to 3, plain", 1, 3, PCM_FORMAT_IEEE_FLOAT, PCM_FORMAT_PCM, 2, {1, 1, 77, -1, -1, 77}},
      {"3 to 4, plain", 3, 4, PCM_FORMAT_IEEE_FLOAT, PCM_FORMAT_PCM, 2, {1, -1, 16384, 77, 32767, -8192, 4096, 77}},
      // O <= I: frames * O samples, fast path: a group of 8 rounds, the tail truncates.
      {"2 to 1, fast", 2, 1, PCM_FORMAT_IEEE_FLOAT, PCM_FORMAT_PCM, 9, {2, -2, 16384, 32767, -8192, 4096, 2, 2, 1}},
  };
  for (const Case& c : cases) {
    int16_t dst[16];
    // Prefilled so that a channel the stage should leave alone is told apart from one it wrote as
    // zero.
    for (int16_t& s : dst) s = 77;
    int16_t scratch[32];
    InterleaveOutputStage stage = {c.in, c.out, c.internalType, c.outType, scratch};
    Interleave_ConvertOutput(dst, kInternal, &stage, c.frames);
    EXPECT_EQ(std::vector<int16_t>(dst, dst + c.expected.size()), c.expected) << c.name;
  }

  // Same types are copied; 16-bit to float converts.
  const int16_t ints[] = {1, 2, 3, 4};
  int16_t copied[4];
  // No scratch buffer is passed: with equal channel counts there is nothing to spread into wider
  // frames.
  InterleaveOutputStage same = {2, 2, PCM_FORMAT_PCM, PCM_FORMAT_PCM, nullptr};
  Interleave_ConvertOutput(copied, ints, &same, 2);
  EXPECT_EQ(std::vector<int16_t>(copied, copied + 4), (std::vector<int16_t>{1, 2, 3, 4}));
  float floats[4];
  InterleaveOutputStage toFloat = {2, 2, PCM_FORMAT_PCM, PCM_FORMAT_IEEE_FLOAT, nullptr};
  Interleave_ConvertOutput(floats, ints, &toFloat, 2);
  EXPECT_FLOAT_EQ(floats[3], 4 / 32768.0f);

  const PCMFormat s16 = pwPcm(48000, 2), f32 = pwFloat(16000, 1), s24 = pwPcm(48000, 2, 24, 24);
  // Rate and channel count may differ within a pair; the sample format decides. 24-bit data is
  // refused on either side.
  EXPECT_TRUE(Interleave_IsSupportedPair(&s16, &f32));
  EXPECT_FALSE(Interleave_IsSupportedPair(&s16, &s24));
  EXPECT_FALSE(Interleave_IsSupportedPair(&s24, &f32));
}

// Written files read back as written and pass sox and ffprobe without a
// word on their standard error. The fmt chunk's cbSize always matches the
// bytes written (the caller's record may hold anything there); an odd-sized
// data chunk ends with a pad byte that the RIFF size counts.
TEST(WavFile, WrittenFilesRoundTripAndPassIndependentReaders) {
  TempDir dir("ae-wav");
  ASSERT_TRUE(dir.ok());
  // sox 14.4.2 reads a second cbSize after the extensible IEEE-float
  // sub-format and warns on every such file, ffmpeg's included; that one
  // line is all it may say about ours.
  const std::string soxFloatExtensibleQuirk = "sox WARN wav: wave header missing extended part of fmt chunk\n";
  struct Case {
    const char* name;
    PCMFormat format;
    bool extensible;
    // 999 frames of 3 bytes make 2997 bytes and 333 frames of three 8-bit channels make 999, so
    // both "odd" cases need the pad byte.
    uint32_t frames;
    int callerCbSize;  // -1: as the conversion gives it
    const char* soxEncoding;
  } cases[] = {
      {"s16_stereo.wav", pwPcm(48000, 2), false, 1000, -1, "16-bit Signed Integer PCM"},
      {"f32_mono.wav", pwFloat(16000, 1), false, 1000, -1, "32-bit Floating Point PCM"},
      {"s24_6ch.wav", pwPcm(44100, 6, 24, 24), true, 1000, -1, "24-bit Signed Integer PCM"},
      {"f32_6ch.wav", pwFloat(48000, 6), true, 1000, -1, "32-bit Floating Point PCM"},
      {"s24_mono_odd.wav", pwPcm(48000, 1, 24, 24), false, 999, -1, "24-bit Signed Integer PCM"},
      {"u8_3ch_odd.wav", pwPcm(8000, 3, 8, 8), true, 333, -1, "8-bit Unsigned Integer PCM"},
      {"s16_4ch, caller's cbSize 0", pwPcm(16000, 4), true, 500, 0, "16-bit Signed Integer PCM"},
      {"f32_mono, caller's cbSize 22", pwFloat(8000, 1), false, 500, 22, "32-bit Floating Point PCM"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The extensible record begins with the plain one, so one variable serves both kinds;
    // `formatBytes` (40 or 18) tells the writer how much of it counts.
    WAVEFORMATEXTENSIBLE ext;
    uint32_t formatBytes;
    if (c.extensible) {
      PcmFormat_ToWaveFormatExtensible(&c.format, &ext);
      formatBytes = sizeof(WAVEFORMATEXTENSIBLE);
    } else {
      PcmFormat_ToWaveFormat(&c.format, &ext.Format);
      formatBytes = sizeof(WAVEFORMATEX);
    }
    if (c.callerCbSize >= 0) ext.Format.cbSize = WORD(c.callerCbSize);
    const uint32_t frameBytes = PcmFormat_BytesPerFrame(&c.format);
    std::vector<uint8_t> samples(frameBytes * c.frames);
    // The multiplier 7 is odd, so the pattern runs through all 256 byte values before it repeats,
    // and shifted or overwritten data shows up in the comparison.
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = uint8_t(i * 7 + 3);
    // Float files get a sine instead, because arbitrary bytes could form NaNs or huge values.
    if (c.format.formatType == PCM_FORMAT_IEEE_FLOAT) {
      for (size_t i = 0; i < samples.size() / 4; ++i) {
        const float v = float(sin(i * 0.1) * 0.5);
        memcpy(&samples[i * 4], &v, 4);
      }
    }
    const std::string path = dir.file("written.wav");
    WavFileIO* writer = WavFile_Create();
    ASSERT_NE(writer, nullptr);
    ASSERT_EQ(WavFile_Open(writer, path.c_str(), &ext.Format, formatBytes, WAVFILE_MODE_WRITE), 0);
    // Whole frames, rounded down. For the 24-bit mono case this is 499 * 3 = 1497 bytes, an odd
    // count, so there the header update in the middle has to pad.
    const uint32_t firstBytes = c.frames / 2 * frameBytes;
    EXPECT_EQ(WavFile_Write(writer, samples.data(), firstBytes), int32_t(firstBytes));
    // A header update in the middle puts a pad byte after odd data; the next
    // write goes over it.
    EXPECT_EQ(WavFile_UpdateHeader(writer), 0);
    const uint32_t restBytes = uint32_t(samples.size()) - firstBytes;
    EXPECT_EQ(WavFile_Write(writer, samples.data() + firstBytes, restBytes), int32_t(restBytes));
    // The data size leaves out the pad byte.
    EXPECT_EQ(WavFile_GetDataSize(writer), samples.size());
    // Closing completes the header and must come before the file is read back; destroying then
    // frees the record.
    EXPECT_EQ(WavFile_Close(writer), 0);
    WavFile_Destroy(writer);

    const std::string bytes = KZPLAT::test::readFile(path);
    const size_t pad = samples.size() % 2;
    // 28 is the 12-byte RIFF header plus two 8-byte chunk headers. The 24-bit mono file has 28 +
    // 18 + 2997 + 1 = 3044 bytes.
    ASSERT_EQ(bytes.size(), 28 + formatBytes + samples.size() + pad);
    // The RIFF size counts everything after its own field, the pad byte included; the data chunk's
    // size further down does not count the pad.
    EXPECT_EQ(bytes.substr(4, 4), pwLe32(uint32_t(bytes.size() - 8)));
    EXPECT_EQ(bytes.substr(16, 4), pwLe32(formatBytes));
    // The fmt body starts at offset 20 and cbSize lies 16 bytes into it. The expected value is 22
    // for the 40-byte record and 0 for the 18-byte one, whatever the caller had put there.
    EXPECT_EQ(bytes.substr(36, 2), pwLe16(formatBytes - 18));  // cbSize
    EXPECT_EQ(bytes.substr(24 + formatBytes, 4), pwLe32(uint32_t(samples.size())));
    if (pad) {
      EXPECT_EQ(bytes.back(), '\0');
    }

    WavFileIO reader = {};
    ASSERT_EQ(pwOpenReader(&reader, path), 0);
    PCMFormat back;
    PcmFormat_FromWaveFormat(WavFile_GetFormat(&reader), &back);
    EXPECT_TRUE(PcmFormat_Equal(&back, &c.format));
    std::vector<uint8_t> read(samples.size() + 64);
    // The buffer has 64 bytes to spare, so a reader that ran on into the pad byte would return too
    // much.
    EXPECT_EQ(WavFile_Read(&reader, read.data(), uint32_t(read.size())), int32_t(samples.size()));
    EXPECT_EQ(WavFile_Read(&reader, read.data(), uint32_t(read.size())), 0);
    read.resize(samples.size());
    EXPECT_EQ(read, samples);
    EXPECT_EQ(WavFile_Close(&reader), 0);

    std::string probe;
    EXPECT_EQ(pwRun("ffprobe -v warning -show_entries stream=sample_rate,channels -of compact '" + path + "'", &probe),
              0);
    // Compared as a whole, so any warning from ffprobe fails the test as well.
    EXPECT_EQ(probe, "stream|sample_rate=" + std::to_string(c.format.sampleRate) +
                         "|channels=" + std::to_string(c.format.numChannels) + "\n");
    std::string info;
    // The error stream goes to a file of its own here, because the known sox warning has to be
    // matched apart from the report.
    EXPECT_EQ(KZPLAT::test::runCommand("sox --i '" + path + "' 2>'" + dir.file("sox.err") + "'", &info), 0);
    const std::string soxErrors = KZPLAT::test::readFile(dir.file("sox.err"));
    const bool floatExtensible = c.extensible && c.format.formatType == PCM_FORMAT_IEEE_FLOAT;
    EXPECT_EQ(soxErrors, floatExtensible ? soxFloatExtensibleQuirk : "");
    EXPECT_NE(info.find(c.soxEncoding), std::string::npos) << info;
    EXPECT_NE(info.find("Channels       : " + std::to_string(c.format.numChannels) + "\n"), std::string::npos)
        << info;
    EXPECT_NE(info.find("= " + std::to_string(c.frames) + " samples"), std::string::npos) << info;
  }
}

TEST(WavFile, EmptyWriterLeavesValidHeaderOnlyFile) {
  TempDir dir("ae-wav");
  const PCMFormat format = pwPcm(8000, 1);
  WAVEFORMATEX wfx;
  PcmFormat_ToWaveFormat(&format, &wfx);
  WavFileIO wav = {};
  ASSERT_EQ(WavFile_Open(&wav, dir.file("empty.wav").c_str(), &wfx, sizeof(wfx), WAVFILE_MODE_WRITE), 0);
  EXPECT_EQ(WavFile_Write(&wav, &wfx, 0), 0);
  EXPECT_EQ(WavFile_Close(&wav), 0);
  const std::string bytes = KZPLAT::test::readFile(dir.file("empty.wav"));
  // 12 bytes of RIFF header, 8 + 18 for fmt and 8 for the empty data chunk make 46; the RIFF size
  // is 46 - 8 = 38.
  ASSERT_EQ(bytes.size(), 46u);
  EXPECT_EQ(bytes.substr(0, 4), "RIFF");
  EXPECT_EQ(bytes.substr(4, 4), pwLe32(38));
  EXPECT_EQ(bytes.substr(38, 4), "data");
  EXPECT_EQ(bytes.substr(42, 4), pwLe32(0));
  EXPECT_EQ(pwRun("sox --i '" + dir.file("empty.wav") + "'"), 0);
}

TEST(WavFile, ReadsFilesOfOtherWriters) {
  TempDir dir("ae-wav");
  struct Case {
    const char* name;
    // Used as a printf format whose %s takes the quoted path, so any other percent sign in a
    // command would have to be doubled.
    std::string command;
    PCMFormat format;
    uint32_t frames;
  } cases[] = {
      // sox: extensible 24-bit with a "fact" chunk.
      {"sox24.wav", "sox -n -r 48000 -c 2 -b 24 -e signed %s synth 0.1 sine 1000",
       PCMFormat{PCM_FORMAT_PCM, 48000, 2, 3, 24, 24}, 4800},
      // ffmpeg: extensible float with "fact" and "LIST" chunks before "data".
      {"ff_f32.wav", "ffmpeg -v error -y -f lavfi -i sine=frequency=1000:sample_rate=48000:duration=0.1 -c:a pcm_f32le %s",
       PCMFormat{PCM_FORMAT_IEEE_FLOAT, 48000, 1, 4, 32, 32}, 4800},
      // ffmpeg: a 16-byte PCM fmt body and a "LIST" chunk.
      {"ff_s16.wav", "ffmpeg -v error -y -f lavfi -i sine=frequency=440:sample_rate=16000:duration=0.2 -ac 2 -c:a pcm_s16le %s",
       PCMFormat{PCM_FORMAT_PCM, 16000, 2, 3, 16, 16}, 3200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file(c.name);
    char command[512];
    snprintf(command, sizeof(command), c.command.c_str(), ("'" + path + "'").c_str());
    std::string output;
    ASSERT_EQ(pwRun(command, &output), 0) << output;
    WavFileIO wav = {};
    ASSERT_EQ(pwOpenReader(&wav, path), 0);
    PCMFormat format;
    PcmFormat_FromWaveFormat(WavFile_GetFormat(&wav), &format);
    EXPECT_TRUE(PcmFormat_Equal(&format, &c.format))
        << format.formatType << " " << format.channelMask << " " << format.bitsPerSample;
    // Chunks around the data must not be counted: 4800 frames of 6 bytes give 28800 for the sox
    // file.
    EXPECT_EQ(WavFile_GetDataSize(&wav), c.frames * PcmFormat_BytesPerFrame(&c.format));
    // The tone is there: some sample well away from zero.
    std::vector<uint8_t> data(WavFile_GetDataSize(&wav));
    ASSERT_EQ(WavFile_Read(&wav, data.data(), uint32_t(data.size())), int32_t(data.size()));
    double peak = 0;
    for (uint32_t i = 0; i < c.frames; ++i) {
      // Looks at the first channel of each frame.
      const uint8_t* p = &data[i * PcmFormat_BytesPerFrame(&c.format)];
      double v;
      if (c.format.formatType == PCM_FORMAT_IEEE_FLOAT) {
        float f;
        memcpy(&f, p, 4);
        v = f;
      } else if (c.format.containerSize == 24) {
        // The three bytes go into the top of a 32-bit word, so the sample's sign lands in the sign
        // bit. 0x400000 becomes 0x40000000, which divided by 2^31 is 0.5.
        v = int32_t(uint32_t(p[0]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 24) / 2147483648.0;
      } else {
        // The cast to int16_t restores the sign, since the combined bytes form a non-negative int.
        v = int16_t(p[0] | p[1] << 8) / 32768.0;
      }
      peak = std::max(peak, fabs(v));
    }
    // The lower bound rules out silence, the upper one floats outside the nominal range.
    EXPECT_GT(peak, 0.05);
    EXPECT_LE(peak, 1.0);
    WavFile_Close(&wav);
  }
}

TEST(WavFile, ChunkWalking) {
  TempDir dir("ae-wav");
  const std::string fmt16 = pwFmtBody(WAVE_FORMAT_PCM, 1, 8000, 2, 16);
  // Three mono 16-bit frames, 6 bytes. All layouts below must lead to these bytes, so the "zzzz"
  // chunk before fmt has to be skipped and not taken as data.
  const std::string samples = pwLe16(1) + pwLe16(2) + pwLe16(3);
  struct Case {
    const char* name;
    std::string file;
  } cases[] = {
      {"16-byte fmt", pwRiff(pwChunk("fmt ", fmt16) + pwChunk("data", samples))},
      {"LIST before fmt and before data",
       pwRiff(pwChunk("LIST", "INFOabcd") + pwChunk("fmt ", fmt16) + pwChunk("LIST", "INFOxy") +
              pwChunk("data", samples))},
      {"data chunk before fmt", pwRiff(pwChunk("data", "zzzz") + pwChunk("fmt ", fmt16) + pwChunk("data", samples))},
      // An odd-sized chunk is followed by a pad byte (RIFF rule).
      {"odd chunk before data", pwRiff(pwChunk("fmt ", fmt16) + pwChunk("junk", "abc") + std::string(1, '\0') +
                                       pwChunk("data", samples))},
      {"odd fmt body", pwRiff(pwChunk("fmt ", fmt16 + pwLe16(0) + "x") + std::string(1, '\0') + pwChunk("data", samples))},
      {"trailing chunk after data", pwRiff(pwChunk("fmt ", fmt16) + pwChunk("data", samples) + pwChunk("LIST", "INFO"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file("walk.wav");
    pwWriteFile(path, c.file);
    WavFileIO wav = {};
    ASSERT_EQ(pwOpenReader(&wav, path), 0);
    const WAVEFORMATEX* wfx = WavFile_GetFormat(&wav);
    ASSERT_NE(wfx, nullptr);
    // Holds for the 16-byte body too, so the returned record has room for cbSize although the file
    // did not store it.
    EXPECT_GE(wav.formatBytes, 18u);
    EXPECT_EQ(wfx->cbSize, 0);  // PCM: forced to 0, also over a longer body
    EXPECT_EQ(wfx->nSamplesPerSec, 8000u);
    EXPECT_EQ(WavFile_GetDataSize(&wav), 6u);
    char buffer[16];
    // Consumes nothing: the next read still starts at the first sample.
    EXPECT_EQ(WavFile_Read(&wav, buffer, 1), 0);  // less than one frame
    EXPECT_EQ(WavFile_Read(&wav, buffer, 5), 4);  // rounded down to whole frames
    EXPECT_EQ(std::string(buffer, 4), pwLe16(1) + pwLe16(2));
    EXPECT_EQ(WavFile_Read(&wav, buffer, sizeof(buffer)), 2);
    EXPECT_EQ(WavFile_Read(&wav, buffer, sizeof(buffer)), 0);  // the trailing chunk is never read
    WavFile_Close(&wav);
  }
}

TEST(WavFile, ReaderRefusals) {
  TempDir dir("ae-wav");
  const std::string fmt16 = pwFmtBody(WAVE_FORMAT_PCM, 1, 8000, 2, 16);
  const std::string data = pwChunk("data", "abcd");
  // Differs from the PCM sub-format in its first field alone, so a reader that compared just the
  // rest would accept it.
  const GUID other = {0x00000002, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};
  struct Case {
    const char* name;
    std::string file;
    // In this table 17 means the file ended before the needed chunks were complete, and 1 means
    // that what was read is not acceptable.
    int status;
  } cases[] = {
      {"not RIFF", "RIFX" + pwLe32(4) + "WAVE", 1},
      {"not WAVE", pwRiff("").replace(8, 4, "AVI "), 1},
      {"shorter than the RIFF header", "RIFF", 17},
      {"ends inside the chunk list", pwRiff(pwChunk("LIST", "abcd")), 17},
      {"ends inside a chunk header", pwRiff(pwChunk("fmt ", fmt16) + "dat"), 17},
      {"no data chunk", pwRiff(pwChunk("fmt ", fmt16)), 17},
      {"fmt body cut short", pwRiff("fmt " + pwLe32(16) + fmt16.substr(0, 10)), 17},
      {"unknown tag", pwRiff(pwChunk("fmt ", pwFmtBody(0x55, 1, 8000, 2, 16)) + data), 1},
      {"extensible with another sub-format",
       pwRiff(pwChunk("fmt ", pwExtensibleBody(2, 16, 16, other)) + data), 1},
      {"extensible body under 40 bytes",
       pwRiff(pwChunk("fmt ", pwExtensibleBody(2, 16, 16, KSDATAFORMAT_SUBTYPE_PCM).substr(0, 38)) + data), 1},
      {"zero block align", pwRiff(pwChunk("fmt ", pwFmtBody(WAVE_FORMAT_PCM, 1, 8000, 0, 16)) + data), 1},
      {"block align of two channels for one", pwRiff(pwChunk("fmt ", pwFmtBody(WAVE_FORMAT_PCM, 1, 8000, 4, 16)) + data), 1},
      {"block align short of the channels",
       pwRiff(pwChunk("fmt ", pwFmtBody(WAVE_FORMAT_IEEE_FLOAT, 2, 8000, 4, 32)) + data), 1},
      {"extensible block align off by one",
       pwRiff(pwChunk("fmt ", pwExtensibleBody(2, 16, 16, KSDATAFORMAT_SUBTYPE_PCM).replace(12, 2, pwLe16(5))) + data), 1},
      {"zero channels", pwRiff(pwChunk("fmt ", pwFmtBody(WAVE_FORMAT_PCM, 0, 8000, 2, 16)) + data), 1},
      {"zero bits", pwRiff(pwChunk("fmt ", pwFmtBody(WAVE_FORMAT_PCM, 1, 8000, 2, 0)) + data), 1},
      {"bits not whole bytes", pwRiff(pwChunk("fmt ", pwFmtBody(WAVE_FORMAT_PCM, 1, 8000, 2, 12)) + data), 1},
      {"fmt body over 1 KB", pwRiff(pwChunk("fmt ", fmt16 + std::string(1010, '\0')) + data), 1},
  };
  for (const Case& c : cases) {
    const std::string path = dir.file("bad.wav");
    // Each case overwrites the same file, which the "wb" mode truncates first.
    pwWriteFile(path, c.file);
    WavFileIO wav = {};
    EXPECT_EQ(pwOpenReader(&wav, path), c.status) << c.name;
    // A failed open leaves a closed record.
    EXPECT_EQ(wav.file, nullptr) << c.name;
    EXPECT_EQ(WavFile_GetFormat(&wav), nullptr) << c.name;
  }
  WavFileIO wav = {};
  // A missing file gives 1, not the 17 of a truncated one. The record stays usable after these
  // refusals and is opened again below.
  EXPECT_EQ(pwOpenReader(&wav, dir.file("missing.wav")), 1);
  EXPECT_EQ(WavFile_Open(nullptr, dir.file("x").c_str(), nullptr, 0, WAVFILE_MODE_READ), 1);

  // A data size past the file's end is clamped to what the file holds.
  pwWriteFile(dir.file("long.wav"), pwRiff(pwChunk("fmt ", fmt16) + "data" + pwLe32(1000) + "abcdef"));
  ASSERT_EQ(pwOpenReader(&wav, dir.file("long.wav")), 0);
  // The chunk claims 1000 bytes but six follow, which make three whole frames.
  EXPECT_EQ(WavFile_GetDataSize(&wav), 6u);
  char buffer[2000];
  EXPECT_EQ(WavFile_Read(&wav, buffer, sizeof(buffer)), 6);
  EXPECT_EQ(WavFile_Read(&wav, buffer, sizeof(buffer)), 0);
  // An open record refuses a second open; a reader refuses writes.
  EXPECT_EQ(pwOpenReader(&wav, dir.file("long.wav")), 1);
  // Misuse returns -1, which keeps it apart from the 0 that marks the end of the data.
  EXPECT_EQ(WavFile_Write(&wav, buffer, 2), -1);
  EXPECT_EQ(WavFile_Read(&wav, nullptr, 2), -1);
  WavFile_Close(&wav);
  // The refused second open above left the record open, so it took the close just before to make
  // this read fail.
  EXPECT_EQ(WavFile_Read(&wav, buffer, 2), -1);
  EXPECT_EQ(WavFile_Read(nullptr, buffer, 2), -1);
  EXPECT_EQ(WavFile_GetDataSize(nullptr), 0u);
  WavFile_Destroy(nullptr);
}

TEST(WavFile, WriterRefusalsAndLimits) {
  TempDir dir("ae-wav");
  const std::string path = dir.file("w.wav");
  WAVEFORMATEXTENSIBLE ext;
  const PCMFormat stereo = pwPcm(48000, 2);
  PcmFormat_ToWaveFormatExtensible(&stereo, &ext);
  WAVEFORMATEX pcm;
  PcmFormat_ToWaveFormat(&stereo, &pcm);
  struct Case {
    const char* name;
    WAVEFORMATEX format;
    // The size passed as the record's length. The extensible case hands over only the 18-byte
    // front part, though its tag calls for 40.
    uint32_t bytes;
  } cases[] = {
      {"under 18 bytes", pcm, 16},
      {"extensible under 40 bytes", ext.Format, 18},
      {"zero channels", [&] { WAVEFORMATEX f = pcm; f.nChannels = 0; return f; }(), 18},
      {"zero block align", [&] { WAVEFORMATEX f = pcm; f.nBlockAlign = 0; return f; }(), 18},
      {"block align not channels x bits / 8", [&] { WAVEFORMATEX f = pcm; f.nBlockAlign = 2; return f; }(), 18},
      {"bits not whole bytes", [&] { WAVEFORMATEX f = pcm; f.wBitsPerSample = 12; return f; }(), 18},
      {"unknown tag", [&] { WAVEFORMATEX f = pcm; f.wFormatTag = 2; return f; }(), 18},
  };
  for (const Case& c : cases) {
    WavFileIO wav = {};
    EXPECT_EQ(WavFile_Open(&wav, path.c_str(), &c.format, c.bytes, WAVFILE_MODE_WRITE), 1) << c.name;
    EXPECT_EQ(wav.file, nullptr) << c.name;
  }
  // Larger than the 1100 bytes announced below, so the record itself is readable and its length is
  // the sole reason for the refusal.
  std::vector<uint8_t> big(2000);
  memcpy(big.data(), &pcm, sizeof(pcm));
  WavFileIO wav = {};
  EXPECT_EQ(WavFile_Open(&wav, path.c_str(), reinterpret_cast<const WAVEFORMATEX*>(big.data()), 1100,
                         WAVFILE_MODE_WRITE), 1);
  EXPECT_EQ(WavFile_Open(&wav, path.c_str(), nullptr, 18, WAVFILE_MODE_WRITE), 1);
  EXPECT_EQ(WavFile_Open(&wav, dir.file("no/such/dir.wav").c_str(), &pcm, 18, WAVFILE_MODE_WRITE), 1);

  char samples[8] = {};
  ASSERT_EQ(WavFile_Open(&wav, path.c_str(), &pcm, 18, WAVFILE_MODE_WRITE), 0);
  EXPECT_EQ(WavFile_Read(&wav, samples, 4), -1);
  EXPECT_EQ(WavFile_Write(&wav, nullptr, 4), -1);
  EXPECT_EQ(WavFile_Close(&wav), 0);
  // The record was closed, so the write is refused like any other misuse.
  EXPECT_EQ(WavFile_Write(&wav, samples, 4), -1);

  // The RIFF size field ends the file at 4 GB: it counts 38 header bytes,
  // the data and the pad byte after odd data. Frames of 3 bytes.
  const PCMFormat s24 = pwPcm(48000, 1, 24, 24);
  WAVEFORMATEX wfx24;
  PcmFormat_ToWaveFormat(&s24, &wfx24);
  // The 38 bytes are "WAVE" (4), the fmt chunk (8 + 18) and the data chunk's header (8). What
  // remains is 4294967257.
  const uint64_t kMaxData = 0xFFFFFFFFull - 38;  // odd
  struct Limit {
    const char* name;
    // Each case then writes one 3-byte frame. From kMaxData - 4 the total is kMaxData - 1, even
    // and without a pad, so it fits. From kMaxData - 3 it is exactly kMaxData, odd, and the pad
    // byte would be one too many.
    uint64_t before;
    bool fits;
  } limits[] = {
      {"even data one byte short of the limit", kMaxData - 1 - 3, true},
      {"odd data up to the limit, its pad byte past it", kMaxData - 3, false},
      {"past the limit", kMaxData - 2, false},
  };
  for (const Limit& l : limits) {
    ASSERT_EQ(WavFile_Open(&wav, path.c_str(), &wfx24, 18, WAVFILE_MODE_WRITE), 0) << l.name;
    // Setting the count directly reaches the limit without writing 4 GB.
    wav.dataBytes = l.before;
    EXPECT_EQ(WavFile_Write(&wav, samples, 3), l.fits ? 3 : -1) << l.name;
    // A refused write must leave the count as it was, or the header would describe data that was
    // not written.
    EXPECT_EQ(wav.dataBytes, l.before + (l.fits ? 3 : 0)) << l.name;
    // Back to a small count, so that closing does not work out a header for a file near 4 GB.
    wav.dataBytes = 3;
    EXPECT_EQ(WavFile_Close(&wav), 0);
  }

  // A header update that cannot reach the device is reported by the close.
  ASSERT_EQ(WavFile_Open(&wav, "/dev/full", &pcm, 18, WAVFILE_MODE_WRITE), 0);
  WavFile_Write(&wav, samples, 8);
  EXPECT_EQ(WavFile_Close(&wav), 18);
  // Even a failing close leaves the record closed.
  EXPECT_EQ(wav.file, nullptr);
}
