// The audio receive chain: stages chosen by the flags, the lifecycle, the
// paired send chain (NAT address, buzzer), pulls from the playout thread
// (silence, lateness, bounded pulls) and the per-stream reports.

#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "kzplat/src/Clock.h"
#include "kzplat/src/LogCapture.h"
#include "kzplat/tests/TestSupport.h"
#include "media_engine/include/ChainFactory.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/src/Audio/AudioRecvProcChain.h"
#include "media_engine/tests/AudioRecvChainTestSupport.h"

namespace audio_recv_chain_test {

using arecvtest::FakeRenderSource;
using arecvtest::FakeSendChain;
using arecvtest::RecvCallbacks;
using KZAF::AudioRecvProcChain;

// Checks the receive chain from outside, mostly through its public calls and its test accessors,
// with fakes standing in for the render source, the paired send chain and the owner. Each test
// builds its own chain from a parameter record whose flags decide which stages exist. Tests that
// need no network leave the RTP stage out and inject addresses, packets or events by hand. Time
// comes from a manual clock where lateness, play time or report intervals matter. The report tests
// need no chain, because they hand statistics maps directly to a static function.
KZME::AudioRecvParam loopbackParam(int flags = 139) {
  KZME::AudioRecvParam p;
  p.basic.sessionID = 7;
  p.basic.name = "t1AR";
  p.basic.localIp = "127.0.0.1";
  p.basic.localPort = KZPLAT::test::freeUdpPort();
  p.basic.cidEnable = false;
  p.basic.localPayloadType = 99;
  p.basic.remotePayloadType = 99;
  p.flags = flags;
  return p;
}

std::unique_ptr<AudioRecvProcChain> makeChain(const KZME::AudioRecvParam& p, KZME::IAudioRecvProcChainCallbacks* cb = nullptr,
                                              KZNW::IRTCPSession* rtcp = nullptr) {
  std::unique_ptr<KZME::IAudioRecvProcChain> chain = KZME::createAudioRecvProcChain(p, cb, rtcp);
  // The factory returns the interface, while the tests need the concrete type for its test
  // accessors. Ownership moves over by release, so exactly one pointer owns the chain; a null
  // result stays null.
  return std::unique_ptr<AudioRecvProcChain>(static_cast<AudioRecvProcChain*>(chain.release()));
}

std::vector<std::string> stageNames(const AudioRecvProcChain& chain) {
  std::vector<std::string> names;
  for (KZME::Processor* s : chain.stagesForTest()) names.push_back(s->getName());
  return names;
}

TEST(AudioRecvChainTest, FlagsChooseAndLinkTheStages) {
  struct Case {
    // 139 is 0x80 | 0x8 | 0x2 | 0x1. The second row has 0x100 in place of 0x8, and only the first
    // stage differs. The third has 0x4 in place of 0x2 and gets the decoder stage instead of the
    // flow control stage.
    int flags;
    std::vector<std::string> names;
  } cases[] = {
      {139, {"t1AR_Rtp", "NoneThreadProcessor", "t1AR_aFc", "t1AR_aOut"}},
      {0x100 | 0x80 | 0x2 | 0x1, {"t1AR_aKzRtpX", "NoneThreadProcessor", "t1AR_aFc", "t1AR_aOut"}},
      {0x8 | 0x20 | 0x4 | 0x1, {"t1AR_Rtp", "DTMFDetector", "t1AR_aDec", "t1AR_aOut"}},
      {0x10 | 0x2 | 0x1, {"t1AR_aFc", "t1AR_aOut"}},  // 0x10 selects nothing
      {0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    auto chain = makeChain(loopbackParam(c.flags));
    ASSERT_NE(chain, nullptr);
    EXPECT_EQ(stageNames(*chain), c.names);
    // Each stage is the only downstream of the one before.
    KZME::Processor* previous = nullptr;
    for (KZME::Processor* s : chain->stagesForTest()) {
      if (previous) {
        // Comparing the whole vector also rules out a second downstream, not just a wrong one.
        EXPECT_EQ(previous->getDownstreams(), std::vector<KZME::Processor*>{s});
      }
      previous = s;
    }
    // The last stage must lead nowhere. With flags 0 there are no stages and the pointer is still
    // null.
    if (previous) {
      EXPECT_TRUE(previous->getDownstreams().empty());
    }
    EXPECT_EQ(chain->getPtsSource(), static_cast<KZME::IPtsSource*>(chain.get()));
  }
}

TEST(AudioRecvChainTest, AnRtpChainLeavesTheSharedNetworkProcessorToThePrivateOne) {
  auto privateChain = makeChain(loopbackParam(0x100 | 0x2 | 0x1));
  // Made and destroyed while the private chain holds the shared processor:
  // it took no reference and gives none back.
  makeChain(loopbackParam(139)).reset();
  KZME::AudioRecvParam next = privateChain->getParam();
  // The record must differ from the current one, because an update with equal parameters returns
  // early and would never reach the shared processor.
  next.basic.localRtpChannelId = 5;
  EXPECT_TRUE(privateChain->update(next));  // rebinds through the shared processor
  EXPECT_TRUE(privateChain->start());
  EXPECT_TRUE(privateChain->stop());
}

TEST(AudioRecvChainTest, LifecycleAndRenderSourceRegistration) {
  KZPLAT::LogCapture logs;
  // The record holds a plain pointer to this fake, so it is declared outside the block that ends
  // the chain's life and can still be asked for its events afterwards.
  FakeRenderSource render(0);
  KZME::AudioRecvParam p = loopbackParam();
  p.renderSource = &render;
  {
    auto chain = makeChain(p);
    EXPECT_TRUE(logs.contains("construct AudioRecvProcChain mediaId=7_audio_receive_"));
    EXPECT_TRUE(logs.contains(", mediaKey=0"));
    // rfind with position 0 can only match at the start, so this is a prefix test. What follows
    // the prefix is left open.
    EXPECT_EQ(chain->mediaId().rfind("7_audio_receive_", 0), 0u);
    // Stopping a chain that was never started succeeds and only logs.
    EXPECT_TRUE(chain->stop());
    EXPECT_TRUE(logs.contains("AudioRecvProcChain is not running!"));
    EXPECT_TRUE(chain->start());
    // The second start also returns true and changes nothing; the single "is running" line below
    // belongs to it.
    EXPECT_TRUE(chain->start());
    EXPECT_EQ(logs.count("AudioRecvProcChain is running!"), 1u);
    // The first stream registers the chain for pulls; stop lets it go.
    chain->onStreamReceived();
    EXPECT_EQ(render.handler(), static_cast<KZME::IAudioGetHandler*>(chain.get()));
    EXPECT_TRUE(chain->stop());
    EXPECT_EQ(render.handler(), nullptr);
    EXPECT_TRUE(chain->start());
    EXPECT_TRUE(chain->stop());
    EXPECT_TRUE(chain->stop());
    // The two lines come from the stop before the first start and from the last stop. The other
    // two stops each follow a start and log nothing of the kind.
    EXPECT_EQ(logs.count("AudioRecvProcChain is not running!"), 2u);
  }
  // The chain is gone here, so the last thing the render source saw must be the chain letting go
  // of it.
  EXPECT_EQ(render.events.all().back().rfind("unregister 7_audio_receive_", 0), 0u);
  // Without a render source in the record: the default one, logged as -1.
  logs.clear();
  auto chain = makeChain(loopbackParam());
  EXPECT_TRUE(logs.contains(", mediaKey=-1"));
  EXPECT_EQ(chain->renderSourceForTest(), KZME::getAudioRenderSource(0, 0));
}

TEST(AudioRecvChainTest, UpdateAppliesOnlyARealChange) {
  KZPLAT::LogCapture logs;
  auto chain = makeChain(loopbackParam());
  const KZME::AudioRecvParam same = chain->getParam();
  EXPECT_TRUE(chain->update(same));
  EXPECT_TRUE(logs.contains("AudioRecvProcChain update, param not change, retrun"));
  // The missing flow control line shows that the early return comes before any stage is touched.
  EXPECT_FALSE(logs.contains("AudioRecvProcChain::update, t1AR_aFc"));
  KZME::AudioRecvParam next = same;
  next.audioCodec.bitrate = 32000;
  next.recordingPath = "x";
  EXPECT_TRUE(chain->update(next));
  EXPECT_TRUE(logs.contains("AudioRecvProcChain::update, t1AR_aFc, flow control music = 0"));
  EXPECT_EQ(chain->getParam().audioCodec.bitrate, 32000);
  EXPECT_EQ(chain->getParam().recordingPath, "x");
}

TEST(AudioRecvChainTest, NatAddressReachesThePairedSendChain) {
  struct Case {
    const char* name;
    bool nat, keepAlive;
    std::string ip;
    uint16_t port;
    // Tells whether the send chain is paired before the address arrives. If not, the address has
    // to be kept and handed over by the later pairing.
    bool pairFirst;
    std::vector<std::string> events;
  } cases[] = {
      {"paired", true, false, "10.0.0.2", 4000, true, {"nat 10.0.0.2:4000"}},
      {"kept until paired", true, false, "10.0.0.2", 4000, false, {"nat 10.0.0.2:4000"}},
      {"port 0", true, false, "10.0.0.2", 0, true, {}},
      {"keep-alive", true, true, "10.0.0.2", 4000, true, {}},
      {"NAT off", false, false, "10.0.0.2", 4000, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // These flags build only the flow control and output stages. Without an RTP stage, the only
    // address the chain learns is the one passed in below.
    KZME::AudioRecvParam p = loopbackParam(0x2 | 0x1);
    p.basic.enableNat = c.nat;
    p.enableKeepAlive = c.keepAlive;
    auto chain = makeChain(p);
    FakeSendChain send;
    if (c.pairFirst) chain->setPeerProcChain(&send);
    chain->onRecvAddrChange(c.ip, c.port);
    if (!c.pairFirst) {
      EXPECT_TRUE(send.events.all().empty());
      chain->setPeerProcChain(&send);
    }
    EXPECT_EQ(send.events.all(), c.events);
    // The fake was declared after the chain and is destroyed first, so the chain must drop its
    // pointer before the scope ends.
    chain->setPeerProcChain(nullptr);
  }
  // Switching NAT on by an update passes the known address.
  auto chain = makeChain(loopbackParam(0x2 | 0x1));
  FakeSendChain send;
  chain->setPeerProcChain(&send);
  chain->onRecvAddrChange("10.0.0.3", 5000);
  // NAT is off by default here, so the address is stored but not passed on until the update below.
  EXPECT_TRUE(send.events.all().empty());
  KZME::AudioRecvParam next = chain->getParam();
  next.basic.enableNat = true;
  chain->update(next);
  EXPECT_EQ(send.events.all(), std::vector<std::string>{"nat 10.0.0.3:5000"});
  // The buzzer switches howling detection off while it sounds.
  send.events.clear();
  chain->onBuzzerStateChanged(true);
  chain->onBuzzerStateChanged(false);
  EXPECT_EQ(send.events.all(), (std::vector<std::string>{"howling off", "howling on"}));
  chain->setPeerProcChain(nullptr);
}

// Paired with the engine's own send chain, the buzzer switches the howling
// detection of each side, microphone and speaker, by itself.
TEST(AudioRecvChainTest, BuzzerSwitchesBothHowlingSidesOfTheEngineSendChain) {
  KZPLAT::LogCapture logs;
  auto chain = makeChain(loopbackParam(0x2 | 0x1));
  KZME::AudioSendParam sendParam;
  sendParam.flags = 0;
  std::unique_ptr<KZME::IAudioSendProcChain> send = KZME::createAudioSendProcChain(sendParam, nullptr, nullptr);
  // The link is made in both directions, and both are cut at the end, before either chain is
  // destroyed.
  chain->setPeerProcChain(send.get());
  send->setPeerProcChain(chain.get());
  // Order matters in this list: microphone before speaker, and the off pair before the on pair.
  const std::vector<std::string> lines = {
      "AudioSendProcChain enableMicHowlingDetection no", "AudioSendProcChain enableSpkHowlingDetection no",
      "AudioSendProcChain enableMicHowlingDetection yes", "AudioSendProcChain enableSpkHowlingDetection yes"};
  chain->onBuzzerStateChanged(true);
  chain->onBuzzerStateChanged(false);
  std::vector<std::string> seen;
  // Other log lines may come in between. Only the howling lines are kept, so their number and
  // order are what is compared.
  for (const auto& line : logs.lines()) {
    if (line.text.find("HowlingDetection") != std::string::npos) seen.push_back(line.text);
  }
  EXPECT_EQ(seen, lines);
  send->setPeerProcChain(nullptr);
  chain->setPeerProcChain(nullptr);
  // Unpaired, the buzzer reaches nobody.
  logs.clear();
  chain->onBuzzerStateChanged(true);
  EXPECT_FALSE(logs.contains("HowlingDetection"));
}

TEST(AudioRecvChainTest, EventsReachTheOwner) {
  RecvCallbacks callbacks;
  auto chain = makeChain(loopbackParam(0x2 | 0x1), &callbacks);
  chain->onActiveSpeakerChanged(42);
  chain->onPayloadChanged(99);
  chain->onDTMFDetected('#');
  chain->onRequestRedundantMessagePackets(1, 2, 3, 4, 4, 0, 1);
  EXPECT_EQ(callbacks.events.all(), (std::vector<std::string>{"speaker 42", "pt 99", "dtmf #", "arr 4 1"}));
  EXPECT_EQ(chain->getInputLevel(), 0);
  EXPECT_TRUE(chain->getTimeStamp(1, false).isEmpty());  // no participant yet
}

TEST(AudioRecvChainTest, PullsAreBoundedAndSilentWithoutAudio) {
  KZPLAT::ManualClock clock;
  auto chain = makeChain(loopbackParam());
  ASSERT_TRUE(chain->start());  // a fresh jitter buffer: frames of concealment from now on
  const PCMFormat mono48 = PcmFormat_Make(PCM_FORMAT_PCM, 48000, 1);
  // Everything but the container size stays valid, so this case tests a zero frame size alone.
  PCMFormat noBytes = mono48;
  noBytes.containerSize = 0;
  struct Case {
    const char* name;
    PCMFormat format;
    // 1920 bytes are 20 ms of 16-bit mono at 48 kHz. The 600000 bytes of the last case would be
    // 6250 ms.
    uint32_t bytes;
  } cases[] = {
      {"valid format", mono48, 1920},
      {"invalid format: the output stage keeps nothing", PCMFormat{}, 1920},
      {"zero bytes per frame", noBytes, 1920},
      {"beyond the output ring", mono48, 600000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The filler is not zero, so a byte the pull leaves unwritten shows up as a failure.
    std::vector<uint8_t> buffer(c.bytes, 0x55);
    // A pull reports success even for a format it cannot use; the caller gets silence of the full
    // length instead of an error.
    EXPECT_TRUE(chain->onGetData("x", reinterpret_cast<float*>(buffer.data()), c.bytes, c.format));
    for (uint8_t b : buffer) ASSERT_EQ(b, 0);
    clock.advanceMs(20);
  }
  chain->stop();
}

TEST(AudioRecvChainTest, LatePullsAreCounted) {
  KZPLAT::ManualClock clock;
  auto chain = makeChain(loopbackParam());
  ASSERT_TRUE(chain->start());
  const PCMFormat stereo441 = PcmFormat_Make(PCM_FORMAT_PCM, 44100, 2);
  // 441 frames are 10 ms, doubled to 20 ms, then times 2 channels and 2 bytes: 3528 bytes.
  const uint32_t bytes = 441 * 2 * 2 * 2;  // 20 ms
  std::vector<uint8_t> buffer(bytes);
  // The gaps of 30 and 31 sit on either side of the limit: 30 ms since the last pull is still on
  // time, 31 is late. The 20 after it shows that one late pull does not make the next one count.
  const uint64_t gaps[] = {0, 20, 30, 31, 20, 100};
  for (uint64_t gap : gaps) {
    clock.advanceMs(gap);
    chain->onGetData("x", reinterpret_cast<float*>(buffer.data()), bytes, stereo441);
  }
  EXPECT_EQ(chain->lateGetCountForTest(), 2u);  // 31 and 100 ms
  chain->stop();
  ASSERT_TRUE(chain->start());
  // The count belongs to one run of the chain: a stop followed by a start begins again at 0.
  EXPECT_EQ(chain->lateGetCountForTest(), 0u);
  chain->stop();
}

// The time the video side follows is that of the sound heard: a frame's
// start waits behind what the device has queued and what the output stage's
// ring still holds of the frame before, and the chain says so to the jitter
// buffer's stage at each pull.
TEST(AudioRecvChainTest, PlayClockCountsTheRingAndTheDeviceQueue) {
  KZPLAT::ManualClock clock;
  clock.advanceMs(50000);
  auto chain = makeChain(loopbackParam(0x2 | 0x1));
  ASSERT_TRUE(chain->start());
  KZAF::AudioAdaptorProcessor* adaptor = chain->adaptorForTest();
  ASSERT_NE(adaptor, nullptr);
  // This value is set by a free function and not on the chain, so it is put back to 0 at the end
  // for the tests that follow.
  KZME::setRenderQueuedMs(30);
  const PCMFormat device = PcmFormat_Make(PCM_FORMAT_PCM, 48000, 1);  // 96 bytes a ms
  // Pulls of 15 ms against packets of 20 ms leave a remainder in the ring. If each frame adds 1920
  // bytes, the ring holds 0, 480, 960 and 1440 bytes before the first four pulls.
  const uint32_t pull = 15 * 96;
  std::vector<uint8_t> buffer(pull);
  uint32_t ringMs = 0;
  for (int i = 0; i < 40; ++i) {
    // 160 bytes of payload type 0 are 20 ms of G.711 at 8 kHz, which matches the step of the
    // timestamps below.
    KZME::SamplePtr packet = KZME::createAudioSample(160);
    std::memset(packet->getData(), 0x80, 160);
    packet->setUsedSize(160);
    auto* p = packet->getParam<KZME::AudioSampleParam>();
    p->type = 0;
    p->ssrc = 0x47;
    p->csrc.clear();
    p->csrc.push_back(0x47);
    p->oriSeq = p->seqAux = uint16_t(100 + i);
    p->pts_ms = 40000 + 20 * i;
    p->rxTs = uint32_t(clock.nowMs());
    p->session = 7;
    adaptor->onProcessData(packet, "t1AR_Rtp");
    clock.advanceMs(20);
    // Must be read before the pull, which changes the ring's fill.
    const uint32_t before = chain->outputForTest()->getBufferedBytes();
    // With less than a pull in the ring, a new frame has to be fetched, and it plays after what is
    // still there. When the ring can serve the pull alone, no frame starts and the older figure
    // stays valid.
    if (before < pull) ringMs = before / 96;
    chain->onGetData("x", reinterpret_cast<float*>(buffer.data()), pull, device);
    // Ends right after a pull that fetched a frame behind a non-empty ring, so the timestamp read
    // below belongs to the frame that ringMs was measured for.
    if (i >= 20 && before < pull && ringMs > 0) break;
  }
  // With a ring share of 0 the final comparison would hold even if the chain ignored the ring.
  ASSERT_GT(ringMs, 0u);
  const std::optional<uint32_t> start = adaptor->adaptorForTest()->getPlayTimestamp(0x47);
  ASSERT_TRUE(start.has_value());
  const KZPLAT::Nullable<uint32_t> heard = chain->getTimeStamp(0x47, false);
  ASSERT_FALSE(heard.isEmpty());
  // With 10 ms in the ring, the sound heard now is 40 ms before the start of the newest frame.
  EXPECT_EQ(heard.value(), *start - 30 - ringMs);
  KZME::setRenderQueuedMs(0);
  chain->stop();
}

// All counters are running totals. Delay, jitter and stretch grow in proportion to the packets, so
// any difference of two reports gives the same averages: 50 more packets add 3000 to the delay
// sum, and 3000 / 50 = 60.
KZME::AudioRxStreamStatistics streamWith(uint64_t bytes, uint64_t packets, uint64_t lost, uint32_t ptime = 20) {
  KZME::AudioRxStreamStatistics s;
  s.rtp.ssrc = 0x55;
  s.rtp.r_bytes = bytes;
  s.rtp.r_packets = packets;
  s.rtp.r_networkTotalLost = lost;
  s.rtp.r_ptime = ptime;
  s.rtp.r_blocknum = 3;
  KZME::AudioFlowControlProcChainStatistics flow;
  flow.ssrc = 0x55;
  flow.delayCount = packets;
  flow.delaySum = packets * 60;
  flow.jitterSum = packets * 40;
  flow.stretchAmount = packets * 48;
  s.flowControl.flowControl.push_back(flow);
  return s;
}

TEST(AudioRecvChainTest, ReportsRatesOverTheInterval) {
  using Map = std::map<uint32_t, KZME::AudioRxStreamStatistics>;
  // First report of a stream: totals over the interval, no jitter-buffer figures.
  Map first{{0x55, streamWith(10000, 100, 10, 40)}};
  auto r = AudioRecvProcChain::buildReports(first, {}, 1000);
  ASSERT_EQ(r.size(), 1u);
  // 10000 bytes times 8 over 1000 ms make 80000 bits per second.
  EXPECT_EQ(r[0].bitRate, 80000u);
  EXPECT_EQ(r[0].packets, 100u);
  EXPECT_EQ(r[0].lost, 10u);
  EXPECT_EQ(r[0].fecBlockNum, 2u);  // one less at 40 ms
  EXPECT_EQ(r[0].delayAvg, 0);
  EXPECT_EQ(r[0].stretchTotal, 0);
  // Second report: differences.
  Map second{{0x55, streamWith(15000, 150, 12)}};
  r = AudioRecvProcChain::buildReports(second, first, 500);
  ASSERT_EQ(r.size(), 1u);
  // 5000 new bytes are 40000 bits in 500 ms, again 80000 per second. Likewise 50 new packets give
  // 100 per second and 2 new losses give 4.
  EXPECT_EQ(r[0].bitRate, 80000u);
  EXPECT_EQ(r[0].packets, 100u);
  EXPECT_EQ(r[0].lost, 4u);
  EXPECT_EQ(r[0].fecBlockNum, 3u);
  EXPECT_EQ(r[0].delayAvg, 60);
  EXPECT_EQ(r[0].anaJitter, 40);
  // The total covers the whole stream, 150 * 48 / 48 = 150, while the relative figure covers only
  // the 50 packets of this interval.
  EXPECT_EQ(r[0].stretchTotal, 150);
  EXPECT_EQ(r[0].stretchRelative, 50);
  EXPECT_EQ(r[0].networkLostTotalRate, 24u);
  // A restarted stream: counters below the previous ones count from zero
  // instead of wrapping into huge rates.
  KZPLAT::LogCapture logs;
  Map restarted{{0x55, streamWith(2000, 20, 1)}};
  r = AudioRecvProcChain::buildReports(restarted, second, 1000);
  ASSERT_EQ(r.size(), 1u);
  // 2000 is below the previous 15000, so all 2000 bytes count as new: 16000 bits in one second.
  EXPECT_EQ(r[0].bitRate, 16000u);
  EXPECT_EQ(r[0].packets, 20u);
  EXPECT_EQ(r[0].lost, 1u);
  EXPECT_EQ(r[0].delayAvg, 60);
  EXPECT_EQ(r[0].stretchRelative, 20);
  EXPECT_TRUE(logs.contains("actualBitRate"));
  // An interval of 0 ms gives no rate, so the result is empty instead of a division by zero.
  EXPECT_TRUE(AudioRecvProcChain::buildReports(restarted, second, 0).empty());
}

// Probe copies (duplicates a conference service sends to measure the
// link, each counted with 36 bytes of lower-layer headers) are not the
// stream's rate.
TEST(AudioRecvChainTest, ReportLeavesProbeCopiesOut) {
  using Map = std::map<uint32_t, KZME::AudioRxStreamStatistics>;
  Map first{{0x55, streamWith(10000, 100, 0)}};
  // On top of the first report come 8000 bytes in 50 packets of the stream itself, and 400 probe
  // copies with 100000 bytes plus 14400 bytes of headers.
  KZME::AudioRxStreamStatistics probed = streamWith(10000 + 8000 + 100000 + 36 * 400, 100 + 50 + 400, 0);
  probed.rtp.r_bytesProbe = 100000;
  probed.rtp.r_packetsProbe = 400;
  const auto r = AudioRecvProcChain::buildReports(Map{{0x55, probed}}, first, 1000);
  ASSERT_EQ(r.size(), 1u);
  // 132400 - 10000 - 100000 - 14400 leaves 8000 bytes, which is 64000 bits over the second.
  EXPECT_EQ(r[0].bitRate, 64000u);
}

TEST(AudioRecvChainTest, ReportTwiceInOneMillisecondIsEmpty) {
  KZPLAT::ManualClock clock;
  auto chain = makeChain(loopbackParam());
  clock.advanceMs(1000);
  // This call marks the time of the last report; the clock stands still afterwards, so the next
  // interval is 0 ms.
  chain->getReportStatistics();
  EXPECT_TRUE(chain->getReportStatistics().empty());
}

}  // namespace audio_recv_chain_test
