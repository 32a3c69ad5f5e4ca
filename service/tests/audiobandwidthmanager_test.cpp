// The audio bandwidth manager: both choice tables, the stream count, the
// audio bandwidths, repeats, the merges and the two peer events.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "kzplat/src/LogCapture.h"
#include "service/src/capability/AudioBandwidthManager.h"
#include "service/src/common/EventArgRecords.h"
#include "service/src/common/KZMessageProcessor.h"
#include "service/src/util/SDKSettingsManager.h"
#include "service/src/util/SettingsKeyTable.h"

namespace KZSERVICE {
namespace {

struct AbmRecorder : AudioBandwidthManagerCallback {
  std::vector<std::string> calls;
  std::vector<int> sentSecondary;  // the secondary switch of each send record
  void onAudioSendBandwidthChanged(int32_t s) override { calls.push_back("sendBw " + std::to_string(s)); }
  void onAudioRecvBandwidthChanged(int32_t s) override { calls.push_back("recvBw " + std::to_string(s)); }
  void onAudioSendParamChanged(int32_t s, const AudioSendParamEx* p) override {
    calls.push_back("sendParam " + std::to_string(s) + " " + std::to_string(p->audioCodec.bitrate));
    sentSecondary.push_back(p->sendControl.secondaryEnable);
  }
  void onAudioRecvParamChanged(int32_t s, const AudioRecvParamEx* p) override {
    calls.push_back("recvParam " + std::to_string(s) + " " + std::to_string(p->audioCodec.bitrate));
  }
};

ParticipantMap endpoints(int unmuted, int muted) {
  ParticipantMap map;
  uint32_t pid = 1;
  for (int i = 0; i < unmuted; ++i, ++pid) map[pid].pid = pid;
  for (int i = 0; i < muted; ++i, ++pid) {
    map[pid].pid = pid;
    map[pid].audioMute = (i % 2) ? 1 : 3;
  }
  return map;
}

class AudioBandwidthManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { SDKSettingsManager::getInstance().resetDefaults(); }
  void TearDown() override { SDKSettingsManager::getInstance().resetDefaults(); }
  std::unique_ptr<AudioBandwidthManager> make(int32_t type = 0, int32_t session = 0) {
    return std::make_unique<AudioBandwidthManager>(session, type, &processor, &recorder);
  }

  KZMessageProcessor processor;
  AbmRecorder recorder;
};

struct UplinkCase {
  const char* name;
  int32_t type;  // 1: music
  bool lowBw;
  uint32_t bandwidth;
  uint32_t enc, red, max, ptime;
  bool on;
};

// Speech copies are whole earlier frames at the encoder's rate, so a row's
// threshold is the encoder's rate times one more than its levels, plus the
// overhead.
TEST_F(AudioBandwidthManagerTest, UplinkChoiceTable) {
  const UplinkCase cases[] = {
      {"speech at o + 5 x 24000", 0, false, 142400, 24000, 24000, 4, 20, true},
      {"speech one below", 0, false, 142399, 24000, 24000, 3, 20, true},
      {"speech at o + 3 x 24000", 0, false, 94400, 24000, 24000, 2, 20, true},
      {"speech one below: 40 ms packets", 0, false, 94399, 24000, 24000, 2, 40, true},
      {"speech at o/2 + 48000", 0, false, 59200, 24000, 24000, 1, 40, true},
      {"speech at o + 24000", 0, false, 46400, 12000, 12000, 1, 20, false},
      {"speech starved", 0, false, 1000, 12000, 12000, 0, 40, false},
      {"music at 100000", 1, false, 100000, 36000, 36000, 1, 40, false},
      {"music at o + 144000", 1, false, 166400, 48000, 48000, 2, 20, false},
      {"music starved", 1, false, 83199, 36000, 36000, 0, 40, false},
      {"low bandwidth mode caps speech", 0, true, 534400, 12000, 12000, 1, 40, false},
      {"low bandwidth mode ends above o + 512000", 0, true, 534401, 24000, 24000, 4, 20, true},
      {"low bandwidth mode leaves music", 1, true, 166400, 48000, 48000, 2, 20, false},
  };
  for (const UplinkCase& c : cases) {
    SDKSettingsManager::getInstance().settings().set(SettingsKey::enableLowBwModel, c.lowBw);
    auto m = make(c.type);
    recorder.calls.clear();
    m->updateUplinkeBandwidthFromDBA(c.bandwidth);
    const AudioSendParamEx& p = m->sendParam();
    EXPECT_EQ(p.audioCodec.bitrate, static_cast<int>(c.enc)) << c.name;
    EXPECT_EQ(p.audioCodec.redundantBitrate, static_cast<int>(c.red)) << c.name;
    EXPECT_EQ(p.audioCodec.maxRedundant, static_cast<int>(c.max)) << c.name;
    EXPECT_EQ(p.audioCodec.ptime, static_cast<int>(c.ptime)) << c.name;
    EXPECT_EQ(p.sendControl.ptime, static_cast<int>(c.ptime)) << c.name;
    EXPECT_EQ(p.sendControl.redundancyOn, c.on ? 1 : 0) << c.name;
    EXPECT_EQ(p.audioCodec.encMode, c.type == 1 ? 1 : 0) << c.name;
    EXPECT_EQ(p.sendControl.bandwidth, static_cast<int>(c.bandwidth)) << c.name;
  }
}

TEST_F(AudioBandwidthManagerTest, UplinkReportsOnlyChangesAndLowersRepeats) {
  auto m = make();
  m->updateUplinkeRepeats(600000, 2);
  ASSERT_EQ(m->sendParam().sendControl.repeatNum, 2);
  m->updateUplinkeBandwidthFromDBA(106400);
  m->updateUplinkeBandwidthFromDBA(106400);
  // 106400 allows no whole-packet repetition: the repeat number falls to 0.
  EXPECT_EQ(m->sendParam().sendControl.allowedRepeats, 0);
  EXPECT_EQ(m->sendParam().sendControl.repeatNum, 0);
  EXPECT_EQ(recorder.calls, (std::vector<std::string>{"sendParam 0 12000", "sendParam 0 24000"}));
  // Nobody asked for redundancy yet: the encoder's 24000 and the overhead.
  EXPECT_EQ(m->getSendAudioBandwidth(), 46400u);
  EXPECT_EQ(m->getSendRedundantPayload(), 0u);
  m->setAudioMode(true);
  EXPECT_EQ(m->getSendAudioBandwidth(), 49600u);
}

// The send figure is what the chain puts on the wire, which the uplink's
// video gets the rest of: the encoder's frames, one more whole frame per
// level the receivers asked for (up to the table's maximum), the packet's
// own frame again only when the chain sends secondary blocks, and the
// packets' overhead (half at 40 ms). At each row's threshold, all its levels
// fill the bandwidth exactly.
TEST_F(AudioBandwidthManagerTest, SendFigureCountsTheCopiesThatAreSent) {
  struct Case {
    uint32_t bandwidth;  // picks the row: encoder rate / max levels / ptime
    uint32_t asked;      // levels the receivers asked for
    int secondary;       // the chain's same-packet copy
    uint32_t sent;
  };
  const Case cases[] = {
      {142400, 0, 0, 46400},   // 24000 / 4 / 20: no level asked, none sent
      {142400, 1, 0, 70400},   // + one 24000 copy
      {142400, 2, 0, 94400},   // + two
      {142400, 4, 0, 142400},  // every level: the row's threshold
      {142400, 2, 1, 118400},  // + the packet's own frame again
      {59200, 0, 0, 35200},    // 24000 / 1 / 40: half the overhead
      {59200, 2, 0, 59200},    // asked for 2, the row allows 1
      {46400, 0, 0, 34400},    // 12000 / 1 / 20
      {46400, 1, 0, 46400},
      {46400, 1, 1, 58400},
      {1000, 2, 0, 23200},     // 12000 / 0 / 40: no level whatever is asked
  };
  for (const Case& c : cases) {
    auto m = make();
    AudioSendParamEx chain;
    chain.sendControl.secondaryEnable = c.secondary;
    m->mergeSendParam(chain);
    m->updateUplinkeBandwidthFromDBA(c.bandwidth);
    SFRReceivedParam sfr;
    sfr.number = c.asked;
    processor.postSync(makeServiceEvent(kMsgSFRReceived, sfr), nullptr);
    const std::string row = std::to_string(c.bandwidth) + " asked " + std::to_string(c.asked) + " secondary " +
                            std::to_string(c.secondary);
    EXPECT_EQ(m->getSendAudioBandwidth(), c.sent) << row;
    const uint32_t levels = std::min<uint32_t>(c.asked, m->sendParam().audioCodec.maxRedundant);
    EXPECT_EQ(m->getSendRedundantPayload(), levels * uint32_t(m->sendParam().audioCodec.bitrate)) << row;
  }
}

TEST_F(AudioBandwidthManagerTest, RepeatsFollowTheAllowedCount) {
  auto m = make();
  // Not the Opus payload: no table, zero bitrates, until repetition applies.
  m->updateUplinkeRepeats(600000, 5);
  const AudioSendParamEx& p = m->sendParam();
  EXPECT_EQ(p.sendControl.repeatNum, 2);  // held to the allowed 2
  EXPECT_EQ(p.sendControl.allowedRepeats, 2);
  EXPECT_EQ(p.audioCodec.bitrate, 12000);
  EXPECT_EQ(p.audioCodec.redundantBitrate, 12000);
  EXPECT_EQ(p.audioCodec.maxRedundant, 0);
  EXPECT_EQ(p.sendControl.redundancyOn, 0);
  EXPECT_EQ(m->getSendAudioBandwidth(), (12000u + 22400u) * 3);
  m->updateUplinkeRepeats(600000, 2);  // unchanged: no report
  EXPECT_EQ(recorder.calls.size(), 1u);

  AudioSendParamEx opus;
  opus.basic.localPayloadType = 99;
  m->mergeSendParam(opus);
  m->updateUplinkeRepeats(400000, 0);
  EXPECT_EQ(m->sendParam().sendControl.repeatNum, 0);
  EXPECT_EQ(m->sendParam().audioCodec.maxRedundant, 4);  // the table's choice at 400000
  EXPECT_EQ(m->sendParam().sendControl.redundancyOn, 1);
}

TEST_F(AudioBandwidthManagerTest, ReceivedStreamCount) {
  auto m = make();
  EXPECT_EQ(m->recvStreamCount(), 1u);  // empty map
  m->setEPMap(endpoints(0, 3));
  EXPECT_EQ(m->recvStreamCount(), 0u);  // everybody muted
  m->setEPMap(endpoints(5, 2));
  EXPECT_EQ(m->recvStreamCount(), 3u);  // held to the maximum
  m->setMaxAudioNum(1);
  EXPECT_EQ(m->recvStreamCount(), 1u);
  m->setEPMap(m->epMap());
  EXPECT_EQ(m->epMap().size(), 7u);
  m->setEPMap({});
  EXPECT_TRUE(m->epMap().empty());
}

TEST_F(AudioBandwidthManagerTest, DownlinkChoiceByStreamCount) {
  struct Case {
    int unmuted;
    int32_t type;
    uint32_t bandwidth;
    uint32_t enc, red, max, ptime;
    // The levels the link carries, which the receive parameters get: speech
    // streams with their copies (each a whole frame) in a third of the link.
    uint32_t carried;
  };
  const Case cases[] = {
      {3, 0, 200000, 24000, 24000, 4, 20, 0},   // 3o + 96000 = 163200
      {3, 0, 150000, 24000, 24000, 3, 40, 0},   // (3o >> 1) + 84000 = 117600
      {3, 0, 81599, 12000, 12000, 0, 40, 0},
      {2, 0, 128799, 24000, 24000, 3, 20, 0},   // 2o + 84000 - 1
      {0, 0, 94400, 24000, 24000, 4, 20, 0},    // empty map: one stream, o + 72000
      {3, 0, 1281600, 24000, 24000, 4, 20, 4},  // 3 x 3 x (24000 + 4 x 24000 + o)
      {3, 0, 1281599, 24000, 24000, 4, 20, 3},
      {1, 0, 300000, 24000, 24000, 4, 20, 2},   // 3 x (24000 + 2 x 24000 + o) = 283200
      {1, 1, 166400, 48000, 48000, 2, 20, 2},   // music: the table's
      {2, 1, 130400, 36000, 36000, 1, 40, 1},   // o + 108000
      {3, 1, 177600, 36000, 36000, 1, 40, 1},   // 1.5 o + 144000
  };
  for (const Case& c : cases) {
    auto m = make(c.type);
    if (c.unmuted) m->setEPMap(endpoints(c.unmuted, 1));
    recorder.calls.clear();
    EXPECT_EQ(m->downlinkChoice(c.bandwidth, m->recvStreamCount(), c.type == 1).maxRedundant, c.max) << c.bandwidth;
    m->updateDownlinkBandwidthFromDBA(c.bandwidth);
    const AudioRecvParamEx& p = m->recvParam();
    EXPECT_EQ(p.audioCodec.bitrate, static_cast<int>(c.enc)) << c.bandwidth;
    EXPECT_EQ(p.audioCodec.redundantBitrate, static_cast<int>(c.red)) << c.bandwidth;
    EXPECT_EQ(p.audioCodec.maxRedundant, static_cast<int>(c.carried)) << c.bandwidth;
    EXPECT_EQ(p.audioCodec.ptime, static_cast<int>(c.ptime)) << c.bandwidth;
    EXPECT_EQ(p.audioCodec.encMode, c.type);
    EXPECT_EQ(p.allowedRepeats, c.bandwidth > 500000 ? 2 : 0);
    EXPECT_EQ(recorder.calls.size(), 1u) << c.bandwidth;
    m->updateDownlinkBandwidthFromDBA(c.bandwidth);
    EXPECT_EQ(recorder.calls.size(), 1u) << c.bandwidth;
  }
}

// Three speakers on a narrow downlink whose own loss makes the receiver ask
// for every level: the receive parameters (which cap what the receiver asks
// the senders for) hold the levels to what a third of the link carries, and
// the receive budget counts each copy at the encoder's rate, as the senders
// send it. Three streams at 4 levels are 427 kbit/s: beside them a
// 0.5 Mbit/s link's video froze.
//
// Every unmuted speaker's stream counts, also past the three the table
// counts: five speakers at 1 Mbit/s with two levels each were 472 kbit/s.
TEST_F(AudioBandwidthManagerTest, NarrowDownlinkHoldsRedundancyToWhatTheLinkCarries) {
  struct Case {
    int speakers;
    uint32_t bandwidth;
    int levels;
  };
  const Case cases[] = {{3, 480000, 0}, {3, 700000, 1}, {3, 1000000, 2}, {3, 3000000, 4},
                        {5, 1000000, 0}, {5, 1200000, 1}, {5, 3000000, 4}, {8, 3000000, 3}};
  for (const Case& c : cases) {
    auto m = make();
    m->setEPMap(endpoints(c.speakers, 1));
    m->updateDownlinkBandwidthFromDBA(c.bandwidth);
    SendARRParam arr;
    arr.num = 4;
    arr.repeat = 0;
    processor.postSync(makeServiceEvent(kMsgSendARR, arr), nullptr);
    const std::string row = std::to_string(c.speakers) + " at " + std::to_string(c.bandwidth);
    EXPECT_EQ(m->recvParam().audioCodec.maxRedundant, c.levels) << row;
    const uint32_t arriving = uint32_t(c.speakers) * (24000 + uint32_t(c.levels) * 24000 + 22400);
    EXPECT_LE(arriving, c.bandwidth / 3) << row;
    if (c.speakers == 3) {
      EXPECT_EQ(m->getRecvAudioBandwidth(), arriving) << row;
    }
  }
}

TEST_F(AudioBandwidthManagerTest, PeerEventsChangeTheAudioBandwidths) {
  auto m = make(0, 0);
  m->setEPMap(endpoints(2, 0));
  m->updateDownlinkBandwidthFromDBA(2000000);  // N = 2: 24000 / 4 / 20
  m->updateUplinkeBandwidthFromDBA(106400);
  recorder.calls.clear();
  // ARR 1 x 24000: first 24000 + 24000 + 22400, further 2 x 24000 + 22400.
  EXPECT_EQ(m->getRecvAudioBandwidth(), 70400u + 70400u);

  SendARRParam arr;
  arr.num = 0;  // counts as 1: no change
  arr.repeat = 0;
  processor.postSync(makeServiceEvent(kMsgSendARR, arr), nullptr);
  EXPECT_TRUE(recorder.calls.empty());
  arr.num = 2;
  arr.repeat = 1;
  processor.postSync(makeServiceEvent(kMsgSendARR, arr), nullptr);
  EXPECT_EQ(m->getRecvAudioBandwidth(), (94400u + 94400u) * 2);
  EXPECT_EQ(m->getRecvRedundantPayload(), 48000u);

  SFRReceivedParam sfr;
  sfr.number = 3;
  processor.postSync(makeServiceEvent(kMsgSFRReceived, sfr), nullptr);
  EXPECT_EQ(m->sendParam().sendControl.sfrValue, 3);
  // 106400 allows 2 levels, each a whole 24000 frame.
  EXPECT_EQ(m->getSendAudioBandwidth(), 2 * 24000u + 24000u + 22400u);
  sfr.number = 0;  // no levels: the chain sends none
  processor.postSync(makeServiceEvent(kMsgSFRReceived, sfr), nullptr);
  EXPECT_EQ(m->sendParam().sendControl.sfrValue, 0);
  EXPECT_EQ(m->getSendAudioBandwidth(), 24000u + 22400u);
  EXPECT_EQ(recorder.calls, (std::vector<std::string>{"recvBw 0", "sendBw 0", "sendBw 0"}));

  // A record of another type under the event's name is a programming error:
  // the read asserts where assertions are compiled in; where the assertion
  // returns, the handler refuses the record and changes nothing.
  KZPLAT::LogCapture logs;
#ifdef NDEBUG
  processor.postSync(makeServiceEvent(kMsgSendARR, sfr), nullptr);
  EXPECT_TRUE(logs.contains("get kMsgSendARR param failed"));
  EXPECT_EQ(recorder.calls.size(), 3u);
#else
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  EXPECT_DEATH(processor.postSync(makeServiceEvent(kMsgSendARR, sfr), nullptr), "typeOrig == typeDest");
#endif
}

TEST_F(AudioBandwidthManagerTest, MergesSplitTheRecordsBetweenChainAndManager) {
  auto m = make();
  m->updateDownlinkBandwidthFromDBA(600000);  // allowed repeats 2
  AudioRecvParamEx recv;
  recv.allowedRepeats = 1;
  recv.audioCodec.bitrate = 8000;
  recv.recvStreamCount = 9;
  m->mergeRecvParam(recv);
  EXPECT_EQ(recv.audioCodec.bitrate, 24000);
  EXPECT_EQ(recv.allowedRepeats, 1);  // the caller's
  EXPECT_EQ(m->recvParam().allowedRepeats, 1);
  EXPECT_EQ(m->recvParam().recvStreamCount, 9);

  m->updateUplinkeRepeats(600000, 1);
  AudioSendParamEx send;
  send.sendControl.repeatNum = 0;
  send.sendControl.allowedRepeats = 0;
  send.dtmfMode = 1;
  m->mergeSendParam(send);
  EXPECT_EQ(send.sendControl.repeatNum, 1);  // the manager's
  EXPECT_EQ(send.sendControl.allowedRepeats, 2);
  EXPECT_EQ(send.audioCodec.bitrate, 12000);
  EXPECT_EQ(m->sendParam().dtmfMode, 1);
}

// A secondary block repeats the packet's own frame: the chain opens without
// it, and neither a merge nor a later bandwidth decision may switch it back
// on (it doubled every speech packet on the wire).
TEST_F(AudioBandwidthManagerTest, SendRecordsKeepTheSecondaryBlocksOff) {
  auto m = make();
  m->updateUplinkeBandwidthFromDBA(300000);  // before any chain merged
  AudioSendParamEx send;
  send.sendControl.secondaryEnable = 0;  // as the chain's converter makes it
  m->mergeSendParam(send);
  EXPECT_EQ(send.sendControl.secondaryEnable, 0);
  EXPECT_EQ(m->sendParam().sendControl.secondaryEnable, 0);
  m->updateUplinkeBandwidthFromDBA(100000);
  m->updateUplinkeRepeats(400000, 1);
  ASSERT_EQ(recorder.sentSecondary.size(), 3u);
  for (int secondary : recorder.sentSecondary) EXPECT_EQ(secondary, 0);
  // A chain that asks for secondary blocks keeps its own switch.
  AudioSendParamEx withSecondary;
  withSecondary.sendControl.secondaryEnable = 1;
  m->mergeSendParam(withSecondary);
  EXPECT_EQ(withSecondary.sendControl.secondaryEnable, 1);
}

}  // namespace
}  // namespace KZSERVICE
