#pragma once

// COM basics and Media Foundation start-up: IUnknown, our own reference
// smart pointer, the per-thread COM and Media Foundation start-up calls (each
// counted in the virtual-device registry, process-wide and per thread) and
// the task allocator.

#include <cstdlib>
#include <utility>

#include "compat/src/WinTypes.h"

#define COINIT_MULTITHREADED 0x0u
#define COINIT_APARTMENTTHREADED 0x2u
// The Media Foundation API version that MFStartup expects.
#define MF_VERSION 0x20070u
#define MFSTARTUP_FULL 0u

// Objects delete themselves when their last reference is released, never
// through a pointer to this base.
struct IUnknown {
  virtual HRESULT QueryInterface(REFIID iid, void** object) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  ~IUnknown() = default;
};

// S_OK for the calling thread's first call, S_FALSE for a further call in
// the same mode, RPC_E_CHANGED_MODE for another mode (which still needs no
// CoUninitialize); an injected "CoInitializeEx" fault is returned as it is.
HRESULT CoInitializeEx(void* reserved, DWORD coInit);
void CoUninitialize();
void* CoTaskMemAlloc(size_t size);
void CoTaskMemFree(void* memory);

HRESULT MFStartup(ULONG version, DWORD flags);
HRESULT MFShutdown();

namespace compat {

// Holds one reference to a COM object; copies add one, moves transfer it.
template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(std::nullptr_t) {}
  // Adds a reference to `p`.
  ComPtr(T* p) : _p(p) {
    if (_p) _p->AddRef();
  }
  ComPtr(const ComPtr& other) : ComPtr(other._p) {}
  ComPtr(ComPtr&& other) noexcept : _p(std::exchange(other._p, nullptr)) {}
  ~ComPtr() { Reset(); }

  ComPtr& operator=(ComPtr other) noexcept {
    std::swap(_p, other._p);
    return *this;
  }

  T* Get() const { return _p; }
  T* operator->() const { return _p; }
  explicit operator bool() const { return _p != nullptr; }

  // Releases the held reference.
  void Reset() {
    if (T* p = std::exchange(_p, nullptr)) p->Release();
  }
  // Takes over a reference the caller owns, releasing the held one.
  void Attach(T* p) {
    Reset();
    _p = p;
  }
  // Hands the reference to the caller.
  T* Detach() { return std::exchange(_p, nullptr); }
  // For out-parameters: releases the held reference first.
  T** ReleaseAndGetAddressOf() {
    Reset();
    return &_p;
  }

  // Queries the object for another interface.
  template <class U>
  HRESULT As(REFIID iid, ComPtr<U>* out) const {
    if (!_p) return E_POINTER;
    U* raw = nullptr;
    const HRESULT hr = _p->QueryInterface(iid, reinterpret_cast<void**>(&raw));
    if (SUCCEEDED(hr)) out->Attach(raw);
    return hr;
  }

 private:
  T* _p = nullptr;
};

}  // namespace compat
