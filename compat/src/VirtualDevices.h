#pragma once

// The process-wide registry of virtual devices that stands behind our
// platform stand-ins. Tests, benchmarks and the sample host control it
// through this API; the stand-ins consult it (devices, injected faults,
// the window table) and report to it (call counters). Every function may be
// called on any thread.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "compat/src/WinTypes.h"

namespace compat {
namespace vdev {

enum class DeviceKind {
  kCamera,
  kCaptureCard,
  kMicrophone,
  kSpeaker,
  kMonitor,
  kAppWindow,
  kRenderWindow,
  // Nodes that matter only for the device-change broadcasts they raise
  // (compat/src/Dbt.h): a volume's id is its drive letter, a port's its name.
  kHidNode,
  kUsbNode,
  kVolume,
  kPort,
};

struct Device {
  DeviceKind kind = DeviceKind::kCamera;
  std::string id;    // unique within its kind
  std::string name;  // what enumeration reports as the friendly name
};

struct DeviceEvent {
  DeviceKind kind;
  std::string id;
  bool arrived;  // false: removed
};

// Setup without notifications: false when the kind already has the id
// (add) or lacks it (remove).
bool addDevice(const Device& device);
bool removeDevice(DeviceKind kind, const std::string& id);
std::vector<Device> devices(DeviceKind kind);
bool hasDevice(DeviceKind kind, const std::string& id);

// Arrival and removal as the system would announce them: the device is added
// or removed as above, then every observer is told, in the order added, on
// the calling thread and outside the registry's lock, and then the windows
// registered for device notifications get their WM_DEVICECHANGE
// (compat/src/Dbt.h) before the call returns. False (nobody told) when
// nothing changed.
bool plug(const Device& device);
bool unplug(DeviceKind kind, const std::string& id);
using Observer = std::function<void(const DeviceEvent&)>;
int addObserver(Observer observer);
// Once it returns the observer is not called any more (unless it is removing
// itself from inside its own call).
void removeObserver(int token);

// Fault table. A stand-in call consults its site (its own function name, or
// "Interface::Method") on entry: the next `count` calls (every call for a
// negative count) fail with `hr` in the way that call reports failures.
void setFault(const std::string& site, HRESULT hr, int count = 1);
void clearFaults();
// For the stand-ins: S_OK when the call proceeds, else the injected result
// (one of the calls counted down).
HRESULT takeFault(const char* site);
// Calls of the site failed so far by the table.
uint64_t faultHits(const std::string& site);

// Calls the stand-ins counted, process-wide and for the calling thread.
enum class Counter {
  kCoInitialize,
  kCoUninitialize,
  kMFStartup,
  kMFShutdown,
  kAvEnter,
  kAvRevert,
  kWindowCreated,
  kWindowDestroyed,
  kNcCreateDefaulted,  // WM_NCCREATE answered by DefWindowProcW
  kCount
};
uint64_t counter(Counter which);
uint64_t threadCounter(Counter which);
void count(Counter which);

// Windows that exist now, in creation order.
std::vector<HWND> windows();

// Test only: forgets every device, observer, fault, process-wide counter and
// window (without messages to them). Registered window classes stay, as they
// do for the life of a process. Nothing may be using the stand-ins.
void reset();

// For the stand-ins that keep per-device properties and controls of their own
// beside the registry: `clear` runs at every reset(), after the registry's own
// state is cleared, in the order added. Hooks live for the process.
void addResetHook(std::function<void()> clear);

}  // namespace vdev
}  // namespace compat
