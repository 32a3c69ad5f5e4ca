#pragma once

// Encodes a packed-plane I420 picture as a baseline JPEG (4:2:0, YCbCr)
// through the codec's raw-data input. The codec reads whole 8-sample blocks
// and 16-row bands, so the planes are fed from band buffers whose samples
// past the right and bottom edges repeat the last column and row: odd sizes
// never read past a plane. The band buffers only grow; one encoder serves
// one thread at a time.

#include <cstdint>
#include <vector>

namespace KZAI {

class I420JpegEncoder {
 public:
  // The picture is width x height luma samples (stride width) followed by
  // the U and V planes of (width / 2) x (height / 2) samples (stride
  // width / 2), as the cut and the thumbnail are laid out. On success *out
  // receives a buffer allocated with malloc (release with free) and *outSize
  // its length.
  bool encode(const uint8_t* luma, const uint8_t* u, const uint8_t* v, int width, int height, int quality,
              unsigned char** out, unsigned long* outSize);

 private:
  std::vector<uint8_t> _band;  // 16 luma rows, then 8 rows of U and of V
};

}  // namespace KZAI
