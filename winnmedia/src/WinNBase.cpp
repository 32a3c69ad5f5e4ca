/*
 * Wraps the Win32 lock and event calls thinly and converts strings between wide, UTF-8 and lower
 * case. The UTF-8 encoder is written out here and treats each wchar_t as one whole code point,
 * never as half of a surrogate pair; decoding is handed to the compat layer.
 */
#include "winnmedia/src/WinNBase.h"

#include "compat/src/CompatText.h"

#include <cstdlib>
#include <cwctype>

namespace WinNMedia {

void InitLock(CRITICAL_SECTION* cs) { InitializeCriticalSection(cs); }
void DeleteLock(CRITICAL_SECTION* cs) { DeleteCriticalSection(cs); }
void EnterLock(CRITICAL_SECTION* cs) { EnterCriticalSection(cs); }
void LeaveLock(CRITICAL_SECTION* cs) { LeaveCriticalSection(cs); }

// Requests just the rights the methods need: SYNCHRONIZE for wait() and EVENT_MODIFY_STATE for
// set(). A manual event stays signalled once set, as the class has no reset.
Win32Event::Win32Event(bool manual)
    : manualReset(manual ? 1 : 0),
      handle(CreateEventExW(nullptr, nullptr, manual ? CREATE_EVENT_MANUAL_RESET : 0,
                            SYNCHRONIZE | EVENT_MODIFY_STATE)) {}

Win32Event::~Win32Event() {
  if (handle) CloseHandle(handle);
}

void Win32Event::wait() {
  if (handle) WaitForSingleObject(handle, INFINITE);
}

void Win32Event::set() {
  if (handle) SetEvent(handle);
}

WorkingBuffer::~WorkingBuffer() {
  if (data) free(data);
}

std::string WideToUtf8(const std::wstring& text) {
  std::string out;
  out.reserve(text.size());
  for (wchar_t wc : text) {
    uint32_t c = static_cast<uint32_t>(wc);
    // Replaced before the length is chosen, so U+FFFD itself takes the three-byte branch.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      // U+00E9 becomes C3 A9: the top bits go into the lead byte, the low six into the
      // continuation byte.
      out.push_back(static_cast<char>(0xC0 | c >> 6));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | c >> 12));
      out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      // U+1F600 becomes F0 9F 98 80.
      out.push_back(static_cast<char>(0xF0 | c >> 18));
      out.push_back(static_cast<char>(0x80 | (c >> 12 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

std::wstring Utf8ToWide(const std::string& text) { return compat::detail::utf8ToWide(text); }

std::wstring ToLowerW(const std::wstring& text) {
  std::wstring out(text);
  // Maps one character to one, so the length never changes; the result depends on the current C
  // locale.
  for (wchar_t& c : out) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
  return out;
}

}  // namespace WinNMedia
