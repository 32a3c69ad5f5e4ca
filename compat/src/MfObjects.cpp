/*
 * Implements the buffer and sample objects and the MFCreate functions that hand them out. The two
 * classes in the unnamed namespace add only an interface list to AttributeStore, so attributes and
 * media types differ just in what QueryInterface answers. A buffer is filled through Lock and
 * SetCurrentLength, put into a sample with AddBuffer and fetched with GetBufferByIndex, which
 * shares it and copies no bytes. Objects leave the create functions with a reference that the
 * caller must release.
 */
#include <cwchar>

#include "compat/src/CameraPattern.h"
#include "compat/src/MfInternal.h"

namespace compat {
namespace mf {
namespace {

class MfAttributesObject final : public AttributeStore<IMFAttributes> {
 public:
  HRESULT QueryInterface(REFIID iid, void** object) override {
    return queryInterfaceOf(static_cast<IMFAttributes*>(this), iid, object, {IID_IMFAttributes});
  }

 private:
  ~MfAttributesObject() override = default;
};

class MfMediaTypeObject final : public AttributeStore<IMFMediaType> {
 public:
  HRESULT QueryInterface(REFIID iid, void** object) override {
    return queryInterfaceOf(static_cast<IMFMediaType*>(this), iid, object, {IID_IMFMediaType, IID_IMFAttributes});
  }

 private:
  ~MfMediaTypeObject() override = default;
};

}  // namespace

MemoryBuffer::MemoryBuffer(DWORD maxLength, bool twoD) : _data(maxLength), _twoD(twoD) {}

HRESULT MemoryBuffer::QueryInterface(REFIID iid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  // The two bases lie at different addresses, and COM tells objects apart by their IUnknown
  // pointer, so IUnknown must resolve to the same base each time. The 2D interface is offered only
  // while _twoD is set.
  if (iid == IID_IUnknown || iid == IID_IMFMediaBuffer) {
    *object = static_cast<IMFMediaBuffer*>(this);
  } else if (iid == IID_IMF2DBuffer && _twoD) {
    *object = static_cast<IMF2DBuffer*>(this);
  } else {
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

// The pointer leads straight into _data, so it is good only until reshape enlarges the storage.
// Both lengths are optional.
HRESULT MemoryBuffer::Lock(BYTE** buffer, DWORD* maxLength, DWORD* currentLength) {
  if (!buffer) return E_POINTER;
  *buffer = _data.data();
  if (maxLength) *maxLength = static_cast<DWORD>(_data.size());
  if (currentLength) *currentLength = _length;
  return S_OK;
}

HRESULT MemoryBuffer::GetCurrentLength(DWORD* length) {
  if (!length) return E_POINTER;
  *length = _length;
  return S_OK;
}

HRESULT MemoryBuffer::SetCurrentLength(DWORD length) {
  // The full capacity is allowed: with 100 bytes a length of 100 passes, while 101 is refused and
  // the old length stays.
  if (length > _data.size()) return E_INVALIDARG;
  _length = length;
  return S_OK;
}

HRESULT MemoryBuffer::GetMaxLength(DWORD* length) {
  if (!length) return E_POINTER;
  *length = static_cast<DWORD>(_data.size());
  return S_OK;
}

// Relies on the pitch and offset given to reshape. Row y then starts at scanline0 + y * pitch,
// which also holds for a negative pitch.
HRESULT MemoryBuffer::Lock2D(BYTE** scanline0, LONG* pitch) {
  if (!scanline0 || !pitch) return E_POINTER;
  *scanline0 = _data.data() + _firstRowOffset;
  *pitch = _pitch;
  return S_OK;
}

HRESULT MemoryBuffer::GetContiguousLength(DWORD* length) { return GetCurrentLength(length); }

void MemoryBuffer::reshape(DWORD length, LONG pitch, DWORD firstRowOffset, bool twoD) {
  // The storage grows but does not shrink: going from 100 bytes to 60 leaves a maximum length of
  // 100 and a current length of 60. Growing may move the bytes and leave pointers from Lock or
  // Lock2D dangling, which is why nobody else may hold the buffer.
  if (_data.size() < length) _data.resize(length);
  _length = length;
  _pitch = pitch;
  _firstRowOffset = firstRowOffset;
  _twoD = twoD;
}

HRESULT Sample::GetSampleTime(LONGLONG* time) {
  if (!time) return E_POINTER;
  std::lock_guard<std::mutex> lock(_sampleLock);
  *time = _time;
  return S_OK;
}

HRESULT Sample::SetSampleTime(LONGLONG time) {
  std::lock_guard<std::mutex> lock(_sampleLock);
  _time = time;
  return S_OK;
}

HRESULT Sample::GetBufferCount(DWORD* count) {
  if (!count) return E_POINTER;
  std::lock_guard<std::mutex> lock(_sampleLock);
  *count = static_cast<DWORD>(_buffers.size());
  return S_OK;
}

HRESULT Sample::GetBufferByIndex(DWORD index, IMFMediaBuffer** buffer) {
  if (!buffer) return E_POINTER;
  std::lock_guard<std::mutex> lock(_sampleLock);
  // In an empty sample even index 0 fails here, and ConvertToContiguousBuffer passes that error
  // on. Otherwise the ComPtr copy below adds a reference and Detach gives it to the caller, so the
  // buffer can outlive the sample.
  if (index >= _buffers.size()) return E_INVALIDARG;
  *buffer = ComPtr<IMFMediaBuffer>(_buffers[index]).Detach();
  return S_OK;
}

HRESULT Sample::ConvertToContiguousBuffer(IMFMediaBuffer** buffer) {
  // Our samples hold one buffer.
  return GetBufferByIndex(0, buffer);
}

HRESULT Sample::AddBuffer(IMFMediaBuffer* buffer) {
  if (!buffer) return E_POINTER;
  std::lock_guard<std::mutex> lock(_sampleLock);
  _buffers.emplace_back(buffer);
  return S_OK;
}

ComPtr<IMFMediaType> copyMediaType(IMFAttributes* from) {
  ComPtr<IMFMediaType> type;
  // Attach takes over the reference the new object starts with; assigning the raw pointer would
  // add a second one and leak the object.
  type.Attach(new MfMediaTypeObject);
  if (from) from->CopyAllItems(type.Get());
  return type;
}

}  // namespace mf
}  // namespace compat

HRESULT MFCreateAttributes(IMFAttributes** attributes, UINT32) {
  if (!attributes) return E_POINTER;
  *attributes = new compat::mf::MfAttributesObject;
  return S_OK;
}

HRESULT MFCreateMediaType(IMFMediaType** type) {
  if (!type) return E_POINTER;
  *type = compat::mf::copyMediaType(nullptr).Detach();
  return S_OK;
}

HRESULT MFCreateSample(IMFSample** sample) {
  if (!sample) return E_POINTER;
  *sample = new compat::mf::Sample;
  return S_OK;
}

// Buffers made here refuse IMF2DBuffer, as no pitch is known for them.
HRESULT MFCreateMemoryBuffer(DWORD maxLength, IMFMediaBuffer** buffer) {
  if (!buffer) return E_POINTER;
  *buffer = new compat::mf::MemoryBuffer(maxLength, false);
  return S_OK;
}

HRESULT MFGetStrideForBitmapInfoHeader(DWORD format, DWORD width, LONG* stride) {
  if (!stride) return E_POINTER;
  DWORD bytes = 0;
  switch (format) {
    case compat::pattern::kRGB24:
      // Width 5 needs 15 bytes, and (15 + 3) & ~3 gives 16; width 4 stays at 12.
      bytes = (width * 3 + 3) & ~3u;  // device-independent bitmap rows end on 4 bytes
      break;
    case compat::pattern::kRGB32:
    case compat::pattern::kARGB32:
      bytes = width * 4;
      break;
    default:
      bytes = compat::pattern::minimumStride(format, width);
      break;
  }
  // Width 0 ends here for the RGB formats, as does any format for which minimumStride gives 0.
  // `stride` is then not written.
  if (bytes == 0) return MF_E_INVALIDMEDIATYPE;
  *stride = static_cast<LONG>(bytes);
  return S_OK;
}
