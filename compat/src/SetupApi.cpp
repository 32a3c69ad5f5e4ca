/*
 * Answers device property queries from a table of nodes held in memory. addDeviceNode fills the
 * table, SetupDiOpenDeviceInfoW copies the matching node into the caller's set, and
 * SetupDiGetDevicePropertyW reads from that copy. A handle is a heap-allocated DeviceInfoSet, so
 * it must be created, opened, read and destroyed in that order. The table has its own lock; the
 * count of open sets is a separate atomic.
 */
#include "compat/src/SetupApi.h"

#include <atomic>
#include <cwctype>
#include <mutex>
#include <vector>

#include "compat/src/VirtualDevices.h"

namespace compat {
namespace setupapi {
namespace {

struct NodeTable {
  std::mutex lock;
  std::vector<DeviceNode> nodes;
};

NodeTable& nodeTable() {
  static NodeTable* table = [] {
    // Deliberately not freed, so threads still running at process exit do not meet a destroyed
    // mutex.
    auto* t = new NodeTable;  // outlives every thread that reads it
    vdev::addResetHook([t] {
      std::lock_guard<std::mutex> lock(t->lock);
      t->nodes.clear();
    });
    return t;
  }();
  return *table;
}

std::atomic<long> openLists{0};

// One open information set: the node it holds, if any.
struct DeviceInfoSet {
  bool opened = false;
  // A copy, not a pointer into the table: replacing the node or clearing the table later does not
  // change an open set, and reading properties needs no table lock.
  DeviceNode node;
};

// Compares one character at a time with towlower, so "USB\A1" equals "usb\a1". Different lengths
// never match.
bool sameIdIgnoringCase(const std::wstring& a, const std::wstring& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::towlower(static_cast<wint_t>(a[i])) != std::towlower(static_cast<wint_t>(b[i]))) return false;
  }
  return true;
}

}  // namespace

void addDeviceNode(const DeviceNode& node) {
  NodeTable& t = nodeTable();
  std::lock_guard<std::mutex> lock(t.lock);
  for (DeviceNode& existing : t.nodes) {
    // Replacing in place keeps at most one node for an id, whatever its case, so the first match
    // found when opening is the only one.
    if (sameIdIgnoringCase(existing.instanceId, node.instanceId)) {
      existing = node;
      return;
    }
  }
  t.nodes.push_back(node);
}

long openDeviceInfoLists() { return openLists.load(); }

}  // namespace setupapi
}  // namespace compat

using compat::setupapi::DeviceInfoSet;

HDEVINFO SetupDiCreateDeviceInfoList(const GUID*, void*) {
  // Tested before the count goes up, so a failed call does not show as a leaked set.
  if (FAILED(compat::vdev::takeFault("SetupDiCreateDeviceInfoList"))) return INVALID_HANDLE_VALUE_DEVINFO;
  compat::setupapi::openLists.fetch_add(1);
  return new DeviceInfoSet;
}

BOOL SetupDiOpenDeviceInfoW(HDEVINFO set, LPCWSTR instanceId, void*, DWORD, SP_DEVINFO_DATA* data) {
  if (!set || set == INVALID_HANDLE_VALUE_DEVINFO || !instanceId) return FALSE;
  if (FAILED(compat::vdev::takeFault("SetupDiOpenDeviceInfoW"))) return FALSE;
  auto* infoSet = static_cast<DeviceInfoSet*>(set);
  compat::setupapi::NodeTable& t = compat::setupapi::nodeTable();
  std::lock_guard<std::mutex> lock(t.lock);
  for (const compat::setupapi::DeviceNode& node : t.nodes) {
    if (!compat::setupapi::sameIdIgnoringCase(node.instanceId, instanceId)) continue;
    // A set holds one node, so opening another replaces the first. If no id matches, the set keeps
    // what it had.
    infoSet->opened = true;
    infoSet->node = node;
    if (data) data->DevInst = 1;
    return TRUE;
  }
  return FALSE;
}

BOOL SetupDiGetDevicePropertyW(HDEVINFO set, SP_DEVINFO_DATA* data, const DEVPROPKEY* key, DEVPROPTYPE* type,
                               BYTE* buffer, DWORD size, DWORD* required, DWORD) {
  if (!set || set == INVALID_HANDLE_VALUE_DEVINFO || !data || !key || !type) return FALSE;
  if (FAILED(compat::vdev::takeFault("SetupDiGetDevicePropertyW"))) return FALSE;
  auto* infoSet = static_cast<DeviceInfoSet*>(set);
  if (!infoSet->opened) return FALSE;
  const compat::setupapi::DeviceNode& node = infoSet->node;
  const std::wstring* text = nullptr;
  // Both parts of the key must match, since properties of one group share the fmtid and differ in
  // pid.
  if (key->fmtid == DEVPKEY_Device_LocationInfo.fmtid && key->pid == DEVPKEY_Device_LocationInfo.pid) {
    if (node.hasLocation) text = &node.location;
  } else if (key->fmtid == DEVPKEY_Device_BusReportedDeviceDesc.fmtid &&
             key->pid == DEVPKEY_Device_BusReportedDeviceDesc.pid) {
    if (node.hasBusReportedDesc) text = &node.busReportedDesc;
  }
  if (!text) return FALSE;
  // In bytes with the terminating zero: three characters need 4 * sizeof(wchar_t).
  const DWORD bytes = static_cast<DWORD>((text->size() + 1) * sizeof(wchar_t));
  // Written before the size check, so a caller can ask with a null buffer, allocate that many
  // bytes and call again. An absent property returns earlier and leaves it untouched, and `type`
  // is set only on success.
  if (required) *required = bytes;
  if (!buffer || size < bytes) return FALSE;
  memcpy(buffer, text->c_str(), bytes);
  *type = DEVPROP_TYPE_STRING;
  return TRUE;
}

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set) {
  // A failed create returns the invalid handle, which was not counted, so it must not lower the
  // count here.
  if (!set || set == INVALID_HANDLE_VALUE_DEVINFO) return FALSE;
  delete static_cast<DeviceInfoSet*>(set);
  compat::setupapi::openLists.fetch_sub(1);
  return TRUE;
}
