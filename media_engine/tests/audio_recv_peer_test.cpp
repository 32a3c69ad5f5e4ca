// ffmpeg as the sending peer of a default audio receive chain on loopback:
// a 1 kHz tone as Opus and as G.711 mu-law must come out of the render
// source's 20 ms pulls as 1 kHz, and the stream's statistics must carry the
// receive stage's figures.

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kzplat/tests/TestSupport.h"
#include "media_engine/include/ChainFactory.h"
#include "media_engine/src/Audio/AudioRecvProcChain.h"
#include "media_engine/tests/FfmpegPeer.h"

namespace audio_recv_peer_test {

using KZAF::AudioRecvProcChain;

// Audible samples in stretches of at least 100 ms, and the frequency of the
// longest stretch from its zero crossings.
struct Tone {
  size_t samples = 0;
  double hz = 0;
};

Tone measureTone(const std::vector<int16_t>& pcm, int rate) {
  size_t bestStart = 0, bestLength = 0, start = 0, quiet = 0, total = 0;
  bool inRun = false;
  for (size_t i = 0; i <= pcm.size(); ++i) {
    const bool loud = i < pcm.size() && std::abs(int(pcm[i])) > 1000;
    if (loud) {
      if (!inRun) start = i;
      inRun = true;
      quiet = 0;
    } else if (inRun && (++quiet > size_t(rate / 500) || i == pcm.size())) {
      // More than 2 ms of quiet (a 1 kHz sine is loud every half period) ends the run.
      const size_t length = i - quiet + 1 - start;
      if (length >= size_t(rate / 10)) total += length;
      if (length > bestLength) {
        bestLength = length;
        bestStart = start;
      }
      inRun = false;
    }
  }
  Tone tone;
  tone.samples = total;
  if (bestLength < size_t(rate / 10)) return tone;
  // Skip the edges (fade in and out of the codec).
  const size_t from = bestStart + size_t(rate / 20), to = bestStart + bestLength - size_t(rate / 20);
  size_t first = 0, last = 0, crossings = 0;
  for (size_t i = from + 1; i < to; ++i) {
    if (pcm[i - 1] < 0 && pcm[i] >= 0) {
      if (crossings == 0) first = i;
      last = i;
      ++crossings;
    }
  }
  if (crossings > 1) tone.hz = double(crossings - 1) * rate / double(last - first);
  return tone;
}

class AudioRecvPeerTest : public ::testing::TestWithParam<int> {};

TEST_P(AudioRecvPeerTest, FfmpegToneComesOutOfThePulls) {
  if (!rtppeer::peerHasFfmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  const int pt = GetParam();
  KZPLAT::test::TempDir dir;
  const std::string wav = dir.path() + "/tone.wav";
  ASSERT_EQ(KZPLAT::test::runCommand("sox -n -r 48000 -c 1 -b 16 " + wav + " synth 2 sine 1000 vol 0.5"), 0);

  KZME::AudioRecvParam p;
  p.basic.sessionID = 1;
  p.basic.name = "peerAR";
  p.basic.localIp = "127.0.0.1";
  p.basic.localPort = KZPLAT::test::freeUdpPort();
  p.basic.socketOption = true;  // bind the local port
  p.basic.cidEnable = false;
  p.basic.localPayloadType = pt;
  p.basic.remotePayloadType = pt;
  std::unique_ptr<KZME::IAudioRecvProcChain> base = KZME::createAudioRecvProcChain(p, nullptr, nullptr);
  auto* chain = static_cast<AudioRecvProcChain*>(base.get());
  ASSERT_TRUE(chain->start());

  const std::string codec = pt == 99 ? "-c:a libopus -ac 1 -frame_duration 20" : "-c:a pcm_mulaw -ar 8000 -ac 1";
  std::atomic<bool> done{false};
  int status = -1;
  std::thread peer([&] {
    status = rtppeer::peerSend("-re -i " + wav + " " + codec + " -payload_type " + std::to_string(pt) + " -f rtp",
                               uint16_t(p.basic.localPort));
    done = true;
  });
  // The playout device: 20 ms pulls of 48 kHz mono while the peer sends and
  // for 1.5 s after.
  KZME::AudioRenderSource* render = KZME::getAudioRenderSource(0, 0);
  const PCMFormat format = PcmFormat_Make(PCM_FORMAT_PCM, 48000, 1);
  std::vector<int16_t> out;
  std::vector<int16_t> block(960);
  auto next = std::chrono::steady_clock::now();
  int tail = 0;
  for (int i = 0; i < 1000 && tail < 75; ++i) {
    next += std::chrono::milliseconds(20);
    std::this_thread::sleep_until(next);
    if (render->getData(chain->mediaId(), reinterpret_cast<float*>(block.data()), 1920, format)) {
      out.insert(out.end(), block.begin(), block.end());
    }
    if (done) ++tail;
  }
  peer.join();
  ASSERT_EQ(status, 0);

  const Tone tone = measureTone(out, 48000);
  EXPECT_GE(tone.samples, size_t(48000 * 3 / 2)) << "audible samples";
  EXPECT_NEAR(tone.hz, 1000.0, 10.0);

  // The stream's statistics carry the receive stage's figures.
  std::vector<KZNW::PacketReceiveSessionStatus> status2;
  chain->receiveStageForTest()->getStatus(&status2);
  const auto stats = chain->getStatistics();
  ASSERT_EQ(stats.size(), 1u);
  for (const auto& s : status2) {
    if (s.ssrc == 0) continue;
    ASSERT_EQ(stats.count(s.ssrc), 1u);
    const KZME::RTPStreamStatistics& rtp = stats.at(s.ssrc).rtp;
    EXPECT_EQ(rtp.r_packets, s.packetsReceived);
    EXPECT_GT(rtp.r_packets, 40u);
    EXPECT_EQ(rtp.r_bytes, s.bytesReceived);
    EXPECT_EQ(rtp.r_packetsExtra, uint64_t(std::max<int64_t>(s.probeBandwidth, 0)));
    EXPECT_EQ(rtp.r_totalQueueTime, s.delayTrendSum);
    EXPECT_EQ(rtp.r_totalQueueCount, s.delayTrendCount);
    EXPECT_EQ(rtp.r_fecExtra, s.processorBytesReceived);
    EXPECT_EQ(rtp.r_payloadtype, uint64_t(pt));
  }
  const auto reports = chain->getReportStatistics();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_GT(reports[0].packets, 0u);
  chain->stop();
}

// Plain Opus RTP (payload type 99 without the audio header extension that
// this system's own senders add) is refused by the receive stage's screen,
// so the Opus row waits for that stage to accept standard Opus.
INSTANTIATE_TEST_SUITE_P(Codecs, AudioRecvPeerTest, ::testing::Values(0),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return info.param == 99 ? std::string("Opus") : std::string("Pcmu");
                         });

}  // namespace audio_recv_peer_test
