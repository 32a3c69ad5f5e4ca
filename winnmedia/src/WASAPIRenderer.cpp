/*
 * Keeps one endpoint supplied with sound by pulling 10 ms chunks from the callbacks object. Start
 * builds the client, fills its buffer with silence, starts the render thread and then the stream;
 * from there the device's event wakes the thread, which tops the queue up to a threshold. Stop
 * undoes this in reverse and ends in Shutdown, which also drops the endpoint, so SetDevice has to
 * come before the next Start. The thread reads the format, the events and the client interfaces
 * without a lock, which holds only because they are set before it begins and released after it has
 * ended.
 */
#include "winnmedia/src/WASAPIRenderer.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "compat/src/Avrt.h"
#include "winnmedia/src/MediaEngineGateway.h"
#include "winnmedia/src/WASAPIFormat.h"
#include "winnmedia/src/WinNLog.h"

namespace WinNMedia {

namespace {

constexpr const char* kRenderTag = "WASAPIRenderer";
constexpr REFERENCE_TIME kRenderBufferDuration = 1000000;  // 100 ms
// Longest wait for a device event before a stall is reported; the thread goes on waiting
// afterwards.
constexpr DWORD kRenderStallWaitMs = 2000;
// The device's queue is topped up to a depth after each of its 10 ms
// periods. Every ms of it is a ms more before the sound is heard, and the
// pictures wait for the sound: two periods (a whole period of lateness
// before the device runs dry) while the render thread keeps up, one more
// for the rest of the stream once the device has run out of what was queued
// before the thread came back (a whole period late at a wake, or late
// within a top-up). A fixed three periods held every sound 10 ms longer on a
// machine whose thread never needed it; on a loaded one (a clean call at
// load 30 ran dry 4 to 29 times in 30 s at two periods) the third comes
// within seconds.
constexpr uint32_t kQueuedStartMs = 20;
constexpr uint32_t kQueuedMostMs = 30;
constexpr uint32_t kChunkMs = 10;
// ln 10 and the slope of the curve's straight part, ln 10 × e / 10: the
// tangent from the origin to 10^(x-1), touching it at x = 1 / ln 10.
constexpr double kLn10 = 2.302585092994045684;
constexpr double kEuler = 2.718281828459045235;
constexpr double kLineSlope = kLn10 * kEuler / 10.0;

}  // namespace

// Macros rather than functions, so that __LINE__ gives the line of the failing call.
#define RENDER_FAILED(hr, text) \
  WriteLog(0, kRenderTag, "0x%08x - %s at line %d", static_cast<unsigned>(hr), text, __LINE__)
#define RENDER_FAILED_PLAIN(text) WriteLog(0, kRenderTag, "%s at line %d", text, __LINE__)

WASAPIRenderer::WASAPIRenderer(int ordinal, IAudioClientCallbacks* callbacks, ISessionEventHandler* sessionHandler,
                               const GUID& eventContext)
    : ordinal_(ordinal), callbacks_(callbacks), eventContext_(eventContext) {
  WriteLog(2, kRenderTag, "construct");
  // Created once and registered anew with the session of each Initialize; the destructor gives up
  // this reference.
  sessionEvents_ = new AudioSessionEvents(sessionHandler, 0, ordinal);
}

WASAPIRenderer::~WASAPIRenderer() {
  WriteLog(2, kRenderTag, "destruct");
  sessionEvents_->Release();
}

void WASAPIRenderer::SetDevice(IMMDevice* device, const MediaDeviceInfo& info) {
  // Has to come before the assignments: Stop runs Shutdown, which resets device_ and would throw
  // away the new endpoint. It also reports a stopped event, even when nothing was playing.
  Stop();
  device_ = device;
  deviceInfo_ = info;
}

// Each step depends on interfaces from the steps before it, and the first failure returns at once.
// What was acquired by then stays in the members until Shutdown or a later call replaces it.
bool WASAPIRenderer::Initialize() {
  WriteLog(2, kRenderTag, "Initialize begin");
  if (!device_) {
    WriteLog(0, kRenderTag, "Initialize failed, endpoint is null.");
    return false;
  }
  // Flags of 0 make both events auto-reset and unsignalled, so one wait uses up one signal.
  shutdownEvent_ = CreateEventExW(nullptr, nullptr, 0, SYNCHRONIZE | EVENT_MODIFY_STATE);
  samplesReadyEvent_ = CreateEventExW(nullptr, nullptr, 0, SYNCHRONIZE | EVENT_MODIFY_STATE);

  HRESULT hr = device_->Activate(IID_IAudioClient, CLSCTX_INPROC_SERVER, nullptr,
                                 reinterpret_cast<void**>(audioClient_.ReleaseAndGetAddressOf()));
  if (FAILED(hr)) {
    RENDER_FAILED(hr, "Initialize: IAudioEndpoint Activate IAudioClient failed");
    return false;
  }
  hr = device_->Activate(IID_IAudioEndpointVolume, CLSCTX_ALL, nullptr,
                         reinterpret_cast<void**>(endpointVolume_.ReleaseAndGetAddressOf()));
  if (FAILED(hr)) {
    RENDER_FAILED(hr, "Initialize: IAudioEndpoint Activate IAudioEndpointVolume failed");
    return false;
  }
  DWORD support = 0;
  hr = endpointVolume_->QueryHardwareSupport(&support);
  if (FAILED(hr)) {
    RENDER_FAILED(hr, "Initialize: endpointVolume_->QueryHardwareSupport failed");
    return false;
  }
  // Logged, never printed: the host's standard output may be its own data.
  WriteLog(2, kRenderTag, "Render hardware gain support: %d", int(support & ENDPOINT_HARDWARE_SUPPORT_VOLUME));
  WAVEFORMATEX* mix = nullptr;
  hr = audioClient_->GetMixFormat(&mix);
  if (FAILED(hr)) {
    RENDER_FAILED(hr, "Initialize: IAudioClient GetMixFormat failed");
    return false;
  }
  WriteLog(2, kRenderTag, "Initialize: GetMixFormat mix format:");
  DumpWaveFormat(kRenderTag, mix);
  format_ = FloatStreamFormat(kRenderTag, mix);
  // GetMixFormat hands over memory the caller must free. Nothing refers to it any more, as format_
  // holds its own values.
  CoTaskMemFree(mix);
  WAVEFORMATEXTENSIBLE wave = DeviceWaveFormat(format_);
  WriteLog(2, kRenderTag, "Initialize: voted format:");
  DumpWaveFormat(kRenderTag, &wave.Format);

  const GUID defaultSession{};
  // The duration counts units of 100 ns, so 1000000 is 100 ms. The period of 0 is required in
  // shared mode. With the event flag the stream cannot start until SetEventHandle has been called,
  // and NOPERSIST keeps the session's volume from being remembered across restarts.
  hr = audioClient_->Initialize(AUDCLNT_SHAREMODE_SHARED,
                                AUDCLNT_STREAMFLAGS_EVENTCALLBACK | AUDCLNT_STREAMFLAGS_NOPERSIST,
                                kRenderBufferDuration, 0, &wave.Format, &defaultSession);
  if (FAILED(hr)) {
    RENDER_FAILED(hr, "Initialize: IAudioClient Initialize failed");
    return false;
  }
  hr = audioClient_->GetService(IID_ISimpleAudioVolume, reinterpret_cast<void**>(simpleVolume_.ReleaseAndGetAddressOf()));
  if (FAILED(hr)) {
    RENDER_FAILED(hr, "Initialize: IAudioClient GetService(ISimpleAudioVolume) failed");
    return false;
  }
  hr = simpleVolume_->SetMasterVolume(1.0f, &eventContext_);
  if (FAILED(hr)) {
    RENDER_FAILED(hr, "Initialize: ISimpleAudioVolume SetMasterVolume to default 1.0f failed");
    return false;
  }
  // The engine may grant more than was asked for, so Start fills by this count and not by the
  // requested duration.
  hr = audioClient_->GetBufferSize(&bufferFrames_);
  if (FAILED(hr)) {
    RENDER_FAILED(hr, "Initialize: IAudioClient GetBufferSize failed");
    return false;
  }
  WriteLog(2, kRenderTag, "Initialize: IAudioClient GetBufferSize bufferSize=%u", bufferFrames_);
  hr = audioClient_->SetEventHandle(samplesReadyEvent_);
  if (FAILED(hr)) {
    RENDER_FAILED(hr, "Initialize: IAudioClient SetEventHandle(samplesReadyEvent) failed");
    return false;
  }
  hr = audioClient_->GetService(IID_IAudioRenderClient, reinterpret_cast<void**>(renderClient_.ReleaseAndGetAddressOf()));
  if (FAILED(hr)) {
    RENDER_FAILED(hr, "Initialize: IAudioClient GetService(renderClient) failed");
    return false;
  }
  hr = audioClient_->GetService(IID_IAudioSessionControl,
                                reinterpret_cast<void**>(sessionControl_.ReleaseAndGetAddressOf()));
  if (FAILED(hr)) {
    RENDER_FAILED(hr, "Initialize: IAudioClient GetService(audioSessionControl) failed");
    return false;
  }
  hr = sessionControl_->RegisterAudioSessionNotification(sessionEvents_);
  if (FAILED(hr)) {
    RENDER_FAILED(hr, "Initialize: audioSessionControl RegisterAudioSessionNotification(sessionEvents) failed");
    return false;
  }
  hr = device_->Activate(IID_IAudioMeterInformation, CLSCTX_INPROC_SERVER, nullptr,
                         reinterpret_cast<void**>(meter_.ReleaseAndGetAddressOf()));
  if (FAILED(hr)) {
    RENDER_FAILED(hr, "Initialize: IAudioEndpoint Activate IAudioMeterInformation failed");
    return false;
  }
  WriteLog(2, kRenderTag, "Initialize end");
  return true;
}

bool WASAPIRenderer::Start() {
  WriteLog(2, kRenderTag, "Start begin");
  if (!Initialize()) return false;
  BYTE* data = nullptr;
  // The whole buffer is queued as silence before the stream starts, so the device has something to
  // play at once. With 4800 frames at 48000 Hz the thread finds the queue above its 960-frame
  // threshold and asks for no sound until about 80 ms have been played.
  HRESULT hr = renderClient_->GetBuffer(bufferFrames_, &data);
  if (FAILED(hr)) {
    RENDER_FAILED(hr, "Start: renderClient GetBuffer failed");
    return false;
  }
  hr = renderClient_->ReleaseBuffer(bufferFrames_, AUDCLNT_BUFFERFLAGS_SILENT);
  if (FAILED(hr)) {
    RENDER_FAILED(hr, "Start: renderClient ReleaseBuffer failed");
    return false;
  }
  // Created only after Initialize, whose format and events the thread reads, and before the stream
  // starts, so that it can take the first device event.
  thread_ = CreateThread(nullptr, 0, &WASAPIRenderer::RenderThreadProc, this, 0, nullptr);
  if (!thread_) {
    RENDER_FAILED_PLAIN("Start: CreateThread failed");
    return false;
  }
  hr = audioClient_->Start();
  if (FAILED(hr)) {
    RENDER_FAILED(hr, "Start: audioClient Start failed");
    return false;
  }
  // The range and level serve the log only; failing to read them does not fail Start, as the
  // stream is already running.
  float minimum = 0, maximum = 0, step = 0;
  hr = endpointVolume_->GetVolumeRange(&minimum, &maximum, &step);
  if (FAILED(hr)) {
    RENDER_FAILED(hr, "Start: endpointVolume GetVolumeRange failed");
  } else {
    WriteLog(2, kRenderTag, "Start: EndpointVolume range: min=%f(db) max=%f(db) step=%f(db)", minimum, maximum, step);
    float level = 0;
    if (FAILED(endpointVolume_->GetMasterVolumeLevel(&level))) level = 0;
    WriteLog(2, kRenderTag, "Start: EndpointVolume GetMasterVolumeLevel val=%f(db)", level);
  }
  callbacks_->OnAudioClientEvent(0, kAudioClientStarted, 0, ordinal_);
  if (endpointVolume_) {
    hr = endpointVolume_->RegisterControlChangeNotify(this);
    if (FAILED(hr)) RENDER_FAILED(hr, "Start: endpointVolume RegisterControlChangeNotify failed");
    // Registration reports later changes only, so the callback is invoked once by hand for the
    // volume as it stands.
    callbacks_->OnEndpointVolumeChanged(0, ordinal_);
  }
  WriteLog(2, kRenderTag, "Start end");
  return true;
}

// Ends the render thread and closes its handle once: the handle is cleared
// so that Shutdown after Stop neither waits on nor closes it again.
void WASAPIRenderer::EndThread() {
  if (!thread_) return;
  SetEvent(shutdownEvent_);
  // Waits without a limit, so this must not be reached from the render thread itself, for instance
  // from inside OnRenderData: it would wait for its own end.
  WaitForSingleObject(thread_, INFINITE);
  CloseHandle(thread_);
  thread_ = nullptr;
}

void WASAPIRenderer::Stop() {
  WriteLog(2, kRenderTag, "Stop begin");
  if (endpointVolume_) {
    const HRESULT hr = endpointVolume_->UnregisterControlChangeNotify(this);
    if (FAILED(hr)) RENDER_FAILED(hr, "Stop: endpointVolume UnregisterControlChangeNotify failed");
  }
  // The thread has to be gone before the client is stopped and released, because it calls both
  // client interfaces without checking them.
  EndThread();
  if (audioClient_) {
    const HRESULT hr = audioClient_->Stop();
    if (FAILED(hr)) RENDER_FAILED(hr, "Stop: audioClient Stop failed");
  }
  Shutdown();
  callbacks_->OnAudioClientEvent(0, kAudioClientStopped, 0, ordinal_);
  WriteLog(2, kRenderTag, "Stop end");
}

void WASAPIRenderer::Shutdown() {
  WriteLog(2, kRenderTag, "Shutdown begin");
  // Covers a Shutdown without a Stop before it. The thread waits on the events closed next, so it
  // must end first.
  EndThread();
  for (HANDLE* h : {&shutdownEvent_, &samplesReadyEvent_}) {
    if (*h) CloseHandle(*h);
    *h = nullptr;
  }
  device_.Reset();
  audioClient_.Reset();
  renderClient_.Reset();
  simpleVolume_.Reset();
  // The notification is withdrawn while the control is still held, as it can only be unregistered
  // through that interface.
  if (sessionControl_) {
    const HRESULT hr = sessionControl_->UnregisterAudioSessionNotification(sessionEvents_);
    if (FAILED(hr)) {
      RENDER_FAILED(hr, "Shutdown: audioSessionControl UnregisterAudioSessionNotification sessionEvents failed");
    }
    sessionControl_.Reset();
  }
  WriteLog(2, kRenderTag, "Shutdown end");
}

// Gives 0 both when there is no meter and when reading it fails, so a caller cannot tell either
// from silence.
float WASAPIRenderer::GetPeakMeter() {
  if (!meter_) return 0.0f;
  float peak = 0.0f;
  const HRESULT hr = meter_->GetPeakValue(&peak);
  if (FAILED(hr)) {
    RENDER_FAILED(hr, "GetPeakMeter: audioMeterInfo GetPeakValue failed");
    return 0.0f;
  }
  return peak;
}

// Inputs outside 0..1 are clamped. Below 1 / ln 10, about 0.434, the line applies: 0.2 gives 0.2 x
// 0.626 = 0.125. Above it the exponential does: 0.5 gives 3.162 x 0.1 = 0.316. Both branches give
// e / 10, about 0.272, where they meet, so the curve has no step there.
double WASAPIRenderer::VolumeToScalar(double x) {
  if (x <= 0.0) return 0.0;
  if (x >= 1.0) return 1.0;
  if (x < 1.0 / kLn10) return x * kLineSlope;
  return std::pow(10.0, x) * 0.1;
}

double WASAPIRenderer::ScalarToVolume(double y) {
  if (y <= 0.0) return 0.0;
  if (y >= 1.0) return 1.0;
  // The branches split at the height of the tangent point, e / 10, not at its position; a change
  // to one curve function needs the matching change here. 0.125 comes back as 0.2 and 0.316 as
  // 0.5.
  if (y < kEuler / 10.0) return y / kLineSlope;
  return std::log10(10.0 * y);
}

HRESULT WASAPIRenderer::SetSimpleVolume(int level) {
  if (!simpleVolume_) return E_FAIL;
  // Level 50 becomes 0.5 and sets a scalar of about 0.316. Levels outside 0..100 end at 0 or 1
  // through the curve's clamping.
  const float x = float(level) * 1.0f / 100;
  const HRESULT hr = simpleVolume_->SetMasterVolume(float(VolumeToScalar(x)), &eventContext_);
  if (FAILED(hr)) RENDER_FAILED(hr, "SetSimpleVolume: simpleVolume SetMasterVolume failed");
  return hr;
}

HRESULT WASAPIRenderer::GetSimpleVolume(int* level) {
  if (!simpleVolume_) return E_FAIL;
  float volume = 0.0f;
  const HRESULT hr = simpleVolume_->GetMasterVolume(&volume);
  if (FAILED(hr)) {
    RENDER_FAILED(hr, "SetSimpleVolume: simpleVolume GetMasterVolume failed");
    return hr;
  }
  // Back from the scalar to a position on the curve; the fraction is then cut off, not rounded, so
  // 0.567 is reported as 56.
  const float position = float(ScalarToVolume(volume));
  *level = int(position * 100.0f);
  return hr;
}

HRESULT WASAPIRenderer::QueryInterface(REFIID iid, void** object) {
  if (!object) return E_POINTER;
  if (iid == IID_IUnknown || iid == IID_IAudioEndpointVolumeCallback) {
    AddRef();
    *object = static_cast<IAudioEndpointVolumeCallback*>(this);
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

ULONG WASAPIRenderer::AddRef() { return ULONG(InterlockedIncrement(&refs_)); }

ULONG WASAPIRenderer::Release() { return ULONG(InterlockedDecrement(&refs_)); }

// Called on a thread of the audio system. The data passed in is ignored: the callbacks object
// learns only that the volume changed and on which ordinal.
HRESULT WASAPIRenderer::OnNotify(PAUDIO_VOLUME_NOTIFICATION_DATA) {
  callbacks_->OnEndpointVolumeChanged(0, ordinal_);
  return S_OK;
}

DWORD WINAPI WASAPIRenderer::RenderThreadProc(LPVOID self) { return static_cast<WASAPIRenderer*>(self)->RenderThread(); }

DWORD WASAPIRenderer::RenderThread() {
  WriteLog(2, kRenderTag, "RenderThread begin");
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {
    RENDER_FAILED_PLAIN("RenderThread: CoInitializeEx failed");
    return 0;
  }
  DWORD taskIndex = 0;
  HANDLE task = AvSetMmThreadCharacteristicsW(L"Pro Audio", &taskIndex);
  // Losing the raised priority is logged but not fatal; the thread then renders at whatever
  // priority it has.
  if (task && !AvSetMmThreadPriority(task, AVRT_PRIORITY_CRITICAL)) {
    RENDER_FAILED_PLAIN("RenderThread: AvSetMmThreadPriority AVRT_PRIORITY_CRITICAL failed");
  }
  uint32_t queuedMs = kQueuedStartMs;
  // At 48000 Hz the threshold starts at 960 frames and a chunk is 480.
  UINT32 threshold = format_.sampleRate * queuedMs / 1000;
  const UINT32 chunk = format_.sampleRate * kChunkMs / 1000;
  // Shutdown stands first because the wait returns the lowest signalled index, so it wins when
  // both events are set.
  HANDLE waits[] = {shutdownEvent_, samplesReadyEvent_};
  bool running = true;
  while (running) {
    const DWORD r = WaitForMultipleObjects(2, waits, FALSE, kRenderStallWaitMs);
    if (r == WAIT_OBJECT_0) break;
    if (r == WAIT_TIMEOUT) {
      callbacks_->OnAudioClientEvent(0, kAudioClientStalled, 0, ordinal_);
      continue;
    }
    if (r != WAIT_OBJECT_0 + 1) continue;
    bool afterChunk = false;
    // Tops up until the threshold is reached. With 480 frames left at a wake, one chunk brings the
    // queue to 960 and the loop ends. With 0 left, the threshold first rises to 1440 and three
    // chunks follow.
    for (;;) {
      UINT32 padding = 0;
      HRESULT hr = audioClient_->GetCurrentPadding(&padding);
      if (FAILED(hr)) {
        WriteLog(1, kRenderTag, "GetCurrentPadding failed, hr(0x%08x)", static_cast<unsigned>(hr));
        running = false;
        break;
      }
      // Nothing left at a wake, or no more than the chunk just released:
      // the device used up what was queued ahead of the thread.
      const bool ranDry = afterChunk ? padding <= chunk : padding == 0;
      // The depth only grows, and only up to the maximum. It is local to the thread, so the next
      // Start begins at the lower depth again.
      if (ranDry && queuedMs < kQueuedMostMs) {
        queuedMs += kChunkMs;
        threshold = format_.sampleRate * queuedMs / 1000;
        WriteLog(1, kRenderTag, "device queue ran dry, keeping %u ms queued from now on", queuedMs);
      }
      if (padding >= threshold) break;
      BYTE* data = nullptr;
      hr = renderClient_->GetBuffer(chunk, &data);
      if (FAILED(hr) || !data) {
        running = false;
        break;
      }
      // The depth ahead of the chunk about to be filled, 480 frames at 48000 Hz being 10 ms. It is
      // set before FillBuffer so that it is current while the callback runs.
      DS_SetRenderQueued(format_.sampleRate ? padding * 1000 / format_.sampleRate : 0);
      FillBuffer(data, chunk);
      if (FAILED(renderClient_->ReleaseBuffer(chunk, 0))) {
        running = false;
        break;
      }
      afterChunk = true;
    }
  }
  // Reached on shutdown and on a failed client call alike, so no old depth stays behind once
  // nothing is being rendered.
  DS_SetRenderQueued(0);
  if (task) AvRevertMmThreadCharacteristics(task);
  CoUninitialize();
  WriteLog(2, kRenderTag, "RenderThread end");
  return 0;
}

UINT32 WASAPIRenderer::FillBuffer(BYTE* buffer, UINT32 frames) {
  const uint32_t bytes = frames * PcmFormat_BytesPerFrame(&format_);
  // Cleared first, so whatever the callback leaves unwritten plays as silence. A 480-frame stereo
  // chunk is 480 x 8 = 3840 bytes.
  memset(buffer, 0, bytes);
  callbacks_->OnRenderData(reinterpret_cast<float*>(buffer), bytes, &format_, ordinal_);
  return frames;
}

#undef RENDER_FAILED
#undef RENDER_FAILED_PLAIN

}  // namespace WinNMedia
