/*
 * Copies the desktop picture of one output into CPU-readable memory through DXGI desktop
 * duplication, with the mouse pointer drawn on top. Slots circulate between a free and a filled
 * queue: a new frame is copied on the GPU into a free slot's staging texture, and the oldest
 * filled slot is mapped for the caller. The slots share one device, context and duplication, so a
 * lost duplication means rebuilding all of them. A caller sets the rectangle, checks availability,
 * then pairs each successful capture with a release before the next one.
 */
#include "winnmedia/src/DXGIScreenDup.h"

#include <algorithm>
#include <atomic>
#include <new>

#include "winnmedia/src/WinNLog.h"

namespace WinNMedia {
namespace {

const wchar_t kDupTagW[] = L"DXGIScreenDup";
const char kDupTag[] = "DXGIScreenDup";
// Limit for each of the two counters below, not for their sum.
constexpr int kMaxLines = 50;

// Acquisition and copy errors, and maps that found the GPU still drawing:
// each repeats per tick, so each stops after kMaxLines until the next reset.
std::atomic<int> g_errorLines{0};
std::atomic<int> g_stillDrawingLines{0};

// Claims one log line, or returns false once the limit is reached. A failed exchange reloads
// `seen`, so the limit is checked again before the next try and the counter never passes
// kMaxLines, even with several threads logging.
bool takeDupLine(std::atomic<int>& lines) {
  int seen = lines.load();
  while (seen < kMaxLines) {
    if (lines.compare_exchange_weak(seen, seen + 1)) return true;
  }
  return false;
}

// Assembles the pixel byte by byte, so alignment does not matter. For a B, G, R, A pixel the
// result is 0xAARRGGBB: blue in the low byte, alpha in the high one.
uint32_t dupReadPixel(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
void dupWritePixel(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

}  // namespace

// The shape buffer is owned here and comes from the nothrow operator new[] in _UpdatePointerShape,
// so it is freed with the matching form. A null shape is fine.
DupPointer::~DupPointer() { ::operator delete[](shape, std::nothrow); }

// Blends the pointer shape into a 4-byte-per-pixel image in place. Nothing is drawn when the shape
// is missing or when a row of `pitch` bytes cannot hold `width` pixels.
void DrawDupPointer(uint8_t* image, int width, int height, int pitch, const DupPointer& pointer) {
  if (!image || width <= 0 || height <= 0 || pitch < width * 4 || !pointer.shape) return;
  const DXGI_OUTDUPL_POINTER_SHAPE_INFO& info = pointer.shapeInfo;
  // The position is clamped into the image, so the first cell always has a valid target. With a
  // width of 1920, x = -5 becomes 0, and x = 2000 becomes 1919, which leaves room for a single
  // column.
  const int64_t x0 = std::min<int64_t>(std::max(pointer.x, 0), width - 1);
  const int64_t y0 = std::min<int64_t>(std::max(pointer.y, 0), height - 1);
  const uint64_t capacity = pointer.capacity;
  const uint64_t shapePitch = info.Pitch;
  // Only cells that land in the image are visited.
  const int64_t columns = std::min<int64_t>(info.Width, width - x0);
  auto rowsOf = [&](int64_t shapeRows) { return std::min<int64_t>(shapeRows, height - y0); };
  auto pixelAt = [&](int64_t r, int64_t c) { return image + (y0 + r) * int64_t(pitch) + (x0 + c) * 4; };

  switch (info.Type) {
    case DXGI_OUTDUPL_POINTER_SHAPE_TYPE_MONOCHROME: {
      // A monochrome shape stacks two 1-bit masks of equal size, so its height counts both. A
      // height of 64 means 32 visible rows: the AND mask in rows 0 to 31 and the XOR mask in rows
      // 32 to 63.
      const int64_t half = info.Height / 2;
      const int64_t rows = rowsOf(half);
      for (int64_t r = 0; r < rows; ++r) {
        for (int64_t c = 0; c < columns; ++c) {
          const uint64_t andByte = uint64_t(r) * shapePitch + uint64_t(c) / 8;
          const uint64_t xorByte = uint64_t(r + half) * shapePitch + uint64_t(c) / 8;
          // The shape data must cover both mask bytes. A cell whose bytes fall outside the row
          // pitch or the buffer is skipped, leaving the image pixel as it was.
          if (uint64_t(c) / 8 >= shapePitch || xorByte >= capacity || andByte >= capacity) continue;
          // The leftmost pixel is the highest bit. Column 10 is in byte 1 with mask 0x80 >> 2 =
          // 0x20.
          const uint8_t mask = uint8_t(0x80u >> (c % 8));
          const bool andBit = pointer.shape[andByte] & mask;
          const bool xorBit = pointer.shape[xorByte] & mask;
          uint8_t* p = pixelAt(r, c);
          // AND 0 clears the colour and AND 1 keeps it; XOR 1 then inverts it. So 0/0 gives black,
          // 0/1 white, 1/0 the unchanged screen and 1/1 the inverted screen. The top byte is
          // untouched in all four cases.
          dupWritePixel(p, (dupReadPixel(p) & (andBit ? 0xFFFFFFFFu : 0xFF000000u)) ^ (xorBit ? 0x00FFFFFFu : 0u));
        }
      }
      break;
    }
    case DXGI_OUTDUPL_POINTER_SHAPE_TYPE_COLOR:
    case DXGI_OUTDUPL_POINTER_SHAPE_TYPE_MASKED_COLOR: {
      const bool masked = info.Type == DXGI_OUTDUPL_POINTER_SHAPE_TYPE_MASKED_COLOR;
      const int64_t rows = rowsOf(info.Height);
      for (int64_t r = 0; r < rows; ++r) {
        for (int64_t c = 0; c < columns; ++c) {
          const uint64_t at = uint64_t(r) * shapePitch + uint64_t(c) * 4;
          if (uint64_t(c) * 4 + 4 > shapePitch || at + 4 > capacity) continue;
          const uint32_t s = dupReadPixel(pointer.shape + at);
          uint8_t* p = pixelAt(r, c);
          const uint32_t d = dupReadPixel(p);
          uint32_t out;
          if (masked) {
            // In a masked shape the top byte is a selector, not an opacity: 0 replaces the screen
            // pixel with the shape's colour, anything else XORs the two. The result is forced
            // opaque.
            out = (s < 0x01000000u ? s : (d ^ s)) | 0xFF000000u;
          } else {
            // Ordinary alpha blend, one channel at a time in integers. With a = 128, screen 200
            // and shape 100, the sum is 100 + 50 = 150. Dividing by 256 rounds down, so an opaque
            // 255 comes out as 254. The top byte of the result stays 0.
            const uint32_t a = s >> 24;
            out = 0;
            for (int shift = 0; shift < 24; shift += 8) {
              const uint32_t dc = (d >> shift) & 0xFF;
              const uint32_t sc = (s >> shift) & 0xFF;
              out |= (((dc * (256 - a)) >> 8) + ((sc * a) >> 8)) << shift;
            }
          }
          dupWritePixel(p, out);
        }
      }
      break;
    }
    default:
      break;
  }
}

FrameDupSynchronizer::FrameDupSynchronizer(const compat::ComPtr<ID3D11Device>& owner,
                                           const compat::ComPtr<ID3D11DeviceContext>& immediate,
                                           const compat::ComPtr<IDXGIOutputDuplication>& duplication)
    : device(owner), context(immediate), _DeskDupl(duplication) {}

// Waits up to 100 ms for a new desktop frame, queues its copy into this slot's staging texture and
// refreshes the shared pointer state. Success means the slot holds a frame to be mapped later with
// SyncStagging.
HRESULT FrameDupSynchronizer::_AcquireNextFrame(DupPointer& pointer) {
  if (!_DeskDupl) return E_INVALIDARG;
  compat::ComPtr<IDXGIResource> resource;
  HRESULT hr = _DeskDupl->AcquireNextFrame(100, &frameInfo, resource.ReleaseAndGetAddressOf());
  if (FAILED(hr)) {
    if (takeDupLine(g_errorLines)) WriteLog(0, kDupTag, "_DeskDupl->AcquireNextFrame failed, hr = %x", unsigned(hr));
    return hr;
  }
  acquiredTexture.Reset();
  HRESULT failure = resource.As(IID_ID3D11Texture2D, &acquiredTexture);
  if (FAILED(failure)) {
    if (takeDupLine(g_errorLines))
      WriteLog(0, kDupTag, "QueryInterface(ID3D11Texture2D)failed, hr = %x", unsigned(failure));
  } else {
    failure = _CopyToStaging();
    if (FAILED(failure)) {
      if (takeDupLine(g_errorLines)) WriteLog(0, kDupTag, "_CopyToStaging failed, hr = %x", unsigned(failure));
    } else {
      // A failing shape read leaves the position updated and is not the
      // frame's failure.
      _UpdatePointerShape(pointer);
    }
  }
  // Each acquired frame has to be given back, also when the copy failed, or the next
  // AcquireNextFrame is refused. It comes after the pointer update because the shape can be read
  // only while the frame is held.
  hr = _DeskDupl->ReleaseFrame();
  // An earlier failure takes precedence over the result of ReleaseFrame.
  return FAILED(failure) ? failure : hr;
}

// Reuses the staging texture while the frame size stays the same and recreates it when the size
// changes, since CopyResource needs equal dimensions.
HRESULT FrameDupSynchronizer::_CopyToStaging() {
  if (!acquiredTexture || !context) return E_INVALIDARG;
  D3D11_TEXTURE2D_DESC acquired{};
  acquiredTexture->GetDesc(&acquired);
  D3D11_TEXTURE2D_DESC current{};
  if (stagingTexture) stagingTexture->GetDesc(&current);
  if (!stagingTexture || current.Width != acquired.Width || current.Height != acquired.Height) {
    D3D11_TEXTURE2D_DESC desc{};
    desc.Width = acquired.Width;
    desc.Height = acquired.Height;
    desc.MipLevels = 1;
    desc.ArraySize = 1;
    desc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
    desc.SampleDesc = {1, 0};
    desc.Usage = D3D11_USAGE_STAGING;
    desc.BindFlags = 0;
    desc.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
    desc.MiscFlags = 0;
    stagingTexture.Reset();
    if (!device) return E_INVALIDARG;
    const HRESULT hr = device->CreateTexture2D(&desc, nullptr, stagingTexture.ReleaseAndGetAddressOf());
    if (FAILED(hr)) return hr;
  }
  // This only queues the copy on the GPU. The pixels may not be there yet when the call returns,
  // which is why SyncStagging can find the texture still being drawn.
  context->CopyResource(stagingTexture.Get(), acquiredTexture.Get());
  return S_OK;
}

HRESULT FrameDupSynchronizer::_UpdatePointerShape(DupPointer& pointer) {
  // Zero means the mouse has not changed since the last frame, so the stored position, visibility
  // and shape remain valid.
  if (frameInfo.LastMouseUpdateTime == 0) return S_OK;
  pointer.x = frameInfo.PointerPosition.Position.x;
  pointer.y = frameInfo.PointerPosition.Position.y;
  pointer.visible = frameInfo.PointerPosition.Visible;
  const UINT size = frameInfo.PointerShapeBufferSize;
  // The pointer moved or changed visibility but kept its shape; the bytes read earlier go on being
  // used.
  if (size == 0) return S_OK;
  if (size > pointer.capacity) {
    ::operator delete[](pointer.shape, std::nothrow);
    pointer.shape = static_cast<uint8_t*>(::operator new[](size, std::nothrow));
    // Capacity has to follow the buffer: after a failed allocation it is 0 with a null shape, so
    // DrawDupPointer draws nothing and the next shape allocates again.
    pointer.capacity = pointer.shape ? size : 0;
    if (!pointer.shape) return E_OUTOFMEMORY;
  }
  UINT required = 0;
  return _DeskDupl->GetFramePointerShape(size, pointer.shape, &required, &pointer.shapeInfo);
}

// Maps the staging texture without waiting for the GPU. On success the outputs describe the mapped
// memory, which is valid until Unmap; on failure they are not written and nothing is left mapped.
HRESULT FrameDupSynchronizer::SyncStagging(uint8_t** data, int* width, int* pitch, int* height,
                                           const DupPointer* pointer) {
  if (!context || !stagingTexture) return E_INVALIDARG;
  D3D11_MAPPED_SUBRESOURCE mapped{};
  const HRESULT hr = context->Map(stagingTexture.Get(), 0, D3D11_MAP_READ, D3D11_MAP_FLAG_DO_NOT_WAIT, &mapped);
  if (hr == DXGI_ERROR_WAS_STILL_DRAWING) {
    if (takeDupLine(g_stillDrawingLines))
      WriteLog(0, kDupTag,
               "FrameDupSynchronizer::SyncStagging, _DeviceContext->Map, hr == DXGI_ERROR_WAS_STILL_DRAWING");
    return hr;
  }
  if (FAILED(hr)) return hr;
  D3D11_TEXTURE2D_DESC desc{};
  stagingTexture->GetDesc(&desc);
  uint8_t* pixels = static_cast<uint8_t*>(mapped.pData);
  if (pointer && pointer->shape && pointer->visible)
    DrawDupPointer(pixels, int(desc.Width), int(desc.Height), int(mapped.RowPitch), *pointer);
  *data = pixels;
  *pitch = int(mapped.RowPitch);
  *width = int(desc.Width);
  *height = int(desc.Height);
  return S_OK;
}

HRESULT FrameDupSynchronizer::Unmap() {
  if (!context || !stagingTexture) return E_INVALIDARG;
  context->Unmap(stagingTexture.Get(), 0);
  return S_OK;
}

DXGIScreenDup::~DXGIScreenDup() {
  Release();
  ReleaseAll();
}

// Creates the device on the default hardware adapter, then lists its outputs. A failed adapter
// query only costs the log lines and shows in the result; whether any output can be captured is
// told by IsAvailable.
HRESULT DXGIScreenDup::Init() {
  const D3D_FEATURE_LEVEL levels[] = {D3D_FEATURE_LEVEL_11_0, D3D_FEATURE_LEVEL_10_1};
  D3D_FEATURE_LEVEL level{};
  HRESULT hr = D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, levels, 2, D3D11_SDK_VERSION,
                                 device.ReleaseAndGetAddressOf(), &level, _DeviceContext.ReleaseAndGetAddressOf());
  if (FAILED(hr)) {
    WriteLogW(2, kDupTagW, L"Init, D3D11CreateDevice failed, hr=%x", unsigned(hr));
    return hr;
  }
  compat::ComPtr<IDXGIDevice> dxgiDevice;
  hr = device.As(IID_IDXGIDevice, &dxgiDevice);
  if (SUCCEEDED(hr)) {
    compat::ComPtr<IDXGIAdapter> adapter;
    hr = dxgiDevice->GetParent(IID_IDXGIAdapter, reinterpret_cast<void**>(adapter.ReleaseAndGetAddressOf()));
    if (SUCCEEDED(hr)) {
      DXGI_ADAPTER_DESC desc{};
      adapter->GetDesc(&desc);
      WriteLogW(2, kDupTagW, L"DXGIAdapter.Description=%ls", desc.Description);
      WriteLogW(2, kDupTagW, L"DXGIAdapter.DedicatedSystemMemory=(%d MB)", int(desc.DedicatedSystemMemory >> 20));
      WriteLogW(2, kDupTagW, L"DXGIAdapter.DedicatedVideoMemory=(%d MB)", int(desc.DedicatedVideoMemory >> 20));
      WriteLogW(2, kDupTagW, L"DXGIAdapter.SharedSystemMemory=(%d MB)", int(desc.SharedSystemMemory >> 20));
    }
  }
  _UpdateOutputList();
  return hr;
}

// Duplicates each output of the device's adapter and makes the first one current. A failure part
// way ends the listing but keeps the outputs already found, and S_OK is returned even if there are
// none.
HRESULT DXGIScreenDup::_UpdateOutputList() {
  // The entries, the slots and currentDup all hold references to the old duplications. They must
  // go first, because an output cannot be duplicated again by a process that is still duplicating
  // it.
  outputs.clear();
  _ClearSlots();
  currentDup.Reset();
  if (!device) return E_INVALIDARG;
  compat::ComPtr<IDXGIDevice> dxgiDevice;
  HRESULT hr = device.As(IID_IDXGIDevice, &dxgiDevice);
  if (FAILED(hr)) {
    WriteLogW(2, kDupTagW, L"_UpdateOutputList, QueryInterface(IDXGIDevice) failed, hr=%x", unsigned(hr));
    return hr;
  }
  compat::ComPtr<IDXGIAdapter> adapter;
  hr = dxgiDevice->GetParent(IID_IDXGIAdapter, reinterpret_cast<void**>(adapter.ReleaseAndGetAddressOf()));
  if (FAILED(hr)) {
    WriteLogW(2, kDupTagW, L"_UpdateOutputList, QueryInterface(IDXGIAdapter) failed, hr=%x", unsigned(hr));
    return hr;
  }
  for (UINT i = 0; SUCCEEDED(hr); ++i) {
    compat::ComPtr<IDXGIOutput> output;
    hr = adapter->EnumOutputs(i, output.ReleaseAndGetAddressOf());
    if (FAILED(hr)) break;  // DXGI_ERROR_NOT_FOUND past the last output
    Output entry{};
    output->GetDesc(&entry.desc);
    compat::ComPtr<IDXGIOutput1> output1;
    hr = output.As(IID_IDXGIOutput1, &output1);
    if (FAILED(hr)) {
      WriteLogW(2, kDupTagW, L"_UpdateOutputList, QueryInterface(IDXGIOutput1) failed, hr=%x", unsigned(hr));
      break;
    }
    hr = output1->DuplicateOutput(device.Get(), entry.duplication.ReleaseAndGetAddressOf());
    if (FAILED(hr)) {
      WriteLogW(2, kDupTagW, L"_UpdateOutputList, DxgiOutput1->DuplicateOutput failed, hr=%x", unsigned(hr));
      break;
    }
    outputs.push_back(std::move(entry));
  }
  if (!outputs.empty()) currentDup = outputs[0].duplication;
  _CreateSlots();
  return S_OK;
}

// Picks the output that shares the largest area with the rectangle. For x from 1800 to 2200 and a
// height of 1000, a screen ending at 1920 gets 120000 and its right neighbour 280000, so the
// neighbour wins. Ties go to the earlier output; without overlap the current choice and its slots
// stay.
HRESULT DXGIScreenDup::_SelectOutputForRect(const RECT& rect) {
  int best = -1;
  int64_t bestArea = 0;
  for (size_t i = 0; i < outputs.size(); ++i) {
    const RECT& d = outputs[i].desc.DesktopCoordinates;
    const int64_t w = int64_t(std::min(rect.right, d.right)) - std::max(rect.left, d.left);
    const int64_t h = int64_t(std::min(rect.bottom, d.bottom)) - std::max(rect.top, d.top);
    const int64_t area = (w > 0 && h > 0) ? w * h : 0;
    if (area > bestArea) {
      bestArea = area;
      best = int(i);
    }
  }
  if (best < 0) return E_FAIL;
  currentDup = outputs[best].duplication;
  // The old slots are bound to the previous duplication, so they are replaced together with it.
  _ClearSlots();
  _CreateSlots();
  return S_OK;
}

void DXGIScreenDup::_ClearSlots() {
  syncs.clear();
  freeSlots.clear();
  filledSlots.clear();
}

// Expects the slot lists to be empty, since the numbers queued here are used as indexes into
// `syncs`.
HRESULT DXGIScreenDup::_CreateSlots() {
  if (!currentDup) return E_INVALIDARG;
  for (int i = 0; i < 3; ++i) {
    syncs.push_back(std::make_shared<FrameDupSynchronizer>(device, _DeviceContext, currentDup));
    freeSlots.push_back(i);
  }
  return S_OK;
}

// Rebuilds everything from the device up. Init leaves the first output selected, and the stored
// rectangle then moves the choice if another one fits better. The result is S_OK whatever happened
// inside.
HRESULT DXGIScreenDup::Reset() {
  ReleaseAll();
  Init();
  _SelectOutputForRect(captureRect);
  g_errorLines = 0;
  g_stillDrawingLines = 0;
  return S_OK;
}

HRESULT DXGIScreenDup::SetCaptureRect(int left, int top, int right, int bottom) {
  captureRect = RECT{left, top, right, bottom};
  Reset();
  return S_OK;
}

// Builds the device on first use or after a release. Once a device exists, an empty output list is
// not retried here.
bool DXGIScreenDup::IsAvailable() {
  if (!device) Reset();
  return !outputs.empty();
}

// Tries to fill one free slot, then maps the oldest filled one. If no new frame arrived and none
// is waiting, the last delivered picture is mapped again, so a still desktop keeps producing
// images.
HRESULT DXGIScreenDup::Capture(uint8_t** data, int* width, int* pitch, int* height) {
  HRESULT result = E_FAIL;
  mappedSlot = -1;
  if (!freeSlots.empty()) {
    const int i = freeSlots.front();
    const HRESULT hr = syncs[i]->_AcquireNextFrame(pointer);
    if (SUCCEEDED(hr)) {
      freeSlots.pop_front();
      filledSlots.push_back(i);
    }
    if (hr == DXGI_ERROR_ACCESS_LOST) {
      // Access is lost when, for example, the display mode changes. Reset replaces all slots, so
      // the index taken above is stale and the call ends here; the next capture starts on the new
      // duplication.
      WriteLogW(0, kDupTagW, L"_AcquireNextFrame = DXGI_ERROR_ACCESS_LOST, reset DXGIDup.");
      Reset();
      return hr;
    }
    // A timeout is not an error at this point: an earlier frame may still be waiting in the filled
    // queue.
    if (FAILED(hr) && hr != DXGI_ERROR_WAIT_TIMEOUT) return hr;
    result = hr;
  }
  if (!filledSlots.empty()) {
    const int j = filledSlots.front();
    result = syncs[j]->SyncStagging(data, width, pitch, height, &pointer);
    // If the GPU is still copying, the slot stays at the front of the filled queue and is tried
    // again on the next call, which keeps frames in order.
    if (SUCCEEDED(result)) {
      filledSlots.pop_front();
      // The slot is queued as free while still mapped, so Release has to unmap it before it comes
      // round for another copy.
      freeSlots.push_back(j);
      mappedSlot = j;
      _LastMappedStagingTex = syncs[j]->GetStagingTexture();
    }
  }
  if (result != DXGI_ERROR_WAIT_TIMEOUT) return result;
  if (!_LastMappedStagingTex || !_DeviceContext) return result;
  // Repeats the last picture. No slot is recorded for this mapping, so Release unmaps it through
  // _LastMappedStagingTex.
  D3D11_MAPPED_SUBRESOURCE mapped{};
  const HRESULT hr = _DeviceContext->Map(_LastMappedStagingTex.Get(), 0, D3D11_MAP_READ,
                                         D3D11_MAP_FLAG_DO_NOT_WAIT, &mapped);
  if (hr == DXGI_ERROR_WAS_STILL_DRAWING) {
    if (takeDupLine(g_stillDrawingLines))
      WriteLog(0, kDupTag, "_LastMappedStagingTex, _DeviceContext->Map, hr == DXGI_ERROR_WAS_STILL_DRAWING");
  } else if (SUCCEEDED(hr)) {
    D3D11_TEXTURE2D_DESC desc{};
    _LastMappedStagingTex->GetDesc(&desc);
    *data = static_cast<uint8_t*>(mapped.pData);
    *pitch = int(mapped.RowPitch);
    *width = int(desc.Width);
    *height = int(desc.Height);
  }
  return hr;
}

HRESULT DXGIScreenDup::Release() {
  if (mappedSlot >= 0 && size_t(mappedSlot) < syncs.size()) {
    const HRESULT hr = syncs[mappedSlot]->Unmap();
    mappedSlot = -1;
    return hr;
  }
  if (_DeviceContext && _LastMappedStagingTex) _DeviceContext->Unmap(_LastMappedStagingTex.Get(), 0);
  return E_FAIL;
}

// Gives up the device and duplications while capture is idle; the next IsAvailable call builds
// them again.
void DXGIScreenDup::ReleaseIfActive() {
  if (device) ReleaseAll();
}

// The capture rectangle is kept, so a later Reset selects by the same area. mappedSlot is cleared
// along with the slots because it indexes them.
void DXGIScreenDup::ReleaseAll() {
  _ClearSlots();
  mappedSlot = -1;
  currentDup.Reset();
  device.Reset();
  _DeviceContext.Reset();
  _LastMappedStagingTex.Reset();
  outputs.clear();
}

// The current output is recognised by its duplication object; the name is empty when none is
// selected.
std::wstring DXGIScreenDup::currentOutputName() const {
  for (const Output& o : outputs)
    if (o.duplication.Get() == currentDup.Get()) return std::wstring(o.desc.DeviceName);
  return std::wstring();
}

int DXGIScreenDup::errorLines() { return g_errorLines.load(); }
int DXGIScreenDup::stillDrawingLines() { return g_stillDrawingLines.load(); }

}  // namespace WinNMedia
