#include "winnmedia/src/WinNLog.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <cwchar>
#include <memory>

#include "winnmedia/src/WinNBase.h"

namespace WinNMedia {

LogSink LogCallback = ConsoleLog;
LogSinkW LogCallbackW = ConsoleLogW;

namespace {

constexpr size_t kNarrowBuffer = 1024;
constexpr size_t kWideStackBuffer = 1024;
constexpr size_t kWideHeapBuffer = 6000;

void consoleLine(int level, const char* tag, const char* text) {
  char stamp[26];
  const time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  strftime(stamp, sizeof(stamp), "%m-%d %H:%M:%S", &local);
  fprintf(stderr, "%s [%s][LVL%02d] - %s\n", stamp, tag, level, text);
}

}  // namespace

void ConsoleLog(int level, std::string tag, const char* text) { consoleLine(level, tag.c_str(), text); }

void ConsoleLogW(int level, std::wstring tag, const wchar_t* text) {
  consoleLine(level, WideToUtf8(tag).c_str(), WideToUtf8(text ? text : L"").c_str());
}

void WriteLog(int level, const char* tag, const char* format, ...) {
  LogSink sink = LogCallback;
  if (!sink) return;
  char buffer[kNarrowBuffer];
  va_list args;
  va_start(args, format);
  const int length = vsnprintf(buffer, sizeof(buffer), format, args);
  va_end(args);
  if (length < 0 || static_cast<size_t>(length) + 1 > kNarrowBuffer) {
    sink(level, tag, "===exceeded logger buffer size(1024)====\n");
    return;
  }
  sink(level, tag, buffer);
}

void WriteLogW(int level, const wchar_t* tag, const wchar_t* format, ...) {
  LogSinkW sink = LogCallbackW;
  if (!sink) return;
  // glibc cannot measure wide text: vswprintf only says whether it fitted.
  wchar_t buffer[kWideStackBuffer];
  va_list args;
  va_start(args, format);
  int length = vswprintf(buffer, kWideStackBuffer, format, args);
  va_end(args);
  if (length >= 0) {
    sink(level, tag, buffer);
    return;
  }
  std::unique_ptr<wchar_t[]> heap(new wchar_t[kWideHeapBuffer]);
  va_start(args, format);
  length = vswprintf(heap.get(), kWideHeapBuffer, format, args);
  va_end(args);
  if (length >= 0) {
    sink(level, tag, heap.get());
    return;
  }
  sink(level, tag, L"===exceeded logger buffer size(6000)====\n");
}

}  // namespace WinNMedia
