// The Opus encoder of the send path: bitrate classes, frame packing, levels,
// and an independent decoder (ffmpeg's own Opus decoder) reading every kind
// of frame it writes.

#include <opus/opus.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kzplat/tests/TestSupport.h"
#include "media_engine/src/Audio/AudioEnc/AudioEncoderOpus.h"
#include "media_engine/tests/AudioSendTestSupport.h"

namespace {

using KZAF::AudioEncoderOpus;

// Allocates the size that encode() accepts for its output; a 1000-byte sample is refused further
// down.
KZME::SamplePtr opusOutputSample() { return KZME::createAudioSample(AudioEncoderOpus::kOutputBytes); }

// One encoded frame and its separate second copy; secondary stays empty when the packet has none.
struct EncodedPair {
  std::vector<uint8_t> primary;
  std::vector<uint8_t> secondary;
};

// Encodes `frames` 20 ms frames of a 1 kHz tone and splits each packet by
// its description.
std::vector<EncodedPair> encodeToneFrames(AudioEncoderOpus& enc, int frames, double amplitude = 8000) {
  std::vector<EncodedPair> out;
  for (int f = 0; f < frames; ++f) {
    // The last argument moves the tone on by 960 samples per frame, which keeps its phase
    // continuous. A jump at each frame edge would spread energy away from 1 kHz and spoil the
    // spectrum check.
    auto in = aetest::pcmSample(aetest::tone(960, 1000, amplitude, 48000, size_t(f) * 960));
    auto o = opusOutputSample();
    EXPECT_EQ(enc.encode(in, o), 0);
    const auto* p = o->getParam<KZME::AudioSampleParam>();
    EncodedPair fr;
    fr.primary.assign(o->getData(), o->getData() + p->primaryLength);
    // An offset of 0 means that no second copy is stored. secondaryLength cannot tell this,
    // because it equals primaryLength even when the frame is stored once.
    if (p->secondaryOffset > 0) {
      EXPECT_EQ(o->getUsedSize(), p->secondaryOffset + p->secondaryLength);
      fr.secondary.assign(o->getData() + p->secondaryOffset, o->getData() + p->secondaryOffset + p->secondaryLength);
    } else {
      EXPECT_EQ(o->getUsedSize(), p->primaryLength);
    }
    out.push_back(fr);
  }
  return out;
}

// The class is the highest step not above the bitrate, while the encoder keeps the exact value:
// 35999 falls into class 24000 but is still encoded at 35999. One encoder runs through the rows in
// order, so the last row depends on the 16000 set just before it.
TEST(AudioEncoderOpusTest, SetBitrateChoosesClassAndBandwidth) {
  struct Case {
    int32_t bps;
    int32_t wantClass;
    int32_t wantBandwidth;
    int32_t wantEncoderBitrate;
  } cases[] = {
      {64000, 48000, OPUS_BANDWIDTH_FULLBAND, 64000},
      {36000, 36000, OPUS_BANDWIDTH_FULLBAND, 36000},
      {35999, 24000, OPUS_BANDWIDTH_SUPERWIDEBAND, 35999},
      {16000, 16000, OPUS_BANDWIDTH_WIDEBAND, 16000},
      {0, 16000, OPUS_BANDWIDTH_WIDEBAND, 16000},  // 0 keeps what was set before
  };
  AudioEncoderOpus enc("encoder_opus");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bps);
    enc.setBitrate(c.bps);
    EXPECT_EQ(enc.bitrateClass(), c.wantClass);
    EXPECT_EQ(enc.encoderBandwidth(), c.wantBandwidth);
    EXPECT_EQ(enc.encoderBitrate(), c.wantEncoderBitrate);
  }
}

TEST(AudioEncoderOpusTest, PacketLayoutPerClass) {
  // Below 24 kbit/s the frame is sent twice; from 24 kbit/s the primary
  // frame alone, which is also its redundant copy.
  for (int32_t bps : {48000, 24000, 16000}) {
    SCOPED_TRACE(bps);
    // A fresh encoder for each bitrate keeps the settings and signal history of the previous one
    // out of the result.
    AudioEncoderOpus enc("encoder_opus");
    enc.setBitrate(bps);
    auto frames = encodeToneFrames(enc, 10);
    for (const auto& f : frames) {
      ASSERT_FALSE(f.primary.empty());
      if (bps == 16000) {
        EXPECT_EQ(f.secondary, f.primary);
      } else {
        EXPECT_TRUE(f.secondary.empty());
      }
    }
  }
}

// Noise is hard to compress, so it drives the packets towards their limit. At 128000 bit/s a 20 ms
// frame would average 320 bytes, more than the 255 that one length byte can hold, so the encoder
// has to keep the frame below its nominal rate.
TEST(AudioEncoderOpusTest, LoudNoiseFramesStayWithinOneByteLengthAndDecode) {
  int error = 0;
  for (int32_t bps : {64000, 128000}) {
    SCOPED_TRACE(bps);
    AudioEncoderOpus enc("encoder_opus");
    enc.setBitrate(bps);
    // One decoder reads all 50 packets of a bitrate, since Opus carries state from one frame to
    // the next.
    OpusDecoder* dec = opus_decoder_create(48000, 1, &error);
    ASSERT_NE(dec, nullptr);
    uint32_t seed = 7;
    uint16_t lastSeq = 0;
    for (int f = 0; f < 50; ++f) {
      auto o = opusOutputSample();
      ASSERT_EQ(enc.encode(aetest::pcmSample(aetest::noise(960, seed)), o), 0);
      const auto* p = o->getParam<KZME::AudioSampleParam>();
      ASSERT_GE(p->primaryLength, 1u);
      ASSERT_LE(p->primaryLength, 255u);
      EXPECT_EQ(p->secondaryLength, p->primaryLength);
      // The used size counts the frame once although secondaryLength repeats its length: both
      // descriptions refer to the same bytes.
      EXPECT_EQ(o->getUsedSize(), p->primaryLength);
      if (f > 0) {
        // The cast keeps the comparison right when the 16-bit number wraps from 65535 to 0.
        EXPECT_EQ(uint16_t(lastSeq + 1), p->oriSeq);
      }
      lastSeq = p->oriSeq;
      int16_t pcm[960];
      // opus_decode returns the samples per channel, or a negative code on failure, so 960 proves
      // a full 20 ms frame.
      EXPECT_EQ(opus_decode(dec, o->getData(), static_cast<opus_int32>(p->primaryLength), pcm, 960, 0), 960);
    }
    opus_decoder_destroy(dec);
  }
}

TEST(AudioEncoderOpusTest, EnergyVadAndBadBuffers) {
  EXPECT_EQ(KZAF::audioEnergyDb(nullptr, 0), 0);
  std::vector<int16_t> silence(960, 0);
  EXPECT_EQ(KZAF::audioEnergyDb(silence.data(), silence.size()), 0);
  std::vector<int16_t> square(960);
  // A square wave at full scale has an RMS equal to its peak, and 20 * log10(32767) is about 90.3,
  // which gives 90.
  for (size_t i = 0; i < square.size(); ++i) square[i] = (i / 48) % 2 ? 32767 : -32767;
  EXPECT_EQ(KZAF::audioEnergyDb(square.data(), square.size()), 90);

  AudioEncoderOpus enc("encoder_opus");
  enc.setBitrate(48000);
  auto o = opusOutputSample();
  ASSERT_EQ(enc.encode(aetest::pcmSample(square, 48000, 0, 1), o), 0);
  EXPECT_EQ(o->getParam<KZME::AudioSampleParam>()->energy, 90u);
  EXPECT_EQ(o->getParam<KZME::AudioSampleParam>()->vad, 1);  // the input's flag wins
  ASSERT_EQ(enc.encode(aetest::pcmSample(silence), o), 0);
  EXPECT_EQ(o->getParam<KZME::AudioSampleParam>()->vad, 0);  // decided on the frame

  // A short input or a small output is refused, also without assertions.
  EXPECT_NE(enc.encode(aetest::pcmSample(std::vector<int16_t>(959, 0)), o), 0);
  EXPECT_NE(enc.encode(aetest::pcmSample(silence), KZME::createAudioSample(1000)), 0);

  EXPECT_EQ(KZAF::audioFrameSamplesForPayload(99, 48000), 960u);
  // The helpers know the frame size and channels of type 128, but the factory below makes no
  // encoder for it, so a known format does not imply that it can be encoded.
  EXPECT_EQ(KZAF::audioFrameSamplesForPayload(128, 48000), 1024u);
  EXPECT_EQ(KZAF::audioChannelsForPayload(128), 2u);
  // An unknown type reports a rate of 0.
  EXPECT_EQ(KZAF::audioSampleRateForPayload(7), 0u);
  EXPECT_TRUE(KZAF::createAudioEncoder(99, false) != nullptr);
  EXPECT_TRUE(KZAF::createAudioEncoder(128, false) == nullptr);
}

// --- ffmpeg as the independent decoder --------------------------------------

uint32_t opusOggCrc(const std::string& data) {
  static uint32_t table[256];
  static bool ready = false;
  if (!ready) {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t r = i << 24;
      // Computes the checksum of one byte value, highest bit first. For i = 1 seven shifts bring
      // the bit to the top and the eighth replaces it with the polynomial, so table[1] is
      // 0x04c11db7.
      for (int j = 0; j < 8; ++j) r = (r & 0x80000000u) ? (r << 1) ^ 0x04c11db7u : (r << 1);
      table[i] = r;
    }
    ready = true;
  }
  // Ogg starts its checksum at 0 and does not invert the result, unlike the CRC-32 used by zip, so
  // a stock CRC-32 routine would not fit here.
  uint32_t crc = 0;
  for (unsigned char c : data) crc = (crc << 8) ^ table[((crc >> 24) ^ c) & 0xff];
  return crc;
}

// Writes the low byte first, as Ogg and Opus headers need: 312 in two bytes becomes 0x38 0x01.
void opusPutLe(std::string& s, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// One packet per page.
std::string opusOggPage(const std::string& packet, uint64_t granule, uint32_t seq, uint8_t flags) {
  std::string page = "OggS";
  page.push_back(0);
  page.push_back(static_cast<char>(flags));
  opusPutLe(page, granule, 8);
  // The stream serial number. It has to be the same on each page, or a reader would see several
  // streams.
  opusPutLe(page, 0x5eed, 4);
  opusPutLe(page, seq, 4);
  // Holds the place of the checksum, which Ogg computes with these four bytes at zero.
  opusPutLe(page, 0, 4);
  std::string lacing;
  size_t left = packet.size();
  // The length is written as a run of 255s closed by a value below 255: 300 bytes give 255, 45 and
  // exactly 255 bytes give 255, 0. Without the closing 0 the packet would seem to continue on the
  // next page.
  while (left >= 255) {
    lacing.push_back(static_cast<char>(255));
    left -= 255;
  }
  lacing.push_back(static_cast<char>(left));
  page.push_back(static_cast<char>(lacing.size()));
  page += lacing + packet;
  const uint32_t crc = opusOggCrc(page);
  // The checksum field starts at byte 22: 4 for the magic, 1 version, 1 flags, 8 granule, 4 serial
  // and 4 sequence.
  for (int i = 0; i < 4; ++i) page[22 + i] = static_cast<char>((crc >> (8 * i)) & 0xff);
  return page;
}

void writeOggOpus(const std::string& path, const std::vector<std::vector<uint8_t>>& packets) {
  std::string head = "OpusHead";
  head.push_back(1);
  head.push_back(1);
  // The pre-skip: a decoder drops this many samples at the start, which is why the first packet
  // may come out shorter.
  opusPutLe(head, 312, 2);
  opusPutLe(head, 48000, 4);
  opusPutLe(head, 0, 2);
  head.push_back(0);
  std::string tags = "OpusTags";
  opusPutLe(tags, 4, 4);
  tags += "test";
  opusPutLe(tags, 0, 4);
  // Flag 0x02 marks the start of the stream. The two header pages take sequence numbers 0 and 1
  // and a granule of 0, so audio begins at number 2.
  std::string file = opusOggPage(head, 0, 0, 0x02) + opusOggPage(tags, 0, 1, 0);
  for (size_t i = 0; i < packets.size(); ++i) {
    // The granule is the sample count at the end of the page, 960 for the first packet and 57600
    // for the sixtieth. Flag 0x04 on the last page ends the stream.
    file += opusOggPage(std::string(packets[i].begin(), packets[i].end()), (i + 1) * 960, uint32_t(i + 2),
                    i + 1 == packets.size() ? 0x04 : 0);
  }
  // The temporary stream closes at the end of the statement, so the file is complete before ffmpeg
  // opens it.
  std::ofstream(path, std::ios::binary) << file;
}

// Goertzel filter: the squared magnitude of a single DFT bin, without a full transform. A sine of
// amplitude A at hz gives about (A * n / 2) squared over n samples.
double toneBinPower(const std::vector<double>& x, double hz) {
  const double w = 2 * aetest::kPi * hz / 48000;
  const double c = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (double v : x) {
    const double s0 = v + c * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return s1 * s1 + s2 * s2 - c * s1 * s2;
}

struct ToneSpectrum {
  double peakHz = 0;
  double levelDb = 0;    // against the input tone's level
  double bandShare = 0;  // share of the energy within 50 Hz of 1 kHz
};

ToneSpectrum analyseTone(const std::string& pcmPath, double inputRms) {
  std::ifstream in(pcmPath, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ToneSpectrum s;
  // Skips 100 ms so that the codec's start does not count, then takes one second, which puts the
  // bins exactly 1 Hz apart. The 60 frames encoded below give 57600 samples before pre-skip,
  // enough for the 52800 needed here.
  const size_t skip = 4800, n = 48000;
  // A short or missing file returns zeros, and a peak of 0 Hz then fails the caller's checks.
  if (bytes.size() / 2 < skip + n) return s;
  std::vector<double> x(n);
  double energy = 0;
  for (size_t i = 0; i < n; ++i) {
    int16_t v;
    std::memcpy(&v, &bytes[(skip + i) * 2], 2);
    x[i] = v;
    energy += double(v) * v;
  }
  s.levelDb = 20 * std::log10(std::sqrt(energy / n) / inputRms);
  double band = 0, peak = -1;
  for (int hz = 900; hz <= 1100; ++hz) {
    const double p = toneBinPower(x, hz);
    if (hz >= 950 && hz <= 1050) band += p;
    if (p > peak) {
      peak = p;
      s.peakHz = hz;
    }
  }
  // Over all bins the power sums to n * energy, and a real signal has half of it in mirrored bins,
  // hence the factor 2. A pure 1 kHz sine comes out as 1.
  s.bandShare = energy > 0 ? 2 * band / n / energy : 0;
  return s;
}

TEST(AudioEncoderOpusTest, FfmpegDecodesEveryKindOfFrame) {
  if (KZPLAT::test::runCommand("command -v ffmpeg >/dev/null 2>&1 && command -v ffprobe >/dev/null 2>&1") != 0) {
    KZPLAT_TEST_MISSING_TOOL("ffmpeg is not installed");
  }
  KZPLAT::test::TempDir dir("aenc");
  ASSERT_TRUE(dir.ok());
  const double amplitude = 8000;
  // The RMS of a sine is its peak divided by the square root of 2, here about 5657.
  const double inputRms = amplitude / std::sqrt(2.0);
  struct Case {
    int32_t bps;
    bool side;
    // side picks the second copy for decoding. It is set for 16000 alone, the one bitrate here
    // whose packets store a second copy.
    double toleranceDb;
  } cases[] = {{64000, false, 1}, {40000, false, 1}, {24000, false, 1}, {16000, false, 1}, {16000, true, 1}};
  const int frames = 60;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.bps) + (c.side ? " side" : " primary"));
    AudioEncoderOpus enc("encoder_opus");
    enc.setBitrate(c.bps);
    std::vector<std::vector<uint8_t>> packets;
    for (const auto& f : encodeToneFrames(enc, frames, amplitude)) packets.push_back(c.side ? f.secondary : f.primary);
    const std::string ogg = dir.file("f.ogg"), pcm = dir.file("f.pcm");
    writeOggOpus(ogg, packets);
    // The codec option stands before -i and so chooses the decoder. The output format must stay
    // 16-bit mono at 48 kHz, because analyseTone reads raw samples and assumes that rate.
    ASSERT_EQ(KZPLAT::test::runCommand("ffmpeg -v error -y -c:a opus -i " + ogg + " -f s16le -ac 1 -ar 48000 " + pcm +
                                       " 2>&1"),
              0);
    const ToneSpectrum s = analyseTone(pcm, inputRms);
    EXPECT_NEAR(s.peakHz, 1000, 1);
    EXPECT_NEAR(s.levelDb, 0, c.toleranceDb);
    EXPECT_GE(s.bandShare, 0.9);
    const std::string durations =
        KZPLAT::test::commandOutput("ffprobe -v error -select_streams a -show_entries packet=duration -of csv=p=0 " + ogg);
    std::istringstream lines(durations);
    std::string line;
    int count = 0, twenty = 0;
    while (std::getline(lines, line)) {
      // A packet with side data (the pre-skip) prints a trailing comma and a
      // line of its own for the side data.
      if (line.empty() || !std::isdigit(static_cast<unsigned char>(line[0]))) continue;
      ++count;
      // Compares the start of the line, as a trailing comma may follow the number.
      if (line.rfind("960", 0) == 0) ++twenty;
    }
    EXPECT_EQ(count, frames) << durations;
    EXPECT_GE(twenty, frames - 1) << durations;  // the first may be cut by the pre-skip
  }
}

}  // namespace
