/*
 * Turns BGRA pixels in memory into a complete PNG, as bytes or as a file. encodePng repacks the
 * rows as RGB, compresses them in one go and wraps the result in three chunks through putChunk;
 * writePng stores what it returns.
 */
#include "compat/src/PngWriter.h"

#include <zlib.h>

#include <cstdio>

namespace compat {
namespace {

// PNG stores integers with the high byte first: 640 becomes 00 00 02 80.
void putBigEndian32(std::vector<uint8_t>* out, uint32_t value) {
  out->push_back(static_cast<uint8_t>(value >> 24));
  out->push_back(static_cast<uint8_t>(value >> 16));
  out->push_back(static_cast<uint8_t>(value >> 8));
  out->push_back(static_cast<uint8_t>(value));
}

void putChunk(std::vector<uint8_t>* out, const char type[4], const uint8_t* data, size_t size) {
  putBigEndian32(out, static_cast<uint32_t>(size));
  // An index and not a pointer, because the inserts may move the vector's storage. The checksum
  // covers the type and the data, while the length written before counts the data alone.
  const size_t typeAt = out->size();
  out->insert(out->end(), type, type + 4);
  if (size) out->insert(out->end(), data, data + size);
  const uLong crc = crc32(0L, out->data() + typeAt, static_cast<uInt>(4 + size));
  putBigEndian32(out, static_cast<uint32_t>(crc));
}

}  // namespace

// The size limits are tested before width * 4 is formed, so that product cannot overflow.
bool encodePng(const uint8_t* bgra, int width, int height, int stride, std::vector<uint8_t>* out) {
  // A chunk length must fit 31 bits; our pictures stay far below this.
  if (!bgra || !out || width <= 0 || height <= 0 || width > 16384 || height > 16384 || stride < width * 4) {
    return false;
  }
  // Each row has one filter byte before its pixels: at width 2 a row takes 7 bytes, and pixel 1
  // fills bytes 4 to 6.
  const size_t rowBytes = 1 + static_cast<size_t>(width) * 3;
  std::vector<uint8_t> raw(rowBytes * static_cast<size_t>(height));
  for (int y = 0; y < height; ++y) {
    uint8_t* row = raw.data() + rowBytes * y;
    row[0] = 0;  // filter: none
    const uint8_t* src = bgra + static_cast<size_t>(stride) * y;
    for (int x = 0; x < width; ++x) {
      row[1 + x * 3] = src[x * 4 + 2];
      row[2 + x * 3] = src[x * 4 + 1];
      row[3 + x * 3] = src[x * 4];
    }
  }
  // Goes in as the capacity and comes back as the compressed length, so IDAT must use packedSize
  // and not packed.size().
  uLongf packedSize = compressBound(static_cast<uLong>(raw.size()));
  std::vector<uint8_t> packed(packedSize);
  if (compress2(packed.data(), &packedSize, raw.data(), static_cast<uLong>(raw.size()), 6) != Z_OK) return false;

  std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<uint8_t> header;
  putBigEndian32(&header, static_cast<uint32_t>(width));
  putBigEndian32(&header, static_cast<uint32_t>(height));
  header.push_back(8);  // bits per sample
  header.push_back(2);  // colour type: RGB
  header.push_back(0);  // deflate
  header.push_back(0);  // adaptive filtering
  header.push_back(0);  // no interlace
  putChunk(&png, "IHDR", header.data(), header.size());
  putChunk(&png, "IDAT", packed.data(), packedSize);
  putChunk(&png, "IEND", nullptr, 0);
  *out = std::move(png);
  return true;
}

bool writePng(const std::string& path, const uint8_t* bgra, int width, int height, int stride) {
  std::vector<uint8_t> png;
  if (!encodePng(bgra, width, height, stride, &png)) return false;
  // Opened only after encoding has worked, so a refused picture does not truncate an existing
  // file.
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return false;
  const bool written = std::fwrite(png.data(), 1, png.size(), file) == png.size();
  // fclose comes first so that the file is closed even after a short write; its result also shows
  // errors from the final flush.
  return std::fclose(file) == 0 && written;
}

}  // namespace compat
