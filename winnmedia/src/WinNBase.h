#pragma once

// Small pieces every part of the device layer uses: the critical-section
// wrappers and scope lock, the completion event, a growable work buffer and
// the string conversions.

#include <cstdint>
#include <string>

#include "compat/src/WinBase.h"

namespace WinNMedia {

void InitLock(CRITICAL_SECTION* cs);
void DeleteLock(CRITICAL_SECTION* cs);
void EnterLock(CRITICAL_SECTION* cs);
void LeaveLock(CRITICAL_SECTION* cs);

// Scope guard over a critical section: enters in the constructor, leaves in
// the destructor.
class AutoLock {
 public:
  explicit AutoLock(CRITICAL_SECTION* cs) : _cs(cs) { EnterLock(_cs); }
  virtual ~AutoLock() { LeaveLock(_cs); }
  AutoLock(const AutoLock&) = delete;
  AutoLock& operator=(const AutoLock&) = delete;

 private:
  CRITICAL_SECTION* _cs;
};

// An unnamed event, not signalled when made. `handle` is null when the
// system refused one; wait and set then do nothing. Any thread.
class Win32Event {
 public:
  explicit Win32Event(bool manualReset);
  ~Win32Event();
  Win32Event(const Win32Event&) = delete;
  Win32Event& operator=(const Win32Event&) = delete;

  // Without time-out.
  void wait();
  void set();

  int manualReset;
  HANDLE handle;
};

// A malloc'ed buffer its owner grows as it needs; freed with the object.
struct WorkingBuffer {
  WorkingBuffer() = default;
  ~WorkingBuffer();
  WorkingBuffer(const WorkingBuffer&) = delete;
  WorkingBuffer& operator=(const WorkingBuffer&) = delete;

  int size = 0;
  void* data = nullptr;
};

// UTF-8 of wide text; code points that are not characters become U+FFFD.
std::string WideToUtf8(const std::wstring& text);
// Wide text of UTF-8, whatever the C locale: narrow device text goes into
// the wide logger's lines through it. Malformed bytes become U+FFFD.
std::wstring Utf8ToWide(const std::string& text);
// A lower-cased copy (the C library's wide case mapping).
std::wstring ToLowerW(const std::wstring& text);

}  // namespace WinNMedia
