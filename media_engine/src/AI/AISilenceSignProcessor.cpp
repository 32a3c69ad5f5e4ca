/*
 * Turns one camera frame into a recognition request and reports the answer. onProcessData brings
 * the frame to I420, encodes it as JPEG, raises onPhotoTaken and posts doSilenceSign to
 * _signQueue, so the stage's own queue never waits for the server. doSilenceSign builds the form,
 * sends it through _transfer and has readSilenceSignAnswer fill the result. A failure on the way
 * does not cut the path short: a null photo travels on and ends in an empty result. _stopRequested
 * is shared with the transfer and ends a running request.
 */
#include "media_engine/src/AI/AISilenceSignProcessor.h"

#include <cstdlib>
#include <utility>
#include <vector>

#include "kzplat/src/Assert.h"
#include "kzplat/src/GenericMap.h"
#include "kzplat/src/Log.h"
#include "media_engine/include/EngineConfig.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/src/AI/AIVideoProcessorCallbacks.h"
#include "media_engine/src/Video/TextureSample.h"
#include "media_engine/src/Video/VideoFormatConverter.h"

namespace KZAI {

namespace {

const char* const silenceSignLogTag = "ME";
const char* const silenceSignPhotoName = "0.jpg";

bool silenceSignHasKind(const KZPLAT::GenericMap& map, const char* key, int kind) { return map.getType(key) == kind; }

}  // namespace

// Checks the kind of a value before reading it and stops at the first usable entry. With status 0
// and two entries, the first without imageId and the second with imageId "a7" and user ids 3 and
// 9, the result gets "a7" and {3, 9}; entries after that are not looked at.
SilenceSignAnswer readSilenceSignAnswer(const std::string& answer, KZSERVICE::AI_SilenceSignResult& result) {
  using KZPLAT::GenericMap;
  const GenericMap map = KZPLAT::jsonToGenericMap(answer);
  if (map.getType("status") == GenericMap::kTypeNone) return SilenceSignAnswer::kNoStatus;
  if (!silenceSignHasKind(map, "status", GenericMap::kTypeInteger)) return SilenceSignAnswer::kUnusable;
  const int64_t status = map.getInteger("status");
  if (status != 0) {
    std::string message;
    if (silenceSignHasKind(map, "errorMsg", GenericMap::kTypeString)) {
      message = map.getString("errorMsg");
    } else if (map.getType("errorMsg") != GenericMap::kTypeNone) {
      // A missing errorMsg is accepted and logged as an empty text; only one of another kind makes
      // the answer unusable.
      return SilenceSignAnswer::kUnusable;
    }
    KZPLAT::log(silenceSignLogTag, KZPLAT::kLogError, "whole picuture fr fail error code: %d. error msg %s",
                int(status), message.c_str());
    return SilenceSignAnswer::kErrorStatus;
  }
  if (map.getType("content") == GenericMap::kTypeNone) return SilenceSignAnswer::kNoEntry;
  if (!silenceSignHasKind(map, "content", GenericMap::kTypeObjectArray)) return SilenceSignAnswer::kUnusable;
  for (const GenericMap& entry : map.getObjectArray("content")) {
    // An incomplete entry is skipped and the search goes on, whereas a wrong kind below ends the
    // whole reading.
    if (!entry.hasKey("fileName") || !entry.hasKey("userInfos") || !entry.hasKey("imageId")) continue;
    if (!silenceSignHasKind(entry, "imageId", GenericMap::kTypeString) ||
        !silenceSignHasKind(entry, "userInfos", GenericMap::kTypeObjectArray)) {
      return SilenceSignAnswer::kUnusable;
    }
    // Gathered apart from the result, so that a userId of the wrong kind halfway through leaves
    // the result unchanged. A user without a userId is passed over.
    std::vector<int32_t> ids;
    for (const GenericMap& user : entry.getObjectArray("userInfos")) {
      if (!user.hasKey("userId")) continue;
      if (!silenceSignHasKind(user, "userId", GenericMap::kTypeInteger)) return SilenceSignAnswer::kUnusable;
      // Ids travel as 32-bit values; a wider one keeps its low 32 bits.
      ids.push_back(int32_t(uint32_t(uint64_t(user.getInteger("userId")))));
    }
    result.imageId = entry.getString("imageId");
    result.faceIds = std::move(ids);
    return SilenceSignAnswer::kRead;
  }
  return SilenceSignAnswer::kNoEntry;
}

AISilenceSignProcessor::AISilenceSignProcessor(const std::string& name, const std::string& termUri)
    : ThreadedProcessor(nullptr, name, false, 1), _termUri(termUri) {
  _serverAddress = KZME::EngineConfig::getInstance().getMatrixApplicationServer();
  _securityKey = KZME::EngineConfig::getInstance().getSecurityKey();
  static const AIHttpTransferTexts texts{"", "AISilenceSignProcessor::doSilenceSign", KZPLAT::kLogInfo};
  _transfer = std::make_unique<AIHttpTransfer>(_serverAddress + "/ai/face/detectAndRecognize", kTransferTimeoutMs,
                                               kMaxAnswerBytes, texts);
  _signQueue.start(1);
}

AISilenceSignProcessor::~AISilenceSignProcessor() {
  // The stage stops first because onProcessData is what posts to _signQueue; after that the flag
  // ends the request that may still be running there.
  stop();
  // A request held by the server must not hold up the destruction.
  _stopRequested = true;
  _signQueue.stop();
}

void AISilenceSignProcessor::onStop() { _stopRequested = true; }

// Returns the converted texture itself when it is already I420, otherwise a new sample holding the
// converted picture. Null stands for a frame that cannot be used, which onProcessData treats as no
// photo.
KZME::SamplePtr AISilenceSignProcessor::toI420(const KZME::SamplePtr& sample) {
  if (!sample) return nullptr;
  KZME::SamplePtr frame = KZVF::convertTextureSampleToI420(sample);
  if (!frame || frame->getData() == nullptr) return nullptr;
  const auto* param = frame->getParam<KZME::VideoSampleParam>();
  if (param == nullptr) return nullptr;
  KZPLAT_ASSERT(param->fmt != KZME::kPixelFormatHWBuffer && param->w != 0 && param->h != 0);
  const int32_t width = param->w;
  const int32_t height = param->h;
  // The encoder takes whole 2 x 2 chroma blocks.
  if (width == 0 || height == 0 || width % 2 != 0 || height % 2 != 0) return nullptr;
  // The encoder is given bare plane pointers without sizes, so a buffer shorter than its format
  // and dimensions require has to be refused here. A needed size of 0 is refused too.
  const uint64_t needed = KZVF::packedPictureBytes(param->fmt, uint64_t(width), uint64_t(height));
  if (needed == 0 || uint64_t(frame->getSize()) < needed) return nullptr;
  if (param->fmt == KZME::kPixelFormatI420) return frame;

  // One luma byte per pixel plus two quarter-size chroma planes: 640 x 360 gives 230400 * 3 / 2 =
  // 345600 bytes.
  const uint32_t size = uint32_t(size_t(width) * size_t(height) * 3 / 2);
  KZME::SamplePtr converted = KZME::createVideoSampleFrom(size, param);
  if (!converted || converted->getSize() < size) return nullptr;
  KZVF::VideoFormatConverter converter;
  if (!converter.find(param->fmt, KZME::kPixelFormatI420, 1) ||
      !converter.convert(frame->getData(), 0, nullptr, 0, nullptr, 0, width, height, converted->getData())) {
    return nullptr;
  }
  converted->setUsedSize(size);
  // The sample was created from the source's parameters, so the format has to be set to match the
  // converted bytes.
  converted->getParam<KZME::VideoSampleParam>()->fmt = KZME::kPixelFormatI420;
  return converted;
}

bool AISilenceSignProcessor::onProcessData(const KZME::SamplePtr& sample, const std::string&) {
  std::shared_ptr<uint8_t> jpeg;
  unsigned long jpegSize = 0;
  const KZME::SamplePtr frame = toI420(sample);
  if (frame) {
    const auto* param = frame->getParam<KZME::VideoSampleParam>();
    const int32_t width = param->w;
    const int32_t height = param->h;
    const uint8_t* luma = frame->getData();
    // The planes lie one after another without padding. For 640 x 360 luma takes 230400 bytes and
    // each chroma plane 57600, so the second plane starts at 230400 and the third at 288000.
    const size_t lumaSize = size_t(width) * size_t(height);
    const size_t chromaSize = lumaSize / 4;
    unsigned char* out = nullptr;
    if (_encoder.encode(luma, luma + lumaSize, luma + lumaSize + chromaSize, width, height, kJpegQuality, &out,
                        &jpegSize)) {
      // From here the shared pointer owns the encoder's buffer; the queued task holds a copy, and
      // the last copy to go frees it.
      jpeg.reset(out, [](uint8_t* buffer) { std::free(buffer); });
    } else {
      // A failed encode may have left a buffer behind; out starts as null, which free accepts.
      std::free(out);
      jpegSize = 0;
    }
  }
  if (!jpeg) KZPLAT::log(silenceSignLogTag, KZPLAT::kLogError, "AISilenceSignProcessor cannot take a photo");

  AISilenceSignProcessorCallback* callback = _callback.load();
  // Raised without a photo too, and before the request is queued, so that onPhotoTaken comes ahead
  // of the result.
  if (callback != nullptr) callback->onPhotoTaken();
  // _last is read now and travels with the task, so a later setLast does not alter a request
  // already queued.
  KZPLAT_POST(_signQueue, false, this, &AISilenceSignProcessor::doSilenceSign, jpeg, jpegSize, _last.load());
  return true;
}

void AISilenceSignProcessor::doSilenceSign(std::shared_ptr<uint8_t> jpeg, unsigned long jpegSize, bool last) {
  KZPLAT::GenericMap face;
  face.setString("fileName", silenceSignPhotoName);
  KZPLAT::GenericMap content;
  content.setString("termUri", _termUri);
  content.setString("securityKey", _securityKey);
  content.setObjectArray("faceData", {face});
  KZPLAT::GenericMap metadata;
  metadata.setInteger("version", 1);
  // The inner object is stored as JSON text inside a string value, not as a nested object. Its
  // faceData names the same file as the image part below.
  metadata.setString("content", KZPLAT::genericMapToJson(content));
  const std::string metadataText = KZPLAT::genericMapToJson(metadata);

  // Starts out as the empty result; without a photo, a server address or a completed transfer it
  // is reported like this, with only last set.
  KZSERVICE::AI_SilenceSignResult result;
  result.last = last;

  if (jpeg && !_serverAddress.empty()) {
    // The parts hold plain pointers into metadataText and the photo, so both must stay alive until
    // post returns.
    std::vector<AIFormPart> parts(2);
    parts[0].name = "metadata";
    parts[0].type = "application/octet-stream";
    parts[0].data = metadataText.c_str();
    // The server reads the text with its terminating zero byte.
    parts[0].size = metadataText.size() + 1;
    parts[1].name = silenceSignPhotoName;
    parts[1].fileName = silenceSignPhotoName;
    parts[1].type = "image/jpeg";
    parts[1].data = reinterpret_cast<const char*>(jpeg.get());
    parts[1].size = size_t(jpegSize);
    std::string answer;
    if (_transfer->post(parts, _stopRequested, answer)) {
      KZPLAT::log(silenceSignLogTag, KZPLAT::kLogInfo, "resp %s", answer.c_str());
      // The return value is not needed: any outcome but kRead leaves the result empty, which is
      // how a failure is reported.
      readSilenceSignAnswer(answer, result);
      std::string line = "AISilenceSignResult: imageId " + result.imageId + " last " + (last ? "1" : "0") +
                         " faceIds [";
      for (int32_t id : result.faceIds) line += std::to_string(id) + ",";
      line += "]";
      KZPLAT::log(silenceSignLogTag, KZPLAT::kLogInfo, "%s", line.c_str());
    }
  }

  AISilenceSignProcessorCallback* callback = _callback.load();
  if (callback != nullptr) callback->onSilenceSignResult(result);
  jpeg.reset();
}

}  // namespace KZAI
