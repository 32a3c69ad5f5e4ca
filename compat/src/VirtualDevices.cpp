/*
 * Holds the process-wide list of virtual devices, tells observers and windows when one comes or
 * goes, and keeps injected faults and call counters. plug and unplug change the list first and
 * announce the change afterwards, while addDevice and removeDevice change it silently. One mutex
 * guards the data and a second, recursive one is held while observers run; code that needs both
 * takes the recursive one first. reset empties the registry and then runs the hooks that clear
 * state kept elsewhere.
 */
#include "compat/src/VirtualDevices.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <map>
#include <mutex>
#include <utility>

#include "compat/src/CompatInternal.h"
#include "compat/src/Dbt.h"
#include "compat/src/DeviceFile.h"

namespace compat {
namespace vdev {
namespace {

constexpr size_t kCounters = static_cast<size_t>(Counter::kCount);

// A fault whose `remaining` has reached 0 no longer fires but stays in the map, so faultHits can
// still report it.
struct Fault {
  HRESULT hr;
  int remaining;  // negative: without end
  uint64_t hits = 0;
};

struct Registry {
  std::mutex lock;  // devices, observers' list, faults
  std::vector<Device> devices;
  std::vector<std::pair<int, Observer>> observers;
  int nextToken = 1;
  std::map<std::string, Fault, std::less<>> faults;
  // Held while observers run, so that removeObserver can wait out a call in
  // progress; recursive for an observer that removes itself.
  std::recursive_mutex notifyLock;
  std::array<std::atomic<uint64_t>, kCounters> counters{};
  std::vector<std::function<void()>> resetHooks;
};

Registry& registry() {
  static Registry* r = new Registry;  // outlives every thread that reports to it
  // The first use brings in the devices a host described in a file; after
  // the registry exists, so that the loader may use it (compat/src/DeviceFile.h).
  loadDeviceFileOnce();
  return *r;
}

thread_local std::array<uint64_t, kCounters> tlsCounters{};

std::vector<Device>::iterator findDevice(Registry& r, DeviceKind kind, const std::string& id) {
  return std::find_if(r.devices.begin(), r.devices.end(),
                      [&](const Device& d) { return d.kind == kind && d.id == id; });
}

void notify(const DeviceEvent& event) {
  Registry& r = registry();
  std::lock_guard<std::recursive_mutex> notifying(r.notifyLock);
  std::vector<std::pair<int, Observer>> observers;
  {
    std::lock_guard<std::mutex> lock(r.lock);
    // A copy, so that observers run without the data lock and may call devices, addObserver or
    // removeObserver. One added during the round first hears the next event; one removed by an
    // earlier observer of the same round is still called.
    observers = r.observers;
  }
  for (auto& entry : observers) entry.second(event);
}

}  // namespace

bool addDevice(const Device& device) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.lock);
  if (findDevice(r, device.kind, device.id) != r.devices.end()) return false;
  r.devices.push_back(device);
  return true;
}

bool removeDevice(DeviceKind kind, const std::string& id) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.lock);
  auto it = findDevice(r, kind, id);
  if (it == r.devices.end()) return false;
  r.devices.erase(it);
  return true;
}

std::vector<Device> devices(DeviceKind kind) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.lock);
  std::vector<Device> out;
  for (const Device& d : r.devices) {
    if (d.kind == kind) out.push_back(d);
  }
  return out;
}

bool hasDevice(DeviceKind kind, const std::string& id) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.lock);
  return findDevice(r, kind, id) != r.devices.end();
}

bool plug(const Device& device) {
  if (!addDevice(device)) return false;
  notify(DeviceEvent{device.kind, device.id, true});
  detail::broadcastDeviceChange(device.kind, device.id, DBT_DEVICEARRIVAL);
  return true;
}

bool unplug(DeviceKind kind, const std::string& id) {
  if (!removeDevice(kind, id)) return false;
  notify(DeviceEvent{kind, id, false});
  detail::broadcastDeviceChange(kind, id, DBT_DEVICEREMOVECOMPLETE);
  return true;
}

int addObserver(Observer observer) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.lock);
  const int token = r.nextToken++;
  r.observers.emplace_back(token, std::move(observer));
  return token;
}

void removeObserver(int token) {
  Registry& r = registry();
  // Waits out a round on another thread before erasing. The caller must not hold a lock that a
  // running observer needs, or both wait for ever.
  std::lock_guard<std::recursive_mutex> notifying(r.notifyLock);
  std::lock_guard<std::mutex> lock(r.lock);
  r.observers.erase(std::remove_if(r.observers.begin(), r.observers.end(),
                                   [token](const std::pair<int, Observer>& e) { return e.first == token; }),
                    r.observers.end());
}

void setFault(const std::string& site, HRESULT hr, int count) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.lock);
  // Setting a site again replaces its result and count but keeps its hits; clearFaults drops those
  // too.
  Fault& fault = r.faults[site];
  fault.hr = hr;
  fault.remaining = count;
}

void clearFaults() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.lock);
  r.faults.clear();
}

HRESULT takeFault(const char* site) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.lock);
  if (r.faults.empty()) return S_OK;
  auto it = r.faults.find(site);
  if (it == r.faults.end() || it->second.remaining == 0) return S_OK;
  // With a count of 2, two calls return the fault and the third returns S_OK, leaving 2 hits. A
  // negative count is not decremented, so it goes on firing.
  if (it->second.remaining > 0) --it->second.remaining;
  ++it->second.hits;
  return it->second.hr;
}

uint64_t faultHits(const std::string& site) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.lock);
  auto it = r.faults.find(site);
  return it == r.faults.end() ? 0 : it->second.hits;
}

uint64_t counter(Counter which) { return registry().counters[static_cast<size_t>(which)].load(); }

uint64_t threadCounter(Counter which) { return tlsCounters[static_cast<size_t>(which)]; }

void count(Counter which) {
  registry().counters[static_cast<size_t>(which)].fetch_add(1);
  ++tlsCounters[static_cast<size_t>(which)];
}

std::vector<HWND> windows() { return detail::listWindows(); }

void reset() {
  Registry& r = registry();
  {
    std::lock_guard<std::recursive_mutex> notifying(r.notifyLock);
    std::lock_guard<std::mutex> lock(r.lock);
    // Devices vanish without events. nextToken runs on, so a token from before the reset cannot
    // remove an observer added after it.
    r.devices.clear();
    r.observers.clear();
    r.faults.clear();
    for (auto& c : r.counters) c.store(0);
  }
  // Clears the calling thread's counts; other threads keep theirs.
  tlsCounters.fill(0);
  detail::clearWindows();
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard<std::mutex> lock(r.lock);
    // Copied and run with no registry lock held: the camera table's hook takes the table's lock,
    // and addCamera takes that lock before the registry's, so holding the registry's here could
    // deadlock. The hooks stay registered for the next reset.
    hooks = r.resetHooks;
  }
  for (auto& hook : hooks) hook();
}

void addResetHook(std::function<void()> clear) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.lock);
  r.resetHooks.push_back(std::move(clear));
}

}  // namespace vdev
}  // namespace compat
