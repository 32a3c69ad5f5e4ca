// The face tracking processor: what it reports as faces move, vanish and
// are re-detected, how detection frames reach the tracker, the overload
// drop, and both face processors driven from the threads that drive them in
// a call.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>

#include "kzplat/src/Log.h"
#include "kzplat/src/LogCapture.h"
#include "kzplat/tests/TestSupport.h"
#include "media_engine/include/EngineConfig.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/src/AI/AIFaceProcessor.h"
#include "media_engine/src/AI/AIFaceTrackProcessor.h"
#include "media_engine/src/AI/KCFTracker.h"

namespace {

using KZME::AIFaceRect;
using KZME::AIParam;

// Luma 128 with skin-coloured chroma (U 110, V 150) or grey chroma.
std::shared_ptr<KZPLAT::Sample> trackTestFrame(int width, int height, bool skin = true, uint64_t pts = 0) {
  // I420 holds a full-size luma plane and two quarter-size chroma planes, hence the 3/2: 640 x 360
  // gives 230400 luma bytes and 345600 in all. Both sizes should be even, or the chroma planes no
  // longer divide exactly.
  const uint32_t plane = uint32_t(width * height);
  const uint32_t size = plane * 3 / 2;
  auto frame = KZME::createVideoSampleUnpooled(size);
  auto* param = frame->getParam<KZME::VideoSampleParam>();
  param->w = uint16_t(width);
  param->h = uint16_t(height);
  param->stride = uint32_t(width);
  param->fmt = KZME::kPixelFormatI420;
  param->pts_ms = pts;
  // Filling everything with 128 sets the luma and also leaves the chroma neutral, so a frame
  // without skin needs no further work.
  std::vector<uint8_t> bytes(size, 128);
  if (skin) {
    // U is the first quarter plane after the luma and V the second: at 640 x 360, bytes 230400 to
    // 288000 and 288000 to 345600.
    std::fill(bytes.begin() + plane, bytes.begin() + plane * 5 / 4, 110);
    std::fill(bytes.begin() + plane * 5 / 4, bytes.end(), 150);
  }
  frame->writeData(0, bytes.data(), size);
  return frame;
}

// Edges are in ten-thousandths of the frame, in the order id, left, top, right, bottom: a left of
// 2500 is pixel 160 at a width of 640.
AIParam trackFaces(std::vector<AIFaceRect> faces) {
  AIParam p;
  p.type = 1;
  p.faces = std::move(faces);
  return p;
}

// What each new track was started on, and its scripted path.
struct TrackScriptLog {
  // Guards the counter and the two record lists, which trackers and the factory may touch from a
  // processor's thread. A test sets scripts and holdInit before it hands the log to a processor.
  std::mutex lock;
  std::vector<std::vector<cv::Rect>> scripts;  // one per track, in creation order
  // Index of the next script to hand out. It runs on past the end of scripts, and those later
  // tracks get an empty script.
  size_t made = 0;
  std::vector<cv::Rect> roi;
  std::vector<cv::Size> image;
  // Not owned: the gate must outlive every tracker that may still be started.
  KZPLAT::test::Gate* holdInit = nullptr;  // set: every init waits there
};

// Stands in for the real tracker: it ignores the pixels, records what it was started on and plays
// back a fixed path, so a test knows each frame's rectangle beforehand.
class TrackScriptedTracker : public KZAI::Tracker {
 public:
  TrackScriptedTracker(std::shared_ptr<TrackScriptLog> log, std::vector<cv::Rect> script)
      : _log(std::move(log)), _script(std::move(script)) {}
  void init(const cv::Rect& roi, cv::Mat image) override {
    std::lock_guard<std::mutex> guard(_log->lock);
    _log->roi.push_back(roi);
    _log->image.push_back(image.size());
    _start = roi;
    // The wait happens with the log's lock still held, so while the gate is closed a test must not
    // take that lock or make another tracker. The start is already recorded by then.
    if (_log->holdInit) _log->holdInit->pass();
  }
  // The next scripted rectangle (the last once used up); with no script,
  // the face stays where it started.
  cv::Rect update(cv::Mat) override {
    // This check must come first: for an empty script, size() - 1 would wrap around and the index
    // below would be out of range.
    if (_script.empty()) return _start;
    return _script[std::min(_next++, _script.size() - 1)];
  }

 private:
  std::shared_ptr<TrackScriptLog> _log;
  std::vector<cv::Rect> _script;
  size_t _next = 0;
  cv::Rect _start;
};

// The returned factory keeps its own reference to the log, as does each tracker, so the log lives
// as long as either. The tracker options passed in are ignored.
KZAI::FaceTrackerFactory trackScriptFactory(std::shared_ptr<TrackScriptLog> log) {
  return [log](bool, bool, bool, bool, float) {
    std::vector<cv::Rect> script;
    {
      std::lock_guard<std::mutex> guard(log->lock);
      // Scripts go out by creation order: the first track made takes scripts[0], the second
      // scripts[1].
      if (log->made < log->scripts.size()) script = log->scripts[log->made];
      ++log->made;
    }
    return std::unique_ptr<KZAI::Tracker>(new TrackScriptedTracker(log, std::move(script)));
  };
}

// Collects the reports under a lock, so they may arrive on another thread than the one that reads
// them.
class TrackRecorder : public KZAI::AIFaceTrackProcessorCallback {
 public:
  void onFaceTracked(bool ok, const AIParam& result) override {
    EXPECT_TRUE(ok);
    std::lock_guard<std::mutex> guard(_lock);
    _reports.push_back(result);
  }
  std::vector<AIParam> reports() {
    // Returns a copy, so the caller can index it without the lock while further reports arrive.
    std::lock_guard<std::mutex> guard(_lock);
    return _reports;
  }

 private:
  std::mutex _lock;
  std::vector<AIParam> _reports;
};

// The size given here is the tracking size, to which rectangles in pixels refer; it need not be
// the size of the frames put in.
std::unique_ptr<KZME::AIFaceTrackProcessorParam> trackParam(int width, int height) {
  auto param = std::make_unique<KZME::AIFaceTrackProcessorParam>();
  param->frameRate = 15.0f;
  param->width = width;
  param->height = height;
  return param;
}

TEST(AIFaceTrackProcessorTest, ChangeTestComparesEdgesInOrderNotIds) {
  const AIParam two = trackFaces({{1, 100, 200, 300, 400}, {2, 500, 600, 700, 800}});
  struct Row {
    const char* what;
    AIParam now;
    bool changed;
  };
  // Each row differs from the reference in one respect. Swapping the two faces counts as a change
  // although the same rectangles are present, because faces are compared position by position.
  const Row rows[] = {
      {"same", two, false},
      {"other ids", trackFaces({{7, 100, 200, 300, 400}, {8, 500, 600, 700, 800}}), false},
      {"left + 1", trackFaces({{1, 101, 200, 300, 400}, {2, 500, 600, 700, 800}}), true},
      {"top + 1", trackFaces({{1, 100, 201, 300, 400}, {2, 500, 600, 700, 800}}), true},
      {"right - 1", trackFaces({{1, 100, 200, 300, 400}, {2, 500, 600, 699, 800}}), true},
      {"bottom + 1", trackFaces({{1, 100, 200, 300, 400}, {2, 500, 600, 700, 801}}), true},
      {"swapped", trackFaces({{2, 500, 600, 700, 800}, {1, 100, 200, 300, 400}}), true},
      {"one fewer", trackFaces({{1, 100, 200, 300, 400}}), true},
      {"none", trackFaces({}), true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(KZAI::faceTrackResultChanged(two, row.now), row.changed);
  }
}

TEST(AIFaceTrackProcessorTest, ReportsChangesAndTheDisappearanceOnce) {
  // One face at pixels (160, 90)-(320, 180) of the 640 x 360 tracking size.
  const AIFaceRect face{-1, 2500, 2500, 5000, 5000};
  // Pixels as x, y, width, height: 2500 / 10000 of 640 is 160 and of 360 is 90, and the far edges
  // at 5000 make the box 160 x 90.
  const cv::Rect home(160, 90, 160, 90);
  // 3 pixels of 640 are 3 * 10000 / 640, about 47 units.
  const cv::Rect moved(163, 90, 160, 90);  // 47 units: past the tracker's jitter filter
  // A default rectangle is empty, which is how the scripted tracker says that it lost the face.
  const cv::Rect lost;
  auto log = std::make_shared<TrackScriptLog>();
  // The first track has one entry for each of the seven frame steps from its first faceless frame
  // to its removal, so adding or removing a frame step there means changing the script too. The
  // second list serves the track made by the later detection.
  log->scripts = {{home, home, home, moved, lost, lost, lost}, {home}};

  enum Kind { kFrame, kReinit, kName };
  struct Step {
    const char* what;
    Kind kind;
    bool skin;           // frame: a grey frame loses the faces
    AIParam faces;       // reinit, name
    uint64_t pts;        // reinit, name
    int reports;         // frame: reports it raises
    size_t faceCount;    // in that report
    int seq;             // of that report
    int32_t id;          // of its first face
  };
  AIFaceRect named7 = face;
  named7.id = 7;
  AIFaceRect named8 = face;
  named8.id = 8;
  // Detections with faces and reports draw on one sequence: detection 0, reports 1, 2 and 3,
  // detection 4, report 5. Frames that raise no report and detections without faces take no
  // number, so a step that wrongly used one would shift all that follow.
  const Step steps[] = {
      {"before any detection: nothing", kFrame, true, {}, 0, 0, 0, 0, 0},
      {"detection (seq 0)", kReinit, false, trackFaces({face}), 1000, 0, 0, 0, 0},
      {"unnamed track, first faceless frame: nothing", kFrame, true, {}, 0, 0, 0, 0, 0},
      {"recognised", kName, false, trackFaces({named7}), 1000, 0, 0, 0, 0},
      {"named face reported", kFrame, true, {}, 0, 1, 1, 1, 7},
      {"same box: nothing", kFrame, true, {}, 0, 0, 0, 0, 0},
      {"moved: reported with the next seq", kFrame, true, {}, 0, 1, 1, 2, 7},
      {"faceless detection keeps the track, takes no seq", kReinit, false, trackFaces({}), 1500, 0, 0, 0, 0},
      {"lost: one empty report", kFrame, false, {}, 0, 1, 0, 3, 0},
      {"still lost: nothing", kFrame, false, {}, 0, 0, 0, 0, 0},
      {"track removed: nothing", kFrame, false, {}, 0, 0, 0, 0, 0},
      {"no tracks: nothing", kFrame, false, {}, 0, 0, 0, 0, 0},
      {"detection again (seq 4)", kReinit, false, trackFaces({face}), 2000, 0, 0, 0, 0},
      {"recognised again", kName, false, trackFaces({named8}), 2000, 0, 0, 0, 0},
      {"reported with seq 5", kFrame, true, {}, 0, 1, 1, 5, 8},
  };

  KZAI::AIFaceTrackProcessor processor(trackParam(640, 360), "AIFaceTrack", trackScriptFactory(log));
  TrackRecorder recorder;
  processor.setCallback(&recorder);
  // Total of reports seen so far; each frame step is checked against this plus its own expected
  // number.
  size_t reported = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    // Stopped: every call runs at once on this thread.
    if (step.kind == kReinit) {
      // Taken before the call, because a detection without faces must leave the track count as it
      // was, while one with a face must leave exactly as many tracks as faces.
      const size_t tracks = processor.tracker().tracks().size();
      processor.reinitTracker(trackTestFrame(640, 360), step.faces, step.pts);
      EXPECT_EQ(processor.tracker().tracks().size(), step.faces.faces.empty() ? tracks : step.faces.faces.size());
      continue;
    }
    if (step.kind == kName) {
      processor.updateFaceId(step.faces, step.pts);
      continue;
    }
    EXPECT_TRUE(processor.onProcessData(trackTestFrame(640, 360, step.skin), "AI_face_track_resampler"));
    const std::vector<AIParam> reports = recorder.reports();
    // The exact total makes a surplus report fail at the step that raised it. It also stops the
    // test before back() could be called on an empty list.
    ASSERT_EQ(reports.size(), reported + size_t(step.reports));
    if (step.reports == 0) continue;
    reported = reports.size();
    const AIParam& report = reports.back();
    EXPECT_EQ(report.type, 1);
    EXPECT_EQ(report.seq, step.seq);
    ASSERT_EQ(report.faces.size(), step.faceCount);
    // The report of a disappearance has no faces, so there is no first id to read.
    if (step.faceCount > 0) {
      EXPECT_EQ(report.faces[0].id, step.id);
    }
  }
#ifdef NDEBUG
  // Frames without size break the contract (asserted) and are dropped.
  auto sizeless = trackTestFrame(640, 360);
  sizeless->getParam<KZME::VideoSampleParam>()->w = 0;
  EXPECT_FALSE(processor.onProcessData(sizeless, "AI_face_track_resampler"));
  processor.reinitTracker(sizeless, trackFaces({face}), 3000);
  // The one track is left over from the second detection: the refused frame neither added to it
  // nor replaced it.
  EXPECT_EQ(processor.tracker().tracks().size(), 1u);
#endif
  const std::vector<AIParam> reports = recorder.reports();
  // These are the reports with seq 1, 2, 3 and 5. The second is the moved box, whose left edge
  // went from pixel 160 to 163.
  ASSERT_EQ(reports.size(), 4u);
  EXPECT_GT(reports[1].faces[0].left, reports[0].faces[0].left);
}

TEST(AIFaceTrackProcessorTest, DetectionFramesAreBroughtToTheTrackingSize) {
  const AIFaceRect face{-1, 2500, 2500, 5000, 5000};
  struct Row {
    const char* what;
    int frameWidth, frameHeight;
    int trackWidth, trackHeight;  // set by updateParam
    cv::Size image;
    cv::Rect roi;
  };
  // The region follows the tracking size, not the frame's: the same face is 160 pixels from the
  // left at a width of 640 and 80 at 320 (2500 * 320 / 10000).
  const Row rows[] = {
      {"same size, used as it is", 640, 360, 640, 360, {640, 360}, {160, 90, 160, 90}},
      {"larger, scaled", 1280, 720, 640, 360, {640, 360}, {160, 90, 160, 90}},
      {"after a size change", 640, 360, 320, 180, {320, 180}, {80, 45, 80, 45}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto log = std::make_shared<TrackScriptLog>();
    KZAI::AIFaceTrackProcessor processor(trackParam(640, 360), "AIFaceTrack", trackScriptFactory(log));
    auto param = *trackParam(row.trackWidth, row.trackHeight);
    // Replaces the size given at construction. Only the last row really changes it, which shows
    // that later detections use the new one.
    processor.updateParam(param);
    processor.reinitTracker(trackTestFrame(row.frameWidth, row.frameHeight), trackFaces({face}), 1000);
    // The processor was never started, so the call above has finished and the log can be read
    // without its lock. A single entry means one face started one tracker.
    ASSERT_EQ(log->image.size(), 1u);
    EXPECT_EQ(log->image[0], row.image);
    EXPECT_EQ(log->roi[0], row.roi);
  }
}

// Holds the processor's queue, then says when the queue got past the frames.
struct TrackQueueHolder {
  KZPLAT::test::Gate gate;
  std::atomic<bool> reached{false};
  void hold() { gate.pass(); }
  void mark() { reached = true; }
};

TEST(AIFaceTrackProcessorTest, FramesBeyondFiveWaitingTasksAreDroppedWithThinnedWarnings) {
  auto log = std::make_shared<TrackScriptLog>();
  KZAI::AIFaceTrackProcessor processor(trackParam(640, 360), "AIFaceTrack", trackScriptFactory(log));
  processor.start();
  TrackQueueHolder holder;
  KZPLAT_POST(*processor.getWorkQueue(), false, &holder, &TrackQueueHolder::hold);
  // The holding task must already be running, or it would itself count as waiting and raise every
  // queue length below by one.
  ASSERT_TRUE(holder.gate.waitEntered());
  KZPLAT::LogCapture capture;
  // 35 frames and the marker wait: frame k sees 36 - k tasks behind it, so
  // frames 1 to 31 go.
  for (int i = 0; i < 35; ++i) processor.putData(trackTestFrame(64, 36), "AI_face_track_resampler");
  // Posted before the gate opens, so that it is among the waiting tasks each frame sees, and
  // behind all frames, so that reaching it means they were all handled.
  KZPLAT_POST(*processor.getWorkQueue(), false, &holder, &TrackQueueHolder::mark);
  holder.gate.open();
  ASSERT_TRUE(KZPLAT::test::waitUntil([&] { return holder.reached.load(); }));
  std::vector<std::string> warned;
  for (const KZPLAT::LogCapture::Line& line : capture.lines()) {
    if (line.text.find("too much input frames") == std::string::npos) continue;
    EXPECT_EQ(line.level, KZPLAT::kLogWarning);
    warned.push_back(line.text);
  }
  std::vector<std::string> expected;
  // The 31 drops see lengths 35 down to 5. The first eleven (35 to 25) are each logged, then every
  // tenth: drop 21 at length 15 and drop 31 at length 5.
  for (int len : {35, 34, 33, 32, 31, 30, 29, 28, 27, 26, 25, 15, 5}) {
    expected.push_back("AIFaceTrackProcessor: too much input frames for face track processor queueLen=" +
                       std::to_string(len) + ". dropp current frame.");
  }
  EXPECT_EQ(warned, expected);
  processor.stop();
}

// ---- both processors under their threads ----

class ThreadsFaceDetector : public KZFD::CFaceDector {
 public:
  // Reports one face in every picture, from a quarter to half of each side: (160, 90) to (320,
  // 180) in 640 x 360. No detection comes back empty, so each can start a track.
  void detect(const unsigned char*, int width, int height, std::vector<KZFD::CFaceInfo>& faces) override {
    KZFD::CFaceInfo face;
    face.x1 = width / 4;
    face.y1 = height / 4;
    face.x2 = width / 2;
    face.y2 = height / 2;
    faces.push_back(face);
  }
  void setMinFaceSize(int) override {}
  void setStride(int) override {}
  void setScaleFactor(float) override {}
  void setThresholds(const std::vector<float>&) override {}
  void setPreciseMode(bool) override {}
};

// Wires the two processors as the chains do and counts what passes.
class ThreadsFaceChains : public KZAI::AIFaceDetectionProcessorCallback, public KZAI::AIFaceTrackProcessorCallback {
 public:
  // The track processor is not owned and must outlive this object's callbacks.
  explicit ThreadsFaceChains(KZAI::AIFaceTrackProcessor* track) : _track(track) {}
  void onFaceDetected(const std::shared_ptr<KZPLAT::Sample>& frame, const AIParam& result, uint64_t pts) override {
    // Counted before the hand-over, so the test may see the count rise and stop the processors
    // while the re-initialisation is still running, which is one of the crossings it wants.
    ++detected;
    _track->reinitTracker(frame, result, pts);
  }
  void onFaceRecognized(bool, const AIParam& result, const AIParam&, uint64_t pts) override {
    ++recognized;
    // Counts results delivered after the last stop had returned; closed is set only then.
    if (closed) ++late;
    _track->updateFaceId(result, pts);
  }
  void onFaceTracked(bool, const AIParam&) override { ++tracked; }

  std::atomic<int> detected{0};
  std::atomic<int> recognized{0};
  std::atomic<int> tracked{0};
  std::atomic<bool> closed{false};
  std::atomic<int> late{0};

 private:
  KZAI::AIFaceTrackProcessor* _track;
};

TEST(AIFaceProcessorThreadsTest, BothProcessorsStartAndStopWhileFramesAndResultsCross) {
  // Nothing listens on port 9: every recognition fails at once, unnamed.
  KZME::EngineConfig::getInstance().setMatrixApplicationServer("http://127.0.0.1:9");
  auto log = std::make_shared<TrackScriptLog>();
  KZAI::AIFaceTrackProcessor track(trackParam(320, 180), "AIFaceTrack", trackScriptFactory(log));
  KZAI::AIFaceProcessor face(std::make_unique<KZME::AIFaceDetectionProcessorParam>(), "AIFaceDetection",
                             std::make_unique<ThreadsFaceDetector>());
  ThreadsFaceChains chains(&track);
  face.setCallback(&chains);
  track.setCallback(&chains);

  std::atomic<bool> feeding{true};
  std::thread camera([&] {
    uint64_t pts = 0;
    // The feeding goes on through all stops and starts, so frames also arrive while a processor is
    // starting, stopping or stopped.
    while (feeding) {
      ++pts;
      face.putData(trackTestFrame(640, 360, true, pts), "ai_face_detect_sourceId");
      track.putData(trackTestFrame(320, 180, true, pts), "AI_face_track_resampler");
      // A camera's pace, not a wait for anything: frames put into a stopped
      // processor are refused with an error line each.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  for (int round = 0; round < 20; ++round) {
    // Detection starts first and stops last, so its results can also reach a track processor that
    // is stopped and handles them at once on the caller's thread.
    face.start();
    track.start();
    // Every other round changes the settings while both processors run and frames keep coming.
    if (round % 2 == 0) {
      KZME::AIFaceTrackProcessorParam param = *trackParam(320, 180);
      track.updateParam(param);
      face.updateParam(KZME::AIFaceDetectionProcessorParam());
    }
    // Each round runs until a detection has crossed over.
    const int before = chains.detected;
    EXPECT_TRUE(KZPLAT::test::waitUntil([&] { return chains.detected > before; }));
    track.stop();
    face.stop();
    face.resumeRecognizer();
  }
  chains.closed = true;
  // Taken while the camera still feeds. A processor that went on delivering after stop() would
  // raise the count before the checks below.
  const int recognizedAtStop = chains.recognized;
  feeding = false;
  // Joined before the checks, and before the processors the thread refers to go out of scope.
  camera.join();
  EXPECT_EQ(chains.late, 0);
  EXPECT_EQ(chains.recognized, recognizedAtStop);
  EXPECT_GT(chains.recognized, 0);
  // At least one tracker was made, so detections did reach the track processor and were not merely
  // counted.
  EXPECT_GE(log->made, 1u);
  // The settings are shared by the whole process, so the address would otherwise stay in force for
  // later tests.
  KZME::EngineConfig::getInstance().setMatrixApplicationServer("");
}

TEST(AIFaceProcessorThreadsTest, StartWaitsForAHandlerRunningWhileStopped) {
  auto log = std::make_shared<TrackScriptLog>();
  KZPLAT::test::Gate gate;
  log->holdInit = &gate;
  KZAI::AIFaceTrackProcessor track(trackParam(320, 180), "AIFaceTrack", trackScriptFactory(log));
  // Stopped: the re-initialisation runs at once on the detection thread and
  // is held inside the tracker.
  std::thread detection([&] {
    track.reinitTracker(trackTestFrame(320, 180), trackFaces({{-1, 2500, 2500, 5000, 5000}}), 1000);
  });
  // start() must not be called before the handler is inside the tracker, or there would be nothing
  // for it to wait for.
  ASSERT_TRUE(gate.waitEntered());
  // Needs a thread of its own: start() is expected to block until the gate opens, and it is this
  // thread that opens it.
  std::thread service([&] { track.start(); });
  // Started now, the queue would track frames beside the running handler.
  EXPECT_FALSE(KZPLAT::test::waitUntil([&] { return track.isStarted(); }, std::chrono::milliseconds(500)));
  gate.open();
  // Once the handler has returned, start() can finish; joining both threads makes the next check
  // independent of timing.
  detection.join();
  service.join();
  EXPECT_TRUE(track.isStarted());
  track.stop();
}

}  // namespace
