#include "winnmedia/src/FormatChoice.h"

#include <algorithm>
#include <cmath>

namespace WinNMedia {
namespace {

float pixelRate(const VideoFmt& f) {
  return f.frameRate() * static_cast<float>(f.width) * static_cast<float>(f.height);
}

// The rate part of the sort key in tenths of a frame per second. Rates that
// differ by less than 0.1 fps compare by pixel rate, and a format wider than
// 1920 counts as the 1920x1080 format of the same pixel rate, so that the
// order is one key compared whole (a pairwise rule cannot be made
// transitive).
int64_t rateKey(const VideoFmt& f) {
  double rate = f.frameRate();
  if (f.width > 1920) rate = static_cast<double>(pixelRate(f)) / (1920.0 * 1080.0);
  return std::llround(std::min(rate, 1e15) * 10.0);  // kept inside the key's range
}

bool rateTest(float fr, float limit) { return std::fabs(fr - limit) <= 1.0f || limit > fr; }

bool aspectTest(const VideoFmt& f, double ratio) {
  if (f.height == 0) return false;
  return std::fabs(static_cast<double>(f.width) / static_cast<double>(f.height) - ratio) <= 0.01;
}

const std::vector<VideoFmt>* group(const VideoFmtGroups& groups, VideoFmtGroup key) {
  auto it = groups.find(key);
  return it == groups.end() || it->second.empty() ? nullptr : &it->second;
}

}  // namespace

bool CompareVideoFmt(const VideoFmt& a, const VideoFmt& b) {
  const int64_t ra = rateKey(a);
  const int64_t rb = rateKey(b);
  if (ra != rb) return ra > rb;
  return pixelRate(a) > pixelRate(b);
}

HRESULT _ChooseFormat(VideoFmtGroups& groups, VideoFmt& chosen, VideoCaptureLimit limit) {
  for (auto& entry : groups) std::stable_sort(entry.second.begin(), entry.second.end(), CompareVideoFmt);

  const int32_t widthFloor = std::min<int32_t>(static_cast<int32_t>(limit.width), 1280);
  auto bestQualifies = [&](VideoFmtGroup key, float minRate) -> const std::vector<VideoFmt>* {
    const std::vector<VideoFmt>* list = group(groups, key);
    if (!list) return nullptr;
    const VideoFmt& best = list->front();
    return best.width >= static_cast<uint32_t>(widthFloor) && best.frameRate() > minRate ? list : nullptr;
  };
  const std::vector<VideoFmt>* list = nullptr;
  for (VideoFmtGroup key : {kVideoFmtGroupYUY2, kVideoFmtGroupNV12, kVideoFmtGroupRGB24, kVideoFmtGroupI420}) {
    if ((list = bestQualifies(key, 29.0f)) != nullptr) break;
  }
  if (!list) list = bestQualifies(kVideoFmtGroupMJPG, 9.0f);
  if (!list) {
    for (VideoFmtGroup key : {kVideoFmtGroupYUY2, kVideoFmtGroupRGB24, kVideoFmtGroupMJPG}) {
      if ((list = group(groups, key)) != nullptr) break;
    }
  }

  const VideoFmt* pick = nullptr;
  if (list) {
    auto firstWhere = [&](auto&& test) -> const VideoFmt* {
      for (const VideoFmt& f : *list) {
        if (test(f)) return &f;
      }
      return nullptr;
    };
    auto withinLimit = [&](const VideoFmt& f) {
      return f.width <= limit.width && rateTest(f.frameRate(), limit.frameRate);
    };
    pick = firstWhere([&](const VideoFmt& f) { return withinLimit(f) && aspectTest(f, 1.77); });
    if (!pick) pick = firstWhere([&](const VideoFmt& f) { return withinLimit(f) && aspectTest(f, 1.33); });
    if (!pick) pick = firstWhere(withinLimit);
    if (!pick) {
      const float budget = static_cast<float>(limit.width) * static_cast<float>(limit.height) * limit.frameRate;
      pick = firstWhere([&](const VideoFmt& f) { return pixelRate(f) <= budget; });
    }
    if (!pick) pick = &list->back();
  }

  if (!pick || pick->width != limit.width || pick->height != limit.height) {
    // The first choice counts as if its rate were 0.
    float distance = std::fabs(0.0f - limit.frameRate);
    for (const auto& entry : groups) {
      for (const VideoFmt& f : entry.second) {
        if (f.width != limit.width || f.height != limit.height) continue;
        const float d = std::fabs(f.frameRate() - limit.frameRate);
        if (d < distance) {
          distance = d;
          pick = &f;
        }
      }
    }
  }
  if (!pick) return HRESULT_FROM_WIN32_ERROR_NOT_FOUND;
  chosen = *pick;
  return S_OK;
}

}  // namespace WinNMedia
