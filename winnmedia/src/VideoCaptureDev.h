#pragma once

// The one capture-device interface the camera runner drives (Media
// Foundation, DirectShow and the engine's streaming device implement it),
// the capture format record and its grouping by subtype.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "compat/src/MfApi.h"

namespace WinNMedia {

// One capture format of a device. Copies share the media type (one more
// reference).
struct VideoFmt {
  std::wstring name;     // the subtype's display name ("MFVideoFormat_NV12")
  GUID mfSubtype{};      // Media Foundation devices only
  GUID dsSubtype{};      // DirectShow devices only
  int capIndex = 0;      // DirectShow only: the stream capability index
  compat::ComPtr<IMFMediaType> mediaType;  // Media Foundation only
  uint32_t frameRateNum = 0;
  uint32_t frameRateDen = 0;
  uint32_t width = 0;
  uint32_t height = 0;

  // frameRateNum / frameRateDen; 0 for a zero denominator.
  float frameRate() const {
    return frameRateDen == 0 ? 0.0f : static_cast<float>(frameRateNum) / static_cast<float>(frameRateDen);
  }
};

enum VideoFmtGroup : int {
  kVideoFmtGroupMJPG = 0,
  kVideoFmtGroupI420 = 1,
  kVideoFmtGroupYUY2 = 2,
  kVideoFmtGroupNV12 = 3,
  kVideoFmtGroupRGB24 = 4,
};

using VideoFmtGroups = std::map<VideoFmtGroup, std::vector<VideoFmt>>;

// Called from the runner's control operations (its dispatcher thread, COM
// and Media Foundation started); RequestSample from the runner's thread.
// The runner calls Close and then deletes the device through this
// interface.
class IVideoCaptureDev {
 public:
  virtual ~IVideoCaptureDev() = default;

  // A device id, symbolic link or address.
  virtual HRESULT Open(const std::wstring& device) = 0;
  virtual HRESULT Start() = 0;
  virtual HRESULT Stop() = 0;
  virtual HRESULT SetPaused(bool /*paused*/) { return S_OK; }
  virtual HRESULT RequestSample() = 0;
  virtual HRESULT Close() = 0;
  // Appends the device's formats to their groups.
  virtual HRESULT GetFormats(VideoFmtGroups& groups) = 0;
  // Applies the format; the record is updated to what the device runs.
  virtual HRESULT SetFormat(VideoFmt& format) = 0;
  virtual HRESULT GetDefaultStride(int* stride) = 0;
  // The device's source object (media source or capture filter), one
  // reference added.
  virtual HRESULT GetSourceObject(compat::ComPtr<IUnknown>& source) = 0;
};

}  // namespace WinNMedia
