// The receive side's audio decoder wrapper and its factory: Opus packets of
// exactly one 20 ms frame decode into 960 samples, everything else fails.

#include <cmath>
#include <memory>
#include <vector>

#include <gtest/gtest.h>
#include <opus/opus.h>

#include "media_engine/include/MediaSample.h"
#include "media_engine/include/Processor.h"
#include "media_engine/src/Audio/AudioDec/AudioDecoder.h"
#include "media_engine/src/Audio/AudioDec/AudioDecoderOpus.h"

namespace audio_decoder_test {

// `samples` of a 440 Hz tone at 48 kHz as one Opus packet sample.
KZME::SamplePtr opusPacketOfTone(int samples) {
  // A new encoder for each packet: no packet depends on what was encoded before it.
  int error = OPUS_OK;
  OpusEncoder* enc = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &error);
  EXPECT_EQ(error, OPUS_OK);
  // The count has to be a frame length Opus accepts; the tests use 480, 960 and 1920, which are
  // 10, 20 and 40 ms.
  std::vector<int16_t> pcm(static_cast<size_t>(samples));
  for (int i = 0; i < samples; ++i) pcm[size_t(i)] = int16_t(8000 * std::sin(2 * M_PI * 440 * i / 48000.0));
  std::vector<uint8_t> out(1500);
  const int bytes = opus_encode(enc, pcm.data(), samples, out.data(), opus_int32(out.size()));
  opus_encoder_destroy(enc);
  EXPECT_GT(bytes, 0);
  KZME::SamplePtr s = KZME::createAudioSample(1500);
  s->getParam<KZME::AudioSampleParam>()->type = 99;
  // After an encoder error the sample stays empty, and the expectation above has already recorded
  // the failure.
  if (bytes > 0) s->writeData(0, out.data(), uint32_t(bytes));
  return s;
}

TEST(AudioDecoderFactoryTest, OnlyOpusIsDecodable) {
  struct Case {
    int pt;
    bool decodable;
    uint32_t rate;
  } cases[] = {{0, false, 0}, {8, false, 0}, {9, false, 0}, {99, true, 48000},
               {113, false, 0}, {114, false, 0}, {115, false, 0}, {-1, false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pt);
    EXPECT_EQ(KZAF::isAudioDecodable(c.pt), c.decodable);
    EXPECT_EQ(KZAF::getAudioSampleRate(c.pt), c.rate);
    // Whether dumping is asked for must make no difference to which types get a decoder or to what
    // it reports.
    for (bool dump : {false, true}) {
      std::unique_ptr<KZAF::AudioDecoder> d = KZAF::createAudioDecoder(c.pt, 0x1234, dump);
      ASSERT_EQ(d != nullptr, c.decodable);
      if (!d) continue;
      EXPECT_EQ(d->name(), "decoder_opus");
      EXPECT_EQ(d->payloadType(), 99);
      EXPECT_EQ(d->getRedundantLevel(), 0);
      EXPECT_TRUE(d->hasRedundantInfo());
      // The start values add up to 24, so the sum below stays the same when the call leaves its
      // three outputs alone.
      int32_t a = 7, b = 8, e = 9;
      d->getDecodeInfo(&a, &b, &e);
      EXPECT_EQ(a + b + e, 24);
    }
  }
}

TEST(AudioDecoderOpusTest, DecodesExactlyOneTwentyMsFrame) {
  // One decoder serves all cases in turn, so the failing packets also pass through the decoder
  // that is used again at the end.
  auto decoder = KZAF::createAudioDecoder(99, 1, false);
  ASSERT_NE(decoder, nullptr);
  struct Case {
    const char* name;
    KZME::SamplePtr packet;
    // In bytes: a 20 ms frame needs 960 * 2 = 1920, so 1000 is too small. The 40 ms case gets
    // 4000, more than its 3840 bytes, so that it cannot fail for lack of room.
    uint32_t outRoom;
    bool ok;
  } cases[] = {
      {"20 ms", opusPacketOfTone(960), 1920, true},
      {"40 ms is asked for as 20 ms and fails", opusPacketOfTone(1920), 4000, false},
      {"10 ms", opusPacketOfTone(480), 1920, false},
      {"empty packet", KZME::createAudioSample(16), 1920, false},
      {"output too small", opusPacketOfTone(960), 1000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KZME::SamplePtr out = KZME::createAudioSample(c.outRoom);
    EXPECT_EQ(decoder->decode(c.packet, out), c.ok);
    if (!c.ok) continue;
    ASSERT_EQ(out->getUsedSize(), 1920u);
    double energy = 0;
    const auto* pcm = reinterpret_cast<const int16_t*>(out->getData());
    for (int i = 0; i < 960; ++i) energy += double(pcm[i]) * pcm[i];
    // A sine of amplitude 8000 has a mean square of 8000 * 8000 / 2 = 32000000. The limit lies far
    // below that, which leaves room for coding loss and the codec's start.
    EXPECT_GT(energy / 960, 1e5);  // the tone is there, not silence
  }
  // Corrupt bytes do not decode to a frame.
  KZME::SamplePtr junk = KZME::createAudioSample(8);
  const uint8_t bytes[] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  junk->writeData(0, bytes, sizeof bytes);
  EXPECT_FALSE(decoder->decode(junk, KZME::createAudioSample(1920)));
  // After the corrupt packet and a reset, the same decoder must accept a good packet again.
  decoder->reset();
  EXPECT_TRUE(decoder->decode(opusPacketOfTone(960), KZME::createAudioSample(1920)));
}

}  // namespace audio_decoder_test
