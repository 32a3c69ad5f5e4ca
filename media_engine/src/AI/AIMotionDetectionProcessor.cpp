/*
 * Judges from the luma plane whether the camera picture moves. onProcessData compares each
 * analysed picture with the one before, which feeds the window that decides when a new background
 * is learned, and then with that background, which decides motion. report passes the verdict to
 * the callback and the log text, while saveThumbnail occasionally writes a picture for diagnosis.
 * The two reference planes, the ratio window and the hold count carry over from picture to
 * picture, so their order of update matters.
 */
#include "media_engine/src/AI/AIMotionDetectionProcessor.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include "kzplat/src/Assert.h"
#include "kzplat/src/Clock.h"
#include "kzplat/src/Date.h"
#include "kzplat/src/Log.h"
#include "media_engine/include/EngineConfig.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/src/AI/AIVideoProcessorCallbacks.h"
#include "media_engine/src/Video/PictureTool.h"

namespace KZAI {

namespace {

const char* const motionLogTag = "ME";
// Reports per "MD" log line.
constexpr uint32_t motionReportsPerLogLine = 60;
// A still background: the window's mean change ratio and its spread below these.
constexpr double stillMeanRatio = 0.03;
constexpr double stillRatioSpread = 0.02;

uint32_t motionFrameRate(const KZME::ProcessorParameter* parameter) {
  const auto* param = static_cast<const KZME::AIMotionDetectionProcessorParam*>(parameter);
  const uint32_t rate = param != nullptr ? param->frameRate : KZME::AIMotionDetectionProcessorParam().frameRate;
  KZPLAT_ASSERT(rate != 0);
  // A zero rate would never fill the learning window nor hold anything back.
  return rate != 0 ? rate : 1;
}

// The folder with a trailing '/', or "" when none is set.
std::string motionDebugFolder() {
  std::string folder = KZME::EngineConfig::getInstance().getMediaDebugFolder();
  if (!folder.empty() && folder.back() != '/') folder += '/';
  return folder;
}

}  // namespace

float motionChangeRatio(const uint8_t* a, const uint8_t* b, int32_t width, int32_t height) {
  const size_t samples = size_t(width) * size_t(height);
  if (samples == 0) return 0.0f;
  size_t changed = 0;
  for (size_t i = 0; i < samples; ++i) {
    const int difference = int(a[i]) - int(b[i]);
    // 16 or more: a bit among the upper four of the absolute difference.
    if ((std::abs(difference) & 0xF0) != 0) ++changed;
  }
  return float(changed) / float(samples);
}

// Both divisions round down. A 320 x 180 picture gives rows 0 to 88 in steps of 2, so 45 rows of
// 160 samples; a picture less than 2 wide or high gives 0.
int32_t motionLumaLevel(const uint8_t* luma, int32_t width, int32_t height) {
  const int32_t columns = width / 2;
  if (columns <= 0) return 0;
  int64_t rowMeans = 0;
  int32_t rows = 0;
  for (int32_t row = 0; row < height / 2; row += 2) {
    const uint8_t* line = luma + size_t(row) * size_t(width);
    int64_t sum = 0;
    for (int32_t column = 0; column < columns; ++column) sum += line[2 * column];
    rowMeans += sum / columns;
    ++rows;
  }
  return rows > 0 ? int32_t(rowMeans / rows) : 0;
}

// _frameRate is declared before _changeRatios and so is already set when the window is sized from
// it: a rate of 1 gives 10.
AIMotionDetectionProcessor::AIMotionDetectionProcessor(std::unique_ptr<KZME::AIMotionDetectionProcessorParam> param)
    : ThreadedProcessor(std::move(param), "AIMotionDetection", false, 1),
      _frameRate(motionFrameRate(getParameter())),
      _changeRatios(_frameRate * 10, true) {
  // About 8 bytes a report; the text is emptied every motionReportsPerLogLine.
  _mdText.reserve(motionReportsPerLogLine * 10);
}

// Stops the queue while the planes, the texts and the input check that its tasks use still exist.
AIMotionDetectionProcessor::~AIMotionDetectionProcessor() { stop(); }

void AIMotionDetectionProcessor::setCallback(AIMotionDetectionProcessorCallback* callback) {
  _callback = callback;
  _inputCheck.setCallback(callback);
}

void AIMotionDetectionProcessor::setVideoInputCheckEnabled(bool enable) {
  _inputCheckEnabled = enable;
  // While the queue runs only its thread may touch the check; a post refused
  // because the stage stopped meanwhile is made up for at once.
  if (isStarted()) getWorkQueue()->post("&VideoInputCheck::Reset", false, &_inputCheck, &VideoInputCheck::Reset);
  if (!isStarted()) _inputCheck.Reset();
}

bool AIMotionDetectionProcessor::onProcessData(const KZME::SamplePtr& sample, const std::string&) {
  // Placed ahead of the motion switch, so the input check also works with motion detection off; a
  // false result does not mean that it was skipped.
  if (_inputCheckEnabled) _inputCheck.process(sample);
  if (!_motionEnabled) return false;
  if (!sample || sample->getData() == nullptr) return false;
  const auto* param = sample->getParam<KZME::VideoSampleParam>();
  if (param == nullptr) return false;
  const int32_t width = param->w;
  const int32_t height = param->h;
  KZPLAT_ASSERT(width != 0 && height != 0);
  const size_t samples = size_t(width) * size_t(height);
  // Only the luma plane has to be present, 57600 bytes for 320 x 180; saveThumbnail tests for the
  // chroma itself.
  if (samples == 0 || sample->getSize() < samples) return false;

  saveThumbnail(sample, width, height);

  // When the queue falls behind, the picture is left out entirely: it enters neither the window
  // nor the planes, and the hold count does not move. The thumbnail above is still considered.
  if (getWorkQueue()->getPendingCount() > 1) return true;

  // The comparisons and copies below need planes of the current size. As they start at zero, a
  // picture with more than 15 % of its samples at 16 or above counts as motion until a background
  // is learned.
  if (width != _width || height != _height) {
    _width = width;
    _height = height;
    _background.assign(samples, 0);
    _previous.assign(samples, 0);
  }

  const uint8_t* luma = sample->getData();
  // Must come before the copy into _previous, or the picture would be compared with itself and the
  // ratio would be 0.
  _changeRatios.add(motionChangeRatio(luma, _previous.data(), width, height));
  std::memcpy(_previous.data(), luma, samples);
  // The spread catches what the mean lets through: nine ratios of 0 and one of 0.2 average 0.02,
  // below the limit, but spread by about 0.06. While the scene stays still, each picture replaces
  // the background, so slow changes of light are absorbed.
  if (_changeRatios.size() >= _changeRatios.window() && _changeRatios.getAverage() < stillMeanRatio &&
      _changeRatios.stdVar() < stillRatioSpread) {
    std::memcpy(_background.data(), luma, samples);
  }

  const int32_t lumaLevel = motionLumaLevel(luma, width, height);
  const bool motion = motionChangeRatio(luma, _background.data(), width, height) > kMotionRatio;
  if (motion) {
    // At rate 1 this is 5: after the last motion five still pictures go unreported and the sixth
    // reports stillness. Motion in between starts the count again.
    _holdCount = _frameRate * 5;
  } else if (_holdCount > 0) {
    --_holdCount;
    return true;
  }
  report(motion, lumaLevel, sample);
  return true;
}

void AIMotionDetectionProcessor::report(bool motion, int32_t lumaLevel, const KZME::SamplePtr& sample) {
  char entry[24];
  std::snprintf(entry, sizeof entry, "%d %d;", motion ? 1 : 0, int(lumaLevel));
  _mdText += entry;
  // Tested before the increment, so the first report is logged alone and later lines, at reports
  // 61, 121 and so on, hold 60 entries each.
  if (_reportCount % motionReportsPerLogLine == 0) {
    KZPLAT::log(motionLogTag, KZPLAT::kLogDebug, "MD: %s", _mdText.c_str());
    _mdText.clear();
  }
  ++_reportCount;
  // Loaded once, so that the null test and the call see the same pointer even if it is changed
  // meanwhile.
  AIMotionDetectionProcessorCallback* callback = _callback.load();
  if (callback != nullptr) callback->onMotionResult(motion, lumaLevel, sample);
}

void AIMotionDetectionProcessor::saveThumbnail(const KZME::SamplePtr& sample, int32_t width, int32_t height) {
  const uint64_t now = KZPLAT::currentTimeMs();
  if (now - _lastThumbnailTime <= kThumbnailIntervalMs) return;
  const std::string debugFolder = motionDebugFolder();
  // Without a debug folder there is nowhere to keep diagnosis pictures.
  if (debugFolder.empty()) return;
  // Set before the remaining checks, so a failed attempt also waits out the interval. Without a
  // debug folder it is not set, so a folder configured later takes effect at once.
  _lastThumbnailTime = now;

  const std::string folder = debugFolder + "localcamera/";
  std::error_code error;
  if (!std::filesystem::is_directory(folder, error)) {
    std::filesystem::create_directories(folder, error);
    // Judged by the outcome rather than by the error, so a folder that something else created in
    // the meantime is accepted.
    if (!std::filesystem::is_directory(folder, error)) {
      KZPLAT::log(motionLogTag, KZPLAT::kLogError, "fail to create folder %s", folder.c_str());
      return;
    }
  }
  // This folder acts as a switch: nothing here creates it, and no picture is written unless it
  // exists.
  if (!std::filesystem::exists(debugFolder + "aifeature/", error)) return;

  const auto* param = sample->getParam<KZME::VideoSampleParam>();
  // The picture tool reads a whole 4:2:0 picture.
  if (width % 2 != 0 || height % 2 != 0 ||
      uint64_t(sample->getSize()) < uint64_t(width) * uint64_t(height) * 3 / 2) {
    return;
  }
  KZPLAT::log(motionLogTag, KZPLAT::kLogDebug, "Save local camera %s", KZPLAT::Date::now().toString(8).c_str());
  // Three bytes per pixel, 172800 for 320 x 180. The buffer is a member so that later thumbnails
  // can reuse its memory.
  _thumbnailRgb.resize(size_t(width) * size_t(height) * 3);
  KZVF::PictureTool::yuvToRgb(sample->getData(), _thumbnailRgb.data(), width, height, param->fmt, 0);
  char path[1024];
  std::snprintf(path, sizeof path, "%s%s", folder.c_str(), "thumbnail.jpg");
  KZVF::PictureTool::saveJpeg(_thumbnailRgb.data(), path, width, height, 100);
}

}  // namespace KZAI
