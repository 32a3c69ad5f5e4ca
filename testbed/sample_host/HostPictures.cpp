/*
 * Turns packed I420 frames into BGRA pictures and, at the end of a run, into PNG files. During the
 * call keep() stores the raw bytes of a stream's newest frame and now and then converts one into a
 * thumbnail; write() later converts the last frames and lays the thumbnails out on one sheet. Both
 * go through i420ToBgra(), whose false result makes them skip the picture. The map of streams is
 * the shared state and has no lock here, so callers must serialise their calls.
 */
#include "testbed/sample_host/HostPictures.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "compat/src/BitmapFont.h"
#include "compat/src/PngWriter.h"

namespace samplehost {

namespace {

// The colour conversion can leave 0..255, and a bare cast would wrap: 258 would become 2.
uint8_t clamp255(int v) { return static_cast<uint8_t>(std::min(255, std::max(0, v))); }

// A file name part from a source id: letters, digits, '-' and '_' only.
std::string fileSafe(const std::string& text) {
  std::string out;
  // isalnum() is undefined for negative values, which a plain char can hold for bytes above 127,
  // hence the cast.
  for (char c : text) out += (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') ? c : '_';
  return out.empty() ? "stream" : out;
}

// Takes the nearest source pixel without filtering and stretches the picture to the thumbnail's
// shape. From a 1280 pixel wide frame, x = 159 reads column 159 * 1280 / 160 = 1272, so the source
// index stays inside the row.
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

// Writes `text` in the 5x7 font, one pixel a dot, on a dark box from
// (x0, y0) on a BGRA picture `width` pixels wide; clipped at maxX and at
// the picture's height.
void drawText(std::vector<uint8_t>& bgra, int width, int height, int x0, int y0, int maxX, const std::string& text) {
  const int advance = compat::font::kGlyphWidth + 1;
  const int boxRight = std::min<int>(maxX, x0 + static_cast<int>(text.size()) * advance + 1);
  // The box is two rows taller than a glyph, which leaves a dark row above and below the text. x0
  // may be negative, but y0 must not be: no loop here clamps it at zero.
  for (int y = y0; y < std::min(height, y0 + compat::font::kGlyphHeight + 2); ++y) {
    for (int x = std::max(0, x0); x < std::min(width, boxRight); ++x) {
      uint8_t* p = &bgra[(static_cast<size_t>(y) * width + x) * 4];
      p[0] = p[1] = p[2] = 0;
      p[3] = 255;
    }
  }
  for (size_t i = 0; i < text.size(); ++i) {
    const int gx = x0 + 1 + static_cast<int>(i) * advance;
    // A glyph that would cross maxX is left out whole, so no half letters appear.
    if (gx + compat::font::kGlyphWidth > maxX) break;
    for (int y = 0; y < compat::font::kGlyphHeight; ++y) {
      for (int x = 0; x < compat::font::kGlyphWidth; ++x) {
        const int px = gx + x;
        const int py = y0 + 1 + y;
        if (!compat::font::glyphPixel(text[i], x, y) || px < 0 || px >= width || py >= height) continue;
        uint8_t* p = &bgra[(static_cast<size_t>(py) * width + px) * 4];
        p[0] = p[1] = p[2] = 255;
      }
    }
  }
}

// Tenths are cut off, not rounded: 12999 ms gives 12.9s.
std::string secondsText(int64_t ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%lld.%01llds", static_cast<long long>(ms / 1000),
                static_cast<long long>((ms % 1000) / 100));
  return text;
}

}  // namespace

bool i420ToBgra(const uint8_t* data, size_t size, int width, int height, Picture* out) {
  if (width <= 0 || height <= 0 || data == nullptr) return false;
  const size_t luma = static_cast<size_t>(width) * height;
  // Chroma planes round up for odd sizes. A 5x3 picture has 3x2 chroma planes and needs 15 + 2 * 6
  // = 27 bytes; with fewer the function returns before it touches out.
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
      // The factors are scaled by 256, and the 128 rounds before the shift. Luma 235 with neutral
      // chroma gives (298 * 219 + 128) >> 8 = 255, and luma 16 gives 0.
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
  // The interval counts from the last attempt: after one at 0 ms, a frame at 990 is passed over
  // and one at 1010 is taken, so the next is due from 2010. A negative lastThumbMs lets the first
  // frame through at once.
  if (s.lastThumbMs >= 0 && nowMs - s.lastThumbMs < kThumbEveryMs) return;
  s.lastThumbMs = nowMs;
  Picture full;
  if (!i420ToBgra(data, size, width, height, &full)) return;
  // The oldest thumbnail makes room for the new one. Both vectors must shrink and grow together,
  // because write() pairs them by index.
  if (s.thumbs.size() == kThumbsPerStream) {
    s.thumbs.erase(s.thumbs.begin());
    s.thumbMs.erase(s.thumbMs.begin());
  }
  s.thumbs.push_back(thumbnail(full));
  s.thumbMs.push_back(nowMs);
}

// May create the entry before any frame has come; write() then finds a width of 0 and leaves that
// stream out.
void PictureBook::name(const std::string& source, const std::string& who) { _streams[source].who = who; }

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
  // A block per stream with thumbnails: its label strip, then a grid of
  // kSheetColumns thumbnails a row.
  const int cellWidth = kThumbWidth + 2;
  const int cellHeight = kThumbHeight + 2;
  int sheetHeight = 0;
  size_t most = 0;
  for (const auto& entry : _streams) {
    const size_t n = entry.second.thumbs.size();
    if (n == 0) continue;
    // Rows round up: 23 thumbnails take 3 rows, so the block is 13 + 3 * 92 = 289 pixels high.
    sheetHeight += kLabelHeight + static_cast<int>((n + kSheetColumns - 1) / kSheetColumns) * cellHeight;
    most = std::max(most, n);
  }
  if (sheetHeight == 0) return written;
  const int sheetWidth = static_cast<int>(std::min(most, kSheetColumns)) * cellWidth;
  // The fill value goes into all four channels, alpha included; thumbnails and text boxes put
  // their own pixels over it.
  std::vector<uint8_t> sheet(static_cast<size_t>(sheetWidth) * sheetHeight * 4, 40);
  int top = 0;
  // This pass must skip the same streams and add the same heights as the sizing pass above, or the
  // rows would run past the buffer.
  for (const auto& entry : _streams) {
    const std::vector<Picture>& thumbs = entry.second.thumbs;
    if (thumbs.empty()) continue;
    const std::string& who = entry.second.who;
    drawText(sheet, sheetWidth, sheetHeight, 1, top + 2, sheetWidth,
             (who.empty() ? std::string("?") : who) + "  (" + entry.first + ")");
    top += kLabelHeight;
    for (size_t i = 0; i < thumbs.size(); ++i) {
      const Picture& t = thumbs[i];
      // The added 1 leaves a one pixel border inside the cell. Thumbnail 12 lands in column 2 of
      // row 1: x0 = 2 * 162 + 1 = 325, y0 = top + 92 + 1.
      const int x0 = static_cast<int>(i % kSheetColumns) * cellWidth + 1;
      const int y0 = top + static_cast<int>(i / kSheetColumns) * cellHeight + 1;
      for (int y = 0; y < t.height; ++y) {
        std::copy_n(&t.bgra[static_cast<size_t>(y) * t.width * 4], t.width * 4,
                    &sheet[(static_cast<size_t>(y0 + y) * sheetWidth + x0) * 4]);
      }
      drawText(sheet, sheetWidth, sheetHeight, x0, y0 + t.height - compat::font::kGlyphHeight - 2, x0 + t.width,
               secondsText(entry.second.thumbMs[i]));
    }
    top += static_cast<int>((thumbs.size() + kSheetColumns - 1) / kSheetColumns) * cellHeight;
  }
  const std::string path = folder + "/contact-sheet.png";
  if (compat::writePng(path, sheet.data(), sheetWidth, sheetHeight, sheetWidth * 4)) written.push_back(path);
  return written;
}

}  // namespace samplehost
