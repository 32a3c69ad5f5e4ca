// Arbitrary bytes as the application server's answer to a recognition
// request of three faces: an answer that is not applied changes no id, an
// applied one names only faces of the request, and the report keeps every
// face inside the frame, named faces first. The same bytes as the answer to
// a silence-sign photo: only a read answer fills the result, and never its
// `last`.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "media_engine/src/AI/AISilenceSignProcessor.h"
#include "media_engine/src/AI/FaceUpload.h"

namespace {

void serverAnswerCheck(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 16384) return 0;
  KZAI::FaceUploadMap uploads;
  const uint16_t boxes[3][4] = {{0, 0, 640, 360}, {100, 40, 180, 160}, {600, 300, 640, 360}};
  for (size_t i = 0; i < 3; ++i) {
    KZAI::FaceUpload upload;
    upload.left = boxes[i][0];
    upload.top = boxes[i][1];
    upload.right = boxes[i][2];
    upload.bottom = boxes[i][3];
    uploads.emplace(KZAI::faceFileName(i), std::move(upload));
  }
  const std::string answer(reinterpret_cast<const char*>(data), size);
  const KZAI::AnswerOutcome outcome = KZAI::applyRecognizeAnswer(answer, uploads);
  serverAnswerCheck(uploads.size() == 3);
  if (outcome != KZAI::AnswerOutcome::kApplied) {
    for (const auto& entry : uploads) serverAnswerCheck(entry.second.id == -1);
  }
  const auto rects = KZAI::orderedFaceRects(uploads, 640, 360);
  serverAnswerCheck(rects.size() == 3);
  bool unnamedSeen = false;
  for (const KZME::AIFaceRect& rect : rects) {
    serverAnswerCheck(rect.left <= rect.right && rect.right <= 10000);
    serverAnswerCheck(rect.top <= rect.bottom && rect.bottom <= 10000);
    if (rect.id == -1) unnamedSeen = true;
    serverAnswerCheck(rect.id == -1 || !unnamedSeen);
  }

  KZSERVICE::AI_SilenceSignResult result;
  result.last = true;
  const KZAI::SilenceSignAnswer read = KZAI::readSilenceSignAnswer(answer, result);
  serverAnswerCheck(result.last);
  if (read != KZAI::SilenceSignAnswer::kRead) serverAnswerCheck(result.imageId.empty() && result.faceIds.empty());
  // Every id came from at least the 12 bytes of {"userId":N}.
  serverAnswerCheck(result.faceIds.size() <= size / 12);
  return 0;
}
