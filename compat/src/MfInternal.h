/*
 * Declares the COM objects that stand in for Media Foundation attribute stores, samples and memory
 * buffers. AttributeStore keeps typed values in a map keyed by GUID: the typed getters look a key
 * up through find and report failure through missing, and the setters build an AttributeValue and
 * hand it to put. Sample adds a time and a buffer list under a second lock, while MemoryBuffer has
 * no lock and depends on its owner calling reshape at the right moment. A stored object that is
 * replaced or deleted is released outside the store's lock, so its destructor does not run under
 * it.
 */
#pragma once

// The Media Foundation object classes shared by the attribute and the
// capture stand-ins.

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "compat/src/MfApi.h"

namespace compat {
namespace mf {

// Only the member that `kind` names counts; the others keep their defaults. An entry that put has
// just made in the map is a kUint32 of 0 until it is overwritten under the same lock.
struct AttributeValue {
  enum Kind { kUint32, kUint64, kGuid, kString, kUnknown } kind = kUint32;
  UINT32 u32 = 0;
  UINT64 u64 = 0;
  GUID guid{};
  std::wstring text;
  ComPtr<IUnknown> unknown;
};

// Orders keys by their raw bytes. The order means nothing in itself; the map needs it only to be
// consistent and to treat two keys as equal just when all 16 bytes match.
struct GuidLess {
  bool operator()(const GUID& a, const GUID& b) const { return memcmp(&a, &b, sizeof(GUID)) < 0; }
};

// An attribute store under its own lock, as the base of the objects that
// carry attributes.
template <class Interface>
class AttributeStore : public ComObject<Interface> {
 public:
  HRESULT GetUINT32(REFGUID key, UINT32* value) override {
    std::lock_guard<std::mutex> lock(_lock);
    // find and missing must run under one hold of the lock, because find leaves the reason for a
    // failure in _typeMismatch and missing reads it. A key stored by SetUINT64 gives
    // MF_E_INVALIDTYPE here and an absent one MF_E_ATTRIBUTENOTFOUND; `value` is not written in
    // either case.
    const AttributeValue* v = find(key, AttributeValue::kUint32);
    if (!v) return missing(key);
    *value = v->u32;
    return S_OK;
  }
  HRESULT GetUINT64(REFGUID key, UINT64* value) override {
    std::lock_guard<std::mutex> lock(_lock);
    const AttributeValue* v = find(key, AttributeValue::kUint64);
    if (!v) return missing(key);
    *value = v->u64;
    return S_OK;
  }
  HRESULT GetGUID(REFGUID key, GUID* value) override {
    std::lock_guard<std::mutex> lock(_lock);
    const AttributeValue* v = find(key, AttributeValue::kGuid);
    if (!v) return missing(key);
    *value = v->guid;
    return S_OK;
  }
  // Counts characters without the terminating zero, so a caller sizing a buffer for GetString must
  // add one.
  HRESULT GetStringLength(REFGUID key, UINT32* length) override {
    std::lock_guard<std::mutex> lock(_lock);
    const AttributeValue* v = find(key, AttributeValue::kString);
    if (!v) return missing(key);
    *length = static_cast<UINT32>(v->text.size());
    return S_OK;
  }
  HRESULT GetString(REFGUID key, LPWSTR buffer, UINT32 size, UINT32* length) override {
    std::lock_guard<std::mutex> lock(_lock);
    const AttributeValue* v = find(key, AttributeValue::kString);
    if (!v) return missing(key);
    // The terminating zero needs room too: "abc" fits a size of 4, while 3 is refused with neither
    // the buffer nor `length` written.
    if (!buffer || v->text.size() + 1 > size) return E_NOT_SUFFICIENT_BUFFER;
    wmemcpy(buffer, v->text.c_str(), v->text.size() + 1);
    if (length) *length = static_cast<UINT32>(v->text.size());
    return S_OK;
  }
  HRESULT GetAllocatedString(REFGUID key, LPWSTR* text, UINT32* length) override {
    std::lock_guard<std::mutex> lock(_lock);
    const AttributeValue* v = find(key, AttributeValue::kString);
    if (!v) return missing(key);
    // The caller owns this copy and frees it with CoTaskMemFree. The size is in bytes, hence the
    // factor for the width of wchar_t.
    auto* copy = static_cast<wchar_t*>(CoTaskMemAlloc((v->text.size() + 1) * sizeof(wchar_t)));
    if (!copy) return E_OUTOFMEMORY;
    wmemcpy(copy, v->text.c_str(), v->text.size() + 1);
    *text = copy;
    if (length) *length = static_cast<UINT32>(v->text.size());
    return S_OK;
  }
  HRESULT GetUnknown(REFGUID key, REFIID iid, void** object) override {
    // A reference of our own keeps the object alive after the lock is released, even if another
    // thread replaces the item meanwhile. QueryInterface then runs unlocked, so an object that
    // calls back into this store does not deadlock on the mutex, which is not recursive.
    ComPtr<IUnknown> held;
    {
      std::lock_guard<std::mutex> lock(_lock);
      const AttributeValue* v = find(key, AttributeValue::kUnknown);
      if (!v) return missing(key);
      held = v->unknown;
    }
    // SetUnknown accepts null, so a key can be present with no object behind it.
    if (!held) return E_NOINTERFACE;
    return held->QueryInterface(iid, object);
  }
  HRESULT SetUINT32(REFGUID key, UINT32 value) override {
    AttributeValue v;
    v.kind = AttributeValue::kUint32;
    v.u32 = value;
    return put(key, std::move(v));
  }
  HRESULT SetUINT64(REFGUID key, UINT64 value) override {
    AttributeValue v;
    v.kind = AttributeValue::kUint64;
    v.u64 = value;
    return put(key, std::move(v));
  }
  HRESULT SetGUID(REFGUID key, REFGUID value) override {
    AttributeValue v;
    v.kind = AttributeValue::kGuid;
    v.guid = value;
    return put(key, std::move(v));
  }
  HRESULT SetString(REFGUID key, LPCWSTR value) override {
    // Must come before the assignment below, since a std::wstring cannot be assigned from a null
    // pointer.
    if (!value) return E_POINTER;
    AttributeValue v;
    v.kind = AttributeValue::kString;
    v.text = value;
    return put(key, std::move(v));
  }
  HRESULT SetUnknown(REFGUID key, IUnknown* value) override {
    AttributeValue v;
    v.kind = AttributeValue::kUnknown;
    v.unknown = ComPtr<IUnknown>(value);
    return put(key, std::move(v));
  }
  HRESULT DeleteItem(REFGUID key) override {
    std::map<GUID, AttributeValue, GuidLess> gone;  // released outside the lock
    std::lock_guard<std::mutex> lock(_lock);
    auto it = _items.find(key);
    if (it != _items.end()) {
      // The copy holds its own reference, so the erase does not drop the last one; that happens
      // when `gone` is destroyed, after the lock declared below it. Deleting an absent key also
      // succeeds.
      gone.insert(*it);
      _items.erase(it);
    }
    return S_OK;
  }
  HRESULT GetCount(UINT32* count) override {
    std::lock_guard<std::mutex> lock(_lock);
    *count = static_cast<UINT32>(_items.size());
    return S_OK;
  }
  HRESULT CopyAllItems(IMFAttributes* destination) override {
    if (!destination) return E_POINTER;
    // Works from a snapshot, because the destination's setters take the destination's lock. With
    // ours free by then, a store can be copied onto itself, or two stores into each other from two
    // threads, without a deadlock.
    std::map<GUID, AttributeValue, GuidLess> items;
    {
      std::lock_guard<std::mutex> lock(_lock);
      items = _items;
    }
    for (const auto& entry : items) {
      const AttributeValue& v = entry.second;
      switch (v.kind) {
        case AttributeValue::kUint32: destination->SetUINT32(entry.first, v.u32); break;
        case AttributeValue::kUint64: destination->SetUINT64(entry.first, v.u64); break;
        case AttributeValue::kGuid: destination->SetGUID(entry.first, v.guid); break;
        case AttributeValue::kString: destination->SetString(entry.first, v.text.c_str()); break;
        case AttributeValue::kUnknown: destination->SetUnknown(entry.first, v.unknown.Get()); break;
      }
    }
    return S_OK;
  }

 protected:
  ~AttributeStore() override = default;

 private:
  // The caller must hold _lock. The pointer leads into the map, so it must not be used after the
  // lock is released.
  const AttributeValue* find(REFGUID key, AttributeValue::Kind kind) {
    auto it = _items.find(key);
    _typeMismatch = it != _items.end() && it->second.kind != kind;
    if (it == _items.end() || _typeMismatch) return nullptr;
    return &it->second;
  }
  HRESULT missing(REFGUID) const { return _typeMismatch ? MF_E_INVALIDTYPE : MF_E_ATTRIBUTENOTFOUND; }
  HRESULT put(REFGUID key, AttributeValue value) {
    // Locals are destroyed in reverse order, so the lock goes first and `old` after it. Swapping
    // the two declarations would run the replaced object's Release under the lock.
    AttributeValue old;  // released outside the lock
    std::lock_guard<std::mutex> lock(_lock);
    AttributeValue& slot = _items[key];
    old = std::move(slot);
    slot = std::move(value);
    return S_OK;
  }

  std::mutex _lock;
  std::map<GUID, AttributeValue, GuidLess> _items;
  // Outcome of the latest find, meaningful only until the lock held for that call is released.
  bool _typeMismatch = false;
};

// A memory buffer holding one picture (or any bytes). The two-dimensional
// view exists unless `twoD` is false; `pitch` and `firstRowOffset` describe
// the picture for it.
class MemoryBuffer final : public ComObject<IMFMediaBuffer>, public IMF2DBuffer {
 public:
  // The bytes start as zeros and the current length as 0; `maxLength` sets the capacity only.
  MemoryBuffer(DWORD maxLength, bool twoD);

  HRESULT QueryInterface(REFIID iid, void** object) override;
  // Both base interfaces declare AddRef and Release. These overrides serve both with the single
  // count in ComObject, so a reference taken through either keeps the whole object alive.
  ULONG AddRef() override { return ComObject<IMFMediaBuffer>::AddRef(); }
  ULONG Release() override { return ComObject<IMFMediaBuffer>::Release(); }
  HRESULT Lock(BYTE** buffer, DWORD* maxLength, DWORD* currentLength) override;
  // Lock hands out a plain pointer and excludes nobody, so there is nothing to undo here.
  HRESULT Unlock() override { return S_OK; }
  HRESULT GetCurrentLength(DWORD* length) override;
  HRESULT SetCurrentLength(DWORD length) override;
  HRESULT GetMaxLength(DWORD* length) override;
  HRESULT Lock2D(BYTE** scanline0, LONG* pitch) override;
  HRESULT Unlock2D() override { return S_OK; }
  HRESULT GetContiguousLength(DWORD* length) override;

  // Set by the owner while nobody else holds the buffer.
  void reshape(DWORD length, LONG pitch, DWORD firstRowOffset, bool twoD);
  BYTE* data() { return _data.data(); }

 private:
  ~MemoryBuffer() override = default;

  std::vector<BYTE> _data;
  // Bytes in use, kept at or below _data.size() by SetCurrentLength and reshape.
  DWORD _length = 0;
  // Signed, so that a bottom-up picture can be described: four rows of 16 bytes with the top row
  // stored last take a pitch of -16 and a first row offset of 48.
  LONG _pitch = 0;
  DWORD _firstRowOffset = 0;
  bool _twoD;
};

class Sample final : public AttributeStore<IMFSample> {
 public:
  HRESULT QueryInterface(REFIID iid, void** object) override {
    return queryInterfaceOf(static_cast<IMFSample*>(this), iid, object, {IID_IMFSample, IID_IMFAttributes});
  }
  HRESULT GetSampleTime(LONGLONG* time) override;
  HRESULT SetSampleTime(LONGLONG time) override;
  HRESULT GetBufferCount(DWORD* count) override;
  HRESULT GetBufferByIndex(DWORD index, IMFMediaBuffer** buffer) override;
  HRESULT ConvertToContiguousBuffer(IMFMediaBuffer** buffer) override;
  HRESULT AddBuffer(IMFMediaBuffer* buffer) override;

 private:
  ~Sample() override = default;

  // Guards the time and the buffer list. The attribute store's own lock is private to it, and no
  // method takes both, so there is no lock order to keep.
  std::mutex _sampleLock;
  LONGLONG _time = 0;
  std::vector<ComPtr<IMFMediaBuffer>> _buffers;
};

// A new media type holding a copy of `from`'s items (none for null).
ComPtr<IMFMediaType> copyMediaType(IMFAttributes* from);

}  // namespace mf
}  // namespace compat
