/*
 * Checks the render windows' framebuffers: their size and lifetime, what the GDI calls draw into
 * them, and their export as PNG. Most pictures start as bytes in a memory DC, go to the window's
 * DC by StretchBlt and are read back with readFramebuffer. Bitmaps stay selected in their memory
 * DC while in use and must be deselected before they can be deleted. The PNG test needs ffmpeg as
 * a command, as an independent decoder.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compat/src/Gdi.h"
#include "compat/src/RenderWindows.h"
#include "compat/src/VirtualDevices.h"
#include "kzplat/tests/TestSupport.h"

namespace {

// A memory DC holding a top-down 32-bit DIB of the given pixels (BGRA).
struct MemoryBitmap {
  // The whole vector is copied into the bitmap, so it must hold no more than width * height * 4
  // bytes.
  MemoryBitmap(int width, int height, const std::vector<uint8_t>& pixels) {
    dc = CreateCompatibleDC(nullptr);
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = width;
    // A negative height makes the rows run from the top down, so the first four bytes are the
    // top-left pixel.
    info.bmiHeader.biHeight = -height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    bitmap = CreateDIBSection(dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (bits) std::copy(pixels.begin(), pixels.end(), static_cast<uint8_t*>(bits));
    // The DC's earlier object is kept so that the destructor can put it back.
    previous = SelectObject(dc, bitmap);
  }
  ~MemoryBitmap() {
    // The order matters: DeleteObject refuses a bitmap that is still selected, so it is swapped
    // out first.
    SelectObject(dc, previous);
    DeleteObject(bitmap);
    DeleteDC(dc);
  }
  HDC dc = nullptr;
  HBITMAP bitmap = nullptr;
  HGDIOBJ previous = nullptr;
};

// One grey level per pixel, as BGRA.
std::vector<uint8_t> greys(const std::vector<int>& levels) {
  std::vector<uint8_t> out;
  for (int level : levels) out.insert(out.end(), {uint8_t(level), uint8_t(level), uint8_t(level), 255});
  return out;
}

}  // namespace

class RenderWindowTest : public ::testing::Test {
 protected:
  void SetUp() override { compat::vdev::reset(); }
  void TearDown() override { compat::vdev::reset(); }

  // Takes every fourth byte, the blue one. That is enough for grey pictures, whose three colour
  // bytes are equal.
  static std::vector<int> blues(HWND hwnd) {
    compat::Framebuffer fb;
    EXPECT_TRUE(compat::vdev::readFramebuffer(hwnd, &fb));
    std::vector<int> out;
    for (size_t i = 0; i < fb.bgra.size(); i += 4) out.push_back(fb.bgra[i]);
    return out;
  }
};

TEST_F(RenderWindowTest, FramebufferFollowsTheClientArea) {
  HWND hwnd = compat::vdev::createRenderWindow(40, 30);
  ASSERT_NE(nullptr, hwnd);
  RECT client{};
  ASSERT_TRUE(GetClientRect(hwnd, &client));
  EXPECT_EQ(40, client.right);
  EXPECT_EQ(30, client.bottom);
  compat::Framebuffer fb;
  ASSERT_TRUE(compat::vdev::readFramebuffer(hwnd, &fb));
  EXPECT_EQ(40, fb.width);
  EXPECT_EQ(30, fb.height);
  // A new framebuffer is zero throughout, alpha included.
  EXPECT_EQ(std::vector<uint8_t>(40 * 30 * 4, 0), fb.bgra);

  ASSERT_TRUE(compat::vdev::resizeRenderWindow(hwnd, 20, 10));
  ASSERT_TRUE(GetClientRect(hwnd, &client));
  EXPECT_EQ(20, client.right);
  ASSERT_TRUE(compat::vdev::readFramebuffer(hwnd, &fb));
  EXPECT_EQ(20 * 10 * 4u, fb.bgra.size());

  ASSERT_TRUE(DestroyWindow(hwnd));
  // Destroying the window takes its framebuffer along; reading and resizing by the old handle then
  // fail.
  EXPECT_FALSE(compat::vdev::readFramebuffer(hwnd, &fb));
  EXPECT_FALSE(compat::vdev::resizeRenderWindow(hwnd, 5, 5));

  HWND kept = compat::vdev::createRenderWindow(8, 8);
  // A reset drops windows that were never destroyed.
  compat::vdev::reset();
  EXPECT_FALSE(compat::vdev::readFramebuffer(kept, &fb));
}

// HALFTONE averages the source area of each destination pixel (rounded), so
// a 1:1 copy is exact; the other modes take the nearest pixel. The
// destination is clipped to the window.
TEST_F(RenderWindowTest, StretchBltModes) {
  HWND hwnd = compat::vdev::createRenderWindow(4, 2);
  MemoryBitmap source(4, 2, greys({10, 20, 30, 41, 50, 60, 70, 80}));
  HDC dc = GetDC(hwnd);
  ASSERT_NE(nullptr, dc);
  struct Case {
    const char* what;
    int mode;
    int x, y, width, height;
    std::vector<int> expected;
  } cases[] = {
      {"1:1", HALFTONE, 0, 0, 4, 2, {10, 20, 30, 41, 50, 60, 70, 80}},
      {"halved, averaged", HALFTONE, 0, 0, 2, 1, {35, 55, 0, 0, 0, 0, 0, 0}},
      {"halved, nearest", COLORONCOLOR, 0, 0, 2, 1, {60, 80, 0, 0, 0, 0, 0, 0}},
      {"clipped left and below", HALFTONE, -2, 1, 4, 2, {0, 0, 0, 0, 30, 41, 0, 0}},
  };
  // Halving turns each 2 x 2 block into one pixel. Averaged, the left block gives (10 + 20 + 50 +
  // 60) / 4 = 35 and the right (30 + 41 + 70 + 80) / 4 = 55.25, so 55. Nearest takes the lower
  // right pixel of each block, 60 and 80. In the clipped case, source columns 2 and 3 of the top
  // row land in columns 0 and 1 of window row 1, and the second source row falls below the window.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RECT all{0, 0, 4, 2};
    // Blackens the window, so pixels that a case does not cover read 0 instead of the previous
    // case's values.
    ASSERT_EQ(1, FillRect(dc, &all, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH))));
    SetStretchBltMode(dc, c.mode);
    ASSERT_TRUE(StretchBlt(dc, c.x, c.y, c.width, c.height, source.dc, 0, 0, 4, 2, SRCCOPY));
    EXPECT_EQ(c.expected, blues(hwnd));
  }
  RECT beyond{-5, -5, 100, 1};
  // A rectangle reaching past the window is clipped and still counts as success.
  EXPECT_EQ(1, FillRect(dc, &beyond, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH))));
  EXPECT_EQ(0, FillRect(dc, &beyond, static_cast<HBRUSH>(GetStockObject(0))));  // only the black brush
  EXPECT_EQ(1, ReleaseDC(hwnd, dc));
}

// As on Windows, a bitmap still selected into a DC is not deleted.
TEST_F(RenderWindowTest, SelectedBitmapIsNotDeleted) {
  const int before = compat::vdev::gdiObjectCount();
  {
    MemoryBitmap bitmap(2, 2, greys({1, 2, 3, 4}));
    EXPECT_FALSE(DeleteObject(bitmap.bitmap));
    HDC other = CreateCompatibleDC(nullptr);
    // A bitmap can be selected into one DC at a time, and the MemoryBitmap's own DC still holds
    // it.
    EXPECT_EQ(nullptr, SelectObject(other, bitmap.bitmap));  // selected elsewhere
    DeleteDC(other);
  }
  // The destructor deselected the bitmap first, so its deletion went through and nothing is left
  // over.
  EXPECT_EQ(before, compat::vdev::gdiObjectCount());
  BITMAPINFO bottomUp{};
  bottomUp.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  bottomUp.bmiHeader.biWidth = 2;
  // The positive height asks for bottom-up rows, which this CreateDIBSection refuses.
  bottomUp.bmiHeader.biHeight = 2;
  bottomUp.bmiHeader.biPlanes = 1;
  bottomUp.bmiHeader.biBitCount = 32;
  void* bits = nullptr;
  EXPECT_EQ(nullptr, CreateDIBSection(nullptr, &bottomUp, DIB_RGB_COLORS, &bits, nullptr, 0));
}

// The PNG of a framebuffer decodes (by ffmpeg) to the framebuffer's colours.
TEST_F(RenderWindowTest, PngDecodesToTheFramebuffer) {
  const int w = 37;
  const int h = 23;
  HWND hwnd = compat::vdev::createRenderWindow(w, h);
  std::vector<uint8_t> pixels(size_t(w) * h * 4);
  // The sum wraps at 256. Neighbouring bytes differ by 7 or 8, so swapped channels or shifted
  // pixels show up in the comparison.
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i * 7 + i / 97);
  MemoryBitmap source(w, h, pixels);
  HDC dc = GetDC(hwnd);
  SetStretchBltMode(dc, HALFTONE);
  ASSERT_TRUE(StretchBlt(dc, 0, 0, w, h, source.dc, 0, 0, w, h, SRCCOPY));
  ReleaseDC(hwnd, dc);

  KZPLAT::test::TempDir dir("png");
  ASSERT_TRUE(dir.ok());
  ASSERT_TRUE(compat::vdev::writeFramebufferPng(hwnd, dir.file("window.png")));
  std::string output;
  // The raw output is three bytes a pixel with no row padding. Error text is merged into the
  // output, to be shown if the command fails.
  ASSERT_EQ(0, KZPLAT::test::runCommand("ffmpeg -v error -y -i " + dir.file("window.png") +
                                            " -f rawvideo -pix_fmt bgr24 " + dir.file("window.bgr") + " 2>&1",
                                        &output))
      << output;
  const std::string decoded = KZPLAT::test::readFile(dir.file("window.bgr"));
  compat::Framebuffer fb;
  ASSERT_TRUE(compat::vdev::readFramebuffer(hwnd, &fb));
  ASSERT_EQ(size_t(w) * h * 3, decoded.size());
  for (int i = 0; i < w * h; ++i) {
    // Alpha is left out, as bgr24 has none: blue of pixel 2 is byte 8 in the framebuffer and byte
    // 6 in the decoded data.
    for (int k = 0; k < 3; ++k) ASSERT_EQ(fb.bgra[size_t(i) * 4 + k], uint8_t(decoded[size_t(i) * 3 + k])) << i;
  }
  // A window without pixels gives no PNG.
  EXPECT_FALSE(compat::vdev::writeFramebufferPng(compat::vdev::createRenderWindow(0, 0), dir.file("empty.png")));
}
