#pragma once

// The renderer at the end of the DirectShow camera graph: it accepts every
// media type and hands each sample, with the type of its connection, to the
// camera runner on the graph's streaming thread.

#include "compat/src/DShowGraph.h"

namespace WinNMedia {

// The camera runner's side of the DirectShow graph. Called on the graph's
// streaming thread; `type` stays valid while the graph exists.
class IDShowGrabberCallbacks {
 public:
  virtual HRESULT OnSample(IMediaSample* sample, AM_MEDIA_TYPE* type) = 0;

 protected:
  ~IDShowGrabberCallbacks() = default;
};

// {E05FAF23-CEA2-11D6-29D3-0050DA6201F4}
inline constexpr GUID CLSID_VideoInputGrabber = {
    0xE05FAF23, 0xCEA2, 0x11D6, {0x29, 0xD3, 0x00, 0x50, 0xDA, 0x62, 0x01, 0xF4}};

class GrabberFilter : public CBaseRenderer {
 public:
  // The creator holds the first reference. `callbacks` (not owned) may be
  // null: samples are then dropped.
  GrabberFilter(const wchar_t* name, IUnknown* outer, HRESULT* result, IDShowGrabberCallbacks* callbacks);

  // Every type is accepted.
  HRESULT CheckMediaType(const CMediaType* type) override;
  // Keeps the connection's type; E_POINTER for null.
  HRESULT SetMediaType(const CMediaType* type) override;
  // S_OK whatever the callbacks answer.
  HRESULT DoRenderSample(IMediaSample* sample) override;

 protected:
  ~GrabberFilter() override;

 private:
  IDShowGrabberCallbacks* const callbacks;
  // Set while connecting, before samples flow; unchanged while they do.
  CMediaType connectionType;
};

}  // namespace WinNMedia
