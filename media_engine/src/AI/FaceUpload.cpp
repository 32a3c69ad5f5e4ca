/*
 * Maps detector boxes onto the frame, writes the recognition request and reads the answer back.
 * Coordinates pass through three scales: detection pixels, even frame pixels and ten-thousandths
 * of the frame. The upload map ties request and answer together: buildRecognizeBody sends its keys
 * as file names, applyRecognizeAnswer finds the faces again by those keys and sets their ids, and
 * orderedFaceRects then sorts on the ids. Check a face with faceIsUsable before mapping it,
 * because the mapping functions divide by the detection size without testing it.
 */
#include "media_engine/src/AI/FaceUpload.h"

#include <algorithm>

#include "kzplat/src/GenericMap.h"
#include "kzplat/src/Log.h"

namespace KZAI {

namespace {

constexpr const char* kFaceUploadLogTag = "ME";

struct ClampedBox {
  int64_t x1, y1, x2, y2;
};

// All four corners inside the detection image: a box across or outside an
// edge would otherwise give a right edge left of the left one.
ClampedBox clampToDetection(const KZFD::CFaceInfo& face, int32_t detWidth, int32_t detHeight) {
  auto clamp = [](int64_t v, int64_t hi) { return std::min<int64_t>(std::max<int64_t>(v, 0), hi); };
  return {clamp(face.x1, detWidth), clamp(face.y1, detHeight), clamp(face.x2, detWidth),
          clamp(face.y2, detHeight)};
}

// Detection pixel to even frame pixel.
int64_t toEvenFramePixel(int64_t v, int32_t frameExtent, int32_t detExtent) {
  // Multiplies before dividing, in 64 bits, so that scaling up loses no precision. Detection pixel
  // 101 of 640 in a 1920 wide frame gives 303, which is rounded down to 302.
  return ((v * frameExtent / detExtent) / 2) * 2;
}

uint16_t faceUploadNormalise(int64_t pixel, int32_t extent) {
  // For a pixel within 0..extent the result is 0..10000 and fits 16 bits; pixel 302 of 1920 gives
  // 1572.
  return static_cast<uint16_t>(pixel * 10000 / extent);
}

}  // namespace

// Keys sort as text, so "10.jpg" comes before "2.jpg" in the map.
std::string faceFileName(size_t index) { return std::to_string(index) + ".jpg"; }

bool faceIsUsable(const KZFD::CFaceInfo& face, int32_t detWidth, int32_t detHeight) {
  if (detWidth <= 0 || detHeight <= 0) return false;
  const ClampedBox box = clampToDetection(face, detWidth, detHeight);
  // A box wholly outside collapses onto one edge and fails here; one from -5 to 1 keeps a width of
  // 1 and fails too.
  return box.x2 - box.x1 >= kMinFaceExtent && box.y2 - box.y1 >= kMinFaceExtent;
}

KZME::AIFaceRect normalisedDetection(const KZFD::CFaceInfo& face, int32_t width, int32_t height,
                                     int32_t detWidth, int32_t detHeight) {
  const ClampedBox box = clampToDetection(face, detWidth, detHeight);
  auto edge = [](int64_t v, int32_t frameExtent, int32_t detExtent) {
    // Half the pixel times 20000 equals the even pixel times 10000, so this agrees to the unit
    // with orderedFaceRects for an upload holding planFaceCut's corners: 303 / 2 = 151, and 151 *
    // 20000 / 1920 = 1572. CFaceTracker looks faces up by identical corners, so change both
    // calculations together.
    return static_cast<uint16_t>(((v * frameExtent / detExtent) / 2) * 20000 / frameExtent);
  };
  KZME::AIFaceRect rect;
  rect.id = -1;
  rect.left = edge(box.x1, width, detWidth);
  rect.top = edge(box.y1, height, detHeight);
  rect.right = edge(box.x2, width, detWidth);
  rect.bottom = edge(box.y2, height, detHeight);
  return rect;
}

FaceCut planFaceCut(const KZFD::CFaceInfo& face, int32_t width, int32_t height, int32_t detWidth,
                    int32_t detHeight) {
  const ClampedBox box = clampToDetection(face, detWidth, detHeight);
  const int64_t left = toEvenFramePixel(box.x1, width, detWidth);
  const int64_t top = toEvenFramePixel(box.y1, height, detHeight);
  const int64_t right = toEvenFramePixel(box.x2, width, detWidth);
  const int64_t bottom = toEvenFramePixel(box.y2, height, detHeight);
  // The margin is a tenth of the face on each side, cut off at the frame's edges. A face from 10
  // to 140 has a margin of 13, so its cut runs from 0 to 153.
  const int64_t mx = (right - left) / 10;
  const int64_t my = (bottom - top) / 10;
  const int64_t cl = std::max<int64_t>(left - mx, 0);
  const int64_t ct = std::max<int64_t>(top - my, 0);
  const int64_t cr = std::min<int64_t>(right + mx, width);
  const int64_t cb = std::min<int64_t>(bottom + my, height);

  FaceCut cut;
  // Clamping keeps the edges within the frame, so these casts hold for frame sides up to 65535.
  cut.left = static_cast<uint16_t>(left);
  cut.top = static_cast<uint16_t>(top);
  cut.right = static_cast<uint16_t>(right);
  cut.bottom = static_cast<uint16_t>(bottom);
  cut.cutLeft = static_cast<int32_t>(cl);
  cut.cutTop = static_cast<int32_t>(ct);
  // Rounds down, so the cut stays inside the frame: 153 becomes 152.
  cut.cutWidth = static_cast<int32_t>(((cr - cl) / 2) * 2);
  cut.cutHeight = static_cast<int32_t>(((cb - ct) / 2) * 2);
  // Landmarks are relative to the detector's own corner, as it reported it.
  for (size_t k = 0; k < cut.landmarks.size(); ++k) {
    const int64_t xk = face.landmarks[2 * k];
    const int64_t yk = face.landmarks[2 * k + 1];
    // The face's corner lies left - cl pixels inside the cut, which equals min(mx, left): with a
    // margin of 13 and a left edge of 10, the landmarks shift by 10.
    cut.landmarks[k].x =
        static_cast<int32_t>((xk - face.x1) * width / detWidth + std::min(mx, left));
    cut.landmarks[k].y =
        static_cast<int32_t>((yk - face.y1) * height / detHeight + std::min(my, top));
  }
  return cut;
}

std::string buildRecognizeBody(const FaceUploadMap& uploads, const std::string& securityKey) {
  std::vector<KZPLAT::GenericMap> faceData;
  faceData.reserve(uploads.size());
  for (const auto& [fileName, upload] : uploads) {
    KZPLAT::GenericMap face;
    face.setString("fileName", fileName);
    face.setInteger("x", upload.left);
    face.setInteger("y", upload.top);
    face.setInteger("width", static_cast<int64_t>(upload.right) - upload.left);
    face.setInteger("height", static_cast<int64_t>(upload.bottom) - upload.top);
    std::vector<KZPLAT::GenericMap> landmarks;
    for (const FaceLandmark& point : upload.landmarks) {
      KZPLAT::GenericMap entry;
      entry.setInteger("x", point.x);
      entry.setInteger("y", point.y);
      landmarks.push_back(std::move(entry));
    }
    face.setObjectArray("landmarks", landmarks);
    faceData.push_back(std::move(face));
  }
  KZPLAT::GenericMap inner;
  inner.setString("termUri", "");
  inner.setString("securityKey", securityKey);
  inner.setObjectArray("faceData", faceData);
  KZPLAT::GenericMap body;
  body.setInteger("version", 1);
  // The inner map is turned into text first and travels as a string, so a reader parses the body
  // and then parses "content" again.
  body.setString("content", KZPLAT::genericMapToJson(inner));
  return KZPLAT::genericMapToJson(body);
}

AnswerOutcome applyRecognizeAnswer(const std::string& answer, FaceUploadMap& uploads) {
  const KZPLAT::GenericMap map = KZPLAT::jsonToGenericMap(answer);
  const int statusType = map.getType("status");
  if (statusType == KZPLAT::GenericMap::kTypeNone) return AnswerOutcome::kNoStatus;
  if (statusType != KZPLAT::GenericMap::kTypeInteger) return AnswerOutcome::kUnusable;
  const int64_t status = map.getInteger("status");
  if (status != 0) {
    std::string message;
    if (map.getType("errorMsg") == KZPLAT::GenericMap::kTypeString) message = map.getString("errorMsg");
    KZPLAT::log(kFaceUploadLogTag, KZPLAT::kLogError, "CFaceRecognizer fail error code: %d. error msg %s",
                static_cast<int>(status), message.c_str());
    return AnswerOutcome::kErrorStatus;
  }
  const int contentType = map.getType("content");
  // Status 0 without content is still a success; the ids stay as they were.
  if (contentType == KZPLAT::GenericMap::kTypeNone) return AnswerOutcome::kApplied;
  if (contentType != KZPLAT::GenericMap::kTypeObjectArray) return AnswerOutcome::kUnusable;
  for (const KZPLAT::GenericMap& element : map.getObjectArray("content")) {
    // One malformed element does not spoil the answer: it is skipped and the remaining ones still
    // apply.
    if (element.getType("fileName") != KZPLAT::GenericMap::kTypeString ||
        element.getType("succeed") != KZPLAT::GenericMap::kTypeBoolean ||
        element.getType("userId") != KZPLAT::GenericMap::kTypeInteger) {
      continue;
    }
    const int64_t userId = element.getInteger("userId");
    // -1 marks an unnamed face in the uploads, so it is not accepted as an id. A failed element
    // leaves an id set by an earlier element for the same file in place.
    if (!element.getBoolean("succeed") || userId == -1) continue;
    auto found = uploads.find(element.getString("fileName"));
    if (found != uploads.end()) found->second.id = static_cast<int32_t>(userId);
  }
  return AnswerOutcome::kApplied;
}

std::vector<KZME::AIFaceRect> orderedFaceRects(const FaceUploadMap& uploads, int32_t width,
                                               int32_t height) {
  // Sorts pointers because an upload owns its JPEG buffer and cannot be copied.
  std::vector<const FaceUpload*> order;
  order.reserve(uploads.size());
  for (const auto& entry : uploads) order.push_back(&entry.second);
  auto area = [](const FaceUpload* u) {
    // 64-bit product: two 16-bit sides can multiply to more than a 32-bit int holds.
    return (static_cast<int64_t>(u->right) - u->left) * (static_cast<int64_t>(u->bottom) - u->top);
  };
  std::stable_sort(order.begin(), order.end(), [&](const FaceUpload* a, const FaceUpload* b) {
    const bool namedA = a->id != -1;
    const bool namedB = b->id != -1;
    // Being named outweighs size: a named 50 x 50 face comes before an unnamed 200 x 200 one.
    if (namedA != namedB) return namedA;
    return area(a) > area(b);
  });
  std::vector<KZME::AIFaceRect> rects;
  rects.reserve(order.size());
  for (const FaceUpload* upload : order) {
    KZME::AIFaceRect rect;
    rect.id = upload->id;
    rect.left = faceUploadNormalise(upload->left, width);
    rect.top = faceUploadNormalise(upload->top, height);
    rect.right = faceUploadNormalise(upload->right, width);
    rect.bottom = faceUploadNormalise(upload->bottom, height);
    rects.push_back(rect);
  }
  return rects;
}

}  // namespace KZAI
