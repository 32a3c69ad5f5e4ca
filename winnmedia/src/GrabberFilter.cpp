/*
 * Passes incoming samples, together with the media type stored at connection, to a callback object
 * and reports success whatever that returns.
 */
#include "winnmedia/src/GrabberFilter.h"

namespace WinNMedia {

GrabberFilter::GrabberFilter(const wchar_t* name, IUnknown* outer, HRESULT* result,
                             IDShowGrabberCallbacks* callbacks)
    : CBaseRenderer(CLSID_VideoInputGrabber, name, outer, result), callbacks(callbacks) {}

GrabberFilter::~GrabberFilter() = default;

HRESULT GrabberFilter::CheckMediaType(const CMediaType*) { return S_OK; }

HRESULT GrabberFilter::SetMediaType(const CMediaType* type) {
  if (!type) return E_POINTER;
  // DoRenderSample hands out a pointer to this member, so a change here would show through it.
  connectionType = *type;
  return S_OK;
}

HRESULT GrabberFilter::DoRenderSample(IMediaSample* sample) {
  if (callbacks) callbacks->OnSample(sample, &connectionType);
  return S_OK;
}

}  // namespace WinNMedia
