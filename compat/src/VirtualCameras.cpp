/*
 * Keeps a table of camera and card properties beside the device registry, and works out links,
 * picture times and interface lists from it. An entry is found by kind and id, but the registry
 * alone decides whether the device is present, so cameraInterfaces joins the two. addCamera fills
 * the entry before it registers the device, and the getters hand out copies made under the table's
 * lock. A separate table counts running streams by link and survives a registry reset.
 */
#include "compat/src/VirtualCameras.h"

#include <algorithm>
#include <cstdio>
#include <cwctype>
#include <map>
#include <mutex>
#include <utility>

namespace compat {
namespace vdev {
namespace {

// Outlives its device: removal from the registry leaves the entry here, and addCamera reuses it
// when the same kind and id come back.
struct CameraEntry {
  DeviceKind kind;
  std::string id;
  CameraSetup setup;
  CardStatus status;
  int route = -1;
  std::vector<GraphEvent> events;
};

struct CameraTable {
  std::mutex lock;
  std::vector<CameraEntry> entries;  // in the order added
};

CameraTable& cameraTable() {
  static CameraTable* table = [] {
    auto* t = new CameraTable;  // outlives every thread that reads it
    addResetHook([t] {
      std::lock_guard<std::mutex> lock(t->lock);
      t->entries.clear();
    });
    return t;
  }();
  return *table;
}

// The caller holds t.lock. The pointer is good until that lock is released, since a later
// push_back or reset may move or destroy the entries.
CameraEntry* findEntry(CameraTable& t, DeviceKind kind, const std::string& id) {
  for (CameraEntry& e : t.entries) {
    if (e.kind == kind && e.id == id) return &e;
  }
  return nullptr;
}

std::wstring lowerCopy(const std::wstring& text) {
  std::wstring out(text);
  for (wchar_t& c : out) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
  return out;
}

std::wstring widen(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

const wchar_t* const kCameraInterfaceClass = L"{e5323777-f976-4f5b-9b55-b94699c46e44}";
const wchar_t* const kCaptureInterfaceClass = L"{65e8773d-8f56-11d0-a3b9-00a0c9223196}";

}  // namespace

int64_t pictureTime(const CameraSetup& setup, uint32_t rateNum, uint32_t rateDen, uint64_t index) {
  const uint64_t num = rateNum ? rateNum : 30;
  const uint64_t den = rateDen ? rateDen : 1;
  const std::vector<int64_t>& script = setup.sampleTimes;
  if (index < script.size()) return script[index];
  // Multiplies before dividing, so each time is rounded down once and the error does not add up:
  // at 30/1, pictures 1, 2 and 3 are at 333333, 666666 and 1000000.
  if (script.empty()) return static_cast<int64_t>(index * 10000000ull * den / num);
  // Counts from the last scripted picture, whose index is size - 1. With a script of {0, 0,
  // 500000} at 30/1, picture 3 is 1 past it and gets 500000 + 333333 = 833333.
  const uint64_t past = index - (script.size() - 1);
  return script.back() + static_cast<int64_t>(past * 10000000ull * den / num);
}

uint64_t pictureDueMs(const CameraSetup& setup, uint32_t rateNum, uint32_t rateDen, uint64_t index) {
  const int64_t offset = pictureTime(setup, rateNum, rateDen, index) - pictureTime(setup, rateNum, rateDen, 0);
  // Whole ms, rounded down: 333333 gives 33. A script that goes back, such as {500000, 400000},
  // gives -100000 for picture 1, which becomes 0.
  return offset > 0 ? static_cast<uint64_t>(offset / 10000) : 0;
}

bool addCamera(const Device& device, const CameraSetup& setup, bool plugged) {
  if (device.kind != DeviceKind::kCamera && device.kind != DeviceKind::kCaptureCard) return false;
  CameraTable& t = cameraTable();
  {
    std::lock_guard<std::mutex> lock(t.lock);
    if (hasDevice(device.kind, device.id)) return false;
    CameraEntry* entry = findEntry(t, device.kind, device.id);
    // The registry lacks this device, so the entry is left over from an earlier one. It is reset
    // in place and keeps its position in the list.
    if (entry) {
      entry->setup = setup;
      entry->status = CardStatus();
      entry->route = -1;
      entry->events.clear();
    } else {
      t.entries.push_back(CameraEntry{device.kind, device.id, setup, CardStatus(), -1, {}});
    }
  }
  // Runs after the table's lock is released: plug calls observers on this thread, and one that
  // looks up the new camera takes that lock, which is not recursive. The entry is already complete
  // by then.
  return plugged ? plug(device) : addDevice(device);
}

bool cameraSetup(DeviceKind kind, const std::string& id, CameraSetup* out) {
  CameraTable& t = cameraTable();
  std::lock_guard<std::mutex> lock(t.lock);
  const CameraEntry* entry = findEntry(t, kind, id);
  if (!entry) return false;
  *out = entry->setup;
  return true;
}

bool setCameraSetup(DeviceKind kind, const std::string& id, const CameraSetup& setup) {
  CameraTable& t = cameraTable();
  std::lock_guard<std::mutex> lock(t.lock);
  CameraEntry* entry = findEntry(t, kind, id);
  if (!entry) return false;
  // Saved before the assignment overwrites it: the link in `setup` is ignored, so links already
  // handed out still lead to this device.
  const std::wstring link = entry->setup.symbolicLink;
  entry->setup = setup;
  entry->setup.symbolicLink = link;
  return true;
}

bool setCardStatus(const std::string& id, const CardStatus& status) {
  CameraTable& t = cameraTable();
  std::lock_guard<std::mutex> lock(t.lock);
  CameraEntry* entry = findEntry(t, DeviceKind::kCaptureCard, id);
  if (!entry) return false;
  entry->status = status;
  return true;
}

bool cardStatus(const std::string& id, CardStatus* out) {
  CameraTable& t = cameraTable();
  std::lock_guard<std::mutex> lock(t.lock);
  const CameraEntry* entry = findEntry(t, DeviceKind::kCaptureCard, id);
  if (!entry) return false;
  *out = entry->status;
  return true;
}

void setCrossbarRoute(DeviceKind kind, const std::string& id, int input) {
  CameraTable& t = cameraTable();
  std::lock_guard<std::mutex> lock(t.lock);
  if (CameraEntry* entry = findEntry(t, kind, id)) entry->route = input;
}

int crossbarRoute(DeviceKind kind, const std::string& id) {
  CameraTable& t = cameraTable();
  std::lock_guard<std::mutex> lock(t.lock);
  const CameraEntry* entry = findEntry(t, kind, id);
  return entry ? entry->route : -1;
}

void raiseGraphEvent(DeviceKind kind, const std::string& id, const GraphEvent& event) {
  constexpr size_t kKeptEvents = 64;
  CameraTable& t = cameraTable();
  std::lock_guard<std::mutex> lock(t.lock);
  CameraEntry* entry = findEntry(t, kind, id);
  if (!entry) return;
  // With 64 events kept, the 65th drops the first before it is added.
  if (entry->events.size() >= kKeptEvents) entry->events.erase(entry->events.begin());
  entry->events.push_back(event);
}

std::vector<GraphEvent> graphEvents(DeviceKind kind, const std::string& id) {
  CameraTable& t = cameraTable();
  std::lock_guard<std::mutex> lock(t.lock);
  const CameraEntry* entry = findEntry(t, kind, id);
  return entry ? entry->events : std::vector<GraphEvent>();
}

std::vector<CameraInterface> cameraInterfaces() {
  // Registry snapshots, taken before the table's lock. The output order still comes from the
  // table: the loop below walks its entries and uses these to check presence and to get the name.
  std::vector<Device> present = devices(DeviceKind::kCamera);
  const std::vector<Device> cards = devices(DeviceKind::kCaptureCard);
  present.insert(present.end(), cards.begin(), cards.end());
  std::vector<CameraInterface> out;
  CameraTable& t = cameraTable();
  std::lock_guard<std::mutex> lock(t.lock);
  for (const CameraEntry& e : t.entries) {
    auto it = std::find_if(present.begin(), present.end(),
                           [&](const Device& d) { return d.kind == e.kind && d.id == e.id; });
    if (it == present.end()) continue;
    out.push_back(CameraInterface{e.kind, e.id, it->name, e.setup.symbolicLink});
    if (e.setup.globalInterface) out.push_back(CameraInterface{e.kind, e.id, it->name, e.setup.symbolicLink + L"\\global"});
  }
  return out;
}

bool findCameraByLink(const std::wstring& link, CameraInterface* device, CameraSetup* setup) {
  const std::wstring wanted = lowerCopy(link);
  for (const CameraInterface& candidate : cameraInterfaces()) {
    if (lowerCopy(candidate.link) != wanted) continue;
    // A reset between the two lookups can have emptied the table; the call then fails and leaves
    // *device unwritten.
    if (!cameraSetup(candidate.kind, candidate.id, setup)) return false;
    *device = candidate;
    return true;
  }
  return false;
}

std::wstring usbCameraLink(uint16_t vendor, uint16_t product, const std::string& instance) {
  char ids[32];
  snprintf(ids, sizeof(ids), "vid_%04x&pid_%04x", vendor, product);
  return L"\\\\?\\usb#" + widen(ids) + L"&mi_00#" + widen(instance) + L"#" + kCameraInterfaceClass + L"\\global";
}

std::wstring softwareCameraLink(const std::string& instance) {
  return L"\\\\?\\root#camera#" + widen(instance) + L"#" + kCameraInterfaceClass + L"\\global";
}

std::wstring zanlorCardLink(const std::string& instance) {
  return L"\\\\?\\pci#ven_1cd7&dev_0010#zanlor_" + widen(instance) + L"#" + kCaptureInterfaceClass;
}

namespace {

// Kept by the streaming threads themselves, so a registry reset leaves it.
struct CameraStreams {
  std::mutex lock;
  // Keyed by the link's exact spelling, case included, unlike findCameraByLink. The key goes when
  // the last mark for its link does.
  std::map<std::wstring, size_t> running;
};

CameraStreams& cameraStreams() {
  static CameraStreams* streams = new CameraStreams;  // outlives every streaming thread
  return *streams;
}

}  // namespace

size_t cameraStreamCount(const std::wstring& link) {
  CameraStreams& s = cameraStreams();
  std::lock_guard<std::mutex> lock(s.lock);
  const auto it = s.running.find(link);
  return it == s.running.end() ? 0 : it->second;
}

CameraStreamMark::CameraStreamMark(std::wstring link) : _link(std::move(link)) {
  CameraStreams& s = cameraStreams();
  std::lock_guard<std::mutex> lock(s.lock);
  ++s.running[_link];
}

CameraStreamMark::~CameraStreamMark() {
  CameraStreams& s = cameraStreams();
  std::lock_guard<std::mutex> lock(s.lock);
  const auto it = s.running.find(_link);
  if (it != s.running.end() && --it->second == 0) s.running.erase(it);
}

}  // namespace vdev
}  // namespace compat
