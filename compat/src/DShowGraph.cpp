/*
 * Implements media type ownership, a pin enumerator and the base of a renderer filter with one
 * input pin. The media type functions give each copy its own format block and its own reference on
 * pUnk, and CMediaType ties that to object lifetime. A connection runs through the pin into the
 * derived class, which judges the type and is then told of it; samples later take the same path to
 * DoRenderSample. The filter's lock guards the connected pin, which the connecting, querying and
 * streaming calls share.
 */
#include "compat/src/DShowGraph.h"

#include <cstring>
#include <cwchar>
#include <vector>

// Clears only the owned parts and the format tag; the major type, subtype and sample fields keep
// their values. A second call does nothing more, since both pointers are null by then.
void FreeMediaType(AM_MEDIA_TYPE& type) {
  if (type.pbFormat) CoTaskMemFree(type.pbFormat);
  type.pbFormat = nullptr;
  type.cbFormat = 0;
  type.formattype = GUID{};
  if (type.pUnk) type.pUnk->Release();
  type.pUnk = nullptr;
}

void DeleteMediaType(AM_MEDIA_TYPE* type) {
  if (!type) return;
  FreeMediaType(*type);
  CoTaskMemFree(type);
}

// The target's old content is overwritten without being freed, so a filled target must go through
// FreeMediaType first.
HRESULT CopyMediaType(AM_MEDIA_TYPE* target, const AM_MEDIA_TYPE* source) {
  if (!target || !source) return E_POINTER;
  *target = *source;
  // The struct assignment has just copied the source's pointer. Clearing it keeps two media types
  // from ever freeing the same block.
  target->pbFormat = nullptr;
  target->cbFormat = 0;
  if (source->cbFormat != 0 && source->pbFormat) {
    target->pbFormat = static_cast<BYTE*>(CoTaskMemAlloc(source->cbFormat));
    if (!target->pbFormat) {
      // No reference has been added yet, so the pointer is dropped without Release; otherwise a
      // later FreeMediaType would give back a reference the copy never took.
      target->pUnk = nullptr;
      target->formattype = GUID{};
      return E_OUTOFMEMORY;
    }
    memcpy(target->pbFormat, source->pbFormat, source->cbFormat);
    target->cbFormat = source->cbFormat;
  }
  if (target->pUnk) target->pUnk->AddRef();
  return S_OK;
}

AM_MEDIA_TYPE* CreateMediaType(const AM_MEDIA_TYPE* source) {
  if (!source) return nullptr;
  auto* copy = static_cast<AM_MEDIA_TYPE*>(CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE)));
  if (!copy) return nullptr;
  if (FAILED(CopyMediaType(copy, source))) {
    CoTaskMemFree(copy);
    return nullptr;
  }
  return copy;
}

CMediaType::CMediaType() : AM_MEDIA_TYPE() {}

CMediaType::CMediaType(const AM_MEDIA_TYPE& type) : AM_MEDIA_TYPE() {
  // A constructor has no result to return, so a failed copy shows up as an all-zero media type.
  if (FAILED(CopyMediaType(this, &type))) *static_cast<AM_MEDIA_TYPE*>(this) = AM_MEDIA_TYPE();
}

CMediaType::CMediaType(const CMediaType& other) : CMediaType(static_cast<const AM_MEDIA_TYPE&>(other)) {}

CMediaType& CMediaType::operator=(const CMediaType& other) {
  return *this = static_cast<const AM_MEDIA_TYPE&>(other);
}

CMediaType& CMediaType::operator=(const AM_MEDIA_TYPE& type) {
  // Without this check, self-assignment would free the format block before copying from it.
  if (&type == this) return *this;
  FreeMediaType(*this);
  if (FAILED(CopyMediaType(this, &type))) *static_cast<AM_MEDIA_TYPE*>(this) = AM_MEDIA_TYPE();
  return *this;
}

CMediaType::~CMediaType() { FreeMediaType(*this); }

namespace compat {
namespace dshow {
namespace {

class PinEnumerator final : public ComObject<IEnumPins> {
 public:
  PinEnumerator(IPin* const* pins, size_t count) {
    for (size_t i = 0; i < count; ++i) _pins.emplace_back(pins[i]);
  }
  HRESULT QueryInterface(REFIID iid, void** object) override {
    return queryInterfaceOf(static_cast<IEnumPins*>(this), iid, object, {IID_IEnumPins});
  }
  HRESULT Next(ULONG count, IPin** pins, ULONG* fetched) override {
    if (!pins) return E_POINTER;
    ULONG given = 0;
    while (given < count && _next < _pins.size()) {
      IPin* pin = _pins[_next++].Get();
      // This reference is the caller's; the enumerator keeps its own, so Reset can hand out the
      // same pins again.
      pin->AddRef();
      pins[given++] = pin;
    }
    if (fetched) *fetched = given;
    return given == count ? S_OK : S_FALSE;
  }
  HRESULT Reset() override {
    _next = 0;
    return S_OK;
  }

 private:
  ~PinEnumerator() override = default;
  std::vector<ComPtr<IPin>> _pins;
  size_t _next = 0;
};

}  // namespace

HRESULT createPinEnumerator(IPin* const* pins, size_t count, IEnumPins** enumerator) {
  if (!enumerator) return E_POINTER;
  *enumerator = new PinEnumerator(pins, count);
  return S_OK;
}

}  // namespace dshow
}  // namespace compat

// Aggregation is reported only through result. The object is constructed either way, so the
// creator must check result and release the filter on failure.
CBaseRenderer::CBaseRenderer(const GUID& clsid, const wchar_t*, IUnknown* outer, HRESULT* result) : _clsid(clsid) {
  if (result) *result = outer ? CLASS_E_NOAGGREGATION : S_OK;
}

CBaseRenderer::~CBaseRenderer() {
  if (_connected) _connected->Release();
}

HRESULT CBaseRenderer::QueryInterface(REFIID iid, void** object) {
  return compat::queryInterfaceOf(static_cast<IBaseFilter*>(this), iid, object, {IID_IBaseFilter, IID_IMediaFilter});
}

HRESULT CBaseRenderer::EnumPins(IEnumPins** pins) {
  IPin* pin = &_pin;
  return compat::dshow::createPinEnumerator(&pin, 1, pins);
}

HRESULT CBaseRenderer::SetMediaType(const CMediaType*) { return S_OK; }

IPin* CBaseRenderer::GetPin(int index) { return index == 0 ? static_cast<IPin*>(&_pin) : nullptr; }

// The two interfaces are separate bases with different addresses, so each needs its own cast.
// IUnknown is answered through IPin to keep one identity for the pin.
HRESULT CBaseRenderer::InputPin::QueryInterface(REFIID iid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  if (iid == IID_IUnknown || iid == IID_IPin) {
    *object = static_cast<IPin*>(this);
  } else if (iid == IID_IMemInputPin) {
    *object = static_cast<IMemInputPin*>(this);
  } else {
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

// The lock is held across CheckMediaType and SetMediaType. Overrides must not call pin methods
// that take it, such as ConnectedTo, because std::mutex is not recursive.
HRESULT CBaseRenderer::InputPin::ReceiveConnection(IPin* connector, const AM_MEDIA_TYPE* type) {
  if (!connector || !type) return E_POINTER;
  std::lock_guard<std::mutex> lock(_owner->_lock);
  if (_owner->_connected) return VFW_E_ALREADY_CONNECTED;
  const CMediaType offered(*type);
  // Anything but S_OK refuses the type, so an override may answer S_FALSE.
  if (_owner->CheckMediaType(&offered) != S_OK) return VFW_E_TYPE_NOT_ACCEPTED;
  const HRESULT hr = _owner->SetMediaType(&offered);
  if (FAILED(hr)) return hr;
  // The connector is stored only after both calls accept, so a refusal leaves the pin unconnected.
  connector->AddRef();
  _owner->_connected = connector;
  return S_OK;
}

HRESULT CBaseRenderer::InputPin::Disconnect() {
  IPin* connected = nullptr;
  {
    std::lock_guard<std::mutex> lock(_owner->_lock);
    connected = _owner->_connected;
    _owner->_connected = nullptr;
  }
  if (!connected) return S_FALSE;
  // Released outside the lock, because dropping the last reference can run the other pin's
  // destructor.
  connected->Release();
  return S_OK;
}

HRESULT CBaseRenderer::InputPin::ConnectedTo(IPin** pin) {
  if (!pin) return E_POINTER;
  std::lock_guard<std::mutex> lock(_owner->_lock);
  *pin = _owner->_connected;
  if (!*pin) return VFW_E_NOT_CONNECTED;
  (*pin)->AddRef();
  return S_OK;
}

HRESULT CBaseRenderer::InputPin::QueryPinInfo(PIN_INFO* info) {
  if (!info) return E_POINTER;
  info->pFilter = _owner;
  // The caller owns this reference and must release pFilter.
  _owner->AddRef();
  info->dir = PINDIR_INPUT;
  // wcsncpy fills the rest of the array with nulls: two characters of text, then 126 nulls.
  wcsncpy(info->achName, L"In", 128);
  return S_OK;
}

HRESULT CBaseRenderer::InputPin::QueryDirection(PIN_DIRECTION* direction) {
  if (!direction) return E_POINTER;
  *direction = PINDIR_INPUT;
  return S_OK;
}

HRESULT CBaseRenderer::InputPin::Receive(IMediaSample* sample) {
  if (!sample) return E_POINTER;
  {
    std::lock_guard<std::mutex> lock(_owner->_lock);
    if (!_owner->_connected) return VFW_E_NOT_CONNECTED;
  }
  // Called without the lock, so rendering may use pin methods that take it. Its result is not
  // passed on to the sender.
  _owner->DoRenderSample(sample);
  return S_OK;
}
