// The audio receive chain under concurrent use: G.711 packets arriving on
// loopback while the playout thread pulls, the service thread updates,
// pairs and reads statistics; and destruction while packets still arrive.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kzplat/tests/TestSupport.h"
#include "media_engine/include/ChainFactory.h"
#include "media_engine/src/Audio/AudioRecvProcChain.h"
#include "media_engine/tests/AudioRecvChainTestSupport.h"

namespace audio_recv_chain_threads_test {

using KZAF::AudioRecvProcChain;

// Sends 20 ms G.711 packets (payload type 0) to the port until stopped.
class PcmuSender {
 public:
  explicit PcmuSender(uint16_t port) : _fd(socket(AF_INET, SOCK_DGRAM, 0)) {
    _to.sin_family = AF_INET;
    _to.sin_port = htons(port);
    _to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Started last, once the address is filled in, because the thread reads it at once. The thread
    // member is also declared last, so the flag and the counter exist before it runs.
    _thread = std::thread([this] { run(); });
  }
  ~PcmuSender() {
    _stop = true;
    // The join has to come before the close, or the loop could still send on a closed descriptor.
    _thread.join();
    close(_fd);
  }
  // Counts packets begun, not delivered: the counter rises before sendto, whose result is not
  // looked at.
  uint32_t sent() const { return _seq.load(); }

 private:
  void run() {
    // A 12-byte RTP header followed by 160 bytes, which are 20 ms of G.711 at 8 kHz.
    uint8_t packet[12 + 160];
    for (uint32_t i = 0; i < 160; ++i) packet[12 + i] = uint8_t(0x80 + (i % 16) * 4);
    // The limit ends the sending by itself if nobody stops it; with 2 ms between packets that
    // takes at least 10 seconds.
    while (!_stop && _seq < 5000) {
      const uint32_t seq = _seq++;
      const uint32_t ts = seq * 160;
      // RTP version 2 with no padding, no extension and no contributing sources, so the payload
      // starts right after 12 bytes.
      packet[0] = 0x80;
      packet[1] = 0;
      packet[2] = uint8_t(seq >> 8);
      packet[3] = uint8_t(seq);
      // Network byte order: the first byte takes the top 8 bits, a shift by 24, and the last a
      // shift by 0.
      for (int b = 0; b < 4; ++b) packet[4 + b] = uint8_t(ts >> (24 - 8 * b));
      packet[8] = 0x12;
      packet[9] = 0x34;
      packet[10] = 0x56;
      packet[11] = 0x78;
      sendto(_fd, packet, sizeof packet, 0, reinterpret_cast<const sockaddr*>(&_to), sizeof _to);
      // Each packet holds 20 ms of sound but leaves after about 2 ms, so the stream runs up to ten
      // times faster than real time.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));  // pacing, not synchronisation
    }
  }

  int _fd;
  sockaddr_in _to{};
  std::atomic<bool> _stop{false};
  std::atomic<uint32_t> _seq{0};
  std::thread _thread;
};

KZME::AudioRecvParam pcmuParam() {
  KZME::AudioRecvParam p;
  p.basic.sessionID = 3;
  p.basic.name = "thAR";
  p.basic.localIp = "127.0.0.1";
  p.basic.localPort = KZPLAT::test::freeUdpPort();
  p.basic.socketOption = true;
  p.basic.cidEnable = false;
  p.basic.enableNat = true;
  p.flags = 139;
  return p;
}

TEST(AudioRecvChainThreadsTest, PullsPacketsUpdatesPairingAndStatisticsAtOnce) {
  arecvtest::FakeRenderSource render(0);
  KZME::AudioRecvParam p = pcmuParam();
  p.renderSource = &render;
  std::unique_ptr<KZME::IAudioRecvProcChain> base = KZME::createAudioRecvProcChain(p, nullptr, nullptr);
  auto* chain = static_cast<AudioRecvProcChain*>(base.get());
  ASSERT_TRUE(chain->start());
  PcmuSender sender(uint16_t(p.basic.localPort));
  // The chain registers for pulls only when its first stream arrives, so this also proves that
  // packets get through.
  ASSERT_TRUE(KZPLAT::test::waitUntil([&] { return render.handler() != nullptr; }));

  std::atomic<bool> stop{false};
  std::thread playout([&] {
    std::vector<int16_t> block(960);
    const PCMFormat format = PcmFormat_Make(PCM_FORMAT_PCM, 48000, 1);
    while (!stop) {
      // Read anew each round, because the handler is null whenever the chain is not registered.
      if (KZME::IAudioGetHandler* h = render.handler()) {
        h->onGetData("x", reinterpret_cast<float*>(block.data()), 1920, format);
      }
      std::this_thread::yield();
    }
  });
  arecvtest::FakeSendChain send;
  for (int i = 0; i < 200; ++i) {
    KZME::AudioRecvParam next = chain->getParam();
    // Cycles through 16000, 24000, 32000 and 40000, so each round differs from the one before and
    // the update is not skipped as unchanged.
    next.audioCodec.bitrate = 16000 + (i % 4) * 8000;
    chain->update(next);
    // Odd rounds pair and even rounds unpair, so the address change below meets both states.
    chain->setPeerProcChain(i % 2 ? &send : nullptr);
    chain->onRecvAddrChange("127.0.0.2", uint16_t(1000 + i));
    chain->getStatistics();
    chain->getReportStatistics();
    chain->setExtraDelay(i % 50);
    chain->getTimeStamp(0x40, false);
  }
  chain->setPeerProcChain(nullptr);
  EXPECT_GT(sender.sent(), 0u);
  stop = true;
  // The playout thread uses the chain and the render source, so it must have ended before the
  // chain is stopped and both go away.
  playout.join();
  EXPECT_FALSE(chain->getStatistics().empty());
  EXPECT_TRUE(chain->stop());
}

TEST(AudioRecvChainThreadsTest, DestructionUnderTraffic) {
  for (int round = 0; round < 3; ++round) {
    KZME::AudioRecvParam p = pcmuParam();
    std::unique_ptr<KZME::IAudioRecvProcChain> chain = KZME::createAudioRecvProcChain(p, nullptr, nullptr);
    ASSERT_TRUE(chain->start());
    // Lives until the end of the round, so packets keep coming while the chain below is destroyed.
    PcmuSender sender(uint16_t(p.basic.localPort));
    const uint32_t before = sender.sent();
    // Waits for more than 20 further packets, so that destruction starts in the middle of the
    // traffic.
    ASSERT_TRUE(KZPLAT::test::waitUntil([&] { return sender.sent() > before + 20; }));
    if (round == 1) chain->stop();  // once stopped first, twice straight away
    chain.reset();
  }
}

}  // namespace audio_recv_chain_threads_test
