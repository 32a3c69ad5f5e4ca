// Arbitrary bytes as the host's watermark text, through both families of text
// rules, then the pattern lookup at three frame sizes in text and symbol mode.
// A pattern, when there is one, has the state's channels and a size no larger
// than the drawing bound allows.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "kzwm/src/WatermarkState.h"

namespace {

void fuzzCheck(bool ok) {
  if (!ok) std::abort();
}

void lookUpSizes(KZWM::WatermarkState& state) {
  const int sizes[][2] = {{1280, 720}, {640, 360}, {176, 144}};
  for (int frame = 0; frame < 12; ++frame) {
    const int* size = sizes[frame % 3];
    const cv::Mat* pattern = state.getPattern(size[0], size[1]);
    if (pattern != nullptr) {
      fuzzCheck(!pattern->empty());
      fuzzCheck(pattern->channels() == state.channels());
      fuzzCheck(pattern->cols <= 2 * KZWM::kMaxTextImageColumns);
    }
    state.advanceFrame();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The setters print their failures on standard output; keep the run quiet.
  static const bool quiet = std::freopen("/dev/null", "w", stdout) != nullptr;
  (void)quiet;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const KZWM::WatermarkState::Options families[] = {
      {KZWM::WatermarkState::TextRules::Trimmed, KZWM::WatermarkState::StrengthTable::DwtDct, 1, false},
      {KZWM::WatermarkState::TextRules::Whole, KZWM::WatermarkState::StrengthTable::Dft, 2, false},
  };
  for (const auto& options : families) {
    KZWM::WatermarkState state(options);
    state.setKey(size + 1);
    state.setWatermark(text);
    lookUpSizes(state);
    state.setMode(2);
    state.setWatermark(text);
    lookUpSizes(state);
  }
  return 0;
}
