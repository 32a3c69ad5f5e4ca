// Random format groups and limits through the capture format choice: no
// crash, a sorted order that std::sort can rely on, and a result that is
// one of the given formats or nothing.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz/FuzzBytes.h"
#include "winnmedia/src/FormatChoice.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzBytes in{data, size};
  WinNMedia::VideoCaptureLimit limit;
  limit.width = in.take(2);
  limit.height = in.take(2);
  const uint32_t rateBits = in.take(4);
  std::memcpy(&limit.frameRate, &rateBits, sizeof(float));
  WinNMedia::VideoFmtGroups groups;
  const uint32_t count = in.take(1) % 48;
  uint32_t tag = 1;
  for (uint32_t i = 0; i < count; ++i) {
    const auto group = static_cast<WinNMedia::VideoFmtGroup>(in.take(1) % 5);
    WinNMedia::VideoFmt f;
    f.width = in.take(2);
    f.height = in.take(2);
    f.frameRateNum = in.take(in.take(1) & 1 ? 4 : 1);
    f.frameRateDen = in.take(1);
    f.capIndex = static_cast<int>(tag++);  // identifies the format
    groups[group].push_back(f);
  }
  WinNMedia::VideoFmtGroups sorted = groups;
  WinNMedia::VideoFmt chosen;
  chosen.capIndex = -1;
  const HRESULT hr = WinNMedia::_ChooseFormat(sorted, chosen, limit);
  for (const auto& entry : sorted) {
    for (size_t i = 1; i < entry.second.size(); ++i) {
      if (WinNMedia::CompareVideoFmt(entry.second[i], entry.second[i - 1])) std::abort();
    }
  }
  if (hr != S_OK) {
    if (chosen.capIndex != -1) std::abort();
    return 0;
  }
  for (const auto& entry : groups) {
    for (const WinNMedia::VideoFmt& f : entry.second) {
      if (f.capIndex == chosen.capIndex) {
        if (f.width != chosen.width || f.height != chosen.height || f.frameRateNum != chosen.frameRateNum ||
            f.frameRateDen != chosen.frameRateDen) {
          std::abort();
        }
        return 0;
      }
    }
  }
  std::abort();
}
