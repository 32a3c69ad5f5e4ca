#include "testbed/sample_host/HostPictures.h"

#include <algorithm>
#include <cctype>

#include "compat/src/PngWriter.h"

namespace samplehost {

namespace {

uint8_t clamp255(int v) { return static_cast<uint8_t>(std::min(255, std::max(0, v))); }

// A file name part from a source id: letters, digits, '-' and '_' only.
std::string fileSafe(const std::string& text) {
  std::string out;
  for (char c : text) out += (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') ? c : '_';
  return out.empty() ? "stream" : out;
}

Picture thumbnail(const Picture& full) {
  Picture t;
  t.width = PictureBook::kThumbWidth;
  t.height = PictureBook::kThumbHeight;
  t.bgra.resize(static_cast<size_t>(t.width) * t.height * 4);
  for (int y = 0; y < t.height; ++y) {
    const int sy = y * full.height / t.height;
    for (int x = 0; x < t.width; ++x) {
      const int sx = x * full.width / t.width;
      std::copy_n(&full.bgra[(static_cast<size_t>(sy) * full.width + sx) * 4], 4,
                  &t.bgra[(static_cast<size_t>(y) * t.width + x) * 4]);
    }
  }
  return t;
}

}  // namespace

bool i420ToBgra(const uint8_t* data, size_t size, int width, int height, Picture* out) {
  if (width <= 0 || height <= 0 || data == nullptr) return false;
  const size_t luma = static_cast<size_t>(width) * height;
  const int cw = (width + 1) / 2;
  const int ch = (height + 1) / 2;
  const size_t chroma = static_cast<size_t>(cw) * ch;
  if (size < luma + 2 * chroma) return false;
  const uint8_t* u = data + luma;
  const uint8_t* v = u + chroma;
  out->width = width;
  out->height = height;
  out->bgra.resize(luma * 4);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // BT.601 limited range, as the encoders' pictures are.
      const int c = data[static_cast<size_t>(y) * width + x] - 16;
      const int d = u[static_cast<size_t>(y / 2) * cw + x / 2] - 128;
      const int e = v[static_cast<size_t>(y / 2) * cw + x / 2] - 128;
      uint8_t* p = &out->bgra[(static_cast<size_t>(y) * width + x) * 4];
      p[0] = clamp255((298 * c + 516 * d + 128) >> 8);
      p[1] = clamp255((298 * c - 100 * d - 208 * e + 128) >> 8);
      p[2] = clamp255((298 * c + 409 * e + 128) >> 8);
      p[3] = 255;
    }
  }
  return true;
}

void PictureBook::keep(const std::string& source, const uint8_t* data, size_t size, int width, int height,
                       int64_t nowMs) {
  Stream& s = _streams[source];
  // The buffer keeps its capacity: no allocation per frame once the size is
  // known.
  s.last.assign(data, data + size);
  s.width = width;
  s.height = height;
  if (s.lastThumbMs >= 0 && nowMs - s.lastThumbMs < kThumbEveryMs) return;
  s.lastThumbMs = nowMs;
  Picture full;
  if (!i420ToBgra(data, size, width, height, &full)) return;
  if (s.thumbs.size() == kThumbsPerStream) s.thumbs.erase(s.thumbs.begin());
  s.thumbs.push_back(thumbnail(full));
}

std::vector<std::string> PictureBook::write(const std::string& folder) const {
  std::vector<std::string> written;
  for (const auto& entry : _streams) {
    Picture last;
    if (!i420ToBgra(entry.second.last.data(), entry.second.last.size(), entry.second.width, entry.second.height,
                    &last)) {
      continue;
    }
    const std::string path = folder + "/last-" + fileSafe(entry.first) + ".png";
    if (compat::writePng(path, last.bgra.data(), last.width, last.height, last.width * 4)) written.push_back(path);
  }
  // A grid of kSheetColumns thumbnails a row; each stream starts a new row.
  size_t rows = 0;
  size_t most = 0;
  for (const auto& entry : _streams) {
    rows += (entry.second.thumbs.size() + kSheetColumns - 1) / kSheetColumns;
    most = std::max(most, entry.second.thumbs.size());
  }
  if (rows == 0) return written;
  const size_t columns = std::min(most, kSheetColumns);
  const int sheetWidth = static_cast<int>(columns) * (kThumbWidth + 2);
  const int sheetHeight = static_cast<int>(rows) * (kThumbHeight + 2);
  std::vector<uint8_t> sheet(static_cast<size_t>(sheetWidth) * sheetHeight * 4, 40);
  size_t row = 0;
  for (const auto& entry : _streams) {
    const std::vector<Picture>& thumbs = entry.second.thumbs;
    for (size_t i = 0; i < thumbs.size(); ++i) {
      const Picture& t = thumbs[i];
      const int x0 = static_cast<int>(i % kSheetColumns) * (kThumbWidth + 2) + 1;
      const int y0 = static_cast<int>(row + i / kSheetColumns) * (kThumbHeight + 2) + 1;
      for (int y = 0; y < t.height; ++y) {
        std::copy_n(&t.bgra[static_cast<size_t>(y) * t.width * 4], t.width * 4,
                    &sheet[(static_cast<size_t>(y0 + y) * sheetWidth + x0) * 4]);
      }
    }
    row += (thumbs.size() + kSheetColumns - 1) / kSheetColumns;
  }
  const std::string path = folder + "/contact-sheet.png";
  if (compat::writePng(path, sheet.data(), sheetWidth, sheetHeight, sheetWidth * 4)) written.push_back(path);
  return written;
}

}  // namespace samplehost
