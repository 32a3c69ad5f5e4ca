// Audio redundancy from end to end: the send path's Opus encoder and packet
// builder (both transports), packets lost on the way, the receive path's
// unpacking and the network-adaptation stage over the real jitter buffer,
// pulled every 20 ms as the playout device does. What a lost frame's copy
// must give: the frame itself, in time, as if it had arrived.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kzplat/src/Clock.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/src/Audio/AudioAdaptor/AudioAdaptorProcessor.h"
#include "media_engine/src/Audio/AudioEnc/AudioEncoderOpus.h"
#include "media_engine/src/Network/FrameBuilder.h"
#include "media_engine/src/Network/PktBuilder.h"
#include "media_engine/src/Transport/KZFrameBuilder.h"
#include "media_engine/src/Transport/KZPktBuilderAudio.h"
#include "media_engine/tests/AudioSendTestSupport.h"
#include "media_engine/tests/RtpTestPackets.h"

namespace {

constexpr int32_t kSession = 7;
constexpr uint32_t kSsrc = 0x2468;
constexpr int kFrames = 300;

class NoRequests : public KZAF::AudioAdaptorCallback {
 public:
  void onRequestRedundantMessagePackets(uint32_t, uint8_t, uint8_t, uint8_t, uint8_t, uint8_t, uint16_t) override {}
  void onPayloadChanged(int32_t) override {}
  void onActiveSpeakerChanged(uint32_t) override {}
  void onStreamReceived() override {}
};

class PcmSink : public KZME::Processor {
 public:
  PcmSink() : Processor("call_aOut") {}
  void putData(const KZME::SamplePtr& sample, const std::string&) override {
    const std::vector<int16_t> frame = aetest::samplesOf(sample);
    pcm.insert(pcm.end(), frame.begin(), frame.end());
  }
  std::vector<int16_t> pcm;
};

// One sender's frames as the receive stage hands them on: every frame the
// packet of encoded frame k gives, or none when that packet is lost.
using Transport = std::function<void(const KZME::SamplePtr& frame, bool lost, uint64_t nowMs,
                                     std::vector<KZME::SamplePtr>& received)>;

Transport rtpTransport() {
  auto builder = std::make_shared<KZNW::PktBuilderAudio>();
  builder->setRedundancyLevel(1);
  builder->setRedundancySpacing(0);
  // As the session layer configures a call: no secondary of the packet's own frame.
  builder->setWithSecondary(0);
  auto unpacker = std::make_shared<KZNW::FrameBuilderAudio>();
  return [builder, unpacker](const KZME::SamplePtr& frame, bool lost, uint64_t nowMs,
                             std::vector<KZME::SamplePtr>& received) {
    KZNW::SampleList packets;
    builder->build(packets, frame, 99);
    if (lost) return;
    for (const auto& packet : packets) {
      const KZNW::RtpPacketPtr datagram = rtptest::makeRtpBytes(packet->getData(), packet->getUsedSize(), nowMs);
      KZNW::SampleList frames;
      unpacker->build(datagram, frames);
      received.insert(received.end(), frames.begin(), frames.end());
    }
  };
}

Transport privateTransport() {
  auto builder = std::make_shared<KZNW::KZPktBuilderAudio>();
  builder->setRedundantLevels(1);
  builder->setRedundantMode(0);
  builder->setSecondaryEnabled(0);
  auto unpacker = std::make_shared<KZNW::KZFrameBuilderAudio>();
  return [builder, unpacker](const KZME::SamplePtr& frame, bool lost, uint64_t nowMs,
                             std::vector<KZME::SamplePtr>& received) {
    const KZNW::KZPktList packets = builder->build(frame);
    if (lost) return;
    for (const auto& packet : packets) {
      packet->getParam<KZNW::KZRtpBufferParam>()->receiveTimeMs = nowMs;
      KZNW::KZFrameList frames;
      unpacker->build(packet, frames);
      received.insert(received.end(), frames.begin(), frames.end());
    }
  };
}

struct CallResult {
  std::vector<int16_t> pcm;
  uint64_t concealed = 0;
};

// The sender's sound: a tone with a second one 24 dB under it (as the call
// bench's microphones play), which a copy coded apart from the stream's own
// frames does not keep.
constexpr double kToneHz = 440, kToneAmplitude = 8000;
constexpr double kQuietHz = 1400, kQuietAmplitude = kToneAmplitude / 16;

std::vector<int16_t> senderFrame(int k) {
  std::vector<int16_t> pcm(960);
  for (size_t i = 0; i < pcm.size(); ++i) {
    const double t = double(size_t(k) * 960 + i) / 48000;
    pcm[i] = static_cast<int16_t>(std::lround(kToneAmplitude * std::sin(2 * aetest::kPi * kToneHz * t) +
                                              kQuietAmplitude * std::sin(2 * aetest::kPi * kQuietHz * t)));
  }
  return pcm;
}

// 10 ms windows of the played sound that do not hold the tones cleanly, as
// the call bench judges what a listener hears: a least-squares fit of both
// tones must find the loud one within 6 dB of its level and leave a residual
// 20 dB under the window's energy. The first second is not judged (the
// start).
int badToneWindows(const std::vector<int16_t>& pcm) {
  constexpr size_t kSize = 480;
  constexpr int kBasis = 4;
  int bad = 0;
  for (size_t begin = 48000; begin + kSize <= pcm.size(); begin += kSize) {
    // Normal equations of the fit to sin and cos of both tones.
    double m[kBasis][kBasis + 1] = {};
    double energy = 0;
    auto basis = [](size_t i, double* b) {
      const double t = double(i) / 48000;
      b[0] = std::sin(2 * aetest::kPi * kToneHz * t);
      b[1] = std::cos(2 * aetest::kPi * kToneHz * t);
      b[2] = std::sin(2 * aetest::kPi * kQuietHz * t);
      b[3] = std::cos(2 * aetest::kPi * kQuietHz * t);
    };
    for (size_t i = 0; i < kSize; ++i) {
      double b[kBasis];
      basis(i, b);
      const double x = pcm[begin + i];
      energy += x * x;
      for (int r = 0; r < kBasis; ++r) {
        for (int c = 0; c < kBasis; ++c) m[r][c] += b[r] * b[c];
        m[r][kBasis] += b[r] * x;
      }
    }
    for (int p = 0; p < kBasis; ++p) {
      for (int r = p + 1; r < kBasis; ++r) {
        const double f = m[r][p] / m[p][p];
        for (int c = p; c <= kBasis; ++c) m[r][c] -= f * m[p][c];
      }
    }
    double coef[kBasis];
    for (int r = kBasis - 1; r >= 0; --r) {
      double v = m[r][kBasis];
      for (int c = r + 1; c < kBasis; ++c) v -= m[r][c] * coef[c];
      coef[r] = v / m[r][r];
    }
    double residual = 0;
    for (size_t i = 0; i < kSize; ++i) {
      double b[kBasis];
      basis(i, b);
      double e = pcm[begin + i];
      for (int r = 0; r < kBasis; ++r) e -= coef[r] * b[r];
      residual += e * e;
    }
    const double amplitude = std::sqrt(coef[0] * coef[0] + coef[1] * coef[1]);
    const double levelDb = 20 * std::log10(std::max(amplitude, 1e-10) / kToneAmplitude);
    if (std::fabs(levelDb) > 6 || energy <= 0 || residual > energy * 0.01) ++bad;
  }
  return bad;
}

// The sender's sound at the call's 24 kbit/s class through one transport, a
// packet every 20 ms and a pull after each, the packets of `lost` frames
// dropped.
CallResult playCall(const Transport& transport, const std::set<int>& lost) {
  KZPLAT::ManualClock clock;
  clock.advanceMs(20000);
  NoRequests callback;
  KZAF::AudioAdaptorProcessor stage{kSession, false, 0, &callback, "call_aFc"};
  PcmSink sink;
  stage.resetStreamReceived();
  sink.attachTo(&stage);
  KZAF::AudioEncoderOpus encoder("encoder_opus");
  encoder.setBitrate(24000);

  for (int k = 0; k < kFrames; ++k) {
    auto in = aetest::pcmSample(senderFrame(k));
    auto encoded = KZME::createAudioSample(KZAF::AudioEncoderOpus::kOutputBytes);
    EXPECT_EQ(0, encoder.encode(in, encoded));
    auto* param = encoded->getParam<KZME::AudioSampleParam>();
    param->type = 99;
    param->ssrc = kSsrc;
    param->pts_ms = 40000 + 20u * uint64_t(k);
    std::vector<KZME::SamplePtr> received;
    transport(encoded, lost.count(k) != 0, clock.nowMs(), received);
    for (const auto& sample : received) {
      sample->getParam<KZME::AudioSampleParam>()->session = kSession;
      stage.putData(sample, "call_Rtp");
    }
    stage.outputData();
    clock.advanceMs(20);
  }
  CallResult result;
  result.pcm = std::move(sink.pcm);
  for (const auto& s : stage.getStatistics().flowControl) result.concealed += s.concealedSamples;
  return result;
}

// Single losses every 10th packet, with level-1 redundancy and the jitter
// buffer at its least target (a link without jitter): the copy of each lost
// frame must come while the frame is still to be played, and must decode to
// what the frame itself would have given. With the copy two packets behind
// it came 40 ms after the frame was due and every loss was concealed; a copy
// from a second encoder decoded to something else than the lost frame.
TEST(AudioRedundancyTest, SingleLossesPlayAsIfNothingWasLost) {
  struct Case {
    const char* name;
    Transport (*transport)();
  } cases[] = {{"rtp", rtpTransport}, {"private", privateTransport}};
  std::set<int> lost;
  for (int k = 50; k < kFrames - 20; k += 10) lost.insert(k);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CallResult clean = playCall(c.transport(), {});
    const CallResult lossy = playCall(c.transport(), lost);
    EXPECT_EQ(0u, clean.concealed);
    EXPECT_EQ(0u, lossy.concealed);
    EXPECT_EQ(0, badToneWindows(clean.pcm));
    EXPECT_EQ(0, badToneWindows(lossy.pcm));
  }
}

}  // namespace
