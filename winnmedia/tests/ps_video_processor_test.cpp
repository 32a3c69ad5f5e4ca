/*
 * Checks a Direct3D 9 video processor against a software device, by reading back what it created,
 * bound and drew. A typical test makes a device, calls Init with a picture size and format, draws
 * one frame between BeginScene and EndScene, then looks at the device statistics, the quad in
 * stream 0 or the back buffer. Expected pictures come from libyuv, ffmpeg or the source picture
 * itself. The log callback, the count of logged lines and the loaded shader file belong to the
 * whole process, so the fixture sets them before a test and puts the callback and shader back
 * afterwards.
 */
#include <gtest/gtest.h>
#include <libyuv/convert.h>
#include <libyuv/planar_functions.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "compat/src/PngWriter.h"
#include "compat/src/VirtualDevices.h"
#include "kzplat/tests/TestSupport.h"
#include "winnmedia/src/CpuFeatures.h"
#include "winnmedia/src/D3DPsVideoProcessor.h"
#include "winnmedia/src/VideoRows.h"
#include "winnmedia/src/WinNLog.h"
#include "winnmedia/tests/VideoTestSupport.h"

namespace {

// One captured log call. The tests expect level 0 for a failed texture creation and level 2 for
// the notes about the YUY2 fall-back.
struct PsLoggedLine {
  int level;
  std::string tag;
  std::string text;
};
std::vector<PsLoggedLine> psLoggedLines;
// Guards psLoggedLines, because LineCapHoldsAcrossThreads has two threads logging at once.
std::mutex psLoggedLinesLock;

// Stands in for the console logger. The text is copied into a std::string, so an entry stays valid
// whatever the caller does with its buffer afterwards.
void recordPsLine(int level, std::string tag, const char* text) {
  std::lock_guard<std::mutex> lock(psLoggedLinesLock);
  psLoggedLines.push_back({level, tag, text});
}

// Mirrors the vertex layout byte for byte, because quad() copies the buffer straight into it: four
// floats, a 32-bit colour and two floats make 16 + 4 + 8 = 28 bytes, the stride that quad()
// checks. Reordering or adding a field breaks every geometry check.
struct PsTestVertex {
  float x, y, z, rhw;
  uint32_t diffuse;
  float u, v;
};

// The value-initialised area leaves both fract parts at 0, so the offsets are whole pixels. They
// are narrowed to short and must fit in 16 bits.
MFVideoArea videoArea(int x, int y, int width, int height) {
  MFVideoArea a{};
  a.OffsetX.value = static_cast<short>(x);
  a.OffsetY.value = static_cast<short>(y);
  a.Area.cx = width;
  a.Area.cy = height;
  return a;
}

// The back buffer as one BGRA block (rows width * 4 bytes).
std::vector<uint8_t> readBackBuffer(IDirect3DDevice9Ex* device, int* width = nullptr, int* height = nullptr) {
  compat::ComPtr<IDirect3DSurface9> surface;
  EXPECT_EQ(S_OK, device->GetBackBuffer(0, 0, D3DBACKBUFFER_TYPE_MONO, surface.ReleaseAndGetAddressOf()));
  D3DSURFACE_DESC desc{};
  surface->GetDesc(&desc);
  D3DLOCKED_RECT locked{};
  EXPECT_EQ(S_OK, surface->LockRect(&locked, nullptr, 0));
  std::vector<uint8_t> out(size_t(desc.Width) * desc.Height * 4);
  // Rows are copied one at a time because the surface's Pitch may be larger than width * 4; the
  // result has no padding, so callers can index it as (y * width + x) * 4.
  for (UINT y = 0; y < desc.Height; ++y) {
    std::memcpy(&out[size_t(y) * desc.Width * 4], static_cast<uint8_t*>(locked.pBits) + size_t(y) * locked.Pitch,
                desc.Width * 4);
  }
  surface->UnlockRect();
  if (width) *width = int(desc.Width);
  if (height) *height = int(desc.Height);
  return out;
}

}  // namespace

// Gives each test a fresh set of virtual devices, an empty log and a loaded shader, with helpers
// to make a device and to inspect it after a draw.
class PsVideoProcessorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    compat::vdev::reset();
    psLoggedLines.clear();
    WinNMedia::LogCallback = recordPsLine;
    // The limit on logged lines counts for the whole process, so without this reset the lines of
    // earlier tests would use up the allowance of later ones.
    WinNMedia::D3DPsVideoProcessor::ResetLogLinesForTest();
    // A fatal failure here keeps the test body from running, so a missing shader is reported once
    // by its cause and not as a string of failed draws.
    ASSERT_GT(WinNMedia::PixelShaderFile::Instance().size, 0u) << "the build puts I420ToARGB.cso beside the program";
  }
  void TearDown() override {
    WinNMedia::LogCallback = WinNMedia::ConsoleLog;
    // WithoutTheShaderFileMemoryFramesFail replaces the shared shader instance with a missing file
    // and then a bogus one; loading the default path again keeps that from reaching the next test.
    WinNMedia::PixelShaderFile::Instance().Load(WinNMedia::PixelShaderFile::DefaultPath());
    compat::vdev::reset();
  }

  // Passing false for yuy2 makes the device refuse YUY2 textures, which sends the processor down
  // its path with three L8 planes.
  compat::ComPtr<IDirect3DDevice9Ex> device(UINT width, UINT height, bool yuy2 = true) {
    compat::vdev::SoftwareDeviceOptions options;
    options.backBufferWidth = width;
    options.backBufferHeight = height;
    options.yuy2Textures = yuy2;
    compat::ComPtr<IDirect3DDevice9Ex> made;
    EXPECT_EQ(S_OK, compat::vdev::createSoftwareDevice(options, made.ReleaseAndGetAddressOf()));
    return made;
  }

  // Returns a snapshot by value, so counts taken before and after a draw can be compared.
  static compat::vdev::SoftwareDeviceStats stats(IDirect3DDevice9Ex* d) {
    compat::vdev::SoftwareDeviceStats s;
    EXPECT_TRUE(compat::vdev::softwareDeviceStats(d, &s));
    return s;
  }

  // The quad bound to stream 0 by the last draw.
  static std::array<PsTestVertex, 4> quad(IDirect3DDevice9Ex* d) {
    // GetStreamSource hands out a counted reference, which the ComPtr releases.
    compat::ComPtr<IDirect3DVertexBuffer9> buffer;
    UINT offset = 0;
    UINT stride = 0;
    EXPECT_EQ(S_OK, d->GetStreamSource(0, buffer.ReleaseAndGetAddressOf(), &offset, &stride));
    std::array<PsTestVertex, 4> out{};
    EXPECT_EQ(28u, stride);
    void* bytes = nullptr;
    // On failure the quad stays all zero. The geometry test then fails on rhw, which it expects to
    // be 1, instead of reading through a null pointer.
    if (!buffer || FAILED(buffer->Lock(0, 0, &bytes, 0))) return out;
    std::memcpy(out.data(), bytes, sizeof out);
    buffer->Unlock();
    return out;
  }

  // Passes one contiguous block with zero strides and null chroma pointers, so the processor has
  // to work out the plane positions from the format and size given to Init. The result is returned
  // rather than checked, because several tests expect a failure.
  static HRESULT drawFrame(WinNMedia::D3DPsVideoProcessor& p, IDirect3DDevice9Ex* d, const uint8_t* plane0, bool mirror,
                           UINT num, UINT den, const MFVideoArea& a, int rotation) {
    d->BeginScene();
    const HRESULT hr = p.DrawVideo(plane0, 0, nullptr, 0, nullptr, 0, mirror, num, den, a, rotation);
    d->EndScene();
    return hr;
  }
};

TEST_F(PsVideoProcessorTest, InitMakesTheTexturesOfEachFormat) {
  using Record = compat::vdev::SoftwareTextureRecord;
  // The textures are listed in the order of creation, since the test compares them with the
  // device's record by index. Chroma sizes round down: 1281 x 721 gives 640 x 360. When YUY2
  // textures are refused, the list holds the same three L8 planes as I420, and a surface format
  // creates no texture in Init.
  struct Case {
    const char* what;
    DWORD format;
    UINT width, height;
    bool yuy2;
    std::vector<Record> textures;
    int infoLines;
  } cases[] = {
      {"I420",
       videotest::kI420,
       1280,
       720,
       true,
       {{D3DFMT_L8, 1280, 720, D3DUSAGE_DYNAMIC},
        {D3DFMT_L8, 640, 360, D3DUSAGE_DYNAMIC},
        {D3DFMT_L8, 640, 360, D3DUSAGE_DYNAMIC}},
       0},
      {"I420 odd",
       videotest::kI420,
       1281,
       721,
       true,
       {{D3DFMT_L8, 1281, 721, D3DUSAGE_DYNAMIC},
        {D3DFMT_L8, 640, 360, D3DUSAGE_DYNAMIC},
        {D3DFMT_L8, 640, 360, D3DUSAGE_DYNAMIC}},
       0},
      {"RGB24", videotest::kRGB24, 1280, 720, true, {{D3DFMT_X8R8G8B8, 1280, 720, D3DUSAGE_DYNAMIC}}, 0},
      {"YUY2", videotest::kYUY2, 1280, 720, true, {{D3DFMT_YUY2, 1280, 720, D3DUSAGE_DYNAMIC}}, 0},
      {"YUY2 refused",
       videotest::kYUY2,
       1280,
       720,
       false,
       {{D3DFMT_L8, 1280, 720, D3DUSAGE_DYNAMIC},
        {D3DFMT_L8, 640, 360, D3DUSAGE_DYNAMIC},
        {D3DFMT_L8, 640, 360, D3DUSAGE_DYNAMIC}},
       2},
      {"surface format", D3DFMT_X8R8G8B8, 1280, 720, true, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    psLoggedLines.clear();
    auto d = device(64, 36, c.yuy2);
    WinNMedia::D3DPsVideoProcessor p;
    ASSERT_EQ(S_OK, p.Init(d.Get(), c.width, c.height, 64, 36, c.format));
    const auto s = stats(d.Get());
    ASSERT_EQ(c.textures.size(), s.texturesCreated.size());
    for (size_t i = 0; i < c.textures.size(); ++i) {
      EXPECT_EQ(c.textures[i].format, s.texturesCreated[i].format);
      EXPECT_EQ(c.textures[i].width, s.texturesCreated[i].width);
      EXPECT_EQ(c.textures[i].height, s.texturesCreated[i].height);
      EXPECT_EQ(c.textures[i].usage, s.texturesCreated[i].usage);
    }
    EXPECT_EQ(200.0f, s.pixelShaderConstant0[0]);
    EXPECT_EQ(200.0f, s.pixelShaderConstant0[3]);
    // Init sets linear filtering on sampler 0 only; sampler 1 still has the Direct3D 9 default,
    // point. ColourBarsMatchLibyuv counts on this for its limits.
    EXPECT_EQ(D3DTEXF_LINEAR, compat::vdev::samplerState(d.Get(), 0, D3DSAMP_MINFILTER));
    EXPECT_EQ(D3DTEXF_POINT, compat::vdev::samplerState(d.Get(), 1, D3DSAMP_MINFILTER));
    // The exact count also proves that formats which need no fall-back log nothing, and as a fatal
    // check it protects the indexing below.
    ASSERT_EQ(size_t(c.infoLines), psLoggedLines.size());
    if (c.infoLines) {
      EXPECT_EQ(2, psLoggedLines[0].level);
      EXPECT_EQ("D3DPsVideoProcessor", psLoggedLines[0].tag);
      // 8876086a is D3DERR_NOTAVAILABLE, the device's answer to the YUY2 texture. It is logged as
      // information because Init goes on with three planes and still succeeds.
      EXPECT_NE(std::string::npos, psLoggedLines[0].text.find("Init, CreateTexture fmt = D3DFMT_YUY2, hr = 8876086a"));
      EXPECT_NE(std::string::npos, psLoggedLines[1].text.find("Init, Will load YUY2 data to 3 D3DFMT_L8 textures"));
    }
  }
}

// A memory frame in a format Init made no texture for fails with E_FAIL.
TEST_F(PsVideoProcessorTest, UnlistedMemoryFormatFails) {
  auto d = device(64, 36);
  WinNMedia::D3DPsVideoProcessor p;
  // Init accepts the unlisted format and returns S_OK; the error only shows when a memory frame is
  // drawn.
  ASSERT_EQ(S_OK, p.Init(d.Get(), 64, 36, 64, 36, MAKEFOURCC('U', 'Y', 'V', 'Y')));
  const std::vector<uint8_t> frame(64 * 36 * 2, 0x80);
  EXPECT_EQ(E_FAIL, drawFrame(p, d.Get(), frame.data(), false, 1, 1, videoArea(0, 0, 64, 36), 0));
}

// Any failed plane texture fails Init, so that no null texture is uploaded
// into later; the first creation failing used to go unnoticed.
TEST_F(PsVideoProcessorTest, AnyFailedPlaneTextureFailsInit) {
  for (DWORD format : {videotest::kI420, videotest::kNV12}) {
    psLoggedLines.clear();
    auto d = device(64, 36);
    // The fault hits the first CreateTexture call, which is the luma plane. Init has to return
    // that very error code, not a general one.
    compat::vdev::setFault("IDirect3DDevice9::CreateTexture", D3DERR_OUTOFVIDEOMEMORY, 1);
    WinNMedia::D3DPsVideoProcessor p;
    EXPECT_EQ(D3DERR_OUTOFVIDEOMEMORY, p.Init(d.Get(), 64, 36, 64, 36, format));
    ASSERT_EQ(1u, psLoggedLines.size());
    EXPECT_EQ(0, psLoggedLines[0].level);
    EXPECT_NE(std::string::npos, psLoggedLines[0].text.find("Init, CreateTexture fmt = D3DFMT_L8, hr = 8876017c"));
    const std::vector<uint8_t> frame(64 * 36 * 3 / 2, 0x80);
    // A draw after a failed Init has to be refused with E_INVALIDARG, which differs from the
    // E_FAIL of a format without textures.
    EXPECT_EQ(E_INVALIDARG, drawFrame(p, d.Get(), frame.data(), false, 1, 1, videoArea(0, 0, 64, 36), 0));
  }
}

// The quad for the stored state, read back from the vertex buffer.
TEST_F(PsVideoProcessorTest, QuadGeometry) {
  // Texture coordinates are inset by one texel on every side: for a 1280 x 720 picture u runs from
  // 1/1280 to 1279/1280 and v from 1/720 to 719/720.
  const float l = 1.f / 1280;
  const float r = 1279.f / 1280;
  const float t = 1.f / 720;
  const float b = 719.f / 720;
  struct Corner {
    float x, y, u, v;
  };
  // Corners are in pixels of the 1920 x 1080 target, with the picture centred at its own aspect
  // ratio. A 640 x 480 picture becomes 1080 * 640 / 480 = 1440 wide, leaving (1920 - 1440) / 2 =
  // 240 on each side. An 840 x 360 picture becomes 822.86 high, cut to 822, so it spans 129 to 129
  // + 822 = 951.
  struct Case {
    const char* what;
    UINT videoWidth, videoHeight;
    bool mirror;
    // Counts quarter turns clockwise: with 1, the picture's bottom-left texel lands in the
    // top-left corner. The turned picture is 1080 * 720 / 1280 = 607.5 wide, cut to 607, so it
    // starts at (1920 - 607) / 2 = 656.5 and ends at 1263.5. A value of 5 gives the same quad as
    // 1, and -1 is drawn unturned. Mirroring swaps u and leaves the positions alone.
    int rotation;
    std::array<Corner, 4> corners;  // top-left, top-right, bottom-right, bottom-left
  } cases[] = {
      {"initial", 1280, 720, false, 0, {{{0, 0, l, t}, {1920, 0, r, t}, {1920, 1080, r, b}, {0, 1080, l, b}}}},
      {"pillarbox 4:3",
       640,
       480,
       false,
       0,
       {{{240, 0, 1.f / 640, 1.f / 480},
         {1680, 0, 639.f / 640, 1.f / 480},
         {1680, 1080, 639.f / 640, 479.f / 480},
         {240, 1080, 1.f / 640, 479.f / 480}}}},
      {"letterbox 21:9",
       840,
       360,
       false,
       0,
       {{{0, 129, 1.f / 840, 1.f / 360},
         {1920, 129, 839.f / 840, 1.f / 360},
         {1920, 951, 839.f / 840, 359.f / 360},
         {0, 951, 1.f / 840, 359.f / 360}}}},
      {"rotation 1",
       1280,
       720,
       false,
       1,
       {{{656.5f, 0, l, b}, {1263.5f, 0, l, t}, {1263.5f, 1080, r, t}, {656.5f, 1080, r, b}}}},
      {"rotation 5",
       1280,
       720,
       false,
       5,
       {{{656.5f, 0, l, b}, {1263.5f, 0, l, t}, {1263.5f, 1080, r, t}, {656.5f, 1080, r, b}}}},
      {"rotation -1", 1280, 720, false, -1, {{{0, 0, l, t}, {1920, 0, r, t}, {1920, 1080, r, b}, {0, 1080, l, b}}}},
      {"mirror", 1280, 720, true, 0, {{{0, 0, r, t}, {1920, 0, l, t}, {1920, 1080, l, b}, {0, 1080, r, b}}}},
  };
  auto d = device(1920, 1080);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WinNMedia::D3DPsVideoProcessor p;
    ASSERT_EQ(S_OK, p.Init(d.Get(), c.videoWidth, c.videoHeight, 1920, 1080, videotest::kRGB24));
    // The grey content does not matter here; the block only has to be large enough for the upload,
    // at three bytes a pixel.
    const std::vector<uint8_t> frame(size_t(c.videoWidth) * c.videoHeight * 3, 0x20);
    ASSERT_EQ(S_OK, drawFrame(p, d.Get(), frame.data(), c.mirror, 1, 1, videoArea(0, 0, c.videoWidth, c.videoHeight),
                              c.rotation));
    const auto vertices = quad(d.Get());
    for (int i = 0; i < 4; ++i) {
      SCOPED_TRACE(i);
      EXPECT_FLOAT_EQ(c.corners[i].x, vertices[i].x);
      EXPECT_FLOAT_EQ(c.corners[i].y, vertices[i].y);
      EXPECT_FLOAT_EQ(c.corners[i].u, vertices[i].u);
      EXPECT_FLOAT_EQ(c.corners[i].v, vertices[i].v);
      EXPECT_EQ(0.f, vertices[i].z);
      EXPECT_EQ(1.f, vertices[i].rhw);
      EXPECT_EQ(0xFFFFFFFFu, vertices[i].diffuse);
    }
  }
}

// The vertex buffer is rewritten only when what it depends on changes.
TEST_F(PsVideoProcessorTest, UnchangedDrawDoesNotLockTheQuad) {
  auto d = device(64, 36);
  WinNMedia::D3DPsVideoProcessor p;
  ASSERT_EQ(S_OK, p.Init(d.Get(), 64, 36, 64, 36, videotest::kI420));
  const std::vector<uint8_t> frame(64 * 36 * 3 / 2, 0x80);
  const uint64_t afterInit = stats(d.Get()).vertexBufferLocks;
  // Init writes the quad once itself, so a first draw with matching state has nothing left to
  // write.
  EXPECT_EQ(1u, afterInit);
  ASSERT_EQ(S_OK, drawFrame(p, d.Get(), frame.data(), false, 1, 1, videoArea(0, 0, 64, 36), 0));
  ASSERT_EQ(S_OK, drawFrame(p, d.Get(), frame.data(), false, 1, 1, videoArea(0, 0, 64, 36), 0));
  EXPECT_EQ(afterInit, stats(d.Get()).vertexBufferLocks);
  ASSERT_EQ(S_OK, drawFrame(p, d.Get(), frame.data(), false, 1, 1, videoArea(0, 0, 64, 36), 4));  // 4 turns: 0
  EXPECT_EQ(afterInit, stats(d.Get()).vertexBufferLocks);
  // Only the fractional part of the offset changes, which shows that the whole area is compared
  // and not just its integer parts.
  MFVideoArea fraction = videoArea(0, 0, 64, 36);
  fraction.OffsetX.fract = 1;
  ASSERT_EQ(S_OK, drawFrame(p, d.Get(), frame.data(), false, 1, 1, fraction, 0));
  EXPECT_EQ(afterInit + 1, stats(d.Get()).vertexBufferLocks);
  // The same fractional area is passed again, so the mirror flag is the only change and accounts
  // for exactly one more lock.
  ASSERT_EQ(S_OK, drawFrame(p, d.Get(), frame.data(), true, 1, 1, fraction, 0));
  EXPECT_EQ(afterInit + 2, stats(d.Get()).vertexBufferLocks);
}

TEST_F(PsVideoProcessorTest, Ssse3RowEqualsPortableRow) {
#if defined(__x86_64__)
  // On x86-64 a failed detection is an error. Without this check a broken CpuHasSSSE3 would skip
  // the test below and go unnoticed.
  ASSERT_TRUE(WinNMedia::CpuHasSSSE3());
#endif
  if (!WinNMedia::CpuHasSSSE3()) GTEST_SKIP() << "no SSSE3 on this processor";
  std::mt19937 random(102);
  // Every width from 1 to 100 is tried, so rows shorter than a vector block, exact multiples of
  // one and all tails in between are covered.
  for (int width = 1; width <= 100; ++width) {
    SCOPED_TRACE(width);
    std::vector<uint8_t> src(size_t(width) * 3);
    for (auto& byte : src) byte = static_cast<uint8_t>(random());
    // One guard pixel past the row shows nothing is written beyond it.
    std::vector<uint8_t> portable(size_t(width + 1) * 4, 0x5A);
    std::vector<uint8_t> ssse3(size_t(width + 1) * 4, 0x5A);
    // The source sits in a heap block of exactly width * 3 bytes, so AddressSanitizer catches a
    // vector load that runs past the last pixel.
    auto exact = std::make_unique<uint8_t[]>(src.size());
    std::memcpy(exact.get(), src.data(), src.size());
    WinNMedia::Rgb24ToXrgbRowPortable(exact.get(), portable.data(), width);
    WinNMedia::Rgb24ToXrgbRowSsse3(exact.get(), ssse3.data(), width);
    ASSERT_EQ(portable, ssse3);
    EXPECT_EQ(0x5A, ssse3[size_t(width) * 4]);
    // The first source byte stays first and the fourth output byte is 255, so both rows cannot
    // agree on a wrong byte order or alpha.
    EXPECT_EQ(src[0], portable[0]);
    EXPECT_EQ(255, portable[3]);
  }
}

// The upload rows (libyuv's SSE2 rows for multiples of 16, tails of our
// own) equal libyuv's whole-plane conversions for every width.
TEST_F(PsVideoProcessorTest, UploadRowsEqualLibyuvPlanes) {
  std::mt19937 random(7);
  for (int width = 1; width <= 70; ++width) {
    SCOPED_TRACE(width);
    // Chroma pairs round down: a row of width 5 has two whole pairs and a lone pixel whose chroma
    // is dropped. The buffers hold pairs + 1 bytes, so they are not empty at width 1, where there
    // are no pairs.
    const int pairs = width / 2;
    // Two rows of two bytes a pixel, because the chroma row reads a line and the one below it to
    // make one 4:2:0 line.
    std::vector<uint8_t> yuy2(size_t(width) * 2 * 2);
    for (auto& byte : yuy2) byte = static_cast<uint8_t>(random());
    std::vector<uint8_t> y(size_t(width) * 2), u(pairs + 1), v(pairs + 1);
    std::vector<uint8_t> refY(y.size()), refU((width + 1) / 2), refV((width + 1) / 2);
    WinNMedia::Yuy2LumaRow(yuy2.data(), y.data(), width);
    WinNMedia::Yuy2LumaRow(yuy2.data() + width * 2, y.data() + width, width);
    WinNMedia::Yuy2ChromaRow(yuy2.data(), width * 2, u.data(), v.data(), pairs);
    // libyuv rounds the chroma width up where Yuy2ChromaRow gets it rounded down, so the planes
    // are compared at even widths only. The luma check below covers odd widths as well.
    if (width % 2 == 0) {
      libyuv::YUY2ToI420(yuy2.data(), width * 2, refY.data(), width, refU.data(), (width + 1) / 2, refV.data(),
                         (width + 1) / 2, width, 2);
      EXPECT_EQ(refY, y);
      EXPECT_TRUE(std::equal(refU.begin(), refU.begin() + pairs, u.begin()));
      EXPECT_TRUE(std::equal(refV.begin(), refV.begin() + pairs, v.begin()));
    }
    for (int x = 0; x < width; ++x) ASSERT_EQ(yuy2[size_t(x) * 2], y[x]);

    std::vector<uint8_t> uv(size_t(width) * 2);
    for (auto& byte : uv) byte = static_cast<uint8_t>(random());
    std::vector<uint8_t> splitU(width), splitV(width), libU(width), libV(width);
    WinNMedia::SplitUvRow(uv.data(), splitU.data(), splitV.data(), width);
    libyuv::SplitUVPlane(uv.data(), width * 2, libU.data(), width, libV.data(), width, width, 1);
    EXPECT_EQ(libU, splitU);
    EXPECT_EQ(libV, splitV);
  }
}

// Odd widths and heights in every upload, from heap blocks of exactly the
// bytes the frame layout names (ASan sees any read past them).
TEST_F(PsVideoProcessorTest, UploadsTakeOddSizes) {
  struct Size {
    int w, h;
  } sizes[] = {{33, 17}, {6, 5}, {17, 3}, {50, 7}};
  for (const Size& size : sizes) {
    for (DWORD format : {videotest::kI420, videotest::kNV12, videotest::kYUY2, videotest::kRGB24}) {
      for (bool yuy2Textures : {true, false}) {
        SCOPED_TRACE(testing::Message() << size.w << "x" << size.h << " " << format << " " << yuy2Textures);
        const size_t w = size_t(size.w);
        const size_t h = size_t(size.h);
        size_t bytes = 0;
        // The third I420 plane starts at w * h * 5 / 4, not straight after the second. For 33 x 17
        // the luma takes 561 bytes, the second plane 16 * 8 = 128 from there, and the third starts
        // at 701 and ends at 829, the size of the block.
        if (format == videotest::kI420) bytes = w * h * 5 / 4 + (w / 2) * (h / 2);
        if (format == videotest::kNV12) bytes = w * h + w * (h / 2);
        if (format == videotest::kYUY2) bytes = w * 2 * h;
        if (format == videotest::kRGB24) bytes = w * 3 * h;
        std::unique_ptr<uint8_t[]> frame(new uint8_t[bytes]);
        std::memset(frame.get(), 0x70, bytes);
        auto d = device(40, 30, yuy2Textures);
        WinNMedia::D3DPsVideoProcessor p;
        ASSERT_EQ(S_OK, p.Init(d.Get(), UINT(w), UINT(h), 40, 30, format));
        EXPECT_EQ(S_OK, drawFrame(p, d.Get(), frame.get(), false, 1, 1, videoArea(0, 0, int(w), int(h)), 0));
      }
    }
  }
}

// Colour bars with the frame counter drawn 1:1 into the back buffer match
// libyuv's conversion of the same frame. The quad is inset by one texel on
// every side and sampled bilinearly (chroma by point: samplers 1 and 2 keep
// their defaults), so edges move by up to a pixel and soften: the whole
// picture stays above 20 dB, and its flat areas (two pixels from any edge),
// where only the conversion counts, above 40 dB: a wrong matrix, swapped
// chroma or a misplaced plane falls far below either.
TEST_F(PsVideoProcessorTest, ColourBarsMatchLibyuv) {
  const int w = 320;
  const int h = 240;
  const std::vector<uint8_t> bars = videotest::colourBars(w, h, 0xC3A5, false);
  struct Case {
    const char* name;
    DWORD format;
    bool yuy2Textures;
  } cases[] = {{"i420", videotest::kI420, true},
               {"nv12", videotest::kNV12, true},
               {"yuy2", videotest::kYUY2, true},
               {"yuy2_planes", videotest::kYUY2, false},
               {"rgb24", videotest::kRGB24, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const videotest::Frame frame = videotest::makeFrame(c.format, bars, w, h);
    // The reference is made from the converted frame and not from the bars, so what chroma
    // subsampling loses is missing on both sides and only the drawing is measured.
    const std::vector<uint8_t> expected = videotest::referenceBgra(frame);
    auto d = device(w, h, c.yuy2Textures);
    WinNMedia::D3DPsVideoProcessor p;
    ASSERT_EQ(S_OK, p.Init(d.Get(), w, h, w, h, c.format));
    ASSERT_EQ(S_OK, drawFrame(p, d.Get(), frame.bytes.data(), false, 1, 1, videoArea(0, 0, w, h), 0));
    const std::vector<uint8_t> drawn = readBackBuffer(d.Get());
    const double whole = videotest::psnr(drawn.data(), w * 4, expected.data(), w * 4, w, h);
    const double flat = videotest::psnrFlat(drawn.data(), expected.data(), w, h, 2);
    EXPECT_GT(whole, 20.0);
    EXPECT_GT(flat, 40.0);
    std::printf("%s: PSNR %.1f dB whole, %.1f dB flat\n", c.name, whole, flat);
    compat::writePng(videotest::outputDir() + "/d3d9_" + c.name + "_bars.png", drawn.data(), w, h, w * 4);
  }
}

// Corner markers land where ffmpeg's transpose (a quarter turn clockwise)
// and hflip put them.
TEST_F(PsVideoProcessorTest, RotationAndMirrorMatchFfmpeg) {
  const int w = 160;
  const int h = 120;
  const std::vector<uint8_t> picture = videotest::colourBars(w, h, 0);
  KZPLAT::test::TempDir dir("ps-rotation");
  ASSERT_TRUE(dir.ok());
  {
    // The block closes the file before ffmpeg runs, so that all buffered bytes are on disk when it
    // reads them.
    FILE* raw = std::fopen(dir.file("in.bgra").c_str(), "wb");
    ASSERT_NE(nullptr, raw);
    std::fwrite(picture.data(), 1, picture.size(), raw);
    std::fclose(raw);
  }
  // The output size follows the turn: a 160 x 120 picture becomes 120 x 160, so it fills the back
  // buffer without bars and its corners can be compared directly.
  struct Case {
    const char* filter;
    int rotation;
    bool mirror;
    int outWidth, outHeight;
  } cases[] = {{"transpose=clock", 1, false, h, w}, {"hflip", 0, true, w, h}};
  const videotest::Frame frame = videotest::makeFrame(videotest::kI420, picture, w, h);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    // Five characters make a plain file name from the filter: "trans" and "hflip".
    const std::string out = dir.file(std::string(c.filter).substr(0, 5) + ".bgra");
    const std::string command = "ffmpeg -v error -y -f rawvideo -pix_fmt bgra -s " + std::to_string(w) + "x" +
                                std::to_string(h) + " -i " + dir.file("in.bgra") + " -vf " + c.filter +
                                " -f rawvideo -pix_fmt bgra " + out + " 2>&1";
    std::string output;
    ASSERT_EQ(0, KZPLAT::test::runCommand(command, &output)) << output;
    const std::string expected = KZPLAT::test::readFile(out);
    ASSERT_EQ(size_t(c.outWidth) * c.outHeight * 4, expected.size());

    auto d = device(c.outWidth, c.outHeight);
    WinNMedia::D3DPsVideoProcessor p;
    ASSERT_EQ(S_OK, p.Init(d.Get(), w, h, c.outWidth, c.outHeight, videotest::kI420));
    ASSERT_EQ(S_OK, drawFrame(p, d.Get(), frame.bytes.data(), c.mirror, 1, 1, videoArea(0, 0, w, h), c.rotation));
    const std::vector<uint8_t> drawn = readBackBuffer(d.Get());
    // Sampling four pixels in from each corner avoids the edges, which the texel inset and the
    // filtering shift and soften.
    const int inset = 4;
    for (int cy : {inset, c.outHeight - 1 - inset}) {
      for (int cx : {inset, c.outWidth - 1 - inset}) {
        SCOPED_TRACE(testing::Message() << cx << "," << cy);
        const size_t at = (size_t(cy) * c.outWidth + cx) * 4;
        // Alpha is left out. The tolerance of 24 allows for the drawn picture having gone through
        // I420, while ffmpeg only moved the BGRA pixels.
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(uint8_t(expected[at + k]), drawn[at + k], 24) << k;
      }
    }
    compat::writePng(videotest::outputDir() + "/d3d9_i420_" + std::string(c.filter).substr(0, 5) + ".png", drawn.data(),
                     c.outWidth, c.outHeight, c.outWidth * 4);
  }
}

// A surface frame goes through the render-target copy and the fixed-function
// pipeline.
TEST_F(PsVideoProcessorTest, SurfaceFrameIsCopiedAndDrawn) {
  const int w = 128;
  const int h = 96;
  const std::vector<uint8_t> picture = videotest::colourBars(w, h, 0x11);
  auto d = device(w, h);
  compat::ComPtr<IDirect3DSurface9> surface;
  ASSERT_EQ(S_OK, d->CreateOffscreenPlainSurface(w, h, D3DFMT_X8R8G8B8, D3DPOOL_DEFAULT,
                                                 surface.ReleaseAndGetAddressOf(), nullptr));
  D3DLOCKED_RECT locked{};
  ASSERT_EQ(S_OK, surface->LockRect(&locked, nullptr, 0));
  for (int y = 0; y < h; ++y) {
    // The surface may have a wider Pitch than the picture, so the rows are written one by one.
    std::memcpy(static_cast<uint8_t*>(locked.pBits) + size_t(y) * locked.Pitch, &picture[size_t(y) * w * 4], w * 4);
  }
  surface->UnlockRect();
  WinNMedia::D3DPsVideoProcessor p;
  ASSERT_EQ(S_OK, p.Init(d.Get(), w, h, w, h, D3DFMT_X8R8G8B8));
  d->BeginScene();
  EXPECT_EQ(S_OK, p.DrawVideo(surface.Get(), false, 1, 1, videoArea(0, 0, w, h), 0));
  d->EndScene();
  const std::vector<uint8_t> drawn = readBackBuffer(d.Get());
  // The frame is already RGB, so the source picture itself is the reference and no colour
  // conversion takes part.
  EXPECT_GT(videotest::psnrFlat(drawn.data(), picture.data(), w, h, 2), 40.0);
}

// Without the shader file Init fails and so does every memory frame; the
// processor's error lines stop at 100 for the process.
TEST_F(PsVideoProcessorTest, WithoutTheShaderFileMemoryFramesFail) {
  WinNMedia::PixelShaderFile::Instance().Load("/nonexistent/I420ToARGB.cso");
  EXPECT_EQ(0u, WinNMedia::PixelShaderFile::Instance().size);
  auto d = device(32, 16);
  WinNMedia::D3DPsVideoProcessor p;
  EXPECT_EQ(D3DERR_INVALIDCALL, p.Init(d.Get(), 32, 16, 32, 16, videotest::kI420));
  ASSERT_FALSE(psLoggedLines.empty());
  EXPECT_NE(std::string::npos, psLoggedLines[0].text.find("Init, CreatePixelShader hr = 8876086c"));
  const std::vector<uint8_t> frame(32 * 16 * 3 / 2, 0x80);
  // Each failing draw logs a line until the cap is reached. Init has logged one already, so the
  // first 99 draws fill the log to 100 and the other 51 fail silently with the same result.
  for (int i = 0; i < 150; ++i) {
    EXPECT_EQ(E_INVALIDARG, drawFrame(p, d.Get(), frame.data(), false, 1, 1, videoArea(0, 0, 32, 16), 0));
  }
  EXPECT_EQ(100u, psLoggedLines.size());
  EXPECT_NE(std::string::npos, psLoggedLines[1].text.find("DrawVideo, _UpdateVertices hr = 80070057"));
  // A file of other bytes is no shader either.
  KZPLAT::test::TempDir dir("ps-shader");
  {
    FILE* file = std::fopen(dir.file("I420ToARGB.cso").c_str(), "wb");
    ASSERT_NE(nullptr, file);
    std::fputs("DXBC", file);
    std::fclose(file);
  }
  WinNMedia::PixelShaderFile::Instance().Load(dir.file("I420ToARGB.cso"));
  // Load takes the four bytes as they are; the rejection comes only when Init tries to create a
  // shader from them.
  EXPECT_EQ(4u, WinNMedia::PixelShaderFile::Instance().size);
  EXPECT_EQ(D3DERR_INVALIDCALL, p.Init(d.Get(), 32, 16, 32, 16, videotest::kI420));
}

// Renderers of several windows draw on their own threads: the process-wide
// line count is shared without a race and still stops at 100.
TEST(PsVideoProcessorLogTest, LineCapHoldsAcrossThreads) {
  {
    // This test does not use the fixture, so it clears the log, installs the callback and resets
    // the count itself.
    std::lock_guard<std::mutex> lock(psLoggedLinesLock);
    psLoggedLines.clear();
  }
  WinNMedia::LogCallback = recordPsLine;
  WinNMedia::D3DPsVideoProcessor::ResetLogLinesForTest();
  auto drawUninitialised = [] {
    WinNMedia::D3DPsVideoProcessor p;  // no quad: every draw fails with a line
    const uint8_t frame[16] = {};
    // Two threads with 80 failures each make 160, well above the cap, so a lost or doubled update
    // of the shared count would show as a total other than 100.
    for (int i = 0; i < 80; ++i) {
      EXPECT_EQ(E_INVALIDARG, p.DrawVideo(frame, 4, nullptr, 0, nullptr, 0, false, 1, 1, MFVideoArea{}, 0));
    }
  };
  std::thread first(drawUninitialised);
  std::thread second(drawUninitialised);
  // Both threads must be finished before the callback is put back and the lines are counted, as
  // they log through it until their last draw.
  first.join();
  second.join();
  WinNMedia::LogCallback = WinNMedia::ConsoleLog;
  std::lock_guard<std::mutex> lock(psLoggedLinesLock);
  EXPECT_EQ(100u, psLoggedLines.size());
}
