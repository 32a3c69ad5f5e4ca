/*
 * Runs desktop duplication in system memory, drawing the virtual monitors into plain pixel
 * buffers. Control goes from D3D11CreateDevice through the device's IDXGIDevice to the adapter,
 * its outputs and DuplicateOutput; the duplication then hands out one frame at a time, which must
 * be released before the next. A caller copies the frame's texture into a staging texture through
 * the context and maps that copy to read it. Refusals, the still-drawing setting and the counters
 * sit in one process-wide object that a reset clears.
 */
#include "compat/src/Dxgi.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "compat/src/VirtualDevices.h"
#include "kzplat/src/Clock.h"

#define DXGI_ERROR_MORE_DATA ((HRESULT)0x887A0003u)

namespace compat {
namespace dxgi {
namespace {

// The mutex guards the refusals and the still-drawing setting; the three counters are atomics and
// are changed without it.
struct Controls {
  std::mutex lock;
  std::map<std::string, HRESULT> refused;
  int stillDrawingMaps = 0;
  std::atomic<uint64_t> copies{0};
  std::atomic<uint64_t> maps{0};
  std::atomic<int> mapped{0};
};

// Built on first use and never deleted, so the pointer the reset hook captured stays valid, also
// for textures released late in process exit.
Controls& controls() {
  static Controls* c = [] {
    auto* t = new Controls;
    vdev::addResetHook([t] {
      std::lock_guard<std::mutex> lock(t->lock);
      t->refused.clear();
      t->stillDrawingMaps = 0;
      t->copies = 0;
      t->maps = 0;
      t->mapped = 0;
    });
    return t;
  }();
  return *c;
}

HRESULT refusal(const std::string& id) {
  Controls& c = controls();
  std::lock_guard<std::mutex> lock(c.lock);
  auto it = c.refused.find(id);
  return it == c.refused.end() ? S_OK : it->second;
}

int stillDrawingMaps() {
  Controls& c = controls();
  std::lock_guard<std::mutex> lock(c.lock);
  return c.stillDrawingMaps;
}

// The context and the duplication work on these fields directly and no lock guards them, so calls
// that touch one texture must not overlap.
class Texture final : public ComObject<ID3D11Texture2D> {
 public:
  // Rows are packed without padding at four bytes a pixel, so a width of 1920 gives a pitch of
  // 7680.
  explicit Texture(const D3D11_TEXTURE2D_DESC& desc)
      : _desc(desc), _pitch(desc.Width * 4), _pixels(size_t(desc.Width) * desc.Height * 4) {}

  HRESULT QueryInterface(REFIID iid, void** object) override {
    return queryInterfaceOf(static_cast<ID3D11Texture2D*>(this), iid, object, {IID_ID3D11Texture2D});
  }
  void GetDesc(D3D11_TEXTURE2D_DESC* desc) override {
    if (desc) *desc = _desc;
  }

  D3D11_TEXTURE2D_DESC _desc;
  UINT _pitch;
  std::vector<uint8_t> _pixels;
  int _stillDrawing = 0;
  bool _mapped = false;

 private:
  // A texture released while mapped would otherwise stay in the count of mapped textures.
  ~Texture() override {
    if (_mapped) controls().mapped.fetch_sub(1);
  }
};

Texture* asTexture(ID3D11Resource* resource) { return dynamic_cast<Texture*>(resource); }

class Context final : public ComObject<ID3D11DeviceContext> {
 public:
  HRESULT QueryInterface(REFIID iid, void** object) override { return queryInterfaceOf(this, iid, object, {}); }

  // With setStillDrawingMaps(2), a copy leaves the texture at 2: two maps with the do-not-wait
  // flag fail and count it down, the third succeeds. A map without the flag stands for waiting and
  // clears the count at once.
  HRESULT Map(ID3D11Resource* resource, UINT subresource, D3D11_MAP type, UINT flags,
              D3D11_MAPPED_SUBRESOURCE* mapped) override {
    const HRESULT fault = vdev::takeFault("ID3D11DeviceContext::Map");
    if (FAILED(fault)) return fault;
    Texture* t = asTexture(resource);
    if (!t || !mapped || subresource != 0 || type != D3D11_MAP_READ) return E_INVALIDARG;
    if (t->_desc.Usage != D3D11_USAGE_STAGING || !(t->_desc.CPUAccessFlags & D3D11_CPU_ACCESS_READ))
      return E_INVALIDARG;
    if (t->_mapped) return DXGI_ERROR_INVALID_CALL;
    // Counted before the still-drawing test, so a try refused there adds to mapCount as well,
    // while invalid calls and injected faults do not.
    controls().maps.fetch_add(1);
    if (t->_stillDrawing > 0) {
      if (flags & D3D11_MAP_FLAG_DO_NOT_WAIT) {
        --t->_stillDrawing;
        return DXGI_ERROR_WAS_STILL_DRAWING;
      }
      t->_stillDrawing = 0;
    }
    t->_mapped = true;
    controls().mapped.fetch_add(1);
    mapped->pData = t->_pixels.data();
    mapped->RowPitch = t->_pitch;
    mapped->DepthPitch = t->_pitch * t->_desc.Height;
    return S_OK;
  }

  void Unmap(ID3D11Resource* resource, UINT subresource) override {
    Texture* t = asTexture(resource);
    if (!t || subresource != 0 || !t->_mapped) return;
    t->_mapped = false;
    controls().mapped.fetch_sub(1);
  }

  // Returns nothing, so a copy that breaks a rule (foreign or same texture, different sizes,
  // mapped destination) is dropped silently and shows only in copyCount staying the same.
  void CopyResource(ID3D11Resource* destination, ID3D11Resource* source) override {
    Texture* d = asTexture(destination);
    Texture* s = asTexture(source);
    if (!d || !s || d == s || d->_desc.Width != s->_desc.Width || d->_desc.Height != s->_desc.Height || d->_mapped)
      return;
    d->_pixels = s->_pixels;
    d->_stillDrawing = stillDrawingMaps();
    controls().copies.fetch_add(1);
  }
};

class Device;

class DesktopResource final : public ComObject<IDXGIResource> {
 public:
  explicit DesktopResource(Texture* texture) : _texture(texture) {}
  HRESULT QueryInterface(REFIID iid, void** object) override {
    // The texture has its own reference count, so the reference goes to it and the caller may keep
    // it after releasing this resource.
    if (object && iid == IID_ID3D11Texture2D) {
      _texture->AddRef();
      *object = static_cast<ID3D11Texture2D*>(_texture.Get());
      return S_OK;
    }
    return queryInterfaceOf(this, iid, object, {IID_IDXGIResource});
  }

 private:
  ComPtr<Texture> _texture;
};

// Compares the desktop's counters with those of the last delivered frame to tell what is new. The
// fields have no lock, so one thread at a time may use an object.
class Duplication final : public ComObject<IDXGIOutputDuplication> {
 public:
  explicit Duplication(const vmon::Monitor& monitor) : _monitor(monitor) {}

  HRESULT QueryInterface(REFIID iid, void** object) override { return queryInterfaceOf(this, iid, object, {}); }

  HRESULT AcquireNextFrame(UINT timeoutMs, DXGI_OUTDUPL_FRAME_INFO* info, IDXGIResource** resource) override {
    if (!info || !resource) return E_INVALIDARG;
    *resource = nullptr;
    const HRESULT fault = vdev::takeFault("IDXGIOutputDuplication::AcquireNextFrame");
    if (FAILED(fault)) return fault;
    if (_held) return DXGI_ERROR_INVALID_CALL;
    // The 64-bit sum keeps even a timeout of 0xFFFFFFFF from wrapping. With 0 the loop looks once
    // and then reports a timeout.
    const uint64_t deadline = KZPLAT::currentTimeMs() + timeoutMs;
    bool content = false;
    bool moved = false;
    bool shaped = false;
    for (;;) {
      // Read before the checks, so that a change arriving between them and the wait below already
      // differs from the serial the wait is given.
      const uint64_t serial = vmon::desktopSerial();
      if (!present()) return DXGI_ERROR_ACCESS_LOST;
      content = !_delivered || vmon::contentCounter(_monitor.id) != _counter;
      moved = vmon::pointerMoveSerial() != _moveSerial;
      shaped = vmon::pointerShapeSerial() != _shapeSerial;
      if (content || moved || shaped) break;
      const uint64_t now = KZPLAT::currentTimeMs();
      if (now >= deadline) return DXGI_ERROR_WAIT_TIMEOUT;
      vmon::waitDesktopChange(serial, static_cast<uint32_t>(deadline - now));
    }
    const int w = _monitor.rect.right - _monitor.rect.left;
    const int h = _monitor.rect.bottom - _monitor.rect.top;
    // Made once and redrawn for later frames, so a texture kept from an earlier frame changes with
    // the next acquire; whoever needs the pixels longer must copy them.
    if (!_desktop) {
      D3D11_TEXTURE2D_DESC desc{};
      desc.Width = w;
      desc.Height = h;
      desc.MipLevels = desc.ArraySize = 1;
      desc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
      desc.SampleDesc = {1, 0};
      desc.Usage = D3D11_USAGE_DEFAULT;
      _desktop.Attach(new Texture(desc));
    }
    // Read before drawing: content that changes while the monitor is drawn leaves this value
    // behind, and the next acquire delivers it.
    _counter = vmon::contentCounter(_monitor.id);
    _delivered = true;
    vmon::drawMonitor(_monitor.id, _desktop->_pixels.data(), _desktop->_pitch, w, h);
    *info = DXGI_OUTDUPL_FRAME_INFO{};
    // A zero time means that nothing was updated, so 1 is added to keep the stamp nonzero even
    // when the clock reads 0.
    const int64_t now100ns = static_cast<int64_t>(KZPLAT::currentTime100ns()) + 1;
    info->LastPresentTime = content ? now100ns : 0;
    info->AccumulatedFrames = content ? 1 : 0;
    const vmon::Pointer p = vmon::pointer();
    // Positions are relative to the monitor: with its left edge at 1920, a pointer at x 2000 is
    // reported at 80. The right and bottom edges already lie outside.
    if (moved || shaped) {
      info->LastMouseUpdateTime = now100ns;
      info->PointerPosition.Position.x = p.x - _monitor.rect.left;
      info->PointerPosition.Position.y = p.y - _monitor.rect.top;
      info->PointerPosition.Visible = p.visible && p.x >= _monitor.rect.left && p.x < _monitor.rect.right &&
                                      p.y >= _monitor.rect.top && p.y < _monitor.rect.bottom;
      _moveSerial = vmon::pointerMoveSerial();
    }
    // The size is set only when the shape is new, which tells the caller to fetch it with
    // GetFramePointerShape while the frame is held.
    if (shaped) {
      info->PointerShapeBufferSize = static_cast<UINT>(p.shape.size());
      _shapeSerial = vmon::pointerShapeSerial();
    }
    _held = true;
    *resource = new DesktopResource(_desktop.Get());
    return S_OK;
  }

  HRESULT ReleaseFrame() override {
    if (!_held) return DXGI_ERROR_INVALID_CALL;
    _held = false;
    return S_OK;
  }

  // Reports the size before judging the buffer, so a caller can ask with a size of 0 and call
  // again with enough room. The shape is read anew here, not stored with the frame.
  HRESULT GetFramePointerShape(UINT bufferSize, void* buffer, UINT* required,
                               DXGI_OUTDUPL_POINTER_SHAPE_INFO* info) override {
    const HRESULT fault = vdev::takeFault("IDXGIOutputDuplication::GetFramePointerShape");
    if (FAILED(fault)) return fault;
    if (!required || !info) return E_INVALIDARG;
    if (!_held) return DXGI_ERROR_INVALID_CALL;
    const vmon::Pointer p = vmon::pointer();
    *required = static_cast<UINT>(p.shape.size());
    if (bufferSize < p.shape.size()) return DXGI_ERROR_MORE_DATA;
    if (!p.shape.empty()) {
      if (!buffer) return E_INVALIDARG;
      memcpy(buffer, p.shape.data(), p.shape.size());
    }
    info->Type = p.type;
    info->Width = p.width;
    info->Height = p.height;
    info->Pitch = p.pitch;
    info->HotSpot.x = p.hotX;
    info->HotSpot.y = p.hotY;
    return S_OK;
  }

 private:
  bool present() const {
    for (const vmon::Monitor& m : vmon::monitors())
      if (m.id == _monitor.id) return true;
    return false;
  }

  vmon::Monitor _monitor;
  ComPtr<Texture> _desktop;
  bool _held = false;
  bool _delivered = false;
  uint32_t _counter = 0;
  uint64_t _moveSerial = 0;
  uint64_t _shapeSerial = 0;
};

class Output final : public ComObject<IDXGIOutput1> {
 public:
  explicit Output(const vmon::Monitor& monitor) : _monitor(monitor) {}

  HRESULT QueryInterface(REFIID iid, void** object) override {
    return queryInterfaceOf(static_cast<IDXGIOutput1*>(this), iid, object, {IID_IDXGIOutput, IID_IDXGIOutput1});
  }
  HRESULT GetDesc(DXGI_OUTPUT_DESC* desc) override {
    if (!desc) return E_INVALIDARG;
    *desc = DXGI_OUTPUT_DESC{};
    // Stops at 31 characters so that the zeroed array keeps its terminator. Going through unsigned
    // char widens a byte such as 0xE9 to 0x00E9 without sign extension.
    for (size_t i = 0; i < _monitor.deviceName.size() && i < 31; ++i)
      desc->DeviceName[i] = static_cast<WCHAR>(static_cast<unsigned char>(_monitor.deviceName[i]));
    desc->DesktopCoordinates = _monitor.rect;
    desc->AttachedToDesktop = TRUE;
    desc->Rotation = DXGI_MODE_ROTATION_IDENTITY;
    desc->Monitor = vmon::handleOf(_monitor.id);
    return S_OK;
  }
  // The device is tested only for null. The refusal is looked up at each call, so one set later
  // also affects outputs already enumerated, but not duplications already made.
  HRESULT DuplicateOutput(IUnknown* device, IDXGIOutputDuplication** duplication) override {
    if (!duplication) return E_INVALIDARG;
    *duplication = nullptr;
    const HRESULT fault = vdev::takeFault("IDXGIOutput1::DuplicateOutput");
    if (FAILED(fault)) return fault;
    if (!device) return E_INVALIDARG;
    const HRESULT refused = refusal(_monitor.id);
    if (FAILED(refused)) return refused;
    *duplication = new Duplication(_monitor);
    return S_OK;
  }

 private:
  vmon::Monitor _monitor;
};

class Adapter final : public ComObject<IDXGIAdapter> {
 public:
  HRESULT QueryInterface(REFIID iid, void** object) override {
    return queryInterfaceOf(this, iid, object, {IID_IDXGIAdapter});
  }
  HRESULT EnumOutputs(UINT index, IDXGIOutput** output) override {
    if (!output) return E_INVALIDARG;
    *output = nullptr;
    const std::vector<vmon::Monitor> all = vmon::monitors();
    if (index >= all.size()) return DXGI_ERROR_NOT_FOUND;
    *output = new Output(all[index]);
    return S_OK;
  }
  HRESULT GetDesc(DXGI_ADAPTER_DESC* desc) override {
    if (!desc) return E_INVALIDARG;
    *desc = DXGI_ADAPTER_DESC{};
    const wchar_t* name = L"Virtual Display Adapter";
    wcsncpy(desc->Description, name, 127);
    desc->DedicatedVideoMemory = size_t(256) << 20;
    desc->SharedSystemMemory = size_t(1024) << 20;
    return S_OK;
  }
};

class DxgiDevice final : public ComObject<IDXGIDevice> {
 public:
  HRESULT QueryInterface(REFIID iid, void** object) override {
    return queryInterfaceOf(this, iid, object, {IID_IDXGIDevice});
  }
  HRESULT GetParent(REFIID iid, void** parent) override {
    if (!parent) return E_INVALIDARG;
    *parent = nullptr;
    if (iid != IID_IDXGIAdapter) return E_NOINTERFACE;
    *parent = static_cast<IDXGIAdapter*>(new Adapter);
    return S_OK;
  }
};

class Device final : public ComObject<ID3D11Device> {
 public:
  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (object && iid == IID_IDXGIDevice) {
      *object = static_cast<IDXGIDevice*>(new DxgiDevice);
      return S_OK;
    }
    return queryInterfaceOf(this, iid, object, {IID_ID3D11Device});
  }
  HRESULT CreateTexture2D(const D3D11_TEXTURE2D_DESC* desc, const void* initialData,
                          ID3D11Texture2D** texture) override {
    if (!texture) return E_INVALIDARG;
    *texture = nullptr;
    const HRESULT fault = vdev::takeFault("ID3D11Device::CreateTexture2D");
    if (FAILED(fault)) return fault;
    // The largest size accepted, 16384 by 16384, takes 1 GiB. Usage and access flags are not
    // judged here; Map tests them later.
    if (!desc || desc->Width == 0 || desc->Height == 0 || desc->Width > 16384 || desc->Height > 16384 ||
        desc->Format != DXGI_FORMAT_B8G8R8A8_UNORM || desc->MipLevels != 1 || desc->ArraySize != 1)
      return E_INVALIDARG;
    auto* t = new Texture(*desc);
    // The initial data must be unpadded rows, Width * Height * 4 bytes in all, since it is copied
    // in one piece.
    if (initialData) memcpy(t->_pixels.data(), initialData, t->_pixels.size());
    *texture = t;
    return S_OK;
  }
};

}  // namespace

void refuseDuplication(const std::string& monitorId, HRESULT hr) {
  Controls& c = controls();
  std::lock_guard<std::mutex> lock(c.lock);
  if (SUCCEEDED(hr))
    c.refused.erase(monitorId);
  else
    c.refused[monitorId] = hr;
}

void setStillDrawingMaps(int maps) {
  Controls& c = controls();
  std::lock_guard<std::mutex> lock(c.lock);
  c.stillDrawingMaps = std::max(0, maps);
}

uint64_t copyCount() { return controls().copies.load(); }
uint64_t mapCount() { return controls().maps.load(); }
int mappedTextures() { return controls().mapped.load(); }

}  // namespace dxgi
}  // namespace compat

HRESULT D3D11CreateDevice(void* adapter, D3D_DRIVER_TYPE driverType, HMODULE software, UINT flags,
                          const D3D_FEATURE_LEVEL* featureLevels, UINT levelCount, UINT sdkVersion,
                          ID3D11Device** device, D3D_FEATURE_LEVEL* featureLevel, ID3D11DeviceContext** context) {
  (void)flags;
  // Cleared before the first test, so a failed call leaves no stale pointers; the feature level is
  // written only on success.
  if (device) *device = nullptr;
  if (context) *context = nullptr;
  const HRESULT fault = compat::vdev::takeFault("D3D11CreateDevice");
  if (FAILED(fault)) return fault;
  if (adapter || software || driverType != D3D_DRIVER_TYPE_HARDWARE || sdkVersion != D3D11_SDK_VERSION)
    return E_INVALIDARG;
  // Without a list the level is 11_0. With one, the caller's order decides: {10_1, 11_0} gives
  // 10_1, and a list with neither is unsupported.
  D3D_FEATURE_LEVEL chosen = D3D_FEATURE_LEVEL_11_0;
  if (featureLevels && levelCount > 0) {
    bool found = false;
    for (UINT i = 0; i < levelCount && !found; ++i) {
      if (featureLevels[i] == D3D_FEATURE_LEVEL_11_0 || featureLevels[i] == D3D_FEATURE_LEVEL_10_1) {
        chosen = featureLevels[i];
        found = true;
      }
    }
    if (!found) return DXGI_ERROR_UNSUPPORTED;
  }
  if (featureLevel) *featureLevel = chosen;
  if (device) *device = new compat::dxgi::Device;
  if (context) *context = new compat::dxgi::Context;
  return S_OK;
}
