// The analysis chains with nothing stubbed between the camera and the host:
// the model detector finding a white square in camera frames and the
// testbed's application server naming it; and the sizes the chains ask the
// capture side for on platforms whose camera sizes do not follow a request.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kzfd/src/FaceDetector.h"
#include "kzfd/tests/NpzTestSupport.h"
#include "kzplat/tests/TestSupport.h"
#include "media_engine/include/ChainFactory.h"
#include "media_engine/include/EngineConfig.h"
#include "media_engine/include/MESharedThreads.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/src/AI/AIFaceDetectProcChain.h"
#include "media_engine/src/AI/AIFaceTrackProcChain.h"
#include "media_engine/src/AI/AIParam.h"
#include "media_engine/src/AI/AISilenceSignProcChain.h"
#include "media_engine/src/AI/AISilenceSignResult.h"
#include "media_engine/src/DeviceProxy/VideoCaptureSink.h"
#include "media_engine/tests/AiChainTestSupport.h"
#include "media_engine/tests/FaceServerTestSupport.h"

namespace {

// The face results the host is given, in order.
class E2eFaceRecorder : public KZME::IAIVideoProcChainCallbacks {
 public:
  void onAIFaceDetectionResult(bool, const KZME::AIParam& result) override {
    std::lock_guard<std::mutex> guard(_lock);
    _results.push_back(result);
  }
  void onAIFaceTrackResult(bool, const KZME::AIParam&) override {}
  void onAIMotionDetectionResult(bool, int32_t, const std::shared_ptr<KZPLAT::Sample>&) override {}
  void onEVBiasChange(int32_t) override {}
  void onEVBiasReset() override {}
  void onVideoInputAbnormalDetected(bool, bool) override {}
  void onSilenceSignPhotoTaken() override { ++photos; }
  void onSilenceSignResult(const KZSERVICE::AI_SilenceSignResult&) override {}

  std::vector<KZME::AIParam> results() {
    std::lock_guard<std::mutex> guard(_lock);
    return _results;
  }
  std::atomic<int> photos{0};

 private:
  std::mutex _lock;
  std::vector<KZME::AIParam> _results;
};

// The service side of the sink: the device sizes it is asked for.
class E2eCaptureSource : public KZME::IVideoCaptureSourceCallback {
 public:
  void onVideoSourceRequested(const std::string&, int32_t, uint32_t width, uint32_t height, float) override {
    std::lock_guard<std::mutex> guard(_lock);
    _requests.push_back(std::to_string(width) + "x" + std::to_string(height));
  }
  void onVideoSourceReleased(const std::string&, int32_t) override {}
  void onVideoInputException(int32_t, bool) override {}

  std::vector<std::string> takeRequests() {
    std::lock_guard<std::mutex> guard(_lock);
    std::vector<std::string> requests;
    requests.swap(_requests);
    return requests;
  }

 private:
  std::mutex _lock;
  std::vector<std::string> _requests;
};

using aichaintest::AiChainProbe;

// A probe registered at the sink for as long as it lives.
class E2eRegisteredProbe : public AiChainProbe {
 public:
  explicit E2eRegisteredProbe(KZME::VideoCaptureSink* sink) : _sink(sink) {
    registered = _sink->registerHandler(kName, this, 1280, 720, 30.0f);
  }
  ~E2eRegisteredProbe() override {
    if (registered) _sink->unregisterHandler(kName);
  }
  static constexpr const char* kName = "ai_e2e_probe";
  bool registered = false;

 private:
  KZME::VideoCaptureSink* const _sink;
};

// The widths of the pictures it is handed; finds no face.
class E2eWidthDetector : public KZFD::CFaceDector {
 public:
  explicit E2eWidthDetector(std::shared_ptr<std::vector<int>> widths, std::shared_ptr<std::mutex> lock)
      : _widths(std::move(widths)), _lock(std::move(lock)) {}
  void detect(const unsigned char*, int width, int, std::vector<KZFD::CFaceInfo>&) override {
    std::lock_guard<std::mutex> guard(*_lock);
    _widths->push_back(width);
  }
  void setMinFaceSize(int) override {}
  void setStride(int) override {}
  void setScaleFactor(float) override {}
  void setThresholds(const std::vector<float>&) override {}
  void setPreciseMode(bool) override {}

 private:
  std::shared_ptr<std::vector<int>> _widths;
  std::shared_ptr<std::mutex> _lock;
};

class AIChainsEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The shared engine queue must outlive the process-wide capture sink.
    KZME::MESharedThreads::getInstance();
    _sink = KZME::getVideoCaptureSink(0, 0);
    ASSERT_NE(_sink, nullptr);
    _sink->setCallback(&_source);
    KZME::EngineConfig::getInstance().setSpecialResolutionPlatform(false);
    // Nothing listens on port 9: every request fails at once.
    setServer("http://127.0.0.1:9");
  }
  void TearDown() override {
    _server.stop();
    _sink->setCallback(nullptr);
    _sink->setMode(1);
    KZME::EngineConfig::getInstance().setSpecialResolutionPlatform(false);
    setServer("");
  }
  static void setServer(const std::string& server) {
    KZME::EngineConfig::getInstance().setMatrixApplicationServer(server);
    KZME::EngineConfig::getInstance().setSecurityKey(server.empty() ? "" : "e2e-key");
  }

  // An engine frame of the camera a second after the previous one; a width
  // with bit 15 set is the capture side's mark for the any-size consumers.
  void pushSample(uint16_t width, uint16_t height) {
    _pts += 1000;
    const uint16_t plain = width & 0x7FFF;
    const uint32_t size = uint32_t(plain) * height * 3 / 2;
    auto sample = KZME::createVideoSampleUnpooled(size);
    auto* param = sample->getParam<KZME::VideoSampleParam>();
    param->w = width;
    param->h = height;
    param->stride = plain;
    param->fmt = KZME::kPixelFormatI420;
    param->pts_ms = _pts;
    std::vector<uint8_t> grey(size, 128);
    sample->writeData(0, grey.data(), size);
    _sink->putSample("cam", sample);
  }

  // A raw I420 frame of the camera a second after the previous one (the
  // sink attaches the pending analysis record to such frames only).
  void pushFrame(uint16_t width, uint16_t height, std::vector<uint8_t>& bytes) {
    _pts += 1000;
    KZME::VideoCaptureFrame frame;
    frame.plane0 = bytes.data();
    frame.stride0 = width;
    frame.plane1 = bytes.data() + size_t(width) * height;
    frame.stride1 = width / 2;
    frame.plane2 = bytes.data() + size_t(width) * height * 5 / 4;
    frame.stride2 = width / 2;
    frame.width = width;
    frame.height = height;
    frame.captureTime = _pts;
    frame.format = KZME::kPixelFormatI420;
    _sink->putFrame("cam", frame);
  }

  KZME::VideoCaptureSink* _sink = nullptr;
  E2eCaptureSource _source;
  E2eFaceRecorder _recorder;
  facesrvtest::FaceServer _server;
  uint64_t _pts = 7000000;
};

// A white square on a black camera picture: the model finds it, the server
// first leaves it unnamed and then names it, and the name reaches the host
// and the records of outgoing frames.
TEST_F(AIChainsEndToEndTest, ModelFaceIsDetectedThenNamedByTheServer) {
  const std::string named = R"({"status":0,"content":[{"fileName":"0.jpg","succeed":true,"userId":42}]})";
  const std::string url = _server.start({{200, R"({"status":0})"}, {200, named}});
  ASSERT_FALSE(url.empty());
  setServer(url);  // read when the chain is made

  KZPLAT::test::TempDir models("e2emodels");
  const KZFD::test::DetectorArchives archives = KZFD::test::writeBlobArchives(models.path());
  std::unique_ptr<KZFD::CFaceDector> detector(
      KZFD::createFaceDetector(archives.pnet, archives.rnet, archives.onet));
  ASSERT_NE(detector, nullptr);
  KZAI::AIFaceDetectProcChain chain(KZME::AIFaceDetectParam(), &_recorder, std::move(detector));
  E2eRegisteredProbe probe(_sink);
  ASSERT_TRUE(probe.registered);
  ASSERT_TRUE(chain.start());

  const int width = 1280, height = 720;
  const KZFD::test::BlobSquare square{400, 200, 200};
  std::vector<uint8_t> picture = KZFD::test::blobFrame(width, height, {square});
  picture.resize(size_t(width) * height * 3 / 2, 128);
  auto namedResult = [&] {
    for (const KZME::AIParam& result : _recorder.results()) {
      if (!result.faces.empty() && result.faces[0].id == 42) return true;
    }
    return false;
  };
  ASSERT_TRUE(KZPLAT::test::waitUntil(
      [&] {
        pushFrame(width, height, picture);
        return namedResult();
      },
      std::chrono::seconds(60)));

  // Each request carries the face it found.
  for (int request = 0; request < 2; ++request) {
    SCOPED_TRACE(request);
    const std::vector<facesrvtest::FaceServerPart> parts = _server.nextRequest("/ai/face/recognize");
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].name, "metadata");
    EXPECT_EQ(parts[1].name, "0.jpg");
    EXPECT_EQ(parts[1].type, "image/jpeg");
  }

  // Unnamed first, then named; one face, framing the square (in 1/10000 of
  // the picture, within 30 pixels at its centre).
  const std::vector<KZME::AIParam> results = _recorder.results();
  ASSERT_GE(results.size(), 2u);
  EXPECT_EQ(results.front().faces.size(), 1u);
  EXPECT_EQ(results.front().faces.at(0).id, -1);
  const KZME::AIFaceRect& face = results.back().faces.at(0);
  EXPECT_EQ(results.back().faces.size(), 1u);
  EXPECT_EQ(face.id, 42);
  EXPECT_NEAR((face.left + face.right) / 2, (square.x + square.side / 2) * 10000 / width, 30 * 10000 / width);
  EXPECT_NEAR((face.top + face.bottom) / 2, (square.y + square.side / 2) * 10000 / height, 30 * 10000 / height);
  EXPECT_LT(face.left, face.right);
  EXPECT_LT(face.top, face.bottom);

  // The capture sink attaches the named face to a later frame.
  ASSERT_TRUE(KZPLAT::test::waitUntil([&] {
    pushFrame(width, height, picture);
    for (const KZME::AIParam& record : probe.records()) {
      if (!record.faces.empty() && record.faces[0].id == 42) return true;
    }
    return false;
  }));
  EXPECT_TRUE(chain.stop());
}

// Where the platform's camera sizes do not follow a request, face detection
// and silence sign ask for the any-size marker and are given marked frames
// only; tracking always asks for its own size, since it scales frames itself.
TEST_F(AIChainsEndToEndTest, SpecialResolutionPlatformsRegisterForEverySize) {
  enum class Kind { kDetect, kTrack, kSign };
  struct Row {
    const char* what;
    Kind kind;
    bool special;
    const char* request;
  };
  const Row rows[] = {
      {"detection", Kind::kDetect, false, "640x360"},
      {"detection, special", Kind::kDetect, true, "65535x65535"},
      {"silence sign", Kind::kSign, false, "1920x1080"},
      {"silence sign, special", Kind::kSign, true, "65535x65535"},
      {"tracking, special", Kind::kTrack, true, "640x360"},
  };
  _sink->setMode(3);  // one device request per handler size
  ASSERT_EQ(_sink->getMode(), 3);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    KZME::EngineConfig::getInstance().setSpecialResolutionPlatform(row.special);
    _source.takeRequests();
    auto widths = std::make_shared<std::vector<int>>();
    auto widthsLock = std::make_shared<std::mutex>();
    auto seenWidths = [&] {
      std::lock_guard<std::mutex> guard(*widthsLock);
      return *widths;
    };
    switch (row.kind) {
      case Kind::kDetect: {
        KZAI::AIFaceDetectProcChain chain(KZME::AIFaceDetectParam(), &_recorder,
                                          std::make_unique<E2eWidthDetector>(widths, widthsLock));
        ASSERT_TRUE(chain.start());
        EXPECT_EQ(_source.takeRequests(), std::vector<std::string>{row.request});
        // The frame it must not be given comes first; the stage takes
        // frames in order, so once the other is seen the first was not.
        const uint16_t expected = row.special ? 1280 : 640;
        if (row.special) {
          pushSample(640, 360);
          pushSample(uint16_t(0x8000 | 1280), 720);
        } else {
          pushSample(uint16_t(0x8000 | 1280), 720);
          pushSample(640, 360);
        }
        ASSERT_TRUE(KZPLAT::test::waitUntil([&] { return !seenWidths().empty(); }));
        EXPECT_EQ(seenWidths(), std::vector<int>{expected});
        EXPECT_TRUE(chain.stop());
        break;
      }
      case Kind::kSign: {
        KZAI::AISilenceSignProcChain chain(KZME::AIFaceTrackParam("sip:room@example.invalid"), &_recorder);
        const int photos = _recorder.photos.load();
        ASSERT_TRUE(chain.start(false));
        EXPECT_EQ(_source.takeRequests(), std::vector<std::string>{row.request});
        if (row.special) {
          pushSample(uint16_t(0x8000 | 1280), 720);
          EXPECT_TRUE(KZPLAT::test::waitUntil([&] { return _recorder.photos.load() == photos + 1; }));
        }
        EXPECT_TRUE(chain.stop());
        break;
      }
      case Kind::kTrack: {
        KZAI::AIFaceTrackProcChain chain(KZME::AIFaceTrackParam(), &_recorder);
        ASSERT_TRUE(chain.start());
        EXPECT_EQ(_source.takeRequests(), std::vector<std::string>{row.request});
        EXPECT_TRUE(chain.stop());
        break;
      }
    }
  }
}

}  // namespace
