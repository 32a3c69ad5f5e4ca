#pragma once

// The description of one device (audio endpoint, camera, capture card) the
// layer hands its host in device lists. Constructed empty, zero and false;
// copied member-wise.

#include <string>

namespace WinNMedia {

struct MediaDeviceInfo {
  // What the audio endpoints add; copied as one unit.
  struct EndpointInfo {
    std::wstring interfaceName;  // the adapter's name, "Unknown" when unreadable
    std::wstring containerId;    // "Unknown" when unreadable
    unsigned int formFactor = 0;  // EndpointFormFactor; the enumeration sets 10 when none is reported
    bool consoleRole = false;
    bool multimediaRole = false;
    bool communicationsRole = false;
    bool hdmi = false;
  };

  std::wstring symbolicLink;  // endpoint id, or a camera's symbolic link
  std::wstring friendlyName;
  std::wstring busReportedDesc;
  std::wstring location;
  std::wstring devInstanceId;
  int numberOfLines = 0;  // capture cards only
  bool signalLocked = false;  // capture cards only
  int deviceType = 0;  // 2 cameras, 0 audio endpoints
  EndpointInfo endpoint;
};

}  // namespace WinNMedia
