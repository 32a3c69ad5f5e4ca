// Device enumeration, device sources and the source reader over the virtual
// cameras.

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <thread>

#include "compat/src/CameraPattern.h"
#include "compat/src/CompatText.h"
#include "compat/src/MfInternal.h"
#include "compat/src/VirtualCameras.h"
#include "kzplat/src/Clock.h"

namespace compat {
namespace mf {
namespace {

// Lets the reader know a media source for one of our cameras.
constexpr GUID kIidCameraMediaSource = {0x5a0b7d1e, 0x43c2, 0x4f0e, {0x9a, 0x61, 0x2b, 0x6e, 0x0c, 0x55, 0x13, 0x7d}};

// One enumerated camera. It holds nothing but attributes: the symbolic link stored by
// MFEnumDeviceSources is what ActivateObject later uses to find the camera again.
class CameraActivate final : public AttributeStore<IMFActivate> {
 public:
  HRESULT QueryInterface(REFIID iid, void** object) override {
    return queryInterfaceOf(static_cast<IMFActivate*>(this), iid, object, {IID_IMFActivate, IID_IMFAttributes});
  }
  HRESULT ActivateObject(REFIID iid, void** object) override;
  HRESULT ShutdownObject() override { return S_OK; }
  HRESULT DetachObject() override { return S_OK; }

 private:
  ~CameraActivate() override = default;
};

// Holds its own const copies of the camera's description and setup, so the reader and its worker
// thread can read them without a lock. Only shutDown changes after construction, hence the atomic.
class CameraMediaSource final : public ComObject<IMFMediaSource> {
 public:
  CameraMediaSource(const vdev::CameraInterface& device, const vdev::CameraSetup& setup) : device(device), setup(setup) {}

  HRESULT QueryInterface(REFIID iid, void** object) override {
    // The private id hands out the concrete class rather than an interface.
    // MFCreateSourceReaderFromMediaSource casts the result straight back to CameraMediaSource, so
    // the pointer stored here must be exactly of that type.
    if (object && iid == kIidCameraMediaSource) {
      AddRef();
      *object = this;
      return S_OK;
    }
    return queryInterfaceOf(static_cast<IMFMediaSource*>(this), iid, object, {IID_IMFMediaSource});
  }
  HRESULT Shutdown() override {
    // Only sets the flag: later ReadSample calls and new readers get MF_E_SHUTDOWN, while the
    // worker still answers reads that were already pending.
    shutDown = true;
    return S_OK;
  }

  const vdev::CameraInterface device;
  const vdev::CameraSetup setup;
  std::atomic<bool> shutDown{false};

 private:
  ~CameraMediaSource() override = default;
};

// Builds a new source on each call by passing a copy of this object's attributes to
// MFCreateDeviceSource. The query at the end adds the caller's reference; the local pointer then
// drops the one from creation.
HRESULT CameraActivate::ActivateObject(REFIID iid, void** object) {
  IMFAttributes* attributes = nullptr;
  MFCreateAttributes(&attributes, 1);
  ComPtr<IMFAttributes> holder;
  holder.Attach(attributes);
  CopyAllItems(attributes);
  ComPtr<IMFMediaSource> source;
  const HRESULT hr = MFCreateDeviceSource(attributes, source.ReleaseAndGetAddressOf());
  if (FAILED(hr)) return hr;
  return source->QueryInterface(iid, object);
}

// What the reader delivers now.
struct Output {
  uint32_t subtype = 0;  // first 32 bits of the output subtype
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t rateNum = 0;
  uint32_t rateDen = 1;
  // Bytes from one row to the next row below, so a bottom-up picture of 1280-byte rows has -1280.
  int32_t pitch = 0;  // negative: bottom-up
  ComPtr<IMFMediaType> type;
};

uint32_t rowBytes(uint32_t subtype, uint32_t width) {
  // Without a JPEG encoder the camera's MJPG output carries the picture in
  // the YUY2 layout.
  const uint32_t drawn = subtype == pattern::kMJPG ? pattern::kYUY2 : subtype;
  LONG stride = 0;
  // A format without a known stride is taken as two bytes per pixel: width 640 gives 1280.
  if (FAILED(MFGetStrideForBitmapInfoHeader(drawn, width, &stride))) return width * 2;
  return static_cast<uint32_t>(stride);
}

// Describes one output twice over: as plain fields for the worker to draw from, and as a media
// type for callers. The subtype is passed separately because it differs from the native one when
// MJPG is asked for as YUY2.
Output makeOutput(const vdev::CameraSetup& setup, const vdev::CameraType& native, uint32_t subtype) {
  Output out;
  out.subtype = subtype;
  out.width = native.width;
  out.height = native.height;
  out.rateNum = native.rateNum;
  out.rateDen = native.rateDen;
  const int32_t bytes = static_cast<int32_t>(rowBytes(subtype, native.width));
  // Planar formats stay top-down even when the setup asks for a negative stride; other formats get
  // the sign flipped, for example 1280 to -1280.
  out.pitch = setup.negativeStride && !pattern::planar(subtype) ? -bytes : bytes;
  out.type = copyMediaType(nullptr);
  out.type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
  out.type->SetGUID(MF_MT_SUBTYPE, mfVideoSubtype(subtype));
  out.type->SetUINT64(MF_MT_FRAME_SIZE, static_cast<UINT64>(native.width) << 32 | native.height);
  out.type->SetUINT64(MF_MT_FRAME_RATE, static_cast<UINT64>(native.rateNum) << 32 | native.rateDen);
  // The signed pitch travels as its 32-bit pattern, -1280 as 4294966016, and readers must cast it
  // back. With noDefaultStride the attribute is left out, yet the pictures still use out.pitch.
  if (!setup.noDefaultStride) out.type->SetUINT32(MF_MT_DEFAULT_STRIDE, static_cast<UINT32>(out.pitch));
  return out;
}

// The buffer is kept beside its sample so that producePicture can reshape it and check its count
// directly. The sample holds a second reference to it through AddBuffer.
struct PooledSample {
  ComPtr<Sample> sample;
  ComPtr<MemoryBuffer> buffer;
};

// The reader's state, shared with its worker thread so that the worker can
// finish its last call after the reader was released on it.
struct ReaderCore {
  ComPtr<CameraMediaSource> source;
  ComPtr<IMFSourceReaderCallback> callback;

  // Guards the fields below, the worker handle included. The source and callback above are set
  // before the reader exists and are not replaced, so they need no guard.
  std::mutex lock;
  std::condition_variable wake;
  bool stopping = false;
  int pendingReads = 0;
  Output output;
  // Index of the next picture. It also moves on for failed reads, so the setup's picture numbers
  // count both.
  uint64_t delivered = 0;
  uint64_t firstDueMs = 0;
  // The platform clock (QPC, 100 ns) when the first picture was due.
  int64_t firstDue100ns = 0;
  std::vector<PooledSample> pool;
  std::thread worker;
};

// Makes picture `index` in a free pooled sample (lock held).
ComPtr<IMFSample> producePicture(ReaderCore& core, uint64_t index) {
  const Output& out = core.output;
  PooledSample* slot = nullptr;
  // The expected counts are 1 for the sample (the pool) and 2 for the buffer (the pool and the
  // sample). A receiver that released the sample but kept the buffer makes the latter 3, which
  // keeps its picture from being overwritten.
  for (PooledSample& p : core.pool) {
    // Free again once only the pool holds the sample and its buffer.
    if (p.sample->refCount() == 1 && p.buffer->ComObject<IMFMediaBuffer>::refCount() == 2) {
      slot = &p;
      break;
    }
  }
  // The pool grows only when every entry is still in use, so its size settles at the largest
  // number of pictures held at one time. Entries are not removed.
  if (!slot) {
    PooledSample fresh;
    fresh.sample.Attach(new Sample);
    fresh.buffer.Attach(new MemoryBuffer(0, true));
    fresh.sample->AddBuffer(static_cast<IMFMediaBuffer*>(fresh.buffer.Get()));
    core.pool.push_back(std::move(fresh));
    slot = &core.pool.back();
  }
  const uint32_t drawn = out.subtype == pattern::kMJPG ? pattern::kYUY2 : out.subtype;
  const uint32_t bytes = pattern::frameBytes(drawn, out.width, out.height, out.pitch);
  const uint32_t rowSpan = static_cast<uint32_t>(out.pitch < 0 ? -out.pitch : out.pitch);
  // Offset of the top row. In a bottom-up picture it is the last row in memory: with pitch -1280
  // and height 480 it is 1280 * 479 = 613120, and drawing steps back from there to offset 0.
  const DWORD firstRow = out.pitch < 0 ? rowSpan * (out.height - 1) : 0;
  slot->buffer->reshape(bytes, out.pitch, firstRow, !core.source->setup.no2DBuffer);
  const vdev::CameraSetup& setup = core.source->setup;
  pattern::Overlay overlay;
  overlay.label = setup.label.c_str();
  overlay.stampTime = setup.stampTime;
  if (setup.stampTime) overlay.timeMs = pattern::monotonicMs();
  pattern::drawFrame(drawn, out.width, out.height, static_cast<uint32_t>(index), slot->buffer->data() + firstRow,
                     out.pitch, overlay);
  // A capture source stamps its pictures on the QPC clock, the clock audio
  // buffers carry too (what lets a receiver line the two up); a scripted
  // camera's times are its own.
  const int64_t time = vdev::pictureTime(setup, out.rateNum, out.rateDen, index);
  // The picture is drawn now: handed over after its due time (its reader
  // starved of a core), it carries the time it was taken, as a capture
  // source's picture does. Stamped when it was due, every stall put the
  // camera's times further behind the audio clock for good, and receivers
  // took pictures drawn now for pictures seconds old.
  const int64_t taken = static_cast<int64_t>(KZPLAT::currentTime100ns());
  // The later of due time and drawing time wins: due at 5000000 but drawn at 5400000, the picture
  // is stamped 5400000. Scripted times bypass both the offset and the comparison.
  slot->sample->SetSampleTime(setup.sampleTimes.empty() ? std::max(core.firstDue100ns + time, taken) : time);
  return ComPtr<IMFSample>(slot->sample.Get());
}

// The worker thread's body: waits for a read, then for the picture's due time, makes the picture
// under the lock and delivers it without the lock. The thread keeps its own share of the core, so
// the state stays alive even if the callback releases the reader.
void readerLoop(const std::shared_ptr<ReaderCore>& core) {
  // Declared before the lock, so it is destroyed only after the lock has been released, whichever
  // way the loop ends.
  const vdev::CameraStreamMark running(core->source->setup.symbolicLink);
  std::unique_lock<std::mutex> lock(core->lock);
  while (true) {
    core->wake.wait(lock, [&] { return core->stopping || core->pendingReads > 0; });
    if (core->stopping) break;
    const uint64_t index = core->delivered;
    const vdev::CameraSetup& setup = core->source->setup;
    // Indexes start at 0, so silentFrom 3 lets three reads be answered and stalls on the fourth.
    // The worker then sleeps until the reader is destroyed.
    if (setup.silentFrom >= 0 && index >= static_cast<uint64_t>(setup.silentFrom)) {
      // Stalled: the pending reads are never answered.
      core->wake.wait(lock, [&] { return core->stopping; });
      break;
    }
    // The schedule starts at the first read, not when the reader was created. Both start values
    // come from one clock reading: 123456789 units of 100 ns become 12345 ms.
    if (index == 0) {
      core->firstDue100ns = static_cast<int64_t>(KZPLAT::currentTime100ns());
      core->firstDueMs = static_cast<uint64_t>(core->firstDue100ns / 10000);
    }
    const uint64_t due =
        core->firstDueMs + vdev::pictureDueMs(setup, core->output.rateNum, core->output.rateDen, index);
    // A due time already past skips the wait, so a late reader gets the following pictures one
    // after another, with no index left out. The loop checks the clock again in case the wait
    // returns early.
    while (!core->stopping && KZPLAT::currentTimeMs() < due) {
      KZPLAT::waitUntilClock(lock, core->wake, due, [&] { return core->stopping; });
    }
    if (core->stopping) break;
    --core->pendingReads;
    ++core->delivered;
    HRESULT status = S_OK;
    ComPtr<IMFSample> sample;
    LONGLONG timestamp = 0;
    // Every read from this index on fails with the setup's code, without a sample and with
    // timestamp 0.
    if (setup.failReadsFrom >= 0 && index >= static_cast<uint64_t>(setup.failReadsFrom)) {
      status = setup.readFailure;
    } else {
      // Reads the output again under the lock, so a type set during the wait for the due time
      // already applies to this picture.
      sample = producePicture(*core, index);
      sample->GetSampleTime(&timestamp);
    }
    ComPtr<IMFSourceReaderCallback> callback = core->callback;
    // The callback usually asks for the next picture, and ReadSample takes this same lock; calling
    // it with the lock held would deadlock. It may also release the reader, whose destructor needs
    // the lock too.
    lock.unlock();
    callback->OnReadSample(status, 0, FAILED(status) ? MF_SOURCE_READERF_ERROR : 0, timestamp, sample.Get());
    // Both references go before the lock is taken again, so these releases do not run under it.
    // The sample's count can then fall back to 1, which lets the pool use it again.
    sample.Reset();
    callback.Reset();
    lock.lock();
  }
}

// The caller's side of the reader: methods change the shared core under its lock, and the worker
// does the delivering. The object itself is never touched by the worker loop, which knows only the
// core.
class SourceReader final : public ComObject<IMFSourceReader> {
 public:
  explicit SourceReader(std::shared_ptr<ReaderCore> core) : _core(std::move(core)) {}

  HRESULT QueryInterface(REFIID iid, void** object) override {
    return queryInterfaceOf(static_cast<IMFSourceReader*>(this), iid, object, {IID_IMFSourceReader});
  }

  HRESULT GetNativeMediaType(DWORD stream, DWORD index, IMFMediaType** type) override {
    if (!type) return E_POINTER;
    if (!videoStream(stream)) return MF_E_INVALIDSTREAMNUMBER;
    const vdev::CameraSetup& setup = _core->source->setup;
    // The setup is const, so no lock is needed to list its types.
    if (index >= setup.types.size()) return MF_E_NO_MORE_TYPES;
    *type = makeOutput(setup, setup.types[index], setup.types[index].subtype).type.Detach();
    return S_OK;
  }

  HRESULT GetCurrentMediaType(DWORD stream, IMFMediaType** type) override {
    if (!type) return E_POINTER;
    if (!videoStream(stream)) return MF_E_INVALIDSTREAMNUMBER;
    std::lock_guard<std::mutex> lock(_core->lock);
    // The type is null when the camera's setup lists no types and none could be selected.
    // Otherwise the caller gets a copy, so changing it does not alter the reader's own output.
    if (!_core->output.type) return MF_E_INVALIDMEDIATYPE;
    *type = copyMediaType(_core->output.type.Get()).Detach();
    return S_OK;
  }

  // Picks the first native type that matches in size, subtype and, if given, rate. A request that
  // matches none leaves the current output as it was. Other attributes of the request, such as its
  // stride, are ignored.
  HRESULT SetCurrentMediaType(DWORD stream, DWORD*, IMFMediaType* type) override {
    if (!type) return E_POINTER;
    if (!videoStream(stream)) return MF_E_INVALIDSTREAMNUMBER;
    const HRESULT fault = vdev::takeFault("IMFSourceReader::SetCurrentMediaType");
    if (FAILED(fault)) return fault;
    GUID subtype{};
    UINT64 size = 0;
    UINT64 rate = 0;
    if (FAILED(type->GetGUID(MF_MT_SUBTYPE, &subtype)) || FAILED(type->GetUINT64(MF_MT_FRAME_SIZE, &size))) {
      return MF_E_INVALIDMEDIATYPE;
    }
    const bool anyRate = FAILED(type->GetUINT64(MF_MT_FRAME_RATE, &rate));
    const vdev::CameraSetup& setup = _core->source->setup;
    for (const vdev::CameraType& native : setup.types) {
      if ((static_cast<UINT64>(native.width) << 32 | native.height) != size) continue;
      // The fraction is compared as written, not by value: 60/2 does not match a native 30/1.
      // Without a rate, the first type with the right size and subtype is taken.
      if (!anyRate && (static_cast<UINT64>(native.rateNum) << 32 | native.rateDen) != rate) continue;
      const GUID nativeSubtype = mfVideoSubtype(native.subtype);
      const bool decoded = native.subtype == pattern::kMJPG && subtype == MFVideoFormat_YUY2;
      if (nativeSubtype != subtype && !decoded) continue;
      // Takes the requested subtype, so an MJPG camera asked for YUY2 reports YUY2. Built before
      // locking, which keeps the locked part down to the swap.
      Output next = makeOutput(setup, native, subtype.Data1);
      std::lock_guard<std::mutex> lock(_core->lock);
      _core->output = std::move(next);
      return S_OK;
    }
    return MF_E_INVALIDMEDIATYPE;
  }

  HRESULT ReadSample(DWORD stream, DWORD, DWORD* actualStream, DWORD* streamFlags, LONGLONG* timestamp,
                     IMFSample** sample) override {
    if (!videoStream(stream)) return MF_E_INVALIDSTREAMNUMBER;
    if (actualStream || streamFlags || timestamp || sample) return E_INVALIDARG;  // asynchronous mode only
    const HRESULT fault = vdev::takeFault("IMFSourceReader::ReadSample");
    if (FAILED(fault)) return fault;
    std::lock_guard<std::mutex> lock(_core->lock);
    if (_core->source->shutDown) return MF_E_SHUTDOWN;
    ++_core->pendingReads;
    // The worker starts with the first accepted read. It captures the core rather than this
    // object, because the reader may be destroyed while the worker is inside a callback.
    if (!_core->worker.joinable()) {
      std::shared_ptr<ReaderCore> core = _core;
      _core->worker = std::thread([core] { readerLoop(core); });
    }
    _core->wake.notify_all();
    return S_OK;
  }

  HRESULT Flush(DWORD) override {
    std::lock_guard<std::mutex> lock(_core->lock);
    _core->pendingReads = 0;
    return S_OK;
  }

 private:
  // Stops the worker; on the worker itself (the last reference released in
  // a callback) it lets the worker end on its own once the call returns.
  ~SourceReader() override {
    std::thread worker;
    {
      std::lock_guard<std::mutex> lock(_core->lock);
      _core->stopping = true;
      _core->wake.notify_all();
      // Taking the handle out of the core matters when the worker owns the last share of it:
      // destroying a std::thread that is still joinable ends the program. The join below happens
      // outside the lock, which the worker needs to see stopping and leave.
      worker = std::move(_core->worker);
    }
    if (!worker.joinable()) return;
    // A thread cannot join itself, so here the worker is detached and finds stopping set when its
    // callback returns.
    if (worker.get_id() == std::this_thread::get_id()) {
      worker.detach();
    } else {
      worker.join();
    }
  }

  static bool videoStream(DWORD stream) { return stream == MF_SOURCE_READER_FIRST_VIDEO_STREAM || stream == 0; }

  std::shared_ptr<ReaderCore> _core;
};

}  // namespace
}  // namespace mf
}  // namespace compat

// Success with a null array and count 0 means there is nothing to list, either no cameras or
// another source type, so callers must check the count.
HRESULT MFEnumDeviceSources(IMFAttributes* attributes, IMFActivate*** devices, UINT32* count) {
  using namespace compat;
  if (!attributes || !devices || !count) return E_POINTER;
  *devices = nullptr;
  *count = 0;
  const HRESULT fault = vdev::takeFault("MFEnumDeviceSources");
  if (FAILED(fault)) return fault;
  GUID sourceType{};
  if (FAILED(attributes->GetGUID(MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE, &sourceType))) return E_INVALIDARG;
  if (sourceType != MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_GUID) return S_OK;  // no audio devices here
  const std::vector<vdev::CameraInterface> found = vdev::cameraInterfaces();
  if (found.empty()) return S_OK;
  auto** array = static_cast<IMFActivate**>(CoTaskMemAlloc(found.size() * sizeof(IMFActivate*)));
  if (!array) return E_OUTOFMEMORY;
  for (size_t i = 0; i < found.size(); ++i) {
    auto* activate = new mf::CameraActivate;
    activate->SetGUID(MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE, MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_GUID);
    activate->SetString(MF_DEVSOURCE_ATTRIBUTE_FRIENDLY_NAME, detail::utf8ToWide(found[i].name).c_str());
    activate->SetString(MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_SYMBOLIC_LINK, found[i].link.c_str());
    // The reference from creation passes to the array, and so to the caller.
    array[i] = activate;
  }
  *devices = array;
  *count = static_cast<UINT32>(found.size());
  return S_OK;
}

HRESULT MFCreateDeviceSource(IMFAttributes* attributes, IMFMediaSource** source) {
  using namespace compat;
  if (!attributes || !source) return E_POINTER;
  *source = nullptr;
  const HRESULT fault = vdev::takeFault("MFCreateDeviceSource");
  if (FAILED(fault)) return fault;
  UINT32 length = 0;
  if (FAILED(attributes->GetStringLength(MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_SYMBOLIC_LINK, &length))) {
    return MF_E_ATTRIBUTENOTFOUND;
  }
  // GetString needs room for the terminating zero, so a link of 5 characters uses a buffer of 6.
  // The resize then cuts the zero off, since it would otherwise count as part of the text in the
  // lookup.
  std::wstring link(length + 1, L'\0');
  attributes->GetString(MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_SYMBOLIC_LINK, &link[0], length + 1, nullptr);
  link.resize(length);
  vdev::CameraInterface device;
  vdev::CameraSetup setup;
  if (!vdev::findCameraByLink(link, &device, &setup)) return HRESULT_FROM_WIN32_FILE_NOT_FOUND;
  *source = new mf::CameraMediaSource(device, setup);
  return S_OK;
}

// Joins a source and a callback into the core that the new reader shares with its worker. The core
// holds a reference to both, so the caller may release its own.
HRESULT MFCreateSourceReaderFromMediaSource(IMFMediaSource* source, IMFAttributes* attributes,
                                            IMFSourceReader** reader) {
  using namespace compat;
  if (!source || !reader) return E_POINTER;
  *reader = nullptr;
  const HRESULT fault = vdev::takeFault("MFCreateSourceReaderFromMediaSource");
  if (FAILED(fault)) return fault;
  ComPtr<mf::CameraMediaSource> camera;
  // Only our own source class answers this id; the worker needs the camera setup inside it.
  if (FAILED(source->QueryInterface(mf::kIidCameraMediaSource, reinterpret_cast<void**>(camera.ReleaseAndGetAddressOf())))) {
    return E_INVALIDARG;
  }
  if (camera->shutDown) return MF_E_SHUTDOWN;
  auto core = std::make_shared<mf::ReaderCore>();
  core->source = camera;
  if (!attributes ||
      FAILED(attributes->GetUnknown(MF_SOURCE_READER_ASYNC_CALLBACK, IID_IMFSourceReaderCallback,
                                    reinterpret_cast<void**>(core->callback.ReleaseAndGetAddressOf())))) {
    return E_INVALIDARG;  // our reader runs in asynchronous mode only
  }
  // The first native type is the default, so reads work without a prior SetCurrentMediaType.
  if (!camera->setup.types.empty()) {
    core->output = mf::makeOutput(camera->setup, camera->setup.types[0], camera->setup.types[0].subtype);
  }
  *reader = new mf::SourceReader(std::move(core));
  return S_OK;
}
