// A receive chain with telephone-event DTMF on loopback UDP: one peer stream
// carries G.711 audio and RFC 2833 events under one SSRC. The audio must go
// on through the receive stage and the event's key must reach the owner once.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "kzplat/tests/TestSupport.h"
#include "media_engine/include/ChainFactory.h"
#include "media_engine/src/Audio/AudioRecvProcChain.h"
#include "media_engine/tests/AudioRecvChainTestSupport.h"

namespace audio_recv_dtmf_event_test {

using KZAF::AudioRecvProcChain;

// Plays the sending peer by hand: rtp() builds raw packets, and one loopback socket sends them to
// the port of a real receive chain. The test then polls two results, the receive stage's packet
// count for this SSRC and the events that the callbacks object recorded. Audio and events share
// one sequence counter as well as the SSRC, so the key sits inside the audio stream without a gap.
// The chain has to be started before the first send, since a datagram to an unbound port is lost.
constexpr uint32_t kSsrc = 0x1234abcd;

// Writes the 12-byte fixed RTP header in network byte order, then the payload. 0x80 in byte 0 is
// version 2 with no padding, extension or CSRC. pt must stay below 128, because the marker takes
// the top bit of byte 1.
std::vector<uint8_t> rtp(uint8_t pt, bool marker, uint16_t seq, uint32_t ts, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> b(12 + payload.size());
  b[0] = 0x80;
  b[1] = uint8_t((marker ? 0x80 : 0) | pt);
  b[2] = uint8_t(seq >> 8);
  b[3] = uint8_t(seq);
  for (int i = 0; i < 4; ++i) {
    b[4 + i] = uint8_t(ts >> (24 - 8 * i));
    b[8 + i] = uint8_t(kSsrc >> (24 - 8 * i));
  }
  std::copy(payload.begin(), payload.end(), b.begin() + 12);
  return b;
}

TEST(AudioRecvDtmfEventTest, AudioAndTelephoneEventsBothGetThrough) {
  arecvtest::RecvCallbacks callbacks;
  KZME::AudioRecvParam p;
  p.basic.sessionID = 3;
  p.basic.name = "evAR";
  p.basic.localIp = "127.0.0.1";
  p.basic.localPort = KZPLAT::test::freeUdpPort();
  p.basic.socketOption = true;
  p.basic.cidEnable = false;
  p.basic.localPayloadType = 0;
  p.basic.remotePayloadType = 0;
  p.flags = 0x8 | 0x20 | 0x2 | 0x1;
  p.dtmfMode = 1;
  std::unique_ptr<KZME::IAudioRecvProcChain> base = KZME::createAudioRecvProcChain(p, &callbacks, nullptr);
  auto* chain = static_cast<AudioRecvProcChain*>(base.get());
  ASSERT_TRUE(chain->start());

  uint16_t port = 0;
  const int fd = KZPLAT::test::bindLoopback(SOCK_DGRAM, &port);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(uint16_t(p.basic.localPort));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto send = [&](const std::vector<uint8_t>& b) {
    ASSERT_EQ(::sendto(fd, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to), ssize_t(b.size()));
  };

  // 40 audio packets of 20 ms, with the nine event packets of key '5'
  // (end bit on the last three, volume 12) after the tenth.
  const std::vector<uint8_t> mulaw(160, 0x7f);
  uint16_t seq = 100;
  for (int i = 0; i < 40; ++i) {
    send(rtp(0, i == 0, seq++, 1000 + 160u * uint32_t(i), mulaw));
    if (i == 9) {
      uint16_t duration = 0;
      for (int k = 0; k < 9; ++k) {
        // The durations run 480, 480, 480, 960, 1440, 1920, 2400, 2400, 2400, so the first and the
        // final state are each sent three times. At 8 kHz, 2400 units are 300 ms.
        duration = uint16_t(duration + ((k == 0 || (k >= 3 && k <= 6)) ? 480 : 0));
        const std::vector<uint8_t> event{5, uint8_t((k >= 6 ? 0x80 : 0) | 12), uint8_t(duration >> 8),
                                         uint8_t(duration)};
        // All nine packets keep timestamp 2600, the event's start (1000 + 160 * 10), which marks
        // them as one key press; only the sequence number moves, from 110 to 118.
        send(rtp(119, k <= 2, seq++, 2600, event));
      }
    }
  }

  auto audioPackets = [&] {
    std::vector<KZNW::PacketReceiveSessionStatus> status;
    chain->receiveStageForTest()->getStatus(&status);
    uint64_t n = 0;
    for (const auto& s : status) {
      if (s.ssrc == kSsrc) n += s.packetsReceived;
    }
    return n;
  };
  EXPECT_TRUE(KZPLAT::test::waitUntil([&] { return audioPackets() >= 40; })) << audioPackets();
  auto keys = [&] {
    std::vector<std::string> k;
    // Other events may be recorded too, so only those that begin with "dtmf " are compared.
    for (const std::string& e : callbacks.events.all()) {
      if (e.rfind("dtmf ", 0) == 0) k.push_back(e);
    }
    return k;
  };
  EXPECT_TRUE(KZPLAT::test::waitUntil([&] { return !keys().empty(); }));
  EXPECT_EQ(keys(), (std::vector<std::string>{"dtmf 5"}));
  ::close(fd);
  chain->stop();
}

}  // namespace audio_recv_dtmf_event_test
