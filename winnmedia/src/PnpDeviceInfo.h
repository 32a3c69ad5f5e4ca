#pragma once

// The Plug and Play description of the device behind an endpoint or a
// camera: its instance id, location and bus-reported name. Never fails:
// what cannot be read stays empty. Any thread.

#include <string>

namespace WinNMedia {

class PnpDeviceInfo {
 public:
  // Kind 1: `path` is a device interface path (a symbolic link) and is first
  // turned into the instance id; any other kind: `path` is the instance id.
  PnpDeviceInfo(const std::wstring& path, int pathKind);

  std::wstring GetInstanceId() const { return instanceId; }
  std::wstring GetLocation() const { return location; }
  std::wstring GetBusReportedDesc() const { return busReportedDesc; }
  // Non-zero when the node was opened and its bus-reported name read.
  int Found() const { return found; }

 private:
  std::wstring instanceId;
  int found = 0;
  std::wstring location;
  std::wstring busReportedDesc;
};

}  // namespace WinNMedia
