#pragma once

// The device layer's two loggers and the sinks the host replaces. Levels:
// 0 error, 1 warning, 2 information, 3 debug. Tags name the emitting class
// or function. The loggers are re-entrant and run on any thread; the host
// sets both sinks before any thread of the layer exists (they are read
// without a lock), and its sinks must be re-entrant too. The wide sink gets
// the caller's own tag text: most wide tags are too long for a string's
// inline storage, and a copy per line would allocate.

#include <string>

namespace WinNMedia {

using LogSink = void (*)(int level, std::string tag, const char* text);
using LogSinkW = void (*)(int level, const wchar_t* tag, const wchar_t* text);

// Start as the console sinks; null silences the layer.
extern LogSink LogCallback;
extern LogSinkW LogCallbackW;

// One line "MM-DD hh:mm:ss [tag][LVLnn] - text" on standard error (the wide
// one in UTF-8).
void ConsoleLog(int level, std::string tag, const char* text);
void ConsoleLogW(int level, const wchar_t* tag, const wchar_t* text);

// Formats on a 1024-byte stack buffer; a longer line (with its terminating
// zero) is replaced by "===exceeded logger buffer size(1024)====\n", and a
// line with text the locale cannot encode by
// "===logger could not encode the line====\n" (the same text, wide, in the
// wide logger). Both keep the caller's errno.
void WriteLog(int level, const char* tag, const char* format, ...) __attribute__((format(printf, 3, 4)));
// Wide format ("%ls" for wide strings): a 1024-character stack buffer, then
// for longer lines a 6000-character heap buffer; a line that needs more
// (with its terminating zero) is replaced by
// L"===exceeded logger buffer size(6000)====\n".
void WriteLogW(int level, const wchar_t* tag, const wchar_t* format, ...);

}  // namespace WinNMedia
