/*
 * Builds the camera list from Media Foundation's activation objects, adding Plug and Play details
 * to each entry. The lower-cased link then decides whether the entry is skipped, asked for its
 * signal state or put among the software cameras. The objects are read for their attributes, not
 * activated, and are released at the end.
 */
#include "winnmedia/src/CameraEnum.h"

#include "compat/src/MfApi.h"
#include "winnmedia/src/CaptureCard.h"
#include "winnmedia/src/PnpDeviceInfo.h"
#include "winnmedia/src/WinNBase.h"
#include "winnmedia/src/WinNLog.h"

namespace WinNMedia {
namespace {

constexpr UINT32 kAttributeTextChars = 4096;

// On failure, which includes text too long for the buffer, `out` keeps its value. The caller goes
// on regardless, so such a camera is still listed.
HRESULT readText(IMFActivate* device, REFGUID key, std::wstring* out) {
  std::wstring buffer(kAttributeTextChars, L'\0');
  UINT32 length = 0;
  const HRESULT hr = device->GetString(key, &buffer[0], kAttributeTextChars, &length);
  if (SUCCEEDED(hr)) out->assign(buffer.c_str(), length);
  return hr;
}

}  // namespace

HRESULT EnumVideoCaptureDevices(std::vector<MediaDeviceInfo>& devices) {
  devices.clear();
  compat::ComPtr<IMFAttributes> attributes;
  HRESULT hr = MFCreateAttributes(attributes.ReleaseAndGetAddressOf(), 1);
  if (SUCCEEDED(hr)) {
    hr = attributes->SetGUID(MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE, MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_GUID);
  }
  if (FAILED(hr)) return hr;
  IMFActivate** found = nullptr;
  UINT32 count = 0;
  hr = MFEnumDeviceSources(attributes.Get(), &found, &count);
  // `found` starts as null, which CoTaskMemFree accepts, so one exit serves a failed call and an
  // empty list.
  if (FAILED(hr) || count == 0) {
    CoTaskMemFree(found);
    return static_cast<HRESULT>(0xFFFFFFFFu);
  }
  std::vector<MediaDeviceInfo> softwareCameras;
  for (UINT32 i = 0; i < count; ++i) {
    MediaDeviceInfo info;
    hr = readText(found[i], MF_DEVSOURCE_ATTRIBUTE_FRIENDLY_NAME, &info.friendlyName);
    hr = readText(found[i], MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_SYMBOLIC_LINK, &info.symbolicLink);
    info.deviceType = 2;
    const PnpDeviceInfo node(info.symbolicLink, 1);
    info.location = node.GetLocation();
    info.devInstanceId = node.GetInstanceId();
    info.busReportedDesc = node.GetBusReportedDesc();
    const std::wstring link = ToLowerW(info.symbolicLink);
    // The DirectShow device opens a "zanlor" card's "\global" interface by
    // the prefix it shares with the plain one: list the card once.
    if (link.find(L"zanlor") != std::wstring::npos && link.find(L"\\global") != std::wstring::npos) continue;
    if (link.find(L"zanlor") != std::wstring::npos) {
      KsClient client;
      client.Open(info.symbolicLink);
      int locked = 0;
      int lines = 0;
      // If the status cannot be read, the entry keeps its default signal fields.
      if (SUCCEEDED(client.GetVideoDecoderStatus(&locked, &lines))) {
        info.numberOfLines = lines;
        info.signalLocked = locked != 0;
      }
    }
    WriteLogW(2, L"EnumVideoCaptureDevices", L"camera \"%ls\" link=%ls", info.friendlyName.c_str(),
              info.symbolicLink.c_str());
    if (link.find(L"\\\\?\\root") != std::wstring::npos) {
      softwareCameras.push_back(info);
    } else {
      devices.push_back(info);
    }
  }
  devices.insert(devices.end(), softwareCameras.begin(), softwareCameras.end());
  // A loop of its own, so that entries skipped by `continue` above are released too.
  for (UINT32 i = 0; i < count; ++i) found[i]->Release();
  CoTaskMemFree(found);
  return hr;
}

}  // namespace WinNMedia
