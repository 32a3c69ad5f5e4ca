#pragma once

// Follows detected faces from frame to frame between two detections and keeps
// each face's user id across re-detections: one KCF tracker per face on the
// luma plane, a skin-colour check on the chroma planes, a jitter filter so
// small movements do not change the reported box, and loss rules so that a
// face that left the picture disappears within a few frames.
//
// All four operations are called on one work queue (the face tracking
// processor's); the mutex guards what recognition answers and re-detections
// write. OpenCV stays out of this header.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "kzplat/src/Mutex.h"
#include "media_engine/src/AI/AIParam.h"

namespace KZPLAT {
class Sample;
}  // namespace KZPLAT

namespace KZAI {

class Tracker;
class KCFTracker;

// A face as detected in one frame, with that frame's (opaque) timestamp.
struct FacePosition {
  KZME::AIFaceRect face;
  uint64_t timestamp = 0;
};

struct FaceTrack {
  FaceTrack();
  ~FaceTrack();
  FaceTrack(FaceTrack&&) noexcept;
  FaceTrack& operator=(FaceTrack&&) noexcept;
  FaceTrack(const FaceTrack&) = delete;
  FaceTrack& operator=(const FaceTrack&) = delete;

  KZME::AIFaceRect current;  // as given to the latest ReInit; its id is the track's id
  KZME::AIFaceRect shown;    // last reported rectangle after jitter filtering
  int32_t lostCount = 0;       // lost updates since the last valid one that passed the colour test
  int32_t offColourCount = 0;  // valid updates that failed the colour test since one passed
  bool visible = true;
  bool labelled = false;  // recognition answered; only labelled tracks are reported
  // The face's tracker: a KCFTracker in production, a scripted one in tests.
  std::unique_ptr<Tracker> tracker;
  int32_t lastFrame = 0;
  std::vector<FacePosition> history;  // oldest first, at most kFaceHistorySize
};

constexpr size_t kFaceHistorySize = 5;
// A side that moves by this many units (1/10000 of the frame) or less keeps
// the reported rectangle.
constexpr int kFaceJitterUnits = 40;

// When a face track's tracker declares the face lost (KCFTracker loss
// rules): a response peak-to-sidelobe ratio under the first, or a peak under
// this fraction of the track's recent peaks. A face that leaves a textured
// background otherwise hands the tracker a background patch it follows.
constexpr float kFaceTrackMinPeakToSidelobe = 8.0f;
constexpr float kFaceTrackMinPeakFraction = 0.55f;

// Makes the per-face tracker with the given switches (hog, fixedWindow,
// multiScale, lab, minPeak). Tests replace it to script each track's path.
using FaceTrackerFactory = std::function<std::unique_ptr<Tracker>(bool, bool, bool, bool, float)>;

class CFaceTracker {
 public:
  // Production trackers are KCFTracker on HOG features with the loss rules
  // above.
  CFaceTracker();
  // Test seam: every new track gets its tracker from factory.
  explicit CFaceTracker(FaceTrackerFactory factory);
  ~CFaceTracker();
  CFaceTracker(const CFaceTracker&) = delete;
  CFaceTracker& operator=(const CFaceTracker&) = delete;

  // Before a re-initialisation: gives each detected face the id of the first
  // track overlapping it by more than 0.5 and records it in that track's
  // history under timestamp. Always true.
  bool ConnectTracker(KZME::AIParam& faces, uint64_t timestamp);
  // Replaces all tracks by one per face detected in frame. A face less than
  // one pixel wide or high gets no track. A track whose newest history entry
  // is exactly the face (id, corners, timestamp) hands over its history and
  // label. True when faces were given; false without faces or when the frame
  // is not a whole I420 picture (then the tracks stay as they were).
  bool ReInit(const std::shared_ptr<KZPLAT::Sample>& frame, const KZME::AIParam& faces, uint64_t timestamp);
  // Moves every track onto frame and drops lost ones; out.faces receives the
  // labelled, visible faces. False when there is no track (or the frame is
  // not a whole I420 picture).
  bool Track(const std::shared_ptr<KZPLAT::Sample>& frame, KZME::AIParam& out);
  // Gives the recognised ids to the tracks whose history holds the same
  // corners under timestamp, and labels them. Always true.
  bool UpdateFaceId(const KZME::AIParam& faces, uint64_t timestamp);

  // Read-only view for tests and diagnostics; same queue as the operations.
  const std::vector<FaceTrack>& tracks() const { return _tracks; }

 private:
  std::vector<FaceTrack> _tracks;
  KZPLAT::Mutex _mutex;
  int32_t _frameNumber = 0;
  int32_t _reinitCount = 0;
  int32_t _idleCount = 0;
  // HOG, not grey pixels: over a textured background the grey template
  // learns the background around the face and slides onto it.
  const bool _kcfHog = true;
  const bool _kcfFixedWindow = true;
  const bool _kcfMultiScale = false;
  const bool _kcfLab = false;
  FaceTrackerFactory _makeTracker;
};

// Overlap (intersection over union, single precision) of two face boxes;
// 0 when they are apart or the union is empty.
float faceOverlap(const KZME::AIFaceRect& a, const KZME::AIFaceRect& b);

// Skin-colour test of the pixel rectangle (x1, y1)-(x2, y2) of a packed I420
// frame of width x height held in size bytes: over the chroma window of the
// rectangle (each side cut to its middle 10 samples) at least half the
// samples have U in 77..127 and at least half have V in 133..173. The window
// is clipped to the chroma planes.
bool passesSkinColourTest(const uint8_t* frame, size_t size, int width, int height, int x1, int y1, int x2,
                          int y2);

}  // namespace KZAI
