// The audio loop: a send chain fed through its capture sink by two
// best-choice sources without enhancement (16 and 48 kHz), over loopback
// UDP into a receive chain with a DTMF stage, on the manual clock. The test
// plays the capture device and the playout device at once: every 20 ms step
// it pushes two 10 ms buffers per source, moves the clock, lets the queues
// run and pulls 20 ms from the render source. In band, a 1 kHz tone must
// come out as 1 kHz at its level, soon enough, in either DTMF mode (with
// telephone events the receive stage must still take the audio), and dialled
// keys must be detected in order, in band or as telephone events; tshark's
// reading of the datagrams shows the RTP stream and the event packets. The
// same loop runs over the private transport, enciphered: the chains share
// the process's one network processor, whose socket sends to itself.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "kzplat/src/Clock.h"
#include "kzplat/src/WorkQueue.h"
#include "kzplat/tests/TestSupport.h"
#include "media_engine/include/EngineConfig.h"
#include "media_engine/include/IProcChainCallbacks.h"
#include "media_engine/src/Audio/AudioRecvProcChain.h"
#include "media_engine/src/Audio/AudioSendProcChain.h"
#include "media_engine/src/DeviceProxy/AudioCaptureSink.h"
#include "media_engine/src/DeviceProxy/AudioRenderSource.h"
#include "media_engine/src/Network/IPacketSendProcessor.h"
#include "media_engine/src/Transport/KZNetworkProcessor.h"
#include "media_engine/tests/AudioRecvChainTestSupport.h"
#include "media_engine/tests/AudioSendTestSupport.h"
#include "media_engine/tests/LoopTransportSupport.h"
#include "media_engine/tests/SendRoadTestSupport.h"

namespace audio_loop_test {

constexpr double kToneHz = 1000;
constexpr double kToneAmplitude = 8000;
constexpr uint32_t kSsrc = 0x51A7;
constexpr int kPrivateChannel = 41;

class CaptureService : public KZME::IAudioCaptureSourceCallback {
 public:
  void onAudioSourceRequested(const std::string&, int32_t) override {}
  void onAudioSourceReleased(const std::string&, int32_t) override {}
  void onAudioInputException(int32_t, bool) override {}
};

class SendCallbacks : public KZME::IAudioSendProcChainCallbacks {
 public:
  void onHowlingDetected(bool) override {}
  void onMicClippingDetected() override {}
  void onSetMicVolumeRequest(float) override {}
  void onBestMicChangeRequest(uint32_t) override {}
  void onAudioInputException(uint8_t) override {}
  void onMicOutEnergyReport(uint32_t) override {}
  void onActiveAudioDeviceSrcChanged(const KZME::AudioDeviceSource&, uint32_t) override {}
  void onUpLinkBandwidthChange(uint32_t) override {}
  void onDownLinkBandwidthChange(uint32_t) override {}
};

struct Noop {
  void run() {}
};

void drain(KZME::Processor* stage) {
  auto* threaded = dynamic_cast<KZME::ThreadedProcessor*>(stage);
  if (!threaded || !threaded->isStarted()) return;
  Noop noop;
  threaded->getWorkQueue()->postAndWait("noop", false, &noop, &Noop::run);
}

// Energy of the band [lowHz, highHz] over the whole signal's energy, by the
// DFT bins of one second of samples (1 Hz apart); `peakHz` gets the
// strongest bin of the band.
double bandShare(const std::vector<int16_t>& pcm, int lowHz, int highHz, int* peakHz) {
  double total = 0;
  for (int16_t x : pcm) total += double(x) * x;
  if (total <= 0) return 0;
  const size_t n = pcm.size();
  double band = 0, peak = -1;
  for (int k = lowHz; k <= highHz; ++k) {
    // Goertzel at bin k of an n-point DFT.
    const double w = 2 * aetest::kPi * double(k) / double(n);
    const double coeff = 2 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (int16_t x : pcm) {
      const double s0 = x + coeff * s1 - s2;
      s2 = s1;
      s1 = s0;
    }
    const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
    band += 2 * power / double(n);
    if (power > peak) {
      peak = power;
      *peakHz = k;
    }
  }
  return band / total;
}

double rms(const std::vector<int16_t>& pcm) {
  double sum = 0;
  for (int16_t x : pcm) sum += double(x) * x;
  return pcm.empty() ? 0 : std::sqrt(sum / double(pcm.size()));
}

using looptest::RtpCapture;

struct LoopOptions {
  int dtmfMode = 0;
  bool privateTransport = false;
};

// The two chains, the capture sink they are fed through and the render
// source they are pulled from, on the manual clock.
class AudioLoop {
 public:
  explicit AudioLoop(const LoopOptions& options) : _options(options) {
    _sink.setCallback(&_captureService);
    const uint16_t port = KZPLAT::test::freeUdpPort();
    _port = port;

    KZME::AudioRecvParam r;
    r.basic.sessionID = 3;
    r.basic.name = "ARX";
    r.basic.localIp = "127.0.0.1";
    r.basic.localPort = port;
    r.basic.socketOption = true;
    r.basic.cidEnable = false;
    r.basic.localPayloadType = 99;
    r.basic.remotePayloadType = 99;
    r.renderSource = &_render;
    r.dtmfMode = options.dtmfMode;
    // RTP (or private) receive, DTMF, jitter buffer with decoding, output.
    r.flags = (options.privateTransport ? 0x100 : 0x08) | 0x20 | 0x02 | 0x01;

    KZME::AudioSendParam s;
    s.basic = roadtest::loopbackSocketParam(port);
    s.basic.sessionID = 3;
    s.basic.name = "ATX";
    s.basic.localPayloadType = 99;
    s.basic.remotePayloadType = 99;
    s.audioCodec.ssrc = int(kSsrc);
    s.dtmfMode = options.dtmfMode;
    s.captureSink = &_sink;
    s.flags = 0x47 | 0x20;
    if (options.privateTransport) {
      // Encoder, private sender, DTMF generator. One socket carries both
      // directions: it sends to its own port, with the receive chain's channel.
      s.flags = 0x01 | 0x02 | 0x08 | 0x20;
      looptest::configurePrivateLoop(&s.basic, &r.basic, port, kPrivateChannel);
    }
    for (const char* id : {"mic16", "mic48"}) {
      KZME::AudioDeviceSource source;
      source.di = id;
      source.aeCase = 0;
      source.dt = 0;  // best choice
      s.audioDeviceSources.push_back(source);
    }
    _recv = std::make_unique<KZAF::AudioRecvProcChain>(r, &_recvCallbacks, nullptr);
    _send = std::make_unique<KZAF::AudioSendProcChain>(s, &_sendCallbacks, nullptr);
    _send->setPeerProcChain(_recv.get());
    _recv->setPeerProcChain(_send.get());
    if (options.privateTransport) {
      _network = KZNW::KZNetworkProcessorHolder::getInstance().getNetworkProc();
      _network->setBitrate(KZNW::kNetworkStreamAudio, 256000);
    }
  }

  ~AudioLoop() {
    _send->stop();
    _recv->stop();
    _send.reset();
    _recv.reset();
    if (_network) KZNW::KZNetworkProcessorHolder::getInstance().releaseNetworkProc();
    _sink.setCallback(nullptr);
  }

  bool start() { return _recv->start() && _send->start(); }

  uint16_t port() const { return _port; }
  KZAF::AudioSendProcChain& send() { return *_send; }
  // Telephone events go out as nine packets a key that the receive stage
  // hands on raw, outside its stream counts.
  void sendDtmf(const std::string& keys) {
    if (_options.dtmfMode == 1) _eventPackets += 9 * keys.size();
    _send->sendDtmf(keys);
  }
  std::vector<std::string> keys() {
    std::vector<std::string> keys;
    for (const std::string& e : _recvCallbacks.events.all()) {
      if (e.rfind("dtmf ", 0) == 0) keys.push_back(e.substr(5));
    }
    return keys;
  }

  // One 20 ms step: two 10 ms buffers of `amplitude` tone per source, each
  // followed by 10 ms on the clock and the send side's ticks, the packet of
  // the step waited for on the receive side, then a 20 ms pull appended to
  // `out`.
  void step(double amplitude, std::vector<int16_t>* out) {
    for (int half = 0; half < 2; ++half) {
      for (uint32_t rate : {16000u, 48000u}) {
        const size_t count = rate / 100;
        const size_t phase = size_t(_captured) * count / 10;
        const std::vector<int16_t> pcm = aetest::tone(count, kToneHz, amplitude, rate, phase);
        const PCMFormat format = PcmFormat_Make(PCM_FORMAT_PCM, rate, 1);
        _sink.putMicData(rate == 16000 ? "mic16" : "mic48", reinterpret_cast<const uint8_t*>(pcm.data()),
                         uint32_t(pcm.size() * 2), format, 0, -1, -1);
      }
      _captured += 10;
      // The device's buffers are 10 ms apart in time as well.
      _clock.advanceMs(10);
      drain(_send->decisionForTest());
    }
    drain(_send->packetSenderForTest());
    // The datagram crosses loopback on real threads: wait for it, bounded.
    const uint64_t sent = sentPackets();
    KZPLAT::test::waitUntil([&] { return receivedPackets() + _eventPackets >= sent; }, std::chrono::seconds(5));
    for (KZME::Processor* stage : _recv->stagesForTest()) drain(stage);
    std::vector<int16_t> block(960);
    const PCMFormat format = PcmFormat_Make(PCM_FORMAT_PCM, 48000, 1);
    if (!_render.getData("", reinterpret_cast<float*>(block.data()), 1920, format)) std::fill(block.begin(), block.end(), 0);
    out->insert(out->end(), block.begin(), block.end());
  }

 private:
  uint64_t sentPackets() {
    return _send->packetSenderForTest()->getSendStatus().packetsSent;
  }
  uint64_t receivedPackets() {
    std::vector<KZNW::PacketReceiveSessionStatus> status;
    _recv->receiveStageForTest()->getStatus(&status);
    uint64_t packets = 0;
    for (const auto& s : status) packets += s.packetsReceived;
    return packets;
  }

  const LoopOptions _options;
  KZPLAT::ManualClock _clock;
  CaptureService _captureService;
  KZME::AudioCaptureSinkImp _sink{0};
  KZME::AudioRenderSourceImp _render{0};
  arecvtest::RecvCallbacks _recvCallbacks;
  SendCallbacks _sendCallbacks;
  uint16_t _port = 0;
  uint64_t _captured = 0;
  uint64_t _eventPackets = 0;
  std::unique_ptr<KZAF::AudioRecvProcChain> _recv;
  std::unique_ptr<KZAF::AudioSendProcChain> _send;
  // The chains' shared transport, held for the test's own reference.
  KZNW::KZNetworkProcessor* _network = nullptr;
};

class AudioLoopTest : public ::testing::TestWithParam<LoopOptions> {
 protected:
  void SetUp() override {
    KZME::EngineConfig::resetForTest();
    KZME::EngineConfig::getInstance().setAudioComplexity(10);
  }
  void TearDown() override { KZME::EngineConfig::resetForTest(); }
};

TEST_P(AudioLoopTest, ToneAndKeysCrossTheLoop) {
  const LoopOptions options = GetParam();
  KZPLAT::test::TempDir dir("audioloop");
  AudioLoop loop(options);
  // The private transport's datagrams are no RTP for tshark to read.
  std::unique_ptr<RtpCapture> tshark;
  if (!options.privateTransport) {
    ASSERT_FALSE(KZPLAT::test::commandOutput("command -v tshark").empty()) << "tshark is not installed";
    ASSERT_EQ(::geteuid(), 0u) << "capturing on lo needs root";
    tshark = std::make_unique<RtpCapture>(dir, loop.port());
    ASSERT_TRUE(tshark->started());
  }
  ASSERT_TRUE(loop.start());

  // Silence first, then 1.6 s of tone.
  std::vector<int16_t> out;
  for (int i = 0; i < 10; ++i) loop.step(0, &out);
  const size_t toneStart = out.size();
  for (int i = 0; i < 80; ++i) loop.step(kToneAmplitude, &out);

  {
    size_t onset = toneStart;
    while (onset < out.size() && std::abs(int(out[onset])) < kToneAmplitude / 4) ++onset;
    ASSERT_LT(onset, out.size()) << "no tone came out";
    EXPECT_LE((onset - toneStart) / 48, 200u) << "onset in ms";
    // One second of the settled tone.
    ASSERT_GE(out.size(), onset + 48000 + 9600);
    const std::vector<int16_t> second(out.begin() + long(onset) + 9600, out.begin() + long(onset) + 9600 + 48000);
    int peakHz = 0;
    const double share = bandShare(second, 950, 1050, &peakHz);
    EXPECT_GE(share, 0.9);
    EXPECT_NEAR(peakHz, 1000, 2);
    const double levelDb = 20 * std::log10(rms(second) / (kToneAmplitude / std::sqrt(2.0)));
    EXPECT_NEAR(levelDb, 0, 3);
  }

  {
    // The sender's delay and frame counters reach the stream record that the
    // summaries' send delay and the call record read.
    const auto records = loop.send().getRtpStatistics();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_GE(records.begin()->second.rtp.s_totalFrameNum, 50u);
    EXPECT_GT(records.begin()->second.rtp.s_packets, 0u);
  }

  // Keys dialled over silence arrive in order, in band or as events.
  loop.sendDtmf("159#");
  for (int i = 0; i < 100 && loop.keys().size() < 4; ++i) loop.step(0, &out);
  KZPLAT::test::waitUntil([&] { return loop.keys().size() >= 4; }, std::chrono::seconds(5));
  EXPECT_EQ(loop.keys(), std::vector<std::string>({"1", "5", "9", "#"}));
  if (!tshark) return;

  const std::vector<RtpCapture::Packet> packets = tshark->finish();
  std::vector<RtpCapture::Packet> rtp;
  for (const auto& p : packets) {
    if (p.version == 2) rtp.push_back(p);
  }
  ASSERT_GT(rtp.size(), 100u);
  std::vector<RtpCapture::Packet> audio;
  for (size_t i = 0; i < rtp.size(); ++i) {
    SCOPED_TRACE(i);
    if (rtp[i].payloadType != 119) {
      EXPECT_EQ(rtp[i].payloadType, 99);
      audio.push_back(rtp[i]);
    }
    // The first packet goes out before the decision stage has aligned its
    // sources; from the second on the stream is regular.
    if (i >= 2) {
      EXPECT_EQ((rtp[i - 1].seq + 1) & 0xFFFF, rtp[i].seq);
    }
  }
  // The RTP clock of this system's senders counts presentation milliseconds.
  // On a loaded machine the decision stage's real thread can take a buffer
  // one clock step late, which shows as one 30 ms step followed by a 10 ms
  // one; the stream itself stays 20 ms per packet.
  size_t irregularSteps = 0;
  for (size_t i = 2; i < audio.size(); ++i) {
    SCOPED_TRACE(i);
    const int64_t stepMs = audio[i].timestamp - audio[i - 1].timestamp;
    EXPECT_TRUE(stepMs == 10 || stepMs == 20 || stepMs == 30) << stepMs;
    irregularSteps += stepMs != 20;
  }
  EXPECT_LE(irregularSteps, 4u);
  ASSERT_GT(audio.size(), 2u);
  EXPECT_NEAR(double(audio.back().timestamp - audio[1].timestamp) / double(audio.size() - 2), 20.0, 0.5);

  // Per key, nine event packets: the first three marked, the last three with
  // the end bit, all at volume 12.
  std::vector<std::vector<RtpCapture::Packet>> keys;
  for (const auto& p : rtp) {
    if (p.payloadType != 119) continue;
    if (keys.empty() || keys.back().back().timestamp != p.timestamp) keys.emplace_back();
    keys.back().push_back(p);
  }
  if (options.dtmfMode == 0) {
    EXPECT_TRUE(keys.empty()) << "telephone events sent in band mode";
    return;
  }
  ASSERT_EQ(keys.size(), 4u);
  const int expectedEvents[] = {1, 5, 9, 11};
  for (size_t k = 0; k < keys.size(); ++k) {
    SCOPED_TRACE(k);
    const auto& key = keys[k];
    ASSERT_EQ(key.size(), 9u);
    for (size_t i = 0; i < key.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(key[i].event, expectedEvents[k]);
      EXPECT_EQ(key[i].volume, 12);
      EXPECT_EQ(key[i].end, i >= 6);
      EXPECT_EQ(key[i].marker, i <= 2);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, AudioLoopTest,
                         ::testing::Values(LoopOptions{0, false}, LoopOptions{1, false}, LoopOptions{0, true},
                                           LoopOptions{1, true}),
                         [](const ::testing::TestParamInfo<LoopOptions>& info) {
                           return std::string(info.param.privateTransport ? "Private" : "") +
                                  (info.param.dtmfMode ? "TelephoneEvent" : "InBand");
                         });

}  // namespace audio_loop_test
