#pragma once

// A camera captured through DirectShow: its capture filter, found among the
// video input devices by device path, connected directly to the grabber
// filter that hands every sample to the camera runner, with an upstream
// crossbar routed to its first video input. The graph runs without a
// reference clock. Control calls on the runner's thread; samples come on the
// graph's streaming thread. Log tag "Camera[dshow]".

#include <string>

#include "compat/src/DShowGraph.h"
#include "winnmedia/src/GrabberFilter.h"
#include "winnmedia/src/VideoCaptureDev.h"

namespace WinNMedia {

// What our code reads of a video format block.
struct VideoHeaderInfo {
  REFERENCE_TIME avgTimePerFrame = 0;
  LONG width = 0;
  LONG height = 0;  // negative: top-down rows
  WORD bitCount = 0;
};

class DShowVidCapture : public IVideoCaptureDev {
 public:
  // The callbacks (the runner) are not owned.
  explicit DShowVidCapture(IDShowGrabberCallbacks* grabberCallbacks);
  ~DShowVidCapture() override;

  // Builds the graph (filters added, not connected); the first failing step
  // is logged and its result returned. HRESULT_FROM_WIN32(ERROR_NOT_FOUND)
  // when no video input device matches the path.
  HRESULT Open(const std::wstring& devicePath) override;
  // Routes the crossbar, connects with the applied format and runs. E_FAIL
  // without a device or a format.
  HRESULT Start() override;
  HRESULT Stop() override;
  // Samples are pushed by the graph: E_NOTIMPL.
  HRESULT RequestSample() override;
  HRESULT Close() override;
  HRESULT GetFormats(VideoFmtGroups& groups) override;
  // The record is not changed.
  HRESULT SetFormat(VideoFmt& format) override;
  HRESULT GetDefaultStride(int* stride) override;
  HRESULT GetSourceObject(compat::ComPtr<IUnknown>& source) override;

  // "MEDIASUBTYPE_YUY2" and the like; "Other type" for a subtype not named.
  static std::wstring SubtypeName(const GUID& subtype);

  // Reads the frame interval and bitmap header of a VIDEOINFOHEADER block,
  // or of a VIDEOINFOHEADER2 block through its own header, only when the
  // block is present and at least that long; false (nothing read) for any
  // other block. Every reader of a media type's format block goes through
  // here.
  static bool ReadVideoHeader(const AM_MEDIA_TYPE& type, VideoHeaderInfo* info);

  // Appends capability `capIndex` to its group: YUY2 and YUYV as YUY2;
  // IYUV, I420 and YV12 as I420; NV12; RGB24. Other subtypes, unreadable
  // format blocks and zero sizes (logged) are left out; false then.
  static bool AppendCapability(const AM_MEDIA_TYPE& type, int capIndex, VideoFmtGroups& groups);

  // Paths match when equal ignoring case, or else when both have "#{" and
  // the parts before the first one are equal (case-sensitively) and not
  // empty: a card's Media Foundation link finds its "\global" DirectShow
  // path.
  static bool PathsMatch(const std::wstring& path, const std::wstring& devicePath);

 private:
  HRESULT _InitGraph();
  HRESULT _CreateCaptureFilter(const std::wstring& path, IBaseFilter** filter);
  HRESULT _ConfigXbar();

  std::wstring devicePath;
  IDShowGrabberCallbacks* const grabberCallbacks;
  AM_MEDIA_TYPE* currentMediaType = nullptr;
  GrabberFilter* grabberFilter = nullptr;  // one reference
  compat::ComPtr<IBaseFilter> captureFilter;
  compat::ComPtr<IPin> capturePin;
  compat::ComPtr<IAMStreamConfig> streamConfig;
  compat::ComPtr<IPin> grabberPin;
  compat::ComPtr<IGraphBuilder> graphBuilder;
  compat::ComPtr<IMediaControl> mediaControl;
};

}  // namespace WinNMedia
