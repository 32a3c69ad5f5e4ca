/*
 * Decides which kind of content a stream shows by hashing each frame in blocks and looking for
 * repeats and small changes over about two seconds of frames. analyze runs analyzeFrame, which
 * compares the block hashes with the stored baseline, writes a signature and a change percentage
 * into a ring, and judges the scene once the ring is full. analyze then makes the new hashes the
 * baseline, so that step has to follow the comparison. A switch to or from video goes through
 * reinit, which shortens the history. Zero marks an empty entry in both the hash maps and the
 * ring.
 */
#include "media_engine/src/Video/SceneAnalyzer.h"

#include <zlib.h>

#include <algorithm>

#include "kzplat/src/Log.h"

namespace KZVF {

namespace {

constexpr uint32_t kBlockSize = 16;
// Share of the block grid left out at each border, rounded up to whole blocks, when looking for
// changes in the central region.
constexpr uint32_t kEdgePercent = 5;

}  // namespace

const char* contentSceneName(int32_t scene) {
  switch (scene) {
    case CONTENT_SCENE_PRESENTATION:
      return "CONTENT_SCENE_PRESENTATION";
    case CONTENT_SCENE_SCROLL:
      return "CONTENT_SCENE_SCROLL";
    default:
      return "CONTENT_SCENE_VIDEO";
  }
}

SceneAnalyzer::SceneAnalyzer(uint32_t width, uint32_t height, double frameRate) {
  KZPLAT::log("ME", KZPLAT::kLogInfo, "SceneAnalyzer(%p)::SceneAnalyzer()", static_cast<void*>(this));
  init(width, height, frameRate);
}

SceneAnalyzer::~SceneAnalyzer() {
  KZPLAT::log("ME", KZPLAT::kLogInfo, "SceneAnalyzer(%p) ~SceneAnalyzer statics: presentation %d scroll %d video %d",
              static_cast<void*>(this), _sceneCounts[0], _sceneCounts[1], _sceneCounts[2]);
  KZPLAT::log("ME", KZPLAT::kLogInfo, "SceneAnalyzer(%p)::~SceneAnalyzer()", static_cast<void*>(this));
}

// Two seconds of frames, but at least 7: a rate of 15.9 is cut to 15 and gives 30, while 3 gives 7
// instead of 6.
int32_t SceneAnalyzer::windowFor(double frameRate) {
  return std::max(2 * static_cast<int32_t>(frameRate), 7);
}

void SceneAnalyzer::getParams(uint32_t* width, uint32_t* height, double* frameRate) const {
  if (width) *width = _width;
  if (height) *height = _height;
  if (frameRate) *frameRate = _frameRate;
}

void SceneAnalyzer::init(uint32_t width, uint32_t height, double frameRate) {
  KZPLAT::log("ME", KZPLAT::kLogInfo, "SceneAnalyzer(%p) init() capture res %dx%d frame rate %f edge pct ratio %d",
              static_cast<void*>(this), width, height, frameRate, kEdgePercent);
  _width = width;
  _height = height;
  _frameRate = frameRate;
  _blockColumns = width / kBlockSize;
  _blockRows = height / kBlockSize;
  // 1920 x 1080 gives 120 x 67 blocks: the left margin is (600 + 99) / 100 = 6 and the top one
  // (335 + 99) / 100 = 4, so the region covers columns 6 to 113 and rows 4 to 62. The min keeps
  // the unsigned subtraction from wrapping and the max keeps right from falling below left; with
  // one or two columns the region is empty.
  _roiLeft = (_blockColumns * kEdgePercent + 99) / 100;
  _roiRight = std::max(_blockColumns - std::min(_roiLeft, _blockColumns), _roiLeft);
  _roiTop = (_blockRows * kEdgePercent + 99) / 100;
  _roiBottom = std::max(_blockRows - std::min(_roiTop, _blockRows), _roiTop);
  KZPLAT::log("ME", KZPLAT::kLogInfo, "SceneAnalyzer(%p) init() sceneRoi (%d %d %d %d)", static_cast<void*>(this),
              _roiLeft, _roiRight, _roiTop, _roiBottom);
  std::fill(std::begin(_sceneCounts), std::end(_sceneCounts), 0u);
  const size_t blocks = size_t(_blockColumns) * _blockRows;
  if (blocks == 0) return;
  _blockHashes.assign(blocks, 0);
  _previousBlockHashes.assign(blocks, 0);
  _windowSize = windowFor(frameRate);
  _signatures.assign(size_t(_windowSize), 0);
  _changePercents.assign(size_t(_windowSize), 0);
  _repeatCounts.assign(size_t(_windowSize), 0);
  _writeIndex = 0;
  KZPLAT::log("ME", KZPLAT::kLogInfo, "SceneAnalyzer(%p) observe frame num %d", static_cast<void*>(this),
              _windowSize);
}

uint32_t SceneAnalyzer::analyzeFrame(const uint8_t* frame, uint32_t rowLength) {
  const int32_t windowNeed = windowFor(_frameRate);
  _changedBlocks = 0;
  if (!frame) {
    KZPLAT::log("ME", KZPLAT::kLogError, "SceneAnalyzer(%p) analyzeScene get null pointer", static_cast<void*>(this));
    return 0;
  }
  const uint32_t blocks = _blockColumns * _blockRows;
  if (blocks == 0 || _blockHashes.size() != blocks) return 0;

  bool regionChanged = false;
  uint32_t rowHashes[kBlockSize];
  for (uint32_t r = 0; r < _blockRows; ++r) {
    for (uint32_t c = 0; c < _blockColumns; ++c) {
      for (uint32_t k = 0; k < kBlockSize; ++k) {
        // Bytes beyond the last whole block take no part: of 1080 rows the last 8 never affect a
        // hash.
        const uint8_t* row = frame + size_t(r * kBlockSize + k) * rowLength + size_t(c) * kBlockSize;
        rowHashes[k] = static_cast<uint32_t>(crc32(0, row, kBlockSize));
      }
      const uint32_t hash =
          static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(rowHashes), sizeof rowHashes));
      const size_t index = size_t(r) * _blockColumns + c;
      _blockHashes[index] = hash;
      if (hash != _previousBlockHashes[index]) {
        // A zero baseline means that no frame has been stored yet, so the first frame counts as 0
        // percent changed. It still marks the region as changed, which moves the counter from 1 to
        // 2.
        if (_previousBlockHashes[index] != 0) ++_changedBlocks;
        if (c >= _roiLeft && c < _roiRight && r >= _roiTop && r < _roiBottom) regionChanged = true;
      }
    }
  }
  const uint32_t signature = static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(_blockHashes.data()), static_cast<uInt>(blocks * sizeof(uint32_t))));
  // At most one step per frame, however many blocks changed. The counter is 8 bits wide, so the
  // step after 255 gives 0 and is turned into 1.
  if (regionChanged && ++_changeCounter == 0) _changeCounter = 1;

  _changePercents[size_t(_writeIndex)] = _changedBlocks * 100 / blocks;
  _signatures[size_t(_writeIndex)] = signature;
  _writeIndex = (_writeIndex + 1) % _windowSize;

  int32_t filled = 0;
  // Counts the used slots up to the first empty one and rebuilds the repeat counts. Each repeat is
  // credited to the first slot with the same signature, so A B A A gives 3 1 1 1 and the largest
  // count is the size of the largest group, whether or not its frames were consecutive.
  for (int32_t i = 0; i < _windowSize && _signatures[size_t(i)] != 0; ++i) {
    ++filled;
    _repeatCounts[size_t(i)] = 1;
    for (int32_t j = 0; j < i; ++j) {
      if (_signatures[size_t(j)] == _signatures[size_t(i)]) {
        ++_repeatCounts[size_t(j)];
        break;
      }
    }
  }
  // Until the window is full the scene keeps its last value.
  if (filled < windowNeed) return signature;

  uint32_t maxSame = 1, littleChange = 0, sameFrames = 0;
  for (int32_t i = 0; i < filled; ++i) {
    maxSame = std::max(maxSame, _repeatCounts[size_t(i)]);
    if (_changePercents[size_t(i)] < 20) ++littleChange;
    if (_repeatCounts[size_t(i)] > 1) sameFrames += _repeatCounts[size_t(i)];
  }
  const uint32_t need = static_cast<uint32_t>(windowNeed);
  int32_t scene = CONTENT_SCENE_VIDEO;
  // Six equal frames in the window are enough for a presentation. This is tested first because a
  // motionless picture, with 0 percent changed, meets the scroll test as well. With a window of
  // 30, scrolling needs 16 frames below 20 percent change (53 > 50) or 10 frames in repeating
  // groups (33 > 30); 15 and 9 give exactly 50 and 30 and fall short.
  if (maxSame > 5) {
    scene = CONTENT_SCENE_PRESENTATION;
  } else if (littleChange * 100 / need > 50 || sameFrames * 100 / need > 30) {
    scene = CONTENT_SCENE_SCROLL;
  }
  if (scene != _scene) {
    KZPLAT::log("ME", KZPLAT::kLogInfo, "SceneAnalyzer(%p): content scene switch to %s from %s",
                static_cast<void*>(this), contentSceneName(scene), contentSceneName(_scene));
    if (scene == CONTENT_SCENE_SCROLL) {
      KZPLAT::log("ME", KZPLAT::kLogInfo,
                  "SceneAnalyzer(%p): content scene max same frame count %d little modify frame count %d same frame "
                  "count %d observeWindow %d",
                  static_cast<void*>(this), maxSame, littleChange, sameFrames, windowNeed);
    } else {
      KZPLAT::log("ME", KZPLAT::kLogInfo,
                  "SceneAnalyzer(%p): content scene max same frame count %d little modify frame count %d same frame "
                  "count %d",
                  static_cast<void*>(this), maxSame, littleChange, sameFrames);
    }
    _scene = scene;
  }
  return signature;
}

int32_t SceneAnalyzer::analyze(const uint8_t* frame, uint32_t rowLength, uint32_t* signature,
                               uint8_t* changeCounter) {
  const uint32_t sig = analyzeFrame(frame, rowLength);
  if (_scene != _previousScene) {
    // The same-size reinit keeps only half of the window, so frames from before the switch weigh
    // less and no new verdict comes until the ring has filled again. Switches between presentation
    // and scroll keep the full history.
    if (_scene == CONTENT_SCENE_VIDEO || _previousScene == CONTENT_SCENE_VIDEO) reinit(_width, _height, _frameRate);
    _previousScene = _scene;
  }
  // An equal signature means an equal hash map, so the copy is skipped for repeated frames.
  if (sig != _lastSignature) {
    _lastSignature = sig;
    _previousBlockHashes = _blockHashes;
  }
  ++_sceneCounts[_scene];
  if (signature) *signature = sig;
  if (changeCounter) *changeCounter = _changeCounter;
  return _scene;
}

void SceneAnalyzer::reinit(uint32_t width, uint32_t height, double frameRate) {
  KZPLAT::log("ME", KZPLAT::kLogInfo,
              "SceneAnalyzer(%p) ReInit with new res %dx%d, old res %dx%d, new frame rate %f, old frame rate %f "
              "statics: presentation %d scroll %d video %d",
              static_cast<void*>(this), width, height, _width, _height, frameRate, _frameRate, _sceneCounts[0],
              _sceneCounts[1], _sceneCounts[2]);
  // Hashes of another grid cannot be compared, so the history goes. _scene is not touched and
  // stays in force until the new window is full.
  if (width != _width || height != _height) {
    _blockHashes.clear();
    _previousBlockHashes.clear();
    _signatures.clear();
    _changePercents.clear();
    _repeatCounts.clear();
    _windowSize = 0;
    _writeIndex = 0;
    _lastSignature = 0;
    _changedBlocks = 0;
    _frameRate = 0;
    _changeCounter = 1;
    init(width, height, frameRate);
    return;
  }
  _frameRate = frameRate;
  if (_blockColumns * _blockRows == 0) return;
  const int32_t newSize = windowFor(frameRate);
  if (_windowSize <= 0) {
    _signatures.assign(size_t(newSize), 0);
    _changePercents.assign(size_t(newSize), 0);
    _writeIndex = 0;
  } else {
    // The newest entries, oldest first, end at keep - 2; the next write
    // replaces the stale entry copied to keep - 1.
    const int32_t keep = std::min(newSize / 2, _windowSize);
    std::vector<uint32_t> signatures(size_t(newSize), 0);
    std::vector<uint32_t> percents(size_t(newSize), 0);
    // Walks backwards from the next write position, wrapping at 0. With a window of 30 at an
    // unchanged rate and _writeIndex 10, keep is 15: slot 14 takes entry 10, slot 4 entry 0, slot
    // 3 entry 29 and slot 0 entry 26. Writing resumes at slot 14, so 16 more frames fill the
    // window.
    for (int32_t i = keep - 1; i >= 0; --i) {
      signatures[size_t(i)] = _signatures[size_t(_writeIndex)];
      percents[size_t(i)] = _changePercents[size_t(_writeIndex)];
      if (--_writeIndex < 0) _writeIndex = _windowSize - 1;
    }
    _signatures.swap(signatures);
    _changePercents.swap(percents);
    _writeIndex = keep - 1;
  }
  // Not carried over, since analyzeFrame recomputes the counts from the signatures.
  _repeatCounts.assign(size_t(newSize), 0);
  _windowSize = newSize;
  KZPLAT::log("ME", KZPLAT::kLogInfo, "SceneAnalyzer(%p) new observe frame num %d", static_cast<void*>(this),
              _windowSize);
}

}  // namespace KZVF
