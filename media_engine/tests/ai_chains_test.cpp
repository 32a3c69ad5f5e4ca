// The four analysis chains of the local camera, fed through the real capture
// sink: registration, stop and delete, the frames each lets through (format
// conversion, tracking-size bypass, motion pacing and switches, one
// silence-sign photo per start), and where the face results go.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kzfd/src/FaceDetector.h"
#include "kzplat/src/Clock.h"
#include "kzplat/tests/TestSupport.h"
#include "media_engine/include/ChainFactory.h"
#include "media_engine/include/EngineConfig.h"
#include "media_engine/include/MESharedThreads.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/src/AI/AIFaceDetectProcChain.h"
#include "media_engine/src/AI/AIFaceTrackProcChain.h"
#include "media_engine/src/AI/AISilenceSignProcChain.h"
#include "media_engine/src/AI/AISilenceSignResult.h"
#include "media_engine/src/AI/AIVideoMotionProcChain.h"
#include "media_engine/src/DeviceProxy/VideoCaptureSink.h"
#include "media_engine/tests/AiChainTestSupport.h"

namespace {

// Every chain callback as a line; a closed prefix marks those that come
// while the test says none may.
class AiChainRecorder : public KZME::IAIVideoProcChainCallbacks {
 public:
  void onAIFaceDetectionResult(bool flag, const KZME::AIParam& result) override {
    add("detect " + std::to_string(flag) + " " + std::to_string(result.faces.size()));
  }
  void onAIFaceTrackResult(bool flag, const KZME::AIParam& result) override {
    add("track " + std::to_string(flag) + " " + std::to_string(result.faces.size()));
  }
  void onAIMotionDetectionResult(bool motion, int32_t luma, const std::shared_ptr<KZPLAT::Sample>&) override {
    add("motion " + std::to_string(motion) + " " + std::to_string(luma));
  }
  void onEVBiasChange(int32_t bias) override { add("evbias " + std::to_string(bias)); }
  void onEVBiasReset() override { add("evreset"); }
  void onVideoInputAbnormalDetected(bool frozen, bool pure) override {
    add("abnormal " + std::to_string(frozen) + " " + std::to_string(pure));
  }
  void onSilenceSignPhotoTaken() override { add("photo"); }
  void onSilenceSignResult(const KZSERVICE::AI_SilenceSignResult& result) override {
    add("sign " + std::to_string(result.last) + " " + result.imageId);
  }

  size_t count(const std::string& prefix) {
    std::lock_guard<std::mutex> guard(_lock);
    return size_t(std::count_if(_lines.begin(), _lines.end(),
                                [&](const std::string& line) { return line.rfind(prefix, 0) == 0; }));
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> guard(_lock);
    return _lines;
  }
  // From now on a line starting with `prefix` is late.
  void close(const std::string& prefix) {
    std::lock_guard<std::mutex> guard(_lock);
    _closed.push_back(prefix);
  }
  // The late lines so far; opens every prefix again.
  std::vector<std::string> takeLate() {
    std::lock_guard<std::mutex> guard(_lock);
    _closed.clear();
    std::vector<std::string> late;
    late.swap(_late);
    return late;
  }

 private:
  void add(const std::string& line) {
    std::lock_guard<std::mutex> guard(_lock);
    for (const std::string& prefix : _closed) {
      if (line.rfind(prefix, 0) == 0) _late.push_back(line);
    }
    _lines.push_back(line);
  }
  std::mutex _lock;
  std::vector<std::string> _lines;
  std::vector<std::string> _closed;
  std::vector<std::string> _late;
};

// The service side of the sink: registration needs one.
class AiChainSource : public KZME::IVideoCaptureSourceCallback {
 public:
  void onVideoSourceRequested(const std::string&, int32_t, uint32_t, uint32_t, float) override {}
  void onVideoSourceReleased(const std::string&, int32_t) override {}
  void onVideoInputException(int32_t, bool) override {}
};

// Width of the last picture detected.
std::atomic<int> aiChainLastWidth{0};

// Counts the pictures it is given; finds one face in the middle of each.
class AiChainDetector : public KZFD::CFaceDector {
 public:
  explicit AiChainDetector(std::shared_ptr<std::atomic<int>> detections) : _detections(std::move(detections)) {}
  void detect(const unsigned char*, int width, int height, std::vector<KZFD::CFaceInfo>& faces) override {
    ++*_detections;
    aiChainLastWidth = width;
    KZFD::CFaceInfo face;
    face.x1 = float(width) / 4;
    face.y1 = float(height) / 4;
    face.x2 = float(width) / 2;
    face.y2 = float(height) / 2;
    faces.push_back(face);
  }
  void setMinFaceSize(int) override {}
  void setStride(int) override {}
  void setScaleFactor(float) override {}
  void setThresholds(const std::vector<float>&) override {}
  void setPreciseMode(bool) override {}

 private:
  std::shared_ptr<std::atomic<int>> _detections;
};

using aichaintest::AiChainProbe;

class AIChainsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The shared engine queue must outlive the process-wide capture sink.
    KZME::MESharedThreads::getInstance();
    _sink = KZME::getVideoCaptureSink(0, 0);
    ASSERT_NE(_sink, nullptr);
    _sink->setCallback(&_source);
    // Nothing listens on port 9: every request fails at once.
    KZME::EngineConfig::getInstance().setMatrixApplicationServer("http://127.0.0.1:9");
    KZME::EngineConfig::getInstance().setSecurityKey("chain-key");
    KZME::EngineConfig::getInstance().setSpecialResolutionPlatform(false);
  }
  void TearDown() override {
    _sink->setCallback(nullptr);
    KZME::EngineConfig::getInstance().setMatrixApplicationServer("");
    KZME::EngineConfig::getInstance().setSecurityKey("");
  }

  // A raw frame of the camera, `stepMs` after the previous one.
  void push(uint16_t width, uint16_t height, int32_t format = KZME::kPixelFormatI420, uint64_t stepMs = 1000) {
    _pts += stepMs;
    std::vector<uint8_t> bytes(size_t(width) * height * 3 / 2, 128);
    KZME::VideoCaptureFrame frame;
    frame.plane0 = bytes.data();
    frame.stride0 = width;
    frame.width = width;
    frame.height = height;
    frame.captureTime = _pts;
    frame.format = format;
    if (format == KZME::kPixelFormatI420) {
      frame.plane1 = bytes.data() + size_t(width) * height;
      frame.stride1 = width / 2;
      frame.plane2 = bytes.data() + size_t(width) * height * 5 / 4;
      frame.stride2 = width / 2;
    } else {
      frame.plane1 = bytes.data() + size_t(width) * height;
      frame.stride1 = width;
    }
    _sink->putFrame("cam", frame);
  }
  // The same as an engine sample of the given format (the sink converts raw
  // frames to I420 itself).
  void pushSample(uint16_t width, uint16_t height, int32_t format) {
    _pts += 1000;
    const uint32_t size = uint32_t(width) * height * 3 / 2;
    auto sample = KZME::createVideoSampleUnpooled(size);
    auto* param = sample->getParam<KZME::VideoSampleParam>();
    param->w = width;
    param->h = height;
    param->stride = width;
    param->fmt = format;
    param->pts_ms = _pts;
    std::vector<uint8_t> bytes(size, 128);
    sample->writeData(0, bytes.data(), size);
    _sink->putSample("cam", sample);
  }

  KZME::VideoCaptureSink* _sink = nullptr;
  AiChainSource _source;
  AiChainRecorder _recorder;
  uint64_t _pts = 1000000;
};

std::unique_ptr<KZAI::AIFaceDetectProcChain> makeDetectChain(KZME::IAIVideoProcChainCallbacks* callbacks,
                                                             std::shared_ptr<std::atomic<int>> detections) {
  return std::make_unique<KZAI::AIFaceDetectProcChain>(KZME::AIFaceDetectParam(), callbacks,
                                                       std::make_unique<AiChainDetector>(std::move(detections)));
}

TEST_F(AIChainsTest, FaceDetectionRunsBetweenStartAndStop) {
  auto detections = std::make_shared<std::atomic<int>>(0);
  auto chain = makeDetectChain(&_recorder, detections);
  push(640, 360);
  EXPECT_EQ(detections->load(), 0);  // not registered before start

  EXPECT_TRUE(chain->start());
  EXPECT_TRUE(chain->start());  // running: no second registration
  push(640, 360);
  ASSERT_TRUE(KZPLAT::test::waitUntil([&] { return detections->load() == 1; }));
  // Without a tracking companion the (unnamed) recognition reaches the host.
  ASSERT_TRUE(KZPLAT::test::waitUntil([&] { return _recorder.count("detect 1 1") == 1; }));
  // Any format the converter knows is detected as I420.
  pushSample(640, 360, KZME::kPixelFormatNV12);
  ASSERT_TRUE(KZPLAT::test::waitUntil([&] { return detections->load() == 2; }));

  EXPECT_TRUE(chain->stop());
  const int seen = detections->load();
  push(640, 360);
  EXPECT_FALSE(chain->stop());
  EXPECT_EQ(detections->load(), seen);

  // Started again, it detects again.
  EXPECT_TRUE(chain->start());
  push(640, 360);
  EXPECT_TRUE(KZPLAT::test::waitUntil([&] { return detections->load() == seen + 1; }));
  EXPECT_TRUE(chain->stop());
}

// What the sink must drop never reaches the stage, asserts or not.
TEST_F(AIChainsTest, FramesOutsideTheContractAreDropped) {
#ifdef NDEBUG
  auto detections = std::make_shared<std::atomic<int>>(0);
  auto chain = makeDetectChain(&_recorder, detections);
  aiChainLastWidth = 0;
  auto frame = KZME::createVideoSampleUnpooled(640 * 360 * 3 / 2);
  auto* param = frame->getParam<KZME::VideoSampleParam>();
  param->w = 640;
  param->h = 360;
  param->fmt = KZME::kPixelFormatI420;
  frame->setUsedSize(640 * 360 * 3 / 2);
  ASSERT_TRUE(chain->start());
  chain->onPutData("another_sourceId", frame);
  param->fmt = KZME::kPixelFormatHWBuffer;
  chain->onPutData(KZAI::AIFaceDetectProcChain::kSourceId, frame);
  param->fmt = KZME::kPixelFormatI420;
  param->h = 0;
  chain->onPutData(KZAI::AIFaceDetectProcChain::kSourceId, frame);
  // A short payload of another format is not converted past its end.
  param->h = 360;
  param->fmt = KZME::kPixelFormatRGB32;
  chain->onPutData(KZAI::AIFaceDetectProcChain::kSourceId, frame);
  // The one good frame, of another size: the stage takes frames in order,
  // so once it is detected every frame before it has been seen.
  auto good = KZME::createVideoSampleUnpooled(320 * 180 * 3 / 2);
  auto* goodParam = good->getParam<KZME::VideoSampleParam>();
  goodParam->w = 320;
  goodParam->h = 180;
  goodParam->fmt = KZME::kPixelFormatI420;
  good->setUsedSize(320 * 180 * 3 / 2);
  chain->onPutData(KZAI::AIFaceDetectProcChain::kSourceId, good);
  ASSERT_TRUE(KZPLAT::test::waitUntil([&] { return aiChainLastWidth.load() == 320; }));
  EXPECT_EQ(detections->load(), 1);
  EXPECT_TRUE(chain->stop());

  // Without callbacks a chain never starts.
  KZAI::AIFaceDetectProcChain orphan(KZME::AIFaceDetectParam(), nullptr,
                                     std::make_unique<AiChainDetector>(detections));
  EXPECT_FALSE(orphan.start());
  KZAI::AIVideoMotionProcChain motion(KZME::AIVideoMotionParam(), nullptr);
  EXPECT_FALSE(motion.start());
#else
  GTEST_SKIP() << "the contract is asserted in this build";
#endif
}

TEST_F(AIChainsTest, RecognitionGoesToTheCompanionAndTheSink) {
  AiChainProbe probe;
  ASSERT_TRUE(_sink->registerHandler("ai_chain_probe", &probe, 640, 360, 30.0f));
  auto detections = std::make_shared<std::atomic<int>>(0);
  auto detect = makeDetectChain(&_recorder, detections);
  KZAI::AIFaceTrackProcChain track(KZME::AIFaceTrackParam(), &_recorder);
  detect->setFaceTrackChain(&track);
  ASSERT_TRUE(track.start());
  ASSERT_TRUE(detect->start());
  // Frames until the sink attached a recognition result to one of them.
  ASSERT_TRUE(KZPLAT::test::waitUntil([&] {
    push(640, 360);
    for (const KZME::AIParam& record : probe.records()) {
      if (record.type == 0) return true;
    }
    return false;
  }));
  EXPECT_TRUE(detect->stop());
  EXPECT_TRUE(track.stop());
  EXPECT_EQ(_recorder.count("detect"), 0u);
  EXPECT_TRUE(_sink->unregisterHandler("ai_chain_probe"));
}

TEST_F(AIChainsTest, TrackingResamplesOnlyFramesOfAnotherSize) {
  KZAI::AIFaceTrackProcChain chain(KZME::AIFaceTrackParam(), &_recorder);
  EXPECT_FALSE(chain.stop());
  ASSERT_TRUE(chain.start());
  EXPECT_TRUE(chain.start());
  push(640, 360);
  EXPECT_EQ(chain.getResampleStatistics().inputCount, 0u);
  push(1280, 720);
  pushSample(320, 180, KZME::kPixelFormatNV12);
  EXPECT_EQ(chain.getResampleStatistics().inputCount, 2u);

  // A new tracking size moves the bypass with it.
  KZME::AIFaceTrackParam next;
  next.width = 1280;
  next.height = 720;
  chain.updateFaceTrackParam(next);
  push(1280, 720);
  EXPECT_EQ(chain.getResampleStatistics().inputCount, 2u);
  push(640, 360);
  EXPECT_EQ(chain.getResampleStatistics().inputCount, 3u);
  EXPECT_TRUE(chain.stop());
  EXPECT_FALSE(chain.stop());
}

TEST_F(AIChainsTest, MotionForwardsOneFrameASecondWhileASwitchIsOn) {
  KZPLAT::ManualClock clock;
  {
    KZAI::AIVideoMotionProcChain chain(KZME::AIVideoMotionParam(), &_recorder);
    ASSERT_TRUE(chain.start());
    EXPECT_TRUE(chain.start());
    EXPECT_EQ(_recorder.count("evreset"), 1u);
    auto frames = [&](int count) {
      for (int i = 0; i < count; ++i) {
        push(640, 360, KZME::kPixelFormatI420, 200);
        clock.advanceMs(200);
      }
    };
    frames(10);  // both switches off
    EXPECT_EQ(chain.getResampleStatistics().inputCount, 0u);

    struct Row {
      bool motion, inputCheck;
    };
    const Row rows[] = {{true, false}, {false, true}, {true, true}};
    uint64_t expected = 0;
    for (const Row& row : rows) {
      SCOPED_TRACE(std::to_string(row.motion) + std::to_string(row.inputCheck));
      chain.enableMotionDetection(row.motion);
      chain.enableVideoInputAbnormalCheck(row.inputCheck);
      frames(10);  // two seconds of camera at five frames a second
      expected += 2;
      EXPECT_EQ(chain.getResampleStatistics().inputCount, expected);
    }
    EXPECT_TRUE(chain.stop());
    EXPECT_EQ(_recorder.count("evreset"), 2u);
    // Stopped, it still stops its stages and resets the exposure.
    EXPECT_TRUE(chain.stop());
    EXPECT_EQ(_recorder.count("evreset"), 3u);
    frames(10);
  }
}

TEST_F(AIChainsTest, SilenceSignTakesOnePhotoPerStart) {
  KZAI::AISilenceSignProcChain chain(KZME::AIFaceTrackParam("sip:room@example.invalid"), &_recorder);
  push(1920, 1080);
  EXPECT_EQ(_recorder.count("photo"), 0u);

  EXPECT_TRUE(chain.start(false));
  EXPECT_TRUE(chain.start(false));  // no frame in between: still one photo
  push(1920, 1080);
  push(1920, 1080);
  ASSERT_TRUE(KZPLAT::test::waitUntil([&] { return _recorder.count("sign") == 1; }));
  EXPECT_EQ(_recorder.count("photo"), 1u);
  EXPECT_EQ(_recorder.count("sign 0"), 1u);

  EXPECT_TRUE(chain.pause());
  EXPECT_TRUE(chain.start(true));
  push(1920, 1080);
  ASSERT_TRUE(KZPLAT::test::waitUntil([&] { return _recorder.count("sign") == 2; }));
  EXPECT_EQ(_recorder.count("sign 1"), 1u);

  EXPECT_TRUE(chain.pause());
  push(1920, 1080);
  EXPECT_TRUE(chain.stop());
  EXPECT_EQ(_recorder.count("photo"), 2u);
  EXPECT_EQ(_recorder.count("sign"), 2u);
}

// Frames from a camera thread while the service starts, stops and deletes
// the chains in its order: nothing is called after a stop, and a chain
// deleted while registered is never called again.
class AIChainsThreadsTest : public AIChainsTest {};

TEST_F(AIChainsThreadsTest, ChainsStopAndDeleteWhileFramesFlow) {
  std::atomic<bool> done{false};
  std::atomic<int> pushed{0};
  std::thread camera([&] {
    uint64_t pts = 5000000;
    std::vector<uint8_t> bytes(640 * 360 * 3 / 2, 90);
    while (!done.load()) {
      pts += 40;
      KZME::VideoCaptureFrame frame;
      frame.plane0 = bytes.data();
      frame.stride0 = 640;
      frame.plane1 = bytes.data() + 640 * 360;
      frame.stride1 = 320;
      frame.plane2 = bytes.data() + 640 * 360 * 5 / 4;
      frame.stride2 = 320;
      frame.width = 640;
      frame.height = 360;
      frame.captureTime = pts;
      frame.format = KZME::kPixelFormatI420;
      _sink->putFrame("cam", frame);
      ++pushed;
    }
  });
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    auto detections = std::make_shared<std::atomic<int>>(0);
    auto detect = makeDetectChain(&_recorder, detections);
    auto track = std::make_unique<KZAI::AIFaceTrackProcChain>(KZME::AIFaceTrackParam(), &_recorder);
    auto motion = std::make_unique<KZAI::AIVideoMotionProcChain>(KZME::AIVideoMotionParam(), &_recorder);
    auto sign = std::make_unique<KZAI::AISilenceSignProcChain>(KZME::AIFaceTrackParam("uri"), &_recorder);
    detect->setFaceTrackChain(track.get());
    motion->enableMotionDetection(true);
    motion->enableVideoInputAbnormalCheck(true);
    ASSERT_TRUE(track->start());
    ASSERT_TRUE(detect->start());
    ASSERT_TRUE(motion->start());
    ASSERT_TRUE(sign->start(round == 4));
    const int start = pushed.load();
    ASSERT_TRUE(KZPLAT::test::waitUntil([&] { return pushed.load() > start + 200; }));

    // The module's order: detection, then tracking; the silence sign after
    // its photo; the motion chain last. Odd rounds delete without stopping.
    const bool stopFirst = round % 2 == 0;
    if (stopFirst) {
      EXPECT_TRUE(detect->stop());
      _recorder.close("detect");
      EXPECT_TRUE(track->stop());
      _recorder.close("track");
      EXPECT_TRUE(sign->stop());
      _recorder.close("photo");
    }
    detect.reset();
    _recorder.close("detect");
    track.reset();
    _recorder.close("track");
    sign.reset();
    _recorder.close("photo");
    _recorder.close("sign");
    if (stopFirst) {
      EXPECT_TRUE(motion->stop());
      _recorder.close("motion");
      _recorder.close("abnormal");
      _recorder.close("ev");
    }
    motion.reset();
    _recorder.close("motion");
    _recorder.close("abnormal");
    _recorder.close("ev");
    EXPECT_EQ(_recorder.takeLate(), std::vector<std::string>());
  }
  done = true;
  camera.join();
}

}  // namespace
