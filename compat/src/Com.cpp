#include "compat/src/Com.h"

#include "compat/src/VirtualDevices.h"

namespace {

struct ComApartment {
  int depth = 0;
  DWORD mode = 0;
};
thread_local ComApartment apartment;

}  // namespace

HRESULT CoInitializeEx(void* reserved, DWORD coInit) {
  const HRESULT fault = compat::vdev::takeFault("CoInitializeEx");
  if (FAILED(fault)) return fault;
  const DWORD mode = coInit & COINIT_APARTMENTTHREADED;
  if (apartment.depth > 0 && apartment.mode != mode) return RPC_E_CHANGED_MODE;
  compat::vdev::count(compat::vdev::Counter::kCoInitialize);
  apartment.mode = mode;
  return apartment.depth++ == 0 ? S_OK : S_FALSE;
}

void CoUninitialize() {
  compat::vdev::count(compat::vdev::Counter::kCoUninitialize);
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
