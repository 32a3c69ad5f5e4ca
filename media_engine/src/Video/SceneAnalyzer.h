#pragma once

// Classifies a shared-content stream frame by frame as still slides,
// scrolling or moving video, from 16 x 16-byte block hashes and a sliding
// window of whole-frame signatures. One thread (the encoder stage's queue).

#include <cstdint>
#include <vector>

namespace KZVF {

enum ContentScene : int32_t {
  CONTENT_SCENE_PRESENTATION = 0,
  CONTENT_SCENE_SCROLL = 1,
  CONTENT_SCENE_VIDEO = 2,
};

// "CONTENT_SCENE_PRESENTATION", "CONTENT_SCENE_SCROLL", "CONTENT_SCENE_VIDEO".
const char* contentSceneName(int32_t scene);

class SceneAnalyzer {
 public:
  // width: row length in bytes of the analysed plane; height: its rows.
  SceneAnalyzer(uint32_t width, uint32_t height, double frameRate);
  virtual ~SceneAnalyzer();
  SceneAnalyzer(const SceneAnalyzer&) = delete;
  SceneAnalyzer& operator=(const SceneAnalyzer&) = delete;

  // The scene after this frame; *signature is the frame's block-map hash (0
  // for a null frame or a plane smaller than one block) and *changeCounter
  // advances on every frame whose central region changed (never 0).
  virtual int32_t analyze(const uint8_t* frame, uint32_t rowLength, uint32_t* signature, uint8_t* changeCounter);
  // A new size restarts everything; the same size keeps the newest half of
  // the history in a window sized for the new rate.
  virtual void reinit(uint32_t width, uint32_t height, double frameRate);
  void getParams(uint32_t* width, uint32_t* height, double* frameRate) const;

 private:
  void init(uint32_t width, uint32_t height, double frameRate);
  uint32_t analyzeFrame(const uint8_t* frame, uint32_t rowLength);
  static int32_t windowFor(double frameRate);

  double _frameRate = 0;
  uint32_t _width = 0;
  uint32_t _height = 0;
  uint32_t _roiLeft = 0;
  uint32_t _roiRight = 0;
  uint32_t _roiTop = 0;
  uint32_t _roiBottom = 0;
  int32_t _scene = CONTENT_SCENE_VIDEO;
  int32_t _previousScene = CONTENT_SCENE_VIDEO;
  int32_t _windowSize = 0;
  int32_t _writeIndex = 0;
  uint8_t _changeCounter = 1;
  uint32_t _lastSignature = 0;
  std::vector<uint32_t> _signatures;
  std::vector<uint32_t> _repeatCounts;
  std::vector<uint32_t> _blockHashes;
  std::vector<uint32_t> _previousBlockHashes;
  uint32_t _blockColumns = 0;
  uint32_t _blockRows = 0;
  uint32_t _changedBlocks = 0;
  std::vector<uint32_t> _changePercents;
  uint32_t _sceneCounts[3] = {};
};

}  // namespace KZVF
