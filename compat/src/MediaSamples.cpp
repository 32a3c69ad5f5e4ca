/*
 * Serves DirectShow-style buffer access from a vector the sample owns; its size is fixed at
 * construction, so the address from GetPointer does not move.
 */
#include "compat/src/MediaSamples.h"

#include <vector>

namespace compat {

namespace {

class MemoryMediaSample final : public ComObject<IMediaSample> {
 public:
  explicit MemoryMediaSample(LONG size) : _bytes(static_cast<size_t>(size)) {}

  HRESULT QueryInterface(REFIID iid, void** object) override {
    return queryInterfaceOf(static_cast<IMediaSample*>(this), iid, object, {IID_IMediaSample});
  }
  HRESULT GetPointer(BYTE** buffer) override {
    if (!buffer) return E_POINTER;
    *buffer = _bytes.data();
    return S_OK;
  }
  LONG GetSize() override { return static_cast<LONG>(_bytes.size()); }

 private:
  ~MemoryMediaSample() override = default;

  std::vector<BYTE> _bytes;
};

}  // namespace

HRESULT createMemoryMediaSample(LONG size, IMediaSample** sample) {
  if (!sample) return E_POINTER;
  *sample = nullptr;
  // Must come before the constructor, whose cast to size_t would turn -1 into an enormous element
  // count.
  if (size < 0) return E_INVALIDARG;
  *sample = new MemoryMediaSample(size);
  return S_OK;
}

}  // namespace compat
