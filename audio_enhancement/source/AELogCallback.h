#pragma once

// The library's process-wide log callback, as a caller installs it. Every
// module of the library (instances, utilities, diagnosis) reports through
// it; until one is installed, lines are dropped.

extern "C" {

// printf-style: level 1 information, 2 warnings and processing errors,
// 3 file errors of the offline diagnosis. The result is ignored. The callback
// may be called from any thread that uses the library; it must be thread-safe.
typedef int (*AudioEnhancementLogCallback)(int level, const char* format, ...);

// Installs the process-wide log callback; null restores the do-nothing
// default. Any thread; safe while other threads log (the pointer is atomic).
void AudioEnhancement_SetLogCallback(AudioEnhancementLogCallback callback);

}  // extern "C"
