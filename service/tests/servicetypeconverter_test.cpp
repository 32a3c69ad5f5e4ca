/*
 * Checks how the converter turns signalling records into media engine chain records, and how it
 * maps chain ids, device type names and participant lists. The builders fill signalling with
 * distinct numbers, convert() or allChains() passes them through Converter::toEngineParam, and the
 * tests compare the resulting records with fixed expectations. The conversion also depends on
 * process-wide state: the SDK settings, the engine's music mode and the active external stream
 * session. A test therefore has to set that state before it converts, and the fixture puts it back
 * around each of its tests. Log captures are likewise opened before the call whose message they
 * look for.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gandar/source/ProcChainParams.h"
#include "kzplat/src/LogCapture.h"
#include "kzplat/src/Utils.h"
#include "media_engine/include/ChainFactory.h"
#include "media_engine/include/EngineConfig.h"
#include "media_engine/include/IExStreamHost.h"
#include "media_engine/src/DeviceProxy/AudioCaptureSink.h"
#include "media_engine/src/DeviceProxy/AudioRenderSource.h"
#include "media_engine/src/DeviceProxy/VideoCaptureSink.h"
#include "media_engine/src/DeviceProxy/VideoRenderSource.h"
#include "media_engine/include/ControlMessageRecords.h"
#include "service/src/common/KZServiceType.h"
#include "service/src/exstream/ExstreamManager.h"
#include "service/src/util/KZServiceTypeConverter.h"
#include "service/src/util/ParamEx.h"
#include "service/src/util/SDKSettingsManager.h"

namespace KZSERVICE {
namespace {

using Converter = KZServiceTypeConverter;

// AES-256 (crypto type 1) takes 32 key bytes.
const std::vector<uint8_t> converterKeyBytes = {0, 1, 2, 3, 250, 251, 252, 253, 254, 255, 9, 8, 7, 6, 5, 4,
                                                16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31};

// Local and remote values differ throughout, so a converter that swapped two fields would fail the
// comparison. The fields sit in the common base record, which lets audio, video and plain H224
// records share this helper.
void fillSignalling(Gandar::ProcChainParams* in) {
  Gandar::NetworkParams net;
  net._localIP = "10.0.0.1";
  net._localPort = 5000;
  net._localRTCPPort = 5001;
  net._remoteIP = "10.0.0.2";
  net._remotePort = 6000;
  net._remoteRTCPPort = 6001;
  net._rtpChannelID = 7;
  net._rtcpChannelID = 8;
  in->setNetworkParams(net);
  in->localPayLoadType = 99;
  in->remotePayLoadType = 98;
  in->authTokenTx = "tx-token";
  in->authTokenRx = "rx-token";
  Gandar::SRTPParams srtp;
  // Profile 1 comes out as encryptionMode 2, because the engine's mode is the profile plus one.
  srtp.srtpProfile = 1;
  srtp.key = KZPLAT::base64Encode(converterKeyBytes.data(), converterKeyBytes.size());
  // keyLen counts the base64 text, not the raw key: 32 key bytes become 44 characters, so 44 is
  // stored here.
  srtp.keyLen = static_cast<int32_t>(srtp.key.size());
  in->setSrtpParams(srtp);
  // Muted on purpose: the surveillance test needs a signalling value that the session's own false
  // flags visibly replace.
  in->mute = true;
}

// The sent stream uses SSRC 4000 while the three received streams start at 5000, so mixing up the
// two directions shows in the results.
Gandar::AudioParams audioSignalling() {
  Gandar::AudioParams audio;
  fillSignalling(&audio);
  audio._sendStreamSsrc = 4000;
  audio._recvStreamCount = 3;
  audio._streamSsrcStart = 5000;
  return audio;
}

// Builds one layout entry per step: with entries = 2 they are 320x180 with SSRC 900 and 640x360
// with SSRC 901. Zero entries is a valid input and exercises the fallback stream id.
Gandar::VideoPeopleParams videoSignalling(int entries) {
  Gandar::VideoPeopleParams video;
  fillSignalling(&video);
  for (int i = 0; i < entries; ++i) video.svcParams.ssrcAttrs.push_back({320 * (i + 1), 180 * (i + 1), 900 + i});
  // Comes out as singleCallFlow 1 on the video send record, so the value is not copied across
  // unchanged.
  video.svcParams.callFlow = 0;
  video.videoSendFlag = true;
  return video;
}

// Converts one record and casts it to the expected engine type. A null or differently typed result
// is reported with a non-fatal EXPECT and returned as null, so callers ASSERT on the pointer
// before they read through it.
template <class T>
std::shared_ptr<T> convert(const Gandar::ProcChainParams& in, int serviceId, int kind = 0, int callMode = 0,
                           const KZME::SessionResource* resource = nullptr, const AVSessionParam* session = nullptr) {
  // Kind 2 is content and takes the "nc" name prefix; other kinds take "np". This is the same
  // pairing that the id table test expects from chainNamePrefix.
  auto param = Converter::toEngineParam(in, serviceId, kind, callMode, kind == 2 ? "nc" : "np", resource, session);
  auto typed = std::dynamic_pointer_cast<T>(param);
  EXPECT_TRUE(typed) << "service id " << serviceId;
  if (typed) {
    EXPECT_EQ(typed->type, serviceId);
  }
  return typed;
}

// The basic part of every record the converter builds, by service id.
const KZME::BasicParam& basicOf(const KZME::ProcChainParam& param) {
  // The basic part is a member of each concrete record and not of the common base, so the type has
  // to be found by trying casts. The returned reference points into param and must not outlive it.
  if (auto* p = dynamic_cast<const KZME::AudioSendParam*>(&param)) return p->basic;
  if (auto* p = dynamic_cast<const KZME::AudioRecvParam*>(&param)) return p->basic;
  if (auto* p = dynamic_cast<const KZME::VideoSendParam*>(&param)) return p->basic;
  if (auto* p = dynamic_cast<const KZME::VideoRecvParam*>(&param)) return p->basic;
  // The last candidate is cast as a reference: a record of an unexpected type throws std::bad_cast
  // here instead of yielding a null pointer.
  return dynamic_cast<const KZME::H224Param&>(param).basic;
}

// Every chain kind converted from its own kind of signalling record.
std::vector<std::shared_ptr<KZME::ProcChainParam>> allChains(int kind = 0) {
  const Gandar::AudioParams audio = audioSignalling();
  const Gandar::VideoPeopleParams video = videoSignalling(1);
  // Service 4 needs no audio or video fields, so the plain base record is enough for it.
  Gandar::ProcChainParams fecc;
  fillSignalling(&fecc);
  const std::string prefix = kind == 2 ? "nc" : "np";
  // The position in this vector equals the service id: 0 audio send, 1 audio receive, 2 video
  // send, 3 video receive, 4 H224. Tests index by it, so the order must not change.
  return {Converter::toEngineParam(audio, 0, kind, 0, prefix, nullptr, nullptr),
          Converter::toEngineParam(audio, 1, kind, 0, prefix, nullptr, nullptr),
          Converter::toEngineParam(video, 2, kind, 0, prefix, nullptr, nullptr),
          Converter::toEngineParam(video, 3, kind, 0, prefix, nullptr, nullptr),
          Converter::toEngineParam(fecc, 4, kind, 0, prefix, nullptr, nullptr)};
}

// Guards the singletons that conversions read. They outlive a single test, so they are reset
// before it, in case something earlier changed them, and after it, so that nothing leaks into
// tests that do not use this fixture.
class ServiceTypeConverterTest : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  // Static and separate from SetUp so that a table-driven test can also call it between its rows.
  static void reset() {
    SDKSettingsManager::getInstance().resetDefaults();
    KZME::EngineConfig::getInstance().setAudioMusicMode(false);
    ExstreamManager::getInstance().setActiveSession(nullptr);
  }
  // Returns the live settings object, so a value set through it is seen by the next conversion
  // without a further step.
  SDKSettings& settings() { return SDKSettingsManager::getInstance().settings(); }
};

TEST(ServiceTypeConverterIds, SignallingIdsConvertByTheTable) {
  // A service id alone cannot tell people from content: ids 2 and 4 both give service 2. The kind,
  // 0 or 2, and the name prefix carry that difference, which is why they are checked in the same
  // row.
  struct Row {
    int id;
    int serviceId;
    bool content;
    int kind;
  };
  const Row rows[] = {{0, 0, false, 0}, {1, 1, false, 0}, {2, 2, false, 0}, {3, 3, false, 0},
                      {4, 2, true, 2},  {5, 3, true, 2},  {6, 4, false, 0}, {7, 5, false, 0},
                      {8, 0, true, 2},  {9, 1, true, 2},  {10, 4, true, 2}, {11, 5, true, 2}};
  for (const Row& row : rows) {
    EXPECT_EQ(Converter::toServiceProcType(row.id), row.serviceId) << row.id;
    EXPECT_EQ(Converter::isContentProcId(row.id), row.content) << row.id;
    EXPECT_EQ(Converter::toMediaSessionType(row.id), row.kind) << row.id;
    EXPECT_EQ(Converter::chainNamePrefix(row.id), row.content ? "nc" : "np") << row.id;
  }
#ifdef NDEBUG
  // An id past the table is tried only in builds with NDEBUG, where the failed check appears as a
  // log line and the call still returns. Three calls are made, yet exactly two assert lines are
  // expected. The fallback service 6 is one that toEngineParam refuses, so an unknown id opens no
  // chain.
  KZPLAT::LogCapture capture;
  EXPECT_EQ(Converter::toServiceProcType(12), 6);
  EXPECT_FALSE(Converter::isContentProcId(12));
  EXPECT_EQ(Converter::toMediaSessionType(12), 2);
  EXPECT_EQ(capture.count("assert at file"), 2u);
#endif
}

TEST_F(ServiceTypeConverterTest, AContentAudioReceiveChainIsNamedWithTheContentPrefix) {
  // Id 9 goes through the mapping functions the way the pieces are meant to be chained: service 1,
  // kind 2, prefix "nc". The chain name is the prefix plus the service's suffix, hence "ncAR".
  const int id = 9;
  auto param = Converter::toEngineParam(audioSignalling(), Converter::toServiceProcType(id),
                                        Converter::toMediaSessionType(id), 0, Converter::chainNamePrefix(id), nullptr,
                                        nullptr);
  auto recv = std::dynamic_pointer_cast<AudioRecvParamEx>(param);
  ASSERT_TRUE(recv);
  EXPECT_EQ(recv->type, 1);
  EXPECT_EQ(recv->basic.name, "ncAR");
  // Content audio gets a render source of its own, chosen by kind 2, whereas people audio leaves
  // the pointer null.
  EXPECT_EQ(recv->renderSource, KZME::getAudioRenderSource(0, 2));
}

TEST_F(ServiceTypeConverterTest, BasicPartComesFromSignalling) {
  // Ordered by service id, matching the order in which allChains returns its records.
  const char* suffixes[] = {"AT", "AR", "VT", "VR", "H224"};
  const auto chains = allChains();
  for (size_t i = 0; i < chains.size(); ++i) {
    ASSERT_TRUE(chains[i]) << i;
    EXPECT_EQ(chains[i]->type, static_cast<int>(i));
    const KZME::BasicParam& basic = basicOf(*chains[i]);
    EXPECT_EQ(basic.name, std::string("np") + suffixes[i]);
    EXPECT_EQ(basic.dumpSideExternal, 0);
    EXPECT_EQ(basic.localIp, "10.0.0.1");
    EXPECT_EQ(basic.localPort, 5000);
    EXPECT_EQ(basic.localRtcpPort, 5001);
    EXPECT_EQ(basic.remoteIp, "10.0.0.2");
    EXPECT_EQ(basic.remotePort, 6000);
    EXPECT_EQ(basic.remoteRtcpPort, 6001);
    // Signalling has a single RTP and a single RTCP channel id; each is written to both the local
    // and the remote field.
    EXPECT_EQ(basic.localRtpChannelId, 7);
    EXPECT_EQ(basic.remoteRtpChannelId, 7);
    EXPECT_EQ(basic.localRtcpChannelId, 8);
    EXPECT_EQ(basic.remoteRtcpChannelId, 8);
    EXPECT_EQ(basic.localPayloadType, 99);
    EXPECT_EQ(basic.remotePayloadType, 98);
    EXPECT_EQ(basic.encryptionMode, 2);
    // The engine record holds the decoded raw bytes, not the base64 text that signalling carried.
    EXPECT_EQ(basic.encryptionKey, converterKeyBytes);
    EXPECT_EQ(basic.txAuthKey, KZPLAT::stringToBytes("tx-token"));
    EXPECT_EQ(basic.rxAuthKey, KZPLAT::stringToBytes("rx-token"));
    EXPECT_FALSE(basic.newRtp);
    EXPECT_TRUE(basic.enableProbeMeasure);
    // Receive time stamps are milliseconds.
    EXPECT_EQ(basic.rtpSampleRate, i == 1 || i == 3 ? 1000 : 0) << i;
  }
}

TEST_F(ServiceTypeConverterTest, ChainRecordsFromSignallingAndDefaults) {
  const Gandar::AudioParams audio = audioSignalling();
  auto send = convert<AudioSendParamEx>(audio, 0);
  ASSERT_TRUE(send);
  EXPECT_TRUE(send->mute);
  EXPECT_EQ(send->audioCodec.ssrc, 4000);
  // The plain default. Music mode or system type 12 raises it to 48000, as the settings test
  // shows.
  EXPECT_EQ(send->audioCodec.bitrate, 24000);
  EXPECT_EQ(send->audioCodec.encMode, 0);
  EXPECT_EQ(send->sendControl.secondaryEnable, 0);
  // These flag words are the baseline that the settings test repeats as defaultFlags; a deliberate
  // change of a default has to be made in both places.
  EXPECT_EQ(send->flags, 71);
  EXPECT_EQ(send->basic.dscp, 0);
  EXPECT_FALSE(send->bypassAE);
  EXPECT_EQ(send->captureSink, KZME::getAudioCaptureSink(0, 0));

  auto recv = convert<AudioRecvParamEx>(audio, 1);
  ASSERT_TRUE(recv);
  EXPECT_TRUE(recv->mute);
  // Count and first SSRC are taken from signalling as they are here; with a surveillance resource
  // both are replaced.
  EXPECT_EQ(recv->recvStreamCount, 3);
  EXPECT_EQ(recv->firstStreamSsrc, 5000);
  EXPECT_EQ(recv->flags, 139);
  EXPECT_EQ(recv->renderSource, nullptr) << "people audio plays through the default source";
  EXPECT_FALSE(recv->testEnhance);

  auto vtx = convert<VideoSendParamEx>(videoSignalling(2), 2);
  ASSERT_TRUE(vtx);
  EXPECT_EQ(vtx->flags, 55);
  EXPECT_TRUE(vtx->extraFlag);
  EXPECT_EQ(vtx->singleCallFlow, 1);
  ASSERT_EQ(vtx->svcRecvEntries.size(), 2u);
  EXPECT_EQ(vtx->svcRecvEntries[1].ssrc.value(), 901u);
  EXPECT_EQ(vtx->captureSink, KZME::getVideoCaptureSink(0, 0));

  auto vrx = convert<VideoRecvParamEx>(videoSignalling(2), 3);
  ASSERT_TRUE(vrx);
  ASSERT_EQ(vrx->subParams.size(), 2u);
  EXPECT_EQ(vrx->subParams[0].ssrc.value(), 900u);
  EXPECT_EQ(vrx->subParams[0].width, 320);
  EXPECT_EQ(vrx->subParams[1].height, 360);
  // The layout numbers the receive streams from the first entry's SSRC.
  EXPECT_EQ(vrx->firstStreamId, 900);
  EXPECT_EQ(vrx->flags, 87);
  EXPECT_EQ(vrx->renderSource, KZME::getVideoRenderSource(0, 0));

  // With no layout entries there is no SSRC to number from, so the converter falls back to stream
  // id 65000 and still returns a record.
  auto bare = convert<VideoRecvParamEx>(videoSignalling(0), 3);
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->subParams.empty());
  EXPECT_EQ(bare->firstStreamId, 65000);
}

TEST_F(ServiceTypeConverterTest, SettingsShapeTheRecords) {
  // One case of the table: set changes the shared state, then check receives the five chains
  // converted under it.
  struct Row {
    const char* name;
    std::function<void(SDKSettings&)> set;
    std::function<void(const std::vector<std::shared_ptr<KZME::ProcChainParam>>&)> check;
  };
  // Hands out a plain pointer into the vector. It stays valid only while the chains passed to
  // check are alive, so nothing may keep it past that call.
  auto as = [](const std::vector<std::shared_ptr<KZME::ProcChainParam>>& chains, size_t i) { return chains[i].get(); };
  using Chains = std::vector<std::shared_ptr<KZME::ProcChainParam>>;
  auto atx = [as](const Chains& c) { return dynamic_cast<AudioSendParamEx*>(as(c, 0)); };
  auto arx = [as](const Chains& c) { return dynamic_cast<AudioRecvParamEx*>(as(c, 1)); };
  auto vtx = [as](const Chains& c) { return dynamic_cast<VideoSendParamEx*>(as(c, 2)); };
  auto vrx = [as](const Chains& c) { return dynamic_cast<VideoRecvParamEx*>(as(c, 3)); };
  auto h224 = [as](const Chains& c) { return dynamic_cast<H224ParamEx*>(as(c, 4)); };
  // Order is audio send, audio receive, video send, video receive; the expected vectors below
  // follow it. H224 is left out.
  auto flagWords = [=](const Chains& c) {
    return std::vector<int>{atx(c)->flags, arx(c)->flags, vtx(c)->flags, vrx(c)->flags};
  };
  // True only if all five chains carry the flag, so a single chain that missed the setting fails
  // the row.
  auto newRtp = [](const Chains& c) {
    for (const auto& chain : c) {
      if (!basicOf(*chain).newRtp) return false;
    }
    return true;
  };
  const std::vector<int> defaultFlags = {71, 139, 55, 87};
  const std::vector<int> newRtpFlags = {11, 387, 11, 407};

  const Row rows[] = {
      {"forced remote address", [](SDKSettings& s) { s.set(SettingsKey::KEY_FORCE_MEDIA_REMOTE_ADDR, "1.2.3.4:6000"); },
       [](const Chains& c) {
         for (const auto& chain : c) {
           EXPECT_EQ(basicOf(*chain).remoteIp, "1.2.3.4");
           EXPECT_EQ(basicOf(*chain).remotePort, 6000);
           // The one forced port serves both RTP and RTCP. Signalling's RTCP port is 6001, so this
           // check shows the replacement, while the RTP port would read 6000 either way.
           EXPECT_EQ(basicOf(*chain).remoteRtcpPort, 6000);
         }
       }},
      {"enableNewRtp yes", [](SDKSettings& s) { s.set(SettingsKey::enableNewRtp, "yes"); },
       [=](const Chains& c) {
         // "yes" does not switch the feature on, whereas "1" and "true" do in the next rows. The
         // flag words must stay at their defaults as well.
         EXPECT_FALSE(basicOf(*c[0]).newRtp);
         EXPECT_EQ(flagWords(c), defaultFlags);
       }},
      {"enableNewRtp 1", [](SDKSettings& s) { s.set(SettingsKey::enableNewRtp, "1"); },
       [=](const Chains& c) {
         EXPECT_TRUE(newRtp(c));
         EXPECT_EQ(flagWords(c), newRtpFlags);
       }},
      {"enableNewRtp true", [](SDKSettings& s) { s.set(SettingsKey::enableNewRtp, "true"); },
       [=](const Chains& c) {
         EXPECT_TRUE(newRtp(c));
         EXPECT_EQ(flagWords(c), newRtpFlags);
       }},
      {"enableFEC 0", [](SDKSettings& s) { s.set(SettingsKey::enableFEC, "0"); },
       [=](const Chains& c) { EXPECT_EQ(vtx(c)->flags, 39); }},
      {"enableFEC 1", [](SDKSettings& s) { s.set(SettingsKey::enableFEC, "1"); },
       [=](const Chains& c) { EXPECT_EQ(vtx(c)->flags, 55); }},
      {"enableFEC true", [](SDKSettings& s) { s.set(SettingsKey::enableFEC, "true"); },
       [=](const Chains& c) { EXPECT_EQ(vtx(c)->flags, 55); }},
      {"system type 6", [](SDKSettings& s) { s.set(SettingsKey::KEY_SYS_TYPE, 6); },
       [=](const Chains& c) { EXPECT_EQ(flagWords(c), (std::vector<int>{71, 155, 55, 87})); }},
      {"system type 10", [](SDKSettings& s) { s.set(SettingsKey::KEY_SYS_TYPE, 10); },
       [=](const Chains& c) { EXPECT_EQ(arx(c)->flags, 155); }},
      {"system type 12, FEC off",
       [](SDKSettings& s) {
         s.set(SettingsKey::KEY_SYS_TYPE, 12);
         // Turned off to show that system type 12 outweighs it: the video send word stays 55,
         // where FEC "0" on its own gives 39.
         s.set(SettingsKey::enableFEC, "0");
       },
       [=](const Chains& c) {
         EXPECT_EQ(flagWords(c), (std::vector<int>{71, 139, 55, 79}));
         EXPECT_EQ(atx(c)->audioCodec.bitrate, 48000);
       }},
      {"DSCP", [](SDKSettings& s) { s.set(SettingsKey::enableDSCPtosMode, true); },
       [=](const Chains& c) {
         // Only chains that send media, and H224, are marked. The receive chains keep 0 even with
         // the setting on.
         EXPECT_EQ(atx(c)->basic.dscp, 192);
         EXPECT_EQ(arx(c)->basic.dscp, 0);
         EXPECT_EQ(vtx(c)->basic.dscp, 136);
         EXPECT_EQ(vrx(c)->basic.dscp, 0);
         EXPECT_EQ(h224(c)->basic.dscp, 192);
       }},
      {"CBR", [](SDKSettings& s) { s.set(SettingsKey::enableCBR, true); },
       [=](const Chains& c) { EXPECT_TRUE(vtx(c)->basic.enableCBR); }},
      {"retransmission on", [](SDKSettings& s) { s.set(SettingsKey::enableRtpRetrans, "true"); },
       [=](const Chains& c) {
         EXPECT_TRUE(vtx(c)->basic.enableFullRetrans);
         EXPECT_TRUE(vrx(c)->basic.enableFullRetrans);
         EXPECT_TRUE(h224(c)->rtpRetrans);
       }},
      {"retransmission off", [](SDKSettings& s) { s.set(SettingsKey::enableRtpRetrans, "0"); },
       [=](const Chains& c) {
         EXPECT_FALSE(vtx(c)->basic.enableFullRetrans);
         EXPECT_FALSE(vrx(c)->basic.enableFullRetrans);
         EXPECT_FALSE(h224(c)->rtpRetrans);
       }},
      {"render push and test enhancement",
       [](SDKSettings& s) {
         s.set(SettingsKey::pushVideoToRender, true);
         s.set(SettingsKey::enableAudioTestEnhance, "1");
       },
       [=](const Chains& c) {
         EXPECT_TRUE(vrx(c)->pushDataToRender);
         EXPECT_TRUE(arx(c)->testEnhance);
       }},
      {"music mode", [](SDKSettings&) { KZME::EngineConfig::getInstance().setAudioMusicMode(true); },
       [=](const Chains& c) {
         // Music mode lives in the engine configuration and not in the SDK settings, so this row
         // ignores its argument; reset() still undoes it.
         EXPECT_EQ(atx(c)->audioCodec.encMode, 1);
         EXPECT_EQ(atx(c)->audioCodec.bitrate, 48000);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Without this the rows would add up: system type 12, for instance, would leave the bitrate at
    // 48000 for the rows after it.
    reset();
    // Has to come before allChains(), because the settings take effect at the moment a record is
    // converted.
    row.set(settings());
    row.check(allChains());
  }
}

TEST_F(ServiceTypeConverterTest, ContentAudioBypassesEnhancementAndTakesTheExternalStream) {
  // Switched on so that encMode 0 on the content chain means something: people audio would get 1
  // under the same state.
  KZME::EngineConfig::getInstance().setAudioMusicMode(true);
  auto session = std::make_shared<ExstreamSession>(1);
  std::shared_ptr<KZME::IExStreamAudioHost> host = KZME::createExStreamAudioHost("relay");
  session->setAudioHost(host);
  ExstreamManager::getInstance().setActiveSession(session);

  // Kind 2 with call mode 2 is the combination that attaches the session's audio host to the send
  // record.
  auto content = convert<AudioSendParamEx>(audioSignalling(), 0, 2, 2);
  ASSERT_TRUE(content);
  EXPECT_TRUE(content->bypassAE);
  EXPECT_EQ(content->audioCodec.encMode, 0) << "music mode is for people audio";
  EXPECT_EQ(content->externalAudioHost, host);
  EXPECT_EQ(content->captureSink, KZME::getAudioCaptureSink(0, 2));

  // Only the call mode differs from the conversion above, with the session still active, so the
  // missing host is due to the mode alone.
  auto otherMode = convert<AudioSendParamEx>(audioSignalling(), 0, 2, 1);
  ASSERT_TRUE(otherMode);
  EXPECT_EQ(otherMode->externalAudioHost, nullptr);

  // Without an active session the chain is still built, only with no external host.
  ExstreamManager::getInstance().setActiveSession(nullptr);
  auto noSession = convert<AudioSendParamEx>(audioSignalling(), 0, 2, 2);
  ASSERT_TRUE(noSession);
  EXPECT_EQ(noSession->externalAudioHost, nullptr);

  KZPLAT::LogCapture capture;
  settings().set(SettingsKey::kForceBypassAE, true);
  // Kind 0 normally leaves bypassAE false, so here the setting alone must have turned it on.
  auto forced = convert<AudioSendParamEx>(audioSignalling(), 0, 0);
  ASSERT_TRUE(forced);
  EXPECT_TRUE(forced->bypassAE);
  EXPECT_TRUE(capture.contains("force byPass AE!!"));
}

TEST_F(ServiceTypeConverterTest, UnusableForcedAddressesLeaveSignallingsAddress) {
  // Covers a missing port, an empty one, zero, one above 65535, stray characters, a negative
  // number and one too large for 32 bits. Each refuses the whole setting: the address part is not
  // used on its own, and both of signalling's ports stay.
  for (const char* text : {"1.2.3.4", "1.2.3.4:", "1.2.3.4:0", "1.2.3.4:65536", "1.2.3.4:60x0", "1.2.3.4:-5",
                           "1.2.3.4:9999999999"}) {
    SCOPED_TRACE(text);
    settings().set(SettingsKey::KEY_FORCE_MEDIA_REMOTE_ADDR, text);
    // Created anew for each text, so the expected message must come from this conversion and not
    // from an earlier one.
    KZPLAT::LogCapture capture;
    auto recv = convert<AudioRecvParamEx>(audioSignalling(), 1);
    ASSERT_TRUE(recv);
    EXPECT_EQ(recv->basic.remoteIp, "10.0.0.2");
    EXPECT_EQ(recv->basic.remotePort, 6000);
    EXPECT_EQ(recv->basic.remoteRtcpPort, 6001);
    EXPECT_TRUE(capture.contains("invalid forced media remote addr"));
  }
  // An empty setting means no override, so signalling's address is used.
  settings().set(SettingsKey::KEY_FORCE_MEDIA_REMOTE_ADDR, "");
  auto recv = convert<AudioRecvParamEx>(audioSignalling(), 1);
  EXPECT_EQ(recv->basic.remoteIp, "10.0.0.2");
  // The part before the colon may be a name as well as a numeric address, and 65535 is the highest
  // port accepted.
  settings().set(SettingsKey::KEY_FORCE_MEDIA_REMOTE_ADDR, "host:65535");
  recv = convert<AudioRecvParamEx>(audioSignalling(), 1);
  EXPECT_EQ(recv->basic.remoteIp, "host");
  EXPECT_EQ(recv->basic.remotePort, 65535);
}

// Every chain is encrypted: a record whose key is missing, undecodable or
// shorter than its cipher's key opens no chain, with an error line that
// never holds the key.
TEST_F(ServiceTypeConverterTest, ChainsOpenOnlyWithAKeyOfTheCipherLength) {
  // Encodes a key of the given number of 0x5a bytes: 16 bytes give 24 characters, 32 give 44.
  const auto text = [](size_t bytes) {
    const std::vector<uint8_t> key(bytes, 0x5a);
    return KZPLAT::base64Encode(key.data(), key.size());
  };
  struct Row {
    const char* name;
    int32_t profile;
    std::string text;
    int keyLen;  // -1: the text's length
    size_t keyBytes;  // 0: refused
    const char* error;
  };
  // Profiles 0 and 3 are satisfied by 16 bytes, while profile 1 needs 32. A longer key is kept
  // whole, not cut: profile 0 with 32 bytes yields 32. Line ends inside the text are skipped, so 9
  // + 7 bytes make 16. A keyLen of 0 counts as no key even though text is present. The undecodable
  // text is 4 + 24 = 28 characters, the size quoted in its error.
  const Row rows[] = {
      {"good AES-256 key", 1, text(32), -1, 32, nullptr},
      {"good AES-128 key, longer", 0, text(32), -1, 32, nullptr},
      {"good SM4 key", 3, text(16), -1, 16, nullptr},
      {"key text split by line ends", 0, "WlpaWlpaWlpa\nWlpaWlpaWg==", -1, 16, nullptr},
      {"empty key", 1, "", -1, 0, "media key of 0 bytes, crypto type 1 needs 32, chain refused"},
      {"key announced as absent", 0, text(16), 0, 0, "media key of 0 bytes, crypto type 0 needs 16"},
      {"undecodable key", 0, "ab!d" + text(16), -1, 0, "invalid media key text (28 bytes), chain refused"},
      {"short key", 1, text(16), -1, 0, "media key of 16 bytes, crypto type 1 needs 32"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Gandar::AudioParams audio = audioSignalling();
    audio.srtpParams.srtpProfile = row.profile;
    audio.srtpParams.key = row.text;
    audio.srtpParams.keyLen = row.keyLen < 0 ? static_cast<int32_t>(row.text.size()) : row.keyLen;
    KZPLAT::LogCapture capture;
    // The early check and the actual conversion must agree, or a caller could accept a record that
    // then opens no chain.
    EXPECT_EQ(Converter::hasUsableMediaKey(audio), row.keyBytes != 0);
    // Receive and send are both tried, so a bad key cannot pass in just one direction.
    for (int service : {1, 0}) {
      auto record = Converter::toEngineParam(audio, service, 0, 0, "np", nullptr, nullptr);
      if (row.keyBytes == 0) {
        EXPECT_EQ(record, nullptr);
        continue;
      }
      ASSERT_NE(record, nullptr);
      const KZME::BasicParam& basic = basicOf(*record);
      EXPECT_EQ(basic.encryptionKey, std::vector<uint8_t>(row.keyBytes, 0x5a));
      EXPECT_EQ(basic.encryptionMode, row.profile + 1);
    }
    if (row.error) {
      EXPECT_TRUE(capture.contains(row.error));
    } else {
      EXPECT_FALSE(capture.contains("chain refused"));
    }
    // Searching for an empty string succeeds at position 0, so the empty key row would fail this
    // check without the guard.
    if (!row.text.empty()) {
      for (const auto& line : capture.lines()) EXPECT_EQ(line.text.find(row.text), std::string::npos);
    }
  }
}

TEST_F(ServiceTypeConverterTest, SurveillanceRecordsReplaceSignallingsIdsAndMutes) {
  KZME::SessionResource resource;
  resource.audioRtpChannelId = 21;
  resource.audioRtcpChannelId = 22;
  resource.videoRtpChannelId = 23;
  resource.videoRtcpChannelId = 24;
  resource.audioSsrc = 7777;
  // More streams than are used: the records below carry only the first SSRC, 65001, in each of
  // their five entries.
  resource.streamSsrcs = {65001, 65002, 65003, 65004, 65005, 65006, 65007};
  AVSessionParam session;
  session.sType = 0;
  // The flags alternate while signalling mutes everything, so the two false results can only have
  // come from the session.
  session.isAtxMute = true;
  session.isArxMute = false;
  session.isVtxMute = true;
  session.isVrxMute = false;
  const Gandar::AudioParams audio = audioSignalling();  // signalling says mute
  const Gandar::VideoPeopleParams video = videoSignalling(2);

  auto atx = convert<AudioSendParamEx>(audio, 0, 0, 0, &resource, &session);
  auto arx = convert<AudioRecvParamEx>(audio, 1, 0, 0, &resource, &session);
  auto vtx = convert<VideoSendParamEx>(video, 2, 0, 0, &resource, &session);
  auto vrx = convert<VideoRecvParamEx>(video, 3, 0, 0, &resource, &session);
  ASSERT_TRUE(atx && arx && vtx && vrx);
  EXPECT_EQ(std::vector<bool>({atx->mute, arx->mute, vtx->mute, vrx->mute}),
            std::vector<bool>({true, false, true, false}));
  EXPECT_EQ(atx->audioCodec.ssrc, 7777);
  // Signalling announced three streams from 5000; the resource cuts this to one stream, with the
  // same SSRC as the sending side.
  EXPECT_EQ(arx->recvStreamCount, 1);
  EXPECT_EQ(arx->firstStreamSsrc, 7777);
  for (const KZME::BasicParam* basic : {&atx->basic, &arx->basic}) {
    EXPECT_EQ(basic->localRtpChannelId, 21);
    EXPECT_EQ(basic->remoteRtpChannelId, 21);
    EXPECT_EQ(basic->localRtcpChannelId, 22);
    EXPECT_EQ(basic->remoteRtcpChannelId, 22);
  }
  // Video uses its own pair, 23 and 24, so a mix-up with the audio ids 21 and 22 would show here.
  for (const KZME::BasicParam* basic : {&vtx->basic, &vrx->basic}) {
    EXPECT_EQ(basic->localRtpChannelId, 23);
    EXPECT_EQ(basic->remoteRtcpChannelId, 24);
  }
  // Send and receive get this fixed list of five sizes in place of the two entries that signalling
  // supplied.
  const int sizes[5][2] = {{320, 180}, {640, 360}, {1280, 720}, {1920, 1080}, {3840, 2160}};
  for (const std::vector<KZME::VideoRecvSubParam>* streams : {&vtx->svcRecvEntries, &vrx->subParams}) {
    ASSERT_EQ(streams->size(), 5u);
    for (size_t i = 0; i < 5; ++i) {
      EXPECT_EQ((*streams)[i].ssrc.value(), 65001u) << i;
      EXPECT_EQ((*streams)[i].width, sizes[i][0]) << i;
      EXPECT_EQ((*streams)[i].height, sizes[i][1]) << i;
    }
  }

  // A zero channel id keeps signalling's pair.
  resource.audioRtcpChannelId = 0;
  // The audio RTP id is still 21, yet the result is 7 and 8: the resource's ids are taken as a
  // pair or not at all, so a channel never mixes the two origins.
  auto half = convert<AudioRecvParamEx>(audio, 1, 0, 0, &resource, &session);
  ASSERT_TRUE(half);
  EXPECT_EQ(half->basic.localRtpChannelId, 7);
  EXPECT_EQ(half->basic.localRtcpChannelId, 8);

  // A content surveillance session bypasses enhancement whatever the media kind says.
  session.sType = 1;
  auto content = convert<AudioSendParamEx>(audio, 0, 0, 0, &resource, &session);
  ASSERT_TRUE(content);
  EXPECT_TRUE(content->bypassAE);
}

TEST_F(ServiceTypeConverterTest, UnsupportedChainsGiveNothing) {
  const Gandar::AudioParams audio = audioSignalling();
  // Service 5 is what signalling ids 7 and 11 map to, and 6 is the fallback for unknown ids. Both
  // end in a null record and a log line, so callers have to handle null.
  for (int id : {5, 6}) {
    KZPLAT::LogCapture capture;
    EXPECT_EQ(Converter::toEngineParam(audio, id, 0, 0, "np", nullptr, nullptr), nullptr);
    EXPECT_TRUE(capture.contains(std::string("update procChain ") + (id == 5 ? "FECCRX" : "ALL") +
                                 " is not supported yet"));
  }
}

TEST(ServiceTypeConverterDevices, DeviceTypeNamesBothWays) {
  // The position in the array is the device type number, so entries must not be reordered; "tel",
  // for example, is 3.
  const char* names[] = {"soft",   "hard", "browser", "tel",    "record",  "desk",  "h323",  "torve",
                         "tvbox",  "confno", "qrln",  "wechat", "pstngw", "transEp", "webrtc"};
  for (int32_t i = 0; i < 15; ++i) {
    EXPECT_EQ(Converter::deviceTypeFromString(names[i]), i);
    EXPECT_EQ(Converter::deviceTypeToString(i), names[i]);
  }
  KZPLAT::LogCapture capture;
  // Names are matched by exact case. An unknown name gives 255, while an unknown number falls back
  // to "soft", so the two directions do not mirror each other on bad input.
  EXPECT_EQ(Converter::deviceTypeFromString("Soft"), 255);
  EXPECT_TRUE(capture.contains("invalid device type Soft"));
  EXPECT_EQ(Converter::deviceTypeToString(15), "soft");
  EXPECT_TRUE(capture.contains("invalid device type 15"));
  EXPECT_EQ(Converter::deviceTypeToString(-1), "soft");
  EXPECT_TRUE(capture.contains("invalid device type -1"));
}

// Builds a participant with only the fields used for matching and naming. The on-hold flag hd is
// not set here; a test that needs it sets it afterwards.
ParticipantInfo endpointEntry(uint32_t pid, const std::string& deviceId, const std::string& alias,
                              const std::string& secondAlias, int32_t deviceType = 0) {
  ParticipantInfo entry;
  entry.pid = pid;
  entry.deviceId = deviceId;
  entry.alias = alias;
  entry.da = secondAlias;
  entry.deviceType = deviceType;
  return entry;
}

TEST(ServiceTypeConverterEndpoints, SelfEntryIsFoundAndRemoved) {
  struct Row {
    const char* name;
    std::string selfUri;
    bool selfOnHold;
    // Ids of the participants that should remain once the own entries have been taken out.
    std::vector<uint32_t> kept;
  };
  // The first two rows find entry 1 by a different field, and both also drop entry 4, which
  // belongs to the same identity. A stranger's URI matches nothing, so all four stay.
  const Row rows[] = {
      {"by device id", "sip:me", false, {2, 3}},
      {"by alias", "alias:me", true, {2, 3}},
      {"nobody", "sip:stranger", false, {1, 2, 3, 4}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<ParticipantInfo> entries = {
        endpointEntry(1, "sip:me", "alias:me", "me-second", 1),
        endpointEntry(2, "sip:other", "alias:other", "", 3),
        endpointEntry(3, "sip:third", "", "x", 14),
        // A second device of the own identity (its second alias is the own device id).
        endpointEntry(4, "sip:me-phone", "", "sip:me", 3),
    };
    entries[0].hd = row.selfOnHold;
    ParticipantMap result;
    // The outputs start with wrong content, a stale name and the opposite hold state, so the test
    // fails if the converter merely adds to them or leaves them untouched.
    std::map<std::string, std::string> names = {{"stale", "soft"}};
    bool onHold = !row.selfOnHold;
    ParticipantInfo self;
    KZPLAT::LogCapture capture;
    Converter::convertEndpointMap(row.selfUri, entries, &result, &names, &onHold, &self);

    std::vector<uint32_t> kept;
    // The comparison with kept relies on the result being iterated by ascending id.
    for (const auto& item : result) kept.push_back(item.first);
    EXPECT_EQ(kept, row.kept);
    EXPECT_EQ(onHold, row.selfOnHold);
    std::map<std::string, std::string> expectedNames;
    for (uint32_t pid : row.kept) {
      // Names are keyed by the id as decimal text. Ids run from 1 in list order, so id 3 is
      // entries[2], whose type 14 gives "webrtc".
      expectedNames[std::to_string(pid)] = Converter::deviceTypeToString(entries[pid - 1].deviceType);
    }
    EXPECT_EQ(names, expectedNames);
    // Two remaining entries mean the own endpoint was found; only then are its copy in self and
    // the log lines checked.
    if (row.kept.size() == 2) {
      EXPECT_EQ(self.pid, 1u);
      EXPECT_TRUE(capture.contains("skip di=sip:me da=alias:me uri=" + row.selfUri));
      // Compares both ways: the on-hold line must appear when the own entry is held and must be
      // absent otherwise.
      EXPECT_EQ(capture.contains("self " + row.selfUri + " is on-hold"), row.selfOnHold);
    }
  }
}

TEST(ServiceTypeConverterEndpoints, EmptyListsAndAnEmptySelfUri) {
  // Filled beforehand because an empty list must clear the map, the names and the hold state
  // rather than return early and leave old participants in place.
  ParticipantMap result = {{9, ParticipantInfo()}};
  std::map<std::string, std::string> names = {{"9", "soft"}};
  bool onHold = true;
  ParticipantInfo self;
  Converter::convertEndpointMap("sip:me", {}, &result, &names, &onHold, &self);
  EXPECT_TRUE(result.empty());
  EXPECT_TRUE(names.empty());
  EXPECT_FALSE(onHold);

  KZPLAT::LogCapture capture;
  // An empty own URI does not stop the conversion: it is logged, and the list is still processed.
  Converter::convertEndpointMap("", {endpointEntry(5, "unknown", "", "")}, &result, &names, &onHold, &self);
  EXPECT_TRUE(capture.contains("selfURI is empty!"));
  EXPECT_TRUE(result.empty()) << "the entry whose device id is \"unknown\" stands for the own endpoint";
}

}  // namespace
}  // namespace KZSERVICE
