#pragma once

// The camera list: every video capture device Media Foundation enumerates,
// described for the host.

#include <vector>

#include "compat/src/WinTypes.h"
#include "winnmedia/src/MediaDeviceInfo.h"

namespace WinNMedia {

// Clears `devices` and fills it: hardware devices first, then software
// (root-enumerated) cameras, each in enumeration order; of a "zanlor" card
// only its plain interface, with its signal state. -1 (all bits) when there
// is no camera. Keeps no state; on its caller's thread, which has COM and
// Media Foundation started.
HRESULT EnumVideoCaptureDevices(std::vector<MediaDeviceInfo>& devices);

}  // namespace WinNMedia
