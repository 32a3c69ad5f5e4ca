#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "kzudp/src/dba/DBAHandler.h"

namespace kzudp_dba_handler_test {

using KZME::DBAParam;
using KZUDP::DBAHandler;

// The owner: log lines and the two reported bitrates.
class Owner : public KZUDP::IKZUDPCallback {
 public:
  void onNotify(uint32_t, uint32_t) override {}
  void onDbaBitrate(uint32_t bitrate) override { targets.push_back(bitrate); }
  void onDbaRedvBitrate(uint32_t bitrate) override { redv.push_back(bitrate); }
  void log(int level, const char* format, ...) override {
    char text[1100];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    lines.push_back(std::to_string(level) + " " + text);
  }
  bool logged(const std::string& line) const {
    for (const std::string& l : lines) {
      if (l == line) return true;
    }
    return false;
  }
  std::vector<std::string> lines;
  std::vector<uint32_t> targets;
  std::vector<uint32_t> redv;
};

struct Sent {
  uint32_t type;
  uint8_t subtype;
  bool flag;
  uint32_t bitrate;  // DBR: units of 1024 bit/s; TMMBR: bit/s
  uint16_t duration;
  uint16_t seq;
  uint16_t contLost;
  bool overwrite;
  bool reliable;
};

// The transport: every message handed over and every probe asked for.
class Transport : public KZUDP::IKZDBAHandlerCallBack {
 public:
  void sendDbaMessage(const KZUDP::KZUDPMessage& message) override {
    Sent s{message.type, 0, false, 0, 0, 0, 0, message.overwrite, message.reliable};
    if (message.type == KZUDP::kKZUDPMsgProbeReq) {
      const auto& dbr = static_cast<const KZUDP::KZProbeReqMessage&>(message);
      s.subtype = dbr.subtype;
      s.flag = dbr.flag;
      s.bitrate = dbr.bitrate;
      s.duration = dbr.duration;
      s.seq = dbr.seq;
    } else if (message.type == KZUDP::kKZUDPMsgTMMBR) {
      const auto& tmmbr = static_cast<const KZUDP::KZTMMBRMessage&>(message);
      s.bitrate = tmmbr.bitrate;
      s.contLost = tmmbr.contLost;
    }
    sent.push_back(s);
  }
  void enableProbe(uint32_t bitrate, uint32_t durationMs, uint32_t packed) override {
    probes.push_back({bitrate, durationMs, packed});
  }
  void disableProbe() override { ++stops; }

  std::vector<Sent> ofSubtype(uint8_t subtype) const {
    std::vector<Sent> out;
    for (const Sent& s : sent) {
      if (s.type == KZUDP::kKZUDPMsgProbeReq && s.subtype == subtype) out.push_back(s);
    }
    return out;
  }
  struct Probe {
    uint32_t bitrate, duration, packed;
  };
  std::vector<Sent> sent;
  std::vector<Probe> probes;
  int stops = 0;
};

// A scripted core: records what the handler tells it; the test drives its
// callbacks through `callback`.
class ScriptedCore : public DBA::IDBA {
 public:
  explicit ScriptedCore(std::vector<std::string>* calls) : calls(calls) {}
  void reset(uint32_t v) override { record("reset", v); }
  void onReceiveStatistics(const DBA::ReceiveStatistics&) override {}
  void setRateParam(uint32_t v) override { record("setRateParam", v); }
  void setMinBitrate(uint32_t v) override { record("setMinBitrate", v); }
  void setLocalMaxBitrate(uint32_t v) override { record("setLocalMaxBitrate", v); }
  void setOption(uint32_t v) override { record("setOption", v); }
  void setRemoteMaxBitrate(uint32_t v) override { record("setRemoteMaxBitrate", v); }
  void getStatistics(DBA::DBAStatus*) override {}
  uint32_t getState() override { return 0; }
  uint32_t getValue() override { return 0; }

 private:
  void record(const char* name, uint32_t v) { calls->push_back(std::string(name) + " " + std::to_string(v)); }
  std::vector<std::string>* calls;
};

// The record the service sends when the audio chain opens: enable and the
// thirteen configuration words, user limits unset (0).
DBAParam configRecord() {
  DBAParam p;
  const int32_t words[] = {1, 600000, 2000000, 2200000, 0, 0, 64000, 1800000, 2000000, 800000, 300000, 0, 0};
  for (size_t i = 0; i < DBAParam::kConfigFields; ++i) p.set(static_cast<DBAParam::Field>(i), words[i]);
  return p;
}

KZUDP::KZProbeReqMessage dbr(uint8_t subtype, uint16_t seq, uint16_t bitrate, uint16_t duration = 300,
                             bool flag = false) {
  KZUDP::KZProbeReqMessage m;
  m.subtype = subtype;
  m.seq = seq;
  m.bitrate = bitrate;
  m.duration = duration;
  m.flag = flag;
  return m;
}

class DBAHandlerTest : public ::testing::Test {
 protected:
  DBAHandlerTest()
      : handler(&owner, &transport, [this](DBA::IDBACallback* cb) {
          callback = cb;
          return new ScriptedCore(&calls);
        }) {}

  bool called(const std::string& call) const {
    for (const std::string& c : calls) {
      if (c == call) return true;
    }
    return false;
  }
  // Starts with the service's record, then forgets what the start produced.
  void startConfigured(DBAParam p = configRecord()) {
    handler.applyParam(p);
    ASSERT_TRUE(handler.started());
    clearRecords();
  }
  void clearRecords() {
    transport = Transport();
    owner.targets.clear();
    owner.redv.clear();
    owner.lines.clear();
    calls.clear();
  }

  Owner owner;
  Transport transport;
  std::vector<std::string> calls;
  DBA::IDBACallback* callback = nullptr;
  DBAHandler handler;
};

TEST_F(DBAHandlerTest, ServiceRecordsDriveStartUpdateAndStop) {
  // Audio chain opened.
  handler.applyParam(configRecord());
  EXPECT_TRUE(handler.started());
  EXPECT_EQ(calls.at(0), "reset 800000");
  EXPECT_EQ(calls.at(1), "setLocalMaxBitrate 1800000");
  EXPECT_TRUE(called("setRateParam 300000"));
  // Unset user limits do not cap the core at 0.
  EXPECT_FALSE(called("setLocalMaxBitrate 0"));
  EXPECT_EQ(handler.currentBitrate(), 800000u);
  EXPECT_EQ(handler.reportCap(), 2000000u);
  ASSERT_EQ(transport.ofSubtype(DBAHandler::kStartIndication).size(), 1u);
  EXPECT_EQ(transport.ofSubtype(DBAHandler::kStartIndication)[0].bitrate, 600000u / 1024);
  ASSERT_EQ(transport.ofSubtype(DBAHandler::kMaxIndication).size(), 1u);
  EXPECT_EQ(transport.ofSubtype(DBAHandler::kMaxIndication)[0].bitrate, 2000000u / 1024);
  EXPECT_EQ(owner.redv, std::vector<uint32_t>{800000});
  EXPECT_EQ(owner.targets, std::vector<uint32_t>{600000});
  for (const Sent& s : transport.sent) {
    EXPECT_FALSE(s.overwrite);
    EXPECT_TRUE(s.reliable);
  }

  // Expected-bitrate change: a new indication; repeated, none.
  clearRecords();
  DBAParam expected;
  expected.set(DBAParam::kUpMax, 1500000);
  expected.set(DBAParam::kUpMin, 64000);
  handler.applyParam(expected);
  handler.applyParam(expected);
  ASSERT_EQ(transport.ofSubtype(DBAHandler::kMaxIndication).size(), 1u);
  EXPECT_EQ(transport.ofSubtype(DBAHandler::kMaxIndication)[0].bitrate, 1500000u / 1024);
  EXPECT_TRUE(owner.logged("0 DBA send MAX uplink bw ind same with last, seq = 3, bitrate = 1500000"));

  // User limits lower both maxima.
  clearRecords();
  DBAParam user;
  user.set(DBAParam::kUpMaxByUser, 1000000);
  user.set(DBAParam::kDownMaxByUser, 700000);
  handler.applyParam(user);
  EXPECT_EQ(calls, std::vector<std::string>{"setLocalMaxBitrate 700000"});
  EXPECT_EQ(handler.currentBitrate(), 700000u);
  ASSERT_EQ(transport.ofSubtype(DBAHandler::kMaxIndication).size(), 1u);
  EXPECT_EQ(transport.ofSubtype(DBAHandler::kMaxIndication)[0].bitrate, 1000000u / 1024);

  // Received participants: the floor, and the local maximum stored only.
  clearRecords();
  DBAParam participants;
  participants.set(DBAParam::kRecvParticipantBitrate, 3 * 30400 + 8000);
  handler.applyParam(participants);
  EXPECT_EQ(calls, (std::vector<std::string>{"setMinBitrate 99200", "setOption 700000"}));

  // Audio-only: the server cap bounds the uplink target.
  clearRecords();
  DBAParam audioOnly;
  audioOnly.set(DBAParam::kAudioOnlyFloor, 4 * 12000 + 70400);
  handler.applyParam(audioOnly);
  handler.onTMMBR(1000000, 0);
  EXPECT_EQ(owner.targets, std::vector<uint32_t>{118400});

  // Call mode inactive and back: stopped, then started anew.
  clearRecords();
  DBAParam inactive;
  inactive.set(DBAParam::kEnable, 0);
  handler.applyParam(inactive);
  EXPECT_FALSE(handler.started());
  handler.onTMMBR(1000000, 0);
  EXPECT_TRUE(owner.logged("0 DBA not start,ignore tmmbr"));
  handler.applyParam(configRecord());
  EXPECT_TRUE(handler.started());
  EXPECT_EQ(transport.ofSubtype(DBAHandler::kStartIndication).size(), 1u);
  // The indication was forgotten at the stop, so it goes out again.
  EXPECT_EQ(transport.ofSubtype(DBAHandler::kMaxIndication).size(), 1u);

  // A command to start a running endpoint updates it.
  clearRecords();
  handler.applyParam(configRecord());
  EXPECT_FALSE(owner.logged("0 DBA already started!"));
  EXPECT_FALSE(called("reset 800000"));
}

TEST_F(DBAHandlerTest, RenegotiationResetsTheReceivedSequence) {
  startConfigured();
  handler.onDBR(dbr(DBAHandler::kProbeRequest, 7, 100));
  ASSERT_EQ(transport.probes.size(), 1u);

  // Video receive closed: stop with a reset of the received sequence; then restart.
  DBAParam stop;
  stop.set(DBAParam::kVideoRecvClosed, 1);
  stop.set(DBAParam::kEnable, 0);
  handler.applyParam(stop);
  EXPECT_FALSE(handler.started());
  DBAParam restart = configRecord();
  restart.set(DBAParam::kVideoRecvClosed, 0);
  restart.set(DBAParam::kEnable, 1);
  handler.applyParam(restart);
  ASSERT_TRUE(handler.started());

  // The far side restarted its numbering: sequence 7 is new again.
  handler.onDBR(dbr(DBAHandler::kProbeRequest, 7, 100));
  EXPECT_EQ(transport.probes.size(), 2u);
}

TEST_F(DBAHandlerTest, ReceivedProbeRequestsAndStops) {
  DBAParam p = configRecord();
  p.set(DBAParam::kUpDevMax, 1000000);
  p.set(DBAParam::kUpExpected, 400000);

  // Not started: neither acted on nor acknowledged.
  handler.onDBR(dbr(DBAHandler::kProbeRequest, 1, 2000));
  EXPECT_TRUE(transport.sent.empty());
  EXPECT_TRUE(owner.logged("0 DBA not start,ignore dbr"));

  startConfigured(p);
  // Above 1.1 times the larger limit: cut down; acknowledged with the value received.
  handler.onDBR(dbr(DBAHandler::kProbeRequest, 1, 2000, 250, true));
  ASSERT_EQ(transport.probes.size(), 1u);
  EXPECT_EQ(transport.probes[0].bitrate, 1100000u);
  EXPECT_EQ(transport.probes[0].duration, 250u);
  EXPECT_EQ(transport.probes[0].packed & 0xFF, 1u);
  EXPECT_EQ(transport.probes[0].packed >> 16, 1u);
  // The same request again: acknowledged, not acted on.
  handler.onDBR(dbr(DBAHandler::kProbeRequest, 1, 2000, 250, true));
  EXPECT_EQ(transport.probes.size(), 1u);
  auto acks = transport.ofSubtype(DBAHandler::kProbeAck);
  ASSERT_EQ(acks.size(), 2u);
  for (const Sent& ack : acks) {
    EXPECT_EQ(ack.bitrate, 2000u);
    EXPECT_EQ(ack.seq, 1u);
    EXPECT_EQ(ack.duration, 250u);
    EXPECT_TRUE(ack.flag);
    EXPECT_FALSE(ack.reliable);
    EXPECT_FALSE(ack.overwrite);
  }

  // 5535 or more ahead is stale; 5534 is new. Stops act the same way.
  handler.onDBR(dbr(DBAHandler::kProbeStop, 1 + 5535, 0));
  EXPECT_EQ(transport.stops, 0);
  handler.onDBR(dbr(DBAHandler::kProbeStop, 1 + 5534, 0));
  EXPECT_EQ(transport.stops, 1);
  handler.onDBR(dbr(DBAHandler::kProbeRequest, 1 + 5534 + 1, 100));
  ASSERT_EQ(transport.probes.size(), 2u);
  EXPECT_EQ(transport.probes[1].bitrate, 100u * 1024);
  EXPECT_EQ(transport.ofSubtype(DBAHandler::kProbeAck).size(), 5u);
}

TEST_F(DBAHandlerTest, ReceivedIndicationsAreAppliedAndAcknowledged) {
  startConfigured();
  handler.onDBR(dbr(DBAHandler::kMaxIndication, 40, 1500, 0));
  EXPECT_EQ(calls, (std::vector<std::string>{"setMinBitrate 0", "setOption 1536000"}));
  ASSERT_EQ(transport.ofSubtype(DBAHandler::kMaxIndicationAck).size(), 1u);
  EXPECT_EQ(transport.ofSubtype(DBAHandler::kMaxIndicationAck)[0].seq, 40u);

  calls.clear();
  handler.onDBR(dbr(DBAHandler::kStartIndication, 41, 500, 0));
  EXPECT_EQ(calls, (std::vector<std::string>{"reset 512000", "setMinBitrate 0", "setLocalMaxBitrate 1536000"}));
  ASSERT_EQ(transport.ofSubtype(DBAHandler::kStartIndicationAck).size(), 1u);
  EXPECT_EQ(transport.ofSubtype(DBAHandler::kStartIndicationAck)[0].bitrate, 500u);

  // Acknowledgements change nothing but the log, and only when they match.
  const size_t sentBefore = transport.sent.size();
  // At start the maximum indication went out first (1), then the start indication (2).
  handler.onDBR(dbr(DBAHandler::kStartIndicationAck, 2, 0));
  handler.onDBR(dbr(DBAHandler::kMaxIndicationAck, 1, 0));
  handler.onDBR(dbr(DBAHandler::kMaxIndicationAck, 9, 0));
  EXPECT_EQ(transport.sent.size(), sentBefore);
  EXPECT_TRUE(owner.logged("0 DBA Recv DBR start ind ack, seq=2"));
  EXPECT_TRUE(owner.logged("0 DBA Recv Msg DBR max ind ack, seq=1"));
  EXPECT_FALSE(owner.logged("0 DBA Recv Msg DBR max ind ack, seq=9"));
}

TEST_F(DBAHandlerTest, CoreCallbacks) {
  startConfigured();
  // A probe request is cut to 1.1 times the report cap (2,000,000).
  callback->sendDBR(true, 5000000, 400, true);
  auto requests = transport.ofSubtype(DBAHandler::kProbeRequest);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].bitrate, 2200000u / 1024);
  EXPECT_TRUE(requests[0].reliable);
  EXPECT_FALSE(requests[0].overwrite);
  // Ending the probe: five unreliable copies with one new sequence.
  callback->sendDBR(false, 0, 0, false);
  auto stops = transport.ofSubtype(DBAHandler::kProbeStop);
  ASSERT_EQ(stops.size(), 5u);
  for (const Sent& s : stops) {
    EXPECT_EQ(s.seq, requests[0].seq + 1);
    EXPECT_FALSE(s.reliable);
    EXPECT_FALSE(s.overwrite);
  }

  // Without limits a probe past the 16-bit field saturates instead of wrapping.
  DBAParam noLimits;
  noLimits.set(DBAParam::kDownDevMax, 0);
  noLimits.set(DBAParam::kDownExpected, 0);
  handler.applyParam(noLimits);
  callback->sendDBR(true, 100000000, 400, false);
  EXPECT_EQ(transport.ofSubtype(DBAHandler::kProbeRequest).back().bitrate, 0xFFFFu);

  // Only a new bitrate marks a change.
  callback->onBitrateChanged(800000);
  EXPECT_FALSE(handler.bitrateChanged());
  callback->onBitrateChanged(900000);
  EXPECT_TRUE(handler.bitrateChanged());
  EXPECT_EQ(handler.currentBitrate(), 900000u);

  // The core's lines carry the endpoint's name.
  DBAParam named;
  named.setName("conf-7");
  handler.applyParam(named);
  callback->log("step %d", 3);
  EXPECT_TRUE(owner.logged("0 step 3 conf-7"));
}

TEST_F(DBAHandlerTest, TmmbrModeSendsNoIndication) {
  DBAParam p = configRecord();
  p.set(DBAParam::kExtra, 1);
  handler.applyParam(p);
  EXPECT_TRUE(handler.tmmbrMode());
  EXPECT_TRUE(transport.ofSubtype(DBAHandler::kMaxIndication).empty());
  transport.sent.clear();
  handler.sendTMMBR(700000, 3);
  ASSERT_EQ(transport.sent.size(), 1u);
  EXPECT_EQ(transport.sent[0].type, KZUDP::kKZUDPMsgTMMBR);
  EXPECT_EQ(transport.sent[0].bitrate, 700000u);
  EXPECT_EQ(transport.sent[0].contLost, 3u);
  EXPECT_TRUE(transport.sent[0].overwrite);
  EXPECT_TRUE(transport.sent[0].reliable);
}

// The uplink target reported after a TMMBR from the far side.
TEST_F(DBAHandlerTest, AdjustUpFromTmmbr) {
  struct Case {
    int32_t targetCap;
    int32_t serverCap;
    uint16_t loss;
    uint32_t expected;
  } cases[] = {
      {3000000, 0, 20, 1250000},     // loss compensated
      {1100000, 0, 20, 1100000},     // capped
      {0, 0, 20, 1250000},           // a target cap of 0 is no cap
      {0, 0, 100, 1000000},          // no compensation at 100 %
      {0, 0, 65535, 1000000},        // nor beyond
      {3000000, 900000, 0, 900000},  // server cap
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "cap " << c.targetCap << " loss " << c.loss);
    Owner o;
    Transport t;
    DBAHandler h(&o, &t, [this](DBA::IDBACallback*) { return new ScriptedCore(&calls); });
    DBAParam p = configRecord();
    p.set(DBAParam::kUpDevMax, c.targetCap);
    p.set(DBAParam::kAudioOnlyFloor, c.serverCap);
    h.applyParam(p);
    o.targets.clear();
    h.onTMMBR(1000000, c.loss);
    EXPECT_EQ(o.targets, std::vector<uint32_t>{c.expected});
    EXPECT_EQ(h.uplinkTarget(), c.serverCap != 0 ? static_cast<uint32_t>(c.serverCap) : 1000000u);
  }
}

// The service sends the remote maximum as a flag, never as a bitrate.
TEST_F(DBAHandlerTest, RemoteCapFlag) {
  startConfigured();
  DBAParam none;
  none.set(DBAParam::kRemoteCapPresent, 0);
  handler.applyParam(none);
  EXPECT_EQ(calls, std::vector<std::string>{"setRemoteMaxBitrate 8388608"});
  EXPECT_TRUE(owner.logged("0 DBA update maxbitrate2 set bw=8388608"));
  calls.clear();
  DBAParam present;
  present.set(DBAParam::kRemoteCapPresent, 1);
  handler.applyParam(present);
  EXPECT_TRUE(calls.empty());
}

// With the real core the handler starts, follows the core's bitrate and stops.
TEST(DBAHandlerRealCore, StartsWithTheRealCore) {
  Owner owner;
  Transport transport;
  DBAHandler handler(&owner, &transport);
  ASSERT_NE(handler.core(), nullptr);
  handler.applyParam(configRecord());
  EXPECT_TRUE(handler.started());
  EXPECT_EQ(handler.core()->getValue(), handler.currentBitrate());
  DBAParam stop;
  stop.set(DBAParam::kEnable, 0);
  handler.applyParam(stop);
  EXPECT_FALSE(handler.started());
}

}  // namespace kzudp_dba_handler_test
