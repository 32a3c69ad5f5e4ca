// Desktop duplication over virtual monitors: output choice, the three-slot
// read-back with maps that find the GPU still drawing, still screens, access
// loss and the capped error lines; pointer drawing against a reference.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "compat/src/CameraPattern.h"
#include "compat/src/Dxgi.h"
#include "compat/src/VirtualMonitors.h"
#include "winnmedia/src/DXGIScreenDup.h"
#include "winnmedia/tests/CaptureTestSupport.h"

namespace {

using WinNMedia::DupPointer;
using WinNMedia::DXGIScreenDup;

// The two monitors stand side by side, A over x 0 to 63 and B over x 64 to 127, so adding kMonW to
// an x on A gives the same spot on B.
constexpr int kMonW = 64;
constexpr int kMonH = 48;

class DXGIScreenDupTest : public capturetest::CaptureTest {
 protected:
  void SetUp() override {
    CaptureTest::SetUp();
    ASSERT_TRUE(compat::vmon::addMonitor({"A", "\\\\.\\DISPLAY1", RECT{0, 0, kMonW, kMonH}}));
    ASSERT_TRUE(compat::vmon::addMonitor({"B", "\\\\.\\DISPLAY2", RECT{kMonW, 0, 2 * kMonW, kMonH}}));
  }

  struct Shot {
    HRESULT hr;
    uint8_t* data = nullptr;
    int width = 0, pitch = 0, height = 0;
    // Reads back the number drawn in the image, which counts the changeContent calls on that
    // monitor: 0 at first, 7 after seven. ~0u stands for no image or an unreadable one.
    uint32_t counter() const {
      uint32_t c = ~0u;
      if (!data || !compat::pattern::readCounter(compat::pattern::kARGB32, width, height, data, pitch, &c)) return ~0u;
      return c;
    }
  };
  Shot capture(DXGIScreenDup& dup) {
    Shot s;
    s.hr = dup.Capture(&s.data, &s.width, &s.pitch, &s.height);
    return s;
  }
};

// The larger overlap decides: the first rectangle covers 10 columns of A and 64 of B, the second
// 10 of each, the last 64 of A and 30 of B. The name can be read right after SetCaptureRect,
// before any Capture.
TEST_F(DXGIScreenDupTest, ChoosesTheOutputThatCoversTheRectangleMost) {
  struct Case {
    RECT rect;
    const wchar_t* output;
  } cases[] = {
      {{kMonW - 10, 0, 2 * kMonW, kMonH}, L"\\\\.\\DISPLAY2"},      // more of B
      {{kMonW - 10, 0, kMonW + 10, kMonH}, L"\\\\.\\DISPLAY1"},     // equal overlap: the earlier one
      {{5000, 5000, 5100, 5100}, L"\\\\.\\DISPLAY1"},      // touches none: the first
      {{0, 0, kMonW + 30, kMonH}, L"\\\\.\\DISPLAY1"},
  };
  for (const Case& c : cases) {
    DXGIScreenDup dup;
    dup.SetCaptureRect(c.rect.left, c.rect.top, c.rect.right, c.rect.bottom);
    EXPECT_EQ(dup.currentOutputName(), c.output) << c.rect.left << "," << c.rect.right;
  }
  // The chosen output is the one captured.
  for (int i = 0; i < 7; ++i) compat::vmon::changeContent("B");
  DXGIScreenDup dup;
  dup.SetCaptureRect(kMonW, 0, 2 * kMonW, kMonH);
  const Shot s = capture(dup);
  ASSERT_EQ(s.hr, S_OK);
  EXPECT_EQ(s.width, kMonW);
  EXPECT_EQ(s.height, kMonH);
  EXPECT_EQ(s.counter(), 7u);
  dup.Release();
}

// Each copy refuses its first map and accepts the second. Call 1 copies image 0 and fails to map
// it, call 2 copies image 1 and maps image 0, call 3 finds nothing new and fails on image 1, call
// 4 maps image 1.
TEST_F(DXGIScreenDupTest, ACopyStillDrawingIsReadOnALaterCall) {
  compat::dxgi::setStillDrawingMaps(1);
  DXGIScreenDup dup;
  ASSERT_TRUE(dup.IsAvailable());
  Shot s = capture(dup);
  EXPECT_EQ(s.hr, DXGI_ERROR_WAS_STILL_DRAWING);
  EXPECT_EQ(s.data, nullptr);
  EXPECT_EQ(capturetest::countLines("SyncStagging, _DeviceContext->Map, hr == DXGI_ERROR_WAS_STILL_DRAWING"), 1u);

  compat::vmon::changeContent("A");  // a second image is copied while the first is read
  s = capture(dup);
  ASSERT_EQ(s.hr, S_OK);
  // The screen already shows 1, but slots are read in the order they were filled, so the older
  // copy comes out first.
  EXPECT_EQ(s.counter(), 0u);
  EXPECT_EQ(dup.Release(), S_OK);
  // The desktop stands still: nothing new is acquired, and the second copy
  // is still being drawn on the first try.
  EXPECT_EQ(capture(dup).hr, DXGI_ERROR_WAS_STILL_DRAWING);
  s = capture(dup);
  ASSERT_EQ(s.hr, S_OK);
  EXPECT_EQ(s.counter(), 1u);
  EXPECT_EQ(dup.Release(), S_OK);
  EXPECT_EQ(compat::dxgi::mappedTextures(), 0);
}

TEST_F(DXGIScreenDupTest, AStillScreenDeliversTheLastImageAgain) {
  DXGIScreenDup dup;
  ASSERT_TRUE(dup.IsAvailable());
  // Nothing changed and nothing mapped yet: no image at all.
  compat::vdev::setFault("IDXGIOutputDuplication::AcquireNextFrame", DXGI_ERROR_WAIT_TIMEOUT);
  // A fault set without a count hits one call, so the next capture succeeds. There is no earlier
  // image to fall back on here, so the timeout itself is returned.
  Shot s = capture(dup);
  EXPECT_EQ(s.hr, DXGI_ERROR_WAIT_TIMEOUT);
  EXPECT_EQ(s.data, nullptr);

  s = capture(dup);
  ASSERT_EQ(s.hr, S_OK);
  EXPECT_EQ(s.counter(), 0u);
  EXPECT_EQ(dup.Release(), S_OK);

  // The desktop stands still: the acquisition times out on the platform clock
  // and the last image is mapped again.
  s = capture(dup);
  ASSERT_EQ(s.hr, S_OK);
  EXPECT_EQ(s.counter(), 0u);
  EXPECT_EQ(s.width, kMonW);
  // For a repeated image Release returns E_FAIL, yet the texture is unmapped all the same, as the
  // next line checks. This result does not mean that a map is still held.
  EXPECT_EQ(dup.Release(), E_FAIL);
  EXPECT_EQ(compat::dxgi::mappedTextures(), 0);
}

TEST_F(DXGIScreenDupTest, AnOutputThatCannotBeDuplicatedEndsTheList) {
  {
    compat::dxgi::refuseDuplication("B", HRESULT(0x80070005u));
    DXGIScreenDup dup;
    ASSERT_TRUE(dup.IsAvailable());
    EXPECT_EQ(dup.outputCount(), 1u);
    EXPECT_EQ(capturetest::countLines("DxgiOutput1->DuplicateOutput failed, hr=80070005"), 1u);
    const Shot s = capture(dup);
    EXPECT_EQ(s.hr, S_OK);
    dup.Release();
  }
  {
    // A is the first output. With it refused no output is left, and Capture has to fail without
    // touching a slot.
    compat::dxgi::refuseDuplication("A", HRESULT(0x80070005u));
    DXGIScreenDup dup;
    EXPECT_FALSE(dup.IsAvailable());
    EXPECT_EQ(capture(dup).hr, E_FAIL);  // no slots
  }
  {
    compat::vdev::setFault("D3D11CreateDevice", E_FAIL);
    DXGIScreenDup dup;
    EXPECT_FALSE(dup.IsAvailable());
    EXPECT_EQ(capturetest::countLines("Init, D3D11CreateDevice failed, hr=80004005"), 1u);
  }
}

TEST_F(DXGIScreenDupTest, AccessLossResetsAndCaptureGoesOn) {
  DXGIScreenDup dup;
  ASSERT_TRUE(dup.IsAvailable());
  Shot s = capture(dup);
  ASSERT_EQ(s.hr, S_OK);
  dup.Release();

  compat::vdev::setFault("IDXGIOutputDuplication::AcquireNextFrame", DXGI_ERROR_ACCESS_LOST);
  // The caller sees the loss as an error, but the reset happens inside the same call, so the next
  // Capture needs no preparation.
  EXPECT_EQ(capture(dup).hr, DXGI_ERROR_ACCESS_LOST);
  EXPECT_EQ(capturetest::countLines("_AcquireNextFrame = DXGI_ERROR_ACCESS_LOST, reset DXGIDup."), 1u);

  compat::vmon::changeContent("A");
  s = capture(dup);  // a fresh duplication delivers the current image at once
  ASSERT_EQ(s.hr, S_OK);
  EXPECT_EQ(s.counter(), 1u);
  dup.Release();
  EXPECT_EQ(compat::dxgi::mappedTextures(), 0);

  // The whole output going away is an access loss too.
  ASSERT_TRUE(compat::vmon::removeMonitor("A"));
  EXPECT_EQ(capture(dup).hr, DXGI_ERROR_ACCESS_LOST);
  // The output list is already rebuilt when Capture returns. With A gone, B is the first output
  // left and takes over without a SetCaptureRect.
  EXPECT_EQ(dup.currentOutputName(), L"\\\\.\\DISPLAY2");
}

TEST_F(DXGIScreenDupTest, RepeatingErrorLinesStopAtFiftyUntilTheNextReset) {
  DXGIScreenDup dup;
  ASSERT_TRUE(dup.IsAvailable());
  compat::vdev::setFault("IDXGIOutputDuplication::AcquireNextFrame", E_UNEXPECTED, 60);
  for (int i = 0; i < 60; ++i) EXPECT_EQ(capture(dup).hr, E_UNEXPECTED);
  EXPECT_EQ(capturetest::countLines("_DeskDupl->AcquireNextFrame failed, hr = 8000ffff"), 50u);

  // Every copy keeps finding the GPU busy: the three slots fill, then only
  // the head is tried again.
  compat::dxgi::setStillDrawingMaps(1000);
  // 1000 refused maps are far more than the 60 tries made here, so no slot comes free and the
  // changes after the third cause no copy.
  for (int i = 0; i < 60; ++i) {
    compat::vmon::changeContent("A");
    EXPECT_EQ(capture(dup).hr, DXGI_ERROR_WAS_STILL_DRAWING);
  }
  // These lines have a cap of their own. The other counter is already used up at this point, and a
  // shared one would give 0 here.
  EXPECT_EQ(capturetest::countLines("hr == DXGI_ERROR_WAS_STILL_DRAWING"), 50u);
  EXPECT_EQ(compat::dxgi::copyCount(), 3u);

  dup.Reset();
  EXPECT_EQ(DXGIScreenDup::errorLines(), 0);
  EXPECT_EQ(DXGIScreenDup::stillDrawingLines(), 0);
  compat::vdev::setFault("IDXGIOutputDuplication::AcquireNextFrame", E_UNEXPECTED);
  capture(dup);
  EXPECT_EQ(capturetest::countLines("_DeskDupl->AcquireNextFrame failed"), 51u);
}

// ---- pointer drawing ----

struct DupPointerCase {
  const char* name;
  UINT type;
  // Width counts pixels and pitch counts bytes. For a monochrome shape the height covers the AND
  // and XOR masks together, so 64 means 32 drawn rows, and 32 pixels at one bit each give a pitch
  // of 4.
  UINT width, height, pitch;
  int x, y;
  std::vector<uint8_t> shape;
};

uint32_t dupPixel(const std::vector<uint8_t>& img, int pitch, int x, int y) {
  uint32_t v;
  memcpy(&v, &img[size_t(y) * pitch + size_t(x) * 4], 4);
  return v;
}

// What each image pixel should become, worked out from the image side: which
// shape cell (if any) lands on it.
uint32_t expectedDupPixel(const DupPointerCase& c, uint32_t before, int X, int Y, int W, int H) {
  // The position is clamped into the image first, so a pointer beyond the edge is moved, not cut:
  // x = -7 becomes 0 and shows the shape from its first column, while x = 140 in an image 40 wide
  // becomes 39 and shows one column.
  const int x0 = std::min(std::max(c.x, 0), W - 1);
  const int y0 = std::min(std::max(c.y, 0), H - 1);
  const int col = X - x0;
  const int row = Y - y0;
  const int rows = c.type == DXGI_OUTDUPL_POINTER_SHAPE_TYPE_MONOCHROME ? int(c.height / 2) : int(c.height);
  if (col < 0 || row < 0 || col >= int(c.width) || row >= rows) return before;
  if (c.type == DXGI_OUTDUPL_POINTER_SHAPE_TYPE_MONOCHROME) {
    // Bits run from the high end of each byte: column 10 is bit 5 of byte 1. The XOR mask follows
    // directly below the last row of the AND mask.
    const bool a = (c.shape[row * c.pitch + col / 8] >> (7 - col % 8)) & 1;
    const bool x = (c.shape[(row + rows) * c.pitch + col / 8] >> (7 - col % 8)) & 1;
    // AND 1 with XOR 0 keeps the pixel, 1 with 1 inverts it, 0 with 0 gives black and 0 with 1
    // white. Both constants spare the top byte, so the image's alpha stays as it was.
    return (before & (a ? 0xFFFFFFFFu : 0xFF000000u)) ^ (x ? 0x00FFFFFFu : 0u);
  }
  uint32_t s;
  memcpy(&s, &c.shape[row * c.pitch + col * 4], 4);
  // The top byte is a switch here, not an opacity: zero replaces the pixel and any other value
  // XORs it. The result's top byte is 0xFF either way.
  if (c.type == DXGI_OUTDUPL_POINTER_SHAPE_TYPE_MASKED_COLOR) return (s >> 24 ? before ^ s : s) | 0xFF000000u;
  // Dividing by 256 makes 0xFF not quite opaque. Each product is cut to an integer before the sum,
  // so 255 over 255 at alpha 0x80 gives 127 + 127 = 254. The top byte of the result stays 0.
  const double a = (s >> 24) / 256.0;
  uint32_t out = 0;
  for (int ch = 0; ch < 3; ++ch) {
    const int d = (before >> (8 * ch)) & 0xFF;
    const int v = (s >> (8 * ch)) & 0xFF;
    out |= uint32_t(int(d * (1 - a)) + int(v * a)) << (8 * ch);
  }
  return out;
}

std::vector<uint8_t> makeMonoShape(UINT width, UINT rows, UINT pitch) {
  std::vector<uint8_t> s(size_t(pitch) * rows * 2);
  for (UINT r = 0; r < rows; ++r)
    for (UINT b = 0; b < pitch; ++b) {
      s[r * pitch + b] = uint8_t(0xF0 ^ (r * 37 + b));        // AND
      s[(r + rows) * pitch + b] = uint8_t(0x3C ^ (r * 11 + b * 5));  // XOR
    }
  // The buffer only grows, so it may hold more than this shape: bytes past
  // it would blacken and invert pixels if they were read as rows.
  s.resize(s.size() + size_t(pitch) * rows * 2, 0x0F);
  (void)width;
  return s;
}

std::vector<uint8_t> makeColourShape(UINT width, UINT height, UINT pitch, uint32_t seed) {
  std::vector<uint8_t> s(size_t(pitch) * height);
  // Without the i >> 3 term the bytes would repeat after 256, which at pitch 64 is four rows, and
  // a mix-up of rows could go unseen.
  for (size_t i = 0; i < s.size(); ++i) s[i] = uint8_t((i * 97 + seed) ^ (i >> 3));
  (void)width;
  return s;
}

TEST(DupPointerTest, DrawsEachShapeTypeClippedToTheImage) {
  constexpr int W = 40, H = 80;
  std::vector<uint8_t> masked = makeColourShape(4, 2, 16, 3);
  // First row: opaque-free pixels replace; second row: 0xFF.. pixels XOR.
  for (int c = 0; c < 4; ++c) masked[c * 4 + 3] = 0x00, masked[16 + c * 4 + 3] = 0xFF;
  // At the right edge, x = 35 leaves 5 of 32 columns and y = 60 leaves 20 of 32 rows. The
  // bottom-right case is clamped to 39, 79 and draws a single pixel.
  const DupPointerCase cases[] = {
      {"monochrome 32 wide, 64 shape rows", DXGI_OUTDUPL_POINTER_SHAPE_TYPE_MONOCHROME, 32, 64, 4, 3, 2,
       makeMonoShape(32, 32, 4)},
      {"monochrome at the right edge", DXGI_OUTDUPL_POINTER_SHAPE_TYPE_MONOCHROME, 32, 64, 4, W - 5, 60,
       makeMonoShape(32, 32, 4)},
      {"colour at a negative position", DXGI_OUTDUPL_POINTER_SHAPE_TYPE_COLOR, 16, 16, 64, -7, -9,
       makeColourShape(16, 16, 64, 1)},
      {"colour past the bottom-right", DXGI_OUTDUPL_POINTER_SHAPE_TYPE_COLOR, 16, 16, 64, W + 100, H + 5,
       makeColourShape(16, 16, 64, 2)},
      {"masked colour", DXGI_OUTDUPL_POINTER_SHAPE_TYPE_MASKED_COLOR, 4, 2, 16, 10, 10, masked},
  };
  for (const DupPointerCase& c : cases) {
    SCOPED_TRACE(c.name);
    const int pitch = W * 4 + 8;
    std::vector<uint8_t> image(size_t(pitch) * H);
    for (size_t i = 0; i < image.size(); ++i) image[i] = uint8_t(i * 13 + 7);
    const std::vector<uint8_t> before = image;

    DupPointer p;
    p.visible = TRUE;
    p.x = c.x;
    p.y = c.y;
    p.shapeInfo = {c.type, c.width, c.height, c.pitch, {0, 0}};
    p.shape = static_cast<uint8_t*>(::operator new[](c.shape.size()));
    p.capacity = UINT(c.shape.size());
    memcpy(p.shape, c.shape.data(), c.shape.size());
    WinNMedia::DrawDupPointer(image.data(), W, H, pitch, p);

    int changed = 0;
    for (int Y = 0; Y < H; ++Y)
      for (int X = 0; X < W; ++X) {
        const uint32_t want = expectedDupPixel(c, dupPixel(before, pitch, X, Y), X, Y, W, H);
        ASSERT_EQ(dupPixel(image, pitch, X, Y), want) << X << "," << Y;
        changed += want != dupPixel(before, pitch, X, Y);
      }
    // Guards against a case that draws nothing, where image and expectation would agree without
    // testing the drawing.
    EXPECT_GT(changed, 0);
    // The row padding is never written.
    for (int Y = 0; Y < H; ++Y)
      EXPECT_EQ(memcmp(&image[size_t(Y) * pitch + W * 4], &before[size_t(Y) * pitch + W * 4], 8), 0);
  }
}

TEST(DupPointerTest, MaskedAndBlendedValues) {
  DupPointer p;
  p.visible = TRUE;
  uint32_t shape[2] = {0x00123456u, 0xFF0F0F0Fu};
  p.shape = static_cast<uint8_t*>(::operator new[](8));
  p.capacity = 8;
  memcpy(p.shape, shape, 8);
  p.shapeInfo = {DXGI_OUTDUPL_POINTER_SHAPE_TYPE_MASKED_COLOR, 2, 1, 8, {0, 0}};
  uint32_t image[2] = {0x00ABCDEFu, 0x00F0F0F0u};
  WinNMedia::DrawDupPointer(reinterpret_cast<uint8_t*>(image), 2, 1, 8, p);
  EXPECT_EQ(image[0], 0xFF123456u);
  EXPECT_EQ(image[1], 0xFFFFFFFFu);

  // Colour: half-transparent white over black, opaque red, fully clear.
  uint32_t colourShape[3] = {0x80FFFFFFu, 0xFF0000FFu, 0x00FFFFFFu};
  memcpy(p.shape, colourShape, 8);
  p.shapeInfo = {DXGI_OUTDUPL_POINTER_SHAPE_TYPE_COLOR, 2, 1, 8, {0, 0}};
  uint32_t img2[2] = {0xFF000000u, 0xFF00FF00u};
  WinNMedia::DrawDupPointer(reinterpret_cast<uint8_t*>(img2), 2, 1, 8, p);
  // 0x80 is 128/256, and 255 * 0.5 = 127.5 is cut to 0x7F. In the next pixel 255 * 255/256 is cut
  // to 0xFE, and the green below leaves 255/256, cut to 0.
  EXPECT_EQ(img2[0], 0x007F7F7Fu);
  EXPECT_EQ(img2[1], 0x000000FEu);
}

TEST(DupPointerTest, ShapeInformationLargerThanItsBufferReadsNoFurther) {
  DupPointer p;
  p.visible = TRUE;
  p.shape = static_cast<uint8_t*>(::operator new[](16));
  p.capacity = 16;
  memset(p.shape, 0xFF, 16);
  std::vector<uint8_t> image(64 * 64 * 4, 0x10);
  for (UINT type : {1u, 2u, 4u, 3u}) {
    // 4000000000 fits a UINT but not an int, and row times pitch overflows 32 bits, so a bound
    // worked out in that width could let stray rows through. Type 3 is not a DXGI shape type.
    p.shapeInfo = {type, 4000000000u, 4000000000u, 4000000000u, {0, 0}};
    WinNMedia::DrawDupPointer(image.data(), 64, 64, 256, p);  // ASan sees any stray read
    // These sizes are ordinary but do not fit together: a row of 64 needs 8 bytes in monochrome
    // and 256 in colour, the pitch is 2, and 64 such rows take 128 bytes where 16 are held.
    p.shapeInfo = {type, 64, 64, 2, {0, 0}};
    WinNMedia::DrawDupPointer(image.data(), 64, 64, 256, p);
  }
}

TEST_F(DXGIScreenDupTest, ThePointerIsDrawnAtItsPositionOnTheCapturedOutput) {
  compat::vmon::Pointer ptr;
  ptr.visible = true;
  ptr.x = kMonW + 10;  // on B
  ptr.y = 5;
  ptr.type = compat::vmon::kPointerMaskedColor;
  ptr.width = 2;
  ptr.height = 1;
  ptr.pitch = 8;
  ptr.shape = {0x11, 0x22, 0x33, 0x00, 0x44, 0x55, 0x66, 0x00};
  compat::vmon::setPointer(ptr, true);

  DXGIScreenDup dup;
  dup.SetCaptureRect(kMonW, 0, 2 * kMonW, kMonH);
  Shot s = capture(dup);
  ASSERT_EQ(s.hr, S_OK);
  uint32_t v;
  memcpy(&v, s.data + 5 * s.pitch + 10 * 4, 4);
  // The bytes 11 22 33 00 read as 0x00332211 in little-endian order. The mask byte 0 replaces the
  // pixel, and the top byte becomes 0xFF.
  EXPECT_EQ(v, 0xFF332211u);
  memcpy(&v, s.data + 5 * s.pitch + 11 * 4, 4);
  EXPECT_EQ(v, 0xFF665544u);
  dup.Release();

  // Moving off the output hides it; the shape is kept.
  ptr.x = 3;
  compat::vmon::setPointer(ptr, false);
  s = capture(dup);
  ASSERT_EQ(s.hr, S_OK);
  memcpy(&v, s.data + 5 * s.pitch + 10 * 4, 4);
  EXPECT_NE(v, 0xFF332211u);
  dup.Release();
}

}  // namespace
