#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "compat/src/Gdi.h"
#include "compat/src/RenderWindows.h"
#include "compat/src/VirtualAppWindows.h"
#include "compat/src/VirtualDevices.h"

namespace {

// A window that paints itself: a red 2-pixel inside frame over white, and a
// count of its WM_PAINTs.
int paintCount = 0;

LRESULT paintingProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message != WM_PAINT) return DefWindowProcW(hwnd, message, wParam, lParam);
  ++paintCount;
  PAINTSTRUCT paint{};
  HDC dc = BeginPaint(hwnd, &paint);
  HPEN pen = CreatePen(PS_INSIDEFRAME, 2, RGB(255, 0, 0));
  HGDIOBJ oldPen = SelectObject(dc, pen);
  HGDIOBJ oldBrush = SelectObject(dc, GetStockObject(WHITE_BRUSH));
  Rectangle(dc, paint.rcPaint.left, paint.rcPaint.top, paint.rcPaint.right, paint.rcPaint.bottom);
  SelectObject(dc, oldBrush);
  SelectObject(dc, oldPen);
  DeleteObject(pen);
  EndPaint(hwnd, &paint);
  return 0;
}

void pumpPaintMessages() {
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
}

uint32_t framebufferPixel(const compat::Framebuffer& fb, int x, int y) {
  uint32_t v;
  std::memcpy(&v, fb.pixel(x, y), 4);
  return v;
}

// Frame pixels read as 0x00RRGGBB (alpha 0), as GDI writes them.
constexpr uint32_t kPaintRed = 0x00FF0000u;
constexpr uint32_t kPaintWhite = 0x00FFFFFFu;
constexpr uint32_t kPaintBlue = 0x000000FFu;

}  // namespace

class PaintingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    compat::vdev::reset();
    paintCount = 0;
  }
  void TearDown() override {
    pumpPaintMessages();  // the test thread's queue outlives the test
    compat::vdev::reset();
  }

  static HWND paintingWindow(int width, int height) {
    static const ATOM atom = [] {
      WNDCLASSEXW windowClass{};
      windowClass.cbSize = sizeof windowClass;
      windowClass.lpfnWndProc = paintingProc;
      windowClass.lpszClassName = L"compat.PaintingTest";
      return RegisterClassExW(&windowClass);
    }();
    return CreateWindowExW(0, MAKEINTATOM(atom), L"painting", WS_POPUP, 0, 0, width, height, nullptr, nullptr,
                           nullptr, nullptr);
  }

  // Each row of the framebuffer as a string: R frame, W white, . other.
  static std::vector<std::string> picture(HWND hwnd) {
    compat::Framebuffer fb;
    EXPECT_TRUE(compat::vdev::readFramebuffer(hwnd, &fb));
    std::vector<std::string> rows;
    for (int y = 0; y < fb.height; ++y) {
      std::string row;
      for (int x = 0; x < fb.width; ++x) {
        const uint32_t v = framebufferPixel(fb, x, y);
        row += v == kPaintRed ? 'R' : v == kPaintWhite ? 'W' : v == kPaintBlue ? 'B' : '.';
      }
      rows.push_back(row);
    }
    return rows;
  }
};

// Inside-frame pens stay within the rectangle, solid ones straddle its edge,
// the brush fills what the outline leaves, and all of it is clipped to the
// target.
TEST_F(PaintingTest, RectanglesOutlineWithThePenAndFillWithTheBrush) {
  HWND hwnd = compat::vdev::createRenderWindow(8, 6);
  const int before = compat::vdev::gdiObjectCount();
  HDC dc = GetDC(hwnd);
  HPEN inside = CreatePen(PS_INSIDEFRAME, 2, RGB(255, 0, 0));
  HPEN solid = CreatePen(PS_SOLID, 3, RGB(0, 0, 255));
  ASSERT_NE(inside, nullptr);
  EXPECT_EQ(CreatePen(42, 1, 0), nullptr);

  HGDIOBJ oldPen = SelectObject(dc, inside);
  EXPECT_EQ(oldPen, GetStockObject(BLACK_PEN));
  EXPECT_EQ(SelectObject(dc, GetStockObject(WHITE_BRUSH)), GetStockObject(WHITE_BRUSH));
  ASSERT_TRUE(Rectangle(dc, 1, 1, 7, 6));
  EXPECT_EQ(picture(hwnd), (std::vector<std::string>{"........",  //
                                                     ".RRRRRR.",  //
                                                     ".RRRRRR.",  //
                                                     ".RRWWRR.",  //
                                                     ".RRRRRR.",  //
                                                     ".RRRRRR."}));
  // A 3-pixel solid pen reaches one pixel beyond the edge (row 1 for a top of
  // 2); off the target it is clipped; the null brush leaves the inside.
  SelectObject(dc, solid);
  SelectObject(dc, GetStockObject(NULL_BRUSH));
  ASSERT_TRUE(Rectangle(dc, -3, 2, 2, 9));
  EXPECT_EQ(picture(hwnd), (std::vector<std::string>{"........",  //
                                                     "BBBRRRR.",  //
                                                     "BBBRRRR.",  //
                                                     "BBBWWRR.",  //
                                                     "BBBRRRR.",  //
                                                     "BBBRRRR."}));

  EXPECT_FALSE(DeleteObject(solid));  // still selected
  SelectObject(dc, oldPen);
  EXPECT_TRUE(DeleteObject(solid));
  EXPECT_TRUE(DeleteObject(inside));
  ReleaseDC(hwnd, dc);
  EXPECT_EQ(compat::vdev::gdiObjectCount(), before);
  EXPECT_FALSE(Rectangle(dc, 0, 0, 1, 1));
}

// Invalidation posts one WM_PAINT however often it comes; UpdateWindow
// paints at once and only a marked window; SetWindowPos resizes the
// framebuffer, which then paints again through the message loop.
TEST_F(PaintingTest, InvalidWindowsPaintOnceThroughTheirQueue) {
  HWND hwnd = paintingWindow(4, 4);
  ASSERT_NE(hwnd, nullptr);
  EXPECT_TRUE(InvalidateRect(hwnd, nullptr, TRUE));
  EXPECT_TRUE(InvalidateRect(hwnd, nullptr, TRUE));
  pumpPaintMessages();
  EXPECT_EQ(paintCount, 1);
  EXPECT_TRUE(UpdateWindow(hwnd));  // nothing marked
  EXPECT_EQ(paintCount, 1);
  InvalidateRect(hwnd, nullptr, TRUE);
  UpdateWindow(hwnd);
  EXPECT_EQ(paintCount, 2);
  EXPECT_EQ(picture(hwnd), (std::vector<std::string>{"RRRR", "RRRR", "RRRR", "RRRR"}));
  pumpPaintMessages();  // the posted one still arrives and paints again, harmlessly
  EXPECT_EQ(paintCount, 3);

  ASSERT_TRUE(SetWindowPos(hwnd, HWND_TOPMOST, 10, 20, 6, 5, SWP_NOACTIVATE | SWP_SHOWWINDOW));
  EXPECT_EQ(picture(hwnd), (std::vector<std::string>{"......", "......", "......", "......", "......"}));
  pumpPaintMessages();
  EXPECT_EQ(picture(hwnd), (std::vector<std::string>{"RRRRRR", "RRRRRR", "RRWWRR", "RRRRRR", "RRRRRR"}));
  compat::vwin::Placement placed;
  ASSERT_TRUE(compat::vwin::placementOf(hwnd, &placed));
  EXPECT_EQ((std::vector<LONG>{placed.rect.left, placed.rect.top, placed.rect.right, placed.rect.bottom}),
            (std::vector<LONG>{10, 20, 16, 25}));
  EXPECT_EQ(placed.insertAfter, HWND_TOPMOST);
  EXPECT_TRUE(placed.shown);
  // Moving without a new size repaints nothing.
  const int painted = paintCount;
  ASSERT_TRUE(SetWindowPos(hwnd, hwnd, 30, 40, 6, 5, SWP_NOZORDER | SWP_SHOWWINDOW));
  pumpPaintMessages();
  EXPECT_EQ(paintCount, painted);
  ASSERT_TRUE(compat::vwin::placementOf(hwnd, &placed));
  EXPECT_EQ(placed.rect.left, 30);
  EXPECT_EQ(placed.insertAfter, HWND_TOPMOST);
  EXPECT_EQ(placed.moves, 2);

  DestroyWindow(hwnd);
  EXPECT_FALSE(InvalidateRect(hwnd, nullptr, TRUE));
  EXPECT_FALSE(UpdateWindow(hwnd));
  PAINTSTRUCT paint{};
  EXPECT_EQ(BeginPaint(hwnd, &paint), nullptr);
}

TEST_F(PaintingTest, LayeredAttributesOfOwnWindowsReadBack) {
  HWND hwnd = paintingWindow(4, 4);
  COLORREF key = 1;
  BYTE alpha = 1;
  DWORD flags = 1;
  EXPECT_FALSE(GetLayeredWindowAttributes(hwnd, &key, &alpha, &flags));
  ASSERT_TRUE(SetLayeredWindowAttributes(hwnd, RGB(255, 255, 255), 0, LWA_COLORKEY));
  ASSERT_TRUE(GetLayeredWindowAttributes(hwnd, &key, &alpha, &flags));
  EXPECT_EQ(key, 0x00FFFFFFu);
  EXPECT_EQ(alpha, 0);
  EXPECT_EQ(flags, LWA_COLORKEY);

  compat::vwin::AppWindow other;
  other.id = "other";
  other.rect = RECT{0, 0, 10, 10};
  ASSERT_TRUE(compat::vwin::addWindow(other));
  HWND app = compat::vwin::handleOf("other");
  EXPECT_FALSE(SetLayeredWindowAttributes(app, 0, 0, LWA_ALPHA));
  EXPECT_FALSE(SetWindowPos(app, nullptr, 0, 0, 1, 1, 0));

  DestroyWindow(hwnd);
  SetLayeredWindowAttributes(paintingWindow(1, 1), 0, 0, 0);  // forgets the destroyed one
  EXPECT_FALSE(compat::vwin::placementOf(hwnd, nullptr));
}
