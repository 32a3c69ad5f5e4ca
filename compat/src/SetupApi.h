#pragma once

// The four device-installation calls that read a device node's properties,
// over a table of device nodes that tests fill (under its own lock, cleared
// at compat::vdev::reset()). Only what our code calls is declared.

#include <string>

#include "compat/src/WinTypes.h"

typedef void* HDEVINFO;
typedef ULONG DEVPROPTYPE;
#define INVALID_HANDLE_VALUE_DEVINFO (reinterpret_cast<HDEVINFO>(static_cast<intptr_t>(-1)))
#define DEVPROP_TYPE_STRING 0x00000012u
#define ERROR_NO_SUCH_DEVINST 0xE000020Bu
#define ERROR_NOT_FOUND_SETUP 1168u
#define ERROR_INSUFFICIENT_BUFFER_SETUP 122u

struct SP_DEVINFO_DATA {
  DWORD cbSize;
  GUID ClassGuid;
  DWORD DevInst;
  uintptr_t Reserved;
};

struct DEVPROPKEY {
  GUID fmtid;
  ULONG pid;
};

// {a45c254e-df1c-4efd-8020-67d146a850e0}, 15
inline constexpr DEVPROPKEY DEVPKEY_Device_LocationInfo = {
    {0xa45c254e, 0xdf1c, 0x4efd, {0x80, 0x20, 0x67, 0xd1, 0x46, 0xa8, 0x50, 0xe0}}, 15};
// {540b947e-8b40-45bc-a8a2-6a0b894cbda2}, 4
inline constexpr DEVPROPKEY DEVPKEY_Device_BusReportedDeviceDesc = {
    {0x540b947e, 0x8b40, 0x45bc, {0xa8, 0xa2, 0x6a, 0x0b, 0x89, 0x4c, 0xbd, 0xa2}}, 4};

// An empty device information set; INVALID_HANDLE_VALUE_DEVINFO on failure
// (fault site "SetupDiCreateDeviceInfoList").
HDEVINFO SetupDiCreateDeviceInfoList(const GUID* classGuid, void* parent);
// Adds the node with the instance id (compared ignoring case); FALSE when
// the table has none (fault site "SetupDiOpenDeviceInfoW").
BOOL SetupDiOpenDeviceInfoW(HDEVINFO set, LPCWSTR instanceId, void* parent, DWORD flags, SP_DEVINFO_DATA* data);
// A string property as DEVPROP_TYPE_STRING with its terminating zero; FALSE
// when absent or when `size` bytes cannot hold it (`required` says how many
// would). Fault site "SetupDiGetDevicePropertyW".
BOOL SetupDiGetDevicePropertyW(HDEVINFO set, SP_DEVINFO_DATA* data, const DEVPROPKEY* key, DEVPROPTYPE* type,
                               BYTE* buffer, DWORD size, DWORD* required, DWORD flags);
BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set);

namespace compat {
namespace setupapi {

// A device node as the tests describe it: an absent property is one the
// node does not report.
struct DeviceNode {
  std::wstring instanceId;
  bool hasLocation = false;
  std::wstring location;
  bool hasBusReportedDesc = false;
  std::wstring busReportedDesc;
};
// Adds or replaces the node of the same instance id. Any thread.
void addDeviceNode(const DeviceNode& node);
// Information sets not yet destroyed, for tests that look for leaks.
long openDeviceInfoLists();

}  // namespace setupapi
}  // namespace compat
