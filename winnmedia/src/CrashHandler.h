#pragma once

// Writes a minidump of the process into a directory when it crashes.

namespace WinNMedia {

// Null: the current directory. Called once at start-up, before anything else
// of the SDK runs; a later call replaces the directory.
void InstallCrashHandler(const wchar_t* dumpDirectory);

}  // namespace WinNMedia
