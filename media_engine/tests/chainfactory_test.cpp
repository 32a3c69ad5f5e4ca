#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "kzplat/src/CryptoUtil.h"
#include "media_engine/include/ChainFactory.h"
#include "media_engine/include/MESharedThreads.h"
#include "media_engine/src/AI/AIFaceDetectProcChain.h"
#include "media_engine/src/AI/AIVideoMotionProcChain.h"
#include "media_engine/src/Message/H224ProcChain.h"
#include "media_engine/src/Relay/ExStreamAudioHost.h"
#include "media_engine/src/Relay/ExStreamAudioPreview.h"
#include "media_engine/src/Relay/ExStreamVideoPreview.h"

namespace KZME {
namespace {

BasicParam cfBasic(const std::string& name) {
  BasicParam basic;
  basic.sessionID = 3;
  basic.name = name;
  basic.localIp = "127.0.0.1";
  basic.localPort = 40000;
  basic.remoteIp = "127.0.0.2";
  basic.remotePort = 40002;
  basic.encryptionKey = {1, 2, 3};
  return basic;
}

// Analysis results nobody reads: the face and motion chains need a receiver.
class CfAICallbacks : public IAIVideoProcChainCallbacks {
 public:
  void onAIFaceDetectionResult(bool, const AIParam&) override {}
  void onAIFaceTrackResult(bool, const AIParam&) override {}
  void onAIMotionDetectionResult(bool, int32_t, const std::shared_ptr<KZPLAT::Sample>&) override {}
  void onEVBiasChange(int32_t) override {}
  void onEVBiasReset() override {}
  void onVideoInputAbnormalDetected(bool, bool) override {}
  void onSilenceSignPhotoTaken() override {}
  void onSilenceSignResult(const KZSERVICE::AI_SilenceSignResult&) override {}
};

// Runs a chain through start and stop and deletes it through its interface;
// the sanitizer build checks the deletion.
template <class Chain>
void cfStartStopDelete(std::unique_ptr<Chain> chain) {
  ASSERT_NE(nullptr, chain);
  EXPECT_TRUE(chain->start());
  EXPECT_TRUE(chain->stop());
  chain.reset();
}

TEST(ChainFactoryTest, MediaChainsHandBackTheirRecord) {
  AudioSendParam audioSend;
  audioSend.type = 0;
  audioSend.basic = cfBasic("npAT");
  audioSend.audioCodec.ssrc = 1000;
  audioSend.bypassAE = true;
  auto atx = createAudioSendProcChain(audioSend, nullptr, nullptr);
  ASSERT_NE(nullptr, atx);
  const AudioSendParam atxParam = atx->getParam();
  EXPECT_EQ(audioSend.basic, atxParam.basic);
  EXPECT_EQ(audioSend.audioCodec, atxParam.audioCodec);
  EXPECT_TRUE(atxParam.bypassAE);
  cfStartStopDelete(std::move(atx));

  AudioRecvParam audioRecv;
  audioRecv.type = 1;
  audioRecv.basic = cfBasic("npAR");
  audioRecv.recvStreamCount = 2;
  auto arx = createAudioRecvProcChain(audioRecv, nullptr, nullptr);
  ASSERT_NE(nullptr, arx);
  EXPECT_EQ(audioRecv, arx->getParam());
  cfStartStopDelete(std::move(arx));

  VideoSendParam videoSend;
  videoSend.type = 2;
  videoSend.basic = cfBasic("npVT");
  videoSend.streams.emplace_back();
  videoSend.streams.back().layers.push_back({30.0f, 1000000});
  auto vtx = createVideoSendProcChain(videoSend, nullptr, nullptr);
  ASSERT_NE(nullptr, vtx);
  EXPECT_EQ(videoSend, vtx->getParam());
  cfStartStopDelete(std::move(vtx));

  VideoRecvParam videoRecv;
  videoRecv.type = 3;
  videoRecv.basic = cfBasic("npVR");
  videoRecv.subParams.emplace_back();
  videoRecv.subParams.back().ssrc = 77u;
  auto vrx = createVideoRecvProcChain(videoRecv, nullptr, nullptr);
  ASSERT_NE(nullptr, vrx);
  EXPECT_EQ(videoRecv, vrx->getParam());
  cfStartStopDelete(std::move(vrx));

  H224Param h224;
  h224.type = 4;
  h224.basic = cfBasic("npH224");
  h224.rtpRetrans = true;
  auto fecc = createH224ProcChain(h224, nullptr);
  ASSERT_NE(nullptr, fecc);
  auto* h224Chain = dynamic_cast<KZMG::H224ProcChain*>(fecc.get());
  ASSERT_NE(nullptr, h224Chain);
  EXPECT_EQ(h224.basic, h224Chain->getParam().basic);
  EXPECT_TRUE(h224Chain->getParam().rtpRetrans);
  cfStartStopDelete(std::move(fecc));
}

// A chain made from a record with `tag`, then updated with that record
// moved to another port and changed by `change`; gives the chain and the
// record it was last given.
template <class Param, class Make, class Change>
auto cfUpdated(const char* tag, Make make, Change change) {
  Param first;
  first.basic = cfBasic(tag);
  auto chain = make(first);
  Param next = first;
  next.basic.remotePort = 50000;
  change(next);
  EXPECT_TRUE(chain->update(next));
  return std::make_pair(std::move(chain), next);
}

// Until the pipelines build them, the chains only keep their record: an
// update replaces it, so the owner reads back what it last gave, and an
// operation that would send reports that nothing was sent.
TEST(ChainFactoryTest, PlaceholderChainsKeepTheLatestRecord) {
  struct Row {
    const char* chain;
    std::function<void()> check;
  };
  const Row rows[] = {
      {"video send",
       [] {
         // The crypto library's first use keeps state of its thread until the
         // thread ends: let that be this one, not "MESharedThread".
         { KZPLAT::IncrementalSha1 initialiseCryptoHere; }
         MESharedThreads::getInstance().start();  // the chain's queue; another test may have stopped it
         auto [chain, next] = cfUpdated<VideoSendParam>(
             "npVT", [](const auto& p) { return createVideoSendProcChain(p, nullptr, nullptr); },
             [](VideoSendParam& p) {
               p.streams.emplace_back();
               p.streams.back().layers.push_back({15.0f, 300000});
             });
         // The built chain applies the update on its queue: once a waiting
         // call returns, the record is the latest and its stream has stages.
         const auto statistics = chain->getStatistics();
         EXPECT_EQ(next, chain->getParam());
         EXPECT_EQ(1u, statistics.count(0));
       }},
      {"far-end camera control",
       [] {
         auto [chain, next] = cfUpdated<H224Param>(
             "npH224", [](const auto& p) { return createH224ProcChain(p, nullptr); },
             [](H224Param& p) { p.rtpRetrans = true; });
         auto& h224 = dynamic_cast<KZMG::H224ProcChain&>(*chain);
         EXPECT_EQ(next.basic, h224.getParam().basic);
         EXPECT_TRUE(h224.getParam().rtpRetrans);
         // The built chain: a private camera control packet goes out.
         EXPECT_TRUE(chain->start());
         EXPECT_TRUE(chain->sendFecc(1000, 1, 2, 300));
       }},
      {"face detection",
       [] {
         MESharedThreads::getInstance();  // outlives the capture sink the chain uses
         CfAICallbacks callbacks;
         auto chain = createAIFaceDetectProcChain(AIFaceDetectParam(), &callbacks);
         AIFaceDetectParam next;
         next.minFaceSize = 80;
         chain->updateFaceDetectParam(next);
         EXPECT_EQ(80, dynamic_cast<KZAI::AIFaceDetectProcChain&>(*chain).getParam().minFaceSize);
       }},
      {"motion detection",
       [] {
         MESharedThreads::getInstance();
         CfAICallbacks callbacks;
         auto chain = createAIVideoMotionProcChain(AIVideoMotionParam(), &callbacks);
         AIVideoMotionParam next;
         next.featureMask = 3;
         chain->updateAIParam(next);
         EXPECT_EQ(3, dynamic_cast<KZAI::AIVideoMotionProcChain&>(*chain).getParam().featureMask);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.chain);
    row.check();
  }
}

TEST(ChainFactoryTest, AnalysisChainsDeleteThroughTheirInterface) {
  MESharedThreads::getInstance();  // outlives the capture sink the chains use
  CfAICallbacks callbacks;
  AIFaceDetectParam detect;
  detect.minFaceSize = 80;
  auto detectChain = createAIFaceDetectProcChain(detect, &callbacks);
  ASSERT_NE(nullptr, detectChain);
  auto* detectImpl = dynamic_cast<KZAI::AIFaceDetectProcChain*>(detectChain.get());
  ASSERT_NE(nullptr, detectImpl);
  EXPECT_EQ(80, detectImpl->getParam().minFaceSize);
  cfStartStopDelete(std::move(detectChain));

  cfStartStopDelete(createAIFaceTrackProcChain(AIFaceTrackParam(), &callbacks));
  cfStartStopDelete(createAIVideoMotionProcChain(AIVideoMotionParam(), &callbacks));

  auto silence = createAISilenceSignProcChain(AIFaceTrackParam("uri"), nullptr);
  ASSERT_NE(nullptr, silence);
  EXPECT_FALSE(silence->start());
  EXPECT_TRUE(silence->start(true));
  EXPECT_TRUE(silence->pause());
  EXPECT_TRUE(silence->stop());
  silence.reset();
}

TEST(ChainFactoryTest, RelayObjectsDeleteThroughTheirInterface) {
  auto audioHost = createExStreamAudioHost("exshost_a_1");
  ASSERT_NE(nullptr, audioHost);
  EXPECT_EQ("exshost_a_1", dynamic_cast<KZRL::ExStreamAudioHost&>(*audioHost).getName());
  audioHost.reset();

  std::shared_ptr<IExStreamVideoHost> videoHost = createExStreamVideoHost("exshost_v_1");
  ASSERT_NE(nullptr, videoHost);
  videoHost.reset();

  auto videoPreview = createExStreamVideoPreview(1);
  ASSERT_NE(nullptr, videoPreview);
  EXPECT_EQ(1, dynamic_cast<KZRL::ExStreamVideoPreview&>(*videoPreview).getId());
  videoPreview.reset();

  auto audioPreview = createExStreamAudioPreview(1);
  ASSERT_NE(nullptr, audioPreview);
  EXPECT_EQ(1, dynamic_cast<KZRL::ExStreamAudioPreview&>(*audioPreview).getId());
  audioPreview.reset();
}

}  // namespace
}  // namespace KZME
