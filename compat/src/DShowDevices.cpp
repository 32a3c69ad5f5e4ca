/*
 * Presents the virtual camera list through COM-style device enumeration. A class enumerator
 * request takes a snapshot of the present cameras, and each moniker handed out keeps its own copy
 * of one entry. From there a caller either binds the moniker to a capture filter or opens its
 * property bag to read the name and path. The calls that create or read something ask
 * vdev::takeFault first, so a planned failure returns before any work is done. The VARIANT and
 * string helpers at the end carry the property texts.
 */
#include "compat/src/DShowDevices.h"

#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

#include "compat/src/CompatText.h"
#include "compat/src/DShowInternal.h"
#include "compat/src/VirtualCameras.h"
#include "compat/src/VirtualDevices.h"

namespace compat {
namespace dshow {
namespace {

class DevicePropertyBag final : public ComObject<IPropertyBag> {
 public:
  explicit DevicePropertyBag(const vdev::CameraInterface& device) : _device(device) {}
  HRESULT QueryInterface(REFIID iid, void** object) override {
    return queryInterfaceOf(static_cast<IPropertyBag*>(this), iid, object, {IID_IPropertyBag});
  }
  // Both names are matched exactly, including case. The caller's value is touched only once the
  // name is known, so an unknown name or an injected fault leaves its old content in place.
  HRESULT Read(LPCOLESTR name, VARIANT* value, IErrorLog*) override {
    if (!name || !value) return E_POINTER;
    const HRESULT fault = vdev::takeFault("IPropertyBag::Read");
    if (FAILED(fault)) return fault;
    std::wstring text;
    if (wcscmp(name, L"DevicePath") == 0) {
      text = _device.link;
    } else if (wcscmp(name, L"FriendlyName") == 0) {
      text = detail::utf8ToWide(_device.name);
    } else {
      return E_INVALIDARG;
    }
    // Frees a text left from an earlier Read, so one VARIANT can be reused for several properties.
    // It must have been initialised, since a stray VT_BSTR tag would make this free a wild
    // pointer.
    VariantClear(value);
    value->vt = VT_BSTR;
    value->bstrVal = SysAllocString(text.c_str());
    return value->bstrVal ? S_OK : E_OUTOFMEMORY;
  }

 private:
  ~DevicePropertyBag() override = default;
  const vdev::CameraInterface _device;
};

class DeviceMoniker final : public ComObject<IMoniker> {
 public:
  explicit DeviceMoniker(const vdev::CameraInterface& device) : _device(device) {}
  HRESULT QueryInterface(REFIID iid, void** object) override {
    return queryInterfaceOf(static_cast<IMoniker*>(this), iid, object, {IID_IMoniker});
  }
  // Presence is checked at bind time against the live device list, because the moniker's copy may
  // be older than an unplug.
  HRESULT BindToObject(IBindCtx*, IMoniker*, REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    const HRESULT fault = vdev::takeFault("IMoniker::BindToObject");
    if (FAILED(fault)) return fault;
    // A device unplugged since the enumeration can no longer be bound.
    if (!vdev::hasDevice(_device.kind, _device.id)) return VFW_E_NOT_FOUND;
    return createCaptureFilter(_device, iid, object);
  }
  HRESULT BindToStorage(IBindCtx*, IMoniker*, REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    const HRESULT fault = vdev::takeFault("IMoniker::BindToStorage");
    if (FAILED(fault)) return fault;
    ComPtr<IPropertyBag> bag;
    // The ComPtr takes over the creation reference. If the requested interface is refused, leaving
    // the scope destroys the bag.
    bag.Attach(new DevicePropertyBag(_device));
    return bag->QueryInterface(iid, object);
  }

 private:
  ~DeviceMoniker() override = default;
  const vdev::CameraInterface _device;
};

class MonikerEnumerator final : public ComObject<IEnumMoniker> {
 public:
  explicit MonikerEnumerator(std::vector<vdev::CameraInterface> devices) : _devices(std::move(devices)) {}
  HRESULT QueryInterface(REFIID iid, void** object) override {
    return queryInterfaceOf(static_cast<IEnumMoniker*>(this), iid, object, {IID_IEnumMoniker});
  }
  // Each moniker passes to the caller, who must release it. With three devices and a count of 2,
  // the first call gives two and S_OK, the second gives one and S_FALSE.
  HRESULT Next(ULONG count, IMoniker** monikers, ULONG* fetched) override {
    if (!monikers) return E_POINTER;
    ULONG given = 0;
    while (given < count && _next < _devices.size()) monikers[given++] = new DeviceMoniker(_devices[_next++]);
    if (fetched) *fetched = given;
    return given == count ? S_OK : S_FALSE;
  }
  HRESULT Reset() override {
    _next = 0;
    return S_OK;
  }

 private:
  ~MonikerEnumerator() override = default;
  const std::vector<vdev::CameraInterface> _devices;
  size_t _next = 0;
};

class SystemDeviceEnum final : public ComObject<ICreateDevEnum> {
 public:
  HRESULT QueryInterface(REFIID iid, void** object) override {
    return queryInterfaceOf(static_cast<ICreateDevEnum*>(this), iid, object, {IID_ICreateDevEnum});
  }
  HRESULT CreateClassEnumerator(REFGUID category, IEnumMoniker** enumerator, DWORD) override {
    if (!enumerator) return E_POINTER;
    *enumerator = nullptr;
    const HRESULT fault = vdev::takeFault("ICreateDevEnum::CreateClassEnumerator");
    if (FAILED(fault)) return fault;
    // S_FALSE passes a FAILED test, so callers must also check that they received an enumerator.
    if (category != CLSID_VideoInputDeviceCategory) return S_FALSE;
    std::vector<vdev::CameraInterface> devices = vdev::cameraInterfaces();
    if (devices.empty()) return S_FALSE;
    *enumerator = new MonikerEnumerator(std::move(devices));
    return S_OK;
  }

 private:
  ~SystemDeviceEnum() override = default;
};

}  // namespace

HRESULT createSystemDeviceEnum(REFIID iid, void** object) {
  ComPtr<ICreateDevEnum> devEnum;
  devEnum.Attach(new SystemDeviceEnum);
  return devEnum->QueryInterface(iid, object);
}

}  // namespace dshow
}  // namespace compat

void VariantInit(VARIANT* value) {
  if (!value) return;
  value->vt = VT_EMPTY;
  value->bstrVal = nullptr;
}

HRESULT VariantClear(VARIANT* value) {
  if (!value) return E_POINTER;
  if (value->vt == VT_BSTR) SysFreeString(value->bstrVal);
  VariantInit(value);
  return S_OK;
}

// The block is plain malloc memory without a length prefix, so the text ends at its first null
// character and must be freed with SysFreeString.
BSTR SysAllocString(const OLECHAR* text) {
  if (!text) return nullptr;
  const size_t length = wcslen(text);
  auto* copy = static_cast<wchar_t*>(std::malloc((length + 1) * sizeof(wchar_t)));
  if (!copy) return nullptr;
  wmemcpy(copy, text, length + 1);
  return copy;
}

void SysFreeString(BSTR text) { std::free(text); }
