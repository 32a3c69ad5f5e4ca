// The session's bandwidth-adaptation status query over a real audio send
// chain: the private transport's figures reach the caller's record; a chain
// without the private transport, or one that is not the engine's, leaves
// the record as it was.

#include <gtest/gtest.h>

#include <memory>

#include "kzudp/include/DBARecords.h"
#include "kzudp/src/IKZUDP.h"
#include "media_engine/src/Transport/KZNetworkProcessor.h"
#include "service/tests/AVSessionTestSupport.h"

namespace KZSERVICE {
namespace {

// Drives a session's bandwidth status query through an audio send chain and compares what lands in
// the caller's record. The fixture installs a transport factory first, then builds a session,
// opens the chain with chosen flags and queries it, with session work passed through onService.
// Record flags and the chain factories together decide whether the fixed figures of the fake
// transport can reach the query.
constexpr int dbaTestCall = 6;

// A private transport that answers the status query with fixed figures.
class DbaStatusTransport : public KZUDP::IKZUDP {
 public:
  void onTimer(uint64_t) override {}
  void onRecvData(const std::shared_ptr<KZPLAT::Sample>&, uint64_t, const char*, uint16_t) override {}
  // Gives each socket a new id, counting up from 1, so two sockets of one transport are not
  // confused.
  int32_t createSocket(const KZUDP::KZUDPSocketParam*) override { return ++_sockets; }
  void deleteSocket(int32_t) override {}
  void sendData(int32_t, const std::shared_ptr<KZPLAT::Sample>&, uint16_t, uint16_t) override {}
  void registerReceiver(int32_t, KZUDP::IKZDataReceiver*, uint16_t) override {}
  void unRegisterReceiver(int32_t, KZUDP::IKZDataReceiver*, uint16_t) override {}
  void setAuthMode(const std::vector<uint8_t>&, const int32_t*) override {}
  void resetRecvProcChain() override {}
  bool getStatistics(int32_t, KZUDP::KZUDPStatistics*) override { return false; }
  void updateDbaParam(KZUDP::KZUDPDBAParam) override {}
  void onDbaTimer(const KZUDP::KZUDPDBAInput*) override {}
  void getDbaStatus(DBAStatusEx* status) override {
    status->hasSendBitrate = 1;
    status->sendBitrate = 512000;
    status->recvBitrate = 768000;
    status->lastMaxUplink = 1500000;
  }
  void setBitrate(int32_t, uint32_t) override {}
  void setFecNum(int32_t, uint16_t) override {}

 private:
  int32_t _sockets = 0;
};

class AVSessionDbaTest : public avstest::ServiceFixture {
 public:
  AVSessionDbaTest() {
    KZNW::KZNetworkProcessor::setTransportFactoryForTest(
        [](const KZUDP::KZUDPCreateParam*) -> KZUDP::IKZUDP* { return new DbaStatusTransport; });
  }
  ~AVSessionDbaTest() override {
    // The session goes first, inside onService like its other calls, and only then is the factory
    // override cleared, so the override outlasts every session of the test.
    if (session) onService([&] { session.reset(); });
    KZNW::KZNetworkProcessor::setTransportFactoryForTest({});
  }

  void make(bool fakeChains) {
    onService([&] {
      session = std::make_unique<AVSession>(dbaTestCall, processor.get(), &listener, avstest::sessionParam(0, 0),
                                            &owner, true, false);
      // Must come before createProcChain, since the factories decide which kind of chain gets
      // created.
      if (fakeChains) session->procChainManager().setFactoriesForTest(fakechains::fakeFactories());
    });
  }
  void openAudioSend(int flags) {
    auto record = avstest::atxRecord(audio);
    record->flags = flags;
    record->basic.localPort = KZPLAT::test::freeUdpPort();
    record->basic.remotePort = KZPLAT::test::freeUdpPort();
    record->basic.txAuthKey = {1, 2, 3, 4, 5, 6, 7, 8};
    onService([&] { session->createProcChain(record, PROCID_ATX); });
  }
  // Presets both bitrates to 7, a value the transport does not report, so an untouched record
  // differs from one filled with figures or zeros. lastMaxUplink keeps its default, which is why
  // untouched cases expect 0 there.
  DBAStatusEx query() {
    DBAStatusEx status;
    status.sendBitrate = 7;
    status.recvBitrate = 7;
    onService([&] { session->getDbaStats(&status); });
    return status;
  }

  // The session holds pointers to owner and listener, so both are declared before it and destroyed
  // after it.
  avstest::RecordingOwner owner;
  avstest::RecordingListener listener;
  std::unique_ptr<AVSession> session;
};

TEST_F(AVSessionDbaTest, StatusQueryReadsThePrivateTransportBehindTheAudioSendChain) {
  struct Case {
    const char* name;
    bool fakeChains;
    int flags;
    uint32_t sendBitrate;
    uint32_t recvBitrate;
    uint32_t lastMaxUplink;
  } cases[] = {
      {"private transport", false, 0x0A, 512000, 768000, 1500000},
      {"RTP: no private transport", false, 0x06, 7, 7, 0},
      {"a chain that is not the engine's", true, 0x0A, 7, 7, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make(c.fakeChains);
    // No chain yet: the record stays as it is.
    EXPECT_EQ(query().sendBitrate, 7u);
    openAudioSend(c.flags);
    const DBAStatusEx status = query();
    EXPECT_EQ(status.sendBitrate, c.sendBitrate);
    EXPECT_EQ(status.recvBitrate, c.recvBitrate);
    EXPECT_EQ(status.lastMaxUplink, c.lastMaxUplink);
    // Ends the round's session, so that the next round's first query again meets a session with no
    // chain.
    onService([&] { session.reset(); });
  }
}

}  // namespace
}  // namespace KZSERVICE
