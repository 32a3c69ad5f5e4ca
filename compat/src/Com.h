#pragma once

// COM basics and Media Foundation start-up: IUnknown, our own reference
// smart pointer, the per-thread COM and Media Foundation start-up calls (each
// counted in the virtual-device registry, process-wide and per thread) and
// the task allocator.

#include <atomic>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <utility>

#include "compat/src/WinTypes.h"

#define COINIT_MULTITHREADED 0x0u
#define COINIT_APARTMENTTHREADED 0x2u
// The Media Foundation API version that MFStartup expects.
#define MF_VERSION 0x20070u
#define MFSTARTUP_FULL 0u

#define CLSCTX_INPROC_SERVER 0x1u
#define CLSCTX_ALL 0x17u
#define REGDB_E_CLASSNOTREG ((HRESULT)0x80040154u)
#define CLASS_E_NOAGGREGATION ((HRESULT)0x80040110u)

// {00000000-0000-0000-C000-000000000046}
inline constexpr GUID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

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

// Makes an object of a class of the class table (our stand-ins' classes and
// those added with compat::registerComClass). REGDB_E_CLASSNOTREG for an
// unknown class; aggregation is not supported. An injected
// "CoCreateInstance" fault is returned as it is.
HRESULT CoCreateInstance(REFGUID clsid, IUnknown* outer, DWORD context, REFIID iid, void** object);

namespace compat {

// A class of the class table: makes one object and queries it for `iid`.
using ComClassFactory = std::function<HRESULT(REFIID iid, void** object)>;
// Adds or replaces a class for the life of the process. Any thread.
void registerComClass(const GUID& clsid, ComClassFactory factory);

// Stand-in objects alive now, process-wide: a test reads it before and after
// to see that every reference it was handed went back.
long liveComObjects();
namespace detail {
extern std::atomic<long> liveComObjectCount;
}

// Reference counting of our stand-in objects: the creator holds the first
// reference; the object deletes itself when the last one is released. Any
// thread.
template <class Base>
class ComObject : public Base {
 public:
  ComObject() { detail::liveComObjectCount.fetch_add(1); }
  ComObject(const ComObject&) = delete;
  ComObject& operator=(const ComObject&) = delete;

  ULONG AddRef() override { return _refs.fetch_add(1) + 1; }
  ULONG Release() override {
    const ULONG left = _refs.fetch_sub(1) - 1;
    if (left == 0) delete this;
    return left;
  }
  ULONG refCount() const { return _refs.load(); }

 protected:
  virtual ~ComObject() { detail::liveComObjectCount.fetch_sub(1); }

 private:
  std::atomic<ULONG> _refs{1};
};

// The QueryInterface answer of an object that is `self` for each of `iids`
// (IID_IUnknown is always one): E_POINTER for a null out pointer, else the
// out pointer is cleared first and E_NOINTERFACE for another interface.
template <class Self>
HRESULT queryInterfaceOf(Self* self, REFIID iid, void** object, std::initializer_list<GUID> iids) {
  if (!object) return E_POINTER;
  *object = nullptr;
  bool known = iid == IID_IUnknown;
  for (const GUID& g : iids) known = known || iid == g;
  if (!known) return E_NOINTERFACE;
  self->AddRef();
  *object = self;
  return S_OK;
}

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
