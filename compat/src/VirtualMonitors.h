#pragma once

// Virtual monitors and the pointer: the desktop that the screen stand-ins
// (desktop duplication) show. Each monitor is a kMonitor device of the
// registry with a device name, a rectangle in desktop coordinates and a
// content counter that is burnt into its picture with the camera pattern, so
// a test reads back which image it was handed. Every function may be called
// on any thread; state is cleared by compat::vdev::reset().

#include <cstdint>
#include <string>
#include <vector>

#include "compat/src/Gdi.h"
#include "compat/src/WinUser.h"

typedef struct HMONITOR__* HMONITOR;
typedef char CHAR;
typedef const char* LPCSTR;

#define WM_DISPLAYCHANGE 0x007Eu
#define MONITOR_DEFAULTTONULL 0x0u
#define MONITOR_DEFAULTTOPRIMARY 0x1u
#define MONITOR_DEFAULTTONEAREST 0x2u
#define MONITORINFOF_PRIMARY 0x1u
#define ENUM_CURRENT_SETTINGS ((DWORD)-1)
#define DISPLAY_DEVICE_ATTACHED_TO_DESKTOP 0x1u
#define DISPLAY_DEVICE_PRIMARY_DEVICE 0x4u

typedef struct tagMONITORINFO {
  DWORD cbSize;
  RECT rcMonitor;
  RECT rcWork;
  DWORD dwFlags;
} MONITORINFO;
typedef struct tagMONITORINFOEXA : tagMONITORINFO {
  CHAR szDevice[32];
} MONITORINFOEXA;
static_assert(sizeof(MONITORINFOEXA) == 72, "MONITORINFOEXA is 72 bytes");

typedef struct _DISPLAY_DEVICEA {
  DWORD cb;
  CHAR DeviceName[32];
  CHAR DeviceString[128];
  DWORD StateFlags;
  CHAR DeviceID[128];
  CHAR DeviceKey[128];
} DISPLAY_DEVICEA;
static_assert(sizeof(DISPLAY_DEVICEA) == 424, "DISPLAY_DEVICEA is 424 bytes");

// The display form of the device mode (the printer fields are plain shorts).
typedef struct _devicemodeA {
  BYTE dmDeviceName[32];
  WORD dmSpecVersion;
  WORD dmDriverVersion;
  WORD dmSize;
  WORD dmDriverExtra;
  DWORD dmFields;
  POINT dmPosition;
  DWORD dmDisplayOrientation;
  DWORD dmDisplayFixedOutput;
  short dmColor;
  short dmDuplex;
  short dmYResolution;
  short dmTTOption;
  short dmCollate;
  BYTE dmFormName[32];
  WORD dmLogPixels;
  DWORD dmBitsPerPel;
  DWORD dmPelsWidth;
  DWORD dmPelsHeight;
  DWORD dmDisplayFlags;
  DWORD dmDisplayFrequency;
  DWORD dmICMMethod;
  DWORD dmICMIntent;
  DWORD dmMediaType;
  DWORD dmDitherType;
  DWORD dmReserved1;
  DWORD dmReserved2;
  DWORD dmPanningWidth;
  DWORD dmPanningHeight;
} DEVMODEA;
static_assert(sizeof(DEVMODEA) == 156, "DEVMODEA is 156 bytes");

typedef BOOL (*MONITORENUMPROC)(HMONITOR monitor, HDC dc, RECT* rect, LPARAM data);

// The monitor calls over the virtual monitors, in the order they were added;
// the first one is the primary. Handles stay valid while their monitor
// exists. Only a null DC and a null clip rectangle are known to
// EnumDisplayMonitors. GetMonitorInfoA fills the MONITORINFOEXA when cbSize
// says so (the work area is the monitor). EnumDisplaySettingsA reports the
// monitor's pixel size, its rectangle times its scale.
BOOL EnumDisplayMonitors(HDC dc, const RECT* clip, MONITORENUMPROC callback, LPARAM data);
BOOL GetMonitorInfoA(HMONITOR monitor, MONITORINFO* info);
HMONITOR MonitorFromRect(const RECT* rect, DWORD flags);
BOOL EnumDisplayDevicesA(LPCSTR device, DWORD index, DISPLAY_DEVICEA* displayDevice, DWORD flags);
BOOL EnumDisplaySettingsA(LPCSTR deviceName, DWORD mode, DEVMODEA* devMode);

namespace compat {
namespace vmon {

struct Monitor {
  std::string id;          // the registry id
  std::string deviceName;  // e.g. "\\\\.\\DISPLAY1"
  RECT rect{};             // desktop coordinates, right and bottom exclusive
  double scale = 1.0;      // pixels per logical unit
};

// Adds a monitor (and its kMonitor device, named by its device name). False
// when the id exists or the rectangle is empty. Adding and removing a monitor
// posts WM_DISPLAYCHANGE (wParam 32 bits per pixel, lParam the primary
// monitor's pixel size as width | height << 16) to every window, as the
// display change reaches top-level windows.
bool addMonitor(const Monitor& monitor);
bool removeMonitor(const std::string& id);
// In the order added.
std::vector<Monitor> monitors();
// The monitor's handle in the monitor calls; null for an unknown id.
HMONITOR handleOf(const std::string& id);

// The content changes: the counter moves on by one and every waiter for a
// change is woken.
void changeContent(const std::string& id);
uint32_t contentCounter(const std::string& id);
// A number that moves on whenever any monitor's content or the pointer
// changes; waits for it end early.
uint64_t desktopSerial();
// Waits until desktopSerial() differs from `seen` or `timeoutMs` passed on the
// platform clock; true when it changed.
bool waitDesktopChange(uint64_t seen, uint32_t timeoutMs);

// Draws the monitor's current picture (BGRA, opaque) in its own pixel size.
// False for an unknown monitor or a buffer too small.
bool drawMonitor(const std::string& id, uint8_t* bgra, int pitch, int width, int height);

// Shape types, as desktop duplication reports them.
constexpr uint32_t kPointerMonochrome = 1;
constexpr uint32_t kPointerColor = 2;
constexpr uint32_t kPointerMaskedColor = 4;

struct Pointer {
  bool visible = false;
  int x = 0;  // desktop coordinates of the pointer image's top-left
  int y = 0;
  uint32_t type = kPointerColor;
  uint32_t width = 0;
  uint32_t height = 0;  // monochrome: twice the rows drawn (AND rows, then XOR rows)
  uint32_t pitch = 0;
  int hotX = 0;
  int hotY = 0;
  std::vector<uint8_t> shape;
};
// Moves the pointer (position and visibility) and, when `shapeChanged`,
// replaces its shape. Both count as a desktop change.
void setPointer(const Pointer& pointer, bool shapeChanged);
Pointer pointer();
// Serial numbers of the last position and shape change (0: never).
uint64_t pointerMoveSerial();
uint64_t pointerShapeSerial();

}  // namespace vmon
}  // namespace compat
