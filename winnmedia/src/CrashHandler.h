#pragma once

// Writes a record of the process into a directory when it dies of a fatal
// signal (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT), then lets it end by that
// same signal. The record is a text file named
// "<directory>/[YYYY-MM-DD]_[hh-mm-ss]_<executable>_<a.b.c.d>.dmp" in local
// time: signal, code, fault address, thread id, the registers of the signal
// context, a raw stack trace and a copy of /proc/self/maps.

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <string>

namespace WinNMedia {

// Null or empty: the current directory. Called at start-up, before anything
// else of the SDK runs, on any thread; a later call replaces the directory
// (and the handlers stay those of the first call). A directory too long to
// leave room for a record's name is refused with a log line and the previous
// one stays. The calling thread gets an alternate signal stack of its own
// when it has none, so a stack overflow there is still recorded; other
// threads' overflows are not.
void InstallCrashHandler(const wchar_t* dumpDirectory);

// Writes one record for the signal with its information and context (the
// handler's arguments) to the name prepared by the last install; nothing
// when none was made or the file cannot be created. Async-signal-safe; one
// caller at a time (the handler lets only the first crashing thread in).
void WriteCrashDump(int signal, const siginfo_t* info, const void* context);

// The part of a record's name that follows the time: "_<file name>_a.b.c.d.dmp",
// the file name being what follows the path's last "/" ("NULL" when the path
// has no "/").
std::string CrashDumpNameSuffix(const std::string& executablePath, const unsigned version[4]);

// prefix + "[YYYY-MM-DD]_[hh-mm-ss]" + suffix into `out` with its terminating
// zero, for a time in seconds since 1970-01-01 00:00:00 of the local clock.
// The length without the zero, or 0 (and `out` empty when it has room for
// that) when it does not fit. Async-signal-safe.
size_t FormatCrashDumpPath(char* out, size_t capacity, const char* prefix, int64_t localSeconds,
                           const char* suffix);

}  // namespace WinNMedia
