// The Direct3D 9 renderer over the software device and virtual windows:
// pictures are read back from the windows' framebuffers and compared with
// libyuv's own conversion.

#include <gtest/gtest.h>
#include <libyuv/convert_argb.h>
#include <libyuv/scale_argb.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "compat/src/RenderWindows.h"
#include "compat/src/VirtualDevices.h"
#include "compat/src/WindowData.h"
#include "kzplat/src/Clock.h"
#include "media_engine/src/DeviceProxy/VideoCaptureSink.h"
#include "winnmedia/src/D3D9Renderer.h"
#include "winnmedia/src/D3DPsVideoProcessor.h"
#include "winnmedia/src/DispatcherThread.h"
#include "winnmedia/src/WinNLog.h"
#include "winnmedia/tests/VideoTestSupport.h"

namespace {

struct RendererLogLine {
  int level;
  std::string tag;
  std::string text;
};

std::mutex gRendererLogMutex;
std::vector<RendererLogLine> gRendererLog;

void recordRendererLog(int level, std::string tag, const char* text) {
  std::lock_guard<std::mutex> lock(gRendererLogMutex);
  gRendererLog.push_back({level, std::move(tag), text});
}

size_t rendererLines(const std::string& prefix) {
  std::lock_guard<std::mutex> lock(gRendererLogMutex);
  size_t n = 0;
  for (const RendererLogLine& line : gRendererLog) n += line.tag == "D3D9Renderer" && line.text.rfind(prefix, 0) == 0;
  return n;
}

// Counted error lines: level 0 of the renderer, all but the creation summary.
size_t cappedRendererLines() {
  std::lock_guard<std::mutex> lock(gRendererLogMutex);
  size_t n = 0;
  for (const RendererLogLine& line : gRendererLog) {
    n += line.tag == "D3D9Renderer" && line.level == 0 && line.text.rfind("Failed to create VideoRender", 0) != 0;
  }
  return n;
}

std::vector<uint8_t> solidBgra(int width, int height, uint8_t b, uint8_t g, uint8_t r) {
  std::vector<uint8_t> out(size_t(width) * height * 4);
  for (size_t i = 0; i < out.size(); i += 4) {
    out[i] = b;
    out[i + 1] = g;
    out[i + 2] = r;
    out[i + 3] = 255;
  }
  return out;
}

// An NV12 picture written into a locked surface (rows `pitch` apart, chroma
// after `height` rows).
void writeNv12(const std::vector<uint8_t>& bgra, int width, int height, uint8_t* bits, int pitch) {
  libyuv::ARGBToNV12(bgra.data(), width * 4, bits, pitch, bits + size_t(pitch) * height, pitch, width, height);
}

// libyuv's picture of what the stretch path shows: the NV12 conversion of
// `bgra`, cut to `source` and scaled by nearest pixel to the target size.
std::vector<uint8_t> stretchedReference(const std::vector<uint8_t>& bgra, int width, int height, const RECT& source,
                                        int targetWidth, int targetHeight) {
  std::vector<uint8_t> nv12(size_t(width) * height * 3 / 2);
  writeNv12(bgra, width, height, nv12.data(), width);
  std::vector<uint8_t> argb(size_t(width) * height * 4);
  libyuv::NV12ToARGB(nv12.data(), width, nv12.data() + size_t(width) * height, width, argb.data(), width * 4, width,
                     height);
  std::vector<uint8_t> out(size_t(targetWidth) * targetHeight * 4);
  const uint8_t* from = argb.data() + (size_t(source.top) * width + source.left) * 4;
  libyuv::ARGBScale(from, width * 4, source.right - source.left, source.bottom - source.top, out.data(),
                    targetWidth * 4, targetWidth, targetHeight, libyuv::kFilterNone);
  return out;
}

bool blackAt(const compat::Framebuffer& fb, int x, int y) {
  const uint8_t* p = fb.pixel(x, y);
  return p[0] == 0 && p[1] == 0 && p[2] == 0;
}

KZME::VideoCaptureFrame engineFrame(int kind, int format, void* plane0, int width, int height) {
  KZME::VideoCaptureFrame f;
  f.memoryKind = kind;
  f.format = format;
  f.plane0 = plane0;
  f.width = uint16_t(width);
  f.height = uint16_t(height);
  return f;
}

}  // namespace

class D3D9RendererTest : public ::testing::Test {
 protected:
  void SetUp() override {
    compat::vdev::reset();
    {
      std::lock_guard<std::mutex> lock(gRendererLogMutex);
      gRendererLog.clear();
    }
    WinNMedia::LogCallback = recordRendererLog;
    WinNMedia::D3D9Renderer::ResetLogLinesForTest();
    ASSERT_GT(WinNMedia::PixelShaderFile::Instance().size, 0u) << "the build puts I420ToARGB.cso beside the program";
    clock = std::make_unique<KZPLAT::ManualClock>();
    deviceThread = std::make_unique<WinNMedia::DispatcherThread>("D3DDeviceCreator", true);
    startDevices = compat::vdev::liveSoftwareDevices();
  }
  void TearDown() override {
    renderers.clear();
    for (HWND w : windows) DestroyWindow(w);
    deviceThread.reset();
    clock.reset();
    EXPECT_EQ(compat::vdev::liveSoftwareDevices(), startDevices);
    WinNMedia::LogCallback = WinNMedia::ConsoleLog;
    compat::vdev::reset();
  }

  HWND window(int width, int height) {
    HWND w = compat::vdev::createRenderWindow(width, height);
    windows.push_back(w);
    return w;
  }
  WinNMedia::D3D9Renderer& renderer(HWND w) {
    renderers.push_back(std::make_unique<WinNMedia::D3D9Renderer>(deviceThread.get(), w));
    return *renderers.back();
  }
  static compat::Framebuffer framebuffer(HWND w) {
    compat::Framebuffer fb;
    EXPECT_TRUE(compat::vdev::readFramebuffer(w, &fb));
    return fb;
  }
  // An NV12 decoder surface on the renderer's device manager, holding `bgra`.
  static compat::ComPtr<IDirect3DSurface9> nv12Surface(WinNMedia::D3D9Renderer& r, const std::vector<uint8_t>& bgra,
                                                       int width, int height) {
    compat::ComPtr<IDirect3DSurface9> surface;
    IDirect3DDeviceManager9* manager = r.getDeviceManager();
    EXPECT_NE(manager, nullptr);
    if (!manager) return surface;
    HANDLE handle = nullptr;
    EXPECT_EQ(manager->OpenDeviceHandle(&handle), S_OK);
    compat::ComPtr<IDirectXVideoDecoderService> service;
    EXPECT_EQ(manager->GetVideoService(handle, IID_IDirectXVideoDecoderService,
                                       reinterpret_cast<void**>(service.ReleaseAndGetAddressOf())),
              S_OK);
    manager->CloseDeviceHandle(handle);
    EXPECT_EQ(service->CreateSurface(UINT(width), UINT(height), 0, D3DFMT_NV12, D3DPOOL_DEFAULT, 0,
                                     DXVA2_VideoDecoderRenderTarget, surface.ReleaseAndGetAddressOf(), nullptr),
              S_OK);
    D3DLOCKED_RECT locked{};
    EXPECT_EQ(surface->LockRect(&locked, nullptr, 0), S_OK);
    writeNv12(bgra, width, height, static_cast<uint8_t*>(locked.pBits), locked.Pitch);
    surface->UnlockRect();
    return surface;
  }
  // The target rectangle of the framebuffer against a reference picture of
  // its size.
  static double targetPsnr(const compat::Framebuffer& fb, const RECT& target, const std::vector<uint8_t>& reference) {
    const int w = target.right - target.left;
    return videotest::psnr(fb.pixel(target.left, target.top), fb.width * 4, reference.data(), w * 4, w,
                           target.bottom - target.top);
  }

  std::unique_ptr<KZPLAT::ManualClock> clock;
  std::unique_ptr<WinNMedia::DispatcherThread> deviceThread;
  std::vector<HWND> windows;
  std::vector<std::unique_ptr<WinNMedia::D3D9Renderer>> renderers;
  uint64_t startDevices = 0;
};

// An I420 engine frame: the device is made on the first frame, the back
// buffer follows the window (one reset, logged), and the window shows
// libyuv's conversion. The window carries the renderer's sink until the
// device is released.
TEST_F(D3D9RendererTest, I420MemoryFrameShowsLibyuvConversion) {
  const int w = 640;
  const int h = 360;
  HWND hwnd = window(w, h);
  WinNMedia::D3D9Renderer& r = renderer(hwnd);
  EXPECT_EQ(GetWindowLongPtrW(hwnd, GWLP_USERDATA),
            reinterpret_cast<LONG_PTR>(static_cast<WinNMedia::IHwndMessageSink*>(&r)));

  const std::vector<uint8_t> bars = videotest::colourBars(w, h, 0x1234);
  const videotest::Frame frame = videotest::makeFrame(videotest::kI420, bars, w, h);
  KZME::VideoCaptureFrame f = engineFrame(0, 6, const_cast<uint8_t*>(frame.bytes.data()), w, h);
  f.plane1 = const_cast<uint8_t*>(frame.bytes.data()) + size_t(w) * h;
  f.stride1 = w / 2;
  f.plane2 = const_cast<uint8_t*>(frame.bytes.data()) + size_t(w) * h * 5 / 4;
  f.stride2 = w / 2;
  f.stride0 = w;
  ASSERT_TRUE(static_cast<KZME::IDXVAVideoRender&>(r).render(&f));
  EXPECT_EQ(rendererLines("OnWindowResized, need to reset Swapchain"), 1u);
  EXPECT_TRUE(r.render(&f));
  EXPECT_EQ(rendererLines("OnWindowResized, need to reset Swapchain"), 1u);

  const compat::Framebuffer fb = framebuffer(hwnd);
  const std::vector<uint8_t> reference = videotest::referenceBgra(frame);
  EXPECT_GT(videotest::psnrFlat(fb.bgra.data(), reference.data(), w, h, 1), 35.0);
  EXPECT_TRUE(compat::vdev::writeFramebufferPng(hwnd, videotest::outputDir() + "/d3d9_renderer_i420.png"));

  EXPECT_TRUE(r.releaseDevice());
  EXPECT_EQ(GetWindowLongPtrW(hwnd, GWLP_USERDATA), 0);
}

// Surface frames without rotation are stretched into the back buffer: two
// rows cut at top and bottom (the aspect still counts the whole area), the
// aspect kept with black bars (the single-precision window aspect makes
// 640 x 480 1439 pixels wide).
TEST_F(D3D9RendererTest, SurfaceFramesStretchIntoTheBackBuffer) {
  HWND hwnd = window(1920, 1080);
  WinNMedia::D3D9Renderer& r = renderer(hwnd);
  const struct {
    const char* name;
    int width;
    int height;
    RECT source;
    RECT target;
  } cases[] = {
      {"1088", 1920, 1088, {0, 2, 1920, 1086}, {7, 0, 1912, 1080}},
      {"vga", 640, 480, {0, 2, 640, 478}, {240, 0, 1679, 1080}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Red padding rows that must not show.
    std::vector<uint8_t> picture = videotest::colourBars(c.width, c.height, 7);
    const std::vector<uint8_t> red = solidBgra(1, 1, 0, 0, 255);
    for (int y : {0, 1, c.height - 2, c.height - 1}) {
      for (int x = 0; x < c.width; ++x) std::copy_n(red.data(), 4, &picture[(size_t(y) * c.width + x) * 4]);
    }
    compat::ComPtr<IDirect3DSurface9> surface = nv12Surface(r, picture, c.width, c.height);
    ASSERT_TRUE(surface);
    KZME::VideoCaptureFrame f = engineFrame(1, 8, surface.Get(), 0, 0);
    ASSERT_TRUE(r.render(&f));
    const compat::Framebuffer fb = framebuffer(hwnd);
    const int tw = c.target.right - c.target.left;
    const int th = c.target.bottom - c.target.top;
    EXPECT_GT(targetPsnr(fb, c.target, stretchedReference(picture, c.width, c.height, c.source, tw, th)), 40.0);
    EXPECT_TRUE(blackAt(fb, c.target.left - 1, 540));
    EXPECT_FALSE(blackAt(fb, c.target.left, 540));
    EXPECT_FALSE(blackAt(fb, c.target.right - 1, 10));
    EXPECT_TRUE(blackAt(fb, c.target.right, 540));
    EXPECT_TRUE(compat::vdev::writeFramebufferPng(hwnd, videotest::outputDir() + "/d3d9_renderer_surface_" +
                                                           c.name + ".png"));
  }
}

// A surface frame turned a quarter turn goes through the shader: the
// source's bottom-left marker (blue) is now top-left, its top-left (red)
// top-right, in a portrait picture centred in the window.
TEST_F(D3D9RendererTest, RotatedSurfaceFrameGoesThroughTheShader) {
  HWND hwnd = window(1920, 1080);
  WinNMedia::D3D9Renderer& r = renderer(hwnd);
  compat::ComPtr<IDirect3DSurface9> surface = nv12Surface(r, videotest::colourBars(640, 480, 3), 640, 480);
  ASSERT_TRUE(surface);
  KZME::VideoCaptureFrame f = engineFrame(1, 8, surface.Get(), 640, 480);
  f.rotation = 1;
  ASSERT_TRUE(r.render(&f));
  const compat::Framebuffer fb = framebuffer(hwnd);
  EXPECT_TRUE(compat::vdev::writeFramebufferPng(hwnd, videotest::outputDir() + "/d3d9_renderer_rotated.png"));
  const int left = (1920 - 810) / 2;
  const uint8_t* topLeft = fb.pixel(left + 10, 10);
  const uint8_t* topRight = fb.pixel(left + 800, 10);
  EXPECT_GT(topLeft[0], 200);  // blue
  EXPECT_LT(topLeft[2], 40);
  EXPECT_GT(topRight[2], 200);  // red
  EXPECT_LT(topRight[0], 40);
  EXPECT_TRUE(blackAt(fb, left - 10, 540));
  EXPECT_TRUE(blackAt(fb, left + 820, 540));
}

// Media SDK frames come from the renderer's own allocator (kind 2 written
// to the caller) and are shown cropped to their crop rectangle.
TEST_F(D3D9RendererTest, AllocatorFramesShowTheirCrop) {
  HWND hwnd = window(640, 480);
  WinNMedia::D3D9Renderer& r = renderer(hwnd);
  int kind = 0;
  mfxFrameAllocator* allocator = r.getFrameAllocator(&kind);
  ASSERT_NE(allocator, nullptr);
  EXPECT_EQ(kind, 2);

  mfxFrameAllocRequest request{};
  request.Info.FourCC = MFX_FOURCC_NV12;
  request.Info.Width = 640;
  request.Info.Height = 480;
  request.Type = MFX_MEMTYPE_DXVA2_DECODER_TARGET | MFX_MEMTYPE_FROM_DECODE | MFX_MEMTYPE_EXTERNAL_FRAME;
  request.NumFrameSuggested = 2;
  mfxFrameAllocResponse response{};
  ASSERT_EQ(allocator->Alloc(allocator->pthis, &request, &response), MFX_ERR_NONE);
  const std::vector<uint8_t> bars = videotest::colourBars(640, 480, 9);
  mfxFrameData data{};
  ASSERT_EQ(allocator->Lock(allocator->pthis, response.mids[1], &data), MFX_ERR_NONE);
  writeNv12(bars, 640, 480, data.Y, data.Pitch);
  ASSERT_EQ(allocator->Unlock(allocator->pthis, response.mids[1], &data), MFX_ERR_NONE);

  mfxFrameSurface1 surface{};
  surface.Data.MemId = response.mids[1];
  surface.Info = request.Info;
  surface.Info.CropX = 64;
  surface.Info.CropY = 48;
  surface.Info.CropW = 320;
  surface.Info.CropH = 240;
  surface.Info.AspectRatioW = 1;
  surface.Info.AspectRatioH = 1;
  KZME::VideoCaptureFrame f = engineFrame(2, 8, &surface, 0, 0);
  ASSERT_TRUE(r.render(&f));
  const compat::Framebuffer fb = framebuffer(hwnd);
  const RECT target{0, 0, 639, 480};
  EXPECT_GT(targetPsnr(fb, target, stretchedReference(bars, 640, 480, RECT{64, 50, 384, 286}, 639, 480)), 40.0);
  EXPECT_TRUE(compat::vdev::writeFramebufferPng(hwnd, videotest::outputDir() + "/d3d9_renderer_crop.png"));
  EXPECT_EQ(allocator->Free(allocator->pthis, &response), MFX_ERR_NONE);
}

// With a device, only I420 memory frames are converted from engine frames;
// kinds other than 0, 1, 2 are not drawn.
TEST_F(D3D9RendererTest, EngineFramesOtherThanI420AreNotDrawn) {
  HWND hwnd = window(64, 64);
  WinNMedia::D3D9Renderer& r = renderer(hwnd);
  std::vector<uint8_t> nv12(64 * 64 * 3 / 2, 128);
  KZME::VideoCaptureFrame f = engineFrame(0, 8, nv12.data(), 64, 64);
  EXPECT_FALSE(r.render(&f));
  ASSERT_NE(r.getDeviceManager(), nullptr);
  f = engineFrame(4, 6, nv12.data(), 64, 64);
  EXPECT_FALSE(r.render(&f));
  EXPECT_FALSE(r.render(nullptr));
}

// A failed creation leaves GDI drawing; creation is retried only 10 s after
// the failure; fills without a device are black whatever the colour.
TEST_F(D3D9RendererTest, FailedCreationDrawsThroughGdiAndRetriesAfterTenSeconds) {
  const int w = 320;
  const int h = 240;
  HWND hwnd = window(w, h);
  WinNMedia::D3D9Renderer& r = renderer(hwnd);
  compat::vdev::setFault("IDirect3D9Ex::CreateDeviceEx", D3DERR_NOTAVAILABLE, -1);
  const std::vector<uint8_t> bars = videotest::colourBars(w, h, 5);
  const videotest::Frame frame = videotest::makeFrame(videotest::kI420, bars, w, h);
  KZME::VideoCaptureFrame f = engineFrame(0, 6, const_cast<uint8_t*>(frame.bytes.data()), w, h);
  // Chroma planes handed on to the drawer, not taken from after plane 0.
  std::vector<uint8_t> u(frame.bytes.begin() + w * h, frame.bytes.begin() + w * h * 5 / 4);
  std::vector<uint8_t> v(frame.bytes.begin() + w * h * 5 / 4, frame.bytes.end());
  f.plane1 = u.data();
  f.stride1 = w / 2;
  f.plane2 = v.data();
  f.stride2 = w / 2;
  f.stride0 = w;
  ASSERT_TRUE(r.render(&f));
  EXPECT_EQ(compat::vdev::faultHits("IDirect3D9Ex::CreateDeviceEx"), 1u);
  EXPECT_EQ(framebuffer(hwnd).bgra, videotest::referenceBgra(frame));
  EXPECT_EQ(r.getDeviceManager(), nullptr);

  clock->advanceMs(9999);
  EXPECT_TRUE(r.render(&f));
  EXPECT_EQ(compat::vdev::faultHits("IDirect3D9Ex::CreateDeviceEx"), 1u);
  clock->advanceMs(1);
  EXPECT_TRUE(r.render(&f));
  EXPECT_EQ(compat::vdev::faultHits("IDirect3D9Ex::CreateDeviceEx"), 2u);
  EXPECT_EQ(rendererLines("Failed to create VideoRender hr=8876086a"), 2u);

  r.fillColor(255, 0, 0);
  const compat::Framebuffer fb = framebuffer(hwnd);
  EXPECT_TRUE(std::all_of(fb.bgra.begin(), fb.bgra.end(), [](uint8_t b) { return b == 0 || b == 255; }));
  EXPECT_TRUE(blackAt(fb, w / 2, h / 2));

  // The window's owner repaints the last GDI picture through the sink.
  auto* sink = reinterpret_cast<WinNMedia::IHwndMessageSink*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  ASSERT_EQ(sink, static_cast<WinNMedia::IHwndMessageSink*>(&r));
  sink->onWindowMessage(hwnd, 0, 0);
  EXPECT_EQ(framebuffer(hwnd).bgra, videotest::referenceBgra(frame));

  // With a device, fills take the colour.
  compat::vdev::clearFaults();
  clock->advanceMs(10000);
  r.fillColor(255, 0, 0);
  const compat::Framebuffer filled = framebuffer(hwnd);
  EXPECT_EQ(filled.pixel(w / 2, h / 2)[2], 255);
  EXPECT_EQ(filled.pixel(w / 2, h / 2)[1], 0);
}

// Each step of creation that fails logs its own line and leaves what was
// made before; a device without a swap chain fails every frame until reset.
TEST_F(D3D9RendererTest, EachCreationStepFailsWithItsLine) {
  const struct {
    const char* site;
    const char* line;
  } steps[] = {
      {"Direct3DCreate9Ex", "Create, Direct3DCreate9Ex hr = 80004005"},
      {"IDirect3D9Ex::GetAdapterDisplayMode", "Create, GetAdapterDisplayMode hr = 80004005"},
      {"IDirect3D9Ex::GetDeviceCaps", "Create, pD3DEx_->GetDeviceCaps hr = 80004005"},
      {"IDirect3D9Ex::CreateDeviceEx", "Create, pD3DEx_->CreateDeviceEx hr = 80004005"},
      {"IDirect3DDevice9::GetSwapChain", "Create, pDevice_->GetSwapChain hr = 80004005"},
      {"DXVA2CreateDirect3DDeviceManager9", "Create, DXVA2CreateDirect3DDeviceManager9 hr = 80004005"},
      {"IDirect3DDeviceManager9::ResetDevice", "Create, pD3DDevManager_->ResetDevice hr = 80004005"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.site);
    HWND hwnd = window(64, 64);
    WinNMedia::D3D9Renderer& r = renderer(hwnd);
    compat::vdev::setFault(step.site, E_FAIL, 1);
    EXPECT_EQ(r.getFrameAllocator(nullptr), nullptr);
    EXPECT_EQ(rendererLines(step.line), 1u);
    EXPECT_EQ(rendererLines("Failed to create VideoRender hr=80004005"), 1u);
    {
      std::lock_guard<std::mutex> lock(gRendererLogMutex);
      gRendererLog.clear();
    }
    std::vector<uint8_t> i420(64 * 64 * 3 / 2, 128);
    KZME::VideoCaptureFrame f = engineFrame(0, 6, i420.data(), 64, 64);
    const bool swapChainMissing = std::string(step.site) == "IDirect3DDevice9::GetSwapChain";
    // Past the swap chain the device stays and frames fail; before it, GDI.
    const bool deviceKept = swapChainMissing || std::string(step.site).find("Manager") != std::string::npos ||
                            std::string(step.site).find("DXVA2") == 0;
    EXPECT_EQ(r.render(&f), !deviceKept);
    if (swapChainMissing) {
      WinNMedia::VideoFrameRecord record;
      record.pixelFormat = videotest::kI420;
      record.plane0 = i420.data();
      record.width = 64;
      record.height = 64;
      EXPECT_EQ(r.RenderFrame(record), E_OUTOFMEMORY);
    }
    // Creation is not retried within 10 s of a failure, not even by a reset.
    EXPECT_FALSE(r.resetDevice());
    clock->advanceMs(10000);
    EXPECT_TRUE(r.resetDevice());
    EXPECT_TRUE(r.render(&f));
  }
}

// The back buffer follows the window within 5760 x 3240.
TEST_F(D3D9RendererTest, BackBufferFollowsValidWindowSizes) {
  HWND hwnd = window(320, 240);
  WinNMedia::D3D9Renderer& r = renderer(hwnd);
  std::vector<uint8_t> i420(64 * 64 * 3 / 2, 128);
  KZME::VideoCaptureFrame f = engineFrame(0, 6, i420.data(), 64, 64);
  ASSERT_TRUE(r.render(&f));
  const size_t resets = rendererLines("OnWindowResized, need to reset Swapchain");
  ASSERT_TRUE(compat::vdev::resizeRenderWindow(hwnd, 6000, 2000));
  ASSERT_TRUE(r.render(&f));
  EXPECT_EQ(rendererLines("OnWindowResized, need to reset Swapchain"), resets);
  ASSERT_TRUE(compat::vdev::resizeRenderWindow(hwnd, 1920, 1080));
  // A failed reset is logged with the size it asked for, which counts as the
  // back buffer's from then on: the next size change tries again.
  compat::vdev::setFault("IDirect3DDevice9Ex::ResetEx", E_FAIL, 1);
  ASSERT_TRUE(r.render(&f));
  EXPECT_EQ(rendererLines("Reset, pDevice_->ResetEx hr = 80004005, backBufferW=1920, backBufferH=1080"), 1u);
  ASSERT_TRUE(compat::vdev::resizeRenderWindow(hwnd, 1280, 720));
  ASSERT_TRUE(r.render(&f));
  ASSERT_TRUE(compat::vdev::resizeRenderWindow(hwnd, 1920, 1080));
  ASSERT_TRUE(r.render(&f));
  EXPECT_EQ(rendererLines("OnWindowResized, need to reset Swapchain"), resets + 3);
  // The whole 1920 x 1080 window now shows the picture, scaled.
  const compat::Framebuffer fb = framebuffer(hwnd);
  EXPECT_FALSE(blackAt(fb, 960, 540));
  EXPECT_FALSE(blackAt(fb, 560, 20));
}

// An icon image is copied at construction and uploaded by each creation; a
// failure there ends creation, keeping the device without an allocator.
TEST_F(D3D9RendererTest, IconTextureFailureEndsCreation) {
  std::vector<uint8_t> icon = solidBgra(8, 4, 1, 2, 3);
  WinNMedia::RendererIcon image{icon.data(), 8, 4};
  HWND hwnd = window(64, 64);
  renderers.push_back(std::make_unique<WinNMedia::D3D9Renderer>(deviceThread.get(), hwnd, &image));
  WinNMedia::D3D9Renderer& r = *renderers.back();
  icon.assign(icon.size(), 0);  // the renderer holds its own copy
  ASSERT_NE(r.getFrameAllocator(nullptr), nullptr);
  ASSERT_TRUE(r.releaseDevice());
  compat::vdev::setFault("IDirect3DDevice9::CreateTexture", E_OUTOFMEMORY, 1);
  EXPECT_EQ(r.getFrameAllocator(nullptr), nullptr);
  EXPECT_EQ(rendererLines("Failed to create VideoRender hr=8007000e"), 1u);
  std::vector<uint8_t> i420(64 * 64 * 3 / 2, 128);
  KZME::VideoCaptureFrame f = engineFrame(0, 6, i420.data(), 64, 64);
  EXPECT_TRUE(r.render(&f));
}

// checkDevice keeps the device for every state but loss, hang, removal and a
// driver failure, which release it; the next call makes a new one.
TEST_F(D3D9RendererTest, CheckDeviceReleasesOnlyBrokenDevices) {
  const struct {
    HRESULT state;
    bool kept;
  } cases[] = {
      {S_OK, true},
      {S_PRESENT_OCCLUDED, true},
      {D3DERR_DEVICENOTRESET, true},
      {D3DERR_DEVICELOST, false},
      {D3DERR_DEVICEHUNG, false},
      {D3DERR_DEVICEREMOVED, false},
      {D3DERR_DRIVERINTERNALERROR, false},
  };
  HWND hwnd = window(64, 64);
  WinNMedia::D3D9Renderer& r = renderer(hwnd);
  EXPECT_FALSE(r.checkDevice());  // no device yet
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    compat::vdev::setDeviceState(S_OK);
    IDirect3DDeviceManager9* before = r.getDeviceManager();
    ASSERT_NE(before, nullptr);
    compat::vdev::setDeviceState(c.state);
    EXPECT_EQ(r.checkDevice(), c.kept);
    EXPECT_EQ(GetWindowLongPtrW(hwnd, GWLP_USERDATA) != 0, c.kept);
    IDirect3DDeviceManager9* after = r.getDeviceManager();
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(after == before, c.kept);
  }
}

TEST_F(D3D9RendererTest, HardwareCodecsOnlyOnIntelAdapters) {
  HWND hwnd = window(16, 16);
  WinNMedia::D3D9Renderer& r = renderer(hwnd);
  EXPECT_FALSE(r.isHardwareCodecSupported(1));
  EXPECT_FALSE(r.isHardwareCodecSupported(2));
  compat::vdev::setAdapterVendorId(0x8086);
  EXPECT_TRUE(r.isHardwareCodecSupported(1));
  EXPECT_FALSE(r.isHardwareCodecSupported(2));
  EXPECT_FALSE(r.isHardwareCodecSupported(0));
  compat::vdev::setFault("Direct3DCreate9Ex", E_FAIL, 1);
  EXPECT_FALSE(r.isHardwareCodecSupported(1));
}

// Error lines are capped at 100 per process; the creation summary is not.
TEST_F(D3D9RendererTest, HundredAndFirstErrorLineIsDropped) {
  HWND hwnd = window(16, 16);
  WinNMedia::D3D9Renderer& r = renderer(hwnd);
  compat::vdev::setFault("IDirect3D9Ex::CreateDeviceEx", E_FAIL, -1);
  for (int i = 0; i < 101; ++i) {
    r.fillColor(0, 0, 0);
    clock->advanceMs(10000);
  }
  EXPECT_EQ(rendererLines("Create, pD3DEx_->CreateDeviceEx hr = 80004005"), 100u);
  EXPECT_EQ(rendererLines("Failed to create VideoRender hr=80004005"), 101u);
}

// Renderers on several threads share the error-line cap: exactly 100 lines
// go out, with no race on the count.
TEST_F(D3D9RendererTest, ErrorLineCapHoldsAcrossThreads) {
  constexpr int kThreads = 4;
  std::vector<WinNMedia::D3D9Renderer*> drawing;
  for (int i = 0; i < kThreads; ++i) {
    drawing.push_back(&renderer(window(64, 64)));
    ASSERT_NE(drawing.back()->getDeviceManager(), nullptr);
  }
  {
    std::lock_guard<std::mutex> lock(gRendererLogMutex);
    gRendererLog.clear();
  }
  WinNMedia::D3D9Renderer::ResetLogLinesForTest();
  // Each frame of a new size re-initialises the processor, which fails: two
  // error lines a frame.
  compat::vdev::setFault("IDirect3DDevice9::CreatePixelShader", E_FAIL, -1);
  std::vector<uint8_t> i420(64 * 64 * 3 / 2, 128);
  std::vector<std::thread> threads;
  std::atomic<int> started{0};
  for (WinNMedia::D3D9Renderer* r : drawing) {
    threads.emplace_back([r, &i420, &started] {
      // All draw at once, so that the cap is reached by several threads.
      started.fetch_add(1);
      while (started.load() < kThreads) std::this_thread::yield();
      for (int i = 0; i < 50; ++i) {
        WinNMedia::VideoFrameRecord record;
        record.pixelFormat = videotest::kI420;
        record.plane0 = i420.data();
        record.width = 32 + 2 * (i % 2);
        record.height = 32;
        r->RenderFrame(record);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(cappedRendererLines(), 100u);
}

// A decoder's frames from a lent allocator stay usable after the device is
// reset or released: the renderer keeps what it lent until it goes.
TEST_F(D3D9RendererTest, LentAllocatorOutlivesDeviceResets) {
  HWND hwnd = window(64, 64);
  WinNMedia::D3D9Renderer& r = renderer(hwnd);
  mfxFrameAllocator* allocator = r.getFrameAllocator(nullptr);
  ASSERT_NE(allocator, nullptr);
  IDirect3DDeviceManager9* manager = r.getDeviceManager();
  mfxFrameAllocRequest request{};
  request.Info.FourCC = MFX_FOURCC_NV12;
  request.Info.Width = 64;
  request.Info.Height = 64;
  request.Type = MFX_MEMTYPE_DXVA2_DECODER_TARGET | MFX_MEMTYPE_FROM_DECODE | MFX_MEMTYPE_EXTERNAL_FRAME;
  request.NumFrameSuggested = 3;
  mfxFrameAllocResponse response{};
  ASSERT_EQ(allocator->Alloc(allocator->pthis, &request, &response), MFX_ERR_NONE);

  ASSERT_TRUE(r.resetDevice());
  EXPECT_NE(r.getFrameAllocator(nullptr), allocator);
  ASSERT_TRUE(r.releaseDevice());

  mfxFrameData data{};
  ASSERT_EQ(allocator->Lock(allocator->pthis, response.mids[2], &data), MFX_ERR_NONE);
  data.Y[0] = 42;
  EXPECT_EQ(allocator->Unlock(allocator->pthis, response.mids[2], &data), MFX_ERR_NONE);
  HANDLE handle = nullptr;
  EXPECT_EQ(manager->OpenDeviceHandle(&handle), S_OK);
  EXPECT_EQ(manager->CloseDeviceHandle(handle), S_OK);
  EXPECT_EQ(allocator->Free(allocator->pthis, &response), MFX_ERR_NONE);
}
