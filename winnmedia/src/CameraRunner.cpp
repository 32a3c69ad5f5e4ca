/*
 * Runs one camera or network stream and hands its pictures to the preview and the owner. Camera
 * callbacks put sample references into a small ring and post a task; the runner thread takes them
 * out, finds the pixels and calls owner->onVideoFrame. Stream frames bypass the ring, their caller
 * waiting while the runner handles them. The control calls share controlLock, and ChooseCamera has
 * to supply an id before Start can find a device. A local camera is tried with Media Foundation
 * and then DirectShow, unless useDShow already selects the latter.
 */
#include "winnmedia/src/CameraRunner.h"

#include <cwchar>
#include <utility>

#include "compat/src/CameraPattern.h"
#include "compat/src/MediaSamples.h"
#include "kzplat/src/Clock.h"
#include "winnmedia/src/CameraEnum.h"
#include "winnmedia/src/CaptureCard.h"
#include "winnmedia/src/D3D9Renderer.h"
#include "winnmedia/src/DShowVidCapture.h"
#include "winnmedia/src/MFVidCapture.h"
#include "winnmedia/src/StreamingCaptureDevWrapper.h"
#include "winnmedia/src/WinNBase.h"
#include "winnmedia/src/WinNLog.h"

namespace WinNMedia {

namespace {

constexpr const wchar_t* kTagMF = L"Camera[MF]";
constexpr const wchar_t* kTagDShow = L"Camera[dshow]";
constexpr const wchar_t* kTagWebcam = L"Camera[webcam]";
constexpr uint32_t kFormatRGB24 = 20;

// A subtype not listed gives 0, and the frame still goes on to the preview and the owner with that
// code.
uint32_t formatOfMFSubtype(const GUID& subtype) {
  if (subtype == MFVideoFormat_NV12) return compat::pattern::kNV12;
  if (subtype == MFVideoFormat_YUY2) return compat::pattern::kYUY2;
  if (subtype == MFVideoFormat_I420) return compat::pattern::kI420;
  if (subtype == MFVideoFormat_RGB24) return kFormatRGB24;
  return 0;
}

uint32_t formatOfDShowSubtype(const GUID& subtype) {
  if (subtype == MEDIASUBTYPE_YUY2 || subtype == MEDIASUBTYPE_YUYV) return compat::pattern::kYUY2;
  // YV12 pictures go on under the I420 code as they are.
  if (subtype == MEDIASUBTYPE_IYUV || subtype == MEDIASUBTYPE_I420 || subtype == MEDIASUBTYPE_YV12) {
    return compat::pattern::kI420;
  }
  if (subtype == MEDIASUBTYPE_NV12) return compat::pattern::kNV12;
  if (subtype == MEDIASUBTYPE_RGB24) return kFormatRGB24;
  return 0;
}

// The part of a device path before its first '{'.
std::wstring beforeBrace(const std::wstring& path) { return path.substr(0, path.find(L'{')); }

}  // namespace

VideoCapture::VideoCapture(IVideoCaptureCallback* owner, std::shared_ptr<D3D9Renderer> previewRenderer, int captureId)
    : previewRenderer(std::move(previewRenderer)),
      owner(owner),
      captureId(captureId),
      runnerThread("CameraRunner", true) {
  // Relies on a critical section being re-entrant: ChooseCamera calls Restart, which calls Stop
  // and Start, and each of them takes the lock again.
  InitializeCriticalSection(&controlLock);
}

VideoCapture::~VideoCapture() {
  // Reached on the runner's own thread when a task held the last reference:
  // the dispatcher then ends its worker without joining it.
  if (isRunning.load()) Stop();
  _CloseDevice();
  runnerThread.stop();
  // Entries left in the ring still own a sample reference each.
  for (size_t i = 0; i < pendingCount; ++i) _ReleasePending(pending[(pendingHead + i) % kPendingSamples]);
  pendingCount = 0;
  DeleteCriticalSection(&controlLock);
}

const wchar_t* VideoCapture::_Tag() const { return useDShow ? kTagDShow : kTagMF; }

HRESULT VideoCapture::QueryInterface(REFIID iid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  if (iid == IID_IUnknown || iid == IID_IMFSourceReaderCallback) {
    *object = static_cast<IMFSourceReaderCallback*>(this);
    AddRef();
    return S_OK;
  }
  return E_NOINTERFACE;
}

ULONG VideoCapture::AddRef() { return refCount.fetch_add(1) + 1; }

// The count is kept in a local because the object may be gone by the return. Since the last
// release deletes it, the object has to be created with new.
ULONG VideoCapture::Release() {
  const ULONG left = refCount.fetch_sub(1) - 1;
  if (left == 0) delete this;
  return left;
}

// Stores the id, derives the pipeline from it and measures the camera's limits. A running capture
// is restarted with the new device; otherwise Restart returns at once and the id waits for the
// next Start.
HRESULT VideoCapture::ChooseCamera(const std::wstring& id) {
  AutoLock lock(&controlLock);
  if (id == deviceId) {
    WriteLogW(2, _Tag(), L"Choose: choose same dev twice %ls.", id.c_str());
    return S_OK;
  }
  deviceId = id;
  if (id.empty()) return E_INVALIDARG;
  isStreamUrl = ToLowerW(id).find(L"rtsp:") != std::wstring::npos ? 1 : 0;
  // Set anew for each id, so a fallback to DirectShow made for the previous camera does not carry
  // over.
  useDShow = IsZanlorDviPath(id);
  _UpdateMaxCapability();
  return Restart();
}

// Opens a device of its own, separate from captureDevice, just to read the formats; it is never
// started. On each failure maxCapability keeps its former value.
void VideoCapture::_UpdateMaxCapability() {
  std::unique_ptr<IVideoCaptureDev> probe(new MFVidCapture(this));
  HRESULT hr = probe->Open(deviceId);
  if (FAILED(hr)) {
    WriteLogW(0, _Tag(), L"_UpdateMaxCapability: Failed to open capture dev hr=%x, will try dshow.", unsigned(hr));
    probe->Close();
    probe.reset(new DShowVidCapture(this));
    hr = probe->Open(deviceId);
    if (FAILED(hr)) {
      WriteLogW(0, _Tag(), L"_UpdateMaxCapability: Failed to open capture dev hr=%x.", unsigned(hr));
      probe->Close();
      return;
    }
  }
  VideoFmtGroups groups;
  hr = probe->GetFormats(groups);
  if (FAILED(hr)) {
    WriteLogW(0, _Tag(), L"_UpdateMaxCapability: Failed to get formats hr=%x.", unsigned(hr));
    probe->Close();
    return;
  }
  const VideoCaptureLimit limit = IsUsbCaptureAdapterPath(deviceId) ? VideoCaptureLimit{1920, 1080, 30.0f, false}
                                                                    : VideoCaptureLimit{3840, 2160, 60.0f, false};
  VideoFmt chosen;
  hr = _ChooseFormat(groups, chosen, limit);
  if (FAILED(hr)) {
    WriteLogW(0, _Tag(), L"_UpdateMaxCapability: failed to _ChooseFormat hr=%x", unsigned(hr));
  } else {
    maxCapability.width = chosen.width;
    maxCapability.height = chosen.height;
    maxCapability.frameRate = chosen.frameRate();
    WriteLogW(2, _Tag(), L"_UpdateMaxCapability max capability is w=%d h=%d fr=%f", int(chosen.width),
              int(chosen.height), double(maxCapability.frameRate));
  }
  probe->Close();
}

// Opens the device, resets the per-run state and starts the runner before the device. The id must
// match the link of a currently listed camera exactly, unless it is a stream address. Returns S_OK
// without doing anything when already running.
HRESULT VideoCapture::Start() {
  AutoLock lock(&controlLock);
  if (isRunning.load()) return S_OK;
  if (previewRenderer) previewRenderer->FillColor(0, 0, 0);
  HRESULT hr = S_OK;
  if (isStreamUrl == 1) {
    captureDevice = new StreamingCaptureDevWrapper(this);
    captureDevice->Open(deviceId);
    hr = captureDevice->Start();
  } else {
    std::vector<MediaDeviceInfo> cameras;
    EnumVideoCaptureDevices(cameras);
    const MediaDeviceInfo* found = nullptr;
    for (const MediaDeviceInfo& camera : cameras) {
      if (camera.symbolicLink == deviceId) {
        found = &camera;
        break;
      }
    }
    if (!found) {
      WriteLogW(0, _Tag(), L"device doesn't exist:%ls", deviceId.c_str());
      return E_INVALIDARG;
    }
    WriteLogW(2, _Tag(), L"Current Camera: %ls", found->friendlyName.c_str());
    WriteLogW(2, _Tag(), L"Current Camera ID: %ls", found->symbolicLink.c_str());
    hr = _OpenDevice();
    if (FAILED(hr)) {
      // _OpenDevice overwrites captureDevice, so the failed one has to be closed and deleted
      // first. useDShow then stays true for later starts, until another id is chosen.
      _CloseDevice();
      WriteLogW(2, _Tag(), L"failed to open mf pipeline, will try dshow pipeline.");
      useDShow = true;
      hr = _OpenDevice();
    }
  }
  if (FAILED(hr)) {
    _CloseDevice();
    return hr;
  }
  defaultStride = 0;
  captureDevice->GetDefaultStride(&defaultStride);
  sourceObject.Reset();
  captureDevice->GetSourceObject(sourceObject);
  // These fields are used by the runner thread without a lock, so they are reset before it starts.
  firstSample = true;
  frameCnt = 0;
  lastSampleTs = 0;
  lastPreviewCheckMs = 0;
  // The flag and the runner come before the device: a sample arriving earlier would find a stopped
  // runner and be given back, and no further one would be requested while isRunning is false.
  isRunning.store(true);
  runnerThread.start();
  runnerThread.setRealtime(L"Capture");
  captureDevice->Start();
  return S_OK;
}

// On failure captureDevice may still point to the new device; the caller has to call _CloseDevice.
HRESULT VideoCapture::_OpenDevice() {
  if (useDShow) {
    captureDevice = new DShowVidCapture(this);
  } else {
    captureDevice = new MFVidCapture(this);
  }
  HRESULT hr = captureDevice->Open(deviceId);
  if (FAILED(hr)) {
    WriteLogW(0, _Tag(), L"Failed to open capture dev hr=%x", unsigned(hr));
    return hr;
  }
  hr = _SetFormat();
  if (FAILED(hr)) WriteLogW(0, _Tag(), L"Failed to _SetFormat hr=%x", unsigned(hr));
  return hr;
}

HRESULT VideoCapture::_SetFormat() {
  if (!captureDevice) return E_FAIL;
  VideoFmtGroups groups;
  HRESULT hr = captureDevice->GetFormats(groups);
  if (FAILED(hr)) return hr;
  for (const auto& group : groups) {
    for (const VideoFmt& f : group.second) {
      // The rate is shown as a quotient, 30000/1001 as about 29.97, with 0.0 standing in when the
      // denominator is zero.
      WriteLogW(2, _Tag(), L"Native Format: %ls, resolution=%dx%d, fr=%d/%d(%ffps)", f.name.c_str(), int(f.width),
                int(f.height), int(f.frameRateNum), int(f.frameRateDen),
                f.frameRateDen == 0 ? 0.0 : double(f.frameRateNum) / double(f.frameRateDen));
    }
  }
  const char* narrowTag = useDShow ? "Camera[dshow]" : "Camera[MF]";
  WriteLog(2, narrowTag, "_ChooseFormat: limit.width=%d, limit.height=%d, limit.fr=%f", int(captureLimit.width),
           int(captureLimit.height), double(captureLimit.frameRate));
  hr = _ChooseFormat(groups, currentFormat, captureLimit);
  if (FAILED(hr)) {
    WriteLog(0, narrowTag, "_SetFormat: failed to _ChooseFormat hr=%x \n", unsigned(hr));
    return hr;
  }
  return captureDevice->SetFormat(currentFormat);
}

// The pointer is cleared, so calling it again, as the destructor does after Stop, has no effect.
void VideoCapture::_CloseDevice() {
  if (!captureDevice) return;
  captureDevice->Close();
  delete captureDevice;
  captureDevice = nullptr;
}

HRESULT VideoCapture::Stop() {
  AutoLock lock(&controlLock);
  if (!isRunning.load() || !captureDevice) return S_OK;
  // The order matters: the device stops delivering, the cleared flag ends further requests, and
  // the runner is stopped before the device is deleted, because its tasks call captureDevice.
  captureDevice->Stop();
  isRunning.store(false);
  runnerThread.stop();
  sourceObject.Reset();
  _CloseDevice();
  WriteLogW(2, _Tag(), L"Camera Closed id=: %ls", deviceId.c_str());
  return S_OK;
}

HRESULT VideoCapture::Restart() {
  AutoLock lock(&controlLock);
  if (!isRunning.load()) return S_OK;
  Stop();
  return Start();
}

HRESULT VideoCapture::IsCurrentDevice(const std::wstring& path, bool* result) {
  if (!result) return E_POINTER;
  *result = false;
  if (!path.empty()) {
    AutoLock lock(&controlLock);
    *result = wcscasecmp(beforeBrace(path).c_str(), beforeBrace(deviceId).c_str()) == 0;
  }
  return S_OK;
}

// Converts the time from 100 ns units to milliseconds: 333667 becomes 33. A null sample is queued
// as well, because the runner still has to see its status and request the next one. The added
// reference keeps the sample alive until the runner releases it.
HRESULT VideoCapture::OnReadSample(HRESULT status, DWORD, DWORD, LONGLONG timestamp, IMFSample* sample) {
  PendingSample entry;
  entry.mediaFoundation = true;
  entry.status = status;
  entry.timestampMs = timestamp / 10000;
  entry.mfSample = sample;
  if (sample) sample->AddRef();
  _HandOver(entry);
  return S_OK;
}

// The sample gets a reference but the type is kept as a bare pointer, so it has to stay valid
// until the runner has read it.
HRESULT VideoCapture::OnSample(IMediaSample* sample, AM_MEDIA_TYPE* type) {
  if (!sample || !type) return E_FAIL;
  PendingSample entry;
  entry.dshowSample = sample;
  entry.type = type;
  sample->AddRef();
  _HandOver(entry);
  return S_OK;
}

void VideoCapture::_ReleasePending(const PendingSample& entry) {
  if (entry.mfSample) entry.mfSample->Release();
  if (entry.dshowSample) entry.dshowSample->Release();
}

// Takes over the entry's sample reference. A full ring gives up its oldest entry, keeping the
// newest pictures; the task posted for the dropped one remains and may later find the ring empty.
// With a ring of 4, head 3 and two entries waiting, the new one goes to (3 + 2) % 4 = 1.
void VideoCapture::_HandOver(const PendingSample& entry) {
  PendingSample dropped;
  uint64_t droppedSoFar = 0;
  {
    std::lock_guard<std::mutex> lock(pendingLock);
    if (pendingCount == kPendingSamples) {
      dropped = pending[pendingHead];
      pendingHead = (pendingHead + 1) % kPendingSamples;
      --pendingCount;
      droppedSoFar = ++droppedSamples;
    }
    pending[(pendingHead + pendingCount) % kPendingSamples] = entry;
    ++pendingCount;
  }
  if (droppedSoFar != 0) {
    _ReleasePending(dropped);
    // Logs the 1st, 301st and 601st drop and so on, so a slow runner does not flood the log.
    if (droppedSoFar % 300 == 1) {
      WriteLogW(1, useDShow.load() ? kTagDShow : kTagMF, L"runner behind, dropped %llu samples so far",
                static_cast<unsigned long long>(droppedSoFar));
    }
  }
  // The task holds a reference to the runner; a capture-thread lambda of
  // one pointer stays inside std::function.
  AddRef();
  if (runnerThread.post([this] {
        _ProcessPendingSample();
        Release();
      })) {
    return;
  }
  // Stopped: the entry has no task, so one entry goes back (the newest;
  // any other is as good, counts are what pair tasks with entries).
  PendingSample back;
  bool taken = false;
  {
    std::lock_guard<std::mutex> lock(pendingLock);
    if (pendingCount > 0) {
      --pendingCount;
      back = pending[(pendingHead + pendingCount) % kPendingSamples];
      taken = true;
    }
  }
  if (taken) _ReleasePending(back);
  // Comes last, since it may delete the object.
  Release();
}

void VideoCapture::_ProcessPendingSample() {
  PendingSample entry;
  {
    std::lock_guard<std::mutex> lock(pendingLock);
    if (pendingCount == 0) return;  // its sample was dropped as the oldest
    entry = pending[pendingHead];
    // The reference now belongs to `entry`; clearing the slot leaves no second pointer to it.
    // Processing happens after the lock is released, so a capture thread is not held up by
    // rendering.
    pending[pendingHead] = PendingSample();
    pendingHead = (pendingHead + 1) % kPendingSamples;
    --pendingCount;
  }
  if (entry.mediaFoundation) {
    _ProcessMFSample(entry.status, entry.timestampMs, entry.mfSample);
  } else {
    _ProcessDShowSample(entry.dshowSample, entry.type);
  }
}

// The preview is drawn on the caller's thread, before the runner sees the frame. The copy
// duplicates the description, not the pixels.
void VideoCapture::onVideoFrame(const KZME::VideoCaptureFrame* frame) {
  if (!frame) return;
  if (previewRenderer) previewRenderer->render(frame);
  const KZME::VideoCaptureFrame copy = *frame;
  // The planes stay the device's: it waits here until the owner has read
  // them, and a stopped runner refuses the frame at once.
  runnerThread.postAndWait([this, &copy] { _ProcessStreamFrame(copy); });
}

// States other than 2, 3 and 4 are ignored; these three reach the owner as the same error, from
// the runner thread. If the runner refuses the task, nothing is reported and the reference is
// given back.
void VideoCapture::onStateChanged(int32_t state) {
  if (state != 2 && state != 3 && state != 4) return;
  AddRef();
  if (!runnerThread.post([this] {
        owner->onCaptureError(HRESULT_FROM_WIN32_ERROR_NOT_FOUND, captureId);
        Release();
      })) {
    Release();
  }
}

void VideoCapture::_LogFrameCount(const wchar_t* tag) {
  ++frameCnt;
  // Logs frames 1, 3601, 7201 and so on, about once a minute at 60 frames per second.
  if (frameCnt % 3600 == 1) WriteLogW(2, tag, L"captured %dth frame.", int(frameCnt));
}

// Compares with the previous frame's time for equality alone. If 1000 follows 1000, a stepped
// frame becomes 1001 and that is remembered; a Media Foundation frame stays 1000 while 1010 is
// remembered. As the remembered time starts at 0, a first frame at 0 counts as a repeat. The count
// is raised beforehand, so the debug lines cover frames 1 to 9.
void VideoCapture::_CheckTimestamp(const wchar_t* tag, uint64_t& timestamp, bool stepFrame) {
  if (frameCnt < 10) {
    WriteLogW(2, tag, L"TS DEBUG: frameCnt=%lld lastSampleTs=%lld SampleTs=%lld diff=%lld", (long long)frameCnt,
              (long long)lastSampleTs, (long long)timestamp, (long long)(timestamp - lastSampleTs));
  }
  if (timestamp == lastSampleTs) {
    if (stepFrame) {
      WriteLogW(2, tag, L"two frames with same TS detected!, add 1ms");
      timestamp += 1;
      lastSampleTs = timestamp;
    } else {
      // Media Foundation frames keep their own time; only the remembered
      // value moves on.
      WriteLogW(2, tag, L"two frames with same TS detected!");
      lastSampleTs = timestamp + 10;
    }
    return;
  }
  lastSampleTs = timestamp;
}

void VideoCapture::_RenderPreview(uint32_t format, const uint8_t* plane, int stride, int width, int height) {
  if (!previewRenderer) return;
  VideoFrameRecord record;
  record.pixelFormat = format;
  record.plane0 = plane;
  record.stride0 = stride;
  record.width = width;
  record.height = height;
  if (SUCCEEDED(previewRenderer->RenderFrame(record))) return;
  const uint64_t now = KZPLAT::currentTimeMs();
  // The first failure just starts the clock. If it falls at 1000 ms, a failure at 1500 does
  // nothing and one at 1501 checks the device, so a lost device is not probed for each frame.
  if (lastPreviewCheckMs == 0) lastPreviewCheckMs = now;
  if (now - lastPreviewCheckMs > 500) {
    lastPreviewCheckMs = now;
    if (!previewRenderer->checkDevice()) previewRenderer->resetDevice();
  }
}

// Consumes the sample reference on every path. The pixels are lent, not copied: the buffer stays
// locked until the preview and the owner have returned.
void VideoCapture::_ProcessMFSample(HRESULT status, int64_t timestampMs, IMFSample* sample) {
  if (FAILED(status)) {
    if (sample) sample->Release();
    lastReadError = status;
    WriteLogW(0, kTagMF, L"(mfcallback)failed to read sample: hr=%x", unsigned(status));
    WriteLogW(2, kTagMF, L"(mfcallback)failed to read sample: will try dshow pipeline.");
    // Takes effect when the device is next opened; nothing is reopened here. The owner is told,
    // and no further sample is requested.
    useDShow = true;
    owner->onCaptureError(status, captureId);
    return;
  }
  // Asked for before this picture is handled, so the device can fill the next one meanwhile, and
  // before the null test, so that an empty delivery does not end the sequence.
  if (isRunning.load() && captureDevice) captureDevice->RequestSample();
  if (!sample) return;
  DWORD count = 0;
  compat::ComPtr<IMFMediaBuffer> buffer;
  if (FAILED(sample->GetBufferCount(&count)) || count == 0 ||
      FAILED(sample->GetBufferByIndex(0, buffer.ReleaseAndGetAddressOf()))) {
    sample->Release();
    return;
  }
  _LogFrameCount(kTagMF);
  const int width = int(currentFormat.width);
  const int height = int(currentFormat.height);
  const uint32_t format = formatOfMFSubtype(currentFormat.mfSubtype);
  compat::ComPtr<IMF2DBuffer> twoD;
  BYTE* scanline0 = nullptr;
  LONG pitch = 0;
  bool locked2D = false;
  bool locked = false;
  // Lock2D reports the top row and a signed pitch itself. A plain Lock gives the lowest address,
  // so the stride from Start is needed. If Lock2D fails, the picture is dropped without trying the
  // other way.
  if (SUCCEEDED(buffer.As(IID_IMF2DBuffer, &twoD)) && twoD) {
    locked2D = locked = SUCCEEDED(twoD->Lock2D(&scanline0, &pitch));
  } else {
    BYTE* start = nullptr;
    if (SUCCEEDED(buffer->Lock(&start, nullptr, nullptr))) {
      locked = true;
      pitch = defaultStride;
      scanline0 = start;
      // With a negative stride the top row is the last in memory: for -5760 and 1080 rows it
      // starts at 5760 * 1079 = 6215040 bytes.
      if (defaultStride < 0 && height > 0) scanline0 = start + size_t(-int64_t(defaultStride)) * size_t(height - 1);
    }
  }
  if (!locked) {
    sample->Release();
    return;
  }
  const bool first = firstSample;
  if (first) {
    firstSample = false;
    WriteLogW(2, kTagMF, L"read first sample : width = %d, height = %d", width, height);
  }
  _RenderPreview(format, scanline0, int(pitch), width, height);
  CapturedFrame frame;
  // Kind 1 marks a Media Foundation sample, 2 a DirectShow sample and 0 a stream frame, which has
  // no sample.
  frame.kind = 1;
  frame.plane0 = scanline0;
  frame.stride0 = int(pitch);
  frame.sample = sample;
  frame.format = format;
  frame.width = width;
  frame.height = height;
  frame.timestamp = uint64_t(timestampMs);
  _CheckTimestamp(kTagMF, frame.timestamp, false);
  owner->onVideoFrame(&frame, captureId, first);
  if (locked2D) {
    twoD->Unlock2D();
  } else {
    buffer->Unlock();
  }
  sample->Release();
}

void VideoCapture::_ProcessDShowSample(IMediaSample* sample, const AM_MEDIA_TYPE* type) {
  VideoHeaderInfo header;
  BYTE* data = nullptr;
  if (!DShowVidCapture::ReadVideoHeader(*type, &header) || FAILED(sample->GetPointer(&data)) || !data) {
    sample->Release();
    return;
  }
  const uint32_t format = formatOfDShowSubtype(type->subtype);
  const int width = int(header.width);
  const int height = header.height < 0 ? -int(header.height) : int(header.height);
  LONG stride = 0;
  // When no stride is returned for the subtype, it is worked out from the format: the luma width
  // for NV12 and I420, two bytes a pixel for YUY2, 0 for an unknown one.
  if (FAILED(MFGetStrideForBitmapInfoHeader(type->subtype.Data1, DWORD(width), &stride))) {
    switch (format) {
      case compat::pattern::kNV12:
      case compat::pattern::kI420:
        stride = width;
        break;
      case kFormatRGB24:
        // RGB rows are padded to four bytes: 642 pixels of 24 bits are 15408 bits, rounded up to
        // 15424, which is 1928 bytes.
        stride = ((int(header.bitCount) * width + 31) & ~31) / 8;
        break;
      case compat::pattern::kYUY2:
        stride = 2 * width;
        break;
      default:
        stride = 0;
        break;
    }
  }
  // The sign is dropped because the header's height decides the row order below.
  if (stride < 0) stride = -stride;
  // Only an RGB bitmap with a positive height is stored bottom-up; a
  // negative height, and every YUV picture, has its rows top-down.
  if (format == kFormatRGB24 && header.height > 0 && height > 0) {
    // At 640x480 and 24 bits the top row lies 1920 * 479 = 919680 bytes in, and the stride of
    // -1920 leads back from there.
    data += size_t(stride) * size_t(height - 1);
    stride = -stride;
  }
  _LogFrameCount(kTagDShow);
  _RenderPreview(format, data, int(stride), width, height);
  const bool first = firstSample;
  if (first) {
    firstSample = false;
    WriteLogW(2, kTagDShow, L"read first sample : width = %d, height = %d", width, height);
  }
  CapturedFrame frame;
  frame.kind = 2;
  frame.plane0 = data;
  frame.stride0 = int(stride);
  frame.sample = sample;
  frame.format = format;
  frame.width = width;
  frame.height = height;
  // Uses the clock at processing time, not the sample's own time, so two frames handled within one
  // millisecond get equal stamps; that is why the check below may step them.
  frame.timestamp = KZPLAT::currentTimeMs();
  _CheckTimestamp(kTagDShow, frame.timestamp, true);
  owner->onVideoFrame(&frame, captureId, first);
  sample->Release();
}

// Runs while onVideoFrame waits, which keeps the three borrowed planes valid. The preview was
// already drawn there, so only the owner is served here.
void VideoCapture::_ProcessStreamFrame(const KZME::VideoCaptureFrame& in) {
  _LogFrameCount(kTagWebcam);
  const bool first = firstSample;
  if (first) {
    firstSample = false;
    WriteLogW(2, kTagWebcam, L"read first sample : width = %d, height = %d", int(in.width), int(in.height));
  }
  CapturedFrame frame;
  frame.kind = 0;
  frame.plane0 = static_cast<uint8_t*>(in.plane0);
  frame.stride0 = in.stride0;
  frame.plane1 = static_cast<uint8_t*>(in.plane1);
  frame.stride1 = in.stride1;
  frame.plane2 = static_cast<uint8_t*>(in.plane2);
  frame.stride2 = in.stride2;
  frame.format = compat::pattern::kI420;
  frame.width = in.width;
  frame.height = in.height;
  frame.timestamp = in.captureTime;
  _CheckTimestamp(kTagWebcam, frame.timestamp, true);
  owner->onVideoFrame(&frame, captureId, first);
}

}  // namespace WinNMedia
