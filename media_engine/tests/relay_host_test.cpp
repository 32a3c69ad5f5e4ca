/*
 * Drives the relay's video and audio hosts, first against fakes and then over loopback sockets. A
 * recording factory hands the host a fake RTCP session and a fake receiver, which write their
 * calls into one shared log, so that routing, feedback and shutdown order can be compared as short
 * strings. As the fake receiver delivers nothing, the tests push samples and notifications in
 * through the route and the callback that the fakes captured. The video host reports a stream list
 * to its callback and routes it only when that list comes back through update(), while the audio
 * host routes its one SSRC in start(). The last part runs real transports with a thread sending
 * traffic during stop and destruction.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kzplat/tests/TestSupport.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/src/DeviceProxy/AudioCaptureSink.h"
#include "media_engine/src/DeviceProxy/VideoCaptureSink.h"
#include "media_engine/src/Relay/ExStreamAudioHost.h"
#include "media_engine/src/Relay/ExStreamVideoHost.h"
#include "media_engine/src/Relay/RelayTransportFactory.h"
#include "media_engine/tests/RelayLoopbackSupport.h"
#include "media_engine/tests/RtpTestPackets.h"
#include "media_engine/tests/VideoRecvStreamSupport.h"

namespace {

// What the fakes saw, in order: routing and feedback ("c[3000,3001]",
// "d[3000]", "fir[3000]", "nack[3000:5]", "retrans[3000:5]",
// "report[3000,...]") and lifecycle ("obs+", "obs-", "rx-stop", "rx-del",
// "rtcp-del").
struct HostTransportLog {
  // Destination of the last route connected. The audio test sends samples into it in place of the
  // receiver; it stays null until a non-empty list has been connected.
  std::atomic<KZME::Processor*> lastRoute{nullptr};
  std::mutex mutex;
  std::vector<std::string> events;
  void add(const std::string& e) {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(e);
  }
  // Returns the events and leaves the log empty. Tests mostly call it just to forget earlier
  // events before the next check.
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::string> out;
    out.swap(events);
    return out;
  }
  // Only the events of one kind, joined by blanks.
  std::string joined(const std::vector<std::string>& prefixes) {
    // Reads without removing, so a second call sees the same events again plus newer ones.
    std::lock_guard<std::mutex> lock(mutex);
    std::string out;
    for (const std::string& e : events) {
      for (const std::string& p : prefixes) {
        if (e.compare(0, p.size(), p) == 0) {
          out += (out.empty() ? "" : " ") + e;
          // One matching prefix is enough; going on would add the same event again if another
          // prefix matched too.
          break;
        }
      }
    }
    return out;
  }
};

// Gives "3000,3001" for two SSRCs and an empty string for none, which is how "c[]" and "d[]" come
// about. Order and duplicates are kept.
std::string ssrcListText(const std::vector<uint32_t>& ssrcs) {
  std::string out;
  for (uint32_t s : ssrcs) out += (out.empty() ? "" : ",") + std::to_string(s);
  return out;
}

// For SSRC 3000 with sequence numbers 5 and 9 the result is "3000:5,9".
std::string seqText(uint32_t ssrc, const std::vector<uint16_t>& seqs) {
  std::string out = std::to_string(ssrc) + ":";
  for (size_t i = 0; i < seqs.size(); ++i) out += (i ? "," : "") + std::to_string(seqs[i]);
  return out;
}

// Stands in for the RTCP session: sends nothing, logs the calls the tests look at and ignores the
// others. The log is shared because the host deletes the session while the test still needs the
// entry its destructor writes.
class FakeRelayRtcpSession : public KZNW::IRTCPSession {
 public:
  explicit FakeRelayRtcpSession(std::shared_ptr<HostTransportLog> log) : _log(std::move(log)) {}
  ~FakeRelayRtcpSession() override { _log->add("rtcp-del"); }

  void resetStat() override {}
  void update(const KZNW::RTCPSessionParam&) override {}
  uint64_t getRecvPacketCount() override { return 0; }
  // Remembers the observer for comparison but never calls it; tests deliver reports by calling the
  // host directly.
  void addObserver(KZNW::IRTCPSessionObserver* observer) override {
    observerSeen = observer;
    _log->add("obs+");
  }
  void removeObserver(KZNW::IRTCPSessionObserver*) override { _log->add("obs-"); }
  // Logs only the SSRCs of the receive side and keeps both maps, so that a test can look into the
  // single entries afterwards.
  void sendReport(const KZNW::RtpStatisticsMap& send, const KZNW::RtpStatisticsMap& recv) override {
    std::vector<uint32_t> ssrcs;
    for (const auto& e : recv) ssrcs.push_back(e.first);
    _log->add("report[" + ssrcListText(ssrcs) + "]");
    lastSend = send;
    lastRecv = recv;
  }
  void sendNACKFeedback(uint32_t ssrc, const std::vector<uint16_t>& seqs) override {
    _log->add("nack[" + seqText(ssrc, seqs) + "]");
  }
  void sendRetransReq(uint32_t ssrc, const std::vector<uint16_t>& seqs) override {
    _log->add("retrans[" + seqText(ssrc, seqs) + "]");
  }
  void sendTMMBRFeedback(uint32_t, uint32_t, uint16_t) override {}
  void sendFIRFeedback(const std::vector<uint32_t>& ssrcs) override { _log->add("fir[" + ssrcListText(ssrcs) + "]"); }
  void sendARRFeedback(uint32_t, uint8_t, uint8_t, uint8_t, uint8_t, uint8_t, uint16_t) override {}
  void sendARRAckFeedback(uint32_t, uint8_t, uint8_t, uint8_t, uint8_t, uint8_t, uint16_t) override {}
  void sendDBRRequest(uint8_t, uint16_t, uint16_t, uint16_t, bool) override {}
  void sendTimeSyncRequest(uint16_t, uint32_t) override {}
  void sendAudioSyncMap(uint16_t, uint32_t, const std::map<uint32_t, uint32_t>&) override {}
  void sendMediaSync(uint32_t, uint32_t, uint8_t) override {}
  void sendKeepaliveMessagePacket() override {}
  uint64_t getSessionHandle() override { return 1; }
  void setUseTcp(bool) override {}

  KZNW::IRTCPSessionObserver* observerSeen = nullptr;
  KZNW::RtpStatisticsMap lastSend;
  KZNW::RtpStatisticsMap lastRecv;

 private:
  std::shared_ptr<HostTransportLog> _log;
};

// Stands in for the packet receiver: routes are logged, not used, and no packet ever arrives from
// it.
class FakeRelayReceiver : public KZNW::IPacketReceiveProcessor {
 public:
  FakeRelayReceiver(std::shared_ptr<HostTransportLog> log, std::unique_ptr<KZME::RtpReceiveProcessorParam> param,
                    const std::string& name)
      : IPacketReceiveProcessor(std::move(param), name, false, 1), _log(std::move(log)) {}
  // Stops the base class directly instead of through the override, so "rx-stop" in the log means
  // that stop() was called from outside and not merely that the receiver was destroyed.
  ~FakeRelayReceiver() override {
    ThreadedProcessor::stop();
    _log->add("rx-del");
  }

  // Logs the SSRCs just as they were passed, duplicates included, since several receivers may
  // share one. Each route must carry an SSRC, because its value is read without asking whether
  // there is one.
  void safeConnect(std::list<std::pair<KZPLAT::Nullable<unsigned>, KZME::Processor*>> routes) override {
    std::vector<uint32_t> ssrcs;
    for (const auto& r : routes) {
      ssrcs.push_back(r.first.value());
      _log->lastRoute = r.second;
    }
    _log->add("c[" + ssrcListText(ssrcs) + "]");
  }
  void safeDisconnect(std::list<KZPLAT::Nullable<unsigned>> ids) override {
    std::vector<uint32_t> ssrcs;
    for (const auto& id : ids) ssrcs.push_back(id.value());
    _log->add("d[" + ssrcListText(ssrcs) + "]");
  }
  // Adds one fixed entry for SSRC 3000. Its 7 packets and 7000 bytes are the figures the tests
  // expect to find in outgoing reports.
  void getStatus(std::vector<KZNW::PacketReceiveSessionStatus>* status) override {
    KZNW::PacketReceiveSessionStatus s;
    s.ssrc = 3000;
    s.packetsReceived = 7;
    s.bytesReceived = 7000;
    status->push_back(s);
  }
  void stop() override {
    _log->add("rx-stop");
    ThreadedProcessor::stop();
  }
  bool onProcessData(const KZME::SamplePtr&, const std::string&) override { return true; }

 private:
  std::shared_ptr<HostTransportLog> _log;
};

// Builds the fakes and keeps the arguments it was called with. The host owns what is returned; the
// factory keeps only plain pointers for the tests.
class RecordingTransportFactory : public KZRL::RelayTransportFactory {
 public:
  std::unique_ptr<KZNW::IRTCPSession> createRTCPSession(const KZNW::RTCPSessionParam& param, bool useSocks) override {
    std::lock_guard<std::mutex> lock(mutex);
    rtcpParam = param;
    rtcpSocks = useSocks;
    auto session = std::make_unique<FakeRelayRtcpSession>(log);
    // Usable only until the host deletes the session, which it does in stop().
    lastSession = session.get();
    return session;
  }
  std::unique_ptr<KZNW::IPacketReceiveProcessor> createReceiver(
      const std::string& name, std::unique_ptr<KZME::RtpReceiveProcessorParam> param, int priority, bool socks,
      KZNW::PacketReceiveProcessorCallback* cb) override {
    std::lock_guard<std::mutex> lock(mutex);
    receiverName = name;
    // Copied here because param is moved into the receiver below and is empty after that.
    receiverParam = *param;
    receiverSocks = socks;
    receiverPriority = priority;
    callback = cb;
    return std::make_unique<FakeRelayReceiver>(log, std::move(param), name);
  }

  std::shared_ptr<HostTransportLog> log = std::make_shared<HostTransportLog>();
  std::mutex mutex;
  KZNW::RTCPSessionParam rtcpParam;
  // Starts as true so that the false expected from the video host must come from the call and
  // cannot be a leftover initial value. The same goes for receiverSocks, and -1 does this for the
  // priority.
  bool rtcpSocks = true;
  std::string receiverName;
  KZME::RtpReceiveProcessorParam receiverParam;
  bool receiverSocks = true;
  int receiverPriority = -1;
  KZNW::PacketReceiveProcessorCallback* callback = nullptr;
  FakeRelayRtcpSession* lastSession = nullptr;
};

// Only its address matters: the host uses it as the key under which a request is kept.
class NullVideoReceiver : public KZME::IVideoPutHandler {
 public:
  void onPutData(const std::string&, const std::shared_ptr<KZPLAT::Sample>&) override {}
};

// Counts the list reports and keeps the latest, which the 'U' step hands back to the host through
// update().
class RecordingHostCallback : public KZME::IExStreamVideoHostCallback {
 public:
  void onStreamListChanged(const KZME::ExStreamVideoHostParam& param) override {
    ++calls;
    last = param;
  }
  int calls = 0;
  KZME::ExStreamVideoHostParam last;
};

using relaytest::videoRequest;

const KZME::ExStreamVideoRequest k720 = videoRequest(1280, 720);
const KZME::ExStreamVideoRequest k360 = videoRequest(640, 360, 500000);
const KZME::ExStreamVideoRequest k1080 = videoRequest(1920, 1080);
// Narrower but taller than k720, so neither of the two covers the other, while both fit into
// k1080.
const KZME::ExStreamVideoRequest kTall = videoRequest(960, 1080);
// Equal to k360 except for the last argument, so any difference in treatment comes from that flag
// and not from the size.
const KZME::ExStreamVideoRequest kPreview = videoRequest(640, 360, 500000, true);
const KZME::ExStreamVideoRequest kDefault = KZME::ExStreamVideoRequest();

// One step of a sequence: 'R' request (rx, req), 'D' release (rx), 'I'
// requestIDR (rx), 'C' client stream count (rx is the count), 'S' start,
// 'T' stop, 'U' update with the list last reported.
struct HostStep {
  char op;
  int rx;
  KZME::ExStreamVideoRequest req;
};

// One row of the table: the steps to run on a new host, then the state expected after the last of
// them.
struct HostSequenceCase {
  const char* name;
  std::vector<HostStep> steps;
  std::map<int, uint32_t> dispatch;                 // receiver index -> SSRC
  std::vector<std::pair<uint32_t, int>> reported;  // (SSRC, receiver index whose request it is)
  // Expected number of list reports over the whole sequence. Repeating an identical request adds
  // none, while releasing a receiver that never asked adds one.
  int callbacks;
  // Each update of a started host gives a d[..] followed by a c[..], either of which may be empty.
  // When 3000 has been released and 3001 is already routed, for example, that is "d[3000] c[]".
  std::string transport;  // c[..], d[..] and fir[..] events, in order
};

HostStep R(int rx, const KZME::ExStreamVideoRequest& req) { return {'R', rx, req}; }
HostStep D(int rx) { return {'D', rx, {}}; }
HostStep I(int rx) { return {'I', rx, {}}; }
HostStep C(int count) { return {'C', count, {}}; }
const HostStep S{'S', 0, {}};
const HostStep T{'T', 0, {}};
const HostStep U{'U', 0, {}};

TEST(RelayVideoHostTest, RequestSequencesGiveDispatchMapListAndRoutes) {
  // The first row traced: receiver 1 asks first and gets 3000, then receiver 0 asks and gets 3001.
  // The reported list follows key order and not the order of asking, so 3001 for receiver 0 comes
  // first. Two requests make two reports, and the transport stays silent because the host was
  // never started.
  const std::vector<HostSequenceCase> cases = {
      {"own stream and preview each get one, first asker keeps 3000",
       {R(1, kPreview), R(0, k720)},
       {{0, 3001}, {1, 3000}},
       {{3001, 0}, {3000, 1}},
       2,
       ""},
      {"two own streams: preview shares the largest",
       {R(0, k360), R(1, k720), R(2, kPreview)},
       {{0, 3000}, {1, 3001}, {2, 3001}},
       {{3000, 0}, {3001, 1}},
       3,
       ""},
      {"one full HD stream: preview shares it",
       {R(0, k1080), R(1, kPreview)},
       {{0, 3000}, {1, 3000}},
       {{3000, 0}},
       2,
       ""},
      {"further previews get nothing when sharing",
       {R(0, k1080), R(1, kPreview), R(2, kPreview)},
       {{0, 3000}, {1, 3000}},
       {{3000, 0}},
       3,
       ""},
      {"incomparable sizes: the later in key order is the largest",
       {R(0, k720), R(1, kTall), R(2, kPreview)},
       {{0, 3000}, {1, 3001}, {2, 3001}},
       {{3000, 0}, {3001, 1}},
       3,
       ""},
      {"client count 1: everything under 3000, routed again on every update",
       {C(1), R(0, k360), R(1, k720), R(2, k1080), S, U, U},
       {{0, 3000}, {1, 3000}, {2, 3000}},
       {{3000, 0}, {3000, 1}, {3000, 2}},
       3,
       "d[] c[3000,3000,3000,3000,3000,3000] d[] c[3000,3000,3000]"},
      {"identical request: no recomputation",
       {R(0, k720), R(0, k720)},
       {{0, 3000}},
       {{3000, 0}},
       1,
       ""},
      {"default first request: kept without recomputation, counts later",
       {R(0, kDefault), R(1, k720)},
       {{0, 3000}, {1, 3001}},
       {{3000, 0}, {3001, 1}},
       1,
       ""},
      {"SSRCs survive; a freed 3000 is handed out again",
       {R(0, k360), R(1, k720), R(2, k1080), D(0), R(3, k360)},
       {{1, 3001}, {2, 3002}, {3, 3000}},
       {{3001, 1}, {3002, 2}, {3000, 3}},
       5,
       ""},
      {"release without a request still reports the list",
       {R(0, k720), D(2)},
       {{0, 3000}},
       {{3000, 0}},
       2,
       ""},
      {"update while stopped changes nothing; after start nothing is routed until update",
       {R(0, k720), U, S, U},
       {{0, 3000}},
       {{3000, 0}},
       1,
       "d[] c[3000]"},
      {"requestIDR: shared preview asks for the shared SSRC, unknown receiver for nothing",
       {S, R(0, k1080), R(1, kPreview), I(1), I(3), I(0)},
       {{0, 3000}, {1, 3000}},
       {{3000, 0}},
       2,
       "fir[3000] fir[3000]"},
      {"update keeps routed SSRCs and drops released ones",
       {S, R(0, k720), R(1, k360), U, D(0), U},
       {{1, 3001}},
       {{3001, 1}},
       3,
       "d[] c[3000,3001] d[3000] c[]"},
      {"restart with the same list routes every SSRC again",
       {S, R(0, k720), R(1, k360), U, T, S, U},
       {{0, 3000}, {1, 3001}},
       {{3000, 0}, {3001, 1}},
       2,
       "d[] c[3000,3001] d[] c[3000,3001]"},
  };

  for (const HostSequenceCase& c : cases) {
    SCOPED_TRACE(c.name);
    NullVideoReceiver rx[4];  // array order is key order
    // Latest request of each receiver by index. The table can then name a receiver instead of
    // repeating its request in the reported list.
    std::map<int, KZME::ExStreamVideoRequest> lastRequest;
    auto factory = std::make_shared<RecordingTransportFactory>();
    RecordingHostCallback callback;
    KZRL::ExStreamVideoHost host("exshost_v_1", factory);
    host.setCallback(&callback);
    for (const HostStep& step : c.steps) {
      switch (step.op) {
        case 'R':
          host.requestStream(&rx[step.rx], step.req);
          lastRequest[step.rx] = step.req;
          break;
        case 'D':
          host.releaseStream(&rx[step.rx]);
          break;
        case 'I':
          host.requestIDR(&rx[step.rx]);
          break;
        case 'C':
          host.setClientMaxStreamCount(step.rx);
          break;
        case 'S':
          // Empty parameters will do here, because the fakes open no ports.
          host.start(KZME::ExStreamVideoHostParam());
          break;
        case 'T':
          host.stop();
          break;
        case 'U':
          // Passes back the list as last reported. Requests alone change the dispatch map and the
          // report; the routes follow only here.
          host.update(callback.last);
          break;
      }
    }
    std::map<int, uint32_t> dispatch;
    // Turns each key back into an array index by pointer subtraction, so &rx[2] becomes 2. This
    // holds because the steps hand only elements of rx to the host.
    for (const auto& e : host.getDispatchMap()) dispatch[int(static_cast<NullVideoReceiver*>(e.first) - rx)] = e.second;
    EXPECT_EQ(dispatch, c.dispatch);
    EXPECT_EQ(callback.calls, c.callbacks);
    // Has to stop the test on a mismatch, as the loop below indexes the reported list by the
    // expected size.
    ASSERT_EQ(callback.last.streams.size(), c.reported.size());
    for (size_t i = 0; i < c.reported.size(); ++i) {
      EXPECT_EQ(callback.last.streams[i].ssrc, c.reported[i].first) << i;
      EXPECT_EQ(callback.last.streams[i].request, lastRequest[c.reported[i].second]) << i;
    }
    EXPECT_EQ(factory->log->joined({"c[", "d[", "fir["}), c.transport);
    host.stop();
  }
}

// Gives the ports and channel IDs values of their own, so that a host mixing up local with remote
// or RTP with RTCP fails the checks on the transport parameters.
KZME::ExStreamVideoHostParam relayHostParam() {
  KZME::ExStreamVideoHostParam p;
  p.basic.sessionID = 42;
  p.basic.name = "exchain";
  p.basic.localIp = "127.0.0.1";
  p.basic.localPort = 40000;
  p.basic.localRtcpPort = 40001;
  p.basic.localRtpChannelId = 0x1234;
  p.basic.localRtcpChannelId = 0x1235;
  p.basic.remoteIp = "127.0.0.2";
  p.basic.remotePort = 50000;
  p.basic.remoteRtcpPort = 50001;
  p.basic.remoteRtcpChannelId = 0x12345;  // 16 bits used
  p.basic.localPayloadType = 96;
  p.basic.remotePayloadType = 97;
  p.basic.enableFullRetrans = true;
  return p;
}

TEST(RelayVideoHostTest, StartBuildsTransportFromBasicParameters) {
  auto factory = std::make_shared<RecordingTransportFactory>();
  KZRL::ExStreamVideoHost host("exshost_v_42", factory);
  host.start(relayHostParam());
  // The session is named after the decimal session ID, while the receiver takes the host's name
  // with "_rtp" added.
  EXPECT_EQ(factory->rtcpParam.name, "42");
  EXPECT_EQ(factory->rtcpParam.mediaType, 1);
  EXPECT_EQ(factory->rtcpParam.localPort, 40001);
  EXPECT_EQ(factory->rtcpParam.localChannelId, 0x1235);
  EXPECT_EQ(factory->rtcpParam.remotePort, 50001);
  // Only the low 16 bits are kept: 0x12345 & 0xFFFF is 0x2345.
  EXPECT_EQ(factory->rtcpParam.remoteChannelId, 0x2345u);
  EXPECT_EQ(factory->rtcpParam.chainName, "exchain");
  EXPECT_FALSE(factory->rtcpSocks);
  EXPECT_EQ(factory->receiverName, "exshost_v_42_rtp");
  EXPECT_FALSE(factory->receiverSocks);
  EXPECT_EQ(factory->receiverPriority, 1);
  EXPECT_EQ(factory->receiverParam.localChannelId, 0x1234);
  EXPECT_EQ(factory->receiverParam.remotePort, 50000);
  EXPECT_EQ(factory->receiverParam.sessionId, 42);
  EXPECT_EQ(factory->receiverParam.retransEnable, 1);
  // The cast matters, since a base class pointer may differ from the address of the host object
  // itself.
  EXPECT_EQ(factory->lastSession->observerSeen, static_cast<KZNW::IRTCPSessionObserver*>(&host));
  // The factory's parameter has the general callback type; a video receiver also needs the IDR and
  // NACK notifications, which only the video interface offers.
  EXPECT_NE(dynamic_cast<KZNW::VideoPktReceiveProcessorCallback*>(factory->callback), nullptr);
  host.start(relayHostParam());  // only logs
  // A single "obs+" shows that the second start did not build another session.
  EXPECT_EQ(factory->log->joined({"obs+"}), "obs+");
  host.stop();
}

// The receiver must be gone from the session's observers before it is
// deleted: the session's queue may be asking it for its status.
TEST(RelayVideoHostTest, StopUnregistersBeforeDeletingReceiverAndDestructorStops) {
  auto factory = std::make_shared<RecordingTransportFactory>();
  {
    KZRL::ExStreamVideoHost host("exshost_v_1", factory);
    host.start(relayHostParam());
    host.stop();
    EXPECT_EQ(factory->log->joined({"obs", "rx-", "rtcp-"}), "obs+ obs- rx-stop rx-del rtcp-del");
    // Clears the log, so that the empty result below speaks for the second stop alone.
    factory->log->take();
    host.stop();  // only logs
    EXPECT_EQ(factory->log->joined({"obs", "rx-", "rtcp-"}), "");
    // Starting again after a stop has to work and leaves the host running for its destructor to
    // close.
    host.start(relayHostParam());
  }
  // Destroyed while started: closed all the same.
  EXPECT_EQ(factory->log->joined({"obs", "rx-", "rtcp-"}), "obs+ obs- rx-stop rx-del rtcp-del");
}

TEST(RelayVideoHostTest, ReceiverNotificationsBecomeFeedbackOnlyWhileStarted) {
  auto factory = std::make_shared<RecordingTransportFactory>();
  KZRL::ExStreamVideoHost host("exshost_v_1", factory);
  host.start(relayHostParam());
  auto* cb = dynamic_cast<KZNW::VideoPktReceiveProcessorCallback*>(factory->callback);
  ASSERT_NE(cb, nullptr);
  cb->onRequestIDR(3001);
  cb->onRequestNack(3000, {5, 9});
  cb->onRequestRetrans(3000, {5});
  // Neither this notification nor the next one may add anything to the feedback expected below.
  cb->onRecvAddrChange("1.2.3.4", 5);
  cb->onRtpRetransCacheTimeChange(3000, 40);

  KZNW::RtpStatisticsMap recv;
  recv[77].ssrc = 77;
  // This flag must not reach the outgoing report: the entry for 3000 comes from the receiver's own
  // status, with 7 packets and 7000 bytes. SSRC 77, which the receiver does not list, is passed on
  // from the incoming statistics.
  recv[3000].isSender = true;
  host.onRtcpReportReceived(factory->lastSession, KZNW::RtpStatisticsMap(), recv);
  EXPECT_EQ(factory->log->joined({"fir[", "nack[", "retrans[", "report["}),
            "fir[3001] nack[3000:5,9] retrans[3000:5] report[77,3000]");
  EXPECT_TRUE(factory->lastSession->lastSend.empty());
  EXPECT_FALSE(factory->lastSession->lastRecv.at(3000).isSender);
  EXPECT_EQ(factory->lastSession->lastRecv.at(3000).r_packets, 7u);
  EXPECT_EQ(factory->lastSession->lastRecv.at(3000).r_bytes, 7000u);
  EXPECT_EQ(factory->lastSession->lastRecv.at(77).ssrc, 77u);

  host.stop();
  factory->log->take();
  // The callback still works because the host itself is alive, but session and receiver are
  // deleted, so each notification has to be dropped.
  cb->onRequestIDR(3000);
  cb->onRequestNack(3000, {1});
  cb->onRequestRetrans(3000, {1});
  // Null instead of lastSession, which points to a deleted object since the stop.
  host.onRtcpReportReceived(nullptr, KZNW::RtpStatisticsMap(), recv);
  host.requestIDR(nullptr);
  EXPECT_EQ(factory->log->joined({"fir[", "nack[", "retrans[", "report["}), "");
}

// The session sets the count from its queue while receivers recompute from
// their threads (a data race before the count was atomic; TSan).
TEST(RelayVideoHostTest, ClientCountWrittenWhileReceiversRequest) {
  auto factory = std::make_shared<RecordingTransportFactory>();
  KZRL::ExStreamVideoHost host("exshost_v_1", factory);
  NullVideoReceiver rx;
  std::thread writer([&host] {
    for (int i = 0; i < 200; ++i) host.setClientMaxStreamCount(i % 2);
  });
  // The width runs from 640 to 839, so no request equals the one before it and each makes the host
  // recompute. Repeating the same request would be skipped and would not compete with the writer.
  for (uint32_t i = 0; i < 200; ++i) host.requestStream(&rx, videoRequest(640 + i, 360));
  writer.join();
  host.setClientMaxStreamCount(1);
  // Differs from the last request of the loop, 839x360, so the host recomputes now that the count
  // is settled at 1, where everything goes under 3000.
  host.requestStream(&rx, k720);
  EXPECT_EQ(host.getDispatchMap().at(&rx), 3000u);
}

// Keeps the source ID and the size only, which is enough to tell the 300 byte frame from the 60
// byte one.
class RecordingAudioHandler : public KZME::IAudioPutHandler {
 public:
  void onPutData(const std::string& sourceId, const KZME::SamplePtr& sample) override {
    got.push_back({sourceId, sample->getUsedSize()});
  }
  void onPutLoopbackData(const std::string&, const KZME::SamplePtr&) override {}
  int32_t getInputLevel() override { return 0; }
  std::vector<std::pair<std::string, uint32_t>> got;
};

// Gives a sample of the wanted size with counting bytes instead of real Opus data. It is marked as
// not redundant, since the sender is not given redundant blocks.
KZME::SamplePtr relayOpusFrame(uint32_t length) {
  KZME::SamplePtr s = KZME::createAudioSample(length);
  for (uint32_t i = 0; i < length; ++i) s->getData()[i] = uint8_t(i);
  s->setUsedSize(length);
  s->getParam<KZME::AudioSampleParam>()->isRdt = 0;
  return s;
}

TEST(RelayAudioHostTest, RoutesSsrc3000ToSenderAndPreviewAndClosesInOrder) {
  auto factory = std::make_shared<RecordingTransportFactory>();
  // Both handlers are declared outside the host's scope, so they outlive it and can be examined at
  // any point.
  RecordingAudioHandler preview;
  RecordingAudioHandler sender;
  {
    KZRL::ExStreamAudioHost host("exshost_a_7", factory);
    KZME::BasicParam basic = relayHostParam().basic;
    basic.sessionID = 7;
    host.start(basic);
    EXPECT_EQ(factory->rtcpParam.name, "7");
    EXPECT_EQ(factory->rtcpParam.mediaType, 0);
    // Unlike the video host, the audio host does not pass on the name "exchain", and it asks for
    // socks on both transports.
    EXPECT_EQ(factory->rtcpParam.chainName, "");
    EXPECT_TRUE(factory->rtcpSocks);
    EXPECT_EQ(factory->receiverName, "exshost_a_7_rtp");
    EXPECT_TRUE(factory->receiverSocks);
    // The route exists right after start, with no update needed, and the observer is registered
    // before it.
    EXPECT_EQ(factory->log->joined({"c[", "obs"}), "obs+ c[3000]");

    // The object the host connected as destination for SSRC 3000. Putting samples into it takes
    // the place of the receiver delivering them.
    KZME::Processor* route = factory->log->lastRoute.load();
    ASSERT_NE(route, nullptr);
    host.updatePreview(&preview);
    host.updateSender(&sender);
    route->putData(relayOpusFrame(300), "rtp");
    host.updateSender(nullptr);
    route->putData(relayOpusFrame(60), "rtp");
    using Got = std::vector<std::pair<std::string, uint32_t>>;
    // The 60 byte frame came after the sender was removed, so only the preview has it.
    EXPECT_EQ(sender.got, (Got{{"duvoderev", 300}}));
    EXPECT_EQ(preview.got, (Got{{"duvoderev", 300}, {"duvoderev", 60}}));

    factory->callback->onRequestRetrans(3000, {8});
    // Left empty on purpose: the entry for 3000 in the report must come from the receiver's status
    // alone.
    KZNW::RtpStatisticsMap recv;
    host.onRtcpReportReceived(factory->lastSession, KZNW::RtpStatisticsMap(), recv);
    EXPECT_EQ(factory->log->joined({"retrans[", "report["}), "retrans[3000:8] report[3000]");
    EXPECT_EQ(factory->lastSession->lastRecv.at(3000).r_packets, 7u);

    factory->log->take();
    host.stop();
    // Order of closing: the observer goes first so that no report reaches a receiver about to be
    // deleted, then the route, then the receiver, and the session last.
    EXPECT_EQ(factory->log->joined({"obs", "rx-", "rtcp-", "d["}), "obs- d[3000] rx-stop rx-del rtcp-del");
    factory->log->take();
    factory->callback->onRequestRetrans(3000, {8});
    host.onRtcpReportReceived(nullptr, KZNW::RtpStatisticsMap(), recv);
    host.stop();  // only logs
    EXPECT_EQ(factory->log->joined({"obs", "rx-", "rtcp-", "d[", "retrans[", "report["}), "");
    host.start(basic);
    // Drops the events of this start, leaving only what the destructor causes for the check after
    // the scope.
    factory->log->take();
  }
  // Destroyed while started: closed all the same.
  EXPECT_EQ(factory->log->joined({"obs", "rx-", "rtcp-", "d["}), "obs- d[3000] rx-stop rx-del rtcp-del");
}

}  // namespace

namespace {

// The counter is atomic because it is raised on a transport thread while the test thread polls it.
class CountingRelayVideoReceiver : public KZME::IVideoPutHandler {
 public:
  void onPutData(const std::string&, const std::shared_ptr<KZPLAT::Sample>&) override { ++count; }
  std::atomic<uint64_t> count{0};
};

class CountingRelayAudioHandler : public KZME::IAudioPutHandler {
 public:
  void onPutData(const std::string&, const KZME::SamplePtr&) override { ++count; }
  void onPutLoopbackData(const std::string&, const KZME::SamplePtr&) override {}
  int32_t getInputLevel() override { return 0; }
  std::atomic<uint64_t> count{0};
};

// Keeps the reported list for the test to pass to update(); without that step the video host would
// route nothing.
class ListRecorder : public KZME::IExStreamVideoHostCallback {
 public:
  void onStreamListChanged(const KZME::ExStreamVideoHostParam& param) override { last = param; }
  KZME::ExStreamVideoHostParam last;
};

// Sends RTP of SSRC 3000 to one loopback port and sender reports to another
// until destroyed: video as one-packet IDR frames, audio as Opus-sized
// frames with the audio header extension.
class RelayTrafficSender {
 public:
  RelayTrafficSender(uint16_t rtpPort, uint16_t rtcpPort, bool audio)
      : _rtp(rtpPort), _rtcp(rtcpPort), _thread([=] { run(audio); }) {}
  // The thread uses the sockets and the flag, so it has to end before any member is destroyed.
  ~RelayTrafficSender() {
    _stop = true;
    _thread.join();
  }

 private:
  void run(bool audio) {
    for (uint32_t n = 0; !_stop.load(); ++n) {
      // Skips one number in every 50 packets: n = 49 gives 49 and n = 50 gives 51. The receiver
      // thus meets losses as well, and the cast wraps the number at 65536.
      const uint16_t seq = uint16_t(n + n / 50);  // a gap now and then
      // Audio advances 960 ticks, 20 ms at the 48 kHz clock of Opus, and video 3000 ticks, a
      // thirtieth of a second at 90 kHz. The sending itself runs much faster than that.
      const uint32_t ts = n * (audio ? 960u : 3000u);
      if (audio) {
        _rtp.send(relaytest::audioRtp(3000, seq, ts, n * 20, relaytest::Bytes(60, uint8_t(n))));
      } else {
        rtptest::RtpFields f;
        f.ssrc = 3000;
        f.seq = seq;
        f.ts = ts;
        // Each packet has its own timestamp and the marker set, so it forms a complete frame. The
        // NAL type in the first payload byte, 0x65, is 5, an IDR, so decoding could start at any
        // of them.
        f.marker = true;
        f.pt = 109;  // plain H.264, no video header extension
        f.payload = {0x65, 0x88, 0x84, 0x00, 0x33, 0xFF};
        _rtp.send(rtptest::sampleBytes(rtptest::makeRtp(f)));
      }
      // One report for ten packets, the first together with packet 0, so RTCP arrives from the
      // beginning too.
      if (n % 10 == 0) _rtcp.send(relaytest::senderReport(3000, 0x83AA7E80u + n, ts, n, n * 60));
      // Pacing a loopback socket never drops, not synchronisation.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }

  vrecvtest::LoopbackSender _rtp;
  vrecvtest::LoopbackSender _rtcp;
  std::atomic<bool> _stop{false};
  // Declared last because members are built in this order: the thread starts in the constructor
  // and at once uses the sockets and the flag above.
  std::thread _thread;
};

// Settings for a host on real loopback ports. The payload type has to match what the traffic
// carries, which for video is the 109 set in run().
KZME::BasicParam liveRelayBasic(int payloadType) {
  KZME::BasicParam b = relaytest::loopbackBasic("exlive", payloadType);
  b.sessionID = 5;
  b.enableFullRetrans = true;
  return b;
}

// Stop, and destruction without stop, while RTP and RTCP keep arriving: the
// receiver's and the RTCP session's threads are done with the host before
// its transport goes.
TEST(RelayHostThreadsTest, StopAndDestroyUnderTraffic) {
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    // Rounds 0 and 2 stop the host explicitly, rounds 1 and 3 leave the closing to the destructor.
    const bool stopFirst = round % 2 == 0;
    {
      CountingRelayVideoReceiver receiver;
      ListRecorder list;
      // No factory is given here, so the host builds its own transport instead of the fakes.
      auto host = std::make_unique<KZRL::ExStreamVideoHost>("exshost_v_live");
      host->setCallback(&list);
      KZME::ExStreamVideoHostParam param;
      param.basic = liveRelayBasic(109);
      host->start(param);
      ASSERT_TRUE(host->isStarted());
      host->requestStream(&receiver, videoRequest(1280, 720));
      // The request above filled list.last through the callback. Only handing it back here makes
      // the host route SSRC 3000 to the receiver, and without it the wait below would time out.
      host->update(list.last);
      // Declared after the host but alive until the end of the block, so packets keep coming while
      // the host is stopped and destroyed.
      RelayTrafficSender traffic(uint16_t(param.basic.localPort), uint16_t(param.basic.localRtcpPort), false);
      // More than five frames show that the receiving threads are at work before the host is taken
      // down.
      ASSERT_TRUE(KZPLAT::test::waitUntil([&] { return receiver.count.load() > 5; }));
      if (stopFirst) host->stop();
      host.reset();
    }
    {
      CountingRelayAudioHandler preview;
      auto host = std::make_unique<KZRL::ExStreamAudioHost>("exshost_a_live");
      const KZME::BasicParam basic = liveRelayBasic(99);
      host->start(basic);
      ASSERT_TRUE(host->isStarted());
      // The preview is all that is needed here, since the audio host has already routed its stream
      // in start().
      host->updatePreview(&preview);
      RelayTrafficSender traffic(uint16_t(basic.localPort), uint16_t(basic.localRtcpPort), true);
      ASSERT_TRUE(KZPLAT::test::waitUntil([&] { return preview.count.load() > 5; }));
      if (stopFirst) host->stop();
      // Destroyed before the traffic sender and the preview, so a late delivery still finds its
      // handler while the host closes.
      host.reset();
    }
  }
}

}  // namespace
