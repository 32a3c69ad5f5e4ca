/*
 * Wraps a DirectShow or Media Foundation sample as a reference-counted engine frame whose pixels
 * are handed out from the top row. acquireCaptureFrame checks the object's interface, takes an
 * idle frame or makes one, and attaches the sample with a count of one. The consumer pairs lock
 * with unlock; the last release drops the sample and returns the frame object to the pool. The
 * pool's mutex guards the idle list, not the buffer state inside a frame.
 */
#include "winnmedia/src/CaptureFrameAdapter.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "compat/src/MediaSamples.h"
#include "compat/src/MfApi.h"

namespace WinNMedia {

namespace {

class PooledCaptureFrame;

// Frames not in use. Never destroyed: a frame may be released by the engine
// on any thread, also late in shutdown.
struct CaptureFramePool {
  std::mutex lock;
  std::vector<PooledCaptureFrame*> idle;
  std::atomic<int> made{0};
};

CaptureFramePool& framePool() {
  static CaptureFramePool* pool = new CaptureFramePool;
  return *pool;
}

// acquireCaptureFrame sets exactly one of the two sample pointers, and lock chooses its path by
// which one it finds.
class PooledCaptureFrame final : public KZVF::IDeviceFrame {
 public:
  void attach(IMediaSample* dshow, IMFSample* mf, int32_t stride, int32_t height) {
    _dshow = compat::ComPtr<IMediaSample>(dshow);
    _mf = compat::ComPtr<IMFSample>(mf);
    _stride = stride;
    _height = height;
    _refs.store(1);
  }

  void addRef() override { _refs.fetch_add(1); }
  // The order matters: the buffer is unlocked while its sample is still held, and the sample is
  // dropped before the frame joins the idle list, because from then on another thread may attach a
  // new sample to it.
  void release() override {
    if (_refs.fetch_sub(1) != 1) return;
    unlock();
    _dshow.Reset();
    _mf.Reset();
    CaptureFramePool& pool = framePool();
    std::lock_guard<std::mutex> guard(pool.lock);
    pool.idle.push_back(this);
  }

  // On failure nothing stays locked. The Media Foundation paths also clear the buffer pointers
  // when locking fails, so that a later unlock does not unlock a buffer that was never locked.
  bool lock(uint8_t** data, int32_t* stride) override {
    if (_dshow) {
      BYTE* pointer = nullptr;
      if (FAILED(_dshow->GetPointer(&pointer)) || !pointer) return false;
      *data = topRow(pointer);
      *stride = _stride;
      return true;
    }
    if (!_mf) return false;
    DWORD count = 0;
    if (FAILED(_mf->GetBufferCount(&count)) || count == 0) return false;
    if (FAILED(_mf->GetBufferByIndex(0, _buffer.ReleaseAndGetAddressOf())) || !_buffer) return false;
    // A 2D buffer reports its own top row and pitch, so the attached stride and height are used
    // only for the other paths.
    if (SUCCEEDED(_buffer.As(IID_IMF2DBuffer, &_buffer2D)) && _buffer2D) {
      BYTE* scanline0 = nullptr;
      LONG pitch = 0;
      if (FAILED(_buffer2D->Lock2D(&scanline0, &pitch)) || !scanline0) {
        _buffer2D.Reset();
        _buffer.Reset();
        return false;
      }
      *data = scanline0;
      *stride = int32_t(pitch);
      return true;
    }
    _buffer2D.Reset();
    BYTE* memory = nullptr;
    DWORD maxLength = 0, length = 0;
    if (FAILED(_buffer->Lock(&memory, &maxLength, &length)) || !memory) {
      _buffer.Reset();
      return false;
    }
    *data = topRow(memory);
    *stride = _stride;
    return true;
  }

  // Releases the buffer the way it was locked. With both pointers null it does nothing, so release
  // can call it whether or not the frame is locked.
  void unlock() override {
    if (_buffer2D) {
      _buffer2D->Unlock2D();
    } else if (_buffer) {
      _buffer->Unlock();
    }
    _buffer2D.Reset();
    _buffer.Reset();
  }

 private:
  // A bottom-up picture is stored last row first.
  uint8_t* topRow(BYTE* start) const {
    // With stride -1920 and height 480 the top row starts 1920 * 479 = 919680 bytes into the
    // buffer; the negative stride then leads down the picture.
    if (_stride < 0 && _height > 0) return start + size_t(std::abs(int64_t(_stride))) * size_t(_height - 1);
    return start;
  }

  std::atomic<int> _refs{0};
  compat::ComPtr<IMediaSample> _dshow;
  compat::ComPtr<IMFSample> _mf;
  compat::ComPtr<IMFMediaBuffer> _buffer;
  compat::ComPtr<IMF2DBuffer> _buffer2D;
  int32_t _stride = 0;
  int32_t _height = 0;
};

}  // namespace

// Returns null for a null object, an unknown kind, or an object without the interface its kind
// requires. Otherwise the caller owns the single reference and gives it up with release.
KZVF::IDeviceFrame* acquireCaptureFrame(int32_t engineKind, void* comObject, int32_t stride, int32_t height) {
  auto* object = static_cast<IUnknown*>(comObject);
  if (!object) return nullptr;
  compat::ComPtr<IUnknown> unknown(object);
  compat::ComPtr<IMediaSample> dshow;
  compat::ComPtr<IMFSample> mf;
  if (engineKind == KZVF::kDeviceFrameDirectShow) {
    if (FAILED(unknown.As(IID_IMediaSample, &dshow)) || !dshow) return nullptr;
  } else if (engineKind == KZVF::kDeviceFrameMediaFoundation) {
    if (FAILED(unknown.As(IID_IMFSample, &mf)) || !mf) return nullptr;
  } else {
    return nullptr;
  }
  CaptureFramePool& pool = framePool();
  PooledCaptureFrame* frame = nullptr;
  {
    std::lock_guard<std::mutex> guard(pool.lock);
    if (!pool.idle.empty()) {
      frame = pool.idle.back();
      pool.idle.pop_back();
    } else {
      // Reserve room for this frame's return now, so that a release never
      // allocates.
      pool.idle.reserve(size_t(pool.made.load()) + 1);
    }
  }
  if (!frame) {
    frame = new PooledCaptureFrame;
    pool.made.fetch_add(1);
  }
  frame->attach(dshow.Get(), mf.Get(), stride, height);
  return frame;
}

int captureFramesMadeForTest() { return framePool().made.load(); }

}  // namespace WinNMedia
