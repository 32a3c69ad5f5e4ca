#pragma once

// What the face recognizer sends and reads back: one face of a recognition
// request, where it sits in the frame, the request's JSON body and the
// server's answer. Pure functions over values; any thread, no shared state.

#include <array>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kzfd/src/FaceDetector.h"
#include "media_engine/src/AI/AIParam.h"

namespace KZAI {

struct FaceLandmark {
  int32_t x = 0;
  int32_t y = 0;
};

// JPEG buffers come from the codec's memory destination, which allocates with malloc.
struct CFreeDeleter {
  void operator()(unsigned char* data) const { std::free(data); }
};

// One face of a recognition request.
struct FaceUpload {
  int32_t id = -1;  // user id, -1 until the answer names the face
  std::unique_ptr<unsigned char, CFreeDeleter> jpegData;
  int32_t jpegSize = 0;
  // Face rectangle in even frame pixels, without the margin.
  uint16_t left = 0;
  uint16_t top = 0;
  uint16_t right = 0;
  uint16_t bottom = 0;
  std::array<FaceLandmark, 5> landmarks{};  // in pixels of the encoded image
};

// Keyed by file name ("<detector index>.jpg"); text order is the order the
// faces travel in the request.
using FaceUploadMap = std::map<std::string, FaceUpload>;

std::string faceFileName(size_t index);

// A detected face mapped onto the frame: the rectangle, the cut with its
// margin (even size) and the landmarks moved into the cut.
struct FaceCut {
  uint16_t left = 0;
  uint16_t top = 0;
  uint16_t right = 0;
  uint16_t bottom = 0;
  int32_t cutLeft = 0;
  int32_t cutTop = 0;
  int32_t cutWidth = 0;
  int32_t cutHeight = 0;
  std::array<FaceLandmark, 5> landmarks{};
};

// Smallest face, in detection pixels after clamping, worth reporting: below
// it the cut would be empty.
constexpr int32_t kMinFaceExtent = 2;

// Whether the detector's box, clamped on all four sides to the detection
// image of detWidth x detHeight, is at least kMinFaceExtent wide and high.
bool faceIsUsable(const KZFD::CFaceInfo& face, int32_t detWidth, int32_t detHeight);

// The detection rectangle in ten-thousandths of the frame (id -1). The face
// must be usable; the frame is width x height.
KZME::AIFaceRect normalisedDetection(const KZFD::CFaceInfo& face, int32_t width, int32_t height,
                                     int32_t detWidth, int32_t detHeight);

// The cut of a usable face out of a width x height frame.
FaceCut planFaceCut(const KZFD::CFaceInfo& face, int32_t width, int32_t height, int32_t detWidth,
                    int32_t detHeight);

// The request body: {"version":1,"content":"<inner JSON text>"}.
std::string buildRecognizeBody(const FaceUploadMap& uploads, const std::string& securityKey);

enum class AnswerOutcome {
  kApplied,      // status 0: every naming element applied (possibly none)
  kNoStatus,     // no "status" key
  kErrorStatus,  // non-zero status; logged
  kUnusable,     // a key of the wrong kind, or not JSON
};

// Applies the server's answer to the uploads' ids. Anything other than
// kApplied leaves every id as it was.
AnswerOutcome applyRecognizeAnswer(const std::string& answer, FaceUploadMap& uploads);

// The faces in report order (named first, then by decreasing area; ties in
// file-name order), each in ten-thousandths of a width x height frame.
std::vector<KZME::AIFaceRect> orderedFaceRects(const FaceUploadMap& uploads, int32_t width,
                                               int32_t height);

}  // namespace KZAI
