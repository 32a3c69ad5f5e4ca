#pragma once

// The DirectShow media sample that carries a captured picture from a capture
// filter: only the buffer access our code makes, and a memory-backed
// stand-in for the capture path and its tests. The Media Foundation samples
// are in MfApi.h.

#include "compat/src/Com.h"

// {56A8689A-0AD4-11CE-B03A-0020AF0BA770}
inline constexpr GUID IID_IMediaSample = {0x56A8689A, 0x0AD4, 0x11CE, {0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};

struct IMediaSample : IUnknown {
  // The sample's buffer; stays valid while a reference is held.
  virtual HRESULT GetPointer(BYTE** buffer) = 0;
  virtual LONG GetSize() = 0;

 protected:
  ~IMediaSample() = default;
};

namespace compat {

// A media sample over `size` bytes of zeroed memory, one reference for the
// caller. E_POINTER for a null out pointer, E_INVALIDARG for a negative size.
// Any thread.
HRESULT createMemoryMediaSample(LONG size, IMediaSample** sample);

}  // namespace compat
