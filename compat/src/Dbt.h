#pragma once

// Device-change broadcasts: the WM_DEVICECHANGE event codes, the broadcast
// headers, and windows' registrations for device-interface notifications.
// Plugging or unplugging a device of the registry (compat::vdev::plug,
// unplug) sends WM_DEVICECHANGE (wParam the event code, lParam the header)
// with SendMessageW, on the plugging thread's call and so on each
// recipient window's own thread, before plug or unplug returns:
// - a camera or capture card: one broadcast of class KSCATEGORY_VIDEO, named
//   by its interface link with that class in place of the link's own
//   ("\\?\usb#vid_1&pid_2&mi_00#6&1#{6994ad05-…}\global"); a USB camera
//   (link "\\?\usb#…") also one of class GUID_DEVINTERFACE_USB_DEVICE, named
//   by the link cut before its class ("\\?\usb#vid_1&pid_2&mi_00#6&1#{a5dcbf10-…}");
// - a HID node or a USB node: one broadcast of its class, named by
//   hidNodeLink or usbNodeLink;
// - a volume (id "E" or "E:"): a DEV_BROADCAST_VOLUME with that drive's bit;
// - a port (id "COM3"): a DEV_BROADCAST_PORT_W with the id as its name;
// - other kinds: none.
// A device-interface broadcast reaches the windows registered for its class
// (or for every class); volumes and ports, which need no registration on the
// platform, reach every window with at least one registration here (a window
// whose thread pumps no messages would hold the broadcast for good).

#include <string>

#include "compat/src/VirtualDevices.h"
#include "compat/src/WinUser.h"

#define DBT_DEVICEARRIVAL 0x8000u
#define DBT_DEVICEQUERYREMOVE 0x8001u
#define DBT_DEVICEQUERYREMOVEFAILED 0x8002u
#define DBT_DEVICEREMOVEPENDING 0x8003u
#define DBT_DEVICEREMOVECOMPLETE 0x8004u

#define DBT_DEVTYP_OEM 0x00000000u
#define DBT_DEVTYP_VOLUME 0x00000002u
#define DBT_DEVTYP_PORT 0x00000003u
#define DBT_DEVTYP_DEVICEINTERFACE 0x00000005u
#define DBT_DEVTYP_HANDLE 0x00000006u

#define DEVICE_NOTIFY_WINDOW_HANDLE 0x00000000u
#define DEVICE_NOTIFY_ALL_INTERFACE_CLASSES 0x00000004u

// What a window answers to DBT_DEVICEQUERYREMOVE to refuse the removal.
#define BROADCAST_QUERY_DENY 0x424D5144

typedef void* HDEVNOTIFY;

typedef struct _DEV_BROADCAST_HDR {
  DWORD dbch_size;
  DWORD dbch_devicetype;
  DWORD dbch_reserved;
} DEV_BROADCAST_HDR;

// dbcc_name runs on past the structure to its terminating zero; dbcc_size
// counts it.
typedef struct _DEV_BROADCAST_DEVICEINTERFACE_W {
  DWORD dbcc_size;
  DWORD dbcc_devicetype;
  DWORD dbcc_reserved;
  GUID dbcc_classguid;
  wchar_t dbcc_name[1];
} DEV_BROADCAST_DEVICEINTERFACE_W;

typedef struct _DEV_BROADCAST_VOLUME {
  DWORD dbcv_size;
  DWORD dbcv_devicetype;
  DWORD dbcv_reserved;
  DWORD dbcv_unitmask;  // bit 0 drive A
  WORD dbcv_flags;
} DEV_BROADCAST_VOLUME;

typedef struct _DEV_BROADCAST_PORT_W {
  DWORD dbcp_size;
  DWORD dbcp_devicetype;
  DWORD dbcp_reserved;
  wchar_t dbcp_name[1];
} DEV_BROADCAST_PORT_W;

// {6994AD05-93EF-11D0-A3CC-00A0C9223196}
inline constexpr GUID KSCATEGORY_VIDEO = {0x6994AD05, 0x93EF, 0x11D0, {0xA3, 0xCC, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
// {4D1E55B2-F16F-11CF-88CB-001111000030}
inline constexpr GUID GUID_DEVINTERFACE_HID = {0x4D1E55B2, 0xF16F, 0x11CF, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};
// {A5DCBF10-6530-11D2-901F-00C04FB951ED}
inline constexpr GUID GUID_DEVINTERFACE_USB_DEVICE = {
    0xA5DCBF10, 0x6530, 0x11D2, {0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED}};

// `recipient` a window of any thread, `filter` a DEV_BROADCAST_DEVICEINTERFACE_W
// of at least its size up to dbcc_name (its class, or every class with
// DEVICE_NOTIFY_ALL_INTERFACE_CLASSES), flags DEVICE_NOTIFY_WINDOW_HANDLE
// (with that flag or not). Null otherwise, or on an injected
// "RegisterDeviceNotificationW" fault. Any thread.
HDEVNOTIFY RegisterDeviceNotificationW(HANDLE recipient, LPVOID filter, DWORD flags);
// FALSE for a handle that is not registered. A broadcast already under way
// may still reach the window.
BOOL UnregisterDeviceNotification(HDEVNOTIFY handle);

namespace compat {
namespace vdev {

// Interface links of the nodes plugged as kHidNode and kUsbNode:
// "\\?\hid#<id>#{4d1e55b2-f16f-11cf-88cb-001111000030}" and
// "\\?\usb#<id>#{a5dcbf10-6530-11d2-901f-00c04fb951ed}".
std::wstring hidNodeLink(const std::string& id);
std::wstring usbNodeLink(const std::string& id);

// Asks the registered windows whether the present device may go
// (DBT_DEVICEQUERYREMOVE with the headers its unplug would send); the
// device stays either way. False when a window refused (BROADCAST_QUERY_DENY)
// or the device is not present.
bool queryRemove(DeviceKind kind, const std::string& id);

// Windows with at least one registration, in the order first registered.
std::vector<HWND> notificationRecipients();

}  // namespace vdev

namespace detail {

// From plug and unplug (and queryRemove), outside the registry's locks:
// sends the device's broadcasts with `event`. True when no window answered
// BROADCAST_QUERY_DENY.
bool broadcastDeviceChange(vdev::DeviceKind kind, const std::string& id, UINT event);

}  // namespace detail
}  // namespace compat
