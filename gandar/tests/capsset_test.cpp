// Capability sets: local sets from the supported tables, the peer's set read
// from a received media description, negotiation and copies.

#include <gtest/gtest.h>

#include <google/protobuf/any.pb.h>

#include <set>
#include <string>
#include <vector>

#include "GanProto/Gandar.pb.h"
#include "gandar/source/CapabilityManager.h"
#include "gandar/source/CapsSet.h"
#include "gandar/source/Sdp.h"
#include "kzplat/src/LogCapture.h"

namespace {

using namespace Gandar;

struct RemoteSsrc {
  int32_t ssrc;
  int32_t width;
  int32_t height;
};

// The key is the number used on the wire and is independent of the codec, so a test can offer OPUS
// under 96 or 120 and check how it is mapped to the local number.
struct RemotePayload {
  int32_t key;
  GanProto::CodecName codec;
  std::vector<RemoteSsrc> ssrcs;
};

struct RemoteMedia {
  GanProto::MediaType type;
  int32_t channelId;
  std::vector<RemotePayload> payloads;
};

// A peer's media description as it arrives: packed, then read by the
// description reader.
Sdp remoteSdp(const std::vector<RemoteMedia>& medias, GanProto::CryptoType crypto = GanProto::AES128,
              const std::string& cryptoValue = "") {
  GanProto::GanBody_SdpBody body;
  body.set_c("10.0.0.1");
  body.set_cryptokey(crypto);
  body.set_cryptovalue(cryptoValue);
  for (const RemoteMedia& media : medias) {
    GanProto::GanBody_SdpMedia* line = body.add_medias();
    line->set_mediatype(media.type);
    line->set_rtpchannelid(media.channelId);
    for (const RemotePayload& payload : media.payloads) {
      // Indexing the map creates the entry. A key listed twice in one medium would reach the same
      // entry and add its SSRCs to it.
      GanProto::GanBody_PTInfo& info = (*line->mutable_ptmaps())[payload.key];
      info.set_codecname(payload.codec);
      for (const RemoteSsrc& ssrc : payload.ssrcs) {
        GanProto::GanBody_Ssrc* entry = info.add_ssrclist();
        entry->set_ssrc(ssrc.ssrc);
        entry->set_width(ssrc.width);
        entry->set_height(ssrc.height);
      }
    }
  }
  google::protobuf::Any any;
  any.PackFrom(body);
  Sdp sdp;
  // An ASSERT cannot be used in a function that returns a value, so a failed parse marks the test
  // as failed but still returns the description.
  EXPECT_TRUE(sdp.sdpParseSdpBody(any));
  return sdp;
}

// The description is destroyed on return, so the tests that use the result depend on the set
// holding its own copy of what it read.
CapsSet remoteCaps(const std::vector<RemoteMedia>& medias) {
  const Sdp sdp = remoteSdp(medias);
  CapsSet caps;
  caps.initByRemoteSdp(&sdp);
  return caps;
}

// Returns the numbers in list order. The overload below is needed because the audio and video
// lists are distinct types.
std::vector<int32_t> payloadTypes(const CapsSet::AudioList& list) {
  std::vector<int32_t> types;
  for (const auto& cap : list) types.push_back(cap->payloadType);
  return types;
}

std::vector<int32_t> payloadTypes(const CapsSet::VideoList& list) {
  std::vector<int32_t> types;
  for (const auto& cap : list) types.push_back(cap->payloadType);
  return types;
}

// Each test gets a new manager, built before SetUp seeds the generator. Sets taken from it
// afterwards draw repeatable SSRC bases.
class CapsSetTest : public ::testing::Test {
 protected:
  void SetUp() override { seedSsrcRandom(7); }
  CapabilityManager manager{nullptr};
};

// Audio bases are 100000 plus a draw and video bases 200000 plus a draw, with draws up to 32767.
// Audio therefore ends far below 200000, and an audio SSRC cannot meet a video one; clashes are
// possible within one kind.
TEST_F(CapsSetTest, FullLocalSetHoldsTheSixMediaWithTheirSsrcBases) {
  const CapsSet caps = manager.getFullLocalCaps();

  ASSERT_EQ(caps.getPeopleAudio().size(), 1u);
  const AudioCap& audio = *caps.getPeopleAudio()[0];
  EXPECT_EQ(audio.payloadType, 99);
  // -1 means that no far-end key is known yet; negotiation fills it in.
  EXPECT_EQ(audio.remotePayloadType, -1);
  EXPECT_EQ(audio.bitrate, 48);
  EXPECT_EQ(audio.ssrcCount, 3);
  EXPECT_GE(audio.ssrcBase, 100000);
  EXPECT_LE(audio.ssrcBase, 100000 + 32767);
  EXPECT_EQ(audio.getSsrcList(), (std::vector<int32_t>{audio.ssrcBase, audio.ssrcBase + 1, audio.ssrcBase + 2}));

  ASSERT_EQ(caps.getPeopleVideo().size(), 1u);
  const auto* svc = dynamic_cast<const H264SvcVideoCap*>(caps.getPeopleVideo()[0].get());
  // A pointer cast gives null for any other class, so this stops the test before the fields are
  // read.
  ASSERT_NE(svc, nullptr);
  EXPECT_FALSE(svc->isContent);
  EXPECT_GE(svc->ssrcBase, 200000);
  EXPECT_LE(svc->ssrcBase, 200000 + 32767);
  ASSERT_NE(caps.getPeopleFecc(), nullptr);
  EXPECT_EQ(caps.getPeopleFecc()->payloadType, 100);

  ASSERT_EQ(caps.getContentAudio().size(), 1u);
  EXPECT_EQ(caps.getContentAudio()[0]->payloadType, 99);
  ASSERT_EQ(caps.getContentVideo().size(), 1u);
  // People and content SVC video are the same kind of capability, and this flag tells them apart.
  EXPECT_TRUE(caps.getContentVideo()[0]->isContent);
  EXPECT_GE(caps.getContentVideo()[0]->ssrcBase, 200000);
  ASSERT_NE(caps.getContentFecc(), nullptr);
  EXPECT_EQ(caps.getContentFecc()->payloadType, 100);
}

// The basic set has plain payload types and no content media, and its audio bases stay 0 instead
// of being drawn.
TEST_F(CapsSetTest, BasicLocalSetDrawsNoBases) {
  const CapsSet caps = manager.getBasicLocalCaps();
  EXPECT_EQ(payloadTypes(caps.getPeopleAudio()), (std::vector<int32_t>{0, 8}));
  for (const auto& cap : caps.getPeopleAudio()) EXPECT_EQ(cap->ssrcBase, 0);
  ASSERT_EQ(payloadTypes(caps.getPeopleVideo()), (std::vector<int32_t>{109, 110, 111}));
  for (const auto& cap : caps.getPeopleVideo()) {
    const auto* h264 = dynamic_cast<const H264VideoCap*>(cap.get());
    ASSERT_NE(h264, nullptr);
    EXPECT_EQ(h264->profileValue, 1);
    EXPECT_EQ(h264->maxValue, 3000);
    EXPECT_EQ(h264->extraValue, 0);
  }
  ASSERT_NE(caps.getPeopleFecc(), nullptr);
  EXPECT_TRUE(caps.getContentAudio().empty());
  EXPECT_TRUE(caps.getContentVideo().empty());
  EXPECT_EQ(caps.getContentFecc(), nullptr);
}

// Two independent draws of the audio bases can land within three of each
// other; the set then announces one SSRC for two media.
TEST_F(CapsSetTest, AudioBlocksNeverOverlapEvenWhenTheDrawsDo) {
  uint32_t seed = 0;
  // Looks for a seed whose draws clash, by repeating the order in which the full set draws: people
  // audio, people SVC, content audio. If that order changed, the seed found here would no longer
  // force a clash and the test would pass without testing it.
  for (;; ++seed) {
    // Bounds the search, so that a generator that never clashes fails the test instead of hanging
    // it.
    ASSERT_LT(seed, 1000000u);
    seedSsrcRandom(seed);
    const int32_t people = drawSsrcRandom();
    drawSsrcRandom();  // the people SVC base
    const int32_t content = drawSsrcRandom();
    // True when the draws differ by at most 2. Draws of 500 and 502, for example, would give the
    // blocks 100500 to 100502 and 100502 to 100504, which share an SSRC.
    if (people - content < 3 && content - people < 3) break;
  }
  // The search has used up the draws of this seed, so the generator is set back before the set is
  // built.
  seedSsrcRandom(seed);
  const CapsSet caps = manager.getFullLocalCaps();
  const int32_t people = caps.getPeopleAudio()[0]->ssrcBase;
  const int32_t content = caps.getContentAudio()[0]->ssrcBase;
  // Blocks of three are disjoint when one ends before the other begins, whichever comes first.
  EXPECT_TRUE(people + 3 <= content || content + 3 <= people) << people << " " << content;
  EXPECT_NE(dynamic_cast<const H264SvcVideoCap&>(*caps.getPeopleVideo()[0]).ssrcBase,
            caps.getContentVideo()[0]->ssrcBase);
}

TEST_F(CapsSetTest, RemoteSetIsReadFromTheDescription) {
  KZPLAT::LogCapture log;
  const Sdp sdp = remoteSdp(
      {{GanProto::PeopleAudio, 11, {{8, GanProto::PCMA, {{5000, 0, 0}, {5001, 0, 0}}}, {96, GanProto::OPUS, {}}}},
       {GanProto::PeopleVideo,
        12,
        {{97, GanProto::H264SVC, {{7001, 1280, 720}, {7002, 640, 360}, {7003, 1366, 768}, {7004, 1280, 720}}}}},
       {GanProto::PeopleFecc, 13, {{101, GanProto::FECC, {}}, {100, GanProto::FECC, {}}}},
       {GanProto::ContentVideo, 15, {{106, GanProto::H264SVC, {{8001, 1920, 1080}}}}}},
      GanProto::SM4, "key-material");
  CapsSet caps;
  caps.initByRemoteSdp(&sdp);

  // The two payloads of the audio line become two capabilities, in ascending order of key: 8, then
  // 96.
  ASSERT_EQ(caps.getPeopleAudio().size(), 2u);
  EXPECT_EQ(caps.getPeopleAudio()[0]->payloadType, 8);
  EXPECT_EQ(caps.getPeopleAudio()[0]->remotePayloadType, 8);
  // The peer listed 5000 and 5001; the first one is kept. Without a list, as for OPUS below, the
  // value is 0.
  EXPECT_EQ(caps.getPeopleAudio()[0]->remoteSsrc, 5000);
  // OPUS arrived under 96 but is filed under the local number 99, with 96 kept as the remote key.
  // Matching can then go by local number while the peer's key is not lost.
  EXPECT_EQ(caps.getPeopleAudio()[1]->payloadType, 99);
  EXPECT_EQ(caps.getPeopleAudio()[1]->remotePayloadType, 96);
  EXPECT_EQ(caps.getPeopleAudio()[1]->remoteSsrc, 0);

  ASSERT_EQ(caps.getPeopleVideo().size(), 1u);
  const auto& svc = dynamic_cast<const H264SvcVideoCap&>(*caps.getPeopleVideo()[0]);
  EXPECT_EQ(svc.payloadType, 106);
  EXPECT_EQ(svc.remotePayloadType, 97);
  // A size outside the table lands under 8; a repeated size keeps its first SSRC.
  EXPECT_EQ(svc.layers, (std::map<Resolution, int32_t>{{RES_1280x720, 7001}, {RES_640x360, 7002}, {RES_UNKNOWN, 7003}}));
  EXPECT_TRUE(log.contains("ResolutionFromSsrc unknown Resolution. width:1366 height:768"));

  ASSERT_NE(caps.getPeopleFecc(), nullptr);
  EXPECT_EQ(caps.getPeopleFecc()->payloadType, 100);
  // Of the keys 101 and 100 the smaller is kept, whatever order the peer wrote them in.
  EXPECT_EQ(caps.getPeopleFecc()->remotePayloadType, 100);
  ASSERT_EQ(caps.getContentVideo().size(), 1u);
  EXPECT_TRUE(caps.getContentVideo()[0]->isContent);
  // The description had no content FECC line, and the people FECC line does not stand in for it.
  EXPECT_EQ(caps.getContentFecc(), nullptr);

  EXPECT_EQ(caps.getPeopleAudioChannelId(), 11);
  EXPECT_EQ(caps.getPeopleVideoChannelId(), 12);
  EXPECT_EQ(caps.getPeopleFeccChannelId(), 13);
  EXPECT_EQ(caps.getContentVideoChannelId(), 15);
  EXPECT_EQ(caps.getCryptoType(), SM4);
  EXPECT_EQ(caps.getCryptoValue(), "key-material");

  // No description keeps the set; a new one replaces it whole.
  caps.initByRemoteSdp(nullptr);
  EXPECT_EQ(caps.getPeopleAudio().size(), 2u);
  EXPECT_TRUE(log.contains("sdp is null, return!"));
  const Sdp audioOnly = remoteSdp({{GanProto::PeopleAudio, 1, {{0, GanProto::PCMU, {}}}}});
  caps.initByRemoteSdp(&audioOnly);
  EXPECT_EQ(payloadTypes(caps.getPeopleAudio()), (std::vector<int32_t>{0}));
  EXPECT_TRUE(caps.getPeopleVideo().empty());
  EXPECT_EQ(caps.getPeopleFecc(), nullptr);
  EXPECT_TRUE(caps.getContentVideo().empty());
}

// Every case negotiates a fresh copy of one local set, because negotiation removes entries in
// place and an earlier case would otherwise narrow a later one.
TEST_F(CapsSetTest, NegotiationNarrowsTheLocalCopy) {
  const CapsSet local = manager.getFullLocalCaps();
  const int32_t peopleSvcBase = dynamic_cast<const H264SvcVideoCap&>(*local.getPeopleVideo()[0]).ssrcBase;

  struct Case {
    const char* name;
    std::vector<RemoteMedia> remote;
    std::vector<int32_t> peopleAudio;
    // Read only when an audio capability survives; the 0 in the other rows is a filler.
    int32_t peopleAudioKey;  // of the first survivor
    std::map<Resolution, int32_t> layers;
    int32_t videoKey;
    size_t contentVideo;
    size_t contentAudio;
  };
  // In the second case OPUS under 120 matches local 99 and SVC under 97 matches local 106, so both
  // remote keys are taken over. In the last, SVC under 98 keeps content video, whereas H263 in the
  // third does not match and content video is dropped.
  const std::vector<Case> cases = {
      {"opus against pcma, no video", {{GanProto::PeopleAudio, 1, {{8, GanProto::PCMA, {}}}}}, {}, 0, {}, -1, 0, 0},
      {"svc layers",
       {{GanProto::PeopleAudio, 1, {{120, GanProto::OPUS, {{900, 0, 0}}}}},
        {GanProto::PeopleVideo, 2, {{97, GanProto::H264SVC, {{71, 1280, 720}, {72, 640, 360}}}}}},
       {99},
       120,
       {{RES_1280x720, 71}, {RES_640x360, 72}},
       97,
       0,
       0},
      {"content video only on 106",
       {{GanProto::ContentAudio, 4, {{99, GanProto::OPUS, {}}}}, {GanProto::ContentVideo, 5, {{109, GanProto::H263, {}}}}},
       {},
       0,
       {},
       -1,
       0,
       1},
      {"content video kept",
       {{GanProto::ContentVideo, 5, {{98, GanProto::H264SVC, {{81, 320, 180}}}}}},
       {},
       0,
       {},
       -1,
       1,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CapsSet remote = remoteCaps(c.remote);
    CapsSet negotiated(local);
    negotiated.negotiateWithRemoteCaps(remote);

    EXPECT_EQ(payloadTypes(negotiated.getPeopleAudio()), c.peopleAudio);
    if (!c.peopleAudio.empty()) {
      EXPECT_EQ(negotiated.getPeopleAudio()[0]->remotePayloadType, c.peopleAudioKey);
      // 900 is the SSRC offered in the one case that keeps people audio.
      EXPECT_EQ(negotiated.getPeopleAudio()[0]->remoteSsrc, 900);
      // The remote values are filled in beside the local base, which must not change, since the
      // peer may already have been told it.
      EXPECT_EQ(negotiated.getPeopleAudio()[0]->ssrcBase, local.getPeopleAudio()[0]->ssrcBase);
    }
    // People video stays whatever the peer offers.
    ASSERT_EQ(negotiated.getPeopleVideo().size(), 1u);
    const auto& svc = dynamic_cast<const H264SvcVideoCap&>(*negotiated.getPeopleVideo()[0]);
    // The layers come from the peer: without a video offer the map is empty and the remote key
    // stays -1, although the capability itself remains.
    EXPECT_EQ(svc.layers, c.layers);
    EXPECT_EQ(svc.remotePayloadType, c.videoKey);
    EXPECT_EQ(svc.ssrcBase, peopleSvcBase);
    EXPECT_EQ(negotiated.getContentVideo().size(), c.contentVideo);
    EXPECT_EQ(negotiated.getContentAudio().size(), c.contentAudio);
    // A local FECC stays when the peer has none; content FECC is untouched.
    ASSERT_NE(negotiated.getPeopleFecc(), nullptr);
    EXPECT_EQ(negotiated.getPeopleFecc()->remotePayloadType, -1);
    EXPECT_NE(negotiated.getContentFecc(), nullptr);
  }
}

TEST_F(CapsSetTest, NegotiationTakesTheSmallerFeccKeyChannelsAndCrypto) {
  const Sdp sdp = remoteSdp({{GanProto::PeopleFecc, 21, {{102, GanProto::FECC, {}}, {101, GanProto::FECC, {}}}},
                             {GanProto::ContentFecc, 26, {{100, GanProto::FECC, {}}}}},
                            GanProto::AES256, "value");
  CapsSet remote;
  remote.initByRemoteSdp(&sdp);
  CapsSet negotiated = manager.getFullLocalCaps();
  negotiated.negotiateWithRemoteCaps(remote);
  EXPECT_EQ(negotiated.getPeopleFecc()->remotePayloadType, 101);
  // The peer did offer content FECC under 100, yet its key is not taken over. The channel id of
  // the same medium is, as 26 below shows.
  EXPECT_EQ(negotiated.getContentFecc()->remotePayloadType, -1);
  EXPECT_EQ(negotiated.getPeopleFeccChannelId(), 21);
  EXPECT_EQ(negotiated.getContentFeccChannelId(), 26);
  EXPECT_EQ(negotiated.getCryptoType(), AES256);
  EXPECT_EQ(negotiated.getCryptoValue(), "value");
}

TEST_F(CapsSetTest, CopiesAreDeepAndDropUnsupportedVideo) {
  KZPLAT::LogCapture log;
  const Sdp sdp = remoteSdp({{GanProto::PeopleAudio, 3, {{99, GanProto::OPUS, {}}}},
                             {GanProto::PeopleVideo, 4, {{106, GanProto::H264SVC, {}}, {108, GanProto::H264PS, {}}}}},
                            GanProto::AES512, "v");
  CapsSet remote;
  remote.initByRemoteSdp(&sdp);
  // Makes sure that 108 is present in the source, so that its absence from the copy can only come
  // from copying.
  ASSERT_EQ(payloadTypes(remote.getPeopleVideo()), (std::vector<int32_t>{106, 108}));

  const CapsSet copy(remote);
  EXPECT_EQ(payloadTypes(copy.getPeopleVideo()), (std::vector<int32_t>{106}));
  EXPECT_TRUE(log.contains("not support video payloadType[108]"));
  EXPECT_EQ(copy.getCryptoType(), AES512);
  // The source has channel 3, but a newly constructed copy starts at 0: channel ids are not
  // copied, unlike the crypto type above.
  EXPECT_EQ(copy.getPeopleAudioChannelId(), 0);
  // Different addresses show that the capability was cloned, so negotiating a copy leaves the
  // source alone.
  EXPECT_NE(copy.getPeopleAudio()[0].get(), remote.getPeopleAudio()[0].get());

  // Assignment keeps the target's channel ids.
  CapsSet target = remoteCaps({{GanProto::PeopleAudio, 9, {{0, GanProto::PCMU, {}}}}});
  target = remote;
  EXPECT_EQ(target.getPeopleAudioChannelId(), 9);
  EXPECT_EQ(payloadTypes(target.getPeopleAudio()), (std::vector<int32_t>{99}));
  const CapsSet& alias = target;
  // Assigns the set to itself through a reference. An assignment that cleared its lists before
  // reading the source would leave the audio list empty here.
  target = alias;
  EXPECT_EQ(payloadTypes(target.getPeopleAudio()), (std::vector<int32_t>{99}));
}

}  // namespace
