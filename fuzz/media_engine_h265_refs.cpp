// The H.265 reference check on arbitrary bytes, cut into access units at
// each access unit delimiter (type 35) as x265 writes them with aud=1: it
// reads only inside the input and keeps no more than its fixed state.
#include <cstddef>
#include <cstdint>

#include "media_engine/src/Video/H265ReferenceCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  KZVF::H265ReferenceCheck check;
  size_t begin = 0;
  for (size_t i = 1; i + 4 < size; ++i) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1 && ((data[i + 3] >> 1) & 0x3F) == 35) {
      check.accessUnit(data + begin, static_cast<uint32_t>(i - begin));
      begin = i;
    }
  }
  check.accessUnit(data + begin, static_cast<uint32_t>(size - begin));
  check.reset();
  check.accessUnit(data, static_cast<uint32_t>(size));
  return 0;
}
