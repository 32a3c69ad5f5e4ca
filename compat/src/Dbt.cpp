/*
 * Keeps the table of windows registered for device notifications and turns a device's arrival,
 * removal or removal query into WM_DEVICECHANGE messages. A broadcast copies the table under its
 * lock, builds the headers that the device's kind calls for, picks the windows for each header and
 * sends with the lock released. Registering and unregistering take the same lock, so a window may
 * do either while it handles a broadcast. One refusal turns the result of the whole broadcast to
 * false, though the remaining windows are still sent their messages.
 */
#include "compat/src/Dbt.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cwctype>
#include <mutex>
#include <vector>

#include "compat/src/VirtualCameras.h"

namespace {

struct NotificationRegistration {
  HDEVNOTIFY handle;
  HWND hwnd;
  bool allClasses;
  GUID classGuid;
};

struct NotificationTable {
  std::mutex lock;
  std::vector<NotificationRegistration> entries;  // in the order registered
  uintptr_t nextHandle = 0x5E0010;                // never reused
};

NotificationTable& notificationTable() {
  static NotificationTable* table = [] {
    auto* made = new NotificationTable;  // outlives every thread that plugs
    // A reset drops the entries but leaves nextHandle alone, so a handle from before the reset
    // matches no later entry and unregistering it gives FALSE.
    compat::vdev::addResetHook([made] {
      std::lock_guard<std::mutex> lock(made->lock);
      made->entries.clear();
    });
    return made;
  }();
  return *table;
}

// One broadcast: its header, kept in 8-byte words for its alignment.
struct DeviceNotice {
  bool deviceInterface = false;
  GUID classGuid{};
  std::vector<uint64_t> header;
};

const wchar_t* const kVideoClassText = L"{6994ad05-93ef-11d0-a3cc-00a0c9223196}";
const wchar_t* const kHidClassText = L"{4d1e55b2-f16f-11cf-88cb-001111000030}";
const wchar_t* const kUsbClassText = L"{a5dcbf10-6530-11d2-901f-00c04fb951ed}";

std::wstring widenAscii(const std::string& text) { return std::wstring(text.begin(), text.end()); }

void* allocateHeader(DeviceNotice* notice, size_t bytes) {
  // Rounds up to whole words: 45 bytes take (45 + 7) / 8 = 6. The zeroes also serve as the
  // reserved fields and as a name's terminator, which the callers do not write.
  notice->header.assign((bytes + sizeof(uint64_t) - 1) / sizeof(uint64_t), 0);
  return notice->header.data();
}

DeviceNotice interfaceNotice(const GUID& classGuid, const std::wstring& name) {
  DeviceNotice notice;
  notice.deviceInterface = true;
  notice.classGuid = classGuid;
  const size_t bytes = offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name) + (name.size() + 1) * sizeof(wchar_t);
  auto* header = static_cast<DEV_BROADCAST_DEVICEINTERFACE_W*>(allocateHeader(&notice, bytes));
  header->dbcc_size = static_cast<DWORD>(bytes);
  header->dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  header->dbcc_classguid = classGuid;
  std::copy(name.begin(), name.end(), header->dbcc_name);
  // The header survives this return: a moved vector hands over its heap block, and a header holds
  // no pointer into itself.
  return notice;
}

// The link with its interface class ("#{…}") replaced; unchanged when it
// has none.
std::wstring withClass(const std::wstring& link, const wchar_t* classText, bool keepSuffix) {
  const size_t start = link.find(L"#{");
  if (start == std::wstring::npos) return link;
  // "a#{old}\global" becomes "a#{new}\global" with the suffix kept and "a#{new}" without. A class
  // with no closing brace runs to the end of the link, so nothing follows it.
  const size_t end = link.find(L'}', start);
  std::wstring out = link.substr(0, start) + L"#" + classText;
  if (keepSuffix && end != std::wstring::npos) out += link.substr(end + 1);
  return out;
}

bool isUsbLink(const std::wstring& link) {
  // The prefix is 8 characters long; a shorter link gives a shorter head, which compares unequal.
  std::wstring head = link.substr(0, 8);
  for (wchar_t& c : head) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
  return head == L"\\\\?\\usb#";
}

std::vector<DeviceNotice> noticesFor(compat::vdev::DeviceKind kind, const std::string& id) {
  using compat::vdev::DeviceKind;
  std::vector<DeviceNotice> notices;
  switch (kind) {
    case DeviceKind::kCamera:
    case DeviceKind::kCaptureCard: {
      // The properties outlive an unplug: its broadcast still names the link.
      compat::vdev::CameraSetup setup;
      // A device without a stored setup or a link has no name to broadcast, so the list stays
      // empty and no window is asked.
      if (!compat::vdev::cameraSetup(kind, id, &setup) || setup.symbolicLink.empty()) break;
      notices.push_back(interfaceNotice(KSCATEGORY_VIDEO, withClass(setup.symbolicLink, kVideoClassText, true)));
      if (isUsbLink(setup.symbolicLink)) {
        notices.push_back(
            interfaceNotice(GUID_DEVINTERFACE_USB_DEVICE, withClass(setup.symbolicLink, kUsbClassText, false)));
      }
      break;
    }
    case DeviceKind::kHidNode:
      notices.push_back(interfaceNotice(GUID_DEVINTERFACE_HID, compat::vdev::hidNodeLink(id)));
      break;
    case DeviceKind::kUsbNode:
      notices.push_back(interfaceNotice(GUID_DEVINTERFACE_USB_DEVICE, compat::vdev::usbNodeLink(id)));
      break;
    case DeviceKind::kVolume: {
      DeviceNotice notice;
      auto* header = static_cast<DEV_BROADCAST_VOLUME*>(allocateHeader(&notice, sizeof(DEV_BROADCAST_VOLUME)));
      header->dbcv_size = sizeof(DEV_BROADCAST_VOLUME);
      header->dbcv_devicetype = DBT_DEVTYP_VOLUME;
      // The cast comes first because toupper is undefined for negative char values. "e:" gives 'E'
      // and the mask 1 << 4 = 0x10; an id that starts with no letter gives mask 0.
      const char drive = id.empty() ? 0 : static_cast<char>(std::toupper(static_cast<unsigned char>(id[0])));
      header->dbcv_unitmask = drive >= 'A' && drive <= 'Z' ? 1u << (drive - 'A') : 0;
      notices.push_back(std::move(notice));
      break;
    }
    case DeviceKind::kPort: {
      DeviceNotice notice;
      const std::wstring name = widenAscii(id);
      const size_t bytes = offsetof(DEV_BROADCAST_PORT_W, dbcp_name) + (name.size() + 1) * sizeof(wchar_t);
      auto* header = static_cast<DEV_BROADCAST_PORT_W*>(allocateHeader(&notice, bytes));
      header->dbcp_size = static_cast<DWORD>(bytes);
      header->dbcp_devicetype = DBT_DEVTYP_PORT;
      std::copy(name.begin(), name.end(), header->dbcp_name);
      notices.push_back(std::move(notice));
      break;
    }
    default:
      break;
  }
  return notices;
}

// The windows a notice reaches, each once, in the order first registered.
std::vector<HWND> recipientsOf(const std::vector<NotificationRegistration>& entries, const DeviceNotice& notice) {
  std::vector<HWND> out;
  for (const NotificationRegistration& entry : entries) {
    // Volume and port notices have no class to match, so they pass for each entry.
    const bool wanted = !notice.deviceInterface || entry.allClasses || entry.classGuid == notice.classGuid;
    if (wanted && std::find(out.begin(), out.end(), entry.hwnd) == out.end()) out.push_back(entry.hwnd);
  }
  return out;
}

}  // namespace

HDEVNOTIFY RegisterDeviceNotificationW(HANDLE recipient, LPVOID filter, DWORD flags) {
  // Masking out the one optional flag leaves the recipient type, so only flags 0 and 4 get
  // through.
  if (!filter || (flags & ~DEVICE_NOTIFY_ALL_INTERFACE_CLASSES) != DEVICE_NOTIFY_WINDOW_HANDLE) return nullptr;
  auto* hwnd = static_cast<HWND>(recipient);
  if (!IsWindow(hwnd)) return nullptr;
  const auto* header = static_cast<const DEV_BROADCAST_HDR*>(filter);
  // The size has to cover the class id read below, but the filter need not carry a name.
  if (header->dbch_devicetype != DBT_DEVTYP_DEVICEINTERFACE ||
      header->dbch_size < offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name)) {
    return nullptr;
  }
  if (FAILED(compat::vdev::takeFault("RegisterDeviceNotificationW"))) return nullptr;
  const auto* interfaceFilter = static_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(filter);
  NotificationTable& t = notificationTable();
  std::lock_guard<std::mutex> lock(t.lock);
  // Handles go up in steps of 4, 0x5E0010 and then 0x5E0014, so none is null, which is the failure
  // result.
  auto* handle = reinterpret_cast<HDEVNOTIFY>(t.nextHandle);
  t.nextHandle += 4;
  t.entries.push_back(NotificationRegistration{handle, hwnd, (flags & DEVICE_NOTIFY_ALL_INTERFACE_CLASSES) != 0,
                                               interfaceFilter->dbcc_classguid});
  return handle;
}

BOOL UnregisterDeviceNotification(HDEVNOTIFY handle) {
  NotificationTable& t = notificationTable();
  std::lock_guard<std::mutex> lock(t.lock);
  auto it = std::find_if(t.entries.begin(), t.entries.end(),
                         [handle](const NotificationRegistration& entry) { return entry.handle == handle; });
  // A null handle, or one already unregistered, ends here too.
  if (it == t.entries.end()) return FALSE;
  t.entries.erase(it);
  return TRUE;
}

namespace compat {
namespace vdev {

std::wstring hidNodeLink(const std::string& id) { return L"\\\\?\\hid#" + widenAscii(id) + L"#" + kHidClassText; }

std::wstring usbNodeLink(const std::string& id) { return L"\\\\?\\usb#" + widenAscii(id) + L"#" + kUsbClassText; }

bool queryRemove(DeviceKind kind, const std::string& id) {
  if (!hasDevice(kind, id)) return false;
  return detail::broadcastDeviceChange(kind, id, DBT_DEVICEQUERYREMOVE);
}

std::vector<HWND> notificationRecipients() {
  NotificationTable& t = notificationTable();
  std::lock_guard<std::mutex> lock(t.lock);
  std::vector<HWND> out;
  for (const NotificationRegistration& entry : t.entries) {
    if (std::find(out.begin(), out.end(), entry.hwnd) == out.end()) out.push_back(entry.hwnd);
  }
  return out;
}

}  // namespace vdev

namespace detail {

bool broadcastDeviceChange(vdev::DeviceKind kind, const std::string& id, UINT event) {
  std::vector<NotificationRegistration> entries;
  {
    NotificationTable& t = notificationTable();
    std::lock_guard<std::mutex> lock(t.lock);
    if (t.entries.empty()) return true;
    // Sending under the lock would deadlock with a window that registers or unregisters in its
    // handler, as the mutex is not recursive and that window may be on another thread.
    entries = t.entries;
  }
  bool granted = true;
  for (const DeviceNotice& notice : noticesFor(kind, id)) {
    for (HWND hwnd : recipientsOf(entries, notice)) {
      // The header belongs to `notice` and dies with it after this pass of the outer loop.
      // SendMessageW returns only once the window has handled the message, so a window has to copy
      // what it wants to keep.
      const LRESULT answer = SendMessageW(hwnd, WM_DEVICECHANGE, event, reinterpret_cast<LPARAM>(notice.header.data()));
      if (answer == BROADCAST_QUERY_DENY) granted = false;
    }
  }
  return granted;
}

}  // namespace detail
}  // namespace compat
