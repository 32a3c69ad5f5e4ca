// Pointer drawing with arbitrary shape information, shape buffer size,
// position and image size: every read stays inside the shape buffer and
// every write inside the image (the sanitizers watch both buffers, which are
// allocated to their exact sizes).
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/FuzzBytes.h"
#include "winnmedia/src/DXGIScreenDup.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzBytes in{data, size};
  const int width = int(in.take(1)) + 1;
  const int height = int(in.take(1)) + 1;
  const int pitch = width * 4 + int(in.take(1) % 16);
  WinNMedia::DupPointer pointer;
  pointer.visible = TRUE;
  pointer.x = int32_t(in.take(4));
  pointer.y = int32_t(in.take(4));
  pointer.shapeInfo.Type = in.take(1);
  pointer.shapeInfo.Width = in.take(4);
  pointer.shapeInfo.Height = in.take(4);
  pointer.shapeInfo.Pitch = in.take(4);
  const UINT capacity = in.take(2) % 4096;
  if (capacity == 0) return 0;
  pointer.shape = static_cast<uint8_t*>(::operator new[](capacity));
  pointer.capacity = capacity;
  for (UINT i = 0; i < capacity; ++i) pointer.shape[i] = uint8_t(in.size ? in.take(1) : i * 31);
  std::vector<uint8_t> image(size_t(pitch) * height, 0x5A);
  WinNMedia::DrawDupPointer(image.data(), width, height, pitch, pointer);
  return 0;
}
