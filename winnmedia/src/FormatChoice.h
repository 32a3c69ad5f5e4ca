#pragma once

// The choice of a camera's capture format under a size and rate limit. Pure
// functions; any thread.

#include <cstdint>

#include "winnmedia/src/VideoCaptureDev.h"

#define HRESULT_FROM_WIN32_ERROR_NOT_FOUND ((HRESULT)0x80070490u)

namespace WinNMedia {

struct VideoCaptureLimit {
  uint32_t width = 0;
  uint32_t height = 0;
  float frameRate = 0.0f;
  bool flag = false;  // carried for the caller; the choice does not read it
};

// True when `a` goes before `b`, best first: descending by the rate rounded
// to 0.1 fps (for a format wider than 1920 the rate a 1920x1080 format of the
// same pixel rate would have), then by the pixel rate. A strict weak
// ordering.
bool CompareVideoFmt(const VideoFmt& a, const VideoFmt& b);

// Sorts every group best first and copies the chosen format into `chosen`:
// S_OK, or 0x80070490 with `chosen` untouched when nothing qualifies.
HRESULT _ChooseFormat(VideoFmtGroups& groups, VideoFmt& chosen, VideoCaptureLimit limit);

}  // namespace WinNMedia
