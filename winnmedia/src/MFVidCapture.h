#pragma once

// A camera read through Media Foundation: a device source opened by symbolic
// link and an asynchronous source reader whose callback is the camera
// runner. Every call on its caller's thread (COM and Media Foundation
// started); log tag "Camera[MF]".

#include <string>

#include "compat/src/MfApi.h"
#include "winnmedia/src/VideoCaptureDev.h"

namespace WinNMedia {

class MFVidCapture : public IVideoCaptureDev {
 public:
  // The callback (the runner) is not owned; the reader holds a reference to
  // it from Open until Close.
  explicit MFVidCapture(IMFSourceReaderCallback* readerCallback);
  ~MFVidCapture() override;

  // E_INVALIDARG for an empty link.
  HRESULT Open(const std::wstring& symbolicLink) override;
  // Asks for the next picture; it comes to the callback. S_OK whatever the
  // reader said: a failed read reaches the callback.
  HRESULT Start() override;
  HRESULT Stop() override;
  HRESULT RequestSample() override;
  HRESULT Close() override;
  // E_INVALIDARG without a reader. Formats 1920 wide or wider below 24 fps,
  // MJPG wider than 1920 and subtypes of no group are left out.
  HRESULT GetFormats(VideoFmtGroups& groups) override;
  // MJPG is asked for as YUY2 (the reader decodes it). A type the reader
  // refuses does not fail: the record then says what the reader runs.
  HRESULT SetFormat(VideoFmt& format) override;
  HRESULT GetDefaultStride(int* stride) override;
  HRESULT GetSourceObject(compat::ComPtr<IUnknown>& source) override;

  // The display name of a video subtype; empty for one not in the table.
  static std::wstring SubtypeName(const GUID& subtype);

 private:
  HRESULT CreateMediaSource();
  HRESULT CreateReader();
  static void FillVideoFmt(IMFMediaType* type, VideoFmt& format);

  compat::ComPtr<IMFMediaSource> mediaSource;
  IMFSourceReaderCallback* readerCallback;
  compat::ComPtr<IMFSourceReader> sourceReader;
  std::wstring symbolicLink;
  VideoFmt currentFormat;
};

}  // namespace WinNMedia
