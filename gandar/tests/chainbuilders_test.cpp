// The chain builders on a call of their own: records refilled in place, the
// payload rules of new and existing records, and the media status copied in.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "gandar/source/CapabilityManager.h"
#include "gandar/source/CapsSet.h"
#include "gandar/source/Sdp.h"
#include "gandar/tests/FakeCalls.h"
#include "kzplat/src/LogCapture.h"
#include "testbed/signalling/ScriptedPeer.h"

namespace chainbuilderstest {

// The far end's capabilities as a call reads them from its description.
Gandar::CapsSet chainBuilderRemoteCaps(const testbed::ServerMedia& media) {
  const Gandar::Sdp sdp = testbed::serverMedia(media);
  Gandar::CapsSet caps;
  caps.initByRemoteSdp(&sdp);
  return caps;
}

TEST(ChainBuildersTest, ReceiveRecordsAreRefilledInPlace) {
  gandartest::RecordingCall call(3, Gandar::CALL_STATE_CONNECTED);
  testbed::ServerMedia media;
  media.withContent = true;
  media.audioKey = 97;
  const Gandar::CapsSet remote = chainBuilderRemoteCaps(media);

  // New: audio takes its own payload type, video 106, content video the
  // far end's key.
  Gandar::ProcChainParams* audio = call.runRxAudioProcChain(&remote, false, true);
  ASSERT_NE(audio, nullptr);
  EXPECT_EQ(audio->localPayLoadType, 99);
  EXPECT_EQ(audio->remotePayLoadType, 99);
  EXPECT_FALSE(audio->needReset);
  Gandar::ProcChainParams* contentVideo = call.runRxContentVideoProcChain(&remote, false, false);
  ASSERT_NE(contentVideo, nullptr);
  EXPECT_EQ(contentVideo->codecPayLoadType, 106);

  // Existing, without a known far-end key (-1): the types stay.
  Gandar::CapabilityManager capabilities(nullptr);
  const Gandar::CapsSet local = capabilities.getFullLocalCaps();
  EXPECT_EQ(call.runRxAudioProcChain(&local, true, false), audio);
  EXPECT_EQ(audio->remotePayLoadType, 99);
  // Existing with a key: all three take it, and the reset flag the caller's.
  EXPECT_EQ(call.runRxAudioProcChain(&remote, true, true), audio);
  EXPECT_EQ(std::vector<int32_t>({audio->localPayLoadType, audio->codecPayLoadType, audio->remotePayLoadType}),
            std::vector<int32_t>({97, 97, 97}));
  EXPECT_TRUE(audio->needReset);

  // The content FECC receive record is found under its own id.
  Gandar::ProcChainParams* contentFecc = call.runRxContentFeccProcChain(&remote, false, false);
  ASSERT_NE(contentFecc, nullptr);
  EXPECT_EQ(call.findProcChainData(Gandar::PROC_CFECCRX), contentFecc);
  EXPECT_EQ(call.runRxContentFeccProcChain(&remote, true, false), contentFecc);
}

TEST(ChainBuildersTest, MissingCapabilitiesAndMuteStatus) {
  gandartest::RecordingCall call(3, Gandar::CALL_STATE_CONNECTED);
  const Gandar::CapsSet remote = chainBuilderRemoteCaps(testbed::ServerMedia());
  KZPLAT::LogCapture log;
  EXPECT_EQ(call.runTxContentAudioProcChain(&remote, false, false), nullptr);
  EXPECT_EQ(call.runRxContentVideoProcChain(&remote, false, false), nullptr);
  EXPECT_EQ(call.runTxContentVideoProcChain(nullptr, false, false), nullptr);
  EXPECT_TRUE(log.contains("tx content audio params is null!"));
  EXPECT_TRUE(log.contains("rx content video params is null!"));
  EXPECT_TRUE(log.contains("tx content people params is null!"));

  // An id the status lacks is added unmuted; a muted chain is built muted.
  EXPECT_FALSE(call.runTxAudioProcChain(&remote, false, false)->mute);
  EXPECT_EQ(call.getMediaStatus(), (std::map<int32_t, bool>{{Gandar::PROC_ATX, false}}));
  call.initMediaStatus(Gandar::CALL_MODE_AUDIO_ONLY);
  EXPECT_TRUE(call.runTxVideoProcChain(&remote, false, false)->mute);
  call.initMediaStatus(99);
  EXPECT_TRUE(log.contains("unsupported call mode!"));
  EXPECT_EQ(call.getMediaStatus().size(), 12u);
}

}  // namespace chainbuilderstest
