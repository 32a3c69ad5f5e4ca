// A probe DBR of the bandwidth-adaptation handler through a real RTCP
// session on loopback: an independent dissector (tshark) reads the session's
// dump of it, and the far session reports the values that were sent.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "kzplat/tests/TestSupport.h"
#include "media_engine/include/EngineConfig.h"
#include "media_engine/include/IRTCPSession.h"
#include "media_engine/include/RtcpWorkQueue.h"
#include "media_engine/src/Dump/DataDumper.h"
#include "service/src/common/KZMessageProcessor.h"
#include "service/src/dba/DBAHandler.h"

namespace KZSERVICE {
namespace {

uint16_t dbaWireFreePort() {
  uint16_t port = 0;
  const int fd = KZPLAT::test::bindLoopback(SOCK_DGRAM, &port);
  if (fd >= 0) ::close(fd);
  return port;
}

KZNW::RTCPSessionParam dbaWireParam(uint16_t localPort, uint16_t remotePort) {
  KZNW::RTCPSessionParam param;
  param.name = "dba" + std::to_string(localPort);
  param.mediaType = 0;
  param.keepaliveInterval = 0;
  param.localAddr = "127.0.0.1";
  param.localPort = localPort;
  param.remoteAddr = "127.0.0.1";
  param.remotePort = remotePort;
  param.channelIdEnabled = false;
  return param;
}

// The handler's owner as the AV session manager is for DBRs: it hands each
// one to the call's RTCP session.
class DbaWireOwner : public IDBACallback {
 public:
  explicit DbaWireOwner(KZNW::IRTCPSession* session) : _session(session) {}
  void onProbeRequest(uint32_t, uint16_t, uint8_t) override {}
  void onProbeStop() override {}
  void onUplinkBitrateChanged(uint32_t) override {}
  void onDownlinkBitrateChanged(uint32_t) override {}
  void sendBandwidthMessage(uint32_t, uint32_t, uint32_t) override {}
  void sendDBR(uint8_t subtype, uint16_t seq, uint16_t bitrate, uint16_t duration, uint8_t flag) override {
    _session->sendDBRRequest(subtype, seq, bitrate, duration, flag != 0);
  }
  void setUplinkBitrate(uint32_t) override {}
  void setDownlinkBitrate(uint32_t) override {}

 private:
  KZNW::IRTCPSession* _session;
};

// The far session's DBRs, as text "subtype seq bitrate duration flag".
class DbaWireFarEnd : public KZNW::IRTCPSessionObserver {
 public:
  void onDBRReceived(KZNW::IRTCPSession*, uint8_t subtype, uint16_t seq, uint16_t bitrate, uint16_t duration,
                     uint8_t flag) override {
    std::lock_guard<std::mutex> lock(_m);
    _dbrs.push_back(std::to_string(subtype) + " " + std::to_string(seq) + " " + std::to_string(bitrate) + " " +
                    std::to_string(duration) + " " + std::to_string(flag));
    _cv.notify_all();
  }
  bool waitFor(const std::string& dbr) {
    std::unique_lock<std::mutex> lock(_m);
    return _cv.wait_for(lock, std::chrono::seconds(10),
                        [&] { return std::find(_dbrs.begin(), _dbrs.end(), dbr) != _dbrs.end(); });
  }

 private:
  std::mutex _m;
  std::condition_variable _cv;
  std::vector<std::string> _dbrs;
};

struct DbaWireMark {
  void pass() {}
};

TEST(DbaHandlerWireTest, ProbeDbrOnTheWireAsTsharkReadsIt) {
  if (KZPLAT::test::commandOutput("command -v tshark").empty()) KZPLAT_TEST_MISSING_TOOL("tshark is not installed");
  ASSERT_TRUE(KZNW::RtcpWorkQueue::getInstance().start());
  KZPLAT::test::TempDir folder("dbawire");
  ASSERT_TRUE(folder.ok());
  KZME::EngineConfig::getInstance().setMediaDebugFolder(folder.path());
  KZME::DataDumper* dumper = KZME::DataDumper::getInstance(KZME::DumperSide_Vesk);
  dumper->setMediaDumpEnabled(true);
  DbaWireMark mark;
  dumper->setDataDump(1u << KZME::DumpType_RtcpOut);
  dumper->postAndWait("&DbaWireMark::pass", false, &mark, &DbaWireMark::pass);  // the mask is set on its queue

  const uint16_t pa = dbaWireFreePort();
  const uint16_t pb = dbaWireFreePort();
  {
    std::unique_ptr<KZNW::IRTCPSession> near = KZNW::createRTCPSession(dbaWireParam(pa, pb), true);
    std::unique_ptr<KZNW::IRTCPSession> far = KZNW::createRTCPSession(dbaWireParam(pb, pa), true);
    DbaWireFarEnd farEnd;
    far->addObserver(&farEnd);
    DbaWireOwner owner(near.get());
    KZMessageProcessor processor;
    auto handler = std::make_unique<DBAHandler>(&owner, &processor, 1);
    DBAHandlerParam p{1,       655360,  2097152, 2097152, 4194304, 2097152, 0,
                      2097152, 2097152, 1048576, 153600,  4194304, 2097152, 1};
    // Started (indications 4 and 6 take seq 1 and 2), then the core asks for
    // a probe of 1500 units.
    std::function<void()> probe = [&] {
      handler->start(p);
      handler->sendDBR(true, 1536000, 3000, true);
    };
    struct Call {
      void run(std::function<void()>* f) { (*f)(); }
    } call;
    KZPLAT_POST_AND_WAIT(*processor.getWorkQueue(), false, &call, &Call::run, &probe);
    EXPECT_TRUE(farEnd.waitFor("1 3 1500 3000 1"));
    // On its queue: its repetitions run there meanwhile.
    std::function<void()> destroy = [&] { handler.reset(); };
    KZPLAT_POST_AND_WAIT(*processor.getWorkQueue(), false, &call, &Call::run, &destroy);
    far->removeObserver(&farEnd);
  }
  dumper->setDataDump(0);
  dumper->requestCloseDumpFiles();
  dumper->postAndWait("&DbaWireMark::pass", false, &mark, &DbaWireMark::pass);
  KZME::EngineConfig::getInstance().setMediaDebugFolder("");

  // Type, format, length and the two SSRCs from the dissector, which knows
  // no DBR: its bytes 12 to 19 are read from the packet's bytes.
  const std::string command = "tshark -n -d udp.port==" + std::to_string(pb) + ",rtcp -r " +
                              folder.file("media.rtcp.out.pcap") +
                              " -T fields -E separator=' ' -e rtcp.pt -e rtcp.psfb.fmt -e rtcp.length"
                              " -e rtcp.senderssrc -e rtcp.mediassrc -e udp.payload 2>/dev/null";
  const std::string out = KZPLAT::test::commandOutput(command);
  std::istringstream lines(out);
  bool found = false;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string pt, fmt, length, sender, media, payload;
    fields >> pt >> fmt >> length >> sender >> media >> payload;
    ASSERT_EQ(payload.size(), 40u) << line;
    auto byte = [&](size_t i) { return std::stoi(payload.substr(2 * i, 2), nullptr, 16); };
    if (byte(13) >> 5 != 1) continue;  // the indications 4 and 6
    found = true;
    EXPECT_EQ(pt, "206");
    EXPECT_EQ(fmt, "15");
    EXPECT_EQ(length, "4");
    EXPECT_EQ(sender, "0x00000000");
    EXPECT_EQ(media, "0x00000000");
    EXPECT_EQ(byte(12), 2);                    // DBR
    EXPECT_EQ(byte(13), 1 << 5 | 1 << 3);      // subtype 1, flag set, the other bits clear
    EXPECT_EQ(byte(14) << 8 | byte(15), 3);    // seq
    EXPECT_EQ(byte(16) << 8 | byte(17), 1500);  // bitrate, 1024 bit/s units
    EXPECT_EQ(byte(18) << 8 | byte(19), 3000);  // duration, ms
  }
  EXPECT_TRUE(found) << command << "\n" << out;
}

}  // namespace
}  // namespace KZSERVICE
