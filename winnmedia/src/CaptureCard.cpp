/*
 * Recognises capture hardware by substrings of its device path, enumerates the DirectShow video
 * inputs, and polls a card's video decoder for signal lock. PCICardState owns a KsClient, which
 * finds its device through GetVideoCapDevMonikerList and DevicePathsMatch, binds the filter and
 * keeps its IKsControl. Open has to come before the other KsClient calls, because it stores the
 * path that Create looks up on each later rebind. The enumeration shares one process-wide flag
 * that limits path logging.
 */
#include "winnmedia/src/CaptureCard.h"

#include <atomic>

#include "winnmedia/src/WinNBase.h"
#include "winnmedia/src/WinNLog.h"

namespace WinNMedia {
namespace {

// Set once the first enumeration of the process has run to its end; the
// camera enumeration and the device-change listener enumerate on their own
// threads.
std::atomic<bool> videoCapDevListLogDone{false};

// Compares case exactly, so callers lower-case the path and pass lower-case parts.
bool contains(const std::wstring& text, const wchar_t* part) { return text.find(part) != std::wstring::npos; }

// Cuts "usb#x#{guid}" to "usb#x". A path without "#{" comes back whole, so it can still equal a
// cut one.
std::wstring beforeInterfaceClass(const std::wstring& path) {
  const size_t cut = path.find(L"#{");
  return cut == std::wstring::npos ? path : path.substr(0, cut);
}

}  // namespace

// Ours: the vendor and the two products of the USB capture adapters.
const wchar_t* const kUsbCaptureAdapterIds[2] = {L"vid_32ed&pid_3101", L"vid_32ed&pid_3102"};

// "pci\" appears in device instance ids, "pci#" in symbolic links, where '#' takes the place of
// the backslash.
bool IsCaptureCardPath(const std::wstring& path) {
  const std::wstring lower = ToLowerW(path);
  return contains(lower, L"pci\\") || contains(lower, L"pci#") || contains(lower, L"zanlor");
}

bool IsZanlorDviPath(const std::wstring& path) {
  const std::wstring lower = ToLowerW(path);
  return contains(lower, L"zanlor") && contains(lower, L"dvi");
}

bool IsUsbCaptureAdapterPath(const std::wstring& path) {
  const std::wstring lower = ToLowerW(path);
  return contains(lower, kUsbCaptureAdapterIds[0]) || contains(lower, kUsbCaptureAdapterIds[1]);
}

bool DevicePathsMatch(const std::wstring& a, const std::wstring& b) {
  const std::wstring la = ToLowerW(a);
  const std::wstring lb = ToLowerW(b);
  if (la == lb) return true;
  const std::wstring ca = beforeInterfaceClass(la);
  const std::wstring cb = beforeInterfaceClass(lb);
  // A path that starts with "#{" is cut to nothing; the emptiness tests keep two different paths
  // of that kind from matching.
  return !ca.empty() && !cb.empty() && ca == cb;
}

// Appends to the list without clearing it, and S_OK can come with nothing added. If a device's
// property bag fails to bind, the enumeration ends there and the entries already added stay in the
// list.
HRESULT GetVideoCapDevMonikerList(std::vector<VideoInputDeviceEntry>* devices) {
  compat::ComPtr<ICreateDevEnum> devEnum;
  HRESULT hr = CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER, IID_ICreateDevEnum,
                                reinterpret_cast<void**>(devEnum.ReleaseAndGetAddressOf()));
  if (FAILED(hr)) {
    WriteLog(0, "KsClient", "CoCreateInstance(CLSID_SystemDeviceEnum) failed hr=0x%x", static_cast<unsigned>(hr));
    return hr;
  }
  compat::ComPtr<IEnumMoniker> monikers;
  hr = devEnum->CreateClassEnumerator(CLSID_VideoInputDeviceCategory, monikers.ReleaseAndGetAddressOf(), 0);
  // S_FALSE means the category is empty and no enumerator was returned. It passes FAILED, so
  // without this line the loop would call Next on a null pointer.
  if (hr == S_FALSE) hr = VFW_E_NOT_FOUND;
  if (FAILED(hr)) {
    WriteLog(0, "KsClient", "CreateClassEnumerator(CLSID_VideoInputDeviceCategory) failed hr=0x%x",
             static_cast<unsigned>(hr));
    return hr;
  }
  // Read once, so that one pass logs all the paths it keeps or none of them.
  const bool logPaths = !videoCapDevListLogDone.load();
  while (true) {
    compat::ComPtr<IMoniker> moniker;
    if (monikers->Next(1, moniker.ReleaseAndGetAddressOf(), nullptr) != S_OK) break;
    compat::ComPtr<IPropertyBag> bag;
    hr = moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag, reinterpret_cast<void**>(bag.ReleaseAndGetAddressOf()));
    if (FAILED(hr)) {
      WriteLog(0, "KsClient", "_Create.BindToStorage failed hr=0x%x", static_cast<unsigned>(hr));
      return hr;
    }
    VARIANT value;
    VariantInit(&value);
    // A device without a readable path string is skipped and the loop goes on, since entries are
    // matched by path.
    if (FAILED(bag->Read(L"DevicePath", &value, nullptr)) || value.vt != VT_BSTR || !value.bstrVal) {
      VariantClear(&value);
      continue;
    }
    // Copied before VariantClear, which frees the string.
    const std::wstring path(value.bstrVal);
    VariantClear(&value);
    const std::wstring lower = ToLowerW(path);
    if (contains(lower, L"zanlor") && !contains(lower, L"\\global")) continue;
    if (logPaths) WriteLogW(2, L"KsClient", L"GetVideoCapDevMonikerList %ls.", path.c_str());
    devices->push_back(VideoInputDeviceEntry{moniker, path});
  }
  videoCapDevListLogDone.store(true);
  return S_OK;
}

void ResetVideoCapDevListLogForTest() { videoCapDevListLogDone.store(false); }

HRESULT KsClient::Open(const std::wstring& devicePath) {
  _devicePath = ToLowerW(devicePath);
  return Create();
}

HRESULT KsClient::Create() {
  // Dropped first, so that after a failed rebind GetVideoDecoderStatus returns E_FAIL and does not
  // read through the old filter.
  _ksControl.Reset();
  std::vector<VideoInputDeviceEntry> devices;
  HRESULT hr = GetVideoCapDevMonikerList(&devices);
  if (FAILED(hr)) return hr;
  for (const VideoInputDeviceEntry& entry : devices) {
    if (!DevicePathsMatch(entry.devicePath, _devicePath)) continue;
    WriteLogW(2, L"KsClient", L"_Create. devid MATCHED symlink %ls", _devicePath.c_str());
    compat::ComPtr<IBaseFilter> filter;
    hr = entry.moniker->BindToObject(nullptr, nullptr, IID_IBaseFilter,
                                     reinterpret_cast<void**>(filter.ReleaseAndGetAddressOf()));
    if (FAILED(hr)) {
      WriteLog(0, "KsClient", "BindToObject failed hr=0x%x", static_cast<unsigned>(hr));
      return hr;
    }
    // The first matching entry decides the result; later matches are not tried, even when this
    // filter has no IKsControl.
    hr = filter.As(IID_IKsControl, &_ksControl);
    if (FAILED(hr)) WriteLog(0, "KsClient", "QueryInterface(IKsControl) failed hr=0x%x", static_cast<unsigned>(hr));
    return hr;
  }
  WriteLog(0, "KsClient", "_Create. NOT FOUND");
  return VFW_E_NOT_FOUND;
}

// Writes both outputs only on success, so callers must initialise them or check the result.
HRESULT KsClient::GetVideoDecoderStatus(int* locked, int* numberOfLines) {
  if (!_ksControl) return E_FAIL;
  // One structure serves as the request and as the buffer for the answer, so it is passed to
  // KsProperty twice.
  KSPROPERTY_VIDEODECODER_STATUS_S status{};
  status.Property.Set = PROPSETID_VIDCAP_VIDEODECODER;
  status.Property.Id = KSPROPERTY_VIDEODECODER_STATUS;
  status.Property.Flags = KSPROPERTY_TYPE_GET;
  ULONG returned = 0;
  const HRESULT hr = _ksControl->KsProperty(&status.Property, sizeof(status), &status, sizeof(status), &returned);
  if (FAILED(hr)) {
    WriteLog(0, "KsClient", "KsProperty(KSPROPERTY_VIDEODECODER_STATUS) failed hr=0x%x", static_cast<unsigned>(hr));
    return hr;
  }
  *locked = static_cast<int>(status.SignalLocked);
  *numberOfLines = static_cast<int>(status.NumberOfLines);
  return hr;
}

// The result of Open is not kept; a failure shows up as E_FAIL from IsStateChanged.
PCICardState::PCICardState(const MediaDeviceInfo& device) : _devicePath(device.symbolicLink) {
  _client.Open(_devicePath);
}

// Readings of 0, 0, 1, 1 give E_FAIL, E_FAIL, S_OK, E_FAIL: the first two polls rebind because the
// card is still unlocked, the third rebinds because the state changed. A failed read returns
// before the check count, the stored state or the output is touched.
HRESULT PCICardState::IsStateChanged(bool* changed) {
  int locked = 0;
  int lines = 0;
  if (FAILED(_client.GetVideoDecoderStatus(&locked, &lines))) return E_FAIL;
  if (_initialChecks < 3) {
    // A card opened before its driver was ready keeps reporting unlocked.
    if (!locked && !_previousLocked) _client.Create();
    WriteLogW(2, L"PCICardState", L"IsStateChanged, locked: %d -> %d (initial chks) sym=%ls", _previousLocked, locked,
              _devicePath.c_str());
    ++_initialChecks;
  }
  *changed = locked != _previousLocked;
  if (*changed) {
    WriteLogW(2, L"PCICardState", L"IsStateChanged, locked: %d -> %d sym=%ls", _previousLocked, locked,
              _devicePath.c_str());
  }
  _previousLocked = locked;
  if (!*changed) return E_FAIL;
  _client.Create();
  return S_OK;
}

}  // namespace WinNMedia
