/*
 * Checks the descriptions that travel with media samples: their text form, their defaults, and
 * what the sample makers place, copy and release. The parameterised tests run once with the sample
 * pool off and once with it on, because pooling changes when a released description is destroyed.
 * They share process-wide pool state, which the fixture resets around each run. Plain tests cover
 * texts, key names, defaults, the null source and the CSRC list, and do not touch the pool switch.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "kzplat/src/SampleAllocator.h"
#include "kzplat/src/SharedPool.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/src/AI/AIParam.h"

using KZME::AudioSampleParam;
using KZME::MESampleParam;
using KZME::VideoSampleParam;

// Every test owns the process-wide pool switch and pool for its duration.
class SampleDescTest : public ::testing::TestWithParam<bool> {
 protected:
  // Clearing comes first so that no buffer left by an earlier test can be handed out in this one,
  // whichever mode the parameter selects.
  void SetUp() override {
    KZPLAT::SharedPool::getInstance().clear();
    KZPLAT::setSamplePoolEnabled(GetParam());
  }
  // Runs after the test body's local samples are gone. The switch goes off before the clear, so
  // later tests start with pooling off and an emptied pool.
  void TearDown() override {
    KZPLAT::setSamplePoolEnabled(false);
    KZPLAT::SharedPool::getInstance().clear();
  }
};

namespace {

// gtest appends this to the test name. Names must be unique within the suite and free of spaces,
// so a third parameter value would need its own word.
std::string sdPoolName(const ::testing::TestParamInfo<bool>& info) { return info.param ? "Pooled" : "Plain"; }

// Reports its destruction through a counter that the test owns, so the counter must outlive the
// buffer. It increments rather than sets a flag: a second destruction would show as 2.
class SdCountedBuffer : public KZVF::HWVideoBuffer {
 public:
  explicit SdCountedBuffer(int* deleted) : _deleted(deleted) {}
  ~SdCountedBuffer() override { ++*_deleted; }

 private:
  int* _deleted;
};

// A default description already carries one CSRC entry of 0, hence csrc:0 here; with an emptied
// list the whole field disappears from the text.
const std::string kSdDefaultBase = "{type:-1,pts_ms:0,pts_ns:0,dts:0,ssrc:0,csrc:0,txTs:0,rxTs:0,dbTs:0,prob:0,session:0}";
const std::string kSdDefaultVideo =
    "{seq:0,w:0,h:0,orig_w:0,orig_h:0,sarW:1,sarH:1,rotation:0,renderCount:0,fmt:0,IDR:0,probe:0}";

}  // namespace

TEST(SampleDesc, TextsOfDescriptions) {
  MESampleParam filled;
  // The extremes show signedness in the text: the 64-bit maximum must print as
  // 18446744073709551615 and the ssrc as 4294967295 rather than -1, while dts and session keep
  // their minus sign.
  filled.type = 96;
  filled.pts_ms = std::numeric_limits<uint64_t>::max();
  filled.pts_ns = 999999;
  filled.dts = -5;
  filled.ssrc = 0xFFFFFFFFu;
  filled.csrc = {7, 8};
  filled.txTs = 1;
  filled.rxTs = 2;
  filled.dbTs = 3;
  filled.prob = true;
  filled.session = -1;

  MESampleParam noCsrc;
  noCsrc.csrc.clear();

  VideoSampleParam video;
  video.w = 0x8500;  // the capture marker shows as the raw unsigned value
  video.h = 720;
  // The video part prints these two again under other labels: dbTs 42 appears as IDR:42 and prob
  // as probe:1, next to the base part's dbTs:42 and prob:1.
  video.dbTs = 42;
  video.prob = true;
  video.fmt = KZME::kPixelFormatI420;

  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  } cases[] = {
      {"default base", MESampleParam().toString(), kSdDefaultBase},
      {"empty csrc", noCsrc.toString(),
       "{type:-1,pts_ms:0,pts_ns:0,dts:0,ssrc:0,txTs:0,rxTs:0,dbTs:0,prob:0,session:0}"},
      {"filled base, first csrc only", filled.toString(),
       "{type:96,pts_ms:18446744073709551615,pts_ns:999999,dts:-5,ssrc:4294967295,csrc:7,txTs:1,rxTs:2,dbTs:3,"
       "prob:1,session:-1}"},
      {"default video", VideoSampleParam().toString(), kSdDefaultBase + kSdDefaultVideo},
      {"hardware video uses the video text", KZVF::HWVideoBufferParam().toString(), kSdDefaultBase + kSdDefaultVideo},
      {"audio uses the base text", AudioSampleParam().toString(), kSdDefaultBase},
      {"video IDR and probe", video.toString(),
       "{type:-1,pts_ms:0,pts_ns:0,dts:0,ssrc:0,csrc:0,txTs:0,rxTs:0,dbTs:42,prob:1,session:0}"
       "{seq:0,w:34048,h:720,orig_w:0,orig_h:0,sarW:1,sarH:1,rotation:0,renderCount:0,fmt:6,IDR:42,probe:1}"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.text, c.expected) << c.name;
}

// Keys 0 to 3 have names. 4 is the first value past the end and -1 the first before the start;
// both must give the placeholder rather than read outside a table.
TEST(SampleDesc, SourceKeyNames) {
  const struct {
    int32_t key;
    const char* name;
  } cases[] = {{0, "default"}, {1, "mediafile"}, {2, "content"}, {3, "exstream"},
               {4, "[bad]"},   {-1, "[bad]"},    {100, "[bad]"}};
  for (const auto& c : cases) EXPECT_STREQ(KZME::sourceKeyName(c.key), c.name) << c.key;
}

TEST(SampleDesc, AudioDefaults) {
  const AudioSampleParam audio;
  EXPECT_EQ(audio.format.formatType, uint32_t(PCM_FORMAT_PCM));
  EXPECT_EQ(audio.format.sampleRate, 0u);
  EXPECT_EQ(audio.format.numChannels, 1u);
  EXPECT_EQ(audio.format.channelMask, 0x4u);
  EXPECT_EQ(audio.format.bitsPerSample, 16u);
  EXPECT_EQ(audio.format.containerSize, 16u);
  EXPECT_EQ(audio.audioFlag, 1);
  EXPECT_EQ(audio.vad, -1);
  EXPECT_EQ(audio.auxIndex, -1);
}

TEST_P(SampleDescTest, MakersPlaceTheirDescription) {
  // The two "from" makers capture these sources by reference, so they are declared before the case
  // table and outlive it.
  const VideoSampleParam videoSource;
  const AudioSampleParam audioSource;
  using Maker = std::function<std::shared_ptr<KZPLAT::Sample>(uint32_t)>;
  struct Case {
    const char* name;
    Maker make;
    // A lower bound only: the test accepts a sample that reserves more room for its description
    // than the type needs.
    size_t paramSize;
    std::function<bool(KZPLAT::BaseSampleParam*)> isExpectedType;
  };
  const std::vector<Case> cases = {
      {"bare", [](uint32_t n) { return KZME::createSample(n); }, sizeof(KZPLAT::BaseSampleParam),
       [](KZPLAT::BaseSampleParam* p) { return dynamic_cast<MESampleParam*>(p) == nullptr; }},
      {"video", [](uint32_t n) { return KZME::createVideoSample(n); }, sizeof(VideoSampleParam),
       [](KZPLAT::BaseSampleParam* p) {
         // The hardware description derives from the video one, so the first cast alone would also
         // accept it; the second proves that the plain maker placed the base type.
         return dynamic_cast<VideoSampleParam*>(p) && !dynamic_cast<KZVF::HWVideoBufferParam*>(p);
       }},
      {"video unpooled", [](uint32_t n) { return KZME::createVideoSampleUnpooled(n); }, sizeof(VideoSampleParam),
       [](KZPLAT::BaseSampleParam* p) { return dynamic_cast<VideoSampleParam*>(p) != nullptr; }},
      {"hardware video", [](uint32_t n) { return KZME::createHWVideoSample(n); }, sizeof(KZVF::HWVideoBufferParam),
       [](KZPLAT::BaseSampleParam* p) { return dynamic_cast<KZVF::HWVideoBufferParam*>(p) != nullptr; }},
      {"video from", [&](uint32_t n) { return KZME::createVideoSampleFrom(n, &videoSource); },
       sizeof(VideoSampleParam),
       [](KZPLAT::BaseSampleParam* p) { return dynamic_cast<VideoSampleParam*>(p) != nullptr; }},
      {"audio", [](uint32_t n) { return KZME::createAudioSample(n); }, sizeof(AudioSampleParam),
       [](KZPLAT::BaseSampleParam* p) { return dynamic_cast<AudioSampleParam*>(p) != nullptr; }},
      {"audio from", [&](uint32_t n) { return KZME::createAudioSampleFrom(n, &audioSource); },
       sizeof(AudioSampleParam),
       [](KZPLAT::BaseSampleParam* p) { return dynamic_cast<AudioSampleParam*>(p) != nullptr; }},
  };
  for (const Case& c : cases) {
    // Each maker must cope with no payload at all, a small one and one of 102400 bytes. Capacity
    // may exceed the request, but the used size starts at 0.
    for (uint32_t size : {0u, 1500u, 100u * 1024u}) {
      auto sample = c.make(size);
      ASSERT_TRUE(sample) << c.name << " " << size;
      EXPECT_GE(sample->getParamSize(), c.paramSize) << c.name;
      EXPECT_GE(sample->getSize(), size) << c.name;
      EXPECT_EQ(sample->getUsedSize(), 0u) << c.name;
      ASSERT_NE(sample->getParam(), nullptr) << c.name;
      EXPECT_TRUE(c.isExpectedType(sample->getParam())) << c.name;
    }
  }
  // Beyond what any buffer may hold: no sample, no abort.
  EXPECT_FALSE(KZME::createVideoSample(0x7F80000));
  // 0x7F80000 is 133693440 bytes. Both the pooled and the unpooled maker must answer with an empty
  // pointer, which callers have to test for.
  EXPECT_FALSE(KZME::createVideoSampleUnpooled(0x7F80000));
}

TEST_P(SampleDescTest, CopiesShareTheAnalysisRecord) {
  auto source = KZME::createVideoSample(64);
  ASSERT_TRUE(source);
  auto* sourceParam = source->getParam<VideoSampleParam>();
  sourceParam->type = 100;
  sourceParam->pts_ms = 123456789;
  sourceParam->csrc = {1, 2, 3};
  sourceParam->w = 1280;
  sourceParam->h = 720;
  sourceParam->staticImageId = 9;
  sourceParam->aiParam = std::make_shared<KZME::AIParam>();
  sourceParam->aiParam->type = 1;
  sourceParam->aiParam->faces.push_back(KZME::AIFaceRect{-1, 0, 0, 10000, 10000});
  // Watches the record without holding it, so expiry shows exactly when the last description lets
  // go.
  std::weak_ptr<KZME::AIParam> record = sourceParam->aiParam;

  // The copy's capacity comes from the argument, 16, and not from the source's 64.
  auto copy = KZME::createVideoSampleFrom(16, sourceParam);
  ASSERT_TRUE(copy);
  auto* copyParam = copy->getParam<VideoSampleParam>();
  EXPECT_EQ(copyParam->toString(), sourceParam->toString());
  // The text shows just the first CSRC, 1 of {1, 2, 3}, so the full list needs its own comparison,
  // as do the image id and the record, which the text leaves out.
  EXPECT_EQ(copyParam->csrc, sourceParam->csrc);
  EXPECT_EQ(copyParam->staticImageId, 9u);
  EXPECT_EQ(copyParam->aiParam.get(), sourceParam->aiParam.get());
  EXPECT_EQ(copy->getUsedSize(), 0u);  // the description only, never the payload

  // From here sourceParam dangles, since it pointed into the released sample; only copyParam may
  // be used.
  source.reset();
  KZPLAT::SharedPool::getInstance().trim();  // a pooled description goes with its buffer
  ASSERT_FALSE(record.expired());
  EXPECT_EQ(copyParam->aiParam->faces.size(), 1u);
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(copyParam->aiParam->faces[0], (KZME::AIFaceRect{-1, 0, 0, 10000, 10000}));

  copy.reset();
  KZPLAT::SharedPool::getInstance().trim();
  EXPECT_TRUE(record.expired());
}

// The values set here differ from the defaults, so a field the copy forgot would show: vad, for
// example, would read -1 instead of 1.
TEST_P(SampleDescTest, AudioCopyKeepsEveryField) {
  AudioSampleParam source;
  source.format = {PCM_FORMAT_IEEE_FLOAT, 48000, 2, 0x3, 32, 32};
  source.csrc = {5};
  source.oriSeq = 65535;
  source.vad = 1;
  source.energy = 77;
  source.primaryLength = 120;
  source.auxIndex = 2;
  source.isRdt = 1;
  source.deviceChannel = 3;
  auto copy = KZME::createAudioSampleFrom(960, &source);
  ASSERT_TRUE(copy);
  const auto* p = copy->getParam<AudioSampleParam>();
  EXPECT_TRUE(PcmFormat_Equal(&p->format, &source.format));
  EXPECT_EQ(p->csrc, source.csrc);
  EXPECT_EQ(p->oriSeq, 65535);
  EXPECT_EQ(p->vad, 1);
  EXPECT_EQ(p->energy, 77u);
  EXPECT_EQ(p->primaryLength, 120u);
  EXPECT_EQ(p->auxIndex, 2);
  EXPECT_EQ(p->isRdt, 1);
  EXPECT_EQ(p->deviceChannel, 3u);
}

// The hardware buffer has one owner: the description of the sample it was
// put in. Copies of the frame's description never take it along, and a
// released frame lets go of its buffer and analysis record at once, pool or
// no pool.
TEST_P(SampleDescTest, HardwareBufferFreedWithItsFrame) {
  // Declared outside the inner scope because the buffer writes to it while the frame is being
  // destroyed.
  int deleted = 0;
  std::weak_ptr<KZME::AIParam> record;
  {
    auto frame = KZME::createHWVideoSample(0);
    ASSERT_TRUE(frame);
    auto* hw = frame->getParam<KZVF::HWVideoBufferParam>();
    hw->fmt = KZME::kPixelFormatHWBuffer;
    hw->hwBuffer = std::make_unique<SdCountedBuffer>(&deleted);
    // Passing the hardware description as a video source copies its video part: the format comes
    // across, the buffer does not.
    auto plain = KZME::createVideoSampleFrom(0, hw);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->getParam<VideoSampleParam>()->fmt, KZME::kPixelFormatHWBuffer);
    EXPECT_FALSE(dynamic_cast<KZVF::HWVideoBufferParam*>(plain->getParam()));
    // Dropped before the record is attached, so the frame is the record's sole owner, and the
    // count of 0 below also proves that losing the copy freed nothing.
    plain.reset();
    hw->aiParam = std::make_shared<KZME::AIParam>();
    record = hw->aiParam;
    EXPECT_EQ(deleted, 0);
  }
  // No trim or clear comes before these checks, unlike in the shared record test: the release
  // itself must free both, even when the pool keeps the memory.
  EXPECT_EQ(deleted, 1);
  EXPECT_TRUE(record.expired());

  // A null buffer is fine.
  auto empty = KZME::createHWVideoSample(0);
  ASSERT_TRUE(empty);
  empty.reset();
  KZPLAT::SharedPool::getInstance().clear();
  // Still 1 after the pool has been emptied, so the buffer was not destroyed a second time with
  // the pooled memory.
  EXPECT_EQ(deleted, 1);

  static_assert(!std::is_copy_constructible<KZVF::HWVideoBufferParam>::value, "one owner per hardware buffer");
  static_assert(!std::is_copy_assignable<KZVF::HWVideoBufferParam>::value, "one owner per hardware buffer");
}

// The outcome depends on the build. With NDEBUG the assertion is compiled out and the makers
// return an empty pointer; otherwise the process aborts, and the death test matches the
// assertion's text on stderr.
TEST(SampleDesc, NullSourceIsRefused) {
#ifdef NDEBUG
  EXPECT_FALSE(KZME::createVideoSampleFrom(100, nullptr));
  EXPECT_FALSE(KZME::createAudioSampleFrom(100, nullptr));
#else
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  EXPECT_DEATH(KZME::createVideoSampleFrom(100, nullptr), "sourceParam != NULL");
  EXPECT_DEATH(KZME::createAudioSampleFrom(100, nullptr), "sourceParam != NULL");
#endif
}

// Fifteen is the most that the four-bit CSRC count of an RTP header can express. The sixteenth
// push reports false and leaves the list as it was: size 15, last entry 14, and a sum of 0 to 14,
// which is 105.
TEST(SampleDesc, CsrcListHoldsAtMostFifteen) {
  KZME::CsrcList list;
  EXPECT_TRUE(list.empty());
  for (uint32_t i = 0; i < 15; ++i) EXPECT_TRUE(list.push_back(i));
  EXPECT_FALSE(list.push_back(15));
  EXPECT_EQ(list.size(), 15u);
  EXPECT_EQ(list.back(), 14u);
  uint32_t sum = 0;
  for (uint32_t v : list) sum += v;
  EXPECT_EQ(sum, 105u);
}

// Bool() yields false and then true, so each TEST_P above runs as Plain and as Pooled.
INSTANTIATE_TEST_SUITE_P(SampleDesc, SampleDescTest, ::testing::Bool(), sdPoolName);
