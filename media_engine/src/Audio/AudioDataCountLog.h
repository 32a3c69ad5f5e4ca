#pragma once

// Thinned "data arrived" lines of the audio stages: the first ten items,
// then every 20th up to 100, every 200th up to 1000, every 2000th after.

#include <cstdint>

namespace KZAF {

// Whether item n (counted from 1) gets a line.
bool isAudioDataCountLogged(uint64_t n);
// Writes the line for item n of the named stage when it is due (info level).
void logAudioDataCount(const char* name, uint64_t n);

}  // namespace KZAF
