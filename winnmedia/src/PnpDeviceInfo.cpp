/*
 * Turns a device path or instance id into the device's location and bus-reported name through
 * SetupAPI. The constructor does all the work: it derives the instance id, opens that one device
 * in an empty information set, reads two text properties and frees the set; the getters then
 * return the stored results.
 */
#include "winnmedia/src/PnpDeviceInfo.h"

#include <cstring>

#include "compat/src/SetupApi.h"

namespace WinNMedia {
namespace {

// A string property read into a 256-byte buffer; false when absent or
// longer.
bool readTextProperty(HDEVINFO set, SP_DEVINFO_DATA* data, const DEVPROPKEY& key, std::wstring* out) {
  alignas(wchar_t) BYTE buffer[256];
  DEVPROPTYPE type = 0;
  if (!SetupDiGetDevicePropertyW(set, data, &key, &type, buffer, sizeof(buffer), nullptr, 0)) return false;
  const wchar_t* text = reinterpret_cast<const wchar_t*>(buffer);
  // Bound by the buffer even if the property came without its terminator.
  const size_t maxChars = sizeof(buffer) / sizeof(wchar_t);
  size_t length = 0;
  while (length < maxChars && text[length] != L'\0') ++length;
  out->assign(text, length);
  return true;
}

}  // namespace

PnpDeviceInfo::PnpDeviceInfo(const std::wstring& path, int pathKind) {
  if (pathKind == 1) {
    std::wstring id = path;
    if (id.find(L"\\\\?\\") != std::wstring::npos) id = id.substr(4);
    const size_t cut = id.find(L"#{");
    if (cut != std::wstring::npos) id.resize(cut);
    for (wchar_t& c : id) {
      if (c == L'#') c = L'\\';
    }
    instanceId = id;
  } else {
    instanceId = path;
  }
  HDEVINFO set = SetupDiCreateDeviceInfoList(nullptr, nullptr);
  if (set == INVALID_HANDLE_VALUE_DEVINFO) return;
  SP_DEVINFO_DATA data{};
  data.cbSize = sizeof(data);
  if (SetupDiOpenDeviceInfoW(set, instanceId.c_str(), nullptr, 0, &data)) {
    std::wstring text;
    if (readTextProperty(set, &data, DEVPKEY_Device_LocationInfo, &text)) location = text;
    text.clear();
    // Only this read decides found; a missing location leaves it untouched.
    found = readTextProperty(set, &data, DEVPKEY_Device_BusReportedDeviceDesc, &text) ? 1 : 0;
    busReportedDesc = text;
  }
  SetupDiDestroyDeviceInfoList(set);
}

}  // namespace WinNMedia
