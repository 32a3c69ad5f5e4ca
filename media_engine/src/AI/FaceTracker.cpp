/*
 * Follows detected faces from frame to frame between detections and attaches ids that arrive
 * later. ReInit starts one tracker per detected face, and Track moves them with each frame and
 * appends the faces to show. For a new detection ConnectTracker must run before ReInit with the
 * same timestamp: it gives the faces the ids of the tracks they overlap and records them in the
 * history, which ReInit then carries over. UpdateFaceId uses that history to match an answer for
 * an earlier picture to the track that now follows the face.
 */
#include "media_engine/src/AI/FaceTracker.h"

#include <algorithm>
#include <cstdlib>

#include <opencv2/core.hpp>

#include "kzplat/src/Log.h"
#include "kzplat/src/Sample.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/src/AI/KCFTracker.h"

namespace KZAI {

namespace {

constexpr const char* kFaceTrackerLogTag = "ME";
// Measured in chroma samples, so the window covers at most 20x20 luma pixels.
constexpr int kSkinWindowSide = 10;

// Gives the value exactly the type that "%llu" expects, since uint64_t may be a different type of
// the same size.
unsigned long long faceTimestampArg(uint64_t value) { return static_cast<unsigned long long>(value); }

// The luma plane and size of a packed I420 frame; false when the frame does
// not hold a whole picture of the size its description gives.
bool faceFrameGeometry(const std::shared_ptr<KZPLAT::Sample>& frame, int& width, int& height) {
  if (!frame || !frame->getData()) return false;
  // Gives null for a sample whose parameters are not those of a video frame, and such a frame is
  // refused.
  const auto* param = dynamic_cast<const KZME::VideoSampleParam*>(frame->getParam());
  if (!param || param->w == 0 || param->h == 0) return false;
  width = param->w;
  height = param->h;
  // Luma plus two quarter-size chroma planes, computed in 64 bits: 640x360 needs 345,600 bytes.
  const uint64_t needed = uint64_t(width) * height * 3 / 2;
  return frame->getUsedSize() >= needed;
}

// Keeps the newest entry at the back, which ReInit relies on, and drops the oldest once the limit
// is passed. An answer that refers to a dropped position can no longer be matched.
void appendFaceHistory(FaceTrack& track, const KZME::AIFaceRect& face, uint64_t timestamp) {
  track.history.push_back(FacePosition{face, timestamp});
  if (track.history.size() > kFaceHistorySize) track.history.erase(track.history.begin());
}

}  // namespace

// Defined here, where the tracker's header is included, because destroying an owned tracker needs
// its complete type. Declaring the moves also rules out copies, so each tracker has one owner.
FaceTrack::FaceTrack() = default;
FaceTrack::~FaceTrack() = default;
FaceTrack::FaceTrack(FaceTrack&&) noexcept = default;
FaceTrack& FaceTrack::operator=(FaceTrack&&) noexcept = default;

// Shared area divided by the area both cover together, from 0 to 1. Two squares of side 2000, one
// shifted sideways by 1000, share 2,000,000 of 6,000,000, which gives 0.33.
float faceOverlap(const KZME::AIFaceRect& a, const KZME::AIFaceRect& b) {
  if (b.right < a.left || b.bottom < a.top || a.right < b.left || a.bottom < b.top) return 0.0f;
  const float intersection = float(std::min(a.right, b.right) - std::max(a.left, b.left)) *
                             float(std::min(a.bottom, b.bottom) - std::max(a.top, b.top));
  const float areaA = float(int(a.right) - int(a.left)) * float(int(a.bottom) - int(a.top));
  const float areaB = float(int(b.right) - int(b.left)) * float(int(b.bottom) - int(b.top));
  const float unionArea = areaA + areaB - intersection;
  // Two rectangles without area would divide by zero; they count as not overlapping.
  return unionArea > 0.0f ? intersection / unionArea : 0.0f;
}

// Samples the middle of a rectangle, given in luma pixels, and checks whether its chroma lies in
// fixed U and V ranges. U and V are counted apart, so the two halves need not come from the same
// samples.
bool passesSkinColourTest(const uint8_t* frame, size_t size, int width, int height, int x1, int y1, int x2,
                          int y2) {
  int cx = x1 / 2;
  int cy = y1 / 2;
  int cw = (x2 - x1) / 2;
  int ch = (y2 - y1) / 2;
  // Centres the window. For x from 200 to 360 the chroma span starts at 100 and is 80 wide, so the
  // window starts at 135 and is 10 wide.
  if (cw > kSkinWindowSide) {
    cx += (cw - kSkinWindowSide) / 2;
    cw = kSkinWindowSide;
  }
  if (ch > kSkinWindowSide) {
    cy += (ch - kSkinWindowSide) / 2;
    ch = kSkinWindowSide;
  }
  // A rectangle reaching past the picture (a box from elsewhere) must not
  // read past the chroma planes.
  const int planeWidth = width / 2;
  const int planeHeight = height / 2;
  const int left = std::max(cx, 0);
  const int top = std::max(cy, 0);
  const int right = std::min(cx + std::max(cw, 0), planeWidth);
  const int bottom = std::min(cy + std::max(ch, 0), planeHeight);
  const int columns = std::max(right - left, 0);
  const int rows = std::max(bottom - top, 0);
  const size_t uOffset = size_t(width) * height;
  // V starts a quarter of the luma size after U: for 640x360, U is at 230,400 and V at 288,000.
  const size_t vOffset = size_t(width) * height * 5 / 4;
  int uCount = 0;
  int vCount = 0;
  for (int r = top; r < top + rows; ++r) {
    const size_t rowStart = (size_t(width) * r) / 2;
    for (int c = left; c < left + columns; ++c) {
      const size_t u = uOffset + rowStart + c;
      const size_t v = vOffset + rowStart + c;
      // V lies behind U, so this one test covers both reads. A skipped sample still counts towards
      // the number needed.
      if (v >= size) continue;
      if (frame[u] >= 77 && frame[u] <= 127) ++uCount;
      if (frame[v] >= 133 && frame[v] <= 173) ++vCount;
    }
  }
  // A full 10x10 window needs 50 matches in each plane. A window clipped to nothing needs none, so
  // the test passes.
  const int needed = (columns * rows) / 2;
  return uCount >= needed && vCount >= needed;
}

// Hands the other constructor a factory for KCF trackers, each given the loss rules before use. A
// caller may pass a factory of its own instead.
CFaceTracker::CFaceTracker()
    : CFaceTracker([](bool hog, bool fixedWindow, bool multiScale, bool lab, float minPeak) {
        auto tracker = std::make_unique<KCFTracker>(hog, fixedWindow, multiScale, lab, minPeak);
        tracker->setLossRules(kFaceTrackMinPeakToSidelobe, kFaceTrackMinPeakFraction);
        return std::unique_ptr<Tracker>(std::move(tracker));
      }) {}

CFaceTracker::CFaceTracker(FaceTrackerFactory factory) : _makeTracker(std::move(factory)) {
  KZPLAT::log(kFaceTrackerLogTag, KZPLAT::kLogInfo, "CFaceTracker constructed");
}

CFaceTracker::~CFaceTracker() {
  for (FaceTrack& track : _tracks) {
    track.tracker.reset();
    track.history.clear();
  }
  _tracks.clear();
  KZPLAT::log(kFaceTrackerLogTag, KZPLAT::kLogInfo, "CFaceTracker disconstructed");
}

// Writes the id of an overlapping track into each face of the list, in place. Faces without a
// match keep the id they came with, and the result is true either way.
bool CFaceTracker::ConnectTracker(KZME::AIParam& faces, uint64_t timestamp) {
  KZPLAT::AutoLock lock(&_mutex);
  if (_tracks.empty()) return true;
  const bool logIt = _frameNumber < 10 || _frameNumber % 300 == 0;
  for (KZME::AIFaceRect& face : faces.faces) {
    bool found = false;
    for (FaceTrack& track : _tracks) {
      // Compares with the rectangle last shown. The first track above one half is taken, even if a
      // later one overlaps more. For boxes 2000 wide a sideways shift of 500 gives 0.6 and
      // matches, while a shift of 1000 gives 0.33 and does not.
      if (faceOverlap(face, track.shown) <= 0.5f) continue;
      // Set before the face is stored, so the history entry equals the face that ReInit will be
      // given.
      face.id = track.shown.id;
      appendFaceHistory(track, face, timestamp);
      if (logIt) {
        KZPLAT::log(kFaceTrackerLogTag, KZPLAT::kLogInfo,
                    "CFaceTracker: ConnectTracker success, find the face %d(%d, %d, %d, %d) is (%d, %d, %d, %d) "
                    "in tracker ",
                    face.id, face.left, face.right, face.top, face.bottom, track.shown.left, track.shown.right,
                    track.shown.top, track.shown.bottom);
      }
      found = true;
      break;
    }
    if (!found && logIt) {
      KZPLAT::log(kFaceTrackerLogTag, KZPLAT::kLogInfo,
                  "CFaceTracker: ConnectTracker error, not find the face %d(%d, %d, %d, %d) in tracker ", face.id,
                  face.left, face.right, face.top, face.bottom);
    }
  }
  return true;
}

// Replaces all tracks with one per usable face. An empty list drops every track and returns false;
// in that case the frame is not looked at and may be null.
bool CFaceTracker::ReInit(const std::shared_ptr<KZPLAT::Sample>& frame, const KZME::AIParam& faces,
                          uint64_t timestamp) {
  KZPLAT::AutoLock lock(&_mutex);
  if (_reinitCount < 10 || _reinitCount % 10 == 0) {
    KZPLAT::log(kFaceTrackerLogTag, KZPLAT::kLogInfo, "CFaceTracker ReInit size %d, ts %llu",
                static_cast<int>(faces.faces.size()), faceTimestampArg(timestamp));
  }
  int width = 0;
  int height = 0;
  // Tested before any state changes, so a refused frame leaves the current tracks running.
  if (!faces.faces.empty() && !faceFrameGeometry(frame, width, height)) {
    KZPLAT::log(kFaceTrackerLogTag, KZPLAT::kLogError, "CFaceTracker ReInit refused: frame is not a whole I420 picture");
    return false;
  }
  _frameNumber = 1;
  _idleCount = 1;
  ++_reinitCount;
  const bool logIt = _reinitCount < 10 || _reinitCount % 10 == 0;

  std::vector<FaceTrack> previous = std::move(_tracks);
  _tracks.clear();
  // Frees the old trackers before new ones are built, so both sets are not held at once. The
  // histories stay for the search below.
  for (FaceTrack& track : previous) track.tracker.reset();
  if (faces.faces.empty()) return false;

  // Wraps the luma plane without copying it, so the frame must stay alive while this matrix is in
  // use.
  cv::Mat luma(height, width, CV_8UC1, frame->getData());
  int index = 0;
  for (const KZME::AIFaceRect& face : faces.faces) {
    // Converts ten-thousandths to pixels, rounding down: left 2500 in a picture 1280 wide is x =
    // 320.
    const int x = int(face.left) * width / 10000;
    const int y = int(face.top) * height / 10000;
    const int roiWidth = (int(face.right) - int(face.left)) * width / 10000;
    const int roiHeight = (int(face.bottom) - int(face.top)) * height / 10000;
    if (logIt) {
      KZPLAT::log(kFaceTrackerLogTag, KZPLAT::kLogInfo,
                  "CFaceTracker ReInit x %d y %d roi width %d roi height %d, img res %dx%d", x, y, roiWidth,
                  roiHeight, width, height);
    }
    // Under a pixel there is nothing to follow, and the tracker would divide
    // by the empty size.
    if (roiWidth < 1 || roiHeight < 1) continue;

    FaceTrack track;
    track.tracker = _makeTracker(_kcfHog, _kcfFixedWindow, _kcfMultiScale, _kcfLab, 0.0f);
    if (!track.tracker) continue;
    track.tracker->init(cv::Rect(x, y, roiWidth, roiHeight), luma);
    // current keeps the rectangle of the detection, and Track takes only its id. shown is what
    // Track reports, and it moves.
    track.current = face;
    track.shown = face;
    track.lastFrame = _frameNumber;

    for (const FaceTrack& old : previous) {
      if (old.history.empty()) continue;
      const FacePosition& last = old.history.back();
      if (logIt) {
        KZPLAT::log(kFaceTrackerLogTag, KZPLAT::kLogInfo,
                    "CFaceTracker ReInit last detect pos %llu %d (%d %d %d %d), cur pos %llu %d (%d %d %d %d)",
                    faceTimestampArg(last.timestamp), last.face.id, last.face.left, last.face.top, last.face.right,
                    last.face.bottom, faceTimestampArg(timestamp), face.id, face.left, face.top, face.right, face.bottom);
      }
      // True for an entry ConnectTracker has just added for this detection. The whole history is
      // taken over, so an answer for an older picture still finds the new track.
      if (last.face == face && last.timestamp == timestamp) {
        track.history = old.history;
        // A known id lets the face be shown at once. Otherwise it stays hidden until UpdateFaceId
        // labels it.
        track.labelled = face.id > 0;
        break;
      }
    }
    // A face not seen before starts its history with this detection, which gives UpdateFaceId
    // something to match.
    if (track.history.empty()) track.history.push_back(FacePosition{face, timestamp});

    const KZME::AIFaceRect& lastPos = track.history.back().face;
    if (logIt) {
      KZPLAT::log(kFaceTrackerLogTag, KZPLAT::kLogInfo,
                  "CFaceTracker Add face[%d]: (%d, %d) (%d,%d), last pos: id %d (%d, %d) (%d,%d)", index, face.left,
                  face.top, face.right, face.bottom, lastPos.id, lastPos.left, lastPos.top, lastPos.right,
                  lastPos.bottom);
    }
    _tracks.push_back(std::move(track));
    ++index;
  }
  if (logIt) {
    KZPLAT::log(kFaceTrackerLogTag, KZPLAT::kLogInfo, "CFaceTracker ReInit done, tracker size %d",
                static_cast<int>(_tracks.size()));
  }
  return true;
}

// Advances the tracks by one frame and appends the faces to show to out, without clearing it. True
// means the frame was processed, even if no face was added.
bool CFaceTracker::Track(const std::shared_ptr<KZPLAT::Sample>& frame, KZME::AIParam& out) {
  if (_tracks.empty()) {
    ++_idleCount;
    if (_idleCount < 10 || _idleCount % 300 == 0) {
      KZPLAT::log(kFaceTrackerLogTag, KZPLAT::kLogInfo, "CFaceTracker track size is 0");
    }
    return false;
  }
  int width = 0;
  int height = 0;
  if (!faceFrameGeometry(frame, width, height)) {
    KZPLAT::log(kFaceTrackerLogTag, KZPLAT::kLogError, "CFaceTracker Track refused: frame is not a whole I420 picture");
    return false;
  }
  ++_frameNumber;
  const uint8_t* data = frame->getData();
  const size_t size = frame->getUsedSize();
  cv::Mat luma(height, width, CV_8UC1, frame->getData());

  for (auto it = _tracks.begin(); it != _tracks.end();) {
    FaceTrack& track = *it;
    const cv::Rect rect = track.tracker ? track.tracker->update(luma) : cv::Rect();
    track.lastFrame = _frameNumber;
    // An empty rectangle, or one that leaves the picture, counts as a loss. A track without a
    // tracker ends up here too, with an empty one.
    const bool valid = rect.width >= 1 && rect.height >= 1 && rect.x >= 0 && rect.y >= 0 &&
                       rect.x + rect.width <= width && rect.y + rect.height <= height;
    if (valid) {
      KZME::AIFaceRect candidate;
      candidate.id = track.current.id;
      // The checks above keep these values between 0 and 10000, so they fit 16 bits.
      candidate.left = static_cast<uint16_t>(rect.x * 10000 / width);
      candidate.top = static_cast<uint16_t>(rect.y * 10000 / height);
      candidate.right = static_cast<uint16_t>((rect.x + rect.width) * 10000 / width);
      candidate.bottom = static_cast<uint16_t>((rect.y + rect.height) * 10000 / height);
      const bool skin = passesSkinColourTest(data, size, width, height, rect.x, rect.y, rect.x + rect.width,
                                             rect.y + rect.height);
      const KZME::AIFaceRect& shown = track.shown;
      // Small shifts are ignored to keep the box from trembling. The comparison is with the
      // rectangle shown, not with the previous frame, so a slow drift adds up until it passes the
      // limit and the box follows.
      const bool moved = std::abs(int(candidate.left) - int(shown.left)) > kFaceJitterUnits ||
                         std::abs(int(candidate.top) - int(shown.top)) > kFaceJitterUnits ||
                         std::abs(int(candidate.right) - int(shown.right)) > kFaceJitterUnits ||
                         std::abs(int(candidate.bottom) - int(shown.bottom)) > kFaceJitterUnits;
      if (moved) {
        KZPLAT::AutoLock lock(&_mutex);
        track.shown = candidate;
      } else {
        candidate = shown;
      }
      if (skin) {
        // Only a frame that has a valid rectangle and passes the colour test clears the two
        // counters.
        track.lostCount = 0;
        track.offColourCount = 0;
        if (track.labelled) out.faces.push_back(candidate);
        track.visible = true;
      } else {
        ++track.offColourCount;
        // The first 19 off-colour frames are still reported; from the 20th the face is hidden. The
        // track itself goes on, and one passing frame brings the face back.
        if (track.offColourCount >= 20) {
          track.visible = false;
        } else {
          if (track.labelled) out.faces.push_back(candidate);
          track.visible = true;
        }
      }
      ++it;
      continue;
    }

    ++track.lostCount;
    const KZME::AIFaceRect& shown = track.shown;
    // The tracker gave no usable place, so the colour test looks at the last rectangle shown,
    // converted back to pixels.
    const bool skin = passesSkinColourTest(data, size, width, height, int(shown.left) * width / 10000,
                                           int(shown.top) * height / 10000, int(shown.right) * width / 10000,
                                           int(shown.bottom) * height / 10000);
    // While the old place still looks like skin, losses 1 to 9 keep reporting it, which bridges
    // short dropouts. The tracker is asked again with the next frame.
    if (skin && track.lostCount < 10) {
      if (track.labelled) out.faces.push_back(shown);
      track.visible = true;
      ++it;
      continue;
    }
    track.visible = false;
    // Without skin colour, losses 1 and 2 only hide the face and the third removes the track. With
    // it, the tenth loss does. If the colour fails first at loss 5, the track goes at once.
    if (track.lostCount >= 3) {
      track.tracker.reset();
      // erase returns the following track, so the iterator must not be advanced again.
      it = _tracks.erase(it);
      continue;
    }
    ++it;
  }
  return true;
}

// Gives tracks the ids of an answer that arrives after the faces have moved on. It looks for the
// rectangle as it was detected, not where the face is now, so the timestamp must be that of the
// detection.
bool CFaceTracker::UpdateFaceId(const KZME::AIParam& faces, uint64_t timestamp) {
  KZPLAT::AutoLock lock(&_mutex);
  const bool logIt = _reinitCount < 10 || _reinitCount % 10 == 0;
  if (logIt) {
    KZPLAT::log(kFaceTrackerLogTag, KZPLAT::kLogInfo, "CFaceTracker UpdateFaceId size %d, ts %llu",
                static_cast<int>(faces.faces.size()), faceTimestampArg(timestamp));
  }
  for (const KZME::AIFaceRect& face : faces.faces) {
    if (logIt) {
      KZPLAT::log(kFaceTrackerLogTag, KZPLAT::kLogInfo, "CFaceTracker: UpdateFaceId detected face %d(%d, %d, %d, %d)",
                  face.id, face.left, face.right, face.top, face.bottom);
    }
    bool found = false;
    for (FaceTrack& track : _tracks) {
      for (const FacePosition& entry : track.history) {
        if (logIt) {
          KZPLAT::log(kFaceTrackerLogTag, KZPLAT::kLogInfo,
                      "CFaceTracker: UpdateFaceId try to match the face %d(%d, %d, %d, %d) ts %llu ", entry.face.id,
                      entry.face.left, entry.face.right, entry.face.top, entry.face.bottom, faceTimestampArg(entry.timestamp));
        }
        // The four edges and the time must match exactly. The id is left out, because the entry
        // holds the one known at detection and the answer may bring another.
        const KZME::AIFaceRect& e = entry.face;
        if (e.left == face.left && e.top == face.top && e.right == face.right && e.bottom == face.bottom &&
            entry.timestamp == timestamp) {
          // Both ids must change together: Track copies current.id into a box that moved and
          // reuses shown with its own id for one that did not. With only one updated, the reported
          // id would switch back and forth.
          track.current.id = face.id;
          track.shown.id = face.id;
          // Set whatever the id is, so Track may report the face from now on.
          track.labelled = true;
          found = true;
          break;
        }
      }
      // An answer goes to the first track with a matching entry; later tracks are not searched.
      if (found) break;
    }
    if (!found && logIt) {
      KZPLAT::log(kFaceTrackerLogTag, KZPLAT::kLogDebug,
                  "CFaceTracker: UpdateFaceId error, not find the face %d(%d, %d, %d, %d) in tracker ", face.id,
                  face.left, face.right, face.top, face.bottom);
    }
  }
  return true;
}

}  // namespace KZAI
