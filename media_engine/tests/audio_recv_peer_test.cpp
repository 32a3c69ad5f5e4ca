// ffmpeg as the sending peer of a default audio receive chain on loopback:
// a 1 kHz tone as Opus and as G.711 mu-law must come out of the render
// source's 20 ms pulls as 1 kHz, and the stream's statistics must carry the
// receive stage's figures.
//
// Payload type 99 is this system's Opus, whose packets carry the audio
// header extension (send time, original sequence, block table); a plain
// RFC 7587 packet under that type is refused by the receive screen. The Opus
// row therefore passes ffmpeg's packets through a relay that adds the
// extension as this system's packetiser writes it for a single block, and
// leaves ffmpeg's payload, sequence, timestamp and SSRC as they are.

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "kzplat/src/Clock.h"
#include "kzplat/tests/TestSupport.h"
#include "media_engine/include/ChainFactory.h"
#include "media_engine/src/Audio/AudioRecvProcChain.h"
#include "media_engine/src/DeviceProxy/AudioRenderSource.h"
#include "media_engine/src/Network/AudioPktParser.h"
#include "media_engine/tests/FfmpegPeer.h"
#include "media_engine/tests/RtpTestPackets.h"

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

// Receives plain RTP on a loopback port of its own and forwards each packet
// to `target` with a one-block audio extension. Runs until stop() and the
// socket has been quiet for a moment.
class ExtensionRelay {
 public:
  explicit ExtensionRelay(uint16_t target) : _target(target) {
    _fd = KZPLAT::test::bindLoopback(SOCK_DGRAM, &_port);
    if (_fd >= 0) _thread = std::thread([this] { run(); });
  }
  ~ExtensionRelay() { stop(); }
  uint16_t port() const { return _port; }
  int forwarded() const { return _forwarded.load(); }
  int refused() const { return _refused.load(); }
  void stop() {
    _stop = true;
    if (_thread.joinable()) _thread.join();
    if (_fd >= 0) ::close(_fd);
    _fd = -1;
  }

 private:
  void run() {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(_target);
    std::vector<uint8_t> buffer(2048);
    for (;;) {
      pollfd p = {_fd, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) {
        if (_stop) return;
        continue;
      }
      const ssize_t got = ::recv(_fd, buffer.data(), buffer.size(), 0);
      // A plain packet: version 2, no CSRC, no extension, no padding.
      if (got <= 12 || (buffer[0] & 0xff) != 0x80 || got - 12 > 255) {
        ++_refused;
        continue;
      }
      rtptest::RtpFields f;
      f.pt = buffer[1] & 0x7f;
      f.marker = (buffer[1] & 0x80) != 0;
      f.seq = KZNW::readU16BE(buffer.data(), 2);
      f.ts = KZNW::readU32BE(buffer.data(), 4);
      f.ssrc = KZNW::readU32BE(buffer.data(), 8);
      f.extensionWords = 2;
      f.payload.assign(buffer.begin() + 12, buffer.begin() + got);
      const KZNW::RtpPacketPtr packet = rtptest::makeRtp(f);
      KZNW::AudioPktParser::setAudioVersion(packet, 1);
      KZNW::AudioPktParser::setSendTime(packet, uint32_t(KZPLAT::currentTimeMs()));
      KZNW::AudioPktParser::setOriSeq(packet, f.seq);
      KZNW::AudioPktParser::setPrimaryLength(packet, uint8_t(f.payload.size()));
      const rtptest::Bytes bytes = rtptest::sampleBytes(packet);
      if (::sendto(_fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) > 0) {
        ++_forwarded;
      }
    }
  }

  const uint16_t _target;
  uint16_t _port = 0;
  int _fd = -1;
  std::atomic<bool> _stop{false};
  std::atomic<int> _forwarded{0};
  std::atomic<int> _refused{0};
  std::thread _thread;
};

class AudioRecvPeerTest : public ::testing::TestWithParam<int> {};

TEST_P(AudioRecvPeerTest, FfmpegToneComesOutOfThePulls) {
  // CI installs ffmpeg and sox: a missing one fails rather than hides the row.
  ASSERT_TRUE(rtppeer::peerHasFfmpeg()) << "ffmpeg is not installed";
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
  // The test's own playout device: the process-wide one falls back to any
  // handler registered with it, which makes a pull before the chain's first
  // packet depend on what other tests left there.
  KZME::AudioRenderSourceImp render(0);
  p.renderSource = &render;
  std::unique_ptr<KZME::IAudioRecvProcChain> base = KZME::createAudioRecvProcChain(p, nullptr, nullptr);
  auto* chain = static_cast<AudioRecvProcChain*>(base.get());
  ASSERT_TRUE(chain->start());

  // Constant 32 kbit/s keeps every Opus frame inside one block (at most 255 bytes).
  const std::string codec =
      pt == 99 ? "-c:a libopus -ac 1 -frame_duration 20 -b:a 32k -vbr off" : "-c:a pcm_mulaw -ar 8000 -ac 1";
  std::unique_ptr<ExtensionRelay> relay;
  if (pt == 99) {
    relay = std::make_unique<ExtensionRelay>(uint16_t(p.basic.localPort));
    ASSERT_NE(relay->port(), 0);
  }
  const uint16_t peerPort = relay ? relay->port() : uint16_t(p.basic.localPort);
  std::atomic<bool> done{false};
  int status = -1;
  std::thread peer([&] {
    status = rtppeer::peerSend("-re -i " + wav + " " + codec + " -payload_type " + std::to_string(pt) + " -f rtp",
                               peerPort);
    done = true;
  });
  // The playout device: 20 ms pulls of 48 kHz mono while the peer sends and
  // for 1.5 s after.
  const PCMFormat format = PcmFormat_Make(PCM_FORMAT_PCM, 48000, 1);
  std::vector<int16_t> out;
  std::vector<int16_t> block(960);
  auto next = std::chrono::steady_clock::now();
  int tail = 0;
  for (int i = 0; i < 1000 && tail < 75; ++i) {
    next += std::chrono::milliseconds(20);
    std::this_thread::sleep_until(next);
    if (render.getData(chain->mediaId(), reinterpret_cast<float*>(block.data()), 1920, format)) {
      out.insert(out.end(), block.begin(), block.end());
    }
    if (done) ++tail;
  }
  peer.join();
  ASSERT_EQ(status, 0);
  if (relay) {
    relay->stop();
    EXPECT_GT(relay->forwarded(), 90);
    EXPECT_EQ(relay->refused(), 0);
  }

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

INSTANTIATE_TEST_SUITE_P(Codecs, AudioRecvPeerTest, ::testing::Values(99, 0),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return info.param == 99 ? std::string("Opus") : std::string("Pcmu");
                         });

}  // namespace audio_recv_peer_test
