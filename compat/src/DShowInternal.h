#pragma once

// Between the DirectShow stand-ins: the capture filter that a device
// moniker binds to.

#include "compat/src/DShowGraph.h"
#include "compat/src/VirtualCameras.h"

namespace compat {
namespace dshow {

// The capture filter of a camera or card interface: a capture pin offering
// the device's formats (and, behind a crossbar, an analog video input pin).
HRESULT createCaptureFilter(const vdev::CameraInterface& device, REFIID iid, void** object);

}  // namespace dshow
}  // namespace compat
