/*
 * Runs a face detector on the luma of I420 frames, cuts out the faces it keeps and posts them as
 * JPEG parts to an HTTP server whose answer supplies the ids. detect fills the face list and the
 * size of the image it searched; recognize needs both, with the same frame, to place the boxes in
 * the full picture. A face passes through the crop buffer, then the thumbnail buffer if it must
 * shrink, then the encoder, and sendHttpPost sends the whole set in one request. Both stages use
 * the same image counter, and an empty server name turns both off.
 */
#include "media_engine/src/AI/FaceRecognizer.h"

#include <libyuv/scale.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <cmath>
#include <utility>

#include "kzfd/src/DetectorLog.h"
#include "kzplat/src/Log.h"
#include "media_engine/include/EngineConfig.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/src/AI/FaceThumbnail.h"

namespace KZAI {

namespace {

const char* const kRecognizerTag = "ME";
// Repeated log lines appear only when the image counter is a multiple of this, so at images 30,
// 60, 90 and so on.
constexpr uint32_t kRecognizerLogEvery = 30;

// Detector levels run from 0 (least severe) to 4; the platform's from 0
// (error) to 3 (debug).
void recognizerDetectorLog(unsigned level, const char* text) {
  // Levels the switch does not name keep this value and are logged as debug.
  int mapped = KZPLAT::kLogDebug;
  switch (level) {
    case 0: mapped = KZPLAT::kLogDebug; break;
    case 1: mapped = KZPLAT::kLogInfo; break;
    case 2: mapped = KZPLAT::kLogWarning; break;
    // The detector has one level more than the platform, so its two most severe ones share error.
    case 3:
    case 4: mapped = KZPLAT::kLogError; break;
    default: break;
  }
  // The detector's text is data, never a format: a '%' in it must not make
  // the logger read arguments that are not there.
  KZPLAT::log(kRecognizerTag, mapped, "%s", text);
}

// Finds the model folder from the path of the running program, so that it does not depend on the
// working directory. Only when the link cannot be read does the relative "models" remain.
std::string recognizerModelFolder() {
  char path[PATH_MAX];
  // readlink writes no terminating zero, so the string below is built from the returned length and
  // not from the array alone.
  const ssize_t length = ::readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (length <= 0) return "models";
  const std::string exe(path, size_t(length));
  // The slash is kept in the prefix: "/opt/app/bin/host" gives "/opt/app/bin/" and then
  // "/opt/app/bin/models".
  const size_t slash = exe.rfind('/');
  return (slash == std::string::npos ? std::string() : exe.substr(0, slash + 1)) + "models";
}

}  // namespace

// Tries the sources in a fixed order: an explicit folder wins, then the host's buffers, then the
// folder beside the program. The configuration is not even read when a folder is given.
std::unique_ptr<KZFD::CFaceDector> createLocalFaceDetector(const std::string& folder) {
  if (folder.empty()) {
    // A copy of the configured set, so its buffers stay owned here until the detector has been
    // created from them.
    const KZME::FaceDetectModel model = KZME::EngineConfig::getInstance().getFaceDetectModel();
    const KZME::FaceDetectModel::Buffer* buffers = model.model;
    if (buffers[0].data || buffers[1].data || buffers[2].data) {
      // The host's archives, even an incomplete set: its choice of models
      // stands over whatever lies beside the program.
      KZPLAT::log(kRecognizerTag, KZPLAT::kLogInfo, "to create detecor with the host's models: %d, %d, %d bytes",
                  buffers[0].length, buffers[1].length, buffers[2].length);
      // A missing buffer is passed with size 0 whatever its length field holds, so a null pointer
      // never comes with a non-zero size.
      auto source = [](const KZME::FaceDetectModel::Buffer& buffer) {
        return KZFD::ModelSource::memory(buffer.data.get(), buffer.data ? size_t(buffer.length) : 0);
      };
      return std::unique_ptr<KZFD::CFaceDector>(
          KZFD::createFaceDetector(source(buffers[0]), source(buffers[1]), source(buffers[2])));
    }
  }
  const std::string base = folder.empty() ? recognizerModelFolder() : folder;
  const std::string pnet = base + "/pnet.npz";
  const std::string rnet = base + "/rnet.npz";
  const std::string onet = base + "/onet.npz";
  KZPLAT::log(kRecognizerTag, KZPLAT::kLogInfo, "to create detecor with %s, %s, %s", pnet.c_str(), rnet.c_str(),
              onet.c_str());
  return std::unique_ptr<KZFD::CFaceDector>(KZFD::createFaceDetector(pnet, rnet, onet));
}

// The server name and key are read once, here. A later change of the configuration does not reach
// a recognizer that already exists.
CFaceRecognizer::CFaceRecognizer(const std::string& modelFolder) {
  _hostName = KZME::EngineConfig::getInstance().getMatrixApplicationServer();
  _securityKey = KZME::EngineConfig::getInstance().getSecurityKey();
  KZPLAT::log(kRecognizerTag, KZPLAT::kLogInfo, "_hostName %s", _hostName.c_str());
  // Must come after _hostName is set, because setUp builds the request address from it.
  setUp(createLocalFaceDetector(modelFolder));
}

CFaceRecognizer::CFaceRecognizer(std::unique_ptr<KZFD::CFaceDector> detector) {
  _hostName = KZME::EngineConfig::getInstance().getMatrixApplicationServer();
  _securityKey = KZME::EngineConfig::getInstance().getSecurityKey();
  KZPLAT::log(kRecognizerTag, KZPLAT::kLogInfo, "_hostName %s", _hostName.c_str());
  setUp(std::move(detector));
}

// Shared tail of both constructors. A null detector is accepted: the tuning is skipped and detect
// then runs no search.
void CFaceRecognizer::setUp(std::unique_ptr<KZFD::CFaceDector> detector) {
  // Sized once for the largest thumbnail and never grown, which is why scaleCutToThumbnail refuses
  // anything longer than kThumbnailSide.
  _thumbBuffer.resize(kThumbnailBufferSize);
  _detector = std::move(detector);
  KZFD::setLogLevel(1);
  // Set through a free function, not on one detector, so the callback must not depend on any
  // recognizer; a plain function stays valid after this object is gone.
  KZFD::setLogCallback(&recognizerDetectorLog);
  if (_detector) {
    // Starting values only; updateParam replaces these four settings.
    _detector->setThresholds({0.9f, 0.7f, 0.7f});
    _detector->setScaleFactor(0.5f);
    _detector->setMinFaceSize(60);
    _detector->setPreciseMode(true);
  }
  static const AIHttpTransferTexts texts{"CFaceRecognizer ", "CFaceRecognizer::sendHttpPost", KZPLAT::kLogError};
  // Created even when _hostName is empty. detect and recognize check the name themselves before
  // they do any work.
  _transfer = std::make_unique<AIHttpTransfer>(_hostName + "/ai/face/recognize", 2000L, kMaxAnswerBytes, texts);
}

CFaceRecognizer::~CFaceRecognizer() {
  _detector.reset();
  _transfer.reset();
  KZPLAT::log(kRecognizerTag, KZPLAT::kLogInfo,
              "CFaceRecognizer total images %u face detectd %u recognized %u unrecognized %u", _imageCount.load(),
              _faceCount.load(), _recognizedCount.load(), _unrecognizedCount.load());
}

// Changes the detector in place without a lock, so it must not overlap a running detect.
void CFaceRecognizer::updateParam(const KZME::AIFaceDetectionProcessorParam& param) {
  if (!_detector) return;
  _detector->setThresholds(param.thresholds);
  _detector->setScaleFactor(param.scaleFactor);
  _detector->setMinFaceSize(param.minFaceSize);
  _detector->setPreciseMode(param.preciseMode);
}

// Accepts only a frame whose planes can be read whole by the copy and scale code. A 1280x720 frame
// must hold 1280 * 720 * 3 / 2 = 1,382,400 bytes. width and height may already be overwritten when
// it returns false.
bool CFaceRecognizer::frameSize(const KZPLAT::Sample* frame, int32_t& width, int32_t& height) {
  if (frame == nullptr || frame->getData() == nullptr) return false;
  const auto* param = frame->getParam<KZME::VideoSampleParam>();
  if (param == nullptr || param->fmt != KZME::kPixelFormatI420) return false;
  width = param->w;
  height = param->h;
  // Odd sizes have no whole chroma sample for their last column or row.
  if (width < 2 || height < 2 || width % 2 != 0 || height % 2 != 0) return false;
  // A frame shorter than its header says would be read past its end.
  return uint64_t(frame->getSize()) >= uint64_t(width) * uint64_t(height) * 3 / 2;
}

bool CFaceRecognizer::detect(const std::shared_ptr<KZPLAT::Sample>& frame, int32_t& detWidth, int32_t& detHeight,
                             std::vector<KZFD::CFaceInfo>& faces, KZME::AIParam& result) {
  // Counted before any check, so refused frames are part of the total too. The local copy keeps
  // the log decision the same for all faces of this image.
  const uint32_t imageCount = ++_imageCount;
  int32_t width = 0;
  int32_t height = 0;
  if (_hostName.empty() || !frameSize(frame.get(), width, height)) return false;

  const uint8_t* luma = frame->getData();
  // The product is formed in 64 bits so that a huge size cannot overflow before the comparison.
  if (int64_t(width) * height <= kMaxDetectPixels) {
    detWidth = width;
    detHeight = height;
  } else {
    const float w = float(width);
    const float h = float(height);
    // The first term fits the frame into 1280x720, the second keeps its shape but uses the full
    // pixel budget. For 1600x1200 they are min(0.8, 0.6) = 0.6 and sqrt(0.48) = 0.693, so the
    // larger, 0.693, is taken.
    const float s = std::max(std::min(1280.0f / std::max(w, h), 720.0f / std::min(w, h)),
                             std::sqrt(float(kMaxDetectPixels) / (w * h)));
    // Rounded down to even numbers, which also keeps the result within the pixel limit: 1600x1200
    // becomes 1108x830, or 919,640 pixels.
    detWidth = int32_t(std::floor(w * s)) / 2 * 2;
    detHeight = int32_t(std::floor(h * s)) / 2 * 2;
    const size_t needed = size_t(detWidth) * size_t(detHeight) * 3 / 2;
    if (_scaledFrame.size() < needed) {
      // Clearing first spares the copy of old pixels that growing the vector would otherwise make.
      // The buffer only grows, so frames of a steady size allocate once.
      _scaledFrame.clear();
      _scaledFrame.resize(needed);
    }
    // Only luma is scaled, since the detector is given no chroma.
    libyuv::ScalePlane(luma, width, width, height, _scaledFrame.data(), detWidth, detWidth, detHeight,
                       libyuv::kFilterBilinear);
    luma = _scaledFrame.data();
  }

  if (_detector) _detector->detect(luma, detWidth, detHeight, faces);
  // A box that lies outside the image, or is cut to a sliver by its edges,
  // leaves nothing to report or send.
  const int32_t dw = detWidth;
  const int32_t dh = detHeight;
  faces.erase(std::remove_if(faces.begin(), faces.end(),
                             [dw, dh](const KZFD::CFaceInfo& face) { return !faceIsUsable(face, dw, dh); }),
              faces.end());
  if (faces.empty()) return false;

  // Reached only with at least one usable face; otherwise the caller's result is left untouched.
  result.type = 1;
  for (size_t i = 0; i < faces.size(); ++i) {
    const KZFD::CFaceInfo& face = faces[i];
    const KZME::AIFaceRect rect = normalisedDetection(face, width, height, detWidth, detHeight);
    result.faces.push_back(rect);
    if (imageCount % kRecognizerLogEvery == 0) {
      KZPLAT::log(kRecognizerTag, KZPLAT::kLogInfo,
                  "CFaceRecognizer detect face[%d]: adjust (%d, %d) (%d,%d), orig (%d, %d) (%d,%d)", int(i),
                  rect.left, rect.top, rect.right, rect.bottom, face.x1, face.y1, face.x2, face.y2);
    }
    // Counts detections, so one person seen in ten searched frames adds ten.
    ++_faceCount;
  }
  return true;
}

// Prepares an upload for each usable face, posts them together and reports the rectangles whether
// or not the request worked. It returns false only when it is refused at the start.
bool CFaceRecognizer::recognize(const std::shared_ptr<KZPLAT::Sample>& frame,
                                const std::vector<KZFD::CFaceInfo>& faces, KZME::AIParam& result, int32_t detWidth,
                                int32_t detHeight) {
  int32_t width = 0;
  int32_t height = 0;
  if (_hostName.empty() || !frameSize(frame.get(), width, height)) return false;
  if (detWidth <= 0 || detHeight <= 0) return false;
  // detect may advance the counter meanwhile, so this can belong to a later image. It only decides
  // whether to log.
  const uint32_t imageCount = _imageCount.load();

  FaceUploadMap uploads;
  for (size_t i = 0; i < faces.size(); ++i) {
    // Repeats detect's filter, because the list comes from the caller. A skipped face leaves a gap
    // in the file names, which use the index in the list.
    if (!faceIsUsable(faces[i], detWidth, detHeight)) continue;
    FaceCut cut = planFaceCut(faces[i], width, height, detWidth, detHeight);
    const size_t cropSize = size_t(cutBufferSize(cut));
    if (_cropBuffer.size() < cropSize) {
      _cropBuffer.clear();
      _cropBuffer.resize(cropSize);
    }
    copyI420Cut(frame->getData(), width, height, cut, _cropBuffer.data());

    int32_t imageWidth = 0;
    int32_t imageHeight = 0;
    // A cut whose longer side is within the limit keeps its size and is encoded straight from the
    // crop buffer.
    thumbnailSize(cut.cutWidth, cut.cutHeight, imageWidth, imageHeight);
    const uint8_t* image = _cropBuffer.data();
    if (imageWidth != cut.cutWidth || imageHeight != cut.cutHeight) {
      // Done before the landmarks are copied into the upload, so they refer to the pixels of the
      // image that is sent.
      scaleLandmarks(cut.cutWidth, cut.cutHeight, cut);
      if (scaleCutToThumbnail(_cropBuffer.data(), cut.cutWidth, cut.cutHeight, _thumbBuffer.data(), imageWidth,
                              imageHeight)) {
        image = _thumbBuffer.data();
      } else {
        // Happens for very thin cuts: 400x4 would shrink to 160x1, which has no chroma row. The
        // face then goes on without a picture.
        image = nullptr;
      }
    }

    FaceUpload upload;
    upload.left = cut.left;
    upload.top = cut.top;
    upload.right = cut.right;
    upload.bottom = cut.bottom;
    upload.landmarks = cut.landmarks;
    unsigned char* jpeg = nullptr;
    unsigned long jpegSize = 0;
    // Offsets of the packed planes. For 120x160 luma takes 19,200 bytes and each chroma plane
    // 4,800, so U starts at 19,200 and V at 24,000.
    const size_t lumaSize = size_t(imageWidth) * size_t(imageHeight);
    const size_t chromaSize = size_t(imageWidth / 2) * size_t(imageHeight / 2);
    if (image != nullptr && _encoder.encode(image, image + lumaSize, image + lumaSize + chromaSize, imageWidth,
                                            imageHeight, 100, &jpeg, &jpegSize)) {
      // The upload takes over the encoder's buffer and frees it with itself, so jpeg must not be
      // released here.
      upload.jpegData.reset(jpeg);
      upload.jpegSize = int32_t(jpegSize);
    } else {
      // Still reported, unnamed; the server gets an empty image for it.
      KZPLAT::log(kRecognizerTag, KZPLAT::kLogError, "CFaceRecognizer cannot encode face %d (%dx%d)", int(i),
                  imageWidth, imageHeight);
    }
    uploads.emplace(faceFileName(i), std::move(upload));
  }

  const std::string body = buildRecognizeBody(uploads, _securityKey);
  std::string answer;
  // When the request fails the answer is not applied, and the rectangles below are built from the
  // uploads as they stand.
  if (sendHttpPost(uploads, body.c_str(), answer)) applyRecognizeAnswer(answer, uploads);

  const std::vector<KZME::AIFaceRect> rects = orderedFaceRects(uploads, width, height);
  for (size_t i = 0; i < rects.size(); ++i) {
    const KZME::AIFaceRect& rect = rects[i];
    result.faces.push_back(rect);
    if (imageCount % kRecognizerLogEvery == 0) {
      KZPLAT::log(kRecognizerTag, KZPLAT::kLogInfo, "CFaceRecognizer recognize face[%d]: (%d, %d) (%d,%d)",
                  rect.id, rect.left, rect.top, rect.right, rect.bottom);
    }
    // An id of -1 marks a face without a name; any other value counts as recognized.
    if (rect.id != -1) ++_recognizedCount;
    else ++_unrecognizedCount;
  }
  return true;
}

// Builds the form with the description first and then one part per face. The parts are filled from
// body and uploads, which the caller keeps alive until post returns.
bool CFaceRecognizer::sendHttpPost(const FaceUploadMap& uploads, const char* body, std::string& response) {
  if (!_transfer) return false;
  std::vector<AIFormPart> parts;
  parts.reserve(uploads.size() + 1);
  AIFormPart metadata;
  metadata.name = "metadata";
  metadata.type = "application/octet-stream";
  metadata.data = body;
  // The server reads the text with its terminating zero byte.
  metadata.size = std::strlen(body) + 1;
  parts.push_back(metadata);
  for (const auto& entry : uploads) {
    AIFormPart part;
    part.name = entry.first.c_str();
    part.fileName = entry.first.c_str();
    part.type = "image/jpeg";
    // A face whose encoding failed still gets its part, with data and size left at their defaults,
    // so each name in uploads appears in the form.
    if (entry.second.jpegData) {
      part.data = reinterpret_cast<const char*>(entry.second.jpegData.get());
      part.size = size_t(entry.second.jpegSize);
    }
    parts.push_back(part);
  }
  // _stopped is handed over with the request so that stop can end it while it is running.
  if (!_transfer->post(parts, _stopped, response)) return false;
  if (_imageCount.load() % kRecognizerLogEvery == 0) {
    KZPLAT::log(kRecognizerTag, KZPLAT::kLogInfo, "CFaceRecognizer curl_easy_perform() succeed with resp: %s",
                response.c_str());
  }
  return true;
}

}  // namespace KZAI
