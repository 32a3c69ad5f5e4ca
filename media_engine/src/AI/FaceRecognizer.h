#pragma once

// Finds faces in camera frames with the local face detector and has the
// conferencing service's application server name them: each face is cut
// out with a margin, reduced to at most 160 pixels, encoded as JPEG and sent
// with a JSON description in one multipart POST to "/ai/face/recognize".
// Results are reported as rectangles in ten-thousandths of the frame.
//
// Threads: detect and updateParam run on one queue, recognize on another,
// each one call at a time; they share only the atomics. stop and resume may
// come from any thread: a set stop flag ends a running request within about
// 100 ms, and every request fails until resume.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kzfd/src/FaceDetector.h"
#include "kzplat/src/NoCopy.h"
#include "kzplat/src/Sample.h"
#include "media_engine/src/AI/AIFaceDetectionProcessorParam.h"
#include "media_engine/src/AI/AIHttpTransfer.h"
#include "media_engine/src/AI/AIParam.h"
#include "media_engine/src/AI/FaceUpload.h"
#include "media_engine/src/AI/I420JpegEncoder.h"

namespace KZAI {

// The local face detector. With a `folder`, from the three archives there;
// without one, from the host's archives when it handed any over
// (EngineConfig::setFaceDetectModel), else from the folder "models" beside
// the executable. Null when an archive is malformed; a detector that lacks
// a model finds nothing and says so (isLoaded false). Any thread.
std::unique_ptr<KZFD::CFaceDector> createLocalFaceDetector(const std::string& folder = std::string());

class CFaceRecognizer : public KZPLAT::NoCopy {
 public:
  // Largest answer kept; a longer one fails the request.
  static constexpr size_t kMaxAnswerBytes = 1 << 20;
  // Frames above this many pixels are reduced before detection.
  static constexpr int32_t kMaxDetectPixels = 921600;

  // Server and key from the engine configuration; the detector from
  // createLocalFaceDetector(modelFolder).
  explicit CFaceRecognizer(const std::string& modelFolder = std::string());
  // Same, with a detector of the caller's (null: none).
  explicit CFaceRecognizer(std::unique_ptr<KZFD::CFaceDector> detector);
  ~CFaceRecognizer();

  void updateParam(const KZME::AIFaceDetectionProcessorParam& param);

  // Finds the faces of an I420 frame: `faces` receives them in pixels of the
  // detWidth x detHeight image the detector saw (faces under 2 px after
  // clamping to that image are left out), `result` one entry per face with
  // id -1. False without a server, for a frame that is not a whole I420
  // image, or when no face is found.
  bool detect(const std::shared_ptr<KZPLAT::Sample>& frame, int32_t& detWidth, int32_t& detHeight,
              std::vector<KZFD::CFaceInfo>& faces, KZME::AIParam& result);

  // Asks the server for the ids of the faces an earlier detect found in the
  // same frame and appends them to `result`, named ones first, then by
  // decreasing area. A failed request still reports the faces, unnamed.
  bool recognize(const std::shared_ptr<KZPLAT::Sample>& frame, const std::vector<KZFD::CFaceInfo>& faces,
                 KZME::AIParam& result, int32_t detWidth, int32_t detHeight);

  // One request; true on a 2xx answer with a non-empty body (appended to
  // `response`).
  bool sendHttpPost(const FaceUploadMap& uploads, const char* body, std::string& response);

  void stop() { _stopped = true; }
  void resume() { _stopped = false; }

 private:
  void setUp(std::unique_ptr<KZFD::CFaceDector> detector);
  // The frame's size when it is a whole I420 image, else false.
  static bool frameSize(const KZPLAT::Sample* frame, int32_t& width, int32_t& height);

  std::unique_ptr<KZFD::CFaceDector> _detector;
  std::string _hostName;
  std::string _securityKey;
  std::vector<uint8_t> _scaledFrame;
  std::vector<uint8_t> _cropBuffer;
  std::vector<uint8_t> _thumbBuffer;
  std::atomic<bool> _stopped{false};
  std::unique_ptr<AIHttpTransfer> _transfer;
  I420JpegEncoder _encoder;
  std::atomic<uint32_t> _imageCount{0};
  std::atomic<uint32_t> _faceCount{0};
  std::atomic<uint32_t> _recognizedCount{0};
  std::atomic<uint32_t> _unrecognizedCount{0};
};

}  // namespace KZAI
