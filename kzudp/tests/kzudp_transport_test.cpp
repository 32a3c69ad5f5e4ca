// The transport object on its own: how its chains are wired, where the
// adaptation endpoint's messages and probes go, and the key change.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "kzplat/src/SampleAllocator.h"
#include "kzudp/src/KZUDP.h"
#include "kzudp/src/recv/KZFECRecvProcessor.h"
#include "kzudp/src/recv/KZMsgRecvProcessor.h"
#include "kzudp/src/recv/KZRecvProcessors.h"
#include "kzudp/src/recv/KZRetransRecvProcessor.h"
#include "kzudp/src/send/KZAuthSendProcessor.h"
#include "kzudp/src/send/KZFECSendProcessor.h"
#include "kzudp/src/send/KZFlowControlProcessor.h"
#include "kzudp/src/send/KZMsgSendProcessor.h"
#include "kzudp/src/send/KZPktSendProcessor.h"
#include "kzudp/src/send/KZProbeSendProcessor.h"
#include "kzudp/src/send/KZRetransSendProcessor.h"
#include "kzudp/src/send/KZSendSocketProcessor.h"
#include "kzudp/tests/KZUDPLinkFixture.h"

namespace kzudp_transport_test {
namespace {

using kzudp_link_test::Bytes;
using kzudp_link_test::LinkEnd;
using kzudp_link_test::LinkReceiver;

// Keeps the order in which the stages were connected. The comparison is exact, so swapping two
// successors of a stage fails the test as much as a missing one.
std::vector<std::string> downstreamNames(const KZUDP::KZProcessor* stage) {
  std::vector<std::string> names;
  for (const KZUDP::KZProcessor* next : stage->getDownstream()) names.push_back(next->getName());
  return names;
}

TEST(KZUDPTransport, ChainsAreWiredAsTheirTablesSay) {
  KZPLAT::ManualClock clock;
  LinkEnd end;
  KZUDP::KZUDPSocketParam param;
  param.type = 1;
  KZUDP::KZUDPSocket* socket = end.transport->getSocket(end.createSocket(param));
  ASSERT_NE(socket, nullptr);
  const KZUDP::KZUDPRecvProcChain& recv = *socket->recvChain();
  const KZUDP::KZUDPSenderProcChain& send = *socket->sendChain();
  using Names = std::vector<std::string>;
  // Maps each stage name to the object the chain hands out and its successors. On the sending side
  // the graph has a loop: skt_send passes packets to retrans_send, whose resends enter again at
  // probe_send and so run through pacing, framing and authentication once more.
  const std::map<std::string, std::pair<const KZUDP::KZProcessor*, Names>> expected = {
      {"auth_recv", {recv.authStage(), {"socket_recv"}}},
      {"socket_recv", {recv.socketStage(), {"pkt_recv"}}},
      {"pkt_recv", {recv.pktStage(), {"probe_recv"}}},
      {"probe_recv", {recv.probeStage(), {"msg_recv", "retrans_recv"}}},
      {"msg_recv", {recv.msgStage(), {}}},
      {"retrans_recv", {recv.retransStage(), {"fec_recv"}}},
      {"fec_recv", {recv.fecStage(), {}}},
      {"fec_send", {send.fecStage(), {"probe_send"}}},
      {"msg_send", {send.msgStage(), {"probe_send"}}},
      {"probe_send", {send.probeStage(), {"flow_send"}}},
      {"flow_send", {send.flowStage(), {"pkt_send"}}},
      {"pkt_send", {send.pktStage(), {"auth_send"}}},
      {"auth_send", {send.authStage(), {"skt_send"}}},
      {"skt_send", {send.socketStage(), {"retrans_send", "probe_send"}}},
      {"retrans_send", {send.retransStage(), {"probe_send"}}},
  };
  for (const auto& entry : expected) {
    SCOPED_TRACE(entry.first);
    // Stops before the pointer is used below, if the chain did not create this stage.
    ASSERT_NE(entry.second.first, nullptr);
    EXPECT_EQ(entry.second.first->getName(), entry.first);
    EXPECT_EQ(entry.second.first->getSocketId(), socket->getId());
    EXPECT_EQ(downstreamNames(entry.second.first), entry.second.second);
  }
}

TEST(KZUDPTransport, FactoryRefusesAMissingRecord) {
  EXPECT_EQ(KZUDP::createKZUDP(nullptr), nullptr);
  KZUDP::KZUDPCreateParam param;  // no sender, no callback: still a transport
  // The factory returns a raw pointer that the caller owns, hence the unique_ptr.
  std::unique_ptr<KZUDP::IKZUDP> transport(KZUDP::createKZUDP(&param));
  ASSERT_NE(transport, nullptr);
  KZUDP::KZUDPSocketParam socket;
  const int32_t id = transport->createSocket(&socket);
  // Socket ids start at 1. Other tests here rely on that when they work out channels from ids.
  EXPECT_EQ(id, 1);
  auto packet = KZPLAT::SampleAllocator::allocate(10, 0, 0);
  const uint8_t body[10] = {};
  packet->writeData(0, body, sizeof body);
  // These calls have no expectations of their own. They must simply run through on a transport
  // that has neither a sender to send with nor a callback to report to.
  transport->sendData(id, packet, 4, 0);
  transport->onTimer(0);
  transport->deleteSocket(id);
}

TEST(KZUDPTransport, ProbesStartOnlyAboveWhatTheSocketsSendUnlessWindowed) {
  struct Case {
    const char* name;
    uint32_t bitrate;
    // The low byte is the flag that allows a probe below the current sending rate: 0x0101 has it
    // set, 0x0100 does not, although its higher byte is the same.
    uint32_t packed;
    bool started;
  };
  const Case cases[] = {
      {"above the sum", 3001, 0, true},
      {"at the sum", 3000, 0, false},
      {"windowed", 1000, 0x0101, true},
      {"flag byte clear", 1000, 0x0100, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KZPLAT::ManualClock clock;
    LinkEnd end;
    KZUDP::KZUDPSocketParam param;
    const int32_t first = end.createSocket(param);
    const int32_t second = end.createSocket(param);
    // The rates are written straight into the statistics, so no traffic or ticks are needed.
    // Together they make 3000, and the probe must be above that: 3001 starts and 3000 does not.
    end.transport->getSocket(first)->statistics().sendBitrate = 1000;
    end.transport->getSocket(second)->statistics().sendBitrate = 2000;
    end.transport->enableProbe(c.bitrate, 500, c.packed);
    EXPECT_EQ(end.transport->probeBuilder().isEnabled(), c.started);
    // The refusal is logged exactly when the probe does not start, so a windowed probe below the
    // sum must leave no such line.
    EXPECT_EQ(end.log.has(0, "probe biterae lesss than actual p=" + std::to_string(c.bitrate) + ", act=3000"),
              !c.started);
    end.transport->disableProbe();
    EXPECT_FALSE(end.transport->probeBuilder().isEnabled());
  }
}

TEST(KZUDPTransport, AdaptationMessagesLeaveOnTheFirstSocketOfType1) {
  KZPLAT::ManualClock clock;
  LinkEnd end;
  // The sockets get ids 1, 2 and 3, of which 2 and 3 have type 1. Their media goes out on channels
  // 21, 22 and 23, so the channel of the message tells which socket carried it.
  for (int32_t type : {0, 1, 1}) {
    KZUDP::KZUDPSocketParam param;
    param.type = type;
    const int32_t id = end.createSocket(param);
    end.send(id, uint16_t(20 + id), 0);
  }
  end.transport->dbaHandler().sendTMMBR(64000, 3);
  const auto sent = end.out.sent();
  // Three media packets, then the message. The media has to come first, because a message cannot
  // leave a socket that has no channel yet.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent.back().datagram.flags, KZUDP::kKZUDPFlagMsg);
  // A message takes its socket's last media channel.
  EXPECT_EQ(sent.back().datagram.channelId, 22);
  EXPECT_EQ(end.transport->getSocket(2)->statistics().msgSentPackets, 1u);
}

TEST(KZUDPTransport, SetAuthModeReachesBothChainsOfEverySocket) {
  KZPLAT::ManualClock clock;
  LinkEnd end;
  KZUDP::KZUDPSocketParam param;
  const int32_t id = end.createSocket(param);
  LinkReceiver receiver;
  end.transport->registerReceiver(id, &receiver, 10);
  const std::string key = "second-key";
  const int32_t sm3 = KZUDP::KZUDPAuthenticator::kModeSm3;
  // The socket already exists at this point, so the new key and mode have to reach chains that are
  // built and not just those of later sockets.
  end.transport->setAuthMode(std::vector<uint8_t>(key.begin(), key.end()), &sm3);
  // A null mode keeps the mode.
  end.transport->setAuthMode(std::vector<uint8_t>(key.begin(), key.end()), nullptr);

  end.send(id, 10, 0);
  const Bytes sent = end.out.sent().at(0).bytes;
  // An independent authenticator with the new key and SM3. It accepts the datagram only if the
  // second call, with the null mode, left SM3 in force.
  KZUDP::KZUDPAuthenticator check(KZUDP::KZUDPAuthenticator::kModeSm3, key);
  auto signedPart = KZPLAT::SampleAllocator::allocate(uint32_t(sent.size()), 0, 0);
  // The check runs on the datagram without its last four bytes.
  signedPart->writeData(0, sent.data(), uint32_t(sent.size() - 4));
  EXPECT_TRUE(check.checkAndStrip(signedPart));

  // What it sent comes back through its own receive chain.
  end.transport->onRecvData(kzudp_link_test::Link::datagramSample(sent), 1, "127.0.0.1", 1);
  // The packet gets through only if the receive chain took over the same key and mode as the send
  // chain; with either one different it would be dropped before the receiver.
  ASSERT_EQ(receiver.packets.size(), 1u);
  EXPECT_EQ(kzudp_link_test::packetNumber(receiver.packets[0].bytes, 10), 0);
}

}  // namespace
}  // namespace kzudp_transport_test
