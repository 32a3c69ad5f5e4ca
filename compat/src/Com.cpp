/*
 * Keeps the process-wide table of class factories and the per-thread COM start-up state behind
 * these calls. CoCreateInstance looks a class id up in the table, which starts with three built-in
 * classes and grows through registerComClass, then runs the factory found. Start-up and shut-down
 * calls are counted in the virtual-device registry, and an injected fault is returned before
 * anything is counted or made.
 */
#include "compat/src/Com.h"

#include <mutex>
#include <unordered_map>

#include "compat/src/DShowDevices.h"
#include "compat/src/DShowGraph.h"
#include "compat/src/VirtualDevices.h"

namespace compat {
namespace detail {
std::atomic<long> liveComObjectCount{0};
}  // namespace detail
}  // namespace compat

namespace {

struct ComClassTable {
  std::mutex lock;
  std::unordered_map<GUID, compat::ComClassFactory> classes;
};

ComClassTable& comClassTable() {
  static ComClassTable* table = [] {
    auto* t = new ComClassTable;  // outlives every thread that creates objects
    t->classes[CLSID_SystemDeviceEnum] = compat::dshow::createSystemDeviceEnum;
    t->classes[CLSID_FilterGraph] = compat::dshow::createFilterGraph;
    t->classes[CLSID_CaptureGraphBuilder2] = compat::dshow::createCaptureGraphBuilder;
    return t;
  }();
  return *table;
}

struct ComApartment {
  int depth = 0;
  DWORD mode = 0;
};
thread_local ComApartment apartment;

}  // namespace

HRESULT CoInitializeEx(void* reserved, DWORD coInit) {
  const HRESULT fault = compat::vdev::takeFault("CoInitializeEx");
  if (FAILED(fault)) return fault;
  // Other flag bits are dropped, so they cannot cause a mode mismatch: 0x2 gives mode 2 and 0x0
  // gives mode 0.
  const DWORD mode = coInit & COINIT_APARTMENTTHREADED;
  if (apartment.depth > 0 && apartment.mode != mode) return RPC_E_CHANGED_MODE;
  compat::vdev::count(compat::vdev::Counter::kCoInitialize);
  apartment.mode = mode;
  return apartment.depth++ == 0 ? S_OK : S_FALSE;
}

void CoUninitialize() {
  compat::vdev::count(compat::vdev::Counter::kCoUninitialize);
  // An unmatched call is still counted but leaves the depth at zero, so the next CoInitializeEx
  // answers S_OK as a first call.
  if (apartment.depth > 0) --apartment.depth;
}

void* CoTaskMemAlloc(size_t size) { return std::malloc(size); }

void CoTaskMemFree(void* memory) { std::free(memory); }

HRESULT MFStartup(ULONG version, DWORD flags) {
  const HRESULT fault = compat::vdev::takeFault("MFStartup");
  if (FAILED(fault)) return fault;
  compat::vdev::count(compat::vdev::Counter::kMFStartup);
  return S_OK;
}

HRESULT MFShutdown() {
  compat::vdev::count(compat::vdev::Counter::kMFShutdown);
  return S_OK;
}

HRESULT CoCreateInstance(REFGUID clsid, IUnknown* outer, DWORD context, REFIID iid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  const HRESULT fault = compat::vdev::takeFault("CoCreateInstance");
  if (FAILED(fault)) return fault;
  if (outer) return CLASS_E_NOAGGREGATION;
  compat::ComClassFactory factory;
  {
    // The factory is copied out and run after the lock is released, so it may itself create
    // objects or register classes without deadlocking on the table.
    ComClassTable& table = comClassTable();
    std::lock_guard<std::mutex> lock(table.lock);
    auto it = table.classes.find(clsid);
    if (it == table.classes.end()) return REGDB_E_CLASSNOTREG;
    factory = it->second;
  }
  return factory(iid, object);
}

namespace compat {

void registerComClass(const GUID& clsid, ComClassFactory factory) {
  ComClassTable& table = comClassTable();
  std::lock_guard<std::mutex> lock(table.lock);
  table.classes[clsid] = std::move(factory);
}

long liveComObjects() { return detail::liveComObjectCount.load(); }

}  // namespace compat
