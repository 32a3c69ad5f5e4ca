// Arbitrary bytes as the texts of the face-detection and face-tracking
// settings (one text per line, in a fixed key order), read into the two
// analysis records as the AI module reads them. The thresholds must stay a
// non-empty list of finite numbers and the records must print.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "kzplat/src/Log.h"
#include "service/src/common/AIModule.h"
#include "service/src/util/SDKSettingsManager.h"
#include "service/src/util/SettingsKeyTable.h"

namespace {

void aisCheck(bool ok) {
  if (!ok) std::abort();
}

const char* const aisKeys[] = {
    KZSERVICE::SettingsKey::FaceDetectThreshold, KZSERVICE::SettingsKey::faceDetectFR,
    KZSERVICE::SettingsKey::faceDetectWidth,     KZSERVICE::SettingsKey::faceDetectHeight,
    KZSERVICE::SettingsKey::faceDetectMinFaceSize, KZSERVICE::SettingsKey::FaceDectScaleFactor,
    KZSERVICE::SettingsKey::faceDetectPreciseMode, KZSERVICE::SettingsKey::faceTrackingFR,
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  KZPLAT::setLogLevel(KZPLAT::kLogError);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  KZSERVICE::SDKSettings settings;
  size_t start = 0;
  for (const char* key : aisKeys) {
    if (start > input.size()) break;
    const size_t end = std::min(input.find('\n', start), input.size());
    settings.set(key, input.substr(start, end - start));
    start = end + 1;
  }
  const KZME::AIFaceDetectParam detect = KZSERVICE::AIModule::readFaceDetectParam(settings);
  const KZME::AIFaceTrackParam track = KZSERVICE::AIModule::readFaceTrackParam(settings);
  aisCheck(!detect.thresholds.empty());
  for (float threshold : detect.thresholds) aisCheck(std::isfinite(threshold));
  aisCheck(!detect.toString().empty());
  aisCheck(!track.toString().empty());
  return 0;
}
