#pragma once

// The face detector's own log facility. Nothing is logged until the
// detector's creator installs a callback; lines below the minimum level
// (initially 1) are dropped. Levels run from 0 (least severe) to 4.
// May be called on any thread; the callback runs on the logging thread.

namespace KZFD {

typedef void (*LogCallback)(unsigned level, const char* text);

// Formats into a bounded buffer (12,400 bytes with the terminator); longer
// messages are cut.
void log(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Installs `callback` (nullptr: logging off).
void setLogCallback(LogCallback callback);

void setLogLevel(int level);

}  // namespace KZFD
