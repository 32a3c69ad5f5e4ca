/*
 * Formats narrow and wide printf-style lines and hands them to the installed sinks, which by
 * default print to standard error. With a sink present, a call passes on one line: either the
 * formatted text or a fixed replacement when formatting fails. Errno is zeroed before formatting
 * to tell an encoding failure from a lack of room, so the caller's value is saved first and put
 * back on return.
 */
#include "winnmedia/src/WinNLog.h"

#include <cerrno>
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
// A line whose text cannot be converted (a character the locale cannot
// encode, or bytes that are no character) is not a long line.
constexpr const char* kNarrowEncodingFailed = "===logger could not encode the line====\n";
constexpr const wchar_t* kWideEncodingFailed = L"===logger could not encode the line====\n";

// The caller's errno survives its log line.
class LogErrnoKeeper {
 public:
  LogErrnoKeeper() : _saved(errno) {}
  ~LogErrnoKeeper() { errno = _saved; }
  LogErrnoKeeper(const LogErrnoKeeper&) = delete;
  LogErrnoKeeper& operator=(const LogErrnoKeeper&) = delete;

 private:
  const int _saved;
};

void consoleLine(int level, const char* tag, const char* text) {
  char stamp[26];
  const time_t now = time(nullptr);
  struct tm local;
  // The _r form fills our own struct, so threads logging at once do not share a static result.
  localtime_r(&now, &local);
  strftime(stamp, sizeof(stamp), "%m-%d %H:%M:%S", &local);
  // One fprintf per line, because stdio locks the stream per call and lines from several threads
  // then do not mix.
  fprintf(stderr, "%s [%s][LVL%02d] - %s\n", stamp, tag, level, text);
}

}  // namespace

void ConsoleLog(int level, std::string tag, const char* text) { consoleLine(level, tag.c_str(), text); }

void ConsoleLogW(int level, const wchar_t* tag, const wchar_t* text) {
  // A std::wstring cannot be built from a null pointer, so null becomes empty text first.
  consoleLine(level, WideToUtf8(tag ? tag : L"").c_str(), WideToUtf8(text ? text : L"").c_str());
}

void WriteLog(int level, const char* tag, const char* format, ...) {
  // Copied once, so the null test and the later calls use the same pointer.
  LogSink sink = LogCallback;
  if (!sink) return;
  // Must precede errno = 0, or that zero would be restored. It is destroyed after the sink
  // returns, so the sink's errno changes are undone too.
  const LogErrnoKeeper keeper;
  char buffer[kNarrowBuffer];
  va_list args;
  va_start(args, format);
  errno = 0;
  const int length = vsnprintf(buffer, sizeof(buffer), format, args);
  const int error = errno;
  va_end(args);
  if (length < 0 && error == EILSEQ) {
    sink(level, tag, kNarrowEncodingFailed);
    return;
  }
  // The length excludes the terminating zero: 1023 fits, 1024 does not. The negative test is
  // needed because -1 cast to size_t plus 1 wraps to 0 and would pass as short.
  if (length < 0 || static_cast<size_t>(length) + 1 > kNarrowBuffer) {
    sink(level, tag, "===exceeded logger buffer size(1024)====\n");
    return;
  }
  sink(level, tag, buffer);
}

void WriteLogW(int level, const wchar_t* tag, const wchar_t* format, ...) {
  LogSinkW sink = LogCallbackW;
  if (!sink) return;
  const LogErrnoKeeper keeper;
  // glibc cannot measure wide text: vswprintf only says whether it fitted,
  // and tells a text it cannot convert apart by errno alone.
  wchar_t buffer[kWideStackBuffer];
  va_list args;
  va_start(args, format);
  errno = 0;
  int length = vswprintf(buffer, kWideStackBuffer, format, args);
  int error = errno;
  va_end(args);
  if (length >= 0) {
    sink(level, tag, buffer);
    return;
  }
  // A larger buffer would not help here, so the heap attempt is skipped.
  if (error == EILSEQ) {
    sink(level, tag, kWideEncodingFailed);
    return;
  }
  std::unique_ptr<wchar_t[]> heap(new wchar_t[kWideHeapBuffer]);
  // The first attempt consumed the argument list, so it has to be started afresh.
  va_start(args, format);
  errno = 0;
  length = vswprintf(heap.get(), kWideHeapBuffer, format, args);
  error = errno;
  va_end(args);
  if (length >= 0) {
    sink(level, tag, heap.get());
    return;
  }
  if (error == EILSEQ) {
    sink(level, tag, kWideEncodingFailed);
    return;
  }
  sink(level, tag, L"===exceeded logger buffer size(6000)====\n");
}

}  // namespace WinNMedia
