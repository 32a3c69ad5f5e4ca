// The hardware decoder over a scripted Media SDK session and a renderer with
// a system-memory allocator: the values it opens with, its reactions to the
// SDK's statuses, the key-frame gate, the bitstream buffer's bound, the delay
// report and the surface locks; and once over the real libmfx, which has no
// hardware here.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kzplat/src/LogCapture.h"
#include "kzplat/tests/TestSupport.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/src/Video/IntelDecoder.h"
#include "media_engine/tests/FakeMfxSession.h"

namespace {

using KZPLAT::test::waitUntil;
using mfxtest::FakeDxvaRenderer;
using mfxtest::FakeMfxSession;

// Each access unit carries this value, and RecordingStage::onRequestIDR expects it back, so a
// key-frame request for any other stream fails the test.
constexpr uint32_t kStreamSsrc = 0x1234;

// An access unit whose first NAL unit is an IDR slice (or a VPS for H.265)
// when `key`, else a non-IDR slice; `size` bytes in all.
std::shared_ptr<KZPLAT::Sample> accessUnit(bool key, uint64_t pts, size_t size = 64, bool hevc = false,
                                           uint16_t rotation = 0) {
  // The filler holds no zero byte, so the start code written at the front stays the only one in
  // the sample. `size` is not checked: it must be at least 5, or 6 for H.265, for the header bytes
  // below.
  std::vector<uint8_t> bytes(size, 0x5A);
  bytes[0] = 0;
  bytes[1] = 0;
  bytes[2] = 0;
  bytes[3] = 1;
  if (hevc) {
    // H.265 keeps the NAL type in the six bits above the lowest one: 0x40 >> 1 is 32 and 0x02 >> 1
    // is 1.
    bytes[4] = key ? 0x40 : 0x02;  // VPS (32) or TRAIL_R (1)
    bytes[5] = 0x01;
  } else {
    // H.264 keeps the NAL type in the low five bits: 0x65 & 0x1F is 5, an IDR slice, and 0x41 &
    // 0x1F is 1, a non-IDR slice.
    bytes[4] = key ? 0x65 : 0x41;
  }
  auto sample = std::make_shared<KZPLAT::Sample>(uint32_t(size), uint32_t(sizeof(KZME::VideoSampleParam)), 0);
  auto* param = sample->emplaceParam<KZME::VideoSampleParam>();
  param->ssrc = kStreamSsrc;
  param->pts_ms = pts;
  param->rotation = rotation;
  sample->writeData(bytes.data(), uint32_t(bytes.size()));
  return sample;
}

// Counts what the decoder reports. The counters are atomic and the delays sit behind a mutex, so a
// test can read them while a callback runs on another thread.
class RecordingStage : public KZVF::AsyncVideoDecoderCallback {
 public:
  void onDecodedData(std::shared_ptr<KZPLAT::Sample>) override {}
  void onDecodedDataReady(void*) override { ++ready; }
  void onRequestIDR(uint32_t ssrc) override {
    EXPECT_EQ(ssrc, kStreamSsrc);
    ++idrRequests;
  }
  void onDataAvailableWithoutRender(void*) override {}
  void getInputStatus(KZVF::DecoderInputStatus* out) override { out->lastInputPtsMs = lastInputPts.load(); }
  // Asking changes the answer, since each query is counted: with `startedFor` at 120, queries 1 to
  // 120 say started and the 121st says stopped. The default of 1 << 30 is far beyond what a test
  // asks.
  bool isProcessorStarted() override { return ++startedQueries <= startedFor.load(); }
  void onDecoderDelay(int delayMs) override {
    std::lock_guard<std::mutex> lock(_mutex);
    _delays.push_back(delayMs);
  }
  std::vector<int> delays() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _delays;
  }

  std::atomic<int> ready{0};
  std::atomic<int> idrRequests{0};
  std::atomic<uint64_t> lastInputPts{0};
  std::atomic<int> startedQueries{0};
  std::atomic<int> startedFor{1 << 30};

 private:
  std::mutex _mutex;
  std::vector<int> _delays;
};

// One decoder on a fake session and renderer, with the stage's callback.
struct DecoderRig {
  explicit DecoderRig(int payloadType = 105) {
    KZVF::VideoDecoderParameter param;
    param.width = 1280;
    param.height = 720;
    param.payloadType = payloadType;
    // The session passes to the decoder here, and `session` stays behind as a plain pointer for
    // scripting and inspection. It may be used only while the decoder lives.
    decoder.reset(new KZVF::IntelDecoder(param, &renderer, std::unique_ptr<KZVF::IMfxSession>(session)));
    decoder->setCallback(&stage);
  }
  ~DecoderRig() {
    // Detaches the stage before any member is destroyed. The check covers a test that has already
    // reset the decoder.
    if (decoder) decoder->setCallback(nullptr);
  }
  // 'K' a key frame, 'P' a non-key frame; pts 100 ms apart from `firstPts`.
  void feed(const std::string& frames, uint64_t firstPts = 1000) {
    // Only 'K' makes a key frame; any other character gives a non-key one. "KPPK" is sent with the
    // times 1000, 1100, 1200 and 1300. Each call starts at `firstPts` again, so two calls with the
    // default repeat the same times.
    for (char kind : frames) {
      decoder->decode(accessUnit(kind == 'K', firstPts));
      firstPts += 100;
    }
  }
  bool waitForRenders(size_t count) {
    // Succeeds at `count` or more, and at once for 0. A test that needs the exact number must
    // compare renderCount() itself afterwards.
    return waitUntil([&] { return renderer.renderCount() >= count; });
  }

  KZPLAT::LogCapture logs;
  FakeDxvaRenderer renderer;
  FakeMfxSession* session = new FakeMfxSession;  // owned by the decoder
  RecordingStage stage;
  // Declared last and so destroyed first, while the renderer and stage it was given pointers to
  // still exist.
  std::unique_ptr<KZVF::IntelDecoder> decoder;
};

TEST(IntelDecoderTest, OpensWithTheStreamsMediaSdkValues) {
  struct OpenCase {
    int payloadType;
    mfxU16 width, height;
    mfxU32 codec;
    const char* openLine;
    bool plugin;
    mfxU16 asyncDepth;
  };
  const OpenCase cases[] = {
      {98, 1920, 1080, MFX_CODEC_HEVC, "IntelDecoder open decoder HEVC", true, 3},
      {105, 640, 360, MFX_CODEC_AVC, "IntelDecoder open decoder SVC", false, 2},
  };
  const uint8_t hevcPlugin[16] = {0x33, 0xA6, 0x1C, 0x0B, 0x4C, 0x27, 0x45, 0x4C,
                                  0xA8, 0xD8, 0x5D, 0xDE, 0x75, 0x7C, 0x6F, 0x8E};
  for (const OpenCase& c : cases) {
    SCOPED_TRACE(c.payloadType);
    // A new rig for each case starts the session's call counts and plugin list from nothing.
    DecoderRig rig(c.payloadType);
    // The picture size has to be in place before the decode call below, because the first key
    // frame is what opens the decoder.
    rig.session->width = c.width;
    rig.session->height = c.height;
    rig.decoder->decode(accessUnit(true, 1000, 64, c.payloadType == 98));
    ASSERT_TRUE(rig.waitForRenders(1));

    // Exactly one session init is required before index 0 is read; the plugin list below is
    // guarded in the same way.
    ASSERT_EQ(rig.session->initImpls.size(), 1u);
    EXPECT_EQ(rig.session->initImpls[0], mfxIMPL(0x202));
    EXPECT_EQ(rig.session->priority, MFX_PRIORITY_HIGH);
    EXPECT_TRUE(rig.logs.contains(c.openLine));
    ASSERT_EQ(rig.session->loadedPlugins.size(), c.plugin ? 1u : 0u);
    if (c.plugin) {
      EXPECT_EQ(0, memcmp(rig.session->loadedPlugins[0].Data, hevcPlugin, 16));
    }
    const mfxVideoParam& init = rig.session->lastInitParam;
    EXPECT_EQ(init.mfx.CodecId, c.codec);
    EXPECT_EQ(init.AsyncDepth, c.asyncDepth);
    EXPECT_EQ(init.mfx.DecodedOrder, 1);
    EXPECT_EQ(init.IOPattern, MFX_IOPATTERN_OUT_VIDEO_MEMORY);
    EXPECT_EQ(rig.session->lastDataFlag, MFX_BITSTREAM_COMPLETE_FRAME);
    // Four suggested surfaces and three more, for the decoder's target.
    EXPECT_EQ(rig.renderer.allocator.lastRequest.NumFrameSuggested, 7);
    // Tests a single bit, so the request may carry other memory type bits as well.
    EXPECT_TRUE(rig.renderer.allocator.lastRequest.Type & MFX_MEMTYPE_DXVA2_DECODER_TARGET);

    // Closed explicitly, because the unload can only be counted while the session exists, and the
    // session goes with the decoder.
    rig.decoder->closeDecoder();
    EXPECT_EQ(rig.session->count("unloadPlugin"), c.plugin ? 1 : 0);
  }
}

TEST(IntelDecoderTest, DecodesDrawsAndReleasesEverySurface) {
  DecoderRig rig;
  rig.decoder->decode(accessUnit(true, 1000, 64, false, 90));
  // Eleven non-key frames at 1100 to 2100 follow the key frame at 1000, which makes the twelve
  // pictures waited for.
  for (int i = 1; i < 12; ++i) rig.decoder->decode(accessUnit(false, 1000 + 100 * i, 64, false, 90));
  ASSERT_TRUE(rig.waitForRenders(12));  // 10 fps: no reserve held back

  for (const KZME::VideoCaptureFrame& request : rig.renderer.rendered()) {
    EXPECT_EQ(request.memoryKind, 2);
    EXPECT_EQ(request.rotation, 90);
    ASSERT_NE(request.plane0, nullptr);
    // plane0 carries the address of the SDK surface, not of pixels, which is why the cast gives
    // access to the picture's crop size.
    EXPECT_EQ(static_cast<mfxFrameSurface1*>(request.plane0)->Info.CropW, 1280);
  }
  EXPECT_GT(rig.stage.ready.load(), 0);
  EXPECT_EQ(rig.stage.idrRequests.load(), 0);
  // Polled, because a surface may be unlocked a little after the render that was just counted.
  // Every lock must be zero in the same pass.
  ASSERT_TRUE(waitUntil([&] {
    for (uint16_t lock : rig.decoder->renderLocks()) {
      if (lock != 0) return false;
    }
    return true;
  }));
  EXPECT_FALSE(rig.logs.contains("render lock is 0"));

  // A second close finds nothing to release.
  rig.decoder->closeDecoder();
  // Both counts are taken after the first close, so the comparison holds whatever number of calls
  // that close needed.
  const int decodeCloses = rig.session->count("decodeClose");
  const int frees = rig.renderer.allocator.frees;
  rig.decoder->closeDecoder();
  EXPECT_EQ(rig.session->count("decodeClose"), decodeCloses);
  EXPECT_EQ(rig.renderer.allocator.frees, frees);
  EXPECT_EQ(rig.decoder->deviceState(), 0);
}

struct ReactionCase {
  const char* name;
  // Runs on the finished rig before its first frame, so the scripted statuses also cover the
  // opening of the decoder.
  std::function<void(DecoderRig&)> script;
  std::string frames;
  int idrRequests;
  // 1 means the decoder was opened once and stayed open or was never reopened; 2 means it was
  // closed and opened again on a later input or restart.
  int sessionInits;
  int decodeCloses;  // before the decoder goes
  size_t renders;
  const char* logLine;
};

TEST(IntelDecoderTest, ReactsToTheMediaSdkStatuses) {
  // Statuses in `script` are used up one per call, after which the session's defaults answer. A
  // status in `defaults` therefore models a lasting condition. In the device-lost row, K meets the
  // error, the first P closes, the second P reopens and the last K gives the one render.
  const ReactionCase cases[] = {
      {"busy beyond 50 times is a device failure: close, reopen, ask for a key frame",
       [](DecoderRig& rig) { rig.session->script["decodeFrameAsync"].assign(51, MFX_WRN_DEVICE_BUSY); }, "KPPK", 2, 2,
       1, 1, "too many BUSY|EXECUTION errors, treat as device failure.busy=51, inExe=0."},
      {"in execution beyond 50 times is a device failure",
       [](DecoderRig& rig) { rig.session->script["decodeFrameAsync"].assign(51, MFX_WRN_IN_EXECUTION); }, "KPPK", 2, 2,
       1, 1, "too many BUSY|EXECUTION errors, treat as device failure.busy=0, inExe=51."},
      {"device lost: the next input closes, the one after reopens and asks for a key frame",
       [](DecoderRig& rig) { rig.session->script["decodeFrameAsync"] = {MFX_ERR_DEVICE_LOST}; }, "KPPK", 2, 2, 1, 1,
       "IntelDecoder: meet device issue -13, should reset device"},
      {"incompatible parameters restart from the buffered data without a key-frame request",
       [](DecoderRig& rig) { rig.session->script["decodeFrameAsync"] = {MFX_ERR_INCOMPATIBLE_VIDEO_PARAM}; }, "K", 0, 2,
       1, 1, "IntelDecoder: restart decoder"},
      {"invalid parameters ask for a key frame",
       [](DecoderRig& rig) {
         // The first call succeeds and yields the row's single render; the second fails and yields
         // its single key-frame request.
         rig.session->script["decodeFrameAsync"] = {MFX_ERR_NONE, MFX_ERR_INVALID_VIDEO_PARAM};
       },
       "KP", 1, 1, 0, 1, "decode error MFX_ERR_INVALID_VIDEO_PARAM. request I frame."},
      {"a corrupted picture is dropped, complete-frame mode ends, non-key frames wait for a key frame",
       [](DecoderRig& rig) { rig.session->corruption = {MFX_CORRUPTION_MAJOR}; }, "KPK", 2, 1, 0, 1,
       "IntelDecoder: frame corrupted, turn off _completeFrameMode. corrupted=2"},
      {"an undecodable header discards the buffer and waits for the next input",
       [](DecoderRig& rig) { rig.session->script["decodeHeader"] = {MFX_ERR_UNDEFINED_BEHAVIOR}; }, "KK", 0, 1, 0, 1,
       "IntelDecoder config decoder  dec header failed, discard current data, the 4th byte 65"},
      {"no free surface until the processor stops",
       [](DecoderRig& rig) {
         rig.session->holdSurfaces = true;
         // The three surfaces the decoder adds for itself are then the whole pool, so with
         // surfaces held only three of the five frames can be drawn.
         rig.session->suggestedSurfaces = 0;  // a pool of three
         // Set above the 100 tries named in the expected log line, so that the line is written
         // before the stage reports itself stopped and the wait can end.
         rig.stage.startedFor = 120;
       },
       "KPPPP", 0, 1, 0, 3, "IntelDecoder: try get surface 100 times, still not get it, it may cause freeze"},
      {"a device that never takes the data is treated as failed",
       [](DecoderRig& rig) { rig.session->defaults["decodeFrameAsync"] = MFX_WRN_VIDEO_PARAM_CHANGED; }, "KP", 0, 1, 1,
       0, "IntelDecoder: 101 decode calls took no data, treat as device failure. last status 3"},
      {"a stream starting with non-key frames asks for a key frame for each", [](DecoderRig&) {}, "PPPK", 3, 1, 0, 1,
       "IntelDecoder:requestIFrame"},
  };
  for (const ReactionCase& c : cases) {
    SCOPED_TRACE(c.name);
    DecoderRig rig;
    c.script(rig);
    rig.feed(c.frames);
    ASSERT_TRUE(rig.waitForRenders(c.renders));
    // The requests, inits and closes are read without waiting, so they count on decode() having
    // made them before it returns. Only rendering is waited for.
    EXPECT_EQ(rig.stage.idrRequests.load(), c.idrRequests);
    EXPECT_EQ(int(rig.session->initImpls.size()), c.sessionInits);
    EXPECT_EQ(rig.session->count("decodeClose"), c.decodeCloses);
    EXPECT_TRUE(rig.logs.contains(c.logLine));
    // The wait above accepts more renders than asked for; this rules out extra ones, such as a
    // corrupted picture being drawn.
    EXPECT_EQ(rig.renderer.renderCount(), c.renders);
    // Every status in the table is recoverable, unlike the failed surface allocation tested
    // further down, which makes the decoder refuse all later input.
    EXPECT_TRUE(rig.decoder->isUsable());
  }
}

TEST(IntelDecoderTest, CorruptionTurnsCompleteFrameModeOff) {
  DecoderRig rig;
  // One entry corrupts one picture. The first frame is still submitted in complete-frame mode, as
  // its corruption shows only in the result; the second is the first to go out with the flag
  // cleared.
  rig.session->corruption = {MFX_CORRUPTION_REFERENCE_FRAME};
  rig.feed("K");
  EXPECT_EQ(rig.session->lastDataFlag, MFX_BITSTREAM_COMPLETE_FRAME);
  rig.feed("K");
  EXPECT_EQ(rig.session->lastDataFlag, 0);
  EXPECT_EQ(rig.stage.idrRequests.load(), 1);
}

TEST(IntelDecoderTest, FrameBeyondTheBitstreamBufferDropsTheBufferedData) {
  DecoderRig rig;
  rig.session->defaults["decodeFrameAsync"] = MFX_ERR_MORE_DATA;
  rig.session->consumeOnMoreData = false;  // the data stays buffered
  rig.decoder->decode(accessUnit(true, 1000, 1500000));
  // 1,500,000 + 1,000,000 bytes would be 2,500,000, more than the 2,088,960 available. The
  // buffered data is dropped along with this frame, and a key frame is requested.
  rig.decoder->decode(accessUnit(false, 1100, 1000000));  // does not fit behind it
  EXPECT_TRUE(rig.logs.contains("does not fit the bitstream buffer (1500000 of 2088960 bytes used)"));
  EXPECT_EQ(rig.stage.idrRequests.load(), 1);
  // This frame of 64 bytes would fit easily. It is refused because its reference data went with
  // the buffer, so only a key frame can start decoding again.
  rig.decoder->decode(accessUnit(false, 1200));
  EXPECT_EQ(rig.stage.idrRequests.load(), 2);  // waits for a key frame

  rig.session->defaults["decodeFrameAsync"] = MFX_ERR_NONE;
  // The bound is inclusive: a frame of exactly the buffer's size is taken, while the one a byte
  // larger below is refused even with nothing else buffered.
  rig.decoder->decode(accessUnit(true, 1300, KZVF::IntelDecoder::kBitstreamBytes));  // fills the buffer exactly
  EXPECT_TRUE(rig.waitForRenders(1));
  rig.decoder->decode(accessUnit(true, 1400, KZVF::IntelDecoder::kBitstreamBytes + 1));
  EXPECT_EQ(rig.logs.count("does not fit the bitstream buffer"), 2u);
  EXPECT_TRUE(rig.decoder->isUsable());
}

TEST(IntelDecoderTest, NonIntelAdapterDropsEveryFrame) {
  DecoderRig rig;
  // The adapter is checked before the session is touched: each of the three frames logs one
  // refusal and no session init takes place.
  rig.renderer.intelAdapter = false;
  rig.feed("KPK");
  EXPECT_EQ(rig.logs.count("IntelDecoder decode : d3d device is not ready!"), 3u);
  EXPECT_TRUE(rig.session->initImpls.empty());
  EXPECT_EQ(rig.renderer.renderCount(), 0u);
}

TEST(IntelDecoderTest, ReportsTheDecoderDelayAfterFifteenPictures) {
  DecoderRig rig;
  // Every picture shows the same time and the newest input is 120 ms ahead.
  rig.stage.lastInputPts = 5120;
  rig.decoder->decode(accessUnit(true, 5000));
  for (int i = 1; i < 20; ++i) rig.decoder->decode(accessUnit(false, 5000));
  ASSERT_TRUE(rig.waitForRenders(18));  // two stay as the scheduler's reserve
  // 120 ms and the scheduler's interval, kept at 33 ms for repeated times.
  EXPECT_EQ(rig.stage.delays(), std::vector<int>{153});
}

TEST(IntelDecoderTest, SecondDecoderForOneRendererRefusesInput) {
  DecoderRig rig;
  KZVF::VideoDecoderParameter param;
  param.payloadType = 105;
  // Kept as a plain pointer so the test can still look at the session after the second decoder has
  // taken ownership.
  auto* second = new FakeMfxSession;
  KZVF::IntelDecoder other(param, &rig.renderer, std::unique_ptr<KZVF::IMfxSession>(second));
  EXPECT_FALSE(other.isUsable());
  other.decode(accessUnit(true, 1000));
  other.decode(accessUnit(true, 1100));
  EXPECT_TRUE(second->initImpls.empty());
  // Two inputs were refused but only one line was written, so a refusing decoder does not fill the
  // log at frame rate.
  EXPECT_EQ(rig.logs.count("IntelDecoder: decoder is unusable, every input is refused"), 1u);

  rig.feed("K");  // the first decoder still owns the renderer
  EXPECT_TRUE(rig.waitForRenders(1));
}

TEST(IntelDecoderTest, FailedSurfaceAllocationRefusesLaterInput) {
  DecoderRig rig;
  rig.renderer.allocator.allocStatus = MFX_ERR_MEMORY_ALLOC;
  rig.feed("KKK");
  EXPECT_TRUE(rig.logs.contains("IntelDecoder: alloc surface failed, process ws="));
  EXPECT_FALSE(rig.decoder->isUsable());
  EXPECT_EQ(rig.logs.count("IntelDecoder: decoder is unusable, every input is refused"), 1u);
  // The second and third frames do not try the allocation again; one failure is final for this
  // decoder.
  EXPECT_EQ(rig.renderer.allocator.allocs, 1);
}

TEST(IntelDecoderTest, RealMediaSdkHasNoHardwareHere) {
  KZPLAT::LogCapture logs;
  FakeDxvaRenderer renderer;  // claims an Intel adapter
  RecordingStage stage;
  KZVF::VideoDecoderParameter param;
  param.payloadType = 105;
  {
    // Without a session argument the decoder works on the real libmfx. The renderer still reports
    // an Intel adapter, so the failure comes from opening and not from the adapter check.
    KZVF::IntelDecoder decoder(param, &renderer);
    decoder.setCallback(&stage);
    for (int i = 0; i < 4; ++i) decoder.decode(accessUnit(true, 1000 + 100 * i));
    EXPECT_TRUE(logs.contains("IntelDecoder decode : openDecoder failed. err="));
    EXPECT_EQ(renderer.renderCount(), 0u);
    decoder.setCallback(nullptr);
  }
  EXPECT_FALSE(KZVF::isHardwareMfxSessionAvailable());
  // The second call must agree with the first, whether or not the answer is remembered between
  // calls.
  EXPECT_FALSE(KZVF::isHardwareMfxSessionAvailable());
}

}  // namespace
