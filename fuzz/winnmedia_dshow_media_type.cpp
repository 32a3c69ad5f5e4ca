// Arbitrary media types (format type, block size and bytes) through the
// capability reading of the DirectShow capture and the video header check
// that guards every read of a format block: nothing may be read outside the
// block, and whatever is listed has a size.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz/FuzzBytes.h"
#include "winnmedia/src/DShowVidCapture.h"
#include "winnmedia/src/WinNLog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  WinNMedia::LogCallback = nullptr;
  WinNMedia::LogCallbackW = nullptr;
  FuzzBytes in{data, size};
  static const GUID kFormats[] = {FORMAT_VideoInfo, FORMAT_VideoInfo2, MEDIATYPE_Video};
  static const GUID kSubtypes[] = {MEDIASUBTYPE_YUY2, MEDIASUBTYPE_YUYV, MEDIASUBTYPE_I420, MEDIASUBTYPE_YV12,
                                   MEDIASUBTYPE_NV12, MEDIASUBTYPE_RGB24, MEDIASUBTYPE_MJPG, MEDIASUBTYPE_IYUV};
  AM_MEDIA_TYPE type{};
  type.majortype = MEDIATYPE_Video;
  type.formattype = kFormats[in.take(1) % 3];
  type.subtype = kSubtypes[in.take(1) % 8];
  // The block holds exactly the bytes that follow (at most 512): a read
  // past it is caught.
  const bool described = in.take(1) & 1;
  const size_t blockBytes = in.size < 512 ? in.size : 512;
  type.cbFormat = static_cast<ULONG>(described ? blockBytes : 0);
  BYTE* block = static_cast<BYTE*>(malloc(blockBytes ? blockBytes : 1));
  if (blockBytes) memcpy(block, in.data, blockBytes);
  type.pbFormat = block;
  // A block claiming more than it has is the caller's fault, not the
  // reader's: cbFormat never exceeds the allocation here.
  WinNMedia::VideoHeaderInfo header;
  WinNMedia::DShowVidCapture::ReadVideoHeader(type, &header);
  WinNMedia::VideoFmtGroups groups;
  if (WinNMedia::DShowVidCapture::AppendCapability(type, 3, groups)) {
    for (const auto& group : groups) {
      for (const WinNMedia::VideoFmt& f : group.second) {
        if (f.width == 0 || f.height == 0 || f.capIndex != 3) abort();
      }
    }
  }
  free(block);
  return 0;
}
