// The chains of a call listen on the local port that signalling negotiated:
// every converted record asks the socket layer to bind it, and an audio
// receive chain built from the converted record hears a peer's packet sent
// to that port.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "gandar/source/ProcChainParams.h"
#include "kzplat/src/RTCSocket.h"
#include "kzplat/src/Utils.h"
#include "kzplat/tests/TestSupport.h"
#include "media_engine/include/ChainFactory.h"
#include "service/src/util/KZServiceTypeConverter.h"
#include "service/src/util/ParamEx.h"
#include "service/src/util/SDKSettingsManager.h"

namespace KZSERVICE {
namespace {

Gandar::AudioParams callSocketSignalling(uint16_t port) {
  Gandar::AudioParams audio;
  Gandar::NetworkParams net;
  net._localIP = "127.0.0.1";
  net._localPort = port;
  net._localRTCPPort = port + 1;
  net._remoteIP = "127.0.0.1";
  net._remotePort = 9;
  net._remoteRTCPPort = 9;
  net._rtpChannelID = 7;
  net._rtcpChannelID = 8;
  audio.setNetworkParams(net);
  audio.localPayLoadType = 0;
  audio.remotePayLoadType = 0;
  audio._recvStreamCount = 1;
  // Calls carry a media key; the chain's cipher plays no part here.
  const std::vector<uint8_t> key(16, 0x5a);
  Gandar::SRTPParams srtp;
  srtp.srtpProfile = 0;
  srtp.key = KZPLAT::base64Encode(key.data(), key.size());
  srtp.keyLen = static_cast<int32_t>(srtp.key.size());
  audio.setSrtpParams(srtp);
  return audio;
}

class CallMediaSocketTest : public ::testing::Test {
 protected:
  ~CallMediaSocketTest() override { SDKSettingsManager::getInstance().resetDefaults(); }
};

TEST_F(CallMediaSocketTest, EveryConvertedChainBindsItsLocalPort) {
  const Gandar::AudioParams audio = callSocketSignalling(5000);
  for (int serviceId = 0; serviceId <= 4; ++serviceId) {
    SCOPED_TRACE(serviceId);
    std::shared_ptr<KZME::ProcChainParam> param =
        KZServiceTypeConverter::toEngineParam(audio, serviceId, 0, 0, "np", nullptr, nullptr);
    ASSERT_TRUE(param);
    const KZME::BasicParam* basic = nullptr;
    if (auto* p = dynamic_cast<KZME::AudioSendParam*>(param.get())) basic = &p->basic;
    if (auto* p = dynamic_cast<KZME::AudioRecvParam*>(param.get())) basic = &p->basic;
    if (auto* p = dynamic_cast<KZME::VideoSendParam*>(param.get())) basic = &p->basic;
    if (auto* p = dynamic_cast<KZME::VideoRecvParam*>(param.get())) basic = &p->basic;
    if (auto* p = dynamic_cast<KZME::H224Param*>(param.get())) basic = &p->basic;
    ASSERT_NE(basic, nullptr);
    EXPECT_TRUE(basic->socketOption);
  }
}

TEST_F(CallMediaSocketTest, AudioReceiveChainHearsThePeerOnTheNegotiatedPort) {
  const uint16_t port = KZPLAT::test::freeUdpPort();
  ASSERT_NE(port, 0);
  auto record = std::dynamic_pointer_cast<AudioRecvParamEx>(
      KZServiceTypeConverter::toEngineParam(callSocketSignalling(port), 1, 0, 0, "np", nullptr, nullptr));
  ASSERT_TRUE(record);
  std::unique_ptr<KZME::IAudioRecvProcChain> chain = KZME::createAudioRecvProcChain(*record, nullptr, nullptr);
  ASSERT_TRUE(chain->start());

  // A G.711 packet of the peer with the channel's multiplex trailer (its
  // arrival is what counts, not whether it deciphers).
  std::vector<uint8_t> datagram(12 + 160, 0xFF);
  datagram[0] = 0x80;
  datagram[1] = 0;
  datagram[2] = 0;
  datagram[3] = 1;
  for (int i = 4; i < 12; ++i) datagram[i] = uint8_t(i);
  uint8_t trailer[4];
  KZPLAT::RTCSocket::writeMultiplexTrailer(datagram.data(), uint32_t(datagram.size()), 7, trailer);
  datagram.insert(datagram.end(), trailer, trailer + 4);
  uint16_t senderPort = 0;
  const int sender = KZPLAT::test::bindLoopback(SOCK_DGRAM, &senderPort);
  ASSERT_GE(sender, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Resent until heard: the first datagram may arrive before the socket
  // is registered with the receive thread.
  const bool heard = KZPLAT::test::waitUntil([&] {
    ::sendto(sender, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    return chain->getStreamStatus().receiving;
  });
  ::close(sender);
  EXPECT_TRUE(heard);
  chain->stop();
}

}  // namespace
}  // namespace KZSERVICE
