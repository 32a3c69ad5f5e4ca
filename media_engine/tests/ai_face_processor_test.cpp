// The face detection processor: what it detects (I420 only, turned
// upright), the gate that keeps at most one recognition waiting, the 16:9
// band of a 640 x 480 result, parameter updates, and a stop that stops
// recognition, against the testbed's application server.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kzplat/src/GenericMap.h"
#include "kzplat/tests/TestSupport.h"
#include "media_engine/include/EngineConfig.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/src/AI/AIFaceProcessor.h"

namespace {

using KZME::AIFaceRect;
using KZME::AIParam;

// What the scripted detector saw and was told, in order.
struct FaceProcessorDetectorLog {
  // Detection may run on the processor's own thread while the test reads, so this mutex covers
  // every field below, not just the call list.
  std::mutex lock;
  std::vector<std::string> calls;
  std::vector<uint8_t> gray;  // the last picture
  int width = 0;
  int height = 0;

  // Returns a copy, so a test can index into the calls without holding the lock while the detector
  // may still be adding to them.
  std::vector<std::string> callsNow() {
    std::lock_guard<std::mutex> guard(lock);
    return calls;
  }
};

// Finds one face: the whole picture.
class FaceProcessorDetector : public KZFD::CFaceDector {
 public:
  explicit FaceProcessorDetector(std::shared_ptr<FaceProcessorDetectorLog> log) : _log(std::move(log)) {}
  void detect(const unsigned char* gray, int width, int height, std::vector<KZFD::CFaceInfo>& faces) override {
    std::lock_guard<std::mutex> guard(_log->lock);
    _log->calls.push_back("detect");
    // The picture is only lent for the call, so its luma bytes are copied. Rows are read as
    // tightly packed, width bytes each; the cast makes the product a size_t before it is added to
    // the pointer.
    _log->gray.assign(gray, gray + size_t(width) * height);
    _log->width = width;
    _log->height = height;
    KZFD::CFaceInfo face;
    // The reported box runs from a quarter to half of each side: a 640 x 480 picture gives (160,
    // 120) to (320, 240). It depends on the size alone, never on the pixels, so each detect adds
    // exactly one face.
    face.x1 = width / 4;
    face.y1 = height / 4;
    face.x2 = width / 2;
    face.y2 = height / 2;
    faces.push_back(face);
  }
  void setMinFaceSize(int size) override { note("minFaceSize " + std::to_string(size)); }
  // Leaves no entry, so one round of settings adds four calls to the log. The tests rely on that
  // in their sizes (8, 12, 17) and indexes (8, 12, 16); recording this call too would shift them
  // all.
  void setStride(int) override {}
  void setScaleFactor(float factor) override { note("scale " + std::to_string(factor)); }
  // Only the first threshold is logged, which is why the tests vary just that one. An empty list
  // would make at() throw. std::to_string prints six decimals, so 0.4f becomes "0.400000".
  void setThresholds(const std::vector<float>& t) override { note("thresholds " + std::to_string(t.at(0))); }
  void setPreciseMode(bool precise) override { note("precise " + std::to_string(precise)); }

 private:
  // Takes the log's mutex itself, which is not recursive. That is why detect(), already holding
  // it, pushes its entry directly instead of calling this.
  void note(const std::string& call) {
    std::lock_guard<std::mutex> guard(_log->lock);
    _log->calls.push_back(call);
  }
  std::shared_ptr<FaceProcessorDetectorLog> _log;
};

// Every callback in order, with its thread; `closed` marks callbacks that
// arrive while the test says none may.
class FaceProcessorRecorder : public KZAI::AIFaceDetectionProcessorCallback {
 public:
  // One record serves both callbacks: mapped stays empty for a detection, and frame is null for a
  // recognition.
  struct Event {
    bool recognized;
    AIParam result;
    AIParam mapped;
    uint64_t pts;
    std::thread::id thread;
    std::shared_ptr<KZPLAT::Sample> frame;
  };

  // Keeping the shared pointer holds the frame alive after the callback, so a test can still read
  // its size and rotation from the stored event.
  void onFaceDetected(const std::shared_ptr<KZPLAT::Sample>& frame, const AIParam& result, uint64_t pts) override {
    add(Event{false, result, AIParam(), pts, std::this_thread::get_id(), frame});
  }
  void onFaceRecognized(bool ok, const AIParam& result, const AIParam& mapped, uint64_t pts) override {
    // Checked for every recognition in every test, so a request that fails or runs into its time
    // limit must also be reported as ok, with its faces left unnamed.
    EXPECT_TRUE(ok);
    add(Event{true, result, mapped, pts, std::this_thread::get_id(), nullptr});
  }

  // A copy again: callers loop over it without the lock, and callbacks arriving meanwhile do not
  // invalidate their iterators. Each call is a new snapshot and may hold more events than the
  // last.
  std::vector<Event> events() {
    std::lock_guard<std::mutex> guard(_lock);
    return _events;
  }
  size_t count(bool recognized) {
    std::lock_guard<std::mutex> guard(_lock);
    return size_t(std::count_if(_events.begin(), _events.end(),
                                [recognized](const Event& e) { return e.recognized == recognized; }));
  }
  // count() takes and releases the lock on each poll, so callbacks can get in between. The test is
  // "at least n": surplus callbacks do not fail here, and exact numbers have to be asserted
  // separately.
  bool waitCount(bool recognized, size_t n) {
    return KZPLAT::test::waitUntil([&] { return count(recognized) >= n; });
  }
  // Uses the same lock as add(), so each callback falls clearly before or after the switch.
  void setClosed(bool closed) {
    std::lock_guard<std::mutex> guard(_lock);
    _closed = closed;
  }
  int lateCallbacks() {
    std::lock_guard<std::mutex> guard(_lock);
    return _late;
  }

 private:
  void add(Event event) {
    std::lock_guard<std::mutex> guard(_lock);
    // A late event is counted and also stored. Reopening does not reset the counter, so
    // lateCallbacks() covers all closed periods so far.
    if (_closed) ++_late;
    _events.push_back(std::move(event));
  }
  std::mutex _lock;
  std::vector<Event> _events;
  bool _closed = false;
  int _late = 0;
};

// Grey I420 picture with a bright square at (x, y), side `side`.
std::shared_ptr<KZPLAT::Sample> faceProcessorFrame(int width, int height, uint64_t pts, int rotation = 0,
                                                   int32_t fmt = KZME::kPixelFormatI420, int x = -1, int y = -1,
                                                   int side = 0) {
  // I420 holds a full luma plane and two chroma planes of a quarter each: 320 x 180 gives 57600 +
  // 2 * 14400 = 86400 bytes.
  const uint32_t size = uint32_t(width * height * 3 / 2);
  auto frame = KZME::createVideoSampleUnpooled(size);
  auto* param = frame->getParam<KZME::VideoSampleParam>();
  param->w = uint16_t(width);
  param->h = uint16_t(height);
  // Stride equals width, so rows have no padding and the pixel index r * width + c below is valid.
  param->stride = uint32_t(width);
  param->fmt = fmt;
  // Counted in quarter turns, not degrees: 1 makes a 320 x 180 frame 180 x 320.
  param->rotation = uint16_t(rotation);
  param->pts_ms = pts;
  // 128 is mid grey in luma and neutral in chroma, so a single fill value serves all three planes.
  std::vector<uint8_t> bytes(size, 128);
  // Clips the square to the picture, so writes stay inside the luma plane. With the defaults (y =
  // -1, side = 0) the loop would run from 0 to below -1, so no square is drawn.
  for (int r = std::max(y, 0); r < y + side && r < height; ++r) {
    for (int c = std::max(x, 0); c < x + side && c < width; ++c) bytes[size_t(r) * width + c] = 250;
  }
  frame->writeData(0, bytes.data(), size);
  return frame;
}

// Bounding box of the bright pixels: {x1, y1, x2, y2} (exclusive ends).
std::vector<int> brightBox(const std::vector<uint8_t>& gray, int width, int height) {
  // Starts inside out so that the first bright pixel sets all four edges. A picture without one
  // returns {width, height, 0, 0}, which matches no expected box.
  std::vector<int> box{width, height, 0, 0};
  for (int r = 0; r < height; ++r) {
    for (int c = 0; c < width; ++c) {
      // 200 lies between the fill of 128 and the square's 250, so small changes in value would not
      // move the box.
      if (gray[size_t(r) * width + c] < 200) continue;
      box[0] = std::min(box[0], c);
      box[1] = std::min(box[1], r);
      box[2] = std::max(box[2], c + 1);
      box[3] = std::max(box[3], r + 1);
    }
  }
  return box;
}

std::unique_ptr<KZME::AIFaceDetectionProcessorParam> faceProcessorParam() {
  return std::make_unique<KZME::AIFaceDetectionProcessorParam>();
}

class AIFaceProcessorTest : public ::testing::Test {
 protected:
  // Nothing listens on port 9: a recognition fails at once, unnamed.
  void SetUp() override { setServer("http://127.0.0.1:9"); }
  void TearDown() override { setServer(""); }
  // EngineConfig is one instance for the whole process, so what is set here outlasts the test.
  // TearDown therefore clears both values before another test can see them.
  static void setServer(const std::string& server) {
    KZME::EngineConfig::getInstance().setMatrixApplicationServer(server);
    KZME::EngineConfig::getInstance().setSecurityKey(server.empty() ? "" : "face-key");
  }
  // The processor owns the detector, while the log is shared with the fixture and stays readable.
  // The processor gets a plain pointer to _recorder; held as a local of the test body, it is
  // destroyed before the fixture's members.
  std::unique_ptr<KZAI::AIFaceProcessor> makeProcessor() {
    auto processor = std::make_unique<KZAI::AIFaceProcessor>(faceProcessorParam(), "AIFaceDetection",
                                                             std::make_unique<FaceProcessorDetector>(_detector));
    processor->setCallback(&_recorder);
    return processor;
  }

  std::shared_ptr<FaceProcessorDetectorLog> _detector = std::make_shared<FaceProcessorDetectorLog>();
  FaceProcessorRecorder _recorder;
};

// Faces are {id, x1, y1, x2, y2} in ten-thousandths of the picture. A 16:9 band of 640 x 480 is
// 360 rows high, so it spans 1250 to 8750. A face is kept if its centre lies there, ends included;
// then y becomes (y - 1250) * 10000 / 7500, cut to 0..10000. So 2500 gives 1666, 7500 gives 8333,
// and 10000 would give 11666 and is cut. x is unchanged.
TEST_F(AIFaceProcessorTest, MapsVgaResultsToTheSixteenByNineBand) {
  struct Row {
    const char* what;
    AIFaceRect face;
    bool kept;
    AIFaceRect mapped;
  };
  const Row rows[] = {
      {"centre 1000 is above the band", {3, 100, 0, 900, 2000}, false, {}},
      {"centre 1250 is the band's top", {3, 100, 0, 900, 2500}, true, {3, 100, 0, 900, 1666}},
      {"middle", {4, 200, 2500, 800, 7500}, true, {4, 200, 1666, 800, 8333}},
      {"centre 8750 is kept, its bottom cut to 10000", {5, 300, 7500, 700, 10000}, true, {5, 300, 8333, 700, 10000}},
      {"centre 8751 is below the band", {6, 300, 7502, 700, 10000}, false, {}},
  };
  AIParam result;
  result.tag = "t";
  result.tagIndex = 2;
  result.type = 1;
  result.seq = 9;
  std::vector<AIFaceRect> expected;
  for (const Row& row : rows) {
    result.faces.push_back(row.face);
    if (row.kept) expected.push_back(row.mapped);
  }
  const AIParam mapped = KZAI::AIFaceProcessor::mapVGAto360P(result);
  EXPECT_EQ(mapped.tag, "t");
  EXPECT_EQ(mapped.tagIndex, 2);
  EXPECT_EQ(mapped.type, 1);
  EXPECT_EQ(mapped.seq, 9);
  // Comparing the whole list also checks that kept faces stay in order and that dropped ones leave
  // no gap or empty entry.
  EXPECT_EQ(mapped.faces, expected);
}

// The processor is never started here. onProcessData is called directly and detects on the calling
// thread, so the detection can be asserted as soon as it returns; only the recognition has to be
// waited for.
TEST_F(AIFaceProcessorTest, OnlyI420FramesAreDetectedAndTurnedUpright) {
  auto processor = makeProcessor();
  EXPECT_FALSE(processor->onProcessData(faceProcessorFrame(320, 180, 1, 0, KZME::kPixelFormatNV12), "camera"));
#ifdef NDEBUG
  // A frame without size breaks the contract (asserted) and is dropped.
  auto sizeless = faceProcessorFrame(320, 180, 1);
  sizeless->getParam<KZME::VideoSampleParam>()->h = 0;
  EXPECT_FALSE(processor->onProcessData(sizeless, "camera"));
#endif
  EXPECT_EQ(_detector->callsNow().size(), 8u);  // the construction settings only
  EXPECT_EQ(_recorder.count(false), 0u);

  // A 32-pixel square at (40, 20) of a 320 x 180 frame, turned clockwise.
  struct Row {
    int rotation;
    int width, height;
    std::vector<int> box;
  };
  // A clockwise quarter turn sends (x, y) to (180 - y, x): the square's y range 20..52 becomes x
  // 128..160, and its x range 40..72 becomes y. Two turns give x 320 - 72 = 248 and y 180 - 52 =
  // 128. Rotation 4 is outside 0..3 and leaves the picture as it is.
  const Row rows[] = {{0, 320, 180, {40, 20, 72, 52}},
                      {1, 180, 320, {128, 40, 160, 72}},
                      {2, 320, 180, {248, 128, 280, 160}},
                      {3, 180, 320, {20, 248, 52, 280}},
                      {4, 320, 180, {40, 20, 72, 52}}};
  uint64_t pts = 100;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.rotation);
    const size_t before = _recorder.count(false);
    EXPECT_TRUE(processor->onProcessData(faceProcessorFrame(320, 180, ++pts, row.rotation,
                                                            KZME::kPixelFormatI420, 40, 20, 32),
                                         "camera"));
    ASSERT_EQ(_recorder.count(false), before + 1);
    FaceProcessorRecorder::Event detected;
    // No break: the loop runs on so that the last detection, the one from this row, is what
    // remains.
    for (const FaceProcessorRecorder::Event& e : _recorder.events()) {
      if (!e.recognized) detected = e;
    }
    EXPECT_EQ(detected.pts, pts);
    const auto* param = detected.frame->getParam<KZME::VideoSampleParam>();
    EXPECT_EQ(param->w, row.width);
    EXPECT_EQ(param->h, row.height);
    // A turned frame is handed on with rotation 0, so nobody turns it a second time. The unturned
    // value 4 is passed through.
    EXPECT_EQ(param->rotation, row.rotation == 4 ? 4 : 0);
    // Held to the end of the loop body, so also during the wait below. That works only as long as
    // a recognition finishes without calling the detector.
    std::lock_guard<std::mutex> guard(_detector->lock);
    ASSERT_EQ(_detector->width, row.width);
    ASSERT_EQ(_detector->height, row.height);
    EXPECT_EQ(brightBox(_detector->gray, row.width, row.height), row.box);
    EXPECT_EQ(detected.result.faces.size(), 1u);
    // Recognised (unnamed: nothing answers) before the next frame, so that
    // every frame finds no recognition waiting.
    ASSERT_TRUE(_recorder.waitCount(true, before + 1));
  }
  // The result itself is the capture sink's copy.
  for (const FaceProcessorRecorder::Event& e : _recorder.events()) {
    if (!e.recognized) continue;
    ASSERT_EQ(e.result.faces.size(), 1u);
    // -1 is the id of a face without a name: the failed request keeps the face and only leaves it
    // unnamed.
    EXPECT_EQ(e.result.faces[0].id, -1);
    // These frames are not 640 x 480, so no band is cut and both results are equal.
    EXPECT_EQ(e.mapped, e.result);
  }
}

TEST_F(AIFaceProcessorTest, ParameterUpdatesApplyFromTheNextFrameStartedOrNot) {
  auto processor = makeProcessor();
  KZME::AIFaceDetectionProcessorParam param;
  param.thresholds = {0.5f, 0.6f, 0.6f};
  // Before start() the settings reach the detector within this call, since the log is read right
  // after it with no frame in between.
  processor->updateParam(param);
  std::vector<std::string> calls = _detector->callsNow();
  // The recognizer's own four settings, the processor's four, then these.
  ASSERT_EQ(calls.size(), 12u);
  EXPECT_EQ(calls[8], "thresholds 0.500000");

  processor->start();
  param.thresholds = {0.4f, 0.6f, 0.6f};
  processor->updateParam(param);
  // Once started, the log is checked only after a frame has gone through: 12 earlier calls, four
  // for the new settings, then detect, 17 in all. The new threshold at index 12 proves that
  // settings precede the detection.
  processor->putData(faceProcessorFrame(320, 180, 1), "camera");
  ASSERT_TRUE(_recorder.waitCount(false, 1));
  calls = _detector->callsNow();
  ASSERT_EQ(calls.size(), 17u);
  EXPECT_EQ(calls[12], "thresholds 0.400000");
  EXPECT_EQ(calls[16], "detect");
  processor->stop();
}

// ---- against the application server ----

class AIFaceProcessorServerTest : public AIFaceProcessorTest {
 protected:
  // The base class clears the global address last, once the server is gone. This also runs when an
  // assertion ended the test early.
  void TearDown() override {
    _server.stop();
    AIFaceProcessorTest::TearDown();
  }

  // The first answer is held past the recognizer's 2 s limit; the second
  // names the face 5.
  void startServer() {
    KZPLAT::GenericMap held;
    held.setInteger("status", 200);
    held.setString("body", "{}");
    held.setDecimal("delay", 30);
    KZPLAT::GenericMap named;
    named.setInteger("status", 200);
    named.setString("body", R"({"status":0,"content":[{"fileName":"0.jpg","succeed":true,"userId":5}]})");
    KZPLAT::GenericMap script;
    script.setObjectArray("answers", {held, named});
    const std::string file = _dir.file("answers.json");
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // server is started with it.
    std::ofstream(file) << KZPLAT::genericMapToJson(script);
    ASSERT_TRUE(_server.start({"/usr/bin/python3",
                               KZPLAT::test::sourceTreePath(__FILE__, "../../testbed/face_server.py"), "--answers",
                               file}));
    std::string line;
    // The server's first output line is its port, and waiting for it shows that the server is up.
    // It must be consumed here because requestArrives() takes each further line as a request.
    ASSERT_TRUE(_server.readLine(&line));
    ASSERT_GT(std::atoi(line.c_str()), 0);
    setServer("http://127.0.0.1:" + line);
  }

  // Whether a request reached the server within the bound.
  bool requestArrives(std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    // Each call uses up one line, so two successful calls mean two separate requests. False means
    // that nothing came within the bound.
    std::string line;
    return _server.readLine(&line, bound);
  }

  // Declared before _server and so destroyed after it: the directory with the answers file
  // outlives the process.
  KZPLAT::test::TempDir _dir{"faceproc"};
  KZPLAT::test::ChildProcess _server;
};

TEST_F(AIFaceProcessorServerTest, OneRecognitionRunsOneWaitsAndLaterFramesAreOnlyDetected) {
  startServer();
  auto processor = makeProcessor();
  processor->start();
  processor->putData(faceProcessorFrame(640, 480, 1), "camera");
  // Needed before frame 2 is sent: only once request 1 is out has frame 1 left the waiting place.
  // Otherwise frame 2 could find it taken and be detected only.
  ASSERT_TRUE(requestArrives());
  // While the first request is held: frame 2 waits for recognition, frames
  // 3 and 4 are only detected.
  for (uint64_t pts = 2; pts <= 4; ++pts) processor->putData(faceProcessorFrame(640, 480, pts), "camera");
  ASSERT_TRUE(_recorder.waitCount(false, 4));
  // The second recognition can finish only after the first has run into its 2 s limit, so this
  // wait takes at least about that long.
  ASSERT_TRUE(_recorder.waitCount(true, 2));
  EXPECT_TRUE(requestArrives());
  processor->stop();
  // Frames 3 and 4 must not cause a request of their own, not even after the first two are done.
  EXPECT_FALSE(requestArrives(std::chrono::milliseconds(500)));

  std::vector<uint64_t> recognizedPts;
  std::thread::id detectThread, recognizeThread;
  std::vector<uint64_t> seen;
  for (const FaceProcessorRecorder::Event& e : _recorder.events()) {
    if (!e.recognized) {
      seen.push_back(e.pts);
      detectThread = e.thread;
      continue;
    }
    // Detected before it is recognised.
    EXPECT_NE(std::find(seen.begin(), seen.end(), e.pts), seen.end());
    recognizedPts.push_back(e.pts);
    recognizeThread = e.thread;
    ASSERT_EQ(e.result.faces.size(), 1u);
    EXPECT_EQ(e.mapped, KZAI::AIFaceProcessor::mapVGAto360P(e.result));
  }
  EXPECT_EQ(recognizedPts, (std::vector<uint64_t>{1, 2}));
  EXPECT_NE(detectThread, recognizeThread);
  // After start(), detection has its own thread, unlike the direct onProcessData calls in the
  // rotation test.
  EXPECT_NE(detectThread, std::this_thread::get_id());
  const std::vector<FaceProcessorRecorder::Event> events = _recorder.events();
  // The last event is frame 2's recognition, which received the second scripted answer and with it
  // the name 5.
  EXPECT_EQ(events.back().result.faces.at(0).id, 5);
}

TEST_F(AIFaceProcessorServerTest, StopEndsRecognitionAndARestartRecognisesAgain) {
  startServer();
  auto processor = makeProcessor();
  processor->start();
  processor->putData(faceProcessorFrame(640, 360, 1), "camera");
  ASSERT_TRUE(requestArrives());
  processor->putData(faceProcessorFrame(640, 360, 2), "camera");
  ASSERT_TRUE(_recorder.waitCount(false, 2));  // its recognition now waits

  const auto stoppedAt = std::chrono::steady_clock::now();
  processor->stop();
  // The held request could run for 2 s, so returning within 1 s means that stop() breaks it off
  // instead of waiting for it.
  EXPECT_LT(std::chrono::steady_clock::now() - stoppedAt, std::chrono::seconds(1));
  // Set only after stop() has returned: a callback during the stop is allowed, one afterwards is
  // not.
  _recorder.setClosed(true);
  // Resuming a stopped processor must not bring the dropped recognition back to life.
  processor->resumeRecognizer();
  // The waiting recognition was dropped: nothing more reaches the server,
  // not even once a request left running would have timed out (2 s).
  EXPECT_FALSE(requestArrives(std::chrono::seconds(3)));
  EXPECT_EQ(_recorder.lateCallbacks(), 0);
  _recorder.setClosed(false);

  processor->start();
  processor->putData(faceProcessorFrame(640, 360, 3), "camera");
  ASSERT_TRUE(requestArrives());
  // Waits for frame 3 by its pts rather than by a count, because the test leaves open whether
  // frame 1's broken-off recognition was reported.
  ASSERT_TRUE(KZPLAT::test::waitUntil([&] {
    for (const FaceProcessorRecorder::Event& e : _recorder.events()) {
      if (e.recognized && e.pts == 3) return true;
    }
    return false;
  }));
  const FaceProcessorRecorder::Event last = _recorder.events().back();
  EXPECT_EQ(last.pts, 3u);
  ASSERT_EQ(last.result.faces.size(), 1u);
  // The held answer went to frame 1, so the named one was still unused: frame 2 never took it.
  EXPECT_EQ(last.result.faces[0].id, 5);
  processor->stop();
}

}  // namespace
